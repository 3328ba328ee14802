// Access-point IEEE 802.1X and EAP: the authenticator port (received EAPOL
// frames validated and routed, the per-station eapol_sm record, sending,
// port authorization, dynamic WEP keys and broadcast key rotation, TX
// status) and the EAP server method registry with the Identity method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/runtime.h"

struct ap_bss;
struct sta_entry;
struct authenticator;
struct key_sm;
struct eap_server_sm;

// ---------------------------------------------------------------------------
// Calls into the station table and the key machines
// ---------------------------------------------------------------------------

// The port reaches the other access-point subsystems only through this
// table, so it runs in tests with a station table and key machine of the
// test's own. A null table or member means "no such subsystem": lookups
// find nothing, queries answer "no", actions are skipped.
// The table is the BSS's eapol_peers; the daemon's glue binds the real
// subsystems.
struct ieee8021x_peer_ops {
    sta_entry *(*sta_find)(ap_bss *bss, const uint8_t *addr);
    void (*sta_set_authorized)(ap_bss *bss, sta_entry *sta, int authorized);
    void (*sta_disconnect)(ap_bss *bss, sta_entry *sta, uint16_t reason);
    // A whole EAPOL frame, 802.1X header included.
    void (*receive_key)(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> frame);
    // Key management (AKM_* bits) the station's key machine negotiated; 0 without one.
    unsigned (*key_mgmt)(ap_bss *bss, sta_entry *sta);
    bool (*pmksa_cached)(ap_bss *bss, sta_entry *sta);
    // Removes the station's cached PMKSA entry from the cache.
    void (*pmksa_remove)(ap_bss *bss, sta_entry *sta);
    bool (*pairwise_key_set)(ap_bss *bss, sta_entry *sta);
    void (*key_tx_status)(ap_bss *bss, sta_entry *sta, int ack);
    void (*key_event)(ap_bss *bss, sta_entry *sta, int event); // key_sm_evt numbering
    void (*key_step)(ap_bss *bss, sta_entry *sta);
    // RSN pre-authentication transport (a PREAUTH station's frames).
    int (*preauth_send)(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> frame);
    // Adds a PMKSA cache entry from EAP key material (lifetime 43200 s); 0 or -1.
    int (*pmksa_add)(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> pmk, bool preauth);
};


// ---------------------------------------------------------------------------
// Per-BSS port and per-station record
// ---------------------------------------------------------------------------

inline constexpr size_t WEP_KEY_MAX = 32;

// Broadcast WEP key of one dynamic VLAN.
struct vlan_wep_key {
    int vlan_id;
    uint8_t idx;
    uint8_t key[WEP_KEY_MAX];
    size_t len;
};

struct ieee8021x_bss {
    ap_bss *bss;
    int wpa; // WPA/RSN enabled
    int individual_wep_key_len;
    uint8_t default_wep_key[WEP_KEY_MAX];
    size_t default_wep_key_len; // 0: no broadcast key
    int default_wep_key_idx;
    vlan_wep_key *vlan_keys; // malloc'd array
    size_t num_vlan_keys;
    bool rotation_armed;
};

// Flags of eapol_sm.
enum : unsigned {
    EAPOL_SM_PREAUTH = 0x01,
    EAPOL_SM_USES_WPA = 0x04,
    EAPOL_SM_FROM_PMKSA_CACHE = 0x08,
};

enum class auth_pae_state : int { INITIALIZE = 0, AUTHENTICATED = 5 };
enum class be_auth_state : int { INITIALIZE = 0, SUCCESS = 4 };

// Counters of IEEE 802.1X Annex (dot1xAuth...).
struct eapol_counters {
    unsigned eapol_frames_rx;
    unsigned eapol_frames_tx;
    unsigned eapol_start_frames_rx;
    unsigned eapol_logoff_frames_rx;
    unsigned eapol_resp_frames_rx;
    unsigned invalid_eapol_frames_rx;
    unsigned eap_length_error_frames_rx;
    int last_eapol_frame_version;
};

// What the port keeps per station: the EAP interface variables the
// authenticator machines and the key machine exchange, the last response
// and the key material.
struct eapol_sm {
    uint8_t addr[6];
    unsigned flags; // EAPOL_SM_*
    // EAP interface
    bool port_enabled;
    bool port_valid;
    bool eapol_start;
    bool eapol_logoff;
    bool eapol_eap;
    bool key_run;
    bool key_available;
    bool key_done;
    bool auth_success;
    bool reauthenticate;
    bool eap_timeout;
    bool waiting_for_eapol_start;
    auth_pae_state auth_pae;
    be_auth_state be_auth;
    wpabuf *eap_resp_data; // last EAP Response, whole packet
    uint8_t eap_type_supp;
    uint8_t *identity; // malloc'd copy
    size_t identity_len;
    uint8_t *eap_key_data; // EAP key material (MSK), malloc'd
    size_t eap_key_len;
    eapol_counters counters;
};

int ieee8021x_init(ap_bss *bss);
void ieee8021x_deinit(ap_bss *bss);

// An EAPOL frame (802.1X header on) from src.
void ieee8021x_receive(ap_bss *bss, const uint8_t *src, std::span<const uint8_t> frame);
void ieee8021x_new_station(ap_bss *bss, sta_entry *sta);
void ieee8021x_free_station(ap_bss *bss, sta_entry *sta);
int ieee8021x_send(ap_bss *bss, sta_entry *sta, uint8_t type, std::span<const uint8_t> body);
// 1 when the 802.11 data frame was EAPOL, 0 when not, -1 without a station.
int ieee8021x_tx_status(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> frame, int ack);
void ieee8021x_set_port_authorized(ap_bss *bss, sta_entry *sta, int authorized);
void ieee8021x_notify_port_enabled(ap_bss *bss, sta_entry *sta, int enabled);
void ieee8021x_notify_pre_auth(ap_bss *bss, sta_entry *sta, int pre_auth);
// EAP key material of the station, or empty.
std::span<const uint8_t> ieee8021x_get_key(const sta_entry *sta);
// Stores EAP key material for the station (what a finished EAP method gives).
int ieee8021x_set_key_material(sta_entry *sta, std::span<const uint8_t> key);

// The 802.1X variables the key machine sets and reads (eapol_var numbering
// of ap_keys.h); get answers -1 for others or without a record.
void ieee8021x_set_eapol_var(ap_bss *bss, sta_entry *sta, int var, int value);
int ieee8021x_get_eapol_var(const sta_entry *sta, int var);

// End of an EAP exchange (the authenticator machines' finished callback):
// a failure disconnects the station with reason 23, a success with enough
// key material caches a PMKSA.
void ieee8021x_finished(ap_bss *bss, sta_entry *sta, bool success, bool preauth);
// The machines gave up; after an EAP timeout the station is disconnected.
void ieee8021x_abort_auth(ap_bss *bss, sta_entry *sta);

// The authenticator machines' event callback: 0 = their state changed, so
// the key machine steps from the event loop; 1 = reauthenticate.
void ieee8021x_eapol_event(ap_bss *bss, sta_entry *sta, int type);

// Sends the station its dynamic WEP keys (broadcast and individual).
void ieee8021x_tx_key(ap_bss *bss, sta_entry *sta);
// One step of the broadcast WEP key rotation (also its timer handler).
void ieee8021x_rotate_wep_key(ap_bss *bss);
// Timer handler of the rotation (eloop_ctx: the BSS, user_ctx: null).
void ieee8021x_rotation_timeout(void *eloop_ctx, void *user_ctx);

// Driver station flags (DRV_STA_*) of a station's sta_entry flags.
uint32_t ieee8021x_driver_flags(uint32_t sta_flags);

// ---------------------------------------------------------------------------
// EAP packets and the method registry
// ---------------------------------------------------------------------------

enum : uint8_t { EAP_CODE_REQUEST = 1, EAP_CODE_RESPONSE = 2, EAP_CODE_SUCCESS = 3, EAP_CODE_FAILURE = 4 };
enum : uint8_t { EAP_TYPE_NONE = 0, EAP_TYPE_IDENTITY = 1, EAP_TYPE_EXPANDED = 254 };
inline constexpr size_t EAP_HDR_LEN = 4;
inline constexpr int EAP_VENDOR_IETF = 0;

struct eap_method {
    int version;
    int vendor;
    int method;
    const char *name;
    void *(*init)(eap_server_sm *sm);
    void *(*init_pick_up)(eap_server_sm *sm);
    void (*reset)(eap_server_sm *sm, void *priv);
    wpabuf *(*build_request)(eap_server_sm *sm, void *priv, uint8_t id);
    int (*get_timeout)(eap_server_sm *sm, void *priv);
    bool (*check)(eap_server_sm *sm, void *priv, const wpabuf *resp);
    void (*process)(eap_server_sm *sm, void *priv, const wpabuf *resp);
    bool (*is_done)(eap_server_sm *sm, void *priv);
    uint8_t *(*get_key)(eap_server_sm *sm, void *priv, size_t *len);
    bool (*is_success)(eap_server_sm *sm, void *priv);
    void (*free)(eap_method *method);
    eap_method *next;
};

// What a method sees of the EAP server instance.
struct eap_server_sm {
    uint8_t *identity; // malloc'd
    size_t identity_len;
    const uint8_t *eap_message; // Request/Identity text, may be null
    size_t eap_message_len;
    int update_user; // set when a second identity arrived
};

inline constexpr int EAP_SERVER_METHOD_INTERFACE_VERSION = 1;

eap_method *eap_method_alloc(int version, int vendor, int method, const char *name);
int eap_method_register(eap_method *m);
const eap_method *eap_method_get(int vendor, int method);
const char *eap_method_name(int vendor, int method);
void eap_methods_unregister_all();
int eap_server_register_methods();
void eap_server_unregister_methods();

// Payload after the type octet (or after the expanded header), or nothing.
std::optional<std::span<const uint8_t>> eap_hdr_validate(int vendor, int type, std::span<const uint8_t> msg);
wpabuf *eap_msg_alloc(int vendor, int type, size_t payload_len, uint8_t code, uint8_t identifier);
uint8_t eap_get_id(const wpabuf *msg);
uint8_t eap_get_type(const wpabuf *msg);
