// Bindings from the access-point core to its subsystems.
#include "ap/ap_glue.h"

#include "ap/config.h"
#include "runtime/runtime.h"

int glue_sta_table_init(ap_bss *) { return 0; }
void glue_sta_table_deinit(ap_bss *) {}
void glue_sta_free_all(ap_bss *) {}
int glue_ieee8021x_init(ap_bss *) { return 0; }
void glue_ieee8021x_deinit(ap_bss *) {}
int glue_vlan_init(ap_bss *) { return 0; }
void glue_vlan_deinit(ap_bss *) {}
int glue_update_beacon(ap_bss *) { return 0; }
void glue_beacon_deinit(ap_bss *) {}
int glue_ctrl_iface_init(ap_bss *) { return 0; }
void glue_ctrl_iface_deinit(ap_bss *) {}

int glue_wpa_create(ap_bss *) { return -1; }
void glue_wpa_destroy(ap_bss *) {}
void glue_wpa_reconfigure(ap_bss *) {}
int glue_wpa_init_keys(ap_bss *) { return 0; }
std::span<const uint8_t> glue_wpa_ie(ap_bss *) { return {}; }
int glue_rsn_preauth_init(ap_bss *) { return 0; }
void glue_rsn_preauth_deinit(ap_bss *) {}

int glue_get_hw_features(ap_iface *) { return -1; }
int glue_select_hw_mode(ap_iface *) { return 0; }
int glue_check_ht40(ap_iface *) { return 0; }
bool glue_hw_mode_selected(ap_iface *) { return false; }
const char *glue_hw_mode_name(ap_iface *) { return "?"; }
int glue_channel_freq(ap_iface *, int) { return 0; }
int glue_prepare_rates(ap_iface *) { return 0; }
void glue_hw_free(ap_iface *) {}
void glue_neighbor_ageing_start(ap_iface *) {}
void glue_neighbor_ageing_stop(ap_iface *) {}

int corvane_new_assoc_sta(ap_bss *, sta_entry *, int) { return 0; }

void corvane_state_dump(ap_iface *) {}

void corvane_driver_event(void *, driver_event code, const driver_event_data *) {
    debug_print(MSG_DEBUG, "Unknown event %d", static_cast<int>(code));
}
