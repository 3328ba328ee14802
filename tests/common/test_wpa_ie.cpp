// WPA/RSN IE parsing, the message 3/4 comparison and the display names.
#include "common/common.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Tables of hand-written WPA and RSN elements are turned into octets and run through the parsers,
// and the return code and decoded fields are compared with each row's expectation. Both parse
// tables share one checker, which takes the parser as a function pointer, so a new case is one
// more row. Later tests use the same hex notation for the dispatcher and for the comparison of a
// Beacon's element with the one from message 3/4. The last tests cover display names and the
// mapping between suite selectors and bit flags. No state passes from one test to another.
struct ie_case {
    const char *what;
    std::string hex;
    // 0 for success, otherwise the negative code of the step that rejects the element. The tables
    // pin exact codes, so reordering the parser's checks can change them.
    int ret;
    // Checked only for ret == 0.
    unsigned group, pairwise, akm, caps;
    size_t num_pmkid;
    // Expected management group cipher. RSN rows that end before this field expect the CMAC
    // default, while WPA rows expect 0.
    unsigned mgmt;
};

// Runs one row through the given parser. The protocol is compared for failing rows too, so a
// parser has to set it before it rejects anything, even for an empty element.
void check(int (*parse)(const uint8_t *, size_t, rsn_ie_info *), const ie_case &c, unsigned proto) {
    // Exactly the IE's octets on the heap, so a read past it is caught.
    auto ie = unhex(c.hex);
    rsn_ie_info d;
    // An empty hex string is passed as a null pointer with length 0, so the "empty" rows also test
    // that the parser checks the length before it reads.
    int r = parse(ie.empty() ? nullptr : ie.data(), ie.size(), &d);
    EXPECT_EQ(c.ret, r) << c.what;
    EXPECT_EQ(proto, d.proto) << c.what;
    // The other fields are compared when success was both expected and returned. An unexpected
    // code has already been reported above, and comparing half-filled fields would just add noise.
    if (c.ret != 0 || r != 0)
        return;
    EXPECT_EQ(c.group, d.group_cipher) << c.what;
    EXPECT_EQ(c.pairwise, d.pairwise_cipher) << c.what;
    EXPECT_EQ(c.akm, d.key_mgmt) << c.what;
    EXPECT_EQ(c.caps, d.capabilities) << c.what;
    EXPECT_EQ(c.num_pmkid, d.num_pmkid) << c.what;
    EXPECT_EQ(c.mgmt, d.mgmt_group_cipher) << c.what;
}

// Element id 0x30, then length 0x14 = 20: version 2 octets, group suite 4, pairwise count 2 and
// suite 4, AKM count 2 and suite 4, capabilities 2. Counts and capabilities are little-endian, so
// 0c00 is expected as 0x000c.
constexpr const char *PSK = "3014 0100 000fac04 0100 000fac04 0100 000fac02 0c00";
const std::string PMKID = "0102030405060708090a0b0c0d0e0f10";

TEST(rsn_ie, parse_table) {
    const unsigned C = CIPHER_CCMP, T = CIPHER_TKIP, M = CIPHER_AES_128_CMAC;
    // Length 0x26 = 38: the 20 octets up to the capabilities, a 2-octet PMKID count and one PMKID
    // of 16 octets.
    const std::string pmk1 = std::string("3026 0100 000fac04 0100 000fac04 0100 000fac02 0000 0100") + PMKID;
    // The rows cut the element off at successive fields. Apart from the row about a wrong length
    // byte, the length octet is adjusted to match, so the parser gets as far as the field being
    // tested. One stray octet gives -5 after the group suite and -7 after the pairwise suites, but
    // is accepted after the AKM suites or the capabilities. When adding a row, recompute the
    // length: 2 + 4 + 2 + 4 + 1 = 13 = 0x0d for the stray octet after one pairwise suite.
    const ie_case cases[] = {
        {"empty", "", -1},
        {"header only", "3000", -1},
        {"version only: all defaults", "30020100", 0, C, C, AKM_IEEE8021X, 0, 0, M},
        {"version 2", "30020200", -2},
        {"length byte wrong", "30030100", -2},
        {"not element 48", "31020100", -2},
        {"group suite only", "3006 0100 000fac02", 0, T, C, AKM_IEEE8021X, 0, 0, M},
        {"CMAC as group cipher", "3006 0100 000fac06", -1},
        {"partial group suite", "3003 0100 00", -3},
        {"pairwise count 0", "3008 0100 000fac04 0000", -4},
        {"pairwise count past the end", "300c 0100 000fac04 0200 000fac04", -4},
        {"CMAC in pairwise set", "300c 0100 000fac04 0100 000fac06", -1},
        {"one octet after the group suite", "3007 0100 000fac04 00", -5},
        {"one octet after the pairwise suites", "300d 0100 000fac04 0100 000fac04 00", -7},
        {"AKM count 0", "300e 0100 000fac04 0100 000fac04 0000", -6},
        {"AKM count past the end", "3012 0100 000fac04 0100 000fac04 0200 000fac02", -6},
        {"one octet after the AKM suites: trailing, ignored",
         "3013 0100 000fac04 0100 000fac04 0100 000fac02 00", 0, C, C, AKM_PSK, 0, 0, M},
        {"PSK with capabilities", PSK, 0, C, C, AKM_PSK, 0x000c, 0, M},
        {"two pairwise, unknown AKM contributes nothing",
         "301c 0100 000fac02 0200 000fac04 000fac02 0200 000fac01 00ffff09 0000", 0, T, C | T, AKM_IEEE8021X, 0,
         0, M},
        {"SHA-256 AKMs", "3018 0100 000fac04 0100 000fac04 0200 000fac05 000fac06 8000", 0, C, C,
         AKM_IEEE8021X_SHA256 | AKM_PSK_SHA256, 0x80, 0, M},
        {"one PMKID", pmk1, 0, C, C, AKM_PSK, 0, 1, M},
        {"PMKID count 2 with one PMKID",
         std::string("3026 0100 000fac04 0100 000fac04 0100 000fac02 0000 0200") + PMKID, -9},
        {"management group CMAC", "301a 0100 000fac04 0100 000fac04 0100 000fac02 8000 0000 000fac06", 0, C, C,
         AKM_PSK, 0x80, 0, M},
        {"management group CCMP", "301a 0100 000fac04 0100 000fac04 0100 000fac02 8000 0000 000fac04", -10},
        {"trailing octet ignored", "3015 0100 000fac04 0100 000fac04 0100 000fac02 0c00 00", 0, C, C, AKM_PSK,
         0x000c, 0, M},
    };
    for (const auto &c : cases)
        check(wpa_parse_wpa_ie_rsn, c, PROTO_RSN);
}

TEST(rsn_ie, pmkid_points_into_the_ie_and_underflow_clears_count) {
    // This element is kept in a named vector because the parsed result points into it. The buffer
    // must outlive any use of the pointer.
    auto ie = unhex(std::string("3026 0100 000fac04 0100 000fac04 0100 000fac02 0000 0100") + PMKID);
    rsn_ie_info d;
    ASSERT_EQ(0, wpa_parse_wpa_ie_rsn(ie.data(), ie.size(), &d));
    // Offset 24 is the 2-octet header, the 20 octets from the version to the capabilities and the
    // 2-octet PMKID count. The parser hands out this address and not a copy.
    EXPECT_EQ(ie.data() + 24, d.pmkid);
    // The same 38-octet body now claims two PMKIDs, which would need 32 octets where 16 remain.
    auto bad = unhex(std::string("3026 0100 000fac04 0100 000fac04 0100 000fac02 0000 0200") + PMKID);
    EXPECT_EQ(-9, wpa_parse_wpa_ie_rsn(bad.data(), bad.size(), &d));
    // The result struct is reused and held a count of 1 from the first parse. A failed parse must
    // reset it, or a caller that looks at the count would walk over PMKIDs that aren't there.
    EXPECT_EQ(0u, d.num_pmkid);
}

TEST(wpa_ie, parse_table) {
    const unsigned C = CIPHER_CCMP, T = CIPHER_TKIP;
    // These elements start with 0xdd, a length and the selector 0050f201, followed by the version,
    // so 8 octets are the minimum and the 7-octet row gives -1. Absent suites default to TKIP
    // here, not CCMP as in RSN. A wrong id, selector type or version each gives -2.
    const ie_case cases[] = {
        {"empty", "", -1},
        {"shorter than the header", "dd05 0050f201 01", -1},
        {"header only: defaults", "dd06 0050f201 0100", 0, T, T, AKM_IEEE8021X, 0, 0, 0},
        {"version 2", "dd06 0050f201 0200", -2},
        {"WMM, not WPA", "dd06 0050f202 0100", -2},
        {"element 48", "3006 0050f201 0100", -2},
        {"partial group suite", "dd08 0050f201 0100 0050", -3},
        {"PSK TKIP", "dd16 0050f201 0100 0050f202 0100 0050f202 0100 0050f202", 0, T, T, AKM_PSK, 0, 0, 0},
        {"CCMP+TKIP with capabilities",
         "dd1c 0050f201 0100 0050f202 0200 0050f204 0050f202 0100 0050f202 0100", 0, T, C | T, AKM_PSK, 1, 0, 0},
        {"WPA-None AKM", "dd16 0050f201 0100 0050f202 0100 0050f202 0100 0050f200", 0, T, T, AKM_WPA_NONE, 0, 0,
         0},
        {"pairwise count 0", "dd0c 0050f201 0100 0050f202 0000", -4},
        {"one octet after the group suite", "dd0b 0050f201 0100 0050f202 00", -5},
        {"one octet after the pairwise suites", "dd11 0050f201 0100 0050f202 0100 0050f202 00", -7},
        {"AKM count past the end", "dd12 0050f201 0100 0050f202 0100 0050f202 0100", -6},
        {"one octet after the AKM suites", "dd17 0050f201 0100 0050f202 0100 0050f202 0100 0050f202 00", 0, T, T,
         AKM_PSK, 0, 0, 0},
    };
    for (const auto &c : cases)
        check(wpa_parse_wpa_ie_wpa, c, PROTO_WPA);
}

TEST(wpa_or_rsn, dispatch_on_first_octet) {
    // The first octet is 0x30 for one element and 0xdd for the other, and the protocol in the
    // result shows which parser ran.
    auto rsn = unhex(PSK), wpa = unhex("dd16 0050f201 0100 0050f202 0100 0050f202 0100 0050f202");
    rsn_ie_info d;
    EXPECT_EQ(0, parse_wpa_or_rsn_ie(rsn.data(), rsn.size(), &d));
    EXPECT_EQ(PROTO_RSN, d.proto);
    EXPECT_EQ(0, parse_wpa_or_rsn_ie(wpa.data(), wpa.size(), &d));
    EXPECT_EQ(PROTO_WPA, d.proto);
    // With length 0 there is no first octet to dispatch on, so the dispatcher must test for that
    // before it looks at the data.
    EXPECT_EQ(-1, parse_wpa_or_rsn_ie(nullptr, 0, &d));
    EXPECT_EQ(PROTO_WPA, d.proto);
}

TEST(compare_rsn_ie, capabilities_rule_and_bounds) {
    struct {
        // The order matters: ie1 is the element from the Beacon and ie2 the one from message 3/4.
        // Differing capabilities are tolerated when the Beacon's are zero, and the same pair
        // swapped gives -1.
        const char *what, *ie1, *ie2;
        int expect;
    } cases[] = {
        {"identical", PSK, PSK, 0},
        {"Beacon without capabilities", "3014 0100 000fac04 0100 000fac04 0100 000fac02 0000", PSK, 0},
        {"Beacon capabilities differ", "3014 0100 000fac04 0100 000fac04 0100 000fac02 0100", PSK, -1},
        {"msg 3/4 without capabilities", PSK, "3014 0100 000fac04 0100 000fac04 0100 000fac02 0000", -1},
        {"different pairwise", "3014 0100 000fac04 0100 000fac02 0100 000fac02 0000", PSK, -1},
        {"different lengths", "3012 0100 000fac04 0100 000fac04 0100 000fac02", PSK, -1},
        // Counts that point past the element must not be followed.
        {"pairwise count past the end", "300a 0100 000fac04 ffff 0000", "300a 0100 000fac04 ffff 0001", -1},
        {"AKM count in the last two octets", "300a 0100 000fac04 0000 0000", "300a 0100 000fac04 0000 0500", -1},
        {"AKM count past the end", "3012 0100 000fac04 0100 000fac04 ff7f 0000",
         "3012 0100 000fac04 0100 000fac04 ff7f 0001", -1},
        {"short and different", "3002 0100", "3002 0200", -1},
    };
    for (const auto &c : cases) {
        // Each vector holds exactly the element's octets. The rows with bad counts differ in their
        // last octets, so plain equality can't settle them and the suite lists have to be walked.
        // A pairwise count of ffff would mean 65535 * 4 = 262140 octets in an element with a
        // 10-octet body.
        auto a = unhex(c.ie1), b = unhex(c.ie2);
        EXPECT_EQ(c.expect, compare_rsn_ie(a.data(), a.size(), b.data(), b.size())) << c.what;
    }
    auto a = unhex(PSK);
    // A missing element on either side is a mismatch, even though the other side is well formed.
    EXPECT_EQ(-1, compare_rsn_ie(nullptr, 0, a.data(), a.size()));
    EXPECT_EQ(-1, compare_rsn_ie(a.data(), a.size(), nullptr, 0));
}

TEST(names, ciphers_and_key_management) {
    // The argument is a set of flags, but names exist for exact values. CCMP+TKIP is the one
    // combination in this table with a name; TKIP with WEP-40 and the empty set both give UNKNOWN.
    struct {
        unsigned set;
        const char *text;
    } ciphers[] = {
        {CIPHER_NONE, "NONE"},        {CIPHER_WEP40, "WEP-40"},
        {CIPHER_WEP104, "WEP-104"},   {CIPHER_TKIP, "TKIP"},
        {CIPHER_CCMP, "CCMP"},        {CIPHER_CCMP | CIPHER_TKIP, "CCMP+TKIP"},
        {CIPHER_TKIP | CIPHER_WEP40, "UNKNOWN"}, {0, "UNKNOWN"},
    };
    for (const auto &c : ciphers)
        EXPECT_STREQ(c.text, cipher_name(c.set)) << c.set;

    const unsigned both = PROTO_RSN | PROTO_WPA;
    // The protocol set picks the wording for plain 802.1X and PSK, and with no protocol bit PSK
    // falls back to "WPA-PSK". The SHA-256 names ignore the protocol: the 802.1X one stays WPA2
    // even with PROTO_WPA.
    struct {
        unsigned akm, proto;
        const char *text;
    } akms[] = {
        {AKM_IEEE8021X, both, "WPA2+WPA/IEEE 802.1X/EAP"},
        {AKM_IEEE8021X, PROTO_RSN, "WPA2/IEEE 802.1X/EAP"},
        {AKM_IEEE8021X, PROTO_WPA, "WPA/IEEE 802.1X/EAP"},
        {AKM_PSK, both, "WPA2-PSK+WPA-PSK"},
        {AKM_PSK, PROTO_RSN, "WPA2-PSK"},
        {AKM_PSK, 0, "WPA-PSK"},
        {AKM_NONE, PROTO_RSN, "NONE"},
        {AKM_IEEE8021X_NO_WPA, both, "IEEE 802.1X (no WPA)"},
        {AKM_IEEE8021X_SHA256, PROTO_WPA, "WPA2-EAP-SHA256"},
        {AKM_PSK_SHA256, PROTO_RSN, "WPA2-PSK-SHA256"},
        {AKM_PSK | AKM_IEEE8021X, PROTO_RSN, "UNKNOWN"},
        {AKM_WPA_NONE, PROTO_WPA, "UNKNOWN"},
    };
    for (const auto &c : akms)
        EXPECT_STREQ(c.text, key_mgmt_name(c.akm, c.proto)) << c.akm << "/" << c.proto;
}

TEST(selectors, round_trip) {
    // Converts each flag to its selector and back. A cipher added to one direction but not the
    // other would show up here.
    for (unsigned c : {CIPHER_NONE, CIPHER_WEP40, CIPHER_WEP104, CIPHER_TKIP, CIPHER_CCMP, CIPHER_AES_128_CMAC})
        EXPECT_EQ(c, rsn_selector_to_cipher(cipher_to_rsn_selector(c)));
    for (unsigned a : {AKM_IEEE8021X, AKM_PSK, AKM_IEEE8021X_SHA256, AKM_PSK_SHA256})
        EXPECT_EQ(a, rsn_selector_to_akm(akm_to_rsn_selector(a)));
    // The WPA list differs from the RSN one: it has WPA-None and lacks the SHA-256 AKMs.
    for (unsigned a : {AKM_WPA_NONE, AKM_IEEE8021X, AKM_PSK})
        EXPECT_EQ(a, wpa_selector_to_akm(akm_to_wpa_selector(a)));
    // Suite type 6 is CMAC under the RSN OUI but has no meaning under this one, so it must map to
    // no flag at all.
    EXPECT_EQ(0u, wpa_selector_to_cipher(suite_selector(OUI_MICROSOFT, 6)));
    // Pins the absolute layout, with the OUI in the upper three octets and the type in the lowest.
    // The round trips alone would still pass if both directions shared the same wrong layout.
    EXPECT_EQ(0x000fac04u, RSN_CIPHER_SUITE_CCMP);
}

} // namespace
