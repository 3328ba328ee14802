// EAPOL-Key frames the authenticator sends: layout, Key Data encryption,
// replay counters, MIC and the retransmission timer.
#include "crypto/crypto.h"
#include "keys_internal.h"

#include <cstdarg>
#include <cstring>

// Builds, protects and sends EAPOL-Key frames for the key machines and times their retransmission.
// send_eapol_key takes a fresh replay counter, encrypts the Key Data, adds the MIC, hands the
// frame to the host and arms eapol_key_timeout, which sets TimeoutEvt and steps the station's
// machine. key_eapol_tx_status restarts that wait once the first message is acknowledged.
// replay_counter_valid checks a counter against those kept in key_replay, newest first. Log
// messages go through auth_logger, which cuts text at 255 characters and does nothing without a
// cb_log callback.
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

// The AKM is tested first: a SHA-256 AKM gets AES-128-CMAC whatever the pairwise cipher. Of the
// rest, CCMP gets HMAC-SHA1 with AES, and other ciphers fall to HMAC-MD5 with RC4.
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
        // AES key wrap works on 8-octet blocks and adds one: 22 octets of KDEs get 2 of padding
        // and become 32 on the wire, while 24 need no padding and also become 32.
        pad_len = (8 - kde_len % 8) % 8;
        key_data_len = kde_len + pad_len + 8;
    }

    uint8_t frame[EAPOL_KEY_FRAME_MIN + KEY_DATA_MAX];
    bool drop = key_data_len > KEY_DATA_MAX;
    if (!drop) {
        uint16_t info = uint16_t(key_info | version);
        if (encr && rsn)
            info |= KEY_INFO_ENCR_KEY_DATA;
        // Only the WPA descriptor carries the key index in Key Info; in RSN the GTK KDE holds it.
        if (!rsn)
            info |= uint16_t(keyidx << KEY_INFO_KEY_INDEX_SHIFT) & KEY_INFO_KEY_INDEX_MASK;
        uint16_t key_len = 0;
        if (!(key_info & KEY_INFO_SMK_MESSAGE))
            key_len = cipher_key_len(pairwise ? sm->pairwise : auth->conf.wpa_group);

        // Newest counter first; every frame gets a fresh one.
        std::memmove(&sm->key_replay[1], &sm->key_replay[0],
                     sizeof(sm->key_replay[0]) * (KEY_REPLAY_COUNTERS - 1));
        // The shift left a copy of the last counter in slot 1, so counting up slot 0 gives its
        // successor: after 5, slot 0 holds 6 and slot 1 holds 5. A frame dropped further down has
        // still used up its number.
        increment_be_counter(sm->key_replay[0].counter, EAPOL_KEY_REPLAY_LEN);
        sm->key_replay[0].valid = true;

        // Key Data is written in place; the writer fills the fields around it.
        uint8_t *key_data = frame + EAPOL_KEY_FRAME_MIN;
        uint8_t iv[EAPOL_KEY_IV_LEN] = {};
        const uint8_t *kek = sm->PTK + WPA_KCK_LEN;
        if (kde && !encr) {
            std::memcpy(key_data, kde, kde_len);
        } else if (kde && encr) {
            uint8_t plain[KEY_DATA_MAX];
            std::memcpy(plain, kde, kde_len);
            if (pad_len) {
                // Padding is one 0xdd octet followed by zeros, so that the receiver can tell it
                // from a KDE.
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
                // derive_group_key draws its nonces from this same counter, so it must move on
                // after each use or an IV would repeat.
                std::memcpy(iv, counter + WPA_NONCE_LEN - EAPOL_KEY_IV_LEN, EAPOL_KEY_IV_LEN);
                increment_be_counter(counter, WPA_NONCE_LEN);
                uint8_t ek[32];
                std::memcpy(ek, iv, EAPOL_KEY_IV_LEN);
                std::memcpy(ek + EAPOL_KEY_IV_LEN, kek, WPA_KEK_LEN);
                std::memcpy(key_data, plain, kde_len);
                rc4_skip_xor(ek, sizeof(ek), 256, key_data, kde_len);
                std::memset(ek, 0, sizeof(ek));
            }
            std::memset(plain, 0, sizeof(plain));
        } else {
            std::memset(key_data, 0, key_data_len);
        }

        const eapol_key_fields fields{
            .eapol_version = uint8_t(auth->conf.eapol_version),
            .descriptor_type = rsn ? EAPOL_KEY_TYPE_RSN : EAPOL_KEY_TYPE_WPA,
            .key_info = info,
            .key_length = key_len,
            .replay_counter = sm->key_replay[0].counter,
            .nonce = nonce ? std::span<const uint8_t>(nonce, WPA_NONCE_LEN) : std::span<const uint8_t>(),
            .iv = iv,
            .rsc = key_rsc ? std::span<const uint8_t>(key_rsc, EAPOL_KEY_RSC_LEN) : std::span<const uint8_t>(),
            .key_data = {key_data, key_data_len},
        };
        const size_t len = drop ? 0 : write_eapol_key(frame, fields);
        drop = drop || len == 0;

        if (!drop && (key_info & KEY_INFO_MIC)) {
            // The MIC is keyed with the KCK at the start of the PTK, so a frame that asks for one
            // is dropped while there is no valid PTK. It is set after write_eapol_key because it
            // covers the finished frame.
            if (!sm->PTK_valid) {
                debug_print(MSG_DEBUG, "PTK not valid when sending EAPOL-Key frame");
                drop = true;
            } else if (eapol_key_set_mic({frame, len}, sm->PTK)) {
                drop = true;
            }
        }
        if (!drop) {
            if (auth->cb.cb_set_eapol)
                auth->cb.cb_set_eapol(auth->cb.ctx, sm->addr, eapol_var::tx_count, 1);
            if (auth->cb.cb_send_eapol)
                auth->cb.cb_send_eapol(auth->cb.ctx, sm->addr, frame, len, sm->pairwise_set);
        }
        std::memset(frame, 0, sizeof(frame));
    }

    // A dropped frame is retried by the timer like a lost one.
    const int ctr = pairwise ? sm->TimeoutCtr : sm->GTimeoutCtr;
    // The separate first timeout applies only to the first pairwise try with a driver that reports
    // TX status, because key_eapol_tx_status can then extend the wait.
    unsigned timeout_ms = (ctr == 1 && auth->conf.tx_status && pairwise) ? EAPOL_KEY_TIMEOUT_FIRST_MS
                                                                        : EAPOL_KEY_TIMEOUT_MS;
    // No MIC on a first pairwise try means message 1/4, the one whose acknowledgement
    // key_eapol_tx_status acts on.
    if (pairwise && ctr == 1 && !(key_info & KEY_INFO_MIC))
        sm->pending_1_of_4_timeout = true;
    debug_print(MSG_DEBUG, "WPA: Use EAPOL-Key timeout of %u ms (retry counter %d)", timeout_ms, ctr);
    // One timer per station: the old one goes before the new one is set. A timeout of 1500 ms
    // would be passed as 1 s and 500000 us.
    eloop_cancel_timeouts(eapol_key_timeout, auth, sm);
    eloop_add_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000, eapol_key_timeout, auth, sm);
}

void eapol_key_timeout(void *eloop_ctx, void *user_ctx) {
    (void)eloop_ctx;
    auto *sm = static_cast<key_sm *>(user_ctx);
    sm->pending_1_of_4_timeout = false;
    auth_logger(sm->auth, sm->addr, AUTH_LOG_DEBUG, "EAPOL-Key timeout");
    sm->TimeoutEvt = true;
    // The step may free sm, so nothing may touch it afterwards.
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
        // Slots are filled from the front, so the first invalid one ends the list of counters
        // still accepted.
        if (!r.valid)
            break;
        if (std::memcmp(r.counter, counter, EAPOL_KEY_REPLAY_LEN) == 0)
            return true;
    }
    return false;
}

// The next send_eapol_key shifts the invalid slot to position 1, where it keeps cutting off the
// older counters, while the new frame's counter in slot 0 is valid again.
void replay_counter_mark_invalid(key_sm *sm, const uint8_t *counter) {
    (void)counter;
    // Marking the newest invalid also ends the search of the older ones.
    sm->key_replay[0].valid = false;
}
