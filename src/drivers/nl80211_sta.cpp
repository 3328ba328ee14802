// nl80211 back-end: the station's requests — authentication, association
// (also IBSS join and AP start for the station personality), leaving,
// PMKSA entries, the controlled port, rekey offload, signal monitoring and
// FT Action frames.
#include <cerrno>
#include <cstring>

#include "drivers/nl80211_priv.h"
#include "drivers/nl80211_sta_cmds.h"

namespace nl80211 {

// Shared with the access point (nl80211_ap.cpp).
int set_key(const char *ifname, void *priv, wpa_alg alg, const uint8_t *addr, int key_idx, int set_tx,
            bytes seq, bytes key);
int set_freq(void *priv, const freq_params *f);
int send_action(void *priv, unsigned freq, unsigned wait_ms, const uint8_t *dst, const uint8_t *src,
                const uint8_t *bssid, bytes data, int no_cck);
void dump_scan_results(nl80211_drv *drv);
scan_results *get_scan_results(void *priv);

namespace {

nl80211_bss *bss_of(void *priv) { return static_cast<nl80211_bss *>(priv); }

// With this flag set, joining takes separate AUTHENTICATE and ASSOCIATE requests; without it a
// single CONNECT does both. associate(), deauthenticate() and disassociate() all branch on it, so
// a station leaves with the same kind of command it joined with.
bool own_sme(const nl80211_drv *drv) { return (drv->capa.flags & DRV_FLAG_SME) != 0; }

void remember_ssid(nl80211_drv *drv, const uint8_t *ssid, size_t len) {
    // A null or oversized SSID leaves the stored one untouched, so drv->ssid and drv->ssid_len
    // keep describing the same network.
    if (!ssid || len > sizeof(drv->ssid))
        return;
    std::memcpy(drv->ssid, ssid, len);
    drv->ssid_len = len;
}

void log_leave(const char *fn, const uint8_t *addr, int reason) {
    // MAC2STR reads six bytes through its argument, so a null address is logged as zeros instead
    // of being dereferenced.
    static const uint8_t none[6] = {};
    debug_print(MSG_DEBUG, "%s(addr=" MACSTR " reason_code=%d)", fn, MAC2STR(addr ? addr : none), reason);
}

// Leaves with CMD_DISCONNECT, the counterpart of connect(). The associated flag drops before the
// request goes out, so it stays false even when the kernel refuses the command.
int disconnect(nl80211_drv *drv, const uint8_t *addr, int reason) {
    log_leave("wpa_driver_nl80211_disconnect", addr, reason);
    drv->associated = false;
    return mlme_command(drv, NL80211_CMD_DISCONNECT, uint16_t(reason), addr, false);
}

// Returns the kernel's error to deauthenticate(). join_ibss() ignores it, because its second join
// attempt reports whatever is still wrong.
int leave_ibss(nl80211_drv *drv) {
    int ret = send_and_recv_msgs(drv, build_leave_ibss(fam(drv), drv->ifindex));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: Leave IBSS failed: ret=%d (%s)", ret, strerror(-ret));
    else
        debug_print(MSG_DEBUG, "nl80211: Leave IBSS request sent successfully");
    return ret;
}

// Sends one AUTHENTICATE request and, if the kernel answers -EALREADY, clears the old state and
// calls itself once more. The first flag bounds the recursion: the second call gets false, so
// another -EALREADY goes back to the caller instead of looping.
int authenticate_once(nl80211_bss *bss, const auth_params *p, bool first) {
    nl80211_drv *drv = bss->drv;
    debug_print(MSG_DEBUG, "nl80211: Authenticate (ifindex=%d)", drv->ifindex);
    if (p->bssid)
        debug_print(MSG_DEBUG, "  * bssid=" MACSTR, MAC2STR(p->bssid));
    if (p->freq)
        debug_print(MSG_DEBUG, "  * freq=%d", p->freq);
    if (p->ssid)
        debug_hexdump_ascii(MSG_DEBUG, "  * SSID", {p->ssid, p->ssid_len});
    if (p->ie)
        debug_hexdump(MSG_DEBUG, "  * IEs", {p->ie, p->ie_len});
    // The kernel takes a single type, so a mask with several algorithms is reduced to one here. A
    // mask with no known algorithm fails before any message is built.
    int auth_type = auth_type_from_algs(p->auth_alg);
    if (auth_type < 0)
        return -1;
    debug_print(MSG_DEBUG, "  * Auth Type %d", auth_type);
    if (p->local_state_change)
        debug_print(MSG_DEBUG, "  * Local state change only");

    int ret = send_and_recv_msgs(drv, build_authenticate(fam(drv), drv->ifindex, *p, auth_type));
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: MLME command failed: ret=%d (%s)", ret, strerror(-ret));
        // The kernel still holds an authentication with that BSS.
        if (ret == -EALREADY && first && p->bssid && !p->local_state_change) {
            debug_print(MSG_DEBUG, "nl80211: Retry authentication after forced deauthentication");
            // The deauthentication needs an address, hence the p->bssid test above. Its result is
            // not checked, since the retry that follows shows whether the state was cleared.
            mlme_command(drv, NL80211_CMD_DEAUTHENTICATE, 2, p->bssid, false);
            return authenticate_once(bss, p, false);
        }
        return ret;
    }
    debug_print(MSG_DEBUG, "nl80211: Authentication request send successfully");
    return 0;
}

// Sends no association request: it only prepares the interface to act as an access point by
// switching its mode and setting the channel. The operating frequency is recorded once both steps
// have succeeded.
int associate_ap(nl80211_bss *bss, const assoc_params *p) {
    nl80211_drv *drv = bss->drv;
    if (p->p2p)
        debug_print(MSG_DEBUG, "nl80211: Setup AP operations for P2P group (GO)");
    freq_params f{};
    f.freq = p->freq;
    // The mode has to change first; if that fails, the || skips set_freq(). Either failure ends in
    // the same cleanup of the monitor interface.
    if (set_mode(bss, p->p2p ? NL80211_IFTYPE_P2P_GO : NL80211_IFTYPE_AP) || set_freq(bss, &f)) {
        monitor_remove(drv);
        return -1;
    }
    // A negative index means there is no monitor interface to deliver Probe Requests, so the
    // kernel is asked to report them. A refusal is logged and the setup still counts as
    // successful.
    if (drv->monitor_ifidx < 0 && probe_req_report_set(drv, true))
        debug_print(MSG_DEBUG, "nl80211: Failed to enable Probe Request frame reporting in AP mode");
    drv->ap_oper_freq = p->freq;
    return 0;
}

// Switches to ad hoc mode, then sends JOIN_IBSS, with at most one retry after a forced leave. As
// in authenticate_once(), the first flag is what stops the recursion.
int join_ibss(nl80211_bss *bss, const assoc_params *p, bool first) {
    nl80211_drv *drv = bss->drv;
    debug_print(MSG_DEBUG, "nl80211: Join IBSS (ifindex=%d)", drv->ifindex);
    if (set_mode(bss, NL80211_IFTYPE_ADHOC)) {
        debug_print(MSG_INFO, "nl80211: Failed to set interface into IBSS mode");
        return -1;
    }
    // Here a null SSID is an error, while associate_sme() and connect() accept one.
    // build_join_ibss() applies the same test, so the message built below is not refused for its
    // SSID.
    if (!p->ssid || p->ssid_len > SSID_MAX_LEN)
        return -1;
    debug_hexdump_ascii(MSG_DEBUG, "  * SSID", {p->ssid, p->ssid_len});
    remember_ssid(drv, p->ssid, p->ssid_len);
    debug_print(MSG_DEBUG, "  * freq=%d", p->freq);
    if (p->wpa_ie)
        debug_hexdump(MSG_DEBUG, "  * Extra IEs for Beacon/Probe Response frames", {p->wpa_ie, p->wpa_ie_len});
    int ret = send_and_recv_msgs(drv, build_join_ibss(fam(drv), drv->ifindex, *p));
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Join IBSS failed: ret=%d (%s)", ret, strerror(-ret));
        if (ret == -EALREADY && first) {
            debug_print(MSG_DEBUG, "nl80211: Retry IBSS join after forced leave");
            leave_ibss(drv);
            return join_ibss(bss, p, false);
        }
        return ret;
    }
    debug_print(MSG_DEBUG, "nl80211: Join IBSS request sent successfully");
    return 0;
}

// Second half of the join when the supplicant runs the SME, after authenticate(). The associated
// flag is cleared first, so a failed request does not leave the previous association marked as
// current.
int associate_sme(nl80211_bss *bss, const assoc_params *p) {
    nl80211_drv *drv = bss->drv;
    drv->associated = false;
    debug_print(MSG_DEBUG, "nl80211: Associate (ifindex=%d)", drv->ifindex);
    // The length is checked before anything is stored, so a refused call leaves assoc_freq and the
    // remembered SSID as they were.
    if (p->ssid && p->ssid_len > SSID_MAX_LEN)
        return -1;
    if (p->bssid)
        debug_print(MSG_DEBUG, "  * bssid=" MACSTR, MAC2STR(p->bssid));
    if (p->freq)
        debug_print(MSG_DEBUG, "  * freq=%d", p->freq);
    // Kept for send_ft_action(), which transmits on this frequency while the station is
    // associated.
    drv->assoc_freq = p->freq;
    if (p->ssid) {
        debug_hexdump_ascii(MSG_DEBUG, "  * SSID", {p->ssid, p->ssid_len});
        remember_ssid(drv, p->ssid, p->ssid_len);
    }
    if (p->wpa_ie)
        debug_hexdump(MSG_DEBUG, "  * IEs", {p->wpa_ie, p->wpa_ie_len});
    if (p->pairwise_suite != assoc_cipher::none)
        debug_print(MSG_DEBUG, "  * pairwise=0x%x", assoc_cipher_suite(p->pairwise_suite));
    if (p->group_suite != assoc_cipher::none)
        debug_print(MSG_DEBUG, "  * group=0x%x", assoc_cipher_suite(p->group_suite));
    if (p->prev_bssid)
        debug_print(MSG_DEBUG, "  * prev_bssid=" MACSTR, MAC2STR(p->prev_bssid));
    if (p->p2p)
        debug_print(MSG_DEBUG, "  * P2P group");
    int ret = send_and_recv_msgs(drv, build_associate(fam(drv), drv->ifindex, *p));
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: MLME command failed: ret=%d (%s)", ret, strerror(-ret));
        dump_scan_results(drv);
        return ret;
    }
    debug_print(MSG_DEBUG, "nl80211: Association request send successfully");
    return 0;
}

// Joins with one CONNECT request when the driver runs the SME. Unlike authenticate_once() and
// join_ibss() it does not retry by itself: on -EALREADY it drops the existing connection and still
// returns the error, so the caller has to ask again.
int connect(nl80211_bss *bss, const assoc_params *p) {
    nl80211_drv *drv = bss->drv;
    if (set_mode(bss, p->p2p ? NL80211_IFTYPE_P2P_CLIENT : NL80211_IFTYPE_STATION))
        return -1;
    debug_print(MSG_DEBUG, "nl80211: Connect (ifindex=%d)", drv->ifindex);
    // As for ASSOCIATE: the SSID must fit the kernel's and our own buffer.
    if (p->ssid && p->ssid_len > SSID_MAX_LEN)
        return -1;
    if (p->bssid)
        debug_print(MSG_DEBUG, "  * bssid=" MACSTR, MAC2STR(p->bssid));
    if (p->freq)
        debug_print(MSG_DEBUG, "  * freq=%d", p->freq);
    if (p->ssid) {
        debug_hexdump_ascii(MSG_DEBUG, "  * SSID", {p->ssid, p->ssid_len});
        remember_ssid(drv, p->ssid, p->ssid_len);
    }
    if (p->wpa_ie)
        debug_hexdump(MSG_DEBUG, "  * IEs", {p->wpa_ie, p->wpa_ie_len});
    unsigned algs = p->auth_alg & (AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY | AUTH_ALG_LEAP);
    // Subtracting one and masking clears the lowest set bit, so a nonzero result means several
    // algorithms: 0b011 & 0b010 leaves 0b010, while 0b010 & 0b001 leaves 0. FT is outside the
    // mask, so FT alone gives algs 0 and is resolved by auth_type_from_algs() below.
    // build_connect() repeats this choice; the two must stay in step, or the log and the message
    // would differ.
    if (algs & (algs - 1))
        debug_print(MSG_DEBUG, "  * Leave out Auth Type for automatic selection");
    else if (int t = auth_type_from_algs(p->auth_alg); t >= 0)
        debug_print(MSG_DEBUG, "  * Auth Type %d", t);
    else
        return -1;
    if (unsigned v = p->wpa_proto & (DRV_WPA_VERSION_WPA | DRV_WPA_VERSION_RSN))
        debug_print(MSG_DEBUG, "  * WPA Versions 0x%x", v);
    int ret = send_and_recv_msgs(drv, build_connect(fam(drv), drv->ifindex, *p));
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: MLME connect failed: ret=%d (%s)", ret, strerror(-ret));
        // The driver is connected already: drop that connection so that
        // the next attempt starts clean.
        if (ret == -EALREADY) {
            if (p->bssid) {
                disconnect(drv, p->bssid, 2);
            } else {
                // Without a BSSID in the request, the connected one is looked up as the scan
                // result flagged SCAN_ASSOCIATED. The lookup may yield null, which the loop
                // condition covers.
                scan_results *res = get_scan_results(bss);
                for (size_t i = 0; res && i < res->num; i++)
                    if (res->res[i]->flags & SCAN_ASSOCIATED) {
                        // The address points into res, so the results are released only after this
                        // call.
                        disconnect(drv, res->res[i]->bssid, 2);
                        break;
                    }
                scan_results_free(res);
            }
        }
        return ret;
    }
    debug_print(MSG_DEBUG, "nl80211: Connect request send successfully");
    return 0;
}

} // namespace

// Common sender for deauthentication, disassociation and disconnect; cmd selects which. A null
// addr is left out of the message by build_mlme(). Failures come back as a negative errno, which
// is why callers can compare with values such as -EALREADY.
int mlme_command(nl80211_drv *drv, uint8_t cmd, uint16_t reason, const uint8_t *addr, bool local_state_change) {
    int ret = send_and_recv_msgs(drv, build_mlme(fam(drv), cmd, drv->ifindex, reason, addr, local_state_change));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: MLME command failed: ret=%d (%s)", ret, strerror(-ret));
    return ret;
}

// Starts a new join: the old association state is forgotten, the interface is put into client
// mode, the static WEP keys are installed, and only then is the request sent.
int authenticate(void *priv, const auth_params *p) {
    nl80211_bss *bss = bss_of(priv);
    nl80211_drv *drv = bss->drv;
    drv->associated = false;
    std::memset(drv->auth_bssid, 0, 6);
    uint32_t mode = p->p2p ? NL80211_IFTYPE_P2P_CLIENT : NL80211_IFTYPE_STATION;
    // Skipping set_mode() when the mode already matches spares a needless interface change on each
    // authentication.
    if (drv->nlmode != mode && set_mode(bss, mode))
        return -1;
    // Unset key slots are skipped and the rest keep their index. With keys 0 and 1 and
    // wep_tx_keyidx 1, set_key() is called for 0 with set_tx 0 and for 1 with set_tx 1. The
    // transmit key also travels inside the request, see build_authenticate().
    for (int i = 0; i < 4; i++)
        if (p->wep_key[i])
            set_key(bss->ifname, bss, wpa_alg::wep, nullptr, i, i == p->wep_tx_keyidx, {},
                    {p->wep_key[i], p->wep_key_len[i]});
    return authenticate_once(bss, p, true);
}

int associate(void *priv, const assoc_params *params) {
    nl80211_bss *bss = bss_of(priv);
    switch (params->mode) {
    case assoc_mode::ap:
        return associate_ap(bss, params);
    case assoc_mode::ibss:
        return join_ibss(bss, params, true);
    case assoc_mode::infra:
    // An unknown mode is treated as infrastructure.
    default:
        return own_sme(bss->drv) ? associate_sme(bss, params) : connect(bss, params);
    }
}

int deauthenticate(void *priv, const uint8_t *addr, int reason_code) {
    nl80211_drv *drv = drv_of(priv);
    // This test comes before the IBSS one, so a driver with its own SME gets DISCONNECT whatever
    // the interface mode.
    if (!own_sme(drv))
        return disconnect(drv, addr, reason_code);
    log_leave("wpa_driver_nl80211_deauthenticate", addr, reason_code);
    drv->associated = false;
    // An IBSS is left as a whole, so neither the address nor the reason code is sent on this path.
    if (drv->nlmode == NL80211_IFTYPE_ADHOC)
        return leave_ibss(drv);
    return mlme_command(drv, NL80211_CMD_DEAUTHENTICATE, uint16_t(reason_code), addr, false);
}

// Same split as deauthenticate(), but with no IBSS case: in that mode this still sends
// DISASSOCIATE.
int disassociate(void *priv, const uint8_t *addr, int reason_code) {
    nl80211_drv *drv = drv_of(priv);
    if (!own_sme(drv))
        return disconnect(drv, addr, reason_code);
    debug_print(MSG_DEBUG, "%s", "wpa_driver_nl80211_disassociate");
    drv->associated = false;
    return mlme_command(drv, NL80211_CMD_DISASSOCIATE, uint16_t(reason_code), addr, false);
}

int add_pmkid(void *priv, const uint8_t *bssid, const uint8_t *pmkid) {
    nl80211_drv *drv = drv_of(priv);
    if (bssid)
        debug_print(MSG_DEBUG, "nl80211: Add PMKID for " MACSTR, MAC2STR(bssid));
    return send_and_recv_msgs(drv, build_pmksa(fam(drv), NL80211_CMD_SET_PMKSA, drv->ifindex, bssid, pmkid));
}

int remove_pmkid(void *priv, const uint8_t *bssid, const uint8_t *pmkid) {
    nl80211_drv *drv = drv_of(priv);
    if (bssid)
        debug_print(MSG_DEBUG, "nl80211: Delete PMKID for " MACSTR, MAC2STR(bssid));
    return send_and_recv_msgs(drv, build_pmksa(fam(drv), NL80211_CMD_DEL_PMKSA, drv->ifindex, bssid, pmkid));
}

// With neither BSSID nor PMKID in the message, the request covers all entries of the interface.
int flush_pmkid(void *priv) {
    nl80211_drv *drv = drv_of(priv);
    debug_print(MSG_DEBUG, "nl80211: Flush PMKIDs");
    return send_and_recv_msgs(drv, build_pmksa(fam(drv), NL80211_CMD_FLUSH_PMKSA, drv->ifindex, nullptr, nullptr));
}

// Acts on the AP stored in drv->bssid, so that address must already be the current one when this
// is called. Any nonzero value of authorized opens the port.
int set_supp_port(void *priv, int authorized) {
    nl80211_drv *drv = drv_of(priv);
    return send_and_recv_msgs(drv, build_set_supp_port(fam(drv), drv->ifindex, drv->bssid, authorized != 0));
}

void set_rekey_info(void *priv, const uint8_t *kek, const uint8_t *kck, const uint8_t *replay_ctr) {
    nl80211_drv *drv = drv_of(priv);
    // Drivers without rekey offload refuse it; the supplicant rekeys itself then.
    send_and_recv_msgs(drv, build_rekey_offload(fam(drv), drv->ifindex, kek, kck, replay_ctr));
}

int signal_monitor(void *priv, int threshold, int hysteresis) {
    nl80211_drv *drv = drv_of(priv);
    debug_print(MSG_DEBUG, "nl80211: Signal monitor threshold=%d hysteresis=%d", threshold, hysteresis);
    // Callers see just success or -1; the kernel's error code is not passed on.
    return send_and_recv_msgs(drv, build_set_cqm(fam(drv), drv->ifindex, threshold, hysteresis)) ? -1 : 0;
}

// Sends an FT Request to the current AP, which is both destination and BSSID of the frame. The AP
// the station wants to move to appears only inside the body. It needs drv->bssid and
// drv->assoc_freq from an existing association.
int send_ft_action(void *priv, uint8_t action, const uint8_t *target_ap, bytes ies) {
    nl80211_bss *bss = bss_of(priv);
    nl80211_drv *drv = bss->drv;
    // Action 1 is the FT Request, the one frame laid out below.
    if (action != 1) {
        debug_print(MSG_ERROR, "nl80211: Unsupported send_ft_action action %d", action);
        return -1;
    }
    // FT Request: category, action, own address, target AP, the elements.
    wpabuf_ptr body(wpabuf_new(14 + ies.size()));
    if (!body) {
        debug_print(MSG_ERROR, "nl80211: No memory for the FT Request");
        return -1;
    }
    wpabuf_put_u8(body.get(), 6);
    wpabuf_put_u8(body.get(), action);
    wpabuf_append_data(body.get(), bss->addr, 6);
    wpabuf_append_data(body.get(), target_ap, 6);
    wpabuf_put_span(body.get(), ies);
    return send_action(bss, unsigned(drv->assoc_freq), 0, drv->bssid, bss->addr, drv->bssid,
                       wpabuf_span(body.get()), 0);
}

} // namespace nl80211
