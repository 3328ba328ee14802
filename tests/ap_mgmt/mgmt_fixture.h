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
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "runtime/runtime.h"

using bytes = std::vector<uint8_t>;

inline const uint8_t AP_ADDR[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const uint8_t STA1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const uint8_t STA2[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
inline const uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// ---------------------------------------------------------------------------
// Frame builders
// ---------------------------------------------------------------------------

inline void put16(bytes &f, uint16_t v) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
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
bytes assoc_frame(const uint8_t *sa, const assoc_opts &o = {});
// RSN element payload: CCMP/CCMP/PSK with the given capabilities.
inline bytes rsn_psk_ccmp(uint16_t caps = 0) {
    return {0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04,
            0x01, 0x00, 0x00, 0x0f, 0xac, 0x02, uint8_t(caps), uint8_t(caps >> 8)};
}

// Offsets into a frame we sent.
inline uint16_t le16_at(const bytes &f, size_t off) { return uint16_t(f.at(off) | f.at(off + 1) << 8); }
// Payload of the first element with this ID after offset start; empty and
// found=false when absent.
bytes find_elem(const bytes &f, size_t start, uint8_t id, bool *found = nullptr);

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
extern const ap_mgmt_peer_ops recording_peers;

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

driver_ops make_test_ops();
extern const driver_ops test_ops;

class mgmt_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Brings up a radio from configuration text (the "interface" line is
    // added), with an 802.11g channel list 1..11 unless modes were added.
    void bring_up(const std::string &text, bool with_hw = true);
    static void add_mode_11g();

    void rx(const bytes &frame, ap_bss *b = nullptr);
    // Frames sent with send_mlme, oldest first.
    std::vector<bytes> sent() const;
    bytes last_sent() const;
    // Authenticates (open) and associates STA; returns the entry.
    sta_entry *associate(const uint8_t *addr, const assoc_opts &o = {}, bool ack = true);
    // Runs a pending timer of the station now (as the event loop would).
    bool fire(eloop_timeout_handler h, void *ctx, void *user);
    // Delay of the last arming of h for this user context.
    long last_delay_us(eloop_timeout_handler h, void *user) const;
    bool has_event(const std::string &e) const;

    scratch_dir scratch_{"cv_apmgmt_"};
    std::string dir_;
    ap_config *conf_ = nullptr;
    ap_iface iface_{};
    std::vector<ap_bss *> bsses_, bss_ptrs_;
    ap_bss *bss = nullptr;
};

std::string mac_text(const uint8_t *a);
