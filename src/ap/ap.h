// Access-point daemon core: interfaces, BSSes, bring-up, reload, teardown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/driver.h"
#include "ap/ap_drv.h"

struct ap_config;
struct ap_bss_config;
struct ap_iface;
struct ap_bss;
// Per-BSS state owned by the other access-point subsystems.
struct sta_table;     // station table (ap_mgmt)
struct sta_entry;     // one station (ap_mgmt)
struct authenticator; // WPA authenticator (ap_keys)
struct ieee8021x_bss; // IEEE 802.1X port state (ap_eap)
struct ctrl_server;    // control socket and its monitors (common)
struct beacon_state;  // beacon and probe response state (ap_mgmt)
struct hw_select;     // selected hardware mode, channel and rates (ap_mgmt)

// One per process; owns one ap_iface per configuration file.
struct ap_interfaces {
    unsigned count = 0;
    ap_iface **iface = nullptr; // empty slot when that interface failed to start
    bool setup_failed = false;  // a setup step failed after the loop started
};

struct ap_bss {
    ap_iface *iface = nullptr;
    ap_config *iconf = nullptr;
    ap_bss_config *conf = nullptr;
    uint8_t own_addr[6] = {};
    bool interface_added = false;
    const driver_ops *driver = nullptr;
    void *drv_priv = nullptr;
    void *msg_ctx = nullptr;
    int (*new_assoc_sta)(ap_bss *bss, sta_entry *sta, int reassoc) = nullptr;
    void (*setup_complete_cb)(void *ctx) = nullptr;
    void *setup_complete_ctx = nullptr;
    sta_table *sta = nullptr;
    authenticator *wpa_auth = nullptr;
    ieee8021x_bss *eapol = nullptr;
    ctrl_server *ctrl = nullptr;
    beacon_state *beacon = nullptr;
};

struct ap_iface {
    ap_interfaces *interfaces = nullptr;
    char *config_fname = nullptr;
    ap_config *conf = nullptr;
    ap_bss **bss = nullptr;
    size_t num_bss = 0;
    // Hooks other parts call through the interface.
    int (*reload_config)(ap_iface *iface) = nullptr;
    ap_config *(*read_config)(const char *fname) = nullptr;
    int (*ctrl_iface_init)(ap_bss *bss) = nullptr;
    void (*ctrl_iface_deinit)(ap_bss *bss) = nullptr;
    int (*visit)(ap_interfaces *interfaces, int (*fn)(ap_iface *iface, void *ctx), void *ctx) = nullptr;
    int (*setup_complete)(ap_iface *iface) = nullptr;
    unsigned drv_flags = 0;
    int freq = 0;
    hw_select *hw = nullptr; // hardware modes, current mode and rate table
    // Set while the HT40 neighbour check waits for scan results.
    void (*scan_cb)(ap_iface *iface) = nullptr;
};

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

// EAP server method registry.
int eap_server_register_methods();
void eap_server_unregister_methods();
