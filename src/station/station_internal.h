// Station core records and the functions its files share: the process
// context, the interface with its connection state, the BSS table, the
// blacklist, the SME state, and the operations of lifecycle, scanning,
// selection, association and the SME. Private to the station folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/common.h"
#include "drivers/driver.h"
#include "runtime/runtime.h"
#include "station/config.h"
#include "station/station.h"
#include "station_keys/station_keys.h" // wpa_state, shared with the key machine

// The driver's record types (their members share their names).
using scan_info_rec = decltype(driver_event_data::scan_info);
using assoc_info_rec = decltype(driver_event_data::assoc_info);
using rx_action_rec = decltype(driver_event_data::rx_action);

struct sta_iface;
struct keys_link;
struct station_ctrl_iface;
struct station_global_ctrl_iface;
struct ap_link;

// Key-management masks used by the association and selection rules.
inline constexpr unsigned KEY_MGMT_WPS = 0x200;
inline constexpr unsigned KEY_MGMT_WPA_KINDS = 0x1e3;      // any WPA/RSN AKM
inline constexpr unsigned KEY_MGMT_WPA_OR_NONE = 0x1f3;    // ... or WPA-None
inline constexpr unsigned KEY_MGMT_NON_WPA = 0x20c;        // NONE, 802.1X without WPA, WPS
inline constexpr unsigned KEY_MGMT_8021X_KINDS = 0xa1;     // 802.1X with WPA

// ---------------------------------------------------------------------------
// BSS table
// ---------------------------------------------------------------------------

struct bss_entry {
    bss_entry *upd_prev, *upd_next; // update order, oldest first
    bss_entry *id_prev, *id_next;   // id order
    unsigned id;
    unsigned scan_miss_count;
    unsigned last_update_idx;
    unsigned flags;
    uint8_t bssid[6];
    uint8_t ssid[SSID_MAX_LEN];
    size_t ssid_len;
    uint16_t ht_capab_info;
    int freq;
    uint16_t beacon_int;
    uint16_t caps;
    int qual;
    int noise;
    int level;
    uint64_t tsf;
    os_time last_update;
    // The elements live in their own buffer so that growing them never
    // moves the record that current_bss and the lists point to.
    uint8_t *ies; // ie_len octets of Probe Response IEs, then beacon_ie_len
    size_t ie_len;
    size_t beacon_ie_len;
    size_t ies_size; // octets allocated
};

inline std::span<const uint8_t> bss_ies(const bss_entry *b) { return {b->ies, b->ie_len}; }
inline std::span<const uint8_t> bss_beacon_ies(const bss_entry *b) {
    return {b->ies + b->ie_len, b->beacon_ie_len};
}

struct bss_table {
    bss_entry *upd_head, *upd_tail;
    bss_entry *id_head, *id_tail;
    unsigned count;
    unsigned next_id;
    unsigned update_idx;
    bool created;
};

// ---------------------------------------------------------------------------
// Blacklist and SME
// ---------------------------------------------------------------------------

struct blacklist_entry {
    blacklist_entry *next;
    uint8_t bssid[6];
    int count;
};

inline constexpr size_t SME_IE_MAX = 200;

struct sme_state {
    int freq;
    uint8_t ssid[SSID_MAX_LEN];
    size_t ssid_len;
    uint8_t assoc_req_ie[SME_IE_MAX];
    size_t assoc_req_ie_len;
    int mfp;
    unsigned auth_alg;
    uint8_t prev_bssid[6];
    int prev_bssid_set;
    uint8_t *sa_query_trans_id; // count × 2 octets
    size_t sa_query_count;
    os_time sa_query_start;
};

// ---------------------------------------------------------------------------
// Process and interface
// ---------------------------------------------------------------------------

struct sta_global {
    sta_iface *ifaces; // newest first
    tessaly_params params;
    void **drv_global;
    size_t drv_count;
    station_global_ctrl_iface *global_ctrl;
    unsigned interface_count; // staggers the first scan of each interface
    os_time suspend_time;     // of the last "SUSPEND"
    int suspend_time_set;
    // Table outside the registry that interfaces added through the global
    // control interface use (tests).
    const driver_ops *driver_override;
    // A SIGHUP reload failed and stopped the loop: the process ends with a
    // failure status, so a supervisor sees it.
    bool reload_failed;
};

struct sta_iface {
    sta_iface *next;
    sta_global *global;
    sta_iface *parent;
    char ifname[100];
    char bridge_ifname[16];
    char *confname;
    sta_config *conf;

    const driver_ops *driver;
    const driver_ops *driver_override; // a table outside the registry (tests)
    void *own_global_drv_priv;         // its process-wide context
    void *drv_priv;
    void *global_drv_priv;
    uint32_t drv_flags;
    unsigned drv_enc;
    unsigned drv_key_mgmt;
    unsigned drv_auth;
    unsigned max_remain_on_chan;
    int max_scan_ssids;
    int max_sched_scan_ssids;
    int sched_scan_supported;
    int max_match_sets;
    hw_mode *modes;
    uint16_t num_modes;

    l2_packet *l2;
    l2_packet *l2_br;
    uint8_t own_addr[6];
    uint8_t bssid[6];
    uint8_t pending_bssid[6];
    wpa_state state;
    network_block *current_network;
    bss_entry *current_bss;
    unsigned pairwise_cipher;
    unsigned group_cipher;
    unsigned mgmt_group_cipher;
    unsigned key_mgmt;
    unsigned wpa_proto;

    int reassociate;
    int disconnected;
    int new_connection;
    int reassociated_connection;
    int keys_cleared;
    unsigned eapol_received;
    wpabuf *pending_eapol;
    os_time pending_eapol_time;
    uint8_t pending_eapol_src[6];
    uint8_t last_eapol_src[6];

    int countermeasures;
    int mic_errors_seen;
    long last_michael_mic_error; // seconds; 0 = none

    // Scanning.
    int scan_req;
    int scan_interval;
    network_block *prev_scan_ssid; // or scan_wildcard_marker()
    int *next_scan_freqs;
    int scanning;
    unsigned scan_runs;
    network_block *connect_without_scan;
    int select_from_last_scan; // a selected network may be joined on the driver's last results
    int sched_scanning;
    network_block *prev_sched_ssid;
    int sched_scan_interval;
    int sched_scan_timeout;
    int first_sched_scan;
    int sched_scan_timed_out;

    bss_table bss;
    blacklist_entry *blacklist;
    unsigned blacklist_cleared;

    // Events.
    int ap_ies_from_associnfo;
    unsigned assoc_freq;
    int auto_reconnect_disabled;
    int interface_removed;
    int best_24_freq, best_5_freq, best_overall_freq;

    sme_state sme;
    keys_link *keys;
    int wps_fragment_size;
    station_ctrl_iface *ctrl;
    ap_link *ap;
};

// Marker for prev_scan_ssid: the next specific-SSID scan starts at the
// first network.
network_block *scan_wildcard_marker();

// Messages on the interface's channel.
#define sta_msg(iface, level, ...) wpa_msg((iface), (level), __VA_ARGS__)

// --- lifecycle (global.cpp, state.cpp) --------------------------------------

// station_add_iface on a driver table that is not in the registry; its
// process-wide context belongs to the interface.
sta_iface *station_add_iface_ops(sta_global *global, const tessaly_iface_params *params,
                                 const driver_ops *ops);
int remove_interface(sta_global *global, sta_iface *iface);
sta_iface *get_iface(sta_global *global, const char *ifname);
void set_state(sta_iface *iface, wpa_state state);
void clear_status(sta_iface *iface);
int set_ap_scan(sta_iface *iface, int ap_scan);
int reload_configuration(sta_iface *iface);
void apply_config_changes(sta_iface *iface);
network_block *find_network_for_driver(sta_iface *iface);
void station_rx_eapol(void *ctx, const uint8_t *src, std::span<const uint8_t> frame);
int enabled_network_count(const sta_iface *iface);
// Driver steps of adding an interface that an "added" event redoes.
int driver_iface_init(sta_iface *iface);
// Clears every pointer the interface holds to block, then frees it
// through the configuration. 0 or -1 when the id is not there.
int station_remove_network(sta_iface *iface, int id);
// Forgets every pointer into the configuration before it is replaced.
void forget_network_pointers(sta_iface *iface, const network_block *block);

// Observer reports: no receiver in this system.
void notify_bssid_changed(sta_iface *iface);
void notify_network_changed(sta_iface *iface);
void notify_network_selected(sta_iface *iface, network_block *n);
void notify_network_enabled_changed(sta_iface *iface, network_block *n);
void notify_ap_scan_changed(sta_iface *iface);

// --- association (assoc.cpp) ------------------------------------------------

void start_association(sta_iface *iface, bss_entry *bss, network_block *network);
int set_suites(sta_iface *iface, bss_entry *bss, network_block *network, uint8_t *ie,
               size_t *ie_len);
void set_non_wpa_policy(sta_iface *iface, network_block *network);
int set_wep_keys(sta_iface *iface, network_block *network);
int set_wpa_none_key(sta_iface *iface, network_block *network);
void clear_keys(sta_iface *iface, const uint8_t *addr);
void clear_connection(sta_iface *iface, const uint8_t *addr);
void supplicant_disassociate(sta_iface *iface, int reason);
void supplicant_deauthenticate(sta_iface *iface, int reason);
void req_auth_timeout(sta_iface *iface, int sec, int usec);
void cancel_auth_timeout(sta_iface *iface);
void select_network(sta_iface *iface, network_block *network);
void enable_network(sta_iface *iface, network_block *network);
void disable_network(sta_iface *iface, network_block *network);
// Zeroes bssid, reporting the change when it was set.
void zero_bssid(sta_iface *iface);
void make_network_current(sta_iface *iface, network_block *network);
int cipher_to_assoc(unsigned cipher);
int key_mgmt_to_assoc(unsigned key_mgmt);
bool bss_advertises_mfp(const bss_entry *bss);
bool network_is_wired(const sta_iface *iface);

// --- scanning (scan.cpp) ----------------------------------------------------

void req_scan(sta_iface *iface, int sec, int usec);
void cancel_scan(sta_iface *iface);
int trigger_scan(sta_iface *iface, const scan_params *params);
int req_sched_scan(sta_iface *iface);
int delayed_sched_scan(sta_iface *iface, int sec, int usec);
void cancel_sched_scan(sta_iface *iface);
void sched_scan_stopped(sta_iface *iface);
scan_results *update_scan_results(sta_iface *iface, const scan_info_rec *info,
                                  int new_scan);
// Negative when a ranks before b.
int scan_result_compare(const scan_result *a, const scan_result *b);
// The first element with that ID in a span of elements (whole element,
// header included); an element running past the end stops the search.
std::span<const uint8_t> ie_find(std::span<const uint8_t> ies, uint8_t eid);
std::span<const uint8_t> ie_find_vendor(std::span<const uint8_t> ies, uint32_t oui_type);
int max_rate(std::span<const uint8_t> ies);

// --- BSS table (bss.cpp) ----------------------------------------------------

int bss_table_init(sta_iface *iface);
void bss_table_deinit(sta_iface *iface);
void bss_update_start(sta_iface *iface);
void bss_add_or_update(sta_iface *iface, const scan_result *res);
void bss_update_end(sta_iface *iface, const scan_info_rec *info, int new_scan);
void bss_remove(sta_iface *iface, bss_entry *bss);
void bss_flush_by_age(sta_iface *iface, unsigned age);
void bss_flush_unused(sta_iface *iface);
bool bss_in_use(const sta_iface *iface, const bss_entry *bss);
bss_entry *bss_get(sta_iface *iface, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len);
bss_entry *bss_get_bssid(sta_iface *iface, const uint8_t *bssid);
bss_entry *bss_get_id(sta_iface *iface, unsigned id);
bss_entry *bss_get_nth(sta_iface *iface, size_t n);
std::span<const uint8_t> bss_get_ie(const bss_entry *bss, uint8_t eid);
std::span<const uint8_t> bss_get_vendor_ie(const bss_entry *bss, uint32_t oui_type);
// All vendor elements of one OUI+type, payloads after the 4-octet header
// concatenated; null when there is none.
wpabuf *bss_get_vendor_ie_multi(const bss_entry *bss, uint32_t oui_type);
int bss_set_expiration_age(sta_iface *iface, unsigned age);
int bss_set_expiration_count(sta_iface *iface, unsigned count);

// System suspend and resume notifications for every interface.
void station_suspend(sta_global *global);
void station_resume(sta_global *global);

// --- events and selection (events.cpp, select.cpp, blacklist.cpp) ---------

void station_event_handler(void *ctx, driver_event code, const driver_event_data *data);
int process_scan_results(sta_iface *iface, const scan_info_rec *info);
void req_new_scan(sta_iface *iface, int sec);
void mark_disassoc(sta_iface *iface);
void connection_failed(sta_iface *iface, const uint8_t *bssid);
// The selection: index into the sorted results and the network, or no
// network.
struct bss_selection {
    const scan_result *res;
    network_block *network;
};
bss_selection select_bss(sta_iface *iface, const scan_results *res);
bool bss_matches_network(sta_iface *iface, network_block *network, const scan_result *res);
bool need_to_roam(sta_iface *iface, const scan_results *res, const bss_entry *selected,
                  network_block *network);
void connect_selected(sta_iface *iface, bss_entry *selected, network_block *network);
// Selection on the driver's results of its last scan when the BSS chosen
// was seen at most LAST_SCAN_MAX_AGE_MS ago; false (nothing done) otherwise.
inline constexpr unsigned LAST_SCAN_MAX_AGE_MS = 10000;
bool select_from_last_scan_results(sta_iface *iface);
void stop_countermeasures(void *eloop_ctx, void *user_ctx);

int blacklist_add(sta_iface *iface, const uint8_t *bssid);
int blacklist_del(sta_iface *iface, const uint8_t *bssid);
blacklist_entry *blacklist_get(sta_iface *iface, const uint8_t *bssid);
void blacklist_clear(sta_iface *iface);

// --- SME and SA Query (sme.cpp) ---------------------------------------------

void sme_authenticate(sta_iface *iface, bss_entry *bss, network_block *network);
void sme_associate(sta_iface *iface, int mode, const uint8_t *peer, uint16_t auth_type);
void sme_event_auth(sta_iface *iface, const driver_event_data *data);
void sme_event_assoc_reject(sta_iface *iface, const driver_event_data *data);
void sme_event_auth_timed_out(sta_iface *iface);
void sme_event_assoc_timed_out(sta_iface *iface);
void sme_event_disassoc(sta_iface *iface);
void sme_disassoc_while_authenticating(sta_iface *iface, const uint8_t *prev_pending_bssid);
void sme_event_unprot_disconnect(sta_iface *iface, const uint8_t *sa, const uint8_t *da,
                                 uint16_t reason);
void sme_sa_query_rx(sta_iface *iface, const uint8_t *sa, std::span<const uint8_t> body);
void sme_state_changed(sta_iface *iface, wpa_state old_state, wpa_state new_state);
void sme_deinit(sta_iface *iface);
bool sa_query_running(const sta_iface *iface);
