// Binds the station table and frame handlers to this program's key
// machines and 802.1X port. Kept apart so that tests link without them.
#include "ap/ap_glue.h"
#include "ap_eap/ap_eap.h"
#include "ap_keys/ap_keys.h"
#include "ap_mgmt/ap_mgmt.h"
#include "ap/vlan.h"

namespace {

// These adapters reshape calls from the station table and frame handlers to fit the key machine,
// VLAN and 802.1X functions, and one constant table joins them with functions whose signatures
// already fit. A station's dynamic VLAN runs through the pair add_dynamic_vlan and
// remove_dynamic_vlan: a successful add holds one user of the interface, and the matching remove
// gives it back.
int key_event(key_sm *sm, int event) { return key_sm_event(sm, key_sm_evt(event)); }

int add_dynamic_vlan(ap_bss *bss, int vlan_id, char *ifname) {
    const vlan_entry *wildcard = bss->conf->vlan;
    // The walk may end with null when the BSS has no wildcard entry; vlan_add_dynamic refuses
    // that, so no separate test is needed.
    while (wildcard && wildcard->vlan_id != AP_VLAN_ID_WILDCARD)
        wildcard = wildcard->next;
    // The id replaces the '#' in the wildcard's name: with "vlan#" and id 7 the interface is
    // called "vlan7".
    vlan_entry *v = vlan_add_dynamic(bss, wildcard, vlan_id);
    if (!v)
        return -1;
    // The caller's buffer must hold IFNAME_SIZE bytes, as no length is passed in.
    os_copy_string(ifname, v->ifname, IFNAME_SIZE);
    return 0;
}

void remove_dynamic_vlan(ap_bss *bss, int vlan_id) { vlan_remove_dynamic(bss, vlan_id); }

int setup_vlan_encryption(ap_bss *bss, const char *ifname, int) {
    return vlan_setup_wep_dynamic(bss, bss->conf, ifname);
}

void port_tx_status(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> data, int ack) {
    ieee8021x_tx_status(bss, sta, data, ack);
}

constexpr ap_mgmt_peer_ops real_peers = {
    .key_sm_init = key_sm_init,
    .key_sm_deinit = key_sm_deinit,
    .key_sm_event = key_event,
    .key_sm_no_wpa = key_sm_no_wpa,
    .validate_sta_ie = validate_sta_ie,
    .sta_uses_mfp = sta_uses_mfp,
    .key_sm_pairwise = key_sm_pairwise,
    .key_sm_set_vlan = group_set_vlan,
    .get_own_ie = get_own_ie,
    .countermeasures_active = authenticator_countermeasures_active,
    .mlme_authenticate = mlme_authenticate_indication,
    .mlme_associate = mlme_associate_indication,
    .mlme_disassociate = mlme_disassociate_indication,
    .mlme_deauthenticate = mlme_deauthenticate_indication,
    .ieee8021x_notify_port_enabled = ieee8021x_notify_port_enabled,
    .ieee8021x_notify_pre_auth = ieee8021x_notify_pre_auth,
    .ieee8021x_free_station = ieee8021x_free_station,
    .ieee8021x_tx_status = port_tx_status,
    .preauth_free_station = preauth_free_station,
    .vlan_add_dynamic = add_dynamic_vlan,
    .vlan_remove_dynamic = remove_dynamic_vlan,
    .vlan_setup_encryption = setup_vlan_encryption,
};

} // namespace

const ap_mgmt_peer_ops *ap_mgmt_real_peers() { return &real_peers; }
