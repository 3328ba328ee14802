// The station's nl80211 requests as the operations send them, read back
// with libnl's parser from a scripted kernel.
#include <cerrno>

#include "drivers/nl80211_sta_cmds.h"
#include "drivers/nl80211_sta_fixture.h"

using namespace nl80211;
using namespace nl80211_test;

namespace {

// Both addresses are unicast (the lowest bit of the first octet is clear) and differ only in the
// fifth octet, so a comparison fails when one stands where the other belongs.
const uint8_t AP[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t OTHER[6] = {0x02, 0x00, 0x00, 0x00, 0x07, 0x00};
const uint8_t SSID[] = {'c', 'o', 'r', 'v', 'a', 'n', 'e'};

// Entries of a nested list in order.
std::vector<blob> entries(const blob &nest) {
    // The number an entry must carry follows from how many are stored already: with two in v the
    // next has to be of type 3. A mismatch is reported without ending the walk, so the caller
    // still gets the whole list.
    std::vector<blob> v;
    for (auto &[type, data] : decode_nest(nest)) {
        EXPECT_EQ(type, int(v.size()) + 1) << "entries are numbered from 1";
        v.push_back(data);
    }
    return v;
}

class nl80211_sta_requests : public sta_fixture {
protected:
    assoc_params infra() {
        // Value-initialised, so what is not set below is zero or null: no WPA element, no previous
        // BSSID, no WEP keys. The pointers lead to namespace-scope arrays, so the returned copy
        // stays valid after the call.
        assoc_params p{};
        p.bssid = AP;
        p.ssid = SSID;
        p.ssid_len = sizeof(SSID);
        p.freq = 2437;
        p.mode = assoc_mode::infra;
        p.auth_alg = AUTH_ALG_OPEN_SYSTEM;
        p.key_mgmt_suite = assoc_key_mgmt::none;
        // Zero is a usable key index, so "no WEP transmit key" needs -1; the zero from the
        // initialisation would name key 0.
        p.wep_tx_keyidx = -1;
        return p;
    }
};

} // namespace

TEST_F(nl80211_sta_requests, scan_carries_at_most_the_ssids_the_driver_takes) {
    const uint8_t ies[] = {0xdd, 0x01, 0x00};
    // Zero ends the list, as no count is passed along with it, so two frequencies are expected in
    // the request.
    const int freqs[] = {2412, 2437, 0};
    scan_params p{};
    for (int i = 0; i < 6; i++)
        p.ssids[i] = {SSID, size_t(i)}; // lengths 0 (wildcard) to 5
    p.num_ssids = 6;
    p.extra_ies = ies;
    p.extra_ies_len = sizeof(ies);
    p.freqs = freqs;
    struct row {
        const char *name;
        bool known;
        int max;
        size_t sent; // 0: no SCAN_SSIDS at all
    } rows[] = {{"driver takes 4", true, 4, 4},
                {"driver takes 16", true, 16, 6},
                {"driver takes none", true, 0, 0},
                {"capabilities not known yet", false, 0, 6}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Requests pile up in the scripted kernel; without this, requests[0] would still be that
        // of the first row.
        kernel.requests.clear();
        // While has_capability is false the maximum is not applied: the last row has a maximum of
        // 0 yet expects all six SSIDs, whereas a known maximum of 0 leaves the attribute out.
        drv.has_capability = r.known;
        drv.capa.max_scan_ssids = r.max;
        ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p), 0);
        ASSERT_EQ(kernel.requests.size(), 1u);
        const decoded &d = kernel.requests[0];
        EXPECT_EQ(d.cmd, NL80211_CMD_TRIGGER_SCAN);
        EXPECT_EQ(d.u32(NL80211_ATTR_IFINDEX), 5u);
        if (!r.sent) {
            EXPECT_FALSE(d.has(NL80211_ATTR_SCAN_SSIDS));
        } else {
            auto s = entries(d.at(NL80211_ATTR_SCAN_SSIDS));
            ASSERT_EQ(s.size(), r.sent);
            // Entry i holds the first i octets: entry 0 is the empty wildcard and entry 3 is
            // "cor". With a limit of 4 the first four are kept, in order.
            for (size_t i = 0; i < s.size(); i++)
                EXPECT_EQ(s[i], blob(SSID, SSID + i));
        }
        EXPECT_EQ(d.at(NL80211_ATTR_IE), blob(ies, ies + 3));
        auto f = entries(d.at(NL80211_ATTR_SCAN_FREQUENCIES));
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[1], u32s({2437}));
        EXPECT_FALSE(d.has(NL80211_ATTR_TX_NO_CCK_RATE));
    }

    kernel.requests.clear();
    scan_params p2p{};
    p2p.p2p_probe = 1;
    ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p2p), 0);
    const decoded &d = kernel.requests.at(0);
    EXPECT_TRUE(d.has(NL80211_ATTR_TX_NO_CCK_RATE));
    // With p2p_probe set the request forbids CCK rates and lists its own rates for the 2.4 GHz
    // band. nl80211 counts them in units of 500 kbit/s, so 12 to 108 means 6 to 54 Mbit/s.
    EXPECT_EQ(decode_nest(d.at(NL80211_ATTR_SCAN_SUPP_RATES)).at(NL80211_BAND_2GHZ),
              blob({12, 18, 24, 36, 48, 72, 96, 108}));
    EXPECT_FALSE(d.has(NL80211_ATTR_SCAN_SSIDS) || d.has(NL80211_ATTR_SCAN_FREQUENCIES));
}

TEST_F(nl80211_sta_requests, scheduled_scan_matches_the_filter_ssids) {
    // Heap memory, because sched_scan takes the array over and the test has no free() of its own;
    // calloc also zeroes the octets behind each short name.
    auto *filter = static_cast<scan_filter_ssid *>(calloc(2, sizeof(scan_filter_ssid)));
    std::memcpy(filter[0].ssid, "ab", 2);
    filter[0].ssid_len = 2;
    std::memcpy(filter[1].ssid, "xyz", 3);
    filter[1].ssid_len = 3;
    scan_params p{};
    p.ssids[0] = {SSID, 7};
    p.ssids[1] = {SSID, 3};
    p.num_ssids = 2;
    p.filter_ssids = filter; // the driver owns it from here on
    p.num_filter_ssids = 2;
    // The limit cuts the SSIDs to probe for from two to one; the two filter SSIDs are not cut by
    // it and become one match set each.
    drv.capa.max_sched_scan_ssids = 1;
    ASSERT_EQ(nl80211_driver_ops.sched_scan(priv(), &p, 3000), 0);
    const decoded &d = kernel.requests.at(0);
    EXPECT_EQ(d.cmd, NL80211_CMD_START_SCHED_SCAN);
    EXPECT_EQ(d.u32(NL80211_ATTR_SCHED_SCAN_INTERVAL), 3000u);
    auto m = entries(d.at(NL80211_ATTR_SCHED_SCAN_MATCH));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(decode_nest(m[0]).at(NL80211_SCHED_SCAN_MATCH_ATTR_SSID), blob({'a', 'b'}));
    EXPECT_EQ(decode_nest(m[1]).at(NL80211_SCHED_SCAN_MATCH_ATTR_SSID), blob({'x', 'y', 'z'}));
    EXPECT_EQ(entries(d.at(NL80211_ATTR_SCAN_SSIDS)).size(), 1u) << "the driver takes one SSID";
    // The same address shows that the driver keeps the caller's array itself rather than a copy.
    EXPECT_EQ(drv.filter_ssids, filter);

    kernel.answer = [](const decoded &, std::vector<blob> &) { return -ENOENT; };
    EXPECT_EQ(nl80211_driver_ops.stop_sched_scan(priv()), -ENOENT);
    EXPECT_EQ(kernel.requests.back().cmd, NL80211_CMD_STOP_SCHED_SCAN);
}

TEST_F(nl80211_sta_requests, authenticate_and_its_retry_after_forced_deauthentication) {
    const uint8_t wep[5] = {1, 2, 3, 4, 5};
    const uint8_t ie[] = {0xdd, 0x00};
    auth_params a{};
    a.freq = 2437;
    a.bssid = AP;
    a.ssid = SSID;
    a.ssid_len = sizeof(SSID);
    a.ie = ie;
    a.ie_len = 2;
    a.auth_alg = AUTH_ALG_SHARED_KEY;
    a.wep_key[1] = wep;
    a.wep_key_len[1] = 5;
    a.wep_tx_keyidx = 1;
    // Left-overs of an earlier connection: the call must clear the flag and zero auth_bssid, and
    // OTHER makes a missed reset visible.
    drv.associated = true;
    std::memcpy(drv.auth_bssid, OTHER, 6);
    // The kernel still holds an authentication once.
    int auths = 0;
    // The && keeps the counter from moving on NEW_KEY, SET_KEY and DEAUTHENTICATE. The first
    // AUTHENTICATE sees 0 and gets -EALREADY, the second sees 1 and succeeds.
    kernel.answer = [&](const decoded &d, std::vector<blob> &) {
        return d.cmd == NL80211_CMD_AUTHENTICATE && auths++ == 0 ? -EALREADY : 0;
    };
    ASSERT_EQ(nl80211_driver_ops.authenticate(priv(), &a), 0);
    EXPECT_FALSE(drv.associated);
    EXPECT_EQ(blob(drv.auth_bssid, drv.auth_bssid + 6), blob(6, 0));
    // The WEP key goes in first (NEW_KEY, SET_KEY default), then the request,
    // the forced deauthentication and the request once more.
    EXPECT_EQ(kernel.cmds(), std::vector<uint8_t>({NL80211_CMD_NEW_KEY, NL80211_CMD_SET_KEY, NL80211_CMD_AUTHENTICATE,
                                                   NL80211_CMD_DEAUTHENTICATE, NL80211_CMD_AUTHENTICATE}));
    const decoded &d = kernel.requests[2];
    EXPECT_EQ(d.at(NL80211_ATTR_MAC), blob(AP, AP + 6));
    EXPECT_EQ(d.u32(NL80211_ATTR_WIPHY_FREQ), 2437u);
    EXPECT_EQ(d.at(NL80211_ATTR_SSID), blob(SSID, SSID + 7));
    EXPECT_EQ(d.at(NL80211_ATTR_IE), blob(ie, ie + 2));
    EXPECT_EQ(d.u32(NL80211_ATTR_AUTH_TYPE), uint32_t(NL80211_AUTHTYPE_SHARED_KEY));
    EXPECT_FALSE(d.has(NL80211_ATTR_LOCAL_STATE_CHANGE));
    // The WEP key also travels inside the authentication request, with its index 1 and the default
    // mark. Its 5 octets select suite 0x000fac01, WEP-40.
    auto key = decode_nest(d.at(NL80211_ATTR_KEY));
    EXPECT_TRUE(key.count(NL80211_KEY_DEFAULT));
    EXPECT_EQ(key.at(NL80211_KEY_IDX), blob({1}));
    EXPECT_EQ(key.at(NL80211_KEY_CIPHER), u32s({0x000fac01}));
    EXPECT_EQ(key.at(NL80211_KEY_DATA), blob(wep, wep + 5));
    const decoded &deauth = kernel.requests[3];
    EXPECT_EQ(deauth.u16(NL80211_ATTR_REASON_CODE), 2);
    EXPECT_EQ(deauth.at(NL80211_ATTR_MAC), blob(AP, AP + 6));

    // Only once, and never for a local-state-only request.
    for (bool local : {false, true}) {
        kernel.requests.clear();
        // Now each AUTHENTICATE fails, so the call sends request, deauthentication and second
        // request, three in all, and then gives -EALREADY back. A local-state request stops after
        // the first.
        kernel.answer = [](const decoded &q, std::vector<blob> &) {
            return q.cmd == NL80211_CMD_AUTHENTICATE ? -EALREADY : 0;
        };
        a.local_state_change = local;
        // Without a key no key requests are sent, so requests[0] below is the AUTHENTICATE itself
        // and the counts hold.
        a.wep_key[1] = nullptr;
        EXPECT_EQ(nl80211_driver_ops.authenticate(priv(), &a), -EALREADY);
        EXPECT_EQ(kernel.requests.size(), local ? 1u : 3u);
        EXPECT_EQ(kernel.requests[0].has(NL80211_ATTR_LOCAL_STATE_CHANGE), local);
    }

    // When several algorithms are allowed one is picked: open goes before shared key, and LEAP
    // before FT. With none there is nothing to ask for, so the call answers -1 and the kernel sees
    // no request.
    struct row {
        unsigned algs;
        int type; // -1: refused without a request
    } rows[] = {{AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY, NL80211_AUTHTYPE_OPEN_SYSTEM},
                {AUTH_ALG_LEAP | AUTH_ALG_FT, NL80211_AUTHTYPE_NETWORK_EAP},
                {AUTH_ALG_FT, NL80211_AUTHTYPE_FT},
                {0, -1}};
    // With no script installed the kernel accepts the requests, as the expected 0 below needs.
    kernel.answer = nullptr;
    a.local_state_change = 0;
    for (const row &r : rows) {
        kernel.requests.clear();
        a.auth_alg = r.algs;
        EXPECT_EQ(nl80211_driver_ops.authenticate(priv(), &a), r.type < 0 ? -1 : 0) << r.algs;
        if (r.type >= 0)
            EXPECT_EQ(kernel.requests.at(0).u32(NL80211_ATTR_AUTH_TYPE), uint32_t(r.type));
        else
            EXPECT_TRUE(kernel.requests.empty());
    }
}

TEST_F(nl80211_sta_requests, associate_with_own_sme) {
    const uint8_t rsn[] = {0x30, 0x02, 0x01, 0x00};
    assoc_params p = infra();
    p.wpa_ie = rsn;
    p.wpa_ie_len = sizeof(rsn);
    p.pairwise_suite = assoc_cipher::ccmp;
    // CCMP for the pairwise and TKIP for the group suite, so that swapped attributes would fail
    // the comparisons below.
    p.group_suite = assoc_cipher::tkip;
    p.mgmt_frame_protection = mfp_mode::required;
    p.prev_bssid = OTHER;
    // An accepted request is just the start of an association, so the flag set here has to be down
    // afterwards, while frequency and SSID are already stored.
    drv.associated = true;
    ASSERT_EQ(nl80211_driver_ops.associate(priv(), &p), 0);
    EXPECT_FALSE(drv.associated);
    EXPECT_EQ(drv.assoc_freq, 2437);
    EXPECT_EQ(blob(drv.ssid, drv.ssid + drv.ssid_len), blob(SSID, SSID + 7));
    const decoded &d = kernel.requests.at(0);
    EXPECT_EQ(d.cmd, NL80211_CMD_ASSOCIATE);
    EXPECT_EQ(d.at(NL80211_ATTR_MAC), blob(AP, AP + 6));
    EXPECT_EQ(d.at(NL80211_ATTR_SSID), blob(SSID, SSID + 7));
    EXPECT_EQ(d.u32(NL80211_ATTR_WIPHY_FREQ), 2437u);
    EXPECT_EQ(d.at(NL80211_ATTR_IE), blob(rsn, rsn + 4));
    EXPECT_EQ(d.u32(NL80211_ATTR_CIPHER_SUITES_PAIRWISE), 0x000fac04u);
    EXPECT_EQ(d.u32(NL80211_ATTR_CIPHER_SUITE_GROUP), 0x000fac02u);
    EXPECT_EQ(d.u32(NL80211_ATTR_USE_MFP), uint32_t(NL80211_MFP_REQUIRED));
    EXPECT_TRUE(d.has(NL80211_ATTR_CONTROL_PORT));
    EXPECT_EQ(d.at(NL80211_ATTR_PREV_BSSID), blob(OTHER, OTHER + 6));

    // Cipher values to suites; none is left out, values past WEP104 are TKIP.
    struct row {
        int cipher;
        uint32_t suite;
    } rows[] = {{0, 0}, {1, 0x000fac01}, {2, 0x000fac02}, {3, 0x000fac04}, {4, 0x000fac05}, {7, 0x000fac02}};
    for (const row &r : rows) {
        kernel.requests.clear();
        // Starting afresh drops the management frame protection and the previous BSSID set above;
        // the check at the end of the loop relies on that.
        p = infra();
        p.pairwise_suite = p.group_suite = assoc_cipher(r.cipher);
        ASSERT_EQ(nl80211_driver_ops.associate(priv(), &p), 0);
        const decoded &q = kernel.requests.at(0);
        EXPECT_EQ(q.has(NL80211_ATTR_CIPHER_SUITES_PAIRWISE), r.suite != 0) << r.cipher;
        if (r.suite) {
            EXPECT_EQ(q.u32(NL80211_ATTR_CIPHER_SUITES_PAIRWISE), r.suite) << r.cipher;
            EXPECT_EQ(q.u32(NL80211_ATTR_CIPHER_SUITE_GROUP), r.suite) << r.cipher;
        }
        EXPECT_FALSE(q.has(NL80211_ATTR_USE_MFP) || q.has(NL80211_ATTR_PREV_BSSID));
    }

    // A failed request is followed by a scan dump for the log.
    kernel.requests.clear();
    // ASSOCIATE alone fails and the dumps succeed: their 0 must not replace the -EBUSY that the
    // caller gets.
    kernel.answer = [](const decoded &q, std::vector<blob> &) { return q.cmd == NL80211_CMD_ASSOCIATE ? -EBUSY : 0; };
    EXPECT_EQ(nl80211_driver_ops.associate(priv(), &p), -EBUSY);
    EXPECT_EQ(kernel.cmds(), std::vector<uint8_t>({NL80211_CMD_ASSOCIATE, NL80211_CMD_GET_SCAN, NL80211_CMD_GET_SURVEY}));
}

// An SSID longer than 32 octets is refused before anything reaches the
// kernel, on either SME path (and for an IBSS).
TEST_F(nl80211_sta_requests, ssid_longer_than_32_octets_is_refused) {
    // One octet over the limit. The same buffer serves both lengths, so ssid_len alone decides
    // between 32 accepted and 33 refused.
    uint8_t long_ssid[33];
    std::memset(long_ssid, 'x', sizeof(long_ssid));
    struct row {
        const char *name;
        bool own_sme;
        assoc_mode mode;
        uint8_t cmd;
    } rows[] = {{"ASSOCIATE", true, assoc_mode::infra, NL80211_CMD_ASSOCIATE},
                {"CONNECT", false, assoc_mode::infra, NL80211_CMD_CONNECT},
                {"JOIN_IBSS", true, assoc_mode::ibss, NL80211_CMD_JOIN_IBSS}};
    for (const row &r : rows) {
        for (size_t len : {size_t(32), size_t(33)}) {
            SCOPED_TRACE(std::string(r.name) + " " + std::to_string(len));
            kernel.requests.clear();
            drv.capa.flags = r.own_sme ? uint32_t(DRV_FLAG_SME) : 0u;
            assoc_params p = infra();
            p.mode = r.mode;
            p.ssid = long_ssid;
            p.ssid_len = len;
            int rc = nl80211_driver_ops.associate(priv(), &p);
            // Searched for by command, not by position: CONNECT, for one, has a SET_INTERFACE
            // request before it.
            bool sent = false;
            for (const auto &q : kernel.requests)
                sent |= q.cmd == r.cmd;
            EXPECT_EQ(rc, len > 32 ? -1 : 0);
            EXPECT_EQ(sent, len <= 32);
            // Whether the call succeeds or not, a length of 33 must not be left in the driver
            // state, since later readers of drv.ssid go by it.
            EXPECT_LE(drv.ssid_len, 32u);
            // The builders refuse it as well.
            EXPECT_EQ(bool(build_connect(FAM, 5, p)), len <= 32);
            EXPECT_EQ(bool(build_associate(FAM, 5, p)), len <= 32);
            EXPECT_EQ(bool(build_join_ibss(FAM, 5, p)), len <= 32);
        }
    }
}

TEST_F(nl80211_sta_requests, connect_through_the_drivers_sme) {
    // Clearing DRV_FLAG_SME hands authentication and association to the driver: associate() then
    // sends a CONNECT instead of an ASSOCIATE.
    drv.capa.flags = 0;
    const uint8_t wep40[5] = {1, 2, 3, 4, 5}, wep104[13] = {9};
    // -1 marks an absent attribute where 0 is a real value, as with authentication type 0 in the
    // open row; for the AKM suite 0 is free to mean absent.
    struct row {
        const char *name;
        unsigned algs;
        unsigned proto;
        assoc_cipher pairwise;
        assoc_key_mgmt km;
        bool wep;
        int auth_type;   // -1 absent
        int versions;    // -1 absent
        uint32_t akm;    // 0 absent
        bool privacy;
    } rows[] = {
        {"open", AUTH_ALG_OPEN_SYSTEM, 0, assoc_cipher::none, assoc_key_mgmt::none, false, 0, -1, 0, false},
        {"WPA2-PSK, driver picks the algorithm", AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY, DRV_WPA_VERSION_RSN,
         assoc_cipher::ccmp, assoc_key_mgmt::psk, false, -1, 2, 0x000fac02, true},
        {"WPA-EAP", AUTH_ALG_OPEN_SYSTEM, DRV_WPA_VERSION_WPA | 4, assoc_cipher::tkip, assoc_key_mgmt::ieee8021x,
         false, 0, 1, 0x000fac01, true},
        {"static WEP, shared key", AUTH_ALG_SHARED_KEY, 0, assoc_cipher::wep40, assoc_key_mgmt::none, true, 1, -1, 0,
         true},
    };
    // In the WPA-EAP row the protocol has the value 4 added to DRV_WPA_VERSION_WPA; the expected
    // versions value is 1, so the extra bit must not reach the kernel.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        kernel.requests.clear();
        assoc_params p = infra();
        p.auth_alg = r.algs;
        p.wpa_proto = r.proto;
        p.pairwise_suite = r.pairwise;
        p.key_mgmt_suite = r.km;
        if (r.wep) {
            p.wep_key[0] = wep40;
            p.wep_key_len[0] = 5;
            // Two keys with a gap between them: index 0 has 5 octets and index 2 has 13. The row
            // names WEP40 as its suite, yet each key's cipher follows from its own length.
            p.wep_key[2] = wep104;
            p.wep_key_len[2] = 13;
            p.wep_tx_keyidx = 2;
        }
        ASSERT_EQ(nl80211_driver_ops.associate(priv(), &p), 0);
        ASSERT_EQ(kernel.cmds(), std::vector<uint8_t>({NL80211_CMD_SET_INTERFACE, NL80211_CMD_CONNECT}));
        EXPECT_EQ(kernel.requests[0].u32(NL80211_ATTR_IFTYPE), uint32_t(NL80211_IFTYPE_STATION));
        const decoded &d = kernel.requests[1];
        EXPECT_EQ(d.at(NL80211_ATTR_SSID), blob(SSID, SSID + 7));
        EXPECT_EQ(d.at(NL80211_ATTR_MAC), blob(AP, AP + 6));
        EXPECT_EQ(d.u32(NL80211_ATTR_WIPHY_FREQ), 2437u);
        // With both open and shared key allowed no type is sent, which leaves the choice to the
        // driver; a single algorithm is sent as it is.
        EXPECT_EQ(d.has(NL80211_ATTR_AUTH_TYPE) ? int(d.u32(NL80211_ATTR_AUTH_TYPE)) : -1, r.auth_type);
        EXPECT_EQ(d.has(NL80211_ATTR_WPA_VERSIONS) ? int(d.u32(NL80211_ATTR_WPA_VERSIONS)) : -1, r.versions);
        EXPECT_EQ(d.has(NL80211_ATTR_AKM_SUITES) ? d.u32(NL80211_ATTR_AKM_SUITES) : 0u, r.akm);
        EXPECT_EQ(d.has(NL80211_ATTR_PRIVACY), r.privacy);
        // The kernel refuses a key list without a default key: none at all
        // unless WEP keys are given.
        EXPECT_EQ(d.has(NL80211_ATTR_KEYS), r.wep);
        if (r.wep) {
            // The keys are listed under their own index, 0 and 2 here, not numbered from 1, so
            // entries() would not fit.
            auto keys = decode_nest(d.at(NL80211_ATTR_KEYS));
            ASSERT_EQ(keys.size(), 2u);
            auto k0 = decode_nest(keys.at(0)), k2 = decode_nest(keys.at(2));
            EXPECT_EQ(k0.at(NL80211_KEY_CIPHER), u32s({0x000fac01}));
            EXPECT_EQ(k2.at(NL80211_KEY_CIPHER), u32s({0x000fac05}));
            EXPECT_EQ(k2.at(NL80211_KEY_DATA), blob(wep104, wep104 + 13));
            EXPECT_EQ(k2.at(NL80211_KEY_IDX), blob({2}));
            // wep_tx_keyidx is 2, so key 2 carries the default mark and key 0 does not.
            EXPECT_FALSE(k0.count(NL80211_KEY_DEFAULT));
            EXPECT_TRUE(k2.count(NL80211_KEY_DEFAULT));
        }
    }
}

// Unlike authenticate(), the call does not repeat its request: it ends with a DISCONNECT for the
// old connection and gives -EALREADY to the caller.
TEST_F(nl80211_sta_requests, connect_already_connected_drops_the_old_connection) {
    drv.capa.flags = 0;
    kernel.answer = [](const decoded &d, std::vector<blob> &) { return d.cmd == NL80211_CMD_CONNECT ? -EALREADY : 0; };
    assoc_params p = infra();
    EXPECT_EQ(nl80211_driver_ops.associate(priv(), &p), -EALREADY);
    ASSERT_EQ(kernel.requests.back().cmd, NL80211_CMD_DISCONNECT);
    EXPECT_EQ(kernel.requests.back().u16(NL80211_ATTR_REASON_CODE), 2);
    EXPECT_EQ(kernel.requests.back().at(NL80211_ATTR_MAC), blob(AP, AP + 6));
}

TEST_F(nl80211_sta_requests, leaving_by_the_sme_in_use) {
    struct row {
        const char *name;
        bool own_sme;
        uint32_t mode;
        bool deauth;
        uint8_t cmd;
    } rows[] = {{"driver SME, deauthenticate", false, NL80211_IFTYPE_STATION, true, NL80211_CMD_DISCONNECT},
                {"driver SME, disassociate", false, NL80211_IFTYPE_STATION, false, NL80211_CMD_DISCONNECT},
                {"own SME, deauthenticate", true, NL80211_IFTYPE_STATION, true, NL80211_CMD_DEAUTHENTICATE},
                {"own SME, disassociate", true, NL80211_IFTYPE_STATION, false, NL80211_CMD_DISASSOCIATE},
                {"own SME, IBSS", true, NL80211_IFTYPE_ADHOC, true, NL80211_CMD_LEAVE_IBSS}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        kernel.requests.clear();
        drv.capa.flags = r.own_sme ? uint32_t(DRV_FLAG_SME) : 0u;
        drv.nlmode = r.mode;
        // Set again for each row, because the call before has cleared it.
        drv.associated = true;
        // The reasons differ, 3 and 8, so the reason code also shows which operation built the
        // request; DISCONNECT carries it through in both cases.
        int rc = r.deauth ? nl80211_driver_ops.deauthenticate(priv(), AP, 3)
                          : nl80211_driver_ops.disassociate(priv(), AP, 8);
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(drv.associated);
        ASSERT_EQ(kernel.requests.size(), 1u);
        const decoded &d = kernel.requests[0];
        EXPECT_EQ(d.cmd, r.cmd);
        if (r.cmd != NL80211_CMD_LEAVE_IBSS) {
            EXPECT_EQ(d.u16(NL80211_ATTR_REASON_CODE), r.deauth ? 3 : 8);
            EXPECT_EQ(d.at(NL80211_ATTR_MAC), blob(AP, AP + 6));
            EXPECT_FALSE(d.has(NL80211_ATTR_LOCAL_STATE_CHANGE));
        }
    }
}

TEST_F(nl80211_sta_requests, port_pmksa_rekey_and_signal_monitor) {
    // set_supp_port() gets no address: the station named in the request is the driver's current
    // BSSID.
    std::memcpy(drv.bssid, AP, 6);
    for (int on : {1, 0}) {
        kernel.requests.clear();
        ASSERT_EQ(nl80211_driver_ops.set_supp_port(priv(), on), 0);
        const decoded &d = kernel.requests.at(0);
        EXPECT_EQ(d.cmd, NL80211_CMD_SET_STATION);
        EXPECT_EQ(d.at(NL80211_ATTR_MAC), blob(AP, AP + 6));
        // The constant is a bit number, so the mask is 1 shifted by it. The attribute holds the
        // mask, then the values: {auth, auth} opens the port and {auth, 0} closes it, touching no
        // other flag.
        uint32_t auth = 1u << NL80211_STA_FLAG_AUTHORIZED;
        EXPECT_EQ(d.at(NL80211_ATTR_STA_FLAGS2), u32s({auth, on ? auth : 0u}));
    }

    uint8_t pmkid[16];
    for (int i = 0; i < 16; i++)
        pmkid[i] = uint8_t(0xa0 + i);
    kernel.requests.clear();
    nl80211_driver_ops.add_pmkid(priv(), AP, pmkid);
    nl80211_driver_ops.remove_pmkid(priv(), AP, pmkid);
    nl80211_driver_ops.flush_pmkid(priv());
    EXPECT_EQ(kernel.cmds(), std::vector<uint8_t>({NL80211_CMD_SET_PMKSA, NL80211_CMD_DEL_PMKSA, NL80211_CMD_FLUSH_PMKSA}));
    for (int i : {0, 1}) {
        EXPECT_EQ(kernel.requests[i].at(NL80211_ATTR_PMKID), blob(pmkid, pmkid + 16));
        EXPECT_EQ(kernel.requests[i].at(NL80211_ATTR_MAC), blob(AP, AP + 6));
    }
    EXPECT_FALSE(kernel.requests[2].has(NL80211_ATTR_PMKID) || kernel.requests[2].has(NL80211_ATTR_MAC));

    uint8_t kek[16], kck[16], ctr[8];
    std::memset(kek, 0x11, 16);
    std::memset(kck, 0x22, 16);
    std::memset(ctr, 0x33, 8);
    kernel.requests.clear();
    // The kernel refuses, yet the request is recorded all the same, so its contents can be
    // checked. The script stays in place for the first signal_monitor() call.
    kernel.answer = [](const decoded &, std::vector<blob> &) { return -EOPNOTSUPP; };
    nl80211_driver_ops.set_rekey_info(priv(), kek, kck, ctr);
    auto rekey = decode_nest(kernel.requests.at(0).at(NL80211_ATTR_REKEY_DATA));
    EXPECT_EQ(rekey.at(NL80211_REKEY_DATA_KEK), blob(kek, kek + 16));
    EXPECT_EQ(rekey.at(NL80211_REKEY_DATA_KCK), blob(kck, kck + 16));
    EXPECT_EQ(rekey.at(NL80211_REKEY_DATA_REPLAY_CTR), blob(ctr, ctr + 8));

    // Here -EOPNOTSUPP comes out as a plain -1, unlike stop_sched_scan(), which passes the
    // kernel's error on.
    EXPECT_EQ(nl80211_driver_ops.signal_monitor(priv(), -70, 4), -1);
    kernel.answer = nullptr;
    EXPECT_EQ(nl80211_driver_ops.signal_monitor(priv(), -70, 4), 0);
    auto cqm = decode_nest(kernel.requests.back().at(NL80211_ATTR_CQM));
    // The threshold is signed but travels as 32 raw bits: -70 is 0xffffffba.
    EXPECT_EQ(cqm.at(NL80211_ATTR_CQM_RSSI_THOLD), u32s({uint32_t(-70)}));
    EXPECT_EQ(cqm.at(NL80211_ATTR_CQM_RSSI_HYST), u32s({4}));
}

TEST_F(nl80211_sta_requests, ft_request_action_frame) {
    const uint8_t own[6] = {0x02, 0, 0, 0, 1, 0};
    const uint8_t ies[] = {0x36, 0x03, 1, 2, 3};
    std::memcpy(drv.first_bss.addr, own, 6);
    std::memcpy(drv.bssid, AP, 6);
    drv.assoc_freq = 2437;
    EXPECT_EQ(nl80211_driver_ops.send_ft_action(priv(), 2, OTHER, bytes(ies)), -1);
    EXPECT_TRUE(kernel.requests.empty());
    ASSERT_EQ(nl80211_driver_ops.send_ft_action(priv(), 1, OTHER, bytes(ies)), 0);
    const decoded &d = kernel.requests.at(0);
    EXPECT_EQ(d.cmd, NL80211_CMD_FRAME);
    EXPECT_EQ(d.u32(NL80211_ATTR_WIPHY_FREQ), 2437u);
    blob f = d.at(NL80211_ATTR_FRAME);
    // 24 octets of management header, then 14 of category, action and two addresses, then the 5
    // octets of ies: 43 in all.
    ASSERT_EQ(f.size(), 24u + 14 + sizeof(ies));
    // Octets 4 to 9 are the receiver address: the current AP, while the target, OTHER, is expected
    // in the body.
    EXPECT_EQ(blob(f.begin() + 4, f.begin() + 10), blob(AP, AP + 6));
    blob body(f.begin() + 24, f.end());
    // Order of the body: category 6, the action 1 given to the call, the station's own address,
    // the target address and the elements unchanged.
    blob want = {6, 1};
    want.insert(want.end(), own, own + 6);
    want.insert(want.end(), OTHER, OTHER + 6);
    want.insert(want.end(), ies, ies + sizeof(ies));
    EXPECT_EQ(body, want);
}
