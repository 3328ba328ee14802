// Key reinstallation and replay: each row drives one station into a
// situation where an old or forged frame arrives. None may install a key a
// second time, advance a machine or disconnect on an unproven frame.
#include "support/key_harness.h"

namespace {

// Drives one station through the handshakes and feeds the authenticator old, altered or
// out-of-order frames at chosen points. begin() starts the authenticator and prepares the answer
// to 1/4, to_msg3() delivers it and prepares 4/4, and complete() delivers that; the later steps
// rely on frames saved by the earlier ones. The table rows branch off at one of these stages, and
// replay_table then compares the machine's state with totals of key installs, sent frames and
// disconnects. A last test does the same for the group key.
class replay : public keys_fixture {
public:
    station s = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    bytes m1, r2, m3, r4;
    key_sm *sm = nullptr;

    void begin() {
        // Set before start() and join(), with the same key the station was made with, so that both
        // sides derive matching keys.
        h.psks = {{true, {}, PSK_A}};
        start(wpa2_psk_ccmp());
        sm = join(s);
        m1 = h.sent.at(0).data;
        // Built but not delivered: the machine stays in PTKSTART, and a row can send, alter or
        // repeat the frame.
        r2 = s.on_msg1(m1);
    }
    // Needs r2 from begin(). The answer to 3/4 is kept back in r4, so no pairwise key is installed
    // yet.
    void to_msg3() {
        deliver(s, r2);
        m3 = h.sent.at(1).data;
        r4 = s.on_msg3(m3);
    }
    void complete() {
        to_msg3();
        deliver(s, r4);
    }
};

// The counts are totals since the start of the test, not changes made by act. One sent frame is
// just 1/4, two are 1/4 and 3/4, and a third is a retransmission.
struct replay_case {
    const char *name;
    std::function<void(replay &)> act;
    wpa_ptk_state state;
    size_t pairwise_installs;
    size_t frames_sent;
    size_t disconnects;
    const char *log; // expected in the authenticator's log, or null
};

// Turns the statements of a row into a function taking the fixture. A comma outside parentheses
// would split the macro argument, so declarations in a row must avoid it. A failing ASSERT leaves
// only this function, and the checks after act still run.
#define ROW(body) [](replay &f) { body; }

// Lets the test framework print a row by its name instead of dumping its bytes.
void PrintTo(const replay_case &c, std::ostream *os) { *os << c.name; }

// Offset 4 + 77 is the first MIC octet: 4 octets of EAPOL header, then 77 octets of key frame
// before the MIC. Flipping a bit there, or at 4 + 80, leaves the rest of the frame genuine, so
// only the MIC check can refuse it. The two rows with another IE belong together: with a bad MIC
// the 2/4 is dropped and the station stays, while with a valid MIC the mismatch is proven and the
// station is disconnected. That holds only if the MIC is checked before the IE.
const replay_case cases[] = {
    {"replayed_2_of_4_after_3_of_4", ROW(f.to_msg3(); f.deliver(f.s, f.r2)), wpa_ptk_state::PTKINITNEGOTIATING, 0, 2,
     0, "received EAPOL-Key 2/4 Pairwise with unexpected replay counter"},
    {"4_of_4_with_the_counter_of_1_of_4", ROW(f.to_msg3();
                                              f.deliver(f.s, f.s.build(KEY_INFO_KEY_TYPE | KEY_INFO_MIC | KEY_INFO_SECURE,
                                                                       view(f.m1).replay, bytes(), bytes()))),
     wpa_ptk_state::PTKINITNEGOTIATING, 0, 2, 0, "received EAPOL-Key 4/4 Pairwise with unexpected replay counter"},
    {"replayed_4_of_4_after_completion", ROW(f.complete(); f.deliver(f.s, f.r4)), wpa_ptk_state::PTKINITDONE, 1, 2, 0,
     "unexpected replay counter"},
    {"replayed_2_of_4_after_completion", ROW(f.complete(); f.deliver(f.s, f.r2)), wpa_ptk_state::PTKINITDONE, 1, 2, 0,
     "unexpected replay counter"},
    {"forged_2_of_4_then_the_real_one", ROW(bytes forged = f.r2; forged[4 + 77] ^= 1; f.deliver(f.s, forged);
                                            EXPECT_EQ(wpa_ptk_state::PTKSTART, key_sm_ptk_state(f.sm));
                                            f.deliver(f.s, f.r2)),
     wpa_ptk_state::PTKINITNEGOTIATING, 0, 2, 0, "invalid MIC in msg 2/4"},
    {"forged_2_of_4_with_another_ie", ROW(f.s.ie2 = rsn_ie(4, 4, 1); bytes forged = f.s.on_msg1(f.m1);
                                          forged[4 + 77] ^= 1; f.deliver(f.s, forged)),
     wpa_ptk_state::PTKSTART, 0, 1, 0, "invalid MIC in msg 2/4"},
    {"genuine_2_of_4_with_another_ie", ROW(f.s.ie2 = rsn_ie(4, 4, 1); f.deliver(f.s, f.s.on_msg1(f.m1))),
     wpa_ptk_state::PTKCALCNEGOTIATING, 0, 1, 1, "did not match with msg 2/4"},
    {"2_of_4_adding_capabilities_to_zero_ones", ROW(f.s.ie2 = rsn_ie(4, 4, 2, 0x000c); f.r2 = f.s.on_msg1(f.m1);
                                                    f.complete()),
     wpa_ptk_state::PTKINITDONE, 1, 2, 0, "pairwise key handshake completed (RSN)"},
    {"2_of_4_with_hmac_md5_for_ccmp", ROW(f.s.pairwise = CIPHER_TKIP; bytes r = f.s.on_msg1(f.m1);
                                          f.s.pairwise = CIPHER_CCMP; f.deliver(f.s, r)),
     wpa_ptk_state::PTKSTART, 0, 1, 0, "did not use HMAC-SHA1-AES with CCMP"},
    {"4_of_4_with_a_bad_mic", ROW(f.to_msg3(); bytes bad = f.r4; bad[4 + 80] ^= 0x40; f.deliver(f.s, bad)),
     wpa_ptk_state::PTKINITNEGOTIATING, 0, 2, 0, "received EAPOL-Key with invalid MIC"},
    {"4_of_4_before_3_of_4", ROW(f.deliver(f.s, f.s.build(KEY_INFO_KEY_TYPE | KEY_INFO_MIC, view(f.m1).replay,
                                                              bytes(), bytes()))),
     wpa_ptk_state::PTKSTART, 0, 1, 0, "received EAPOL-Key msg 4/4 in invalid state (7) - dropped"},
    // 3/4 goes out twice (its timer); the station answers both. The newer
    // 4/4 completes the handshake, the older one must not install again.
    {"second_4_of_4_for_a_retransmitted_3_of_4", ROW(f.deliver(f.s, f.r2); loop_driver loop;
                                                     loop.run_until(vclock::ms() + 1500); ASSERT_EQ(3u, f.h.sent.size());
                                                     bytes first = f.s.on_msg3(f.h.sent[1].data);
                                                     bytes second = f.s.on_msg3(f.h.sent[2].data);
                                                     f.deliver(f.s, second); f.deliver(f.s, first)),
     wpa_ptk_state::PTKINITDONE, 1, 3, 0, "received EAPOL-Key 4/4 Pairwise with unexpected replay counter"},
    // Two copies of 1/4 are out: an answer to the older one is good, and
    // after it the answer to the newer one is refused.
    {"2_of_4_for_either_copy_of_1_of_4_but_only_once", ROW(loop_driver loop; loop.run_until(vclock::ms() + 1500);
                                                           ASSERT_EQ(2u, f.h.sent.size());
                                                           bytes older = f.s.on_msg1(f.h.sent[0].data);
                                                           bytes newer = f.s.on_msg1(f.h.sent[1].data);
                                                           f.deliver(f.s, older); f.deliver(f.s, newer)),
     wpa_ptk_state::PTKINITNEGOTIATING, 0, 3, 0, "received EAPOL-Key 2/4 Pairwise with unexpected replay counter"},
};

// Separate from replay so that the fixture can also serve plain tests that take no parameter.
class replay_table : public replay, public ::testing::WithParamInterface<replay_case> {};

TEST_P(replay_table, old_or_forged_frames_change_nothing) {
    const replay_case &tc = GetParam();
    // Has to run before act, since the rows use m1, r2 and sm.
    begin();
    tc.act(*this);
    EXPECT_EQ(tc.state, key_sm_ptk_state(sm));
    EXPECT_EQ(tc.pairwise_installs, h.pairwise_installs(STA1).size());
    EXPECT_EQ(tc.frames_sent, h.sent.size());
    EXPECT_EQ(tc.disconnects, h.disconnects.size());
    if (tc.log) {
        EXPECT_TRUE(h.logged(tc.log)) << "missing log line: " << tc.log;
    }
}

// The row name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(ap_keys, replay_table, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The Group Key Handshake: a replayed 2/2 neither completes a second time nor
// reinstalls the group key.
TEST_F(replay, replayed_2_of_2_installs_the_group_key_once) {
    begin();
    complete();
    // Group installs are compared with this count, because the first handshake may already have
    // installed a group key.
    const size_t before = h.group_installs().size();
    rekey_gtk_now(h.auth);
    // 1/4 and 3/4 were the first two frames, so the third is the group message, and the check
    // guards the index used next.
    ASSERT_EQ(3u, h.sent.size());
    bytes r22 = s.on_group1(h.sent[2].data);
    ASSERT_EQ("", s.error);
    deliver(s, r22);
    EXPECT_EQ(before + 1, h.group_installs().size());
    EXPECT_EQ(wpa_ptk_group_state::IDLE, key_sm_group_state(sm));
    // The very same octets again, with a valid MIC but a counter that has been used up. The
    // install count must stay where it was.
    deliver(s, r22);
    EXPECT_EQ(before + 1, h.group_installs().size());
    EXPECT_TRUE(h.logged("received EAPOL-Key 2/2 Group with unexpected replay counter"));
    // A group rekey must leave the pairwise key from the first handshake alone.
    EXPECT_EQ(1u, h.pairwise_installs(STA1).size());
}

} // namespace
