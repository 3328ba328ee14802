// The wiring of a BSS to its station table, beacon and WPA authenticator
// (with the authenticator's host callbacks).
#pragma once

#include <span>

#include "ap/ap.h"

int glue_sta_table_init(ap_bss *bss);
void glue_sta_free_all(ap_bss *bss);
int glue_update_beacon(ap_bss *bss);

int glue_wpa_create(ap_bss *bss);
void glue_wpa_destroy(ap_bss *bss);
void glue_wpa_reconfigure(ap_bss *bss);
int glue_wpa_init_keys(ap_bss *bss);
std::span<const uint8_t> glue_wpa_ie(ap_bss *bss);

