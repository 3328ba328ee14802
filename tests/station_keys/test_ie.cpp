// The station's own IE, the stored AP IEs, the status lines and the Key
// Data parser.
#include "harness.h"
#include "runtime/runtime.h"

namespace {

class ie : public station_keys_test {
public:
    supp_sm *sm = nullptr;
    void SetUp() override {
        station_keys_test::SetUp();
        const supplicant_callbacks cb = host.callbacks();
        sm = supp_sm_init(&cb);
        ASSERT_NE(nullptr, sm);
    }
    void TearDown() override {
        supp_sm_deinit(sm);
        station_keys_test::TearDown();
    }
    void suites(unsigned proto, unsigned pairwise, unsigned group, unsigned akm, unsigned mgmt = 0, int mfp = 0) {
        supp_set_param(sm, supp_param::proto, proto);
        supp_set_param(sm, supp_param::pairwise, pairwise);
        supp_set_param(sm, supp_param::group, group);
        supp_set_param(sm, supp_param::key_mgmt, akm);
        supp_set_param(sm, supp_param::mgmt_group, mgmt);
        supp_set_param(sm, supp_param::mfp, unsigned(mfp));
    }
    std::string build(size_t room) {
        bytes out(room);
        const int n = build_supp_ie(sm, {out.data(), out.size()});
        if (n < 0)
            return "fail";
        out.resize(size_t(n));
        return tohex(out);
    }
};

struct own_ie_case {
    const char *name;
    unsigned proto, pairwise, group, akm, mgmt;
    int mfp;
    size_t room;
    const char *octets; // or "fail"
};

// Expected octets as IEEE 802.11 lays the elements out (WPA: the vendor
// element of OUI 00-50-F2 type 1).
const own_ie_case own_cases[] = {
    {"wpa_psk_tkip", PROTO_WPA, CIPHER_TKIP, CIPHER_TKIP, AKM_PSK, 0, 0, 24,
     "dd160050f20101000050f20201000050f20201000050f202"},
    {"wpa_needs_24_octets", PROTO_WPA, CIPHER_TKIP, CIPHER_TKIP, AKM_PSK, 0, 0, 23, "fail"},
    {"rsn_ccmp_psk_mfp_optional", PROTO_RSN, CIPHER_CCMP, CIPHER_CCMP, AKM_PSK, 0, 1, 22,
     "30140100000fac040100000fac040100000fac028000"},
    {"rsn_mfp_required", PROTO_RSN, CIPHER_CCMP, CIPHER_CCMP, AKM_PSK_SHA256, 0, 2, 22,
     "30140100000fac040100000fac040100000fac06c000"},
    {"rsn_with_cmac_grows_to_28", PROTO_RSN, CIPHER_CCMP, CIPHER_CCMP, AKM_PSK, CIPHER_AES_128_CMAC, 1, 28,
     "301a0100000fac040100000fac040100000fac0280000000000fac06"},
    // The room check counts the management group cipher suite too.
    {"rsn_with_cmac_needs_28", PROTO_RSN, CIPHER_CCMP, CIPHER_CCMP, AKM_PSK, CIPHER_AES_128_CMAC, 1, 27, "fail"},
    {"rsn_needs_22", PROTO_RSN, CIPHER_CCMP, CIPHER_CCMP, AKM_PSK, 0, 0, 21, "fail"},
    {"rsn_tkip_group_wep104", PROTO_RSN, CIPHER_TKIP, CIPHER_WEP104, AKM_IEEE8021X, 0, 0, 22,
     "30140100000fac050100000fac020100000fac010000"},
    {"rsn_invalid_group", PROTO_RSN, CIPHER_CCMP, CIPHER_NONE, AKM_PSK, 0, 0, 64, "fail"},
    {"rsn_invalid_pairwise", PROTO_RSN, CIPHER_WEP40, CIPHER_CCMP, AKM_PSK, 0, 0, 64, "fail"},
    {"wpa_has_no_sha256_akm", PROTO_WPA, CIPHER_TKIP, CIPHER_TKIP, AKM_PSK_SHA256, 0, 0, 64, "fail"},
};

void PrintTo(const own_ie_case &c, std::ostream *os) { *os << c.name; }

class own_ie : public ie, public ::testing::WithParamInterface<own_ie_case> {};

TEST_P(own_ie, octets_and_room) {
    const own_ie_case &tc = GetParam();
    suites(tc.proto, tc.pairwise, tc.group, tc.akm, tc.mgmt, tc.mfp);
    EXPECT_EQ(tc.octets, build(tc.room));
}

INSTANTIATE_TEST_SUITE_P(station_keys, own_ie, ::testing::ValuesIn(own_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ie, own_ie_default_is_stored_once_and_parses_back) {
    rsn_ie_info info{};
    EXPECT_EQ(-1, parse_own_ie(sm, &info));
    suites(PROTO_RSN, CIPHER_CCMP, CIPHER_TKIP, AKM_PSK, CIPHER_AES_128_CMAC, 1);
    uint8_t buf[80];
    size_t len = sizeof(buf);
    ASSERT_EQ(0, set_own_ie_default(sm, buf, &len));
    EXPECT_EQ(28u, len);
    ASSERT_EQ(0, parse_own_ie(sm, &info));
    EXPECT_EQ(PROTO_RSN, info.proto);
    EXPECT_EQ(CIPHER_CCMP, info.pairwise_cipher);
    EXPECT_EQ(CIPHER_TKIP, info.group_cipher);
    EXPECT_EQ(AKM_PSK, info.key_mgmt);
    EXPECT_EQ(CIPHER_AES_128_CMAC, info.mgmt_group_cipher);
    EXPECT_EQ(RSN_CAP_MFPC, info.capabilities);

    // A stored IE (the driver's, from association info) is kept.
    suites(PROTO_WPA, CIPHER_TKIP, CIPHER_TKIP, AKM_PSK);
    len = sizeof(buf);
    ASSERT_EQ(0, set_own_ie_default(sm, buf, &len));
    EXPECT_EQ(24u, len);
    ASSERT_EQ(0, parse_own_ie(sm, &info));
    EXPECT_EQ(PROTO_RSN, info.proto);

    const bytes junk = {48, 2, 9, 9};
    ASSERT_EQ(0, set_own_ie(sm, {junk.data(), junk.size()}));
    EXPECT_EQ(-2, parse_own_ie(sm, &info));
    ASSERT_EQ(0, set_own_ie(sm, {}));
    EXPECT_EQ(-1, parse_own_ie(sm, &info));
}

TEST_F(ie, empty_ap_rsn_ie_clears_it) {
    const bytes rsn = rsn_ie(4, 4, 2);
    ASSERT_EQ(0, set_ap_rsn_ie(sm, {rsn.data(), rsn.size()}));
    FILE *f = tmpfile();
    debug_set_output(f);
    ASSERT_EQ(0, set_ap_rsn_ie(sm, {}));
    fflush(f);
    rewind(f);
    char line[200] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof(line), f));
    EXPECT_STREQ("WPA: clearing AP RSN IE\n", line);
    fclose(f);
    debug_set_output(null_out_);
}

TEST_F(ie, status_lines) {
    suites(PROTO_RSN, CIPHER_CCMP, CIPHER_TKIP, AKM_PSK);
    char buf[128];
    const int n = supp_get_status(sm, buf, sizeof(buf));
    EXPECT_STREQ("pairwise_cipher=CCMP\ngroup_cipher=TKIP\nkey_mgmt=WPA2-PSK\n", buf);
    EXPECT_EQ(int(strlen(buf)), n);
    EXPECT_EQ(0, supp_get_status(sm, buf, size_t(n))); // one short: nothing
    EXPECT_STREQ("", buf);
}

// ---------------------------------------------------------------------------
// Key Data
// ---------------------------------------------------------------------------

TEST(supp_kde, gtk_then_padding) {
    const bytes kd = unhex("dd16000fac010100" "00112233445566778899aabbccddeeff" "dd000000");
    supp_kde_set k{};
    ASSERT_EQ(0, parse_supp_kde({kd.data(), kd.size()}, &k));
    EXPECT_EQ("0100" "00112233445566778899aabbccddeeff", tohex(of(k.gtk)));
    const auto g = kde_gtk(supp_kde_common(k));
    ASSERT_TRUE(g);
    EXPECT_EQ(1, g->key_index);
    EXPECT_FALSE(g->tx);
}

TEST(supp_kde, every_slot_the_station_reads) {
    const bytes kd = unhex("30140100000fac040100000fac040100000fac020000" // RSN IE
                           "dd14000fac04" "0102030405060708090a0b0c0d0e0f10" // PMKID
                           "dd1c000fac090400" "010000000000" "00112233445566778899aabbccddeeff" // IGTK
                           "3603aabb01"                   // MDIE
                           "3805010000a000"                // Timeout Interval, reassociation deadline
                           "3805020000b000"                // Timeout Interval, key lifetime
                           "380402000000"                  // too short for a Timeout Interval: unrecognised
                           "6512" "000000000000000000000000000000000000" // Link ID
                           "6511" "0000000000000000000000000000000000"   // one short: not a Link ID
                           "7f0101" "0102" "8284" "3201" "6c"             // ext capab, rates, ext rates
                           "dd0a000fac03020000000001"     // MAC address
                           "dd06000fac080001" "dd08000fac070000012c");   // Error (too short), Lifetime
    supp_kde_set k{};
    ASSERT_EQ(0, parse_supp_kde({kd.data(), kd.size()}, &k));
    EXPECT_EQ(22u, k.rsn_ie.size());
    EXPECT_EQ("0102030405060708090a0b0c0d0e0f10", tohex(of(k.pmkid)));
    EXPECT_EQ(24u, k.igtk.size());
    EXPECT_EQ("3603aabb01", tohex(of(k.mdie)));
    EXPECT_EQ("3805010000a000", tohex(of(k.reassoc_deadline)));
    EXPECT_EQ("3805020000b000", tohex(of(k.key_lifetime)));
    EXPECT_EQ(20u, k.link_id.size());
    EXPECT_EQ("7f0101", tohex(of(k.ext_capab)));
    EXPECT_EQ("01028284", tohex(of(k.supp_rates)));
    EXPECT_EQ("32016c", tohex(of(k.ext_supp_rates)));
    EXPECT_EQ("020000000001", tohex(of(k.mac_addr)));
    EXPECT_TRUE(k.error.empty()); // its header says 6: 2 octets of data, under the 7 a KDE needs
    EXPECT_EQ(300u, kde_lifetime(supp_kde_common(k)).value_or(0));
    EXPECT_TRUE(k.gtk.empty());
    EXPECT_TRUE(k.ftie.empty());
}

TEST(supp_kde, element_past_the_end_fails) {
    const struct {
        const char *key_data;
        int result;
    } rows[] = {{"dd16000fac0101", -1}, {"30140100", -1}, {"dd0a000fac03", -1}, {"36", 0}, {"dd", 0}};
    for (const auto &r : rows) {
        supp_kde_set k{};
        const bytes kd = unhex(r.key_data);
        EXPECT_EQ(r.result, parse_supp_kde({kd.data(), kd.size()}, &k)) << r.key_data;
    }
}

} // namespace
