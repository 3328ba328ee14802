// The wired back-end on both sides of a veth pair.
#include <gtest/gtest.h>

#include "drivers/driver.h"
#include "drivers/event_recorder.h"
#include "support/log_capture.h"
#include "netns/netns_fixture.h"
#include "netns/raw_frames.h"

namespace {

// Checks a wired 802.1X driver against a real kernel by giving it one end of a virtual cable and
// playing the other station by hand. Every test builds a fresh network namespace, prepares links
// from outside with ns.ip, then hands ns.run a body that returns a string; an empty string means
// success and anything else is the failure text. In the access-point tests frames travel between
// w0, where the driver listens, and p0, where a raw peer sends or collects them. The station tests
// instead compare interface flags and group memberships as the ip tool shows them before, during
// and after the driver runs. Links have to exist before the body starts, and the event loop has to
// be set up before ap_init.
const uint8_t MAC_AP[6] = {0x02, 0, 0, 0, 0x01, 0x00};
const uint8_t MAC_STA[6] = {0x02, 0, 0, 0, 0x02, 0x00};
const uint8_t DHCP_CLIENT[6] = {0x02, 0, 0, 0, 0x0d, 0x0c};

// Both ends have to be up, because a veth end has no carrier while its peer is down. The fixed
// addresses let the tests predict whole frames: w0 gets MAC_AP and p0 gets MAC_STA. The assertions
// return from this helper alone, so a failure here is recorded but does not end the calling test.
void make_port(const netns &ns) {
    ASSERT_EQ(ns.ip("link add name w0 address 02:00:00:00:01:00 type veth peer name p0 address "
                    "02:00:00:00:02:00"),
              0);
    ASSERT_EQ(ns.ip("link set w0 up"), 0);
    ASSERT_EQ(ns.ip("link set p0 up"), 0);
}

// Builds a zeroed message of exactly len octets and fills in just the fields that fit. A length of
// 300 gets both the opcode and the client address, 20 gets the opcode alone, and 0 gives an empty
// buffer.
bytes bootp_request(size_t len) {
    bytes m(len, 0);
    if (len > 0)
        m[0] = 1; // BOOTREQUEST
    // The client hardware address fills octets 28 to 33, so 34 is the shortest message that can
    // hold it.
    if (len >= 34)
        memcpy(&m[28], DHCP_CLIENT, 6);
    return m;
}

// Flattens the recorded events into one line, used as the failure text so that a wrong count or
// order shows what really arrived.
std::string events_text() {
    std::string s;
    for (auto &e : event_recorder::events())
        s += std::string(driver_event_name(e.code)) + " " + hex(e.addr) + " " + hex(e.data) + "; ";
    return s;
}

} // namespace

TEST(wired_netns, access_point_learns_stations_from_eapol_and_dhcp) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    make_port(ns);
    std::string res = ns.run([] {
        eloop_setup();
        event_recorder rec;
        log_capture log;
        int bss = 0;
        // Starts as zeros, so the comparison with MAC_AP further down proves that ap_init filled
        // in the port's address.
        uint8_t own[6] = {};
        ap_init_params p{};
        p.ifname = "w0";
        p.own_addr = own;
        void *priv = wired_driver_ops.ap_init(&bss, &p);
        CHILD_CHECK(priv, "ap_init: " + log.text());
        CHILD_CHECK(!memcmp(own, MAC_AP, 6), mac_text(own));

        raw_peer peer("p0");
        const bytes start = {0x01, 0x01, 0x00, 0x00};
        CHILD_CHECK(peer.send(eth_frame(PAE_GROUP_ADDR, MAC_STA, ETH_P_EAPOL_PAE, start)), "eapol");
        // The Ethernet source is MAC_STA while the message carries DHCP_CLIENT, which makes it
        // visible which of the two the driver reports.
        CHILD_CHECK(peer.send(dhcp_client_frame(MAC_STA, bootp_request(300))), "dhcp");
        CHILD_CHECK(peer.send(dhcp_client_frame(MAC_STA, bootp_request(20))), "short dhcp");
        // All three frames are sent before the loop runs, so they are handled here in the order
        // they were sent.
        serve_for_ms(300);

        auto &ev = event_recorder::events();
        // Three frames give three events, but not one apiece: the EAPOL frame yields a new station
        // and the received frame, the long DHCP message yields a new station, and the short one
        // yields nothing but a log line.
        CHILD_CHECK(ev.size() == 3, events_text());
        CHILD_CHECK(ev[0].code == driver_event::EVENT_NEW_STA && ev[0].addr == bytes(MAC_STA, MAC_STA + 6),
                    events_text());
        CHILD_CHECK(ev[1].code == driver_event::EVENT_EAPOL_RX && ev[1].addr == bytes(MAC_STA, MAC_STA + 6),
                    events_text());
        // Compares a prefix, so octets after the four that were sent do not matter.
        CHILD_CHECK(ev[1].data.size() >= 4 && bytes(ev[1].data.begin(), ev[1].data.begin() + 4) == start,
                    events_text());
        // The expected address is the one inside the message, not the sender's Ethernet address.
        CHILD_CHECK(ev[2].code == driver_event::EVENT_NEW_STA &&
                        ev[2].addr == bytes(DHCP_CLIENT, DHCP_CLIENT + 6),
                    events_text());
        // The context given to ap_init has to come back unchanged with each event; bss serves only
        // as a unique address.
        for (auto &e : ev)
            CHILD_CHECK(e.ctx == &bss, "context");
        CHILD_CHECK(log.has("Got DHCP broadcast packet from 02:00:00:00:0d:0c"), log.text());
        CHILD_CHECK(log.has("handle_dhcp: too short (20)"), log.text());
        wired_driver_ops.ap_deinit(priv);
        eloop_teardown();
        return std::string();
    });
    EXPECT_EQ(res, "");
}

TEST(wired_netns, access_point_sends_eapol_to_station_or_pae_group) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    make_port(ns);
    std::string res = ns.run([] {
        eloop_setup();
        // Pairs the flag with the destination it must produce: 0 addresses the station itself, 1
        // the shared group address, even though send_eapol is given MAC_STA both times.
        struct {
            int use_pae_group_addr;
            const uint8_t *dst;
        } cases[] = {{0, MAC_STA}, {1, PAE_GROUP_ADDR}};
        const bytes body = {0x02, 0x00, 0x00, 0x05, 0x01, 0x01, 0x00, 0x05, 0x01};
        for (auto &c : cases) {
            uint8_t own[6];
            ap_init_params p{};
            p.ifname = "w0";
            p.own_addr = own;
            p.use_pae_group_addr = c.use_pae_group_addr;
            void *priv = wired_driver_ops.ap_init(nullptr, &p);
            CHILD_CHECK(priv, "ap_init");
            // The peer is opened before the send, as it could not see a frame that had already
            // gone by.
            raw_peer peer("p0");
            CHILD_CHECK(wired_driver_ops.send_eapol(priv, MAC_STA, body, 0, own, 0) == 0, "send");
            usleep(100 * 1000);
            auto got = of_type(peer.received(), ETH_P_EAPOL_PAE);
            // Exactly one frame may arrive, so a copy sent to both destinations would fail too.
            // The count is also what makes got[0] readable.
            CHILD_CHECK(got.size() == 1, std::to_string(got.size()) + " frames");
            CHILD_CHECK(got[0] == eth_frame(c.dst, MAC_AP, ETH_P_EAPOL_PAE, body), hex(got[0]));
            // Ends this round's use of w0 before the next round starts the driver on it again with
            // the other flag.
            wired_driver_ops.ap_deinit(priv);
        }
        eloop_teardown();
        return std::string();
    });
    EXPECT_EQ(res, "");
}

TEST(wired_netns, access_point_start_fails_without_its_port) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    std::string res = ns.run([] {
        eloop_setup();
        uint8_t own[6];
        ap_init_params p{};
        // No link is created in this namespace, so the name cannot resolve and ap_init has to
        // answer null.
        p.ifname = "nosuch0";
        p.own_addr = own;
        CHILD_CHECK(!wired_driver_ops.ap_init(nullptr, &p), "started on a missing port");
        eloop_teardown();
        return std::string();
    });
    EXPECT_EQ(res, "");
}

// The station joins the PAE group while it runs and leaves the interface
// as it found it.
TEST(wired_netns, station_membership_is_undone_exactly) {
    SKIP_WITHOUT_NETNS();
    // Runs once from each starting state, because bringing the interface down at the end is right
    // only if the driver brought it up.
    for (bool up_before : {false, true}) {
        SCOPED_TRACE(up_before ? "interface up before start" : "interface down before start");
        netns ns;
        ASSERT_TRUE(ns.ok());
        ASSERT_EQ(ns.ip("link add name s0 type veth peer name x0"), 0);
        ASSERT_EQ(ns.ip("link set x0 up"), 0);
        if (up_before) {
            ASSERT_EQ(ns.ip("link set s0 up"), 0);
        }
        std::string res = ns.run([up_before] {
            const std::string group = "01:80:c2:00:00:03";
            // Without this check a membership that was there from the start could pass for one the
            // driver added.
            CHILD_CHECK(sh_out("ip maddr show dev s0").find(group) == std::string::npos, "before");
            log_capture log;
            int ctx = 0;
            void *priv = wired_driver_ops.init(&ctx, "s0");
            CHILD_CHECK(priv, "init: " + log.text());
            CHILD_CHECK(log.has("wpa_driver_wired_init: s0: Added multicast membership with packet socket"),
                        log.text());
            std::string m = sh_out("ip maddr show dev s0");
            CHILD_CHECK(m.find("link  " + group) != std::string::npos, m);
            std::string l = sh_out("ip link show dev s0");
            // The comma matters: the flag list can also hold LOWER_UP, which contains "UP" but not
            // ",UP".
            CHILD_CHECK(l.find(",UP") != std::string::npos, l);
            // The membership was enough, so the broader all-multicast mode must stay off.
            CHILD_CHECK(l.find("ALLMULTI") == std::string::npos, l);
            wired_driver_ops.deinit(priv);
            m = sh_out("ip maddr show dev s0");
            CHILD_CHECK(m.find(group) == std::string::npos, "after: " + m);
            l = sh_out("ip link show dev s0");
            // Compares two truths: with up_before false the flag has to be gone again, with true
            // it has to be still there.
            CHILD_CHECK((l.find(",UP") != std::string::npos) == up_before, l);
            return std::string();
        });
        EXPECT_EQ(res, "");
    }
}

// A link without Ethernet addresses (a TUN device) takes neither group
// membership, so the station falls back to all-multicast mode, and clears
// it at the end only when it was the one that set it.
TEST(wired_netns, station_falls_back_to_allmulti_and_undoes_only_its_own) {
    SKIP_WITHOUT_NETNS();
    for (bool allmulti_before : {false, true}) {
        SCOPED_TRACE(allmulti_before ? "already all-multicast" : "not all-multicast");
        netns ns;
        ASSERT_TRUE(ns.ok());
        // Creating a TUN device needs kernel support and rights that a host may lack, which is a
        // reason to skip, not to fail.
        if (ns.ip("tuntap add mode tun name tn0") != 0)
            GTEST_SKIP() << "no TUN devices here";
        if (allmulti_before) {
            ASSERT_EQ(ns.ip("link set tn0 allmulticast on"), 0);
        }
        std::string res = ns.run([allmulti_before] {
            log_capture log;
            void *priv = wired_driver_ops.init(nullptr, "tn0");
            CHILD_CHECK(priv, "init: " + log.text());
            // The log tells apart the two ways to the same flag: set by the driver, or found
            // already set.
            const char *want = allmulti_before
                                   ? "wpa_driver_wired_init: tn0: Interface is already configured for multicast"
                                   : "wpa_driver_wired_init: tn0: Enabled allmulti mode";
            CHILD_CHECK(log.has(want), log.text());
            std::string l = sh_out("ip link show dev tn0");
            CHILD_CHECK(l.find("ALLMULTI") != std::string::npos, l);
            CHILD_CHECK(l.find(",UP") != std::string::npos, "brought up: " + l);
            wired_driver_ops.deinit(priv);
            l = sh_out("ip link show dev tn0");
            // ALLMULTI survives deinit exactly when it was on before init.
            CHILD_CHECK((l.find("ALLMULTI") != std::string::npos) == allmulti_before, l);
            // Neither round brings tn0 up beforehand, so it has to end down in both.
            CHILD_CHECK(l.find(",UP") == std::string::npos, "down again: " + l);
            return std::string();
        });
        EXPECT_EQ(res, "");
    }
}
