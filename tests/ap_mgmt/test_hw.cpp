// Hardware mode and channel selection, the rate table, the HT capability
// and HT40 checks with the neighbour scan, the HT operation mode, the
// dynamic 20 MHz fallback and WMM admission.
#include "mgmt_fixture.h"

namespace {

// Builds channels 1 to 11 of the 2.4 GHz band, with an optional flag on channel 6, whose frequency
// is 2407 + 5 * 6 = 2437. Tests register such a table with the fake driver, load a configuration
// and then run the setup steps in order: corvane_get_hw_features() first, corvane_select_hw_mode()
// next, then the rate or HT40 check, which need the selected mode. The later tests work on a
// running BSS and follow station counters and HT state into the beacon.
std::vector<hw_channel> chans_24(int flag_on_6 = 0) {
    std::vector<hw_channel> ch;
    for (short c = 1; c <= 11; c++)
        ch.push_back({c, short(2407 + 5 * c), c == 6 ? flag_on_6 : 0, 20});
    return ch;
}
// Units of 100 kb/s, so 55 is 5.5 Mb/s. Element octets count in 500 kb/s instead.
const std::vector<int> RATES_G = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};

// Channel 36 is 5000 + 5 * 36 = 5180 MHz. The four channels form two HT40 pairs, 36 with 40 and 44
// with 48.
std::vector<hw_channel> chans_5() {
    std::vector<hw_channel> ch;
    for (short c : {36, 40, 44, 48})
        ch.push_back({c, short(5000 + 5 * c), 0, 23});
    return ch;
}

struct hw_test : mgmt_test {
    // Loads the configuration without selecting a mode.
    void load(const std::string &text) { bring_up(text, false); }
    int completed_err = 99;
};

TEST_F(hw_test, mode_and_channel_selection) {
    struct row {
        const char *what;
        std::string conf;
        int flag_on_6;
        // Return value of the mode selection: 0 on success, otherwise a code that tells a missing
        // mode (-2), an unset channel (-3) and an unusable channel (-4) apart.
        int result;
        const char *log;
    };
    // Radar and passive-scan channels are in the list but count as disabled for an AP. In the last
    // row the primary channel is fine, yet HT40+ asks for 11 + 4 = 15, which the list lacks.
    const row rows[] = {
        {"ok", "hw_mode=g\nchannel=6\n", 0, 0, nullptr},
        {"mode missing", "hw_mode=a\nchannel=36\n", 0, -2, "Hardware does not support configured mode"},
        {"channel not set", "hw_mode=g\nchannel=0\n", 0, -3, "Channel not configured"},
        {"channel missing", "hw_mode=g\nchannel=13\n", 0, -4, "Hardware does not support configured channel"},
        {"radar channel", "hw_mode=g\nchannel=6\n", CHAN_RADAR, -4,
         "channel [6] (2437) is disabled for use in AP mode, flags: 0x9"},
        {"passive-scan channel", "hw_mode=g\nchannel=6\n", CHAN_PASSIVE_SCAN, -4, "is disabled for use in AP mode"},
        {"secondary outside the list", "hw_mode=g\nchannel=11\nieee80211n=1\nht_capab=[HT40+]\n", 0, -4,
         "Configured HT40 secondary channel (15) not found"},
    };
    for (const row &r : rows) {
        TearDown();
        SetUp();
        fake_driver_add_mode(hw_mode_type::ieee80211g, chans_24(r.flag_on_6), RATES_G);
        load("ssid=x\n" + r.conf);
        // The features have to be read before a mode can be selected, since selection searches
        // what this call fetched.
        ASSERT_EQ(corvane_get_hw_features(&iface_), 0) << r.what;
        log_capture log(MSG_DEBUG);
        EXPECT_EQ(corvane_select_hw_mode(&iface_), r.result) << r.what;
        EXPECT_EQ(corvane_hw_mode_selected(&iface_), r.result == 0) << r.what;
        if (r.log) {
            EXPECT_TRUE(log.has(r.log)) << r.what << "\n" << log.text();
        }
    }
}

TEST_F(hw_test, driver_without_hardware_data_fails) {
    load("ssid=x\nhw_mode=g\nchannel=6\n");
    // No mode was registered, so the driver has nothing to report. The lookup of a frequency must
    // then give 0 and not touch a mode that was never selected.
    EXPECT_EQ(corvane_get_hw_features(&iface_), -1);
    EXPECT_FALSE(corvane_hw_mode_selected(&iface_));
    EXPECT_EQ(hw_get_freq(&iface_, 6), 0);
}

TEST_F(hw_test, rate_table_marks_basic_rates_and_honours_supported_list) {
    fake_driver_add_mode(hw_mode_type::ieee80211g, chans_24(), RATES_G);
    // The supported list leaves out 90, 180, 360, 480 and 540 although the hardware has them.
    load("ssid=x\nhw_mode=g\nchannel=6\nsupported_rates=10 20 55 110 60 120 240\nbasic_rates=10 20\n");
    ASSERT_EQ(corvane_get_hw_features(&iface_), 0);
    ASSERT_EQ(corvane_select_hw_mode(&iface_), 0);
    ASSERT_EQ(corvane_prepare_rates(&iface_), 0);
    hw_select *hw = iface_.hw;
    std::vector<std::pair<int, int>> got;
    for (int i = 0; i < hw->num_rates; i++)
        got.emplace_back(hw->rates[i].rate, hw->rates[i].flags);
    // The second number of each pair is the flag field, in which 1 marks a basic rate: only 10 and
    // 20 carry it.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{10, 1}, {20, 1}, {55, 0}, {110, 0}, {60, 0}, {120, 0}, {240, 0}}));
    const fake_call *c = fake_driver_state().last("set_rate_sets");
    ASSERT_NE(c, nullptr);
    // In the recorded arguments -1 separates the supported rates from the basic ones.
    EXPECT_EQ(c->args, (std::vector<int>{1, 10, 20, 55, 110, 60, 120, 240, -1, 10, 20}));
    EXPECT_EQ(hw_get_freq(&iface_, 6), 2437);
}

TEST_F(hw_test, no_basic_rate_left_fails) {
    fake_driver_add_mode(hw_mode_type::ieee80211g, chans_24(), RATES_G);
    // The hardware has no rate of 30, so nothing matches: all 12 rates stay supported and 0 are
    // basic, the two numbers in the message. Without a basic rate the setup must stop.
    load("ssid=x\nhw_mode=g\nchannel=6\nbasic_rates=30\n");
    ASSERT_EQ(corvane_get_hw_features(&iface_), 0);
    ASSERT_EQ(corvane_select_hw_mode(&iface_), 0);
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(corvane_prepare_rates(&iface_), -1);
    EXPECT_TRUE(log.has("No rates remaining in supported/basic rate sets (12,0)."));
}

TEST_F(hw_test, ht_capability_must_be_supported_by_hardware) {
    fake_driver_add_mode(hw_mode_type::ieee80211g, chans_24(), RATES_G);
    fake_driver_state().modes.back().ht_capab = 0x000c | 0x0020; // SMPS disabled, SGI-20
    load("ssid=x\nhw_mode=g\nchannel=6\nieee80211n=1\nht_capab=[SHORT-GI-20][GF]\n");
    ASSERT_EQ(corvane_get_hw_features(&iface_), 0);
    ASSERT_EQ(corvane_select_hw_mode(&iface_), 0);
    log_capture log(MSG_DEBUG);
    // The hardware offers SHORT-GI-20 but not greenfield, so the message has to name GF alone.
    EXPECT_EQ(corvane_check_ht40(&iface_), -1);
    EXPECT_TRUE(log.has("Driver does not support configured HT capability [GF]"));
}

struct ht40_test : hw_test {
    // Static because complete_setup is given a lambda without captures. It outlives each test, so
    // SetUp() puts it back to 99, which means the callback has not run; the tests expect 0 or -1
    // from it.
    static int last_err;
    void SetUp() override {
        hw_test::SetUp();
        last_err = 99;
    }
    // Prepares everything up to the point where corvane_check_ht40() may be called. An ASSERT in
    // here leaves only this function, which therefore has to return void; the calling test carries
    // on.
    void up(hw_mode_type m, std::vector<hw_channel> ch, const std::string &conf) {
        fake_driver_add_mode(m, std::move(ch), m == hw_mode_type::ieee80211a ? std::vector<int>{60, 120, 240} : RATES_G);
        // 0x0002 is the HT40 bit. Without it the capability check would refuse [HT40+] before any
        // scan is asked for.
        fake_driver_state().modes.back().ht_capab = 0x000c | 0x0002 | 0x0020;
        load("ssid=x\nieee80211n=1\n" + conf);
        iface_.complete_setup = [](ap_iface *, int err) {
            last_err = err;
            return 0;
        };
        ASSERT_EQ(corvane_get_hw_features(&iface_), 0);
        ASSERT_EQ(corvane_select_hw_mode(&iface_), 0);
    }
};
int ht40_test::last_err;

TEST_F(ht40_test, five_ghz_pair_rule) {
    up(hw_mode_type::ieee80211a, chans_5(), "hw_mode=a\nchannel=36\nht_capab=[HT40+]\n");
    // 1 means that the decision is pending: a scan was requested, and the outcome arrives later
    // through scan_cb and complete_setup.
    ASSERT_EQ(corvane_check_ht40(&iface_), 1);
    EXPECT_EQ(fake_driver_state().count("scan"), 1u);
    ASSERT_NE(iface_.scan_cb, nullptr);
    // The test plays the driver's part and reports the scan as finished. The callback unregisters
    // itself, so it runs once per scan.
    iface_.scan_cb(&iface_);
    EXPECT_EQ(iface_.scan_cb, nullptr);
    EXPECT_EQ(last_err, 0);

    TearDown();
    SetUp();
    // Channel 40 is the upper half of the pair 36/40. HT40+ would join it with 44, across the
    // border between two pairs, so setup ends with -1.
    up(hw_mode_type::ieee80211a, chans_5(), "hw_mode=a\nchannel=40\nht_capab=[HT40+]\n");
    ASSERT_EQ(corvane_check_ht40(&iface_), 1);
    log_capture log(MSG_DEBUG);
    iface_.scan_cb(&iface_);
    EXPECT_EQ(last_err, -1);
    EXPECT_TRUE(log.has("HT40 channel pair (40, 1) not allowed"));
}

TEST_F(ht40_test, overlapping_ht40_neighbour_forces20_m_hz_on24_g_hz) {
    // Primary 2437 MHz and secondary 2437 + 20 = 2457 MHz.
    up(hw_mode_type::ieee80211g, chans_24(), "hw_mode=g\nchannel=6\nht_capab=[HT40+]\n");
    scan_result head{};
    const uint8_t nb[6] = {0x02, 0x77, 0, 0, 0, 1};
    memcpy(head.bssid, nb, 6);
    // The neighbour uses 2412 as primary and 2432 as secondary. Its 40 MHz overlap ours, but
    // neither primary nor secondary channels coincide, which is what the 2.4 GHz rule objects to.
    head.freq = 2412;
    bytes ies;
    bytes htop(22, 0);
    htop[0] = 1;
    htop[1] = 0x05; // secondary above (channel 5), 40 MHz
    put_elem(ies, EID_HT_OPERATION, htop);
    fake_driver_add_scan_result(head, ies);
    ASSERT_EQ(corvane_check_ht40(&iface_), 1);
    log_capture log(MSG_DEBUG);
    iface_.scan_cb(&iface_);
    EXPECT_TRUE(log.has("40 MHz pri/sec mismatch with BSS 02:77:00:00:00:01 <2412,2432> (chan=1+) vs. <2437,2457>"))
        << log.text();
    // The fallback is written into the configuration itself, both channel offset and HT40 bit. It
    // is not an error: setup completes with 0, at 20 MHz.
    EXPECT_EQ(conf_->secondary_channel, 0);
    EXPECT_EQ(conf_->ht_capab & 0x0002, 0);
    EXPECT_EQ(last_err, 0);
}

// The neighbour scan asks for the enabled channels of the own band only:
// a scan of every band can outlast the driver's scan time-out.
TEST_F(ht40_test, neighbour_scan_covers_the_own_band_only) {
    auto ch = chans_24();
    ch[10].flag = CHAN_DISABLED; // channel 11
    up(hw_mode_type::ieee80211g, ch, "hw_mode=g\nchannel=1\nht_capab=[HT40+]\n");
    ASSERT_EQ(corvane_check_ht40(&iface_), 1);
    const fake_call *scan = fake_driver_state().last("scan");
    ASSERT_NE(scan, nullptr);
    std::vector<int> want{0}; // no SSID
    // 2412 up to 2457 MHz. The disabled channel 11, at 2462, must be missing.
    for (int c = 1; c <= 10; c++)
        want.push_back(2407 + 5 * c);
    EXPECT_EQ(scan->args, want);
}

TEST_F(ht40_test, failed_scan_request_fails) {
    up(hw_mode_type::ieee80211g, chans_24(), "hw_mode=g\nchannel=6\nht_capab=[HT40+]\n");
    fake_driver_state().results["scan"] = -1;
    EXPECT_EQ(corvane_check_ht40(&iface_), -1);
    // A scan that never started will not report back, so no callback may stay registered.
    EXPECT_EQ(iface_.scan_cb, nullptr);
}

// ---------------------------------------------------------------------------
// HT operation
// ---------------------------------------------------------------------------

struct ht_op_test : mgmt_test {};

TEST_F(ht_op_test, non_ht_station_sets_mixed_mode_until_it_leaves) {
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nieee80211n=1\n");
    // The default request carries no HT element, so this station counts as non-HT.
    sta_entry *sta = associate(STA1);
    ASSERT_NE(sta, nullptr);
    // 0x10 | 0x03: the value 3 in the low two bits is the mixed mode, in which HT stations must
    // protect their transmissions.
    EXPECT_EQ(iface_.hw->ht_op_mode, 0x13);
    bytes op = find_elem(beacons().tail, 0, EID_HT_OPERATION);
    ASSERT_EQ(op.size(), 22u);
    EXPECT_EQ(op[0], 6);
    // The element starts with the primary channel; the operation mode sits in octets 2 and 3.
    EXPECT_EQ(le16_at(op, 2), 0x13);
    EXPECT_EQ(beacons().p.ht_opmode, 0x13);
    station_free(bss, sta);
    EXPECT_EQ(iface_.hw->ht_op_mode, 0);
    EXPECT_EQ(iface_.hw->num_sta_no_ht, 0);
    EXPECT_EQ(le16_at(find_elem(beacons().tail, 0, EID_HT_OPERATION), 2), 0);
}

TEST_F(ht_op_test, ht_elements_and_membership_selector) {
    // The radio is described before bring_up(), which reads these features and selects the mode.
    fake_driver_add_mode(hw_mode_type::ieee80211g, chans_24(), RATES_G);
    hw_mode &m = fake_driver_state().modes.back();
    m.ht_capab = 0x000c | 0x0020;
    m.a_mpdu_params = 0x1b;
    m.mcs_set[0] = 0xff;
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nieee80211n=1\nht_capab=[SHORT-GI-20]\nrequire_ht=1\n");
    update_beacon(bss);
    bytes cap = find_elem(beacons().tail, 0, EID_HT_CAP);
    ASSERT_EQ(cap.size(), 26u);
    // 0x000c | 0x0020 = 0x002c. In the element the A-MPDU octet follows at 2 and the 16-octet MCS
    // set at 3 to 18, which leaves the 7 zero octets from 19 to 25.
    EXPECT_EQ(le16_at(cap, 0), 0x002c);
    EXPECT_EQ(cap[2], 0x1b);
    EXPECT_EQ(cap[3], 0xff);
    EXPECT_EQ(bytes(cap.begin() + 19, cap.end()), bytes(7, 0));
    // The HT PHY membership selector follows the last rate.
    EXPECT_EQ(find_elem(beacons().tail, 0, EID_EXT_SUPP_RATES), (bytes{0x30, 0x48, 0x60, 0x6c, 0xff}));

    // HT is off for a static-WEP BSS even on an HT radio.
    TearDown();
    SetUp();
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nieee80211n=1\nwep_key0=\"abcde\"\n");
    update_beacon(bss);
    // Starts as true, so the check shows that find_elem() really reported the element as absent.
    bool found = true;
    find_elem(beacons().tail, 0, EID_HT_CAP, &found);
    EXPECT_FALSE(found);
    find_elem(beacons().tail, 0, EID_HT_OPERATION, &found);
    EXPECT_FALSE(found);
    // -1 stands for no HT at all, as 0 is itself a valid operation mode.
    EXPECT_EQ(beacons().p.ht_opmode, -1);
}

TEST_F(ht_op_test, counters_only_drop_for_counted_stations) {
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nieee80211n=1\n");
    assoc_opts o;
    o.ht = bytes(26, 0); // HT, no greenfield, 20 MHz only
    sta_entry *ht = associate(STA1, o);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(iface_.hw->num_sta_ht_no_gf, 1);
    EXPECT_EQ(iface_.hw->num_sta_ht_20mhz, 1);
    EXPECT_EQ(iface_.hw->ht_op_mode, HT_OPMODE_NON_GF_PRESENT);
    // A station that never associated was never counted.
    sta_entry *idle = station_add(bss, STA2);
    station_free(bss, idle);
    EXPECT_EQ(iface_.hw->num_sta_ht_no_gf, 1);
    EXPECT_EQ(iface_.hw->num_sta_no_ht, 0);
    station_free(bss, ht);
    EXPECT_EQ(iface_.hw->num_sta_ht_no_gf, 0);
    EXPECT_EQ(iface_.hw->num_sta_ht_20mhz, 0);
    EXPECT_EQ(iface_.hw->ht_op_mode, 0);
}

TEST_F(ht_op_test, driver_ht_capabilities_are_masked_to_ours) {
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nieee80211n=1\nht_capab=[SHORT-GI-20][RX-STBC1]\n");
    struct row {
        // Capability bits the station announces and those the driver is to be given.
        uint16_t sta, want;
    };
    // Ours: SMPS disabled (0x0c), SGI-20 (0x20), RX-STBC1 (0x100), no TX-STBC.
    const row rows[] = {
        {0x0060, 0x0020},            // SGI-40 is not ours
        {0x0080 | 0x0020, 0x00a0},   // their TX-STBC stays: we receive STBC
        {0x0300 | 0x000c, 0x000c},   // their RX-STBC needs our TX-STBC
        {0x0800 | 0x0002, 0x0000},   // A-MSDU and HT40 are not in the kept set
    };
    for (const row &r : rows) {
        uint8_t in[26] = {}, out[26];
        put_le16(in, r.sta);
        // A mark beyond the two capability octets: the rest of the element must reach the driver
        // unchanged.
        in[5] = 0x77;
        sta_ht_capab_for_driver(bss, in, out);
        EXPECT_EQ(get_le16(out), r.want) << std::hex << r.sta;
        EXPECT_EQ(out[5], 0x77);
    }
}

TEST_F(ht_op_test, legacy_beacon_falls_back_to20_m_hz_for_dynamic_ht40) {
    fake_driver_add_mode(hw_mode_type::ieee80211g, chans_24(), RATES_G);
    bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nieee80211n=1\nht_capab=[HT40+]\ndynamic_ht40=1\n");
    update_beacon(bss);
    // 0x04 allows 40 MHz and 0x01 puts the secondary channel above the primary.
    EXPECT_EQ(find_elem(beacons().tail, 0, EID_HT_OPERATION)[1], 0x05);
    const uint8_t other[6] = {0x02, 0x55, 0, 0, 0, 9};
    bytes b = mgmt_hdr(0x80, BCAST, other, other);
    // 24 octets of header and 12 of fixed Beacon fields. Only an SSID follows, and the missing HT
    // element is what makes the sender a legacy network.
    b.resize(36, 0);
    put_elem(b, EID_SSID, {'n'});
    rx(b);
    EXPECT_TRUE(iface_.hw->ht40_fallback);
    EXPECT_EQ(find_elem(beacons().tail, 0, EID_HT_OPERATION)[1], 0x00);
    const fake_call *f = fake_driver_state().last("set_freq");
    ASSERT_NE(f, nullptr);
    // The last argument is the secondary channel offset: 0 now, and 1 again once the fallback
    // ends.
    EXPECT_EQ(f->args, (std::vector<int>{1, 2437, 6, 1, 0}));
    EXPECT_EQ(last_delay_us(ht40_fallback_timer, nullptr), 1500 * 1000000L);

    // Another legacy Beacon 1000 s later moves the end out.
    test_now().sec += 1000;
    rx(b);
    test_now().sec += 500;
    // The timer expires 1500 s after the first Beacon but only 500 s after the second. The
    // fallback therefore stays, and the timer is set for the remaining 1500 - 500 = 1000 s.
    ASSERT_TRUE(fire(ht40_fallback_timer, &iface_, nullptr));
    EXPECT_TRUE(iface_.hw->ht40_fallback);
    EXPECT_EQ(last_delay_us(ht40_fallback_timer, nullptr), 1000 * 1000000L);
    test_now().sec += 1000;
    ASSERT_TRUE(fire(ht40_fallback_timer, &iface_, nullptr));
    EXPECT_FALSE(iface_.hw->ht40_fallback);
    EXPECT_EQ(fake_driver_state().last("set_freq")->args, (std::vector<int>{1, 2437, 6, 1, 1}));
    EXPECT_EQ(find_elem(beacons().tail, 0, EID_HT_OPERATION)[1], 0x05);
}

// ---------------------------------------------------------------------------
// WMM admission
// ---------------------------------------------------------------------------

struct wmm_test : mgmt_test {
    // Builds an ADDTS Request with 24 octets of header, 4 of fixed fields and a vendor element of
    // 2 + 61, which is 91 in all. The body t starts at offset 30 of the frame; TSPEC fields not
    // set here stay 0.
    static bytes addts(uint32_t mean, uint16_t nominal, uint32_t min_phy, uint16_t surplus) {
        bytes f = mgmt_hdr(0xd0, AP_ADDR, STA1, AP_ADDR);
        f.insert(f.end(), {ACTION_WMM, 0 /* ADDTS Request */, 7 /* token */, 0});
        bytes t(61, 0);
        t[0] = 0x00;
        t[1] = 0x50;
        t[2] = 0xf2;
        t[3] = 2;
        t[4] = 2; // TSPEC
        t[5] = 1;
        put_le16(&t[9], nominal);
        put_le32(&t[37], mean);
        put_le32(&t[53], min_phy);
        put_le16(&t[57], surplus);
        put_elem(f, EID_VENDOR_SPECIFIC, t);
        return f;
    }
    sta_entry *wmm_station() {
        bring_up("ssid=corvane-test\nhw_mode=g\nchannel=6\nwmm_enabled=1\n");
        sta_entry *sta = associate(STA1);
        // The default request has no WMM element, so the flag is set by hand; without it ADDTS
        // requests draw no answer.
        sta->flags |= STA_WMM;
        fake_driver_state().calls.clear();
        return sta;
    }
};

TEST_F(wmm_test, addts_medium_time) {
    wmm_station();
    rx(addts(800000, 1000, 6000000, 0x2400));
    bytes r = last_sent();
    ASSERT_EQ(r.size(), 91u);
    EXPECT_EQ(r[24], ACTION_WMM);
    EXPECT_EQ(r[25], 1);
    EXPECT_EQ(r[26], 7);
    EXPECT_EQ(r[27], 0);
    // pps 100, duration 1383 us, medium time 155587 -> 4862 units of 32 us.
    EXPECT_EQ(le16_at(r, 28 + 61), 4862);
}

TEST_F(wmm_test, medium_time_beyond_its_field_is_refused) {
    wmm_station();
    // pps 12500, duration 100 us, surplus 1.5: 1,875,000 us = 58,593 units
    // fits; twice the rate gives 117,187 units, which does not.
    struct {
        uint32_t mean;
        uint8_t status;
        uint16_t medium;
    } cases[] = {{12500u * 8 * 400, 0, 58593}, {25000u * 8 * 400, 1, 0}, {0xffffffffu, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mean);
        fake_driver_state().calls.clear();
        bytes req = addts(c.mean, 400, 64000000, 0x3000);
        rx(req);
        bytes r = last_sent();
        ASSERT_EQ(r.size(), 91u);
        EXPECT_EQ(r[27], c.status);
        EXPECT_EQ(le16_at(r, 28 + 61), c.medium);
    }
}

TEST_F(wmm_test, surplus_of_unity_is_refused_unchanged) {
    wmm_station();
    // 0x2000 / 8192 is exactly 1.0, which leaves no allowance for retries; the surplus must be
    // greater than that.
    bytes req = addts(800000, 1000, 6000000, 0x2000);
    rx(req);
    bytes r = last_sent();
    ASSERT_EQ(r.size(), 91u);
    EXPECT_EQ(r[27], 1);
    // From offset 28 on, the refusal returns the element octet for octet, so the medium time stays
    // as the station sent it.
    EXPECT_EQ(bytes(r.begin() + 28, r.end()), bytes(req.begin() + 28, req.end()));
}

TEST_F(wmm_test, no_answer_without_wmm_or_when_short) {
    sta_entry *sta = wmm_station();
    bytes req = addts(800000, 1000, 6000000, 0x2400);
    // The frame ends after category, action and dialog token, one octet before its fixed fields
    // are complete.
    bytes shorty(req.begin(), req.begin() + 27);
    rx(shorty);
    EXPECT_TRUE(sent().empty());
    // The request is now complete, so the missing WMM flag is the only reason left for the
    // silence.
    sta->flags &= ~STA_WMM;
    rx(req);
    EXPECT_TRUE(sent().empty());
}

} // namespace
