// Neighbouring APs heard in Beacons: a bounded table (recency list, hash by
// the last BSSID octet, insertion order) that switches ERP protection on for
// an overlapping legacy BSS and HT protection for a non-HT one, and ages
// them out again.
#include "ap_mgmt/mgmt_internal.h"

// Each entry hangs on three linkages at once: the recency list, one hash chain and the
// insertion-order list. ap_list_process_beacon joins all three and remove_entry leaves all three
// before freeing, so a further link has to be handled in both places.
struct ap_entry {
    ap_entry *prev, *next;   // recency, most recent first
    ap_entry *hnext;         // hash bucket
    ap_entry *iprev, *inext; // insertion order
    uint8_t addr[6];
    uint16_t beacon_int;
    uint16_t capability;
    uint8_t supported_rates[STA_SUPP_RATES_MAX];
    // Holds the 32 octets kept from an SSID plus a terminating NUL.
    uint8_t ssid[33];
    size_t ssid_len;
    bool wpa;
    int erp; // -1 when absent
    int channel;
    int datarate;
    int ssi_signal;
    bool ht_support;
    unsigned num_beacons;
    os_time last_beacon;
};

// All-zero bytes are a valid empty table, so the calloc in ap_list_init needs no further set-up.
struct ap_list {
    ap_entry *head, *tail;   // recency
    ap_entry *ihead, *itail; // insertion order
    ap_entry *hash[STA_HASH_SIZE];
    int num;
};

namespace {

constexpr unsigned AGEING_PERIOD = 10;

ap_list *list_of(ap_iface *iface) { return iface && iface->hw ? iface->hw->neighbours : nullptr; }

// The last octet picks the chain without any reduction; the full address is still compared, since
// different BSSIDs may end in the same octet.
ap_entry *find(ap_list *l, const uint8_t *addr) {
    for (ap_entry *e = l->hash[addr[5]]; e; e = e->hnext)
        if (memcmp(e->addr, addr, 6) == 0)
            return e;
    return nullptr;
}

// A missing neighbour means e sits at that end, so head or tail moves instead. e must be on the
// list, or both ends would be overwritten.
void recency_unlink(ap_list *l, ap_entry *e) {
    (e->prev ? e->prev->next : l->head) = e->next;
    (e->next ? e->next->prev : l->tail) = e->prev;
    e->prev = e->next = nullptr;
}

void recency_push_front(ap_list *l, ap_entry *e) {
    e->prev = nullptr;
    e->next = l->head;
    (l->head ? l->head->prev : l->tail) = e;
    l->head = e;
}

// Frees e: callers have to read what they need from it, such as the address for a log line, before
// the call.
void remove_entry(ap_list *l, ap_entry *e) {
    ap_entry **pp = &l->hash[e->addr[5]];
    while (*pp && *pp != e)
        pp = &(*pp)->hnext;
    if (*pp)
        *pp = e->hnext;
    else
        debug_print(MSG_DEBUG, "AP: could not remove AP " MACSTR " from hash table", MAC2STR(e->addr));
    recency_unlink(l, e);
    (e->iprev ? e->iprev->inext : l->ihead) = e->inext;
    (e->inext ? e->inext->iprev : l->itail) = e->iprev;
    l->num--;
    free(e);
}

// An overlapping legacy BSS on our 802.11g channel.
bool is_olbc(ap_iface *iface, const ap_entry *e) {
    if (!hw_is_g(iface) || e->channel != iface->conf->channel)
        return false;
    // An ERP element settles the question by its lowest bit, NonERP_Present; the rates are looked
    // at only when there was none.
    if (e->erp != -1)
        return (e->erp & 0x01) != 0;
    // Rates come in units of 500 kb/s with the top bit marking a basic rate, and times 5 gives 100
    // kb/s. 0x8c is 12, so 60, the 6 Mb/s OFDM rate: not a legacy BSS. 0x96 is 22, so 110, or 11
    // Mb/s, and the search goes on. Zero padding matches nothing.
    for (uint8_t r : e->supported_rates) {
        int rate = (r & 0x7f) * 5;
        if (rate == 60 || rate == 90 || rate > 110)
            return false;
    }
    return true;
}

void ageing_timer(void *eloop_ctx, void *) {
    auto *iface = static_cast<ap_iface *>(eloop_ctx);
    // Re-armed before the early returns, so the period goes on while the table is empty.
    mgmt_add_timeout(iface, AGEING_PERIOD, 0, ageing_timer, iface, nullptr);
    ap_list *l = list_of(iface);
    if (!l || !l->head)
        return;
    hw_select *hw = iface->hw;
    os_time now;
    os_now(&now);
    long expire = iface->conf->ap_table_expiration_time;
    // Each Beacon stamps its entry and puts it at the front, so the tail is the oldest and the
    // loop can stop at the first entry young enough. With a limit of 60, an age of 60 seconds
    // stays and 61 goes.
    while (l->tail && now.sec - l->tail->last_beacon.sec > expire)
        remove_entry(l, l->tail);
    if (!hw->olbc && !hw->olbc_ht)
        return;
    bool any_olbc = false, any_non_ht = false;
    // Runs over what survived the expiry. If nothing did, both results stay false and both
    // protections are lifted below.
    for (ap_entry *e = l->head; e; e = e->next) {
        any_olbc |= is_olbc(iface, e);
        any_non_ht |= !e->ht_support;
    }
    bool changed = false;
    if (!any_olbc && hw->olbc) {
        debug_print(MSG_DEBUG, "OLBC not detected anymore");
        hw->olbc = false;
        changed = true;
    }
    if (!any_non_ht && hw->olbc_ht) {
        debug_print(MSG_DEBUG, "OLBC HT not detected anymore");
        hw->olbc_ht = false;
        ht_operation_update(iface);
        changed = true;
    }
    if (changed)
        update_beacons(iface);
}

} // namespace

// May be called again: an existing table is kept, and the cancel before the add leaves a single
// ageing timer.
int ap_list_init(ap_iface *iface) {
    hw_select *hw = iface_hw(iface);
    if (!hw)
        return -1;
    if (!hw->neighbours) {
        hw->neighbours = static_cast<ap_list *>(calloc(1, sizeof(ap_list)));
        if (!hw->neighbours)
            return -1;
    }
    eloop_cancel_timeouts(ageing_timer, iface, nullptr);
    mgmt_add_timeout(iface, AGEING_PERIOD, 0, ageing_timer, iface, nullptr);
    return 0;
}

void ap_list_deinit(ap_iface *iface) {
    if (!iface)
        return;
    // The timer goes first, as its handler works on the table freed below.
    eloop_cancel_timeouts(ageing_timer, iface, nullptr);
    ap_list *l = list_of(iface);
    if (!l)
        return;
    while (l->head)
        remove_entry(l, l->head);
    free(l);
    iface->hw->neighbours = nullptr;
}

int ap_list_count(const ap_iface *iface) {
    return iface && iface->hw && iface->hw->neighbours ? iface->hw->neighbours->num : 0;
}

void ap_list_process_beacon(ap_iface *iface, const mgmt_view &v, const elem_set &elems, const rx_info *fi) {
    if (!iface || !iface->conf || iface->conf->ap_table_max_size <= 0)
        return;
    // The table is created on the first Beacon if ap_list_init has not run yet.
    if (!list_of(iface) && ap_list_init(iface) < 0)
        return;
    ap_list *l = list_of(iface);
    hw_select *hw = iface->hw;
    ap_entry *e = find(l, v.sa);
    bool is_new = false;
    if (!e) {
        e = static_cast<ap_entry *>(calloc(1, sizeof(ap_entry)));
        if (!e) {
            debug_print(MSG_ERROR, "Failed to allocate AP information entry");
            return;
        }
        memcpy(e->addr, v.sa, 6);
        recency_push_front(l, e);
        e->hnext = l->hash[e->addr[5]];
        l->hash[e->addr[5]] = e;
        e->iprev = l->itail;
        (l->itail ? l->itail->inext : l->ihead) = e;
        l->itail = e;
        l->num++;
        is_new = true;
        // The new entry is already in front, so the tail is the one longest unheard. With a
        // maximum of 1, a second AP makes num 2 and the first is dropped; the tail check keeps the
        // new entry itself from being freed.
        if (l->num > iface->conf->ap_table_max_size && l->tail != e) {
            debug_print(MSG_DEBUG, "Removing the least recently used AP " MACSTR " from AP table",
                        MAC2STR(l->tail->addr));
            remove_entry(l, l->tail);
        }
    }
    e->beacon_int = v.beacon_int;
    e->capability = v.capab;
    // Without an SSID element the name from an earlier Beacon stays.
    if (elems.ssid) {
        e->ssid_len = elems.ssid_len > 32 ? 32 : elems.ssid_len;
        memcpy(e->ssid, elems.ssid, e->ssid_len);
        e->ssid[e->ssid_len] = '\0';
    }
    // Cleared first, so a shorter rate set leaves no old rates behind for is_olbc to read.
    memset(e->supported_rates, 0, sizeof(e->supported_rates));
    size_t n = 0;
    if (elems.supp_rates) {
        n = elems.supp_rates_len > STA_SUPP_RATES_MAX ? STA_SUPP_RATES_MAX : elems.supp_rates_len;
        memcpy(e->supported_rates, elems.supp_rates, n);
    }
    // Extended rates follow directly after the n basic-element rates and are cut to the room left.
    if (elems.ext_supp_rates && n < STA_SUPP_RATES_MAX) {
        size_t m = elems.ext_supp_rates_len;
        if (m > STA_SUPP_RATES_MAX - n)
            m = STA_SUPP_RATES_MAX - n;
        memcpy(e->supported_rates + n, elems.ext_supp_rates, m);
    }
    e->wpa = elems.wpa_ie != nullptr;
    e->erp = elems.erp_info && elems.erp_info_len == 1 ? elems.erp_info[0] : -1;
    e->channel = elems.ds_params && elems.ds_params_len == 1 ? elems.ds_params[0] : 0;
    e->ht_support = elems.ht_capabilities != nullptr;
    e->num_beacons++;
    os_now(&e->last_beacon);
    if (fi) {
        e->ssi_signal = fi->ssi_signal;
        e->datarate = int(fi->datarate);
    }
    if (!is_new && e != l->head) {
        recency_unlink(l, e);
        recency_push_front(l, e);
    }

    // Protection is switched on only at the change from off to on, so repeated Beacons from the
    // same AP don't rebuild ours. Switching off is left to ageing_timer.
    bool set_beacon = false;
    if (!hw->olbc && is_olbc(iface, e)) {
        hw->olbc = true;
        debug_print(MSG_DEBUG, "OLBC AP detected: " MACSTR " - enable protection", MAC2STR(e->addr));
        set_beacon = true;
    }
    if (!hw->olbc_ht && !e->ht_support) {
        hw->olbc_ht = true;
        ht_operation_update(iface);
        debug_print(MSG_DEBUG, "OLBC HT AP detected: " MACSTR " - enable protection", MAC2STR(e->addr));
        set_beacon = true;
    }
    if (set_beacon)
        update_beacons(iface);
}
