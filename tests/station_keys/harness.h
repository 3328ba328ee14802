// Fixtures for the supplicant key machine: a recording host (the
// callbacks), a scripted access point whose crypto comes from OpenSSL (so
// it shares no key code with the machine), and a virtual clock for timers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "station_keys/station_keys.h"
#include "support/hex.h"
#include "support/oracle.h" // independent crypto (OpenSSL)

using bytes = std::vector<uint8_t>;

inline bytes of(std::span<const uint8_t> s) { return bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Recording host
// ---------------------------------------------------------------------------

struct key_install {
    wpa_alg alg;
    bytes addr; // empty for none
    int idx;
    int set_tx;
    bytes seq;
    bytes key;
};
struct sent_eapol {
    bytes dest;
    uint16_t proto;
    bytes frame;
    long at_ms; // virtual clock
};
long virtual_now_ms();

struct supp_host {
    wpa_state state = wpa_state::ASSOCIATED;
    std::vector<wpa_state> states;
    std::vector<key_install> keys;
    std::vector<sent_eapol> sent;
    std::vector<uint16_t> deauths, disassocs;
    std::vector<std::string> msgs;
    std::vector<std::pair<int, int>> protections;
    int rekey_offloads = 0;
    int auth_timeout_cancels = 0;
    int beacon_ie_requests = 0;
    bool has_network = true;
    int set_key_result = 0;
    int eapol_version = 2;
    bytes bssid;

    supplicant_callbacks callbacks();
    // The number of scb_set_key calls.
    size_t installs() const { return keys.size(); }
    bool logged(const std::string &s) const;
    std::string all_msgs() const;
};

// Routes wpa_msg lines to the host named by their context.
void capture_msgs();

// ---------------------------------------------------------------------------
// The scripted access point
// ---------------------------------------------------------------------------

// Builds the authenticator's messages as IEEE 802.11 describes them and
// checks the station's answers, with its own (OpenSSL) crypto.
struct scripted_ap {
    bytes aa, spa, pmk;
    bool rsn = true;
    unsigned pairwise = CIPHER_CCMP;
    unsigned group = CIPHER_CCMP;
    bool sha256 = false;
    int ver_override = 0;
    uint64_t replay = 0;
    bytes anonce = bytes(32, 0);
    bytes snonce, ptk;
    bytes beacon_ie;   // the IE it advertises and repeats in 3/4
    bytes gtk;         // group key of the next 3/4 or 1/2
    int gtk_idx = 1;
    bytes igtk;        // empty: no IGTK KDE
    int igtk_id = 4;
    bytes ipn = bytes(6, 0);
    bytes rsc = bytes(8, 0);
    std::string error; // first check of a station frame that failed

    int version() const;
    bytes kck() const { return bytes(ptk.begin(), ptk.begin() + 16); }
    bytes kek() const { return bytes(ptk.begin() + 16, ptk.begin() + 32); }

    // Any EAPOL-Key frame with the next Replay Counter; Key Data is
    // encrypted (by version) when encrypt is set, MIC'ed when the MIC bit is.
    bytes frame(uint16_t info, const bytes &nonce, const bytes &key_data, bool encrypt, uint16_t key_len);
    bytes msg1();
    bytes msg3();       // this AP's IE, GTK and IGTK KDEs (RSN) or its WPA IE
    bytes msg3_with(const bytes &plain_key_data, uint16_t extra_info = 0);
    bytes group1();
    bytes gtk_kde() const;
    bytes igtk_kde() const;

    // Takes 2/4: SNonce, PTK, MIC check.
    bool take_msg2(const bytes &f);
    bool mic_ok(const bytes &f) const;
};

// EAPOL-Key fields of a frame (test side).
struct key_fields {
    uint8_t desc;
    uint16_t info;
    uint16_t key_len;
    bytes replay, nonce, mic, data;
};
key_fields fields(const bytes &f);

// Puts a frame through the machine.
inline int deliver(supp_sm *sm, const bytes &src, const bytes &f) {
    return supp_rx_eapol(sm, src.data(), {f.data(), f.size()});
}

inline const bytes AP_ADDR = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
inline const bytes STA_ADDR = {0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
inline const bytes PMK_A = bytes(32, 0xa5);

// RSN IE with one pairwise suite and one AKM (selector types), capabilities.
bytes rsn_ie(uint8_t group, uint8_t pairwise, uint8_t akm, uint16_t capab = 0);
bytes wpa_ie(uint8_t group, uint8_t pairwise, uint8_t akm);

// Event loop, virtual clock and an entropy pool for every test.
class station_keys_test : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;
    // Runs the event loop's timers until the virtual clock has moved on by
    // ms. Once per test: a stopped loop stays stopped until the next setup.
    void advance_ms(long ms);

    supp_host host;
    std::string marker_;
    FILE *null_out_ = nullptr;
    int saved_level_ = 0;
};

// A machine for the scripted AP, associated, with parameters, PMK and IEs
// set as the station core sets them.
struct supp_params {
    unsigned proto = PROTO_RSN;
    unsigned pairwise = CIPHER_CCMP;
    unsigned group = CIPHER_CCMP;
    unsigned key_mgmt = AKM_PSK;
    unsigned mgmt_group = 0;
    int mfp = 0;
    int rsn_enabled = 1;
    int wpa_ptk_rekey = 0;
};
supp_sm *make_supp(supp_host &h, const supp_params &p, const bytes &pmk, const bytes &ap_wpa_ie,
                   const bytes &ap_rsn_ie, const bytes &own = STA_ADDR, const bytes &bssid = AP_ADDR);
