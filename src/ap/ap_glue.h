// Calls from bring-up and event routing into the other access-point
// subsystems, gathered in one place.
#pragma once

#include <span>

#include "ap/ap.h"

int glue_sta_table_init(ap_bss *bss);
void glue_sta_table_deinit(ap_bss *bss);
void glue_sta_free_all(ap_bss *bss);
int glue_ieee8021x_init(ap_bss *bss);
void glue_ieee8021x_deinit(ap_bss *bss);
int glue_vlan_init(ap_bss *bss);
void glue_vlan_deinit(ap_bss *bss);
int glue_update_beacon(ap_bss *bss);
void glue_beacon_deinit(ap_bss *bss);
int glue_ctrl_iface_init(ap_bss *bss);
void glue_ctrl_iface_deinit(ap_bss *bss);

int glue_wpa_create(ap_bss *bss);
void glue_wpa_destroy(ap_bss *bss);
void glue_wpa_reconfigure(ap_bss *bss);
int glue_wpa_init_keys(ap_bss *bss);
std::span<const uint8_t> glue_wpa_ie(ap_bss *bss);
int glue_rsn_preauth_init(ap_bss *bss);
void glue_rsn_preauth_deinit(ap_bss *bss);

// 0 when the driver reported hardware features.
int glue_get_hw_features(ap_iface *iface);
int glue_select_hw_mode(ap_iface *iface);
// 1: the check scans first and completes the setup itself.
int glue_check_ht40(ap_iface *iface);
bool glue_hw_mode_selected(ap_iface *iface);
const char *glue_hw_mode_name(ap_iface *iface);
int glue_channel_freq(ap_iface *iface, int channel);
int glue_prepare_rates(ap_iface *iface);
void glue_hw_free(ap_iface *iface);
void glue_neighbor_ageing_start(ap_iface *iface);
void glue_neighbor_ageing_stop(ap_iface *iface);
