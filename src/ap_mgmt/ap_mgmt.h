// Access-point 802.11 management: the station table and its timers,
// management frames (authentication, association, disassociation,
// deauthentication, Action frames, TX status), beacons and probe responses,
// hardware modes, channel, rates and HT operation, and the WMM Parameter
// element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ap_base/ap_base.h"
#include "drivers/driver.h"
#include "runtime/runtime.h"

struct ap_bss;
struct ap_iface;
struct ap_bss_config;
struct authenticator;
struct key_sm;
struct eapol_sm;


// ---------------------------------------------------------------------------
// Calls into the key machines, the 802.1X port and dynamic VLANs
// ---------------------------------------------------------------------------

// The station table and frame handlers reach the other access-point
// subsystems through this table. A null table or null member means "no such
// subsystem": the call is skipped (a missing key_sm_init fails the
// association of a WPA station). The table is the BSS's mgmt_peers: the
// daemon's glue installs the real one, tests install their own.
struct ap_mgmt_peer_ops {
    // Key machine of a station (authenticator).
    key_sm *(*key_sm_init)(authenticator *auth, const uint8_t *addr);
    void (*key_sm_deinit)(key_sm *sm);
    int (*key_sm_event)(key_sm *sm, int event); // key_sm_evt numbering
    void (*key_sm_no_wpa)(key_sm *sm);
    int (*validate_sta_ie)(authenticator *auth, key_sm *sm, const uint8_t *ie, size_t len);
    bool (*sta_uses_mfp)(const key_sm *sm);
    unsigned (*key_sm_pairwise)(const key_sm *sm);
    int (*key_sm_set_vlan)(key_sm *sm, int vlan_id);
    const uint8_t *(*get_own_ie)(const authenticator *auth, size_t *len);
    bool (*countermeasures_active)(const authenticator *auth);
    // MLME indications (they also drop the station's pairwise key).
    void (*mlme_authenticate)(authenticator *auth, key_sm *sm, int auth_alg);
    void (*mlme_associate)(authenticator *auth, key_sm *sm, int auth_alg, bool reassoc);
    void (*mlme_disassociate)(authenticator *auth, key_sm *sm, uint16_t reason);
    void (*mlme_deauthenticate)(authenticator *auth, key_sm *sm, uint16_t reason);
    // 802.1X port of a station.
    void (*ieee8021x_notify_port_enabled)(ap_bss *bss, sta_entry *sta, int enabled);
    void (*ieee8021x_notify_pre_auth)(ap_bss *bss, sta_entry *sta, int pre_auth);
    void (*ieee8021x_free_station)(ap_bss *bss, sta_entry *sta); // clears sta->eapol
    void (*ieee8021x_tx_status)(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> data, int ack);
    void (*preauth_free_station)(ap_bss *bss, sta_entry *sta);
    // Dynamic VLAN interfaces: create one for vlan_id (its name is written
    // to ifname, IFNAME_SIZE octets), drop a user of one, set up encryption.
    int (*vlan_add_dynamic)(ap_bss *bss, int vlan_id, char *ifname);
    void (*vlan_remove_dynamic)(ap_bss *bss, int vlan_id);
    int (*vlan_setup_encryption)(ap_bss *bss, const char *ifname, int dynamic);
};


// ---------------------------------------------------------------------------
// Station table operations
// ---------------------------------------------------------------------------

int sta_table_init(ap_bss *bss);   // 0 or -1; idempotent
void sta_table_deinit(ap_bss *bss); // frees every station and the table

sta_entry *station_find(ap_bss *bss, const uint8_t *addr);
// 1 at the first callback that returns non-zero, else 0.
int station_for_each(ap_bss *bss, int (*cb)(ap_bss *bss, sta_entry *sta, void *ctx), void *ctx);
sta_entry *station_add(ap_bss *bss, const uint8_t *addr);
void station_free(ap_bss *bss, sta_entry *sta);
void station_free_all(ap_bss *bss);
int station_get_aid(ap_bss *bss, sta_entry *sta);
void station_set_authorized(ap_bss *bss, sta_entry *sta, int authorized);
void station_deauthenticate(ap_bss *bss, sta_entry *sta, uint16_t reason);
void station_disassociate(ap_bss *bss, sta_entry *sta, uint16_t reason);
// sta or addr may be null (not both).
void station_disconnect(ap_bss *bss, sta_entry *sta, const uint8_t *addr, uint16_t reason);
void station_deauth_done(ap_bss *bss, sta_entry *sta);
void station_disassoc_done(ap_bss *bss, sta_entry *sta);
void station_set_session_timeout(ap_bss *bss, sta_entry *sta, unsigned seconds);
void station_clear_session_timeout(ap_bss *bss, sta_entry *sta);
int station_bind_vlan(ap_bss *bss, sta_entry *sta, int old_vlan_id);
void station_sa_query_start(ap_bss *bss, sta_entry *sta);
void station_sa_query_stop(ap_bss *bss, sta_entry *sta);
int station_sa_query_check_timeout(ap_bss *bss, sta_entry *sta);
// TX status of a client poll that was acknowledged.
void station_poll_acked(ap_bss *bss, const uint8_t *addr);
// TX status of a data frame (passed on to the 802.1X port).
void station_data_tx_status(ap_bss *bss, const uint8_t *addr, std::span<const uint8_t> data, int ack);
// Driver station flags (DRV_STA_*) of an entry.
uint32_t station_driver_flags(const sta_entry *sta);
// Number of stations of the BSS.
int station_count(const ap_bss *bss);
const char *sta_timeout_name(sta_timeout t);

// ---------------------------------------------------------------------------
// Management frames
// ---------------------------------------------------------------------------

// Receive information of a frame from the monitor interface (12 octets).
struct rx_info {
    uint32_t reserved; // zero
    uint32_t datarate; // 100 kbit/s
    int32_t ssi_signal;
};

void handle_mgmt_frame(ap_bss *bss, std::span<const uint8_t> frame, const rx_info *fi);
void handle_mgmt_tx_status(ap_bss *bss, std::span<const uint8_t> frame, unsigned subtype, int ack);
// A Data or PS-Poll frame from a station the driver does not know as associated.
void handle_rx_from_unassociated(ap_bss *bss, const uint8_t *src, int wds);
uint16_t own_capability_info(ap_bss *bss, const sta_entry *sta, bool probe);
void ieee802_11_send_sa_query_req(ap_bss *bss, const uint8_t *addr, const uint8_t *trans_id);
// Printable SSID: at most 32 characters, bytes outside 32..126 as '.'.
struct ssid_str {
    char text[33];
};
ssid_str ssid_text(const uint8_t *ssid, size_t len);

// Public and vendor-specific Action frames go to the BSS's
// public_action_cb and vendor_action_cb hooks (none by default).

// ---------------------------------------------------------------------------
// Beacon and probe response
// ---------------------------------------------------------------------------

// Probe-request hook: a positive result ends the processing of the request.
using probe_req_cb = int (*)(void *ctx, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                             std::span<const uint8_t> ies);

struct probe_req_hook {
    probe_req_cb cb;
    void *ctx;
};

inline constexpr size_t BEACON_HEAD_SIZE = 256;
inline constexpr size_t BEACON_TAIL_SIZE = 512;
inline constexpr size_t PROBE_RESP_SIZE = 768;

struct beacon_state {
    bool beacon_set_done;
    uint8_t time_update_counter;
    uint8_t time_adv[19]; // Time Advertisement element, built at first use
    bool time_adv_built;
    uint8_t wmm_param_count; // parameter-set count of the WMM element
    probe_req_hook *probe_hooks;
    size_t num_probe_hooks;
    wpabuf *wps_beacon_ie;     // appended to the beacon extra IEs (owned)
    wpabuf *wps_probe_resp_ie; // appended to the probe-response extra IEs (owned)
};

int beacon_init(ap_bss *bss); // 0 or -1; idempotent
void beacon_deinit(ap_bss *bss);
// Does nothing before beacon_init or after beacon_deinit.
void update_beacon(ap_bss *bss);
void update_beacons(ap_iface *iface);
void handle_probe_req(ap_bss *bss, std::span<const uint8_t> frame);
int register_probe_req_cb(ap_bss *bss, probe_req_cb cb, void *ctx);

// Element builders: write at pos (room octets available) and return the new
// position; nothing is written when the element does not apply or fit.
uint8_t *build_country_element(ap_bss *bss, uint8_t *pos, size_t room);
uint8_t *build_erp_element(ap_bss *bss, uint8_t *pos, size_t room);
uint8_t *build_ext_capab_element(ap_bss *bss, uint8_t *pos, size_t room);
uint8_t *build_time_adv_element(ap_bss *bss, uint8_t *pos, size_t room);
uint8_t *build_time_zone_element(ap_bss *bss, uint8_t *pos, size_t room);
uint8_t *build_supp_rates_element(ap_bss *bss, uint8_t *pos, size_t room);
uint8_t *build_ext_supp_rates_element(ap_bss *bss, uint8_t *pos, size_t room);
uint8_t *build_wmm_param_element(ap_bss *bss, uint8_t *pos, size_t room);
// 0 when a station's WMM element (payload from the OUI on) is acceptable.
int wmm_element_valid(ap_bss *bss, const uint8_t *elem, size_t len);

// ---------------------------------------------------------------------------
// Hardware mode, channel, rates and HT operation (per radio)
// ---------------------------------------------------------------------------

struct rate_entry {
    int rate;  // 100 kbit/s
    int flags; // RATE_BASIC
};
inline constexpr int RATE_BASIC = 0x1;

// HT operation mode bits.
enum : uint16_t {
    HT_OPMODE_OP_MASK = 0x0003,
    HT_OPMODE_NON_GF_PRESENT = 0x0004,
    HT_OPMODE_NON_HT_PRESENT = 0x0010,
};

struct ap_list; // neighbouring APs heard in Beacons

struct hw_select {
    hw_mode *modes; // from the driver (hw_modes_free)
    uint16_t num_modes;
    hw_mode *current_mode; // into modes, or null
    rate_entry *rates;     // malloc
    int num_rates;
    // Station counters shared by every BSS of the radio.
    int num_sta_non_erp;
    int num_sta_no_short_slot_time;
    int num_sta_no_short_preamble;
    int num_sta_ht_no_gf;
    int num_sta_no_ht;
    int num_sta_ht_20mhz;
    bool olbc;    // overlapping legacy BSS seen
    bool olbc_ht; // overlapping non-HT BSS seen
    uint16_t ht_op_mode;
    bool ht40_fallback; // dynamic 20 MHz fallback active
    os_time last_legacy_beacon;
    bool legacy_seen;
    ap_list *neighbours;
};

// The radio's state, created on first use; null only on allocation failure.
hw_select *iface_hw(ap_iface *iface);
void hw_select_deinit(ap_iface *iface);

int corvane_get_hw_features(ap_iface *iface);  // 0 or -1
int corvane_select_hw_mode(ap_iface *iface);   // 0, -2 mode, -3 no channel, -4 channel
int corvane_prepare_rates(ap_iface *iface);    // 0 or -1
// 0 ready, 1 waiting for the neighbour scan (completes the setup itself), -1.
int corvane_check_ht40(ap_iface *iface);
bool corvane_hw_mode_selected(const ap_iface *iface);
// "IEEE 802.11b", "IEEE 802.11g", "IEEE 802.11a" or "UNKNOWN".
const char *hw_mode_text(int mode);
// Frequency of a channel in the current mode; 0 without one.
int hw_get_freq(ap_iface *iface, int channel);
int ht_operation_update(ap_iface *iface); // number of changes
void legacy_beacon_seen(ap_iface *iface);
uint8_t *build_ht_capabilities_element(ap_bss *bss, uint8_t *pos, size_t room);
// Table of neighbouring APs (OLBC detection) and its 10-second ageing timer.
int ap_list_init(ap_iface *iface);
void ap_list_deinit(ap_iface *iface);
int ap_list_count(const ap_iface *iface);
uint8_t *build_ht_operation_element(ap_bss *bss, uint8_t *pos, size_t room);
void update_sta_ht(ap_bss *bss, sta_entry *sta);
// HT Capabilities of a station as handed to the driver (HT_CAPAB_LEN octets).
void sta_ht_capab_for_driver(ap_bss *bss, const uint8_t *sta_ht, uint8_t *out);
