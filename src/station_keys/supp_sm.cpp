// The supplicant key machine's lifecycle, association events and
// parameters.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "station_keys/keys_internal.h"

namespace {

// PeerKey handshakes ride on the association with the AP: SMKs it handed
// out mean nothing after it.
void drop_peerkeys(supp_sm *sm) {
    if (sm->peerkey && sm->peerkey->deinit)
        sm->peerkey->deinit(sm);
}

// Writes through a volatile pointer so the compiler has to keep the stores; a plain memset right
// before free may be removed as dead, leaving keys in released memory.
void wipe(void *p, size_t n) {
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    while (n--)
        *b++ = 0;
}

// Only the flags go down here. The key octets stay in sm->ptk and sm->tptk, so a caller that must
// erase them, such as supp_drop_sa, wipes them itself.
void clear_ptks(supp_sm *sm) {
    sm->ptk_set = false;
    sm->tptk_set = false;
}

} // namespace

const char *wpa_state_name(wpa_state state) {
    switch (state) {
    case wpa_state::DISCONNECTED: return "DISCONNECTED";
    case wpa_state::INTERFACE_DISABLED: return "INTERFACE_DISABLED";
    case wpa_state::INACTIVE: return "INACTIVE";
    case wpa_state::SCANNING: return "SCANNING";
    case wpa_state::AUTHENTICATING: return "AUTHENTICATING";
    case wpa_state::ASSOCIATING: return "ASSOCIATING";
    case wpa_state::ASSOCIATED: return "ASSOCIATED";
    case wpa_state::FOUR_WAY_HANDSHAKE: return "4WAY_HANDSHAKE";
    case wpa_state::GROUP_HANDSHAKE: return "GROUP_HANDSHAKE";
    case wpa_state::COMPLETED: return "COMPLETED";
    }
    return "UNKNOWN";
}

supp_sm *supp_sm_init(const supplicant_callbacks *cb) {
    // The memory starts as zeros, so only defaults other than zero are set below, and with a null
    // cb every callback stays null.
    auto *sm = static_cast<supp_sm *>(os_zero_alloc(sizeof(supp_sm)));
    if (!sm)
        return nullptr;
    if (cb)
        sm->cb = *cb;
    sm->peerkey = &supp_peerkey_hooks;
    sm->renew_snonce = true;
    // 12 hours; 70 percent of that is 30240 seconds. All three defaults lie within the limits
    // supp_set_param enforces.
    sm->pmk_lifetime = 43200;
    sm->pmk_reauth_threshold = 70;
    sm->sa_timeout = 60;
    return sm;
}

void supp_sm_deinit(supp_sm *sm) {
    if (!sm)
        return;
    // Timers go first so that none can fire on a freed machine.
    supp_cancel_timers(sm);
    drop_peerkeys(sm);
    supp_free_ies(sm);
    // Must follow the helpers above, which still read the machine's fields: drop_peerkeys, for
    // one, needs sm->peerkey.
    wipe(sm, sizeof(*sm));
    free(sm);
}

void supp_notify_assoc(supp_sm *sm, const uint8_t *bssid) {
    if (!sm)
        return;
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Association event - clear replay counter");
    supp_cancel_timers(sm); // a PTK rekey of the old association
    std::memcpy(sm->bssid, bssid, 6);
    sm->renew_snonce = true;
    std::memset(sm->rx_replay_counter, 0, sizeof(sm->rx_replay_counter));
    // While this is false, supp_set_rx_replay_counter takes the next counter whatever its value,
    // even one below that of the previous association.
    sm->rx_replay_counter_set = false;
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Clear old PTK");
    // The PMK is kept, since it can serve the new association too; supp_drop_sa is the call that
    // discards it.
    clear_ptks(sm);
    drop_peerkeys(sm);
    // The core cleared the driver's keys before associating.
    supp_forget_installed(sm);
}

// The PTK flags and the replay counter are left as they are; the next supp_notify_assoc resets
// them.
void supp_notify_disassoc(supp_sm *sm) {
    if (!sm)
        return;
    supp_cancel_timers(sm);
    drop_peerkeys(sm);
    supp_forget_installed(sm);
}

// Goes further than supp_notify_assoc by erasing the PMK and both PTKs, so supp_set_pmk must be
// called before another handshake. Timers, PeerKey handshakes and the replay counter are not
// touched.
void supp_drop_sa(supp_sm *sm) {
    if (!sm)
        return;
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Clear old PMK and PTK");
    clear_ptks(sm);
    wipe(sm->pmk, sizeof(sm->pmk));
    sm->pmk_len = 0;
    wipe(&sm->ptk, sizeof(sm->ptk));
    wipe(&sm->tptk, sizeof(sm->tptk));
    supp_forget_installed(sm);
}

void supp_set_rx_replay_counter(supp_sm *sm, const uint8_t *replay_ctr) {
    if (!sm || !replay_ctr)
        return;
    // A counter from the driver never takes the machine back: frames it
    // already refused would become acceptable again.
    if (sm->rx_replay_counter_set && std::memcmp(replay_ctr, sm->rx_replay_counter, EAPOL_KEY_REPLAY_LEN) <= 0)
        return;
    debug_hexdump(MSG_DEBUG, "Updated key replay counter", {replay_ctr, EAPOL_KEY_REPLAY_LEN});
    std::memcpy(sm->rx_replay_counter, replay_ctr, EAPOL_KEY_REPLAY_LEN);
    sm->rx_replay_counter_set = true;
}

// Ciphers, protocol and AKM values are stored unchecked. A refused value returns -1 and leaves the
// previous setting in force.
int supp_set_param(supp_sm *sm, supp_param param, unsigned value) {
    if (!sm)
        return -1;
    switch (param) {
    case supp_param::proto: sm->proto = value; return 0;
    case supp_param::pairwise: sm->pairwise_cipher = value; return 0;
    case supp_param::group: sm->group_cipher = value; return 0;
    case supp_param::key_mgmt: sm->key_mgmt = value; return 0;
    case supp_param::mgmt_group: sm->mgmt_group_cipher = value; return 0;
    case supp_param::rsn_enabled: sm->rsn_enabled = int(value); return 0;
    case supp_param::mfp: sm->mfp = int(value); return 0;
    case supp_param::pmk_lifetime:
        if (!value)
            return -1;
        sm->pmk_lifetime = value;
        return 0;
    case supp_param::pmk_reauth_threshold:
        if (value < 1 || value > 100)
            return -1;
        sm->pmk_reauth_threshold = value;
        return 0;
    case supp_param::sa_timeout:
        if (!value)
            return -1;
        sm->sa_timeout = value;
        return 0;
    }
    return -1;
}

void supp_set_config(supp_sm *sm, const supplicant_network_config *config) {
    if (!sm)
        return;
    // The SSID octets may remain, but a length of 0 marks them as absent.
    if (!config) {
        sm->network_ctx = nullptr;
        sm->peerkey_enabled = 0;
        sm->allowed_pairwise_cipher = 0;
        sm->ssid_len = 0;
        sm->wpa_ptk_rekey = 0;
        return;
    }
    sm->network_ctx = config->network_ctx;
    sm->peerkey_enabled = config->peerkey_enabled;
    sm->allowed_pairwise_cipher = config->allowed_pairwise_cipher;
    // An SSID that is null or too long counts as none; it is never cut to fit.
    sm->ssid_len = config->ssid && config->ssid_len <= SUPP_SSID_MAX ? config->ssid_len : 0;
    if (sm->ssid_len)
        std::memcpy(sm->ssid, config->ssid, sm->ssid_len);
    sm->wpa_ptk_rekey = config->wpa_ptk_rekey;
}

void supp_set_pmk(supp_sm *sm, std::span<const uint8_t> pmk) {
    if (!sm)
        return;
    // The old key goes before the length check, so a bad length cannot leave it in use. For the
    // same reason pmk must not point into sm->pmk.
    wipe(sm->pmk, sizeof(sm->pmk));
    sm->pmk_len = 0;
    if (pmk.size() != PMK_LEN)
        return;
    std::memcpy(sm->pmk, pmk.data(), PMK_LEN);
    sm->pmk_len = PMK_LEN;
}

void supp_set_pmk_from_pmksa(supp_sm *sm) { supp_set_pmk(sm, {}); }

void supp_set_own_addr(supp_sm *sm, const uint8_t *addr) {
    if (sm && addr)
        std::memcpy(sm->own_addr, addr, 6);
}

void supp_set_ifname(supp_sm *sm, const char *ifname, const char *bridge_ifname) {
    if (!sm)
        return;
    os_copy_string(sm->ifname, ifname ? ifname : "", sizeof(sm->ifname));
    os_copy_string(sm->bridge_ifname, bridge_ifname ? bridge_ifname : "", sizeof(sm->bridge_ifname));
}

void supp_set_fast_reauth(supp_sm *sm, int fast_reauth) {
    if (sm)
        sm->fast_reauth = fast_reauth;
}

// Returns a snapshot by value; a null machine reads as all zeros.
supp_counters supp_get_counters(const supp_sm *sm) { return sm ? sm->counters : supp_counters{}; }
