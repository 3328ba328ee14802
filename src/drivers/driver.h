// Driver interfaces: the table of back-end operations, the registry, the
// records that cross the interface, driver events, and the Linux services
// the back-ends share (packet sockets, rtnetlink link events, interface and
// bridge ioctls).
//
// Ownership across the interface: records handed to an operation are owned
// by the caller for the duration of that call; arrays returned by
// get_hw_feature_data, get_scan_results and get_interfaces are owned by the
// receiver and released with the matching *_free function below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct wpabuf;
struct ifinfomsg;

// Linux allows 15 characters plus the terminating zero.
inline constexpr size_t IFNAME_SIZE = 16;

inline constexpr uint16_t ETH_P_EAPOL_PAE = 0x888e;
inline constexpr uint16_t ETH_P_RSN_PREAUTH = 0x88c7;
inline constexpr uint8_t PAE_GROUP_ADDR[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};

// Copies an interface name into dst (IFNAME_SIZE octets). A name the kernel
// could not hold (empty, or longer than 15 characters) is refused with -1
// and dst is left an empty string.
int ifname_copy(char *dst, const char *src);

// ---------------------------------------------------------------------------
// Enumerations that cross the interface
// ---------------------------------------------------------------------------

// Key algorithm for set_key.
enum class wpa_alg : int { none = 0, wep = 1, tkip = 2, ccmp = 3, igtk = 4, pmk = 5 };

// Cipher in association parameters (a value above wep104 is taken as TKIP by
// nl80211).
enum class assoc_cipher : int { none = 0, wep40 = 1, tkip = 2, ccmp = 3, wep104 = 4 };

// Key management in association parameters.
enum class assoc_key_mgmt : int {
    ieee8021x = 0,
    psk = 1,
    none = 2,
    ieee8021x_no_wpa = 3,
    wpa_none = 4,
    ft_ieee8021x = 5,
    ft_psk = 6,
    ieee8021x_sha256 = 7,
    psk_sha256 = 8,
    wps = 9,
};

// Authentication algorithm bits (auth_alg, auth_algs, capability auth).
enum : unsigned {
    AUTH_ALG_OPEN_SYSTEM = 0x01,
    AUTH_ALG_SHARED_KEY = 0x02,
    AUTH_ALG_LEAP = 0x04,
    AUTH_ALG_FT = 0x08,
};

// Association mode.
enum class assoc_mode : int { infra = 0, ibss = 1, ap = 2 };

// Virtual interface type for if_add / if_remove.
enum class driver_if_type : int {
    station = 0,
    ap_vlan = 1,
    ap_bss = 2,
    p2p_go = 3,
    p2p_client = 4,
    p2p_group = 5,
};

// Driver station flags (sta_add, sta_set_flags, send_eapol).
enum : uint32_t {
    DRV_STA_AUTHORIZED = 0x01,
    DRV_STA_WMM = 0x02,
    DRV_STA_SHORT_PREAMBLE = 0x04,
    DRV_STA_MFP = 0x08,
    DRV_STA_TDLS_PEER = 0x10,
};

// WPA version bits (beacon_params.wpa_version, assoc_params.wpa_proto).
enum : unsigned { DRV_WPA_VERSION_WPA = 1, DRV_WPA_VERSION_RSN = 2 };

// Cipher and AKM bits in beacon_params.
enum : unsigned {
    DRV_BEACON_CIPHER_WEP40 = 2,
    DRV_BEACON_CIPHER_WEP104 = 4,
    DRV_BEACON_CIPHER_TKIP = 8,
    DRV_BEACON_CIPHER_CCMP = 16,
    DRV_BEACON_AKM_IEEE8021X = 1,
    DRV_BEACON_AKM_PSK = 2,
};

// Management frame protection in assoc_params.
enum class mfp_mode : int { none = 0, optional = 1, required = 2 };

// ---------------------------------------------------------------------------
// Capability record
// ---------------------------------------------------------------------------

enum : unsigned {
    DRV_CAPA_KEY_MGMT_WPA = 0x01,
    DRV_CAPA_KEY_MGMT_WPA2 = 0x02,
    DRV_CAPA_KEY_MGMT_WPA_PSK = 0x04,
    DRV_CAPA_KEY_MGMT_WPA2_PSK = 0x08,
    DRV_CAPA_KEY_MGMT_FT = 0x20,
    DRV_CAPA_KEY_MGMT_FT_PSK = 0x40,

    DRV_CAPA_ENC_WEP40 = 0x01,
    DRV_CAPA_ENC_WEP104 = 0x02,
    DRV_CAPA_ENC_TKIP = 0x04,
    DRV_CAPA_ENC_CCMP = 0x08,
};

enum : uint32_t {
    DRV_FLAG_SET_KEYS_AFTER_ASSOC = 0x2,       // static WEP again after the request
    DRV_FLAG_4WAY_HANDSHAKE = 0x8,             // driver runs the 4-way handshake
    DRV_FLAG_WIRED = 0x10,
    DRV_FLAG_SME = 0x20,                       // separate authenticate/associate
    DRV_FLAG_AP = 0x40,
    DRV_FLAG_SET_KEYS_AFTER_ASSOC_DONE = 0x80, // static WEP again once associated
    DRV_FLAG_P2P_CONCURRENT = 0x200,
    DRV_FLAG_P2P_DEDICATED_INTERFACE = 0x2000,
    DRV_FLAG_EAPOL_TX_BY_DRIVER = 0x400,       // driver transmits station EAPOL
    DRV_FLAG_P2P_CAPABLE = 0x800,
    DRV_FLAG_SANE_ERROR_CODES = 0x4000,        // failures reported are final
    DRV_FLAG_OFFCHANNEL_TX = 0x8000,
    DRV_FLAG_EAPOL_TX_STATUS = 0x10000,
    DRV_FLAG_DEAUTH_TX_STATUS = 0x20000,
    DRV_FLAG_BSS_SELECTION = 0x40000,
    DRV_FLAG_TDLS_SUPPORT = 0x80000,
    DRV_FLAG_TDLS_EXTERNAL_SETUP = 0x100000,
};

struct driver_capa {
    unsigned key_mgmt;
    unsigned enc;
    unsigned auth;
    uint32_t flags;
    int max_scan_ssids;
    int max_sched_scan_ssids;
    int sched_scan_supported;
    int max_match_sets;
    unsigned max_remain_on_chan; // ms
};

// ---------------------------------------------------------------------------
// Parameter records
// ---------------------------------------------------------------------------

inline constexpr size_t SCAN_MAX_SSIDS = 16;

struct scan_ssid {
    const uint8_t *ssid; // zero length = wildcard
    size_t ssid_len;
};

struct scan_filter_ssid {
    uint8_t ssid[32];
    size_t ssid_len;
};

struct scan_params {
    scan_ssid ssids[SCAN_MAX_SSIDS];
    size_t num_ssids;
    const uint8_t *extra_ies;
    size_t extra_ies_len;
    const int *freqs; // zero-terminated MHz list; null = all channels
    scan_filter_ssid *filter_ssids; // malloc'd; ownership passes to the driver
    size_t num_filter_ssids;
    int p2p_probe; // no CCK rates
};

struct auth_params {
    int freq;
    const uint8_t *bssid;
    const uint8_t *ssid;
    size_t ssid_len;
    unsigned auth_alg;
    const uint8_t *ie;
    size_t ie_len;
    const uint8_t *wep_key[4];
    size_t wep_key_len[4];
    int wep_tx_keyidx;
    int local_state_change;
    int p2p;
};

struct assoc_params {
    const uint8_t *bssid;
    const uint8_t *ssid;
    size_t ssid_len;
    int freq;
    const uint8_t *wpa_ie; // own WPA/RSN element
    size_t wpa_ie_len;
    unsigned wpa_proto; // DRV_WPA_VERSION_* bits
    assoc_cipher pairwise_suite;
    assoc_cipher group_suite;
    assoc_key_mgmt key_mgmt_suite;
    unsigned auth_alg;
    assoc_mode mode;
    const uint8_t *wep_key[4];
    size_t wep_key_len[4];
    int wep_tx_keyidx;
    mfp_mode mgmt_frame_protection;
    const uint8_t *ft_ies;
    size_t ft_ies_len;
    const uint8_t *ft_md; // mobility domain, 2 octets
    const char *passphrase;
    const uint8_t *psk; // 32 octets
    int drop_unencrypted;
    const uint8_t *prev_bssid; // set for a reassociation
    int wps;
    int p2p;
    int uapsd;
};

enum class hide_ssid_mode : int { no = 0, zero_len = 1, zero_contents = 2 };

struct beacon_params {
    const uint8_t *head; // Beacon up to the TIM element
    size_t head_len;
    const uint8_t *tail; // after the TIM element
    size_t tail_len;
    int dtim_period;
    int beacon_int;
    const uint8_t *ssid;
    size_t ssid_len;
    hide_ssid_mode hide_ssid;
    unsigned pairwise_ciphers; // DRV_BEACON_CIPHER_* bits
    unsigned group_cipher;
    unsigned key_mgmt_suites; // DRV_BEACON_AKM_* bits
    unsigned auth_algs;
    unsigned wpa_version;
    int privacy;
    const wpabuf *beacon_ies; // each may be null
    const wpabuf *proberesp_ies;
    const wpabuf *assocresp_ies;
    int isolate;
    int cts_protect;     // -1 = leave unchanged
    int preamble;        // -1 = leave unchanged
    int short_slot_time; // -1 = leave unchanged
    int ht_opmode;       // -1 = leave unchanged
};

struct sta_add_params {
    const uint8_t *addr;
    uint16_t aid;
    uint16_t capability;
    const uint8_t *supp_rates;
    size_t supp_rates_len;
    uint16_t listen_interval;
    const uint8_t *ht_capabilities; // 26 octets or null
    uint32_t flags;                 // DRV_STA_* bits
    int set;                        // 0 new station, 1 update
};

struct freq_params {
    int mode; // hw_mode_type value
    int freq; // MHz
    int channel;
    int ht_enabled;
    int sec_channel_offset; // -1, 0, +1
};

struct ap_init_params {
    void *global_priv;
    const uint8_t *bssid; // requested BSSID; null = keep
    const char *ifname;
    const uint8_t *ssid;
    size_t ssid_len;
    const char *test_socket;
    int use_pae_group_addr;
    char **bridge; // one per BSS; entries may be null
    size_t num_bridge;
    uint8_t *own_addr; // 6 octets, out
    const char *driver_param; // the configuration's driver_param; may be null
};

// Security settings for drivers that handle 802.1X/WPA themselves.
struct bss_security_params {
    const char *ifname;
    int enabled;
    int wpa;
    int ieee802_1x;
    int wpa_group;
    int wpa_pairwise;
    int wpa_key_mgmt;
    int rsn_preauth;
    int ieee80211w;
};

struct signal_info {
    unsigned frequency;
    int above_threshold;
    int current_signal; // dBm; -9999 = no measurement
    int current_noise;  // dBm; 9999 = no measurement
    int current_txrate; // kbit/s
};

struct sta_driver_data {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes;
    int bytes_64bit;
    unsigned long current_tx_rate;
    unsigned long inactive_msec;
    unsigned long flags;
    unsigned long num_ps_buf_frames;
    unsigned long tx_retry_failed;
    unsigned long tx_retry_count;
    int last_rssi;
    int last_ack_rssi;
};

// Hardware modes, channels and rates.
enum class hw_mode_type : int { ieee80211b = 0, ieee80211g = 1, ieee80211a = 2 };

enum : int {
    CHAN_DISABLED = 0x01,
    CHAN_PASSIVE_SCAN = 0x02,
    CHAN_NO_IBSS = 0x04,
    CHAN_RADAR = 0x08,
    CHAN_HT40PLUS = 0x10,
    CHAN_HT40MINUS = 0x20,
    CHAN_HT40 = 0x40,
};

struct hw_channel {
    short chan;
    short freq; // MHz
    int flag;   // CHAN_* bits
    uint8_t max_tx_power; // dBm
};

struct hw_mode {
    hw_mode_type mode;
    int num_channels;
    hw_channel *channels; // malloc'd
    int num_rates;
    int *rates; // malloc'd, 100 kbit/s units
    uint16_t ht_capab;
    uint8_t mcs_set[16];
    uint8_t a_mpdu_params;
    unsigned flags;
};

// Releases an array from get_hw_feature_data (the array and each mode's
// channels and rates, all from malloc). Accepts null.
void hw_modes_free(hw_mode *modes, size_t num_modes);

// Scan results.
enum : unsigned {
    SCAN_QUAL_INVALID = 1,
    SCAN_NOISE_INVALID = 2,
    SCAN_LEVEL_INVALID = 4,
    SCAN_LEVEL_DBM = 8,
    SCAN_AUTHENTICATED = 16,
    SCAN_ASSOCIATED = 32,
};

// One allocation: the header followed by ie_len octets of Probe Response or
// Beacon elements and beacon_ie_len octets of Beacon elements.
struct scan_result {
    unsigned flags;
    uint8_t bssid[6];
    int freq;
    uint16_t beacon_int;
    uint16_t caps;
    int qual;
    int noise;
    int level;
    uint64_t tsf;
    unsigned age; // ms
    size_t ie_len;
    size_t beacon_ie_len;
};

inline std::span<const uint8_t> scan_result_ies(const scan_result *r) {
    return {reinterpret_cast<const uint8_t *>(r + 1), r->ie_len};
}
inline std::span<const uint8_t> scan_result_beacon_ies(const scan_result *r) {
    return {reinterpret_cast<const uint8_t *>(r + 1) + r->ie_len, r->beacon_ie_len};
}
// A zeroed scan_result with room for the elements (malloc); null on failure.
scan_result *scan_result_alloc(std::span<const uint8_t> ies, std::span<const uint8_t> beacon_ies);

struct scan_results {
    scan_result **res; // malloc'd array of malloc'd entries
    size_t num;
};

// Releases get_scan_results output and every entry. Accepts null.
void scan_results_free(scan_results *res);

struct driver_iface_info {
    driver_iface_info *next;
    char *ifname;   // owned, malloc'd
    char *desc;     // owned, malloc'd
    const char *drv_name;
};

void driver_iface_info_free(driver_iface_info *list);

// ---------------------------------------------------------------------------
// Driver events
// ---------------------------------------------------------------------------

// Codes not listed are produced by no back-end here.
enum class driver_event : int {
    EVENT_ASSOC = 0,
    EVENT_DISASSOC = 1,
    EVENT_MICHAEL_MIC_FAILURE = 2,
    EVENT_SCAN_RESULTS = 3,
    EVENT_ASSOCINFO = 4,
    EVENT_INTERFACE_STATUS = 5,
    EVENT_PMKID_CANDIDATE = 6,
    EVENT_STKSTART = 7,
    EVENT_IBSS_RSN_START = 10,
    EVENT_AUTH = 11,
    EVENT_DEAUTH = 12,
    EVENT_ASSOC_REJECT = 13,
    EVENT_AUTH_TIMED_OUT = 14,
    EVENT_ASSOC_TIMED_OUT = 15,
    EVENT_TX_STATUS = 18,
    EVENT_RX_FROM_UNKNOWN = 19,
    EVENT_RX_MGMT = 20,
    EVENT_RX_ACTION = 21,
    EVENT_REMAIN_ON_CHANNEL = 22,
    EVENT_CANCEL_REMAIN_ON_CHANNEL = 23,
    EVENT_RX_PROBE_REQ = 25,
    EVENT_NEW_STA = 26,
    EVENT_EAPOL_RX = 27,
    EVENT_SIGNAL_CHANGE = 28,
    EVENT_INTERFACE_ENABLED = 29,
    EVENT_INTERFACE_DISABLED = 30,
    EVENT_CHANNEL_LIST_CHANGED = 31,
    EVENT_BEST_CHANNEL = 33,
    EVENT_UNPROT_DEAUTH = 34,
    EVENT_UNPROT_DISASSOC = 35,
    EVENT_STATION_LOW_ACK = 36,
    EVENT_IBSS_PEER_LOST = 44,
    EVENT_DRIVER_GTK_REKEY = 45,
    EVENT_SCHED_SCAN_STOPPED = 46,
    EVENT_DRIVER_CLIENT_POLL_OK = 47,
};

// Event name for logs ("EVENT_ASSOC"); "UNKNOWN" for codes outside the table.
const char *driver_event_name(driver_event code);

inline constexpr size_t SCAN_INFO_MAX_FREQS = 49;

// Event records. Built by the driver for one call, zero-filled before their
// fields are set, and valid only during the call: pointers point into the
// received message. A receiver copies whatever it keeps.
//
// The largest record comes first: `driver_event_data ev{}` zero-fills the
// first member, so this keeps every record zeroed.
union driver_event_data {
    struct scan_info {
        int aborted;
        const int *freqs;
        size_t num_freqs; // at most SCAN_INFO_MAX_FREQS
        scan_ssid ssids[SCAN_MAX_SSIDS];
        size_t num_ssids;
    } scan_info;

    struct assoc_info {
        int reassoc;
        const uint8_t *req_ies;
        size_t req_ies_len;
        const uint8_t *resp_ies;
        size_t resp_ies_len;
        const uint8_t *beacon_ies;
        size_t beacon_ies_len;
        unsigned freq;
        const uint8_t *addr; // peer, AP side
    } assoc_info;

    struct disassoc_info {
        const uint8_t *addr;
        uint16_t reason_code;
        const uint8_t *ie;
        size_t ie_len;
    } disassoc_info;

    struct michael_mic_failure {
        int unicast;
        const uint8_t *src;
    } michael_mic_failure;

    struct interface_status {
        char ifname[100];
        enum { EVENT_INTERFACE_ADDED = 0, EVENT_INTERFACE_REMOVED = 1 } ievent;
    } interface_status;

    struct pmkid_candidate {
        uint8_t bssid[6];
        int index;
        int preauth;
    } pmkid_candidate;

    struct stkstart {
        uint8_t peer[6];
    } stkstart;

    struct ibss_rsn_start {
        uint8_t peer[6];
    } ibss_rsn_start;

    struct auth_info {
        uint8_t peer[6];
        uint16_t auth_type;
        uint16_t status_code;
        const uint8_t *ies;
        size_t ies_len;
    } auth;

    struct deauth_info {
        const uint8_t *addr;
        uint16_t reason_code;
        const uint8_t *ie;
        size_t ie_len;
    } deauth_info;

    struct assoc_reject {
        const uint8_t *bssid;
        const uint8_t *resp_ies;
        size_t resp_ies_len;
        uint16_t status_code;
    } assoc_reject;

    struct timeout_event {
        uint8_t addr[6];
    } timeout_event; // EVENT_AUTH_TIMED_OUT, EVENT_ASSOC_TIMED_OUT

    struct tx_status {
        uint16_t type; // 0 management, 2 data
        uint16_t stype;
        const uint8_t *dst;
        const uint8_t *data;
        size_t data_len;
        int ack;
    } tx_status;

    struct rx_from_unknown {
        const uint8_t *bssid;
        const uint8_t *addr;
        int wds;
    } rx_from_unknown;

    struct rx_mgmt {
        const uint8_t *frame;
        size_t frame_len;
        uint32_t datarate; // 100 kbit/s
        int ssi_signal;
    } rx_mgmt;

    struct rx_action {
        const uint8_t *da;
        const uint8_t *sa;
        const uint8_t *bssid;
        uint8_t category;
        const uint8_t *data; // body after the category
        size_t len;
        int freq;
    } rx_action;

    struct remain_on_channel {
        unsigned freq;
        unsigned duration;
    } remain_on_channel; // also EVENT_CANCEL_REMAIN_ON_CHANNEL

    struct rx_probe_req {
        const uint8_t *sa;
        const uint8_t *da;
        const uint8_t *bssid;
        const uint8_t *ie;
        size_t ie_len;
    } rx_probe_req;

    struct new_sta {
        const uint8_t *addr;
    } new_sta;

    struct eapol_rx {
        const uint8_t *src;
        const uint8_t *data;
        size_t data_len;
    } eapol_rx;

    signal_info signal_change;

    struct best_channel {
        int freq_24;
        int freq_5;
        int freq_overall;
    } best_chan;

    struct unprot_deauth {
        const uint8_t *sa;
        const uint8_t *da;
        uint16_t reason_code;
    } unprot_deauth;

    struct unprot_disassoc {
        const uint8_t *sa;
        const uint8_t *da;
        uint16_t reason_code;
    } unprot_disassoc;

    struct low_ack {
        uint8_t addr[6];
    } low_ack;

    struct ibss_peer_lost {
        uint8_t peer[6];
    } ibss_peer_lost;

    struct driver_gtk_rekey {
        const uint8_t *bssid;
        const uint8_t *replay_ctr; // 8 octets
    } driver_gtk_rekey;

    struct client_poll {
        uint8_t addr[6];
    } client_poll;
};

static_assert(sizeof(driver_event_data) == sizeof(driver_event_data::scan_info));

// The one process-wide event entry. Each personality sets it before any
// driver starts. data may be null for codes without a record and for
// EVENT_SCAN_RESULTS after a scan timeout.
using driver_event_fn = void (*)(void *ctx, driver_event code, const driver_event_data *data);
extern driver_event_fn driver_event_handler;

// Delivers one event through driver_event_handler; nothing when unset.
void driver_event_emit(void *ctx, driver_event code, const driver_event_data *data);

// ---------------------------------------------------------------------------
// The operations table
// ---------------------------------------------------------------------------

// Every operation may be null; the caller then takes the default: success
// (0, or null for operations that return data), except scan, if_add and
// if_remove whose default is -1. priv is the per-interface context from
// init, init_with_global or ap_init; global_priv the process-wide context
// from global_init.
struct driver_ops {
    const char *name;
    const char *desc;

    int (*get_bssid)(void *priv, uint8_t *bssid);
    int (*get_ssid)(void *priv, uint8_t *ssid); // 32 octets out; result = length
    int (*set_key)(const char *ifname, void *priv, wpa_alg alg, const uint8_t *addr, int key_idx,
                   int set_tx, std::span<const uint8_t> seq, std::span<const uint8_t> key);
    void *(*init)(void *ctx, const char *ifname);
    void (*deinit)(void *priv);
    int (*set_param)(void *priv, const char *param);
    int (*set_countermeasures)(void *priv, int enabled);
    int (*deauthenticate)(void *priv, const uint8_t *addr, int reason_code);
    int (*disassociate)(void *priv, const uint8_t *addr, int reason_code);
    int (*associate)(void *priv, const assoc_params *params);
    int (*add_pmkid)(void *priv, const uint8_t *bssid, const uint8_t *pmkid);
    int (*remove_pmkid)(void *priv, const uint8_t *bssid, const uint8_t *pmkid);
    int (*flush_pmkid)(void *priv);
    int (*get_capa)(void *priv, driver_capa *capa);
    void (*poll)(void *priv);
    const char *(*get_ifname)(void *priv);
    const uint8_t *(*get_mac_addr)(void *priv);
    int (*station_send_eapol)(void *priv, const uint8_t *dest, uint16_t proto,
                              std::span<const uint8_t> data);
    int (*set_operstate)(void *priv, int state); // 1 up, 0 dormant
    int (*mlme_set_protection)(void *priv, const uint8_t *addr, int protect_type, int key_type);
    hw_mode *(*get_hw_feature_data)(void *priv, uint16_t *num_modes, uint16_t *flags);
    int (*send_mlme)(void *priv, std::span<const uint8_t> frame);
    int (*send_ft_action)(void *priv, uint8_t action, const uint8_t *target_ap,
                          std::span<const uint8_t> ies);
    scan_results *(*get_scan_results)(void *priv);
    int (*set_country)(void *priv, const char *alpha2);
    void *(*global_init)();
    void (*global_deinit)(void *global_priv);
    void *(*init_with_global)(void *ctx, const char *ifname, void *global_priv);
    driver_iface_info *(*get_interfaces)(void *global_priv);
    int (*scan)(void *priv, const scan_params *params);
    int (*authenticate)(void *priv, const auth_params *params);
    int (*set_beacon)(void *priv, const beacon_params *params);
    void *(*ap_init)(void *bss_ctx, ap_init_params *params);
    void (*ap_deinit)(void *priv);
    int (*set_ieee8021x)(void *priv, const bss_security_params *params);
    int (*set_privacy)(void *priv, int enabled);
    int (*get_seqnum)(const char *ifname, void *priv, const uint8_t *addr, int key_idx,
                      uint8_t *seq); // seq: 8 octets out
    int (*flush)(void *priv);
    int (*set_generic_elem)(void *priv, std::span<const uint8_t> elem);
    int (*read_sta_driver_data)(void *priv, sta_driver_data *data, const uint8_t *addr);
    int (*send_eapol)(void *priv, const uint8_t *addr, std::span<const uint8_t> data, int encrypt,
                      const uint8_t *own_addr, uint32_t flags);
    int (*sta_deauth)(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason);
    int (*sta_disassoc)(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason);
    int (*sta_remove)(void *priv, const uint8_t *addr);
    int (*ap_get_ssid)(void *priv, uint8_t *buf, int len);
    int (*ap_set_ssid)(void *priv, const uint8_t *buf, int len);
    int (*ap_set_countermeasures)(void *priv, int enabled);
    int (*sta_add)(void *priv, const sta_add_params *params);
    int (*get_inact_sec)(void *priv, const uint8_t *addr);
    int (*sta_clear_stats)(void *priv, const uint8_t *addr);
    int (*set_freq)(void *priv, const freq_params *freq);
    int (*set_rts)(void *priv, int rts);
    int (*set_frag)(void *priv, int frag);
    int (*sta_set_flags)(void *priv, const uint8_t *addr, uint32_t total_flags, uint32_t flags_or,
                         uint32_t flags_and);
    // Rate lists in 100 kbit/s units, each ended by -1.
    int (*set_rate_sets)(void *priv, const int *supp_rates, const int *basic_rates, int mode);
    int (*set_tx_queue_params)(void *priv, int queue, int aifs, int cw_min, int cw_max,
                               int burst_time); // burst_time in 100 us units
    // force_ifname: IFNAME_SIZE octets out; if_addr: 6 octets out.
    int (*if_add)(void *priv, driver_if_type type, const char *ifname, const uint8_t *addr,
                  void *bss_ctx, void **drv_priv, char *force_ifname, uint8_t *if_addr,
                  const char *bridge);
    int (*if_remove)(void *priv, driver_if_type type, const char *ifname);
    int (*set_sta_vlan)(void *priv, const uint8_t *addr, const char *ifname, int vlan_id);
    int (*commit)(void *priv);
    int (*send_ether)(void *priv, const uint8_t *dst, const uint8_t *src, uint16_t proto,
                      std::span<const uint8_t> data);
    int (*set_ap_wps_ie)(void *priv, const wpabuf *beacon, const wpabuf *proberesp);
    int (*set_supp_port)(void *priv, int authorized);
    int (*set_wds_sta)(void *priv, const uint8_t *addr, int aid, int val, const char *bridge_ifname);
    int (*send_action)(void *priv, unsigned freq, unsigned wait_ms, const uint8_t *dst,
                       const uint8_t *src, const uint8_t *bssid, std::span<const uint8_t> data,
                       int no_cck);
    void (*send_action_cancel_wait)(void *priv);
    int (*remain_on_channel)(void *priv, unsigned freq, unsigned duration_ms);
    int (*cancel_remain_on_channel)(void *priv);
    int (*probe_req_report)(void *priv, int report);
    int (*deinit_ap)(void *priv);
    void (*suspend)(void *priv);
    void (*resume)(void *priv);
    int (*signal_monitor)(void *priv, int threshold, int hysteresis);
    int (*send_frame)(void *priv, std::span<const uint8_t> data, int encrypt);
    int (*set_ampdu)(void *priv, int ampdu);
    const char *(*get_radio_name)(void *priv);
    int (*signal_poll)(void *priv, signal_info *si);
    int (*set_authmode)(void *priv, unsigned auth_algs);
    void (*set_rekey_info)(void *priv, const uint8_t *kek, const uint8_t *kck,
                           const uint8_t *replay_ctr);
    int (*sched_scan)(void *priv, const scan_params *params, uint32_t interval_ms);
    int (*stop_sched_scan)(void *priv);
    void (*poll_client)(void *priv, const uint8_t *own_addr, const uint8_t *addr, int qos);
    int (*stop_ap)(void *priv);
};

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

extern const driver_ops wext_driver_ops;
extern const driver_ops nl80211_driver_ops; // defined by the nl80211 back-end
extern const driver_ops quellan_driver_ops;
extern const driver_ops madwifi_driver_ops;
extern const driver_ops wired_driver_ops;

// Null-terminated, in the fixed order wext, nl80211, quellan, madwifi,
// wired. The order is user-visible (usage text, default back-end, index of
// each back-end's process-wide context).
extern const driver_ops *const driver_registry[];

// Number of entries before the terminating null.
size_t driver_registry_count();
// Exact match of name[0..len) against a registry name; null when none.
const driver_ops *driver_find(const char *name, size_t len);
const driver_ops *driver_find(const char *name);
// Position of ops in the registry, -1 when it is not there.
int driver_registry_index(const driver_ops *ops);

// ---------------------------------------------------------------------------
// Interface and bridge ioctls (sock: an open datagram socket)
// ---------------------------------------------------------------------------

// 0; -errno (-999 when errno is 0) on failure; -1 for a negative socket.
int set_iface_up(int sock, const char *ifname, int up);
// 1 up, 0 down, -errno as above.
int iface_is_up(int sock, const char *ifname);
int get_ifhwaddr(int sock, const char *ifname, uint8_t *addr);
int set_ifhwaddr(int sock, const char *ifname, const uint8_t *addr);
int br_add(int sock, const char *brname);
int br_del(int sock, const char *brname);
int br_add_if(int sock, const char *brname, const char *ifname);
int br_del_if(int sock, const char *brname, const char *ifname);
// Name of the bridge ifname is a port of (brname: IFNAME_SIZE octets out);
// -1 when it is none, without a message.
int br_get(char *brname, const char *ifname);

// ---------------------------------------------------------------------------
// rtnetlink link events and operational state
// ---------------------------------------------------------------------------

// ifi is a copy of the message's ifinfomsg; attrs are its attributes
// (valid only during the call).
using netlink_link_cb = void (*)(void *ctx, const ifinfomsg *ifi, std::span<const uint8_t> attrs);

struct netlink_config {
    void *ctx;
    netlink_link_cb newlink_cb;
    netlink_link_cb dellink_cb;
};

struct netlink_listener;

// Opens the RTMGRP_LINK listener and registers it with the event loop. The
// configuration is copied. Null on failure.
netlink_listener *netlink_open(const netlink_config *cfg);
void netlink_close(netlink_listener *nl); // accepts null
// One RTM_SETLINK request; -1 for linkmode or operstate leaves it out.
int netlink_send_oper_ifla(netlink_listener *nl, int ifindex, int linkmode, int operstate);

// Link modes and operational states used by the drivers.
enum : int {
    IF_LINKMODE_DEFAULT_VALUE = 0,
    IF_LINKMODE_DORMANT_VALUE = 1,
    IF_OPER_DORMANT_VALUE = 5,
    IF_OPER_UP_VALUE = 6,
};

struct netlink_listener_deleter {
    void operator()(netlink_listener *nl) const { netlink_close(nl); }
};
using netlink_listener_ptr = std::unique_ptr<netlink_listener, netlink_listener_deleter>;

// Finds the first attribute of the given type in a run of rtnetlink
// attributes and returns its payload; nothing when absent or when the run is
// malformed before it.
std::optional<std::span<const uint8_t>> netlink_attr_find(std::span<const uint8_t> attrs,
                                                          uint16_t type);
// IFLA_IFNAME as text into out (IFNAME_SIZE octets): 0, or -1 when absent,
// unterminated or too long.
int netlink_attr_ifname(std::span<const uint8_t> attrs, char *out);

// ---------------------------------------------------------------------------
// Packet sockets
// ---------------------------------------------------------------------------

// Receive callback: sender's address and the payload (the whole Ethernet
// frame for a raw socket). Valid only during the call.
using l2_packet_rx_cb = void (*)(void *ctx, const uint8_t *src_addr, std::span<const uint8_t> data);

struct l2_packet;

// own_addr is ignored (the interface's address is read). raw = 1: the
// caller sends and receives whole Ethernet frames; 0: payloads only.
l2_packet *l2_packet_init(const char *ifname, const uint8_t *own_addr, uint16_t protocol,
                          l2_packet_rx_cb rx_callback, void *rx_callback_ctx, int raw);
void l2_packet_deinit(l2_packet *l2); // accepts null
int l2_packet_get_own_addr(const l2_packet *l2, uint8_t *addr);
// Bytes sent or -1. For a raw socket dst and proto are not used.
int l2_packet_send(l2_packet *l2, const uint8_t *dst, uint16_t proto, std::span<const uint8_t> buf);
// The interface's IPv4 address as dotted text: 0, or -1 when there is none
// or it does not fit.
int l2_packet_get_ip_addr(l2_packet *l2, char *buf, size_t len);
int l2_packet_ifindex(const l2_packet *l2);

struct l2_packet_deleter {
    void operator()(l2_packet *l2) const { l2_packet_deinit(l2); }
};
using l2_packet_ptr = std::unique_ptr<l2_packet, l2_packet_deleter>;
