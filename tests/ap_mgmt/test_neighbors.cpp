// Neighbouring APs from Beacons: overlapping legacy BSS detection on an
// 802.11g radio, the table bound and its ageing.
#include "mgmt_fixture.h"

namespace {

// After the 24-byte header come eight timestamp octets, left at zero, then the beacon interval and
// the capabilities. A test steers three things: the channel in the DS element, the rate set, and
// whether an HT element follows.
bytes beacon_from(const uint8_t *bssid, int channel, const bytes &rates, bool ht = false) {
    bytes b = mgmt_hdr(0x80, BCAST, bssid, bssid);
    b.resize(24 + 8, 0);
    put16(b, 100);
    put16(b, CAPAB_ESS);
    put_elem(b, EID_SSID, {'n', 'b'});
    put_elem(b, EID_SUPP_RATES, rates);
    put_elem(b, EID_DS_PARAMS, {uint8_t(channel)});
    if (ht)
        put_elem(b, EID_HT_CAP, bytes(26, 0));
    return b;
}

const uint8_t NB1[6] = {0x02, 0x88, 0, 0, 0, 1};
const uint8_t NB2[6] = {0x02, 0x88, 0, 0, 0, 2};
const uint8_t NB3[6] = {0x02, 0x88, 0, 0, 0, 3};
// 1, 2, 5.5 and 11 Mbit/s, all marked basic. The low seven bits count units of 500 kbit/s, so 0x96
// is 22 units, or 11 Mbit/s. With no faster rate in its list, such an AP counts as legacy.
const bytes RATES_11B = {0x82, 0x84, 0x8b, 0x96};

struct neighbour_test : mgmt_test {
    // Rebuilds the Beacon before reading it, so the answer follows the present neighbour state. A
    // missing ERP element reads as no protection.
    bool erp_protection() {
        update_beacon(bss);
        bytes erp = find_elem(beacons().tail, 0, EID_ERP_INFO);
        return !erp.empty() && (erp[0] & 0x02);
    }
};

TEST_F(neighbour_test, legacy_ap_on_own_channel_turns_protection_on) {
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nap_table_max_size=8\nap_table_expiration_time=60\n");
    rx(beacon_from(NB1, 11, RATES_11B));
    EXPECT_EQ(ap_list_count(&iface_), 1);
    EXPECT_FALSE(erp_protection()) << "another channel is no overlap";
    rx(beacon_from(NB2, 6, RATES_11G));
    EXPECT_FALSE(erp_protection()) << "an ERP AP is no legacy BSS";
    rx(beacon_from(NB3, 6, RATES_11B));
    EXPECT_TRUE(erp_protection());
    EXPECT_EQ(beacons().p.cts_protect, 1);
    EXPECT_EQ(ap_list_count(&iface_), 3);
}

TEST_F(neighbour_test, disabled_table_tracks_nothing) {
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\n");
    rx(beacon_from(NB1, 6, RATES_11B));
    EXPECT_EQ(ap_list_count(&iface_), 0);
    EXPECT_FALSE(erp_protection());
}

TEST_F(neighbour_test, least_recently_heard_ap_is_evicted) {
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nap_table_max_size=2\nap_table_expiration_time=60\n");
    rx(beacon_from(NB1, 1, RATES_11G, true));
    rx(beacon_from(NB2, 1, RATES_11G, true));
    rx(beacon_from(NB1, 1, RATES_11G, true)); // NB1 heard again: NB2 is now the oldest
    log_capture log(MSG_DEBUG);
    rx(beacon_from(NB3, 1, RATES_11G, true));
    EXPECT_EQ(ap_list_count(&iface_), 2);
    EXPECT_TRUE(log.has("Removing the least recently used AP " + mac_text(NB2) + " from AP table"));
}

TEST_F(neighbour_test, silent_olbc_ages_out_and_protection_ends) {
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nieee80211n=1\nap_table_max_size=8\n"
             "ap_table_expiration_time=60\n");
    ASSERT_EQ(ap_list_init(&iface_), 0);
    rx(beacon_from(NB1, 6, RATES_11B));
    EXPECT_TRUE(erp_protection());
    EXPECT_TRUE(iface_.hw->olbc_ht);
    EXPECT_EQ(iface_.hw->ht_op_mode, 0x11); // non-HT present, legacy may be present
    // Ageing runs every 10 s; the AP is kept until 60 s have passed.
    test_now().sec += 60;
    // The handler is not known by name here, so it is picked from the armed timers by its context
    // and its 10 s period.
    eloop_timeout_handler h = nullptr;
    for (auto &t : armed())
        if (t.eloop_ctx == &iface_ && t.secs == 10)
            h = t.h;
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fire(h, &iface_, nullptr));
    // At exactly 60 s the entry still stands. The run at 70 s drops it, so the age has to exceed
    // the limit.
    EXPECT_EQ(ap_list_count(&iface_), 1);
    test_now().sec += 10;
    ASSERT_TRUE(fire(h, &iface_, nullptr));
    EXPECT_EQ(ap_list_count(&iface_), 0);
    // No Beacon arrived in between: the expiry of the last legacy neighbour is enough to take the
    // protection and the HT operation mode back.
    EXPECT_FALSE(erp_protection());
    EXPECT_FALSE(iface_.hw->olbc_ht);
    EXPECT_EQ(iface_.hw->ht_op_mode, 0);
    EXPECT_EQ(last_delay_us(h, nullptr), 10 * 1000000L);
}

} // namespace
