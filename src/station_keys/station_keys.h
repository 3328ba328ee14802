// Station key management: the supplicant side of the 4-Way and Group Key
// Handshakes (supp_sm), the station's own WPA/RSN IE and the AP's IEs it is
// checked against, and the Key Data parser for frames the station receives.
//
// The machine does no I/O of its own: frames and events come in through the
// supp_* calls, and everything it does (send a frame, install a key, change
// the connection state) goes out through the callbacks below, so it runs
// with no sockets. The station core implements the callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/common.h"
#include "drivers/driver.h"

struct named_blob; // the station configuration's named blobs
struct supp_sm;

// ---------------------------------------------------------------------------
// Connection state of a station interface
// ---------------------------------------------------------------------------

enum class wpa_state : int {
    DISCONNECTED = 0,
    INTERFACE_DISABLED = 1,
    INACTIVE = 2,
    SCANNING = 3,
    AUTHENTICATING = 4,
    ASSOCIATING = 5,
    ASSOCIATED = 6,
    FOUR_WAY_HANDSHAKE = 7, // printed "4WAY_HANDSHAKE"
    GROUP_HANDSHAKE = 8,
    COMPLETED = 9,
};
// The name printed in logs and status ("UNKNOWN" for anything else).
const char *wpa_state_name(wpa_state state);

// Arguments of scb_mlme_setprotection (the driver's numbering).
enum : int {
    MLME_PROTECT_NONE = 0,
    MLME_PROTECT_RX = 1,
    MLME_PROTECT_TX = 2,
    MLME_PROTECT_RX_TX = 3,
};
enum : int { MLME_KEY_TYPE_GROUP = 0, MLME_KEY_TYPE_PAIRWISE = 1 };

// ---------------------------------------------------------------------------
// Host interface
// ---------------------------------------------------------------------------

// Each callback gets ctx first; a missing one acts as "nothing / failure".
// msg_ctx is the context of the machine's wpa_msg lines (the interface).
struct supplicant_callbacks {
    void *ctx;
    void *msg_ctx;
    void (*scb_set_state)(void *ctx, wpa_state state);
    wpa_state (*scb_get_state)(void *ctx);
    void (*scb_deauthenticate)(void *ctx, uint16_t reason);
    void (*scb_disassociate)(void *ctx, uint16_t reason);
    // addr is nullptr for a group key without pairwise keys; seq is the
    // receive sequence counter; 0 or negative.
    int (*scb_set_key)(void *ctx, wpa_alg alg, const uint8_t *addr, int key_idx, int set_tx,
                       std::span<const uint8_t> seq, std::span<const uint8_t> key);
    void *(*scb_get_network_ctx)(void *ctx);
    int (*scb_get_bssid)(void *ctx, uint8_t *bssid);
    int (*scb_ether_send)(void *ctx, const uint8_t *dest, uint16_t proto, std::span<const uint8_t> frame);
    // Refreshes the AP's IEs (set_ap_wpa_ie, set_ap_rsn_ie) from scan results.
    int (*scb_get_beacon_ie)(void *ctx);
    void (*scb_cancel_auth_timeout)(void *ctx);
    // A malloc'ed frame: the 802.1X header with the configured EAPOL version,
    // then data_len octets (a copy of data, or zeros). *msg_len is the whole
    // length, *data_pos the body. The caller frees it.
    uint8_t *(*scb_alloc_eapol)(void *ctx, uint8_t type, const void *data, uint16_t data_len, size_t *msg_len,
                                void **data_pos);
    int (*scb_add_pmkid)(void *ctx, const uint8_t *bssid, const uint8_t *pmkid);
    int (*scb_remove_pmkid)(void *ctx, const uint8_t *bssid, const uint8_t *pmkid);
    void (*scb_set_named_blob)(void *ctx, named_blob *blob);
    const named_blob *(*scb_get_named_blob)(void *ctx, const char *name);
    int (*scb_mlme_setprotection)(void *ctx, const uint8_t *addr, int protect_type, int key_type);
    void (*scb_set_rekey_offload)(void *ctx, const uint8_t *kek, const uint8_t *kck, const uint8_t *replay_ctr);
};

// What the machine needs of the network in use (handed over whenever it
// changes; nullptr when there is none).
struct supplicant_network_config {
    void *network_ctx;
    int peerkey_enabled;
    unsigned allowed_pairwise_cipher;
    const uint8_t *ssid;
    size_t ssid_len;
    int wpa_ptk_rekey; // seconds, 0 off
};

// ---------------------------------------------------------------------------
// Lifecycle, events and parameters
// ---------------------------------------------------------------------------

// The callbacks are copied. nullptr on allocation failure.
supp_sm *supp_sm_init(const supplicant_callbacks *cb);
void supp_sm_deinit(supp_sm *sm);

// A whole EAPOL frame (802.1X header first) from src. 0 when it is no
// EAPOL-Key frame for this machine, -1 when dropped, 1 when processed.
int supp_rx_eapol(supp_sm *sm, const uint8_t *src, std::span<const uint8_t> frame);

void supp_notify_assoc(supp_sm *sm, const uint8_t *bssid);
// The association is gone (keys were cleared by the core).
void supp_notify_disassoc(supp_sm *sm);
void supp_drop_sa(supp_sm *sm);
// The driver rekeyed the group key itself; the counter only moves forward.
void supp_set_rx_replay_counter(supp_sm *sm, const uint8_t *replay_ctr);
// Sends an EAPOL-Key Request: error = Michael MIC failure report.
void supp_key_request(supp_sm *sm, int error, int pairwise);
// Starts a PeerKey handshake with another station of the BSS (sends SMK
// M1 through the AP); 0, or -1 when PeerKey cannot run now.
int supp_stk_start(supp_sm *sm, const uint8_t *peer);
// PeerKey handshakes held: one per peer at most, none after the
// association is gone.
size_t supp_peerkey_entries(const supp_sm *sm);

enum class supp_param : int {
    proto,                 // PROTO_WPA or PROTO_RSN
    pairwise,              // CIPHER_*
    group,                 // CIPHER_*
    key_mgmt,              // AKM_*
    mgmt_group,            // 0 or CIPHER_AES_128_CMAC
    rsn_enabled,           // the network allows RSN
    mfp,                   // 0 off, 1 optional, 2 required
    pmk_lifetime,          // seconds
    pmk_reauth_threshold,  // percent, 1..100
    sa_timeout,            // seconds
};
int supp_set_param(supp_sm *sm, supp_param param, unsigned value);
void supp_set_config(supp_sm *sm, const supplicant_network_config *config);
// The PMK for PSK AKMs; an empty span (or a length other than 32) leaves
// the machine without one, and message 1/4 is then never answered.
void supp_set_pmk(supp_sm *sm, std::span<const uint8_t> pmk);
// No PMKSA cache on this station: the machine is left without a PMK.
void supp_set_pmk_from_pmksa(supp_sm *sm);
void supp_set_own_addr(supp_sm *sm, const uint8_t *addr);
void supp_set_ifname(supp_sm *sm, const char *ifname, const char *bridge_ifname);
void supp_set_fast_reauth(supp_sm *sm, int fast_reauth);

struct supp_counters {
    unsigned four_way_failures;
};
supp_counters supp_get_counters(const supp_sm *sm);

// ---------------------------------------------------------------------------
// IEs
// ---------------------------------------------------------------------------

// The own WPA or RSN IE from the negotiated parameters; length or -1.
int build_supp_ie(supp_sm *sm, std::span<uint8_t> out);
// Builds the own IE into buf (*len in: room, out: length) and stores it
// unless one is already stored; 0 or -1.
int set_own_ie_default(supp_sm *sm, uint8_t *buf, size_t *len);
// Store a copy, or clear with an empty IE; 0 or -1.
int set_own_ie(supp_sm *sm, std::span<const uint8_t> ie);
int set_ap_wpa_ie(supp_sm *sm, std::span<const uint8_t> ie);
int set_ap_rsn_ie(supp_sm *sm, std::span<const uint8_t> ie);
// 0, -1 without an own IE, -2 when it does not parse.
int parse_own_ie(supp_sm *sm, rsn_ie_info *data);
// "pairwise_cipher=..\ngroup_cipher=..\nkey_mgmt=..\n"; characters written,
// 0 when they do not fit.
int supp_get_status(supp_sm *sm, char *buf, size_t size);

// Key Data of a received EAPOL-Key frame: views into it, empty when absent.
// Elements (IEs, MDIE, FTIE, Timeout Intervals, rates, ...) are whole;
// KDE slots hold the data after the selector.
struct supp_kde_set {
    std::span<const uint8_t> wpa_ie;
    std::span<const uint8_t> rsn_ie;
    std::span<const uint8_t> pmkid;
    std::span<const uint8_t> gtk;
    std::span<const uint8_t> mac_addr;
    std::span<const uint8_t> smk;
    std::span<const uint8_t> nonce;
    std::span<const uint8_t> lifetime;
    std::span<const uint8_t> error;
    std::span<const uint8_t> igtk;
    std::span<const uint8_t> mdie;
    std::span<const uint8_t> ftie;
    std::span<const uint8_t> reassoc_deadline;
    std::span<const uint8_t> key_lifetime;
    std::span<const uint8_t> link_id;
    std::span<const uint8_t> ext_capab;
    std::span<const uint8_t> supp_rates;
    std::span<const uint8_t> ext_supp_rates;
};
// 0, or -1 when an element runs past the end.
int parse_supp_kde(std::span<const uint8_t> key_data, supp_kde_set *out);
// The KDE view of the shared typed readers (kde_gtk, kde_igtk, ...).
kde_set supp_kde_common(const supp_kde_set &k);
