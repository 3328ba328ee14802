// The parsers behind the rtnetlink and wired sockets, fed crafted bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "drivers/drivers_internal.h"
#include "drivers/event_recorder.h"
#include "support/log_capture.h"

namespace {

// Feeds hand-made octets straight to the parsers, with no socket involved. For links, attr and
// link_msg compose a datagram, netlink_process_datagram walks it and calls on_new or on_del
// through cfg, and on_link stores what arrived in the global seen, which has to be cleared before
// each walk. For wired frames and DHCP the input goes to the wired_process functions, and an
// event_recorder collects the driver events they raise. Refusals are checked twice, by the absence
// of a delivery and by the text a log_capture holds.
struct link_seen {
    bool added;
    int ifindex;
    unsigned flags;
    std::string ifname; // "" when absent or refused
};
// Shared by the callbacks and the walk tests. Its address also serves as the context pointer in
// cfg, which lets on_link check that the walker passes the context through unchanged.
std::vector<link_seen> seen;

// Copies the fields, as attrs refers to the caller's datagram. The return value of
// netlink_attr_ifname is not needed: on refusal it leaves an empty string, which is what gets
// stored.
void on_link(void *ctx, const ifinfomsg *ifi, std::span<const uint8_t> attrs, bool added) {
    EXPECT_EQ(ctx, &seen);
    char name[IFNAME_SIZE];
    netlink_attr_ifname(attrs, name);
    seen.push_back({added, ifi->ifi_index, ifi->ifi_flags, name});
}
void on_new(void *ctx, const ifinfomsg *ifi, std::span<const uint8_t> a) { on_link(ctx, ifi, a, true); }
void on_del(void *ctx, const ifinfomsg *ifi, std::span<const uint8_t> a) { on_link(ctx, ifi, a, false); }

// Netlink headers and attributes are in the host's byte order.
template <typename T> void put_host(std::vector<uint8_t> &b, T v) {
    uint8_t o[sizeof(T)];
    memcpy(o, &v, sizeof(T));
    b.insert(b.end(), o, o + sizeof(T));
}
void put16(std::vector<uint8_t> &b, uint16_t v) { put_host(b, v); }
void put32(std::vector<uint8_t> &b, uint32_t v) { put_host(b, v); }
// Pads by the size of the whole buffer, so the result is right only if the item being padded began
// on a multiple of 4.
void pad4(std::vector<uint8_t> &b) {
    while (b.size() % 4)
        b.push_back(0);
}

// One rtattr, padded to 4.
std::vector<uint8_t> attr(uint16_t type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> b;
    // The length field counts the 4-octet header and the payload but not the padding. "veth0" with
    // its zero is 6 octets, so the field says 10 while the attribute takes up 12.
    put16(b, uint16_t(4 + payload.size()));
    put16(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    pad4(b);
    return b;
}
// terminate=false leaves out the closing zero, to build a name that a reader must refuse.
std::vector<uint8_t> name_attr(const std::string &n, bool terminate = true) {
    std::vector<uint8_t> p(n.begin(), n.end());
    if (terminate)
        p.push_back(0);
    return attr(IFLA_IFNAME, p);
}

// An rtnetlink message; len_override replaces nlmsg_len when non-zero.
std::vector<uint8_t> link_msg(uint16_t type, int ifindex, std::vector<uint8_t> attrs,
                              uint32_t len_override = 0) {
    std::vector<uint8_t> b;
    // 16 octets of netlink header, 16 of ifinfomsg, then the attributes. For "eth0" the attribute
    // is 4 + 5 = 9, padded to 12, so the message has 44.
    uint32_t len = uint32_t(16 + 16 + attrs.size());
    // An override alters this field alone; the octets that follow stay as they are, so the claimed
    // and the real length can be made to disagree.
    put32(b, len_override ? len_override : len);
    put16(b, type);
    put16(b, 0);
    put32(b, 1);
    put32(b, 0);
    b.push_back(AF_UNSPEC); // ifinfomsg
    b.push_back(0);
    put16(b, 1);
    put32(b, uint32_t(ifindex));
    put32(b, 0x1003); // flags: up, running
    put32(b, 0);
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

// Joins the parts without padding, so each has to be a multiple of 4 long already if the next one
// is to start where a walker looks for it.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> b;
    for (auto &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

const netlink_config cfg = {&seen, on_new, on_del};

} // namespace

TEST(rtnetlink_walk, added_and_removed_links_in_order) {
    seen.clear();
    // The request in the middle has to be passed over without ending the walk, and the MTU in
    // front of the last name makes the name search step over another attribute.
    auto dg = cat({link_msg(RTM_NEWLINK, 7, name_attr("veth0")),
                   link_msg(RTM_GETLINK, 8, name_attr("other")), // not a link change
                   link_msg(RTM_DELLINK, 9, cat({attr(IFLA_MTU, {0xdc, 5, 0, 0}), name_attr("br-lan")}))});
    log_capture log;
    netlink_process_datagram(cfg, dg);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].added);
    EXPECT_EQ(seen[0].ifindex, 7);
    EXPECT_EQ(seen[0].flags, 0x1003u);
    EXPECT_EQ(seen[0].ifname, "veth0");
    EXPECT_FALSE(seen[1].added);
    EXPECT_EQ(seen[1].ifindex, 9);
    EXPECT_EQ(seen[1].ifname, "br-lan");
    EXPECT_FALSE(log.has("extra bytes"));
}

TEST(rtnetlink_walk, malformed_tails_are_dropped_and_counted) {
    auto good = link_msg(RTM_NEWLINK, 3, name_attr("eth0")); // 44 octets
    auto short_link = link_msg(RTM_NEWLINK, 4, {}, 24);
    // link_msg has written 32 octets with a length of 24. Cutting the buffer makes the two agree:
    // a well-formed netlink message holding just 8 of the 16 octets of ifinfomsg.
    short_link.resize(24);
    // extra counts from the start of the first message that cannot be walked. A copy cut to 30
    // octets claims 44, so 30 remain; a message of 32 that claims 200, or claims 8 and thus less
    // than its own header, leaves all 32. The good message in front must still be delivered.
    struct {
        const char *what;
        std::vector<uint8_t> dg;
        size_t delivered;
        int extra; // -1: no message
    } cases[] = {
        {"last message truncated", cat({good, std::vector<uint8_t>(good.begin(), good.begin() + 30)}), 1, 30},
        {"length beyond the datagram", cat({good, link_msg(RTM_NEWLINK, 4, {}, 200)}), 1, 32},
        {"length below a header", cat({good, link_msg(RTM_NEWLINK, 4, {}, 8)}), 1, 32},
        {"fewer than 16 octets left", cat({good, std::vector<uint8_t>(10, 0)}), 1, 10},
        // A link message too short for its ifinfomsg is skipped, the walk goes on.
        {"link message without ifinfomsg", cat({short_link, good}), 1, -1},
        {"empty", {}, 0, -1},
    };
    for (auto &c : cases) {
        seen.clear();
        log_capture log;
        netlink_process_datagram(cfg, c.dg);
        EXPECT_EQ(seen.size(), c.delivered) << c.what;
        // A negative extra means the walk ended exactly at the end of the datagram, so nothing may
        // be logged about leftovers.
        if (c.extra < 0)
            EXPECT_FALSE(log.has("extra bytes")) << c.what << "\n" << log.text();
        else
            EXPECT_TRUE(log.has("netlink: " + std::to_string(c.extra) +
                                " extra bytes in the end of netlink message"))
                << c.what << "\n" << log.text();
    }
}

TEST(rtnetlink_attributes, bounds_and_names) {
    auto attrs = cat({attr(IFLA_MTU, {0xdc, 5, 0, 0}), name_attr("wlan0")});
    auto mtu = netlink_attr_find(attrs, IFLA_MTU);
    ASSERT_TRUE(mtu);
    // What comes back is the payload alone: 4 octets of MTU, without the attribute header.
    EXPECT_EQ(mtu->size(), 4u);
    EXPECT_FALSE(netlink_attr_find(attrs, IFLA_OPERSTATE));

    // Fifteen characters and the zero just fit into a name buffer, sixteen do not. In the
    // hand-written rows a length of 9 exceeds the 6 octets present, and a length of 2 is less than
    // the header, which must stop the search before the valid name behind it.
    struct {
        const char *what;
        std::vector<uint8_t> attrs;
        int want;
        const char *name;
    } cases[] = {
        {"plain", name_attr("wlan0"), 0, "wlan0"},
        {"15 characters", name_attr("abcdefghijklmno"), 0, "abcdefghijklmno"},
        {"16 characters", name_attr("abcdefghijklmnop"), -1, ""},
        {"unterminated", name_attr("wlan0", false), -1, ""},
        {"attribute length past the end", {9, 0, IFLA_IFNAME, 0, 'a', 0}, -1, ""},
        {"attribute length below its header", cat({{2, 0, IFLA_MTU, 0}, name_attr("x")}), -1, ""},
        {"absent", attr(IFLA_MTU, {1, 0, 0, 0}), -1, ""},
    };
    for (auto &c : cases) {
        // Left uninitialised on purpose of the check below: comparing out with "" after a refusal
        // holds only if the function wrote the terminator itself.
        char out[IFNAME_SIZE];
        EXPECT_EQ(netlink_attr_ifname(c.attrs, out), c.want) << c.what;
        EXPECT_STREQ(out, c.name) << c.what;
    }
}

namespace {

const uint8_t STA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Builds the 14-octet Ethernet header, with the PAE group address as destination and STA as
// source, and appends the body. The ethertype goes out high octet first, so 0x0800 becomes 08 00.
std::vector<uint8_t> eth_frame(uint16_t ethertype, std::vector<uint8_t> body) {
    std::vector<uint8_t> f(PAE_GROUP_ADDR, PAE_GROUP_ADDR + 6);
    f.insert(f.end(), STA, STA + 6);
    f.push_back(uint8_t(ethertype >> 8));
    f.push_back(uint8_t(ethertype));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

} // namespace

TEST(wired_frames, eapol_announces_the_station_before_delivering_the_frame) {
    event_recorder rec;
    // Never read; its address is just an identity that has to come back as the event context.
    int bss;
    const std::vector<uint8_t> start = {0x01, 0x01, 0x00, 0x00}; // EAPOL-Start
    wired_process_eapol_frame(&bss, eth_frame(ETH_P_EAPOL_PAE, start));
    auto &ev = event_recorder::events();
    ASSERT_EQ(ev.size(), 2u);
    // The order matters: the station has to be announced before its first frame arrives, or the
    // receiver would have no entry to attach the frame to.
    EXPECT_EQ(ev[0].code, driver_event::EVENT_NEW_STA);
    EXPECT_EQ(ev[0].addr, std::vector<uint8_t>(STA, STA + 6));
    EXPECT_EQ(ev[0].ctx, &bss);
    EXPECT_EQ(ev[1].code, driver_event::EVENT_EAPOL_RX);
    EXPECT_EQ(ev[1].addr, std::vector<uint8_t>(STA, STA + 6));
    EXPECT_EQ(ev[1].data, start);
}

TEST(wired_frames, refused_frames_create_no_station) {
    // Thirteen octets is one short of an Ethernet header. The IPv4 row has a complete header, so
    // it is the ethertype that gets it refused.
    struct {
        const char *what;
        std::vector<uint8_t> frame;
        const char *msg;
    } cases[] = {
        {"13 octets", std::vector<uint8_t>(13, 0), "handle_data: too short (13)"},
        {"empty", {}, "handle_data: too short (0)"},
        {"IPv4", eth_frame(0x0800, {0x45}), "Unknown ethertype 0x0800 in data frame"},
    };
    for (auto &c : cases) {
        event_recorder rec;
        log_capture log;
        wired_process_eapol_frame(nullptr, c.frame);
        EXPECT_TRUE(event_recorder::events().empty()) << c.what;
        EXPECT_TRUE(log.has(c.msg)) << c.what << "\n" << log.text();
    }
    // A bare header is still an EAPOL frame with an empty body.
    event_recorder rec;
    wired_process_eapol_frame(nullptr, eth_frame(ETH_P_EAPOL_PAE, {}));
    ASSERT_EQ(event_recorder::events().size(), 2u);
    EXPECT_TRUE(event_recorder::events()[1].data.empty());
}

TEST(wired_frames, dhcp_needs_the_header_through_the_client_address) {
    // The client address field starts at offset 28 and is 16 octets long, so 44 is the shortest
    // message accepted; 300 shows that more may follow.
    for (size_t len : {size_t(44), size_t(300)}) {
        std::vector<uint8_t> msg(len, 0);
        msg[0] = 1; // BOOTREQUEST
        memcpy(msg.data() + 28, STA, 6);
        // Created anew in each pass, since the count below has to cover this message alone.
        event_recorder rec;
        log_capture log;
        wired_process_dhcp(nullptr, msg);
        ASSERT_EQ(event_recorder::events().size(), 1u) << len;
        EXPECT_EQ(event_recorder::events()[0].code, driver_event::EVENT_NEW_STA);
        EXPECT_EQ(event_recorder::events()[0].addr, std::vector<uint8_t>(STA, STA + 6));
        EXPECT_TRUE(log.has("Got DHCP broadcast packet from 02:11:22:33:44:55"));
    }
    // One octet less than the accepted minimum, and nothing at all: both must raise no event and
    // log the length they had.
    for (size_t len : {size_t(43), size_t(0)}) {
        event_recorder rec;
        log_capture log;
        wired_process_dhcp(nullptr, std::vector<uint8_t>(len, 0));
        EXPECT_TRUE(event_recorder::events().empty()) << len;
        EXPECT_TRUE(log.has("handle_dhcp: too short (" + std::to_string(len) + ")")) << log.text();
    }
}
