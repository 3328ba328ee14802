// A small access point for the management tests: one radio with one or
// two BSSes read from a real configuration file, the fake driver, a
// recording stand-in for the key machines and the 802.1X port, captured
// control-interface events and logs, recorded timer delays and a test clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap_mgmt/ap_mgmt.h"
#include "ap_mgmt/mgmt_internal.h"
#include "common/common.h"
#include "support/fake_driver.h"
#include "support/log_capture.h"
#include "runtime/runtime.h"

using bytes = std::vector<uint8_t>;

inline const uint8_t AP_ADDR[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const uint8_t STA1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const uint8_t STA2[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
inline const uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// ---------------------------------------------------------------------------
// Frame builders
// ---------------------------------------------------------------------------

inline bytes mgmt_hdr(uint8_t fc0, const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint8_t fc1 = 0) {
    bytes f{fc0, fc1, 0, 0};
    f.insert(f.end(), da, da + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.push_back(0);
    f.push_back(0);
    return f;
}
inline void put16(bytes &f, uint16_t v) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
}
inline void put_elem(bytes &f, uint8_t id, const bytes &body) {
    f.push_back(id);
    f.push_back(uint8_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
}
inline bytes auth_frame(const uint8_t *sa, uint16_t alg, uint16_t trans, bool protect = false,
                        const uint8_t *challenge = nullptr) {
    bytes f = mgmt_hdr(0xb0, AP_ADDR, sa, AP_ADDR, protect ? 0x40 : 0);
    put16(f, alg);
    put16(f, trans);
    put16(f, 0);
    if (challenge)
        put_elem(f, EID_CHALLENGE, bytes(challenge, challenge + 128));
    return f;
}
inline const bytes RATES_11G = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
inline const bytes EXT_RATES_11G = {0x30, 0x48, 0x60, 0x6c};

struct assoc_opts {
    std::string ssid = "corvane-test";
    bool rates = true;
    bytes supp = RATES_11G;
    bytes ext = EXT_RATES_11G;
    uint16_t capab = CAPAB_ESS | CAPAB_SHORT_PREAMBLE | CAPAB_SHORT_SLOT_TIME;
    uint16_t listen = 10;
    bytes rsn;      // whole element payload (after ID and length)
    bytes ht;       // HT Capabilities payload
    bool reassoc = false;
};
inline bytes assoc_frame(const uint8_t *sa, const assoc_opts &o = {}) {
    bytes f = mgmt_hdr(o.reassoc ? 0x20 : 0x00, AP_ADDR, sa, AP_ADDR);
    put16(f, o.capab);
    put16(f, o.listen);
    if (o.reassoc)
        f.insert(f.end(), AP_ADDR, AP_ADDR + 6);
    put_elem(f, EID_SSID, bytes(o.ssid.begin(), o.ssid.end()));
    if (o.rates)
        put_elem(f, EID_SUPP_RATES, o.supp);
    if (!o.ext.empty())
        put_elem(f, EID_EXT_SUPP_RATES, o.ext);
    if (!o.rsn.empty())
        put_elem(f, EID_RSN, o.rsn);
    if (!o.ht.empty())
        put_elem(f, EID_HT_CAP, o.ht);
    return f;
}
// RSN element payload: CCMP/CCMP/PSK with the given capabilities.
inline bytes rsn_psk_ccmp(uint16_t caps = 0) {
    return {0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04,
            0x01, 0x00, 0x00, 0x0f, 0xac, 0x02, uint8_t(caps), uint8_t(caps >> 8)};
}

// Offsets into a frame we sent.
inline uint16_t le16_at(const bytes &f, size_t off) { return uint16_t(f.at(off) | f.at(off + 1) << 8); }
// Payload of the first element with this ID after offset start; empty and
// found=false when absent.
inline bytes find_elem(const bytes &f, size_t start, uint8_t id, bool *found = nullptr) {
    if (found)
        *found = false;
    for (size_t p = start; p + 2 <= f.size(); p += 2 + f[p + 1]) {
        if (p + 2 + f[p + 1] > f.size())
            break;
        if (f[p] == id) {
            if (found)
                *found = true;
            return bytes(f.begin() + long(p) + 2, f.begin() + long(p) + 2 + f[p + 1]);
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Recording peers
// ---------------------------------------------------------------------------

struct peer_record {
    std::vector<std::string> calls; // "key_event 1", "mlme_deauth 2", "port_enabled 0" ...
    int validate_result = 0;
    bool uses_mfp = false;
    unsigned pairwise = CIPHER_CCMP;
    bool countermeasures = false;
    int key_tokens = 0;
    size_t count(const std::string &prefix) const {
        size_t n = 0;
        for (auto &c : calls)
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
};
inline peer_record &peer() {
    static peer_record r;
    return r;
}
inline int key_token_storage[64];
inline const ap_mgmt_peer_ops recording_peers = [] {
    ap_mgmt_peer_ops o{};
    o.key_sm_init = [](authenticator *, const uint8_t *) -> key_sm * {
        peer().calls.push_back("key_sm_init");
        return reinterpret_cast<key_sm *>(&key_token_storage[peer().key_tokens++ % 64]);
    };
    o.key_sm_deinit = [](key_sm *) { peer().calls.push_back("key_sm_deinit"); };
    o.key_sm_event = [](key_sm *, int ev) {
        peer().calls.push_back("key_event " + std::to_string(ev));
        return 0;
    };
    o.key_sm_no_wpa = [](key_sm *) { peer().calls.push_back("key_no_wpa"); };
    o.validate_sta_ie = [](authenticator *, key_sm *, const uint8_t *, size_t) {
        peer().calls.push_back("validate");
        return peer().validate_result;
    };
    o.sta_uses_mfp = [](const key_sm *) { return peer().uses_mfp; };
    o.key_sm_pairwise = [](const key_sm *) { return peer().pairwise; };
    o.get_own_ie = [](const authenticator *, size_t *len) -> const uint8_t * {
        static const uint8_t rsn[] = {EID_RSN, 20, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00,
                                      0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x02, 0x00, 0x00};
        *len = sizeof(rsn);
        return rsn;
    };
    o.countermeasures_active = [](const authenticator *) { return peer().countermeasures; };
    o.mlme_authenticate = [](authenticator *, key_sm *, int alg) {
        peer().calls.push_back("mlme_auth " + std::to_string(alg));
    };
    o.mlme_associate = [](authenticator *, key_sm *, int, bool re) {
        peer().calls.push_back(re ? "mlme_reassoc" : "mlme_assoc");
    };
    o.mlme_disassociate = [](authenticator *, key_sm *, uint16_t r) {
        peer().calls.push_back("mlme_disassoc " + std::to_string(r));
    };
    o.mlme_deauthenticate = [](authenticator *, key_sm *, uint16_t r) {
        peer().calls.push_back("mlme_deauth " + std::to_string(r));
    };
    o.ieee8021x_notify_port_enabled = [](ap_bss *, sta_entry *, int en) {
        peer().calls.push_back("port_enabled " + std::to_string(en));
    };
    o.ieee8021x_free_station = [](ap_bss *, sta_entry *sta) {
        peer().calls.push_back("eapol_free");
        sta->eapol = nullptr;
    };
    return o;
}();

// ---------------------------------------------------------------------------
// Timers and clock
// ---------------------------------------------------------------------------

struct armed_timer {
    eloop_timeout_handler h;
    void *eloop_ctx, *user_ctx;
    unsigned secs, usecs;
};
inline std::vector<armed_timer> &armed() {
    static std::vector<armed_timer> v;
    return v;
}
inline int record_timeout(unsigned s, unsigned us, eloop_timeout_handler h, void *ec, void *uc) {
    armed().push_back({h, ec, uc, s, us});
    return eloop_add_timeout(s, us, h, ec, uc);
}
inline os_time &test_now() {
    static os_time t{1700000000, 0};
    return t;
}
inline int test_clock(os_time *t) {
    *t = test_now();
    return 0;
}

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

inline std::vector<std::string> &ctrl_events() {
    static std::vector<std::string> v;
    return v;
}

struct beacon_capture {
    bytes head, tail, beacon_ies, proberesp_ies, assocresp_ies;
    beacon_params p{};
    int calls = 0;
};
inline beacon_capture &beacons() {
    static beacon_capture b;
    return b;
}

inline driver_ops make_test_ops() {
    driver_ops o = fake_driver_ops;
    o.set_beacon = [](void *, const beacon_params *p) {
        auto &b = beacons();
        b.calls++;
        b.p = *p;
        b.head.assign(p->head, p->head + p->head_len);
        b.tail.assign(p->tail, p->tail + p->tail_len);
        auto take = [](const wpabuf *w) { return w ? bytes(wpabuf_head(w), wpabuf_head(w) + wpabuf_len(w)) : bytes{}; };
        b.beacon_ies = take(p->beacon_ies);
        b.proberesp_ies = take(p->proberesp_ies);
        b.assocresp_ies = take(p->assocresp_ies);
        return fake_driver_detail::rec("set_beacon");
    };
    o.set_wds_sta = [](void *, const uint8_t *addr, int aid, int val, const char *bridge) {
        return fake_driver_detail::rec("set_wds_sta", addr, {aid, val}, {}, bridge);
    };
    return o;
}
inline const driver_ops test_ops = make_test_ops();

class mgmt_test : public ::testing::Test {
protected:
    void SetUp() override {
        fake_driver_reset();
        peer() = peer_record{};
        armed().clear();
        ctrl_events().clear();
        beacons() = beacon_capture{};
        test_now() = {1700000000, 0};
        os_set_clock(test_clock);
        eloop_setup();
        set_msg_ctrl_cb([](void *, int, const char *txt, size_t len) { ctrl_events().emplace_back(txt, len); });
        char tmpl[] = "/tmp/cv_apmgmt_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (ap_bss *b : bsses_) {
            sta_table_deinit(b);
            beacon_deinit(b);
        }
        hw_select_deinit(&iface_);
        for (ap_bss *b : bsses_)
            delete b;
        bsses_.clear();
        bss_ptrs_.clear();
        iface_ = ap_iface{};
        bss = nullptr;
        if (conf_)
            config_free(conf_);
        conf_ = nullptr;
        eloop_teardown();
        os_set_clock(nullptr);
        set_msg_ctrl_cb(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }

    // Brings up a radio from configuration text (the "interface" line is
    // added), with an 802.11g channel list 1..11 unless modes were added.
    void bring_up(const std::string &text, bool with_hw = true) {
        std::string path = dir_ + "/ap.conf";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "interface=wlan0\n%s", text.c_str());
        fclose(f);
        conf_ = config_read_file(path.c_str());
        ASSERT_NE(conf_, nullptr) << "configuration refused:\n" << text;
        iface_.conf = conf_;
        iface_.add_timeout = record_timeout;
        iface_.num_bss = conf_->num_bss;
        for (size_t i = 0; i < conf_->num_bss; i++) {
            auto *b = new ap_bss{};
            b->iface = &iface_;
            b->iconf = conf_;
            b->conf = &conf_->bss[i];
            memcpy(b->own_addr, AP_ADDR, 6);
            b->own_addr[5] = uint8_t(b->own_addr[5] + i);
            b->driver = &test_ops;
            b->drv_priv = &fake_driver_detail::priv_token;
            b->msg_ctx = b;
            b->mgmt_peers = &recording_peers;
            b->new_assoc_sta = [](ap_bss *, sta_entry *, int re) {
                peer().calls.push_back("new_assoc_sta " + std::to_string(re));
                return 0;
            };
            ASSERT_EQ(0, sta_table_init(b));
            ASSERT_EQ(0, beacon_init(b));
            bsses_.push_back(b);
        }
        bss_ptrs_ = bsses_;
        iface_.bss = bss_ptrs_.data();
        if (with_hw) {
            if (fake_driver_state().modes.empty())
                add_mode_11g();
            ASSERT_EQ(0, corvane_get_hw_features(&iface_));
            ASSERT_EQ(0, corvane_select_hw_mode(&iface_));
            ASSERT_EQ(0, corvane_prepare_rates(&iface_));
        }
        bss = bsses_[0];
        fake_driver_state().calls.clear();
    }
    static void add_mode_11g() {
        std::vector<hw_channel> ch;
        for (short c = 1; c <= 11; c++)
            ch.push_back({c, short(2407 + 5 * c), 0, 20});
        fake_driver_add_mode(hw_mode_type::ieee80211g, ch, {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540});
    }

    void rx(const bytes &frame, ap_bss *b = nullptr) {
        ASSERT_NE(b ? b : bss, nullptr);
        handle_mgmt_frame(b ? b : bss, frame, nullptr);
    }
    // Frames sent with send_mlme, oldest first.
    std::vector<bytes> sent() const {
        std::vector<bytes> v;
        for (auto &c : fake_driver_state().calls)
            if (c.op == "send_mlme")
                v.push_back(c.data);
        return v;
    }
    bytes last_sent() const {
        auto v = sent();
        return v.empty() ? bytes{} : v.back();
    }
    // Authenticates (open) and associates STA; returns the entry.
    sta_entry *associate(const uint8_t *addr, const assoc_opts &o = {}, bool ack = true) {
        rx(auth_frame(addr, WLAN_AUTH_OPEN, 1));
        rx(assoc_frame(addr, o));
        bytes resp = last_sent();
        EXPECT_EQ(resp.size() >= 30 ? le16_at(resp, 26) : 0xffff, 0) << "association refused";
        handle_mgmt_tx_status(bss, resp, o.reassoc ? STYPE_REASSOC_RESP : STYPE_ASSOC_RESP, ack ? 1 : 0);
        return station_find(bss, addr);
    }
    // Runs a pending timer of the station now (as the event loop would).
    bool fire(eloop_timeout_handler h, void *ctx, void *user) {
        if (!eloop_has_timeout(h, ctx, user))
            return false;
        eloop_cancel_timeouts(h, ctx, user);
        h(ctx, user);
        return true;
    }
    // Delay of the last arming of h for this user context.
    long last_delay_us(eloop_timeout_handler h, void *user) const {
        for (auto it = armed().rbegin(); it != armed().rend(); ++it)
            if (it->h == h && it->user_ctx == user)
                return long(it->secs) * 1000000 + long(it->usecs);
        return -1;
    }
    bool has_event(const std::string &e) const {
        for (auto &x : ctrl_events())
            if (x == e)
                return true;
        return false;
    }

    std::string dir_;
    ap_config *conf_ = nullptr;
    ap_iface iface_{};
    std::vector<ap_bss *> bsses_, bss_ptrs_;
    ap_bss *bss = nullptr;
};

inline std::string mac_text(const uint8_t *a) {
    char b[18];
    snprintf(b, sizeof(b), MACSTR, MAC2STR(a));
    return b;
}
