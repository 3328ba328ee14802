// Start-up, the join of an open and a static-WEP network through both
// association paths, the events that report it, and the disconnection that
// follows.
#include "core_fixture.h"

namespace {

// Key 0 has 5 bytes and key 1 has 13, and key 1 is the one for transmission. The different lengths
// make visible which of the two a check refers to.
const char *WEP_NET = "network={\n ssid=\"cv-wep\"\n key_mgmt=NONE\n wep_key0=\"abcde\"\n"
                      " wep_key1=0102030405060708090a0b0c0d\n wep_tx_keyidx=1\n}\n";

// The rates count in units of 500 kbit/s and the top bit marks a basic rate: 1 and 2 Mbit/s are
// basic, 5.5 and 11 are merely supported.
bytes open_ies(const std::string &ssid = "cv-open") {
    return cat({ssid_ie(ssid), rates_ie({0x82, 0x84, 0x0b, 0x16})});
}

// The first interface scans 100 ms after it is added and the second one a full second later, so
// that the two do not scan at the same moment. The run of 1300 ms covers both.
TEST_F(station_core, first_scans_are_staggered_by_interface) {
    sta_iface *a = add(OPEN_NET);
    sta_iface *c = add(OPEN_NET);
    ASSERT_TRUE(a && c);
    long t0 = vclock::now_ms;
    run_ms(1300);
    ASSERT_EQ(g_scans.size(), 2u);
    EXPECT_NEAR(g_scans[0].at_ms - t0, 100, 2);
    EXPECT_NEAR(g_scans[1].at_ms - t0, 1100, 2);
    // One empty SSID is the wildcard: it asks any network to answer.
    EXPECT_EQ(g_scans[0].ssids, std::vector<std::string>{""});
    EXPECT_EQ(a->state, wpa_state::SCANNING);
}

// The state is settled as soon as the interface is added. Three seconds then pass without a scan,
// where an interface with an enabled network would have started one after 100 ms.
TEST_F(station_core, no_enabled_network_is_inactive_and_never_scans) {
    sta_iface *i = add("network={\n ssid=\"x\"\n key_mgmt=NONE\n disabled=1\n}\n");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->state, wpa_state::INACTIVE);
    run_ms(3000);
    EXPECT_TRUE(g_scans.empty());
}

// DRV_FLAG_SME makes authentication and association two separate driver requests, each followed
// here by an injected answer. The states go from AUTHENTICATING through ASSOCIATING to COMPLETED.
TEST_F(station_core, open_network_joins_through_the_sme) {
    sta_iface *i = add(OPEN_NET, DRV_FLAG_SME);
    ASSERT_TRUE(i);
    // Long enough for the first scan, which is due at 100 ms.
    run_ms(150);
    ASSERT_EQ(g_scans.size(), 1u);
    add_result(AP1, 2437, -40, open_ies());
    scan_done(i);
    ASSERT_EQ(g_auths.size(), 1u);
    EXPECT_EQ(g_auths[0].bssid, AP1);
    EXPECT_EQ(g_auths[0].freq, 2437);
    EXPECT_EQ(g_auths[0].auth_alg, AUTH_ALG_OPEN_SYSTEM);
    EXPECT_EQ(i->state, wpa_state::AUTHENTICATING);
    EXPECT_TRUE(logged("SME: Trying to authenticate with 02:aa:00:00:00:01 (SSID='cv-open' freq=2437 MHz)"));
    EXPECT_TRUE(ctrl_has("CTRL-EVENT-BSS-ADDED 0 02:aa:00:00:00:01"));

    // The association request goes out from within the handling of this answer, so it can be
    // checked without running the clock.
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    ASSERT_EQ(g_assocs.size(), 1u);
    EXPECT_EQ(g_assocs[0].bssid, AP1);
    EXPECT_EQ(str(g_assocs[0].ssid.data(), g_assocs[0].ssid.size()), "cv-open");
    EXPECT_EQ(g_assocs[0].freq, 2437);
    EXPECT_TRUE(g_assocs[0].wpa_ie.empty());
    EXPECT_EQ(g_assocs[0].pairwise, assoc_cipher::none);
    // No previous BSS: this is a first association, not a reassociation.
    EXPECT_TRUE(g_assocs[0].prev_bssid.empty());
    EXPECT_EQ(i->state, wpa_state::ASSOCIATING);

    // Cleared before the event, so that the set_operstate and set_supp_port calls found below
    // belong to this association and not to the setup.
    fake_driver_state().calls.clear();
    associated(i, AP1);
    EXPECT_EQ(i->state, wpa_state::COMPLETED);
    EXPECT_TRUE(
        ctrl_has("CTRL-EVENT-CONNECTED - Connection to 02:aa:00:00:00:01 completed (auth) [id=0 id_str=]"));
    EXPECT_TRUE(logged("wlan0: CTRL-EVENT-CONNECTED - Connection to 02:aa:00:00:00:01"));
    ASSERT_TRUE(fake_driver_state().last("set_operstate"));
    EXPECT_EQ(fake_driver_state().last("set_operstate")->args[0], 1);
    EXPECT_EQ(fake_driver_state().last("set_supp_port")->args[0], 1);
    ASSERT_NE(i->current_bss, nullptr);
    EXPECT_EQ(bytes(i->current_bss->bssid, i->current_bss->bssid + 6), AP1);

    // Nothing the SME armed may fire on a completed connection.
    fake_driver_state().calls.clear();
    // Twelve seconds are longer than the SME's 5-second timer and the 10-second authentication
    // timeout, so either would have fired by now had it been left armed.
    run_ms(12000);
    EXPECT_EQ(fake_driver_state().count("deauthenticate"), 0u);
    EXPECT_EQ(i->state, wpa_state::COMPLETED);
}

// Without the SME flag the driver gets everything in one request: BSS, ciphers and WEP keys. No
// separate authentication is seen here.
TEST_F(station_core, static_wep_joins_through_one_association_request) {
    sta_iface *i = add(WEP_NET);
    ASSERT_TRUE(i);
    run_ms(150);
    add_result(AP1, 2412, -50, open_ies("cv-wep"), CAPAB_ESS | CAPAB_PRIVACY);
    scan_done(i);
    ASSERT_EQ(g_assocs.size(), 1u);
    const assoc_rec &a = g_assocs[0];
    EXPECT_EQ(a.bssid, AP1);
    EXPECT_EQ(a.pairwise, assoc_cipher::wep40); // the first key decides
    EXPECT_EQ(a.group, assoc_cipher::wep40);
    EXPECT_EQ(a.key_mgmt, assoc_key_mgmt::none);
    // WEP has no key management, yet unencrypted frames are to be dropped because the network has
    // keys.
    EXPECT_EQ(a.drop_unencrypted, 1);
    EXPECT_EQ(a.wep[0], bytes({'a', 'b', 'c', 'd', 'e'}));
    EXPECT_EQ(a.wep[1].size(), 13u);
    EXPECT_EQ(a.wep_tx_keyidx, 1);
    EXPECT_TRUE(logged("Setting authentication timeout: 10 sec 0 usec"));
    // Both keys went to the driver, the second as transmit key.
    std::vector<std::vector<int>> wep;
    // The set_key calls are reduced to key index, transmit flag and key length. {1, 1, 13} is thus
    // key 1, used for transmission, with 13 bytes.
    for (auto &c : fake_driver_state().calls)
        if (c.op == "set_key" && c.args[0] == int(wpa_alg::wep))
            wep.push_back({c.args[1], c.args[2], int(c.data.size())});
    EXPECT_EQ(wep, (std::vector<std::vector<int>>{{0, 0, 5}, {1, 1, 13}}));
    associated(i, AP1);
    EXPECT_EQ(i->state, wpa_state::COMPLETED);
}

TEST_F(station_core, disconnection_reports_and_rescans_soon) {
    sta_iface *i = add(OPEN_NET);
    run_ms(150);
    add_result(AP1, 2437, -40, open_ies());
    scan_done(i);
    associated(i, AP1);
    ASSERT_EQ(i->state, wpa_state::COMPLETED);
    // The scan that led to the join is dropped from the list, so the first entry below is the one
    // the disconnection brought about.
    g_scans.clear();
    driver_event_data d{};
    d.deauth_info.reason_code = REASON_DEAUTH_LEAVING;
    long t0 = vclock::now_ms;
    inject(driver_event::EVENT_DEAUTH, &d, i);
    EXPECT_TRUE(ctrl_has("CTRL-EVENT-DISCONNECTED bssid=02:aa:00:00:00:01 reason=3"));
    EXPECT_EQ(i->state, wpa_state::DISCONNECTED);
    EXPECT_TRUE(is_zero_ether_addr(i->bssid));
    // The lost AP goes on the blacklist with count 1, even though the link had been completed.
    ASSERT_NE(blacklist_get(i, AP1.data()), nullptr);
    EXPECT_EQ(blacklist_get(i, AP1.data())->count, 1);
    run_ms(200);
    ASSERT_EQ(g_scans.size(), 1u);
    EXPECT_NEAR(g_scans[0].at_ms - t0, 100, 2);
    // A later connection is a new one again.
    scan_done(i);
    // The same event as before now reports "(reauth)", because this interface has completed a
    // connection once already.
    associated(i, AP1);
    EXPECT_TRUE(ctrl_has("completed (reauth) [id=0 id_str=]"));
}

// After the station itself deauthenticates, the driver still reports the end of that link. Taken
// for a failure, the report would blacklist the AP and add another scan while one is running.
TEST_F(station_core, the_kernels_report_of_our_own_leaving_is_not_a_failure) {
    sta_iface *i = add(OPEN_NET);
    run_ms(150);
    add_result(AP1, 2437, -40, open_ies());
    scan_done(i);
    associated(i, AP1);
    ASSERT_EQ(i->state, wpa_state::COMPLETED);
    ASSERT_EQ(reload_configuration(i), 0); // deauthenticates, then scans at once
    // Five milliseconds are enough for the scan that the reload asks for at once. It must be
    // running before the late event arrives.
    run_ms(5);
    ASSERT_EQ(g_scans.size(), 2u);
    driver_event_data d{};
    d.deauth_info.reason_code = REASON_DEAUTH_LEAVING;
    // The event carries the address of the AP just left, with the same reason code as in the test
    // above.
    d.deauth_info.addr = AP1.data();
    inject(driver_event::EVENT_DEAUTH, &d, i);
    EXPECT_FALSE(ctrl_has("CTRL-EVENT-DISCONNECTED"));
    EXPECT_EQ(i->blacklist, nullptr);
    run_ms(3000); // the running scan is not pre-empted by another request
    EXPECT_EQ(g_scans.size(), 2u);
}

// The time allowed depends on who looks for the BSS and on the driver's answer. An accepted
// request gets 10 seconds, or 60 with ap_scan 2. A refused one gets 5, so the next attempt comes
// sooner. An ad hoc network gets twice the infrastructure times, 20 and 10.
TEST_F(station_core, association_timeouts_follow_mode_and_outcome) {
    struct row {
        const char *conf;
        int ap_scan;
        int assoc_result;
        int want_s;
    } rows[] = {
        {OPEN_NET, 1, 0, 10},
        {OPEN_NET, 1, -1, 5},
        {OPEN_NET, 2, 0, 60},
        {"network={\n ssid=\"adhoc\"\n key_mgmt=NONE\n mode=1\n frequency=2412\n}\n", 1, 0, 20},
        {"network={\n ssid=\"adhoc\"\n key_mgmt=NONE\n mode=1\n frequency=2412\n}\n", 1, -1, 10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.conf) + " ap_scan " + std::to_string(r.ap_scan));
        sta_iface *i = add(r.conf);
        ASSERT_TRUE(i);
        i->conf->ap_scan = r.ap_scan;
        // Set again for each row, so the -1 of one row does not carry over to the next.
        fake_driver_state().results["associate"] = r.assoc_result;
        network_block *n = i->conf->networks;
        // No BSS is passed, so the request rests on the network block alone and needs no scan
        // results.
        start_association(i, nullptr, n);
        char want[64];
        snprintf(want, sizeof(want), "Setting authentication timeout: %d sec 0 usec", r.want_s);
        EXPECT_TRUE(logged(want));
        remove_interface(global_, i);
        // Several rows expect the same kind of line, so each starts with an empty log. The reset
        // destroys the old capture before the new one is built; a plain assignment would do it in
        // the opposite order.
        log_.reset();
        log_ = std::make_unique<log_capture>(MSG_EXCESSIVE);
    }
}

TEST_F(station_core, ap_mode_network_is_never_associated) {
    sta_iface *i = add("network={\n ssid=\"ap\"\n key_mgmt=NONE\n mode=2\n}\n");
    ASSERT_TRUE(i);
    start_association(i, nullptr, i->conf->networks);
    EXPECT_TRUE(logged("AP mode support not included in the build"));
    EXPECT_TRUE(g_assocs.empty());
    // The refusal comes before any change of state, so the interface does not wait for an
    // association that was never asked for.
    EXPECT_NE(i->state, wpa_state::ASSOCIATING);
}

// An AP may send its first EAPOL frame so early that it overtakes the driver's association event.
// The frame is kept and processed when the event comes, since the AP might otherwise have to send
// it again.
TEST_F(station_core, eapol_before_association_is_held_until_it) {
    sta_iface *i = add("network={\n ssid=\"cv-psk\"\n psk=\"passphrase\"\n}\n");
    run_ms(150);
    add_result(AP1, 2437, -40, cat({open_ies("cv-psk"), rsn_ie()}), CAPAB_ESS | CAPAB_PRIVACY);
    scan_done(i);
    ASSERT_EQ(i->state, wpa_state::ASSOCIATING);
    ASSERT_EQ(i->key_mgmt, AKM_PSK);
    // The fill bytes 1 and 2 tell the frames apart when the pending buffer is inspected.
    bytes frame1(99, 1), frame2(99, 2);
    station_rx_eapol(i, AP1.data(), frame1);
    station_rx_eapol(i, AP1.data(), frame2);
    ASSERT_NE(i->pending_eapol, nullptr);
    EXPECT_EQ(wpabuf_span(i->pending_eapol)[0], 2); // only the newest is kept
    // The counter rises when a frame is processed, not when it arrives, so it stays 0 here and is
    // 1 after the association, though two frames came in.
    EXPECT_EQ(i->eapol_received, 0u);
    EXPECT_EQ(log_count("Not associated - Delay processing of received EAPOL frame"), 2u);
    associated(i, AP1);
    EXPECT_TRUE(logged("Process pending EAPOL frame that was received just before association"));
    EXPECT_EQ(i->eapol_received, 1u);
    EXPECT_EQ(i->pending_eapol, nullptr);
}

// Events that were already on their way when the interface went down can still arrive. An
// association or a set of scan results must then neither change the state nor fill in a BSSID.
TEST_F(station_core, events_while_interface_disabled_change_nothing) {
    sta_iface *i = add(OPEN_NET);
    inject(driver_event::EVENT_INTERFACE_DISABLED, nullptr, i);
    ASSERT_EQ(i->state, wpa_state::INTERFACE_DISABLED);
    associated(i, AP1);
    scan_done(i);
    EXPECT_EQ(i->state, wpa_state::INTERFACE_DISABLED);
    EXPECT_TRUE(is_zero_ether_addr(i->bssid));
    EXPECT_TRUE(logged("Ignore event 0 while interface is disabled"));
    g_scans.clear();
    // The first scan was due after 100 ms, so its timer runs out within this time and has to find
    // the interface disabled.
    run_ms(1500);
    EXPECT_TRUE(g_scans.empty()); // "Skip scan - interface disabled"
    inject(driver_event::EVENT_INTERFACE_ENABLED, nullptr, i);
    EXPECT_EQ(i->state, wpa_state::DISCONNECTED);
    // Enabling the interface brings a scan at once, without the 100 ms of a first start.
    run_ms(10);
    EXPECT_EQ(g_scans.size(), 1u);
}

} // namespace
