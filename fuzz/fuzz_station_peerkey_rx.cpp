// PeerKey frames into the supplicant's receive path: SMK messages from the
// access point and STK 4-Way Handshake messages from the other station.
// Input: [mode][flags][frame]. The station has completed its 4-Way
// Handshake with the AP; mode picks where a PeerKey handshake stands:
//   0 none, 1 initiator after SMK M1, 2 initiator after SMK M5 (STK 1/4
//   sent), 3 peer after SMK M2, 4 peer after SMK M4 (flags bit 3: and after
//   an STK 1/4 it answered).
// The harness knows the keys, so flags make the frame pass the checks the
// fuzzer cannot: bit 0 puts the handshake's own nonce into it (and the
// SMKID over the first KDE, when the Key Data has room for it), bit 1 wraps
// its Key Data with the KEK, bit 2 puts a correct MIC on it (the PTK's for
// frames from the AP, the STK's or TSTK's for frames from the peer), bit 4
// sends it from the other side than the mode's usual one.
#include <cstring>
#include <vector>

#include "common/common.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "station_keys/station_keys.h"
#include "fuzz_supp_util.h"

namespace {

using namespace fuzz_supp;

const uint8_t peer[6] = {0x02, 0, 0, 0, 2, 2};
const uint8_t smk[32] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                         16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
// RSN IE with RSN Capabilities bit 9 (PeerKey) set.
const uint8_t ap_ie[] = {48, 20, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 2, 0, 2};
const uint8_t peer_ie[] = {48, 12, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4};

bytes kde(uint8_t type, const uint8_t *d, size_t n) {
    bytes k{0xdd, uint8_t(4 + n), 0x00, 0x0f, 0xac, type};
    k.insert(k.end(), d, d + n);
    return k;
}
void append(bytes &to, const bytes &b) { to.insert(to.end(), b.begin(), b.end()); }

// An EAPOL-Key frame (descriptor 2) with the given fields.
bytes frame(uint16_t info, uint64_t replay, const uint8_t *nonce, const bytes &kd) {
    bytes f(99 + kd.size(), 0);
    f[0] = 2;
    f[1] = 3;
    put_be16(&f[2], uint16_t(f.size() - 4));
    f[4] = 2;
    put_be16(&f[5], info);
    put_be64(&f[9], replay);
    if (nonce)
        std::memcpy(&f[17], nonce, 32);
    put_be16(&f[97], uint16_t(kd.size()));
    if (!kd.empty())
        std::memcpy(&f[99], kd.data(), kd.size());
    return f;
}

// Replaces the Key Data by its AES key wrap (padded first).
void wrap(bytes &f, const uint8_t *kek) {
    bytes kd(f.begin() + 99, f.end());
    if (kd.size() % 8 || kd.size() < 16) {
        kd.push_back(0xdd);
        while (kd.size() % 8 || kd.size() < 16)
            kd.push_back(0);
    }
    bytes out(kd.size() + 8);
    aes_key_wrap(kek, kd.size() / 8, kd.data(), out.data());
    f.resize(99);
    append(f, out);
    put_be16(&f[97], uint16_t(out.size()));
    put_be16(&f[2], uint16_t(f.size() - 4));
}

void mic(bytes &f, const uint8_t *kck) {
    std::memset(&f[81], 0, 16);
    eapol_key_set_mic(f, kck);
}

// The last frame the station sent, or nothing.
const bytes *last_sent() { return cur->sent.empty() || cur->sent.back().size() < 99 ? nullptr : &cur->sent.back(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        debug_level = MSG_ERROR + 1;
        eloop_setup();
        return true;
    }();
    (void)once;
    if (size < 2)
        return 0;
    const int mode = data[0] % 5;
    const uint8_t flags = data[1];
    data += 2;
    size -= 2;

    world w;
    cur = &w;
    const supplicant_callbacks cb = callbacks();
    supp_sm *sm = supp_sm_init(&cb);
    if (!sm)
        return 0;
    supp_set_own_addr(sm, spa);
    supp_set_param(sm, supp_param::proto, PROTO_RSN);
    supp_set_param(sm, supp_param::pairwise, CIPHER_CCMP);
    supp_set_param(sm, supp_param::group, CIPHER_CCMP);
    supp_set_param(sm, supp_param::key_mgmt, AKM_PSK);
    supp_set_param(sm, supp_param::rsn_enabled, 1);
    uint8_t ie[64];
    size_t ie_len = sizeof(ie);
    set_own_ie_default(sm, ie, &ie_len);
    set_ap_rsn_ie(sm, ap_ie);
    supp_set_pmk(sm, pmk);
    const uint8_t ssid[] = {'c', 'v'};
    const supplicant_network_config nc{cur, 1, CIPHER_CCMP | CIPHER_TKIP, ssid, sizeof(ssid), 0};
    supp_set_config(sm, &nc);
    supp_notify_assoc(sm, aa);

    // The 4-Way Handshake with the AP, for the PTK that protects SMK frames.
    uint8_t anonce[32], ptk[48] = {};
    std::memset(anonce, 0x3c, sizeof(anonce));
    uint64_t ap_replay = 1;
    supp_rx_eapol(sm, aa, frame(KEY_INFO_KEY_TYPE | KEY_INFO_ACK | 2, ap_replay++, anonce, {}));
    if (const bytes *m2 = last_sent())
        derive_ptk(pmk, 32, "Pairwise key expansion", aa, spa, anonce, &(*m2)[17], ptk, sizeof(ptk), 0);
    {
        bytes kd(ap_ie, ap_ie + sizeof(ap_ie));
        const uint8_t gtk[] = {1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        append(kd, kde(1, gtk, sizeof(gtk)));
        bytes m3 = frame(KEY_INFO_KEY_TYPE | KEY_INFO_ACK | KEY_INFO_INSTALL | KEY_INFO_MIC | KEY_INFO_SECURE |
                             KEY_INFO_ENCR_KEY_DATA | 2,
                         ap_replay++, anonce, kd);
        put_be16(&m3[7], 16);
        wrap(m3, ptk + 16);
        mic(m3, ptk);
        supp_rx_eapol(sm, aa, m3);
    }

    // The PeerKey handshake up to the chosen point; own_nonce is the one a
    // frame of the fuzzer's must echo, stk the key that MICs peer frames.
    uint8_t inonce[32], pnonce[32], own_nonce[32] = {}, stk[64] = {};
    bytes smkid_kde; // what an STK 1/4 must carry
    std::memset(pnonce, 0x77, sizeof(pnonce));
    std::memset(inonce, 0x99, sizeof(inonce));
    bool from_peer = false;
    bool stk_by_frame = false; // the STK follows the frame's own nonce
    const uint16_t smk_info = KEY_INFO_SMK_MESSAGE | KEY_INFO_SECURE | KEY_INFO_MIC | 2;
    uint8_t lifetime[4] = {0, 0, 0xa8, 0xc0};
    if (mode == 1 || mode == 2) {
        supp_stk_start(sm, peer);
        if (const bytes *m1 = last_sent())
            std::memcpy(inonce, &(*m1)[17], 32);
        std::memcpy(own_nonce, inonce, 32);
        if (mode == 2) {
            bytes kd(peer_ie, peer_ie + sizeof(peer_ie));
            append(kd, kde(3, peer, 6));
            append(kd, kde(6, pnonce, 32));
            uint8_t sk[64];
            std::memcpy(sk, smk, 32);
            std::memcpy(sk + 32, inonce, 32);
            append(kd, kde(5, sk, 64));
            append(kd, kde(7, lifetime, 4));
            bytes m5 = frame(smk_info | KEY_INFO_ENCR_KEY_DATA, ap_replay++, inonce, kd);
            wrap(m5, ptk + 16);
            mic(m5, ptk);
            supp_rx_eapol(sm, aa, m5);
            const uint8_t *v[5] = {reinterpret_cast<const uint8_t *>("SMK Name"), pnonce, peer, inonce, spa};
            const size_t l[5] = {8, 32, 6, 32, 6};
            uint8_t smkid[20];
            hmac_sha1_vector(smk, 32, 5, v, l, smkid);
            smkid_kde = kde(4, smkid, 16);
            if (const bytes *s1 = last_sent())
                std::memcpy(inonce, &(*s1)[17], 32); // the STK's INonce
            from_peer = true;
            stk_by_frame = true;
        }
    } else if (mode == 3 || mode == 4) {
        bytes kd(peer_ie, peer_ie + sizeof(peer_ie)); // an initiator's IE has the same form
        append(kd, kde(3, peer, 6));
        bytes m2 = frame(smk_info | KEY_INFO_ACK, ap_replay++, inonce, kd);
        mic(m2, ptk);
        supp_rx_eapol(sm, aa, m2);
        if (const bytes *m3 = last_sent())
            std::memcpy(pnonce, &(*m3)[17], 32);
        std::memcpy(own_nonce, pnonce, 32);
        if (mode == 4) {
            bytes kd4 = kde(3, peer, 6);
            append(kd4, kde(6, inonce, 32));
            uint8_t sk[64];
            std::memcpy(sk, smk, 32);
            std::memcpy(sk + 32, pnonce, 32);
            append(kd4, kde(5, sk, 64));
            append(kd4, kde(7, lifetime, 4));
            bytes m4 = frame(smk_info | KEY_INFO_INSTALL | KEY_INFO_ENCR_KEY_DATA, ap_replay++, pnonce, kd4);
            wrap(m4, ptk + 16);
            mic(m4, ptk);
            supp_rx_eapol(sm, aa, m4);
            from_peer = true;
            // SMKID = HMAC-SHA1(SMK, "SMK Name" || PNonce || MAC_P || INonce || MAC_I)
            const uint8_t *v[5] = {reinterpret_cast<const uint8_t *>("SMK Name"), pnonce, spa, inonce, peer};
            const size_t l[5] = {8, 32, 6, 32, 6};
            uint8_t smkid[20];
            hmac_sha1_vector(smk, 32, 5, v, l, smkid);
            if (flags & 8) {
                // A real STK 1/4; the answer's PNonce and the TSTK follow.
                uint8_t stk_inonce[32];
                std::memset(stk_inonce, 0x1a, sizeof(stk_inonce));
                supp_rx_eapol(sm, peer,
                              frame(KEY_INFO_ACK | KEY_INFO_KEY_TYPE | 2, 0, stk_inonce, kde(4, smkid, 16)));
                if (const bytes *s2 = last_sent()) {
                    derive_ptk(smk, 32, "Peer key expansion", spa, peer, stk_inonce, &(*s2)[17], stk, 48, 0);
                    std::memcpy(own_nonce, stk_inonce, 32);
                }
            } else {
                smkid_kde = kde(4, smkid, 16);
            }
        }
    }
    if (flags & 16)
        from_peer = !from_peer;

    bytes f(data, data + size);
    if (f.size() >= 99) {
        if (flags & 1)
            std::memcpy(&f[17], own_nonce, 32);
        if ((flags & 1) && !smkid_kde.empty() && f.size() >= 99 + smkid_kde.size() &&
            get_be16(&f[97]) >= smkid_kde.size())
            std::memcpy(&f[99], smkid_kde.data(), smkid_kde.size());
        if ((flags & 2) && f.size() > 99)
            wrap(f, ptk + 16);
        if (flags & 4) {
            // The initiator's STK is the one of the 2/4's own PNonce.
            if (from_peer && stk_by_frame)
                derive_ptk(smk, 32, "Peer key expansion", spa, peer, inonce, &f[17], stk, 48, 0);
            mic(f, from_peer ? stk : ptk);
        }
    }
    supp_rx_eapol(sm, from_peer ? peer : aa, f);

    supp_notify_disassoc(sm);
    supp_sm_deinit(sm);
    return 0;
}
