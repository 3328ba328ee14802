// The supplicant's EAPOL-Key receive path: the checks every frame passes,
// in a fixed order, before a handler sees it. Nothing a frame says is
// believed before its MIC verified; Key Data is decrypted only then.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "station_keys/keys_internal.h"

namespace {

void dump_key_frame(const eapol_key_view &v) {
    const uint16_t ki = v.key_info;
    debug_print(MSG_DEBUG, "  EAPOL-Key type=%d", v.descriptor_type);
    // ki >> 13 leaves the top three bits of the 16-bit field, so a key_info of 0x2000 prints
    // rsvd=1.
    debug_print(MSG_DEBUG, "  key_info 0x%x (ver=%d keyidx=%d rsvd=%d %s%s%s%s%s%s%s%s)", ki, v.version(),
                v.key_index(), ki >> 13, (ki & KEY_INFO_KEY_TYPE) ? "Pairwise" : "Group",
                (ki & KEY_INFO_INSTALL) ? " Install" : "", (ki & KEY_INFO_ACK) ? " Ack" : "",
                (ki & KEY_INFO_MIC) ? " MIC" : "", (ki & KEY_INFO_SECURE) ? " Secure" : "",
                (ki & KEY_INFO_ERROR) ? " Error" : "", (ki & KEY_INFO_REQUEST) ? " Request" : "",
                (ki & KEY_INFO_ENCR_KEY_DATA) ? " Encr" : "");
    debug_print(MSG_DEBUG, "  key_length=%u key_data_length=%u", v.key_length, v.key_data_length);
    debug_hexdump(MSG_DEBUG, "  replay_counter", v.replay_counter());
    debug_hexdump(MSG_DEBUG, "  key_nonce", v.nonce());
    debug_hexdump(MSG_DEBUG, "  key_iv", v.iv());
    debug_hexdump(MSG_DEBUG, "  key_rsc", v.rsc());
    debug_hexdump(MSG_DEBUG, "  key_id (reserved)", v.key_id());
    debug_hexdump(MSG_DEBUG, "  key_mic", v.mic());
}

// Step 8: the MIC, with the TPTK first when one is pending. Stores the
// Replay Counter only once a MIC verified.
int verify_mic(supp_sm *sm, const eapol_key_view &v) {
    // Set when the TPTK matched, so the two PTK checks below are skipped for a frame already
    // accepted.
    bool ok = false;
    // A mismatch here is not final: the TPTK stays pending and the frame gets a second chance
    // against the current PTK, which is replaced only once a MIC has proved the new key.
    if (sm->tptk_set) {
        if (eapol_key_mic_valid(v.frame, sm->tptk.kck())) {
            sm->tptk_set = false;
            sm->ptk_set = true;
            // The promotion has to happen before decryption, because decrypt_key_data takes the
            // KEK from sm->ptk and never looks at the TPTK.
            sm->ptk = sm->tptk;
            ok = true;
        } else {
            SUPP_MSG(sm, MSG_WARNING, "WPA: Invalid EAPOL-Key MIC when using TPTK - ignoring TPTK");
        }
    }
    // Without this test the next check would compute a MIC from a PTK that was never set.
    if (!ok && !sm->ptk_set) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Could not verify EAPOL-Key MIC - dropping packet");
        return -1;
    }
    if (!ok && !eapol_key_mic_valid(v.frame, sm->ptk.kck())) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Invalid EAPOL-Key MIC - dropping packet");
        return -1;
    }
    // Storing the counter after both checks matters: a frame with a bad MIC cannot push it forward
    // and make later genuine frames look like replays.
    std::memcpy(sm->rx_replay_counter, v.replay_counter().data(), EAPOL_KEY_REPLAY_LEN);
    sm->rx_replay_counter_set = true;
    return 0;
}

// Step 10: RSN Key Data flagged encrypted, into *plain (malloc'ed).
int decrypt_key_data(supp_sm *sm, const eapol_key_view &v, std::span<const uint8_t> data, uint8_t **plain,
                     size_t *plain_len) {
    // *plain and *plain_len are written only on success, when the caller takes over the buffer and
    // must free it. Each failure path releases whatever was allocated here.
    debug_hexdump(MSG_DEBUG, "RSN: encrypted key data", data);
    // A frame checked by the PeerKey MIC hook has not been through verify_mic above, so a PTK
    // cannot be taken for granted here.
    if (!sm->ptk_set) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: PTK not available, cannot decrypt EAPOL-Key Key Data");
        return -1;
    }
    // The caller lets through three descriptor versions; this one uses RC4, the other two share
    // the AES key wrap branch.
    if (v.version() == KEY_DESC_HMAC_MD5_RC4) {
        uint8_t key[EAPOL_KEY_IV_LEN + WPA_KEK_LEN];
        // The RC4 key is the frame's IV followed by the KEK, in that order; swapping the halves
        // would yield garbage without an error.
        std::memcpy(key, v.iv().data(), EAPOL_KEY_IV_LEN);
        std::memcpy(key + EAPOL_KEY_IV_LEN, sm->ptk.kek(), WPA_KEK_LEN);
        // malloc(0) may return null, which would be mistaken for lack of memory, so empty Key Data
        // still gets one byte while *plain_len stays 0.
        auto *buf = static_cast<uint8_t *>(malloc(data.size() ? data.size() : 1));
        if (!buf)
            return -1;
        if (!data.empty())
            std::memcpy(buf, data.data(), data.size());
        // Works in place on the copy, leaving the received frame untouched. The first 256
        // keystream bytes are discarded, and the output is as long as the input.
        const int ret = rc4_skip_xor(key, sizeof(key), 256, buf, data.size());
        // Wiped before ret is examined, so that the success and failure paths both clear the KEK
        // copy.
        std::memset(key, 0, sizeof(key));
        if (ret) {
            free(buf);
            SUPP_MSG(sm, MSG_ERROR, "WPA: RC4 failed");
            return -1;
        }
        *plain = buf;
        *plain_len = data.size();
    } else {
        // RFC 3394 needs the integrity block and at least one data block.
        if (data.size() % 8 || data.size() < 16) {
            // For example, 20 bytes fail the multiple-of-8 test and 8 bytes fail the minimum,
            // while 24 bytes pass.
            SUPP_MSG(sm, MSG_WARNING, "WPA: Unsupported AES-WRAP len %d", int(data.size()));
            return -1;
        }
        // The integrity block is not part of the output: 24 wrapped bytes give 16 of plaintext.
        // The length test above also keeps this subtraction from wrapping around.
        auto *buf = static_cast<uint8_t *>(malloc(data.size() - 8));
        if (!buf) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: No memory for AES-UNWRAP buffer");
            return -1;
        }
        if (aes_key_unwrap_buf(sm->ptk.kek(), data.data(), data.size(), buf)) {
            free(buf);
            SUPP_MSG(sm, MSG_WARNING, "WPA: AES unwrap failed - could not decrypt EAPOL-Key key data");
            return -1;
        }
        *plain = buf;
        *plain_len = data.size() - 8;
    }
    debug_hexdump_key(MSG_DEBUG, "WPA: decrypted EAPOL-Key key data", {*plain, *plain_len});
    return 0;
}

} // namespace

// Returns 0 for input that is not a usable EAPOL-Key frame, -1 when a later check drops it, and 1
// once it got as far as dispatch. A 1 does not mean a handler accepted it: ignored SMK messages
// and group frames without a MIC end that way too.
int supp_rx_eapol(supp_sm *sm, const uint8_t *src, std::span<const uint8_t> frame) {
    if (!sm || !src)
        return 0;
    if (frame.size() < EAPOL_KEY_FRAME_MIN) {
        debug_print(MSG_DEBUG, "WPA: EAPOL frame too short to be a WPA EAPOL-Key (len %lu, expecting at least %lu)",
                    static_cast<unsigned long>(frame.size()), static_cast<unsigned long>(EAPOL_KEY_FRAME_MIN));
        return 0;
    }
    // The result is dereferenced without a test, so the length check above has to stay ahead of
    // it.
    const auto hdr = parse_ieee8021x_hdr(frame);
    debug_print(MSG_DEBUG, "IEEE 802.1X RX: version=%d type=%d length=%lu", hdr->version, hdr->type,
                static_cast<unsigned long>(hdr->length));
    eapol_key_error why{};
    const auto parsed = parse_eapol_key(frame, &why);
    if (!parsed) {
        if (why == eapol_key_error::not_key)
            debug_print(MSG_DEBUG, "WPA: EAPOL frame (type %u) discarded, not a Key frame", hdr->type);
        else
            debug_print(MSG_DEBUG, "WPA: EAPOL frame payload size %lu invalid (frame size %lu)",
                        static_cast<unsigned long>(hdr->length), static_cast<unsigned long>(frame.size()));
        return 0;
    }
    const eapol_key_view &v = *parsed;
    if (v.descriptor_type != EAPOL_KEY_TYPE_WPA && v.descriptor_type != EAPOL_KEY_TYPE_RSN) {
        debug_print(MSG_DEBUG, "WPA: EAPOL-Key type (%d) unknown, discarded", v.descriptor_type);
        return 0;
    }

    dump_key_frame(v);
    debug_hexdump(MSG_MSGDUMP, "WPA: RX EAPOL-Key", v.frame);
    if (v.trailing)
        debug_print(MSG_DEBUG, "WPA: ignoring %lu bytes after the IEEE 802.1X data",
                    static_cast<unsigned long>(v.trailing));

    const uint16_t ki = v.key_info;
    const int ver = v.version();
    if (ver != KEY_DESC_HMAC_MD5_RC4 && ver != KEY_DESC_HMAC_SHA1_AES && ver != KEY_DESC_AES_128_CMAC) {
        SUPP_MSG(sm, MSG_INFO, "WPA: Unsupported EAPOL-Key descriptor version %d", ver);
        return -1;
    }
    // A SHA-256 AKM settles the version by itself; the CCMP rule below is consulted only for other
    // AKMs.
    if (akm_uses_sha256(sm->key_mgmt)) {
        if (ver != KEY_DESC_AES_128_CMAC) {
            SUPP_MSG(sm, MSG_INFO, "WPA: AP did not use the negotiated AES-128-CMAC");
            return -1;
        }
    } else if (sm->pairwise_cipher == CIPHER_CCMP && ver != KEY_DESC_HMAC_SHA1_AES) {
        SUPP_MSG(sm, MSG_INFO, "WPA: CCMP is used, but EAPOL-Key descriptor version (%d) is not 2", ver);
        // With CCMP pairwise and TKIP group, a version 1 group frame continues, while a version 1
        // pairwise frame is dropped.
        if (sm->group_cipher != CIPHER_CCMP && !(ki & KEY_INFO_KEY_TYPE)) {
            // Some APs protect TKIP group messages with HMAC-MD5/RC4.
            SUPP_MSG(sm, MSG_INFO, "WPA: Backwards compatibility: allow invalid version for non-CCMP group keys");
        } else {
            return -1;
        }
    }

    // A null peer means the frame is treated as the AP's. The result also selects the MIC check
    // and the pairwise handler further down.
    peerkey_entry *peer = sm->peerkey && sm->peerkey->find ? sm->peerkey->find(sm, src) : nullptr;
    if (peer) {
        // A PeerKey peer has its own replay state, and the initiator plays
        // the AP's part: its rules replace the two below.
        if (sm->peerkey->check_rx && sm->peerkey->check_rx(sm, peer, v))
            return -1;
    } else {
        // Equal counters are rejected too. The counter is big-endian, so memcmp orders it
        // numerically: 01 00 ranks above 00 FF. Nothing is compared until verify_mic has stored a
        // first value.
        if (sm->rx_replay_counter_set &&
            std::memcmp(v.replay_counter().data(), sm->rx_replay_counter, EAPOL_KEY_REPLAY_LEN) <= 0) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: EAPOL-Key Replay Counter did not increase - dropping packet");
            return -1;
        }
        // Either bit is enough; a frame is dropped here only when both are clear.
        if (!(ki & (KEY_INFO_ACK | KEY_INFO_SMK_MESSAGE))) {
            SUPP_MSG(sm, MSG_INFO, "WPA: No Ack bit in key_info");
            return -1;
        }
    }
    if (ki & KEY_INFO_REQUEST) {
        SUPP_MSG(sm, MSG_INFO, "WPA: EAPOL-Key with Request bit - dropped");
        return -1;
    }

    // A frame with neither the MIC nor the encrypted flag passes on unverified, as the first 4-way
    // message must. A peer without a verify_mic hook falls back to the station's own keys.
    if (ki & KEY_INFO_MIC) {
        if (peer && sm->peerkey->verify_mic) {
            if (sm->peerkey->verify_mic(sm, peer, v))
                return -1;
        } else if (verify_mic(sm, v)) {
            return -1;
        }
    } else if (ki & KEY_INFO_ENCR_KEY_DATA) {
        // Nothing vouches for such a frame: decrypting it would only hand
        // the KEK's output to whoever forged it.
        SUPP_MSG(sm, MSG_WARNING, "WPA: Encrypted Key Data without MIC - dropped");
        return -1;
    }

    const auto key_data = v.key_data();
    // Key Data comes back empty-handed when its declared length exceeds the room left in the
    // frame, so handlers never get a span past the end.
    if (!key_data) {
        SUPP_MSG(sm, MSG_INFO, "WPA: Invalid EAPOL-Key frame - key_data overflow (%d > %lu)", v.key_data_length,
                 static_cast<unsigned long>(v.key_data_room()));
        return -1;
    }

    // Stays null unless decryption succeeds, which is how the cleanup at the end knows whether
    // there is a buffer to release.
    uint8_t *plain = nullptr;
    size_t plain_len = 0;
    std::span<const uint8_t> data = *key_data;
    // Outside RSN the flag triggers no decryption here, and the handlers receive Key Data as it
    // arrived.
    if (sm->proto == PROTO_RSN && (ki & KEY_INFO_ENCR_KEY_DATA)) {
        if (decrypt_key_data(sm, v, data, &plain, &plain_len))
            return -1;
        // From here data points into the malloc'ed buffer, valid only until the cleanup below; a
        // handler must copy what it wants to keep.
        data = {plain, plain_len};
    }

    int ret = 1;
    if (!(ki & KEY_INFO_KEY_TYPE)) {
        if (ki & KEY_INFO_SMK_MESSAGE) {
            if (sm->peerkey && sm->peerkey->rx_smk)
                sm->peerkey->rx_smk(sm, src, v, data);
            else
                debug_print(MSG_DEBUG, "RSN: SMK message without PeerKey support - ignored");
        } else if (!(ki & KEY_INFO_MIC)) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: EAPOL-Key (Group) without Mic bit - dropped");
        } else {
            supp_rx_group_msg1(sm, src, v, data);
        }
    } else if (ki & KEY_INFO_KEY_INDEX_MASK) {
        // Tested ahead of the peer branch, so the zero-index rule binds STK frames as well as the
        // 4-way handshake.
        SUPP_MSG(sm, MSG_WARNING, "WPA: Ignored EAPOL-Key (Pairwise) with non-zero key index");
        ret = -1;
    } else if (peer) {
        if (sm->peerkey->rx_stk)
            sm->peerkey->rx_stk(sm, peer, v, data);
    } else if (!(ki & KEY_INFO_MIC)) {
        // The MIC bit tells the two AP messages apart: message 1 arrives before the station can
        // derive a PTK and carries none, whereas message 3 has already passed verify_mic.
        supp_rx_4way_msg1(sm, src, v, data);
    } else {
        supp_rx_4way_msg3(sm, src, v, data);
    }

    // Dispatch sets ret instead of returning, so every path after decryption reaches this wipe; an
    // early return above would leak the plaintext keys.
    if (plain) {
        std::memset(plain, 0, plain_len);
        free(plain);
    }
    return ret;
}
