// PeerKey on the access point: the SMK handshake between two of its RSN
// stations. It relays the initiator's request to the peer, derives the SMK
// and hands it to both, or reports that the other station is not there.
// The receive path has checked Replay Counter, peerkey, PTK and MIC.
#include "crypto/crypto.h"
#include "keys_internal.h"

#include <cstring>

namespace {

// Used for errors raised on the access point itself; smk_error forwards the MUI and type a station
// reported.
constexpr uint16_t SMK_MUI = 4;
constexpr uint16_t SMK_ERR_PEER_NOT_ASSOCIATED = 1;
constexpr uint32_t SMK_LIFETIME = 43200;
// An RSN IE (at most 257 octets) and the four KDEs of SMK M5.
constexpr size_t SMK_KD_MAX = 257 + 4 * KDE_HDR_LEN + 6 + WPA_NONCE_LEN + 2 * PMK_LEN + 4;

struct find_ctx {
    const uint8_t *addr;
    key_sm *found;
};

// Returns nullptr when the host supplied no iteration callback or no station has the address; the
// callers treat both as not associated. The lambda captures nothing, so the address and the result
// travel through the context pointer.
key_sm *find_sta(authenticator *auth, const uint8_t *addr) {
    find_ctx c{addr, nullptr};
    if (auth->cb.cb_for_each_sta)
        auth->cb.cb_for_each_sta(
            auth->cb.ctx,
            [](key_sm *sm, void *ctx) {
                auto *fc = static_cast<find_ctx *>(ctx);
                if (std::memcmp(sm->addr, fc->addr, 6) != 0)
                    return 0;
                fc->found = sm;
                return 1;
            },
            &c);
    return c.found;
}

// A KDE for which reserve yields no space is left out without any report, so callers must size
// their buffers for everything they put.
void put_kde(byte_writer &w, uint8_t type, std::span<const uint8_t> data) {
    if (auto out = w.reserve(KDE_HDR_LEN + data.size()); !out.empty())
        write_kde(out, type, data);
}

// Gives nullopt both when the frame yields no key data and when its KDEs do not parse, so callers
// need a single test.
std::optional<kde_set> key_data_kdes(const eapol_key_view &msg) {
    const auto kd = msg.key_data();
    return kd ? parse_kde(*kd) : std::nullopt;
}

void abort_not_associated(authenticator *auth, key_sm *to, const uint8_t *other) {
    debug_print(MSG_DEBUG, "RSN: SMK handshake with " MACSTR " aborted - STA not associated anymore",
                MAC2STR(other));
    send_smk_error(auth, to, other, SMK_MUI, SMK_ERR_PEER_NOT_ASSOCIATED);
}

} // namespace

// Builds an Error message for dst. The buffer holds exactly the two KDEs possible here, and the
// address KDE is dropped when peer is null.
void send_smk_error(authenticator *auth, key_sm *dst, const uint8_t *peer, uint16_t mui, uint16_t error_type) {
    uint8_t kd[2 * KDE_HDR_LEN + 6 + 4];
    byte_writer w(kd);
    if (peer)
        put_kde(w, KDE_MAC_ADDR, {peer, 6});
    uint8_t err[4];
    // MUI first, then the type, both big-endian: MUI 4 with type 1 gives the octets 00 04 00 01.
    put_be16(err, mui);
    put_be16(err + 2, error_type);
    put_kde(w, KDE_ERROR, err);
    auth_logger(auth, dst->addr, AUTH_LOG_DEBUG, "Sending SMK Error");
    send_eapol_key(auth, dst, KEY_INFO_SMK_MESSAGE | KEY_INFO_ERROR | KEY_INFO_SECURE | KEY_INFO_MIC, nullptr,
                   nullptr, kd, w.size(), 0, 0);
}

// Handles the initiator's request: the MAC address KDE names the wanted peer, which receives M2
// with the initiator's RSN IE. No state is kept here; M3 has to bring back what the later steps
// need.
void smk_m1(authenticator *auth, key_sm *sm, const eapol_key_view &msg) {
    const auto kde = key_data_kdes(msg);
    if (!kde) {
        debug_print(MSG_INFO, "RSN: Failed to parse KDEs in SMK M1");
        return;
    }
    // The size test must come first, because the KDE's data is used below as a six-octet address.
    if (kde->rsn_ie.empty() || kde->mac_addr.size() < 6) {
        auth_logger(auth, sm->addr, AUTH_LOG_INFO, "RSN: No RSN IE or MAC address KDE in SMK M1");
        return;
    }
    const uint8_t *peer_addr = kde->mac_addr.data();
    key_sm *peer = find_sta(auth, peer_addr);
    // The error goes back to the sender, since the station it asked for cannot be reached.
    if (!peer) {
        abort_not_associated(auth, sm, peer_addr);
        return;
    }
    uint8_t kd[SMK_KD_MAX];
    byte_writer w(kd);
    w.bytes(kde->rsn_ie);
    // The address is swapped on the way: M1 named the peer, M2 names the initiator, so the peer
    // learns who is asking.
    put_kde(w, KDE_MAC_ADDR, {sm->addr, 6});
    auth_logger(auth, peer->addr, AUTH_LOG_DEBUG, "Sending SMK M2");
    // The nonce passed on is the initiator's own from M1. ACK is set because M2 expects an answer,
    // unlike M4 and M5. The key data holds no key, so encr is 0.
    send_eapol_key(auth, peer, KEY_INFO_SMK_MESSAGE | KEY_INFO_SECURE | KEY_INFO_MIC | KEY_INFO_ACK, nullptr,
                   msg.nonce().data(), kd, w.size(), 0, 0);
}

// Handles the peer's answer, where sm is the peer and the MAC address KDE names the initiator.
// Both stations are then sent the same fresh SMK, each message carrying the other side's address
// and nonce.
void smk_m3(authenticator *auth, key_sm *sm, const eapol_key_view &msg) {
    const auto kde = key_data_kdes(msg);
    if (!kde) {
        auth_logger(auth, sm->addr, AUTH_LOG_INFO, "RSN: Failed to parse KDEs in SMK M3");
        return;
    }
    if (kde->rsn_ie.empty() || kde->mac_addr.size() < 6 || kde->nonce.size() < WPA_NONCE_LEN) {
        auth_logger(auth, sm->addr, AUTH_LOG_INFO, "RSN: No RSN IE, MAC address KDE, or Nonce KDE in SMK M3");
        return;
    }
    const uint8_t *initiator_addr = kde->mac_addr.data();
    key_sm *initiator = find_sta(auth, initiator_addr);
    if (!initiator) {
        abort_not_associated(auth, sm, initiator_addr);
        return;
    }
    // INonce arrives in a KDE and PNonce in the frame's nonce field. The size check above makes
    // first() valid, and a longer KDE is cut to the nonce length.
    const std::span<const uint8_t> inonce = kde->nonce.first(WPA_NONCE_LEN);
    const std::span<const uint8_t> pnonce = msg.nonce();

    uint8_t key[PMK_LEN], smk[PMK_LEN];
    // Without random input no key may be derived, so the handshake ends here and neither station
    // is sent anything.
    if (random_get_bytes(key, sizeof(key))) {
        auth_logger(auth, sm->addr, AUTH_LOG_DEBUG, "RSN: Failed to generate SMK");
        return;
    }
    // SMK = KDF-256(random key, "SMK Derivation", AA || time || INonce || PNonce)
    uint8_t in[6 + 8 + 2 * WPA_NONCE_LEN];
    // Offsets: address at 0, timestamp at 6, INonce at 14, PNonce right behind it. With 32-octet
    // nonces PNonce starts at 46 and the input is 78 octets long. Changing the order changes the
    // SMK.
    std::memcpy(in, auth->addr, 6);
    ntp_timestamp(in + 6);
    std::memcpy(in + 14, inonce.data(), WPA_NONCE_LEN);
    std::memcpy(in + 14 + WPA_NONCE_LEN, pnonce.data(), WPA_NONCE_LEN);
    sha256_kdf(key, sizeof(key), "SMK Derivation", in, sizeof(in), smk, sizeof(smk));
    // The random key has done its work once the SMK exists, so it is wiped at once.
    std::memset(key, 0, sizeof(key));
    debug_hexdump_key(MSG_DEBUG, "RSN: SMK", smk);

    uint8_t lifetime[4];
    put_be32(lifetime, SMK_LIFETIME);
    uint8_t kd[SMK_KD_MAX];
    uint8_t smk_kde[PMK_LEN + WPA_NONCE_LEN];
    // The SMK half is shared by M4 and M5; the nonce half behind it is rewritten before each
    // message.
    std::memcpy(smk_kde, smk, PMK_LEN);

    // M4 to the peer: its own PNonce behind the SMK.
    byte_writer w4(kd);
    put_kde(w4, KDE_MAC_ADDR, {initiator->addr, 6});
    put_kde(w4, KDE_NONCE, inonce);
    std::memcpy(smk_kde + PMK_LEN, pnonce.data(), WPA_NONCE_LEN);
    put_kde(w4, KDE_SMK, smk_kde);
    put_kde(w4, KDE_LIFETIME, lifetime);
    auth_logger(auth, sm->addr, AUTH_LOG_DEBUG, "Sending SMK M4");
    // INSTALL is set in M4 only. encr is 1 here and for M5 because the key data contains the SMK.
    send_eapol_key(auth, sm, KEY_INFO_SMK_MESSAGE | KEY_INFO_SECURE | KEY_INFO_MIC | KEY_INFO_INSTALL, nullptr,
                   pnonce.data(), kd, w4.size(), 0, 1);

    // M5 to the initiator: the peer's RSN IE, its INonce behind the SMK.
    byte_writer w5(kd);
    // Writes over the same kd buffer, so M4 has to be sent before this point.
    w5.bytes(kde->rsn_ie);
    put_kde(w5, KDE_MAC_ADDR, {sm->addr, 6});
    put_kde(w5, KDE_NONCE, pnonce);
    std::memcpy(smk_kde + PMK_LEN, inonce.data(), WPA_NONCE_LEN);
    put_kde(w5, KDE_SMK, smk_kde);
    put_kde(w5, KDE_LIFETIME, lifetime);
    auth_logger(auth, initiator->addr, AUTH_LOG_DEBUG, "Sending SMK M5");
    // Mirror image of M4: the initiator finds its own INonce in the frame and the PNonce in a KDE.
    send_eapol_key(auth, initiator, KEY_INFO_SMK_MESSAGE | KEY_INFO_SECURE | KEY_INFO_MIC, nullptr,
                   inonce.data(), kd, w5.size(), 0, 1);

    // All three buffers held the SMK. The early returns above come before it is derived, so this
    // is the only place that has to clear them.
    std::memset(kd, 0, sizeof(kd));
    std::memset(smk_kde, 0, sizeof(smk_kde));
    std::memset(smk, 0, sizeof(smk));
}

// Relays a station's error report to the other station named in its MAC address KDE.
void smk_error(authenticator *auth, key_sm *sm, const eapol_key_view &msg) {
    const auto kde = key_data_kdes(msg);
    if (!kde) {
        auth_logger(auth, sm->addr, AUTH_LOG_INFO, "RSN: Failed to parse KDEs in SMK Error");
        return;
    }
    const auto err = kde_error(*kde);
    if (kde->mac_addr.size() < 6 || !err) {
        auth_logger(auth, sm->addr, AUTH_LOG_INFO, "RSN: No MAC address or Error KDE in SMK Error");
        return;
    }
    const uint8_t *other = kde->mac_addr.data();
    key_sm *to = find_sta(auth, other);
    // Only logged: unlike in M1 and M3, the sender gets no error back.
    if (!to) {
        debug_print(MSG_DEBUG, "RSN: Peer STA " MACSTR " not associated for SMK Error message from " MACSTR,
                    MAC2STR(other), MAC2STR(sm->addr));
        return;
    }
    auth_logger(auth, sm->addr, AUTH_LOG_INFO, "STA reported SMK Error: Peer " MACSTR " MUI %d Error Type %d",
                MAC2STR(other), err->mui, err->error_type);
    // The address KDE now carries the reporting station, so the receiver can tell which handshake
    // failed; MUI and type pass through unchanged.
    send_smk_error(auth, to, sm->addr, err->mui, err->error_type);
}
