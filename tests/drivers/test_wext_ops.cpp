// The wireless-extensions operations against a fake kernel behind the
// back-end's ioctl entry: what each request carries, the retries and
// fall-backs, and the answers the station relies on.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "drivers/wext_kernel_streams.inc"
#include "drivers/wext_test_util.h"
#include "support/recorded.h"

namespace {

using bytes = std::span<const uint8_t>;

const uint8_t BSSID[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Puts a driver record named wlan1, with version 22, in front of a fake kernel that records
// requests and answers through a replaceable function. Tests change fields of drv directly to pick
// the behaviour they are about.
struct ops_fixture : ::testing::Test {
    wext_drv drv;
    fake_kernel kernel;
    void SetUp() override {
        strcpy(drv.ifname, "wlan1");
        // The context is the driver record itself, so the checks on events and time-outs have a
        // known pointer to compare with.
        drv.ctx = &drv;
        drv.we_version_compiled = 22;
    }
    // drv is a member of the fixture: a scan time-out left in the loop would point at a destroyed
    // object, so it is cancelled whatever its context.
    void TearDown() override { eloop_cancel_timeouts(wext_scan_timeout, &drv, ELOOP_ANY_CTX); }
    void answer_mode(uint32_t mode) {
        kernel.answer = [mode](unsigned long req, iwreq *iwr) {
            if (req == SIOCGIWMODE)
                iwr->u.mode = mode;
            return 0;
        };
    }
    // Reduces the recorded calls to their request numbers in the order made, which lets a whole
    // sequence be compared at once.
    std::vector<unsigned long> requests() const {
        std::vector<unsigned long> r;
        for (const auto &c : kernel.calls)
            r.push_back(c.req);
        return r;
    }
};

TEST_F(ops_fixture, names_the_kernel_cannot_hold_are_refused_before_any_ioctl) {
    log_capture log(MSG_DEBUG);
    // The kernel's name field has 16 octets including the terminator, so 15 characters are the
    // most that fit.
    EXPECT_EQ(wext_driver_ops.init(nullptr, "wlan0123456789ab"), nullptr); // 16 characters
    EXPECT_EQ(wext_driver_ops.init(nullptr, ""), nullptr);
    EXPECT_EQ(wext_driver_ops.init(nullptr, nullptr), nullptr);
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_TRUE(log.has("WEXT: Invalid interface name 'wlan0123456789ab'"));
    // The missing cfg80211 message shows that the refusal comes before the kind of driver is
    // examined.
    EXPECT_FALSE(log.has("cfg80211"));
}

TEST_F(ops_fixture, get_ssid_lengths) {
    // The octets and the length are separate so that a row can claim more than it writes: the last
    // one writes 32 and reports 40.
    struct scase {
        std::string reported; // octets the kernel writes
        uint16_t length;      // length it reports
        int we;
        int want;
    };
    // At version 20 a trailing zero is taken off if the last octet is one: 4 becomes 3 for "net"
    // with its zero, while 3 without it stays 3. From 21 on the zero belongs to the SSID and 4
    // stays 4.
    const scase cases[] = {
        {"", 0, 20, 0}, // no last octet to look at
        {"", 0, 22, 0},
        {std::string("net\0", 4), 4, 20, 3}, // old kernels count the zero
        {std::string("net\0", 4), 4, 21, 4},
        {"net", 3, 20, 3},
        {std::string(32, 'a'), 40, 22, 32}, // too long a report counts as 32
    };
    for (const auto &c : cases) {
        drv.we_version_compiled = c.we;
        kernel.answer = [&c](unsigned long req, iwreq *iwr) {
            if (req == SIOCGIWESSID) {
                memcpy(iwr->u.essid.pointer, c.reported.data(), c.reported.size());
                iwr->u.essid.length = c.length;
            }
            return 0;
        };
        // Exactly 32 octets, so a result of 40 would make a caller read past the end.
        uint8_t ssid[32];
        EXPECT_EQ(wext_driver_ops.get_ssid(&drv, ssid), c.want)
            << "length " << c.length << " version " << c.we;
    }
    kernel.answer = [](unsigned long, iwreq *) { return -EOPNOTSUPP; };
    uint8_t ssid[32];
    EXPECT_EQ(wext_driver_ops.get_ssid(&drv, ssid), -1);
}

TEST_F(ops_fixture, get_bssid_failure_zeroes_the_address) {
    kernel.answer = [](unsigned long, iwreq *) { return -ENOTCONN; };
    uint8_t bssid[6];
    // A non-zero pattern, so that the zero address afterwards must come from the failed call.
    memset(bssid, 0xaa, 6);
    EXPECT_EQ(wext_driver_ops.get_bssid(&drv, bssid), -1);
    EXPECT_TRUE(is_zero_ether_addr(bssid));
}

TEST_F(ops_fixture, set_ssid_length_follows_the_kernel_version) {
    const uint8_t five[5] = {'h', 'e', 'l', 'l', 'o'};
    // Five letters go out as 6, with a zero counted in, at version 20 and as 5 at version 21; an
    // unknown version, 0, is treated like an old one.
    for (auto [we, want] : {std::pair{20, 6}, {21, 5}, {0, 6}}) {
        kernel.calls.clear();
        drv.we_version_compiled = we;
        ASSERT_EQ(wext_set_ssid(&drv, five), 0);
        ASSERT_EQ(kernel.calls.size(), 1u);
        EXPECT_EQ(kernel.calls[0].length, want) << "version " << we;
        EXPECT_EQ(kernel.calls[0].flags, 1);
        EXPECT_EQ(0, memcmp(kernel.calls[0].data.data(), five, 5));
    }
    kernel.calls.clear();
    // An empty SSID clears the selection with length 0 and flags 0, against flags 1 for a name. No
    // zero is counted in, even though the version is still 0 from the loop.
    EXPECT_EQ(wext_set_ssid(&drv, {}), 0);
    EXPECT_EQ(kernel.calls[0].length, 0);
    EXPECT_EQ(kernel.calls[0].flags, 0);
    uint8_t long_ssid[33] = {};
    kernel.calls.clear();
    EXPECT_EQ(wext_set_ssid(&drv, long_ssid), -1);
    EXPECT_TRUE(kernel.calls.empty());
}

TEST_F(ops_fixture, scan_request_and_its_timeout) {
    log_capture log(MSG_DEBUG);
    uint8_t ssid33[33] = {};
    scan_params sp{};
    sp.num_ssids = 1;
    sp.ssids[0] = {ssid33, 33};
    EXPECT_EQ(wext_driver_ops.scan(&drv, &sp), -1);
    EXPECT_TRUE(kernel.calls.empty());
    // A refused request must not arm the time-out, or results would be fetched for a scan that was
    // not started.
    EXPECT_FALSE(eloop_has_timeout(wext_scan_timeout, &drv, drv.ctx));
    EXPECT_TRUE(log.has("wpa_driver_wext_scan: too long SSID (33)"));

    const uint8_t net[3] = {'n', 'e', 't'};
    sp.ssids[0] = {net, 3};
    EXPECT_EQ(wext_driver_ops.scan(&drv, &sp), 0);
    ASSERT_EQ(kernel.calls.size(), 1u);
    EXPECT_EQ(kernel.calls[0].flags, IW_SCAN_THIS_ESSID);
    iw_scan_req req;
    // A directed scan sends a whole iw_scan_req whatever the SSID's length; the length inside it
    // is 3, and the broadcast BSSID asks for any access point.
    ASSERT_EQ(kernel.calls[0].data.size(), sizeof(req));
    memcpy(&req, kernel.calls[0].data.data(), sizeof(req));
    EXPECT_EQ(req.essid_len, 3);
    EXPECT_EQ(0, memcmp(req.essid, "net", 3));
    EXPECT_TRUE(is_broadcast_ether_addr(reinterpret_cast<const uint8_t *>(req.bssid.sa_data)));
    EXPECT_TRUE(eloop_has_timeout(wext_scan_timeout, &drv, drv.ctx));
    EXPECT_TRUE(log.has("Scan requested (ret=0) - scan timeout 10 seconds"));

    // A wildcard scan carries no request; a failed one still arms the
    // time-out, longer once the kernel has shown it reports completion.
    drv.scan_complete_events = 1;
    kernel.calls.clear();
    kernel.answer = [](unsigned long, iwreq *) { return -EBUSY; };
    sp.num_ssids = 0;
    EXPECT_EQ(wext_driver_ops.scan(&drv, &sp), -1);
    EXPECT_EQ(kernel.calls[0].length, 0);
    EXPECT_TRUE(log.has("Scan requested (ret=-1) - scan timeout 30 seconds"));
    EXPECT_TRUE(eloop_has_timeout(wext_scan_timeout, &drv, drv.ctx));
}

TEST_F(ops_fixture, scan_results_buffer_grows) {
    // The recorded stream is copied in as raw memory, so its numbers read right only in the byte
    // order it was recorded in.
    SKIP_RECORDED_ON_BIG_ENDIAN();
    std::vector<uint16_t> sizes;
    kernel.answer = [&sizes](unsigned long req, iwreq *iwr) {
        if (req != SIOCGIWSCAN)
            return 0;
        sizes.push_back(iwr->u.data.length);
        // Each refusal doubles the buffer, from 4096 up to 32768; the next doubling, 65536, does
        // not fit the 16-bit length, so 65535 is the last size tried.
        if (iwr->u.data.length < 65535)
            return -E2BIG;
        memcpy(iwr->u.data.pointer, kernel_scan_cv_wext, sizeof(kernel_scan_cv_wext));
        iwr->u.data.length = sizeof(kernel_scan_cv_wext);
        return 0;
    };
    log_capture log(MSG_DEBUG);
    scan_results *res = wext_driver_ops.get_scan_results(&drv);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->num, 1u);
    scan_results_free(res);
    EXPECT_EQ(sizes, (std::vector<uint16_t>{4096, 8192, 16384, 32768, 65535}));
    EXPECT_TRUE(log.has("Scan results did not fit - trying larger buffer (65535 bytes)"));

    sizes.clear();
    // Refuses even the largest buffer: after the same five sizes the call gives up with null
    // instead of repeating the last one.
    kernel.answer = [&sizes](unsigned long, iwreq *iwr) {
        sizes.push_back(iwr->u.data.length);
        return -E2BIG;
    };
    EXPECT_EQ(wext_driver_ops.get_scan_results(&drv), nullptr);
    EXPECT_EQ(sizes.size(), 5u);

    kernel.answer = [](unsigned long, iwreq *iwr) {
        // Reports 4097 octets for a buffer of 4096. Parsing by that length would read past the
        // end, so the call gives null.
        iwr->u.data.length = uint16_t(iwr->u.data.length + 1); // more than the buffer
        return 0;
    };
    EXPECT_EQ(wext_driver_ops.get_scan_results(&drv), nullptr);
}

TEST_F(ops_fixture, range_query_capabilities) {
    // The failing rows differ in their reason: version 17 with a full-length answer, and version
    // 22 with an answer of 500 octets. Version and length both have to fit before enc_capa counts.
    struct rcase {
        int we;
        uint16_t length;
        uint32_t enc_capa;
        int capa_rc;
        driver_capa want;
    };
    const rcase cases[] = {
        {17, sizeof(iw_range), 0x1f, -1, {}},
        {22, 500, 0x1f, -1, {}}, // answer ends before enc_capa
        {22, sizeof(iw_range), 0, 0, {0, 0x3, 0x7, 0, 1}},
        {22, sizeof(iw_range), IW_ENC_CAPA_WPA2 | IW_ENC_CAPA_CIPHER_CCMP, 0, {0xa, 0xb, 0x7, 0, 1}},
        {22, sizeof(iw_range), 0x1f, 0, {0xf, 0xf, 0x7, DRV_FLAG_4WAY_HANDSHAKE, 1}},
    };
    for (const auto &c : cases) {
        // A fresh record for each row; drv would carry over the version and capabilities found by
        // the row before.
        wext_drv d;
        strcpy(d.ifname, "wlan1");
        kernel.answer = [&c](unsigned long req, iwreq *iwr) {
            if (req != SIOCGIWRANGE)
                return 0;
            iw_range r{};
            r.we_version_compiled = uint8_t(c.we);
            r.we_version_source = 21;
            r.enc_capa = c.enc_capa;
            r.max_qual.level = 77;
            EXPECT_GE(iwr->u.data.length, sizeof(r));
            // The whole structure is written in every row, so in the 500-octet row enc_capa is in
            // memory and just the reported length says that it does not count.
            memcpy(iwr->u.data.pointer, &r, sizeof(r));
            iwr->u.data.length = c.length;
            return 0;
        };
        log_capture log(MSG_DEBUG);
        wext_get_range(&d);
        driver_capa capa{};
        ASSERT_EQ(wext_driver_ops.get_capa(&d, &capa), c.capa_rc) << "version " << c.we;
        // The signal range is taken even from an answer too old for the WPA capabilities.
        EXPECT_EQ(d.max_level, 77);
        if (c.capa_rc < 0) {
            EXPECT_TRUE(log.has("SIOCGIWRANGE: too old (short) data - assuming WPA is not supported"));
            // The version counts as unknown, 0, and wext_set_ssid() then sends the longer length
            // of an old kernel.
            EXPECT_EQ(d.we_version_compiled, 0);
            continue;
        }
        EXPECT_EQ(d.we_version_compiled, 22);
        EXPECT_EQ(capa.key_mgmt, c.want.key_mgmt);
        EXPECT_EQ(capa.enc, c.want.enc);
        EXPECT_EQ(capa.auth, c.want.auth);
        EXPECT_EQ(capa.flags, c.want.flags);
        EXPECT_EQ(capa.max_scan_ssids, 1);
    }
}

TEST_F(ops_fixture, leaving_a_network) {
    // after_mlme lists the requests expected behind SIOCSIWMLME. ssid_len is the length of the
    // SSID set to leave the network; the ad hoc row sets none, so its value is not looked at.
    struct dcase {
        const char *name;
        int cfg80211;
        uint32_t mode;
        int mode_err;
        std::vector<unsigned long> after_mlme;
        size_t ssid_len;
    };
    const dcase cases[] = {
        {"cfg80211, infrastructure", 1, IW_MODE_INFRA, 0, {SIOCGIWMODE, SIOCSIWAP, SIOCSIWESSID}, 0},
        {"other driver, infrastructure", 0, IW_MODE_INFRA, 0,
         {SIOCGIWMODE, SIOCSIWAP, SIOCSIWESSID}, 32},
        {"mode unreadable counts as infrastructure", 0, 0, EOPNOTSUPP,
         {SIOCGIWMODE, SIOCSIWAP, SIOCSIWESSID}, 32},
        {"ad hoc: nothing changed", 0, IW_MODE_ADHOC, 0, {SIOCGIWMODE}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kernel.calls.clear();
        drv.cfg80211 = c.cfg80211;
        kernel.answer = [&c](unsigned long req, iwreq *iwr) {
            if (req == SIOCGIWMODE) {
                if (c.mode_err)
                    return -c.mode_err;
                iwr->u.mode = c.mode;
            }
            return 0;
        };
        EXPECT_EQ(wext_driver_ops.deauthenticate(&drv, BSSID, 3), 0);
        std::vector<unsigned long> want = {SIOCSIWMLME};
        want.insert(want.end(), c.after_mlme.begin(), c.after_mlme.end());
        EXPECT_EQ(requests(), want);
        iw_mlme mlme;
        ASSERT_EQ(kernel.calls[0].data.size(), sizeof(mlme));
        memcpy(&mlme, kernel.calls[0].data.data(), sizeof(mlme));
        EXPECT_EQ(mlme.cmd, IW_MLME_DEAUTH);
        EXPECT_EQ(mlme.reason_code, 3);
        EXPECT_EQ(0, memcmp(mlme.addr.sa_data, BSSID, 6));
        auto essid = kernel.of(SIOCSIWESSID);
        if (!essid.empty()) {
            // cfg80211 gets an empty SSID with flags 0, the others get one of 32 octets with flags
            // 1. The zero BSSID goes with both.
            EXPECT_EQ(essid[0].length, c.ssid_len);
            EXPECT_EQ(essid[0].flags, c.ssid_len ? 1 : 0);
            EXPECT_TRUE(is_zero_ether_addr(kernel.of(SIOCSIWAP)[0].data.data()));
        }
    }
    // A failed MLME request is the answer; the network is left anyway.
    kernel.calls.clear();
    // The mode is still answered, as the clean-up hangs on it: the -1 comes from the MLME request,
    // and yet one SIOCSIWESSID follows.
    kernel.answer = [](unsigned long req, iwreq *iwr) {
        if (req == SIOCGIWMODE)
            iwr->u.mode = IW_MODE_INFRA;
        return req == SIOCSIWMLME ? -EINVAL : 0;
    };
    EXPECT_EQ(wext_driver_ops.disassociate(&drv, BSSID, 8), -1);
    EXPECT_EQ(kernel.of(SIOCSIWESSID).size(), 1u);
}

// The result points into rsn and at bssid, so both must outlive it; the SSID is static for the
// same reason.
assoc_params wpa2_psk(const std::vector<uint8_t> &rsn, const uint8_t *bssid) {
    static const uint8_t ssid[] = {'c', 'v'};
    assoc_params p{};
    p.bssid = bssid;
    p.ssid = ssid;
    p.ssid_len = 2;
    p.freq = 2437;
    p.wpa_ie = rsn.data();
    p.wpa_ie_len = rsn.size();
    p.pairwise_suite = assoc_cipher::ccmp;
    p.group_suite = assoc_cipher::ccmp;
    p.key_mgmt_suite = assoc_key_mgmt::psk;
    p.auth_alg = AUTH_ALG_OPEN_SYSTEM;
    p.mode = assoc_mode::infra;
    p.mgmt_frame_protection = mfp_mode::optional;
    p.drop_unencrypted = 1;
    return p;
}

TEST_F(ops_fixture, associate_wpa2_psk_on_cfg80211) {
    const std::vector<uint8_t> rsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01,
                                      0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f,
                                      0xac, 0x02, 0x00, 0x00};
    drv.cfg80211 = 1;
    assoc_params p = wpa2_psk(rsn, BSSID);
    ASSERT_EQ(wext_driver_ops.associate(&drv, &p), 0);
    struct want_auth {
        int param;
        uint32_t value;
    };
    // The order of the table does not matter, since each parameter is looked up by its number
    // among the recorded calls.
    const want_auth auths[] = {
        {IW_AUTH_DROP_UNENCRYPTED, 1},
        {IW_AUTH_80211_AUTH_ALG, IW_AUTH_ALG_OPEN_SYSTEM},
        {IW_AUTH_WPA_VERSION, IW_AUTH_WPA_VERSION_WPA2},
        {IW_AUTH_CIPHER_PAIRWISE, IW_AUTH_CIPHER_CCMP},
        {IW_AUTH_CIPHER_GROUP, IW_AUTH_CIPHER_CCMP},
        {IW_AUTH_KEY_MGMT, IW_AUTH_KEY_MGMT_PSK},
        {IW_AUTH_PRIVACY_INVOKED, 1},
        {IW_AUTH_RX_UNENCRYPTED_EAPOL, 0},
        {IW_AUTH_MFP, IW_AUTH_MFP_OPTIONAL},
    };
    for (const auto &a : auths) {
        const iw_call *c = kernel.auth(a.param);
        // A null pointer means that the parameter was not sent; the test has to stop before
        // reading it.
        ASSERT_NE(c, nullptr) << "param " << a.param;
        EXPECT_EQ(c->value, a.value) << "param " << a.param;
    }
    auto genie = kernel.of(SIOCSIWGENIE);
    ASSERT_EQ(genie.size(), 1u);
    EXPECT_EQ(genie[0].data, rsn);
    auto freq = kernel.of(SIOCSIWFREQ);
    ASSERT_EQ(freq.size(), 1u);
    // The frequency is sent as a mantissa and a power of ten: 2437 times 100000 is 243700000, and
    // ten times that is 2437 MHz in Hz.
    EXPECT_EQ(freq[0].value, 243700000u);
    EXPECT_EQ(freq[0].flags, 1);
    // cfg80211 joins on the SSID: cleared first, set last, after the BSSID.
    const auto &calls = kernel.calls;
    EXPECT_EQ(calls.front().req, unsigned(SIOCSIWESSID));
    EXPECT_EQ(calls.front().length, 0);
    // Guards the size() - 2 below, which would wrap around with fewer than two calls.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].req, unsigned(SIOCSIWAP));
    EXPECT_EQ(calls[calls.size() - 2].data, std::vector<uint8_t>(BSSID, BSSID + 6));
    EXPECT_EQ(calls.back().req, unsigned(SIOCSIWESSID));
    EXPECT_EQ(calls.back().data, (std::vector<uint8_t>{'c', 'v'}));
    // No 4-way handshake in the driver: no PMK handed down.
    EXPECT_TRUE(kernel.of(SIOCSIWENCODEEXT).empty());
}

TEST_F(ops_fixture, associate_open_on_other_drivers) {
    // Zero-initialised: no algorithm bit, no frequency, no BSSID and no elements, so the test
    // covers what is derived from missing values.
    assoc_params p{};
    static const uint8_t ssid[] = {'o', 'p', 'e', 'n'};
    p.ssid = ssid;
    p.ssid_len = 4;
    p.pairwise_suite = assoc_cipher::none;
    p.group_suite = assoc_cipher::none;
    p.key_mgmt_suite = assoc_key_mgmt::none;
    ASSERT_EQ(wext_driver_ops.associate(&drv, &p), 0);
    EXPECT_EQ(kernel.auth(IW_AUTH_80211_AUTH_ALG)->value, 1u); // no bit: open
    EXPECT_EQ(kernel.auth(IW_AUTH_WPA_VERSION)->value, unsigned(IW_AUTH_WPA_VERSION_DISABLED));
    EXPECT_EQ(kernel.auth(IW_AUTH_CIPHER_PAIRWISE)->value, unsigned(IW_AUTH_CIPHER_NONE));
    EXPECT_EQ(kernel.auth(IW_AUTH_KEY_MGMT)->value, 0u);
    EXPECT_EQ(kernel.auth(IW_AUTH_PRIVACY_INVOKED)->value, 0u);
    // Without key management unencrypted EAPOL frames are let in; the WPA2-PSK association above
    // expects 0 here.
    EXPECT_EQ(kernel.auth(IW_AUTH_RX_UNENCRYPTED_EAPOL)->value, 1u);
    // A frequency of 0 means that none was chosen, so no channel is set.
    EXPECT_TRUE(kernel.of(SIOCSIWFREQ).empty());
    // Not cfg80211: nothing cleared first; no BSSID given, so the selection
    // is cleared; the SSID goes last.
    EXPECT_EQ(kernel.calls.front().req, unsigned(SIOCSIWAUTH));
    auto ap = kernel.of(SIOCSIWAP);
    ASSERT_EQ(ap.size(), 1u);
    EXPECT_TRUE(is_zero_ether_addr(ap[0].data.data()));
    EXPECT_EQ(kernel.calls.back().req, unsigned(SIOCSIWESSID));
    EXPECT_EQ(kernel.calls.back().length, 4); // version 22
}

TEST_F(ops_fixture, associate_falls_back_for_the_authentication_algorithm) {
    struct fcase {
        int drop_unencrypted;
        unsigned auth_alg;
        uint16_t flags;
    };
    // The older request has to express the choice in its flags: both algorithms give open and
    // restricted together. Without drop_unencrypted the flags say disabled, even though the open
    // algorithm is allowed.
    const fcase cases[] = {
        {1, AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY, IW_ENCODE_OPEN | IW_ENCODE_RESTRICTED},
        {1, AUTH_ALG_SHARED_KEY, IW_ENCODE_RESTRICTED},
        {0, AUTH_ALG_OPEN_SYSTEM, IW_ENCODE_DISABLED},
    };
    for (const auto &c : cases) {
        kernel.calls.clear();
        kernel.answer = [](unsigned long req, iwreq *iwr) {
            // The parameter's number is the masked part of flags. Other SIOCSIWAUTH requests
            // succeed, so the algorithm alone is refused and the call as a whole still gives 0.
            if (req == SIOCSIWAUTH && (iwr->u.param.flags & IW_AUTH_INDEX) == IW_AUTH_80211_AUTH_ALG)
                return -EOPNOTSUPP;
            return 0;
        };
        assoc_params p = wpa2_psk({}, nullptr);
        p.wpa_ie = nullptr;
        p.wpa_ie_len = 0;
        p.drop_unencrypted = c.drop_unencrypted;
        p.auth_alg = c.auth_alg;
        log_capture log(MSG_DEBUG);
        EXPECT_EQ(wext_driver_ops.associate(&drv, &p), 0);
        // From the second row on the mark is already set, yet the message appears in each row's
        // own log: associate() tries SIOCSIWAUTH afresh every time.
        EXPECT_EQ(drv.auth_alg_fallback, 1);
        EXPECT_TRUE(log.has("WEXT: Driver did not support SIOCSIWAUTH for AUTH_ALG, trying SIOCSIWENCODE"));
        auto enc = kernel.of(SIOCSIWENCODE);
        ASSERT_EQ(enc.size(), 1u);
        EXPECT_EQ(enc[0].flags, c.flags);
        EXPECT_EQ(enc[0].length, 0);
    }
    // A refusal other than "not supported" is a failure of the call.
    kernel.answer = [](unsigned long req, iwreq *) { return req == SIOCSIWGENIE ? -EINVAL : 0; };
    assoc_params p = wpa2_psk({}, BSSID);
    EXPECT_EQ(wext_driver_ops.associate(&drv, &p), -1);
}

TEST_F(ops_fixture, set_key_requests) {
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t key16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t seq6[6] = {1, 0, 0, 0, 0, 0};
    struct kcase {
        const char *name;
        wpa_alg alg;
        const uint8_t *addr;
        int key_idx, set_tx;
        size_t seq_len, key_len;
        uint16_t iw_alg;
        // The group flag follows the address: broadcast or null sets it, which is why the PMK row
        // has it, and the BSSID leaves it out. The sequence flag appears in the rows with a
        // 6-octet sequence.
        uint32_t ext_flags;
        uint16_t enc_flags;
    };
    // Key indexes start at 0 in the call and at 1 in the request: index 4, the IGTK, is sent as 5.
    // IW_ENCODE_TEMP goes with each request, IW_ENCODE_DISABLED with the deletion.
    const kcase cases[] = {
        {"pairwise CCMP", wpa_alg::ccmp, BSSID, 0, 1, 0, 16, IW_ENCODE_ALG_CCMP,
         IW_ENCODE_EXT_SET_TX_KEY, 1 | IW_ENCODE_TEMP},
        {"group CCMP with RSC", wpa_alg::ccmp, bcast, 1, 0, 6, 16, IW_ENCODE_ALG_CCMP,
         IW_ENCODE_EXT_GROUP_KEY | IW_ENCODE_EXT_RX_SEQ_VALID, 2 | IW_ENCODE_TEMP},
        {"group TKIP, null address", wpa_alg::tkip, nullptr, 2, 0, 0, 16, IW_ENCODE_ALG_TKIP,
         IW_ENCODE_EXT_GROUP_KEY, 3 | IW_ENCODE_TEMP},
        {"IGTK", wpa_alg::igtk, bcast, 4, 0, 6, 16, IW_ENCODE_ALG_AES_CMAC,
         IW_ENCODE_EXT_GROUP_KEY | IW_ENCODE_EXT_RX_SEQ_VALID, 5 | IW_ENCODE_TEMP},
        {"PMK", wpa_alg::pmk, nullptr, 0, 0, 0, 16, IW_ENCODE_ALG_PMK, IW_ENCODE_EXT_GROUP_KEY,
         1 | IW_ENCODE_TEMP},
        {"delete", wpa_alg::none, BSSID, 0, 0, 0, 0, IW_ENCODE_ALG_NONE, 0,
         1 | IW_ENCODE_TEMP | IW_ENCODE_DISABLED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kernel.calls.clear();
        // A row's length of 0 gives an empty span whose pointer is still not null, so set_key()
        // has to go by the size, not by the pointer.
        ASSERT_EQ(wext_driver_ops.set_key("wlan1", &drv, c.alg, c.addr, c.key_idx, c.set_tx,
                                          {seq6, c.seq_len}, {key16, c.key_len}),
                  0);
        ASSERT_EQ(kernel.calls.size(), 1u);
        const iw_call &call = kernel.calls[0];
        EXPECT_EQ(call.req, unsigned(SIOCSIWENCODEEXT));
        EXPECT_EQ(call.flags, c.enc_flags);
        // The key lies directly behind the fixed structure, so a 16-octet key adds 16 to the size
        // and a deletion sends the structure alone.
        ASSERT_EQ(call.data.size(), sizeof(iw_encode_ext) + c.key_len);
        iw_encode_ext ext;
        memcpy(&ext, call.data.data(), sizeof(ext));
        EXPECT_EQ(ext.alg, c.iw_alg);
        EXPECT_EQ(ext.ext_flags, c.ext_flags);
        EXPECT_EQ(ext.key_len, c.key_len);
        EXPECT_EQ(0, memcmp(call.data.data() + sizeof(ext), key16, c.key_len));
        // A null address is sent as broadcast.
        EXPECT_EQ(0, memcmp(ext.addr.sa_data, c.addr ? c.addr : bcast, 6));
        EXPECT_EQ(0, memcmp(ext.rx_seq, seq6, c.seq_len));
    }
}

TEST_F(ops_fixture, set_key_failures_and_the_older_request) {
    const uint8_t wep[5] = {1, 2, 3, 4, 5};
    const uint8_t key16[16] = {};
    const uint8_t seq9[9] = {};
    log_capture log(MSG_DEBUG);
    // A sequence longer than 8 octets goes nowhere.
    EXPECT_EQ(wext_driver_ops.set_key("wlan1", &drv, wpa_alg::ccmp, BSSID, 0, 1, bytes(seq9), bytes(key16)), -1);
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_TRUE(log.has("wpa_driver_wext_set_key_ext: Invalid seq_len 9"));
    EXPECT_EQ(wext_driver_ops.set_key("wlan1", &drv, wpa_alg(9), BSSID, 0, 1, {}, bytes(key16)), -1);
    EXPECT_TRUE(log.has("wpa_driver_wext_set_key_ext: Unknown algorithm 9"));
    EXPECT_TRUE(kernel.calls.empty());

    // A kernel without SIOCSIWENCODEEXT: WEP through SIOCSIWENCODE (a
    // second request selects the transmit key), other ciphers answer -2.
    for (int err : {EOPNOTSUPP, ENODEV}) {
        kernel.calls.clear();
        kernel.answer = [err](unsigned long req, iwreq *) {
            return req == SIOCSIWENCODEEXT ? -err : 0;
        };
        EXPECT_EQ(wext_driver_ops.set_key("wlan1", &drv, wpa_alg::wep, nullptr, 1, 1, {}, bytes(wep)), 0);
        auto enc = kernel.of(SIOCSIWENCODE);
        ASSERT_EQ(enc.size(), 2u);
        EXPECT_EQ(enc[0].flags, 2 | IW_ENCODE_TEMP);
        EXPECT_EQ(enc[0].data, std::vector<uint8_t>(wep, wep + 5));
        EXPECT_EQ(enc[1].flags, 2 | IW_ENCODE_TEMP);
        EXPECT_EQ(enc[1].length, 0);
        kernel.calls.clear();
        EXPECT_EQ(wext_driver_ops.set_key("wlan1", &drv, wpa_alg::none, nullptr, 1, 0, {}, {}), 0);
        ASSERT_EQ(kernel.of(SIOCSIWENCODE).size(), 1u);
        EXPECT_EQ(kernel.of(SIOCSIWENCODE)[0].flags, 2 | IW_ENCODE_TEMP | IW_ENCODE_DISABLED);
        kernel.calls.clear();
        // SIOCSIWENCODE has no field for the cipher, so a CCMP key cannot go that way and is not
        // tried. The -2 lets the caller tell "not supported" from a failure, which is -1.
        EXPECT_EQ(wext_driver_ops.set_key("wlan1", &drv, wpa_alg::ccmp, BSSID, 0, 1, {}, bytes(key16)), -2);
        EXPECT_TRUE(kernel.of(SIOCSIWENCODE).empty());
    }
    kernel.answer = [](unsigned long req, iwreq *) {
        return req == SIOCSIWENCODEEXT || req == SIOCSIWENCODE ? -EOPNOTSUPP : 0;
    };
    EXPECT_EQ(wext_driver_ops.set_key("wlan1", &drv, wpa_alg::wep, nullptr, 0, 0, {}, bytes(wep)), -1);
    // -EINVAL is a refusal, not a missing request, so the CCMP key now answers -1 where it
    // answered -2 above.
    kernel.answer = [](unsigned long, iwreq *) { return -EINVAL; };
    EXPECT_EQ(wext_driver_ops.set_key("wlan1", &drv, wpa_alg::ccmp, BSSID, 0, 1, {}, bytes(key16)), -1);
    EXPECT_EQ(wext_driver_ops.set_key("wlan1", &drv, wpa_alg::wep, nullptr, 0, 0, {}, bytes(wep)), -1);
    EXPECT_TRUE(log.has("Driver did not support SIOCSIWENCODEEXT"));
}

TEST_F(ops_fixture, pmksa_countermeasures_and_operstate) {
    const uint8_t pmkid[16] = {0xaa, 1, 2, 3};
    EXPECT_EQ(wext_driver_ops.add_pmkid(&drv, BSSID, pmkid), 0);
    EXPECT_EQ(wext_driver_ops.remove_pmkid(&drv, BSSID, pmkid), 0);
    EXPECT_EQ(wext_driver_ops.flush_pmkid(&drv), 0);
    auto calls = kernel.of(SIOCSIWPMKSA);
    ASSERT_EQ(calls.size(), 3u);
    const uint32_t cmds[] = {IW_PMKSA_ADD, IW_PMKSA_REMOVE, IW_PMKSA_FLUSH};
    for (size_t i = 0; i < 3; i++) {
        iw_pmksa p;
        ASSERT_EQ(calls[i].data.size(), sizeof(p));
        memcpy(&p, calls[i].data.data(), sizeof(p));
        EXPECT_EQ(p.cmd, cmds[i]);
        EXPECT_EQ(p.bssid.sa_family, 1);
        if (i < 2) {
            EXPECT_EQ(0, memcmp(p.bssid.sa_data, BSSID, 6));
            EXPECT_EQ(0, memcmp(p.pmkid, pmkid, 16));
        } else {
            // A flush concerns the whole cache, so its address is left zero, while the address
            // family is still filled in.
            EXPECT_TRUE(is_zero_ether_addr(reinterpret_cast<const uint8_t *>(p.bssid.sa_data)));
        }
    }
    kernel.answer = [](unsigned long, iwreq *) { return -EOPNOTSUPP; };
    EXPECT_EQ(wext_driver_ops.flush_pmkid(&drv), -1);
    // Countermeasures: not supported answers -2, quietly.
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(wext_driver_ops.set_countermeasures(&drv, 1), -2);
    EXPECT_EQ(kernel.auth(IW_AUTH_TKIP_COUNTERMEASURES)->value, 1u);
    EXPECT_FALSE(log.has("SIOCSIWAUTH"));
    kernel.answer = [](unsigned long, iwreq *) { return -EINVAL; };
    EXPECT_EQ(wext_driver_ops.set_countermeasures(&drv, 0), -1);
    EXPECT_TRUE(log.has("WEXT: SIOCSIWAUTH(param 4 value 0x0) failed: Invalid argument)"));

    EXPECT_EQ(wext_driver_ops.set_operstate(&drv, 1), -1); // no listener here
    // The call fails for lack of a listener, but the new state is stored all the same; the second
    // message, 1->0, depends on that.
    EXPECT_EQ(drv.operstate, 1);
    EXPECT_TRUE(log.has("wpa_driver_wext_set_operstate: operstate 0->1 (UP)"));
    wext_driver_ops.set_operstate(&drv, 0);
    EXPECT_TRUE(log.has("wpa_driver_wext_set_operstate: operstate 1->0 (DORMANT)"));
}

// A driver that changes the mode only while the interface is down answers
// EBUSY: a mode that is already the wanted one is success; otherwise the
// change needs the interface down, which this context cannot do.
TEST_F(ops_fixture, mode_change_refused_while_busy) {
    // current is what SIOCGIWMODE answers, while SIOCSIWMODE is refused. The row with -1 is the
    // one where the modes differ: ad hoc now, infrastructure wanted.
    struct mcase {
        uint32_t current;
        assoc_mode want;
        int rc;
    };
    const mcase cases[] = {
        {IW_MODE_INFRA, assoc_mode::infra, 0},
        {IW_MODE_ADHOC, assoc_mode::ibss, 0},
        {IW_MODE_ADHOC, assoc_mode::infra, -1},
    };
    for (const auto &c : cases) {
        kernel.calls.clear();
        kernel.answer = [&c](unsigned long req, iwreq *iwr) {
            if (req == SIOCGIWMODE)
                iwr->u.mode = c.current;
            return req == SIOCSIWMODE ? -EBUSY : 0;
        };
        assoc_params p{};
        p.mode = c.want;
        EXPECT_EQ(wext_driver_ops.associate(&drv, &p), c.rc) << "current mode " << c.current;
        auto modes = kernel.of(SIOCSIWMODE);
        ASSERT_EQ(modes.size(), 1u); // no second try with the interface still up
        EXPECT_EQ(modes[0].value, c.want == assoc_mode::infra ? unsigned(IW_MODE_INFRA)
                                                              : unsigned(IW_MODE_ADHOC));
    }
}

TEST_F(ops_fixture, scan_timeout_delivers_results_without_a_record) {
    std::vector<std::pair<void *, bool>> seen;
    // Static, because the handler captures nothing and could not use an ordinary local variable;
    // it is pointed at this run's vector below.
    static std::vector<std::pair<void *, bool>> *sink;
    sink = &seen;
    driver_event_fn saved = driver_event_handler;
    driver_event_handler = [](void *ctx, driver_event code, const driver_event_data *d) {
        // Other events are ignored, so a size of 1 counts scan results alone.
        if (code == driver_event::EVENT_SCAN_RESULTS)
            sink->push_back({ctx, d != nullptr});
    };
    log_capture log(MSG_DEBUG);
    // Called directly, as the event loop would do once the time has run out, so the test need not
    // wait.
    wext_scan_timeout(&drv, drv.ctx);
    // Restored before the assertions: ASSERT_EQ returns on failure and would leave the handler
    // behind, with sink pointing at a vector that is gone.
    driver_event_handler = saved;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, drv.ctx);
    EXPECT_FALSE(seen[0].second);
    EXPECT_TRUE(log.has("Scan timeout - try to get results"));
}

} // namespace
