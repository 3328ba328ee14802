// The stations of a BSS as every access-point folder sees them; the station
// table code (ap_mgmt) creates and frees the entries.
// Other folders reach it through ap_base/ap_base.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/common.h"
#include "runtime/runtime.h"

struct key_sm;
struct eapol_sm;

// ---------------------------------------------------------------------------
// Station entry
// ---------------------------------------------------------------------------

// Bits of sta_entry::flags (bit numbers are those the state dump prints).
enum : uint32_t {
    STA_AUTH = 1u << 0,
    STA_ASSOC = 1u << 1,
    STA_PS = 1u << 2,
    STA_TIM = 1u << 3,
    STA_PERM = 1u << 4,
    STA_AUTHORIZED = 1u << 5,
    STA_PENDING_POLL = 1u << 6,
    STA_SHORT_PREAMBLE = 1u << 7,
    STA_PREAUTH = 1u << 8,
    STA_WMM = 1u << 9,
    STA_MFP = 1u << 10,
    STA_HT = 1u << 11,
    STA_WPS = 1u << 12,
    STA_MAYBE_WPS = 1u << 13,
    STA_WDS = 1u << 14,
    STA_ASSOC_REQ_OK = 1u << 15,
    STA_WPS2 = 1u << 16,
    STA_DISASSOC_CB_PENDING = 1u << 29,
    STA_DEAUTH_CB_PENDING = 1u << 30,
    STA_NONERP = 1u << 31,
};

// Next stage of the inactivity timer.
enum class sta_timeout : uint8_t { nullfunc_poll = 0, disassoc = 1, deauth = 2, remove_pending = 3 };

inline constexpr size_t STA_SUPP_RATES_MAX = 32;
inline constexpr size_t HT_CAPAB_LEN = 26;
inline constexpr size_t HT_OPER_LEN = 22;
inline constexpr int STA_AID_MAX = 2007;
inline constexpr size_t STA_HASH_SIZE = 256;
inline constexpr size_t STA_AID_WORDS = 63;
inline constexpr int SA_QUERY_MAX_IDS = 32;

struct sta_entry {
    sta_entry *next;  // BSS list, newest first
    sta_entry *hnext; // same hash bucket
    uint8_t addr[6];
    uint16_t aid; // 0 = none
    uint32_t flags;
    uint16_t capability;
    uint16_t listen_interval;
    uint8_t supported_rates[STA_SUPP_RATES_MAX];
    size_t supported_rates_len;
    sta_timeout timeout_next;
    uint16_t deauth_reason;
    uint16_t disassoc_reason;
    // Set while this station is counted in the matching per-radio counter.
    unsigned nonerp_counted : 1;
    unsigned no_short_slot_counted : 1;
    unsigned no_short_preamble_counted : 1;
    unsigned no_ht_gf_counted : 1;
    unsigned no_ht_counted : 1;
    unsigned ht_20mhz_counted : 1;
    uint8_t ht_capabilities[HT_CAPAB_LEN]; // valid while STA_HT is set
    wpabuf *last_assoc_req;   // the last accepted (Re)Association Request
    // A station that hears no answer in time repeats its request; the
    // repeats must not make a second association. These hold the accepted
    // request's subtype and body (header left out: the sequence number and
    // retry bit change), the successful answers still awaiting their TX
    // status, and when one of them was acknowledged and acted on.
    wpabuf *assoc_params;
    uint8_t assoc_resp_pending;
    bool assoc_done;
    os_time assoc_done_at;
    uint8_t challenge[AUTH_CHALLENGE_LEN]; // shared key authentication
    bool challenge_set;
    uint8_t previous_ap[6];
    uint16_t auth_alg;
    eapol_sm *eapol; // 802.1X state, owned by the 802.1X port
    key_sm *wpa;     // key state, owned by the authenticator
    int vlan_id;
    // VLAN whose dynamic interface this station holds a user of (0: none);
    // released when the station moves to another VLAN or is freed.
    int bound_vlan_id;
    void *preauth_iface;
    int sa_query_count;
    // Transaction IDs of the requests sent, newest at (count - 1) % max;
    // older ones are forgotten past SA_QUERY_MAX_IDS.
    uint8_t sa_query_trans_ids[SA_QUERY_MAX_IDS][SA_QUERY_TR_ID_LEN];
    os_time sa_query_start;
    bool sa_query_timed_out;
};

// Per-BSS table: list, 256-bucket hash by the address's last octet, AIDs.
struct sta_table {
    sta_entry *list;
    sta_entry *hash[STA_HASH_SIZE];
    int num_sta;
    uint32_t aid_bitmap[STA_AID_WORDS]; // bit j of word i: AID i*32+j+1
    // Optional hook called when AUTHORIZED changes.
    void (*authorized_cb)(void *ctx, const uint8_t *addr, int authorized);
    void *authorized_ctx;
};
