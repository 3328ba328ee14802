// Access-point key management: the BSS's own WPA/RSN IE and the check of a
// station's IE, EAPOL-Key frames, the per-station authenticator machines
// (4-Way and Group Key Handshakes), the receive path, the per-VLAN group
// key machines with GTK/GMK rekeying and TKIP countermeasures.
//
// Everything is driven through the host callbacks below, so the machines
// run with no sockets: the access-point glue implements them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <span>

#include "common/common.h"
#include "drivers/driver.h"

// ---------------------------------------------------------------------------
// Configuration and host callbacks
// ---------------------------------------------------------------------------

struct authenticator_config {
    int wpa; // PROTO_WPA | PROTO_RSN
    unsigned wpa_key_mgmt;
    unsigned wpa_pairwise;
    unsigned rsn_pairwise;
    unsigned wpa_group; // the BSS group cipher
    int wpa_group_rekey;
    int wpa_strict_rekey;
    int wpa_gmk_rekey;
    int wpa_ptk_rekey;
    int rsn_preauth;
    int eapol_version;
    int peerkey;
    int wmm_enabled;
    int ieee80211w; // 0 off, 1 optional, 2 required
    int disable_pmksa_caching;
    int tx_status; // the driver reports EAPOL TX status
};


// Levels of cb_log.
enum : int { AUTH_LOG_DEBUG = 0, AUTH_LOG_INFO = 1, AUTH_LOG_WARNING = 2 };

// 802.1X variables reached through cb_set_eapol / cb_get_eapol.
enum class eapol_var : int {
    port_enabled = 0,
    port_valid = 1,
    authorized = 2,
    port_control_auto = 3,
    key_run = 4,
    key_available = 5,
    key_done = 6,
    tx_count = 7,
};

// Key algorithms for cb_set_key (the driver's numbering).
enum : int { KEY_ALG_NONE = 0, KEY_ALG_WEP = 1, KEY_ALG_TKIP = 2, KEY_ALG_CCMP = 3, KEY_ALG_IGTK = 4, KEY_ALG_PMK = 5 };

struct key_sm;
struct authenticator;

// Each callback gets ctx first; a missing one acts as "nothing / failure".
struct authenticator_callbacks {
    void *ctx;
    void (*cb_log)(void *ctx, const uint8_t *addr, int level, const char *txt);
    void (*cb_disconnect)(void *ctx, const uint8_t *addr, uint16_t reason);
    void (*cb_mic_failure_report)(void *ctx, const uint8_t *addr);
    void (*cb_set_eapol)(void *ctx, const uint8_t *addr, eapol_var var, int value);
    int (*cb_get_eapol)(void *ctx, const uint8_t *addr, eapol_var var);
    const uint8_t *(*cb_get_psk)(void *ctx, const uint8_t *addr, const uint8_t *prev_psk);
    int (*cb_get_msk)(void *ctx, const uint8_t *addr, uint8_t *msk, size_t *len);
    int (*cb_set_key)(void *ctx, int vlan_id, int alg, const uint8_t *addr, int idx, const uint8_t *key,
                      size_t key_len);
    int (*cb_get_seqnum)(void *ctx, const uint8_t *addr, int idx, uint8_t *seq);
    int (*cb_send_eapol)(void *ctx, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt);
    int (*cb_for_each_sta)(void *ctx, int (*cb)(key_sm *sm, void *cb_ctx), void *cb_ctx);
    int (*cb_for_each_authenticator)(void *ctx, int (*cb)(authenticator *a, void *cb_ctx), void *cb_ctx);
    int (*cb_send_ether)(void *ctx, const uint8_t *dst, uint16_t proto, const uint8_t *data, size_t len);
    // TKIP countermeasures started (1) or ended (0): the host sets the
    // BSS's flag, tells the driver and, when starting, deauthenticates every
    // station with reason 14 and removes it from the driver.
    void (*cb_countermeasures)(void *ctx, int enabled);
    // 1 when the station is in the BSS's table; when absent, a station
    // counts as known when it has a key machine.
    int (*cb_sta_known)(void *ctx, const uint8_t *addr);
};

// ---------------------------------------------------------------------------
// PMKSA cache
// ---------------------------------------------------------------------------

inline constexpr size_t PMKSA_HASH_SIZE = 128;
inline constexpr int PMKSA_MAX_ENTRIES = 1024;
inline constexpr int PMKSA_DEFAULT_LIFETIME = 43200; // seconds

struct pmksa_entry {
    pmksa_entry *next;      // list of all entries, earliest expiration first
    pmksa_entry *hash_next; // bucket of the PMKID's first octet
    uint8_t pmkid[PMKID_LEN];
    uint8_t pmk[PMK_LEN];
    size_t pmk_len;
    long expiration; // os_now seconds
    unsigned akmp;
    uint8_t spa[6];
    uint8_t *identity; // owned copy of the EAP identity, or null
    size_t identity_len;
    int eap_type;
    int vlan_id;
};

// What the 802.1X port hands over with a new entry (all optional).
struct pmksa_eapol_info {
    const uint8_t *identity;
    size_t identity_len;
    int eap_type;
    int vlan_id;
};

struct pmksa_cache;

// free_cb runs before an entry is freed, so that whoever still points at
// it can let go.
pmksa_cache *pmksa_cache_init(void (*free_cb)(pmksa_entry *entry, void *ctx), void *ctx);
void pmksa_cache_deinit(pmksa_cache *cache); // accepts null
// A PMK longer than 32 octets is refused; lifetime <= 0 means the default.
// An older entry of the same SPA is replaced.
pmksa_entry *pmksa_add(pmksa_cache *cache, const uint8_t *pmk, size_t pmk_len, const uint8_t *aa,
                       const uint8_t *spa, int lifetime, const pmksa_eapol_info *eapol, unsigned akm);
// By PMKID (and SPA when given), or the first entry of the SPA.
pmksa_entry *pmksa_get(pmksa_cache *cache, const uint8_t *spa, const uint8_t *pmkid);
void pmksa_free_entry(pmksa_cache *cache, pmksa_entry *entry);
int pmksa_count(const pmksa_cache *cache);

pmksa_cache *authenticator_pmksa(authenticator *auth);
// Entries made from IEEE 802.1X key material (the first 32 octets): of an
// associated RSN station with its AKM, unless disable_pmksa_caching; of a
// pre-authenticated station with the 802.1X AKM. 0 or -1.
int key_sm_pmksa_add(key_sm *sm, const uint8_t *pmk, int lifetime, const pmksa_eapol_info *eapol);
int pmksa_add_preauth(authenticator *auth, const uint8_t *pmk, size_t len, const uint8_t *spa, int lifetime,
                      const pmksa_eapol_info *eapol);

// ---------------------------------------------------------------------------
// Authenticator, group machines, own IE
// ---------------------------------------------------------------------------

authenticator *authenticator_init(const uint8_t *own_addr, const authenticator_config *conf,
                                  const authenticator_callbacks *cb);
void authenticator_init_keys(authenticator *auth);
int authenticator_reconfig(authenticator *auth, const authenticator_config *conf);
void authenticator_deinit(authenticator *auth);
// The BSS's TKIP countermeasures flag (Authentication and Association are
// refused with status 14 while it is set).
bool authenticator_countermeasures_active(const authenticator *auth);

// Counters of the authenticator.
struct authenticator_counters {
    unsigned four_way_failures;
    unsigned countermeasures_invoked;
    unsigned remote_mic_failures;
};
authenticator_counters authenticator_get_counters(const authenticator *auth);

int build_own_ie(authenticator *auth);
// Length or -1.
int write_rsn_ie(const authenticator_config *conf, uint8_t *buf, size_t len, const uint8_t *pmkid);
int write_wpa_ie(const authenticator_config *conf, uint8_t *buf, size_t len);
// The advertised IE(s): RSN first, then WPA.
const uint8_t *get_own_ie(const authenticator *auth, size_t *len);

// Results of validate_sta_ie.
enum : int {
    WPA_IE_OK = 0,
    WPA_INVALID_IE = 1,
    WPA_INVALID_GROUP = 2,
    WPA_INVALID_PAIRWISE = 3,
    WPA_INVALID_AKMP = 4,
    WPA_NOT_ENABLED = 5,
    WPA_ALLOC_FAIL = 6,
    WPA_MGMT_FRAME_PROTECTION_VIOLATION = 7,
    WPA_INVALID_MGMT_GROUP_CIPHER = 8,
    WPA_INVALID_MDIE = 9,
    WPA_INVALID_PROTO = 10,
};
int validate_sta_ie(authenticator *auth, key_sm *sm, const uint8_t *ie, size_t len);
bool sta_uses_mfp(const key_sm *sm);

void rekey_gtk_now(authenticator *auth);
void gtk_rotate_twice(authenticator *auth);
int group_set_vlan(key_sm *sm, int vlan_id);
// Michael MIC failure: detected locally (driver event, addr may be null)
// or reported by a station.
void michael_mic_failure(authenticator *auth, const uint8_t *addr, int local);

// Current group key of a VLAN (tests, state dump): index and key.
struct group_key_view {
    int state; // GTK_INIT 0, SETKEYS 1, SETKEYSDONE 2
    int gn, gm;
    int gn_igtk, gm_igtk;
    size_t gtk_len;
    const uint8_t *gtk;  // GTK[GN]
    const uint8_t *igtk; // IGTK[GN_igtk]
    int key_done_stations;
};
bool authenticator_group_view(const authenticator *auth, int vlan_id, group_key_view *out);

// ---------------------------------------------------------------------------
// Per-station key machine
// ---------------------------------------------------------------------------

enum class key_sm_evt : int {
    auth = 0,
    assoc = 1,
    disassoc = 2,
    deauth = 3,
    reauth = 4,
    reauth_eapol = 5,
    assoc_ft = 6,
};

enum class wpa_ptk_state : int {
    INITIALIZE = 0,
    DISCONNECT,
    DISCONNECTED,
    AUTHENTICATION,
    AUTHENTICATION2,
    INITPMK,
    INITPSK,
    PTKSTART,
    PTKCALCNEGOTIATING,
    PTKCALCNEGOTIATING2,
    PTKINITNEGOTIATING,
    PTKINITDONE,
};
enum class wpa_ptk_group_state : int { IDLE = 0, REKEYNEGOTIATING, REKEYESTABLISHED, KEYERROR };

key_sm *key_sm_init(authenticator *auth, const uint8_t *addr);
void key_sm_no_wpa(key_sm *sm);
// 0, 1 when the machine was freed, -1.
int key_sm_associated(authenticator *auth, key_sm *sm);
int key_sm_event(key_sm *sm, key_sm_evt event);
void key_sm_deinit(key_sm *sm);
void key_eapol_tx_status(authenticator *auth, key_sm *sm, int ack);
// 0, or 1 when the machine was freed inside the call.
int wpa_sm_step(key_sm *sm);
// A whole EAPOL frame (802.1X header included) of type EAPOL-Key.
void wpa_receive_key(authenticator *auth, key_sm *sm, const uint8_t *data, size_t len);

// Accessors.
const uint8_t *key_sm_addr(const key_sm *sm);
unsigned key_sm_pairwise(const key_sm *sm);
unsigned key_sm_akm(const key_sm *sm);
int key_sm_proto(const key_sm *sm); // PROTO_WPA or PROTO_RSN, 0 before validation
bool key_sm_pairwise_set(const key_sm *sm);
wpa_ptk_state key_sm_ptk_state(const key_sm *sm);
wpa_ptk_group_state key_sm_group_state(const key_sm *sm);
pmksa_entry *key_sm_pmksa(const key_sm *sm);
void key_sm_clear_pmksa_if(key_sm *sm, const pmksa_entry *entry);
void key_sm_count_local_mic_failure(key_sm *sm);
int key_sm_vlan(const key_sm *sm);

// MLME indications from the management code; auth_alg is the station's
// authentication algorithm (2 = fast BSS transition).
void mlme_authenticate_indication(authenticator *auth, key_sm *sm, int auth_alg);
void mlme_associate_indication(authenticator *auth, key_sm *sm, int auth_alg, bool reassoc);
void mlme_disassociate_indication(authenticator *auth, key_sm *sm, uint16_t reason);
void mlme_deauthenticate_indication(authenticator *auth, key_sm *sm, uint16_t reason);
void mlme_michaelmicfailure_indication(authenticator *auth, const uint8_t *addr);

// ---------------------------------------------------------------------------
// RSN pre-authentication over the distribution system
// ---------------------------------------------------------------------------

struct ap_bss;
struct sta_entry;

// How pre-authentication reaches the station table and the 802.1X port;
// the daemon's glue binds them.
struct preauth_peer_ops {
    sta_entry *(*sta_find)(ap_bss *bss, const uint8_t *addr);
    sta_entry *(*sta_add)(ap_bss *bss, const uint8_t *addr);
    void (*sta_free)(ap_bss *bss, sta_entry *sta);
    // Gives a new pre-authentication entry its 802.1X state; 0 or -1.
    int (*eapol_create)(ap_bss *bss, sta_entry *sta);
    // An EAPOL frame (802.1X header on) from src.
    void (*eapol_receive)(ap_bss *bss, const uint8_t *src, std::span<const uint8_t> frame);
    // The packet sockets; null members mean l2_packet_init, l2_packet_send
    // and l2_packet_deinit.
    l2_packet *(*l2_open)(const char *ifname, const uint8_t *own_addr, uint16_t protocol, l2_packet_rx_cb rx,
                          void *rx_ctx, int raw);
    int (*l2_send)(l2_packet *l2, const uint8_t *dst, uint16_t proto, std::span<const uint8_t> frame);
    void (*l2_close)(l2_packet *l2);
};

// Opens a packet socket for ethertype 0x88C7 on every interface of
// rsn_preauth_interfaces; 0, or -1 with none left open.
int preauth_iface_init(ap_bss *bss, const preauth_peer_ops *ops);
void preauth_iface_deinit(ap_bss *bss); // accepts a BSS without any
// Sends an 802.1X frame to a pre-authenticating station on the interface
// its frames came from; 0 or -1.
int preauth_send(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> data);
// The exchange ended: the temporary entry is freed from the event loop.
void preauth_finished(ap_bss *bss, sta_entry *sta);
// Cancels that removal (the station table frees the entry itself).
void preauth_free_station(ap_bss *bss, sta_entry *sta);
