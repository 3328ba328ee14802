// EAPOL-Key frames the authenticator sends: layout, Key Data encryption,
// replay counters, MIC and the retransmission timer; the KDE parser.
#include "crypto/crypto.h"
#include "keys_internal.h"

#include <cstdarg>
#include <cstring>

void auth_logger(const authenticator *auth, const uint8_t *addr, int level, const char *fmt, ...) {
    if (!auth || !auth->cb.cb_log)
        return;
    char txt[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(txt, sizeof(txt), fmt, ap);
    va_end(ap);
    auth->cb.cb_log(auth->cb.ctx, addr, level, txt);
}

size_t ptk_len_for(unsigned pairwise) { return pairwise == CIPHER_TKIP ? PTK_LEN_TKIP : PTK_LEN_CCMP; }

int key_desc_version(const key_sm *sm) {
    if (akm_uses_sha256(sm->wpa_key_mgmt))
        return KEY_DESC_AES_128_CMAC;
    if (sm->pairwise == CIPHER_CCMP)
        return KEY_DESC_HMAC_SHA1_AES;
    return KEY_DESC_HMAC_MD5_RC4;
}

namespace {

uint16_t cipher_key_len(unsigned cipher) {
    switch (cipher) {
    case CIPHER_CCMP: return 16;
    case CIPHER_TKIP: return 32;
    case CIPHER_WEP40: return 5;
    case CIPHER_WEP104: return 13;
    default: return 0;
    }
}

// Room for the largest Key Data this side writes: both own IEs, a GTK KDE,
// an IGTK KDE, padding and the key wrap's extra block.
constexpr size_t KEY_DATA_MAX = 400;

} // namespace

void send_eapol_key(authenticator *auth, key_sm *sm, uint16_t key_info, const uint8_t *key_rsc,
                    const uint8_t *nonce, const uint8_t *kde, size_t kde_len, int keyidx, int encr) {
    const bool pairwise = key_info & KEY_INFO_KEY_TYPE;
    const int version = key_desc_version(sm);
    const bool rsn = sm->wpa == PROTO_RSN;
    const bool aes = version == KEY_DESC_HMAC_SHA1_AES || version == KEY_DESC_AES_128_CMAC;

    debug_print(MSG_DEBUG,
                "WPA: Send EAPOL(version=%d secure=%d mic=%d ack=%d install=%d pairwise=%d kde_len=%lu "
                "keyidx=%d encr=%d)",
                version, (key_info & KEY_INFO_SECURE) ? 1 : 0, (key_info & KEY_INFO_MIC) ? 1 : 0,
                (key_info & KEY_INFO_ACK) ? 1 : 0, (key_info & KEY_INFO_INSTALL) ? 1 : 0,
                key_info & KEY_INFO_KEY_TYPE, static_cast<unsigned long>(kde_len), keyidx, encr);

    size_t key_data_len = kde_len;
    size_t pad_len = 0;
    if (aes && encr) {
        pad_len = (8 - kde_len % 8) % 8;
        key_data_len = kde_len + pad_len + 8;
    }

    uint8_t frame[EAPOL_KEY_FRAME_MIN + KEY_DATA_MAX];
    const size_t len = EAPOL_KEY_FRAME_MIN + key_data_len;
    bool drop = key_data_len > KEY_DATA_MAX;
    if (!drop) {
        std::memset(frame, 0, EAPOL_KEY_FRAME_MIN);
        frame[0] = uint8_t(auth->conf.eapol_version);
        frame[1] = IEEE8021X_TYPE_EAPOL_KEY;
        put_be16(frame + 2, uint16_t(len - IEEE8021X_HDR_LEN));
        uint8_t *body = frame + IEEE8021X_HDR_LEN;
        body[EAPOL_KEY_OFF_TYPE] = rsn ? EAPOL_KEY_TYPE_RSN : EAPOL_KEY_TYPE_WPA;

        uint16_t info = uint16_t(key_info | version);
        if (encr && rsn)
            info |= KEY_INFO_ENCR_KEY_DATA;
        if (!rsn)
            info |= uint16_t(keyidx << KEY_INFO_KEY_INDEX_SHIFT) & KEY_INFO_KEY_INDEX_MASK;
        put_be16(body + EAPOL_KEY_OFF_INFO, info);

        uint16_t key_len = 0;
        if (!(key_info & KEY_INFO_SMK_MESSAGE))
            key_len = cipher_key_len(pairwise ? sm->pairwise : auth->conf.wpa_group);
        put_be16(body + EAPOL_KEY_OFF_KEY_LENGTH, key_len);

        // Newest counter first; every frame gets a fresh one.
        std::memmove(&sm->key_replay[1], &sm->key_replay[0],
                     sizeof(sm->key_replay[0]) * (KEY_REPLAY_COUNTERS - 1));
        increment_be_counter(sm->key_replay[0].counter, EAPOL_KEY_REPLAY_LEN);
        sm->key_replay[0].valid = true;
        std::memcpy(body + EAPOL_KEY_OFF_REPLAY, sm->key_replay[0].counter, EAPOL_KEY_REPLAY_LEN);

        if (nonce)
            std::memcpy(body + EAPOL_KEY_OFF_NONCE, nonce, WPA_NONCE_LEN);
        if (key_rsc)
            std::memcpy(body + EAPOL_KEY_OFF_RSC, key_rsc, EAPOL_KEY_RSC_LEN);

        uint8_t *key_data = body + EAPOL_KEY_BODY_LEN;
        const uint8_t *kek = sm->PTK + WPA_KCK_LEN;
        if (kde && !encr) {
            std::memcpy(key_data, kde, kde_len);
        } else if (kde && encr) {
            uint8_t plain[KEY_DATA_MAX];
            std::memcpy(plain, kde, kde_len);
            if (pad_len) {
                plain[kde_len] = 0xdd;
                std::memset(plain + kde_len + 1, 0, pad_len - 1);
            }
            debug_hexdump_key(MSG_DEBUG, "Plaintext EAPOL-Key Key Data", {plain, kde_len + pad_len});
            if (aes) {
                if (aes_key_wrap(kek, (kde_len + pad_len) / 8, plain, key_data)) {
                    debug_print(MSG_DEBUG, "WPA: AES key wrap of Key Data failed");
                    drop = true;
                }
            } else {
                // IV from the group's key counter, which then moves on.
                uint8_t *counter = sm->group->Counter;
                std::memcpy(body + EAPOL_KEY_OFF_IV, counter + WPA_NONCE_LEN - EAPOL_KEY_IV_LEN,
                            EAPOL_KEY_IV_LEN);
                increment_be_counter(counter, WPA_NONCE_LEN);
                uint8_t ek[32];
                std::memcpy(ek, body + EAPOL_KEY_OFF_IV, EAPOL_KEY_IV_LEN);
                std::memcpy(ek + EAPOL_KEY_IV_LEN, kek, WPA_KEK_LEN);
                std::memcpy(key_data, plain, kde_len);
                rc4_skip_xor(ek, sizeof(ek), 256, key_data, kde_len);
                std::memset(ek, 0, sizeof(ek));
            }
            std::memset(plain, 0, sizeof(plain));
        }
        put_be16(body + EAPOL_KEY_OFF_DATA_LEN, uint16_t(key_data_len));

        if (!drop && (key_info & KEY_INFO_MIC)) {
            if (!sm->PTK_valid) {
                debug_print(MSG_DEBUG, "PTK not valid when sending EAPOL-Key frame");
                drop = true;
            } else if (compute_key_mic(sm->PTK, version, frame, len, body + EAPOL_KEY_OFF_MIC)) {
                drop = true;
            }
        }
        if (!drop) {
            if (auth->cb.cb_set_eapol)
                auth->cb.cb_set_eapol(auth->cb.ctx, sm->addr, eapol_var::tx_count, 1);
            if (auth->cb.cb_send_eapol)
                auth->cb.cb_send_eapol(auth->cb.ctx, sm->addr, frame, len, sm->pairwise_set);
        }
        std::memset(frame, 0, len);
    }

    // A dropped frame is retried by the timer like a lost one.
    const int ctr = pairwise ? sm->TimeoutCtr : sm->GTimeoutCtr;
    unsigned timeout_ms = (ctr == 1 && auth->conf.tx_status && pairwise) ? EAPOL_KEY_TIMEOUT_FIRST_MS
                                                                        : EAPOL_KEY_TIMEOUT_MS;
    if (pairwise && ctr == 1 && !(key_info & KEY_INFO_MIC))
        sm->pending_1_of_4_timeout = true;
    debug_print(MSG_DEBUG, "WPA: Use EAPOL-Key timeout of %u ms (retry counter %d)", timeout_ms, ctr);
    eloop_cancel_timeouts(eapol_key_timeout, auth, sm);
    eloop_add_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000, eapol_key_timeout, auth, sm);
}

void eapol_key_timeout(void *eloop_ctx, void *user_ctx) {
    (void)eloop_ctx;
    auto *sm = static_cast<key_sm *>(user_ctx);
    sm->pending_1_of_4_timeout = false;
    auth_logger(sm->auth, sm->addr, AUTH_LOG_DEBUG, "EAPOL-Key timeout");
    sm->TimeoutEvt = true;
    wpa_sm_step(sm);
}

void key_eapol_tx_status(authenticator *auth, key_sm *sm, int ack) {
    if (!auth || !sm)
        return;
    debug_print(MSG_DEBUG, "WPA: EAPOL-Key TX status for STA " MACSTR " ack=%d", MAC2STR(sm->addr), ack);
    if (sm->pending_1_of_4_timeout && ack) {
        // The station is there and got 1/4: give it time to answer.
        debug_print(MSG_DEBUG,
                    "WPA: Increase initial EAPOL-Key 1/4 timeout by %u ms because of acknowledged frame",
                    EAPOL_KEY_TIMEOUT_MS);
        eloop_cancel_timeouts(eapol_key_timeout, auth, sm);
        eloop_add_timeout(1, 0, eapol_key_timeout, auth, sm);
    }
}

bool replay_counter_valid(const key_sm *sm, const uint8_t *counter) {
    for (const auto &r : sm->key_replay) {
        if (!r.valid)
            break;
        if (std::memcmp(r.counter, counter, EAPOL_KEY_REPLAY_LEN) == 0)
            return true;
    }
    return false;
}

void replay_counter_mark_invalid(key_sm *sm, const uint8_t *counter) {
    (void)counter;
    // Marking the newest invalid also ends the search of the older ones.
    sm->key_replay[0].valid = false;
}

int parse_kde(const uint8_t *buf, size_t len, kde_set *ie) {
    *ie = {};
    size_t pos = 0;
    while (len - pos >= 2) {
        const uint8_t id = buf[pos];
        const size_t elen = buf[pos + 1];
        if (id == EID_VENDOR_SPECIFIC && (pos + 1 == len || elen == 0))
            break; // padding
        if (pos + 2 + elen > len) {
            debug_print(MSG_DEBUG, "WPA: EAPOL-Key Key Data underflow (ie=%d len=%d pos=%d)", id, int(elen),
                        int(pos));
            debug_hexdump_key(MSG_DEBUG, "WPA: Key Data", {buf, len});
            return -1;
        }
        const uint8_t *p = buf + pos;
        if (id == EID_RSN) {
            ie->rsn_ie = p;
            ie->rsn_ie_len = elen + 2;
        } else if (id == EID_VENDOR_SPECIFIC) {
            const uint8_t *d = p + 2;
            if (elen >= 6 && get_be32(d) == WPA_OUI_TYPE && d[4] == 1 && d[5] == 0) {
                ie->wpa_ie = p;
                ie->wpa_ie_len = elen + 2;
            } else if (elen >= 4 + PMKID_LEN && get_be32(d) == suite_selector(OUI_RSN, KDE_PMKID)) {
                ie->pmkid = d + 4;
            } else if (elen >= 7 && get_be32(d) >> 8 == OUI_RSN) {
                const uint8_t *data = d + 4;
                const size_t dlen = elen - 4;
                switch (d[3]) {
                case KDE_GTK: ie->gtk = data, ie->gtk_len = dlen; break;
                case KDE_MAC_ADDR: ie->mac_addr = data, ie->mac_addr_len = dlen; break;
                case KDE_SMK: ie->smk = data, ie->smk_len = dlen; break;
                case KDE_NONCE: ie->nonce = data, ie->nonce_len = dlen; break;
                case KDE_LIFETIME: ie->lifetime = data, ie->lifetime_len = dlen; break;
                case KDE_ERROR: ie->error = data, ie->error_len = dlen; break;
                case KDE_IGTK: ie->igtk = data, ie->igtk_len = dlen; break;
                default: break;
                }
            }
        } else {
            debug_hexdump(MSG_DEBUG, "WPA: Unrecognized EAPOL-Key Key Data IE", {p, elen + 2});
        }
        pos += 2 + elen;
    }
    return 0;
}
