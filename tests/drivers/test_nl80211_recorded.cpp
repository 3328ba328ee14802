// Replies recorded from the real kernel fed to the reply tables.
#include <bit>

#include "drivers/nl80211_cmds.h"
#include "drivers/nl80211_hwsim_replies.inc"
#include "drivers/nl80211_test_util.h"
#include "support/recorded.h"

using namespace nl80211;
using namespace nl80211_test;

// Netlink attributes carry host byte order, so a reply recorded on one machine decodes properly
// only on another with the same order. The check sits in SetUp because a skip raised there keeps
// the test body from running.
class nl80211_recorded : public ::testing::Test {
protected:
    void SetUp() override { SKIP_RECORDED_ON_BIG_ENDIAN(); }
};

TEST_F(nl80211_recorded, simulated_radio_capabilities) {
    blob r = hex(hwsim_wiphy_reply);
    wiphy_info w;
    ASSERT_TRUE(parse_wiphy_info(r, w));
    driver_capa capa{};
    ASSERT_EQ(apply_wiphy_info(w, capa), 0);
    EXPECT_TRUE(w.ap_supported);
    EXPECT_TRUE(w.auth_supported);
    EXPECT_TRUE(w.connect_supported);
    EXPECT_TRUE(w.p2p_client_supported && w.p2p_go_supported);
    EXPECT_EQ(capa.max_scan_ssids, 4);
    EXPECT_EQ(capa.max_remain_on_chan, 5000u);
    EXPECT_TRUE(capa.flags & DRV_FLAG_AP);
    EXPECT_TRUE(capa.flags & DRV_FLAG_SME);
    EXPECT_TRUE(capa.flags & DRV_FLAG_OFFCHANNEL_TX);
}

TEST_F(nl80211_recorded, simulated_radio_bands_and_us_rules) {
    mode_list modes;
    ASSERT_TRUE(parse_wiphy_bands(hex(hwsim_wiphy_reply), modes));
    ASSERT_EQ(modes.size(), 2u);
    // Both references point into modes. apply_reg_rules edits the list in place, so g shows the
    // new HT40 flags further down without being fetched again.
    const mode_info &g = modes[0], &a = modes[1];
    EXPECT_EQ(g.mode, hw_mode_type::ieee80211g);
    EXPECT_EQ(a.mode, hw_mode_type::ieee80211a);
    ASSERT_EQ(g.channels.size(), 14u);
    // Rates are in units of 100 kbit/s: 10 is 1 Mbit/s and 540 is 54 Mbit/s.
    EXPECT_EQ(elements(g.rates), std::vector<int>({10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540}));
    EXPECT_EQ(elements(a.rates), std::vector<int>({60, 90, 120, 180, 240, 360, 480, 540}));
    EXPECT_TRUE(g.ht_capab & 0x0002);
    EXPECT_EQ(a.channels.front().freq, 5180);
    EXPECT_EQ(a.channels.front().chan, 36);
    // US: channels 12 to 14 are not for use.
    for (int i = 11; i < 14; i++)
        EXPECT_TRUE(g.channels[i].flag & CHAN_DISABLED) << g.channels[i].chan;
    EXPECT_EQ(g.channels[0].max_tx_power, 30);

    ASSERT_TRUE(apply_reg_rules(hex(hwsim_reg_reply), modes));
    // 2.4 GHz rule 2402-2472 MHz at 40 MHz: HT40 with the secondary channel
    // wherever 20 MHz more fit on that side.
    struct row {
        int chan, ht40;
    } rows[] = {{1, CHAN_HT40 | CHAN_HT40PLUS},
                {4, CHAN_HT40 | CHAN_HT40PLUS},
                {5, CHAN_HT40 | CHAN_HT40PLUS | CHAN_HT40MINUS},
                {7, CHAN_HT40 | CHAN_HT40PLUS | CHAN_HT40MINUS},
                {8, CHAN_HT40 | CHAN_HT40MINUS},
                {11, CHAN_HT40 | CHAN_HT40MINUS}};
    // Channel 5 is centred on 2432 MHz, so a pair reaching down covers 2402-2442 and just fits.
    // Channel 4 at 2427 would start at 2397, below the rule, and gets no HT40MINUS. Likewise
    // channel 7 reaches up to exactly 2472, while channel 8 would need 2477.
    for (const row &r : rows)
        EXPECT_EQ(g.channels[r.chan - 1].flag & (CHAN_HT40 | CHAN_HT40PLUS | CHAN_HT40MINUS), r.ht40) << r.chan;
    EXPECT_EQ(g.channels[13].flag & CHAN_HT40, 0) << "channel 14 lies outside every rule";
}

TEST_F(nl80211_recorded, station_statistics) {
    station_info s;
    ASSERT_EQ(parse_station_info(hex(hwsim_station_reply), s), 0);
    // These check that the kernel reported the counters, not what they count; a reported zero
    // passes too.
    EXPECT_TRUE(s.inactive_msec);
    EXPECT_TRUE(s.rx_packets);
    EXPECT_TRUE(s.tx_packets);
}
