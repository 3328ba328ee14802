// nl80211 back-end: scans, scheduled scans, the scan time-out and the scan
// results with their survey noise and the check against the local state.
#include <cerrno>
#include <cstring>

#include "drivers/nl80211_priv.h"
#include "drivers/nl80211_sta_cmds.h"

namespace nl80211 {

namespace {

// Moves ownership of the caller's filter list to drv and frees the previous one, so the list must
// come from malloc() and must not be handed in a second time. A request without a list clears the
// old filter.
void take_filter(nl80211_drv *drv, const scan_params *p) {
    std::free(drv->filter_ssids);
    drv->filter_ssids = p->filter_ssids;
    drv->num_filter_ssids = p->filter_ssids ? p->num_filter_ssids : 0;
}

// The view points into the list drv owns and is valid until the next take_filter(). No list gives
// an empty view.
std::span<const scan_filter_ssid> filter_of(const nl80211_drv *drv) {
    return drv->filter_ssids ? std::span<const scan_filter_ssid>(drv->filter_ssids, drv->num_filter_ssids)
                             : std::span<const scan_filter_ssid>{};
}

// How many SSIDs one request may carry: what the driver reported once its
// capabilities are known.
size_t ssid_limit(const nl80211_drv *drv, int reported) {
    // Until the capabilities are known, the only limit is the size of the request's own SSID
    // array.
    if (!drv->has_capability)
        return SCAN_MAX_SSIDS;
    // A reported 0 or negative count means no SSIDs at all, not no limit; the test also keeps a
    // negative int from turning into a huge size_t.
    return reported > 0 ? size_t(reported) : 0;
}

// Only logs; the limit itself is applied through the value passed to the message builder. With 6
// SSIDs and a limit of 4, all six are dumped and 2 are reported as left out.
void log_scan_params(const scan_params *p, size_t max_ssids, const char *ssid_label, const char *ie_label) {
    size_t n = p->num_ssids < SCAN_MAX_SSIDS ? p->num_ssids : SCAN_MAX_SSIDS;
    for (size_t i = 0; i < n; i++)
        debug_hexdump_ascii(MSG_MSGDUMP, ssid_label, {p->ssids[i].ssid, p->ssids[i].ssid_len});
    if (n > max_ssids)
        debug_print(MSG_DEBUG, "nl80211: Driver takes at most %u SSIDs; %u left out", unsigned(max_ssids),
                    unsigned(n - max_ssids));
    if (p->extra_ies && p->extra_ies_len)
        debug_hexdump(MSG_MSGDUMP, ie_label, {p->extra_ies, p->extra_ies_len});
    // The frequency list has no count; a 0 entry ends it.
    if (p->freqs)
        for (int j = 0; p->freqs[j]; j++)
            debug_print(MSG_MSGDUMP, "nl80211: Scan frequency %u MHz", unsigned(p->freqs[j]));
}

// Runs when no results or abort event cancelled the timer in time. The AP mode is restored first,
// so the interface has left station mode before the results event goes out. The event is sent
// without knowing whether the scan finished; its receiver can fetch what the kernel has.
void scan_timeout(void *eloop_ctx, void *timeout_ctx) {
    auto *drv = static_cast<nl80211_drv *>(eloop_ctx);
    scan_restore_ap_mode(drv);
    debug_print(MSG_DEBUG, "Scan timeout - try to get results");
    driver_event_emit(timeout_ctx, driver_event::EVENT_SCAN_RESULTS, nullptr);
}

int trigger_scan(nl80211_drv *drv, const scan_params *p) {
    size_t max = ssid_limit(drv, drv->capa.max_scan_ssids);
    log_scan_params(p, max, "nl80211: Scan SSID", "nl80211: Scan extra IEs");
    return send_and_recv_msgs(drv, build_trigger_scan(fam(drv), drv->ifindex, *p, max));
}

} // namespace

// Matches on drv alone, whatever context the timer was armed with.
void scan_timeout_cancel(nl80211_drv *drv) { eloop_cancel_timeouts(scan_timeout, drv, ELOOP_ANY_CTX); }

// ap_scan_as_station holds the AP mode to return to, and 0 when no switch is outstanding. Clearing
// it makes a second call, for example from the time-out after an event, do nothing.
void scan_restore_ap_mode(nl80211_drv *drv) {
    if (!drv->ap_scan_as_station)
        return;
    set_mode(&drv->first_bss, drv->ap_scan_as_station);
    drv->ap_scan_as_station = 0;
}

// Starts a scan and arms the time-out; 0 means only that the scan was started. The filter list is
// taken over before the request is sent, so it belongs to drv even when the scan fails.
int scan(void *priv, const scan_params *params) {
    auto *bss = static_cast<nl80211_bss *>(priv);
    nl80211_drv *drv = bss->drv;
    take_filter(drv, params);
    int ret = trigger_scan(drv, params);
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Scan trigger failed: ret=%d (%s)", ret, strerror(-ret));
        if (!is_ap_mode(drv->nlmode))
            return ret;
        // Some drivers scan only in station mode: scan there and go back
        // once the results (or the time-out) are in.
        uint32_t old_mode = drv->nlmode;
        // The old mode was saved above because the switch replaces the current one. If the switch
        // itself fails, no second trigger is tried.
        if (set_mode(bss, NL80211_IFTYPE_STATION) == 0)
            ret = trigger_scan(drv, params);
        else
            ret = -1;
        // Without a running scan neither an event nor the time-out would restore the mode, so it
        // is put back here.
        if (ret) {
            set_mode(bss, old_mode);
            return ret;
        }
        drv->ap_scan_as_station = old_mode;
    }
    // A driver that reports scan completion gets 30 seconds, as the timer is then only a fallback.
    // Otherwise 10 seconds pass before the results are tried anyway.
    int timeout = drv->scan_complete_events ? 30 : 10;
    debug_print(MSG_DEBUG, "Scan requested (ret=%d) - scan timeout %d seconds", ret, timeout);
    // Dropping the earlier timer first leaves one time-out per radio when scans follow each other
    // closely.
    scan_timeout_cancel(drv);
    eloop_add_timeout(unsigned(timeout), 0, scan_timeout, drv, drv->ctx);
    return 0;
}

// Unlike scan(), this has no time-out and no detour through station mode: an error goes straight
// back to the caller. The filter list goes into the request and also stays in drv to filter the
// results fetched later.
int sched_scan(void *priv, const scan_params *params, uint32_t interval_ms) {
    nl80211_drv *drv = drv_of(priv);
    take_filter(drv, params);
    for (const scan_filter_ssid &f : filter_of(drv))
        debug_hexdump_ascii(MSG_MSGDUMP, "nl80211: Sched scan filter SSID",
                            {f.ssid, f.ssid_len < sizeof(f.ssid) ? f.ssid_len : sizeof(f.ssid)});
    size_t max = ssid_limit(drv, drv->capa.max_sched_scan_ssids);
    log_scan_params(params, max, "nl80211: Sched scan SSID", "nl80211: Sched scan extra IEs");
    int ret = send_and_recv_msgs(
        drv, build_start_sched_scan(fam(drv), drv->ifindex, *params, interval_ms, max, filter_of(drv)));
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Sched scan start failed: ret=%d (%s)", ret, strerror(-ret));
        return ret;
    }
    debug_print(MSG_DEBUG, "nl80211: Sched scan requested (ret=%d) - scan interval %d msec", ret, int(interval_ms));
    return 0;
}

int stop_sched_scan(void *priv) {
    nl80211_drv *drv = drv_of(priv);
    int ret = send_and_recv_msgs(drv, build_stop_sched_scan(fam(drv), drv->ifindex));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: Sched scan stop failed: ret=%d (%s)", ret, strerror(-ret));
    else
        debug_print(MSG_DEBUG, "nl80211: Sched scan stop sent (ret=%d)", ret);
    return ret;
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

namespace {

// The kernel holds a state this side does not know of: drop it there (own
// SME only; a driver SME keeps its own state).
void clear_state_mismatch(nl80211_drv *drv, const uint8_t *addr) {
    if (!(drv->capa.flags & DRV_FLAG_SME))
        return;
    debug_print(MSG_DEBUG, "nl80211: Clear possible state mismatch (" MACSTR ")", MAC2STR(addr));
    mlme_command(drv, NL80211_CMD_DEAUTHENTICATE, 2, addr, true);
}

// Compares the kernel's BSS status with the local state, for station and P2P client modes only,
// since bssid and auth_bssid describe a client's connection.
void check_bss_status(nl80211_drv *drv, const scan_results *res) {
    if (drv->nlmode != NL80211_IFTYPE_STATION && drv->nlmode != NL80211_IFTYPE_P2P_CLIENT)
        return;
    for (size_t i = 0; i < res->num; i++) {
        const scan_result *r = res->res[i];
        // Either address is accepted, because authentication with a new AP can be under way while
        // the old association still stands.
        if ((r->flags & SCAN_AUTHENTICATED) && std::memcmp(r->bssid, drv->bssid, 6) != 0 &&
            std::memcmp(r->bssid, drv->auth_bssid, 6) != 0) {
            debug_print(MSG_DEBUG, "nl80211: Scan results indicates BSS status with " MACSTR " as authenticated",
                        MAC2STR(r->bssid));
            debug_print(MSG_DEBUG, "nl80211: Unknown BSSID in local state (auth=" MACSTR " assoc=" MACSTR ")",
                        MAC2STR(drv->auth_bssid), MAC2STR(drv->bssid));
            clear_state_mismatch(drv, r->bssid);
        }
        if (r->flags & SCAN_ASSOCIATED) {
            debug_print(MSG_DEBUG, "nl80211: Scan results indicate BSS status with " MACSTR " as associated",
                        MAC2STR(r->bssid));
            if (!drv->associated) {
                debug_print(MSG_DEBUG, "nl80211: Local state (not associated) does not match with BSS state");
                clear_state_mismatch(drv, r->bssid);
            } else if (std::memcmp(drv->bssid, r->bssid, 6) != 0) {
                debug_print(MSG_DEBUG,
                            "nl80211: Local state (associated with " MACSTR ") does not match with BSS state",
                            MAC2STR(drv->bssid));
                clear_state_mismatch(drv, r->bssid);
                // Neither side can be relied on here, so both are cleared. If the local state says
                // A and the kernel marks B, a request goes out for B and then for A.
                clear_state_mismatch(drv, drv->bssid);
            }
        }
    }
}

// Runs two dumps into one collector: the BSS entries first, then the survey that supplies their
// noise values. A failed BSS dump discards what was collected so far, while the survey's result is
// ignored because the entries are usable without it.
scan_results *fetch_scan_results(nl80211_drv *drv) {
    scan_collector c(filter_of(drv));
    int ret = send_and_recv_msgs_fn(drv, build_get_scan(fam(drv), drv->ifindex),
                                    [&](const genl_message &m) { c.add_entry(m.attrs); });
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Scan result fetch failed: ret=%d (%s)", ret, strerror(-ret));
        return nullptr;
    }
    debug_print(MSG_DEBUG, "nl80211: Received scan results (%lu BSSes)", static_cast<unsigned long>(c.size()));
    send_and_recv_msgs_fn(drv, build_get_survey(fam(drv), drv->ifindex),
                          [&](const genl_message &m) { c.add_survey(m.attrs); });
    return c.finish();
}

} // namespace

scan_results *get_scan_results(void *priv) {
    nl80211_drv *drv = drv_of(priv);
    scan_results *res = fetch_scan_results(drv);
    if (res)
        check_bss_status(drv, res);
    return res;
}

unsigned assoc_freq_from_scan(nl80211_drv *drv) {
    unsigned freq = 0;
    int ret = send_and_recv_msgs_fn(drv, build_get_scan(fam(drv), drv->ifindex), [&](const genl_message &m) {
        if (auto f = scan_entry_assoc_freq(m.attrs))
            freq = *f;
    });
    // A frequency seen before the dump failed is discarded. If several entries were marked as
    // associated, the last one would count.
    return ret ? 0 : freq;
}

// Uses the plain fetch rather than get_scan_results(), so dumping never triggers the state check
// and its deauthentication requests. It owns the results and frees them at the end.
void dump_scan_results(nl80211_drv *drv) {
    scan_results *res = fetch_scan_results(drv);
    if (!res) {
        debug_print(MSG_DEBUG, "nl80211: Failed to get scan results");
        return;
    }
    debug_print(MSG_DEBUG, "nl80211: Scan result dump");
    for (size_t i = 0; i < res->num; i++) {
        const scan_result *r = res->res[i];
        debug_print(MSG_DEBUG, "nl80211: %d/%d " MACSTR "%s%s", int(i), int(res->num), MAC2STR(r->bssid),
                    (r->flags & SCAN_AUTHENTICATED) ? " [auth]" : "", (r->flags & SCAN_ASSOCIATED) ? " [assoc]" : "");
    }
    scan_results_free(res);
}

} // namespace nl80211
