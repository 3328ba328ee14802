// The access point's driver event handler and association notifications.
#include "ap/ap.h"

#include "ap/ap_glue.h"
#include "ap/config.h"
#include "ap_eap/ap_eap.h"
#include "ap_keys/ap_keys.h"
#include "ap_mgmt/ap_mgmt.h"
#include "common/common.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"

namespace {

// Marks "every BSS of the radio" for a broadcast BSSID.
ap_bss all_bss_marker;

// Gives the BSS that owns the address, null when none does, or the address of all_bss_marker for
// broadcast. The marker is no working BSS, so callers must compare against it before they use the
// result.
ap_bss *bss_for_address(ap_iface *iface, const uint8_t *bssid) {
    if (is_broadcast_ether_addr(bssid))
        return &all_bss_marker;
    for (size_t i = 0; i < iface->num_bss; i++)
        if (memcmp(iface->bss[i]->own_addr, bssid, 6) == 0)
            return iface->bss[i];
    return nullptr;
}

// Hands a frame to the BSS it names, or to each BSS of the radio in turn when the BSSID is
// broadcast. Frames for other networks are dropped, except beacons.
void mgmt_rx(ap_iface *iface, std::span<const uint8_t> frame, uint32_t datarate, int ssi_signal) {
    const uint8_t *bssid = frame_bssid(frame.data(), frame.size());
    if (!bssid)
        return;
    ap_bss *bss = bss_for_address(iface, bssid);
    if (!bss) {
        // Beacons of foreign BSSes still matter: neighbours and legacy protection.
        uint16_t fc = get_le16(frame.data());
        // Bits 2 and 3 hold the frame type and bits 4 to 7 the subtype. A frame control of 0x0080
        // gives type 0, management, and subtype 8, beacon. Such a beacon goes to the first BSS
        // alone, so it is handled once per radio.
        if (((fc >> 2) & 3) == 0 && ((fc >> 4) & 0xf) == 8)
            bss = iface->bss[0];
        else
            return;
    }
    rx_info fi{0, datarate, ssi_signal};
    if (bss == &all_bss_marker) {
        for (size_t i = 0; i < iface->num_bss; i++)
            handle_mgmt_frame(iface->bss[i], frame, &fi);
    } else {
        handle_mgmt_frame(bss, frame, &fi);
    }
    random_add_randomness(&fi, sizeof(fi));
}

int probe_req_rx(ap_bss *bss, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                 std::span<const uint8_t> ies) {
    random_add_randomness(sa, 6);
    if (!bss->beacon)
        return 0;
    // Hooks run in array order, and the first that returns more than zero takes the request: later
    // hooks do not see it.
    for (size_t i = 0; i < bss->beacon->num_probe_hooks; i++) {
        const probe_req_hook &h = bss->beacon->probe_hooks[i];
        if (h.cb(h.ctx, sa, da, bssid, ies) > 0)
            return 1;
    }
    return 0;
}

// Builds a raw frame from the event's separate fields, so that an action frame reported in pieces
// takes the same way through mgmt_rx as one received whole.
void route_rx_action(ap_iface *iface, const struct driver_event_data::rx_action &a) {
    if (!a.da || !a.sa || !a.bssid)
        return;
    debug_print(MSG_DEBUG, "EVENT_RX_ACTION DA=" MACSTR " SA=" MACSTR " BSSID=" MACSTR " category=%u",
                MAC2STR(a.da), MAC2STR(a.sa), MAC2STR(a.bssid), a.category);
    debug_hexdump(MSG_MSGDUMP, "Received action frame contents", {a.data, a.data ? a.len : 0});
    // 24 octets of header and the category octet make 25. A null data pointer counts as an empty
    // body whatever len says, so a len of 10 without data still gives 25. calloc leaves duration
    // and sequence control, which are not filled in below, at zero.
    size_t len = 25 + (a.data ? a.len : 0);
    malloc_ptr<uint8_t> f(static_cast<uint8_t *>(calloc(1, len)));
    if (!f)
        return;
    uint8_t *p = f.get();
    p[0] = 0xd0;
    p[1] = a.category == 8 ? 0x40 : 0x00; // SA Query frames are protected
    memcpy(p + 4, a.da, 6);
    memcpy(p + 10, a.sa, 6);
    memcpy(p + 16, a.bssid, 6);
    p[24] = a.category;
    if (a.data && a.len)
        memcpy(p + 25, a.data, a.len);
    mgmt_rx(iface, {p, len}, 0, 0);
}

// Turns the result of the element check into an 802.11 reason code. Both group cipher failures
// share 18, and a result without a code of its own becomes 13, invalid element.
unsigned disassoc_reason_for(int res) {
    switch (res) {
    case WPA_INVALID_GROUP:
    case WPA_INVALID_MGMT_GROUP_CIPHER:
        return 18;
    case WPA_INVALID_PAIRWISE:
        return 19;
    case WPA_INVALID_AKMP:
        return 20;
    default:
        return 13;
    }
}

// Visitor for corvane_new_assoc_sta: ctx holds the BSS the station has just joined and its
// address. That BSS is skipped so the new association survives, while any other BSS that still
// lists the station lets it go.
int remove_from_other(ap_iface *iface, void *ctx) {
    auto *self = static_cast<std::pair<ap_bss *, const uint8_t *> *>(ctx);
    for (size_t i = 0; i < iface->num_bss; i++) {
        ap_bss *other = iface->bss[i];
        if (other == self->first)
            continue;
        if (sta_entry *sta = station_find(other, self->second))
            station_disassociate(other, sta, 1);
    }
    return 0;
}

} // namespace

// Takes in an association the driver has already made. The entry is found or added first, then the
// element is checked, and only after that are the flags set and the keys started. A return of -1
// means the station did not get that far.
int corvane_notif_assoc(ap_bss *bss, const uint8_t *addr, const uint8_t *req_ies, size_t req_ies_len,
                        int reassoc) {
    if (!addr) {
        debug_print(MSG_DEBUG, "corvane_notif_assoc: Skip event with no address");
        return -1;
    }
    random_add_randomness(addr, 6);
    corvane_logger(bss, addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "associated");

    elem_set elems;
    parse_elements(req_ies, req_ies_len, &elems, 0);
    std::span<const uint8_t> ie;
    // The RSN or WPA element drives the key handshake; a WPS element beside
    // it must not replace it.
    if (elems.rsn_ie) {
        ie = elem_whole(elems.rsn_ie, elems.rsn_ie_len);
        debug_print(MSG_DEBUG, "STA included RSN IE in (Re)AssocReq");
    } else if (elems.wpa_ie) {
        ie = elem_whole(elems.wpa_ie, elems.wpa_ie_len);
        debug_print(MSG_DEBUG, "STA included WPA IE in (Re)AssocReq");
    } else if (elems.wps_ie) {
        debug_print(MSG_DEBUG, "STA included WPS IE in (Re)AssocReq");
    } else {
        debug_print(MSG_DEBUG, "STA did not include WPS/RSN/WPA IE in (Re)AssocReq");
    }

    sta_entry *sta = station_find(bss, addr);
    // station_add applies the MAC access lists.
    if (!sta && !(sta = station_add(bss, addr)))
        return -1;
    // These flags may be left from an earlier association. corvane_new_assoc_sta reads two of them
    // when it decides on reauthentication, so they must not carry over.
    sta->flags &= ~(STA_WPS | STA_MAYBE_WPS | STA_WPS2);

    if (bss->conf->wpa) {
        if (ie.empty()) {
            debug_print(MSG_DEBUG, "No WPA/RSN IE from STA");
            return -1;
        }
        // A station that associates again keeps the key machine it already has.
        if (!sta->wpa)
            sta->wpa = key_sm_init(bss->wpa_auth, sta->addr);
        if (!sta->wpa) {
            debug_print(MSG_ERROR, "Failed to initialize WPA state machine");
            return -1;
        }
        int res = validate_sta_ie(bss->wpa_auth, sta->wpa, ie.data(), ie.size());
        if (res != WPA_IE_OK) {
            debug_print(MSG_DEBUG, "WPA/RSN information element rejected? (res %u)", unsigned(res));
            debug_hexdump(MSG_DEBUG, "IE", ie);
            // The driver call needs sta->addr, so it comes before station_free; sta must not be
            // used after that.
            ap_drv_sta_disassoc(bss, sta->addr, int(disassoc_reason_for(res)));
            station_free(bss, sta);
            return -1;
        }
    }
    // Has to be read before the next line sets the flag, or it would be true for newcomers too.
    // This value, not the reassoc argument, tells corvane_new_assoc_sta whether the station was
    // already associated.
    bool was_assoc = sta->flags & STA_ASSOC;
    sta->flags |= STA_AUTH | STA_ASSOC;
    if (sta->wpa)
        key_sm_event(sta->wpa, key_sm_evt::assoc);
    corvane_new_assoc_sta(bss, sta, was_assoc);
    ieee8021x_notify_port_enabled(bss, sta, 1);
    (void)reassoc;
    return 0;
}

void corvane_notif_disassoc(ap_bss *bss, const uint8_t *addr) {
    if (!addr) {
        debug_print(MSG_DEBUG, "corvane_notif_disassoc: Skip event with no address");
        return;
    }
    corvane_logger(bss, addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "disassociated");
    sta_entry *sta = station_find(bss, addr);
    if (!sta) {
        debug_print(MSG_DEBUG, "Disassociation notification for unknown STA " MACSTR, MAC2STR(addr));
        return;
    }
    uint8_t a[6];
    memcpy(a, sta->addr, 6); // the entry is freed below
    sta->flags &= ~(STA_AUTH | STA_ASSOC);
    wpa_msg(bss->msg_ctx, MSG_INFO, "AP-STA-DISCONNECTED " MACSTR, MAC2STR(a));
    if (sta->wpa)
        key_sm_event(sta->wpa, key_sm_evt::disassoc);
    ieee8021x_notify_port_enabled(bss, sta, 0);
    station_free(bss, sta);
}

// Starts 802.1X and the key handshake for a station that has joined, whether through
// corvane_notif_assoc or EVENT_NEW_STA. It returns 0 even when the station is turned away.
int corvane_new_assoc_sta(ap_bss *bss, sta_entry *sta, int reassoc) {
    // While countermeasures run no station may join, so it is sent off with reason 14, MIC
    // failure, before other BSSes drop it or any key state starts.
    if (bss->wpa_auth && authenticator_countermeasures_active(bss->wpa_auth)) {
        ap_drv_sta_deauth(bss, sta->addr, 14);
        return 0;
    }
    std::pair<ap_bss *, const uint8_t *> self{bss, sta->addr};
    if (bss->iface && bss->iface->interfaces)
        visit_interfaces(bss->iface->interfaces, remove_from_other, &self);
    ieee8021x_new_station(bss, sta);
    if (reassoc) {
        // A returning station has its existing machine start over, but not with auth_alg 2 or
        // while a WPS flag is set. A first association goes through key_sm_associated instead.
        if (sta->auth_alg != 2 && !(sta->flags & (STA_WPS | STA_MAYBE_WPS)) && sta->wpa)
            key_sm_event(sta->wpa, key_sm_evt::reauth);
    } else if (sta->wpa) {
        key_sm_associated(bss->wpa_auth, sta->wpa);
    }
    return 0;
}

// ctx is the BSS the driver was bound with. Its iface and the event's data can each be null, so
// every case checks what it needs, and an event that lacks it is dropped.
void corvane_driver_event(void *ctx, driver_event code, const driver_event_data *data) {
    auto *bss = static_cast<ap_bss *>(ctx);
    if (!bss)
        return;
    ap_iface *iface = bss->iface;
    using E = driver_event;
    switch (code) {
    case E::EVENT_ASSOC:
        if (data)
            corvane_notif_assoc(bss, data->assoc_info.addr, data->assoc_info.req_ies, data->assoc_info.req_ies_len,
                                data->assoc_info.reassoc);
        break;
    case E::EVENT_DISASSOC:
        if (data)
            corvane_notif_disassoc(bss, data->disassoc_info.addr);
        break;
    case E::EVENT_DEAUTH:
        if (data)
            corvane_notif_disassoc(bss, data->deauth_info.addr);
        break;
    case E::EVENT_MICHAEL_MIC_FAILURE:
        // The 1 sets a failure reported by the driver apart from one reported through the
        // authenticator's callback, where cb_mic_failure_report passes 0.
        if (data && bss->wpa_auth)
            michael_mic_failure(bss->wpa_auth, data->michael_mic_failure.src, 1);
        break;
    case E::EVENT_SCAN_RESULTS:
        if (iface && iface->scan_cb)
            iface->scan_cb(iface);
        break;
    case E::EVENT_TX_STATUS:
        if (!data)
            break;
        if (data->tx_status.type == 0) {
            const auto &t = data->tx_status;
            const uint8_t *bssid = frame_bssid(t.data, t.data_len);
            // A management frame is routed by its BSSID. The marker is ruled out because a status
            // belongs to one BSS, and a broadcast BSSID names none.
            ap_bss *target = bssid && iface ? bss_for_address(iface, bssid) : nullptr;
            if (target && target != &all_bss_marker)
                handle_mgmt_tx_status(target, {t.data, t.data_len}, t.stype, t.ack);
        } else if (data->tx_status.type == 2) {
            const auto &t = data->tx_status;
            if (t.dst)
                station_data_tx_status(bss, t.dst, {t.data, t.data_len}, t.ack);
        }
        break;
    case E::EVENT_RX_FROM_UNKNOWN:
        if (data && iface && data->rx_from_unknown.bssid && data->rx_from_unknown.addr) {
            ap_bss *target = bss_for_address(iface, data->rx_from_unknown.bssid);
            if (target && target != &all_bss_marker)
                handle_rx_from_unassociated(target, data->rx_from_unknown.addr, data->rx_from_unknown.wds);
        }
        break;
    case E::EVENT_RX_MGMT:
        if (data && iface && data->rx_mgmt.frame)
            mgmt_rx(iface, {data->rx_mgmt.frame, data->rx_mgmt.frame_len}, data->rx_mgmt.datarate,
                    data->rx_mgmt.ssi_signal);
        break;
    case E::EVENT_RX_ACTION:
        if (data && iface)
            route_rx_action(iface, data->rx_action);
        break;
    case E::EVENT_RX_PROBE_REQ:
        if (data && data->rx_probe_req.sa && data->rx_probe_req.ie)
            probe_req_rx(bss, data->rx_probe_req.sa, data->rx_probe_req.da, data->rx_probe_req.bssid,
                         {data->rx_probe_req.ie, data->rx_probe_req.ie_len});
        break;
    case E::EVENT_NEW_STA: {
        if (!data || !data->new_sta.addr)
            break;
        const uint8_t *addr = data->new_sta.addr;
        if (station_find(bss, addr))
            break;
        debug_print(MSG_DEBUG, "Data frame from unknown STA " MACSTR " - adding a new STA", MAC2STR(addr));
        sta_entry *sta = station_add(bss, addr);
        if (sta)
            corvane_new_assoc_sta(bss, sta, 0);
        else
            debug_print(MSG_DEBUG, "Failed to add STA entry for " MACSTR, MAC2STR(addr));
        break;
    }
    case E::EVENT_EAPOL_RX: {
        if (!data || !data->eapol_rx.src)
            break;
        ap_bss *target = bss;
        // The station may belong to another BSS of the radio than the one that got the event, so
        // the first BSS that knows the sender receives the frame. For an unknown sender it stays
        // with the event's own BSS.
        for (size_t i = 0; iface && i < iface->num_bss; i++) {
            if (station_find(iface->bss[i], data->eapol_rx.src)) {
                target = iface->bss[i];
                break;
            }
        }
        ieee8021x_receive(target, data->eapol_rx.src, {data->eapol_rx.data, data->eapol_rx.data_len});
        break;
    }
    case E::EVENT_STATION_LOW_ACK: {
        if (!data)
            break;
        sta_entry *sta = station_find(bss, data->low_ack.addr);
        // Lost acknowledgements lead to a disconnect only where the configuration asks for it;
        // otherwise the event has no effect.
        if (!sta || !bss->conf->disassoc_low_ack)
            break;
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                       "disconnected due to excessive missing ACKs");
        ap_drv_sta_disassoc(bss, sta->addr, 34);
        station_disassociate(bss, sta, 34);
        break;
    }
    case E::EVENT_DRIVER_CLIENT_POLL_OK:
        if (data)
            station_poll_acked(bss, data->client_poll.addr);
        break;
    default:
        // Code 17 is ignored like the other unhandled codes, but without the debug line.
        if (static_cast<int>(code) != 17)
            debug_print(MSG_DEBUG, "Unknown event %d", static_cast<int>(code));
        break;
    }
}
