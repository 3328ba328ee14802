// Access-point daemon core: interfaces, BSSes, bring-up, reload, teardown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ap_base/ap_base.h"
#include "drivers/driver.h"

// Process-wide driver contexts, one slot per driver_registry entry.
extern void **driver_global_ctx;
extern size_t driver_global_ctx_count;

// The access point's driver event handler.
void corvane_driver_event(void *ctx, driver_event code, const driver_event_data *data);

int visit_interfaces(ap_interfaces *interfaces, int (*fn)(ap_iface *iface, void *ctx), void *ctx);

// Bring-up, reload and teardown.
ap_iface *corvane_iface_create(ap_interfaces *interfaces, const char *config_fname);
ap_bss *alloc_bss(ap_iface *iface, ap_config *conf, ap_bss_config *bss_conf);
int init_driver(ap_iface *iface);
int setup_interface(ap_iface *iface);
int corvane_setup_interface_complete(ap_iface *iface, int err);
int reload_config(ap_iface *iface);
void interface_deinit_free(ap_iface *iface);
void corvane_state_dump(ap_iface *iface);
void flush_old_stations(ap_bss *bss);
void clear_wep_keys(ap_bss *bss);
int setup_encryption(const char *ifname, ap_bss *bss);
int setup_wpa(ap_bss *bss);
void deinit_wpa(ap_bss *bss);
int corvane_new_assoc_sta(ap_bss *bss, sta_entry *sta, int reassoc);
// Lowers the first BSS's stdout logger level once per -d.
void corvane_apply_debug_count(ap_iface *iface, int count);
// Logger callback for the access point (routes by the BSS's settings).
void ap_logger_output(void *ctx, const uint8_t *addr, unsigned module, int level, const char *txt,
                      size_t len);
const char *ap_msg_ifname(void *ctx);
