// The station configuration: network blocks, priority groups, named blobs
// and the global settings; the file reader and writer; the per-key parsers
// and writers shared with the control interface. Private to the station
// folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t SSID_MAX_LEN = 32;
inline constexpr size_t PSK_LEN = 32;
inline constexpr int NUM_WEP_KEYS = 4;
inline constexpr size_t WEP_KEY_MAX_LEN = 16;
inline constexpr size_t PASSPHRASE_MIN_LEN = 8;
inline constexpr size_t PASSPHRASE_MAX_LEN = 63;
// Characters in one line of the file, its line feed included; a longer
// line is read as several.
inline constexpr size_t CONFIG_LINE_MAX = 255;

// Bit of sta_config::changed_parameters.
inline constexpr unsigned CFG_CHANGED_COUNTRY = 0x20;

// The PSK kinds of key management, including one the parser never sets.
inline constexpr unsigned KEY_MGMT_PSK_KINDS = 0x2 | 0x40 | 0x100;

struct network_block {
    network_block *next;  // file order
    network_block *pnext; // next of the same priority group
    int id;               // unique while the configuration lives
    int priority;
    uint8_t *ssid; // absent = any; may be present with length 0
    size_t ssid_len;
    uint8_t bssid[6];
    int bssid_set;
    uint8_t psk[PSK_LEN];
    int psk_set;
    char *passphrase;
    unsigned pairwise_cipher;
    unsigned group_cipher;
    unsigned key_mgmt;
    unsigned proto;
    unsigned auth_alg; // 0 = automatic
    int scan_ssid;
    uint8_t wep_key[NUM_WEP_KEYS][WEP_KEY_MAX_LEN];
    size_t wep_key_len[NUM_WEP_KEYS];
    int wep_tx_keyidx;
    int proactive_key_caching;
    int mixed_cell;
    int mode;
    int disabled;
    int peerkey;
    char *id_str;
    int ieee80211w;
    int frequency;
    int wpa_ptk_rekey;
    int *scan_freq; // zero-terminated, or absent
    char *bgscan;
    int *freq_list; // zero-terminated, or absent
};

struct named_blob {
    named_blob *next;
    char *name;
    uint8_t *data;
    size_t len;
};

struct sta_config {
    network_block *networks; // file order
    network_block **priority_groups;
    size_t num_prio;
    named_blob *blobs; // most recently added first
    int next_network_id; // ids are never handed out twice

    int eapol_version;
    int ap_scan;
    char *ctrl_interface;
    char *ctrl_interface_group;
    int fast_reauth;
    char *opensc_engine_path;
    char *pkcs11_engine_path;
    char *pkcs11_module_path;
    char *driver_param;
    int dot11RSNAConfigPMKLifetime;
    int dot11RSNAConfigPMKReauthThreshold;
    int dot11RSNAConfigSATimeout;
    int update_config;
    char country[2];
    unsigned changed_parameters;
    unsigned bss_max_count;
    unsigned bss_expiration_age;
    unsigned bss_expiration_scan_count;
    int filter_ssids;
    unsigned max_num_sta;
    unsigned disassoc_low_ack;
    char *home_realm;
    char *home_username;
    char *home_password;
    char *home_ca_cert;
    char *home_imsi;
    char *home_milenage;
    int interworking;
    uint8_t hessid[6];
    int access_network_type;
};

// --- the configuration and its file ----------------------------------------

// A configuration with the defaults and nothing else.
sta_config *config_alloc_empty(const char *ctrl_interface, const char *driver_param);
// Nothing when the file cannot be opened or any line was in error; every
// error of the file is reported first.
sta_config *config_read(const char *path);
// Replaces the file through a temporary file in the same folder, keeping the
// old file's mode (0600 for a new one). 0 or -1; the old file survives a
// failure.
int config_write(const char *path, const sta_config *conf);
void config_free(sta_config *conf);

// --- network blocks ---------------------------------------------------------

void network_set_defaults(network_block *block);
// Appended with id = largest id + 1 (0 for the first), and never an id that
// a removed block had; no defaults.
network_block *network_add(sta_config *conf);
int network_remove(sta_config *conf, int id);
network_block *network_find(const sta_config *conf, int id);
void network_free(network_block *block);
int rebuild_priority_groups(sta_config *conf);
// PSK = PBKDF2-HMAC-SHA1(passphrase, SSID, 4096, 32); no-op without a
// passphrase.
void update_psk(network_block *block);

// line 0: the control interface (no "Line" messages from here).
int network_set(network_block *block, const char *key, const char *value, int line);
// The value as the file writes it, newly allocated (free()), or nothing.
char *network_get(const network_block *block, const char *key);
// As network_get, but key fields with a value read back as "*".
char *network_get_no_key(const network_block *block, const char *key);

// --- global settings --------------------------------------------------------

// line_text is "name=value"; a negative line silences the unknown-name
// message (the control interface's SET).
int process_global(sta_config *conf, const char *line_text, int line);
// The value as the file writes it, newly allocated, or nothing; a secret
// reads back as "*".
char *global_get(const sta_config *conf, const char *name);

// --- named blobs ------------------------------------------------------------

// Copies the data; replaces a blob of the same name. -1 for an empty blob
// or a name the file could not carry.
int config_set_blob(sta_config *conf, const char *name, std::span<const uint8_t> data);
const named_blob *config_get_blob(const sta_config *conf, const char *name);
int config_remove_blob(sta_config *conf, const char *name);
