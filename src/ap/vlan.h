// VLAN interfaces of a BSS: the fixed ones of the VLAN file, made at
// bring-up and removed at teardown, and the per-VLAN ones made from the
// wildcard entry while stations are bound to them.
#pragma once

#include "ap_base/ap_base.h"

// 0, or -1 when a fixed interface could not be created.
int vlan_init(ap_bss *bss);
void vlan_deinit(ap_bss *bss);
// A new entry at the head of the BSS's list holding one user, or null.
vlan_entry *vlan_add_dynamic(ap_bss *bss, const vlan_entry *wildcard, int vlan_id);
// 0 when a user of a dynamic interface was released, 1 otherwise. The
// last user's release removes the interface and its entry.
int vlan_remove_dynamic(ap_bss *bss, int vlan_id);
// Static WEP keys of the BSS on a VLAN interface; 0 without a name.
int vlan_setup_wep_dynamic(ap_bss *bss, const ap_bss_config *conf, const char *ifname);
