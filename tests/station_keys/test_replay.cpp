// Key reinstallation and replay: each row drives the station into a
// situation where an old, repeated or forged frame arrives. None may install
// a key a second time, move the receive counter back, or be answered when
// nothing vouches for it. The counts are of scb_set_key calls and frames
// the station sent.
#include <functional>

#include "harness.h"

namespace {

class replay : public station_keys_test {
public:
    scripted_ap ap;
    supp_sm *sm = nullptr;
    bytes m1, r2, m3, r4;

    void begin() {
        ap.aa = AP_ADDR;
        ap.spa = STA_ADDR;
        ap.pmk = PMK_A;
        ap.beacon_ie = rsn_ie(4, 4, 2);
        ap.gtk = bytes(16, 0x11);
        sm = make_supp(host, {}, PMK_A, {}, ap.beacon_ie);
        ASSERT_NE(nullptr, sm);
    }
    void TearDown() override {
        supp_sm_deinit(sm);
        station_keys_test::TearDown();
    }
    int rx(const bytes &f) { return deliver(sm, AP_ADDR, f); }
    void to_msg2() {
        m1 = ap.msg1();
        rx(m1);
        ASSERT_FALSE(host.sent.empty());
        r2 = host.sent.back().frame;
        ASSERT_TRUE(ap.take_msg2(r2)) << ap.error;
    }
    void complete() {
        to_msg2();
        m3 = ap.msg3();
        EXPECT_EQ(1, rx(m3));
        r4 = host.sent.back().frame;
        ASSERT_EQ(wpa_state::COMPLETED, host.state) << host.all_msgs();
    }
};

struct replay_case {
    const char *name;
    std::function<void(replay &)> act;
    size_t installs; // scb_set_key calls
    size_t sent;     // frames the station sent
    size_t deauths;
    wpa_state state;
    const char *msg; // expected among the machine's messages, or null
};

void PrintTo(const replay_case &c, std::ostream *os) { *os << c.name; }

#define ROW(...) [](replay &f) { __VA_ARGS__; }

const replay_case cases[] = {
    {"handshake_completes", ROW(f.complete()), 2, 2, 0, wpa_state::COMPLETED, "Key negotiation completed"},
    {"repeated_3_of_4_is_answered_with_4_of_4_only",
     ROW(f.complete(); bytes again = f.ap.msg3(); EXPECT_EQ(1, f.rx(again));
         EXPECT_EQ(fields(again).replay, fields(f.host.sent.back().frame).replay);
         EXPECT_TRUE(f.ap.mic_ok(f.host.sent.back().frame))),
     2, 3, 0, wpa_state::COMPLETED, "answering 3/4 with 4/4 only"},
    {"replayed_3_of_4_is_dropped", ROW(f.complete(); EXPECT_EQ(-1, f.rx(f.m3))), 2, 2, 0, wpa_state::COMPLETED,
     "Replay Counter did not increase"},
    {"repeated_3_of_4_with_another_gtk_is_dropped", ROW(f.complete(); f.ap.gtk = bytes(16, 0x22); f.rx(f.ap.msg3())),
     2, 2, 0, wpa_state::COMPLETED, "carries other group keys than installed"},
    {"1_of_4_twice_with_the_same_counter",
     ROW(f.m1 = f.ap.msg1(); EXPECT_EQ(1, f.rx(f.m1)); EXPECT_EQ(1, f.rx(f.m1)); ASSERT_EQ(2u, f.host.sent.size());
         EXPECT_EQ(fields(f.host.sent[0].frame).nonce, fields(f.host.sent[1].frame).nonce)),
     0, 2, 0, wpa_state::FOUR_WAY_HANDSHAKE, "Sending EAPOL-Key 2/4"},
    // The second 1/4 brings a new ANonce: the SNonce stays, the TPTK is the
    // one for the newer ANonce, and the handshake completes on it.
    {"1_of_4_again_with_a_higher_counter",
     ROW(f.to_msg2(); const bytes first_snonce = f.ap.snonce; f.to_msg2(); EXPECT_EQ(first_snonce, f.ap.snonce);
         EXPECT_EQ(1, f.rx(f.ap.msg3()))),
     2, 3, 0, wpa_state::COMPLETED, "Key negotiation completed"},
    // The forged 3/4 moves nothing: the genuine one with the same counter
    // is still accepted afterwards.
    {"3_of_4_with_a_bad_mic_changes_nothing",
     ROW(f.to_msg2(); bytes bad = f.ap.msg3(); bad[4 + 77] ^= 1; EXPECT_EQ(-1, f.rx(bad));
         EXPECT_EQ(0u, f.host.installs()); EXPECT_EQ(1u, f.host.sent.size()); f.ap.replay--;
         EXPECT_EQ(1, f.rx(f.ap.msg3()))),
     2, 2, 0, wpa_state::COMPLETED, "Invalid EAPOL-Key MIC when using TPTK - ignoring TPTK"},
    {"3_of_4_before_any_1_of_4_cannot_be_verified", ROW(f.ap.ptk = bytes(48, 1); EXPECT_EQ(-1, f.rx(f.ap.msg3()))),
     0, 0, 0, wpa_state::ASSOCIATED, "Could not verify EAPOL-Key MIC"},
    {"encrypted_key_data_without_mic_is_dropped",
     ROW(f.to_msg2(); bytes kd = f.ap.beacon_ie; bytes g = f.ap.gtk_kde(); kd.insert(kd.end(), g.begin(), g.end());
         EXPECT_EQ(-1, f.rx(f.ap.frame(KEY_INFO_KEY_TYPE | KEY_INFO_INSTALL | KEY_INFO_ACK | KEY_INFO_SECURE,
                                       f.ap.anonce, kd, true, 16)))),
     0, 1, 0, wpa_state::FOUR_WAY_HANDSHAKE, "Encrypted Key Data without MIC - dropped"},
    {"replayed_1_of_4_after_completion", ROW(f.complete(); EXPECT_EQ(-1, f.rx(f.m1))), 2, 2, 0, wpa_state::COMPLETED,
     "Replay Counter did not increase"},
    // An unauthenticated 1/4 after completion gets its 2/4, but the PTK in
    // use stays: the AP's next group message verifies with it.
    {"1_of_4_after_completion_keeps_the_ptk",
     ROW(f.complete(); f.rx(f.ap.msg1()); f.ap.gtk = bytes(16, 0x33); f.ap.gtk_idx = 2; EXPECT_EQ(1, f.rx(f.ap.group1()))),
     3, 4, 0, wpa_state::COMPLETED, "ignoring TPTK"},
    {"replayed_group_1_of_2_installs_nothing",
     ROW(f.complete(); f.ap.gtk = bytes(16, 0x33); f.ap.gtk_idx = 2; bytes g = f.ap.group1(); EXPECT_EQ(1, f.rx(g));
         EXPECT_EQ(-1, f.rx(g))),
     3, 3, 0, wpa_state::COMPLETED, "Replay Counter did not increase"},
    {"repeated_group_1_of_2_with_the_installed_gtk",
     ROW(f.complete(); EXPECT_EQ(1, f.rx(f.ap.group1())); EXPECT_TRUE(f.ap.mic_ok(f.host.sent.back().frame))), 2, 3,
     0, wpa_state::COMPLETED, "Not reinstalling already in-use GTK"},
    // A lower counter from the driver's own rekeying must not reopen the
    // window for a group message already superseded.
    {"receive_counter_never_moves_back",
     ROW(f.complete(); bytes older = f.ap.group1(); f.ap.gtk = bytes(16, 0x44); f.ap.gtk_idx = 2;
         EXPECT_EQ(1, f.rx(f.ap.group1())); const uint8_t low[8] = {0, 0, 0, 0, 0, 0, 0, 2};
         supp_set_rx_replay_counter(f.sm, low); EXPECT_EQ(-1, f.rx(older))),
     3, 3, 0, wpa_state::COMPLETED, "Replay Counter did not increase"},
};

class replay_table : public replay, public ::testing::WithParamInterface<replay_case> {};

TEST_P(replay_table, old_or_forged_frames_change_nothing) {
    const replay_case &tc = GetParam();
    begin();
    tc.act(*this);
    EXPECT_EQ(tc.installs, host.installs()) << host.all_msgs();
    EXPECT_EQ(tc.sent, host.sent.size()) << host.all_msgs();
    EXPECT_EQ(tc.deauths, host.deauths.size()) << host.all_msgs();
    EXPECT_EQ(tc.state, host.state) << wpa_state_name(host.state);
    if (tc.msg) {
        EXPECT_TRUE(host.logged(tc.msg)) << "missing: " << tc.msg << "\n" << host.all_msgs();
    }
}

INSTANTIATE_TEST_SUITE_P(station_keys, replay_table, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With management frame protection the IGTK follows the same rule: a
// group message repeating it installs only what is new, and a repeated 3/4
// with another IGTK is refused.
TEST_F(replay, igtk_is_installed_once) {
    ap.aa = AP_ADDR;
    ap.spa = STA_ADDR;
    ap.pmk = PMK_A;
    ap.sha256 = true;
    ap.beacon_ie = rsn_ie(4, 4, 6, RSN_CAP_MFPC | RSN_CAP_MFPR);
    ap.gtk = bytes(16, 0x11);
    ap.igtk = bytes(16, 0x55);
    supp_params p;
    p.key_mgmt = AKM_PSK_SHA256;
    p.mgmt_group = CIPHER_AES_128_CMAC;
    p.mfp = 2;
    sm = make_supp(host, p, PMK_A, {}, ap.beacon_ie);
    ASSERT_NE(nullptr, sm);
    complete();
    ASSERT_EQ(3u, host.installs()); // PTK, GTK, IGTK
    EXPECT_EQ(wpa_alg::igtk, host.keys[2].alg);
    EXPECT_EQ(4, host.keys[2].idx);
    EXPECT_EQ(ap.igtk, host.keys[2].key);

    ap.gtk = bytes(16, 0x22);
    ap.gtk_idx = 2;
    EXPECT_EQ(1, rx(ap.group1()));
    ASSERT_EQ(4u, host.installs());
    EXPECT_EQ(wpa_alg::ccmp, host.keys[3].alg);
    EXPECT_TRUE(host.logged("Not reinstalling already in-use IGTK"));

    ap.igtk = bytes(16, 0x66);
    EXPECT_EQ(1, rx(ap.msg3()));
    EXPECT_EQ(4u, host.installs());
    EXPECT_EQ(3u, host.sent.size()); // 2/4, 4/4, 2/2: no answer to it
    EXPECT_TRUE(host.logged("carries other group keys than installed"));
}

} // namespace
