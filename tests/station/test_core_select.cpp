// Network selection and its skip rules, the blacklist and back-off, the
// roaming threshold, suite choice, the SME's fallbacks and time-outs, SA
// Query, Michael MIC countermeasures, and teardown with timers armed.
#include "core_fixture.h"

namespace {

// The rates can be replaced, so that a row can mark one as basic. The default set has 11 Mbit/s as
// a supported rate only.
bytes open_ies(const std::string &ssid, bytes rates = {0x82, 0x84, 0x0b, 0x16}) {
    return cat({ssid_ie(ssid), rates_ie(rates)});
}

struct skip_row {
    const char *what;
    const char *conf;
    bytes ies;
    uint16_t caps;
    const char *want_log; // the skip (or selection) line
    bool selected;
};

// One AP is offered to one network in each row, and both the outcome and the logged reason are
// compared. The reason matters because a BSS can be skipped by the wrong rule and still give the
// expected outcome.
TEST_F(station_core, selection_skip_rules) {
    const skip_row rows[] = {
        {"open network skips a privacy AP", "network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n",
         open_ies("n"), CAPAB_ESS | CAPAB_PRIVACY, "   skip - privacy mismatch", false},
        {"mixed_cell allows it", "network={\n ssid=\"n\"\n key_mgmt=NONE\n mixed_cell=1\n}\n",
         open_ies("n"), CAPAB_ESS | CAPAB_PRIVACY, "   selected BSS 02:aa:00:00:00:01 ssid='n'", true},
        {"WEP network matches TSN in RSN IE",
         "network={\n ssid=\"n\"\n key_mgmt=NONE\n wep_key0=\"abcde\"\n}\n",
         cat({open_ies("n"), rsn_ie(5, {5})}), CAPAB_ESS | CAPAB_PRIVACY,
         "   selected based on TSN in RSN IE", true},
        {"SSID mismatch", "network={\n ssid=\"other\"\n key_mgmt=NONE\n}\n", open_ies("n"), CAPAB_ESS,
         "   skip - SSID mismatch", false},
        {"BSSID mismatch", "network={\n ssid=\"n\"\n key_mgmt=NONE\n bssid=02:aa:00:00:00:09\n}\n",
         open_ies("n"), CAPAB_ESS, "   skip - BSSID mismatch", false},
        {"WPA network against an open AP", "network={\n ssid=\"n\"\n psk=\"passphrase\"\n}\n",
         open_ies("n"), CAPAB_ESS | CAPAB_PRIVACY, "   skip - no WPA/RSN proto match", false},
        {"open network against RSN", "network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n",
         cat({open_ies("n"), rsn_ie()}), CAPAB_ESS | CAPAB_PRIVACY, "   skip - privacy mismatch",
         false},
        {"MFP required but AP not capable",
         "network={\n ssid=\"n\"\n psk=\"passphrase\"\n ieee80211w=2\n}\n",
         cat({open_ies("n"), rsn_ie()}), CAPAB_ESS | CAPAB_PRIVACY,
         "   skip RSN IE - no mgmt frame protection", false},
        {"IBSS AP", "network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n", open_ies("n"), CAPAB_IBSS,
         "   skip - IBSS (adhoc) network", false},
        {"frequency not allowed", "network={\n ssid=\"n\"\n key_mgmt=NONE\n freq_list=2412\n}\n",
         open_ies("n"), CAPAB_ESS, "   skip - frequency not allowed", false},
        {"basic rate 11 Mbps the radio lacks", "network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n",
         open_ies("n", {0x82, 0x84, 0x96}), CAPAB_ESS,
         "   hardware does not support required rate 11.0 Mbps", false},
        {"hidden SSID", "network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n", ssid_ie(""), CAPAB_ESS,
         "   skip - SSID not known", false},
    };
    // A 2.4 GHz mode without 11 Mbps.
    fake_driver_add_mode(hw_mode_type::ieee80211g, {{6, 2437, 0, 20}}, {10, 20, 55, 60, 120});
    // The mode's rates are in units of 100 kbit/s, while the AP's are in 500 with the top bit for
    // basic: 0x96 is 22 units, 11 Mbit/s, and required. The other rows carry 0x16, the same speed
    // without that bit, so the radio's lack of it does not matter to them.
    for (const skip_row &r : rows) {
        SCOPED_TRACE(r.what);
        g_assocs.clear();
        sta_iface *i = add(r.conf);
        ASSERT_TRUE(i);
        fake_driver_state().scan.clear();
        add_result(AP1, 2437, -50, r.ies, r.caps);
        // Started again after add(), so that the expected line can come from this selection alone
        // and not from an earlier row.
        log_.reset();
        log_ = std::make_unique<log_capture>(MSG_EXCESSIVE);
        bss_update_start(i);
        // The results are fetched and judged directly, without a scan event. No association is
        // started, and the test keeps the results and has to free them.
        scan_results *res = update_scan_results(i, nullptr, 0);
        ASSERT_NE(res, nullptr);
        bss_selection sel = select_bss(i, res);
        EXPECT_TRUE(logged(r.want_log)) << log_->text();
        EXPECT_EQ(sel.network != nullptr, r.selected);
        scan_results_free(res);
        remove_interface(global_, i);
    }
}

// A BSS that failed once is passed over when its network is the only enabled one, but still
// accepted when there are two. A second failure rules it out there as well. Network "m" has no AP
// here, so it affects nothing but the limit.
TEST_F(station_core, blacklist_limit_depends_on_enabled_networks) {
    const char *one = "network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n";
    const char *two = "network={\n ssid=\"n\"\n key_mgmt=NONE\n}\nnetwork={\n ssid=\"m\"\n key_mgmt=NONE\n}\n";
    struct row {
        const char *conf;
        int count;
        bool selected;
    } rows[] = {{one, 1, false}, {two, 1, true}, {two, 2, false}};
    for (const row &r : rows) {
        sta_iface *i = add(r.conf);
        fake_driver_state().scan.clear();
        add_result(AP1, 2437, -50, open_ies("n"));
        for (int k = 0; k < r.count; k++)
            blacklist_add(i, AP1.data());
        scan_results *res = update_scan_results(i, nullptr, 0);
        // The network is null when the blacklist ruled out the AP, which is the only candidate.
        EXPECT_EQ(select_bss(i, res).network != nullptr, r.selected) << r.conf << r.count;
        scan_results_free(res);
        remove_interface(global_, i);
    }
}

// AP1 is the stronger of two APs with the same SSID and is chosen first. After it fails, the scan
// looks for the rest of that ESS, and the selection takes AP2 although AP1 is still in the results
// with a better level.
TEST_F(station_core, failed_bss_points_the_next_scan_at_its_ess) {
    sta_iface *i = add("network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n");
    run_ms(150);
    add_result(AP1, 2412, -40, open_ies("n"));
    add_result(AP2, 2437, -60, open_ies("n"));
    scan_done(i);
    ASSERT_EQ(g_assocs.size(), 1u);
    ASSERT_EQ(g_assocs[0].bssid, AP1);
    g_scans.clear();
    long t0 = vclock::now_ms;
    connection_failed(i, AP1.data());
    // A single failure leaves the count at 2 here.
    EXPECT_EQ(blacklist_get(i, AP1.data())->count, 2);
    run_ms(150);
    ASSERT_EQ(g_scans.size(), 1u);
    EXPECT_NEAR(g_scans[0].at_ms - t0, 100, 2);
    // 2437 is the channel of AP2. The failed AP's 2412 is left out.
    EXPECT_EQ(g_scans[0].freqs, std::vector<int>{2437});
    // Count 2 is above the limit for one network: the other BSS is chosen.
    mark_disassoc(i);
    scan_done(i);
    ASSERT_EQ(g_assocs.size(), 2u);
    EXPECT_EQ(g_assocs[1].bssid, AP2);
}

// The delay before the next scan goes by how often the BSS has failed: 100, 500, 1000 and 5000 ms,
// and it stays at 5000 from then on. AP3 is not in the results, so no other BSS plays a part.
TEST_F(station_core, back_off_grows_with_the_count) {
    sta_iface *i = add("network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n");
    run_ms(150);
    int want_ms[] = {100, 500, 1000, 5000, 5000};
    for (int d : want_ms) {
        g_scans.clear();
        long t0 = vclock::now_ms;
        connection_failed(i, AP3.data());
        // Ten milliseconds beyond the delay: the scan has to have started by then, and the check
        // below compares its time with d.
        run_ms(d + 10);
        ASSERT_EQ(g_scans.size(), 1u) << d;
        EXPECT_NEAR(g_scans[0].at_ms - t0, d, 2);
        // Nothing pending may reach into the next round, where exactly one scan is expected.
        cancel_scan(i);
    }
}

// A difference equal to the threshold is enough. From -72 dBm a gain of 3 keeps the current AP and
// a gain of 4 leaves it; from -65 the step is between 4 and 5. A weak link at -90 moves for a
// single dB, since almost anything is better.
TEST_F(station_core, roaming_needs_a_level_difference) {
    struct row {
        int current, candidate;
        bool roam;
    } rows[] = {
        // Threshold 4 below -70 dBm, 5 above, 1 below -85, 2 for a level that is
        // not negative.
        {-72, -69, false}, {-72, -68, true}, {-65, -61, false}, {-65, -60, true},
        {-90, -89, true},  {3, 4, false},    {3, 5, true},
    };
    for (const row &r : rows) {
        sta_iface *i = add("network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n");
        fake_driver_state().scan.clear();
        add_result(AP1, 2412, r.current, open_ies("n"));
        add_result(AP2, 2437, r.candidate, open_ies("n"));
        scan_results *res = update_scan_results(i, nullptr, 0);
        // The connection is set up by hand: the BSSID, the state and the network are what the
        // roaming decision needs, and no association has to be played through.
        memcpy(i->bssid, AP1.data(), 6);
        i->state = wpa_state::COMPLETED;
        i->current_network = i->conf->networks;
        bss_entry *cand = bss_get_bssid(i, AP2.data());
        EXPECT_EQ(need_to_roam(i, res, cand, i->current_network), r.roam)
            << r.current << " -> " << r.candidate;
        scan_results_free(res);
        // No link was ever made with the driver, so the pointer set above is taken back before the
        // interface is removed.
        i->current_network = nullptr;
        remove_interface(global_, i);
    }
}

// Shows what is chosen when the AP offers more than one suite. The first row takes CCMP for
// pairwise traffic but TKIP for the group, as the AP alone decides on the group cipher. In the
// second proto=WPA passes over the RSN element, though the AP has both. In the last one no
// pairwise cipher is shared.
TEST_F(station_core, suites_against_the_ap_ies) {
    struct row {
        const char *what;
        const char *conf;
        bytes ies;
        std::vector<const char *> want;
    } rows[] = {
        {"WPA2-PSK against TKIP+CCMP pairwise and TKIP group",
         "network={\n ssid=\"n\"\n psk=\"passphrase\"\n}\n", cat({ssid_ie("n"), rsn_ie(2, {2, 4})}),
         {"RSN: using IEEE 802.11i/D9.0", "WPA: using GTK TKIP", "WPA: using PTK CCMP",
          "WPA: using KEY_MGMT WPA-PSK"}},
        {"WPA only", "network={\n ssid=\"n\"\n psk=\"passphrase\"\n proto=WPA\n}\n",
         cat({ssid_ie("n"), rsn_ie(), wpa_ie_tkip()}),
         {"WPA: using IEEE 802.11i/D3.0", "WPA: using GTK TKIP", "WPA: using PTK TKIP"}},
        {"MFP capable AP", "network={\n ssid=\"n\"\n psk=\"passphrase\"\n ieee80211w=1\n}\n",
         cat({ssid_ie("n"), rsn_ie(4, {4}, 2, RSN_CAP_MFPC)}),
         {"WPA: Selected mgmt group cipher 32", "WPA: using MGMT group cipher AES-128-CMAC"}},
        {"nothing in common", "network={\n ssid=\"n\"\n psk=\"passphrase\"\n pairwise=TKIP\n}\n",
         cat({ssid_ie("n"), rsn_ie(4, {4})}), {"WPA: Failed to select WPA/RSN"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sta_iface *i = add(r.conf);
        fake_driver_state().scan.clear();
        add_result(AP1, 2412, -50, r.ies, CAPAB_ESS | CAPAB_PRIVACY);
        // Fills the BSS table. The results can go at once, because set_suites reads the table
        // entry below.
        scan_results_free(update_scan_results(i, nullptr, 0));
        log_.reset();
        log_ = std::make_unique<log_capture>(MSG_EXCESSIVE);
        uint8_t ie[200];
        // On entry the length is the room in the buffer, so it has to be set before each call.
        size_t len = sizeof(ie);
        set_suites(i, bss_get_bssid(i, AP1.data()), i->conf->networks, ie, &len);
        for (const char *w : r.want)
            EXPECT_TRUE(logged(w)) << w << "\n" << log_->text();
        remove_interface(global_, i);
    }
}

// Five characters are a WEP40 key and thirteen a WEP104 key. The cipher counts for pairwise and
// group traffic alike.
TEST_F(station_core, wep_key_length_picks_the_cipher) {
    struct row {
        const char *key;
        unsigned cipher;
    } rows[] = {{"\"abcde\"", CIPHER_WEP40}, {"\"abcdefghijklm\"", CIPHER_WEP104}};
    for (const row &r : rows) {
        sta_iface *i = add(std::string("network={\n ssid=\"n\"\n key_mgmt=NONE\n wep_key0=") + r.key +
                           "\n}\n");
        set_non_wpa_policy(i, i->conf->networks);
        EXPECT_EQ(i->pairwise_cipher, r.cipher);
        EXPECT_EQ(i->group_cipher, r.cipher);
        remove_interface(global_, i);
    }
}

// ieee80211w=1 makes frame protection optional. Once the AP announces that it can do it, the
// driver is told to require it, so the link cannot come up without protection.
TEST_F(station_core, mfp_capable_ap_makes_the_request_require_it) {
    sta_iface *i = add("network={\n ssid=\"n\"\n key_mgmt=NONE\n ieee80211w=1\n}\n");
    add_result(AP1, 2412, -50, cat({ssid_ie("n"), rsn_ie(4, {4}, 2, RSN_CAP_MFPC)}));
    scan_results_free(update_scan_results(i, nullptr, 0));
    // The association is started for this BSS directly, without going through the selection.
    start_association(i, bss_get_bssid(i, AP1.data()), i->conf->networks);
    ASSERT_EQ(g_assocs.size(), 1u);
    EXPECT_EQ(g_assocs[0].mfp, mfp_mode::required);
}

// Selecting one network means enabling it and disabling the others. A value of 2 is a state of its
// own that neither this nor enabling all networks changes, which is why network c keeps it
// throughout.
TEST_F(station_core, selecting_the_current_network_only_changes_the_others) {
    sta_iface *i = add("network={\n ssid=\"a\"\n key_mgmt=NONE\n}\n"
                       "network={\n ssid=\"b\"\n key_mgmt=NONE\n}\n"
                       "network={\n ssid=\"c\"\n key_mgmt=NONE\n disabled=2\n}\n");
    network_block *a = i->conf->networks, *bb = a->next, *c = bb->next;
    // A connected state made by hand: with this pointer and a BSSID the interface counts as
    // associated with network a.
    i->current_network = a;
    memcpy(i->bssid, AP1.data(), 6);
    select_network(i, a);
    EXPECT_EQ(a->disabled, 0);
    EXPECT_EQ(bb->disabled, 1);
    EXPECT_EQ(c->disabled, 2);
    EXPECT_EQ(fake_driver_state().count("disassociate"), 0u);
    EXPECT_TRUE(logged("Already associated with the selected network - do nothing"));
    // Now the selected network is another one, so the link is dropped, once, and the pointer to
    // the old network is cleared.
    select_network(i, bb);
    EXPECT_EQ(fake_driver_state().count("disassociate"), 1u);
    EXPECT_EQ(a->disabled, 1);
    EXPECT_EQ(i->current_network, nullptr);
    // A null network stands for all of them, both here and in the call that enables them again.
    disable_network(i, nullptr);
    EXPECT_EQ(bb->disabled, 1);
    enable_network(i, nullptr);
    EXPECT_EQ(a->disabled + bb->disabled, 0);
    EXPECT_EQ(c->disabled, 2);
}

// A selected network the driver saw moments ago is joined on those
// results; seen longer ago, it is scanned for on its channels only; one the
// table does not hold, and the scan after a narrowed one that found
// nothing, cover every channel.
TEST_F(station_core, selecting_a_seen_network_joins_or_scans_only_its_channels) {
    sta_iface *i = add("network={\n ssid=\"a\"\n key_mgmt=NONE\n}\n"
                       "network={\n ssid=\"b\"\n key_mgmt=NONE\n}\n"
                       "network={\n ssid=\"c\"\n key_mgmt=NONE\n}\n");
    network_block *a = i->conf->networks, *bb = a->next, *c = bb->next;
    add_result(AP1, 2437, -50, open_ies("a"));
    add_result(AP2, 5180, -60, open_ies("a"));
    add_result(AP3, 2412, -55, open_ies("b"));
    // Exactly the permitted age still counts as recent. The second half of the test uses one
    // millisecond more and gets a scan instead.
    for (auto &e : fake_driver_state().scan)
        e.head.age = LAST_SCAN_MAX_AGE_MS;
    scan_results_free(update_scan_results(i, nullptr, 0));
    select_network(i, bb);
    run_ms(5);
    EXPECT_TRUE(g_scans.empty());
    // The join follows without a scan and goes to AP3, the one AP with SSID "b".
    ASSERT_EQ(g_assocs.size(), 1u);
    EXPECT_EQ(g_assocs[0].bssid, AP3);
    // Ends the attempt, so that the selections below do not start from a join under way.
    supplicant_deauthenticate(i, REASON_DEAUTH_LEAVING);

    for (auto &e : fake_driver_state().scan)
        e.head.age = LAST_SCAN_MAX_AGE_MS + 1;
    // Network b was seen on one channel and a on two, so those are scanned. Nothing is known of c,
    // and its empty list stands for all channels.
    struct row {
        network_block *n;
        std::vector<int> freqs;
    } rows[] = {{bb, {2412}}, {a, {2437, 5180}}, {c, {}}};
    for (const row &r : rows) {
        g_scans.clear();
        select_network(i, r.n);
        run_ms(5);
        ASSERT_EQ(g_scans.size(), 1u);
        std::vector<int> got = g_scans[0].freqs;
        // The order of the channels in the request does not matter, so it is removed before
        // comparing.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.freqs) << r.n->id;
        // Otherwise the next selection would have a current network left from this row to deal
        // with.
        i->current_network = nullptr;
    }
    // The driver no longer reports anything, so the scan for b comes back empty. That result must
    // not lead to one narrow scan after another, since the AP may have changed its channel.
    fake_driver_state().scan.clear();
    select_network(i, bb);
    // Cleared after the selection and before the clock runs, so the list begins with the scan this
    // selection asked for.
    g_scans.clear();
    run_ms(5);
    scan_done(i);
    EXPECT_TRUE(logged("No suitable network found"));
    run_ms(1100);
    ASSERT_FALSE(g_scans.empty());
    // The latest scan is the one that matters, and its empty frequency list means all channels.
    EXPECT_TRUE(g_scans.back().freqs.empty());
}

// The driver accepts the request and then stays silent. The interface has no BSSID yet at that
// point, so the timeout has to blame the BSS it was trying to join. Blacklisting the all-zero
// address instead would let the same AP be picked again.
TEST_F(station_core, auth_timeout_without_bssid_blacklists_the_pending_one) {
    sta_iface *i = add("network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n");
    run_ms(150);
    add_result(AP1, 2412, -50, open_ies("n"));
    scan_done(i);
    ASSERT_EQ(g_assocs.size(), 1u);
    // Just past the 10 seconds allowed for an accepted request.
    run_ms(10100);
    EXPECT_TRUE(logged("Authentication with 02:aa:00:00:00:01 timed out."));
    ASSERT_NE(blacklist_get(i, AP1.data()), nullptr);
    EXPECT_EQ(i->state, wpa_state::DISCONNECTED);
}

// --- SME ----------------------------------------------------------------------

class station_sme : public station_core {
protected:
    // Brings an interface to the point where the authentication request is out and unanswered. The
    // run of 150 ms covers the first scan at 100 ms, and the scan results then start the request.
    sta_iface *join_until_auth(const char *conf = "network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n") {
        sta_iface *i = add(conf, DRV_FLAG_SME);
        run_ms(150);
        add_result(AP1, 2412, -50, open_ies("n"));
        scan_done(i);
        return i;
    }
};

// An AP that does not support an algorithm is asked again at once with the next one: open, then
// shared key, then LEAP. The refusal is not treated as a failure of the BSS until the status is a
// different one.
TEST_F(station_sme, algorithm_fallback_to_shared_then_leap) {
    sta_iface *i = join_until_auth();
    ASSERT_EQ(g_auths.size(), 1u);
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_NOT_SUPPORTED_AUTH_ALG);
    ASSERT_EQ(g_auths.size(), 2u);
    EXPECT_EQ(g_auths[1].auth_alg, AUTH_ALG_SHARED_KEY);
    EXPECT_TRUE(logged("SME: Trying SHARED auth"));
    auth_response(i, AP1, WLAN_AUTH_SHARED_KEY, STATUS_NOT_SUPPORTED_AUTH_ALG);
    ASSERT_EQ(g_auths.size(), 3u);
    EXPECT_EQ(g_auths[2].auth_alg, AUTH_ALG_LEAP);
    // The algorithm is stored in the network block itself, so it also holds for later attempts
    // with this network.
    EXPECT_EQ(i->conf->networks->auth_alg, AUTH_ALG_LEAP);
    // Other failures go to the blacklist.
    auth_response(i, AP1, 0x80, STATUS_UNSPECIFIED_FAILURE);
    EXPECT_EQ(g_auths.size(), 3u);
    EXPECT_NE(blacklist_get(i, AP1.data()), nullptr);
}

// An answer from AP2 says nothing about the request sent to AP1. It must neither start an
// association nor stop or restart the timer that guards the request.
TEST_F(station_sme, response_from_another_peer_changes_nothing) {
    sta_iface *i = join_until_auth();
    // Taken before the stray answer. If the answer restarted the timer, the clock would not have
    // moved in between and the time alone could not tell, so the log and the state are checked as
    // well.
    long t0 = vclock::now_ms;
    auth_response(i, AP2, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    EXPECT_TRUE(logged("SME: Ignore authentication with unexpected peer 02:aa:00:00:00:02"));
    EXPECT_TRUE(g_assocs.empty());
    EXPECT_EQ(i->state, wpa_state::AUTHENTICATING);
    // Stops as soon as the driver gets the call, so the clock then shows when the timeout fired:
    // 5000 ms after t0, give or take 3.
    ASSERT_TRUE(run_until_op("deauthenticate", 6000));
    EXPECT_NEAR(vclock::now_ms - t0, 5000, 3);
    EXPECT_TRUE(logged("SME: Authentication timeout"));
    // The deauthentication goes to the AP that was asked, not to the one that answered.
    EXPECT_EQ(fake_driver_state().last("deauthenticate")->addr, AP1);
    EXPECT_EQ(i->state, wpa_state::DISCONNECTED);
}

// An association can fail in two ways, by silence and by an explicit refusal. Both end in
// DISCONNECTED, but the timeout also has to deauthenticate, because the AP still regards the
// station as authenticated.
TEST_F(station_sme, association_timeout_and_reject) {
    sta_iface *i = join_until_auth();
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    ASSERT_EQ(i->state, wpa_state::ASSOCIATING);
    ASSERT_TRUE(run_until_op("deauthenticate", 6000));
    EXPECT_TRUE(logged("SME: Association timeout"));
    EXPECT_EQ(i->state, wpa_state::DISCONNECTED);

    // Two sets of results, 600 ms apart, bring on another authentication after the failure. The
    // check accepts two or more requests, since either set may start one.
    scan_done(i);
    run_ms(600);
    scan_done(i);
    ASSERT_GE(g_auths.size(), 2u);
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    driver_event_data d{};
    d.assoc_reject.bssid = AP1.data();
    d.assoc_reject.status_code = 17;
    inject(driver_event::EVENT_ASSOC_REJECT, &d, i);
    EXPECT_TRUE(ctrl_has("CTRL-EVENT-ASSOC-REJECT bssid=02:aa:00:00:00:01 status_code=17"));
    EXPECT_EQ(i->state, wpa_state::DISCONNECTED);
}

// Naming the previous AP makes the request a reassociation, which has a meaning only between APs
// of one ESS. A move to another SSID has to be a fresh association, even on an interface that was
// connected before.
TEST_F(station_sme, reassociation_only_within_the_ess) {
    sta_iface *i = join_until_auth();
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    associated(i, AP1);
    ASSERT_EQ(i->state, wpa_state::COMPLETED);
    // Same SSID, another BSS: the request names the previous AP.
    add_result(AP2, 2437, -30, open_ies("n"));
    scan_results_free(update_scan_results(i, nullptr, 0));
    // Called directly with AP2, so neither the roaming threshold nor the selection decides whether
    // the move takes place.
    sme_authenticate(i, bss_get_bssid(i, AP2.data()), i->conf->networks);
    auth_response(i, AP2, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    ASSERT_EQ(g_assocs.size(), 2u);
    EXPECT_EQ(g_assocs[1].prev_bssid, AP1);
    // Another SSID: no reassociation.
    sta_iface *j = i;
    // A second network is added to the configuration of the running interface. AP3 is the AP with
    // its SSID.
    network_block *other = network_add(j->conf);
    network_set_defaults(other);
    network_set(other, "ssid", "\"m\"", 0);
    network_set(other, "key_mgmt", "NONE", 0);
    add_result(AP3, 2462, -30, open_ies("m"));
    scan_results_free(update_scan_results(j, nullptr, 0));
    sme_authenticate(j, bss_get_bssid(j, AP3.data()), other);
    auth_response(j, AP3, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    ASSERT_EQ(g_assocs.size(), 3u);
    EXPECT_TRUE(g_assocs[2].prev_bssid.empty());
}

// --- SA Query -----------------------------------------------------------------

class station_sa_query : public station_sme {
protected:
    // Joins a network with optional frame protection and clears the recorded calls, so that the
    // tests count from a completed link. The check inside uses EXPECT because ASSERT would need a
    // function that returns void.
    sta_iface *protected_link() {
        sta_iface *i = join_until_auth("network={\n ssid=\"n\"\n key_mgmt=NONE\n ieee80211w=1\n}\n");
        auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
        associated(i, AP1);
        EXPECT_EQ(i->state, wpa_state::COMPLETED);
        fake_driver_state().calls.clear();
        return i;
    }
    // Reports a deauthentication that came without protection, as if AP1 had sent it to this
    // station. Such a frame can be forged, so the station asks the AP with an SA Query instead of
    // leaving at once.
    void unprot_deauth(sta_iface *i, uint16_t reason) {
        driver_event_data d{};
        d.unprot_deauth.sa = AP1.data();
        d.unprot_deauth.da = fake_driver_state().own_addr;
        d.unprot_deauth.reason_code = reason;
        inject(driver_event::EVENT_UNPROT_DEAUTH, &d, i);
    }
    // Injects a response with the given sender and transaction id. The category travels in a field
    // of its own, so the body starts with the action code. The event points to local data, which
    // has to last until inject() returns.
    void response(sta_iface *i, const bytes &from, const bytes &id) {
        bytes body{SA_QUERY_RESPONSE, id[0], id[1]};
        driver_event_data d{};
        d.rx_action.sa = from.data();
        d.rx_action.category = ACTION_SA_QUERY;
        d.rx_action.data = body.data();
        d.rx_action.len = body.size();
        inject(driver_event::EVENT_RX_ACTION, &d, i);
    }
};

TEST_F(station_sa_query, request_and_matching_response_keep_the_link) {
    sta_iface *i = protected_link();
    unprot_deauth(i, REASON_CLASS3_FRAME_FROM_NONASSOC_STA);
    const fake_call *req = fake_driver_state().last("send_action");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->addr, AP1);
    // Category, action and a two-byte transaction id.
    ASSERT_EQ(req->data.size(), 4u);
    EXPECT_EQ(req->data[0], ACTION_SA_QUERY);
    EXPECT_EQ(req->data[1], SA_QUERY_REQUEST);
    // Copied out, because req points into the list of recorded calls, and that list may grow while
    // the responses are handled.
    bytes id(req->data.begin() + 2, req->data.end());
    // A wrong id and a wrong sender do not end the procedure.
    response(i, AP1, {uint8_t(id[0] ^ 0xff), id[1]});
    response(i, AP2, id);
    EXPECT_EQ(log_count("SME: No matching SA Query transaction identifier found"), 2u);
    EXPECT_TRUE(sa_query_running(i));
    response(i, AP1, id);
    EXPECT_TRUE(logged("SME: Reply to pending SA Query received from 02:aa:00:00:00:01"));
    EXPECT_FALSE(sa_query_running(i));
    // The procedure would have given up after about 1030 ms. Two seconds without a
    // deauthentication show that its timer was stopped by the matching response.
    run_ms(2000);
    EXPECT_EQ(fake_driver_state().count("deauthenticate"), 0u);
    EXPECT_EQ(i->state, wpa_state::COMPLETED);
}

// Silence means that the AP has lost the association, so the station leaves by itself. It sends a
// new request every 201 time units and gives up at the first run beyond 1000.
TEST_F(station_sa_query, no_response_deauthenticates_with_reason_2) {
    sta_iface *i = protected_link();
    long t0 = vclock::now_ms;
    unprot_deauth(i, REASON_CLASS2_FRAME_FROM_NONAUTH_STA);
    ASSERT_TRUE(run_until_op("deauthenticate", 1500));
    // The clock counts milliseconds. A time unit is 1024 microseconds, so 1005 of them are
    // 1,029,120, and the margin allows for each delay being rounded to the clock.
    long took_us = (vclock::now_ms - t0) * 1000;
    // Requests at 0, 201, 402, 603 and 804 TU; the run at 1005 TU gives up.
    EXPECT_EQ(fake_driver_state().count("send_action"), 5u);
    EXPECT_NEAR(took_us, 1005 * 1024, 6000);
    EXPECT_EQ(fake_driver_state().last("deauthenticate")->args[0], REASON_PREV_AUTH_NOT_VALID);
    EXPECT_TRUE(logged("SME: SA Query timed out"));
    EXPECT_EQ(i->state, wpa_state::DISCONNECTED);
}

// Only the reasons for class 2 and class 3 frames, which say that the AP does not know this
// station, begin the procedure. A plain "leaving" without protection is ignored and the link stays
// up.
TEST_F(station_sa_query, other_reasons_do_not_start_it) {
    sta_iface *i = protected_link();
    unprot_deauth(i, REASON_DEAUTH_LEAVING);
    EXPECT_EQ(fake_driver_state().count("send_action"), 0u);
    EXPECT_FALSE(sa_query_running(i));
}

// --- Michael MIC failures -------------------------------------------------------

TEST_F(station_core, countermeasures_need_two_failures_within_60_seconds) {
    struct row {
        long gap_ms;
        bool start;
    } rows[] = {{61000, false}, {60000, true}};
    for (const row &r : rows) {
        sta_iface *i = add("network={\n ssid=\"n\"\n key_mgmt=NONE\n}\n");
        fake_driver_state().calls.clear();
        driver_event_data d{};
        d.michael_mic_failure.unicast = 1;
        inject(driver_event::EVENT_MICHAEL_MIC_FAILURE, &d, i);
        run_ms(r.gap_ms);
        inject(driver_event::EVENT_MICHAEL_MIC_FAILURE, &d, i);
        EXPECT_EQ(i->countermeasures != 0, r.start) << r.gap_ms;
        EXPECT_EQ(i->mic_errors_seen, 2);
        if (r.start) {
            const fake_call *c = fake_driver_state().last("set_countermeasures");
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->args[0], 1);
            // The countermeasures last 60 seconds and end by themselves. The driver then has to be
            // told with a 0, not just the flag in the interface cleared.
            run_ms(60010);
            EXPECT_EQ(i->countermeasures, 0);
            EXPECT_EQ(fake_driver_state().last("set_countermeasures")->args[0], 0);
        }
        remove_interface(global_, i);
    }
}

// --- teardown -------------------------------------------------------------------

TEST_F(station_sa_query, reload_and_removal_leave_nothing_armed_or_dangling) {
    const char *conf = "network={\n ssid=\"n\"\n key_mgmt=NONE\n scan_ssid=1\n ieee80211w=1\n}\n";
    sta_iface *i = add(conf, DRV_FLAG_SME);
    run_ms(150);
    ASSERT_EQ(g_scans.size(), 1u);
    // The SSID rotation remembers the network block it stopped at, which is one of the pointers at
    // risk.
    ASSERT_EQ(i->prev_scan_ssid, i->conf->networks); // the rotation's place
    // Set by hand, so that this pointer too refers to a block when the reload begins.
    i->connect_without_scan = i->conf->networks;
    add_result(AP1, 2412, -50, open_ies("n"));
    scan_done(i);
    ASSERT_EQ(i->state, wpa_state::AUTHENTICATING);
    // Reload frees every network block: nothing may keep pointing at one.
    ASSERT_EQ(reload_configuration(i), 0);
    EXPECT_EQ(i->current_network, nullptr);
    EXPECT_EQ(i->connect_without_scan, nullptr);
    // The rotation starts again from the wildcard marker, which is not part of any configuration
    // and therefore stays valid.
    EXPECT_TRUE(i->prev_scan_ssid == scan_wildcard_marker());

    // A protected link with an SA Query under way, then removal.
    run_ms(50);
    scan_done(i);
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    associated(i, AP1);
    ASSERT_EQ(i->state, wpa_state::COMPLETED);
    // Adds a running SA Query, so its retry timer is armed at the moment of removal.
    unprot_deauth(i, REASON_CLASS3_FRAME_FROM_NONASSOC_STA);
    ASSERT_TRUE(sa_query_running(i));
    remove_interface(global_, i);
    // The removal may itself call the driver. Clearing afterwards leaves the list for calls made
    // by a timer that outlived the interface.
    fake_driver_state().calls.clear();
    run_ms(70000); // every timer an interface can own would have fired
    EXPECT_TRUE(fake_driver_state().calls.empty());
}

} // namespace
