// Retransmission timing and retry limits, periodic and strict GTK rekeying
// and the TKIP countermeasures period, on the virtual clock.
#include "support/key_harness.h"

namespace {

// Shared base for the timing tests. A test starts the authenticator, stores the virtual clock in
// t0 and then calls loop.run_until with an absolute time, t0 plus a span. Work that has to happen
// while time passes, such as carrying frames to and from a station, goes in loop.each_pass;
// without it the stations stay silent.
class timers : public keys_fixture {
public:
    loop_driver loop;
    long t0 = 0;

    // Times are relative to t0, so the expected lists hold whatever the virtual clock read at the
    // start. t0 has to be set before the first frame that should count as time 0.
    std::vector<long> times_to(const bytes &addr) {
        std::vector<long> out;
        for (const auto &f : h.sent_to(addr))
            out.push_back(f.at_ms - t0);
        return out;
    }
};

// One row of the silent station test. With tx_status set and no acknowledgement the second copy
// goes out after 100 ms, and the later gaps are 1000 ms: 0, 100, 1100, 2100. In the other two rows
// all gaps are 1000 ms.
struct retry_case {
    const char *name;
    bool tx_status;
    bool ack_first;
    std::vector<long> sent_at; // ms after the first 1/4
    // One more full interval after the last copy, for example 2100 + 1000 = 3100.
    long disconnect_at;
};

// GoogleTest finds this by overload and prints the row's name in failure messages instead of its
// raw bytes.
void PrintTo(const retry_case &c, std::ostream *os) { *os << c.name; }

class retry : public timers, public ::testing::WithParamInterface<retry_case> {};

TEST_P(retry, silent_station_gets_four_copies_of_1_of_4_then_is_disconnected) {
    const retry_case &tc = GetParam();
    authenticator_config c = wpa2_psk_ccmp();
    c.tx_status = tc.tx_status;
    h.psks = {{true, {}, PSK_A}};
    h.deinit_on_disconnect = true; // the machine is freed from inside its own step
    start(c);
    station s = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    // Taken just before join, because joining sends the first 1/4 and the table expects that frame
    // at 0.
    t0 = vclock::ms();
    key_sm *sm = join(s);
    // Only the first copy is reported as acknowledged, and before the loop runs, so the 100 ms
    // retry has not yet happened. After run_until the machine is gone and sm must not be used.
    if (tc.ack_first)
        key_eapol_tx_status(h.auth, sm, 1);
    // Runs well past the latest disconnect at 4000 ms, so a fifth copy or a second disconnect
    // would show up in the checks below.
    loop.run_until(t0 + 6000);

    EXPECT_EQ(tc.sent_at, times_to(STA1));
    ASSERT_EQ(1u, h.disconnects.size());
    EXPECT_EQ(tc.disconnect_at, h.disconnect_at[0] - t0);
    EXPECT_EQ(REASON_PREV_AUTH_NOT_VALID, h.disconnects[0].second);
    EXPECT_TRUE(h.logged("PTKSTART: Retry limit 4 reached"));
    EXPECT_TRUE(h.stations.empty());
    EXPECT_EQ(1u, authenticator_get_counters(h.auth).four_way_failures);
}

const retry_case retry_cases[] = {
    {"tx_status_first_copy_after_100ms", true, false, {0, 100, 1100, 2100}, 3100},
    {"tx_status_acknowledged_first_copy", true, true, {0, 1000, 2000, 3000}, 4000},
    {"no_tx_status", false, false, {0, 1000, 2000, 3000}, 4000},
};

INSTANTIATE_TEST_SUITE_P(ap_keys, retry, ::testing::ValuesIn(retry_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(timers, wrong_psk_is_never_accepted_and_ends_at_the_retry_limit) {
    h.psks = {{true, {}, PSK_A}};
    start(wpa2_psk_ccmp());
    station s = make_station(STA1, PSK_B, rsn_ie(4, 4, 2));
    t0 = vclock::ms();
    join(s);
    // The station does answer here, but with a MIC made from PSK_B. The send times asserted below
    // match those of a silent station, so a bad 2/4 neither stops nor restarts the retry timer.
    loop.each_pass = [&] { pump({&s}); };
    loop.run_until(t0 + 6000);
    EXPECT_EQ((std::vector<long>{0, 1000, 2000, 3000}), times_to(STA1));
    EXPECT_EQ(1u, h.disconnects.size());
    EXPECT_EQ(4000, h.disconnect_at.at(0) - t0);
    EXPECT_TRUE(h.pairwise_installs(STA1).empty());
    EXPECT_NE(1, h.authorized[to_hex(STA1)]);
    EXPECT_TRUE(h.logged("invalid MIC in msg 2/4 of 4-Way Handshake"));
}

TEST_F(timers, unanswered_3_of_4_is_repeated_with_fresh_counters_then_gives_up) {
    h.psks = {{true, {}, PSK_A}};
    start(wpa2_psk_ccmp());
    station s = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    t0 = vclock::ms();
    join(s);
    // Answers the first 1/4 by hand. As each_pass is not set, nothing reaches the station
    // afterwards and every 3/4 goes unanswered.
    deliver(s, s.on_msg1(h.sent[0].data));
    loop.run_until(t0 + 6000);
    auto frames = h.sent_to(STA1);
    ASSERT_EQ(5u, frames.size()); // 1/4 and four 3/4
    std::vector<bytes> counters;
    for (size_t i = 1; i < frames.size(); i++) {
        key_frame k = view(frames[i].data);
        EXPECT_EQ(0x13ca, k.info);
        counters.push_back(k.replay);
    }
    // Vector comparison goes byte by byte from the front, which is numeric order for big-endian
    // counters of equal length. Each repeat must therefore carry a strictly larger counter, not a
    // copy of the last one.
    for (size_t i = 1; i < counters.size(); i++)
        EXPECT_LT(counters[i - 1], counters[i]);
    EXPECT_TRUE(h.logged("PTKINITNEGOTIATING: Retry limit 4 reached"));
    EXPECT_EQ(1u, h.disconnects.size());
    EXPECT_TRUE(h.pairwise_installs(STA1).empty());
}

TEST_F(timers, periodic_gtk_rekey_alternates_the_index_and_reaches_the_station) {
    authenticator_config c = wpa2_psk_ccmp();
    // Rekeys every 2 s. The 4500 ms run covers the ones at 2000 and 4000 ms, which gives the index
    // sequence 1, 2, 1.
    c.wpa_group_rekey = 2;
    h.psks = {{true, {}, PSK_A}};
    start(c);
    station s = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    t0 = vclock::ms();
    join(s);
    std::vector<int> seen_idx;
    loop.each_pass = [&] {
        pump({&s});
        // Records changes only, since most passes find the index as it was. Pumping first lets the
        // station take in a new key before its index is read.
        if (seen_idx.empty() || seen_idx.back() != s.gtk_idx)
            seen_idx.push_back(s.gtk_idx);
    };
    loop.run_until(t0 + 4500);
    EXPECT_EQ((std::vector<int>{1, 2, 1}), seen_idx);
    group_key_view g;
    ASSERT_TRUE(authenticator_group_view(h.auth, 0, &g));
    EXPECT_EQ(to_hex(g.gtk, g.gtk_len), to_hex(s.gtk));
    // A group rekey must leave the pairwise key alone, so the install from joining stays the only
    // one.
    EXPECT_EQ(1u, h.pairwise_installs(STA1).size());
    ASSERT_EQ("", s.error);
}

TEST_F(timers, strict_rekey_changes_the_gtk_half_a_second_after_a_station_leaves) {
    authenticator_config c = wpa2_psk_ccmp();
    c.wpa_strict_rekey = 1;
    h.psks = {{true, {}, PSK_A}};
    start(c);
    station s1 = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    station s2 = make_station(STA2, PSK_A, rsn_ie(4, 4, 2));
    join(s1);
    join(s2);
    pump({&s1, &s2});
    const bytes old_gtk = s1.gtk;
    // Both handshakes are complete by now, so the measured delay starts at the removal alone.
    t0 = vclock::ms();
    h.remove_station(STA2.data());
    long rekeyed_at = -1;
    loop.each_pass = [&] {
        // Joining took four frames from the authenticator, a 1/4 and a 3/4 for each station. The
        // fifth is the first of the rekey, and the test on rekeyed_at keeps only its time.
        if (rekeyed_at < 0 && h.sent.size() > 4)
            rekeyed_at = vclock::ms() - t0;
        pump({&s1});
    };
    loop.run_until(t0 + 1000);
    EXPECT_EQ(500, rekeyed_at);
    EXPECT_NE(old_gtk, s1.gtk);
    group_key_view g;
    ASSERT_TRUE(authenticator_group_view(h.auth, 0, &g));
    EXPECT_EQ(to_hex(g.gtk, g.gtk_len), to_hex(s1.gtk));
}

TEST_F(timers, two_mic_failure_reports_start_countermeasures_for_sixty_seconds) {
    authenticator_config c = wpa2_psk_ccmp();
    c.wpa = PROTO_WPA;
    c.wpa_pairwise = CIPHER_TKIP;
    c.wpa_group = CIPHER_TKIP;
    h.psks = {{true, {}, PSK_A}};
    start(c);
    h.free_all_on_countermeasures = true; // from inside the report's receive path
    station s = make_station(STA1, PSK_A, wpa_ie(2, 2, 2), false, CIPHER_TKIP);
    join(s);
    pump({&s});
    ASSERT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm_of(s)));

    t0 = vclock::ms();
    size_t group_before = 0;
    bool reported_twice = false;
    long ended_at = -1;
    loop.each_pass = [&] {
        pump({&s}); // each report is followed by a fresh 4-Way Handshake
        const long t = vclock::ms() - t0;
        // The two reports fall 10 s apart, inside the 60 s window that TKIP allows between
        // failures. The exact comparisons need a loop pass at each of these times; reported_twice
        // confirms that the second one came.
        if (t == 0 || t == 10000) {
            // Michael MIC failure report: an Error Request, pairwise.
            bytes replay(8, 0);
            // The counter is big-endian, so the last byte alone makes the second report newer than
            // the first.
            replay[7] = uint8_t(t == 0 ? 1 : 2);
            deliver(s, s.build(KEY_INFO_MIC | KEY_INFO_ERROR | KEY_INFO_REQUEST | KEY_INFO_KEY_TYPE, replay, bytes(),
                               bytes()));
            if (t == 0)
                group_before = h.group_installs().size();
            else
                reported_twice = true;
        }
        // The second entry is the end of the period. It starts with the report at 10000 ms and
        // lasts 60000 ms, hence 70000.
        if (ended_at < 0 && h.countermeasures.size() == 2)
            ended_at = t;
    };
    loop.run_until(t0 + 75000);
    EXPECT_TRUE(reported_twice);
    EXPECT_EQ(2u, h.mic_reports.size());
    ASSERT_EQ((std::vector<int>{1, 0}), h.countermeasures);
    EXPECT_EQ(70000, ended_at);
    EXPECT_FALSE(authenticator_countermeasures_active(h.auth));
    // Both GTK slots replaced at once when they started.
    EXPECT_EQ(group_before + 2, h.group_installs().size());
    EXPECT_EQ(1u, authenticator_get_counters(h.auth).countermeasures_invoked);
    EXPECT_EQ(2u, authenticator_get_counters(h.auth).remote_mic_failures);
    EXPECT_TRUE(h.logged("received EAPOL-Key Error Request (STA detected Michael MIC failure (group=0))"));
    EXPECT_TRUE(h.stations.empty());
}

// Tearing the BSS down inside the countermeasures period must take the
// period's timer with it (ASan would report the late call otherwise).
TEST_F(timers, countermeasures_timer_dies_with_the_authenticator) {
    start(wpa2_psk_ccmp());
    key_sm *sm = h.add_station(STA1);
    // Two failures with no time between them start the period at once.
    michael_mic_failure(h.auth, STA1.data(), 1);
    michael_mic_failure(h.auth, STA1.data(), 1);
    ASSERT_TRUE(authenticator_countermeasures_active(h.auth));
    t0 = vclock::ms();
    loop.each_pass = [&] {
        // The test on h.auth makes this run once and keeps later passes off the freed
        // authenticator. The station list is emptied and the station machine freed before the
        // authenticator they belong to.
        if (h.auth && vclock::ms() - t0 == 1000) {
            h.stations.clear();
            key_sm_deinit(sm);
            authenticator_deinit(h.auth);
            h.auth = nullptr;
        }
    };
    // Runs past the 60 s mark where the timer would have fired. A surviving timer could add a 0 to
    // the list below.
    loop.run_until(t0 + 62000);
    EXPECT_EQ((std::vector<int>{1}), h.countermeasures);
}

} // namespace

namespace {

class ptk_rekey : public timers {};

TEST_F(ptk_rekey, timer_runs_a_new_handshake_with_a_new_anonce_and_key) {
    authenticator_config c = wpa2_psk_ccmp();
    // One rekey, at 3 s, fits in the 3500 ms run, so two installs are expected: the first
    // handshake and the rekey.
    c.wpa_ptk_rekey = 3;
    h.psks = {{true, {}, PSK_A}};
    start(c);
    station s = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    t0 = vclock::ms();
    join(s);
    // The station repeats its SNonce: only a fresh ANonce changes the key.
    loop.each_pass = [&] { pump({&s}); };
    loop.run_until(t0 + 3500);
    auto installs = h.pairwise_installs(STA1);
    ASSERT_EQ(2u, installs.size());
    EXPECT_NE(installs[0].key, installs[1].key);
    EXPECT_EQ(to_hex(s.tk()), to_hex(installs[1].key));
    std::vector<bytes> anonces;
    // Picks out the 1/4 messages: the pairwise bit is set and no MIC is present. A 3/4 has a MIC
    // and a group message lacks the pairwise bit.
    for (const auto &f : h.sent_to(STA1))
        if ((view(f.data).info & (KEY_INFO_MIC | KEY_INFO_KEY_TYPE)) == KEY_INFO_KEY_TYPE)
            anonces.push_back(view(f.data).nonce);
    ASSERT_EQ(2u, anonces.size());
    EXPECT_NE(anonces[0], anonces[1]);
    EXPECT_TRUE(h.logged("rekeying PTK"));
}

} // namespace
