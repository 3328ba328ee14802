// Connection state and its side effects, the EAPOL receive path, and
// finding the network the driver is associated with.
#include <cstdlib>
#include <cstring>

#include "station/hooks.h"
#include "station/keys_link.h"
#include "station/station_internal.h"

namespace {

// Keeps the connection state and what hangs on it. set_state is the main path: it opens or closes
// the driver's port, updates the AP link, stores the state and then informs the SME, while
// clear_status resets to DISCONNECTED without the port and link steps. Received EAPOL frames are
// parked, dropped or passed to the key code depending on that state. The remaining functions match
// the driver's association to a configured network and clear the interface's pointers before a
// network block is freed.
network_block wildcard_marker_block;

} // namespace

// Only the address matters: it is compared with prev_scan_ssid to tell the marker from a real
// network block.
network_block *scan_wildcard_marker() { return &wildcard_marker_block; }

// Side effects run before iface->state is stored, so functions called from here still see the old
// state; sme_state_changed runs after it and sees the new one. Setting the same state again
// repeats the side effects but does not call the SME.
void set_state(sta_iface *iface, wpa_state state) {
    wpa_state old = iface->state;
    debug_print(MSG_DEBUG, "State: %s -> %s", wpa_state_name(old), wpa_state_name(state));
    if (state != wpa_state::SCANNING)
        iface->scanning = 0;
    const driver_ops *d = iface->driver;
    // new_connection makes the announcement happen once per connection: it is cleared here and set
    // again on DISCONNECTED, ASSOCIATING or ASSOCIATED. Returning to COMPLETED without passing
    // through one of those reports nothing and leaves the port as it is.
    if (state == wpa_state::COMPLETED && iface->new_connection) {
        network_block *n = iface->current_network;
        sta_msg(iface, MSG_INFO,
                "CTRL-EVENT-CONNECTED - Connection to " MACSTR " completed %s [id=%d id_str=%s]",
                MAC2STR(iface->bssid), iface->reassociated_connection ? "(reauth)" : "(auth)",
                n ? n->id : -1, n && n->id_str ? n->id_str : "");
        // Set after the message, so the first connection is logged as "(auth)" and later ones as
        // "(reauth)" while the flag stays set.
        iface->reassociated_connection = 1;
        iface->new_connection = 0;
        if (d && d->set_operstate)
            d->set_operstate(iface->drv_priv, 1);
        if (d && d->set_supp_port)
            d->set_supp_port(iface->drv_priv, 1);
        ap_link_announce_channel(iface);
    } else if (state == wpa_state::DISCONNECTED || state == wpa_state::ASSOCIATING ||
               state == wpa_state::ASSOCIATED) {
        ap_link_down(iface);
        iface->new_connection = 1;
        if (d && d->set_operstate)
            d->set_operstate(iface->drv_priv, 0);
        if (d && d->set_supp_port)
            d->set_supp_port(iface->drv_priv, 0);
    }
    iface->state = state;
    if (state != old)
        sme_state_changed(iface, old, state);
}

void clear_status(sta_iface *iface) {
    iface->pairwise_cipher = 0;
    iface->group_cipher = 0;
    iface->mgmt_group_cipher = 0;
    iface->key_mgmt = 0;
    // A disabled interface stays disabled. Otherwise the state is written directly, and the SME is
    // told by hand so that its timers are still cancelled.
    if (iface->state != wpa_state::INTERFACE_DISABLED) {
        wpa_state old = iface->state;
        iface->state = wpa_state::DISCONNECTED;
        if (old != wpa_state::DISCONNECTED)
            sme_state_changed(iface, old, wpa_state::DISCONNECTED);
    }
}

int enabled_network_count(const sta_iface *iface) {
    int n = 0;
    if (!iface->conf)
        return 0;
    // Any non-zero value of disabled excludes the network, not just 1.
    for (const network_block *b = iface->conf->networks; b; b = b->next)
        n += b->disabled == 0;
    return n;
}

bool network_is_wired(const sta_iface *iface) {
    return iface->conf->ap_scan == 0 && (iface->drv_flags & DRV_FLAG_WIRED);
}

// Returns the first enabled network, in configuration order, that fits the SSID and BSSID the
// driver reports, or null. A driver without get_ssid counts as reporting an empty SSID, and one
// without get_bssid as reporting an all-zero address.
network_block *find_network_for_driver(sta_iface *iface) {
    const driver_ops *d = iface->driver;
    uint8_t ssid[SSID_MAX_LEN];
    int ssid_len = d->get_ssid ? d->get_ssid(iface->drv_priv, ssid) : 0;
    if (ssid_len < 0 || size_t(ssid_len) > sizeof(ssid)) {
        debug_print(MSG_WARNING, "Could not read SSID from driver");
        return nullptr;
    }
    uint8_t bssid[6] = {};
    if (d->get_bssid && d->get_bssid(iface->drv_priv, bssid) < 0) {
        debug_print(MSG_WARNING, "Could not read BSSID from driver");
        return nullptr;
    }
    bool wired = network_is_wired(iface);
    for (network_block *n = iface->conf->networks; n; n = n->next) {
        if (n->disabled)
            continue;
        // Wired links have no SSID to compare, so only the BSSID condition is left for them.
        bool ssid_ok = wired || (n->ssid && n->ssid_len == size_t(ssid_len) &&
                                 memcmp(n->ssid, ssid, size_t(ssid_len)) == 0);
        if (ssid_ok && (!n->bssid_set || memcmp(bssid, n->bssid, 6) == 0))
            return n;
        // Covers a network configured by BSSID alone, which the SSID comparison above can never
        // match.
        if (n->bssid_set && !n->ssid && memcmp(bssid, n->bssid, 6) == 0)
            return n;
    }
    return nullptr;
}

void station_rx_eapol(void *ctx, const uint8_t *src, std::span<const uint8_t> frame) {
    auto *iface = static_cast<sta_iface *>(ctx);
    debug_print(MSG_DEBUG, "RX EAPOL from " MACSTR, MAC2STR(src));
    debug_hexdump(MSG_MSGDUMP, "RX EAPOL", frame);
    // Depends on the order of wpa_state: every value below ASSOCIATED counts as not yet
    // associated.
    if (iface->state < wpa_state::ASSOCIATED) {
        // The frame may overtake the association event; keep only the newest.
        debug_print(MSG_DEBUG, "Not associated - Delay processing of received EAPOL frame");
        wpabuf_release(iface->pending_eapol);
        iface->pending_eapol = wpabuf_from_data(frame.data(), frame.size());
        // Time and source are recorded only with a stored frame; if the allocation fails,
        // pending_eapol is null and the old values mean nothing.
        if (iface->pending_eapol) {
            os_now(&iface->pending_eapol_time);
            memcpy(iface->pending_eapol_src, src, 6);
        }
        return;
    }
    if (iface->key_mgmt == AKM_NONE) {
        debug_print(MSG_DEBUG, "Ignored received EAPOL frame since no key management is "
                               "configured");
        return;
    }
    // The first frame of a connection sets the time allowed for authentication: 70 s for 802.1X
    // and WPS, 10 s for the rest, such as PSK. Later frames do not extend it here. IBSS networks
    // are left out, as is a PSK connection that the driver's own handshake has already completed.
    if (iface->eapol_received == 0 &&
        !((iface->drv_flags & DRV_FLAG_4WAY_HANDSHAKE) && (iface->key_mgmt & KEY_MGMT_PSK_KINDS) &&
          iface->state == wpa_state::COMPLETED) &&
        (!iface->current_network || iface->current_network->mode != int(assoc_mode::ibss))) {
        bool eap = (iface->key_mgmt & KEY_MGMT_8021X_KINDS) ||
                   iface->key_mgmt == AKM_IEEE8021X_NO_WPA || iface->key_mgmt == KEY_MGMT_WPS;
        req_auth_timeout(iface, eap ? 70 : 10, 0);
    }
    // Counted before the countermeasures check, so a dropped frame still uses up the "first frame"
    // case above.
    iface->eapol_received++;
    if (iface->countermeasures) {
        debug_print(MSG_INFO, "WPA: Countermeasures - dropped EAPOL packet");
        return;
    }
    memcpy(iface->last_eapol_src, src, 6);
    if (iface->driver->poll)
        iface->driver->poll(iface->drv_priv);
    if (!(iface->drv_flags & DRV_FLAG_4WAY_HANDSHAKE))
        keys_rx_eapol(iface, src, frame);
}

// A null block means every network. It only compares and resets pointers, so it has to run before
// the blocks are freed.
void forget_network_pointers(sta_iface *iface, const network_block *block) {
    auto hit = [block](const network_block *p) { return p && (!block || p == block); };
    if (hit(iface->current_network)) {
        iface->current_network = nullptr;
        iface->current_bss = nullptr;
        keys_set_config(iface, nullptr);
    }
    if (hit(iface->connect_without_scan))
        iface->connect_without_scan = nullptr;
    if (iface->prev_scan_ssid != scan_wildcard_marker() && hit(iface->prev_scan_ssid))
        iface->prev_scan_ssid = scan_wildcard_marker();
    if (hit(iface->prev_sched_ssid))
        iface->prev_sched_ssid = nullptr;
}

int station_remove_network(sta_iface *iface, int id) {
    network_block *n = network_find(iface->conf, id);
    if (!n)
        return -1;
    // Disassociation comes first, while current_network still points to a valid block.
    if (n == iface->current_network)
        supplicant_disassociate(iface, REASON_DEAUTH_LEAVING);
    // prev_scan_ssid moves back so that the rotation goes on after the
    // block that is leaving rather than starting over.
    if (iface->prev_scan_ssid == n) {
        network_block *prev = nullptr;
        for (network_block *b = iface->conf->networks; b && b != n; b = b->next)
            prev = b;
        // With networks A, B, C and the marker on B, it moves to A, so the rotation continues with
        // C. Removing A itself falls back to the wildcard marker. Either way
        // forget_network_pointers no longer finds n here and keeps the position.
        iface->prev_scan_ssid = prev ? prev : scan_wildcard_marker();
    }
    forget_network_pointers(iface, n);
    notify_network_removed(iface, n);
    return network_remove(iface->conf, id);
}
