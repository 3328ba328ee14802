// PeerKey on the station: the SMK handshake through the AP (as initiator
// and as peer) and the STK 4-Way Handshake run directly with the other
// station, in which the initiator plays the authenticator's part.
//
// Each handshake is one entry, one per peer address. An entry moves through
// fixed stages, and a frame of the STK handshake is taken only in the stage
// that expects it: nothing about an STK is believed before the AP has
// handed out the SMK, and the STK is installed once.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "station_keys/keys_internal.h"

namespace {

// Lets two stations on one network agree on a key for direct traffic. One side calls
// supp_stk_start, which sends SMK M1 to the AP; the other side gets its entry when M2 arrives in
// rx_smk_m2. Both receive the SMK in rx_smk_m4_m5, after which the initiator opens the STK
// exchange and install_stk hands the result to the driver. Frames come in through
// supp_peerkey_hooks, where hook_check_rx and, for frames with a MIC, hook_verify_mic have to pass
// before hook_rx_stk acts. The shared state is the list of entries in supp_sm.
constexpr uint16_t ETH_P_EAPOL = 0x888e;
// Sizes the IE buffers of an entry and the Key Data buffers built from them. A received IE has to
// be checked against it before it is copied.
constexpr size_t PEER_RSN_IE_MAX = 80;
constexpr size_t SMKID_LEN = 16;
// Cap in seconds for the lifetime the AP announces, applied in rx_smk_m4_m5.
constexpr uint32_t SMK_LIFETIME_MAX = 1000000000;
constexpr uint16_t SMK_MUI = 4;
constexpr uint16_t SMK_ERR_NO_CIPHER = 3;

// The initiator goes smk, expect_msg2, expect_msg4, done; the peer goes smk, expect_msg1,
// expect_msg3, done. hook_check_rx compares a frame's message number with the stage, so a new
// stage needs a case there as well.
enum class pk_stage : uint8_t {
    smk,         // SMK handshake running: no STK frame is taken
    expect_msg1, // peer: SMK known, waiting for STK 1/4
    expect_msg2, // initiator: 1/4 sent
    expect_msg3, // peer: 2/4 sent (a new 1/4 restarts it)
    expect_msg4, // initiator: 3/4 sent
    done,        // STK installed
};

} // namespace

// One handshake with one other station, linked into supp_sm::peerkeys and freed through free_entry
// because it holds keys. It is allocated zeroed, so the flags start out false and the SMK stays
// zero until rx_smk_m4_m5 fills it, which is why the stage has to be checked before an STK is
// derived.
struct peerkey_entry {
    peerkey_entry *next;
    bool initiator;
    uint8_t addr[6];
    // Both nonces serve twice: first those of the SMK handshake, which go into the SMKID, then
    // fresh ones for the STK handshake written over them.
    uint8_t inonce[WPA_NONCE_LEN];
    uint8_t pnonce[WPA_NONCE_LEN];
    // The IEs seen in the SMK handshake, initiator's and peer's. The STK handshake repeats them
    // under its MIC, and stk_msg2 and stk_msg3 compare the repeats with these copies.
    uint8_t rsnie_i[PEER_RSN_IE_MAX];
    size_t rsnie_i_len;
    uint8_t rsnie_p[PEER_RSN_IE_MAX];
    size_t rsnie_p_len;
    uint8_t smk[PMK_LEN];
    uint8_t smkid[SMKID_LEN];
    uint32_t lifetime;
    // CIPHER_CCMP or CIPHER_TKIP once chosen; on the initiator it stays 0 until M5 names the
    // peer's choice.
    unsigned cipher;
    // On the initiator the counter for its next frame, on the peer the one last seen in a frame
    // whose MIC matched.
    uint8_t replay_counter[EAPOL_KEY_REPLAY_LEN];
    bool replay_counter_set;
    bool use_sha256;
    // tstk is the peer's candidate, derived from a 1/4 that carries no MIC. It becomes stk when a
    // later frame proves that the initiator holds the same key.
    supp_ptk stk, tstk;
    bool stk_set, tstk_set;
    pk_stage stage;
};

namespace {

// Wipes the SMK and STKs before the memory goes back. The writes go through a volatile pointer
// because a plain memset just before free may be optimised away.
void free_entry(peerkey_entry *e) {
    volatile uint8_t *b = reinterpret_cast<volatile uint8_t *>(e);
    for (size_t i = 0; i < sizeof(*e); i++)
        b[i] = 0;
    free(e);
}

peerkey_entry *find_entry(supp_sm *sm, const uint8_t *addr) {
    for (peerkey_entry *e = sm->peerkeys; e; e = e->next)
        if (std::memcmp(e->addr, addr, 6) == 0)
            return e;
    return nullptr;
}

// A new handshake with an address replaces the one there was.
void add_entry(supp_sm *sm, peerkey_entry *e) {
    // Walks by the address of the link, so removing the head needs no special case. After a
    // removal pp stays put, since the link it points at already names the next entry.
    for (peerkey_entry **pp = &sm->peerkeys; *pp;) {
        peerkey_entry *old = *pp;
        if (std::memcmp(old->addr, e->addr, 6) == 0) {
            *pp = old->next;
            free_entry(old);
        } else {
            pp = &old->next;
        }
    }
    // The list takes ownership of e; callers must not free it after this.
    e->next = sm->peerkeys;
    sm->peerkeys = e;
}

bool peerkey_allowed(const supp_sm *sm) { return sm->peerkey_enabled && sm->proto == PROTO_RSN; }

// The cipher decides the descriptor version, the key length and the STK length together. Anything
// but CCMP counts as TKIP here, so these helpers are meant for entries whose cipher choose_cipher
// has accepted.
int stk_version(const peerkey_entry *e) {
    return e->cipher == CIPHER_CCMP ? KEY_DESC_HMAC_SHA1_AES : KEY_DESC_HMAC_MD5_RC4;
}
uint16_t stk_key_len(const peerkey_entry *e) {
    return e->cipher == CIPHER_CCMP ? uint16_t(WPA_TK_CCMP_LEN) : uint16_t(WPA_TK_TKIP_LEN);
}
// KCK, KEK and temporal key of 16 octets each make 48 for CCMP; TKIP adds two 8-octet Michael keys
// for 64.
size_t stk_len(const peerkey_entry *e) { return e->cipher == CIPHER_CCMP ? PTK_LEN_CCMP : PTK_LEN_TKIP; }

// Own nonce of the entry: INonce on the initiator, PNonce on the peer.
const uint8_t *own_nonce(const peerkey_entry *e) { return e->initiator ? e->inonce : e->pnonce; }
// The address by role instead of by side. Both stations thus feed compute_smkid the same order,
// whichever of them is running the code.
const uint8_t *mac_i(const supp_sm *sm, const peerkey_entry *e) { return e->initiator ? sm->own_addr : e->addr; }
const uint8_t *mac_p(const supp_sm *sm, const peerkey_entry *e) { return e->initiator ? e->addr : sm->own_addr; }

// Initiator's RSN IE: the ciphers it allows, no AKM list, no capabilities.
size_t build_rsnie_i(const supp_sm *sm, uint8_t *buf) {
    byte_writer w({buf, PEER_RSN_IE_MAX});
    const bool ccmp = sm->allowed_pairwise_cipher & CIPHER_CCMP;
    const bool tkip = sm->allowed_pairwise_cipher & CIPHER_TKIP;
    w.u8(EID_RSN).u8(0).le16(RSN_VERSION).be32(suite_selector(OUI_RSN, 4));
    w.le16(uint16_t(int(ccmp) + int(tkip)));
    if (ccmp)
        w.be32(suite_selector(OUI_RSN, 4));
    if (tkip)
        w.be32(suite_selector(OUI_RSN, 2));
    buf[1] = uint8_t(w.size() - 2);
    debug_hexdump(MSG_DEBUG, "WPA: RSN IE for SMK handshake", w.written());
    return w.size();
}

// The peer's: always 14 octets, the one cipher it chose.
size_t build_rsnie_p(uint8_t *buf, unsigned cipher) {
    byte_writer w({buf, PEER_RSN_IE_MAX});
    w.u8(EID_RSN).u8(12).le16(RSN_VERSION).be32(suite_selector(OUI_RSN, 4)).le16(1);
    w.be32(suite_selector(OUI_RSN, cipher == CIPHER_CCMP ? 4 : 2));
    debug_hexdump(MSG_DEBUG, "WPA: RSN IE for SMK handshake", w.written());
    return w.size();
}

// CCMP before TKIP, among the IE's pairwise ciphers this network allows.
unsigned choose_cipher(const supp_sm *sm, unsigned offered) {
    const unsigned both = offered & sm->allowed_pairwise_cipher;
    if (both & CIPHER_CCMP) {
        debug_print(MSG_DEBUG, "RSN: Using CCMP for PeerKey");
        return CIPHER_CCMP;
    }
    if (both & CIPHER_TKIP) {
        debug_print(MSG_DEBUG, "RSN: Using TKIP for PeerKey");
        return CIPHER_TKIP;
    }
    return 0;
}

// HMAC over "SMK Name" || PNonce || MAC_P || INonce || MAC_I, first 16.
void compute_smkid(const supp_sm *sm, peerkey_entry *e) {
    static const uint8_t label[8] = {'S', 'M', 'K', ' ', 'N', 'a', 'm', 'e'};
    const uint8_t *addr[5] = {label, e->pnonce, mac_p(sm, e), e->inonce, mac_i(sm, e)};
    const size_t len[5] = {sizeof(label), WPA_NONCE_LEN, 6, WPA_NONCE_LEN, 6};
    // Room for SHA-256's 32 octets; SHA-1 fills 20. The first 16 are kept in either case.
    uint8_t hash[32];
    if (e->use_sha256)
        hmac_sha256_vector(e->smk, PMK_LEN, 5, addr, len, hash);
    else
        hmac_sha1_vector(e->smk, PMK_LEN, 5, addr, len, hash);
    std::memcpy(e->smkid, hash, SMKID_LEN);
    std::memset(hash, 0, sizeof(hash));
}

// The two stations pass the nonces in the same order but the addresses in opposite order, so they
// get equal keys because the PTK derivation sorts the address pair. out->len is set first, as it
// tells derive_ptk how much to produce. Returns 0 on success.
int derive_stk(const supp_sm *sm, const peerkey_entry *e, const uint8_t *inonce, const uint8_t *pnonce,
               supp_ptk *out) {
    out->len = stk_len(e);
    return derive_ptk(e->smk, PMK_LEN, "Peer key expansion", sm->own_addr, e->addr, inonce, pnonce, out->bytes,
                      out->len, e->use_sha256);
}

// A frame of the host's, Key Data of key_data_len octets; nullptr on failure.
malloc_ptr<uint8_t> alloc_frame(supp_sm *sm, size_t key_data_len, size_t *len) {
    if (!sm->cb.scb_alloc_eapol)
        return nullptr;
    void *pos = nullptr;
    malloc_ptr<uint8_t> buf(sm->cb.scb_alloc_eapol(sm->cb.ctx, IEEE8021X_TYPE_EAPOL_KEY, nullptr,
                                                   uint16_t(EAPOL_KEY_BODY_LEN + key_data_len), len, &pos));
    if (buf && *len != EAPOL_KEY_FRAME_MIN + key_data_len)
        return nullptr;
    return buf;
}

// Fills an allocated frame and sends it (MIC with kck when the bit is set).
int fill_and_send(supp_sm *sm, malloc_ptr<uint8_t> buf, size_t len, const uint8_t *kck, const uint8_t *dest,
                  eapol_key_fields f) {
    std::span<uint8_t> frame(buf.get(), len);
    // The host has already written its EAPOL version into the first octet; it is read back here so
    // that filling the frame keeps it.
    f.eapol_version = frame[0];
    f.descriptor_type = EAPOL_KEY_TYPE_RSN;
    // The written size must equal the allocated one, so key_data in f has to be exactly as long as
    // what alloc_frame was asked for.
    if (write_eapol_key(frame, f) != len)
        return -1;
    // The low bits of Key Information hold the descriptor version, which selects the MIC
    // algorithm.
    return send_supp_eapol_key(sm, kck, f.key_info & KEY_INFO_TYPE_MASK, dest, ETH_P_EAPOL, frame);
}

// Appends one KDE. When the writer has no room for header and data together, nothing is written.
void put_kde(byte_writer &w, uint8_t type, std::span<const uint8_t> data) {
    if (auto out = w.reserve(KDE_HDR_LEN + data.size()); !out.empty())
        write_kde(out, type, data);
}

// Copies the counter for a frame, then moves it on.
void take_counter(uint8_t *counter, uint8_t *out) {
    std::memcpy(out, counter, EAPOL_KEY_REPLAY_LEN);
    increment_be_counter(counter, EAPOL_KEY_REPLAY_LEN);
}

// Tells the AP, under the PTK, that no cipher was acceptable. A non-null peer adds a MAC address
// KDE in front of the Error KDE, and kd_len has to follow the same condition for the allocated
// frame to fit.
void send_smk_error(supp_sm *sm, const uint8_t *dst, const uint8_t *peer, int ver) {
    const size_t kd_len = (peer ? KDE_HDR_LEN + 6 : 0) + KDE_HDR_LEN + 4;
    size_t len = 0;
    auto buf = alloc_frame(sm, kd_len, &len);
    if (!buf)
        return;
    uint8_t kd[2 * KDE_HDR_LEN + 10];
    size_t pos = 0;
    if (peer)
        pos += write_kde({kd + pos, sizeof(kd) - pos}, KDE_MAC_ADDR, {peer, 6});
    uint8_t err[4];
    put_be16(err, SMK_MUI);
    put_be16(err + 2, SMK_ERR_NO_CIPHER);
    pos += write_kde({kd + pos, sizeof(kd) - pos}, KDE_ERROR, err);
    if (peer)
        debug_print(MSG_DEBUG, "RSN: Sending EAPOL-Key SMK Error (peer " MACSTR " mui %d error_type %d)",
                    MAC2STR(peer), SMK_MUI, SMK_ERR_NO_CIPHER);
    else
        debug_print(MSG_DEBUG, "RSN: Sending EAPOL-Key SMK Error (mui %d error_type %d)", SMK_MUI,
                    SMK_ERR_NO_CIPHER);
    uint8_t counter[EAPOL_KEY_REPLAY_LEN];
    // This is a request of the station's own, so it takes a value from request_counter rather than
    // echoing the AP's counter.
    take_counter(sm->request_counter, counter);
    fill_and_send(sm, std::move(buf), len, sm->ptk.kck(), dst,
                  {.key_info = uint16_t(ver | KEY_INFO_SMK_MESSAGE | KEY_INFO_REQUEST | KEY_INFO_ERROR |
                                        KEY_INFO_SECURE | KEY_INFO_MIC),
                   .replay_counter = counter,
                   .key_data = {kd, pos}});
}

// ---------------------------------------------------------------------------
// SMK handshake
// ---------------------------------------------------------------------------

void rx_smk_m2(supp_sm *sm, const uint8_t *src, const eapol_key_view &v, std::span<const uint8_t> key_data) {
    debug_print(MSG_DEBUG, "RSN: Received SMK M2");
    if (!peerkey_allowed(sm)) {
        debug_print(MSG_INFO, "RSN: SMK handshake not allowed for the current network");
        return;
    }
    supp_kde_set kde{};
    if (parse_supp_kde(key_data, &kde) < 0) {
        debug_print(MSG_INFO, "RSN: Failed to parse KDEs in SMK M2");
        return;
    }
    if (kde.rsn_ie.empty() || kde.mac_addr.size() < 6) {
        debug_print(MSG_INFO, "RSN: No RSN IE or MAC address KDE in SMK M2");
        return;
    }
    const uint8_t *initiator = kde.mac_addr.data();
    debug_print(MSG_DEBUG, "RSN: SMK M2 - SMK initiator " MACSTR, MAC2STR(initiator));
    // Checked before the copy into rsnie_i, which holds 80 octets.
    if (kde.rsn_ie.size() > PEER_RSN_IE_MAX) {
        debug_print(MSG_INFO, "RSN: Too long Initiator RSN IE in SMK M2");
        return;
    }
    rsn_ie_info ie{};
    if (wpa_parse_wpa_ie_rsn(kde.rsn_ie.data(), kde.rsn_ie.size(), &ie) < 0) {
        debug_print(MSG_INFO, "RSN: Failed to parse RSN IE in SMK M2");
        return;
    }
    const unsigned cipher = choose_cipher(sm, ie.pairwise_cipher);
    if (!cipher) {
        debug_print(MSG_INFO, "RSN: No acceptable cipher in SMK M2");
        // The AP gets an error that names the initiator, and no entry is created.
        send_smk_error(sm, src, initiator, v.version());
        return;
    }

    // Zeroed memory leaves initiator false, which marks this station as the peer.
    auto *e = static_cast<peerkey_entry *>(os_zero_alloc(sizeof(peerkey_entry)));
    if (!e)
        return;
    std::memcpy(e->addr, initiator, 6);
    std::memcpy(e->inonce, v.nonce().data(), WPA_NONCE_LEN);
    std::memcpy(e->rsnie_i, kde.rsn_ie.data(), kde.rsn_ie.size());
    e->rsnie_i_len = kde.rsn_ie.size();
    e->cipher = cipher;
    e->use_sha256 = akm_uses_sha256(ie.key_mgmt);
    e->stage = pk_stage::smk;

    if (random_get_bytes(e->pnonce, WPA_NONCE_LEN)) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Failed to get random data for PNonce");
        free_entry(e);
        return;
    }
    e->rsnie_p_len = build_rsnie_p(e->rsnie_p, cipher);

    // Has to match the octets written to kd below: the IE, a 6-octet address and a nonce, the last
    // two with a KDE header each.
    const size_t kd_len = e->rsnie_p_len + 2 * KDE_HDR_LEN + 6 + WPA_NONCE_LEN;
    size_t len = 0;
    if (auto buf = alloc_frame(sm, kd_len, &len)) {
        uint8_t kd[PEER_RSN_IE_MAX + 2 * KDE_HDR_LEN + 6 + WPA_NONCE_LEN];
        byte_writer w(kd);
        w.bytes({e->rsnie_p, e->rsnie_p_len});
        put_kde(w, KDE_MAC_ADDR, {e->addr, 6});
        put_kde(w, KDE_NONCE, e->inonce);
        debug_print(MSG_DEBUG, "RSN: Sending EAPOL-Key SMK M3");
        // M3 answers M2, so it echoes the AP's replay counter. The station's PNonce travels in the
        // nonce field and the INonce goes back as a KDE.
        fill_and_send(sm, std::move(buf), len, sm->ptk.kck(), src,
                      {.key_info = uint16_t(v.version() | KEY_INFO_SMK_MESSAGE | KEY_INFO_SECURE | KEY_INFO_MIC),
                       .replay_counter = v.replay_counter(),
                       .nonce = e->pnonce,
                       .key_data = w.written()});
    }
    add_entry(sm, e);
}

// Overwrites the INonce of the SMK handshake with a fresh one, so the SMKID must have been
// computed already. The frame has no MIC, hence the null KCK: the two stations share no STK yet.
// The SMKID in the Key Data lets the peer see which SMK is meant.
void send_stk_1_of_4(supp_sm *sm, peerkey_entry *e) {
    size_t len = 0;
    auto buf = alloc_frame(sm, KDE_HDR_LEN + PMKID_LEN, &len);
    if (!buf)
        return;
    if (random_get_bytes(e->inonce, WPA_NONCE_LEN)) {
        SUPP_MSG(sm, MSG_WARNING, "RSN: Failed to get random data for INonce (STK)");
        return;
    }
    debug_hexdump(MSG_DEBUG, "RSN: INonce for STK 4-Way Handshake", e->inonce);
    debug_print(MSG_DEBUG, "RSN: Sending EAPOL-Key STK 1/4 to " MACSTR, MAC2STR(e->addr));
    uint8_t kd[KDE_HDR_LEN + PMKID_LEN];
    write_kde(kd, KDE_PMKID, {e->smkid, SMKID_LEN});
    uint8_t counter[EAPOL_KEY_REPLAY_LEN];
    take_counter(e->replay_counter, counter);
    fill_and_send(sm, std::move(buf), len, nullptr, e->addr,
                  {.key_info = uint16_t(stk_version(e) | KEY_INFO_ACK | KEY_INFO_KEY_TYPE),
                   .key_length = stk_key_len(e),
                   .replay_counter = counter,
                   .nonce = e->inonce,
                   .key_data = kd});
}

// Takes the SMK from the AP: M5 on the initiator, M4 on the peer. The entry is found first, then
// the role decides which nonces have to match, and the common tail stores the SMK and opens the
// STK handshake.
void rx_smk_m4_m5(supp_sm *sm, const uint8_t *src, const eapol_key_view &v, std::span<const uint8_t> key_data) {
    if (!peerkey_allowed(sm)) {
        debug_print(MSG_DEBUG, "RSN: SMK handshake not allowed for the current network");
        return;
    }
    supp_kde_set kde{};
    if (parse_supp_kde(key_data, &kde) < 0) {
        debug_print(MSG_INFO, "RSN: Failed to parse KDEs in SMK M4/M5");
        return;
    }
    const kde_set k = supp_kde_common(kde);
    const auto smk = kde_smk(k);
    const auto lifetime = kde_lifetime(k);
    if (kde.mac_addr.size() < 6 || kde.nonce.size() < WPA_NONCE_LEN || !smk || !lifetime) {
        debug_print(MSG_INFO, "RSN: No MAC Address, Nonce, SMK, or Lifetime KDE in SMK M4/M5");
        return;
    }
    const uint8_t *other = kde.mac_addr.data();
    const uint8_t *nonce = kde.nonce.data();
    peerkey_entry *e = sm->peerkeys;
    for (; e; e = e->next)
        if (std::memcmp(e->addr, other, 6) == 0 && std::memcmp(own_nonce(e), v.nonce().data(), WPA_NONCE_LEN) == 0)
            break;
    if (!e) {
        debug_print(MSG_INFO, "RSN: No matching SMK handshake found for SMK M4/M5: peer " MACSTR, MAC2STR(other));
        return;
    }
    // One SMK per handshake: a second one would restart an STK handshake
    // the other station may be half-way through.
    if (e->stage != pk_stage::smk) {
        debug_print(MSG_INFO, "RSN: SMK with " MACSTR " already known - SMK M4/M5 ignored", MAC2STR(other));
        return;
    }

    if (e->initiator) {
        debug_print(MSG_DEBUG, "RSN: Received SMK M5 (Peer " MACSTR ")", MAC2STR(other));
        rsn_ie_info ie{};
        if (kde.rsn_ie.empty() || kde.rsn_ie.size() > PEER_RSN_IE_MAX ||
            wpa_parse_wpa_ie_rsn(kde.rsn_ie.data(), kde.rsn_ie.size(), &ie) < 0) {
            debug_print(MSG_INFO, "RSN: No RSN IE in SMK M5");
            return;
        }
        // The SMK KDE carries the receiver's own nonce beside the key, which ties the SMK to this
        // handshake and not an earlier one.
        if (std::memcmp(smk->nonce.data(), e->inonce, WPA_NONCE_LEN) != 0) {
            debug_print(MSG_INFO, "RSN: INonce in SMK KDE does not match with the one used in SMK M1");
            return;
        }
        // The IE and PNonce are new to the initiator and are kept: the PNonce enters the SMKID,
        // and the IE is compared with the one in STK 2/4.
        std::memcpy(e->rsnie_p, kde.rsn_ie.data(), kde.rsn_ie.size());
        e->rsnie_p_len = kde.rsn_ie.size();
        std::memcpy(e->pnonce, nonce, WPA_NONCE_LEN);
        e->cipher = choose_cipher(sm, ie.pairwise_cipher);
        if (!e->cipher) {
            debug_print(MSG_INFO, "RSN: SMK Peer STA " MACSTR " selected unacceptable cipher", MAC2STR(other));
            send_smk_error(sm, src, e->addr, v.version());
            return;
        }
    } else {
        debug_print(MSG_DEBUG, "RSN: Received SMK M4 (Initiator " MACSTR ")", MAC2STR(other));
        if (std::memcmp(smk->nonce.data(), e->pnonce, WPA_NONCE_LEN) != 0) {
            debug_print(MSG_INFO, "RSN: PNonce in SMK KDE does not match with the one used in SMK M3");
            return;
        }
        // The peer learned the INonce from M2 already, so here it is compared rather than stored.
        // A mismatch would give the two stations different SMKIDs.
        if (std::memcmp(nonce, e->inonce, WPA_NONCE_LEN) != 0) {
            debug_print(MSG_INFO, "RSN: INonce in SMK M4 did not match with the one received in SMK M2");
            return;
        }
    }

    std::memcpy(e->smk, smk->smk.data(), PMK_LEN);
    debug_hexdump_key(MSG_DEBUG, "RSN: SMK", e->smk);
    e->lifetime = *lifetime;
    debug_print(MSG_DEBUG, "RSN: SMK lifetime %u seconds", e->lifetime);
    // A lifetime of 2000000000 is stored as 1000000000; smaller values pass unchanged.
    if (e->lifetime > SMK_LIFETIME_MAX)
        e->lifetime = SMK_LIFETIME_MAX;
    compute_smkid(sm, e);
    debug_hexdump(MSG_DEBUG, "RSN: SMKID", e->smkid);

    // The initiator acts as authenticator and speaks first. Its stage moves on before the 1/4 is
    // sent, and the peer's now admits that 1/4.
    if (e->initiator) {
        e->stage = pk_stage::expect_msg2;
        send_stk_1_of_4(sm, e);
    } else {
        e->stage = pk_stage::expect_msg1;
    }
}

void rx_smk_error(supp_sm *sm, std::span<const uint8_t> key_data) {
    debug_print(MSG_DEBUG, "RSN: Received SMK Error");
    if (!peerkey_allowed(sm)) {
        debug_print(MSG_DEBUG, "RSN: SMK handshake not allowed for the current network");
        return;
    }
    supp_kde_set kde{};
    if (parse_supp_kde(key_data, &kde) < 0) {
        debug_print(MSG_INFO, "RSN: Failed to parse KDEs in SMK Error");
        return;
    }
    const auto err = kde_error(supp_kde_common(kde));
    if (!err) {
        debug_print(MSG_INFO, "RSN: No Error KDE in SMK Error");
        return;
    }
    // Stands in for the peer in the log line when the error carries no address.
    static const uint8_t zero[6] = {};
    const bool has_addr = kde.mac_addr.size() >= 6;
    const uint8_t *peer = has_addr ? kde.mac_addr.data() : zero;
    SUPP_MSG(sm, MSG_INFO, "RSN: SMK Error KDE received: MUI %d error_type %d peer " MACSTR, err->mui,
             err->error_type, MAC2STR(peer));
    if (has_addr && err->error_type >= 1 && err->error_type <= 3 && !find_entry(sm, peer))
        debug_print(MSG_DEBUG, "RSN: No matching SMK handshake found for SMK Error");
}

// ---------------------------------------------------------------------------
// STK 4-Way Handshake
// ---------------------------------------------------------------------------

void lifetime_update(peerkey_entry *e, const supp_kde_set &kde) {
    const auto v = kde_lifetime(supp_kde_common(kde));
    if (!v)
        return;
    if (*v < e->lifetime) {
        debug_print(MSG_DEBUG, "RSN: Peer used shorter SMK lifetime %u seconds (own was %u seconds) - updated", *v,
                    e->lifetime);
        e->lifetime = *v;
    } else {
        debug_print(MSG_DEBUG,
                    "RSN: Peer used SMK lifetime %u seconds which is larger than or equal to own value %u seconds - "
                    "ignored",
                    *v, e->lifetime);
    }
}

// Key Data of STK 2/4 and 3/4: an RSN IE, the lifetime, the SMKID (2/4).
size_t write_stk_kd(uint8_t *out, size_t room, std::span<const uint8_t> ie, uint32_t lifetime,
                    const uint8_t *smkid) {
    byte_writer w({out, room});
    w.bytes(ie);
    uint8_t lt[4];
    put_be32(lt, lifetime);
    put_kde(w, KDE_LIFETIME, lt);
    if (smkid)
        put_kde(w, KDE_PMKID, {smkid, SMKID_LEN});
    return w.ok() ? w.size() : 0;
}

void install_stk(supp_sm *sm, peerkey_entry *e) {
    const size_t keylen = e->cipher == CIPHER_CCMP ? WPA_TK_CCMP_LEN : WPA_TK_TKIP_LEN;
    // Each side's transmit Michael key first: the initiator's is the one
    // derived first, and the peer swapped its copy when deriving it.
    const std::span<const uint8_t> key(e->stk.bytes + WPA_KCK_LEN + WPA_KEK_LEN, keylen);
    // A fresh key starts with a receive counter of zero.
    static const uint8_t rsc[6] = {};
    const wpa_alg alg = e->cipher == CIPHER_CCMP ? wpa_alg::ccmp : wpa_alg::tkip;
    // Set before the driver is called, so the entry accepts no further STK frame even when the
    // driver refuses the key. Installing the same key again would reset its receive counter.
    e->stage = pk_stage::done;
    if (!sm->cb.scb_set_key || sm->cb.scb_set_key(sm->cb.ctx, alg, e->addr, 0, 1, std::span<const uint8_t>(rsc, 6), key) < 0)
        debug_print(MSG_WARNING, "RSN: Failed to set STK to the driver.");
}

// Runs on the peer, for the first 1/4 and for a repeated one that restarts the exchange. The
// result goes into tstk, since a 1/4 has no MIC and proves nothing yet.
void stk_msg1(supp_sm *sm, peerkey_entry *e, const eapol_key_view &v, const supp_kde_set &kde, bool parsed) {
    if (!parsed || kde.pmkid.empty()) {
        debug_print(MSG_DEBUG, "RSN: No SMKID in STK 1/4");
        return;
    }
    // The SMKID shows that the sender means the SMK the AP handed out; compared in constant time.
    if (os_memcmp_const(kde.pmkid.data(), e->smkid, SMKID_LEN) != 0) {
        debug_hexdump(MSG_DEBUG, "RSN: Unknown SMKID in STK 1/4", kde.pmkid);
        return;
    }
    // A new PNonce for each accepted 1/4 gives each run a different STK, even if the INonce
    // repeats.
    if (random_get_bytes(e->pnonce, WPA_NONCE_LEN)) {
        SUPP_MSG(sm, MSG_WARNING, "RSN: Failed to get random data for PNonce");
        return;
    }
    debug_hexdump(MSG_DEBUG, "WPA: Renewed PNonce", e->pnonce);
    if (derive_stk(sm, e, v.nonce().data(), e->pnonce, &e->tstk))
        return;
    if (e->tstk.len == PTK_LEN_TKIP) {
        // The initiator's transmit Michael key is our receive key.
        uint8_t tmp[8];
        // Offset 48 is KCK 16 plus KEK 16 plus temporal key 16. The Michael keys at 48 to 55 and
        // 56 to 63 change places here, so install_stk can pass the key on unchanged for either
        // role.
        std::memcpy(tmp, e->tstk.bytes + 48, 8);
        std::memcpy(e->tstk.bytes + 48, e->tstk.bytes + 56, 8);
        std::memcpy(e->tstk.bytes + 56, tmp, 8);
        std::memset(tmp, 0, sizeof(tmp));
    }
    e->tstk_set = true;
    uint8_t kd[PEER_RSN_IE_MAX + 2 * KDE_HDR_LEN + 4 + SMKID_LEN];
    const size_t kd_len = write_stk_kd(kd, sizeof(kd), {e->rsnie_p, e->rsnie_p_len}, e->lifetime, e->smkid);
    if (!kd_len || supp_send_msg2(sm, e->addr, v, stk_version(e), e->pnonce, {kd, kd_len}, e->tstk))
        return;
    // Kept so that stk_msg3 can check that 3/4 repeats this INonce. It and the stage change only
    // after the 2/4 went out.
    std::memcpy(e->inonce, v.nonce().data(), WPA_NONCE_LEN);
    e->stage = pk_stage::expect_msg3;
}

// Runs on the initiator after hook_verify_mic has derived the STK from this frame's nonce and
// matched its MIC. The SMKID and the peer's IE are checked before the 3/4 goes out with the
// initiator's own IE.
void stk_msg2(supp_sm *sm, peerkey_entry *e, const eapol_key_view &v, const supp_kde_set &kde, bool parsed) {
    if (!parsed || kde.pmkid.empty() || kde.rsn_ie.empty()) {
        debug_print(MSG_DEBUG, "RSN: No SMKID or RSN IE in STK 2/4");
        return;
    }
    if (os_memcmp_const(kde.pmkid.data(), e->smkid, SMKID_LEN) != 0) {
        debug_hexdump(MSG_DEBUG, "RSN: Unknown SMKID in STK 2/4", kde.pmkid);
        return;
    }
    // The MIC covers this IE, so a difference means that the one relayed in the SMK handshake was
    // not what the peer sent, for instance to force a weaker cipher.
    if (kde.rsn_ie.size() != e->rsnie_p_len || std::memcmp(kde.rsn_ie.data(), e->rsnie_p, e->rsnie_p_len) != 0) {
        debug_print(MSG_INFO, "RSN: Peer RSN IE in SMK and STK handshakes did not match");
        debug_hexdump(MSG_DEBUG, "RSN: Peer RSN IE in SMK handshake", {e->rsnie_p, e->rsnie_p_len});
        debug_hexdump(MSG_DEBUG, "RSN: Peer RSN IE in STK handshake", kde.rsn_ie);
        return;
    }
    // Has to precede building the 3/4, which carries the lowered lifetime back to the peer.
    lifetime_update(e, kde);

    uint8_t kd[PEER_RSN_IE_MAX + KDE_HDR_LEN + 4];
    const size_t kd_len = write_stk_kd(kd, sizeof(kd), {e->rsnie_i, e->rsnie_i_len}, e->lifetime, nullptr);
    size_t len = 0;
    malloc_ptr<uint8_t> buf;
    if (kd_len)
        buf = alloc_frame(sm, kd_len, &len);
    if (buf) {
        debug_print(MSG_DEBUG, "RSN: Sending EAPOL-Key STK 3/4 to " MACSTR, MAC2STR(e->addr));
        uint8_t counter[EAPOL_KEY_REPLAY_LEN];
        take_counter(e->replay_counter, counter);
        if (fill_and_send(sm, std::move(buf), len, e->stk.kck(), e->addr,
                          {.key_info = uint16_t(stk_version(e) | KEY_INFO_SECURE | KEY_INFO_MIC | KEY_INFO_ACK |
                                                KEY_INFO_KEY_TYPE),
                           .key_length = stk_key_len(e),
                           .replay_counter = counter,
                           .nonce = e->inonce,
                           .key_data = {kd, kd_len}}) == 0)
            e->stage = pk_stage::expect_msg4;
    }
    std::memcpy(e->pnonce, v.nonce().data(), WPA_NONCE_LEN);
}

// Runs on the peer once the MIC of 3/4 has matched, which has also turned tstk into stk. The IE
// must equal the one from M2 and the nonce the one from 1/4 before the 4/4 is sent and the key
// installed.
void stk_msg3(supp_sm *sm, peerkey_entry *e, const eapol_key_view &v, const supp_kde_set &kde, bool parsed) {
    if (!parsed) {
        debug_print(MSG_DEBUG, "RSN: Failed to parse key data in STK 3/4");
        return;
    }
    if (kde.rsn_ie.size() != e->rsnie_i_len || std::memcmp(kde.rsn_ie.data(), e->rsnie_i, e->rsnie_i_len) != 0) {
        debug_print(MSG_INFO, "RSN: Initiator RSN IE in SMK and STK handshakes did not match");
        debug_hexdump(MSG_DEBUG, "RSN: Initiator RSN IE in SMK handshake", {e->rsnie_i, e->rsnie_i_len});
        debug_hexdump(MSG_DEBUG, "RSN: Initiator RSN IE in STK handshake", kde.rsn_ie);
        return;
    }
    if (std::memcmp(e->inonce, v.nonce().data(), WPA_NONCE_LEN) != 0) {
        debug_print(MSG_WARNING,
                    "RSN: INonce from message 1 of STK 4-Way Handshake differs from 3 of STK 4-Way Handshake - "
                    "drop packet (src=" MACSTR ")",
                    MAC2STR(e->addr));
        return;
    }
    lifetime_update(e, kde);
    // The 4/4 leaves before the key is installed, so it is not sent under a key the initiator has
    // yet to install. If sending fails, nothing is installed and the stage stays at expect_msg3.
    if (supp_send_msg4(sm, e->addr, v, stk_version(e), e->stk))
        return;
    install_stk(sm, e);
}

// Message number of an STK frame by its Key Information.
int stk_msg_number(uint16_t ki) {
    if ((ki & KEY_INFO_ACK) && (ki & KEY_INFO_MIC))
        return 3;
    if (ki & KEY_INFO_ACK)
        return 1;
    if (!(ki & KEY_INFO_SECURE))
        return 2;
    return 4;
}

// ---------------------------------------------------------------------------
// The hooks
// ---------------------------------------------------------------------------

peerkey_entry *hook_find(supp_sm *sm, const uint8_t *src) { return find_entry(sm, src); }

// Decides from the header whether a frame from a known peer may go on; 0 lets it pass, -1 drops
// it. The tests run from replay counter over direction and key type to stage, before any key is
// used.
int hook_check_rx(supp_sm *sm, peerkey_entry *e, const eapol_key_view &v) {
    const uint16_t ki = v.key_info;
    const uint8_t *rc = v.replay_counter().data();
    if (!(ki & KEY_INFO_SMK_MESSAGE)) {
        // The counters are big-endian, so memcmp orders them as numbers. An equal counter is
        // refused as well.
        if (!e->initiator && e->replay_counter_set &&
            std::memcmp(rc, e->replay_counter, EAPOL_KEY_REPLAY_LEN) <= 0) {
            SUPP_MSG(sm, MSG_WARNING, "RSN: EAPOL-Key Replay Counter did not increase (STK) - dropping packet");
            return -1;
        }
        // take_counter leaves the entry one past the frame it sent. After a 1/4 sent with 0 the
        // entry holds 1, so a 2/4 that echoes 0 fits, since 0 + 1 is 1.
        if (e->initiator) {
            uint8_t next[EAPOL_KEY_REPLAY_LEN];
            std::memcpy(next, rc, sizeof(next));
            increment_be_counter(next, sizeof(next));
            if (std::memcmp(next, e->replay_counter, EAPOL_KEY_REPLAY_LEN) != 0) {
                SUPP_MSG(sm, MSG_DEBUG, "RSN: EAPOL-Key Replay Counter did not match (STK) - dropping packet");
                return -1;
            }
        }
    }
    // Ack asks for a reply and belongs to the authenticator's part, which the initiator plays
    // itself. The peer needs the opposite rule: an STK frame without Ack is not meant for it.
    if (e->initiator && (ki & KEY_INFO_ACK)) {
        SUPP_MSG(sm, MSG_INFO, "RSN: Ack bit in key_info from STK peer");
        return -1;
    }
    if (!e->initiator && !(ki & (KEY_INFO_ACK | KEY_INFO_SMK_MESSAGE))) {
        SUPP_MSG(sm, MSG_INFO, "WPA: No Ack bit in key_info");
        return -1;
    }
    if (ki & KEY_INFO_SMK_MESSAGE)
        return 0; // refused where SMK messages are handled
    if (!(ki & KEY_INFO_KEY_TYPE)) {
        // Group keys come from the AP alone; a failing group message would
        // also cost us the association.
        SUPP_MSG(sm, MSG_INFO, "RSN: Group key frame from STK peer " MACSTR " - dropped", MAC2STR(e->addr));
        return -1;
    }

    // The STK handshake in its order, and only once the AP vouched for the
    // SMK: before that the entry's SMK is zero, and so would be a key
    // derived from it.
    if (e->stage == pk_stage::smk) {
        SUPP_MSG(sm, MSG_INFO, "RSN: STK message from " MACSTR " before the SMK is known - dropped",
                 MAC2STR(e->addr));
        return -1;
    }
    const int msg = stk_msg_number(ki);
    bool expected;
    switch (msg) {
    // A 1/4 is also taken in expect_msg3, so the initiator can start over when the 2/4 was lost.
    // After done no message number fits any more.
    case 1: expected = e->stage == pk_stage::expect_msg1 || e->stage == pk_stage::expect_msg3; break;
    case 2: expected = e->stage == pk_stage::expect_msg2; break;
    case 3: expected = e->stage == pk_stage::expect_msg3; break;
    default: expected = e->stage == pk_stage::expect_msg4; break;
    }
    // Only message 1/4 goes without a MIC.
    if (!expected || (msg != 1 && !(ki & KEY_INFO_MIC))) {
        SUPP_MSG(sm, MSG_INFO, "RSN: STK message %d/4 from " MACSTR " out of order - dropped", msg,
                 MAC2STR(e->addr));
        return -1;
    }
    return 0;
}

// Picks the key by role and progress. An initiator without an STK derives one from the nonce in
// the 2/4, a peer tries the tstk from its last 1/4, and otherwise the stored stk is used, as for
// 4/4. Returns 0 when the MIC matched, else -1.
int hook_verify_mic(supp_sm *sm, peerkey_entry *e, const eapol_key_view &v) {
    bool ok = false;
    if (e->initiator && !e->stk_set) {
        // The STK of this 2/4 becomes the entry's only once its MIC matched:
        // a forged 2/4 must not leave a key behind.
        supp_ptk stk{};
        if (derive_stk(sm, e, e->inonce, v.nonce().data(), &stk) == 0 && eapol_key_mic_valid(v.frame, stk.kck())) {
            e->stk = stk;
            e->stk_set = true;
            ok = true;
        }
        // Clears the local copy on both outcomes, as it holds key material.
        std::memset(&stk, 0, sizeof(stk));
        if (!ok) {
            SUPP_MSG(sm, MSG_WARNING, "RSN: Invalid EAPOL-Key MIC - dropping packet");
            return -1;
        }
    }
    if (!ok && e->tstk_set) {
        if (eapol_key_mic_valid(v.frame, e->tstk.kck())) {
            // The matching MIC proves that the sender holds the same SMK and nonces, so the
            // candidate becomes the STK. stk_msg3 then signs the 4/4 with it.
            e->tstk_set = false;
            e->stk_set = true;
            e->stk = e->tstk;
            ok = true;
        } else {
            SUPP_MSG(sm, MSG_WARNING, "RSN: Invalid EAPOL-Key MIC when using TSTK - ignoring TSTK");
        }
    }
    if (!ok && e->stk_set) {
        if (!eapol_key_mic_valid(v.frame, e->stk.kck())) {
            SUPP_MSG(sm, MSG_WARNING, "RSN: Invalid EAPOL-Key MIC - dropping packet");
            return -1;
        }
        ok = true;
    }
    if (!ok) {
        SUPP_MSG(sm, MSG_WARNING, "RSN: Could not verify EAPOL-Key MIC - dropping packet");
        return -1;
    }
    // Reached after a matching MIC only, so a forged frame cannot raise a peer's counter and shut
    // out the genuine 3/4.
    std::memcpy(e->replay_counter, v.replay_counter().data(), EAPOL_KEY_REPLAY_LEN);
    e->replay_counter_set = true;
    return 0;
}

void hook_rx_smk(supp_sm *sm, const uint8_t *src, const eapol_key_view &v, std::span<const uint8_t> key_data) {
    // SMK messages come from the AP under the PTK: without a MIC anyone
    // could hand out an SMK, and a PeerKey peer's MIC is the STK's.
    if (!(v.key_info & KEY_INFO_MIC) || find_entry(sm, src)) {
        SUPP_MSG(sm, MSG_INFO, "RSN: SMK message from " MACSTR " not protected by the AP - dropped", MAC2STR(src));
        return;
    }
    // The error bit is looked at first because it changes what the Key Data means. Of the rest, M2
    // wants an answer and has Ack set, while M4 and M5 do not.
    if (v.key_info & KEY_INFO_ERROR)
        rx_smk_error(sm, key_data);
    else if (v.key_info & KEY_INFO_ACK)
        rx_smk_m2(sm, src, v, key_data);
    else
        rx_smk_m4_m5(sm, src, v, key_data);
}

// Expects a frame that hook_check_rx has passed, so the message number fits the entry's role and
// stage. The spans in kde point into key_data and are used within this call.
void hook_rx_stk(supp_sm *sm, peerkey_entry *e, const eapol_key_view &v, std::span<const uint8_t> key_data) {
    const int msg = stk_msg_number(v.key_info);
    debug_print(MSG_DEBUG, "RSN: RX message %d of STK 4-Way Handshake from " MACSTR " (ver=%d)", msg,
                MAC2STR(e->addr), v.version());
    supp_kde_set kde{};
    bool parsed = true;
    // The 4/4 brings nothing to read from its Key Data. It confirms that the peer has the STK, and
    // the initiator installs its copy on that.
    if (msg <= 3) {
        char title[32];
        snprintf(title, sizeof(title), "RSN: msg %d/4 key data", msg);
        debug_hexdump(MSG_DEBUG, title, key_data);
        parsed = parse_supp_kde(key_data, &kde) == 0;
    }
    switch (msg) {
    case 1: stk_msg1(sm, e, v, kde, parsed); break;
    case 2: stk_msg2(sm, e, v, kde, parsed); break;
    case 3: stk_msg3(sm, e, v, kde, parsed); break;
    default: install_stk(sm, e); break;
    }
}

// The head moves on before the entry is freed, since free_entry wipes the next pointer with the
// rest.
void hook_deinit(supp_sm *sm) {
    while (peerkey_entry *e = sm->peerkeys) {
        sm->peerkeys = e->next;
        free_entry(e);
    }
}

} // namespace

const peerkey_hooks supp_peerkey_hooks = {
    .find = hook_find,
    .check_rx = hook_check_rx,
    .rx_smk = hook_rx_smk,
    .verify_mic = hook_verify_mic,
    .rx_stk = hook_rx_stk,
    .deinit = hook_deinit,
};

// Starts a handshake as initiator: checks that PeerKey can run, builds an entry and sends M1 to
// the AP. A PTK must be in place, because its KCK protects M1. Returns 0 once the handshake is on
// the list, which says nothing about the other station's answer; on -1 the list is as it was.
int supp_stk_start(supp_sm *sm, const uint8_t *peer) {
    if (!sm || !peer || sm->proto != PROTO_RSN || !sm->ptk_set || !sm->peerkey_enabled)
        return -1;
    // An entry for the AP's address (or our own) would take the AP's frames
    // off the path of the 4-Way and Group Key Handshakes.
    if ((peer[0] & 1) || is_zero_ether_addr(peer) || std::memcmp(peer, sm->bssid, 6) == 0 ||
        std::memcmp(peer, sm->own_addr, 6) == 0) {
        debug_print(MSG_DEBUG, "RSN: No PeerKey handshake with " MACSTR, MAC2STR(peer));
        return -1;
    }
    rsn_ie_info ap{};
    // The capability bit counts when the AP's RSN IE is stored and parses; without such an IE the
    // attempt goes ahead.
    if (sm->ap_rsn_ie && wpa_parse_wpa_ie_rsn(sm->ap_rsn_ie, sm->ap_rsn_ie_len, &ap) == 0 &&
        !(ap.capabilities & RSN_CAP_PEERKEY_ENABLED)) {
        debug_print(MSG_DEBUG, "RSN: Current AP does not support STK");
        return -1;
    }
    uint8_t bssid[6];
    // M1 is addressed to the AP the driver reports at this moment.
    if (!sm->cb.scb_get_bssid || sm->cb.scb_get_bssid(sm->cb.ctx, bssid) < 0) {
        debug_print(MSG_WARNING, "Failed to read BSSID for EAPOL-Key SMK M1");
        return -1;
    }

    auto *e = static_cast<peerkey_entry *>(os_zero_alloc(sizeof(peerkey_entry)));
    if (!e)
        return -1;
    e->initiator = true;
    std::memcpy(e->addr, peer, 6);
    e->use_sha256 = akm_uses_sha256(sm->key_mgmt);
    e->rsnie_i_len = build_rsnie_i(sm, e->rsnie_i);
    e->stage = pk_stage::smk;

    // The Key Data is the station's own IE plus a KDE naming the wanted peer, so the AP knows
    // where to pass the request on.
    const size_t kd_len = e->rsnie_i_len + KDE_HDR_LEN + 6;
    size_t len = 0;
    auto buf = alloc_frame(sm, kd_len, &len);
    if (!buf) {
        free_entry(e);
        return -1;
    }
    if (random_get_bytes(e->inonce, WPA_NONCE_LEN)) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Failed to get random data for INonce");
        free_entry(e);
        return -1;
    }
    debug_hexdump(MSG_DEBUG, "WPA: INonce for SMK handshake", e->inonce);

    uint8_t kd[PEER_RSN_IE_MAX + KDE_HDR_LEN + 6];
    byte_writer w(kd);
    w.bytes({e->rsnie_i, e->rsnie_i_len});
    put_kde(w, KDE_MAC_ADDR, {peer, 6});
    // M1 is protected by the PTK, so the version follows the network's pairwise cipher and not the
    // cipher later chosen for the STK.
    const int ver = sm->pairwise_cipher == CIPHER_CCMP ? KEY_DESC_HMAC_SHA1_AES : KEY_DESC_HMAC_MD5_RC4;
    uint8_t counter[EAPOL_KEY_REPLAY_LEN];
    take_counter(sm->request_counter, counter);
    SUPP_MSG(sm, MSG_INFO, "RSN: Sending EAPOL-Key SMK M1 Request (peer " MACSTR ")", MAC2STR(peer));
    fill_and_send(sm, std::move(buf), len, sm->ptk.kck(), bssid,
                  {.key_info = uint16_t(ver | KEY_INFO_SMK_MESSAGE | KEY_INFO_REQUEST | KEY_INFO_SECURE |
                                        KEY_INFO_MIC),
                   .replay_counter = counter,
                   .nonce = e->inonce,
                   .key_data = w.written()});
    // Added last, so an earlier handshake with this peer is replaced only after the allocations
    // and the nonce have succeeded.
    add_entry(sm, e);
    return 0;
}

// Counts by walking the list; a null sm counts as empty.
size_t supp_peerkey_entries(const supp_sm *sm) {
    size_t n = 0;
    for (const peerkey_entry *e = sm ? sm->peerkeys : nullptr; e; e = e->next)
        n++;
    return n;
}
