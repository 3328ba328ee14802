// VLAN interfaces of a BSS. Fixed entries of the VLAN file keep users at
// 0 for their whole life; an entry made from the wildcard counts the
// stations bound to it and goes away with its interface when the last one
// leaves, so a later station on the same VLAN gets a fresh interface and
// the list stays bounded by the VLANs in use.
#include "ap/vlan.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "ap_base/ap_base.h"
#include "runtime/runtime.h"

namespace {

// mac80211 binds stations only to a running AP VLAN interface.
void bring_up(const char *ifname) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    if (set_iface_up(s, ifname, 1))
        debug_print(MSG_DEBUG, "VLAN: Could not set interface %s up", ifname);
    close(s);
}

} // namespace

int vlan_init(ap_bss *bss) {
    bss->vlans_added = true;
    for (vlan_entry *v = bss->conf->vlan; v; v = v->next) {
        if (v->vlan_id == AP_VLAN_ID_WILDCARD)
            continue;
        errno = 0;
        if (ap_drv_vlan_if_add(bss, v->ifname) && errno != EEXIST) {
            debug_print(MSG_ERROR, "VLAN: Could not add VLAN %s: %s", v->ifname, strerror(errno));
            return -1;
        }
        bring_up(v->ifname);
    }
    return 0;
}

void vlan_deinit(ap_bss *bss) {
    if (!bss->vlans_added || !bss->conf)
        return;
    bss->vlans_added = false;
    for (vlan_entry *v = bss->conf->vlan; v; v = v->next) {
        if (v->vlan_id == AP_VLAN_ID_WILDCARD)
            continue;
        errno = 0;
        if (ap_drv_vlan_if_remove(bss, v->ifname))
            debug_print(MSG_ERROR, "VLAN: Could not remove VLAN iface: %s: %s", v->ifname, strerror(errno));
    }
}

vlan_entry *vlan_add_dynamic(ap_bss *bss, const vlan_entry *wildcard, int vlan_id) {
    if (!wildcard || wildcard->vlan_id != AP_VLAN_ID_WILDCARD || vlan_id <= 0 || vlan_id > AP_MAX_VLAN_ID)
        return nullptr;
    debug_print(MSG_DEBUG, "VLAN: %s(vlan_id=%d ifname=%s)", "vlan_add_dynamic", vlan_id, wildcard->ifname);
    const char *hash = strchr(wildcard->ifname, '#');
    if (!hash)
        return nullptr;
    auto *n = static_cast<vlan_entry *>(calloc(1, sizeof(vlan_entry)));
    if (!n)
        return nullptr;
    n->vlan_id = vlan_id;
    n->users = 1;
    snprintf(n->ifname, sizeof(n->ifname), "%.*s%d%s", int(hash - wildcard->ifname), wildcard->ifname, vlan_id,
             hash + 1);
    if (ap_drv_vlan_if_add(bss, n->ifname)) {
        free(n);
        return nullptr;
    }
    bring_up(n->ifname);
    n->next = bss->conf->vlan;
    bss->conf->vlan = n;
    return n;
}

int vlan_remove_dynamic(ap_bss *bss, int vlan_id) {
    if (vlan_id <= 0 || vlan_id > AP_MAX_VLAN_ID)
        return 1;
    debug_print(MSG_DEBUG, "VLAN: %s(vlan_id=%d)", "vlan_remove_dynamic", vlan_id);
    for (vlan_entry **pv = &bss->conf->vlan; *pv; pv = &(*pv)->next) {
        vlan_entry *v = *pv;
        if (v->vlan_id != vlan_id || v->users <= 0)
            continue;
        if (--v->users == 0) {
            ap_drv_vlan_if_remove(bss, v->ifname);
            *pv = v->next;
            free(v);
        }
        return 0;
    }
    return 1;
}

int vlan_setup_wep_dynamic(ap_bss *bss, const ap_bss_config *conf, const char *ifname) {
    if (!ifname)
        return 0;
    for (int i = 0; i < 4; i++) {
        if (!conf->wep.key[i])
            continue;
        if (ap_drv_set_key(bss, ifname, wpa_alg::wep, nullptr, i, i == conf->wep.default_key, {},
                           {conf->wep.key[i], conf->wep.len[i]})) {
            debug_print(MSG_ERROR, "VLAN: Could not set WEP encryption for dynamic VLAN");
            return -1;
        }
    }
    return 0;
}
