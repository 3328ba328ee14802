// Station table: capacity, AIDs, one BSS per station on a radio, the
// inactivity stages with the driver's inactivity reports, local
// deauthentication and its TX-status completion, the session timer.
#include "mgmt_fixture.h"

namespace {

// Ends in a newline so that tests can append further settings. The 300 s limit is the base of the
// delays expected in the inactivity tests.
constexpr const char *OPEN_CONF = "ssid=corvane-test\nhw_mode=g\nchannel=6\nap_max_inactivity=300\n";

struct table_test : mgmt_test {};

TEST_F(table_test, full_table_refuses_second_station) {
    bring_up(std::string(OPEN_CONF) + "max_num_sta=1\n");
    ASSERT_NE(station_add(bss, STA1), nullptr);
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(station_add(bss, STA2), nullptr);
    EXPECT_TRUE(log.has("no more room for new STAs (1/1)"));
    // The existing one is returned unchanged.
    EXPECT_EQ(station_add(bss, STA1), station_find(bss, STA1));
    // The refused add left no entry behind, and the repeated add of STA1 made no second one.
    EXPECT_EQ(station_count(bss), 1);
}

TEST_F(table_test, aids_lowest_first_reused_and_exhausted_at2007) {
    bring_up(OPEN_CONF);
    std::vector<sta_entry *> stas;
    for (int i = 0; i < STA_AID_MAX; i++) {
        // The index fills the last two octets, so i = 300 ends in 01:2c. The fourth octet stays
        // zero, which keeps the extra addresses below, with 0x10 there, from matching an existing
        // entry.
        uint8_t a[6] = {0x02, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
        sta_entry *s = station_add(bss, a);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(station_get_aid(bss, s), 0);
        ASSERT_EQ(s->aid, i + 1);
        stas.push_back(s);
    }
    uint8_t extra[6] = {0x02, 0, 0, 0x10, 0, 0};
    sta_entry *x = station_add(bss, extra);
    // max_num_sta defaults to 2007, so the table itself is full too.
    EXPECT_EQ(x, nullptr);
    // These two hold AIDs 41 and 4. The higher one is freed first, and the next station still gets
    // 4, so the lowest free number wins whatever the order of release.
    station_free(bss, stas[40]);
    station_free(bss, stas[3]);
    x = station_add(bss, extra);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(station_get_aid(bss, x), 0);
    EXPECT_EQ(x->aid, 4);
    // An entry with an AID keeps it.
    ASSERT_EQ(station_get_aid(bss, x), 0);
    EXPECT_EQ(x->aid, 4);

    // With room in the table but none among the AIDs: status 17.
    uint8_t extra2[6] = {0x02, 0, 0, 0x10, 0, 1};
    sta_entry *y = station_add(bss, extra2);
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(station_get_aid(bss, y), 0);
    EXPECT_EQ(y->aid, 41);
    station_free(bss, y);
    // Bits count from AID 1, so AID 41 is bit 40: word 1, bit 8. Freeing y gave the table one free
    // place, and this bit takes the last free AID, which separates the two limits.
    bss->sta->aid_bitmap[1] |= 1u << 8; // AID 41 taken by nobody we know
    y = station_add(bss, extra2);
    // Set by hand in place of an authentication exchange, so that the request gets as far as the
    // AID assignment.
    y->flags |= STA_AUTH;
    rx(assoc_frame(extra2));
    // The status code follows the 24-byte header and the two capability octets, hence offset 26.
    EXPECT_EQ(le16_at(last_sent(), 26), STATUS_AP_UNABLE_TO_HANDLE_NEW_STA);
}

TEST_F(table_test, station_moves_between_bsses_of_one_radio) {
    bring_up(std::string(OPEN_CONF) + "bss=wlan0_1\nssid=second\n");
    ASSERT_EQ(bsses_.size(), 2u);
    ap_bss *b2 = bsses_[1];
    sta_entry *old = station_add(bss, STA1);
    // The flags make the old entry look connected, so that the add on the second BSS has a
    // connection to end.
    old->flags |= STA_AUTH | STA_ASSOC;
    fake_driver_state().calls.clear();
    ASSERT_NE(station_add(b2, STA1), nullptr);
    const fake_call *d = fake_driver_state().last("sta_deauth");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->args[0], REASON_PREV_AUTH_NOT_VALID);
    EXPECT_FALSE(old->flags & (STA_AUTH | STA_ASSOC));
    // The old entry is only marked for removal, not freed within the add. That is why the test may
    // still read it through its pointer here.
    EXPECT_EQ(old->timeout_next, sta_timeout::remove_pending);
}

TEST_F(table_test, mac_access_list_applies_to_every_add) {
    std::string acl = dir_ + "/deny";
    FILE *f = fopen(acl.c_str(), "w");
    fprintf(f, "%s\n", mac_text(STA1).c_str());
    // Closing the file flushes the address to disk before bring_up is given a configuration that
    // names it.
    fclose(f);
    bring_up(std::string(OPEN_CONF) + "deny_mac_file=" + acl + "\n");
    EXPECT_EQ(station_add(bss, STA1), nullptr);
    EXPECT_NE(station_add(bss, STA2), nullptr);
}

// ---------------------------------------------------------------------------
// Inactivity
// ---------------------------------------------------------------------------

struct inactivity_test : mgmt_test {
    sta_entry *sta = nullptr;
    // Leaves one associated station whose next timer stage is the poll, and clears the recorded
    // calls and events so that a test counts from zero. It returns void because the ASSERT macros
    // leave the enclosing function with a plain return.
    void start() {
        bring_up(OPEN_CONF);
        sta = associate(STA1);
        ASSERT_NE(sta, nullptr);
        ASSERT_EQ(sta->timeout_next, sta_timeout::nullfunc_poll);
        fake_driver_state().calls.clear();
        ctrl_events().clear();
    }
};

TEST_F(inactivity_test, active_station_is_rearmed_for_the_rest) {
    start();
    // 100 of the 300 s have passed without traffic, so the timer is armed for the remaining 200 s
    // and the stage does not advance.
    fake_driver_state().inact_sec = 100;
    ASSERT_TRUE(fire(station_timer, bss, sta));
    EXPECT_EQ(last_delay_us(station_timer, sta), 200 * 1000000L);
    EXPECT_EQ(fake_driver_state().count("poll_client"), 0u);
    EXPECT_EQ(sta->timeout_next, sta_timeout::nullfunc_poll);
}

TEST_F(inactivity_test, acknowledged_poll_returns_to_full_delay) {
    start();
    // An idle time equal to the limit already counts as inactive: nothing of the 300 s remains, so
    // the station is polled and has one second to answer.
    fake_driver_state().inact_sec = 300;
    ASSERT_TRUE(fire(station_timer, bss, sta));
    const fake_call *p = fake_driver_state().last("poll_client");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->addr, bytes(STA1, STA1 + 6));
    EXPECT_TRUE(sta->flags & STA_PENDING_POLL);
    EXPECT_EQ(sta->timeout_next, sta_timeout::disassoc);
    EXPECT_EQ(last_delay_us(station_timer, sta), 1000000);

    // The driver still reports 300 idle seconds, so it is the acknowledgement, which clears the
    // pending flag, that makes the next timer run go back to the poll stage instead of
    // disassociating.
    station_poll_acked(bss, STA1);
    EXPECT_FALSE(sta->flags & STA_PENDING_POLL);
    ASSERT_TRUE(fire(station_timer, bss, sta));
    EXPECT_EQ(sta->timeout_next, sta_timeout::nullfunc_poll);
    EXPECT_EQ(last_delay_us(station_timer, sta), 300 * 1000000L);
    EXPECT_EQ(fake_driver_state().count("sta_disassoc"), 0u);
}

TEST_F(inactivity_test, silent_station_is_disassociated_then_removed) {
    start();
    // Well past the limit and never acknowledged. Each of the three timer runs then moves one
    // stage on: poll, Disassociation, Deauthentication with removal.
    fake_driver_state().inact_sec = 400;
    ASSERT_TRUE(fire(station_timer, bss, sta)); // poll
    ASSERT_TRUE(fire(station_timer, bss, sta)); // no answer: Disassociation
    const fake_call *d = fake_driver_state().last("sta_disassoc");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->args[0], REASON_DISASSOC_DUE_TO_INACTIVITY);
    EXPECT_FALSE(sta->flags & STA_ASSOC);
    EXPECT_EQ(sta->timeout_next, sta_timeout::deauth);
    EXPECT_EQ(peer().count("mlme_disassoc 4"), 0u) << "no key state, no indication";
    ASSERT_TRUE(fire(station_timer, bss, sta)); // Deauthentication and removal
    d = fake_driver_state().last("sta_deauth");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->args[0], REASON_PREV_AUTH_NOT_VALID);
    EXPECT_TRUE(has_event("AP-STA-DISCONNECTED " + mac_text(STA1)));
    // The last run freed the entry, so sta must not be used any more and the lookup goes by
    // address.
    EXPECT_EQ(station_find(bss, STA1), nullptr);
}

TEST_F(inactivity_test, driver_without_inactivity_report_never_polls) {
    start();
    // A copy, so that the table shared with the other tests keeps its inactivity report. The copy
    // lives on this stack frame, which is why the driver pointer is set back before the test
    // returns.
    driver_ops ops = test_ops;
    ops.get_inact_sec = nullptr;
    bss->driver = &ops;
    ASSERT_TRUE(fire(station_timer, bss, sta));
    EXPECT_EQ(fake_driver_state().count("poll_client"), 0u);
    // With no idle time to judge by, the timer starts again with the full limit and the station
    // stays.
    EXPECT_EQ(last_delay_us(station_timer, sta), 300 * 1000000L);
    bss->driver = &test_ops;
}

// ---------------------------------------------------------------------------
// Local deauthentication and session timer
// ---------------------------------------------------------------------------

struct local_leave_test : mgmt_test {};

TEST_F(local_leave_test, deauth_tx_status_completes_once_then_entry_is_removed) {
    bring_up(OPEN_CONF);
    sta_entry *sta = associate(STA1);
    // With this flag the completion waits for the driver's TX status, and the 2 s timer is only
    // the fallback for a status that does not come. Without the flag that timer is armed with no
    // delay, as a later test shows.
    iface_.drv_flags = DRV_FLAG_DEAUTH_TX_STATUS;
    station_deauthenticate(bss, sta, REASON_DEAUTH_LEAVING);
    EXPECT_TRUE(sta->flags & STA_DEAUTH_CB_PENDING);
    EXPECT_FALSE(sta->flags & (STA_AUTH | STA_ASSOC | STA_AUTHORIZED));
    EXPECT_EQ(last_delay_us(station_deauth_cb_timer, sta), 2000000);
    EXPECT_EQ(last_delay_us(station_timer, sta), 5000000);

    // Built as the access point sent it, with the station as receiver, because a TX status hands
    // back our own frame.
    bytes deauth = mgmt_hdr(0xc0, STA1, AP_ADDR, AP_ADDR);
    put16(deauth, REASON_DEAUTH_LEAVING);
    fake_driver_state().calls.clear();
    handle_mgmt_tx_status(bss, deauth, STYPE_DEAUTH, 1);
    EXPECT_FALSE(sta->flags & STA_DEAUTH_CB_PENDING);
    EXPECT_EQ(fake_driver_state().count("sta_remove"), 1u);
    // The fallback timer is cancelled along with the completion; left armed, it could complete the
    // same frame a second time.
    EXPECT_FALSE(eloop_has_timeout(station_deauth_cb_timer, bss, sta));

    log_capture log(MSG_DEBUG);
    // The pending flag is what admits a completion. It is clear by now, so the same status is
    // ignored and the driver is not asked to remove the station again.
    handle_mgmt_tx_status(bss, deauth, STYPE_DEAUTH, 1);
    EXPECT_TRUE(log.has("Ignore deauth cb for test frame"));
    EXPECT_EQ(fake_driver_state().count("sta_remove"), 1u);

    // The completion removed the station from the driver but left the table entry, which goes when
    // the 5 s station timer runs.
    ASSERT_TRUE(fire(station_timer, bss, sta));
    EXPECT_EQ(station_find(bss, STA1), nullptr);
}

TEST_F(local_leave_test, disassoc_tx_status_completes_once_and_keeps_the_authentication) {
    bring_up(OPEN_CONF);
    sta_entry *sta = associate(STA1);
    iface_.drv_flags = DRV_FLAG_DEAUTH_TX_STATUS;
    station_disassociate(bss, sta, REASON_DISASSOC_DUE_TO_INACTIVITY);
    EXPECT_TRUE(sta->flags & STA_DISASSOC_CB_PENDING);
    EXPECT_EQ(last_delay_us(station_disassoc_cb_timer, sta), 2000000);

    bytes disassoc = mgmt_hdr(0xa0, STA1, AP_ADDR, AP_ADDR);
    put16(disassoc, REASON_DISASSOC_DUE_TO_INACTIVITY);
    fake_driver_state().calls.clear();
    handle_mgmt_tx_status(bss, disassoc, STYPE_DISASSOC, 1);
    EXPECT_FALSE(sta->flags & STA_DISASSOC_CB_PENDING);
    EXPECT_EQ(fake_driver_state().count("sta_remove"), 1u);
    EXPECT_FALSE(eloop_has_timeout(station_disassoc_cb_timer, bss, sta));
    // A Disassociation ends only the association. The station stays authenticated, and its timer
    // now leads to the Deauthentication.
    EXPECT_TRUE(sta->flags & STA_AUTH);
    EXPECT_EQ(sta->timeout_next, sta_timeout::deauth);

    log_capture log(MSG_DEBUG);
    handle_mgmt_tx_status(bss, disassoc, STYPE_DISASSOC, 1);
    EXPECT_TRUE(log.has("Ignore disassoc cb for test frame"));
    EXPECT_EQ(fake_driver_state().count("sta_remove"), 1u);
}

TEST_F(local_leave_test, without_tx_status_the_fallback_runs_at_once) {
    bring_up(OPEN_CONF);
    sta_entry *sta = associate(STA1);
    station_disassociate(bss, sta, REASON_DISASSOC_DUE_TO_INACTIVITY);
    // No driver flags were set, so no TX status is expected: the completion is queued with no
    // delay, and firing its timer does the same work as the status would.
    EXPECT_EQ(last_delay_us(station_disassoc_cb_timer, sta), 0);
    EXPECT_EQ(last_delay_us(station_timer, sta), 30 * 1000000L);
    EXPECT_EQ(sta->timeout_next, sta_timeout::deauth);
    fake_driver_state().calls.clear();
    ASSERT_TRUE(fire(station_disassoc_cb_timer, bss, sta));
    EXPECT_EQ(fake_driver_state().count("sta_remove"), 1u);
    EXPECT_FALSE(sta->flags & STA_DISASSOC_CB_PENDING);
    EXPECT_TRUE(sta->flags & STA_AUTH);
}

TEST_F(local_leave_test, session_timeout_frees_then_deauthenticates_the_copied_address) {
    bring_up(OPEN_CONF);
    sta_entry *sta = associate(STA1);
    station_set_session_timeout(bss, sta, 60);
    EXPECT_EQ(last_delay_us(station_session_timer, sta), 60 * 1000000L);
    fake_driver_state().calls.clear();
    ASSERT_TRUE(fire(station_session_timer, bss, sta));
    EXPECT_EQ(station_find(bss, STA1), nullptr);
    auto ops = fake_driver_state().ops();
    ASSERT_FALSE(ops.empty());
    // The driver call comes last, after the entry has been freed. The address therefore has to be
    // copied out beforehand; reading it from the entry at this point would touch freed memory.
    EXPECT_EQ(ops.back(), "sta_deauth");
    EXPECT_EQ(fake_driver_state().last("sta_deauth")->addr, bytes(STA1, STA1 + 6));
}

TEST_F(local_leave_test, free_all_reports_deauth_for_authenticated_stations) {
    bring_up(std::string(OPEN_CONF) + "wpa=2\nwpa_passphrase=secret-passphrase\nwpa_key_mgmt=WPA-PSK\n");
    int token = 0;
    // The address of a local gives the BSS a non-null authenticator. It is taken back at the end,
    // since the local is gone once the test returns.
    bss->wpa_auth = reinterpret_cast<authenticator *>(&token);
    assoc_opts o;
    o.rsn = rsn_psk_ccmp();
    associate(STA1, o);
    station_add(bss, STA2); // not authenticated
    station_free_all(bss);
    // Both entries are freed, but STA2 was merely added, so one indication is expected and not
    // two.
    EXPECT_EQ(peer().count("mlme_deauth 1"), 1u);
    EXPECT_EQ(station_count(bss), 0);
    bss->wpa_auth = nullptr;
}

// ---------------------------------------------------------------------------
// VLAN binding
// ---------------------------------------------------------------------------

struct vlan_test : mgmt_test {
    // The wildcard line is written before the one for VLAN 10, so a search that stopped at the
    // first match would pick the wrong interface. The argument switches dynamic_vlan in the
    // configuration.
    void up(bool dynamic) {
        std::string path = dir_ + "/vlans";
        FILE *f = fopen(path.c_str(), "w");
        fprintf(f, "*\twlan0.#\n10\tvlan10\n");
        fclose(f);
        bring_up(std::string(OPEN_CONF) + "vlan_file=" + path + "\ndynamic_vlan=" + (dynamic ? "1" : "0") + "\n");
    }
};

TEST_F(vlan_test, station_is_moved_to_its_configured_vlan) {
    up(true);
    sta_entry *sta = station_add(bss, STA1);
    sta->vlan_id = 10;
    // The last argument is the VLAN the station was on before. Going from 0 to 10 needs a driver
    // call; passing 10 below, equal to the present VLAN, needs none.
    ASSERT_EQ(station_bind_vlan(bss, sta, 0), 0);
    const fake_call *c = fake_driver_state().last("set_sta_vlan");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->text, "vlan10") << "the configured interface wins over the wildcard listed first";
    EXPECT_EQ(c->args[0], 10);
    EXPECT_EQ(bss->conf->vlan->next->users, 0) << "a fixed interface counts no users, so no release removes it";
    // Same VLAN again: nothing to do.
    fake_driver_state().calls.clear();
    ASSERT_EQ(station_bind_vlan(bss, sta, 10), 0);
    EXPECT_EQ(fake_driver_state().count("set_sta_vlan"), 0u);
}

TEST_F(vlan_test, wildcard_needs_the_dynamic_vlan_hook) {
    up(true);
    sta_entry *sta = station_add(bss, STA1);
    // VLAN 7 has no line of its own, so only the wildcard fits. The bind fails before the driver
    // is asked to move the station.
    sta->vlan_id = 7;
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(station_bind_vlan(bss, sta, 0), -1);
    EXPECT_TRUE(log.has("could not add dynamic VLAN interface for vlan_id=7"));
    EXPECT_EQ(fake_driver_state().count("set_sta_vlan"), 0u);
}

TEST_F(vlan_test, without_dynamic_vlan_station_stays_on_the_bss_interface) {
    up(false);
    sta_entry *sta = station_add(bss, STA1);
    // The file does list VLAN 10, but with dynamic_vlan=0 the bind resets the id to 0 and still
    // tells the driver to use the interface of the BSS.
    sta->vlan_id = 10;
    ASSERT_EQ(station_bind_vlan(bss, sta, 0), 0);
    EXPECT_EQ(sta->vlan_id, 0);
    const fake_call *c = fake_driver_state().last("set_sta_vlan");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->text, "wlan0");
    EXPECT_EQ(c->args[0], 0);
}

TEST(ssid_text, control_octets_are_dots_and_length_is_capped) {
    // 0x01, 0x7f and the non-ASCII 0xc3 turn into dots. The percent sign passes unchanged, so the
    // text belongs among the arguments of a format and must not be the format itself.
    const uint8_t s[] = {0x01, 'a', 'b', 0x7f, 0xc3, '%', 's'};
    EXPECT_STREQ(ssid_text(s, sizeof(s)).text, ".ab..%s");
    std::vector<uint8_t> longer(40, 'x');
    // 32 octets is the longest SSID that 802.11 allows, so 40 are cut to that.
    EXPECT_EQ(strlen(ssid_text(longer.data(), longer.size()).text), 32u);
}

} // namespace

TEST_F(local_leave_test, monitors_hear_of_a_local_disconnect_exactly_once) {
    // The access point sending a station away reports it at once; the
    // silent removal and a Deauthentication the station sends back do not
    // report it again.
    static const uint8_t STA3[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x77};
    struct row {
        const char *what;
        const uint8_t *addr;
        // Lambdas without captures convert to this plain pointer, which gives the three calls with
        // their different arguments one signature.
        void (*leave)(ap_bss *, sta_entry *);
    } rows[] = {
        {"deauthenticate", STA1, [](ap_bss *b, sta_entry *s) { station_deauthenticate(b, s, REASON_DEAUTH_LEAVING); }},
        {"disassociate", STA2,
         [](ap_bss *b, sta_entry *s) { station_disassociate(b, s, REASON_DISASSOC_DUE_TO_INACTIVITY); }},
        {"disconnect", STA3, [](ap_bss *b, sta_entry *s) { station_disconnect(b, s, nullptr, REASON_DEAUTH_LEAVING); }},
    };
    bring_up(OPEN_CONF);
    for (const auto &r : rows) {
        sta_entry *sta = associate(r.addr);
        ASSERT_NE(nullptr, sta) << r.what;
        char expect[64];
        snprintf(expect, sizeof(expect), "AP-STA-DISCONNECTED " MACSTR, MAC2STR(r.addr));
        // Cleared after the association, so that only events caused by leaving are counted.
        ctrl_events().clear();
        // Compares the whole event text, address included, so events of other kinds or for other
        // stations do not count.
        auto count = [&] {
            size_t n = 0;
            for (const auto &e : ctrl_events())
                n += e == expect;
            return n;
        };
        r.leave(bss, sta);
        EXPECT_EQ(1u, count()) << r.what << ": not reported when it happened";
        // Now the station is the sender: the access point is the receiver, and the station's
        // address stands as source.
        bytes deauth = mgmt_hdr(0xc0, AP_ADDR, r.addr, AP_ADDR);
        put16(deauth, REASON_DEAUTH_LEAVING);
        handle_mgmt_frame(bss, deauth, nullptr);
        EXPECT_EQ(1u, count()) << r.what << ": reported twice";
    }
    // A station that never got its port authorized never connected.
    static const uint8_t STA4[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x88};
    sta_entry *sta = associate(STA4);
    ASSERT_NE(nullptr, sta);
    station_set_authorized(bss, sta, 0);
    // Cleared only after the authorization is withdrawn, so whatever that step reports does not
    // count against the disconnect.
    ctrl_events().clear();
    station_disconnect(bss, sta, nullptr, REASON_DEAUTH_LEAVING);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(ctrl_events().empty()) << ctrl_events().front();
}
