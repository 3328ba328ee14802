// RSN pre-authentication in process: the interface list, what the receive
// path drops, the temporary entry and the 802.1X exchange it runs, replies
// on the interface the station used, and the entry's removal; packet
// sockets and the station table are the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap_eap/ap_eap.h"
#include "ap_mgmt/ap_mgmt.h"
#include "support/fake_driver.h"
#include "support/key_harness.h"
#include "support/log_capture.h"

namespace {

struct fake_l2 {
    std::string ifname;
    l2_packet_rx_cb rx;
    void *ctx;
};

// The stub callbacks below have no captures, so this global is the only state they and the tests
// can share. SetUp resets it for each test. The open and stations lists hold owning raw pointers,
// which l2_close and free_sta delete.
struct world {
    std::vector<fake_l2 *> open;
    std::vector<std::pair<std::string, bytes>> sent; // interface, frame
    std::vector<sta_entry *> stations;
    // Compared with opened before that counter moves on, so 1 fails the second open, and -1 never
    // matches a count that starts at 0.
    int fail_open_of = -1; // index of the interface whose open fails
    int opened = 0;
};
world w;

sta_entry *find(ap_bss *, const uint8_t *a) {
    for (sta_entry *s : w.stations)
        if (memcmp(s->addr, a, 6) == 0)
            return s;
    return nullptr;
}

// Both modules let go of the station while its entry is still whole and listed; only then is it
// unlinked and deleted. The entry must be in the list, since erasing end() is undefined.
void free_sta(ap_bss *bss, sta_entry *sta) {
    ieee8021x_free_station(bss, sta);
    preauth_free_station(bss, sta);
    w.stations.erase(std::find(w.stations.begin(), w.stations.end(), sta));
    delete sta;
}

const preauth_peer_ops preauth_ops = {
    .sta_find = find,
    .sta_add = [](ap_bss *, const uint8_t *a) -> sta_entry * {
        auto *s = new sta_entry{};
        memcpy(s->addr, a, 6);
        w.stations.push_back(s);
        return s;
    },
    .sta_free = free_sta,
    .eapol_create = ieee8021x_preauth_station,
    .eapol_receive = ieee8021x_receive,
    .l2_open = [](const char *ifname, const uint8_t *, uint16_t proto, l2_packet_rx_cb rx, void *ctx,
                  int raw) -> l2_packet * {
        EXPECT_EQ(0x88c7, proto);
        EXPECT_EQ(1, raw) << "frames arrive with their Ethernet header";
        // The count advances even when the open fails. With fail_open_of at 1, the first call
        // compares 0 and opens, and the second compares 1 and returns null.
        if (w.opened++ == w.fail_open_of)
            return nullptr;
        auto *l = new fake_l2{ifname, rx, ctx};
        w.open.push_back(l);
        // The code under test sees only an opaque handle; l2_send and l2_close cast it back to the
        // fake.
        return reinterpret_cast<l2_packet *>(l);
    },
    .l2_send = [](l2_packet *l2, const uint8_t *, uint16_t, std::span<const uint8_t> f) {
        // The interface name is stored with a copy of the frame, so a test can tell which socket a
        // reply left by, even after that socket is closed.
        w.sent.emplace_back(reinterpret_cast<fake_l2 *>(l2)->ifname, bytes(f.begin(), f.end()));
        return int(f.size());
    },
    .l2_close = [](l2_packet *l2) {
        auto *l = reinterpret_cast<fake_l2 *>(l2);
        w.open.erase(std::find(w.open.begin(), w.open.end(), l));
        delete l;
    },
};

const ieee8021x_peer_ops port_peers = {
    .sta_find = find,
    .preauth_send = preauth_send,
    .preauth_finished = preauth_finished,
};

const uint8_t OWN[6] = {0x02, 0, 0, 0, 0x01, 0x00};
const uint8_t STA[6] = {0x02, 0, 0, 0, 0x02, 0x07};

// Fourteen octets of Ethernet header go before the EAPOL frame: destination at 0, source at 6,
// EtherType 0x88c7 at 12. The EAPOL header therefore starts at 14 and the EAP packet at 18.
bytes eth(const uint8_t *dst, const uint8_t *src, const bytes &eapol) {
    bytes f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    f.insert(f.end(), {0x88, 0xc7});
    f.insert(f.end(), eapol.begin(), eapol.end());
    return f;
}

class preauth : public ::testing::Test {
protected:
    void SetUp() override {
        eloop_setup();
        vclock::now_ms = 1000000;
        os_set_clock(vclock::clock);
        ASSERT_EQ(0, eap_server_register_methods());
        // This drops any pointers still in the lists without freeing them, so it relies on the
        // previous TearDown having emptied them.
        w = {};
        snprintf(conf_.iface, sizeof(conf_.iface), "wlan0");
        conf_.eapol_version = 2;
        conf_.wpa = 2;
        conf_.rsn_preauth = 1;
        conf_.rsn_preauth_interfaces = names_;
        bss_.conf = &conf_;
        bss_.driver = &fake_driver_ops;
        bss_.eapol_peers = &port_peers;
        memcpy(bss_.own_addr, OWN, 6);
        ASSERT_EQ(0, ieee8021x_init(&bss_));
    }
    // Stations go first, while the pre-authentication and 802.1X state they are attached to still
    // exists. The socket check follows preauth_iface_deinit(), which is what closes the sockets,
    // and the event loop goes after its users.
    void TearDown() override {
        while (!w.stations.empty())
            free_sta(&bss_, w.stations.back());
        preauth_iface_deinit(&bss_);
        EXPECT_TRUE(w.open.empty()) << "a socket left open";
        ieee8021x_deinit(&bss_);
        eloop_teardown();
        eap_server_unregister_methods();
        os_set_clock(nullptr);
    }
    // The frame is handed over in a heap block of exactly its own size, so a read past its end
    // leaves the allocation instead of landing in a vector's spare capacity. The source address is
    // octet 6 of the frame, and iface counts sockets in the order they were opened.
    void frame_on(size_t iface, const bytes &f) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[f.size()]);
        memcpy(copy.get(), f.data(), f.size());
        w.open[iface]->rx(w.open[iface]->ctx, f.data() + 6, {copy.get(), f.size()});
    }
    // Each run ends by stopping the loop, so the loop is resumed before it is driven again.
    void run_ms(long ms) {
        loop_driver d;
        eloop_resume();
        d.run_until(vclock::now_ms + ms);
    }
    // Leading, doubled and trailing blanks are deliberate: exactly two sockets must result, with
    // no empty name opened.
    char names_[32] = "  ds0   ds1 ";
    ap_bss_config conf_{};
    ap_bss bss_{};
};

TEST_F(preauth, interfaces_open_from_a_blank_separated_list_and_all_close_on_a_failure) {
    log_capture log(MSG_DEBUG);
    ASSERT_EQ(0, preauth_iface_init(&bss_, &preauth_ops));
    ASSERT_EQ(2u, w.open.size());
    EXPECT_EQ("ds0", w.open[0]->ifname);
    EXPECT_EQ("ds1", w.open[1]->ifname);
    EXPECT_TRUE(log.has("RSN pre-auth interface 'ds0'"));
    EXPECT_TRUE(log.has("RSN pre-auth interface 'ds1'"));
    preauth_iface_deinit(&bss_);
    EXPECT_TRUE(w.open.empty());

    // Counting restarts so that index 1 means ds1 again. The second init reads the same names_
    // buffer, so the first one must have left the list intact.
    w.opened = 0;
    w.fail_open_of = 1;
    EXPECT_EQ(-1, preauth_iface_init(&bss_, &preauth_ops));
    EXPECT_TRUE(w.open.empty()) << "the first interface is closed again";
    EXPECT_EQ(nullptr, bss_.preauth);
    EXPECT_TRUE(log.has("Failed to open register layer 2 access to ETH_P_PREAUTH"));
}

TEST_F(preauth, the_receive_path_drops_what_is_not_a_preauthentication) {
    ASSERT_EQ(0, preauth_iface_init(&bss_, &preauth_ops));
    const uint8_t foreign[6] = {0x02, 0, 0, 0, 0x09, 0x09};
    const uint8_t group[6] = {0x01, 0x80, 0xc2, 0, 0, 0x03};
    const uint8_t zero[6] = {};
    const bytes start = {2, 1, 0, 0};
    bytes short_frame = eth(OWN, STA, start);
    // The full frame is 14 + 4 = 18 octets; without its last octet it has the 17 that the log line
    // reports.
    short_frame.pop_back();
    // This entry makes the address foreign an associated station for the fifth row, while the
    // second row uses the same address as a destination that is not the AP's. TearDown frees it.
    auto *assoc = new sta_entry{};
    memcpy(assoc->addr, foreign, 6);
    assoc->flags = STA_AUTH | STA_ASSOC;
    w.stations.push_back(assoc);
    struct row {
        const char *label;
        bytes frame;
        const char *message; // "" = nothing after the receive line
    };
    // The first five rows each spoil one property of an otherwise acceptable Start. The last has
    // acceptable addresses but EAPOL type 2, a Logoff, which must not create an entry.
    const row rows[] = {
        {"17 octets", short_frame,
         "RSN: too short pre-auth packet (len=17)\n"},
        {"to another address", eth(foreign, STA, start), "RSN: pre-auth for foreign address 02:00:00:00:09:09\n"},
        {"from a group address", eth(OWN, group, start), "RSN: pre-auth from invalid source address 01:80:c2:00:00:03\n"},
        {"from the zero address", eth(OWN, zero, start), "RSN: pre-auth from invalid source address 00:00:00:00:00:00\n"},
        {"from an associated station", eth(OWN, foreign, start),
         "RSN: pre-auth for already association STA 02:00:00:00:09:09\n"},
        {"a Logoff from a station without an entry", eth(OWN, STA, {2, 2, 0, 0}), ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        log_capture log(MSG_EXCESSIVE);
        frame_on(0, r.frame);
        // The whole log text is compared, so an extra line fails the row as surely as a missing
        // one.
        EXPECT_EQ(std::string("RSN: receive pre-auth packet from interface 'ds0'\n") + r.message, log.text());
        EXPECT_EQ(1u, w.stations.size()) << "no entry made";
        EXPECT_EQ(nullptr, assoc->eapol);
    }
    // The loop gets a chance to run before the check, so that a reply deferred to a timer would
    // also be caught.
    run_ms(10);
    EXPECT_TRUE(w.sent.empty());
}

TEST_F(preauth, an_eapol_start_runs_eap_on_its_interface_and_the_entry_goes_afterwards) {
    ASSERT_EQ(0, preauth_iface_init(&bss_, &preauth_ops));
    // The Start is version 2, type 1, with an empty body. It arrives on the second socket so that
    // a reply sent through the first one by default would be noticed.
    frame_on(1, eth(OWN, STA, {2, 1, 0, 0}));
    ASSERT_EQ(1u, w.stations.size());
    sta_entry *sta = w.stations[0];
    EXPECT_EQ(STA_PREAUTH, sta->flags);
    ASSERT_NE(nullptr, sta->eapol);
    EXPECT_TRUE(sta->eapol->flags & EAPOL_SM_PREAUTH);
    EXPECT_TRUE(sta->eapol->portValid);
    EXPECT_EQ(-1, sta->eapol->radius_identifier);
    run_ms(10);
    ASSERT_EQ(1u, w.sent.size());
    EXPECT_EQ("ds1", w.sent[0].first) << "the reply leaves where the station's frame came in";
    const bytes &req = w.sent[0].second;
    // Ethernet header, EAPOL header and five octets of EAP make 23, which keeps index 22, the
    // highest read below, in range.
    ASSERT_GE(req.size(), 14u + 4 + 5);
    EXPECT_EQ(bytes(STA, STA + 6), bytes(req.begin(), req.begin() + 6));
    EXPECT_EQ(bytes(OWN, OWN + 6), bytes(req.begin() + 6, req.begin() + 12));
    EXPECT_EQ(0x88, req[12]);
    EXPECT_EQ(0xc7, req[13]);
    // Octet 18 is the EAP code, 19 the identifier, 20 and 21 the length, and 22 the type.
    EXPECT_EQ(EAP_CODE_REQUEST, req[18]);
    EXPECT_EQ(EAP_TYPE_IDENTITY, req[22]);

    // The identity finds no user: the exchange fails, and the entry is
    // freed from the loop, not from inside the machines.
    bytes resp = {2, 0, 0, 9, EAP_CODE_RESPONSE, req[19], 0, 9, EAP_TYPE_IDENTITY, 'b', 'o', 'b', '!'};
    log_capture log(MSG_DEBUG);
    // The response echoes the identifier from req[19]. Both its length fields say 9: five octets
    // up to and including the EAP type, and four of identity.
    frame_on(1, eth(OWN, STA, resp));
    run_ms(10);
    ASSERT_EQ(2u, w.sent.size());
    EXPECT_EQ(EAP_CODE_FAILURE, w.sent[1].second[18]);
    // The entry has been deleted by now, so sta must not be used from here on.
    EXPECT_TRUE(w.stations.empty());
    EXPECT_TRUE(log.has("pre-authentication failed"));
    EXPECT_TRUE(log.has("RSN: Removing pre-authentication STA entry for 02:00:00:00:02:07"));
}

} // namespace
