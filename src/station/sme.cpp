// The station's own SME for drivers that take authentication and
// association as two requests, with the algorithm fallback and both
// time-outs; and the station side of SA Query.
#include <cstdlib>
#include <cstring>

#include "station/keys_link.h"
#include "station/station_internal.h"

namespace {

// Takes the station from a chosen BSS to an association through two driver requests.
// sme_authenticate saves the SSID, frequency and own element in iface->sme and asks the driver to
// authenticate; sme_event_auth checks the reply against iface->state and pending_bssid, then goes
// on to sme_associate or tries another algorithm. Each request has a timer that acts only while
// its state still holds, and sme_state_changed cancels the timer of a state that was left.
// Separately, an unprotected disconnect during a completed connection starts an SA Query, which
// ends with a matching response or a deauthentication.
constexpr unsigned SME_AUTH_TIMEOUT = 5;
constexpr unsigned SME_ASSOC_TIMEOUT = 5;
constexpr long SA_QUERY_MAX_TU = 1000;
// 201 TU in microseconds. Requests leave about 0, 201, 402, 603 and 804 TU after the first; the
// run near 1005 TU is past SA_QUERY_MAX_TU, so the query gives up after five requests.
constexpr unsigned SA_QUERY_RETRY_US = 201 * 1024;

void sme_deauth(sta_iface *iface);
void arm_auth_timer(sta_iface *iface);

// The state check makes a late expiry harmless: once the interface has moved on from
// AUTHENTICATING, tearing down pending_bssid would hit a different attempt or none at all.
void sme_auth_timer(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    if (iface->state != wpa_state::AUTHENTICATING)
        return;
    debug_print(MSG_DEBUG, "SME: Authentication timeout");
    sme_deauth(iface);
}

void sme_assoc_timer(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    if (iface->state != wpa_state::ASSOCIATING)
        return;
    debug_print(MSG_DEBUG, "SME: Association timeout");
    sme_deauth(iface);
}

void sa_query_timer(void *eloop_ctx, void *user_ctx);

// Ends a query whatever its outcome. A count of zero is what sa_query_running reads as "no query",
// so the count and the id array must be reset together. With no query active this changes nothing,
// which lets sme_deinit call it unconditionally.
void sa_query_stop(sta_iface *iface) {
    eloop_cancel_timeouts(sa_query_timer, iface, nullptr);
    free(iface->sme.sa_query_trans_id);
    iface->sme.sa_query_trans_id = nullptr;
    iface->sme.sa_query_count = 0;
}

// Elapsed time in units of 1024 microseconds, rounded down. The microsecond difference may be
// negative: from 10 s 900000 us to 11 s 100000 us gives 1000000 - 800000 = 200000 us, or 195 TU.
long tu_since(const os_time &start) {
    os_time now{};
    os_now(&now);
    long us = (now.sec - start.sec) * 1000000 + (now.usec - start.usec);
    return us / 1024;
}

// Serves as both the first step and the retry: sme_event_unprot_disconnect calls it directly with
// a count of zero, and from then on it re-arms itself. The limit is tested before a new request is
// built, so the run that finds it exceeded sends nothing and deauthenticates instead.
void sa_query_timer(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    sme_state &s = iface->sme;
    if (s.sa_query_count > 0 && tu_since(s.sa_query_start) > SA_QUERY_MAX_TU) {
        debug_print(MSG_DEBUG, "SME: SA Query timed out");
        sa_query_stop(iface);
        supplicant_deauthenticate(iface, REASON_PREV_AUTH_NOT_VALID);
        return;
    }
    // Each attempt adds two octets and keeps the earlier ids, because a response to any of them
    // ends the query. The result goes into a local first, since a failed realloc leaves the old
    // block allocated and still owned by s.
    auto *ids = static_cast<uint8_t *>(realloc(s.sa_query_trans_id, (s.sa_query_count + 1) * 2));
    if (!ids)
        return;
    s.sa_query_trans_id = ids;
    // Set on the first attempt only, so the limit runs from the start of the query and not from
    // the latest retry.
    if (s.sa_query_count == 0)
        os_now(&s.sa_query_start);
    uint8_t *id = ids + 2 * s.sa_query_count;
    if (os_get_random(id, SA_QUERY_TR_ID_LEN) < 0)
        return;
    // The id is counted and the retry armed before the frame is sent. A failed send therefore only
    // costs one attempt, and a response can be matched as soon as the frame is out.
    s.sa_query_count++;
    eloop_add_timeout(0, SA_QUERY_RETRY_US, sa_query_timer, iface, nullptr);
    debug_print(MSG_DEBUG, "SME: Association SA Query attempt %d", int(s.sa_query_count));
    debug_print(MSG_DEBUG, "SME: Sending SA Query Request to " MACSTR, MAC2STR(iface->bssid));
    debug_hexdump(MSG_DEBUG, "SME: SA Query Transaction ID", {id, SA_QUERY_TR_ID_LEN});
    // Category, action, then the two id octets. The body that sme_sa_query_rx reads starts one
    // octet later, at the action.
    uint8_t body[4] = {ACTION_SA_QUERY, SA_QUERY_REQUEST, id[0], id[1]};
    const driver_ops *d = iface->driver;
    if (!d->send_action || d->send_action(iface->drv_priv, unsigned(iface->assoc_freq), 0,
                                          iface->bssid, iface->own_addr, iface->bssid,
                                          std::span<const uint8_t>(body), 0) < 0)
        debug_print(MSG_INFO, "SME: Failed to send SA Query Request");
}

// Gives up the current attempt: tells the driver, records the failure, then resets the state.
// pending_bssid is cleared last because the driver call and the copy for connection_failed both
// need it. A missing or failing driver operation is only logged, and the local cleanup goes ahead
// regardless.
void sme_deauth(sta_iface *iface) {
    const driver_ops *d = iface->driver;
    if (!d->deauthenticate ||
        d->deauthenticate(iface->drv_priv, iface->pending_bssid, REASON_DEAUTH_LEAVING) < 0)
        debug_print(MSG_INFO, "SME: Deauth request to the driver failed");
    // Without this the next sme_associate would name the old AP as the previous one.
    iface->sme.prev_bssid_set = 0;
    uint8_t pend[6];
    memcpy(pend, iface->pending_bssid, 6);
    connection_failed(iface, pend);
    set_state(iface, wpa_state::DISCONNECTED);
    zero_bssid(iface);
    memset(iface->pending_bssid, 0, 6);
}

// Cancelling first keeps at most one authentication timer pending, so a repeated call restarts the
// full time-out.
void arm_auth_timer(sta_iface *iface) {
    eloop_cancel_timeouts(sme_auth_timer, iface, nullptr);
    eloop_add_timeout(SME_AUTH_TIMEOUT, 0, sme_auth_timer, iface, nullptr);
}

} // namespace

// Starts an attempt on bss with the settings of n. The suites are worked out before scans, keys or
// the state are touched here, so a failure there returns without entering AUTHENTICATING. A null
// bss is refused before anything changes.
void sme_authenticate(sta_iface *iface, bss_entry *bss, network_block *n) {
    sme_state &s = iface->sme;
    if (!bss) {
        debug_print(MSG_ERROR, "SME: No scan result available for the network");
        return;
    }
    iface->current_bss = bss;
    iface->reassociate = 0;
    // The previous AP is worth naming only within the same network, so a different SSID drops it.
    // This has to run before s.ssid is overwritten below; comparing the lengths first keeps memcmp
    // within equally long names.
    if (bss->ssid_len != s.ssid_len || memcmp(bss->ssid, s.ssid, s.ssid_len) != 0)
        s.prev_bssid_set = 0;
    s.freq = bss->freq;
    memcpy(s.ssid, bss->ssid, bss->ssid_len);
    s.ssid_len = bss->ssid_len;

    unsigned auth_alg = AUTH_ALG_OPEN_SYSTEM;
    debug_print(MSG_DEBUG, "Automatic auth_alg selection: 0x%x", auth_alg);
    // A non-zero value in the network block replaces the open-system default. The fallback in
    // sme_event_auth relies on this to choose the algorithm of its next try.
    if (n->auth_alg) {
        auth_alg = n->auth_alg;
        debug_print(MSG_DEBUG, "Overriding auth_alg selection: 0x%x", auth_alg);
    }
    auth_params p{};
    p.freq = bss->freq;
    p.bssid = bss->bssid;
    p.ssid = bss->ssid;
    p.ssid_len = bss->ssid_len;
    p.auth_alg = auth_alg;
    // Slots of zero length keep the null pointer and zero length that p was initialised with.
    for (int i = 0; i < NUM_WEP_KEYS; i++) {
        if (n->wep_key_len[i]) {
            p.wep_key[i] = n->wep_key[i];
            p.wep_key_len[i] = n->wep_key_len[i];
        }
    }
    p.wep_tx_keyidx = n->wep_tx_keyidx;

    zero_bssid(iface);
    // sme_event_auth accepts a reply only from this address, so it must be in place before the
    // driver is asked.
    memcpy(iface->pending_bssid, bss->bssid, 6);

    // Three cases follow. With a WPA or RSN element in the scan result and a WPA key management,
    // the suites come from the BSS. The next mask, 0x1f3, is 0x1e3 plus 0x10, so it takes WPA-None
    // and also WPA networks whose BSS shows no such element, and passes no BSS. Everything else
    // gets the non-WPA policy and no element.
    bool has_ie = !bss_get_vendor_ie(bss, WPA_OUI_TYPE).empty() || !bss_get_ie(bss, EID_RSN).empty();
    if (has_ie && (n->key_mgmt & KEY_MGMT_WPA_KINDS)) {
        // Passed in as the buffer's capacity and read later as the element's length. The failure
        // paths set it to zero so that sme_associate cannot mistake the capacity for a valid
        // element.
        s.assoc_req_ie_len = sizeof(s.assoc_req_ie);
        if (set_suites(iface, bss, n, s.assoc_req_ie, &s.assoc_req_ie_len) < 0) {
            debug_print(MSG_WARNING, "SME: Failed to set WPA key management and encryption suites");
            s.assoc_req_ie_len = 0;
            return;
        }
    } else if (n->key_mgmt & KEY_MGMT_WPA_OR_NONE) {
        s.assoc_req_ie_len = sizeof(s.assoc_req_ie);
        if (set_suites(iface, nullptr, n, s.assoc_req_ie, &s.assoc_req_ie_len) < 0) {
            debug_print(MSG_WARNING, "SME: Failed to set WPA key management and encryption suites "
                                     "(no scan results)");
            s.assoc_req_ie_len = 0;
            return;
        }
    } else {
        set_non_wpa_policy(iface, n);
        s.assoc_req_ie_len = 0;
        iface->wpa_proto = 0;
    }

    // The network's own setting applies unless it is non-zero and the AP advertises MFP; then
    // protection is raised to required. A network with the setting at zero is never raised.
    s.mfp = n->ieee80211w;
    if (n->ieee80211w && bss_advertises_mfp(bss)) {
        debug_print(MSG_DEBUG, "SME: Selected AP supports MFP: require MFP");
        s.mfp = int(mfp_mode::required);
    }
    cancel_sched_scan(iface);
    cancel_scan(iface);
    sta_msg(iface, MSG_INFO, "SME: Trying to authenticate with " MACSTR " (SSID='%s' freq=%d MHz)",
            MAC2STR(bss->bssid), ssid_printable(bss->ssid, bss->ssid_len), bss->freq);
    clear_keys(iface, bss->bssid);
    // State and current network are both set before the driver request, because sme_event_auth
    // drops a reply that arrives without either of them.
    set_state(iface, wpa_state::AUTHENTICATING);
    make_network_current(iface, n);
    s.auth_alg = auth_alg;

    const driver_ops *d = iface->driver;
    if (!d->authenticate || d->authenticate(iface->drv_priv, &p) < 0) {
        sta_msg(iface, MSG_INFO, "SME: Authentication request to the driver failed");
        req_scan(iface, 1, 0);
        return;
    }
    arm_auth_timer(iface);
}

// Handles the driver's authentication reply. The checks come before the timer is cancelled, so a
// stale reply or one from another peer leaves the running attempt and its time-out alone.
void sme_event_auth(sta_iface *iface, const driver_event_data *data) {
    network_block *n = iface->current_network;
    if (!n) {
        debug_print(MSG_DEBUG, "SME: Ignore authentication event when network is not selected");
        return;
    }
    if (iface->state != wpa_state::AUTHENTICATING) {
        debug_print(MSG_DEBUG, "SME: Ignore authentication event when not in authenticating state");
        return;
    }
    if (!data)
        return;
    const auto &a = data->auth;
    if (memcmp(a.peer, iface->pending_bssid, 6) != 0) {
        debug_print(MSG_DEBUG, "SME: Ignore authentication with unexpected peer " MACSTR,
                    MAC2STR(a.peer));
        return;
    }
    debug_print(MSG_DEBUG, "SME: Authentication response: peer=" MACSTR " auth_type=%d status_code=%d",
                MAC2STR(a.peer), a.auth_type, a.status_code);
    debug_hexdump(MSG_MSGDUMP, "SME: Authentication response IEs", {a.ies, a.ies ? a.ies_len : 0});
    eloop_cancel_timeouts(sme_auth_timer, iface, nullptr);
    if (a.status_code == STATUS_SUCCESS) {
        uint8_t peer[6];
        memcpy(peer, a.peer, 6);
        sme_associate(iface, n->mode, peer, a.auth_type);
        return;
    }
    debug_print(MSG_DEBUG, "SME: Authentication failed (status code %d)", a.status_code);
    // The auth_type of the response is the algorithm number; the recorded
    // selection is a bit set, compared as the values they are.
    if (a.status_code == STATUS_NOT_SUPPORTED_AUTH_ALG && a.auth_type != iface->sme.auth_alg &&
        n->auth_alg != AUTH_ALG_LEAP) {
        // Steps from open to shared key and from shared key to LEAP. The choice is written into
        // the network block, so it outlasts this attempt and overrides the default in
        // sme_authenticate. A block already at LEAP does not get here, which ends the chain.
        if (a.auth_type == WLAN_AUTH_OPEN) {
            n->auth_alg = AUTH_ALG_SHARED_KEY;
            debug_print(MSG_DEBUG, "SME: Trying SHARED auth");
            start_association(iface, iface->current_bss, n);
        } else if (a.auth_type == WLAN_AUTH_SHARED_KEY) {
            n->auth_alg = AUTH_ALG_LEAP;
            debug_print(MSG_DEBUG, "SME: Trying LEAP auth");
            start_association(iface, iface->current_bss, n);
        }
        return;
    }
    uint8_t pend[6];
    memcpy(pend, iface->pending_bssid, 6);
    connection_failed(iface, pend);
}

// Relies on what sme_authenticate left in iface->sme: SSID, frequency, element, MFP mode and
// previous AP. The authentication type is accepted but not used.
void sme_associate(sta_iface *iface, int mode, const uint8_t *peer, uint16_t) {
    sme_state &s = iface->sme;
    assoc_params p{};
    p.bssid = peer;
    p.ssid = s.ssid;
    p.ssid_len = s.ssid_len;
    p.freq = s.freq;
    if (s.assoc_req_ie_len) {
        p.wpa_ie = s.assoc_req_ie;
        p.wpa_ie_len = s.assoc_req_ie_len;
    }
    p.wpa_proto = iface->wpa_proto;
    p.pairwise_suite = assoc_cipher(cipher_to_assoc(iface->pairwise_cipher));
    p.group_suite = assoc_cipher(cipher_to_assoc(iface->group_cipher));
    p.key_mgmt_suite = assoc_key_mgmt(key_mgmt_to_assoc(iface->key_mgmt));
    p.mgmt_frame_protection = mfp_mode(s.mfp);
    p.mode = assoc_mode(mode);
    if (s.prev_bssid_set)
        p.prev_bssid = s.prev_bssid;
    p.uapsd = -1;

    sta_msg(iface, MSG_INFO, "Trying to associate with " MACSTR " (SSID='%s' freq=%d MHz)",
            MAC2STR(peer), ssid_printable(s.ssid, s.ssid_len), s.freq);
    // Entering ASSOCIATING also cancels the authentication timer through sme_state_changed and
    // closes the driver's port in set_state. It must precede the timer below, which does nothing
    // in another state.
    set_state(iface, wpa_state::ASSOCIATING);

    // The key code is given the same element the driver will send, before the request goes out.
    // When there is none, or it does not parse as WPA or RSN, the stored one is cleared so that an
    // element from an earlier association cannot remain.
    std::span<const uint8_t> own(s.assoc_req_ie, s.assoc_req_ie_len);
    rsn_ie_info info{};
    if (!own.empty() && parse_wpa_or_rsn_ie(own.data(), own.size(), &info) < 0) {
        debug_print(MSG_DEBUG, "SME: Could not parse own IEs?!");
        keys_set_own_ie(iface, {});
    } else if (!own.empty() && (info.proto == PROTO_RSN || info.proto == PROTO_WPA)) {
        keys_set_own_ie(iface, own);
    } else {
        keys_set_own_ie(iface, {});
    }

    const driver_ops *d = iface->driver;
    if (!d->associate || d->associate(iface->drv_priv, &p) < 0) {
        sta_msg(iface, MSG_INFO, "SME: Association request to the driver failed");
        uint8_t pend[6];
        memcpy(pend, iface->pending_bssid, 6);
        connection_failed(iface, pend);
        memset(iface->pending_bssid, 0, 6);
        return;
    }
    eloop_cancel_timeouts(sme_assoc_timer, iface, nullptr);
    eloop_add_timeout(SME_ASSOC_TIMEOUT, 0, sme_assoc_timer, iface, nullptr);
}

// The timer is cancelled explicitly because set_state calls sme_state_changed only when the state
// really changes. Missing event data is logged as status 0.
void sme_event_assoc_reject(sta_iface *iface, const driver_event_data *data) {
    debug_print(MSG_DEBUG, "SME: Association with " MACSTR " failed: status code %d",
                MAC2STR(iface->pending_bssid), data ? data->assoc_reject.status_code : 0);
    eloop_cancel_timeouts(sme_assoc_timer, iface, nullptr);
    sme_deauth(iface);
}

void sme_event_auth_timed_out(sta_iface *iface) {
    debug_print(MSG_DEBUG, "SME: Authentication timed out");
    uint8_t pend[6];
    memcpy(pend, iface->pending_bssid, 6);
    connection_failed(iface, pend);
}

// For a time-out reported by the driver. Unlike sme_assoc_timer, it sends no deauthentication; it
// records the failure and then marks the interface disassociated.
void sme_event_assoc_timed_out(sta_iface *iface) {
    debug_print(MSG_DEBUG, "SME: Association timed out");
    uint8_t pend[6];
    memcpy(pend, iface->pending_bssid, 6);
    connection_failed(iface, pend);
    mark_disassoc(iface);
}

void sme_event_disassoc(sta_iface *iface) {
    debug_print(MSG_DEBUG, "SME: Disassociation event received");
    if (iface->sme.prev_bssid_set) {
        // The kernel keeps its authentication otherwise.
        debug_print(MSG_DEBUG, "SME: Deauthenticate to clear driver state");
        if (iface->driver->deauthenticate)
            iface->driver->deauthenticate(iface->drv_priv, iface->sme.prev_bssid,
                                          REASON_DEAUTH_LEAVING);
    }
}

// Puts an attempt back after a disconnection was handled in the middle of it. sme_event_auth needs
// both the state and the pending address to accept the reply, and leaving AUTHENTICATING cancelled
// the timer, so a new full time-out starts.
void sme_disassoc_while_authenticating(sta_iface *iface, const uint8_t *prev_pending_bssid) {
    debug_print(MSG_DEBUG, "SME: Allow pending authentication to proceed after disconnection event");
    set_state(iface, wpa_state::AUTHENTICATING);
    memcpy(iface->pending_bssid, prev_pending_bssid, 6);
    arm_auth_timer(iface);
}

// Reached from set_state and clear_status on a real change, so neither has to know the SME's
// timers.
void sme_state_changed(sta_iface *iface, wpa_state, wpa_state new_state) {
    if (new_state != wpa_state::ASSOCIATING)
        eloop_cancel_timeouts(sme_assoc_timer, iface, nullptr);
    if (new_state != wpa_state::AUTHENTICATING)
        eloop_cancel_timeouts(sme_auth_timer, iface, nullptr);
}

// All three timers carry iface as their context, so none may stay registered once the interface is
// freed.
void sme_deinit(sta_iface *iface) {
    sa_query_stop(iface);
    eloop_cancel_timeouts(sme_assoc_timer, iface, nullptr);
    eloop_cancel_timeouts(sme_auth_timer, iface, nullptr);
}

bool sa_query_running(const sta_iface *iface) { return iface->sme.sa_query_count > 0; }

void sme_event_unprot_disconnect(sta_iface *iface, const uint8_t *sa, const uint8_t *,
                                 uint16_t reason) {
    // The disconnect itself is not obeyed. It counts as a hint only on a completed connection with
    // management frame protection configured, from the current AP, and with one of the two reasons
    // saying that the AP does not know this station.
    if (!(iface->drv_flags & DRV_FLAG_SME) || iface->state != wpa_state::COMPLETED ||
        !iface->current_network || !iface->current_network->ieee80211w ||
        memcmp(sa, iface->bssid, 6) != 0 ||
        (reason != REASON_CLASS2_FRAME_FROM_NONAUTH_STA &&
         reason != REASON_CLASS3_FRAME_FROM_NONASSOC_STA))
        return;
    // Further disconnects during a query must not start a second one, which would add ids and
    // timers to the first.
    if (sa_query_running(iface))
        return;
    debug_print(MSG_DEBUG, "SME: Unprotected disconnect dropped - possible AP/STA state mismatch - "
                           "trigger SA Query");
    // With the count at zero this skips the limit test and sends the first request at once.
    sa_query_timer(iface, nullptr);
}

// Accepts responses only; bodies too short for an action and an id are dropped, as are requests. A
// response from another sender or with an unknown id leaves the query and its retries running.
void sme_sa_query_rx(sta_iface *iface, const uint8_t *sa, std::span<const uint8_t> body) {
    if (!sa_query_running(iface))
        return;
    byte_reader r(body);
    auto action = r.u8();
    auto id = r.bytes(SA_QUERY_TR_ID_LEN);
    if (!action || !id || *action != SA_QUERY_RESPONSE)
        return;
    debug_print(MSG_DEBUG, "SME: Received SA Query response from " MACSTR " (trans_id %02x%02x)",
                MAC2STR(sa), (*id)[0], (*id)[1]);
    if (memcmp(sa, iface->bssid, 6) == 0) {
        const sme_state &s = iface->sme;
        // Searches every id sent in this query, so a slow answer to the first request still counts
        // after later ones have gone out. The loop must be left right after sa_query_stop, which
        // frees the array being searched.
        for (size_t i = 0; i < s.sa_query_count; i++) {
            if (memcmp(s.sa_query_trans_id + 2 * i, id->data(), SA_QUERY_TR_ID_LEN) == 0) {
                debug_print(MSG_DEBUG, "SME: Reply to pending SA Query received from " MACSTR,
                            MAC2STR(sa));
                sa_query_stop(iface);
                return;
            }
        }
    }
    debug_print(MSG_DEBUG, "SME: No matching SA Query transaction identifier found");
}
