// Bindings from the access-point core to its subsystems, and the host
// callbacks of the WPA authenticator.
#include "ap/ap_glue.h"

#include "ap/config.h"
#include "ap/ctrl_iface.h"
#include "ap_eap/ap_eap.h"
#include "ap_keys/ap_keys.h"
#include "ap_mgmt/ap_mgmt.h"
#include "runtime/runtime.h"

// The peer tables are set first, so no station can enter the table before the BSS is bound to its
// management and 802.1X code.
int glue_sta_table_init(ap_bss *bss) {
    bss->mgmt_peers = ap_mgmt_real_peers();
    bss->eapol_peers = ieee8021x_real_peers();
    return sta_table_init(bss);
}
void glue_sta_free_all(ap_bss *bss) {
    if (bss->sta)
        station_free_all(bss);
}
// The beacon is refreshed only once beacon_init has succeeded; any non-zero result from it becomes
// -1.
int glue_update_beacon(ap_bss *bss) {
    if (beacon_init(bss))
        return -1;
    update_beacon(bss);
    return 0;
}

// ---------------------------------------------------------------------------
// Authenticator host callbacks
// ---------------------------------------------------------------------------

namespace {

// Copies the authenticator's values from a BSS configuration.
void authenticator_config_from_bss(const ap_bss_config *conf, authenticator_config *out) {
    *out = {};
    // Without a configuration the result stays all zero, because it was reset just above.
    if (!conf)
        return;
    out->wpa = conf->wpa;
    out->wpa_key_mgmt = unsigned(conf->wpa_key_mgmt);
    out->wpa_pairwise = unsigned(conf->wpa_pairwise);
    out->rsn_pairwise = unsigned(conf->rsn_pairwise);
    out->wpa_group = unsigned(conf->group_cipher);
    out->wpa_group_rekey = conf->wpa_group_rekey;
    out->wpa_strict_rekey = conf->wpa_strict_rekey;
    out->wpa_gmk_rekey = conf->wpa_gmk_rekey;
    out->wpa_ptk_rekey = conf->wpa_ptk_rekey;
    out->rsn_preauth = conf->rsn_preauth;
    out->eapol_version = conf->eapol_version;
    out->peerkey = conf->peerkey;
    out->wmm_enabled = conf->wmm_enabled;
    out->ieee80211w = conf->ieee80211w;
    out->disable_pmksa_caching = conf->disable_pmksa_caching;
}

ap_bss *cb_bss(void *ctx) { return static_cast<ap_bss *>(ctx); }

// A level that is neither info nor warning is logged as debug. The text goes in as an argument of
// "%s", so a percent sign in it is not taken for a format.
void cb_log(void *ctx, const uint8_t *addr, int level, const char *txt) {
    int lvl = level == AUTH_LOG_INFO ? LOGGER_INFO : level == AUTH_LOG_WARNING ? LOGGER_WARNING : LOGGER_DEBUG;
    corvane_logger(cb_bss(ctx), addr, LOGGER_MODULE_WPA, lvl, "%s", txt);
}

void cb_disconnect(void *ctx, const uint8_t *addr, uint16_t reason) {
    debug_print(MSG_DEBUG, "%s: WPA authenticator requests disconnect: STA " MACSTR " reason %d",
                "corvane_wpa_auth_disconnect", MAC2STR(addr), reason);
    station_disconnect(cb_bss(ctx), nullptr, addr, reason);
}

void cb_mic_failure_report(void *ctx, const uint8_t *addr) {
    if (cb_bss(ctx)->wpa_auth)
        michael_mic_failure(cb_bss(ctx)->wpa_auth, addr, 0);
}

void cb_set_eapol(void *ctx, const uint8_t *addr, eapol_var var, int value) {
    ap_bss *bss = cb_bss(ctx);
    sta_entry *sta = station_find(bss, addr);
    if (!sta)
        return;
    if (var == eapol_var::authorized) {
        ieee8021x_set_port_authorized(bss, sta, value);
        return;
    }
    ieee8021x_set_eapol_var(bss, sta, static_cast<int>(var), value);
}

// Only key_run and key_available can be read back. Any other variable gives -1, as does an unknown
// station.
int cb_get_eapol(void *ctx, const uint8_t *addr, eapol_var var) {
    sta_entry *sta = station_find(cb_bss(ctx), addr);
    if (!sta || (var != eapol_var::key_run && var != eapol_var::key_available))
        return -1;
    return ieee8021x_get_eapol_var(sta, static_cast<int>(var));
}

const uint8_t *cb_get_psk(void *ctx, const uint8_t *addr, const uint8_t *prev_psk) {
    return find_psk(cb_bss(ctx)->conf, addr, prev_psk);
}

// len goes in as the room in msk and comes out as the number of octets copied. With room for 32
// and a 64-octet key, the first 32 are copied and len stays 32. An empty key is a failure, not a
// success of length 0.
int cb_get_msk(void *ctx, const uint8_t *addr, uint8_t *msk, size_t *len) {
    sta_entry *sta = station_find(cb_bss(ctx), addr);
    if (!sta)
        return -1;
    std::span<const uint8_t> key = ieee8021x_get_key(sta);
    if (key.empty())
        return -1;
    size_t n = std::min(*len, key.size());
    memcpy(msk, key.data(), n);
    *len = n;
    return 0;
}

// A VLAN number above 0 moves the key to that VLAN's interface, and the call fails if there is
// none, so the key does not land on the main interface by mistake. A null key is passed on with
// length 0, whatever key_len says.
int cb_set_key(void *ctx, int vlan_id, int alg, const uint8_t *addr, int idx, const uint8_t *key, size_t key_len) {
    ap_bss *bss = cb_bss(ctx);
    const char *ifname = bss->conf->iface;
    if (vlan_id > 0) {
        ifname = vlan_ifname_for_id(bss->conf->vlan, vlan_id);
        if (!ifname)
            return -1;
    }
    return ap_drv_set_key(bss, ifname, static_cast<wpa_alg>(alg), addr, idx, 1, {}, {key, key ? key_len : 0});
}

int cb_get_seqnum(void *ctx, const uint8_t *addr, int idx, uint8_t *seq) {
    ap_bss *bss = cb_bss(ctx);
    return ap_drv_get_seqnum(bss, bss->conf->iface, addr, idx, seq);
}

// A station missing from the table is no obstacle: the frame is still sent, with driver flags of
// 0.
int cb_send_eapol(void *ctx, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt) {
    ap_bss *bss = cb_bss(ctx);
    sta_entry *sta = station_find(bss, addr);
    uint32_t flags = sta ? station_driver_flags(sta) : 0;
    return ap_drv_send_eapol(bss, addr, {data, len}, encrypt, flags);
}

// Carries the authenticator's callback through station_for_each, whose visitor takes only one
// context pointer. result brings the callback's last return value back out and stays 0 when no
// station has a key machine.
struct for_each_sta_ctx {
    int (*cb)(key_sm *sm, void *cb_ctx);
    void *cb_ctx;
    int result;
};

int for_each_sta_visit(ap_bss *, sta_entry *sta, void *ctx) {
    auto *c = static_cast<for_each_sta_ctx *>(ctx);
    if (!sta->wpa)
        return 0;
    c->result = c->cb(sta->wpa, c->cb_ctx);
    return c->result;
}

int cb_for_each_sta(void *ctx, int (*cb)(key_sm *sm, void *cb_ctx), void *cb_ctx) {
    for_each_sta_ctx c{cb, cb_ctx, 0};
    station_for_each(cb_bss(ctx), for_each_sta_visit, &c);
    return c.result;
}

struct for_each_auth_ctx {
    int (*cb)(authenticator *a, void *cb_ctx);
    void *cb_ctx;
};

// Skips BSSes without an authenticator. The first non-zero answer ends the loop for this radio and
// is handed up to visit_interfaces.
int for_each_auth_visit(ap_iface *iface, void *ctx) {
    auto *c = static_cast<for_each_auth_ctx *>(ctx);
    for (size_t i = 0; i < iface->num_bss; i++) {
        if (!iface->bss[i]->wpa_auth)
            continue;
        if (int r = c->cb(iface->bss[i]->wpa_auth, c->cb_ctx))
            return r;
    }
    return 0;
}

// Without a list of interfaces to walk, the callback still runs for this BSS's own authenticator,
// if it has one.
int cb_for_each_authenticator(void *ctx, int (*cb)(authenticator *a, void *cb_ctx), void *cb_ctx) {
    ap_bss *bss = cb_bss(ctx);
    for_each_auth_ctx c{cb, cb_ctx};
    if (bss->iface && bss->iface->interfaces)
        return visit_interfaces(bss->iface->interfaces, for_each_auth_visit, &c);
    return bss->wpa_auth ? cb(bss->wpa_auth, cb_ctx) : 0;
}

int cb_send_ether(void *ctx, const uint8_t *dst, uint16_t proto, const uint8_t *data, size_t len) {
    ap_bss *bss = cb_bss(ctx);
    if (!bss->driver || !bss->driver->send_ether)
        return -1;
    return ap_drv_send_ether(bss, dst, proto, {data, len});
}

// The driver is told of both the start and the end of countermeasures, but stations are thrown out
// only at the start. Reason 14 is MIC failure, the same that corvane_new_assoc_sta gives to
// newcomers meanwhile.
void cb_countermeasures(void *ctx, int enabled) {
    ap_bss *bss = cb_bss(ctx);
    if (bss->driver && bss->driver->ap_set_countermeasures)
        bss->driver->ap_set_countermeasures(bss->drv_priv, enabled);
    if (!enabled)
        return;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ap_drv_sta_deauth(bss, bcast, 14);
    // Takes the head of the list again on each pass, because station_free ends the life of the
    // entry and its next pointer. The driver's removal reads sta->addr and so has to come first.
    while (bss->sta && bss->sta->list) {
        sta_entry *sta = bss->sta->list;
        ap_drv_sta_remove(bss, sta->addr);
        station_free(bss, sta);
    }
}

int cb_sta_known(void *ctx, const uint8_t *addr) { return station_find(cb_bss(ctx), addr) != nullptr; }

} // namespace

// Binds a new authenticator to the BSS. The BSS itself is the context of the callbacks, which is
// what lets cb_bss cast it back, so it has to live as long as the authenticator.
int glue_wpa_create(ap_bss *bss) {
    authenticator_config conf{};
    authenticator_config_from_bss(bss->conf, &conf);
    // Must follow authenticator_config_from_bss, which resets the whole structure. The value comes
    // from the driver's flags, not from the BSS configuration.
    conf.tx_status = (bss->iface->drv_flags & 0x10000) != 0;
    authenticator_callbacks cb{};
    cb.ctx = bss;
    cb.cb_log = cb_log;
    cb.cb_disconnect = cb_disconnect;
    cb.cb_mic_failure_report = cb_mic_failure_report;
    cb.cb_set_eapol = cb_set_eapol;
    cb.cb_get_eapol = cb_get_eapol;
    cb.cb_get_psk = cb_get_psk;
    cb.cb_get_msk = cb_get_msk;
    cb.cb_set_key = cb_set_key;
    cb.cb_get_seqnum = cb_get_seqnum;
    cb.cb_send_eapol = cb_send_eapol;
    cb.cb_for_each_sta = cb_for_each_sta;
    cb.cb_for_each_authenticator = cb_for_each_authenticator;
    cb.cb_send_ether = cb_send_ether;
    cb.cb_countermeasures = cb_countermeasures;
    cb.cb_sta_known = cb_sta_known;
    bss->wpa_auth = authenticator_init(bss->own_addr, &conf, &cb);
    return bss->wpa_auth ? 0 : -1;
}

// The machines go before the authenticator they belong to. Setting sta->wpa to null makes
// corvane_notif_assoc create a new one when the station next associates, instead of using a freed
// one.
void glue_wpa_destroy(ap_bss *bss) {
    // Stations keep pointers into the authenticator's machines.
    if (bss->sta)
        for (sta_entry *sta = bss->sta->list; sta; sta = sta->next)
            if (sta->wpa) {
                key_sm_deinit(sta->wpa);
                sta->wpa = nullptr;
            }
    authenticator_deinit(bss->wpa_auth);
    bss->wpa_auth = nullptr;
}

// Gathers the same values as glue_wpa_create but hands them to the existing authenticator, so the
// stations' machines are left in place. A setting added to one of the two has to be added to the
// other.
void glue_wpa_reconfigure(ap_bss *bss) {
    authenticator_config conf{};
    authenticator_config_from_bss(bss->conf, &conf);
    conf.tx_status = (bss->iface->drv_flags & 0x10000) != 0;
    authenticator_reconfig(bss->wpa_auth, &conf);
}

int glue_wpa_init_keys(ap_bss *bss) {
    authenticator_init_keys(bss->wpa_auth);
    return 0;
}

// Gives an empty span when there is no authenticator or it has no element, so callers need only
// check for emptiness.
std::span<const uint8_t> glue_wpa_ie(ap_bss *bss) {
    size_t len = 0;
    const uint8_t *ie = bss->wpa_auth ? get_own_ie(bss->wpa_auth, &len) : nullptr;
    return {ie, ie ? len : 0};
}

