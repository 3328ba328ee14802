// The BSS's own WPA/RSN IE and the check of a station's IE.
#include "support/key_harness.h"

namespace {

// Checks both directions of the information element code: the elements an access point writes
// about itself, compared octet by octet with hex strings, and the verdict on an element a station
// sends. A test starts from wpa2_psk_ccmp() and changes just the settings it is about. For the
// station side, an authenticator is set up first, then a key_sm for the station, and
// validate_sta_ie ties the two together; on WPA_IE_OK the negotiated choices are read back from
// that key_sm.
class own_ie : public keys_fixture {};

TEST_F(own_ie, mixed_mode_advertises_rsn_then_wpa_with_their_own_pairwise_suites) {
    authenticator_config c = wpa2_psk_ccmp();
    c.wpa = PROTO_WPA | PROTO_RSN;
    // Each element takes its pairwise suites from its own field, while wpa_group goes into both.
    // In the expected hex the RSN body is 20 octets (0x14) with pairwise 000fac04, and the WPA
    // body behind it is 22 octets (0x16) with pairwise 0050f202.
    c.wpa_pairwise = CIPHER_TKIP;
    c.rsn_pairwise = CIPHER_CCMP;
    c.wpa_group = CIPHER_TKIP;
    start(c);
    size_t len = 0;
    const uint8_t *ie = get_own_ie(h.auth, &len);
    EXPECT_EQ("30140100000fac020100000fac040100000fac020000"
              "dd160050f20101000050f20201000050f20201000050f202",
              to_hex(ie, len));
}

TEST_F(own_ie, optional_mfp_ends_with_empty_pmkid_list_and_bip) {
    authenticator_config c = wpa2_psk_ccmp();
    c.ieee80211w = 1;
    c.wmm_enabled = 1;
    start(c);
    size_t len = 0;
    // Capabilities are written low octet first, so 0x0080 + 0x000c = 0x008c shows up as 8c00. The
    // 0000 after it is a PMKID count of zero; it cannot be left out, because the group management
    // suite 000fac06 is found only by its position after that field.
    const uint8_t *ie = get_own_ie(h.auth, &len);
    // Capabilities: MFPC (bit 7) and 16 PTKSA replay counters (bits 2-3).
    EXPECT_EQ("301a0100000fac040100000fac040100000fac028c000000000fac06", to_hex(ie, len));
}

TEST_F(own_ie, writers_fail_without_suites_or_room) {
    authenticator_config c = wpa2_psk_ccmp();
    uint8_t buf[64];
    c.rsn_pairwise = 0;
    EXPECT_EQ(-1, write_rsn_ie(&c, buf, sizeof(buf), nullptr));
    // Starting again from a good configuration keeps the previous broken field from causing the
    // next failure.
    c = wpa2_psk_ccmp();
    c.wpa_key_mgmt = 0;
    EXPECT_EQ(-1, write_wpa_ie(&c, buf, sizeof(buf)));
    c = wpa2_psk_ccmp();
    c.wpa_group = CIPHER_AES_128_CMAC;
    EXPECT_EQ(-1, write_rsn_ie(&c, buf, sizeof(buf), nullptr));
    c = wpa2_psk_ccmp();
    uint8_t pmkid[16] = {};
    // The element without a PMKID would fit in 30 octets, so this fails only if the room check
    // counts the PMKID too. A buffer of exactly 40 must still be accepted.
    EXPECT_EQ(-1, write_rsn_ie(&c, buf, 30, pmkid)); // 22 + 18 does not fit
    EXPECT_EQ(40, write_rsn_ie(&c, buf, 40, pmkid));
}

// One BSS setup, one station element and the expected verdict. The akm and mfp fields are compared
// only when result is WPA_IE_OK, so refused rows just carry 0 and false.
struct ie_case {
    const char *name;
    int wpa;
    unsigned akms;
    int ieee80211w;
    bytes ie;
    int result;
    unsigned akm;
    bool mfp;
};

TEST_F(own_ie, station_ie_checks) {
    // The arguments of rsn_ie are the group, pairwise and AKM suite numbers: rsn_ie(2, 4, 2)
    // differs from the accepted row in the group cipher alone. The truncated row announces 6 body
    // octets and has 5. The sha256 row lists suite 1 before suite 5 and expects 5, so the choice
    // does not follow the station's order.
    const ie_case cases[] = {
        {"ccmp psk accepted", PROTO_RSN, AKM_PSK, 0, rsn_ie(4, 4, 2), WPA_IE_OK, AKM_PSK, false},
        {"empty ie", PROTO_RSN, AKM_PSK, 0, bytes{}, WPA_INVALID_IE, 0, false},
        {"truncated ie", PROTO_RSN, AKM_PSK, 0, hex("3006 0100 000fac"), WPA_INVALID_IE, 0, false},
        {"wpa ie to an rsn-only bss", PROTO_RSN, AKM_PSK, 0, wpa_ie(4, 4, 2), WPA_INVALID_PROTO, 0, false},
        {"group cipher differs", PROTO_RSN, AKM_PSK, 0, rsn_ie(2, 4, 2), WPA_INVALID_GROUP, 0, false},
        {"pairwise tkip only", PROTO_RSN, AKM_PSK, 0, rsn_ie(4, 2, 2), WPA_INVALID_PAIRWISE, 0, false},
        {"8021x to a psk bss", PROTO_RSN, AKM_PSK, 0, rsn_ie(4, 4, 1), WPA_INVALID_AKMP, 0, false},
        {"sha256 preferred", PROTO_RSN, AKM_IEEE8021X | AKM_IEEE8021X_SHA256, 0,
         hex("3018 0100 000fac04 0100 000fac04 0200 000fac01 000fac05 0000"), WPA_IE_OK, AKM_IEEE8021X_SHA256,
         false},
        {"mfp required, zero capabilities", PROTO_RSN, AKM_PSK, 2, rsn_ie(4, 4, 2), WPA_MGMT_FRAME_PROTECTION_VIOLATION,
         0, false},
        {"mfp required and offered", PROTO_RSN, AKM_PSK, 2, rsn_ie(4, 4, 2, RSN_CAP_MFPC), WPA_IE_OK, AKM_PSK, true},
        {"mfp optional, not offered", PROTO_RSN, AKM_PSK, 1, rsn_ie(4, 4, 2), WPA_IE_OK, AKM_PSK, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        authenticator_config c = wpa2_psk_ccmp();
        c.wpa = tc.wpa;
        c.wpa_key_mgmt = tc.akms;
        c.ieee80211w = tc.ieee80211w;
        authenticator *a = authenticator_init(AP_ADDR.data(), &c, &cb_);
        ASSERT_NE(nullptr, a);
        key_sm *sm = key_sm_init(a, STA1.data());
        EXPECT_EQ(tc.result, validate_sta_ie(a, sm, tc.ie.data(), tc.ie.size()));
        if (tc.result == WPA_IE_OK) {
            EXPECT_EQ(tc.akm, key_sm_akm(sm));
            EXPECT_EQ(CIPHER_CCMP, key_sm_pairwise(sm));
            EXPECT_EQ(tc.mfp, sta_uses_mfp(sm));
        }
        // The machine was created from this authenticator, so it is released first.
        key_sm_deinit(sm);
        authenticator_deinit(a);
    }
    // With no authenticator the call has to return before it looks at the station. The temporary
    // vector lives until the end of the full expression, which keeps data() valid during the call.
    EXPECT_EQ(WPA_NOT_ENABLED, validate_sta_ie(nullptr, nullptr, rsn_ie(4, 4, 2).data(), 22));
}

TEST_F(own_ie, mfp_required_refuses_tkip_in_the_offer) {
    authenticator_config c = wpa2_psk_ccmp();
    c.ieee80211w = 2;
    c.rsn_pairwise = CIPHER_CCMP | CIPHER_TKIP;
    start(c);
    key_sm *sm = h.add_station(STA1);
    // Capabilities 8000 mean 0x0080, so this station does offer management frame protection, and
    // it lists CCMP as well. What gets it refused is the additional TKIP suite 000fac02, even
    // though the BSS enables TKIP.
    bytes ie = hex("3018 0100 000fac04 0200 000fac04 000fac02 0100 000fac02 8000");
    EXPECT_EQ(WPA_MGMT_FRAME_PROTECTION_VIOLATION, validate_sta_ie(h.auth, sm, ie.data(), ie.size()));
}

TEST_F(own_ie, second_listed_pmkid_selects_the_cached_entry) {
    start(wpa2_psk_ccmp());
    pmksa_entry *e = pmksa_add(authenticator_pmksa(h.auth), PSK_A.data(), 32, AP_ADDR.data(), STA1.data(), 0, nullptr, AKM_PSK);
    ASSERT_NE(nullptr, e);
    // PMKID = HMAC-SHA1-128(PMK, "PMK Name" || AA || SPA), checked with OpenSSL.
    bytes in = {'P', 'M', 'K', ' ', 'N', 'a', 'm', 'e'};
    in.insert(in.end(), AP_ADDR.begin(), AP_ADDR.end());
    in.insert(in.end(), STA1.begin(), STA1.end());
    bytes expect = oracle::hmac(EVP_sha1(), PSK_A, in);
    expect.resize(16);
    EXPECT_EQ(to_hex(expect), to_hex(e->pmkid, 16));

    // The length 0x36 is 54: 20 octets up to the capabilities, 2 for the PMKID count and 2 * 16
    // for the PMKIDs appended below. The unknown one goes first, so a search that stops after one
    // PMKID would miss the entry.
    bytes ie = hex("3036 0100 000fac04 0100 000fac04 0100 000fac02 0000 0200");
    bytes unknown(16, 0x77);
    ie.insert(ie.end(), unknown.begin(), unknown.end());
    ie.insert(ie.end(), e->pmkid, e->pmkid + 16);
    ASSERT_EQ(size_t(ie[1]) + 2, ie.size());
    key_sm *sm = h.add_station(STA1);
    EXPECT_EQ(WPA_IE_OK, validate_sta_ie(h.auth, sm, ie.data(), ie.size()));
    EXPECT_EQ(e, key_sm_pmksa(sm));
    EXPECT_TRUE(h.logged("PMKID found from PMKSA cache"));

    key_sm *other = h.add_station(STA2); // same PMKID, other station: no hit
    EXPECT_EQ(WPA_IE_OK, validate_sta_ie(h.auth, other, ie.data(), ie.size()));
    EXPECT_EQ(nullptr, key_sm_pmksa(other));
}

} // namespace
