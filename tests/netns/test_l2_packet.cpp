// Packet sockets against the real kernel: veth pairs in a namespace of the
// suite's own.
#include <gtest/gtest.h>

#include "drivers/driver.h"
#include "support/log_capture.h"
#include "netns/netns_fixture.h"
#include "netns/raw_frames.h"

namespace {

// These repeat the addresses that make_pairs gives the four link ends: the fifth byte tells the
// side (0x0a or 0x0b), the last byte the pair. The tests build and compare frames with them, so a
// change here needs the same change there.
const uint8_t MAC_A0[6] = {0x02, 0, 0, 0, 0x0a, 0x00};
const uint8_t MAC_B0[6] = {0x02, 0, 0, 0, 0x0b, 0x00};
const uint8_t MAC_A1[6] = {0x02, 0, 0, 0, 0x0a, 0x01};
const uint8_t MAC_B1[6] = {0x02, 0, 0, 0, 0x0b, 0x01};

// a0 <-> b0 carries the test traffic; a1 <-> b1 is a second pair whose
// frames must never reach a socket bound to b0.
void make_pairs(const netns &ns) {
    ASSERT_EQ(ns.ip("link add name a0 address 02:00:00:00:0a:00 type veth peer name b0 address "
                    "02:00:00:00:0b:00"),
              0);
    ASSERT_EQ(ns.ip("link add name a1 address 02:00:00:00:0a:01 type veth peer name b1 address "
                    "02:00:00:00:0b:01"),
              0);
    // A veth end has carrier only while its peer is up too, so both ends of each pair are brought
    // up before frames can cross.
    for (const char *i : {"a0", "b0", "a1", "b1"})
        ASSERT_EQ(ns.ip(std::string("link set ") + i + " up"), 0);
}

struct rx_frame {
    bytes src, data;
};

// ctx is the vector handed to l2_packet_init and has to outlive the socket. Source and payload are
// copied, so the test can examine them after the callback has returned.
void collect(void *ctx, const uint8_t *src, std::span<const uint8_t> data) {
    static_cast<std::vector<rx_frame> *>(ctx)->push_back(
        {bytes(src, src + 6), bytes(data.begin(), data.end())});
}

} // namespace

TEST(l2_packet_netns, receives_only_its_ethertype_from_its_interface) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    make_pairs(ns);
    std::string res = ns.run([] {
        eloop_setup();
        std::vector<rx_frame> eapol, preauth;
        // Datagram socket for EAPOL: payloads only. Raw socket for
        // pre-authentication: whole frames.
        l2_packet_ptr l2e(l2_packet_init("b0", nullptr, ETH_P_EAPOL_PAE, collect, &eapol, 0));
        l2_packet_ptr l2p(l2_packet_init("b0", nullptr, ETH_P_RSN_PREAUTH, collect, &preauth, 1));
        CHILD_CHECK(l2e && l2p, "l2_packet_init failed");
        uint8_t own[6];
        l2_packet_get_own_addr(l2e.get(), own);
        CHILD_CHECK(!memcmp(own, MAC_B0, 6), mac_text(own));

        raw_peer a0("a0"), a1("a1");
        CHILD_CHECK(a0.ok() && a1.ok(), "peer sockets");
        const bytes start = {0x01, 0x01, 0x00, 0x00};
        const bytes pre = {0x02, 0x00, 0x00, 0x05, 0x01, 0x07, 0x00, 0x05, 0x01};
        // The frames that must be dropped go out first. Those from a0 have a foreign ethertype,
        // those from a1 a wanted ethertype on the wrong link, so each filter is tested by itself.
        CHILD_CHECK(a0.send(eth_frame(MAC_B0, MAC_A0, 0x0800, {0x45, 0, 0, 20})), "send ipv4");
        CHILD_CHECK(a0.send(eth_frame(MAC_B0, MAC_A0, 0x88b5, {1, 2, 3})), "send 88b5");
        CHILD_CHECK(a1.send(eth_frame(MAC_B1, MAC_A1, ETH_P_EAPOL_PAE, start)), "send on a1");
        CHILD_CHECK(a1.send(eth_frame(MAC_B1, MAC_A1, ETH_P_RSN_PREAUTH, pre)), "send on a1");
        // This one goes to the group address instead of b0's own, so the test also shows that
        // group-addressed EAPOL gets through.
        CHILD_CHECK(a0.send(eth_frame(PAE_GROUP_ADDR, MAC_A0, ETH_P_EAPOL_PAE, start)), "send eapol");
        CHILD_CHECK(a0.send(eth_frame(MAC_B0, MAC_A0, ETH_P_RSN_PREAUTH, pre)), "send preauth");
        // Both sockets were open before the first send, so the frames can wait in the kernel's
        // queues until the loop is served here.
        serve_for_ms(300);

        // Exactly one is the point: 0 means the wanted frame was lost, 2 that one of the unwanted
        // ones slipped through.
        CHILD_CHECK(eapol.size() == 1, std::to_string(eapol.size()) + " EAPOL frames");
        CHILD_CHECK(eapol[0].src == bytes(MAC_A0, MAC_A0 + 6), hex(eapol[0].src));
        // The kernel may pad short frames to the Ethernet minimum.
        CHILD_CHECK(eapol[0].data.size() >= start.size() &&
                        bytes(eapol[0].data.begin(), eapol[0].data.begin() + 4) == start,
                    hex(eapol[0].data));
        CHILD_CHECK(preauth.size() == 1, std::to_string(preauth.size()) + " pre-auth frames");
        // The raw socket also delivers the Ethernet header, so the expected bytes are 14 of header
        // plus 9 of payload. These 23 bytes are below the Ethernet minimum, hence the comparison
        // of the first want.size() bytes only.
        bytes want = eth_frame(MAC_B0, MAC_A0, ETH_P_RSN_PREAUTH, pre);
        CHILD_CHECK(preauth[0].data.size() >= want.size() &&
                        bytes(preauth[0].data.begin(), preauth[0].data.begin() + long(want.size())) ==
                            want,
                    hex(preauth[0].data));
        // The sockets are closed while the event loop still exists. Left to the end of the scope,
        // they would be closed after eloop_teardown.
        l2e.reset();
        l2p.reset();
        eloop_teardown();
        return std::string();
    });
    EXPECT_EQ(res, "");
}

TEST(l2_packet_netns, sends_datagram_and_raw_frames) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    make_pairs(ns);
    std::string res = ns.run([] {
        eloop_setup();
        l2_packet_ptr dg(l2_packet_init("b0", nullptr, ETH_P_EAPOL_PAE, nullptr, nullptr, 0));
        l2_packet_ptr raw(l2_packet_init("b0", nullptr, ETH_P_RSN_PREAUTH, nullptr, nullptr, 1));
        CHILD_CHECK(dg && raw, "l2_packet_init failed");
        // The peer has to listen before anything is sent, or it would miss the frames.
        raw_peer a0("a0");
        // The round brackets matter: they make 99 bytes of 0x5a, where braces would make a list of
        // two bytes.
        const bytes key = bytes(99, 0x5a); // an EAPOL-Key-sized body
        // The datagram socket takes the payload alone and reports its length, 99. The header is
        // added below it, so the peer sees 113 bytes.
        CHILD_CHECK(l2_packet_send(dg.get(), MAC_A0, ETH_P_EAPOL_PAE, key) == int(key.size()),
                    "datagram send");
        bytes whole = eth_frame(MAC_A0, MAC_B0, ETH_P_RSN_PREAUTH, {1, 0, 0, 0});
        // The raw frame carries its own header, so destination and ethertype are passed as null
        // and 0. The result counts the header as well: 14 + 4 = 18.
        CHILD_CHECK(l2_packet_send(raw.get(), nullptr, 0, whole) == int(whole.size()), "raw send");
        usleep(100 * 1000);
        auto all = a0.received();
        // Sorting by ethertype keeps other traffic out of the counts, such as the IPv6 discovery a
        // fresh link may send by itself.
        auto eapol = of_type(all, ETH_P_EAPOL_PAE);
        auto pre = of_type(all, ETH_P_RSN_PREAUTH);
        CHILD_CHECK(eapol.size() == 1, std::to_string(eapol.size()) + " EAPOL frames at the peer");
        // At 113 bytes this frame needs no padding and can be compared whole; the 18-byte one
        // below is compared by its prefix.
        CHILD_CHECK(eapol[0] == eth_frame(MAC_A0, MAC_B0, ETH_P_EAPOL_PAE, key), hex(eapol[0]));
        CHILD_CHECK(pre.size() == 1, std::to_string(pre.size()) + " pre-auth frames at the peer");
        CHILD_CHECK(bytes(pre[0].begin(), pre[0].begin() + long(whole.size())) == whole, hex(pre[0]));
        dg.reset();
        raw.reset();
        eloop_teardown();
        return std::string();
    });
    EXPECT_EQ(res, "");
}

TEST(l2_packet_netns, start_failures_and_ip_address_text) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    make_pairs(ns);
    std::string res = ns.run([] {
        eloop_setup();
        {
            log_capture log;
            CHILD_CHECK(!l2_packet_init("nosuch0", nullptr, ETH_P_EAPOL_PAE, nullptr, nullptr, 0),
                        "missing interface");
            CHILD_CHECK(log.has("l2_packet_init: ioctl[SIOCGIFINDEX]: No such device"), log.text());
            // An interface name has room for 16 bytes with its terminator, so 15 characters are
            // the longest name and this one is one too long.
            CHILD_CHECK(!l2_packet_init("abcdefghijklmnop", nullptr, ETH_P_EAPOL_PAE, nullptr,
                                        nullptr, 0),
                        "16-character name accepted");
        }
        l2_packet_ptr l2(l2_packet_init("b0", nullptr, ETH_P_EAPOL_PAE, nullptr, nullptr, 0));
        CHILD_CHECK(l2, "init");
        char buf[32];
        {
            log_capture log;
            CHILD_CHECK(l2_packet_get_ip_addr(l2.get(), buf, sizeof(buf)) == -1, "no address yet");
            CHILD_CHECK(log.text().empty(), "no address is not an error: " + log.text());
        }
        CHILD_CHECK(system("ip addr add 192.0.2.77/24 dev b0") == 0, "ip addr add");
        CHILD_CHECK(l2_packet_get_ip_addr(l2.get(), buf, sizeof(buf)) == 0, "with address");
        CHILD_CHECK(!strcmp(buf, "192.0.2.77"), buf);
        CHILD_CHECK(l2_packet_get_ip_addr(l2.get(), buf, 10) == -1, "does not fit in 10");
        CHILD_CHECK(l2_packet_get_ip_addr(l2.get(), buf, 11) == 0, "fits in 11");
        l2.reset();
        eloop_teardown();
        return std::string();
    });
    EXPECT_EQ(res, "");
}

