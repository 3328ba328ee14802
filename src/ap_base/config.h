// Access-point configuration: one ap_config per radio file, one
// ap_bss_config per BSS on that radio, the side files read while parsing
// (MAC access lists, VLAN file) and the per-BSS PSK list.
// Other folders reach it through ap_base/ap_base.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime.h"

struct driver_ops;
enum class hw_mode_type : int; // drivers/driver.h

inline constexpr int AP_MAX_STA_COUNT = 2007;
inline constexpr int AP_MAX_VLAN_ID = 4094;
inline constexpr int AP_VLAN_ID_WILDCARD = -1;
inline constexpr size_t AP_IFNAME_MAX = 16;
inline constexpr size_t AP_SSID_MAX = 32;
inline constexpr size_t AP_PMK_LEN = 32;
inline constexpr int AP_NUM_TX_QUEUES = 4;
inline constexpr int AP_NUM_WMM_AC = 4;

enum : int {
    MACADDR_ACL_ACCEPT_UNLESS_DENIED = 0,
    MACADDR_ACL_DENY_UNLESS_ACCEPTED = 1,
    MACADDR_ACL_USE_EXTERNAL_AUTH = 2,
};

enum : int {
    SECURITY_PLAINTEXT = 0,
    SECURITY_STATIC_WEP = 1,
    SECURITY_IEEE_802_1X = 2,
    SECURITY_WPA_PSK = 3,
    SECURITY_WPA = 4,
};

// Bits of ap_bss_config::tdls.
enum : int {
    TDLS_PROHIBIT = 0x1,
    TDLS_PROHIBIT_CHAN_SWITCH = 0x2,
};

// WMM access categories, in the order of ap_config::wmm_ac_params.
enum : int { WMM_AC_BE = 0, WMM_AC_BK = 1, WMM_AC_VI = 2, WMM_AC_VO = 3 };

struct mac_acl_entry {
    uint8_t addr[6];
    int vlan_id; // 0 = none
};

struct vlan_entry {
    vlan_entry *next;
    int vlan_id; // 1..4094, or AP_VLAN_ID_WILDCARD
    char ifname[AP_IFNAME_MAX + 1];
    int users; // stations bound to a dynamically created interface
};

struct psk_entry {
    psk_entry *next;
    int any_station; // set: applies to every station; clear: only to addr
    uint8_t psk[AP_PMK_LEN];
    uint8_t addr[6];
};

struct tx_queue_params {
    int aifs;
    int cwmin;
    int cwmax;
    int burst; // tenths of a millisecond
};

struct wmm_ac_param {
    int cwmin; // exponent
    int cwmax; // exponent
    int aifs;
    int txop_limit; // units of 32 microseconds
    int acm;
};

struct wep_key_set {
    int default_key; // 0..3
    uint8_t *key[4];
    size_t len[4];
    int keys_set;
};

struct ap_bss_config {
    char iface[AP_IFNAME_MAX + 1];
    char bridge[AP_IFNAME_MAX + 1];
    char wds_bridge[AP_IFNAME_MAX + 1];
    char vlan_prefix[AP_IFNAME_MAX + 1];

    int logger_syslog; // module bit set, -1 = all
    int logger_syslog_level;
    int logger_stdout;
    int logger_stdout_level;

    char *dump_file;

    char ssid[AP_SSID_MAX + 1];
    size_t ssid_len;
    int ssid_set;

    int macaddr_acl;
    mac_acl_entry *accept_mac; // sorted by address
    size_t num_accept_mac;
    mac_acl_entry *deny_mac; // sorted by address
    size_t num_deny_mac;

    int wds_sta;
    int ap_isolate;
    int ap_max_inactivity;
    int ieee8021x;
    int eapol_version;
    uint8_t *eap_message; // EAP Request/Identity text, may hold a zero octet
    size_t eap_message_len;
    int wep_key_len_broadcast;
    int wep_key_len_unicast;
    int wep_rekey_period;
    int eap_reauth_period;
    int eapol_key_index_workaround;
    ip_address own_ip_addr;
    char *nas_identifier;
    int auth_algs;
    int max_num_sta;

    int wpa; // 1 WPA, 2 RSN
    int wpa_group_rekey;
    int wpa_strict_rekey;
    int wpa_gmk_rekey;
    int wpa_ptk_rekey;
    char *wpa_passphrase;
    // Keys for this BSS: before setup_wpa_psk only the wpa_psk entry.
    psk_entry *wpa_psk;
    int wpa_psk_ready; // setup_wpa_psk has run
    char *wpa_psk_file;
    int wpa_key_mgmt;
    int wpa_pairwise;
    int rsn_pairwise;
    int rsn_preauth;
    char *rsn_preauth_interfaces;
    int peerkey;

    char *ctrl_interface;
    int ctrl_interface_group; // group id
    int ctrl_interface_group_set;
    char *test_socket;
    int use_pae_group_addr;
    int dtim_period;
    int ignore_broadcast_ssid;
    wep_key_set wep; // wep_default_key and wep_key0..wep_key3
    int dynamic_vlan;
    vlan_entry *vlan;
    int wmm_enabled; // -1 = decided from other settings
    int uapsd_advertisement_enabled;
    uint8_t bssid[6];
    int ieee80211w;
    int assoc_sa_query_max_timeout;
    int assoc_sa_query_retry_timeout;
    int max_listen_interval;
    int disable_pmksa_caching;
    int okc;
    int disassoc_low_ack;
    int tdls; // TDLS_PROHIBIT, TDLS_PROHIBIT_CHAN_SWITCH
    int time_advertisement;
    char *time_zone;

    // Derived after the last line.
    int security_policy;
    int group_cipher;
    int default_wep_key_len;
    int broadcast_key_index_min;
    int broadcast_key_index_max;
    int ht_disabled;
};

struct ap_config {
    ap_bss_config *bss;
    size_t num_bss;
    ap_bss_config *last_bss; // the BSS that BSS keys apply to

    const driver_ops *driver; // nullptr when the driver key named no entry
    char *driver_param;       // free-form text for the driver back-end; nullptr = none
    char country_code[3];     // two letters and the environment byte
    int ieee80211d;
    hw_mode_type hw_mode;
    int channel;
    int beacon_int;
    int rts_threshold;
    int fragm_threshold;
    int send_probe_response;
    int *supported_rates; // ends with -1; nullptr = all rates of the mode
    int *basic_rates;     // ends with -1; nullptr = mode defaults
    int preamble;
    int ap_table_max_size;
    int ap_table_expiration_time;
    tx_queue_params tx_queue[AP_NUM_TX_QUEUES];
    wmm_ac_param wmm_ac_params[AP_NUM_WMM_AC];
    int noscan;
    int ieee80211n;
    int ht_capab; // 16-bit HT Capabilities Info
    int secondary_channel; // -1 below, 0 none, +1 above
    int dynamic_ht40;
    int require_ht;
};

// 1 accepted, 0 rejected; vlan_id (may be nullptr) gets the entry's VLAN id.
int mac_access_allowed(const ap_bss_config *conf, const uint8_t *addr, int *vlan_id);
// Next PSK after prev (nullptr: the first) that applies to addr.
const uint8_t *find_psk(const ap_bss_config *conf, const uint8_t *addr, const uint8_t *prev);
const char *vlan_ifname_for_id(const vlan_entry *list, int vlan_id);
int rate_in_list(const int *list, int rate);

// Order of the MAC access lists, which lookups bisect.
inline bool mac_acl_less(const mac_acl_entry &a, const mac_acl_entry &b) { return memcmp(a.addr, b.addr, 6) < 0; }
