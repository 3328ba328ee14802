// Reading, deriving and checking the access point's configuration files.
#pragma once

#include "ap_base/ap_base.h"

// Reads, derives and checks one file; nothing when the file has errors.
ap_config *config_read_file(const char *path);
void config_free(ap_config *conf);

void derive_bss_settings(ap_config *conf);
// Number of errors (0 or 1).
int check_config(ap_config *conf);
// Builds the BSS's PSK list (passphrase and PSK file); runs once per
// configuration, later calls return 0 without work.
int setup_wpa_psk(ap_bss_config *conf);

// Side-file readers, shared by the loader and its fuzz targets. Each
// appends to what is already there and returns 0 or -1.
int config_read_mac_list(const char *path, mac_acl_entry **list, size_t *num);
int config_read_vlan_file(ap_bss_config *bss, const char *path);
int config_read_psk_file(ap_bss_config *bss, const char *path);
