// The authenticator's lifecycle, the per-VLAN group key machines, GMK and
// GTK rekeying and TKIP countermeasures.
#include "crypto/crypto.h"
#include "keys_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Creates and tears down the authenticator and runs one group key machine per VLAN. group_sm_step
// takes at most one transition per call: GTK_INIT makes the first keys, SETKEYS makes new ones and
// marks stations through mark_station, and SETKEYSDONE installs them in the driver.
// GKeyDoneStations counts the marked stations, and the group leaves SETKEYS for SETKEYSDONE when
// it reaches 0. VLAN 0's machine heads the list and is started by authenticator_init_keys; others
// are made by group_set_vlan. A second Michael MIC failure within the period replaces VLAN 0's
// keys and starts countermeasures.
constexpr uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
uint32_t next_group_unique = 0;

// Fills the GMK with random octets and seeds the key counter with sha1_prf under a random key. The
// 18 octets of input are 6 of address, 8 of timestamp and 4 of unique at offset 14; unique differs
// between groups, so two created at the same instant don't share the input.
int group_init_gmk_and_counter(authenticator *a, group_sm *g) {
    if (random_get_bytes(g->GMK, sizeof(g->GMK)) < 0)
        return -1;
    debug_hexdump_key(MSG_DEBUG, "GMK", {g->GMK, sizeof(g->GMK)});

    uint8_t data[6 + 8 + sizeof(uint32_t)];
    std::memcpy(data, a->addr, 6);
    ntp_timestamp(data + 6);
    put_be32(data + 14, g->unique);
    uint8_t rkey[32];
    if (random_get_bytes(rkey, sizeof(rkey)) < 0)
        return -1;
    int ret = sha1_prf(rkey, sizeof(rkey), "Init Counter", data, sizeof(data), g->Counter, sizeof(g->Counter));
    std::memset(rkey, 0, sizeof(rkey));
    if (ret < 0)
        return -1;
    debug_hexdump_key(MSG_DEBUG, "Key Counter", {g->Counter, sizeof(g->Counter)});
    return 0;
}

// One group key from the GMK: nonce from the counter, then the KDF.
int derive_group_key(authenticator *a, group_sm *g, const char *label, uint8_t *out, size_t len) {
    // The counter must move on after each nonce, since send_eapol_key takes IVs from it as well
    // and two keys would otherwise be derived from the same nonce.
    std::memcpy(g->GNonce, g->Counter, WPA_NONCE_LEN);
    increment_be_counter(g->Counter, WPA_NONCE_LEN);
    uint8_t data[6 + WPA_NONCE_LEN + 8 + 16];
    std::memcpy(data, a->addr, 6);
    std::memcpy(data + 6, g->GNonce, WPA_NONCE_LEN);
    ntp_timestamp(data + 6 + WPA_NONCE_LEN);
    int ret = random_get_bytes(data + 6 + WPA_NONCE_LEN + 8, 16) < 0 ? -1 : 0;
    if (sha256_kdf(g->GMK, sizeof(g->GMK), label, data, sizeof(data), out, len) < 0)
        ret = -1;
    std::memset(data, 0, sizeof(data));
    return ret;
}

// Writes the key for the current GN, and the IGTK when ieee80211w is on. GN 1 and 2 map to GTK[0]
// and GTK[1], and GN_igtk 4 and 5 to IGTK[0] and IGTK[1]. The driver learns nothing until
// group_config_keys runs.
int gtk_update(authenticator *a, group_sm *g) {
    int ret = derive_group_key(a, g, "Group key expansion", g->GTK[g->GN - 1], g->GTK_len);
    debug_hexdump_key(MSG_DEBUG, "GTK", {g->GTK[g->GN - 1], g->GTK_len});
    if (a->conf.ieee80211w) {
        if (derive_group_key(a, g, "IGTK key expansion", g->IGTK[g->GN_igtk - 4], WPA_IGTK_LEN) < 0)
            ret = -1;
        debug_hexdump_key(MSG_DEBUG, "IGTK", {g->IGTK[g->GN_igtk - 4], WPA_IGTK_LEN});
    }
    return ret;
}

int group_config_keys(authenticator *a, group_sm *g) {
    if (!a->cb.cb_set_key)
        return -1;
    int ret = 0;
    if (a->cb.cb_set_key(a->cb.ctx, g->vlan_id, group_alg(a->conf.wpa_group), broadcast_addr, g->GN,
                         g->GTK[g->GN - 1], g->GTK_len) < 0)
        ret = -1;
    if (a->conf.ieee80211w &&
        a->cb.cb_set_key(a->cb.ctx, g->vlan_id, KEY_ALG_IGTK, broadcast_addr, g->GN_igtk,
                         g->IGTK[g->GN_igtk - 4], WPA_IGTK_LEN) < 0)
        ret = -1;
    return ret;
}

void enter_gtk_init(authenticator *a, group_sm *g) {
    debug_print(MSG_DEBUG, "WPA: group state machine entering state GTK_INIT (VLAN-ID %d)", g->vlan_id);
    // With changed false the loop in rekey_gtk_now ends here; otherwise a GInit still set would
    // make it enter this state again and again.
    g->changed = false; // GInit stays set
    g->state = group_state::GTK_INIT;
    std::memset(g->GTK, 0, sizeof(g->GTK));
    g->GN = 1;
    g->GM = 2;
    g->GN_igtk = 4;
    g->GM_igtk = 5;
    gtk_update(a, g);
}

struct setkeys_ctx {
    group_sm *group;
};

int mark_station(key_sm *sm, void *ctx) {
    auto *c = static_cast<setkeys_ctx *>(ctx);
    // A station of another VLAN keeps its own group's GTK; marking it here
    // would leave that group waiting for it forever.
    if (sm->group != c->group)
        return 0;
    if (sm->ptk_state != wpa_ptk_state::PTKINITDONE) {
        auth_logger(sm->auth, sm->addr, AUTH_LOG_DEBUG, "Not in PTKINITDONE; skip Group Key update");
        // No decrement is needed: enter_setkeys has just reset the count to 0, and this station
        // was not added to it.
        sm->GUpdateStationKeys = false;
        return 0;
    }
    if (sm->GUpdateStationKeys) {
        auth_logger(sm->auth, sm->addr, AUTH_LOG_DEBUG,
                    "GUpdateStationKeys was already set when marking station for GTK rekeying");
        // Its pending 1/2 carries the GTK just replaced: an answer to it
        // must not count as holding the new one, so start over.
        for (auto &r : sm->key_replay)
            r.valid = false;
        sm->PtkGroupInit = true;
    }
    // Flag and count rise together, as group_set_vlan takes one off the count for a station whose
    // flag is set. Both are in place before the machine is stepped.
    sm->group->GKeyDoneStations++;
    sm->GUpdateStationKeys = true;
    wpa_sm_step(sm);
    return 0;
}

void enter_setkeys(authenticator *a, group_sm *g) {
    debug_print(MSG_DEBUG, "WPA: group state machine entering state SETKEYS (VLAN-ID %d)", g->vlan_id);
    g->changed = true;
    g->state = group_state::SETKEYS;
    g->GTKReKey = false;
    // The swap comes before the new key is made so that it lands in the other slot: with GN 1 and
    // GM 2, GN becomes 2, GTK[1] gets the new key and GTK[0] keeps the one the driver was given.
    std::swap(g->GN, g->GM);
    std::swap(g->GN_igtk, g->GM_igtk);
    gtk_update(a, g);
    // Counting starts from 0 for the new key; a remainder from an interrupted rekey would keep the
    // group in SETKEYS with no station left to answer for it.
    if (g->GKeyDoneStations) {
        debug_print(MSG_DEBUG, "wpa_group_setkeys: Unexpected GKeyDoneStations=%d when starting new GTK rekey",
                    g->GKeyDoneStations);
        g->GKeyDoneStations = 0;
    }
    setkeys_ctx ctx{g};
    if (a->cb.cb_for_each_sta)
        a->cb.cb_for_each_sta(a->cb.ctx, mark_station, &ctx);
    debug_print(MSG_DEBUG, "wpa_group_setkeys: GKeyDoneStations=%d", g->GKeyDoneStations);
}

void enter_setkeysdone(authenticator *a, group_sm *g) {
    debug_print(MSG_DEBUG, "WPA: group state machine entering state SETKEYSDONE (VLAN-ID %d)", g->vlan_id);
    g->changed = true;
    g->state = group_state::SETKEYSDONE;
    // After a rekey the new GTK reaches the driver only here, once the count is 0, so that group
    // frames aren't sent under a key that marked stations still lack.
    group_config_keys(a, g);
}

// Two steps are needed because one step makes one transition: with GInit set it enters GTK_INIT
// and makes the keys, and with GInit cleared it goes on to SETKEYSDONE and installs them.
void group_start(authenticator *a, group_sm *g) {
    g->GInit = true;
    group_sm_step(a, g);
    g->GInit = false;
    group_sm_step(a, g);
}

} // namespace

size_t group_key_len(unsigned cipher) {
    switch (cipher) {
    case CIPHER_WEP40: return 5;
    case CIPHER_WEP104: return 13;
    case CIPHER_TKIP: return 32;
    default: return 16;
    }
}

int group_alg(unsigned cipher) {
    switch (cipher) {
    case CIPHER_WEP40:
    case CIPHER_WEP104: return KEY_ALG_WEP;
    case CIPHER_TKIP: return KEY_ALG_TKIP;
    default: return KEY_ALG_CCMP;
    }
}

// GInit wins over every other condition. A GTKReKey raised in GTK_INIT stays pending until
// SETKEYSDONE. In SETKEYS a count of 0 finishes the rekey first; otherwise a new GTKReKey starts
// over with yet another key.
void group_sm_step(authenticator *a, group_sm *g) {
    if (!a || !g)
        return;
    if (g->GInit) {
        enter_gtk_init(a, g);
    } else if (g->state == group_state::GTK_INIT && g->GTKAuthenticator) {
        enter_setkeysdone(a, g);
    } else if (g->state == group_state::SETKEYSDONE && g->GTKReKey) {
        enter_setkeys(a, g);
    } else if (g->state == group_state::SETKEYS) {
        if (g->GKeyDoneStations == 0)
            enter_setkeysdone(a, g);
        else if (g->GTKReKey)
            enter_setkeys(a, g);
    }
}

group_sm *group_init(authenticator *a, int vlan_id, bool delay_init) {
    auto *g = static_cast<group_sm *>(os_zero_alloc(sizeof(group_sm)));
    if (!g)
        return nullptr;
    g->GTKAuthenticator = true;
    g->vlan_id = vlan_id;
    g->GTK_len = group_key_len(a->conf.wpa_group);
    g->unique = ++next_group_unique;
    if (random_pool_ready() != 1)
        debug_print(MSG_INFO, "WPA: Not enough entropy in random pool for secure operations - update keys later "
                              "when the first station connects");
    if (group_init_gmk_and_counter(a, g) < 0) {
        debug_print(MSG_ERROR, "Failed to get random data for WPA initialization.");
        std::memset(g, 0, sizeof(*g));
        std::free(g);
        return nullptr;
    }
    g->GInit = true;
    // A delayed group returns with GInit set and no GTK, and group_start must run it later.
    // Without the delay the group leaves here in SETKEYSDONE.
    if (delay_init) {
        debug_print(MSG_DEBUG, "WPA: Delay group state machine start until Beacon frames have been configured");
        return g;
    }
    group_sm_step(a, g);
    g->GInit = false;
    group_sm_step(a, g);
    return g;
}

void group_free_all(authenticator *a) {
    group_sm *g = a->group;
    while (g) {
        group_sm *next = g->next;
        std::memset(g, 0, sizeof(*g));
        std::free(g);
        g = next;
    }
    a->group = nullptr;
}

// Renews the GMK and counter, derives a GTK from them at the same GN and installs it; each step
// uses the result of the one before. Too little entropy also sets reject_4way_hs_for_entropy, but
// the keys are renewed all the same.
void group_first_station(authenticator *a, group_sm *g) {
    debug_print(MSG_DEBUG, "WPA: Re-initialize GMK/Counter on first station");
    if (random_pool_ready() != 1) {
        debug_print(MSG_INFO, "WPA: Not enough entropy in random pool to proceed - reject first 4-way handshake");
        g->reject_4way_hs_for_entropy = true;
    }
    group_init_gmk_and_counter(a, g);
    gtk_update(a, g);
    group_config_keys(a, g);
}

authenticator *authenticator_init(const uint8_t *own_addr, const authenticator_config *conf,
                                  const authenticator_callbacks *cb) {
    if (!own_addr || !conf)
        return nullptr;
    auto *a = static_cast<authenticator *>(os_zero_alloc(sizeof(authenticator)));
    if (!a)
        return nullptr;
    std::memcpy(a->addr, own_addr, 6);
    a->conf = *conf;
    if (cb)
        a->cb = *cb;
    if (build_own_ie(a) < 0) {
        debug_print(MSG_ERROR, "Could not generate WPA IE.");
        std::free(a);
        return nullptr;
    }
    a->group = group_init(a, 0, true);
    if (!a->group) {
        std::free(a->wpa_ie);
        std::free(a);
        return nullptr;
    }
    a->pmksa = pmksa_cache_init(pmksa_entry_freed, a);
    if (!a->pmksa) {
        debug_print(MSG_ERROR, "PMKSA cache initialization failed.");
        group_free_all(a);
        std::free(a->wpa_ie);
        std::free(a);
        return nullptr;
    }
    if (a->conf.wpa_gmk_rekey > 0)
        eloop_add_timeout(unsigned(a->conf.wpa_gmk_rekey), 0, gmk_rekey_timer, a, nullptr);
    if (a->conf.wpa_group_rekey > 0)
        eloop_add_timeout(unsigned(a->conf.wpa_group_rekey), 0, gtk_rekey_timer, a, nullptr);
    return a;
}

void authenticator_init_keys(authenticator *a) {
    if (!a || !a->group)
        return;
    debug_print(MSG_DEBUG, "WPA: Start group state machine to set initial keys");
    group_start(a, a->group);
}

int authenticator_reconfig(authenticator *a, const authenticator_config *conf) {
    if (!a || !conf)
        return -1;
    // Stored first because the IE and the GTK length are worked out from the new settings;
    // group_start then goes back to GN 1 with new keys.
    a->conf = *conf;
    if (build_own_ie(a) < 0) {
        debug_print(MSG_ERROR, "Could not generate WPA IE.");
        return -1;
    }
    a->group->GTK_len = group_key_len(a->conf.wpa_group);
    group_start(a, a->group);
    return 0;
}

void authenticator_deinit(authenticator *a) {
    if (!a)
        return;
    eloop_cancel_timeouts(gmk_rekey_timer, a, ELOOP_ANY_CTX);
    eloop_cancel_timeouts(gtk_rekey_timer, a, ELOOP_ANY_CTX);
    // The countermeasures period names this record too.
    eloop_cancel_timeouts(countermeasures_end_timer, a, ELOOP_ANY_CTX);
    // The cache was given this record as the context of pmksa_entry_freed, which runs before an
    // entry is freed, so it must go while the record is still whole.
    pmksa_cache_deinit(a->pmksa);
    std::free(a->wpa_ie);
    group_free_all(a);
    std::memset(a, 0, sizeof(*a));
    std::free(a);
}

bool authenticator_countermeasures_active(const authenticator *a) { return a && a->countermeasures; }

authenticator_counters authenticator_get_counters(const authenticator *a) {
    return a ? a->counters : authenticator_counters{};
}

// Finds the VLAN's group and gives false when there is none. The key pointers lead into the live
// group: a later rekey changes what they show, and they die with the group.
bool authenticator_group_view(const authenticator *a, int vlan_id, group_key_view *out) {
    if (!a || !out)
        return false;
    for (group_sm *g = a->group; g; g = g->next) {
        if (g->vlan_id != vlan_id)
            continue;
        out->state = int(g->state);
        out->gn = g->GN;
        out->gm = g->GM;
        out->gn_igtk = g->GN_igtk;
        out->gm_igtk = g->GM_igtk;
        out->gtk_len = g->GTK_len;
        out->gtk = g->GTK[g->GN - 1];
        out->igtk = g->IGTK[g->GN_igtk - 4];
        out->key_done_stations = g->GKeyDoneStations;
        return true;
    }
    return false;
}

void rekey_gtk_now(authenticator *a) {
    if (!a)
        return;
    auth_logger(a, nullptr, AUTH_LOG_DEBUG, "rekeying GTK");
    for (group_sm *g = a->group; g; g = g->next) {
        g->GTKReKey = true;
        // With no station to wait for, the loop goes from SETKEYSDONE to SETKEYS and back, then a
        // step that changes nothing ends it. With marked stations still counted, it stops in
        // SETKEYS.
        do {
            g->changed = false;
            group_sm_step(a, g);
        } while (g->changed);
    }
    eloop_cancel_timeouts(gtk_rekey_timer, a, ELOOP_ANY_CTX);
    if (a->conf.wpa_group_rekey > 0)
        eloop_add_timeout(unsigned(a->conf.wpa_group_rekey), 0, gtk_rekey_timer, a, nullptr);
}

void gtk_rekey_timer(void *eloop_ctx, void *) { rekey_gtk_now(static_cast<authenticator *>(eloop_ctx)); }

// Keys in use stay as they are until the next gtk_update derives from the new GMK. The timer fires
// once, so it is set again even after a failure to get random data.
void gmk_rekey_timer(void *eloop_ctx, void *) {
    auto *a = static_cast<authenticator *>(eloop_ctx);
    group_sm *g = a->group;
    if (random_get_bytes(g->GMK, sizeof(g->GMK)) < 0) {
        debug_print(MSG_ERROR, "Failed to get random data for WPA initialization.");
    } else {
        auth_logger(a, nullptr, AUTH_LOG_DEBUG, "GMK rekeyd");
        debug_hexdump_key(MSG_DEBUG, "GMK", {g->GMK, sizeof(g->GMK)});
    }
    if (a->conf.wpa_gmk_rekey > 0)
        eloop_add_timeout(unsigned(a->conf.wpa_gmk_rekey), 0, gmk_rekey_timer, a, nullptr);
}

// Two passes return GN to where it was but renew both slots: from GN 1, the first fills GTK[1] and
// the second GTK[0], so neither old key survives. It works on the list's first group and leaves
// its state alone.
void gtk_rotate_twice(authenticator *a) {
    if (!a || !a->group)
        return;
    group_sm *g = a->group;
    for (int i = 0; i < 2; i++) {
        std::swap(g->GN, g->GM);
        std::swap(g->GN_igtk, g->GM_igtk);
        gtk_update(a, g);
        group_config_keys(a, g);
    }
}

int group_set_vlan(key_sm *sm, int vlan_id) {
    if (!sm || !sm->auth)
        return -1;
    authenticator *a = sm->auth;
    if (!a->group)
        return -1; // VLAN 0's machine always exists once set up
    group_sm *g = a->group;
    while (g && g->vlan_id != vlan_id)
        g = g->next;
    if (!g) {
        debug_print(MSG_DEBUG, "WPA: Add group state machine for VLAN-ID %d", vlan_id);
        g = group_init(a, vlan_id, false);
        if (!g)
            return -1;
        // New groups go in behind the head, as a->group must stay VLAN 0's machine:
        // authenticator_init_keys and gtk_rotate_twice use the head directly.
        g->next = a->group->next;
        a->group->next = g;
    }
    if (sm->group == g)
        return 0;
    debug_print(MSG_DEBUG, "WPA: Moving STA " MACSTR " to use group state machine for VLAN ID %d",
                MAC2STR(sm->addr), vlan_id);
    // Its count belongs to the group it leaves.
    if (sm->GUpdateStationKeys) {
        sm->group->GKeyDoneStations--;
        sm->GUpdateStationKeys = false;
    }
    sm->group = g;
    return 0;
}

// ---------------------------------------------------------------------------
// Michael MIC failures and TKIP countermeasures
// ---------------------------------------------------------------------------

namespace {

struct find_ctx {
    const uint8_t *addr;
    key_sm *found;
};

int find_sta(key_sm *sm, void *ctx) {
    auto *c = static_cast<find_ctx *>(ctx);
    if (std::memcmp(sm->addr, c->addr, 6) != 0)
        return 0;
    c->found = sm;
    return 1;
}

key_sm *find_key_sm(authenticator *a, const uint8_t *addr) {
    find_ctx c{addr, nullptr};
    if (a->cb.cb_for_each_sta)
        a->cb.cb_for_each_sta(a->cb.ctx, find_sta, &c);
    return c.found;
}

} // namespace

void countermeasures_end_timer(void *eloop_ctx, void *) {
    auto *a = static_cast<authenticator *>(eloop_ctx);
    a->countermeasures = false;
    if (a->cb.cb_countermeasures)
        a->cb.cb_countermeasures(a->cb.ctx, 0);
    corvane_logger(a->cb.ctx, nullptr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "TKIP countermeasures ended");
}

// A local failure for an unknown station is dropped before it counts; a station's own report, or a
// local one without an address, goes straight to the count. The first failure only records its
// time, a second within the period starts countermeasures, and a further one runs them again and
// restarts the end timer.
void michael_mic_failure(authenticator *a, const uint8_t *addr, int local) {
    if (!a)
        return;
    if (local && addr) {
        key_sm *sm = find_key_sm(a, addr);
        bool known = a->cb.cb_sta_known ? a->cb.cb_sta_known(a->cb.ctx, addr) == 1 : sm != nullptr;
        if (!known) {
            debug_print(MSG_DEBUG, "MLME-MICHAELMICFAILURE.indication for not associated STA (" MACSTR ") ignored",
                        MAC2STR(addr));
            return;
        }
        key_sm_count_local_mic_failure(sm);
        corvane_logger(a->cb.ctx, addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                       "Michael MIC failure detected in received frame");
        mlme_michaelmicfailure_indication(a, addr);
    }

    os_time now;
    os_now(&now);
    // The comparison is strict: if the period is 60 s and the last failure came at 100, one at 160
    // still counts as the second, while one at 161 starts over at 1.
    if (a->mic_failures == 0 || now.sec > a->last_mic_failure + TKIP_COUNTERMEASURES_SECS) {
        a->mic_failures = 1;
    } else {
        a->mic_failures++;
        if (a->mic_failures > 1) {
            corvane_logger(a->cb.ctx, nullptr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "TKIP countermeasures initiated");
            a->counters.countermeasures_invoked++;
            a->countermeasures = true;
            gtk_rotate_twice(a);
            eloop_cancel_timeouts(countermeasures_end_timer, a, ELOOP_ANY_CTX);
            eloop_add_timeout(TKIP_COUNTERMEASURES_SECS, 0, countermeasures_end_timer, a, nullptr);
            if (a->cb.cb_countermeasures)
                a->cb.cb_countermeasures(a->cb.ctx, 1);
        }
    }
    // Stored on both paths, so the period runs from the latest failure, not the first.
    a->last_mic_failure = now.sec;
}
