// Lookups in a BSS's configuration that the station table, the 802.1X port
// and the authenticator glue make at run time.
#include <algorithm>

#include "ap_base/config.h"

namespace {

// Binary search, so the list must already be sorted by mac_acl_less; in an unsorted list an entry
// can be missed.
const mac_acl_entry *find_acl(const mac_acl_entry *list, size_t num, const uint8_t *addr) {
    if (!list)
        return nullptr;
    mac_acl_entry key{};
    memcpy(key.addr, addr, 6);
    const mac_acl_entry *end = list + num;
    const mac_acl_entry *e = std::lower_bound(list, end, key, mac_acl_less);
    // lower_bound gives the first entry not below the key, which may be a different address or the
    // end. Among addresses ending in 02 and 05, a search for 03 stops at 05 and the memcmp rejects
    // it.
    return e != end && memcmp(e->addr, addr, 6) == 0 ? e : nullptr;
}

} // namespace

// The accept list is searched first, so an address on both lists is admitted. An unlisted one gets
// VLAN 0 and the policy's answer.
int mac_access_allowed(const ap_bss_config *conf, const uint8_t *addr, int *vlan_id) {
    if (vlan_id)
        *vlan_id = 0;
    if (const mac_acl_entry *e = find_acl(conf->accept_mac, conf->num_accept_mac, addr)) {
        if (vlan_id)
            *vlan_id = e->vlan_id;
        return 1;
    }
    if (const mac_acl_entry *e = find_acl(conf->deny_mac, conf->num_deny_mac, addr)) {
        if (vlan_id)
            *vlan_id = e->vlan_id;
        return 0;
    }
    // Deny-unless-accepted, and external authentication, which nothing here
    // provides, both refuse an unlisted station.
    return conf->macaddr_acl == MACADDR_ACL_ACCEPT_UNLESS_DENIED ? 1 : 0;
}

// To walk all matching keys, pass null first and then the pointer last returned. prev is compared
// by address, not contents, so a copy of the key finds nothing. With a null addr only any_station
// entries match.
const uint8_t *find_psk(const ap_bss_config *conf, const uint8_t *addr, const uint8_t *prev) {
    const psk_entry *e = conf->wpa_psk;
    if (prev) {
        while (e && e->psk != prev)
            e = e->next;
        if (!e)
            return nullptr;
        e = e->next;
    }
    for (; e; e = e->next)
        if (e->any_station || (addr && memcmp(e->addr, addr, 6) == 0))
            return e->psk;
    return nullptr;
}

const char *vlan_ifname_for_id(const vlan_entry *list, int vlan_id) {
    // The first match wins, so a wildcard placed before an entry for VLAN 10 also answers for 10.
    for (const vlan_entry *v = list; v; v = v->next)
        if (v->vlan_id == vlan_id || v->vlan_id == AP_VLAN_ID_WILDCARD)
            return v->ifname;
    return nullptr;
}

int rate_in_list(const int *list, int rate) {
    if (!list)
        return 0;
    // A negative value ends the list, so every list must carry one.
    for (const int *r = list; *r >= 0; r++)
        if (*r == rate)
            return 1;
    return 0;
}
