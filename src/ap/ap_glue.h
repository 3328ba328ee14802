// The wiring of a BSS to its station table, beacon and WPA authenticator
// (with the authenticator's host callbacks).
#pragma once

#include <span>

#include "ap/ap.h"

// The tables through which the station table and the 802.1X port reach
// this program's key machines and each other.
const ap_mgmt_peer_ops *ap_mgmt_real_peers();
const ieee8021x_peer_ops *ieee8021x_real_peers();
struct preauth_peer_ops;
const preauth_peer_ops *preauth_real_peers();

// Installs both tables in the BSS and creates its station table.
int glue_sta_table_init(ap_bss *bss);
void glue_sta_free_all(ap_bss *bss);
int glue_update_beacon(ap_bss *bss);

int glue_wpa_create(ap_bss *bss);
void glue_wpa_destroy(ap_bss *bss);
void glue_wpa_reconfigure(ap_bss *bss);
int glue_wpa_init_keys(ap_bss *bss);
std::span<const uint8_t> glue_wpa_ie(ap_bss *bss);

