// GTK rekeying with one, several and no stations, across VLAN groups, and
// the EAPOL-Key Requests stations send.
#include "support/log_capture.h"
#include "support/key_harness.h"

namespace {

// Both stations share one PSK and offer CCMP with PSK key management. The tests either let pump()
// answer for them, or fetch a frame with last_to() and deliver the reply by hand to stop between
// two steps of a rekey.
class group : public keys_fixture {
public:
    station s1 = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    station s2 = make_station(STA2, PSK_A, rsn_ie(4, 4, 2));

    // The PSK row must be in place before join(), because the handshake that starts there looks it
    // up. An ASSERT that fails here leaves only this helper; the calling test continues.
    void two_stations(const authenticator_config &c = wpa2_psk_ccmp()) {
        h.psks = {{true, {}, PSK_A}};
        start(c);
        join(s1);
        join(s2);
        pump({&s1, &s2});
        ASSERT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm_of(s1)));
        ASSERT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm_of(s2)));
    }
    // The view is zeroed first, so a failed lookup records a test failure and returns zeros
    // instead of indeterminate values.
    group_key_view view0() {
        group_key_view g{};
        EXPECT_TRUE(authenticator_group_view(h.auth, 0, &g));
        return g;
    }
    // The newest frame sent to a station.
    bytes last_to(const station &s) { return h.sent_to(s.addr).back().data; }
};

TEST_F(group, without_stations_each_rekey_installs_at_once_and_alternates_indexes) {
    authenticator_config c = wpa2_psk_ccmp();
    c.ieee80211w = 1;
    start(c);
    std::vector<int> gtk_idx, igtk_idx;
    for (int i = 0; i < 3; i++) {
        // Counting from here leaves out the keys installed by start() and by earlier rounds.
        const size_t before = h.group_installs().size();
        rekey_gtk_now(h.auth);
        auto installs = h.group_installs();
        ASSERT_EQ(before + 2, installs.size()); // GTK and IGTK
        gtk_idx.push_back(installs[before].idx);
        igtk_idx.push_back(installs[before + 1].idx);
        EXPECT_EQ(KEY_ALG_IGTK, installs[before + 1].alg);
        EXPECT_EQ(2, view0().state);
    }
    // The GTK alternates between indexes 1 and 2 and the IGTK between 4 and 5, so the third rekey
    // is back at the values of the first.
    EXPECT_EQ((std::vector<int>{2, 1, 2}), gtk_idx);
    EXPECT_EQ((std::vector<int>{5, 4, 5}), igtk_idx);
}

TEST_F(group, new_gtk_is_installed_only_after_every_station_answered) {
    two_stations();
    const size_t before = h.group_installs().size();
    rekey_gtk_now(h.auth);
    // With two stations pending, the rekey only sends its messages; the key in use is not replaced
    // yet.
    EXPECT_EQ(before, h.group_installs().size());
    EXPECT_EQ(2, view0().key_done_stations);
    // Both replies are built before either is delivered. That allows the two unwrapped keys to be
    // compared, and then the pending count to be watched going from 2 to 1 to 0.
    bytes a1 = s1.on_group1(last_to(s1));
    bytes a2 = s2.on_group1(last_to(s2));
    EXPECT_EQ(s1.gtk, s2.gtk);
    deliver(s1, a1);
    EXPECT_EQ(before, h.group_installs().size());
    EXPECT_EQ(1, view0().key_done_stations);
    deliver(s2, a2);
    ASSERT_EQ(before + 1, h.group_installs().size());
    EXPECT_EQ(s1.gtk, h.group_installs().back().key);
    EXPECT_EQ(s1.gtk_idx, h.group_installs().back().idx);
    EXPECT_EQ(0, view0().key_done_stations);
}

TEST_F(group, rekey_requested_while_stations_are_pending_starts_over) {
    two_stations();
    rekey_gtk_now(h.auth);
    deliver(s1, s1.on_group1(last_to(s1)));
    log_capture log;
    // One station has answered, so the count stands at 1 when the second rekey begins and must
    // return to 2: the earlier answer does not count for the new key.
    rekey_gtk_now(h.auth);
    EXPECT_TRUE(log.has("Unexpected GKeyDoneStations=1 when starting new GTK rekey"));
    EXPECT_EQ(2, view0().key_done_stations);
    // Delivering by hand does not move next_, so pump() starts with the first rekey's messages and
    // reaches the second's afterwards. Each station therefore ends up holding the newer key, and
    // the replies to the older messages must not upset the count.
    pump({&s1, &s2});
    EXPECT_EQ(0, view0().key_done_stations);
    EXPECT_EQ(to_hex(h.group_installs().back().key), to_hex(s1.gtk));
    EXPECT_EQ(s1.gtk, s2.gtk);
}

TEST_F(group, a_station_leaving_mid_rekey_does_not_hold_the_new_gtk_back) {
    two_stations();
    const size_t before = h.group_installs().size();
    rekey_gtk_now(h.auth);
    deliver(s1, s1.on_group1(last_to(s1)));
    // The station that never answered is removed, and that alone must complete the rekey: the
    // install is checked without running the loop.
    h.remove_station(STA2.data());
    ASSERT_EQ(before + 1, h.group_installs().size());
    EXPECT_EQ(s1.gtk, h.group_installs().back().key);
}

TEST_F(group, unanswered_group_message_disconnects_after_the_retry_limit) {
    two_stations();
    rekey_gtk_now(h.auth);
    deliver(s1, s1.on_group1(last_to(s1)));
    loop_driver loop;
    // Retries depend on timers, and the virtual clock moves only while the loop is driven. Five
    // virtual seconds cover all the tries.
    loop.run_until(vclock::ms() + 5000);
    EXPECT_EQ(6u, h.sent_to(STA2).size()); // 1/4, 3/4 and four 1/2
    ASSERT_EQ(1u, h.disconnects.size());
    EXPECT_EQ(STA2, h.disconnects[0].first);
    // The host only records the disconnect and keeps the station, so the authenticator itself must
    // stop waiting for it and install the key that s1 already has.
    EXPECT_EQ(0, view0().key_done_stations);
    EXPECT_EQ(to_hex(s1.gtk), to_hex(h.group_installs().back().key));
}

// Stations of two VLANs: each rekey of a group reaches only its own
// stations, and every group installs its new key on its own VLAN.
TEST_F(group, each_vlan_group_rekeys_its_own_stations) {
    h.psks = {{true, {}, PSK_A}};
    start(wpa2_psk_ccmp());
    // The steps of join() are written out because the VLAN has to be set after the state machine
    // exists and before key_sm_associated() starts the handshake. Otherwise the second station
    // would not be given the GTK of VLAN 7. The stations' aa is set by hand for the same reason.
    key_sm *sm1 = h.add_station(STA1);
    key_sm *sm2 = h.add_station(STA2);
    s1.aa = s2.aa = AP_ADDR;
    ASSERT_EQ(0, group_set_vlan(sm2, 7));
    for (auto [sm, s] : {std::pair{sm1, &s1}, std::pair{sm2, &s2}}) {
        ASSERT_EQ(WPA_IE_OK, validate_sta_ie(h.auth, sm, s->ie.data(), s->ie.size()));
        key_sm_associated(h.auth, sm);
    }
    pump({&s1, &s2});
    group_key_view g0, g7;
    ASSERT_TRUE(authenticator_group_view(h.auth, 7, &g7));
    EXPECT_EQ(7, key_sm_vlan(sm2));
    EXPECT_EQ(to_hex(g7.gtk, g7.gtk_len), to_hex(s2.gtk));
    EXPECT_NE(s1.gtk, s2.gtk);

    // Dropping the installs made so far leaves only those of the rekey for the VLAN check below.
    h.keys.clear();
    rekey_gtk_now(h.auth);
    pump({&s1, &s2});
    ASSERT_TRUE(authenticator_group_view(h.auth, 0, &g0));
    ASSERT_TRUE(authenticator_group_view(h.auth, 7, &g7));
    EXPECT_EQ(0, g0.key_done_stations);
    EXPECT_EQ(0, g7.key_done_stations);
    EXPECT_EQ(to_hex(g0.gtk, g0.gtk_len), to_hex(s1.gtk));
    EXPECT_EQ(to_hex(g7.gtk, g7.gtk_len), to_hex(s2.gtk));
    std::set<int> vlans;
    for (const auto &k : h.group_installs())
        vlans.insert(k.vlan);
    EXPECT_EQ((std::set<int>{0, 7}), vlans);
    // Two frames of each total are 1/4 and 3/4 of the handshake, which leaves exactly one group
    // message per station.
    EXPECT_EQ(1u, h.sent_to(STA1).size() - 2);
    EXPECT_EQ(1u, h.sent_to(STA2).size() - 2);
}

TEST_F(group, reconfiguration_rebuilds_the_ie_and_installs_fresh_group_keys) {
    start(wpa2_psk_ccmp());
    const bytes old_gtk(view0().gtk, view0().gtk + 16);
    authenticator_config c = wpa2_psk_ccmp();
    c.wpa = PROTO_WPA | PROTO_RSN;
    c.wpa_pairwise = CIPHER_TKIP;
    c.wpa_group = CIPHER_TKIP;
    h.keys.clear();
    ASSERT_EQ(0, authenticator_reconfig(h.auth, &c));
    size_t len = 0;
    const uint8_t *ie = get_own_ie(h.auth, &len);
    // The RSN IE takes 22 octets and the WPA IE 24, in that order, so octet 22 is the WPA IE's
    // element ID, 0xdd.
    ASSERT_EQ(22u + 24u, len);
    EXPECT_EQ(0xdd, ie[22]);
    group_key_view g = view0();
    EXPECT_EQ(32u, g.gtk_len);
    ASSERT_EQ(1u, h.group_installs().size());
    EXPECT_EQ(KEY_ALG_TKIP, h.group_installs()[0].alg);
    EXPECT_EQ(to_hex(g.gtk, 32), to_hex(h.group_installs()[0].key));
    // The old CCMP key has 16 octets and the new TKIP key 32, so only the first 16 are compared.
    EXPECT_NE(old_gtk, bytes(g.gtk, g.gtk + 16));
    // RSN stays enabled but now has no pairwise cipher, a configuration that must be refused.
    c.rsn_pairwise = 0;
    EXPECT_EQ(-1, authenticator_reconfig(h.auth, &c));
}

// ---------------------------------------------------------------------------
// Requests from stations
// ---------------------------------------------------------------------------

struct request_case {
    const char *name;
    uint16_t info;
    bytes key_data;
    bool same_counter_twice;
    // Counts frames to the requesting station that have the pairwise bit but no MIC, which among
    // the handshake messages is true of 1/4 alone.
    size_t new_1_of_4;
    // Counted on the second station, which sends no request: a new frame to it can only come from
    // a rekey of the shared group.
    size_t group_rekeys;
    const char *log;
};

void PrintTo(const request_case &c, std::ostream *os) { *os << c.name; }

class requests : public group, public ::testing::WithParamInterface<request_case> {};

TEST_P(requests, are_answered_by_their_kind) {
    const request_case &tc = GetParam();
    two_stations();
    const size_t sent_before = h.sent_to(STA1).size();
    const size_t group_before = h.sent_to(STA2).size();
    bytes replay(8, 0);
    replay[7] = 9;
    // build() adds the descriptor version and computes the MIC with the station's KCK, so the
    // handshake must have finished first. Delivering the same bytes twice presents counter 9 a
    // second time.
    bytes req = s1.build(tc.info | KEY_INFO_MIC | KEY_INFO_REQUEST, replay, bytes(), tc.key_data);
    deliver(s1, req);
    if (tc.same_counter_twice)
        deliver(s1, req);
    size_t new_1_of_4 = 0;
    auto to1 = h.sent_to(STA1);
    for (size_t i = sent_before; i < to1.size(); i++)
        if ((view(to1[i].data).info & (KEY_INFO_KEY_TYPE | KEY_INFO_MIC)) == KEY_INFO_KEY_TYPE)
            new_1_of_4++;
    EXPECT_EQ(tc.new_1_of_4, new_1_of_4);
    EXPECT_EQ(tc.group_rekeys, h.sent_to(STA2).size() - group_before);
    EXPECT_TRUE(h.logged(tc.log)) << tc.log;
}

// In the third row, the Key Data is a KDE naming the peer 02:00:00:00:02:03, which must keep the
// request from counting as a GTK rekey. The error report has no pairwise bit, yet the table
// expects a new 1/4 and no group message.
const request_case request_cases[] = {
    {"pairwise_request_starts_a_new_4_way", KEY_INFO_KEY_TYPE, {}, false, 1, 0,
     "received EAPOL-Key Request for new 4-Way Handshake"},
    {"group_request_rekeys_the_gtk", 0, {}, false, 0, 1, "received EAPOL-Key Request for GTK rekeying"},
    {"group_request_for_a_peer_is_not_a_rekey", 0, hex("dd0a 000fac03 020000000203"), false, 0, 0,
     "received EAPOL-Key frame (Request)"},
    {"replayed_request_is_dropped", KEY_INFO_KEY_TYPE, {}, true, 1, 0,
     "received EAPOL-Key request with replayed counter"},
    {"mic_failure_report_under_ccmp_is_ignored_but_rekeys", KEY_INFO_ERROR, {}, false, 1, 0,
     "ignore Michael MIC failure report since group cipher is not TKIP"},
};

INSTANTIATE_TEST_SUITE_P(ap_keys, requests, ::testing::ValuesIn(request_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(group, request_with_a_bad_mic_is_dropped) {
    two_stations();
    const size_t before = h.sent.size();
    bytes replay(8, 0);
    replay[7] = 9;
    bytes req = s1.build(KEY_INFO_KEY_TYPE | KEY_INFO_MIC | KEY_INFO_REQUEST, replay, bytes(), bytes());
    // The MIC starts 77 octets into the key descriptor, after the 4-octet EAPOL header. Flipping
    // it after build() leaves the rest of the frame valid, so the MIC is the only ground for
    // dropping it.
    req[4 + 77] ^= 0xff;
    deliver(s1, req);
    EXPECT_EQ(before, h.sent.size());
    EXPECT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm_of(s1)));
    EXPECT_TRUE(h.logged("received EAPOL-Key with invalid MIC"));
}

} // namespace
