// EAPOL-Key frames from stations: ordered checks, classification, MIC,
// Requests, then the machines.
#include "crypto/crypto.h"
#include "keys_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Takes an EAPOL-Key frame from a station through checks in a fixed order and, if it passes, hands
// it to the station's key machine. wpa_receive_key parses and classifies the frame, then checks
// cipher version, replay counter, machine state and MIC; up to that point a refused frame leaves
// the stored counters, SNonce and last frame as they were. handle_verified then acts on Requests
// and SMK messages, and record_and_step stores the frame and runs the machine. MICVerified carries
// the result of the MIC check from the first to the second.
enum class msg_kind { smk_error, smk_m1, smk_m3, request, group_2_of_2, pairwise_4_of_4, pairwise_2_of_4 };

const char *kind_text(msg_kind k) {
    switch (k) {
    case msg_kind::smk_error: return "SMK Error";
    case msg_kind::smk_m1: return "SMK M1";
    case msg_kind::smk_m3: return "SMK M3";
    case msg_kind::request: return "Request";
    case msg_kind::group_2_of_2: return "2/2 Group";
    case msg_kind::pairwise_4_of_4: return "4/4 Pairwise";
    case msg_kind::pairwise_2_of_4: return "2/4 Pairwise";
    }
    return "";
}

// The order of the tests matters. SMK and Request bits are looked at first, then the key type, and
// the Key Data length only separates the two pairwise messages. A group reply with no Key Data is
// therefore group_2_of_2 and not 4/4, while a pairwise frame with 0 octets is 4/4 and one with 22
// is 2/4.
msg_kind classify(uint16_t info, uint16_t key_data_len) {
    const bool smk = info & KEY_INFO_SMK_MESSAGE;
    const bool req = info & KEY_INFO_REQUEST;
    if (smk && req)
        return (info & KEY_INFO_ERROR) ? msg_kind::smk_error : msg_kind::smk_m1;
    if (smk)
        return msg_kind::smk_m3;
    if (req)
        return msg_kind::request;
    if (!(info & KEY_INFO_KEY_TYPE))
        return msg_kind::group_2_of_2;
    if (key_data_len == 0)
        return msg_kind::pairwise_4_of_4;
    return msg_kind::pairwise_2_of_4;
}

bool is_smk(msg_kind k) { return k == msg_kind::smk_error || k == msg_kind::smk_m1 || k == msg_kind::smk_m3; }

void log(authenticator *a, key_sm *sm, int level, const char *txt) { auth_logger(a, sm->addr, level, "%s", txt); }

// False when the frame stops here.
bool handle_verified(authenticator *auth, key_sm *sm, const eapol_key_view &msg, msg_kind kind);
void record_and_step(key_sm *sm, const eapol_key_view &msg);

} // namespace

void wpa_receive_key(authenticator *auth, key_sm *sm, const uint8_t *data, size_t len) {
    if (!auth || !auth->conf.wpa || !sm || !data)
        return;
    auto view = parse_eapol_key({data, len});
    if (!view)
        return;
    const eapol_key_view &msg = *view;
    const auto key_data = msg.key_data();
    // The length field claims more Key Data than the frame holds. Stopping here is what allows
    // *key_data to be used without another check later.
    if (!key_data) {
        debug_print(MSG_INFO, "WPA: Invalid EAPOL-Key frame - key_data overflow (%d > %lu)", msg.key_data_length,
                    static_cast<unsigned long>(msg.key_data_room()));
        return;
    }

    const uint8_t type = msg.descriptor_type;
    if (sm->wpa == PROTO_RSN && type != EAPOL_KEY_TYPE_RSN) {
        debug_print(MSG_DEBUG, "Ignore EAPOL-Key with unexpected type %d in RSN mode", type);
        return;
    }
    if (sm->wpa != PROTO_RSN && type != EAPOL_KEY_TYPE_WPA) {
        debug_print(MSG_DEBUG, "Ignore EAPOL-Key with unexpected type %d in WPA mode", type);
        return;
    }

    const uint8_t *nonce = msg.nonce().data();
    const uint8_t *replay = msg.replay_counter().data();
    debug_hexdump(MSG_DEBUG, "WPA: Received Key Nonce", msg.nonce());
    debug_hexdump(MSG_DEBUG, "WPA: Received Replay Counter", msg.replay_counter());

    const uint16_t info = msg.key_info;
    const msg_kind kind = classify(info, msg.key_data_length);
    const char *text = kind_text(kind);
    const int ver = msg.version();

    // With CCMP as pairwise cipher the descriptor version must match the key management:
    // AES-128-CMAC for the SHA-256 AKMs, HMAC-SHA1-AES for the others. SMK messages are exempt.
    if (!is_smk(kind) && sm->pairwise == CIPHER_CCMP) {
        if (akm_uses_sha256(sm->wpa_key_mgmt)) {
            if (ver != KEY_DESC_AES_128_CMAC) {
                log(auth, sm, AUTH_LOG_WARNING, "advertised support for AES-128-CMAC, but did not use it");
                return;
            }
        } else if (ver != KEY_DESC_HMAC_SHA1_AES) {
            log(auth, sm, AUTH_LOG_WARNING, "did not use HMAC-SHA1-AES with CCMP");
            return;
        }
    }

    if (info & KEY_INFO_REQUEST) { // SMK M1 and SMK Error are Requests too
        // Requests have a counter of their own, chosen by the station. It is big-endian, so memcmp
        // orders it as a number: with 5 stored, 5 is dropped and 6 passes. Until the first
        // verified Request is stored, any value is accepted.
        if (sm->req_replay_counter_used &&
            std::memcmp(replay, sm->req_replay_counter, EAPOL_KEY_REPLAY_LEN) <= 0) {
            log(auth, sm, AUTH_LOG_WARNING, "received EAPOL-Key request with replayed counter");
            return;
        }
    } else if (!replay_counter_valid(sm, replay)) {
        auth_logger(auth, sm->addr, AUTH_LOG_DEBUG, "received EAPOL-Key %s with unexpected replay counter", text);
        // The dump stops at the first slot that is not valid, so it relies on valid counters being
        // at the front of the array.
        for (const auto &r : sm->key_replay) {
            if (!r.valid)
                break;
            debug_hexdump(MSG_DEBUG, "pending replay counter", {r.counter, EAPOL_KEY_REPLAY_LEN});
        }
        debug_hexdump(MSG_DEBUG, "received replay counter", {replay, EAPOL_KEY_REPLAY_LEN});
        return;
    }

    switch (kind) {
    case msg_kind::pairwise_2_of_4: {
        // PTKCALCNEGOTIATING is allowed next to PTKSTART, so a further msg 2/4 is still accepted
        // while the machine is at that step.
        if (sm->ptk_state != wpa_ptk_state::PTKSTART && sm->ptk_state != wpa_ptk_state::PTKCALCNEGOTIATING) {
            auth_logger(auth, sm->addr, AUTH_LOG_INFO, "received EAPOL-Key msg 2/4 in invalid state (%d) - dropped",
                        int(sm->ptk_state));
            return;
        }
        random_add_randomness(nonce, WPA_NONCE_LEN);
        // Key Data that does not parse ends the frame here, before any key is derived from its
        // nonce.
        if (!parse_kde(*key_data)) {
            log(auth, sm, AUTH_LOG_INFO, "received EAPOL-Key msg 2/4 with invalid Key Data contents");
            return;
        }
        break;
    }
    case msg_kind::pairwise_4_of_4:
        // Msg 4/4 is checked with the current PTK, so besides the right state there must be a
        // valid one. The same holds for the group reply and the SMK messages below.
        if (sm->ptk_state != wpa_ptk_state::PTKINITNEGOTIATING || !sm->PTK_valid) {
            auth_logger(auth, sm->addr, AUTH_LOG_INFO, "received EAPOL-Key msg 4/4 in invalid state (%d) - dropped",
                        int(sm->ptk_state));
            return;
        }
        break;
    case msg_kind::group_2_of_2:
        if (sm->ptk_group_state != wpa_ptk_group_state::REKEYNEGOTIATING || !sm->PTK_valid) {
            auth_logger(auth, sm->addr, AUTH_LOG_INFO, "received EAPOL-Key msg 2/2 in invalid state (%d) - dropped",
                        int(sm->ptk_group_state));
            return;
        }
        break;
    case msg_kind::smk_error:
    case msg_kind::smk_m1:
    case msg_kind::smk_m3:
        if (!auth->conf.peerkey) {
            debug_print(MSG_DEBUG, "RSN: SMK M1/M3/Error, but PeerKey use disabled - ignoring message");
            return;
        }
        if (!sm->PTK_valid) {
            log(auth, sm, AUTH_LOG_INFO, "received EAPOL-Key msg SMK in invalid state - dropped");
            return;
        }
        break;
    case msg_kind::request: break;
    }

    auth_logger(auth, sm->addr, AUTH_LOG_DEBUG, "received EAPOL-Key frame (%s)", text);

    // Key Ack belongs to frames sent by the authenticator, so a frame from a station must not
    // carry it.
    if (info & KEY_INFO_ACK) {
        log(auth, sm, AUTH_LOG_INFO, "received invalid EAPOL-Key: Key Ack set");
        return;
    }
    if (!(info & KEY_INFO_MIC)) {
        log(auth, sm, AUTH_LOG_INFO, "received invalid EAPOL-Key: Key MIC not set");
        return;
    }

    // Cleared for every frame, so that a result from an earlier one cannot vouch for this one.
    sm->MICVerified = false;
    if (kind == msg_kind::pairwise_2_of_4) {
        // Its MIC is keyed by the PTK it proposes: prove it before the frame
        // may change anything (replay window, SNonce, state).
        if (!msg2_verify(sm, msg.frame.data(), msg.frame.size(), nonce)) {
            auth_logger(auth, sm->addr, AUTH_LOG_DEBUG, "invalid MIC in msg 2/4 of 4-Way Handshake");
            return;
        }
    } else if (sm->PTK_valid) {
        // Without a valid PTK the MIC cannot be checked and MICVerified stays false. Only Requests
        // can get here in that case, as the switch has dropped the other kinds, and
        // handle_verified then refuses them.
        if (!eapol_key_mic_valid(msg.frame, sm->PTK)) {
            log(auth, sm, AUTH_LOG_INFO, "received EAPOL-Key with invalid MIC");
            return;
        }
        sm->MICVerified = true;
        // A frame with a good MIC shows that the station has answered, so the retransmission timer
        // is stopped. Msg 2/4 takes the branch above and does not stop it here.
        eloop_cancel_timeouts(eapol_key_timeout, auth, sm);
        sm->pending_1_of_4_timeout = false;
    }

    // Countermeasures and rekeying reach the host, which may free this
    // station on the way; the machine is then released on the way out.
    sm->in_receive = true;
    const bool go_on = handle_verified(auth, sm, msg, kind);
    sm->in_receive = false;
    // Tested before go_on, because the machine may have been given up whichever value came back.
    // sm must not be touched after key_sm_free.
    if (sm->pending_deinit) {
        debug_print(MSG_DEBUG, "WPA: Completing pending STA state machine deinit for " MACSTR, MAC2STR(sm->addr));
        key_sm_free(sm);
        return;
    }
    if (!go_on)
        return;
    record_and_step(sm, msg);
}

namespace {

// Returns true when the frame should still be recorded and the machine stepped. SMK Error and SMK
// M3 are dealt with completely by their handlers and return false, as does a Request whose MIC was
// not verified.
bool handle_verified(authenticator *auth, key_sm *sm, const eapol_key_view &msg, msg_kind kind) {
    const uint16_t info = msg.key_info;
    const uint8_t *replay = msg.replay_counter().data();
    if (info & KEY_INFO_REQUEST) {
        if (!sm->MICVerified) {
            log(auth, sm, AUTH_LOG_INFO, "received EAPOL-Key request with invalid MIC");
            return false;
        }
        // Stored only after the MIC check, so a frame with a bad MIC cannot push the counter
        // forward and shut out the station's real Requests.
        std::memcpy(sm->req_replay_counter, replay, EAPOL_KEY_REPLAY_LEN);
        sm->req_replay_counter_used = true;

        if (kind == msg_kind::smk_error) {
            smk_error(auth, sm, msg);
            return false;
        }
        if (info & KEY_INFO_ERROR) {
            const bool group = !(info & KEY_INFO_KEY_TYPE);
            auth_logger(auth, sm->addr, AUTH_LOG_INFO,
                        "received EAPOL-Key Error Request (STA detected Michael MIC failure (group=%d))",
                        group ? 1 : 0);
            // A failure report counts only if the cipher it concerns is TKIP. With a TKIP group
            // key and CCMP pairwise, a report with group=1 is counted and passed to the host,
            // while one with group=0 is only logged.
            if (group && auth->conf.wpa_group != CIPHER_TKIP) {
                log(auth, sm, AUTH_LOG_INFO, "ignore Michael MIC failure report since group cipher is not TKIP");
            } else if (!group && sm->pairwise != CIPHER_TKIP) {
                log(auth, sm, AUTH_LOG_INFO,
                    "ignore Michael MIC failure report since pairwise cipher is not TKIP");
            } else {
                sm->remote_mic_failures++;
                auth->counters.remote_mic_failures++;
                if (auth->cb.cb_mic_failure_report)
                    auth->cb.cb_mic_failure_report(auth->cb.ctx, sm->addr);
            }
            // Set even when the report was ignored: an Error Request leads to a new pairwise key
            // either way. With PTK_valid false, frames that need the current PTK are refused until
            // a new one is in place.
            sm->PTKRequest = true;
            sm->PTK_valid = false;
        } else if (info & KEY_INFO_KEY_TYPE) {
            log(auth, sm, AUTH_LOG_INFO, "received EAPOL-Key Request for new 4-Way Handshake");
            sm->PTKRequest = true;
            sm->PTK_valid = false;
        } else if (kind == msg_kind::smk_m1) {
            smk_m1(auth, sm, msg); // the frame is still recorded below
        } else {
            // The receive path checked that Key Data fits.
            const auto kde = msg.key_data_length > 0 ? parse_kde(*msg.key_data()) : std::nullopt;
            const bool for_peer = kde && !kde->mac_addr.empty();
            if (!for_peer) {
                log(auth, sm, AUTH_LOG_INFO, "received EAPOL-Key Request for GTK rekeying");
                // The periodic rekey timer is cancelled before the immediate rekey, so the two do
                // not follow close on each other.
                eloop_cancel_timeouts(gtk_rekey_timer, auth, ELOOP_ANY_CTX);
                rekey_gtk_now(auth);
            }
        }
    } else {
        // Done only after the MIC check, so a frame that failed it does not use up the counter the
        // real answer needs.
        replay_counter_mark_invalid(sm, replay);
        if (kind == msg_kind::smk_m3) {
            smk_m3(auth, sm, msg);
            return false;
        }
    }
    return true;
}

void record_and_step(key_sm *sm, const eapol_key_view &msg) {
    const uint8_t *data = msg.frame.data();
    const size_t len = msg.frame.size();
    const uint16_t info = msg.key_info;
    // The buffer is replaced only when the new frame is longer than the last one. The stored
    // length is that of the last frame, not of the allocation: after 121 and then 99 octets the
    // buffer is kept and the length becomes 99, and a frame of 121 allocates again.
    if (!sm->last_rx_eapol_key || sm->last_rx_eapol_key_len < len) {
        auto *copy = static_cast<uint8_t *>(std::malloc(len));
        if (!copy) {
            // If no memory is left, the frame is dropped without stepping the machine, and the old
            // buffer with its length stays as it was.
            sm->tptk_valid = false;
            return;
        }
        std::free(sm->last_rx_eapol_key);
        sm->last_rx_eapol_key = copy;
    }
    std::memcpy(sm->last_rx_eapol_key, data, len);
    sm->last_rx_eapol_key_len = len;

    // These flags and SNonce are the input of wpa_sm_step, so they all have to be set before it
    // runs.
    sm->EAPOLKeyReceived = true;
    sm->EAPOLKeyPairwise = info & KEY_INFO_KEY_TYPE;
    sm->EAPOLKeyRequest = info & KEY_INFO_REQUEST;
    std::memcpy(sm->SNonce, msg.nonce().data(), WPA_NONCE_LEN);
    wpa_sm_step(sm);
}

} // namespace
