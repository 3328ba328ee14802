// The per-station authenticator: WPA_PTK (4-Way Handshake) and
// WPA_PTK_GROUP (Group Key Handshake) machines, their events and the MLME
// indications from the management code.
#include "crypto/crypto.h"
#include "keys_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Drives a station's key exchange by turning request flags and received frames into state changes.
// Entry points such as key_sm_associated and key_sm_event set flags on the key_sm and call
// wpa_sm_step, which runs the pairwise machine, the group machine and the shared group's own
// machine until they settle. The step functions choose the next state, and the ptk_ and group_
// functions do the work of entering it. The two station machines talk through shared fields:
// PInitAKeys and GUpdateStationKeys start a group handshake, and Disconnect carries a group
// failure back to the pairwise side. Callbacks may ask for the station's removal in the middle of
// a step, so a return of 1 means the caller must not touch the key_sm again.
constexpr const char *ptk_state_names[] = {
    "INITIALIZE", "DISCONNECT",         "DISCONNECTED",        "AUTHENTICATION",
    "AUTHENTICATION2", "INITPMK",       "INITPSK",             "PTKSTART",
    "PTKCALCNEGOTIATING", "PTKCALCNEGOTIATING2", "PTKINITNEGOTIATING", "PTKINITDONE",
};
// Both name tables are indexed with the integer value of the state, so a state added to or moved
// within either enum needs the same change here.
constexpr const char *ptk_group_state_names[] = {"IDLE", "REKEYNEGOTIATING", "REKEYESTABLISHED", "KEYERROR"};

// Declared early because remove_ptk must cancel this timer while the timer's body, further down,
// needs the step function.
void ptk_rekey_timer(void *eloop_ctx, void *user_ctx);

void set_eapol(key_sm *sm, eapol_var var, int value) {
    const authenticator *a = sm->auth;
    if (a->cb.cb_set_eapol)
        a->cb.cb_set_eapol(a->cb.ctx, sm->addr, var, value);
}

// Returns -1 when no callback is registered. Callers test for > 0 or <= 0, so a missing callback
// counts as "not set".
int get_eapol(key_sm *sm, eapol_var var) {
    const authenticator *a = sm->auth;
    return a->cb.cb_get_eapol ? a->cb.cb_get_eapol(a->cb.ctx, sm->addr, var) : -1;
}

// Walks the station's list of PSKs: a null prev asks for the first, and passing back the pointer
// just returned asks for the one after it. Null ends the walk, and a missing callback looks like
// an empty list.
const uint8_t *get_psk(key_sm *sm, const uint8_t *prev) {
    const authenticator *a = sm->auth;
    return a->cb.cb_get_psk ? a->cb.cb_get_psk(a->cb.ctx, sm->addr, prev) : nullptr;
}

// A missing callback reports failure, which ptk_initdone answers by disconnecting the station.
// remove_ptk ignores the result.
int set_key(authenticator *a, int vlan, int alg, const uint8_t *addr, int idx, const uint8_t *key, size_t len) {
    return a->cb.cb_set_key ? a->cb.cb_set_key(a->cb.ctx, vlan, alg, addr, idx, key, len) : -1;
}

void disconnect(key_sm *sm, uint16_t reason) {
    const authenticator *a = sm->auth;
    if (a->cb.cb_disconnect)
        a->cb.cb_disconnect(a->cb.ctx, sm->addr, reason);
}

// Fills seq with the transmit sequence number of group key idx; the null address selects a group
// key rather than a station's key. The second clearing matters when the callback wrote some bytes
// before failing, so that a failed read yields zeros and not a partial counter.
void get_seqnum(authenticator *a, int idx, uint8_t *seq) {
    std::memset(seq, 0, EAPOL_KEY_RSC_LEN);
    if (!a->cb.cb_get_seqnum || a->cb.cb_get_seqnum(a->cb.ctx, nullptr, idx, seq) < 0)
        std::memset(seq, 0, EAPOL_KEY_RSC_LEN);
}

// Setting changed is what makes wpa_sm_step run another pass, so a state whose exit condition
// already holds is left within the same call. Entering the same state again, as a retransmission
// does, counts as a change too.
void enter_ptk(key_sm *sm, wpa_ptk_state s) {
    debug_print(MSG_DEBUG, "WPA: " MACSTR " WPA_PTK entering state %s", MAC2STR(sm->addr),
                ptk_state_names[int(s)]);
    sm->changed = true;
    sm->ptk_state = s;
}

void enter_ptk_group(key_sm *sm, wpa_ptk_group_state s) {
    debug_print(MSG_DEBUG, "WPA: " MACSTR " WPA_PTK_GROUP entering state %s", MAC2STR(sm->addr),
                ptk_group_state_names[int(s)]);
    sm->changed = true;
    sm->ptk_group_state = s;
}

// GKeyDoneStations counts the stations that still owe an answer to the current group rekey. The
// flag records whether this station is in that count, so calling this twice lowers the count once.
void done_station_keys(key_sm *sm) {
    if (sm->GUpdateStationKeys) {
        sm->group->GKeyDoneStations--;
        sm->GUpdateStationKeys = false;
    }
}

// Drops the pairwise key both here and, through KEY_ALG_NONE, in the driver. installed_tk has to
// be cleared along with pairwise_set, since the two together tell ptk_initdone whether a key is
// already in place. The rekey timer goes as well, because there is no longer a key to renew.
void remove_ptk(key_sm *sm) {
    sm->PTK_valid = false;
    std::memset(sm->PTK, 0, sizeof(sm->PTK));
    set_key(sm->auth, 0, KEY_ALG_NONE, sm->addr, 0, nullptr, 0);
    sm->pairwise_set = false;
    std::memset(sm->installed_tk, 0, sizeof(sm->installed_tk));
    eloop_cancel_timeouts(ptk_rekey_timer, sm->auth, sm);
}

// Writes a GTK KDE at pos and returns its full size; the caller must provide 8 + gtk_len bytes.
// The length byte leaves out the two header bytes: a 16-byte GTK gives 4 + 2 + 16 = 22 there and a
// return value of 24. Two bits are kept for the key index.
size_t write_gtk_kde(uint8_t *pos, int keyidx, const uint8_t *gtk, size_t gtk_len) {
    pos[0] = EID_VENDOR_SPECIFIC;
    pos[1] = uint8_t(4 + 2 + gtk_len);
    put_be32(pos + 2, suite_selector(OUI_RSN, KDE_GTK));
    pos[6] = uint8_t(keyidx & 0x03);
    pos[7] = 0;
    std::memcpy(pos + 8, gtk, gtk_len);
    return 8 + gtk_len;
}

// Writes the IGTK KDE: selector, little-endian key id, six bytes of packet number, then the key.
// With a 16-byte IGTK the length byte is 28 and the whole element takes 30 bytes.
size_t write_igtk_kde(authenticator *a, uint8_t *pos, const group_sm *g) {
    pos[0] = EID_VENDOR_SPECIFIC;
    pos[1] = uint8_t(4 + 2 + 6 + WPA_IGTK_LEN);
    put_be32(pos + 2, suite_selector(OUI_RSN, KDE_IGTK));
    put_le16(pos + 6, uint16_t(g->GN_igtk));
    uint8_t seq[EAPOL_KEY_RSC_LEN];
    get_seqnum(a, g->GN_igtk, seq);
    std::memcpy(pos + 8, seq, 6);
    // IGTK key ids start at 4 while the array starts at 0, so id 5 reads IGTK[1].
    std::memcpy(pos + 14, g->IGTK[g->GN_igtk - 4], WPA_IGTK_LEN);
    return 14 + WPA_IGTK_LEN;
}

// ---------------------------------------------------------------------------
// WPA_PTK state entries
// ---------------------------------------------------------------------------

void ptk_initialize(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::INITIALIZE);
    if (sm->Init)
        sm->changed = false; // Init stays set: entering again must not loop
    // A station that goes back to the start will not answer a pending group rekey, so it must
    // leave the count or the group would go on waiting for it.
    done_station_keys(sm);
    if (sm->wpa == PROTO_WPA)
        sm->PInitAKeys = false;
    sm->Pair = true;
    set_eapol(sm, eapol_var::port_enabled, 0);
    remove_ptk(sm);
    set_eapol(sm, eapol_var::port_valid, 0);
    sm->TimeoutCtr = 0;
    if (akm_is_psk(sm->wpa_key_mgmt))
        set_eapol(sm, eapol_var::authorized, 0);
}

// Clears the request before calling out, so that the next pass moves on to DISCONNECTED instead of
// coming back here.
void ptk_disconnect(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::DISCONNECT);
    sm->Disconnect = false;
    disconnect(sm, REASON_PREV_AUTH_NOT_VALID);
}

void ptk_disconnected(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::DISCONNECTED);
    sm->DeauthenticationRequest = false;
}

void ptk_authentication(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::AUTHENTICATION);
    std::memset(sm->PTK, 0, sizeof(sm->PTK));
    sm->PTK_valid = false;
    set_eapol(sm, eapol_var::port_control_auto, 1);
    set_eapol(sm, eapol_var::port_enabled, 1);
    sm->AuthenticationRequest = false;
}

// Takes the nonce from the group's counter and then advances the counter, so the next handshake in
// the same group gets a different value. The copy must come before the increment.
void assign_anonce(key_sm *sm) {
    group_sm *g = sm->group;
    std::memcpy(sm->ANonce, g->Counter, WPA_NONCE_LEN);
    debug_hexdump(MSG_DEBUG, "WPA: Assign ANonce", {sm->ANonce, WPA_NONCE_LEN});
    increment_be_counter(g->Counter, WPA_NONCE_LEN);
}

void ptk_authentication2(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::AUTHENTICATION2);
    group_sm *g = sm->group;
    // The group's first-station work runs before a nonce is taken from its counter. The flag is
    // cleared again when ptk_calcnegotiating turns a handshake down for lack of entropy, so the
    // next station repeats this step.
    if (!g->first_sta_seen) {
        group_first_station(sm->auth, g);
        g->first_sta_seen = true;
    }
    assign_anonce(sm);
    sm->ReAuthenticationRequest = false;
    // The retry count starts over with a new authentication; ptk_ptkstart raises it before each
    // send.
    sm->TimeoutCtr = 0;
}

// Picks the PMK for an 802.1X station, preferring the cached PMKSA over the MSK from EAP. When
// neither is available pmk_ready stays false, and the step rule for INITPMK disconnects the
// station instead of starting a handshake with an old PMK.
void ptk_initpmk(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::INITPMK);
    const authenticator *a = sm->auth;
    uint8_t msk[64];
    size_t len = sizeof(msk);
    sm->pmk_ready = false;
    if (sm->pmksa) {
        debug_print(MSG_DEBUG, "WPA: PMK from PMKSA cache");
        std::memcpy(sm->PMK, sm->pmksa->pmk, PMK_LEN);
        sm->pmk_ready = true;
    } else if (a->cb.cb_get_msk && a->cb.cb_get_msk(a->cb.ctx, sm->addr, msk, &len) == 0 && len >= PMK_LEN) {
        // A shorter MSK padded with zeros would make a guessable PMK.
        debug_print(MSG_DEBUG, "WPA: PMK from EAPOL state machine (len=%lu)", static_cast<unsigned long>(len));
        std::memcpy(sm->PMK, msk, PMK_LEN);
        sm->pmk_ready = true;
    } else {
        debug_print(MSG_DEBUG, "WPA: Could not get PMK");
    }
    std::memset(msk, 0, sizeof(msk));
    sm->req_replay_counter_used = false;
    // key_run is the condition that led from AUTHENTICATION2 to here, so it is consumed now; left
    // set, it would start this state again at the next authentication.
    set_eapol(sm, eapol_var::key_run, 0);
}

// Loads the first PSK as a provisional PMK. Which PSK the station really uses is known only once
// message 2/4 arrives, when msg2_verify tries them all and ptk_calcnegotiating replaces this
// value. A missing PSK is handled by the step rule, which asks for it again.
void ptk_initpsk(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::INITPSK);
    const uint8_t *psk = get_psk(sm, nullptr);
    if (psk)
        std::memcpy(sm->PMK, psk, PMK_LEN);
    sm->req_replay_counter_used = false;
}

// Sends message 1/4, for the first time or as a retry. A retry keeps the same ANonce, so a late
// answer to an earlier copy still yields the right PTK.
void ptk_ptkstart(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::PTKSTART);
    sm->PTKRequest = false;
    sm->TimeoutEvt = false;
    sm->TimeoutCtr++;
    // The count goes up before this test, so a limit of N allows N sends; entry N + 1 sends
    // nothing, and since changed is set, the next pass disconnects at once without waiting for
    // another timeout.
    if (sm->TimeoutCtr > KEY_RETRY_LIMIT)
        return; // the step rule handles the limit
    auth_logger(sm->auth, sm->addr, AUTH_LOG_DEBUG, "sending 1/4 msg of 4-Way Handshake");

    uint8_t kde[KDE_HDR_LEN + PMKID_LEN];
    size_t kde_len = 0;
    // The PMKID tells an RSN station using 802.1X which cached PMK is meant. Other stations get
    // message 1/4 without key data.
    if (sm->wpa == PROTO_RSN && akm_is_8021x(sm->wpa_key_mgmt)) {
        kde[0] = EID_VENDOR_SPECIFIC;
        // The length covers the four selector bytes and the PMKID, 4 + 16 = 20, but not the two
        // bytes in front of it.
        kde[1] = 4 + PMKID_LEN;
        put_be32(kde + 2, suite_selector(OUI_RSN, KDE_PMKID));
        if (sm->pmksa)
            std::memcpy(kde + KDE_HDR_LEN, sm->pmksa->pmkid, PMKID_LEN);
        else
            compute_pmkid(sm->PMK, PMK_LEN, sm->auth->addr, sm->addr, kde + KDE_HDR_LEN,
                          akm_uses_sha256(sm->wpa_key_mgmt));
        kde_len = sizeof(kde);
    }
    send_eapol_key(sm->auth, sm, KEY_INFO_ACK | KEY_INFO_KEY_TYPE, nullptr, sm->ANonce,
                   kde_len ? kde : nullptr, kde_len, 0, 0);
}

// The IE in the stored message 2/4, or null.
const uint8_t *msg2_ie(const key_sm *sm, size_t *len) {
    auto msg = parse_eapol_key({sm->last_rx_eapol_key, sm->last_rx_eapol_key_len});
    auto data = msg ? msg->key_data() : std::nullopt;
    auto kde = data ? parse_kde(*data) : std::nullopt;
    if (!kde)
        return nullptr;
    const auto ie = kde->rsn_ie.empty() ? kde->wpa_ie : kde->rsn_ie;
    *len = ie.size();
    return ie.data();
}

// Handles message 2/4 in two stages: the candidate keys in TPTK and TPMK become PTK and PMK only
// after the MIC, the entropy condition and the IE have all been accepted. Until then the station's
// current keys stay untouched.
void ptk_calcnegotiating(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::PTKCALCNEGOTIATING);
    // Consumes the frame, since the rule for PTKCALCNEGOTIATING would otherwise process it again
    // on the next pass.
    sm->EAPOLKeyReceived = false;
    if (!sm->last_rx_eapol_key)
        return;
    // The receive path verified the MIC before anything changed; a frame
    // recorded without that is checked here.
    if (!sm->tptk_valid &&
        !msg2_verify(sm, sm->last_rx_eapol_key, sm->last_rx_eapol_key_len,
                     sm->last_rx_eapol_key + IEEE8021X_HDR_LEN + EAPOL_KEY_OFF_NONCE)) {
        auth_logger(sm->auth, sm->addr, AUTH_LOG_DEBUG, "invalid MIC in msg 2/4 of 4-Way Handshake");
        // The retransmission timer has not been cancelled at this point, so a bad frame does not
        // end the handshake: either a later good 2/4 is taken or the timeout sends 1/4 again.
        return;
    }
    sm->tptk_valid = false;
    const size_t ptk_len = ptk_len_for(sm->pairwise);
    uint8_t *ptk = sm->TPTK;

    // Only a 2/4 that proved knowledge of the PMK may end the association.
    group_sm *g = sm->group;
    if (g->reject_4way_hs_for_entropy) {
        debug_print(MSG_DEBUG, "WPA: Reject 4-way handshake to collect more entropy for random number generation");
        g->reject_4way_hs_for_entropy = false;
        random_mark_pool_ready();
        g->first_sta_seen = false;
        std::memset(sm->TPTK, 0, sizeof(sm->TPTK));
        disconnect(sm, REASON_PREV_AUTH_NOT_VALID);
        return;
    }
    size_t ie_len = 0;
    const uint8_t *ie = msg2_ie(sm, &ie_len);
    // The IE in 2/4 is covered by the MIC, while the one in the association request was not
    // protected. A difference means the cipher or AKM choice may have been altered on the way, so
    // the association ends.
    if (!sm->wpa_ie || compare_rsn_ie(sm->wpa_ie, sm->wpa_ie_len, ie, ie_len)) {
        auth_logger(sm->auth, sm->addr, AUTH_LOG_INFO, "WPA IE from (Re)AssocReq did not match with msg 2/4");
        if (sm->wpa_ie)
            debug_hexdump(MSG_DEBUG, "WPA IE in AssocReq", {sm->wpa_ie, sm->wpa_ie_len});
        debug_hexdump(MSG_DEBUG, "WPA IE in msg 2/4", {ie, ie ? ie_len : 0});
        std::memset(sm->TPTK, 0, sizeof(sm->TPTK));
        disconnect(sm, REASON_PREV_AUTH_NOT_VALID);
        return;
    }

    sm->pending_1_of_4_timeout = false;
    eloop_cancel_timeouts(eapol_key_timeout, sm->auth, sm);
    // TPMK holds the PMK that matched the MIC. With several PSKs this may differ from the first
    // one, which ptk_initpsk had stored.
    std::memcpy(sm->PMK, sm->TPMK, PMK_LEN);
    std::memset(sm->TPMK, 0, sizeof(sm->TPMK));
    // Lets the step rule for PTKCALCNEGOTIATING move on to message 3/4. The early returns above
    // leave it alone.
    sm->MICVerified = true;
    std::memcpy(sm->PTK, ptk, ptk_len);
    std::memset(sm->TPTK, 0, sizeof(sm->TPTK));
    sm->PTK_valid = true;
}

void ptk_calcnegotiating2(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::PTKCALCNEGOTIATING2);
    // Messages 1/4 and 3/4 share one retry counter, so it is reset here to give 3/4 its own full
    // set of attempts.
    sm->TimeoutCtr = 0;
}

// Sends message 3/4. An RSN station receives the group keys in it, while a WPA station gets them
// later in a separate group handshake.
void ptk_initnegotiating(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::PTKINITNEGOTIATING);
    sm->TimeoutEvt = false;
    sm->TimeoutCtr++;
    if (sm->TimeoutCtr > KEY_RETRY_LIMIT)
        return;
    authenticator *a = sm->auth;
    group_sm *g = sm->group;

    uint8_t rsc[EAPOL_KEY_RSC_LEN];
    get_seqnum(a, g->GN, rsc);

    const uint8_t *ie = a->wpa_ie;
    size_t ie_len = a->wpa_ie_len;
    // When the authenticator offers both protocols, its IE buffer holds the RSN IE first and the
    // WPA IE after it. For example, an RSN IE with length byte 20 takes 22 bytes, so the pointer
    // moves on by 22 and the remaining length shrinks by 22.
    if (sm->wpa == PROTO_WPA && ie_len > 2 && ie[0] == EID_RSN && ie_len > size_t(ie[1]) + 2) {
        // A WPA station gets only the WPA IE.
        ie_len -= size_t(ie[1]) + 2;
        ie += size_t(ie[1]) + 2;
    }
    auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "sending 3/4 msg of 4-Way Handshake");

    uint8_t kde[300];
    size_t len = 0;
    // Caps the IE so that room remains for the KDEs: 128 bytes plus 40 for a 32-byte GTK and 30
    // for the IGTK make 198 of the 300.
    if (ie_len > 128)
        ie_len = 128;
    std::memcpy(kde, ie, ie_len);
    len = ie_len;
    if (sm->wpa == PROTO_RSN) {
        len += write_gtk_kde(kde + len, g->GN, g->GTK[g->GN - 1], g->GTK_len);
        if (sm->mgmt_frame_prot)
            len += write_igtk_kde(a, kde + len, g);
        send_eapol_key(a, sm,
                       KEY_INFO_SECURE | KEY_INFO_MIC | KEY_INFO_ACK | KEY_INFO_INSTALL | KEY_INFO_KEY_TYPE, rsc,
                       sm->ANonce, kde, len, g->GN, 1);
    } else {
        send_eapol_key(a, sm, KEY_INFO_MIC | KEY_INFO_ACK | KEY_INFO_INSTALL | KEY_INFO_KEY_TYPE, nullptr,
                       sm->ANonce, kde, len, 0, 0);
    }
    std::memset(kde, 0, sizeof(kde));
}

void ptk_initdone(key_sm *sm) {
    enter_ptk(sm, wpa_ptk_state::PTKINITDONE);
    sm->EAPOLKeyReceived = false;
    authenticator *a = sm->auth;
    // Installs the pairwise key after message 4/4. The TK follows the KCK and KEK inside the PTK,
    // and its length depends on the cipher.
    if (sm->Pair) {
        const bool tkip = sm->pairwise == CIPHER_TKIP;
        const size_t klen = tkip ? WPA_TK_TKIP_LEN : WPA_TK_CCMP_LEN;
        const uint8_t *tk = sm->PTK + WPA_KCK_LEN + WPA_KEK_LEN;
        // The key in use is never installed a second time: that would
        // reset its packet numbers.
        if (sm->pairwise_set && os_memcmp_const(sm->installed_tk, tk, klen) == 0) {
            debug_print(MSG_DEBUG, "WPA: " MACSTR " pairwise key already installed", MAC2STR(sm->addr));
        } else {
            // On failure the station is disconnected before the port is marked valid or the
            // handshake reported as done.
            if (set_key(a, 0, tkip ? KEY_ALG_TKIP : KEY_ALG_CCMP, sm->addr, 0, tk, klen)) {
                disconnect(sm, REASON_PREV_AUTH_NOT_VALID);
                return;
            }
            std::memcpy(sm->installed_tk, tk, klen);
        }
        sm->pairwise_set = true;
        if (a->conf.wpa_ptk_rekey) {
            // Cancelling first leaves a single rekey timer per station, counted from the latest
            // handshake.
            eloop_cancel_timeouts(ptk_rekey_timer, a, sm);
            eloop_add_timeout(unsigned(a->conf.wpa_ptk_rekey), 0, ptk_rekey_timer, a, sm);
        }
        if (akm_is_psk(sm->wpa_key_mgmt))
            set_eapol(sm, eapol_var::authorized, 1);
    }
    set_eapol(sm, eapol_var::port_valid, 1);
    set_eapol(sm, eapol_var::key_available, 0);
    set_eapol(sm, eapol_var::key_done, 1);
    // A WPA station still lacks the GTK, so PInitAKeys makes ptk_group_step start a group
    // handshake later in the same pass. An RSN station already received it in 3/4.
    if (sm->wpa == PROTO_WPA)
        sm->PInitAKeys = true;
    else
        sm->has_GTK = true;
    auth_logger(a, sm->addr, AUTH_LOG_INFO, "pairwise key handshake completed (%s)",
                sm->wpa == PROTO_RSN ? "RSN" : "WPA");
}

// Chooses at most one transition per call. Requests come before the normal state rules, in a fixed
// order: Init, Disconnect, deauthentication, authentication, reauthentication, rekey. Apart from
// Init, each request is cleared by the state function it leads to, so several pending ones are
// handled on successive passes.
void ptk_step(key_sm *sm) {
    authenticator *a = sm->auth;
    if (sm->Init) {
        ptk_initialize(sm);
    } else if (sm->Disconnect) {
        auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "WPA_PTK: sm->Disconnect");
        ptk_disconnect(sm);
    } else if (sm->DeauthenticationRequest) {
        ptk_disconnected(sm);
    } else if (sm->AuthenticationRequest) {
        ptk_authentication(sm);
    } else if (sm->ReAuthenticationRequest) {
        ptk_authentication2(sm);
    } else if (sm->PTKRequest) {
        // Every 4-Way Handshake gets its own ANonce, rekeys included.
        assign_anonce(sm);
        ptk_ptkstart(sm);
    } else {
        switch (sm->ptk_state) {
        case wpa_ptk_state::INITIALIZE:
        case wpa_ptk_state::PTKINITDONE:
            break;
        case wpa_ptk_state::DISCONNECT: ptk_disconnected(sm); break;
        case wpa_ptk_state::DISCONNECTED: ptk_initialize(sm); break;
        case wpa_ptk_state::AUTHENTICATION: ptk_authentication2(sm); break;
        case wpa_ptk_state::AUTHENTICATION2:
            // An 802.1X station waits in this state until EAP reports key_run; a PSK station moves
            // on immediately.
            if (akm_is_8021x(sm->wpa_key_mgmt) && get_eapol(sm, eapol_var::key_run) > 0)
                ptk_initpmk(sm);
            else if (akm_is_psk(sm->wpa_key_mgmt))
                ptk_initpsk(sm);
            break;
        case wpa_ptk_state::INITPMK:
            if (get_eapol(sm, eapol_var::key_available) <= 0) {
                a->counters.four_way_failures++;
                auth_logger(a, sm->addr, AUTH_LOG_INFO, "INITPMK - keyAvailable = false");
                ptk_disconnect(sm);
            } else if (!sm->pmk_ready) {
                a->counters.four_way_failures++;
                ptk_disconnect(sm);
            } else {
                ptk_ptkstart(sm);
            }
            break;
        case wpa_ptk_state::INITPSK:
            if (get_psk(sm, nullptr)) {
                ptk_ptkstart(sm);
            } else {
                auth_logger(a, sm->addr, AUTH_LOG_INFO, "no PSK configured for the STA");
                a->counters.four_way_failures++;
                ptk_disconnect(sm);
            }
            break;
        case wpa_ptk_state::PTKSTART:
            if (sm->EAPOLKeyReceived && !sm->EAPOLKeyRequest && sm->EAPOLKeyPairwise) {
                ptk_calcnegotiating(sm);
            } else if (sm->TimeoutCtr > KEY_RETRY_LIMIT) {
                a->counters.four_way_failures++;
                auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "PTKSTART: Retry limit %d reached", KEY_RETRY_LIMIT);
                ptk_disconnect(sm);
            } else if (sm->TimeoutEvt) {
                ptk_ptkstart(sm);
            }
            break;
        case wpa_ptk_state::PTKCALCNEGOTIATING:
            if (sm->MICVerified)
                ptk_calcnegotiating2(sm);
            else if (sm->EAPOLKeyReceived && !sm->EAPOLKeyRequest && sm->EAPOLKeyPairwise)
                ptk_calcnegotiating(sm);
            else if (sm->TimeoutEvt)
                ptk_ptkstart(sm);
            break;
        case wpa_ptk_state::PTKCALCNEGOTIATING2: ptk_initnegotiating(sm); break;
        case wpa_ptk_state::PTKINITNEGOTIATING:
            // Messages 2/4 and 4/4 set the same fields, so the state tells them apart. Here a
            // pairwise frame that is not a request and has a verified MIC is taken as 4/4.
            if (sm->EAPOLKeyReceived && !sm->EAPOLKeyRequest && sm->EAPOLKeyPairwise && sm->MICVerified) {
                ptk_initdone(sm);
            } else if (sm->TimeoutCtr > KEY_RETRY_LIMIT) {
                a->counters.four_way_failures++;
                auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "PTKINITNEGOTIATING: Retry limit %d reached",
                            KEY_RETRY_LIMIT);
                ptk_disconnect(sm);
            } else if (sm->TimeoutEvt) {
                ptk_initnegotiating(sm);
            }
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// WPA_PTK_GROUP
// ---------------------------------------------------------------------------

void group_idle(key_sm *sm) {
    enter_ptk_group(sm, wpa_ptk_group_state::IDLE);
    if (sm->Init)
        sm->changed = false;
    sm->GTimeoutCtr = 0;
}

// Sends message 1/2 of the group handshake and resends it on timeout, with its own retry counter.
// As in ptk_ptkstart, the entry past the limit sends nothing and leaves the decision to the step
// rule.
void group_rekeynegotiating(key_sm *sm) {
    enter_ptk_group(sm, wpa_ptk_group_state::REKEYNEGOTIATING);
    sm->GTimeoutCtr++;
    if (sm->GTimeoutCtr > KEY_RETRY_LIMIT)
        return;
    // PInitAKeys is one of the conditions that start this handshake from IDLE, so it is cleared to
    // keep the machine from starting over once it finishes.
    if (sm->wpa == PROTO_WPA)
        sm->PInitAKeys = false;
    sm->TimeoutEvt = false;
    authenticator *a = sm->auth;
    group_sm *g = sm->group;

    uint8_t rsc[EAPOL_KEY_RSC_LEN] = {};
    // Before SETKEYSDONE the new GTK is not yet in the driver, so a counter read now would not
    // belong to it. A fresh key starts at zero, which is what rsc already holds.
    if (g->state == group_state::SETKEYSDONE)
        get_seqnum(a, g->GN, rsc);
    auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "sending 1/2 msg of Group Key Handshake");

    uint8_t kde[128];
    size_t len;
    if (sm->wpa == PROTO_RSN) {
        len = write_gtk_kde(kde, g->GN, g->GTK[g->GN - 1], g->GTK_len);
        if (sm->mgmt_frame_prot)
            len += write_igtk_kde(a, kde + len, g);
    } else {
        // WPA carries the bare GTK as key data, without a KDE around it.
        std::memcpy(kde, g->GTK[g->GN - 1], g->GTK_len);
        len = g->GTK_len;
    }
    uint16_t info = KEY_INFO_SECURE | KEY_INFO_MIC | KEY_INFO_ACK;
    if (!sm->Pair)
        info |= KEY_INFO_INSTALL;
    send_eapol_key(a, sm, info, rsc, g->GNonce, kde, len, g->GN, 1);
    std::memset(kde, 0, sizeof(kde));
}

void group_rekeyestablished(key_sm *sm) {
    enter_ptk_group(sm, wpa_ptk_group_state::REKEYESTABLISHED);
    sm->EAPOLKeyReceived = false;
    done_station_keys(sm);
    sm->GTimeoutCtr = 0;
    auth_logger(sm->auth, sm->addr, AUTH_LOG_INFO, "group key handshake completed (%s)",
                sm->wpa == PROTO_RSN ? "RSN" : "WPA");
    sm->has_GTK = true;
}

// The station never confirmed the new GTK. It leaves the rekey count so the group can proceed, and
// Disconnect makes ptk_step end the association on the next pass.
void group_keyerror(key_sm *sm) {
    enter_ptk_group(sm, wpa_ptk_group_state::KEYERROR);
    done_station_keys(sm);
    sm->Disconnect = true;
}

void ptk_group_step(key_sm *sm) {
    // PtkGroupInit resets this machine once without touching the pairwise one. key_sm_event uses
    // it when a reauthentication interrupts a group rekey.
    if (sm->Init || sm->PtkGroupInit) {
        group_idle(sm);
        sm->PtkGroupInit = false;
        return;
    }
    switch (sm->ptk_group_state) {
    case wpa_ptk_group_state::IDLE:
        if (sm->GUpdateStationKeys || (sm->wpa == PROTO_WPA && sm->PInitAKeys))
            group_rekeynegotiating(sm);
        break;
    case wpa_ptk_group_state::REKEYNEGOTIATING:
        // Received frames and TimeoutEvt are shared with the pairwise machine, which runs first.
        // EAPOLKeyPairwise separates the replies, and in PTKINITDONE the pairwise machine ignores
        // a timeout, so it reaches this rule.
        if (sm->EAPOLKeyReceived && !sm->EAPOLKeyRequest && !sm->EAPOLKeyPairwise && sm->MICVerified)
            group_rekeyestablished(sm);
        else if (sm->GTimeoutCtr > KEY_RETRY_LIMIT)
            group_keyerror(sm);
        else if (sm->TimeoutEvt)
            group_rekeynegotiating(sm);
        break;
    case wpa_ptk_group_state::KEYERROR:
    case wpa_ptk_group_state::REKEYESTABLISHED: group_idle(sm); break;
    }
}

// Requests a new 4-Way Handshake for a running association. The driver keeps its current key until
// ptk_initdone installs the next one.
void ptk_rekey_timer(void *eloop_ctx, void *user_ctx) {
    auto *a = static_cast<authenticator *>(eloop_ctx);
    auto *sm = static_cast<key_sm *>(user_ctx);
    auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "rekeying PTK");
    sm->PTKRequest = true;
    sm->PTK_valid = false;
    wpa_sm_step(sm);
}

void delete_keys_request(authenticator *a, key_sm *sm) {
    corvane_logger(a->cb.ctx, sm->addr, LOGGER_MODULE_MLME, LOGGER_DEBUG, "MLME-DELETEKEYS.request(" MACSTR ")",
                   MAC2STR(sm->addr));
    remove_ptk(sm);
}

} // namespace

// Checks the MIC of message 2/4 by deriving a PTK from each candidate PMK: every PSK in turn, or
// the single PMK for other AKMs. On success the matching pair goes to TPTK and TPMK and tptk_valid
// is set, which spares ptk_calcnegotiating a second check. On failure these fields are not
// changed, and PTK and PMK are not written in either case.
bool msg2_verify(key_sm *sm, const uint8_t *frame, size_t len, const uint8_t *snonce) {
    const bool psk = akm_is_psk(sm->wpa_key_mgmt);
    const size_t ptk_len = ptk_len_for(sm->pairwise);
    uint8_t ptk[WPA_PTK_MAX_LEN];
    const uint8_t *pmk = nullptr;
    bool ok = false;
    for (;;) {
        if (psk) {
            pmk = get_psk(sm, pmk);
            if (!pmk)
                break;
        } else {
            pmk = sm->PMK;
        }
        derive_ptk(pmk, PMK_LEN, "Pairwise key expansion", sm->auth->addr, sm->addr, sm->ANonce, snonce, ptk,
                   ptk_len, akm_uses_sha256(sm->wpa_key_mgmt));
        if (eapol_key_mic_valid({frame, len}, ptk)) {
            ok = true;
            break;
        }
        // Without a PSK list there is just one candidate, and repeating the loop would test the
        // same PMK forever.
        if (!psk)
            break;
    }
    if (ok) {
        std::memcpy(sm->TPTK, ptk, ptk_len);
        std::memcpy(sm->TPMK, pmk, PMK_LEN);
        sm->tptk_valid = true;
    }
    std::memset(ptk, 0, sizeof(ptk));
    return ok;
}

// Runs the machines until a whole pass changes nothing. For a PSK station, one call after
// AuthenticationRequest goes through AUTHENTICATION, AUTHENTICATION2 and INITPSK to PTKSTART,
// where it sends 1/4 and waits. Returns 1 when the station has been freed or is about to be, and 0
// otherwise.
int wpa_sm_step(key_sm *sm) {
    if (!sm)
        return 0;
    if (sm->in_step_loop) {
        // A callback of this step asked for another one; the loop below
        // picks up whatever it changed.
        debug_print(MSG_ERROR, "WPA: wpa_sm_step() called recursively");
        return 0;
    }
    sm->in_step_loop = true;
    authenticator *a = sm->auth;
    do {
        if (sm->pending_deinit)
            break;
        sm->changed = false;
        a->group->changed = false;
        ptk_step(sm);
        // Any callback made by the machines may have asked for removal, so this is tested after
        // each of them before the station is used further.
        if (sm->pending_deinit)
            break;
        ptk_group_step(sm);
        if (sm->pending_deinit)
            break;
        group_sm_step(a, sm->group);
    } while (sm->changed || a->group->changed);
    sm->in_step_loop = false;

    if (sm->pending_deinit) {
        if (sm->in_receive)
            return 1; // the receive path frees it when it unwinds
        debug_print(MSG_DEBUG, "WPA: Completing pending STA state machine deinit for " MACSTR, MAC2STR(sm->addr));
        key_sm_free(sm);
        return 1;
    }
    return 0;
}

// Zeroed memory is the intended starting state, with all flags clear and no keys. Nothing runs
// until key_sm_associated or a reauthentication event sets started. The block must be released
// through key_sm_free or key_sm_deinit.
key_sm *key_sm_init(authenticator *auth, const uint8_t *addr) {
    if (!auth || !addr)
        return nullptr;
    auto *sm = static_cast<key_sm *>(os_zero_alloc(sizeof(key_sm)));
    if (!sm)
        return nullptr;
    std::memcpy(sm->addr, addr, 6);
    sm->auth = auth;
    sm->group = auth->group;
    return sm;
}

void key_sm_no_wpa(key_sm *sm) {
    if (sm)
        sm->wpa_key_mgmt = 0;
}

// Starts the machines on the first association; a later one restarts at AUTHENTICATION2 with a new
// ANonce and a cleared replay history. A return of 1 means sm is gone.
int key_sm_associated(authenticator *auth, key_sm *sm) {
    if (!auth || !auth->conf.wpa || !sm)
        return 0;
    if (sm->started) {
        std::memset(sm->key_replay, 0, sizeof(sm->key_replay));
        sm->ReAuthenticationRequest = true;
        return wpa_sm_step(sm);
    }
    auth_logger(auth, sm->addr, AUTH_LOG_DEBUG, "start authentication");
    sm->started = true;
    sm->Init = true;
    if (wpa_sm_step(sm) == 1)
        return 1;
    // Init outranks every other request in ptk_step, so it must be cleared before
    // AuthenticationRequest can have any effect.
    sm->Init = false;
    sm->AuthenticationRequest = true;
    return wpa_sm_step(sm);
}

// Turns an event into request flags, drops keys that no longer apply and then steps the machines.
// Returns -1 for a null station, 1 when the station has gone, and otherwise 0.
int key_sm_event(key_sm *sm, key_sm_evt event) {
    if (!sm)
        return -1;
    authenticator *a = sm->auth;
    auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "event %d notification", int(event));
    switch (event) {
    case key_sm_evt::disassoc:
    case key_sm_evt::deauth: sm->DeauthenticationRequest = true; break;
    case key_sm_evt::reauth:
    case key_sm_evt::reauth_eapol:
        if (!sm->started) {
            auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "WPA state machine had not been started - initialize now");
            sm->started = true;
            sm->Init = true;
            if (wpa_sm_step(sm) == 1)
                return 1;
            sm->Init = false;
            sm->AuthenticationRequest = true;
        } else if (sm->GUpdateStationKeys) {
            // The reauthentication abandons a group handshake in progress, so the station leaves
            // the rekey count and its group machine returns to IDLE.
            done_station_keys(sm);
            sm->PtkGroupInit = true;
        }
        sm->ReAuthenticationRequest = true;
        break;
    case key_sm_evt::auth:
    case key_sm_evt::assoc:
    case key_sm_evt::assoc_ft: break;
    }
    // Authentication frames are not protected, so with management frame protection such a frame
    // alone must not cost the station its working keys.
    if (!(event == key_sm_evt::auth && sm->mgmt_frame_prot)) {
        sm->PTK_valid = false;
        std::memset(sm->PTK, 0, sizeof(sm->PTK));
        // For reauth_eapol the driver keeps its pairwise key, so traffic can continue until the
        // new handshake replaces it; just the PTK held here is discarded.
        if (event != key_sm_evt::reauth_eapol)
            remove_ptk(sm);
    }
    return wpa_sm_step(sm);
}

// Releases the station and what it owns: the stored frame and its IE. The PMKSA entry belongs
// elsewhere and is not freed. The caller must have cancelled the timers, and sm must not be null.
// Group and authenticator are read first because they are needed after sm is gone.
void key_sm_free(key_sm *sm) {
    group_sm *g = sm->group;
    authenticator *a = sm->auth;
    const bool was_counted = sm->GUpdateStationKeys;
    done_station_keys(sm);
    std::free(sm->last_rx_eapol_key);
    std::free(sm->wpa_ie);
    std::memset(sm, 0, sizeof(*sm));
    std::free(sm);
    // The last station the group waited for has gone: install the new GTK
    // now rather than at some later event.
    if (was_counted && g->state == group_state::SETKEYS && g->GKeyDoneStations == 0) {
        do {
            g->changed = false;
            group_sm_step(a, g);
        } while (g->changed);
    }
}

// Removes a station, or marks it for removal if a step or the receive path is still using it
// further up the call stack. In that case whichever of them unwinds last does the freeing.
void key_sm_deinit(key_sm *sm) {
    if (!sm)
        return;
    authenticator *a = sm->auth;
    if (a->conf.wpa_strict_rekey && sm->has_GTK) {
        auth_logger(a, sm->addr, AUTH_LOG_DEBUG, "strict rekeying - force GTK rekey since STA is leaving");
        // A departing station still knows the GTK, so a rekey is scheduled in half a second.
        // Replacing the timer lets several stations that leave close together share one rekey.
        eloop_cancel_timeouts(gtk_rekey_timer, a, nullptr);
        eloop_add_timeout(0, 500000, gtk_rekey_timer, a, nullptr);
    }
    // Timers are cancelled even when freeing is deferred, since their callbacks hold a pointer to
    // sm.
    eloop_cancel_timeouts(eapol_key_timeout, a, sm);
    sm->pending_1_of_4_timeout = false;
    eloop_cancel_timeouts(ptk_rekey_timer, a, sm);
    if (sm->in_step_loop || sm->in_receive) {
        debug_print(MSG_DEBUG, "WPA: Registering pending STA state machine deinit for " MACSTR, MAC2STR(sm->addr));
        sm->pending_deinit = true;
        return;
    }
    key_sm_free(sm);
}

// ---------------------------------------------------------------------------
// MLME indications
// ---------------------------------------------------------------------------

void mlme_authenticate_indication(authenticator *auth, key_sm *sm, int auth_alg) {
    if (!auth || !sm)
        return;
    const char *name = auth_alg == WLAN_AUTH_OPEN          ? "OPEN_SYSTEM"
                       : auth_alg == WLAN_AUTH_SHARED_KEY ? "SHARED_KEY"
                       : auth_alg == 2                    ? "FT"
                                                          : "unknown";
    corvane_logger(auth->cb.ctx, sm->addr, LOGGER_MODULE_MLME, LOGGER_DEBUG,
                   "MLME-AUTHENTICATE.indication(" MACSTR ", %s)", MAC2STR(sm->addr), name);
    // Keys are kept for FT, which is algorithm 2, and for stations with management frame
    // protection, whose keys an unprotected frame must not remove.
    if (auth_alg != 2 && !sm->mgmt_frame_prot)
        delete_keys_request(auth, sm);
}

void mlme_associate_indication(authenticator *auth, key_sm *sm, int auth_alg, bool reassoc) {
    if (!auth || !sm)
        return;
    corvane_logger(auth->cb.ctx, sm->addr, LOGGER_MODULE_MLME, LOGGER_DEBUG,
                   reassoc ? "MLME-REASSOCIATE.indication(" MACSTR ")" : "MLME-ASSOCIATE.indication(" MACSTR ")",
                   MAC2STR(sm->addr));
    if (auth_alg != 2)
        delete_keys_request(auth, sm);
}

void mlme_disassociate_indication(authenticator *auth, key_sm *sm, uint16_t reason) {
    if (!auth || !sm)
        return;
    corvane_logger(auth->cb.ctx, sm->addr, LOGGER_MODULE_MLME, LOGGER_DEBUG,
                   "MLME-DISASSOCIATE.indication(" MACSTR ", %d)", MAC2STR(sm->addr), reason);
    delete_keys_request(auth, sm);
}

void mlme_deauthenticate_indication(authenticator *auth, key_sm *sm, uint16_t reason) {
    if (!auth || !sm)
        return;
    corvane_logger(auth->cb.ctx, sm->addr, LOGGER_MODULE_MLME, LOGGER_DEBUG,
                   "MLME-DEAUTHENTICATE.indication(" MACSTR ", %d)", MAC2STR(sm->addr), reason);
    delete_keys_request(auth, sm);
}

void mlme_michaelmicfailure_indication(authenticator *auth, const uint8_t *addr) {
    if (!auth || !addr)
        return;
    corvane_logger(auth->cb.ctx, addr, LOGGER_MODULE_MLME, LOGGER_DEBUG,
                   "MLME-MichaelMICFailure.indication(" MACSTR ")", MAC2STR(addr));
}

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

const uint8_t *key_sm_addr(const key_sm *sm) { return sm ? sm->addr : nullptr; }
unsigned key_sm_pairwise(const key_sm *sm) { return sm ? sm->pairwise : 0; }
unsigned key_sm_akm(const key_sm *sm) { return sm ? sm->wpa_key_mgmt : 0; }
int key_sm_proto(const key_sm *sm) { return sm ? sm->wpa : 0; }
bool key_sm_pairwise_set(const key_sm *sm) { return sm && sm->pairwise_set; }
wpa_ptk_state key_sm_ptk_state(const key_sm *sm) { return sm ? sm->ptk_state : wpa_ptk_state::INITIALIZE; }
wpa_ptk_group_state key_sm_group_state(const key_sm *sm) {
    return sm ? sm->ptk_group_state : wpa_ptk_group_state::IDLE;
}
pmksa_entry *key_sm_pmksa(const key_sm *sm) { return sm ? sm->pmksa : nullptr; }
// The station merely borrows its PMKSA entry. Calling this before an entry is freed keeps
// ptk_initpmk from reading a dangling pointer, and a station that uses another entry is not
// affected.
void key_sm_clear_pmksa_if(key_sm *sm, const pmksa_entry *entry) {
    if (sm && sm->pmksa == entry)
        sm->pmksa = nullptr;
}
void key_sm_count_local_mic_failure(key_sm *sm) {
    if (sm)
        sm->local_mic_failures++;
}
int key_sm_vlan(const key_sm *sm) { return sm && sm->group ? sm->group->vlan_id : 0; }
