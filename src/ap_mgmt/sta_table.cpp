// Station table: entries, lookups, AIDs, the inactivity stages, local
// deauthentication/disassociation, session and SA Query timers, VLAN binding.
#include <new>

#include "ap_mgmt/mgmt_internal.h"
#include "crypto/crypto.h"

namespace {

sta_table *table(ap_bss *bss) { return bss ? bss->sta : nullptr; }

// Seconds to wait for the driver's transmit status before the fallback timer finishes the leave. A
// driver that reports none gets 0, so the timer is due at once.
unsigned cb_fallback_delay(ap_bss *bss) {
    return bss->iface && (bss->iface->drv_flags & DRV_FLAG_DEAUTH_TX_STATUS) ? 2 : 0;
}

// Cancels before adding, so a station has one pending timer per handler and the latest delay
// counts.
void rearm(eloop_timeout_handler h, ap_bss *bss, sta_entry *sta, unsigned secs, unsigned usecs = 0) {
    eloop_cancel_timeouts(h, bss, sta);
    mgmt_add_timeout(bss->iface, secs, usecs, h, bss, sta);
}

// Walks the links rather than the entries, so removing the first of a chain needs no special case.
// An entry that is not found is logged and the chain left as it was.
void hash_remove(sta_table *t, sta_entry *sta) {
    sta_entry **pp = &t->hash[sta->addr[5]];
    while (*pp && *pp != sta)
        pp = &(*pp)->hnext;
    if (!*pp) {
        debug_print(MSG_DEBUG, "AP: could not remove STA " MACSTR " from hash table", MAC2STR(sta->addr));
        return;
    }
    *pp = sta->hnext;
}

void list_remove(sta_table *t, sta_entry *sta) {
    sta_entry **pp = &t->list;
    while (*pp && *pp != sta)
        pp = &(*pp)->next;
    if (!*pp) {
        debug_print(MSG_DEBUG, "Could not remove STA " MACSTR " from list.", MAC2STR(sta->addr));
        return;
    }
    *pp = sta->next;
}

// AIDs start at 1 while bits start at 0: AID 33 gives word 1, bit 0. AID 0 means none was assigned
// and is skipped, which also keeps the subtraction from going below zero.
void aid_release(sta_table *t, sta_entry *sta) {
    if (sta->aid == 0 || sta->aid > STA_AID_MAX)
        return;
    unsigned i = (sta->aid - 1) / 32, j = (sta->aid - 1) % 32;
    t->aid_bitmap[i] &= ~(1u << j);
}

// Undoes the station's contribution to the radio's counters.
void uncount(ap_bss *bss, sta_entry *sta) {
    ap_iface *iface = bss->iface;
    hw_select *hw = iface ? iface->hw : nullptr;
    if (!hw)
        return;
    bool set_beacon = false;
    if (sta->nonerp_counted) {
        sta->nonerp_counted = 0;
        if (--hw->num_sta_non_erp == 0)
            set_beacon = true;
    }
    if (sta->no_short_slot_counted) {
        sta->no_short_slot_counted = 0;
        if (--hw->num_sta_no_short_slot_time == 0 && hw_is_g(iface))
            set_beacon = true;
    }
    if (sta->no_short_preamble_counted) {
        sta->no_short_preamble_counted = 0;
        if (--hw->num_sta_no_short_preamble == 0 && hw_is_g(iface))
            set_beacon = true;
    }
    // Only counters this station was counted in go down.
    if (sta->no_ht_gf_counted) {
        sta->no_ht_gf_counted = 0;
        hw->num_sta_ht_no_gf--;
    }
    if (sta->no_ht_counted) {
        sta->no_ht_counted = 0;
        hw->num_sta_no_ht--;
    }
    if (sta->ht_20mhz_counted) {
        sta->ht_20mhz_counted = 0;
        hw->num_sta_ht_20mhz--;
    }
    // The HT update comes first in the condition so that it runs even when set_beacon is already
    // true.
    if (ht_operation_update(iface) > 0 || set_beacon)
        update_beacons(iface);
}

// Drops the station's user of the dynamic VLAN it is bound to.
void release_vlan(ap_bss *bss, sta_entry *sta) {
    if (sta->bound_vlan_id > 0 && peers(bss).vlan_remove_dynamic)
        peers(bss).vlan_remove_dynamic(bss, sta->bound_vlan_id);
    sta->bound_vlan_id = 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Peer helpers
// ---------------------------------------------------------------------------

void sta_key_event(ap_bss *bss, sta_entry *sta, int event) {
    // The peer hooks are optional. Here and in the helpers below, a station without the matching
    // state machine or a build without the hook makes the call do nothing.
    if (sta->wpa && peers(bss).key_sm_event)
        peers(bss).key_sm_event(sta->wpa, event);
}

void sta_mlme_deauth(ap_bss *bss, sta_entry *sta, uint16_t reason) {
    if (sta->wpa && peers(bss).mlme_deauthenticate)
        peers(bss).mlme_deauthenticate(bss->wpa_auth, sta->wpa, reason);
}

void sta_mlme_disassoc(ap_bss *bss, sta_entry *sta, uint16_t reason) {
    if (sta->wpa && peers(bss).mlme_disassociate)
        peers(bss).mlme_disassociate(bss->wpa_auth, sta->wpa, reason);
}

void sta_port_enabled(ap_bss *bss, sta_entry *sta, int enabled) {
    if (sta->eapol && peers(bss).ieee8021x_notify_port_enabled)
        peers(bss).ieee8021x_notify_port_enabled(bss, sta, enabled);
}

void sta_free_eapol(ap_bss *bss, sta_entry *sta) {
    if (sta->eapol && peers(bss).ieee8021x_free_station)
        peers(bss).ieee8021x_free_station(bss, sta);
}

// Maps each flag by name, as the station flags and the driver flags are separate sets of bits.
uint32_t station_driver_flags(const sta_entry *sta) {
    uint32_t f = 0;
    if (sta->flags & STA_AUTHORIZED)
        f |= DRV_STA_AUTHORIZED;
    if (sta->flags & STA_WMM)
        f |= DRV_STA_WMM;
    if (sta->flags & STA_SHORT_PREAMBLE)
        f |= DRV_STA_SHORT_PREAMBLE;
    if (sta->flags & STA_MFP)
        f |= DRV_STA_MFP;
    return f;
}

const char *sta_timeout_name(sta_timeout t) {
    switch (t) {
    case sta_timeout::nullfunc_poll:
        return "NULLFUNC POLL";
    case sta_timeout::disassoc:
        return "DISASSOC";
    // Covers remove_pending as well as deauth.
    default:
        return "DEAUTH";
    }
}


// ---------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------

int sta_table_init(ap_bss *bss) {
    // Repeated calls keep the existing table, which lets station_add call this for each new
    // station.
    if (bss->sta)
        return 0;
    bss->sta = new (std::nothrow) sta_table{};
    return bss->sta ? 0 : -1;
}

void sta_table_deinit(ap_bss *bss) {
    if (!bss || !bss->sta)
        return;
    // Has to run while bss->sta is still set, because station_free finds the table through it.
    station_free_all(bss);
    delete bss->sta;
    bss->sta = nullptr;
}

int station_count(const ap_bss *bss) { return bss && bss->sta ? bss->sta->num_sta : 0; }

sta_entry *station_find(ap_bss *bss, const uint8_t *addr) {
    sta_table *t = table(bss);
    if (!t || !addr)
        return nullptr;
    for (sta_entry *s = t->hash[addr[5]]; s; s = s->hnext)
        if (memcmp(s->addr, addr, 6) == 0)
            return s;
    return nullptr;
}

// Stops at the first callback that returns nonzero and then returns 1. The next link is read after
// the callback, so the callback must not free the station it was given.
int station_for_each(ap_bss *bss, int (*cb)(ap_bss *, sta_entry *, void *), void *ctx) {
    sta_table *t = table(bss);
    if (!t)
        return 0;
    for (sta_entry *s = t->list; s; s = s->next)
        if (cb(bss, s, ctx))
            return 1;
    return 0;
}

// Returns the existing entry if there is one, otherwise a new one, or null when the address is
// refused, the table is full or memory runs out. The caller cannot tell a found entry from a new
// one.
sta_entry *station_add(ap_bss *bss, const uint8_t *addr) {
    // Driver events and control commands carry addresses a peer chose (a
    // spoofed EAPOL source, a DHCP client address); no station has a group
    // or zero address.
    if (!addr)
        return nullptr;
    if (is_multicast_ether_addr(addr) || is_zero_ether_addr(addr)) {
        debug_print(MSG_DEBUG, "Refusing a station entry for address " MACSTR, MAC2STR(addr));
        return nullptr;
    }
    // Known stations are returned before the access list and the limit are checked, so those bind
    // new entries only.
    if (sta_entry *s = station_find(bss, addr))
        return s;
    debug_print(MSG_DEBUG, "  New STA");
    if (sta_table_init(bss) < 0) {
        debug_print(MSG_ERROR, "malloc failed");
        return nullptr;
    }
    sta_table *t = bss->sta;
    // Every path that creates an entry (frames, driver events, control
    // commands) is subject to the MAC access lists.
    if (bss->conf && !mac_access_allowed(bss->conf, addr, nullptr)) {
        debug_print(MSG_DEBUG, "Station " MACSTR " not allowed by the MAC access list", MAC2STR(addr));
        return nullptr;
    }
    // With a maximum of 2 and two stations present, a third is refused.
    int max = bss->conf ? bss->conf->max_num_sta : STA_AID_MAX;
    if (t->num_sta >= max) {
        debug_print(MSG_DEBUG, "no more room for new STAs (%d/%d)", t->num_sta, max);
        return nullptr;
    }
    auto *sta = new (std::nothrow) sta_entry{};
    if (!sta) {
        debug_print(MSG_ERROR, "malloc failed");
        return nullptr;
    }
    // The inactivity timer starts with the entry, so a station that never gets further is still
    // worked through the stages of station_timer. A negative limit counts as 0 to keep the
    // unsigned conversion from making it huge.
    int inact = bss->conf ? bss->conf->ap_max_inactivity : 300;
    mgmt_add_timeout(bss->iface, unsigned(inact < 0 ? 0 : inact), 0, station_timer, bss, sta);
    memcpy(sta->addr, addr, 6);
    sta->next = t->list;
    t->list = sta;
    sta->hnext = t->hash[addr[5]];
    t->hash[addr[5]] = sta;
    t->num_sta++;

    // A station is served by one BSS of the radio at a time.
    ap_iface *iface = bss->iface;
    // The old BSS sends a deauthentication and marks its entry for removal; that entry stays in
    // its table until its own station_timer frees it.
    for (size_t i = 0; iface && i < iface->num_bss; i++) {
        ap_bss *other = iface->bss[i];
        if (!other || other == bss)
            continue;
        if (sta_entry *o = station_find(other, addr))
            station_disconnect(other, o, addr, REASON_PREV_AUTH_NOT_VALID);
    }
    return sta;
}

// Ends the entry's life: afterwards neither sta nor sta->addr may be used. The order matters, as
// the driver calls, the hooks and the VLAN release still read the entry, so delete comes last.
void station_free(ap_bss *bss, sta_entry *sta) {
    sta_table *t = table(bss);
    if (!t || !sta)
        return;
    // First, so the authorized callback hears of the loss while the entry is still complete and in
    // the table.
    station_set_authorized(bss, sta, 0);
    if (sta->flags & STA_WDS)
        ap_drv_set_wds_sta(bss, sta->addr, sta->aid, 0);
    // A station marked as pre-authenticating is not removed from the driver.
    if (!(sta->flags & STA_PREAUTH))
        ap_drv_sta_remove(bss, sta->addr);
    hash_remove(t, sta);
    list_remove(t, sta);
    aid_release(t, sta);
    t->num_sta--;
    uncount(bss, sta);

    // All five handlers carry sta as their context. One left pending would run on freed memory, so
    // a new station timer has to be cancelled here too.
    eloop_cancel_timeouts(station_timer, bss, sta);
    eloop_cancel_timeouts(station_session_timer, bss, sta);
    eloop_cancel_timeouts(station_deauth_cb_timer, bss, sta);
    eloop_cancel_timeouts(station_disassoc_cb_timer, bss, sta);
    eloop_cancel_timeouts(station_sa_query_timer, bss, sta);

    sta_free_eapol(bss, sta);
    if (sta->wpa && peers(bss).key_sm_deinit)
        peers(bss).key_sm_deinit(sta->wpa);
    sta->wpa = nullptr;
    if (sta->preauth_iface && peers(bss).preauth_free_station)
        peers(bss).preauth_free_station(bss, sta);
    // After the driver dropped the station: the last user's release removes the interface.
    release_vlan(bss, sta);
    wpabuf_release(sta->last_assoc_req);
    wpabuf_release(sta->assoc_params);
    delete sta;
}

void station_free_all(ap_bss *bss) {
    sta_table *t = table(bss);
    if (!t)
        return;
    // station_free unlinks the head, so the list is read afresh on each turn instead of following
    // a next pointer from a freed entry.
    while (sta_entry *sta = t->list) {
        // The key machine has to hear of the deauthentication before station_free shuts it down.
        if (sta->flags & STA_AUTH)
            sta_mlme_deauth(bss, sta, REASON_UNSPECIFIED);
        debug_print(MSG_DEBUG, "Removing station " MACSTR, MAC2STR(sta->addr));
        station_free(bss, sta);
    }
}

// Returns 0 with sta->aid set, or -1 when there is no table or no free AID. A station that already
// has an AID keeps it.
int station_get_aid(ap_bss *bss, sta_entry *sta) {
    sta_table *t = table(bss);
    if (!t)
        return -1;
    if (sta->aid > 0) {
        debug_print(MSG_DEBUG, "  old AID %d", sta->aid);
        return 0;
    }
    for (unsigned i = 0; i < STA_AID_WORDS; i++) {
        if (t->aid_bitmap[i] == 0xffffffffu)
            continue;
        // Takes the lowest clear bit; the full-word check above ensures there is one. With word 0
        // full and bits 0 and 1 taken in word 1, j is 2 and the AID is 32 + 2 + 1 = 35.
        unsigned j = 0;
        while (t->aid_bitmap[i] & (1u << j))
            j++;
        unsigned aid = i * 32 + j + 1;
        // The last word can have bits beyond the highest AID. The search runs upwards, so reaching
        // one means that the valid ones are all taken.
        if (aid > unsigned(STA_AID_MAX))
            return -1;
        t->aid_bitmap[i] |= 1u << j;
        sta->aid = uint16_t(aid);
        debug_print(MSG_DEBUG, "  new AID %d", sta->aid);
        return 0;
    }
    return -1;
}

void station_set_authorized(ap_bss *bss, sta_entry *sta, int authorized) {
    bool on = authorized != 0;
    // Repeating the current state ends here, so the callback runs once per real change and callers
    // may clear authorization without checking it first.
    if (bool(sta->flags & STA_AUTHORIZED) == on)
        return;
    if (on)
        sta->flags |= STA_AUTHORIZED;
    else
        sta->flags &= ~STA_AUTHORIZED;
    sta_table *t = table(bss);
    if (t && t->authorized_cb)
        t->authorized_cb(t->authorized_ctx, sta->addr, on);
}

// ---------------------------------------------------------------------------
// Inactivity stages
// ---------------------------------------------------------------------------

void station_timer(void *eloop_ctx, void *user_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<sta_entry *>(user_ctx);
    int max_inact = bss->conf ? bss->conf->ap_max_inactivity : 300;

    // Set by station_deauthenticate and station_disconnect: the leave was handled there and only
    // the entry is left to free.
    if (sta->timeout_next == sta_timeout::remove_pending) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                       "deauthenticated due to local deauth request");
        station_free(bss, sta);
        return;
    }

    // Stays -1 unless the station proves to be alive; 0 or more means wait that many seconds and
    // take no action now.
    long next = -1;
    if ((sta->flags & STA_ASSOC) &&
        (sta->timeout_next == sta_timeout::nullfunc_poll || sta->timeout_next == sta_timeout::disassoc)) {
        // Asked at both the poll and the disassociation stage, so traffic after an unanswered poll
        // still saves the station. When the driver has no answer (-1), next stays unset and the
        // poll decides.
        int inactive = ap_drv_get_inact_sec(bss, sta->addr);
        if (inactive == -1) {
            wpa_msg(bss->msg_ctx, MSG_DEBUG,
                    "Check inactivity: Could not get station info rom kernel driver for " MACSTR,
                    MAC2STR(sta->addr));
        } else if (inactive < max_inact) {
            wpa_msg(bss->msg_ctx, MSG_DEBUG, "Station " MACSTR " has been active %is ago", MAC2STR(sta->addr),
                    inactive);
            // Waits just for the rest of the allowance: with a limit of 300 and 120 seconds idle,
            // the next check comes in 180.
            sta->timeout_next = sta_timeout::nullfunc_poll;
            next = long(max_inact) - inactive;
        } else {
            wpa_msg(bss->msg_ctx, MSG_DEBUG, "Station " MACSTR " has been inactive too long: %d sec, max allowed: %d",
                    MAC2STR(sta->addr), inactive, max_inact);
        }
    }

    // The poll stage set STA_PENDING_POLL. If it is gone by now, station_poll_acked or
    // station_data_tx_status saw an acknowledgement, and the station gets a full new period.
    if ((sta->flags & STA_ASSOC) && sta->timeout_next == sta_timeout::disassoc &&
        !(sta->flags & STA_PENDING_POLL)) {
        wpa_msg(bss->msg_ctx, MSG_DEBUG, "Station " MACSTR " has ACKed data poll", MAC2STR(sta->addr));
        sta->timeout_next = sta_timeout::nullfunc_poll;
        next = max_inact;
    }

    if (next >= 0) {
        mgmt_add_timeout(bss->iface, unsigned(next), 0, station_timer, bss, sta);
        return;
    }

    if (sta->timeout_next == sta_timeout::nullfunc_poll && (sta->flags & STA_ASSOC)) {
        debug_print(MSG_DEBUG, "  Polling STA");
        // Marked before the poll is sent, so that a status arriving for it finds the flag set.
        sta->flags |= STA_PENDING_POLL;
        ap_drv_poll_client(bss, sta->addr, (sta->flags & STA_WMM) ? 1 : 0);
    } else {
        bool deauth = sta->timeout_next == sta_timeout::deauth;
        debug_print(MSG_DEBUG, "Sending %s info to STA " MACSTR, deauth ? "deauthentication" : "disassociation",
                    MAC2STR(sta->addr));
        // The frame goes out before the switch below changes the stage or frees the entry.
        if (deauth)
            ap_drv_sta_deauth(bss, sta->addr, REASON_PREV_AUTH_NOT_VALID);
        else
            ap_drv_sta_disassoc(bss, sta->addr, REASON_DISASSOC_DUE_TO_INACTIVITY);
    }

    switch (sta->timeout_next) {
    case sta_timeout::nullfunc_poll:
        // The station has AP_DISASSOC_DELAY seconds to acknowledge the poll before the next run
        // disassociates it.
        sta->timeout_next = sta_timeout::disassoc;
        mgmt_add_timeout(bss->iface, AP_DISASSOC_DELAY, 0, station_timer, bss, sta);
        break;
    case sta_timeout::disassoc:
        // The association ends but the entry stays for one more delay, after which the deauth
        // stage frees it.
        sta->flags &= ~STA_ASSOC;
        sta_port_enabled(bss, sta, 0);
        sta_free_eapol(bss, sta);
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "disassociated due to inactivity");
        sta->timeout_next = sta_timeout::deauth;
        mgmt_add_timeout(bss->iface, AP_DISASSOC_DELAY, 0, station_timer, bss, sta);
        sta_mlme_disassoc(bss, sta, REASON_DISASSOC_DUE_TO_INACTIVITY);
        break;
    // The deauth stage. remove_pending never reaches this label, as it returned at the top.
    default: {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "deauthenticated due to inactivity");
        sta_mlme_deauth(bss, sta, REASON_PREV_AUTH_NOT_VALID);
        uint8_t addr[6];
        memcpy(addr, sta->addr, 6);
        wpa_msg(bss->msg_ctx, MSG_INFO, "AP-STA-DISCONNECTED " MACSTR, MAC2STR(addr));
        station_free(bss, sta);
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Local deauthentication, disassociation and disconnect
// ---------------------------------------------------------------------------

namespace {
// A connected station sent away by the access point is reported to the
// monitors that heard it connect; the removal that follows later is silent.
void report_disconnected(ap_bss *bss, sta_entry *sta) {
    // Needs both flags still set, so callers report before they clear either one. A station that
    // never finished connecting gives no message.
    if ((sta->flags & (STA_ASSOC | STA_AUTHORIZED)) == (STA_ASSOC | STA_AUTHORIZED))
        wpa_msg(bss->msg_ctx, MSG_INFO, "AP-STA-DISCONNECTED " MACSTR, MAC2STR(sta->addr));
}
} // namespace

// Sends no frame itself. It updates the state and starts two timers: station_timer, which later
// frees the entry, and the fallback that runs leave_done if station_deauth_done has not been
// called before.
void station_deauthenticate(ap_bss *bss, sta_entry *sta, uint16_t reason) {
    debug_print(MSG_DEBUG, "%s: deauthenticate STA " MACSTR, bss->conf ? bss->conf->iface : "",
                MAC2STR(sta->addr));
    report_disconnected(bss, sta);
    sta->flags &= ~(STA_AUTH | STA_ASSOC);
    station_set_authorized(bss, sta, 0);
    sta->timeout_next = sta_timeout::remove_pending;
    rearm(station_timer, bss, sta, AP_MAX_INACTIVITY_AFTER_DEAUTH);
    sta_free_eapol(bss, sta);
    // Kept for leave_done, which passes it to the key machine once the frame is done with.
    sta->deauth_reason = reason;
    sta->flags |= STA_DEAUTH_CB_PENDING;
    rearm(station_deauth_cb_timer, bss, sta, cb_fallback_delay(bss));
}

// Works like station_deauthenticate, but STA_AUTH stays and the next stage is deauth instead of
// remove_pending: unless something changes the stage, station_timer will still send a
// deauthentication before freeing the entry.
void station_disassociate(ap_bss *bss, sta_entry *sta, uint16_t reason) {
    debug_print(MSG_DEBUG, "%s: disassociate STA " MACSTR, bss->conf ? bss->conf->iface : "",
                MAC2STR(sta->addr));
    report_disconnected(bss, sta);
    sta->flags &= ~STA_ASSOC;
    station_set_authorized(bss, sta, 0);
    sta->timeout_next = sta_timeout::deauth;
    rearm(station_timer, bss, sta, AP_MAX_INACTIVITY_AFTER_DISASSOC);
    sta_free_eapol(bss, sta);
    sta->disassoc_reason = reason;
    sta->flags |= STA_DISASSOC_CB_PENDING;
    rearm(station_disassoc_cb_timer, bss, sta, cb_fallback_delay(bss));
}

// Unlike station_deauthenticate, this sends the frame too. Either sta or addr may be null: an
// address without an entry still gets the frame, and an entry without an address is only taken
// through the local steps.
void station_disconnect(ap_bss *bss, sta_entry *sta, const uint8_t *addr, uint16_t reason) {
    if (!sta && addr)
        sta = station_find(bss, addr);
    if (addr)
        ap_drv_sta_deauth(bss, addr, reason);
    if (!sta)
        return;
    // Has to come before station_set_authorized, which clears one of the two flags it tests.
    report_disconnected(bss, sta);
    station_set_authorized(bss, sta, 0);
    sta->flags &= ~(STA_AUTH | STA_ASSOC);
    rearm(station_timer, bss, sta, AP_MAX_INACTIVITY_AFTER_DEAUTH);
    sta->timeout_next = sta_timeout::remove_pending;
    sta->deauth_reason = reason;
    sta->flags |= STA_DEAUTH_CB_PENDING;
    rearm(station_deauth_cb_timer, bss, sta, cb_fallback_delay(bss));
}

namespace {

// A deauthentication or disassociation is done once its frame went out or
// the fallback timer ran: the port closes, the kernel forgets the station
// and the key machine hears of it. A test frame left nothing pending.
void leave_done(ap_bss *bss, sta_entry *sta, bool deauth) {
    const uint32_t pending = deauth ? STA_DEAUTH_CB_PENDING : STA_DISASSOC_CB_PENDING;
    // The transmit status and the fallback timer can both lead here. The first one clears the flag
    // and the timer, and the second finds nothing pending and returns.
    if (!(sta->flags & pending)) {
        debug_print(MSG_DEBUG, "Ignore %s cb for test frame", deauth ? "deauth" : "disassoc");
        return;
    }
    sta->flags &= ~pending;
    eloop_cancel_timeouts(deauth ? station_deauth_cb_timer : station_disassoc_cb_timer, bss, sta);
    sta_port_enabled(bss, sta, 0);
    debug_print(MSG_DEBUG, "Removing STA " MACSTR " from kernel driver", MAC2STR(sta->addr));
    // A failed removal is at most logged; the key machine is told in either case.
    if (ap_drv_sta_remove(bss, sta->addr) < 0 && (sta->flags & STA_ASSOC))
        debug_print(MSG_DEBUG, "Could not remove station " MACSTR " from kernel driver.", MAC2STR(sta->addr));
    if (deauth)
        sta_mlme_deauth(bss, sta, sta->deauth_reason);
    else
        sta_mlme_disassoc(bss, sta, sta->disassoc_reason);
}

} // namespace

void station_deauth_done(ap_bss *bss, sta_entry *sta) { leave_done(bss, sta, true); }

void station_disassoc_done(ap_bss *bss, sta_entry *sta) { leave_done(bss, sta, false); }

void station_deauth_cb_timer(void *eloop_ctx, void *user_ctx) {
    station_deauth_done(static_cast<ap_bss *>(eloop_ctx), static_cast<sta_entry *>(user_ctx));
}

void station_disassoc_cb_timer(void *eloop_ctx, void *user_ctx) {
    station_disassoc_done(static_cast<ap_bss *>(eloop_ctx), static_cast<sta_entry *>(user_ctx));
}

// ---------------------------------------------------------------------------
// Session timer
// ---------------------------------------------------------------------------

void station_set_session_timeout(ap_bss *bss, sta_entry *sta, unsigned seconds) {
    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "setting session timeout to %d seconds",
                   int(seconds));
    // Replaces a session timer already running, so the new time counts from now.
    rearm(station_session_timer, bss, sta, seconds);
}

void station_clear_session_timeout(ap_bss *bss, sta_entry *sta) {
    eloop_cancel_timeouts(station_session_timer, bss, sta);
}

void station_session_timer(void *eloop_ctx, void *user_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<sta_entry *>(user_ctx);
    // A station no longer authenticated has no session to end; its entry is left to station_timer.
    if (!(sta->flags & STA_AUTH))
        return;
    sta_mlme_deauth(bss, sta, REASON_PREV_AUTH_NOT_VALID);
    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "deauthenticated due to session timeout");
    // The address is copied because station_free deletes the entry it lives in, and the
    // deauthentication below still needs it.
    uint8_t addr[6];
    memcpy(addr, sta->addr, 6);
    station_free(bss, sta);
    ap_drv_sta_deauth(bss, addr, REASON_PREV_AUTH_NOT_VALID);
}

// ---------------------------------------------------------------------------
// VLAN binding
// ---------------------------------------------------------------------------

int station_bind_vlan(ap_bss *bss, sta_entry *sta, int old_vlan_id) {
    if (sta->vlan_id == old_vlan_id)
        return 0;

    ap_bss_config *conf = bss->conf;
    char ifname[IFNAME_SIZE + 1] = {};
    // The BSS's own interface is the default, used when the station has no VLAN.
    if (conf)
        os_copy_string(ifname, conf->iface, sizeof(ifname));
    vlan_entry *vlan = nullptr;
    // With dynamic VLANs off, a requested VLAN is dropped rather than refused, so the failure
    // check further down cannot trigger.
    if (!conf || !conf->dynamic_vlan) {
        sta->vlan_id = 0;
    } else if (sta->vlan_id > 0) {
        // An interface configured for this VLAN wins over the wildcard.
        for (vlan_entry *v = conf->vlan; v; v = v->next) {
            if (v->vlan_id == sta->vlan_id) {
                vlan = v;
                break;
            }
            // Remembers the first wildcard but keeps searching. For VLAN 7 and a list of wildcard,
            // 5, 7, the wildcard is noted first and then replaced by 7.
            if (v->vlan_id == AP_VLAN_ID_WILDCARD && !vlan)
                vlan = v;
        }
        if (vlan)
            os_copy_string(ifname, vlan->ifname, sizeof(ifname));
    }

    if (sta->vlan_id > 0 && !vlan) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "could not find VLAN for binding station to (vlan_id=%d)", sta->vlan_id);
        return -1;
    }
    // The new VLAN's user is taken before the old one is released, so a
    // station bound again to the same dynamic VLAN keeps its interface.
    bool holds_dynamic = false;
    if (vlan && vlan->vlan_id == AP_VLAN_ID_WILDCARD) {
        if (!peers(bss).vlan_add_dynamic || peers(bss).vlan_add_dynamic(bss, sta->vlan_id, ifname) < 0) {
            corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                           "could not add dynamic VLAN interface for vlan_id=%d", sta->vlan_id);
            return -1;
        }
        // From here the user must be recorded in bound_vlan_id, or release_vlan could not give it
        // back.
        holds_dynamic = true;
        // Failing to set up encryption is logged but does not stop the binding.
        if (peers(bss).vlan_setup_encryption && peers(bss).vlan_setup_encryption(bss, ifname, 1) < 0)
            corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                           "could not configure encryption for dynamic VLAN interface for vlan_id=%d",
                           sta->vlan_id);
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "added new dynamic VLAN interface '%s'", ifname);
    } else if (vlan) {
        // Only interfaces made from the wildcard count users; a fixed one
        // lives as long as the BSS whoever uses it.
        if (vlan->users > 0) {
            vlan->users++;
            holds_dynamic = true;
            corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                           "updated existing dynamic VLAN interface '%s'", ifname);
        }
        if (peers(bss).vlan_setup_encryption && peers(bss).vlan_setup_encryption(bss, ifname, 0) < 0)
            corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                           "could not configure encryption for VLAN interface for vlan_id=%d", sta->vlan_id);
    }
    // Still works on the old bound_vlan_id; the new one is stored right after. A station moving
    // from dynamic VLAN 5 to a fixed interface ends with 0, so nothing is released for it later.
    release_vlan(bss, sta);
    if (holds_dynamic)
        sta->bound_vlan_id = sta->vlan_id;

    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "binding station to interface '%s'",
                   ifname);
    if (sta->wpa && peers(bss).key_sm_set_vlan && peers(bss).key_sm_set_vlan(sta->wpa, sta->vlan_id) < 0)
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "Failed to update VLAN-ID for WPA");
    // This result alone is returned from here on. If the driver refuses, bound_vlan_id stays set
    // and station_free gives the user back.
    int ret = ap_drv_set_sta_vlan(bss, ifname, sta->addr, sta->vlan_id);
    if (ret < 0)
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "could not bind the STA entry to vlan_id=%d", sta->vlan_id);
    return ret;
}

// ---------------------------------------------------------------------------
// SA Query procedure
// ---------------------------------------------------------------------------

int station_sa_query_check_timeout(ap_bss *bss, sta_entry *sta) {
    os_time now;
    os_now(&now);
    // The microsecond difference may be negative and corrects the seconds: from 5.9 s to 7.1 s is
    // 2000000 - 800000 = 1200000 us.
    long long usec = static_cast<long long>(now.sec - sta->sa_query_start.sec) * 1000000 + (now.usec - sta->sa_query_start.usec);
    // The limit is in time units of 1024 us. 1200000 us are 1171 units, more than a limit of 1000,
    // so the query has timed out; exactly 1000 would not be enough.
    long long tu = usec / 1024;
    int max = bss->conf ? bss->conf->assoc_sa_query_max_timeout : 1000;
    if (tu > max) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "association SA Query timed out");
        sta->sa_query_timed_out = true;
        sta->sa_query_count = 0;
        eloop_cancel_timeouts(station_sa_query_timer, bss, sta);
        return 1;
    }
    return 0;
}

// One attempt per run: check the overall limit, draw a new transaction ID, arm the next run and
// send the request. It repeats until the limit is passed or station_sa_query_stop cancels it.
void station_sa_query_timer(void *eloop_ctx, void *user_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<sta_entry *>(user_ctx);
    if (sta->sa_query_count > 0 && station_sa_query_check_timeout(bss, sta))
        return;
    // A count of 0 marks a new procedure, and the time limit is measured from this moment through
    // all its retries.
    if (sta->sa_query_count == 0)
        os_now(&sta->sa_query_start);
    // The IDs form a ring: once SA_QUERY_MAX_IDS attempts have been made, the next one overwrites
    // the oldest.
    uint8_t *id = sta->sa_query_trans_ids[sta->sa_query_count % SA_QUERY_MAX_IDS];
    if (random_fill(id, SA_QUERY_TR_ID_LEN) < 0)
        os_get_random(id, SA_QUERY_TR_ID_LEN);
    sta->sa_query_count++;
    int v = bss->conf ? bss->conf->assoc_sa_query_retry_timeout : 201;
    if (v < 0)
        v = 0;
    // The retry time is in units of 1024 us as well: 201 gives 0 seconds and 201 * 1024 = 205824
    // us.
    unsigned secs = unsigned(v / 1000) * 1024 / 1000, usecs = unsigned(v % 1000) * 1024;
    mgmt_add_timeout(bss->iface, secs, usecs, station_sa_query_timer, bss, sta);
    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "association SA Query attempt %d",
                   sta->sa_query_count);
    ieee802_11_send_sa_query_req(bss, sta->addr, id);
}

// Makes the first attempt at once, within the call, instead of waiting for the event loop.
void station_sa_query_start(ap_bss *bss, sta_entry *sta) { station_sa_query_timer(bss, sta); }

void station_sa_query_stop(ap_bss *bss, sta_entry *sta) {
    eloop_cancel_timeouts(station_sa_query_timer, bss, sta);
    // Makes the next start count as a new procedure with its own start time.
    sta->sa_query_count = 0;
}

// ---------------------------------------------------------------------------
// Poll and data TX status
// ---------------------------------------------------------------------------

namespace {

// Looks in the given BSS first, then in the others of the same radio. bss is a reference and is
// changed to the BSS that holds the station, so callers go on with the right one; when nothing is
// found it stays as it was.
sta_entry *find_on_radio(ap_bss *&bss, const uint8_t *addr) {
    if (sta_entry *s = station_find(bss, addr))
        return s;
    ap_iface *iface = bss->iface;
    if (!iface || iface->num_bss <= 1)
        return nullptr;
    for (size_t i = 0; i < iface->num_bss; i++) {
        ap_bss *o = iface->bss[i];
        if (o == bss)
            continue;
        if (sta_entry *s = station_find(o, addr)) {
            bss = o;
            return s;
        }
    }
    return nullptr;
}

} // namespace

// Clearing the flag is all that is needed: station_timer sees it missing at its next run and goes
// back to polling instead of disassociating.
void station_poll_acked(ap_bss *bss, const uint8_t *addr) {
    sta_entry *sta = find_on_radio(bss, addr);
    if (!sta || !(sta->flags & STA_PENDING_POLL))
        return;
    debug_print(MSG_DEBUG, "STA " MACSTR " ACKed pending activity poll", MAC2STR(sta->addr));
    sta->flags &= ~STA_PENDING_POLL;
}

void station_data_tx_status(ap_bss *bss, const uint8_t *addr, std::span<const uint8_t> data, int ack) {
    sta_entry *sta = find_on_radio(bss, addr);
    if (!sta)
        return;
    // Any acknowledged data frame counts as an answer to the poll. A failed one leaves the flag
    // set, so the station can still answer before the timer runs.
    if (sta->flags & STA_PENDING_POLL) {
        debug_print(MSG_DEBUG, "STA " MACSTR " %s pending activity poll", MAC2STR(sta->addr),
                    ack ? "ACKed" : "did not ACK");
        if (ack)
            sta->flags &= ~STA_PENDING_POLL;
    }
    // Passed on whether or not the frame was acknowledged, with bss now being the one that holds
    // the station.
    if (peers(bss).ieee8021x_tx_status)
        peers(bss).ieee8021x_tx_status(bss, sta, data, ack);
}
