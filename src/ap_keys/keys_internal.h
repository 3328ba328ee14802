// Records of the authenticator, shared by the files of this folder only.
#pragma once

#include "ap_keys/ap_keys.h"
#include "runtime/runtime.h"

inline constexpr int KEY_RETRY_LIMIT = 4;
inline constexpr unsigned EAPOL_KEY_TIMEOUT_FIRST_MS = 100;
inline constexpr unsigned EAPOL_KEY_TIMEOUT_MS = 1000;
inline constexpr size_t WPA_GTK_MAX_LEN = 32;
inline constexpr size_t WPA_IGTK_LEN = 16;
inline constexpr size_t WPA_PTK_MAX_LEN = 64;
inline constexpr int TKIP_COUNTERMEASURES_SECS = 60;

enum class group_state : int { GTK_INIT = 0, SETKEYS = 1, SETKEYSDONE = 2 };

struct group_sm {
    group_sm *next;
    int vlan_id;
    group_state state;
    bool changed;
    bool GInit;
    bool GTKAuthenticator;
    bool GTKReKey;
    int GKeyDoneStations;
    int GN, GM;
    int GN_igtk, GM_igtk;
    size_t GTK_len;
    uint8_t GMK[32];
    uint8_t Counter[WPA_NONCE_LEN];
    uint8_t GNonce[WPA_NONCE_LEN];
    uint8_t GTK[2][WPA_GTK_MAX_LEN];
    uint8_t IGTK[2][WPA_IGTK_LEN];
    bool first_sta_seen;
    bool reject_4way_hs_for_entropy;
    uint32_t unique; // tells groups apart in the counter's input
};

struct authenticator {
    uint8_t addr[6];
    authenticator_config conf;
    authenticator_callbacks cb;
    group_sm *group; // VLAN 0 first
    uint8_t *wpa_ie;
    size_t wpa_ie_len;
    pmksa_cache *pmksa;
    authenticator_counters counters;
    bool countermeasures;
    long last_mic_failure; // seconds; 0 = none
    int mic_failures;
};

struct key_replay_counter {
    uint8_t counter[EAPOL_KEY_REPLAY_LEN];
    bool valid;
};
inline constexpr int KEY_REPLAY_COUNTERS = 4;

struct key_sm {
    authenticator *auth;
    group_sm *group;
    uint8_t addr[6];

    wpa_ptk_state ptk_state;
    wpa_ptk_group_state ptk_group_state;

    bool Init;
    bool AuthenticationRequest;
    bool ReAuthenticationRequest;
    bool DeauthenticationRequest;
    bool Disconnect;
    bool PTKRequest;
    bool TimeoutEvt;
    int TimeoutCtr;
    int GTimeoutCtr;
    bool EAPOLKeyReceived;
    bool EAPOLKeyPairwise;
    bool EAPOLKeyRequest;
    bool MICVerified;
    uint8_t ANonce[WPA_NONCE_LEN];
    uint8_t SNonce[WPA_NONCE_LEN];
    uint8_t PMK[PMK_LEN];
    bool pmk_ready; // INITPMK found a PMK of full length
    uint8_t PTK[WPA_PTK_MAX_LEN];
    bool PTK_valid;
    // Derived from a message 2/4 whose MIC verified on arrival.
    uint8_t TPTK[WPA_PTK_MAX_LEN];
    uint8_t TPMK[PMK_LEN];
    bool tptk_valid;
    bool Pair;
    bool pairwise_set;
    uint8_t installed_tk[WPA_TK_TKIP_LEN]; // the key pairwise_set refers to
    bool PInitAKeys;
    bool has_GTK;
    bool GUpdateStationKeys;
    bool PtkGroupInit;

    key_replay_counter key_replay[KEY_REPLAY_COUNTERS];
    uint8_t req_replay_counter[EAPOL_KEY_REPLAY_LEN];
    bool req_replay_counter_used;

    uint8_t *last_rx_eapol_key;
    size_t last_rx_eapol_key_len;

    int wpa; // PROTO_WPA or PROTO_RSN
    unsigned pairwise;
    unsigned wpa_key_mgmt;
    bool mgmt_frame_prot;
    uint8_t *wpa_ie;
    size_t wpa_ie_len;
    pmksa_entry *pmksa;

    bool pending_1_of_4_timeout;
    bool started;
    bool changed;
    bool in_step_loop;
    bool in_receive; // host callbacks of the receive path may free the station
    bool pending_deinit;

    unsigned local_mic_failures;
    unsigned remote_mic_failures;
};

// Logging through the host.
void auth_logger(const authenticator *auth, const uint8_t *addr, int level, const char *fmt, ...)
    CV_PRINTF(4, 5);

size_t ptk_len_for(unsigned pairwise);
int key_desc_version(const key_sm *sm);
void send_eapol_key(authenticator *auth, key_sm *sm, uint16_t key_info, const uint8_t *key_rsc,
                    const uint8_t *nonce, const uint8_t *kde, size_t kde_len, int keyidx, int encr);
void eapol_key_timeout(void *eloop_ctx, void *user_ctx);
void key_sm_free(key_sm *sm);
// Walks the PMK candidates for a message 2/4 (its SNonce, its MIC); on a
// match fills sm->TPTK and sm->TPMK.
bool msg2_verify(key_sm *sm, const uint8_t *frame, size_t len, const uint8_t *snonce);

// Group machines.
group_sm *group_init(authenticator *auth, int vlan_id, bool delay_init);
void group_free_all(authenticator *auth);
void group_sm_step(authenticator *auth, group_sm *group);
void group_first_station(authenticator *auth, group_sm *group);
size_t group_key_len(unsigned cipher);
int group_alg(unsigned cipher);
void gtk_rekey_timer(void *eloop_ctx, void *user_ctx);
void gmk_rekey_timer(void *eloop_ctx, void *user_ctx);
void countermeasures_end_timer(void *eloop_ctx, void *user_ctx);

// The authenticator's PMKSA free callback: stations holding the entry let go.
void pmksa_entry_freed(pmksa_entry *entry, void *ctx);

// Key replay counters.
bool replay_counter_valid(const key_sm *sm, const uint8_t *counter);
void replay_counter_mark_invalid(key_sm *sm, const uint8_t *counter);

// PeerKey relay (peerkey.cpp): SMK messages whose MIC verified.
void smk_m1(authenticator *auth, key_sm *sm, const eapol_key_view &msg);
void smk_m3(authenticator *auth, key_sm *sm, const eapol_key_view &msg);
void smk_error(authenticator *auth, key_sm *sm, const eapol_key_view &msg);
// peer: the other station's address, or nullptr.
void send_smk_error(authenticator *auth, key_sm *dst, const uint8_t *peer, uint16_t mui, uint16_t error_type);
