// When to scan and what to ask for: the scan timer, the SSID rotation and
// frequency lists, scheduled scans, fetching and ordering the results.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "station/station_internal.h"

namespace {

// Decides when an interface scans, what the request contains and how results are ordered. req_scan
// arms a timer for run_scan, which gives up, associates directly or builds a scan_params for
// trigger_scan; a failed trigger arms the timer again. The interface remembers the last network
// asked for, separately for normal and scheduled scans, so that successive requests work through a
// list too long for one. A scheduled scan ended by its timeout is followed by the next round from
// sched_scan_stopped. update_scan_results fetches the driver's list, sorts it and feeds the BSS
// table.
void run_scan(void *eloop_ctx, void *user_ctx);

bool any_enabled_scan_ssid(const sta_iface *iface) {
    for (const network_block *n = iface->conf->networks; n; n = n->next)
        if (!n->disabled && n->scan_ssid)
            return true;
    return false;
}

// Compares addresses without reading through b, so a remembered network that has since left the
// list is just not found. Null is not found either.
bool in_list(const sta_iface *iface, const network_block *b) {
    for (const network_block *n = iface->conf->networks; n; n = n->next)
        if (n == b)
            return true;
    return false;
}

// Frequencies of the enabled networks, sorted and unique, when every one of
// them has a scan_freq list; otherwise null (all channels).
int *scan_freqs_of_networks(const sta_iface *iface) {
    // One enabled network without a list forces null, because it could be on any channel. The
    // caller frees the result.
    size_t count = 0;
    bool any = false;
    for (const network_block *n = iface->conf->networks; n; n = n->next) {
        if (n->disabled)
            continue;
        if (!n->scan_freq)
            return nullptr;
        any = true;
        for (const int *f = n->scan_freq; *f; f++)
            count++;
    }
    if (!any || count == 0)
        return nullptr;
    // The extra slot holds the terminating 0. Lists {2437, 2412} and {2412} give a count of 3,
    // sort to 2412 2412 2437 and end as 2412 2437 0.
    auto *freqs = static_cast<int *>(calloc(count + 1, sizeof(int)));
    if (!freqs)
        return nullptr; // all channels then
    size_t k = 0;
    for (const network_block *n = iface->conf->networks; n; n = n->next)
        if (!n->disabled)
            for (const int *f = n->scan_freq; *f; f++)
                freqs[k++] = *f;
    std::sort(freqs, freqs + k);
    k = size_t(std::unique(freqs, freqs + k) - freqs);
    freqs[k] = 0;
    return freqs;
}

// Stores the network's own SSID pointer, not a copy, so the request must be used while the network
// exists. A full request ignores the addition.
void add_ssid(scan_params *p, const network_block *n) {
    if (p->num_ssids >= SCAN_MAX_SSIDS)
        return;
    p->ssids[p->num_ssids].ssid = n->ssid;
    p->ssids[p->num_ssids].ssid_len = n->ssid_len;
    p->num_ssids++;
    debug_hexdump_ascii(MSG_DEBUG, "Scan SSID", {n->ssid, n->ssid_len});
}

// A null SSID of length 0 stands for the wildcard. It too is dropped when the request is full,
// which is why collect_ssids leaves a slot free.
void add_wildcard(scan_params *p) {
    if (p->num_ssids >= SCAN_MAX_SSIDS)
        return;
    p->ssids[p->num_ssids].ssid = nullptr;
    p->ssids[p->num_ssids].ssid_len = 0;
    p->num_ssids++;
}

// Every configured network's non-empty SSID (enabled or not); null for none.
scan_filter_ssid *filter_ssids(const sta_iface *iface, size_t *num) {
    *num = 0;
    size_t count = 0;
    for (const network_block *n = iface->conf->networks; n; n = n->next)
        count += n->ssid && n->ssid_len;
    if (!count)
        return nullptr;
    // Counted with the same test the fill loop applies, so the writes stay inside the array. The
    // list ends up with the driver or is freed by trigger_scan.
    auto *f = static_cast<scan_filter_ssid *>(calloc(count, sizeof(scan_filter_ssid)));
    if (!f)
        return nullptr;
    for (const network_block *n = iface->conf->networks; n; n = n->next) {
        if (!n->ssid || !n->ssid_len)
            continue;
        // The target is a fixed array, so a longer SSID is cut to SSID_MAX_LEN.
        memcpy(f[*num].ssid, n->ssid, std::min(n->ssid_len, SSID_MAX_LEN));
        f[*num].ssid_len = std::min(n->ssid_len, SSID_MAX_LEN);
        (*num)++;
    }
    return f;
}

// The start point of the SSID rotation.
network_block *scan_start_point(sta_iface *iface) {
    // The marker says the last round was a wildcard scan, so the rotation begins at the first
    // network. It has to be tested before the list search, which would not find it. Null means
    // that the last network is gone or was the end of the list; run_scan decides what follows.
    if (iface->prev_scan_ssid == scan_wildcard_marker())
        return iface->conf->networks;
    if (!in_list(iface, iface->prev_scan_ssid))
        return nullptr;
    return iface->prev_scan_ssid->next;
}

// Adds the SSIDs of enabled hidden networks from begin on, wrapping to the
// first network when there is room for more than one; the last network
// added is where the next scan continues.
network_block *collect_ssids(scan_params *params, network_block *begin, network_block *first,
                             int max_ssids) {
    network_block *cont = nullptr;
    for (network_block *n = begin; n;) {
        if (!n->disabled && n->scan_ssid && n->ssid && n->ssid_len) {
            add_ssid(params, n);
            cont = n;
            // One slot is kept for the wildcard. With hidden networks A, B, C, max_ssids 3 and
            // begin at B, B and C are added and C is returned. With max_ssids 1 or 2 the first
            // match ends the walk.
            if (int(params->num_ssids) + 1 >= max_ssids)
                break;
        }
        n = n->next;
        // With room for a single SSID there is no wrap: the end of the list returns null, which
        // gives the wildcard scan its turn. Starting from the first network needs no wrap, as
        // nothing was skipped.
        if (!n && max_ssids > 1 && begin != first)
            n = first;
        // Back at the start point every network has been looked at once; without this test a
        // wrapped walk might not end.
        if (n == begin)
            break;
    }
    return cont;
}

// Associates with the next enabled network from start on without scanning first, as used when
// ap_scan is 2.
void assoc_try(sta_iface *iface, network_block *start) {
    iface->connect_without_scan = nullptr;
    network_block *n = start;
    while (n && n->disabled)
        n = n->next;
    if (!n) {
        debug_print(MSG_DEBUG, "tessaly_assoc_try: Reached end of scan list - go back to "
                               "beginning");
        // The marker makes the next run start at the first network, and the zero delay starts it
        // at once. That run passes run_scan's checks again, so a list with no enabled network ends
        // in INACTIVE instead of looping.
        iface->prev_scan_ssid = scan_wildcard_marker();
        req_scan(iface, 0, 0);
        return;
    }
    // For the last network the marker is stored, so the next attempt goes straight to the front of
    // the list.
    iface->prev_scan_ssid = n->next ? n : scan_wildcard_marker();
    start_association(iface, nullptr, n);
}

// Timer handler that performs one scan step. A scan_req of 0 is an automatic run, which stops when
// disconnected or when no network is enabled; other values pass both checks. The value 2 also
// skips the shortcuts below and always leads to a real scan request.
void run_scan(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    sta_config *conf = iface->conf;
    if (iface->state == wpa_state::INTERFACE_DISABLED) {
        debug_print(MSG_DEBUG, "Skip scan - interface disabled");
        return;
    }
    if (iface->disconnected && iface->scan_req == 0) {
        set_state(iface, wpa_state::DISCONNECTED);
        return;
    }
    if (enabled_network_count(iface) == 0 && iface->scan_req == 0) {
        debug_print(MSG_DEBUG, "No enabled networks - do not scan");
        set_state(iface, wpa_state::INACTIVE);
        return;
    }
    if (conf->ap_scan != 0 && (iface->drv_flags & DRV_FLAG_WIRED)) {
        debug_print(MSG_DEBUG, "Using wired authentication - overriding ap_scan configuration");
        // Written into the configuration itself, so later runs see 0 as well.
        conf->ap_scan = 0;
    }
    if (conf->ap_scan == 0) {
        // With ap_scan 0 this code does not scan: it looks for the network already in use and
        // feeds the core an association event with empty data. When none is found the run ends
        // without arming a new timer.
        network_block *n = find_network_for_driver(iface);
        if (!n)
            return;
        if (!iface->current_network)
            make_network_current(iface, n);
        debug_print(MSG_DEBUG, "Already associated with a configured network - generating "
                               "associated event");
        driver_event_data data{};
        station_event_handler(iface, driver_event::EVENT_ASSOC, &data);
        return;
    }

    // The driver's limit is capped by the size of the request's array, and ap_scan 2 uses one. A
    // limit below 1 is raised to 1 so that the rotation still advances.
    int max_ssids = conf->ap_scan == 2 ? 1 : std::min(iface->max_scan_ssids, int(SCAN_MAX_SSIDS));
    if (max_ssids < 1)
        max_ssids = 1;
    // The request is used up here, so the next timer run is automatic unless someone sets it
    // again. The old state is kept to be restored if the scan cannot start.
    int scan_req = iface->scan_req;
    iface->scan_req = 0;
    wpa_state prev_state = iface->state;
    if (prev_state == wpa_state::DISCONNECTED || prev_state == wpa_state::INACTIVE)
        set_state(iface, wpa_state::SCANNING);

    if (scan_req != 2 && iface->connect_without_scan) {
        // Cleared before use, so a pre-selection works once. If that network has left the list,
        // the run goes on to a normal scan.
        network_block *n = iface->connect_without_scan;
        iface->connect_without_scan = nullptr;
        if (in_list(iface, n)) {
            debug_print(MSG_DEBUG, "Start a pre-selected network without scan step");
            start_association(iface, nullptr, n);
            return;
        }
    }

    // The flag is taken down even if the conditions below refuse the shortcut, so it cannot affect
    // a later run.
    bool from_last_scan = iface->select_from_last_scan;
    iface->select_from_last_scan = 0;
    if (scan_req != 2 && conf->ap_scan == 1 && from_last_scan && select_from_last_scan_results(iface))
        return;

    network_block *start = scan_start_point(iface);
    if (conf->ap_scan == 2 && scan_req != 2) {
        assoc_try(iface, start);
        return;
    }

    scan_params params{};
    network_block *cont = nullptr;
    int *freqs = nullptr;
    // A forced scan with ap_scan 2 skips the SSID and frequency choice and becomes a wildcard
    // scan.
    if (!(conf->ap_scan == 2 && scan_req == 2)) {
        network_block *first = conf->networks;
        // Without a start point a multi-SSID request begins at the front, while a single-SSID one
        // stays empty and becomes the wildcard round. For hidden A and B and visible C, single
        // requests go A, B, wildcard, A.
        network_block *begin = start ? start : (max_ssids > 1 ? first : nullptr);
        cont = collect_ssids(&params, begin, first, max_ssids);
        // With every network hidden a wildcard-only round is wasted: the
        // rotation starts over at once.
        bool all_scan_ssid = first != nullptr;
        // Disabled networks count here too: a single one without scan_ssid keeps the wildcard
        // round.
        for (network_block *n = first; n; n = n->next)
            all_scan_ssid = all_scan_ssid && n->scan_ssid;
        if (!cont && all_scan_ssid && begin != first)
            cont = collect_ssids(&params, first, first, max_ssids);
        freqs = scan_freqs_of_networks(iface);
    }
    if (cont) {
        iface->prev_scan_ssid = cont;
        // A single-SSID request has no room for the wildcard, so it gets a round of its own in the
        // rotation.
        if (max_ssids > 1) {
            debug_print(MSG_DEBUG, "Include wildcard SSID in the scan request");
            add_wildcard(&params);
        }
        debug_print(MSG_DEBUG, "Starting AP scan for specific SSID(s)");
    } else {
        iface->prev_scan_ssid = scan_wildcard_marker();
        params.num_ssids = 0;
        add_wildcard(&params);
        debug_print(MSG_DEBUG, "Starting AP scan for wildcard SSID");
    }
    // The networks' own lists win over the stored one. Otherwise ownership of the stored list
    // moves to freqs.
    if (!freqs && iface->next_scan_freqs) {
        debug_print(MSG_DEBUG, "Optimize scan based on previously generated frequency list");
        freqs = iface->next_scan_freqs;
    } else {
        free(iface->next_scan_freqs);
    }
    // Reset on both paths: the list was either freed or is now held by freqs, and keeping the
    // pointer would free it twice. The hint therefore serves one scan only.
    iface->next_scan_freqs = nullptr;
    params.freqs = freqs;
    if (conf->filter_ssids)
        params.filter_ssids = filter_ssids(iface, &params.num_filter_ssids);

    int ret = trigger_scan(iface, &params);
    // Freed as soon as the call returns, so the driver must not keep the pointer.
    free(freqs);
    if (ret < 0) {
        debug_print(MSG_WARNING, "Failed to initiate AP scan");
        // The SCANNING state set above is taken back, and another attempt follows in one second.
        if (prev_state != iface->state)
            set_state(iface, prev_state);
        req_scan(iface, 1, 0);
    }
}

void sched_scan_timeout(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    debug_print(MSG_DEBUG, "Sched scan timeout - stopping it");
    // Set before the stop, because the flag is what tells sched_scan_stopped to start the next
    // round, and the stop may be reported during the call.
    iface->sched_scan_timed_out = 1;
    cancel_sched_scan(iface);
}

void delayed_sched_scan_timer(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    debug_print(MSG_DEBUG, "Starting delayed sched scan");
    // Any nonzero result, a failure as well as the 1 for no SSID to ask for, falls back to a
    // normal scan at once.
    if (req_sched_scan(iface))
        req_scan(iface, 0, 0);
}

} // namespace

// Replaces a pending scan timer, except when ap_scan is 1 and an enabled network is hidden. Then
// the pending run stays and this request is dropped even if it is sooner: with a run due in 5
// seconds, a request for 0 changes nothing.
void req_scan(sta_iface *iface, int sec, int usec) {
    if (eloop_has_timeout(run_scan, iface, nullptr) && iface->conf->ap_scan == 1 &&
        any_enabled_scan_ssid(iface)) {
        debug_print(MSG_DEBUG, "Not rescheduling scan to ensure that specific SSID scans occur");
        return;
    }
    debug_print(MSG_DEBUG, "Setting scan request: %d sec %d usec", sec, usec);
    eloop_cancel_timeouts(run_scan, iface, nullptr);
    eloop_add_timeout(unsigned(sec), unsigned(usec), run_scan, iface, nullptr);
}

// Removes only the pending timer; a scan already handed to the driver goes on.
void cancel_scan(sta_iface *iface) {
    debug_print(MSG_DEBUG, "Cancelling scan request");
    eloop_cancel_timeouts(run_scan, iface, nullptr);
}

int trigger_scan(sta_iface *iface, const scan_params *params) {
    // Set before the driver is called, so anything it triggers during the call already sees a scan
    // in progress. Any result but 0 clears it again.
    iface->scanning = 1;
    int ret = iface->driver->scan ? iface->driver->scan(iface->drv_priv, params) : -1;
    // The filter list passes to the driver with the call. With no scan operation there is nobody
    // to take it, so it is freed here.
    if (!iface->driver->scan)
        free(params->filter_ssids);
    if (ret == 0) {
        iface->scan_runs++;
    } else {
        iface->scanning = 0;
    }
    return ret;
}

// Starts one round of scheduled scanning. Returns 0 when started or already running, 1 when there
// is no SSID to ask for, -1 without support or memory, and otherwise the driver's error.
int req_sched_scan(sta_iface *iface) {
    if (!iface->sched_scan_supported || !iface->driver->sched_scan)
        return -1;
    if (iface->sched_scanning)
        return 0;
    size_t max_filters = iface->max_match_sets > 0 ? size_t(iface->max_match_sets) : 0;
    auto *filters = max_filters ? static_cast<scan_filter_ssid *>(
                                      calloc(max_filters, sizeof(scan_filter_ssid)))
                                : nullptr;
    if (max_filters && !filters)
        return -1;
    wpa_state prev_state = iface->state;
    if (prev_state == wpa_state::DISCONNECTED || prev_state == wpa_state::INACTIVE)
        set_state(iface, wpa_state::SCANNING);

    // A negative limit becomes 0, and with 0 no SSID can be added, so the call ends with 1.
    size_t max = size_t(std::clamp(iface->max_sched_scan_ssids, 0, int(SCAN_MAX_SSIDS)));
    network_block *n = nullptr;
    // Continues after the network where the last round stopped. If that one was removed or was the
    // last, a new pass over the list begins.
    if (iface->prev_sched_ssid && in_list(iface, iface->prev_sched_ssid)) {
        n = iface->prev_sched_ssid->next;
    }
    if (!n) {
        debug_print(MSG_DEBUG, "Beginning of SSID list");
        // Start values of a pass. With max 4 the timeouts of successive rounds are 8, 4, 2 seconds
        // and the intervals 2, 4, 8 seconds.
        iface->sched_scan_interval = 2;
        iface->sched_scan_timeout = int(2 * max);
        iface->first_sched_scan = 1;
        n = iface->conf->networks;
    }
    scan_params params{};
    size_t num_filters = 0;
    bool reached_end = true;
    for (; n; n = n->next) {
        // Noted before the disabled test, so the next round resumes after the last network looked
        // at, whether or not it was used.
        iface->prev_sched_ssid = n;
        if (n->disabled)
            continue;
        if (filters && num_filters < max_filters && n->ssid && n->ssid_len) {
            size_t l = std::min(n->ssid_len, SSID_MAX_LEN);
            memcpy(filters[num_filters].ssid, n->ssid, l);
            filters[num_filters].ssid_len = l;
            num_filters++;
        }
        if (n->scan_ssid && n->ssid && params.num_ssids < max) {
            add_ssid(&params, n);
            if (params.num_ssids >= max) {
                // Stopping exactly on the last network still counts as having covered the list.
                reached_end = n->next == nullptr;
                break;
            }
        }
        // With the filter full a further network could not be matched, so the rest waits for the
        // next round.
        if (max_filters && num_filters >= max_filters) {
            reached_end = n->next == nullptr;
            break;
        }
    }
    // The loop ran off the end, so the next call starts a new pass.
    if (!n)
        iface->prev_sched_ssid = nullptr;
    // The filters collected so far are not enough for a request: they are freed and the state is
    // put back.
    if (params.num_ssids == 0) {
        free(filters);
        if (prev_state != iface->state)
            set_state(iface, prev_state);
        return 1;
    }
    params.filter_ssids = num_filters ? filters : nullptr;
    params.num_filter_ssids = num_filters;
    // An unused list is not passed on and must be freed here; a used one goes to the driver with
    // the call.
    if (!num_filters)
        free(filters);
    debug_print(MSG_DEBUG, "Starting sched scan: interval %d timeout %d", iface->sched_scan_interval,
                iface->sched_scan_timeout);
    iface->scanning = 1;
    // The driver takes milliseconds: an interval of 2 is passed as 2000.
    int ret = iface->driver->sched_scan(iface->drv_priv, &params,
                                        uint32_t(iface->sched_scan_interval) * 1000);
    if (ret) {
        iface->scanning = 0;
        debug_print(MSG_WARNING, "Failed to initiate sched scan");
        if (prev_state != iface->state)
            set_state(iface, prev_state);
        return ret;
    }
    iface->sched_scanning = 1;
    // If the first round already covers the whole list, it may run without a limit. Otherwise the
    // timeout ends it so that the remaining networks get a turn.
    if (!(reached_end && iface->first_sched_scan)) {
        iface->sched_scan_timed_out = 0;
        eloop_cancel_timeouts(sched_scan_timeout, iface, nullptr);
        eloop_add_timeout(unsigned(iface->sched_scan_timeout), 0, sched_scan_timeout, iface,
                          nullptr);
        iface->first_sched_scan = 0;
        iface->sched_scan_timeout /= 2;
        iface->sched_scan_interval *= 2;
    }
    return 0;
}

int delayed_sched_scan(sta_iface *iface, int sec, int usec) {
    if (!iface->sched_scan_supported || !iface->driver->sched_scan)
        return -1;
    // A later call replaces the pending start, so at most one is waiting.
    eloop_cancel_timeouts(delayed_sched_scan_timer, iface, nullptr);
    eloop_add_timeout(unsigned(sec), unsigned(usec), delayed_sched_scan_timer, iface, nullptr);
    return 0;
}

void cancel_sched_scan(sta_iface *iface) {
    // A delayed start is dropped even when no scheduled scan is running.
    eloop_cancel_timeouts(delayed_sched_scan_timer, iface, nullptr);
    if (!iface->sched_scanning)
        return;
    debug_print(MSG_DEBUG, "Cancelling sched scan");
    // sched_scanning stays set here; sched_scan_stopped clears it once the scan has ended.
    eloop_cancel_timeouts(sched_scan_timeout, iface, nullptr);
    if (!iface->driver->stop_sched_scan || iface->driver->stop_sched_scan(iface->drv_priv) < 0)
        debug_print(MSG_DEBUG, "stopping sched_scan failed!");
}

void sched_scan_stopped(sta_iface *iface) {
    // Both flags must be cleared first: req_sched_scan returns at once while sched_scanning is
    // set. Only a stop caused by the timeout starts another round.
    iface->sched_scanning = 0;
    iface->scanning = 0;
    if (iface->sched_scan_timed_out)
        req_sched_scan(iface);
}

// --- elements ---------------------------------------------------------------

std::span<const uint8_t> ie_find(std::span<const uint8_t> ies, uint8_t eid) {
    // Walks id, length and body, and returns the first match including its two header bytes. In
    // the bytes 0 2 65 66 48 1 7 a search for 48 yields the last three. An element longer than the
    // data left ends the search.
    byte_reader r(ies);
    while (r.remaining() >= 2) {
        size_t start = r.offset();
        uint8_t id = *r.u8();
        uint8_t len = *r.u8();
        if (!r.skip(len))
            break;
        if (id == eid)
            return ies.subspan(start, size_t(len) + 2);
    }
    return {};
}

std::span<const uint8_t> ie_find_vendor(std::span<const uint8_t> ies, uint32_t oui_type) {
    byte_reader r(ies);
    while (r.remaining() >= 2) {
        size_t start = r.offset();
        uint8_t id = *r.u8();
        uint8_t len = *r.u8();
        auto body = r.bytes(len);
        if (!body)
            break;
        // The first four body bytes, read high byte first, hold the OUI and type, so a shorter
        // body cannot match and is not read.
        if (id == EID_VENDOR_SPECIFIC && len >= 4 && get_be32(body->data()) == oui_type)
            return ies.subspan(start, size_t(len) + 2);
    }
    return {};
}

int max_rate(std::span<const uint8_t> ies) {
    int best = 0;
    for (uint8_t eid : {EID_SUPP_RATES, EID_EXT_SUPP_RATES}) {
        std::span<const uint8_t> e = ie_find(ies, eid);
        // The top bit marks a basic rate and is masked off; the rest counts 500 kb/s steps. 0x8c
        // becomes 12 and 0x6c is 108, or 54 Mb/s. The loop starts at 2 to skip the header, and 0
        // means no rates.
        for (size_t i = 2; i < e.size(); i++)
            best = std::max(best, int(e[i] & 0x7f));
    }
    return best;
}

// --- results ----------------------------------------------------------------

int scan_result_compare(const scan_result *a, const scan_result *b) {
    // A negative result puts a first. WPA or RSN support decides first, then the privacy bit, then
    // signal, with rate and band deciding between near signals.
    auto ies = [](const scan_result *r) { return scan_result_ies(r); };
    bool wa = !ie_find_vendor(ies(a), WPA_OUI_TYPE).empty() || !ie_find(ies(a), EID_RSN).empty();
    bool wb = !ie_find_vendor(ies(b), WPA_OUI_TYPE).empty() || !ie_find(ies(b), EID_RSN).empty();
    if (wa != wb)
        return wa ? -1 : 1;
    bool pa = a->caps & CAPAB_PRIVACY, pb = b->caps & CAPAB_PRIVACY;
    if (pa != pb)
        return pa ? -1 : 1;
    int va, vb;
    // Signal over noise is used only if both levels are in dBm and both noise values are valid. It
    // is capped at 30: levels -40 and -50 over noise -90 give 50 and 40, both become 30, and the
    // rate decides.
    if ((a->flags & b->flags & SCAN_LEVEL_DBM) && !((a->flags | b->flags) & SCAN_NOISE_INVALID)) {
        va = std::min(a->level - a->noise, 30);
        vb = std::min(b->level - b->noise, 30);
    } else {
        va = a->level;
        vb = b->level;
    }
    // Near means less than 5 apart in signal or less than 10 in quality, where 0 counts as not
    // given. The higher rate then wins, and after it a frequency above 4000 MHz.
    if ((va && vb && std::abs(va - vb) < 5) || (a->qual && b->qual && std::abs(a->qual - b->qual) < 10)) {
        int ra = max_rate(ies(a)), rb = max_rate(ies(b));
        if (ra != rb)
            return ra > rb ? -1 : 1;
        bool fa = a->freq > 4000, fb = b->freq > 4000;
        if (fa != fb)
            return fa ? -1 : 1;
    }
    if (va != vb)
        return va > vb ? -1 : 1;
    if (a->qual != b->qual)
        return a->qual > b->qual ? -1 : 1;
    return 0;
}

scan_results *update_scan_results(sta_iface *iface, const scan_info_rec *info,
                                  int new_scan) {
    // The caller receives the list and must free it. When the driver has none, null is returned
    // and the BSS table is left untouched.
    scan_results *res =
        iface->driver->get_scan_results ? iface->driver->get_scan_results(iface->drv_priv) : nullptr;
    if (!res) {
        debug_print(MSG_DEBUG, "Failed to get scan results");
        return nullptr;
    }
    // Insertion sort: the order is not transitive (near levels compare by
    // rate), which a library sort may not be given; the lists are short.
    for (size_t i = 1; i < res->num; i++) {
        scan_result *r = res->res[i];
        size_t j = i;
        // Only a strictly better result moves forward, so equal ones keep the driver's order.
        for (; j > 0 && scan_result_compare(r, res->res[j - 1]) < 0; j--)
            res->res[j] = res->res[j - 1];
        res->res[j] = r;
    }
    if (debug_level <= MSG_EXCESSIVE) {
        debug_print(MSG_EXCESSIVE, "Sorted scan results");
        for (size_t i = 0; i < res->num; i++) {
            const scan_result *r = res->res[i];
            if ((r->flags & SCAN_LEVEL_DBM) && !(r->flags & SCAN_NOISE_INVALID)) {
                int snr = r->level - r->noise;
                debug_print(MSG_EXCESSIVE,
                            MACSTR " freq=%d qual=%d noise=%d level=%d snr=%d%s flags=0x%x",
                            MAC2STR(r->bssid), r->freq, r->qual, r->noise, r->level, snr,
                            snr >= 30 ? "*" : "", r->flags);
            } else {
                debug_print(MSG_EXCESSIVE, MACSTR " freq=%d qual=%d noise=%d level=%d flags=0x%x",
                            MAC2STR(r->bssid), r->freq, r->qual, r->noise, r->level, r->flags);
            }
        }
    }
    // The additions have to lie between start and end, which together form one table update. They
    // are made in sorted order.
    bss_update_start(iface);
    for (size_t i = 0; i < res->num; i++)
        bss_add_or_update(iface, res->res[i]);
    bss_update_end(iface, info, new_scan);
    return res;
}

void station_suspend(sta_global *g) {
    // Taken before the drivers are told, so that the time they need counts as part of the sleep.
    os_now(&g->suspend_time);
    g->suspend_time_set = 1;
    debug_print(MSG_DEBUG, "System suspend notification");
    for (sta_iface *i = g->ifaces; i; i = i->next)
        if (i->driver->suspend)
            i->driver->suspend(i->drv_priv);
}

void station_resume(sta_global *g) {
    // Stays -1 in the log when no suspend was recorded.
    int slept = -1;
    if (g->suspend_time_set) {
        os_time now;
        os_now(&now);
        slept = int(now.sec - g->suspend_time.sec);
    }
    debug_print(MSG_DEBUG, "System resume notification (slept %d seconds)", slept);
    for (sta_iface *i = g->ifaces; i; i = i->next) {
        if (i->driver->resume)
            i->driver->resume(i->drv_priv);
        // The driver is resumed first, then a disconnected interface scans after 100 ms. Other
        // states get no scan from here.
        if (i->state == wpa_state::DISCONNECTED)
            req_scan(i, 0, 100000);
    }
}
