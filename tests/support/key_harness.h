// In-process fixtures for the authenticator: a recording host (the
// callbacks), a scripted station whose crypto comes from OpenSSL (so the
// two sides share no key-derivation code), and a virtual clock that drives
// the event loop's timers without waiting.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/core_names.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "ap_keys/ap_keys.h"
#include "support/hex.h"
#include "support/oracle.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"

using bytes = std::vector<uint8_t>;

inline bytes hex(const char *s) { return unhex(s); }
inline std::string to_hex(const uint8_t *d, size_t n) { return tohex(d, n); }
inline std::string to_hex(const bytes &b) { return tohex(b); }

// ---------------------------------------------------------------------------
// Independent crypto for the station side (OpenSSL)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Virtual clock and event-loop driver
// ---------------------------------------------------------------------------

namespace vclock {
inline long now_ms = 1000000; // well away from zero
int clock(os_time *t);
inline long ms() { return now_ms; }
} // namespace vclock

// One eloop_serve per test: every loop pass runs the pending work of the
// test and then moves the clock on by one millisecond; a pipe that stays
// readable keeps select() from waiting.
class loop_driver {
public:
    loop_driver() {
        if (pipe(fds_) == 0) {
            char c = 0;
            (void)!write(fds_[1], &c, 1);
        }
    }
    ~loop_driver() {
        close(fds_[0]);
        close(fds_[1]);
    }
    std::function<void()> each_pass;
    // Runs the loop until the clock reaches end_ms (absolute).
    void run_until(long end_ms);

private:
    static void on_pass(int, void *ctx, void *);
    int fds_[2] = {-1, -1};
    long end_ = 0;
};

// ---------------------------------------------------------------------------
// Recording host
// ---------------------------------------------------------------------------

struct sent_frame {
    bytes addr;
    bytes data;
    int encrypt;
    long at_ms;
};
struct key_call {
    int vlan;
    int alg;
    bytes addr;
    int idx;
    bytes key;
};
struct psk_row {
    bool any;
    bytes addr;
    bytes psk;
};

struct host {
    authenticator *auth = nullptr;
    std::vector<key_sm *> stations;
    std::vector<sent_frame> sent;
    std::vector<key_call> keys;
    std::vector<std::pair<bytes, int>> disconnects;
    std::vector<long> disconnect_at;
    std::vector<std::string> logs;
    std::vector<psk_row> psks;
    std::vector<bytes> mic_reports;
    std::vector<int> countermeasures;
    std::map<std::string, int> authorized; // by address text
    bool deinit_on_disconnect = false;     // like the real station table
    bool free_all_on_countermeasures = false;

    static host *of(void *ctx) { return static_cast<host *>(ctx); }

    authenticator_callbacks callbacks();

    key_sm *add_station(const bytes &addr);
    void remove_station(const uint8_t *addr);
    // Pairwise installs (non-zero algorithm) for one station.
    std::vector<key_call> pairwise_installs(const bytes &addr) const;
    std::vector<key_call> group_installs() const;
    bool logged(const std::string &s) const;
    std::vector<sent_frame> sent_to(const bytes &addr) const;
};

// ---------------------------------------------------------------------------
// EAPOL-Key view and the scripted station
// ---------------------------------------------------------------------------

struct key_frame {
    uint8_t desc;
    uint16_t info;
    uint16_t key_len;
    bytes replay;
    bytes nonce;
    bytes iv;
    bytes rsc;
    bytes mic;
    bytes data;
};

key_frame view(const bytes &f);

// A station that answers the authenticator's messages as IEEE 802.11 says,
// with its crypto from OpenSSL.
struct station {
    bytes addr;
    bytes aa;
    bytes pmk;
    bytes ie;  // the IE it associated with and repeats in 2/4
    bytes ie2; // when set, the IE it puts in 2/4 instead
    bool rsn = true;
    unsigned pairwise = CIPHER_CCMP;
    bool sha256 = false;
    bytes snonce = bytes(32, 0);
    bytes anonce;
    bytes ptk;
    bytes gtk;
    int gtk_idx = -1;
    bytes gtk_rsc;
    bytes igtk;
    int igtk_idx = -1;
    std::string error; // first check that failed, for the test's message
    bytes last_sent;

    int version() const;
    bytes kck() const { return bytes(ptk.begin(), ptk.begin() + 16); }
    bytes kek() const { return bytes(ptk.begin() + 16, ptk.begin() + 32); }
    bytes tk() const { return bytes(ptk.begin() + 32, ptk.end()); }

    void derive(const bytes &an);

    bytes build(uint16_t info, const bytes &replay, const bytes &nonce, const bytes &data, bool with_mic = true);

    bool check_mic(const bytes &f);

    // Message 1/4 → 2/4.
    bytes on_msg1(const bytes &f);

    bytes decrypt(const key_frame &k);

    void take_gtk_kde(const bytes &kd);

    // The IE part of 3/4's Key Data, as received.
    bytes msg3_ies;

    // Message 3/4 → 4/4.
    bytes on_msg3(const bytes &f);

    // Group message 1/2 → 2/2.
    bytes on_group1(const bytes &f);

    // Answers whatever the authenticator sent, by its Key Information.
    bytes answer(const bytes &f);
};

// RSN IE of a station: one pairwise suite, one AKM, capabilities.
inline bytes rsn_ie(uint8_t group, uint8_t pairwise, uint8_t akm, uint16_t capab = 0) {
    return {48, 20, 1, 0, 0x00, 0x0f, 0xac, group, 1, 0, 0x00, 0x0f, 0xac, pairwise, 1, 0,
            0x00, 0x0f, 0xac, akm, uint8_t(capab), uint8_t(capab >> 8)};
}
inline bytes wpa_ie(uint8_t group, uint8_t pairwise, uint8_t akm) {
    return {0xdd, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, group, 1, 0,
            0x00, 0x50, 0xf2, pairwise, 1, 0, 0x00, 0x50, 0xf2, akm};
}

inline const bytes AP_ADDR = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
inline const bytes STA1 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
inline const bytes STA2 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
inline const bytes STA3 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x03};
inline const bytes PSK_A = bytes(32, 0xa5);
inline const bytes PSK_B = bytes(32, 0x5b);

authenticator_config wpa2_psk_ccmp();

// The authenticator, its host and the stations; frames a station sends are
// queued and delivered by pump(), outside the authenticator's callbacks.
class keys_fixture : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    void start(const authenticator_config &c);
    void init_callbacks() { cb_ = h.callbacks(); }

    // Associates a station: its IE is validated and the handshake starts.
    key_sm *join(station &s);
    key_sm *sm_of(const station &s);
    void deliver(const station &s, const bytes &f);
    // Lets the stations answer every frame sent to them until all is quiet.
    void pump(std::vector<station *> who, int max_rounds = 20);
    size_t next_ = 0;
    host h;
    authenticator_callbacks cb_ = h.callbacks();
    std::string marker_;
};

inline station make_station(const bytes &addr, const bytes &pmk, bytes ie, bool rsn = true,
                            unsigned pairwise = CIPHER_CCMP) {
    station s;
    s.addr = addr;
    s.pmk = pmk;
    s.ie = std::move(ie);
    s.rsn = rsn;
    s.pairwise = pairwise;
    return s;
}
