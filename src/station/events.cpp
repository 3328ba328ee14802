// The station's driver event dispatcher: association and its information,
// disassociation and deauthentication, Michael MIC failures, interface
// appearance, and the hand-over of SME and SA Query events.
#include <cstring>

#include "crypto/crypto.h"
#include "station/keys_link.h"
#include "station/station_internal.h"

namespace {

// Compared with the first six payload bytes of a vendor element. pick_wpa_rsn checks the length
// before it compares, so the memcmp stays inside the element.
constexpr uint8_t WPA_IE_PREFIX[6] = {0x00, 0x50, 0xf2, 0x01, 0x01, 0x00};
constexpr uint8_t ACTION_WNM = 10;

// The first WPA (version 1) vendor element or RSN element of a run; nothing
// when there is none. truncated is set when an element runs past the end.
struct ie_pick {
    // The spans point into the buffer handed to pick_wpa_rsn and include the id and length bytes,
    // so they are valid just as long as that buffer. first equals whichever of wpa and rsn came
    // earlier in the run.
    std::span<const uint8_t> wpa, rsn, first;
    bool truncated;
};

// Walks the run as id, length and payload. With id 48 and length 20 at offset 0, skip(20) leaves
// the reader at offset 22 and the span covers bytes 0 to 21. The first match of a kind wins and
// later duplicates are passed over. Elements found before a truncated one are still returned.
ie_pick pick_wpa_rsn(std::span<const uint8_t> ies) {
    ie_pick p{};
    byte_reader r(ies);
    // Two bytes must be left for id and length, which is what makes the two dereferences below
    // valid. A single leftover byte ends the walk without setting truncated.
    while (r.remaining() >= 2) {
        size_t start = r.offset();
        uint8_t id = *r.u8();
        uint8_t len = *r.u8();
        if (!r.skip(len)) {
            p.truncated = true;
            break;
        }
        // The length byte leaves out the two header bytes, hence the 2. The range lies within ies
        // because the skip above succeeded.
        std::span<const uint8_t> e = ies.subspan(start, size_t(len) + 2);
        if (id == EID_VENDOR_SPECIFIC && len >= 6 && memcmp(e.data() + 2, WPA_IE_PREFIX, 6) == 0) {
            if (p.wpa.empty())
                p.wpa = e;
            if (p.first.empty())
                p.first = e;
        } else if (id == EID_RSN && len >= 2) {
            if (p.rsn.empty())
                p.rsn = e;
            if (p.first.empty())
                p.first = e;
        }
    }
    return p;
}

// Hands the driver's copy of the elements to key management: those of the association request as
// the station's own, those of the beacon as the AP's. A buffer the driver did not supply leaves
// the earlier value alone, while a supplied buffer without a matching element clears it. Reached
// both from event_assoc and from EVENT_ASSOCINFO.
void event_assoc_info(sta_iface *iface, const assoc_info_rec &ai) {
    debug_print(MSG_DEBUG, "Association info event");
    // A null pointer gives an empty span whatever its length field holds, so the walk below cannot
    // read through it.
    std::span<const uint8_t> req(ai.req_ies, ai.req_ies ? ai.req_ies_len : 0);
    std::span<const uint8_t> beacon(ai.beacon_ies, ai.beacon_ies ? ai.beacon_ies_len : 0);
    if (ai.req_ies)
        debug_hexdump(MSG_MSGDUMP, "req_ies", req);
    if (ai.resp_ies)
        debug_hexdump(MSG_MSGDUMP, "resp_ies", {ai.resp_ies, ai.resp_ies_len});
    if (ai.beacon_ies)
        debug_hexdump(MSG_MSGDUMP, "beacon_ies", beacon);
    if (ai.freq)
        debug_print(MSG_DEBUG, "freq=%u MHz", ai.freq);

    if (ai.req_ies) {
        ie_pick p = pick_wpa_rsn(req);
        if (p.truncated)
            debug_hexdump(MSG_DEBUG, "Truncated IE in assoc_info", req);
        bool stored = false;
        // When the request carries both kinds, the one that comes first in it is taken.
        if (!p.first.empty() && keys_set_own_ie(iface, p.first) == 0) {
            stored = true;
            rsn_ie_info info{};
            if (parse_wpa_or_rsn_ie(p.first.data(), p.first.size(), &info) == 0 && info.num_pmkid)
                debug_print(MSG_DEBUG, "RSN: PMKID from assoc IE %sfound from PMKSA cache", "not ");
        }
        // Reached when no element was found and also when keys_set_own_ie refused the one found;
        // the empty span keeps an element of an earlier association from staying in use.
        if (!stored)
            keys_set_own_ie(iface, {});
    }
    if (ai.beacon_ies) {
        ie_pick p = pick_wpa_rsn(beacon);
        if (p.truncated)
            debug_hexdump(MSG_DEBUG, "Truncated IE in beacon_ies", beacon);
        // Both are set even when empty. After a move from an AP with both elements to one with RSN
        // alone, the old WPA element is thereby dropped.
        keys_set_ap_wpa_ie(iface, p.wpa);
        keys_set_ap_rsn_ie(iface, p.rsn);
        // Raised here and lowered again in mark_disassoc, so it describes the present connection.
        if (!p.wpa.empty() || !p.rsn.empty())
            iface->ap_ies_from_associnfo = 1;
    }
    // Must run before assoc_freq is overwritten below. Zero stands for unknown on either side:
    // mark_disassoc resets assoc_freq, so the first association after a disconnect is no change,
    // whereas 2412 followed by 2437 without a disconnect is.
    if (iface->assoc_freq && ai.freq && iface->assoc_freq != ai.freq) {
        debug_print(MSG_DEBUG, "Operating frequency changed from %u to %u MHz", iface->assoc_freq,
                    ai.freq);
        // Called for the refresh; the returned list is not needed here and has to be freed by this
        // caller.
        scan_results_free(update_scan_results(iface, nullptr, 0));
    }
    if (ai.freq)
        iface->assoc_freq = ai.freq;
}

// Picks the network the driver associated with when the station did not
// choose it itself; false when the association is to be undone.
bool select_config(sta_iface *iface) {
    // With ap_scan 1 and a current network the choice already made stands. In the other modes the
    // lookup is repeated even when a network is current.
    if (iface->conf->ap_scan == 1 && iface->current_network)
        return true;
    debug_print(MSG_DEBUG, "Select network based on association information");
    network_block *n = find_network_for_driver(iface);
    if (!n) {
        sta_msg(iface, MSG_INFO, "No network configuration found for the current AP");
        supplicant_disassociate(iface, REASON_DEAUTH_LEAVING);
        return false;
    }
    // The lookup can return a disabled block, and the driver's choice must not override the
    // user's, so the link is dropped just as if no block had matched.
    if (n->disabled) {
        debug_print(MSG_DEBUG, "Selected network is disabled");
        supplicant_disassociate(iface, REASON_DEAUTH_LEAVING);
        return false;
    }
    debug_print(MSG_DEBUG, "Network configuration found for the current AP");
    // The security policy is set from the chosen block before that block becomes current. The
    // element set_suites writes goes to a local buffer that is dropped on return.
    if (n->key_mgmt & KEY_MGMT_WPA_OR_NONE) {
        uint8_t ie[80];
        size_t ie_len = sizeof(ie);
        set_suites(iface, nullptr, n, ie, &ie_len);
    } else {
        set_non_wpa_policy(iface, n);
    }
    make_network_current(iface, n);
    return true;
}

// Brings the station from a driver association to the start of key negotiation, or straight to
// COMPLETED when there is none to wait for. Elements are stored first, then a changed BSSID is
// taken over along with its network, then key management is told, and last comes an EAPOL frame
// that arrived too early. A null data skips just the first step.
void event_assoc(sta_iface *iface, const driver_event_data *data) {
    if (data)
        event_assoc_info(iface, data->assoc_info);
    set_state(iface, wpa_state::ASSOCIATED);
    uint8_t bssid[6] = {};
    const driver_ops *d = iface->driver;
    // Skipped when the driver cannot tell the BSSID or reports the one already stored, so
    // reassociating to the same AP keeps the network and current_bss as they are.
    if (d->get_bssid && d->get_bssid(iface->drv_priv, bssid) == 0 &&
        memcmp(bssid, iface->bssid, 6) != 0) {
        debug_print(MSG_DEBUG, "Associated to a new BSS: BSSID=" MACSTR, MAC2STR(bssid));
        random_add_randomness(bssid, 6);
        memcpy(iface->bssid, bssid, 6);
        // The address is now in bssid. event_disconnect falls back to the pending one while bssid
        // is zero, so the two have separate roles from here on.
        memset(iface->pending_bssid, 0, 6);
        notify_bssid_changed(iface);
        // Without key management there is no handshake that would install fresh keys, so those
        // modes keep what is set.
        if (iface->key_mgmt != AKM_NONE && iface->key_mgmt != AKM_WPA_NONE)
            clear_keys(iface, bssid);
        // select_config has already asked for the disassociation; returning here keeps key
        // management and the timers from being started for a link that is going away.
        if (!select_config(iface))
            return;
        // Read after select_config, which may have made another network current.
        network_block *n = iface->current_network;
        // One BSSID can have several entries with different SSIDs, so the SSID narrows the search
        // when the network has one.
        if (n)
            iface->current_bss = n->ssid ? bss_get(iface, bssid, n->ssid, n->ssid_len)
                                         : bss_get_bssid(iface, bssid);
        else
            iface->current_bss = bss_get_bssid(iface, bssid);
    }
    // Remembered apart from iface->bssid, which mark_disassoc zeroes, so the last AP is still
    // known after a disconnect.
    memcpy(iface->sme.prev_bssid, iface->bssid, 6);
    iface->sme.prev_bssid_set = 1;
    sta_msg(iface, MSG_INFO, "Associated with " MACSTR, MAC2STR(iface->bssid));
    keys_notify_assoc(iface, iface->bssid);
    // Reset before the pending frame is handled below, so that a frame processed there is not
    // wiped from the count.
    iface->eapol_received = 0;
    network_block *n = iface->current_network;
    // These modes have no EAPOL exchange with an AP to wait for, so the link is usable at once.
    // Otherwise the timer bounds the wait for authentication.
    if (iface->key_mgmt == AKM_NONE || iface->key_mgmt == AKM_WPA_NONE ||
        (n && n->mode == int(assoc_mode::ibss))) {
        cancel_auth_timeout(iface);
        set_state(iface, wpa_state::COMPLETED);
    } else {
        req_auth_timeout(iface, 10, 0);
    }
    cancel_scan(iface);
    // Here the driver runs the 4-way handshake itself and no EAPOL frames will show progress to
    // the station. The timer armed just above would otherwise expire on a working link.
    if ((iface->drv_flags & DRV_FLAG_4WAY_HANDSHAKE) && (iface->key_mgmt & KEY_MGMT_PSK_KINDS)) {
        cancel_auth_timeout(iface);
        set_state(iface, wpa_state::COMPLETED);
    }
    // The AP's first EAPOL frame and the association event reach the station by separate routes,
    // so the frame can come first. It is kept until this point, when the BSSID and the key state
    // are ready for it.
    if (iface->pending_eapol) {
        os_time now{};
        os_now(&now);
        // Age in microseconds across a second boundary: received at 10 s 950000 us and now 11 s
        // 20000 us gives 1000000 + (20000 - 950000) = 70000, which is below the 100000 limit.
        long age_us = (now.sec - iface->pending_eapol_time.sec) * 1000000 +
                      (now.usec - iface->pending_eapol_time.usec);
        wpabuf *buf = iface->pending_eapol;
        // Taken out of iface before processing, so this function alone holds the buffer and
        // releases it once below, whether or not the frame is used.
        iface->pending_eapol = nullptr;
        // An old frame, or one from another AP than the one now associated, belongs to a different
        // exchange and is dropped.
        if (age_us < 100000 && memcmp(iface->pending_eapol_src, iface->bssid, 6) == 0) {
            debug_print(MSG_DEBUG, "Process pending EAPOL frame that was received just before "
                                   "association notification");
            uint8_t src[6];
            // The handler gets a local copy, so the address it works with does not change if
            // pending_eapol_src is written again meanwhile.
            memcpy(src, iface->pending_eapol_src, 6);
            station_rx_eapol(iface, src, wpabuf_span(buf));
        }
        wpabuf_release(buf);
    }
    // Drivers with this flag take static WEP keys once association is done, so the keys are set at
    // the end. It applies to the two modes that run without WPA.
    if ((iface->key_mgmt == AKM_NONE || iface->key_mgmt == AKM_IEEE8021X_NO_WPA) &&
        iface->current_network && (iface->drv_flags & DRV_FLAG_SET_KEYS_AFTER_ASSOC_DONE))
        set_wep_keys(iface, iface->current_network);
}

// Takes the station down after a disassociation or deauthentication. The order matters: addresses
// and state are read or copied first, the failure is reported and keys are removed while bssid is
// still set, and mark_disassoc then wipes them. A reason of 0 is passed by the dispatcher when the
// event had no data.
void event_disconnect(sta_iface *iface, int reason) {
    wpa_state old_state = iface->state;
    uint8_t prev_pending[6];
    // Saved for the SME call at the end, since mark_disassoc zeroes the field before that.
    memcpy(prev_pending, iface->pending_bssid, 6);
    if (iface->key_mgmt == AKM_WPA_NONE) {
        debug_print(MSG_DEBUG, "Disconnect event - ignore in IBSS/WPA-None mode");
        return;
    }
    // The kernel reports the leaving the station asked for itself once it
    // is done; that connection is already gone and no AP is to blame.
    if (is_zero_ether_addr(iface->bssid) && is_zero_ether_addr(iface->pending_bssid) &&
        old_state < wpa_state::AUTHENTICATING) {
        debug_print(MSG_DEBUG, "Disconnect event for a connection already left - ignored");
        return;
    }
    // A wrong passphrase shows up as the AP giving up in the middle of the handshake. Other causes
    // look the same, hence the cautious wording.
    if (old_state == wpa_state::FOUR_WAY_HANDSHAKE && (iface->key_mgmt & KEY_MGMT_PSK_KINDS))
        sta_msg(iface, MSG_INFO, "WPA: 4-Way Handshake failed - pre-shared key may be incorrect");
    if (!iface->auto_reconnect_disabled || iface->key_mgmt == KEY_MGMT_WPS) {
        debug_print(MSG_DEBUG, "WPA: Auto connect enabled: try to reconnect (wps=%d)",
                    iface->key_mgmt == KEY_MGMT_WPS);
        // Below ASSOCIATING there was no connection attempt under way, so the event asks for no
        // scan of its own. The short delay is 100000 microseconds.
        if (old_state >= wpa_state::ASSOCIATING)
            req_scan(iface, 0, 100000);
    } else {
        debug_print(MSG_DEBUG, "WPA: Auto connect disabled: do not try to re-connect");
        // Together these two record that the station should stay off the air until told otherwise.
        iface->reassociate = 0;
        iface->disconnected = 1;
    }
    uint8_t b[6];
    // An attempt that failed before association has a zero bssid, so the AP being tried is named
    // instead. That way connection_failed gets the address of the AP concerned in both cases.
    memcpy(b, is_zero_ether_addr(iface->bssid) ? iface->pending_bssid : iface->bssid, 6);
    connection_failed(iface, b);
    keys_notify_disassoc(iface);
    sta_msg(iface, MSG_INFO, "CTRL-EVENT-DISCONNECTED bssid=" MACSTR " reason=%d", MAC2STR(b), reason);
    if (iface->key_mgmt != AKM_NONE && iface->key_mgmt != AKM_WPA_NONE) {
        debug_print(MSG_DEBUG, "Disconnect event - remove keys");
        iface->keys_cleared = 0;
        uint8_t addr[6];
        memcpy(addr, iface->bssid, 6);
        // A null address is passed when no BSSID was set, as there is then no peer whose keys
        // could be named.
        clear_keys(iface, is_zero_ether_addr(addr) ? nullptr : addr);
    }
    mark_disassoc(iface);
    // The state was AUTHENTICATING before mark_disassoc changed it, so old_state is tested. The
    // SME gets the address that was pending when the event arrived.
    if (old_state == wpa_state::AUTHENTICATING && (iface->drv_flags & DRV_FLAG_SME))
        sme_disassoc_while_authenticating(iface, prev_pending);
}

// Answers a second Michael failure: raises the flag, tells the driver, drops the link and arms the
// timer that undoes it. stop_countermeasures is the counterpart and does nothing once the flag is
// down.
void countermeasures_start(sta_iface *iface) {
    iface->countermeasures = 1;
    sta_msg(iface, MSG_WARNING, "TKIP countermeasures started");
    // Give the error report a moment to leave before the link goes.
    os_pause(0, 10000);
    if (iface->driver->set_countermeasures)
        iface->driver->set_countermeasures(iface->drv_priv, 1);
    supplicant_deauthenticate(iface, REASON_MICHAEL_MIC_FAILURE);
    // An earlier timer is cancelled first, so a single one is pending and the 60 seconds run from
    // the latest start.
    eloop_cancel_timeouts(stop_countermeasures, iface, nullptr);
    eloop_add_timeout(60, 0, stop_countermeasures, iface, nullptr);
}

// TKIP tolerates one failure; a second within 60 seconds starts countermeasures. With the last
// failure at 1000, one at 1060 still counts as second and one at 1061 does not.
void event_michael_mic_failure(sta_iface *iface, const driver_event_data *data) {
    sta_msg(iface, MSG_WARNING, "Michael MIC failure detected");
    int pairwise = data ? data->michael_mic_failure.unicast : 0;
    os_time now{};
    os_now(&now);
    // Zero means no failure has been recorded yet. The test must come before the time is
    // overwritten below.
    bool second = iface->last_michael_mic_error && now.sec - iface->last_michael_mic_error <= 60;
    // Sent before countermeasures start, because the report needs the link that they take down.
    keys_key_request(iface, 1, pairwise);
    if (second)
        countermeasures_start(iface);
    iface->last_michael_mic_error = now.sec;
    iface->mic_errors_seen++;
}

// Follows the configured interface as it vanishes and returns. Events for other interface names
// are ignored, and an addition counts only after a removal was seen, so a first or repeated
// addition does not set the interface up twice.
void event_interface_status(sta_iface *iface, const driver_event_data *data) {
    if (!data || strcmp(data->interface_status.ifname, iface->ifname) != 0)
        return;
    if (data->interface_status.ievent == decltype(driver_event_data::interface_status)::EVENT_INTERFACE_REMOVED) {
        debug_print(MSG_DEBUG, "Configured interface was removed");
        iface->interface_removed = 1;
        mark_disassoc(iface);
        l2_packet_deinit(iface->l2);
        iface->l2 = nullptr;
    } else if (iface->interface_removed) {
        iface->interface_removed = 0;
        debug_print(MSG_DEBUG, "Configured interface was added");
        // driver_iface_init opens new sockets and overwrites both pointers, so the old ones are
        // closed first.
        l2_packet_deinit(iface->l2);
        iface->l2 = nullptr;
        l2_packet_deinit(iface->l2_br);
        iface->l2_br = nullptr;
        if (driver_iface_init(iface) < 0)
            debug_print(MSG_INFO, "Failed to initialize the driver after interface was added");
    }
}

// Reads a WNM frame body that starts at the action byte, the category having been split off by the
// driver layer. Action 7, the BSS Transition Management Request, is reported; the station does not
// change AP because of it here.
void event_wnm(sta_iface *iface, const rx_action_rec &a) {
    std::span<const uint8_t> body(a.data, a.data ? a.len : 0);
    byte_reader r(body);
    auto action = r.u8();
    if (!action)
        return;
    debug_print(MSG_DEBUG, "WNM: RX action %u from " MACSTR, *action, MAC2STR(a.sa));
    // Six bytes are the fixed part: action 1, token 1, mode 1, timer 2, validity 1. Checking the
    // size here is what allows the unchecked dereferences below.
    if (*action != 7 || body.size() < 6)
        return;
    uint8_t token = *r.u8(), mode = *r.u8();
    uint16_t timer = *r.le16();
    uint8_t validity = *r.u8();
    debug_print(MSG_DEBUG,
                "WNM: BSS Transition Management Request: dialog_token=%u request_mode=0x%x "
                "disassoc_timer=%u validity_interval=%u",
                token, mode, timer, validity);
    // This bit announces a 12-byte BSS Termination Duration field ahead of the URL. It has to be
    // stepped over, or its first byte would be read as the URL length.
    if ((mode & 0x08) && !r.skip(12))
        return;
    if (mode & 0x10) {
        auto len = r.u8();
        // Both a missing length byte and a length beyond the end of the frame end up as nullopt,
        // so one test below covers them.
        auto url = len ? r.bytes(*len) : std::nullopt;
        if (!url) {
            debug_print(MSG_DEBUG, "WNM: Invalid BSS Transition Management Request (URL)");
            return;
        }
        // The length is a single byte, so the URL has at most 255 bytes and the terminator still
        // fits at index 255.
        char text[256];
        memcpy(text, url->data(), url->size());
        text[url->size()] = '\0';
        sta_msg(iface, MSG_INFO, "WNM: ESS Disassociation Imminent - session_info_url=%s", text);
    }
}

// A template because the disassociation and deauthentication records are separate types that share
// these field names.
template <class Info> void log_disconnect(const char *what, const char *dump, const Info &i) {
    debug_print(MSG_DEBUG, "%s", what);
    debug_print(MSG_DEBUG, " * reason %u", i.reason_code);
    if (i.addr)
        debug_print(MSG_DEBUG, " * address " MACSTR, MAC2STR(i.addr));
    debug_hexdump(MSG_DEBUG, dump, {i.ie, i.ie ? i.ie_len : 0});
}

} // namespace

// Timer callback armed by countermeasures_start. The flag check makes a late or repeated call
// harmless, and the scan at the end resumes the search for a network.
void stop_countermeasures(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    if (!iface->countermeasures)
        return;
    iface->countermeasures = 0;
    if (iface->driver->set_countermeasures)
        iface->driver->set_countermeasures(iface->drv_priv, 0);
    sta_msg(iface, MSG_INFO, "WPA: TKIP countermeasures stopped");
    req_scan(iface, 0, 0);
}

// Forgets the connection in iface without talking to the AP. Callers that still need the BSSID,
// the pending address or the old state must copy them beforehand, as event_disconnect does.
void mark_disassoc(sta_iface *iface) {
    // A disabled interface must stay in that state; overwriting it with DISCONNECTED would make
    // the dispatcher accept events again.
    if (iface->state == wpa_state::INTERFACE_DISABLED)
        return;
    set_state(iface, wpa_state::DISCONNECTED);
    zero_bssid(iface);
    memset(iface->pending_bssid, 0, 6);
    iface->current_bss = nullptr;
    iface->assoc_freq = 0;
    iface->ap_ies_from_associnfo = 0;
}

// Entry point for the drivers, installed as driver_event_handler by station_global_init. data may
// be null for a code, so the cases test it, or the handler they call does, before reading the
// member that belongs to that code.
void station_event_handler(void *ctx, driver_event code, const driver_event_data *data) {
    auto *iface = static_cast<sta_iface *>(ctx);
    if (!iface)
        return;
    int c = static_cast<int>(code);
    // Two codes still pass: ENABLED, the way out of this state, and STATUS, which reports that the
    // interface was removed or added.
    if (iface->state == wpa_state::INTERFACE_DISABLED && code != driver_event::EVENT_INTERFACE_ENABLED &&
        code != driver_event::EVENT_INTERFACE_STATUS) {
        debug_print(MSG_DEBUG, "Ignore event %d while interface is disabled", c);
        return;
    }
    debug_print(MSG_DEBUG, "Event %d received on interface %s", c, iface->ifname);
    bool sme = iface->drv_flags & DRV_FLAG_SME;
    // Codes no back-end here produces but that are known not to matter.
    if (c == 17 || c == 32)
        return;
    switch (code) {
    case driver_event::EVENT_ASSOC:
        event_assoc(iface, data);
        break;
    case driver_event::EVENT_DISASSOC:
        if (data)
            log_disconnect("Disassociation notification", "Disassociation frame IE(s)",
                           data->disassoc_info);
        else
            debug_print(MSG_DEBUG, "Disassociation notification");
        // The SME is told first, while state and BSSID are still those of the old connection;
        // event_disconnect then clears them.
        if (sme)
            sme_event_disassoc(iface);
        event_disconnect(iface, data ? data->disassoc_info.reason_code : 0);
        break;
    case driver_event::EVENT_DEAUTH:
        if (data)
            log_disconnect("Deauthentication notification", "Deauthentication frame IE(s)",
                           data->deauth_info);
        else
            debug_print(MSG_DEBUG, "Deauthentication notification");
        event_disconnect(iface, data ? data->deauth_info.reason_code : 0);
        break;
    case driver_event::EVENT_MICHAEL_MIC_FAILURE:
        event_michael_mic_failure(iface, data);
        break;
    case driver_event::EVENT_SCAN_RESULTS: {
        const scan_info_rec *info = data ? &data->scan_info : nullptr;
        // A negative result stops here, so siblings are not given results this interface could not
        // process.
        if (process_scan_results(iface, info) < 0)
            break;
        const char *radio =
            iface->driver->get_radio_name ? iface->driver->get_radio_name(iface->drv_priv) : nullptr;
        if (!radio || !radio[0])
            break;
        debug_print(MSG_DEBUG,
                    "Checking for other virtual interfaces sharing same radio (%s) in "
                    "event_scan_results",
                    radio);
        // Interfaces on one radio can share a scan. The one that got the event is skipped, as it
        // was served above, and those whose driver cannot name its radio are left out.
        for (sta_iface *o = iface->global->ifaces; o; o = o->next) {
            if (o == iface || !o->driver->get_radio_name)
                continue;
            const char *r = o->driver->get_radio_name(o->drv_priv);
            if (r && strcmp(r, radio) == 0) {
                debug_print(MSG_DEBUG, "%s: Updating scan results from sibling", o->ifname);
                process_scan_results(o, info);
            }
        }
        break;
    }
    case driver_event::EVENT_ASSOCINFO:
        if (data)
            event_assoc_info(iface, data->assoc_info);
        break;
    case driver_event::EVENT_INTERFACE_STATUS:
        event_interface_status(iface, data);
        break;
    case driver_event::EVENT_PMKID_CANDIDATE:
        if (data)
            debug_print(MSG_DEBUG, "RSN: PMKID candidate event - bssid=" MACSTR " index=%d preauth=%d",
                        MAC2STR(data->pmkid_candidate.bssid), data->pmkid_candidate.index,
                        data->pmkid_candidate.preauth);
        else
            debug_print(MSG_DEBUG, "RSN: No data in PMKID candidate event");
        break;
    case driver_event::EVENT_STKSTART:
        if (data)
            keys_stk_start(iface, data->stkstart.peer);
        break;
    case driver_event::EVENT_AUTH:
        sme_event_auth(iface, data);
        break;
    case driver_event::EVENT_ASSOC_REJECT:
        if (data && data->assoc_reject.bssid)
            sta_msg(iface, MSG_INFO, "CTRL-EVENT-ASSOC-REJECT bssid=" MACSTR " status_code=%u",
                    MAC2STR(data->assoc_reject.bssid), data->assoc_reject.status_code);
        else
            sta_msg(iface, MSG_INFO, "CTRL-EVENT-ASSOC-REJECT status_code=%u",
                    data ? data->assoc_reject.status_code : 0);
        if (sme)
            sme_event_assoc_reject(iface, data);
        break;
    case driver_event::EVENT_AUTH_TIMED_OUT:
        if (sme)
            sme_event_auth_timed_out(iface);
        break;
    case driver_event::EVENT_ASSOC_TIMED_OUT:
        if (sme)
            sme_event_assoc_timed_out(iface);
        break;
    case driver_event::EVENT_TX_STATUS:
        if (data && data->tx_status.dst)
            debug_print(MSG_DEBUG, "EVENT_TX_STATUS dst=" MACSTR " type=%d stype=%d",
                        MAC2STR(data->tx_status.dst), data->tx_status.type, data->tx_status.stype);
        break;
    case driver_event::EVENT_RX_ACTION: {
        if (!data || !data->rx_action.sa)
            break;
        const auto &a = data->rx_action;
        debug_print(MSG_DEBUG,
                    "Received Action frame: SA=" MACSTR " Category=%u DataLen=%d freq=%d MHz",
                    MAC2STR(a.sa), a.category, int(a.len), a.freq);
        // The category decides who reads the body. A null data pointer is passed on with length 0.
        if (a.category == ACTION_SA_QUERY)
            sme_sa_query_rx(iface, a.sa, {a.data, a.data ? a.len : 0});
        else if (a.category == ACTION_WNM)
            event_wnm(iface, a);
        break;
    }
    case driver_event::EVENT_EAPOL_RX:
        // The route for drivers that deliver EAPOL frames themselves; it ends in the same function
        // as the l2_packet sockets opened in driver_iface_init.
        if (data && data->eapol_rx.src && data->eapol_rx.data)
            station_rx_eapol(iface, data->eapol_rx.src,
                             {data->eapol_rx.data, data->eapol_rx.data_len});
        break;
    case driver_event::EVENT_INTERFACE_ENABLED:
        debug_print(MSG_DEBUG, "Interface was enabled");
        // An enable report for an interface that was not disabled leaves a running connection
        // alone.
        if (iface->state == wpa_state::INTERFACE_DISABLED) {
            set_state(iface, wpa_state::DISCONNECTED);
            req_scan(iface, 0, 0);
        }
        break;
    case driver_event::EVENT_INTERFACE_DISABLED:
        debug_print(MSG_DEBUG, "Interface was disabled");
        // Must come before the state change, because mark_disassoc returns at once when the state
        // is already INTERFACE_DISABLED.
        mark_disassoc(iface);
        set_state(iface, wpa_state::INTERFACE_DISABLED);
        break;
    case driver_event::EVENT_BEST_CHANNEL:
        if (!data)
            break;
        debug_print(MSG_DEBUG, "Best channel event received (%d %d %d)", data->best_chan.freq_24,
                    data->best_chan.freq_5, data->best_chan.freq_overall);
        iface->best_24_freq = data->best_chan.freq_24;
        iface->best_5_freq = data->best_chan.freq_5;
        iface->best_overall_freq = data->best_chan.freq_overall;
        break;
    case driver_event::EVENT_UNPROT_DEAUTH:
    case driver_event::EVENT_UNPROT_DISASSOC: {
        if (!data)
            break;
        // Both codes share this body, and the flag picks the record that matches the code, as the
        // other one was not filled in.
        bool deauth = code == driver_event::EVENT_UNPROT_DEAUTH;
        const uint8_t *sa = deauth ? data->unprot_deauth.sa : data->unprot_disassoc.sa;
        const uint8_t *da = deauth ? data->unprot_deauth.da : data->unprot_disassoc.da;
        uint16_t reason = deauth ? data->unprot_deauth.reason_code : data->unprot_disassoc.reason_code;
        if (!sa || !da)
            break;
        debug_print(MSG_DEBUG,
                    "Unprotected %s frame dropped: " MACSTR " -> " MACSTR " (reason code %u)",
                    deauth ? "Deauthentication" : "Disassociation", MAC2STR(sa), MAC2STR(da), reason);
        sme_event_unprot_disconnect(iface, sa, da, reason);
        break;
    }
    case driver_event::EVENT_DRIVER_GTK_REKEY:
        // The counter is taken over just when the report names the present AP; one from an earlier
        // AP would spoil replay checks on this link.
        if (data && data->driver_gtk_rekey.bssid && data->driver_gtk_rekey.replay_ctr &&
            memcmp(data->driver_gtk_rekey.bssid, iface->bssid, 6) == 0)
            keys_set_rx_replay_counter(iface, data->driver_gtk_rekey.replay_ctr);
        break;
    case driver_event::EVENT_SCHED_SCAN_STOPPED:
        sched_scan_stopped(iface);
        break;
    // Known codes that need no action, listed so that they do not reach the default case and get
    // logged as unknown.
    case driver_event::EVENT_REMAIN_ON_CHANNEL:
    case driver_event::EVENT_CANCEL_REMAIN_ON_CHANNEL:
    case driver_event::EVENT_RX_PROBE_REQ:
    case driver_event::EVENT_SIGNAL_CHANGE:
    case driver_event::EVENT_CHANNEL_LIST_CHANGED:
    case driver_event::EVENT_STATION_LOW_ACK:
    case driver_event::EVENT_IBSS_PEER_LOST:
        break;
    default:
        debug_print(MSG_INFO, "Unknown event %d", c);
        break;
    }
}
