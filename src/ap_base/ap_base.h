// Records the access-point folders share: the process's interfaces, each
// radio interface and each BSS, with the hooks through which the lower
// folders reach the bring-up code above them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "drivers/driver.h"
#include "runtime/runtime.h"

struct ap_config;
struct ap_bss_config;
struct ap_iface;
struct ap_bss;
// Per-BSS state owned by the other access-point subsystems.
struct sta_table;     // station table (ap_mgmt)
struct sta_entry;     // one station (ap_mgmt)
struct authenticator; // WPA authenticator (ap_keys)
struct ieee8021x_bss; // IEEE 802.1X port state (ap_eap)
struct rsn_preauth;   // RSN pre-authentication interfaces (ap_keys)
struct ctrl_server;    // control socket and its monitors (common)
struct beacon_state;  // beacon and probe response state (ap_mgmt)
struct hw_select;     // selected hardware mode, channel and rates (ap_mgmt)
struct ap_mgmt_peer_ops;   // how the station table reaches its peers (ap_mgmt)
struct ieee8021x_peer_ops; // how the 802.1X port reaches its peers (ap_eap)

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
    bool vlans_added = false; // the VLAN file's fixed interfaces were set up
    const driver_ops *driver = nullptr;
    void *drv_priv = nullptr;
    void *msg_ctx = nullptr;
    int (*new_assoc_sta)(ap_bss *bss, sta_entry *sta, int reassoc) = nullptr;
    void (*setup_complete_cb)(void *ctx) = nullptr;
    void *setup_complete_ctx = nullptr;
    sta_table *sta = nullptr;
    authenticator *wpa_auth = nullptr;
    ieee8021x_bss *eapol = nullptr;
    rsn_preauth *preauth = nullptr;
    ctrl_server *ctrl = nullptr;
    beacon_state *beacon = nullptr;
    // How the station table and the 802.1X port reach the key machines and
    // each other; installed by the glue above them, or by a test. Null
    // means no such subsystems.
    const ap_mgmt_peer_ops *mgmt_peers = nullptr;
    const ieee8021x_peer_ops *eapol_peers = nullptr;
    // Public and vendor-specific Action frames; the vendor hook returns 0
    // when it handled the frame. None by default.
    void (*public_action_cb)(ap_bss *bss, std::span<const uint8_t> frame, int freq) = nullptr;
    int (*vendor_action_cb)(ap_bss *bss, std::span<const uint8_t> frame) = nullptr;
};

struct ap_iface {
    ap_interfaces *interfaces = nullptr;
    char *config_fname = nullptr;
    ap_config *conf = nullptr;
    ap_bss **bss = nullptr;
    size_t num_bss = 0;
    // Hooks other parts call through the interface.
    int (*reload_config)(ap_iface *iface) = nullptr;
    ap_config *(*read_config)(ap_iface *iface, const char *fname) = nullptr;
    // The "RELOAD " parameters while a control command reloads this radio.
    const char *reload_overrides = nullptr;
    int (*ctrl_iface_init)(ap_bss *bss) = nullptr;
    void (*ctrl_iface_deinit)(ap_bss *bss) = nullptr;
    int (*visit)(ap_interfaces *interfaces, int (*fn)(ap_iface *iface, void *ctx), void *ctx) = nullptr;
    int (*setup_complete)(ap_iface *iface) = nullptr;
    unsigned drv_flags = 0;
    int freq = 0;
    hw_select *hw = nullptr; // hardware modes, current mode and rate table
    // Set while the HT40 neighbour check waits for scan results.
    void (*scan_cb)(ap_iface *iface) = nullptr;
    // Finishes the interface's setup once the HT40 check has decided
    // (err 0) or failed; bring-up installs it.
    int (*complete_setup)(ap_iface *iface, int err) = nullptr;
    // Arms the management timers of this radio; null: the event loop.
    int (*add_timeout)(unsigned secs, unsigned usecs, eloop_timeout_handler h, void *eloop_ctx,
                       void *user_ctx) = nullptr;
};

// The rest of the folder's face: other folders include this header alone.
#include "ap_base/ap_drv.h"
#include "ap_base/config.h"
#include "ap_base/sta_entry.h"
