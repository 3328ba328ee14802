// Private to ap_mgmt: the typed view of a received management frame, the
// driver-call helpers with their defaults, the timer entry points and the
// shared small helpers.
#pragma once


#include <cstring>

#include "ap_base/ap_base.h"
#include "ap_mgmt/ap_mgmt.h"
#include "common/common.h"

// ---------------------------------------------------------------------------
// Typed, bounds-checked view of a management frame
// ---------------------------------------------------------------------------

struct mgmt_view {
    std::span<const uint8_t> raw;
    uint16_t fc;
    unsigned subtype;
    bool protected_frame;
    const uint8_t *da;
    const uint8_t *sa;
    const uint8_t *bssid;
    // Set when the subtype's fixed fields fit; the fields below and ies are
    // only meaningful then.
    bool fixed_ok;
    uint16_t capab;           // (re)assoc req/resp, beacon, probe resp
    uint16_t listen_interval; // (re)assoc req
    const uint8_t *current_ap; // reassoc req
    uint16_t status;          // auth, (re)assoc resp
    uint16_t aid;             // (re)assoc resp
    uint16_t reason;          // disassoc, deauth
    uint16_t auth_alg, auth_transaction; // auth
    uint16_t beacon_int;      // beacon, probe resp
    uint8_t category;         // action
    std::span<const uint8_t> action; // action: from the category octet on
    std::span<const uint8_t> ies;    // elements after the fixed fields
};

// Length of the fixed fields after the header for a subtype.
size_t mgmt_fixed_len(unsigned subtype);
// False when the frame is shorter than the 24-octet header; otherwise the
// header is read and fixed_ok tells whether the subtype's fields fit.
bool mgmt_parse(std::span<const uint8_t> frame, mgmt_view *v);

// Updates the neighbour table from another AP's Beacon.
void ap_list_process_beacon(ap_iface *iface, const mgmt_view &v, const elem_set &elems, const rx_info *fi);


// ---------------------------------------------------------------------------
// Timers (eloop; the station is the user context)
// ---------------------------------------------------------------------------

// Every ap_mgmt timer is armed through the interface's add_timeout hook
// when one is set (tests use it to see the delays), else the event loop.
inline int mgmt_add_timeout(const ap_iface *iface, unsigned secs, unsigned usecs, eloop_timeout_handler h,
                            void *eloop_ctx, void *user_ctx) {
    auto add = iface && iface->add_timeout ? iface->add_timeout : eloop_add_timeout;
    return add(secs, usecs, h, eloop_ctx, user_ctx);
}


void station_timer(void *eloop_ctx, void *user_ctx);
void station_session_timer(void *eloop_ctx, void *user_ctx);
void station_deauth_cb_timer(void *eloop_ctx, void *user_ctx);
void station_disassoc_cb_timer(void *eloop_ctx, void *user_ctx);
void station_sa_query_timer(void *eloop_ctx, void *user_ctx);
void ht40_fallback_timer(void *eloop_ctx, void *user_ctx);

// Stage delays in seconds.
inline constexpr unsigned AP_MAX_INACTIVITY_AFTER_DISASSOC = 30;
inline constexpr unsigned AP_MAX_INACTIVITY_AFTER_DEAUTH = 5;
inline constexpr unsigned AP_DEAUTH_DELAY = 5;
inline constexpr unsigned AP_DISASSOC_DELAY = 1;

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

inline const ap_mgmt_peer_ops &peers(const ap_bss *bss) {
    static const ap_mgmt_peer_ops none{};
    return bss && bss->mgmt_peers ? *bss->mgmt_peers : none;
}

// Reports to the key machine, when the station has one.
void sta_key_event(ap_bss *bss, sta_entry *sta, int event);
void sta_mlme_deauth(ap_bss *bss, sta_entry *sta, uint16_t reason);
void sta_mlme_disassoc(ap_bss *bss, sta_entry *sta, uint16_t reason);
void sta_port_enabled(ap_bss *bss, sta_entry *sta, int enabled);
void sta_free_eapol(ap_bss *bss, sta_entry *sta);

inline bool hw_is_g(ap_iface *iface) {
    hw_select *hw = iface ? iface->hw : nullptr;
    return hw && hw->current_mode && hw->current_mode->mode == hw_mode_type::ieee80211g;
}
inline bool hw_is_a(ap_iface *iface) {
    hw_select *hw = iface ? iface->hw : nullptr;
    return hw && hw->current_mode && hw->current_mode->mode == hw_mode_type::ieee80211a;
}
// HT on for the radio and not disabled for this BSS.
bool bss_ht_enabled(const ap_bss *bss);

// Frame builders' common header: Frame Control byte 0, DA, SA = BSSID = own.
void mgmt_put_header(ap_bss *bss, wpabuf *buf, uint8_t fc0, const uint8_t *da, const uint8_t *bssid);
// Association comeback time (TUs) for a station whose SA Query runs.
int sa_query_timeout_tu(ap_bss *bss, const sta_entry *sta);

// Radio the BSS belongs to, for the per-radio counters.
inline ap_iface *bss_iface(ap_bss *bss) { return bss ? bss->iface : nullptr; }
