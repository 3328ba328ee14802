// PeerKey between two stations of one BSS, in one process: two supplicant
// machines and the access point's authenticator, whose relay derives and
// hands out the SMK. What the stations install is checked against keys
// derived with OpenSSL from the SMK the AP sent, decrypted with each
// station's own PTK.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include "ap_keys/ap_keys.h"
#include "harness.h"
#include "runtime/runtime.h"

namespace {

const bytes &STA_A = STA_ADDR; // the initiator
const bytes STA_B = {0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
const bytes STA_C = {0x02, 0x00, 0x00, 0x00, 0x02, 0x03}; // never associated

struct hop {
    bytes from, to, frame;
};

// The authenticator's host: one PSK, every station it knows, frames put on
// the shared air.
struct relay_ap {
    authenticator *auth = nullptr;
    std::vector<key_sm *> stas;
    std::deque<hop> *air = nullptr;
    std::vector<std::string> logs;

    authenticator_callbacks callbacks() {
        authenticator_callbacks cb{};
        cb.ctx = this;
        cb.cb_log = [](void *c, const uint8_t *, int, const char *txt) {
            static_cast<relay_ap *>(c)->logs.emplace_back(txt);
        };
        cb.cb_get_psk = [](void *, const uint8_t *, const uint8_t *prev) -> const uint8_t * {
            return prev ? nullptr : PMK_A.data();
        };
        cb.cb_set_key = [](void *, int, int, const uint8_t *, int, const uint8_t *, size_t) { return 0; };
        cb.cb_get_seqnum = [](void *, const uint8_t *, int, uint8_t *seq) {
            std::memset(seq, 0, 6);
            return 0;
        };
        cb.cb_send_eapol = [](void *c, const uint8_t *addr, const uint8_t *data, size_t len, int) {
            static_cast<relay_ap *>(c)->air->push_back({AP_ADDR, bytes(addr, addr + 6), bytes(data, data + len)});
            return 0;
        };
        cb.cb_for_each_sta = [](void *c, int (*fn)(key_sm *, void *), void *ctx) {
            for (key_sm *sm : static_cast<relay_ap *>(c)->stas)
                if (fn(sm, ctx))
                    return 1;
            return 0;
        };
        return cb;
    }
    key_sm *of(const bytes &addr) const {
        for (key_sm *sm : stas)
            if (bytes(key_sm_addr(sm), key_sm_addr(sm) + 6) == addr)
                return sm;
        return nullptr;
    }
};

uint16_t info(const hop &h) { return fields(h.frame).info; }
bool has(const hop &h, uint16_t bits) { return (info(h) & bits) == bits; }
bool lacks(const hop &h, uint16_t bits) { return (info(h) & bits) == 0; }

// The frames of the two handshakes, told apart by sender and Key Information.
bool is_smk_m1(const hop &h) { return h.to == AP_ADDR && has(h, KEY_INFO_SMK_MESSAGE | KEY_INFO_REQUEST); }
bool is_smk_m3(const hop &h) { return h.to == AP_ADDR && has(h, KEY_INFO_SMK_MESSAGE) && lacks(h, KEY_INFO_REQUEST); }
bool is_smk_m4(const hop &h) { return h.from == AP_ADDR && has(h, KEY_INFO_SMK_MESSAGE | KEY_INFO_INSTALL); }
bool is_smk_m5(const hop &h) {
    return h.from == AP_ADDR && has(h, KEY_INFO_SMK_MESSAGE) &&
           lacks(h, KEY_INFO_INSTALL | KEY_INFO_ACK | KEY_INFO_ERROR);
}
bool between_stations(const hop &h) { return h.from != AP_ADDR && h.to != AP_ADDR; }
bool is_stk(const hop &h, int n) {
    if (!between_stations(h))
        return false;
    const uint16_t i = info(h);
    const bool ack = i & KEY_INFO_ACK, mic = i & KEY_INFO_MIC, secure = i & KEY_INFO_SECURE;
    switch (n) {
    case 1: return ack && !mic;
    case 2: return !ack && !secure;
    case 3: return ack && mic;
    default: return !ack && secure;
    }
}

// The data of the first KDE of a type in plain Key Data.
bytes kde(const bytes &kd, uint8_t type) {
    for (size_t pos = 0; pos + 2 <= kd.size() && pos + 2 + kd[pos + 1] <= kd.size(); pos += 2 + kd[pos + 1])
        if (kd[pos] == 0xdd && kd[pos + 1] >= 4 && kd[pos + 2] == 0x00 && kd[pos + 3] == 0x0f && kd[pos + 4] == 0xac &&
            kd[pos + 5] == type)
            return bytes(kd.begin() + long(pos) + 6, kd.begin() + long(pos) + 2 + kd[pos + 1]);
    return {};
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes hmac_sha1(const bytes &key, const bytes &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out, &len);
    return bytes(out, out + len);
}

// The STK of IEEE 802.11: the PRF over Min/Max of the addresses and nonces.
bytes stk_of(const bytes &smk, const bytes &inonce, const bytes &pnonce, size_t len) {
    return oracle::prf_sha1(smk, "Peer key expansion",
                            cat({std::min(STA_A, STA_B), std::max(STA_A, STA_B), std::min(inonce, pnonce),
                                 std::max(inonce, pnonce)}),
                            len);
}

// Key Data of a frame to a station, decrypted by its descriptor version.
bytes plain_key_data(const bytes &frame, const bytes &kek) {
    const key_fields k = fields(frame);
    if ((k.info & 7) != 1)
        return oracle::unwrap(kek, k.data);
    bytes key = cat({bytes(frame.begin() + 4 + 45, frame.begin() + 4 + 61), kek}); // IV || KEK
    bytes data = k.data;
    oracle::rc4_skip(key, 256, data.data(), data.size());
    return data;
}

bytes ccmp_rsn_ie() { return rsn_ie(4, 4, 2, 0x0200); }

class peerkey_test : public station_keys_test {
public:
    supp_host host_b;
    relay_ap ap;
    authenticator_callbacks acb{};
    supp_sm *a = nullptr, *b = nullptr;
    std::deque<hop> air;
    std::vector<hop> seen; // every hop delivered
    size_t sent_a = 0, sent_b = 0;
    unsigned pairwise = CIPHER_CCMP;

    // A WPA2-PSK BSS with PeerKey and both stations through their 4-Way
    // Handshakes; allowed is what their networks allow for the STK.
    void start(unsigned ap_pairwise, unsigned allowed) {
        pairwise = ap_pairwise;
        authenticator_config c{};
        c.wpa = PROTO_RSN;
        c.wpa_key_mgmt = AKM_PSK;
        c.rsn_pairwise = c.wpa_pairwise = ap_pairwise;
        c.wpa_group = ap_pairwise;
        c.eapol_version = 2;
        c.peerkey = 1;
        ap.air = &air;
        acb = ap.callbacks();
        ap.auth = authenticator_init(AP_ADDR.data(), &c, &acb);
        ASSERT_NE(nullptr, ap.auth);
        authenticator_init_keys(ap.auth);
        size_t len = 0;
        const uint8_t *ie = get_own_ie(ap.auth, &len);
        const bytes ap_ie(ie, ie + len);
        join(host, &a, STA_A, ap_ie, allowed);
        join(host_b, &b, STA_B, ap_ie, allowed);
    }
    void join(supp_host &h, supp_sm **sm, const bytes &addr, const bytes &ap_ie, unsigned allowed) {
        supp_params p;
        p.pairwise = p.group = pairwise;
        *sm = make_supp(h, p, PMK_A, {}, ap_ie, addr);
        ASSERT_NE(nullptr, *sm);
        const uint8_t ssid[] = {'c', 'v'};
        const supplicant_network_config nc{&h, 1, allowed, ssid, sizeof(ssid), 0};
        supp_set_config(*sm, &nc);
        uint8_t own[80];
        size_t own_len = sizeof(own);
        ASSERT_EQ(0, set_own_ie_default(*sm, own, &own_len));
        key_sm *k = key_sm_init(ap.auth, addr.data());
        ASSERT_EQ(WPA_IE_OK, validate_sta_ie(ap.auth, k, own, own_len));
        ap.stas.push_back(k);
        key_sm_event(k, key_sm_evt::assoc);
        key_sm_associated(ap.auth, k);
        run();
        ASSERT_EQ(wpa_state::COMPLETED, h.state) << h.all_msgs();
    }
    void collect() {
        for (; sent_a < host.sent.size(); sent_a++)
            air.push_back({STA_A, host.sent[sent_a].dest, host.sent[sent_a].frame});
        for (; sent_b < host_b.sent.size(); sent_b++)
            air.push_back({STA_B, host_b.sent[sent_b].dest, host_b.sent[sent_b].frame});
    }
    int deliver_hop(const hop &h) {
        if (h.to == AP_ADDR) {
            if (key_sm *k = ap.of(h.from))
                wpa_receive_key(ap.auth, k, h.frame.data(), h.frame.size());
            return 0;
        }
        supp_sm *to = h.to == STA_A ? a : h.to == STA_B ? b : nullptr;
        return to ? deliver(to, h.from, h.frame) : 0;
    }
    // Carries frames until the air is quiet, or until the next one is one
    // that stop picks (true then; it stays first on the air).
    bool run(const std::function<bool(const hop &)> &stop = {}) {
        for (int i = 0; i < 400; i++) {
            collect();
            if (air.empty())
                return false;
            if (stop && stop(air.front()))
                return true;
            const hop h = air.front();
            air.pop_front();
            seen.push_back(h);
            deliver_hop(h);
        }
        ADD_FAILURE() << "frames kept coming";
        return false;
    }
    const hop *find(const std::function<bool(const hop &)> &pred) const {
        for (const hop &h : seen)
            if (pred(h))
                return &h;
        return nullptr;
    }
    supp_host &host_of(const bytes &addr) { return addr == STA_A ? host : host_b; }
    // The station's STK installs (keys for the other station's address).
    std::vector<key_install> stks(const bytes &station) {
        const bytes &other = station == STA_A ? STA_B : STA_A;
        std::vector<key_install> out;
        for (const key_install &k : host_of(station).keys)
            if (k.addr == other)
                out.push_back(k);
        return out;
    }
    // The station's PTK with the AP, from the nonces of its 4-Way Handshake.
    bytes ptk_of(const bytes &station) const {
        const hop *m1 = find([&](const hop &h) { return h.to == station && h.from == AP_ADDR; });
        const hop *m2 = find([&](const hop &h) { return h.from == station && h.to == AP_ADDR; });
        if (!m1 || !m2)
            return {};
        return oracle::ptk(PMK_A, AP_ADDR, station, fields(m1->frame).nonce, fields(m2->frame).nonce,
                           pairwise == CIPHER_TKIP ? 64 : 48, false);
    }
    void TearDown() override {
        supp_sm_deinit(a);
        supp_sm_deinit(b);
        for (key_sm *k : ap.stas)
            key_sm_deinit(k);
        authenticator_deinit(ap.auth);
        station_keys_test::TearDown();
    }
};

// ---------------------------------------------------------------------------
// The whole exchange
// ---------------------------------------------------------------------------

struct stk_case {
    const char *name;
    unsigned ap_pairwise; // the stations' cipher with the AP
    unsigned allowed;     // what both networks allow
    unsigned stk;         // the cipher the STK must use
};
void PrintTo(const stk_case &c, std::ostream *os) { *os << c.name; }

class peerkey_exchange : public peerkey_test, public ::testing::WithParamInterface<stk_case> {};

TEST_P(peerkey_exchange, both_stations_install_the_stk_derived_from_the_aps_smk) {
    const stk_case &tc = GetParam();
    start(tc.ap_pairwise, tc.allowed);
    ASSERT_EQ(0, supp_stk_start(a, STA_B.data()));
    run();

    const hop *m1 = find(is_smk_m1), *m3 = find(is_smk_m3), *m4 = find(is_smk_m4), *m5 = find(is_smk_m5);
    const hop *s1 = find([](const hop &h) { return is_stk(h, 1); });
    const hop *s2 = find([](const hop &h) { return is_stk(h, 2); });
    const hop *s3 = find([](const hop &h) { return is_stk(h, 3); });
    const hop *s4 = find([](const hop &h) { return is_stk(h, 4); });
    ASSERT_TRUE(m1 && m3 && m4 && m5 && s1 && s2 && s3 && s4) << host.all_msgs() << host_b.all_msgs();
    EXPECT_EQ(STA_B, m4->to);
    EXPECT_EQ(STA_A, m5->to);

    // The SMK as each station received it, decrypted with its own KEK.
    const bytes ptk_a = ptk_of(STA_A), ptk_b = ptk_of(STA_B);
    const bytes kek_a(ptk_a.begin() + 16, ptk_a.begin() + 32), kek_b(ptk_b.begin() + 16, ptk_b.begin() + 32);
    ASSERT_NE(0, info(*m4) & KEY_INFO_ENCR_KEY_DATA);
    ASSERT_NE(0, info(*m5) & KEY_INFO_ENCR_KEY_DATA);
    const bytes kd4 = plain_key_data(m4->frame, kek_b), kd5 = plain_key_data(m5->frame, kek_a);
    const bytes inonce = fields(m1->frame).nonce, pnonce = fields(m3->frame).nonce;
    const bytes smk4 = kde(kd4, 5), smk5 = kde(kd5, 5);
    ASSERT_EQ(64u, smk4.size());
    ASSERT_EQ(64u, smk5.size());
    const bytes smk(smk4.begin(), smk4.begin() + 32);
    EXPECT_EQ(tohex(smk), tohex(bytes(smk5.begin(), smk5.begin() + 32)));
    // Each gets its own nonce behind the SMK and as Key Nonce, the other's
    // in the Nonce KDE.
    EXPECT_EQ(tohex(pnonce), tohex(bytes(smk4.begin() + 32, smk4.end())));
    EXPECT_EQ(tohex(inonce), tohex(bytes(smk5.begin() + 32, smk5.end())));
    EXPECT_EQ(tohex(inonce), tohex(kde(kd4, 6)));
    EXPECT_EQ(tohex(pnonce), tohex(kde(kd5, 6)));
    EXPECT_EQ(tohex(pnonce), tohex(fields(m4->frame).nonce));
    EXPECT_EQ(tohex(inonce), tohex(fields(m5->frame).nonce));
    EXPECT_EQ(STA_A, kde(kd4, 3));
    EXPECT_EQ(STA_B, kde(kd5, 3));
    EXPECT_EQ("0000a8c0", tohex(kde(kd4, 7))); // 43200 seconds

    // STK 1/4 names the SMK by HMAC-SHA1(SMK, "SMK Name" || PNonce || MAC_P || INonce || MAC_I).
    const bytes smkid = hmac_sha1(smk, cat({bytes{'S', 'M', 'K', ' ', 'N', 'a', 'm', 'e'}, pnonce, STA_B, inonce, STA_A}));
    EXPECT_EQ(tohex(bytes(smkid.begin(), smkid.begin() + 16)), tohex(kde(fields(s1->frame).data, 4)));

    // Both install the STK of the two STK nonces, each with its own
    // transmit Michael key first.
    const size_t len = tc.stk == CIPHER_CCMP ? 48 : 64;
    const bytes stk = stk_of(smk, fields(s1->frame).nonce, fields(s2->frame).nonce, len);
    bytes tk_a(stk.begin() + 32, stk.end()), tk_b = tk_a;
    if (tc.stk == CIPHER_TKIP)
        std::swap_ranges(tk_b.begin() + 16, tk_b.begin() + 24, tk_b.begin() + 24);
    const auto on_a = stks(STA_A), on_b = stks(STA_B);
    ASSERT_EQ(1u, on_a.size()) << host.all_msgs();
    ASSERT_EQ(1u, on_b.size()) << host_b.all_msgs();
    const wpa_alg alg = tc.stk == CIPHER_CCMP ? wpa_alg::ccmp : wpa_alg::tkip;
    for (const auto &[k, tk] : {std::pair{on_a[0], tk_a}, std::pair{on_b[0], tk_b}}) {
        EXPECT_EQ(alg, k.alg);
        EXPECT_EQ(tohex(tk), tohex(k.key));
        EXPECT_EQ(0, k.idx);
        EXPECT_EQ(1, k.set_tx);
        EXPECT_EQ(bytes(6, 0), k.seq);
    }

    // The STK frames: version and Key Length of the STK's cipher, MICs of
    // its KCK, and the initiator's two messages on one Replay Counter.
    const int ver = tc.stk == CIPHER_CCMP ? 2 : 1;
    const bytes kck(stk.begin(), stk.begin() + 16);
    for (const hop *s : {s1, s2, s3, s4}) {
        EXPECT_EQ(ver, info(*s) & 7);
        EXPECT_EQ(EAPOL_KEY_TYPE_RSN, fields(s->frame).desc);
    }
    for (const hop *s : {s2, s3, s4}) {
        bytes zero_mic = s->frame;
        std::fill(zero_mic.begin() + 81, zero_mic.begin() + 97, 0);
        EXPECT_EQ(tohex(oracle::mic(ver, kck, zero_mic)), tohex(fields(s->frame).mic));
    }
    EXPECT_EQ(tc.stk == CIPHER_CCMP ? 16 : 32, fields(s1->frame).key_len);
    EXPECT_EQ(tc.stk == CIPHER_CCMP ? 16 : 32, fields(s3->frame).key_len);
    EXPECT_EQ(bytes(8, 0), fields(s1->frame).replay);
    EXPECT_EQ(bytes(8, 0), fields(s3->frame).replay);
}

const stk_case stk_cases[] = {
    {"ccmp_preferred", CIPHER_CCMP, CIPHER_CCMP | CIPHER_TKIP, CIPHER_CCMP},
    {"tkip", CIPHER_TKIP, CIPHER_TKIP, CIPHER_TKIP},
};
INSTANTIATE_TEST_SUITE_P(station_keys, peerkey_exchange, ::testing::ValuesIn(stk_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// SMK lifetime
// ---------------------------------------------------------------------------

// The AP's SMK message to one station rewritten to announce a lifetime of
// 2^32 - 1 seconds, wrapped and MIC'ed again with that station's PTK.
void announce_longest_lifetime(hop &h, const bytes &ptk) {
    const bytes kck(ptk.begin(), ptk.begin() + 16), kek(ptk.begin() + 16, ptk.begin() + 32);
    bytes kd = oracle::unwrap(kek, fields(h.frame).data);
    const bytes lt = kde(kd, 7);
    ASSERT_EQ(4u, lt.size());
    const auto at = std::search(kd.begin(), kd.end(), lt.begin(), lt.end());
    std::fill(at, at + 4, 0xff);
    const bytes wrapped = oracle::aes_wrap(kek, kd);
    h.frame.resize(99);
    h.frame.insert(h.frame.end(), wrapped.begin(), wrapped.end());
    put_be16(&h.frame[2], uint16_t(h.frame.size() - 4));
    put_be16(&h.frame[97], uint16_t(wrapped.size()));
    std::fill(h.frame.begin() + 81, h.frame.begin() + 97, 0);
    const bytes m = oracle::mic(2, kck, h.frame);
    std::copy(m.begin(), m.end(), h.frame.begin() + 81);
}

struct lifetime_case {
    const char *name;
    bool to_peer;      // rewrite SMK M4 (else M5)
    uint32_t in_2_of_4, in_3_of_4;
};
void PrintTo(const lifetime_case &c, std::ostream *os) { *os << c.name; }

class peerkey_lifetime : public peerkey_test, public ::testing::WithParamInterface<lifetime_case> {};

// Each side announces its lifetime (capped at 10^9 s) in its STK message;
// the initiator takes a shorter one from 2/4 and ignores a longer one.
TEST_P(peerkey_lifetime, is_capped_and_the_shorter_one_wins) {
    const lifetime_case &c = GetParam();
    start(CIPHER_CCMP, CIPHER_CCMP);
    ASSERT_EQ(0, supp_stk_start(a, STA_B.data()));
    ASSERT_TRUE(run(c.to_peer ? is_smk_m4 : is_smk_m5));
    announce_longest_lifetime(air.front(), ptk_of(c.to_peer ? STA_B : STA_A));
    run();
    const hop *s2 = find([](const hop &h) { return is_stk(h, 2); });
    const hop *s3 = find([](const hop &h) { return is_stk(h, 3); });
    ASSERT_TRUE(s2 && s3) << host.all_msgs() << host_b.all_msgs();
    EXPECT_EQ(c.in_2_of_4, get_be32(kde(fields(s2->frame).data, 7).data()));
    EXPECT_EQ(c.in_3_of_4, get_be32(kde(fields(s3->frame).data, 7).data()));
    EXPECT_EQ(1u, stks(STA_A).size());
    EXPECT_EQ(1u, stks(STA_B).size());
}

const lifetime_case lifetimes[] = {
    {"peer_longer_ignored", true, 1000000000, 43200},
    {"peer_shorter_taken", false, 43200, 43200},
};
INSTANTIATE_TEST_SUITE_P(station_keys, peerkey_lifetime, ::testing::ValuesIn(lifetimes),
                         [](const auto &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Frames that are refused
// ---------------------------------------------------------------------------

// A frame of the STK handshake as a station would build it: MIC'ed with
// kck when the MIC bit is set.
bytes stk_frame(uint16_t info_bits, const bytes &replay, const bytes &nonce, const bytes &kd, const bytes &kck) {
    bytes f(99 + kd.size(), 0);
    f[0] = 2;
    f[1] = 3;
    put_be16(&f[2], uint16_t(f.size() - 4));
    f[4] = 2;
    put_be16(&f[5], info_bits);
    std::copy(replay.begin(), replay.end(), f.begin() + 9);
    std::copy(nonce.begin(), nonce.end(), f.begin() + 17);
    put_be16(&f[97], uint16_t(kd.size()));
    std::copy(kd.begin(), kd.end(), f.begin() + 99);
    if (info_bits & KEY_INFO_MIC) {
        const bytes m = oracle::mic(info_bits & 7, kck, f);
        std::copy(m.begin(), m.end(), f.begin() + 81);
    }
    return f;
}
bytes kde_bytes(uint8_t type, const bytes &data) {
    return cat({bytes{0xdd, uint8_t(4 + data.size()), 0x00, 0x0f, 0xac, type}, data});
}

struct refusal {
    const char *name;
    const bytes *peer;                         // whom the initiator asks for
    std::function<bool(const hop &)> hold;     // run until this frame is next; none: to the end
    // Acts at that point; the frame it returns (if any) is slipped in.
    std::function<std::optional<hop>(peerkey_test &, const hop *held)> act;
    const bytes *told;                         // the station that must refuse or be told
    const char *msg;                           // its message
    size_t stks;                               // STK installs on each side in the end
};
void PrintTo(const refusal &r, std::ostream *os) { *os << r.name; }

const refusal refusals[] = {
    {"replayed_stk_4_of_4", &STA_B, {},
     [](peerkey_test &t, const hop *) {
         return std::optional<hop>(*t.find([](const hop &h) { return is_stk(h, 4); }));
     },
     &STA_A, "RSN: EAPOL-Key Replay Counter did not match (STK) - dropping packet", 1},
    {"replayed_stk_3_of_4", &STA_B, {},
     [](peerkey_test &t, const hop *) {
         return std::optional<hop>(*t.find([](const hop &h) { return is_stk(h, 3); }));
     },
     &STA_B, "RSN: EAPOL-Key Replay Counter did not increase (STK) - dropping packet", 1},
    // The peer holds an entry from SMK M2 whose SMK (and SMKID) is still
    // zero: an STK 1/4 naming that SMKID must not get a 2/4.
    {"stk_1_of_4_before_smk_m4", &STA_B, is_smk_m3,
     [](peerkey_test &, const hop *) {
         return std::optional<hop>(hop{STA_A, STA_B,
                                       stk_frame(2 | KEY_INFO_ACK | KEY_INFO_KEY_TYPE, bytes(8, 0), bytes(32, 0x42),
                                                 kde_bytes(4, bytes(16, 0)), {})});
     },
     &STA_B, "RSN: STK message from 02:00:00:00:02:01 before the SMK is known - dropped", 1},
    // An STK 2/4 to the initiator keyed with what a zero SMK gives: taken,
    // it would leave that key behind and the real 2/4 would fail.
    {"stk_2_of_4_before_smk_m5", &STA_B, is_smk_m1,
     [](peerkey_test &, const hop *m1) {
         const bytes pn(32, 0x24);
         const bytes stk = stk_of(bytes(32, 0), fields(m1->frame).nonce, pn, 48);
         return std::optional<hop>(hop{STA_B, STA_A,
                                       stk_frame(2 | KEY_INFO_MIC | KEY_INFO_KEY_TYPE, bytes(8, 0xff), pn,
                                                 cat({rsn_ie(4, 4, 2), kde_bytes(4, bytes(16, 0))}),
                                                 bytes(stk.begin(), stk.begin() + 16))});
     },
     &STA_A, "RSN: STK message from 02:00:00:00:02:02 before the SMK is known - dropped", 1},
    // A 2/4 whose MIC does not verify must not decide the initiator's STK.
    {"forged_stk_2_of_4", &STA_B, [](const hop &h) { return is_stk(h, 2); },
     [](peerkey_test &, const hop *s2) {
         hop f = *s2;
         f.frame[17] ^= 0x01; // another PNonce, the MIC no longer verifies
         return std::optional<hop>(f);
     },
     &STA_A, "RSN: Invalid EAPOL-Key MIC - dropping packet", 1},
    // A 4/4 stripped of its MIC bit would install the STK once more.
    {"stk_4_of_4_without_mic", &STA_B, [](const hop &h) { return is_stk(h, 4); },
     [](peerkey_test &, const hop *s4) {
         hop f = *s4;
         f.frame[6] &= uint8_t(~(KEY_INFO_MIC & 0xff));
         f.frame[5] &= uint8_t(~(KEY_INFO_MIC >> 8));
         return std::optional<hop>(f);
     },
     &STA_A, "RSN: STK message 4/4 from 02:00:00:00:02:02 out of order - dropped", 1},
    // An SMK M5 "from the AP" without a MIC, carrying an SMK of its own.
    {"smk_m5_without_mic", &STA_B, is_smk_m1,
     [](peerkey_test &, const hop *m1) {
         const bytes inonce = fields(m1->frame).nonce;
         const bytes kd = cat({bytes{48, 12, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4},
                               kde_bytes(3, STA_B), kde_bytes(6, bytes(32, 0x33)),
                               kde_bytes(5, cat({bytes(32, 0x66), inonce})), kde_bytes(7, {0, 0, 0xa8, 0xc0})});
         bytes replay(8, 0);
         replay[0] = 0x01;
         return std::optional<hop>(
             hop{AP_ADDR, STA_A, stk_frame(2 | KEY_INFO_SMK_MESSAGE | KEY_INFO_SECURE, replay, inonce, kd, {})});
     },
     &STA_A, "RSN: SMK message from 02:00:00:00:01:00 not protected by the AP - dropped", 1},
    // The initiator leaves between SMK M1 and M3: the peer is told, and no
    // SMK is handed out.
    {"smk_m3_for_unassociated_initiator", &STA_B, is_smk_m3,
     [](peerkey_test &t, const hop *) {
         key_sm *k = t.ap.of(STA_A);
         t.ap.stas.erase(std::find(t.ap.stas.begin(), t.ap.stas.end(), k));
         key_sm_deinit(k);
         return std::optional<hop>();
     },
     &STA_B, "RSN: SMK Error KDE received: MUI 4 error_type 1 peer 02:00:00:00:02:01", 0},
    {"smk_m1_for_unassociated_peer", &STA_C, {}, [](peerkey_test &, const hop *) { return std::optional<hop>(); },
     &STA_A, "RSN: SMK Error KDE received: MUI 4 error_type 1 peer 02:00:00:00:02:03", 0},
};

class peerkey_refusal : public peerkey_test, public ::testing::WithParamInterface<refusal> {};

TEST_P(peerkey_refusal, is_refused_and_the_real_handshake_unharmed) {
    const refusal &r = GetParam();
    start(CIPHER_CCMP, CIPHER_CCMP);
    supp_host &told = host_of(*r.told);
    told.msgs.clear();
    ASSERT_EQ(0, supp_stk_start(a, r.peer->data()));
    const bool held = run(r.hold);
    ASSERT_EQ(bool(r.hold), held) << "the frame to wait for never came";
    if (auto forged = r.act(*this, held ? &air.front() : nullptr)) {
        const size_t answers = told.sent.size();
        EXPECT_EQ(-1 + 2 * (forged->from == AP_ADDR), deliver_hop(*forged));
        EXPECT_EQ(answers, told.sent.size()) << "the forged frame was answered";
    }
    run();
    EXPECT_TRUE(told.logged(r.msg)) << told.all_msgs();
    EXPECT_EQ(r.stks, stks(STA_A).size()) << host.all_msgs();
    EXPECT_EQ(r.stks, stks(STA_B).size()) << host_b.all_msgs();
    if (r.peer == &STA_C) {
        EXPECT_EQ(nullptr, find([](const hop &h) { return h.to == STA_C; }));
    }
}

INSTANTIATE_TEST_SUITE_P(station_keys, peerkey_refusal, ::testing::ValuesIn(refusals),
                         [](const auto &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Starting, and the entries' lifetime
// ---------------------------------------------------------------------------

TEST_F(peerkey_test, start_refused_without_rsn_ptk_peerkey_or_ap_support) {
    struct row {
        const char *name;
        unsigned proto;
        int peerkey;
        bool ptk;
        bytes ap_rsn_ie;
        const bytes *peer;
    };
    const row rows[] = {
        {"wpa", PROTO_WPA, 1, true, ccmp_rsn_ie(), &STA_B},
        {"peerkey_off", PROTO_RSN, 0, true, ccmp_rsn_ie(), &STA_B},
        {"no_ptk_yet", PROTO_RSN, 1, false, ccmp_rsn_ie(), &STA_B},
        {"ap_without_peerkey_bit", PROTO_RSN, 1, true, rsn_ie(4, 4, 2), &STA_B},
        {"peer_is_the_ap", PROTO_RSN, 1, true, ccmp_rsn_ie(), &AP_ADDR},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        supp_host h;
        supp_params p;
        supp_sm *sm = make_supp(h, p, PMK_A, {}, r.ap_rsn_ie);
        ASSERT_NE(nullptr, sm);
        const uint8_t ssid[] = {'c', 'v'};
        const supplicant_network_config nc{&h, r.peerkey, CIPHER_CCMP, ssid, sizeof(ssid), 0};
        supp_set_config(sm, &nc);
        if (r.ptk) {
            // Through a 4-Way Handshake with the scripted AP.
            scripted_ap sap{.aa = AP_ADDR, .spa = STA_ADDR, .pmk = PMK_A};
            sap.beacon_ie = r.ap_rsn_ie;
            sap.gtk = bytes(16, 0x61);
            deliver(sm, AP_ADDR, sap.msg1());
            ASSERT_TRUE(sap.take_msg2(h.sent.back().frame));
            deliver(sm, AP_ADDR, sap.msg3());
            ASSERT_EQ(wpa_state::COMPLETED, h.state) << h.all_msgs();
        }
        supp_set_param(sm, supp_param::proto, r.proto);
        const size_t sent = h.sent.size();
        EXPECT_EQ(-1, supp_stk_start(sm, r.peer->data()));
        EXPECT_EQ(sent, h.sent.size());
        EXPECT_EQ(0u, supp_peerkey_entries(sm));
        supp_sm_deinit(sm);
    }
}

TEST_F(peerkey_test, one_entry_per_peer_and_none_after_the_association) {
    start(CIPHER_CCMP, CIPHER_CCMP);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(0, supp_stk_start(a, STA_B.data()));
    EXPECT_EQ(1u, supp_peerkey_entries(a));
    // The AP relays all five; the peer too keeps only the newest.
    run();
    EXPECT_EQ(1u, supp_peerkey_entries(a));
    EXPECT_EQ(1u, supp_peerkey_entries(b));

    supp_notify_disassoc(a);
    EXPECT_EQ(0u, supp_peerkey_entries(a));
    supp_notify_assoc(b, AP_ADDR.data());
    EXPECT_EQ(0u, supp_peerkey_entries(b));
}

} // namespace
