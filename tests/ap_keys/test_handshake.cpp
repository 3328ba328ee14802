// Full 4-Way and Group Key Handshakes against a station whose keys come
// from OpenSSL: both sides must agree on PTK, TK and GTK.
#include "support/key_harness.h"

namespace {

struct hs_case {
    const char *name;
    int wpa;
    unsigned akm;
    unsigned wpa_pairwise, rsn_pairwise, group;
    int ieee80211w;
    bytes sta_ie;
    bool sta_rsn;
    unsigned sta_pairwise;
    bool sha256;
    int version;      // key descriptor version expected in every frame
    size_t msg3_data; // Key Data length of 3/4 on the air
};

const hs_case cases[] = {
    {"wpa2_ccmp", PROTO_RSN, AKM_PSK, CIPHER_CCMP, CIPHER_CCMP, CIPHER_CCMP, 0, rsn_ie(4, 4, 2), true, CIPHER_CCMP,
     false, 2, 56},
    {"wpa_tkip", PROTO_WPA, AKM_PSK, CIPHER_TKIP, CIPHER_CCMP, CIPHER_TKIP, 0, wpa_ie(2, 2, 2), false, CIPHER_TKIP,
     false, 1, 24},
    {"mixed_rsn_station", PROTO_WPA | PROTO_RSN, AKM_PSK, CIPHER_TKIP, CIPHER_CCMP, CIPHER_TKIP, 0, rsn_ie(2, 4, 2),
     true, CIPHER_CCMP, false, 2, 96}, // 22 + 24 + 40, padded to 88, wrapped
    {"mixed_wpa_station", PROTO_WPA | PROTO_RSN, AKM_PSK, CIPHER_TKIP, CIPHER_CCMP, CIPHER_TKIP, 0, wpa_ie(2, 2, 2),
     false, CIPHER_TKIP, false, 1, 24},
    {"wpa2_psk_sha256", PROTO_RSN, AKM_PSK_SHA256, CIPHER_CCMP, CIPHER_CCMP, CIPHER_CCMP, 0, rsn_ie(4, 4, 6), true,
     CIPHER_CCMP, true, 3, 56},
    {"wpa2_mfp", PROTO_RSN, AKM_PSK, CIPHER_CCMP, CIPHER_CCMP, CIPHER_CCMP, 1, rsn_ie(4, 4, 2, RSN_CAP_MFPC), true,
     CIPHER_CCMP, false, 2, 96}, // 28 + 24 + 30, padded to 88, wrapped
};

void PrintTo(const hs_case &c, std::ostream *os) { *os << c.name; }

class handshake : public keys_fixture, public ::testing::WithParamInterface<hs_case> {};

TEST_P(handshake, station_and_authenticator_agree_on_every_key) {
    const hs_case &tc = GetParam();
    authenticator_config c = wpa2_psk_ccmp();
    c.wpa = tc.wpa;
    c.wpa_key_mgmt = tc.akm;
    c.wpa_pairwise = tc.wpa_pairwise;
    c.rsn_pairwise = tc.rsn_pairwise;
    c.wpa_group = tc.group;
    c.ieee80211w = tc.ieee80211w;
    h.psks = {{true, {}, PSK_A}};
    start(c);

    station s = make_station(STA1, PSK_A, tc.sta_ie, tc.sta_rsn, tc.sta_pairwise);
    s.sha256 = tc.sha256;
    key_sm *sm = join(s);
    pump({&s});

    ASSERT_EQ("", s.error);
    EXPECT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm));
    EXPECT_EQ(wpa_ptk_group_state::IDLE, key_sm_group_state(sm));
    EXPECT_EQ(1, h.authorized[to_hex(STA1)]);

    // Frames on the air: 1/4, 3/4 and, for WPA, the separate group 1/2.
    auto frames = h.sent_to(STA1);
    ASSERT_EQ(tc.sta_rsn ? 2u : 3u, frames.size());
    key_frame m1 = view(frames[0].data), m3 = view(frames[1].data);
    const uint8_t desc = tc.sta_rsn ? 2 : 254;
    const uint16_t key_len = tc.sta_pairwise == CIPHER_TKIP ? 32 : 16;
    EXPECT_EQ(desc, m1.desc);
    EXPECT_EQ(KEY_INFO_ACK | KEY_INFO_KEY_TYPE | tc.version, m1.info);
    EXPECT_EQ(key_len, m1.key_len);
    EXPECT_EQ(bytes(32, 0) == m1.nonce, false);
    const uint16_t m3_info = tc.sta_rsn ? 0x13c8 : 0x01c8;
    EXPECT_EQ(m3_info | tc.version, m3.info);
    EXPECT_EQ(tc.msg3_data, m3.data.size());
    EXPECT_EQ(m1.nonce, m3.nonce);
    EXPECT_EQ(0, frames[1].encrypt); // no pairwise key yet when 3/4 leaves

    // The station's 3/4 IEs: a WPA station sees only the WPA IE.
    size_t own_len = 0;
    const uint8_t *own = get_own_ie(h.auth, &own_len);
    bytes expect_ies(own, own + own_len);
    if (!tc.sta_rsn && (tc.wpa & PROTO_RSN))
        expect_ies.erase(expect_ies.begin(), expect_ies.begin() + 2 + expect_ies[1]);
    EXPECT_EQ(to_hex(expect_ies), to_hex(s.msg3_ies));

    // Pairwise key: installed once, equal to the station's own TK.
    auto installs = h.pairwise_installs(STA1);
    ASSERT_EQ(1u, installs.size());
    EXPECT_EQ(tc.sta_pairwise == CIPHER_TKIP ? KEY_ALG_TKIP : KEY_ALG_CCMP, installs[0].alg);
    EXPECT_EQ(0, installs[0].idx);
    EXPECT_EQ(to_hex(s.tk()), to_hex(installs[0].key));
    EXPECT_TRUE(key_sm_pairwise_set(sm));

    // Group key: what the station unwrapped is the installed current GTK.
    group_key_view g;
    ASSERT_TRUE(authenticator_group_view(h.auth, 0, &g));
    EXPECT_EQ(to_hex(g.gtk, g.gtk_len), to_hex(s.gtk));
    EXPECT_EQ(g.gn, s.gtk_idx);
    auto gi = h.group_installs();
    ASSERT_FALSE(gi.empty());
    bool found = false;
    for (const auto &k : gi)
        found = found || (k.idx == g.gn && k.key == s.gtk);
    EXPECT_TRUE(found) << "GTK given to the station was never installed";

    if (!tc.sta_rsn) {
        key_frame g1 = view(frames[2].data);
        EXPECT_EQ(g.gn, (g1.info & KEY_INFO_KEY_INDEX_MASK) >> KEY_INFO_KEY_INDEX_SHIFT);
        EXPECT_EQ(0, g1.info & KEY_INFO_KEY_TYPE);
        EXPECT_EQ(1, frames[2].encrypt);
    } else {
        EXPECT_EQ("110000000000", to_hex(bytes(m3.rsc.begin(), m3.rsc.begin() + 6)));
    }
    if (tc.ieee80211w) {
        EXPECT_EQ(g.gn_igtk, s.igtk_idx);
        EXPECT_EQ(to_hex(g.igtk, 16), to_hex(s.igtk));
        bool igtk = false;
        for (const auto &k : gi)
            igtk = igtk || (k.alg == KEY_ALG_IGTK && k.idx == g.gn_igtk && k.key == s.igtk);
        EXPECT_TRUE(igtk);
    }
    EXPECT_TRUE(h.disconnects.empty());
}

INSTANTIATE_TEST_SUITE_P(ap_keys, handshake, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

class psk_choice : public keys_fixture {};

// A per-address PSK and a wildcard: each station's handshake settles on the
// PSK whose PTK verifies its 2/4, whatever the list order.
TEST_F(psk_choice, per_address_and_wildcard_psks) {
    h.psks = {{true, {}, PSK_A}, {false, STA2, PSK_B}};
    start(wpa2_psk_ccmp());
    station s1 = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    station s2 = make_station(STA2, PSK_B, rsn_ie(4, 4, 2));
    station s3 = make_station(STA3, PSK_B, rsn_ie(4, 4, 2)); // not its address
    join(s1);
    join(s2);
    join(s3);
    pump({&s1, &s2, &s3});
    EXPECT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm_of(s1)));
    EXPECT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm_of(s2)));
    EXPECT_EQ(to_hex(s2.tk()), to_hex(h.pairwise_installs(STA2).at(0).key));
    // Its 2/4 verifies under no PSK it may use: dropped before any state change.
    EXPECT_EQ(wpa_ptk_state::PTKSTART, key_sm_ptk_state(sm_of(s3)));
    EXPECT_TRUE(h.pairwise_installs(STA3).empty());
    EXPECT_TRUE(h.logged("invalid MIC in msg 2/4 of 4-Way Handshake"));
}

TEST_F(psk_choice, no_psk_for_the_station_disconnects_it) {
    h.psks = {{false, STA2, PSK_B}};
    start(wpa2_psk_ccmp());
    station s1 = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    join(s1);
    EXPECT_TRUE(h.logged("no PSK configured for the STA"));
    ASSERT_EQ(1u, h.disconnects.size());
    EXPECT_EQ(REASON_PREV_AUTH_NOT_VALID, h.disconnects[0].second);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(1u, authenticator_get_counters(h.auth).four_way_failures);
}

} // namespace

namespace {

class events : public keys_fixture {};

TEST_F(events, auth_event_keeps_the_ptk_of_an_mfp_station_only) {
    authenticator_config c = wpa2_psk_ccmp();
    c.ieee80211w = 1;
    h.psks = {{true, {}, PSK_A}};
    start(c);
    station mfp = make_station(STA1, PSK_A, rsn_ie(4, 4, 2, RSN_CAP_MFPC));
    station plain = make_station(STA2, PSK_A, rsn_ie(4, 4, 2));
    join(mfp);
    join(plain);
    pump({&mfp, &plain});
    ASSERT_TRUE(key_sm_pairwise_set(sm_of(mfp)));
    ASSERT_TRUE(key_sm_pairwise_set(sm_of(plain)));
    h.keys.clear();
    key_sm_event(sm_of(mfp), key_sm_evt::auth);
    key_sm_event(sm_of(plain), key_sm_evt::auth);
    EXPECT_TRUE(key_sm_pairwise_set(sm_of(mfp)));
    EXPECT_FALSE(key_sm_pairwise_set(sm_of(plain)));
    ASSERT_EQ(1u, h.keys.size()); // the removal, for the station without MFP
    EXPECT_EQ(STA2, h.keys[0].addr);
    EXPECT_EQ(KEY_ALG_NONE, h.keys[0].alg);
}

// A pool without enough entropy refuses the first station's handshake once
// it has proved its PSK, and the next station starts from a fresh GMK.
TEST_F(events, first_handshake_is_refused_until_the_pool_has_entropy) {
    random_reset_state();
    unlink(marker_.c_str());
    random_set_paths("/dev/null", "/dev/null", marker_.c_str());
    h.psks = {{true, {}, PSK_A}};
    start(wpa2_psk_ccmp());
    station s1 = make_station(STA1, PSK_A, rsn_ie(4, 4, 2));
    join(s1);
    bytes r2 = s1.on_msg1(h.sent.at(0).data);
    bytes forged = r2;
    forged[4 + 77] ^= 1;
    deliver(s1, forged);
    EXPECT_TRUE(h.disconnects.empty()) << "an unproven 2/4 ended the association";
    deliver(s1, r2);
    ASSERT_EQ(1u, h.disconnects.size());
    EXPECT_EQ(1u, h.sent.size()); // no 3/4

    station s2 = make_station(STA2, PSK_A, rsn_ie(4, 4, 2));
    join(s2);
    pump({&s2});
    EXPECT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm_of(s2)));
}

} // namespace
