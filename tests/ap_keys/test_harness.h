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
// An inline variable is one object across all translation units, so the tests, the recording host
// and the loop driver read the same time.
inline long now_ms = 1000000; // well away from zero
// Splits the milliseconds for os_set_clock(): 1000123 becomes 1000 seconds and 123000
// microseconds.
inline int clock(os_time *t) {
    t->sec = now_ms / 1000;
    t->usec = (now_ms % 1000) * 1000;
    return 0;
}
inline long ms() { return now_ms; }
} // namespace vclock

// One eloop_serve per test: every loop pass runs the pending work of the
// test and then moves the clock on by one millisecond; a pipe that stays
// readable keeps select() from waiting.
class loop_driver {
public:
    // The single byte is never read back, which keeps the read end readable for the driver's whole
    // life.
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
    // Optional hook, run at the start of a pass, before the end time is checked.
    std::function<void()> each_pass;
    // Runs the loop until the clock reaches end_ms (absolute).
    void run_until(long end_ms) {
        // The socket is registered only for the length of the run, because the loop holds a
        // pointer to this driver that must not outlive it. eloop_serve() returns once on_pass()
        // has called eloop_stop().
        end_ = end_ms;
        eloop_add_read_sock(fds_[0], on_pass, this, nullptr);
        eloop_serve();
        eloop_remove_read_sock(fds_[0]);
    }

private:
    static void on_pass(int, void *ctx, void *) {
        auto *self = static_cast<loop_driver *>(ctx);
        if (self->each_pass)
            self->each_pass();
        // The end is tested before the clock moves, so the run stops exactly at end_ms. From
        // 1000000 to 1000010 the clock advances ten times and the eleventh pass stops the loop. An
        // end that is already past stops the first pass with the clock unchanged.
        if (vclock::now_ms >= self->end_) {
            eloop_stop();
            return;
        }
        vclock::now_ms++;
    }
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
// One cb_set_key call. A removal has the algorithm KEY_ALG_NONE, a group key has the broadcast
// address, and key is empty when the authenticator passed a null pointer.
struct key_call {
    int vlan;
    int alg;
    bytes addr;
    int idx;
    bytes key;
};
struct psk_row {
    // When set, the row fits every station and addr is not looked at, so addr may be left empty.
    bool any;
    bytes addr;
    bytes psk;
};

// Records what the authenticator asks of its host and plays the station table. The state machines
// in stations belong to this object's user until remove_station() or the fixture's TearDown frees
// them.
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

    // The callbacks are plain function pointers that find the host through ctx. The table
    // therefore holds this object's address, and the host must neither move nor go away while the
    // table is in use.
    authenticator_callbacks callbacks() {
        authenticator_callbacks cb{};
        cb.ctx = this;
        cb.cb_log = [](void *c, const uint8_t *, int, const char *txt) { of(c)->logs.emplace_back(txt); };
        cb.cb_disconnect = [](void *c, const uint8_t *addr, uint16_t reason) {
            host *h = of(c);
            // The address is copied before the station may be removed, because the caller's
            // pointer may lead into the state machine that remove_station() frees.
            h->disconnects.emplace_back(bytes(addr, addr + 6), reason);
            h->disconnect_at.push_back(vclock::ms());
            if (h->deinit_on_disconnect)
                h->remove_station(addr);
        };
        cb.cb_mic_failure_report = [](void *c, const uint8_t *addr) {
            host *h = of(c);
            h->mic_reports.emplace_back(addr, addr + 6);
            // The failure is passed straight back into the authenticator, so a test sees its
            // reaction within the same call.
            michael_mic_failure(h->auth, addr, 0);
        };
        cb.cb_set_eapol = [](void *c, const uint8_t *addr, eapol_var var, int value) {
            if (var == eapol_var::authorized)
                of(c)->authorized[to_hex(addr, 6)] = value;
        };
        cb.cb_get_eapol = [](void *, const uint8_t *, eapol_var) { return -1; };
        // Steps through the PSKs that fit a station. A null prev starts at the first row;
        // otherwise prev is found by its pointer, not its contents, and the search resumes one row
        // later. With a wildcard row A followed by a row B for STA2, STA2 is given A, B and then
        // null, and STA1 gets A and then null. The pointers lead into psks, so the list must not
        // change while the authenticator holds one.
        cb.cb_get_psk = [](void *c, const uint8_t *addr, const uint8_t *prev) -> const uint8_t * {
            host *h = of(c);
            size_t i = 0;
            if (prev) {
                while (i < h->psks.size() && h->psks[i].psk.data() != prev)
                    i++;
                i++;
            }
            for (; i < h->psks.size(); i++)
                if (h->psks[i].any || std::memcmp(h->psks[i].addr.data(), addr, 6) == 0)
                    return h->psks[i].psk.data();
            return nullptr;
        };
        cb.cb_set_key = [](void *c, int vlan, int alg, const uint8_t *addr, int idx, const uint8_t *key,
                           size_t len) {
            of(c)->keys.push_back({vlan, alg, bytes(addr, addr + 6), idx, key ? bytes(key, key + len) : bytes{}});
            return 0;
        };
        cb.cb_get_seqnum = [](void *, const uint8_t *, int, uint8_t *seq) {
            std::memset(seq, 0, 6);
            // A non-zero first octet lets a test recognise this sequence number in the RSC field
            // of a message.
            seq[0] = 0x11;
            return 0;
        };
        // Frames are only stored. Answering from here would re-enter the authenticator in the
        // middle of its send, so replies are delivered later by pump() or by the test.
        cb.cb_send_eapol = [](void *c, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt) {
            of(c)->sent.push_back({bytes(addr, addr + 6), bytes(data, data + len), encrypt, vclock::ms()});
            return 0;
        };
        cb.cb_for_each_sta = [](void *c, int (*fn)(key_sm *, void *), void *fctx) {
            auto list = of(c)->stations; // a callback may remove one
            // The first non-zero result ends the walk and is reported as 1.
            for (key_sm *sm : list)
                if (fn(sm, fctx))
                    return 1;
            return 0;
        };
        cb.cb_countermeasures = [](void *c, int on) {
            host *h = of(c);
            h->countermeasures.push_back(on);
            // The real host deauthenticates and frees every station here.
            while (on && h->free_all_on_countermeasures && !h->stations.empty())
                h->remove_station(key_sm_addr(h->stations.front()));
        };
        return cb;
    }

    // The authenticator must exist already. The new state machine stays in the list, and its
    // pointer is valid until the station is removed.
    key_sm *add_station(const bytes &addr) {
        key_sm *sm = key_sm_init(auth, addr.data());
        stations.push_back(sm);
        return sm;
    }
    void remove_station(const uint8_t *addr) {
        for (size_t i = 0; i < stations.size(); i++) {
            if (std::memcmp(key_sm_addr(stations[i]), addr, 6) == 0) {
                key_sm *sm = stations[i];
                // Unlinking comes before the deinit, so a callback that walks the stations during
                // the deinit no longer meets this one. An address that is not listed changes
                // nothing.
                stations.erase(stations.begin() + long(i));
                key_sm_deinit(sm);
                return;
            }
        }
    }
    // Pairwise installs (non-zero algorithm) for one station.
    std::vector<key_call> pairwise_installs(const bytes &addr) const {
        std::vector<key_call> out;
        for (const auto &k : keys)
            if (k.addr == addr && k.alg != KEY_ALG_NONE)
                out.push_back(k);
        return out;
    }
    // Selects by broadcast address alone, so GTK and IGTK installs both appear, in call order;
    // tests index into the result on that basis.
    std::vector<key_call> group_installs() const {
        std::vector<key_call> out;
        for (const auto &k : keys)
            if (k.addr == bytes(6, 0xff))
                out.push_back(k);
        return out;
    }
    // Matches any part of a logged line, so callers need to give only the telling words.
    bool logged(const std::string &s) const {
        for (const auto &l : logs)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
    // Returns copies in sending order, retransmissions included, which is why tests can count
    // tries and take the last element as the newest frame.
    std::vector<sent_frame> sent_to(const bytes &addr) const {
        std::vector<sent_frame> out;
        for (const auto &f : sent)
            if (f.addr == addr)
                out.push_back(f);
        return out;
    }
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

// Splits a frame at the fixed offsets of the key descriptor, which begins after the 4-octet EAPOL
// header; multi-octet numbers are big-endian. The frame must hold at least 4 + 95 octets plus the
// Key Data length it announces. Octets 69 to 76 are passed over.
inline key_frame view(const bytes &f) {
    key_frame k{};
    const uint8_t *b = f.data() + 4;
    k.desc = b[0];
    k.info = uint16_t(b[1] << 8 | b[2]);
    k.key_len = uint16_t(b[3] << 8 | b[4]);
    k.replay.assign(b + 5, b + 13);
    k.nonce.assign(b + 13, b + 45);
    k.iv.assign(b + 45, b + 61);
    k.rsc.assign(b + 61, b + 69);
    k.mic.assign(b + 77, b + 93);
    size_t dl = size_t(b[93] << 8 | b[94]);
    k.data.assign(b + 95, b + 95 + dl);
    return k;
}

// A station that answers the authenticator's messages as IEEE 802.11 says,
// with its crypto from OpenSSL.
struct station {
    bytes addr;
    // Filled in by join(); tests that associate a station by hand must set it, since the PTK
    // depends on it.
    bytes aa;
    bytes pmk;
    bytes ie;  // the IE it associated with and repeats in 2/4
    bytes ie2; // when set, the IE it puts in 2/4 instead
    // Selects descriptor type 2 or 254, and whether group keys are expected inside KDEs or as bare
    // Key Data.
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

    // The descriptor version decides both the MIC algorithm and the Key Data cipher. SHA-256 key
    // management takes precedence over the pairwise cipher.
    int version() const {
        if (sha256)
            return 3;
        return pairwise == CIPHER_CCMP ? 2 : 1;
    }
    // The PTK is cut into 16 octets of KCK, 16 of KEK and the TK as the remainder. All three
    // accessors need derive() to have run, since ptk is empty before that.
    bytes kck() const { return bytes(ptk.begin(), ptk.begin() + 16); }
    bytes kek() const { return bytes(ptk.begin() + 16, ptk.begin() + 32); }
    bytes tk() const { return bytes(ptk.begin() + 32, ptk.end()); }

    // Both sides must feed the same octets into the derivation, so the lower address goes first
    // and then the lower nonce, whoever owns them. AP_ADDR ends in 01:00 and STA1 in 02:01, so for
    // that pair the AP's address leads. Vector comparison is lexicographic over unsigned octets,
    // which is the order needed.
    void derive(const bytes &an) {
        anonce = an;
        bytes data;
        const bool a_low = aa < addr;
        const bytes &lo = a_low ? aa : addr, &hi = a_low ? addr : aa;
        data.insert(data.end(), lo.begin(), lo.end());
        data.insert(data.end(), hi.begin(), hi.end());
        const bool n_low = anonce < snonce;
        const bytes &nlo = n_low ? anonce : snonce, &nhi = n_low ? snonce : anonce;
        data.insert(data.end(), nlo.begin(), nlo.end());
        data.insert(data.end(), nhi.begin(), nhi.end());
        // KCK and KEK take 32 octets together; the TK adds 32 for TKIP or 16 for CCMP.
        size_t len = pairwise == CIPHER_TKIP ? 64 : 48;
        ptk = sha256 ? oracle::kdf_sha256(pmk, "Pairwise key expansion", data, len)
                     : oracle::prf_sha1(pmk, "Pairwise key expansion", data, len);
    }

    // The frame starts as all zeros, and the fields not written here, such as key length, IV and
    // RSC, stay that way. The descriptor version is merged into info, so callers leave those bits
    // clear. An empty nonce or empty data is allowed.
    bytes build(uint16_t info, const bytes &replay, const bytes &nonce, const bytes &data, bool with_mic = true) {
        bytes f(4 + 95 + data.size(), 0);
        f[0] = 2;
        f[1] = 3;
        // The length leaves out the EAPOL header itself: 22 octets of Key Data give 95 + 22 = 117,
        // or 0x0075.
        f[2] = uint8_t((f.size() - 4) >> 8);
        f[3] = uint8_t(f.size() - 4);
        uint8_t *b = f.data() + 4;
        b[0] = rsn ? 2 : 254;
        info |= uint16_t(version());
        b[1] = uint8_t(info >> 8);
        b[2] = uint8_t(info);
        std::memcpy(b + 5, replay.data(), 8);
        if (!nonce.empty())
            std::memcpy(b + 13, nonce.data(), 32);
        b[93] = uint8_t(data.size() >> 8);
        b[94] = uint8_t(data.size());
        if (!data.empty())
            std::memcpy(b + 95, data.data(), data.size());
        // This must stay last: the MIC covers the finished frame with its own field still zero, so
        // a field changed afterwards would invalidate it.
        if (with_mic && (info & KEY_INFO_MIC)) {
            bytes m = oracle::mic(version(), kck(), f);
            std::memcpy(b + 77, m.data(), 16);
        }
        return f;
    }

    bool check_mic(const bytes &f) {
        bytes copy = f;
        // The MIC was computed with its field zeroed, so the field is cleared in a copy before
        // recomputing, and the original still supplies the value to compare.
        std::memset(copy.data() + 4 + 77, 0, 16);
        return oracle::mic(version(), kck(), copy) == view(f).mic;
    }

    // Message 1/4 → 2/4.
    bytes on_msg1(const bytes &f) {
        key_frame k = view(f);
        if (k.info & KEY_INFO_MIC)
            error = "1/4 carries a MIC";
        // The SNonce depends only on the station's address: for STA1 it begins 2, 9, 16. Runs are
        // therefore repeatable, stations differ, and a repeated 1/4 gets the same nonce.
        for (size_t i = 0; i < 32; i++)
            snonce[i] = uint8_t(addr[5] + i * 7 + 1);
        // The PTK has to exist before the reply is built, because the reply's MIC uses the KCK,
        // and it has to follow the SNonce, which goes into it.
        derive(k.nonce);
        return last_sent = build(KEY_INFO_KEY_TYPE | KEY_INFO_MIC, k.replay, snonce, ie2.empty() ? ie : ie2);
    }

    // Version 1 uses RC4 keyed with the IV followed by the KEK, discarding the first 256 octets;
    // it has no integrity check, so a wrong key gives wrong bytes and no error. The other versions
    // use AES key unwrap, which does detect a mismatch and sets error.
    bytes decrypt(const key_frame &k) {
        bytes plain;
        if (version() == 1) {
            bytes key = k.iv;
            bytes e = kek();
            key.insert(key.end(), e.begin(), e.end());
            plain = k.data;
            oracle::rc4_skip(key, 256, plain.data(), plain.size());
        } else if (!oracle::aes_unwrap(kek(), k.data, plain)) {
            error = "key data does not unwrap";
        }
        return plain;
    }

    // Walks the elements by their length octet and keeps the GTK and IGTK. A 0xdd with length 0 is
    // the start of the padding and ends the walk, as does an element that would run past the data.
    // Unknown elements are skipped.
    void take_gtk_kde(const bytes &kd) {
        for (size_t pos = 0; pos + 2 <= kd.size();) {
            uint8_t id = kd[pos], len = kd[pos + 1];
            if (id == 0xdd && len == 0)
                break;
            if (pos + 2 + len > kd.size())
                break;
            if (id == 0xdd && len >= 6 && kd[pos + 2] == 0x00 && kd[pos + 3] == 0x0f && kd[pos + 4] == 0xac) {
                if (kd[pos + 5] == 1) {
                    // The key ID is the low two bits after the type octet. The key begins at
                    // offset 8: two octets of element header, four of OUI and type, two of key ID
                    // and reserved bits. A 16-octet GTK thus has an element length of 22.
                    gtk_idx = kd[pos + 6] & 3;
                    gtk.assign(kd.begin() + long(pos) + 8, kd.begin() + long(pos) + 2 + len);
                } else if (kd[pos + 5] == 9) {
                    // The IGTK's key ID is two octets, little-endian, and a 6-octet packet number
                    // follows, so the key begins at 2 + 4 + 2 + 6 = 14.
                    igtk_idx = kd[pos + 6] | kd[pos + 7] << 8;
                    igtk.assign(kd.begin() + long(pos) + 14, kd.begin() + long(pos) + 2 + len);
                }
            }
            pos += 2 + len;
        }
    }

    // The IE part of 3/4's Key Data, as received.
    bytes msg3_ies;

    // Message 3/4 → 4/4.
    bytes on_msg3(const bytes &f) {
        // A failed check is only noted in error and the reply is still built, so the exchange goes
        // on and the test has to look at error afterwards.
        key_frame k = view(f);
        if (!check_mic(f))
            error = "3/4 MIC does not verify";
        if (k.nonce != anonce)
            error = "3/4 ANonce differs from 1/4";
        bytes kd = (k.info & KEY_INFO_ENCR_KEY_DATA) ? decrypt(k) : k.data;
        // IEs come first, then KDEs.
        size_t pos = 0;
        // A KDE has the same element ID as the WPA IE, 0xdd, so the OUI must be compared as well:
        // 00:50:f2 is still an IE, while the 00:0f:ac of a GTK KDE ends the loop.
        while (pos + 2 <= kd.size() && (kd[pos] == 48 || (kd[pos] == 0xdd && kd[pos + 1] >= 4 && kd[pos + 2] == 0x00 &&
                                                           kd[pos + 3] == 0x50 && kd[pos + 4] == 0xf2)))
            pos += 2 + kd[pos + 1];
        // The length octet of the last element could carry pos beyond the data, so it is clamped
        // before it becomes an iterator.
        msg3_ies.assign(kd.begin(), kd.begin() + long(std::min(pos, kd.size())));
        if (rsn)
            take_gtk_kde(kd);
        gtk_rsc = k.rsc;
        uint16_t info = KEY_INFO_KEY_TYPE | KEY_INFO_MIC;
        if (rsn)
            info |= KEY_INFO_SECURE;
        return last_sent = build(info, k.replay, bytes(), bytes());
    }

    // Group message 1/2 → 2/2.
    bytes on_group1(const bytes &f) {
        key_frame k = view(f);
        if (!check_mic(f))
            error = "1/2 MIC does not verify";
        bytes kd = decrypt(k);
        // An RSN group message wraps the key in a KDE. In the WPA form the whole decrypted Key
        // Data is the key, and its index comes from the Key Information bits.
        if (rsn) {
            take_gtk_kde(kd);
        } else {
            gtk = kd;
            gtk_idx = (k.info & KEY_INFO_KEY_INDEX_MASK) >> KEY_INFO_KEY_INDEX_SHIFT;
        }
        // Leaving out the key type bit marks this as a group reply; the echoed replay counter ties
        // it to the message it answers.
        return last_sent = build(KEY_INFO_SECURE | KEY_INFO_MIC, k.replay, bytes(), bytes());
    }

    // Answers whatever the authenticator sent, by its Key Information.
    bytes answer(const bytes &f) {
        key_frame k = view(f);
        // The order of the tests matters: without the key type bit it is a group message, and
        // among pairwise messages only 1/4 lacks a MIC, which leaves 3/4.
        if (!(k.info & KEY_INFO_KEY_TYPE))
            return on_group1(f);
        if (!(k.info & KEY_INFO_MIC))
            return on_msg1(f);
        return on_msg3(f);
    }
};

// RSN IE of a station: one pairwise suite, one AKM, capabilities.
inline bytes rsn_ie(uint8_t group, uint8_t pairwise, uint8_t akm, uint16_t capab = 0) {
    // The length of 20 is version 2, group suite 4, pairwise count and suite 6, AKM count and
    // suite 6, and capabilities 2. The arguments are suite type octets, so 4, 4, 2 means CCMP,
    // CCMP and PSK. The capabilities are little-endian.
    return {48, 20, 1, 0, 0x00, 0x0f, 0xac, group, 1, 0, 0x00, 0x0f, 0xac, pairwise, 1, 0,
            0x00, 0x0f, 0xac, akm, uint8_t(capab), uint8_t(capab >> 8)};
}
inline bytes wpa_ie(uint8_t group, uint8_t pairwise, uint8_t akm) {
    // The 22 octets are OUI and type 4, version 2, group suite 4, and 6 each for the pairwise and
    // AKM lists; there is no capabilities field.
    return {0xdd, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, group, 1, 0,
            0x00, 0x50, 0xf2, pairwise, 1, 0, 0x00, 0x50, 0xf2, akm};
}

inline const bytes AP_ADDR = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
inline const bytes STA1 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
inline const bytes STA2 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
inline const bytes STA3 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x03};
inline const bytes PSK_A = bytes(32, 0xa5);
inline const bytes PSK_B = bytes(32, 0x5b);

// The baseline that tests copy and alter. wpa_pairwise is filled in too, but only PROTO_RSN is
// enabled here.
inline authenticator_config wpa2_psk_ccmp() {
    authenticator_config c{};
    c.wpa = PROTO_RSN;
    c.wpa_key_mgmt = AKM_PSK;
    c.rsn_pairwise = CIPHER_CCMP;
    c.wpa_pairwise = CIPHER_CCMP;
    c.wpa_group = CIPHER_CCMP;
    c.eapol_version = 2;
    return c;
}

// The authenticator, its host and the stations; frames a station sends are
// queued and delivered by pump(), outside the authenticator's callbacks.
class keys_fixture : public ::testing::Test {
public:
    void SetUp() override {
        eloop_setup();
        vclock::now_ms = 1000000;
        os_set_clock(vclock::clock);
        // The process ID keeps test processes that run side by side from sharing a marker file.
        marker_ = "/tmp/cv_ap_keys_marker_" + std::to_string(getpid());
        random_reset_state();
        random_set_paths("/dev/urandom", "/dev/null", marker_.c_str());
        // Without this, the first station's handshake would be refused for want of entropy.
        random_mark_pool_ready();
    }
    void TearDown() override {
        // State machines are freed before the authenticator they were created from, and the event
        // loop is torn down after both.
        for (key_sm *sm : h.stations)
            key_sm_deinit(sm);
        h.stations.clear();
        authenticator_deinit(h.auth);
        h.auth = nullptr;
        eloop_teardown();
        os_set_clock(nullptr);
        random_set_paths(nullptr, nullptr, nullptr);
        unlink(marker_.c_str());
    }

    void start(const authenticator_config &c) {
        h.auth = authenticator_init(AP_ADDR.data(), &c, &cb_);
        ASSERT_NE(nullptr, h.auth);
        authenticator_init_keys(h.auth);
    }
    void init_callbacks() { cb_ = h.callbacks(); }

    // Associates a station: its IE is validated and the handshake starts.
    key_sm *join(station &s) {
        // derive() needs the AP's address by the time the first message is answered.
        s.aa = AP_ADDR;
        key_sm *sm = h.add_station(s.addr);
        EXPECT_EQ(WPA_IE_OK, validate_sta_ie(h.auth, sm, s.ie.data(), s.ie.size()));
        key_sm_event(sm, key_sm_evt::assoc);
        // The handshake starts here, after the IE has been validated, and the first message is
        // already in h.sent on return. The returned pointer lasts only as long as the station
        // does.
        key_sm_associated(h.auth, sm);
        return sm;
    }
    // Looks the station up by address each time, so a test can call it after a possible removal
    // and get null instead of a stale pointer.
    key_sm *sm_of(const station &s) {
        for (key_sm *sm : h.stations)
            if (bytes(key_sm_addr(sm), key_sm_addr(sm) + 6) == s.addr)
                return sm;
        return nullptr;
    }
    void deliver(const station &s, const bytes &f) {
        key_sm *sm = sm_of(s);
        // A station that has been removed has no state machine, and its frame is simply dropped.
        if (sm)
            wpa_receive_key(h.auth, sm, f.data(), f.size());
    }
    // Lets the stations answer every frame sent to them until all is quiet.
    void pump(std::vector<station *> who, int max_rounds = 20) {
        for (int r = 0; r < max_rounds && next_ < h.sent.size(); r++) {
            while (next_ < h.sent.size()) {
                // The frame is copied and next_ moved on before any delivery, because a delivery
                // can append to h.sent and move its storage. Frames added that way are picked up
                // by the same loop. Frames to stations not in who are consumed without an answer.
                sent_frame f = h.sent[next_++];
                for (station *s : who)
                    if (s->addr == f.addr)
                        deliver(*s, s->answer(f.data));
            }
        }
    }
    // Position of the first frame pump() has not handled. It persists between calls, and frames a
    // test answers by hand do not advance it.
    size_t next_ = 0;
    host h;
    // Declared after h because its initialiser stores the address of h.
    authenticator_callbacks cb_ = h.callbacks();
    std::string marker_;
};

// Leaves aa to join() and sha256 at false, so a test using SHA-256 key management sets that flag
// itself.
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
