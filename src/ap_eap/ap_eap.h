// Access-point IEEE 802.1X and EAP: the authenticator port (received EAPOL
// frames validated and routed, sending, port authorization, dynamic WEP keys
// and broadcast key rotation, TX status), the six EAPOL authenticator
// machines of each station, the EAP server machine and its method registry
// with the Identity method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "ap_keys/ap_keys.h"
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
    // The PMKSA cache entry the station's key machine uses, or null.
    const pmksa_entry *(*pmksa_cached)(ap_bss *bss, sta_entry *sta);
    // Removes the station's cached PMKSA entry from the cache.
    void (*pmksa_remove)(ap_bss *bss, sta_entry *sta);
    int (*sta_bind_vlan)(ap_bss *bss, sta_entry *sta, int old_vlan_id);
    bool (*pairwise_key_set)(ap_bss *bss, sta_entry *sta);
    void (*key_tx_status)(ap_bss *bss, sta_entry *sta, int ack);
    void (*key_event)(ap_bss *bss, sta_entry *sta, int event); // key_sm_evt numbering
    void (*key_step)(ap_bss *bss, sta_entry *sta);
    // RSN pre-authentication transport (a PREAUTH station's frames).
    int (*preauth_send)(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> frame);
    // A pre-authentication ended: its temporary station entry goes away
    // from the event loop.
    void (*preauth_finished)(ap_bss *bss, sta_entry *sta);
    // Adds a PMKSA cache entry from EAP key material (lifetime 43200 s); 0 or -1.
    int (*pmksa_add)(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> pmk, bool preauth,
                     const pmksa_eapol_info *info);
};


// ---------------------------------------------------------------------------
// EAP packets, users and the method registry
// ---------------------------------------------------------------------------

enum : uint8_t { EAP_CODE_REQUEST = 1, EAP_CODE_RESPONSE = 2, EAP_CODE_SUCCESS = 3, EAP_CODE_FAILURE = 4 };
enum : uint8_t {
    EAP_TYPE_NONE = 0,
    EAP_TYPE_IDENTITY = 1,
    EAP_TYPE_NOTIFICATION = 2,
    EAP_TYPE_NAK = 3,
    EAP_TYPE_EXPANDED = 254,
};
inline constexpr size_t EAP_HDR_LEN = 4;
inline constexpr int EAP_VENDOR_IETF = 0;
inline constexpr int EAP_MAX_METHODS = 8;

struct eap_method_type {
    int vendor;
    uint32_t method;
};

// What the user database answers for an identity.
struct eap_user {
    eap_method_type methods[EAP_MAX_METHODS]; // {0, 0} ends the list
    uint8_t *password;                        // owned copy
    size_t password_len;
    int password_hash;
    int phase2;
    int force_version;
    int ttls_auth;
};

// One entry of a BSS's EAP user list. No configuration key fills the list,
// so it is empty in the daemon; what fills it owns the octets.
struct eap_user_entry {
    const uint8_t *identity; // null: matches any identity in phase 1
    size_t identity_len;
    bool wildcard_prefix;
    bool phase2;
    eap_method_type methods[EAP_MAX_METHODS];
    const uint8_t *password;
    size_t password_len;
    bool password_hash;
    int force_version;
    int ttls_auth;
};

struct eap_server_sm;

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

// ---------------------------------------------------------------------------
// EAP server state machine
// ---------------------------------------------------------------------------

// The variables the EAPOL machines and the EAP server share.
struct eap_if {
    bool eapResp;
    wpabuf *eapRespData;
    bool portEnabled;
    int retransWhile;
    bool eapRestart;
    int eapSRTT;
    int eapRTTVAR;
    bool eapReq;
    bool eapNoReq;
    bool eapSuccess;
    bool eapFail;
    bool eapTimeout;
    wpabuf *eapReqData;
    uint8_t *eapKeyData;
    size_t eapKeyDataLen;
    bool eapKeyAvailable; // the standard's keyAvailable

    bool aaaEapReq;
    bool aaaEapNoReq;
    bool aaaSuccess;
    bool aaaFail;
    wpabuf *aaaEapReqData;
    uint8_t *aaaEapKeyData;
    size_t aaaEapKeyDataLen;
    bool aaaEapKeyAvailable;
    int aaaMethodTimeout;
    bool aaaEapResp;
    wpabuf *aaaEapRespData;
    bool aaaTimeout;
};

enum class eap_state : int {
    DISABLED = 0,
    INITIALIZE,
    IDLE,
    RECEIVED,
    INTEGRITY_CHECK,
    METHOD_RESPONSE,
    METHOD_REQUEST,
    PROPOSE_METHOD,
    SELECT_ACTION,
    SEND_REQUEST,
    DISCARD,
    NAK,
    RETRANSMIT,
    SUCCESS,
    FAILURE,
    TIMEOUT_FAILURE,
    PICK_UP_METHOD,
    INITIALIZE_PASSTHROUGH,
    IDLE2,
    RETRANSMIT2,
    RECEIVED2,
    DISCARD2,
    SEND_REQUEST2,
    AAA_REQUEST,
    AAA_RESPONSE,
    AAA_IDLE,
    TIMEOUT_FAILURE2,
    FAILURE2,
    SUCCESS2,
};
const char *eap_state_name(eap_state s);

enum class eap_decision : int { SUCCESS = 0, FAILURE = 1, CONTINUE = 2, PASSTHROUGH = 3 };
enum class eap_method_state : int { PROPOSED = 0, CONTINUE = 1, END = 2 };
enum class eap_pending : int { NONE = 0, WAIT = 1, CONTINUE = 2 };

inline constexpr int EAP_MAX_AUTH_ROUNDS = 50;

// How the server reaches the EAPOL layer (ctx first).
struct eap_server_callbacks {
    void *ctx;
    // 0 and *user filled, or -1.
    int (*get_eap_user)(void *ctx, const uint8_t *identity, size_t identity_len, int phase2, eap_user *user);
    // The Request/Identity text.
    std::span<const uint8_t> (*get_eap_req_id_text)(void *ctx);
};

struct eap_server_settings {
    bool eap_server; // the integrated server decides (else pass-through)
    void *msg_ctx;   // control-interface events
    const uint8_t *peer_addr;
};

struct eap_server_sm {
    eap_if eapif;
    eap_state state;
    bool changed;

    int currentMethod; // EAP type, 254 for expanded ones
    int currentId;     // -1: none
    int lastId;
    eap_method_state methodState;
    int retransCount;
    int MaxRetrans;
    wpabuf *lastReqData;
    int methodTimeout;

    bool rxResp;
    int respId;
    int respMethod;
    uint32_t respVendor;
    uint32_t respVendorMethod;
    bool ignore;
    eap_decision decision;

    const eap_method *m;
    void *eap_method_priv;

    uint8_t *identity;
    size_t identity_len;
    eap_user *user;
    int user_eap_method_index;
    int update_user;
    int start_reauth;

    bool backend_auth;
    bool eap_server;
    int num_rounds;
    eap_pending method_pending;

    eap_server_callbacks cb;
    void *msg_ctx;
    uint8_t peer_addr[6];
};

eap_server_sm *eap_server_sm_init(const eap_server_callbacks *cb, const eap_server_settings *settings);
void eap_server_sm_deinit(eap_server_sm *sm); // accepts null
// 1 when any state changed, else 0.
int eap_server_sm_step(eap_server_sm *sm);
void eap_server_clear_identity(eap_server_sm *sm);
eap_if *eap_get_interface(eap_server_sm *sm);
// The Request/Identity text for the Identity method.
std::span<const uint8_t> eap_server_req_id_text(eap_server_sm *sm);

// ---------------------------------------------------------------------------
// EAPOL authenticator state machines
// ---------------------------------------------------------------------------

enum class auth_pae_state : int {
    INITIALIZE = 0,
    DISCONNECTED,
    CONNECTING,
    AUTHENTICATING,
    AUTHENTICATED,
    ABORTING,
    HELD,
    FORCE_AUTH,
    FORCE_UNAUTH,
    RESTART,
};
enum class be_auth_state : int { REQUEST = 0, RESPONSE, SUCCESS, FAIL, TIMEOUT, IDLE, INITIALIZE, IGNORE };
enum class reauth_timer_state : int { INITIALIZE = 0, REAUTHENTICATE };
enum class auth_key_tx_state : int { NO_KEY_TRANSMIT = 0, KEY_TRANSMIT };
enum class key_rx_state : int { NO_KEY_RECEIVE = 0, KEY_RECEIVE };
enum class ctrl_dir_state : int { FORCE_BOTH = 0, IN_OR_BOTH };

enum port_control : int { ForceUnauthorized = 1, Auto = 2, ForceAuthorized = 3 };
enum port_status : int { Authorized = 1, Unauthorized = 2 };
enum controlled_directions : int { Both = 0, In = 1 };

inline constexpr int EAPOL_QUIET_PERIOD = 60;
inline constexpr int EAPOL_REAUTH_MAX = 2;
inline constexpr int EAPOL_SERVER_TIMEOUT = 30;
inline constexpr int EAPOL_MAX_STEP_PASSES = 100;

// Flags of eapol_sm.
enum : unsigned {
    EAPOL_SM_PREAUTH = 0x01,
    EAPOL_SM_WAIT_START = 0x02,
    EAPOL_SM_USES_WPA = 0x04,
    EAPOL_SM_FROM_PMKSA_CACHE = 0x08,
};

// Counters of IEEE 802.1X Annex (dot1xAuth...).
struct eapol_counters {
    unsigned eapol_frames_rx;
    unsigned eapol_frames_tx;
    unsigned eapol_start_frames_rx;
    unsigned eapol_logoff_frames_rx;
    unsigned eapol_resp_frames_rx;
    unsigned eapol_req_id_frames_tx;
    unsigned eapol_req_frames_tx;
    unsigned invalid_eapol_frames_rx;
    unsigned eap_length_error_frames_rx;
    int last_eapol_frame_version;
};

// The calls of the machines into the port (ctx: the BSS; sta: the
// station entry given at creation).
struct eapol_auth_cb {
    void (*eapol_send)(void *ctx, void *sta, uint8_t type, std::span<const uint8_t> data);
    void (*aaa_send)(void *ctx, void *sta, std::span<const uint8_t> data);
    void (*finished)(void *ctx, void *sta, bool success, bool preauth);
    int (*get_eap_user)(void *ctx, const uint8_t *identity, size_t identity_len, int phase2, eap_user *user);
    std::span<const uint8_t> (*get_eap_req_id_text)(void *ctx);
    bool (*sta_entry_alive)(void *ctx, const uint8_t *addr);
    void (*logger)(void *ctx, const uint8_t *addr, int level, const char *txt); // 0 debug, 1 info, 2 warning
    void (*set_port_authorized)(void *ctx, void *sta, int authorized);
    void (*abort_auth)(void *ctx, void *sta);
    void (*tx_key)(void *ctx, void *sta);
    void (*eapol_event)(void *ctx, void *sta, int type); // 0 state changed, 1 reauthenticate
};

struct eapol_sm;

// The machines' side of a BSS's port.
struct eapol_auth {
    void *ctx;
    eapol_auth_cb cb;
    int eap_reauth_period;
    int wpa;
    int individual_wep_key_len;
    bool eap_server;
    void *msg_ctx;
    bool broadcast_key; // a broadcast WEP key exists
    // Records freed while their machines ran; released from the loop.
    eapol_sm *released;
};

struct eapol_sm {
    // Timers (seconds)
    int aWhile;
    int quietWhile;
    int reAuthWhen;

    // Global variables
    bool authAbort;
    bool authFail;
    port_status authPortStatus;
    bool authStart;
    bool authTimeout;
    bool authSuccess;
    bool eapolEap;
    bool initialize;
    bool keyDone;
    bool keyRun;
    bool keyTxEnabled;
    port_control portControl;
    bool portValid;
    bool reAuthenticate;

    // Authenticator PAE
    auth_pae_state auth_pae;
    bool eapolLogoff;
    bool eapolStart;
    port_control portMode;
    int reAuthCount;
    int quietPeriod;
    int reAuthMax;
    unsigned authEntersConnecting;
    unsigned authEapLogoffsWhileConnecting;
    unsigned authEntersAuthenticating;
    unsigned authAuthSuccessesWhileAuthenticating;
    unsigned authAuthTimeoutsWhileAuthenticating;
    unsigned authAuthFailWhileAuthenticating;
    unsigned authAuthEapStartsWhileAuthenticating;
    unsigned authAuthEapLogoffWhileAuthenticating;
    unsigned authAuthReauthsWhileAuthenticated;
    unsigned authAuthEapStartsWhileAuthenticated;
    unsigned authAuthEapLogoffWhileAuthenticated;

    // Backend Authentication
    be_auth_state be_auth;
    int serverTimeout;
    unsigned backendResponses;
    unsigned backendAccessChallenges;
    unsigned backendOtherRequestsToSupplicant;
    unsigned backendAuthSuccesses;
    unsigned backendAuthFails;

    // Reauthentication Timer
    reauth_timer_state reauth_timer;
    int reAuthPeriod;
    bool reAuthEnabled;

    // Authenticator Key Transmit, Key Receive, Controlled Directions
    auth_key_tx_state auth_key_tx;
    key_rx_state key_rx;
    bool rxKey;
    ctrl_dir_state ctrl_dir;
    controlled_directions adminControlledDirections;
    controlled_directions operControlledDirections;
    bool operEdge;

    eapol_counters counters;

    uint8_t addr[6];
    unsigned flags; // EAPOL_SM_*
    eap_if *eapif;
    uint8_t currentId;
    uint8_t eap_type_authsrv;
    uint8_t eap_type_supp;
    int radius_identifier;
    eap_server_sm *eap;
    bool initializing;
    bool changed;
    eapol_auth *eapol;
    void *sta;

    int in_step;          // nesting depth of the step loop
    bool release_pending; // freed while stepping
    eapol_sm *next_released;
};

eapol_sm *eapol_sm_alloc(eapol_auth *eapol, const uint8_t *addr, unsigned flags, void *sta);
// Frees at once, or once the machines it is running have returned.
void eapol_sm_free(eapol_sm *sm);
// Schedules a step from the event loop (never inside the caller).
void eapol_auth_step(eapol_sm *sm);
// One pass of the machines until they settle (the tick and tests call it).
void eapol_sm_step_run(eapol_sm *sm);
// Frees the records whose release is still pending (port teardown).
void eapol_auth_flush_released(eapol_auth *eapol);
// The one-second tick (eloop_ctx: the record).
void eapol_port_timers_tick(void *eloop_ctx, void *user_ctx);

const char *auth_pae_state_name(auth_pae_state s);
const char *be_auth_state_name(be_auth_state s);
const char *reauth_timer_state_name(reauth_timer_state s);
const char *auth_key_tx_state_name(auth_key_tx_state s);
const char *key_rx_state_name(key_rx_state s);
const char *ctrl_dir_state_name(ctrl_dir_state s);
// The state dump of the machines, each line starting with prefix.
void eapol_sm_dump(FILE *f, const char *prefix, const eapol_sm *sm);

// ---------------------------------------------------------------------------
// Per-BSS port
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
    eapol_auth auth;
    ap_bss *bss;
    int wpa; // WPA/RSN enabled
    int individual_wep_key_len;
    uint8_t default_wep_key[WEP_KEY_MAX];
    size_t default_wep_key_len; // 0: no broadcast key
    int default_wep_key_idx;
    vlan_wep_key *vlan_keys; // malloc'd array
    size_t num_vlan_keys;
    bool rotation_armed;
    // EAP users (see eap_user_entry); not owned.
    const eap_user_entry *users;
    size_t num_users;
};

int ieee8021x_init(ap_bss *bss);
void ieee8021x_deinit(ap_bss *bss);

// Gives a pre-authentication entry (flags PREAUTH) its 802.1X state, its
// port enabled; 0 or -1.
int ieee8021x_preauth_station(ap_bss *bss, sta_entry *sta);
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
// Copies a cached entry's identity, EAP type and VLAN back to the station.
void pmksa_to_eapol(const pmksa_entry *entry, eapol_sm *sm, sta_entry *sta);
// The EAP identity of the station, or empty.
std::span<const uint8_t> ieee8021x_get_identity(const sta_entry *sta);
// The state dump of the station's 802.1X state, when it has one.
void ieee8021x_dump_state(FILE *f, const sta_entry *sta);
// get_eap_user of the port: the first matching entry of the BSS's list.
int ieee8021x_get_eap_user(ap_bss *bss, const uint8_t *identity, size_t identity_len, int phase2, eap_user *user);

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

