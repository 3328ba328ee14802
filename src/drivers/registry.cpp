// The registry of compiled-in back-ends, the process-wide event entry and
// the release functions for records that drivers hand to their callers.

#include "drivers/driver.h"

#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"

// Holds the table of back-ends, the single handler through which drivers report events, and the
// release functions for allocated records. Drivers call driver_event_emit, which forwards to
// driver_event_handler once one is set. Lookups walk driver_registry up to its null end marker.
// The free functions mirror how the records are built, above all scan_result_alloc, which puts a
// result and its elements into one block.
driver_event_fn driver_event_handler = nullptr;

// Events sent while no handler is set are dropped, not queued.
void driver_event_emit(void *ctx, driver_event code, const driver_event_data *data) {
    if (driver_event_handler)
        driver_event_handler(ctx, code, data);
}

// dst must have room for IFNAME_SIZE octets and is left empty on failure. A name that is null,
// empty or too long is refused rather than cut, since a shortened name could mean another
// interface.
int ifname_copy(char *dst, const char *src) {
    dst[0] = '\0';
    if (!src)
        return -1;
    size_t len = strnlen(src, IFNAME_SIZE);
    if (len == 0 || len >= IFNAME_SIZE)
        return -1;
    memcpy(dst, src, len + 1);
    return 0;
}

// Back-ends driven by their drivers' private ioctls: present by name only.
const driver_ops quellan_driver_ops = {
    .name = "quellan",
    .desc = "Quellan driver (Intersil Prism2/2.5/3)",
};

const driver_ops madwifi_driver_ops = {
    .name = "madwifi",
    .desc = "MADWIFI 802.11 support (Atheros, etc.)",
};

// The position is the index that driver_registry_index returns, wext being 0 and nl80211 1. The
// closing null ends every loop over the table.
const driver_ops *const driver_registry[] = {
    &wext_driver_ops,
    &nl80211_driver_ops,
    &quellan_driver_ops,
    &madwifi_driver_ops,
    &wired_driver_ops,
    nullptr,
};

size_t driver_registry_count() {
    size_t n = 0;
    while (driver_registry[n])
        n++;
    return n;
}

// Takes a length so that name can be part of a longer string without a terminator. Only a full
// match counts: "wex" with length 3 does not find "wext".
const driver_ops *driver_find(const char *name, size_t len) {
    if (!name)
        return nullptr;
    for (size_t i = 0; driver_registry[i]; i++) {
        const char *n = driver_registry[i]->name;
        if (strlen(n) == len && memcmp(n, name, len) == 0)
            return driver_registry[i];
    }
    return nullptr;
}

const driver_ops *driver_find(const char *name) {
    return name ? driver_find(name, strlen(name)) : nullptr;
}

// Compares addresses, not names; -1 when ops is not an entry of the table.
int driver_registry_index(const driver_ops *ops) {
    for (size_t i = 0; driver_registry[i]; i++)
        if (driver_registry[i] == ops)
            return int(i);
    return -1;
}

const char *driver_event_name(driver_event code) {
    switch (code) {
// Makes the returned text the enumerator's own spelling, so the two cannot drift apart.
#define EV(x)                                                                                      \
    case driver_event::x:                                                                          \
        return #x;
        EV(EVENT_ASSOC)
        EV(EVENT_DISASSOC)
        EV(EVENT_MICHAEL_MIC_FAILURE)
        EV(EVENT_SCAN_RESULTS)
        EV(EVENT_ASSOCINFO)
        EV(EVENT_INTERFACE_STATUS)
        EV(EVENT_PMKID_CANDIDATE)
        EV(EVENT_STKSTART)
        EV(EVENT_IBSS_RSN_START)
        EV(EVENT_AUTH)
        EV(EVENT_DEAUTH)
        EV(EVENT_ASSOC_REJECT)
        EV(EVENT_AUTH_TIMED_OUT)
        EV(EVENT_ASSOC_TIMED_OUT)
        EV(EVENT_TX_STATUS)
        EV(EVENT_RX_FROM_UNKNOWN)
        EV(EVENT_RX_MGMT)
        EV(EVENT_RX_ACTION)
        EV(EVENT_REMAIN_ON_CHANNEL)
        EV(EVENT_CANCEL_REMAIN_ON_CHANNEL)
        EV(EVENT_RX_PROBE_REQ)
        EV(EVENT_NEW_STA)
        EV(EVENT_EAPOL_RX)
        EV(EVENT_SIGNAL_CHANGE)
        EV(EVENT_INTERFACE_ENABLED)
        EV(EVENT_INTERFACE_DISABLED)
        EV(EVENT_CHANNEL_LIST_CHANGED)
        EV(EVENT_BEST_CHANNEL)
        EV(EVENT_UNPROT_DEAUTH)
        EV(EVENT_UNPROT_DISASSOC)
        EV(EVENT_STATION_LOW_ACK)
        EV(EVENT_IBSS_PEER_LOST)
        EV(EVENT_DRIVER_GTK_REKEY)
        EV(EVENT_SCHED_SCAN_STOPPED)
        EV(EVENT_DRIVER_CLIENT_POLL_OK)
#undef EV
    }
    // Reached for a code without an entry above.
    return "UNKNOWN";
}

// num_modes must be the real count, since the inner arrays of later modes would otherwise leak.
void hw_modes_free(hw_mode *modes, size_t num_modes) {
    if (!modes)
        return;
    for (size_t i = 0; i < num_modes; i++) {
        free(modes[i].channels);
        free(modes[i].rates);
    }
    free(modes);
}

// Places both element runs right behind the record: with 100 and 40 octets, the beacon elements
// start 100 octets after the record. One free releases it all, which scan_results_free relies on.
scan_result *scan_result_alloc(std::span<const uint8_t> ies, std::span<const uint8_t> beacon_ies) {
    auto *r = static_cast<scan_result *>(
        os_zero_alloc(sizeof(scan_result) + ies.size() + beacon_ies.size()));
    if (!r)
        return nullptr;
    auto *p = reinterpret_cast<uint8_t *>(r + 1);
    if (!ies.empty())
        memcpy(p, ies.data(), ies.size());
    if (!beacon_ies.empty())
        memcpy(p + ies.size(), beacon_ies.data(), beacon_ies.size());
    r->ie_len = ies.size();
    r->beacon_ie_len = beacon_ies.size();
    return r;
}

void scan_results_free(scan_results *res) {
    if (!res)
        return;
    for (size_t i = 0; i < res->num; i++)
        free(res->res[i]);
    free(res->res);
    free(res);
}

void driver_iface_info_free(driver_iface_info *list) {
    while (list) {
        // Read before the node that holds it is freed.
        driver_iface_info *next = list->next;
        free(list->ifname);
        free(list->desc);
        free(list);
        list = next;
    }
}
