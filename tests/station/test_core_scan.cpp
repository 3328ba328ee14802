// What a scan asks for (SSID rotation, frequencies, filter, driver limits,
// scheduled scans), how results are ordered, and the BSS table's ids,
// expiry and eviction.
#include "core_fixture.h"

namespace {

// Builds one network block per string and adds key_mgmt=NONE to it. Each string has to end in a
// newline, because the key_mgmt line follows directly.
std::string nets(std::initializer_list<const char *> blocks) {
    std::string s;
    for (const char *b : blocks)
        s += std::string("network={\n") + b + " key_mgmt=NONE\n}\n";
    return s;
}

// Each row gives the driver's limit and the SSIDs of successive scans, where "" is the wildcard.
// Between scans the place in the network list is remembered, so SSIDs left out of one request come
// first in the next.
TEST_F(station_core, specific_ssid_rotation_and_driver_limit) {
    struct row {
        std::string conf;
        int limit;
        std::vector<std::vector<std::string>> want; // successive scans
    } rows[] = {
        // Only the second of three has scan_ssid: its SSID and the wildcard,
        // and the next scan asks for the same.
        {nets({" ssid=\"a\"\n", " ssid=\"b\"\n scan_ssid=1\n", " ssid=\"c\"\n"}),
         4,
         {{"b", ""}, {"b", ""}}},
        // Five hidden networks, room for two specific SSIDs per request: the
        // request never exceeds the driver's limit and rotates.
        {nets({" ssid=\"h1\"\n scan_ssid=1\n", " ssid=\"h2\"\n scan_ssid=1\n",
               " ssid=\"h3\"\n scan_ssid=1\n", " ssid=\"h4\"\n scan_ssid=1\n",
               " ssid=\"h5\"\n scan_ssid=1\n"}),
         3,
         {{"h1", "h2", ""}, {"h3", "h4", ""}, {"h5", "h1", ""}}},
        // A driver that takes one SSID: one hidden SSID at a time, and a
        // wildcard scan between the rounds for the visible network.
        {nets({" ssid=\"h1\"\n scan_ssid=1\n", " ssid=\"h2\"\n scan_ssid=1\n", " ssid=\"c\"\n"}),
         1,
         {{"h1"}, {"h2"}, {""}, {"h1"}}},
        // All hidden: no wildcard-only round.
        {nets({" ssid=\"h1\"\n scan_ssid=1\n", " ssid=\"h2\"\n scan_ssid=1\n"}),
         1,
         {{"h1"}, {"h2"}, {"h1"}}},
        // Nothing hidden: wildcard only.
        {nets({" ssid=\"a\"\n"}), 4, {{""}, {""}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.conf);
        g_scans.clear();
        sta_iface *i = add(r.conf, 0, r.limit);
        ASSERT_TRUE(i);
        // The first scan starts by itself at 100 ms. The loop below therefore begins at 1 and
        // brings on the remaining ones.
        run_ms(150);
        for (size_t k = 1; k < r.want.size(); k++) {
            scan_done(i); // nothing found: the next scan follows
            // The follow-up scan is due within this time.
            run_ms(1100);
        }
        ASSERT_GE(g_scans.size(), r.want.size());
        for (size_t k = 0; k < r.want.size(); k++) {
            EXPECT_EQ(g_scans[k].ssids, r.want[k]) << "scan " << k;
            // The wildcard counts towards the limit: with 3 places, two are left for named SSIDs,
            // as in h1, h2 and "".
            EXPECT_LE(g_scans[k].ssids.size(), size_t(std::max(r.limit, 1)));
        }
        // Removed before the next row, whose interface would otherwise be the second one and start
        // its scan a second later than the 150 ms allow for.
        remove_interface(global_, i);
    }
}

// The scan is narrowed when all enabled networks name their frequencies: 2462 2412 and 2437 2412
// merge into 2412, 2437 and 2462, sorted and without the duplicate. One enabled network without a
// list makes the scan cover everything, while a disabled one has no say.
TEST_F(station_core, scan_frequencies_and_filter) {
    struct row {
        std::string conf;
        std::vector<int> freqs;
    } rows[] = {
        {nets({" ssid=\"a\"\n scan_freq=2462 2412\n", " ssid=\"b\"\n scan_freq=2437 2412\n"}),
         {2412, 2437, 2462}},
        {nets({" ssid=\"a\"\n scan_freq=2412\n", " ssid=\"b\"\n"}), {}},
        {nets({" ssid=\"a\"\n scan_freq=2412\n", " ssid=\"b\"\n disabled=1\n"}), {2412}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.conf);
        g_scans.clear();
        sta_iface *i = add(r.conf);
        run_ms(150);
        ASSERT_EQ(g_scans.size(), 1u);
        EXPECT_EQ(g_scans[0].freqs, r.freqs);
        EXPECT_TRUE(g_scans[0].filter.empty());
        remove_interface(global_, i);
    }
    g_scans.clear();
    add("filter_ssids=1\n" + nets({" ssid=\"a\"\n", " ssid=\"b\"\n disabled=1\n"}));
    run_ms(150);
    ASSERT_EQ(g_scans.size(), 1u);
    // The filter names the disabled network too, although disabled networks are left out when
    // frequencies are collected.
    EXPECT_EQ(g_scans[0].filter, (std::vector<std::string>{"a", "b"}));
}

TEST_F(station_core, scheduled_scan_only_for_hidden_networks) {
    fake_driver_state().capa.sched_scan_supported = 1;
    fake_driver_state().capa.max_sched_scan_ssids = 4;
    fake_driver_state().capa.max_match_sets = 8;
    // The capability is read through get_capa; add() sets flags and limits.
    auto with_sched = [&](const std::string &conf) {
        // Taken before add() and put back after it, so the scheduled-scan limits set above are in
        // force again whatever add() wrote over them.
        driver_capa c = fake_driver_state().capa;
        sta_iface *i = add(conf);
        fake_driver_state().capa = c;
        return i;
    };
    sta_iface *i = with_sched(nets({" ssid=\"a\"\n"}));
    run_ms(150);
    ASSERT_EQ(g_scans.size(), 1u);
    // No network here is hidden, so an ordinary scan is used in spite of the driver's support.
    EXPECT_FALSE(g_scans[0].sched);
    remove_interface(global_, i);

    g_scans.clear();
    i = with_sched(nets({" ssid=\"a\"\n", " ssid=\"h\"\n scan_ssid=1\n"}));
    run_ms(150);
    ASSERT_EQ(g_scans.size(), 1u);
    EXPECT_TRUE(g_scans[0].sched);
    // The request asks for the hidden SSID alone, but the filter lists both networks, so that
    // results for the visible one are passed on as well.
    EXPECT_EQ(g_scans[0].ssids, std::vector<std::string>{"h"});
    EXPECT_EQ(g_scans[0].filter, (std::vector<std::string>{"a", "h"}));
    EXPECT_EQ(g_scans[0].interval_ms, 2000u);
    EXPECT_EQ(i->state, wpa_state::SCANNING);
    // Association start stops it.
    add_result(AP1, 2412, -50, ssid_ie("a"));
    // These results contain network "a", so an association begins, and the periodic scan has to be
    // stopped once for it.
    scan_done(i);
    EXPECT_EQ(fake_driver_state().count("stop_sched_scan"), 1u);
}

// With ap_scan=2 a scan request sends an association for the next enabled network instead of
// scanning. The order is a, then c because b is disabled, then a again after the end of the list.
TEST_F(station_core, ap_scan_2_tries_each_network_in_turn) {
    sta_iface *i = add("ap_scan=2\n" + nets({" ssid=\"a\"\n", " ssid=\"b\"\n disabled=1\n",
                                             " ssid=\"c\"\n"}));
    run_ms(150);
    ASSERT_EQ(g_assocs.size(), 1u);
    EXPECT_EQ(str(g_assocs[0].ssid.data(), g_assocs[0].ssid.size()), "a");
    EXPECT_TRUE(g_assocs[0].bssid.empty()); // the driver picks the BSS
    EXPECT_TRUE(g_scans.empty());
    // The association time-out is the next step of the loop.
    supplicant_disassociate(i, 3);
    // Stands in for the timeout: a request without delay takes the loop one step further, and the
    // 5 ms let it run.
    req_scan(i, 0, 0);
    run_ms(5);
    ASSERT_EQ(g_assocs.size(), 2u);
    EXPECT_EQ(str(g_assocs[1].ssid.data(), g_assocs[1].ssid.size()), "c");
    req_scan(i, 0, 0);
    run_ms(5);
    ASSERT_EQ(g_assocs.size(), 3u);
    EXPECT_EQ(str(g_assocs[2].ssid.data(), g_assocs[2].ssid.size()), "a");
}

// --- ordering ---------------------------------------------------------------

struct res_spec {
    bytes ies;
    int level, noise, qual, freq;
    uint16_t caps;
};

// Builds a result with the given elements and head values. Each has the address AP1, so the order
// cannot come from the addresses. The caller releases it with free().
scan_result *make(const res_spec &s) {
    scan_result *r = scan_result_alloc(s.ies, {});
    // The head assigned below is a whole structure and overwrites ie_len, so the length of the
    // elements is saved first and put back afterwards. Without that the comparison would not see
    // the elements.
    size_t il = r->ie_len;
    *r = result_head(AP1, s.freq, s.level, s.caps, s.noise);
    r->qual = s.qual;
    r->ie_len = il;
    return r;
}

// A negative value means that the first argument ranks higher. Both directions are checked,
// because a sort needs a comparison that turns round with its arguments.
TEST(station_scan_order, compare_rules) {
    bytes slow = cat({ssid_ie("x"), rates_ie({0x82, 0x84})});
    // 0x6c is 108 units of 500 kbit/s, or 54 Mbit/s, against a maximum of 2 Mbit/s in the slow
    // set.
    bytes fast = cat({ssid_ie("x"), rates_ie({0x82, 0x84, 0x6c})});
    bytes secured = cat({ssid_ie("x"), rsn_ie()});
    // The numbers are level, noise, quality and frequency. SNR is level minus noise: -70 + 95 = 25
    // and -67 + 95 = 28 are close enough for the rate or the band to decide, while 45 against 25
    // is not. In the last row 55 and 65 both count as 30, so quality 60 beats 40.
    struct row {
        const char *what;
        res_spec a, b; // a ranks first
    } rows[] = {
        {"WPA/RSN before none, whatever the signal", {secured, -90, -95, 0, 2412, 0},
         {slow, -30, -95, 0, 2412, 0}},
        {"privacy before none", {slow, -90, -95, 0, 2412, CAPAB_PRIVACY}, {slow, -30, -95, 0, 2412, 0}},
        {"SNR 25 vs 28: the higher rate", {fast, -70, -95, 0, 2412, 0}, {slow, -67, -95, 0, 2412, 0}},
        {"equal rates: 5 GHz first", {slow, -70, -95, 0, 5180, 0}, {slow, -67, -95, 0, 2412, 0}},
        {"far apart: the higher SNR", {slow, -50, -95, 0, 2412, 0}, {fast, -70, -95, 0, 5180, 0}},
        {"SNR capped at 30: then quality", {slow, -40, -95, 60, 2412, 0}, {slow, -30, -95, 40, 2412, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scan_result *a = make(r.a), *c = make(r.b);
        EXPECT_LT(scan_result_compare(a, c), 0);
        EXPECT_GT(scan_result_compare(c, a), 0);
        free(a);
        free(c);
    }
}

// --- BSS table --------------------------------------------------------------

TEST_F(station_core, bss_ids_are_stable_and_expire_after_missed_scans) {
    // No AP here has this SSID, so the results fill the table without starting an association.
    sta_iface *i = add(nets({" ssid=\"zz\"\n"}));
    ASSERT_TRUE(i);
    add_result(AP1, 2412, -50, ssid_ie("one"));
    add_result(AP2, 2437, -50, ssid_ie("two"));
    scan_done(i);
    ASSERT_EQ(i->bss.count, 2u);
    EXPECT_NE(bss_get_id(i, 0), nullptr);
    EXPECT_EQ(bss_get_id(i, 1)->freq, 2437);
    // AP2 goes silent; a scan that covered only 2412 does not count against it.
    fake_driver_state().scan.pop_back();
    int only_1[] = {2412};
    driver_event_data d{};
    d.scan_info.freqs = only_1;
    d.scan_info.num_freqs = 1;
    // Three rounds are more than the two misses that would remove an entry, so AP2 survives
    // because its channel was not part of the scan.
    for (int k = 0; k < 3; k++)
        inject(driver_event::EVENT_SCAN_RESULTS, &d, i);
    EXPECT_NE(bss_get_id(i, 1), nullptr);
    // Two scans that covered it expire it (default count 2).
    scan_done(i);
    EXPECT_NE(bss_get_id(i, 1), nullptr);
    scan_done(i);
    EXPECT_EQ(bss_get_id(i, 1), nullptr);
    EXPECT_TRUE(ctrl_has("CTRL-EVENT-BSS-REMOVED 1 02:aa:00:00:00:02"));
    // Back again: a new id, never the old one.
    add_result(AP2, 2437, -50, ssid_ie("two"));
    scan_done(i);
    // The ids were 0 and 1, and AP2 comes back as 2. A control client holding the old id 1 thus
    // finds nothing, rather than an entry it did not ask for.
    EXPECT_EQ(bss_get_bssid(i, AP2.data())->id, 2u);
    EXPECT_EQ(bss_get_id(i, 0)->id, 0u);
}

// The fake driver's list keeps growing, so the third scan reports all four APs to a table of
// three. At the fourth the oldest entry would have to go, but AP1 belongs to a configured network,
// so AP2 goes instead. The network is disabled, which prevents an association and does not stop it
// from counting as configured.
TEST_F(station_core, bss_table_full_evicts_oldest_unconfigured) {
    sta_iface *i = add("bss_max_count=3\n" + nets({" ssid=\"mine\"\n disabled=1\n"}));
    add_result(AP1, 2412, -50, ssid_ie("mine")); // oldest, but configured
    scan_done(i);
    add_result(AP2, 2412, -50, ssid_ie("other2"));
    scan_done(i);
    add_result(AP3, 2412, -50, ssid_ie("other3"));
    bytes ap4{0x02, 0xaa, 0, 0, 0, 4};
    add_result(ap4, 2412, -50, ssid_ie("other4"));
    scan_done(i);
    EXPECT_EQ(i->bss.count, 3u);
    EXPECT_NE(bss_get_bssid(i, AP1.data()), nullptr);
    EXPECT_EQ(bss_get_bssid(i, AP2.data()), nullptr);
    EXPECT_NE(bss_get_bssid(i, ap4.data()), nullptr);
}

TEST_F(station_core, bss_ages_out_on_its_timer) {
    sta_iface *i = add("bss_expiration_age=30\n" + nets({" ssid=\"zz\"\n disabled=1\n"}));
    add_result(AP1, 2412, -50, ssid_ie("one"));
    scan_done(i);
    run_ms(29000);
    EXPECT_NE(bss_get_bssid(i, AP1.data()), nullptr);
    // 41 seconds in all since the entry was last seen, against a limit of 30. No scan ran in
    // between, so the removal is the timer's work.
    run_ms(12000);
    EXPECT_EQ(bss_get_bssid(i, AP1.data()), nullptr);
    EXPECT_TRUE(logged("BSS: Expire BSS 0 due to age"));
}

// An element that is too short is ignored and its AP kept, with 0 for the HT capabilities. An SSID
// longer than the 32 octets the standard allows makes the whole result unusable, and no entry is
// created.
TEST_F(station_core, bss_elements_from_the_air_are_checked) {
    sta_iface *i = add(nets({" ssid=\"zz\"\n disabled=1\n"}));
    bytes ht_short = elem(EID_HT_CAP, {0x2c, 0x01, 0, 0}); // 4 of 26 octets
    bytes ht_full = elem(EID_HT_CAP, bytes(26, 0));
    // Bytes 0 and 1 are the element's id and length, so the value starts at byte 2. It is
    // little-endian: 0x6e, 0x11 reads as 0x116e.
    ht_full[2] = 0x6e;
    ht_full[3] = 0x11;
    bytes long_ssid = elem(EID_SSID, bytes(33, 'x'));
    add_result(AP1, 2412, -50, cat({ssid_ie("a"), ht_short}));
    add_result(AP2, 2412, -50, cat({ssid_ie("b"), ht_full}));
    add_result(AP3, 2412, -50, long_ssid);
    scan_done(i);
    EXPECT_EQ(bss_get_bssid(i, AP1.data())->ht_capab_info, 0);
    EXPECT_EQ(bss_get_bssid(i, AP2.data())->ht_capab_info, 0x116e);
    EXPECT_EQ(bss_get_bssid(i, AP3.data()), nullptr);
    EXPECT_TRUE(logged("BSS: Too long SSID IE included for 02:aa:00:00:00:03"));
}

// current_bss is a plain pointer into the table. An update that needs more room than before must
// not leave it pointing at released memory, so the entry has to be found at the same address
// afterwards.
TEST_F(station_core, bss_growth_keeps_the_entry_in_place) {
    sta_iface *i = add(OPEN_NET);
    run_ms(150);
    add_result(AP1, 2437, -40, ssid_ie("cv-open"));
    scan_done(i);
    associated(i, AP1);
    bss_entry *cur = i->current_bss;
    ASSERT_NE(cur, nullptr);
    // A much longer Probe Response from the same AP.
    fake_driver_state().scan.clear();
    bytes big = ssid_ie("cv-open");
    // 20 elements of 202 bytes on top of the 9 for the SSID give 4049 bytes, many times the
    // entry's first size.
    for (int k = 0; k < 20; k++) {
        bytes v = elem(EID_VENDOR_SPECIFIC, bytes(200, uint8_t(k)));
        big.insert(big.end(), v.begin(), v.end());
    }
    add_result(AP1, 2437, -41, big);
    scan_done(i);
    EXPECT_EQ(i->current_bss, cur);
    EXPECT_EQ(cur->ie_len, big.size());
    EXPECT_EQ(cur->level, -41);
    // The vendor type is the first four bytes of a value, 03 03 03 03 for the element made with k
    // = 3. The result holds what follows them, 200 - 4 = 196 bytes.
    wpabuf *vend = bss_get_vendor_ie_multi(cur, get_be32(bytes(200, 3).data()));
    ASSERT_NE(vend, nullptr);
    EXPECT_EQ(wpabuf_len(vend), 196u);
    // The buffer belongs to the caller.
    wpabuf_release(vend);
}

} // namespace
