// Processing scan results: picking the (BSS, network) pair by priority
// group and the ordered skip rules, the within-ESS roaming threshold, and
// the blacklist with its back-off after failed connections.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "station/station_internal.h"

namespace {

// Turns scan results into an association decision and schedules the next scan after a failed
// connection. process_scan_results fetches the results, select_bss walks the priority groups and
// returns the first result and network that pass network_matches, and need_to_roam and
// connect_selected then decide whether start_association is called. select_from_last_scan_results
// takes the same path on results already at hand, within an age limit. The blacklist in sta_iface
// links the two halves: connection_failed raises a BSSID's count, select_bss skips a BSSID above
// its limit, and process_scan_results empties the list when a pass selects nothing.
constexpr uint32_t WPS_OUI = suite_selector(OUI_MICROSOFT, WPS_OUI_TYPE);

// True when the network may join a BSS whose WPA or RSN element announces a WEP group cipher. The
// network must allow no WPA key management, and needs either a non-empty WEP key at its transmit
// index or 802.1X without WPA.
bool wep_tsn_allowed(const network_block *n) {
    if (n->key_mgmt & KEY_MGMT_WPA_KINDS)
        return false;
    // The index is range-checked before it is used on wep_key_len, so the order of these
    // conditions matters.
    if ((n->key_mgmt & AKM_NONE) && n->wep_tx_keyidx >= 0 && n->wep_tx_keyidx < NUM_WEP_KEYS &&
        n->wep_key_len[n->wep_tx_keyidx])
        return true;
    return (n->key_mgmt & AKM_IEEE8021X_NO_WPA) != 0;
}

// A WPA kind of key management or one configured WEP key is enough; network_matches compares the
// answer with the BSS's Privacy capability bit.
bool network_needs_privacy(const network_block *n) {
    if (n->key_mgmt & KEY_MGMT_WPA_KINDS)
        return true;
    for (int i = 0; i < NUM_WEP_KEYS; i++)
        if (n->wep_key_len[i])
            return true;
    return false;
}

// The hardware mode that lists freq; an 802.11g mode once found is kept.
const hw_mode *mode_for_freq(const sta_iface *iface, int freq) {
    const hw_mode *found = nullptr;
    for (uint16_t i = 0; i < iface->num_modes; i++) {
        const hw_mode &m = iface->modes[i];
        for (int c = 0; c < m.num_channels; c++) {
            if (m.channels[c].freq != freq)
                continue;
            // A later mode replaces an earlier one unless the earlier is 802.11g. With b and g
            // both listing 2412 MHz, g wins in either order.
            if (!found || found->mode != hw_mode_type::ieee80211g)
                found = &m;
            // Leaves only the channel loop; the remaining modes are still examined.
            break;
        }
    }
    return found;
}

// Checks that the hardware supports each rate the BSS marks as mandatory. Without a frequency or
// mode table there is nothing to compare, so the BSS passes; a frequency that no mode lists fails
// it.
bool rates_match(const sta_iface *iface, const scan_result *res) {
    if (!res->freq || !iface->modes || !iface->num_modes)
        return true;
    const hw_mode *m = mode_for_freq(iface, res->freq);
    if (!m)
        return false;
    std::span<const uint8_t> ies = scan_result_ies(res);
    for (uint8_t eid : {EID_SUPP_RATES, EID_EXT_SUPP_RATES}) {
        std::span<const uint8_t> e = ie_find(ies, eid);
        // Starts at 2 to step over the element's id and length bytes.
        for (size_t i = 2; i < e.size(); i++) {
            // The top bit marks a basic rate, which a station must support to join; rates without
            // it are optional and ignored.
            if (!(e[i] & 0x80))
                continue;
            if (e[i] == 0xff) {
                // Membership selector 127: HT PHY required.
                bool ht = m->ht_capab == 0 || m->mcs_set[0] == 0xff;
                if (!ht) {
                    debug_print(MSG_DEBUG, "   hardware does not support HT PHY");
                    return false;
                }
                continue;
            }
            // The element counts in 500 kbps and the mode table in 100 kbps, hence the factor 5.
            // For example 0x8b gives 11, then 55, which is 5.5 Mbps.
            int r = (e[i] & 0x7f) * 5;
            bool ok = false;
            for (int k = 0; k < m->num_rates && !ok; k++)
                ok = m->rates[k] == r;
            if (!ok) {
                debug_print(MSG_DEBUG, "   hardware does not support required rate %d.%d Mbps",
                            r / 10, r % 10);
                return false;
            }
        }
    }
    return true;
}

// The list ends with a zero entry; a null list allows all frequencies.
bool freq_allowed(const network_block *n, int freq) {
    if (!n->freq_list)
        return true;
    for (const int *f = n->freq_list; *f; f++)
        if (*f == freq)
            return true;
    return false;
}

// Applies the skip rules in order and logs the first that fails. The wpa argument tells whether
// the BSS carries a WPA or RSN element, and ssid comes without its element header.
bool network_matches(sta_iface *iface, network_block *n, const scan_result *res,
                     std::span<const uint8_t> ssid, bool wpa) {
    if (n->disabled) {
        debug_print(MSG_DEBUG, "   skip - disabled");
        return false;
    }
    // A network configured with a BSSID but no SSID is identified by the address alone, so both
    // identity checks below are bypassed on a match.
    bool bssid_only = n->bssid_set && !n->ssid && memcmp(n->bssid, res->bssid, 6) == 0;
    if (!bssid_only) {
        // A network without an SSID is refused here for a WPA or RSN BSS, while for an open or WEP
        // BSS it accepts whatever SSID is announced.
        if ((wpa || n->ssid) &&
            (!n->ssid || n->ssid_len != ssid.size() || memcmp(n->ssid, ssid.data(), ssid.size()) != 0)) {
            debug_print(MSG_DEBUG, "   skip - SSID mismatch");
            return false;
        }
        if (n->bssid_set && memcmp(n->bssid, res->bssid, 6) != 0) {
            debug_print(MSG_DEBUG, "   skip - BSSID mismatch");
            return false;
        }
    }
    if (!bss_matches_network(iface, n, res))
        return false;
    // Complements bss_matches_network, which judges the elements: a BSS without WPA or RSN is open
    // only to networks that allow non-WPA key management.
    if (!wpa && !(n->key_mgmt & KEY_MGMT_NON_WPA)) {
        debug_print(MSG_DEBUG, "   skip - non-WPA network not allowed");
        return false;
    }
    // Both sides must agree: a network with keys skips an unprotected BSS, and one without keys
    // skips a protected BSS. mixed_cell turns the check off.
    if (!n->mixed_cell && network_needs_privacy(n) != bool(res->caps & CAPAB_PRIVACY)) {
        debug_print(MSG_DEBUG, "   skip - privacy mismatch");
        return false;
    }
    if (res->caps & CAPAB_IBSS) {
        debug_print(MSG_DEBUG, "   skip - IBSS (adhoc) network");
        return false;
    }
    if (!freq_allowed(n, res->freq)) {
        debug_print(MSG_DEBUG, "   skip - frequency not allowed");
        return false;
    }
    if (!rates_match(iface, res)) {
        debug_print(MSG_DEBUG, "   skip - rate sets do not match");
        return false;
    }
    return true;
}

// Compares one WPA or RSN element with the network. Protocols, ciphers and key management are bit
// masks, so one bit in common is enough for each test.
bool ie_matches(const network_block *n, std::span<const uint8_t> ie, bool rsn, bool tsn) {
    const char *k = rsn ? "RSN" : "WPA";
    rsn_ie_info info{};
    int r = rsn ? wpa_parse_wpa_ie_rsn(ie.data(), ie.size(), &info)
                : wpa_parse_wpa_ie_wpa(ie.data(), ie.size(), &info);
    if (r != 0) {
        debug_print(MSG_DEBUG, "   skip %s IE - parse failed", k);
        return false;
    }
    // Must come before the mask tests: tsn is set only for networks without WPA key management,
    // and such a network could fail the key management comparison below although the WEP group
    // cipher suits it.
    if (tsn && (info.group_cipher & (CIPHER_WEP40 | CIPHER_WEP104))) {
        debug_print(MSG_DEBUG, "   selected based on TSN in %s IE", k);
        return true;
    }
    if (!(info.proto & n->proto)) {
        debug_print(MSG_DEBUG, "   skip %s IE - proto mismatch", k);
        return false;
    }
    if (!(info.pairwise_cipher & n->pairwise_cipher)) {
        debug_print(MSG_DEBUG, "   skip %s IE - PTK cipher mismatch", k);
        return false;
    }
    if (!(info.group_cipher & n->group_cipher)) {
        debug_print(MSG_DEBUG, "   skip %s IE - GTK cipher mismatch", k);
        return false;
    }
    if (!(info.key_mgmt & n->key_mgmt)) {
        debug_print(MSG_DEBUG, "   skip %s IE - key mgmt mismatch", k);
        return false;
    }
    // The value 2 makes management frame protection mandatory, so an AP that does not announce the
    // capability is refused; other values do not restrict the choice.
    if (rsn && n->ieee80211w == 2 && !(info.capabilities & RSN_CAP_MFPC)) {
        debug_print(MSG_DEBUG, "   skip RSN IE - no mgmt frame protection");
        return false;
    }
    debug_print(MSG_DEBUG, "   selected based on %s IE", k);
    return true;
}

} // namespace

// Tries the RSN element first and then WPA, each only if the network's proto allows it, so a BSS
// offering both can still match on WPA after RSN fails. If neither matches, a network without WPA
// key management is still accepted, and the remaining checks are left to network_matches.
bool bss_matches_network(sta_iface *, network_block *n, const scan_result *res) {
    std::span<const uint8_t> ies = scan_result_ies(res);
    bool tsn = wep_tsn_allowed(n);
    bool examined = false;
    std::span<const uint8_t> rsn = ie_find(ies, EID_RSN);
    if ((n->proto & PROTO_RSN) && !rsn.empty()) {
        examined = true;
        if (ie_matches(n, rsn, true, tsn))
            return true;
    }
    std::span<const uint8_t> wpa = ie_find_vendor(ies, WPA_OUI_TYPE);
    if ((n->proto & PROTO_WPA) && !wpa.empty()) {
        examined = true;
        if (ie_matches(n, wpa, false, tsn))
            return true;
    }
    // Separates "no usable element present" from "element present but mismatched" in the log; both
    // end in refusal for a WPA network.
    if (!examined && (n->proto & (PROTO_WPA | PROTO_RSN)) && (n->key_mgmt & KEY_MGMT_WPA_KINDS)) {
        debug_print(MSG_DEBUG, "   skip - no WPA/RSN proto match");
        return false;
    }
    if (!(n->key_mgmt & KEY_MGMT_WPA_KINDS)) {
        debug_print(MSG_DEBUG, "   allow in non-WPA/WPA2");
        return true;
    }
    debug_print(MSG_DEBUG, "   reject due to mismatch with WPA/WPA2");
    return false;
}

// Priority group outranks scan order, and scan order outranks the order of networks within a
// group: the first pair that fits is returned. The returned res points into the scan results, so
// they must stay allocated while it is used. Both pointers are null if nothing fits.
bss_selection select_bss(sta_iface *iface, const scan_results *res) {
    sta_config *conf = iface->conf;
    // With exactly one enabled network a single failure (count 1 > 0) already excludes a BSSID;
    // otherwise it takes a count of 2. Excluding early does not strand the only network, because
    // process_scan_results clears the list when nothing is selected.
    int limit = enabled_network_count(iface) == 1 ? 0 : 1;
    for (size_t g = 0; g < conf->num_prio; g++) {
        network_block *group = conf->priority_groups[g];
        // Reads the first network of the group, so a group must never be empty.
        debug_print(MSG_DEBUG, "Selecting BSS from priority group %d", group->priority);
        for (size_t i = 0; i < res->num; i++) {
            const scan_result *r = res->res[i];
            std::span<const uint8_t> ies = scan_result_ies(r);
            std::span<const uint8_t> ssid = ie_find(ies, EID_SSID);
            // ie_find returns the element with its two header bytes; after this a missing SSID
            // element and a zero-length SSID both appear as an empty span.
            if (!ssid.empty())
                ssid = ssid.subspan(2);
            std::span<const uint8_t> wpa_ie = ie_find_vendor(ies, WPA_OUI_TYPE);
            std::span<const uint8_t> rsn_ie = ie_find(ies, EID_RSN);
            debug_print(MSG_DEBUG, "%d: " MACSTR " ssid='%s' wpa_ie_len=%u rsn_ie_len=%u caps=0x%x "
                                   "level=%d%s",
                        int(i), MAC2STR(r->bssid), ssid_printable(ssid.data(), ssid.size()),
                        unsigned(wpa_ie.empty() ? 0 : wpa_ie.size() - 2),
                        unsigned(rsn_ie.empty() ? 0 : rsn_ie.size() - 2), r->caps, r->level,
                        ie_find_vendor(ies, WPS_OUI).empty() ? "" : " wps");
            blacklist_entry *bl = blacklist_get(iface, r->bssid);
            if (bl && bl->count > limit) {
                debug_print(MSG_DEBUG, "   skip - blacklisted (count=%d limit=%d)", bl->count, limit);
                continue;
            }
            // Also a guarantee for callers: a selected result has a non-empty SSID, so they can
            // strip the element header without checking.
            if (ssid.empty()) {
                debug_print(MSG_DEBUG, "   skip - SSID not known");
                continue;
            }
            bool wpa = !wpa_ie.empty() || !rsn_ie.empty();
            for (network_block *n = group; n; n = n->pnext) {
                if (!network_matches(iface, n, r, ssid, wpa))
                    continue;
                debug_print(MSG_DEBUG, "   selected BSS " MACSTR " ssid='%s'", MAC2STR(r->bssid),
                            ssid_printable(ssid.data(), ssid.size()));
                return {r, n};
            }
        }
    }
    return {nullptr, nullptr};
}

// Decides whether the selected BSS justifies a new association. An explicit request, a state below
// ASSOCIATED or a different network says yes at once; signal levels matter only when moving within
// the current network.
bool need_to_roam(sta_iface *iface, const scan_results *res, const bss_entry *selected,
                  network_block *network) {
    if (iface->reassociate || iface->state < wpa_state::ASSOCIATED || !iface->current_network ||
        network != iface->current_network)
        return true;
    // Roaming is not decided here in ap_scan mode 2 or when the driver selects the BSS itself.
    if (iface->conf->ap_scan == 2 || (iface->drv_flags & DRV_FLAG_BSS_SELECTION))
        return false;
    const network_block *cur = iface->current_network;
    const scan_result *current = nullptr;
    // Finds the current AP by both BSSID and SSID, since one address may appear with several
    // SSIDs. If it is absent from the results there is no level to compare, so the selected BSS is
    // taken.
    for (size_t i = 0; i < res->num && !current; i++) {
        const scan_result *r = res->res[i];
        if (memcmp(r->bssid, iface->bssid, 6) != 0)
            continue;
        std::span<const uint8_t> ssid = ie_find(scan_result_ies(r), EID_SSID);
        if (ssid.empty())
            continue;
        ssid = ssid.subspan(2);
        if (cur->ssid && cur->ssid_len == ssid.size() &&
            memcmp(cur->ssid, ssid.data(), ssid.size()) == 0)
            current = r;
    }
    if (!current)
        return true;
    debug_print(MSG_DEBUG, "Considering within-ESS reassociation");
    debug_print(MSG_DEBUG, "Current BSS: " MACSTR " level=%d", MAC2STR(current->bssid),
                current->level);
    debug_print(MSG_DEBUG, "Selected BSS: " MACSTR " level=%d", MAC2STR(selected->bssid),
                selected->level);
    // A match with the configured BSSID overrides the signal threshold.
    if (cur->bssid_set && memcmp(selected->bssid, cur->bssid, 6) == 0) {
        debug_print(MSG_DEBUG, "Allow reassociation - selected BSS has preferred BSSID");
        return true;
    }
    // Stays 2 only for levels that are not negative; the branches below replace it for negative
    // ones.
    int min_diff = 2;
    int l = current->level;
    if (l < 0) {
        // The weaker the current signal, the smaller the difference that justifies a move. At -72
        // the threshold is 4, so a candidate at -69 is not worth it but one at -68 is; at -90 a
        // difference of 1 suffices.
        if (l < -85)
            min_diff = 1;
        else if (l < -80)
            min_diff = 2;
        else if (l < -75)
            min_diff = 3;
        else if (l < -70)
            min_diff = 4;
        else
            min_diff = 5;
    }
    if (std::abs(l - selected->level) < min_diff) {
        debug_print(MSG_DEBUG, "Skip roam - too small difference in signal level");
        return false;
    }
    return true;
}

// Starts an association unless the selected BSS is already the current one or is the target of an
// attempt in progress. pending_bssid counts only while authenticating or associating; reassociate
// forces the request in either case.
void connect_selected(sta_iface *iface, bss_entry *selected, network_block *network) {
    bool busy = iface->state == wpa_state::AUTHENTICATING || iface->state == wpa_state::ASSOCIATING;
    if (iface->reassociate ||
        (memcmp(selected->bssid, iface->bssid, 6) != 0 &&
         (!busy || memcmp(selected->bssid, iface->pending_bssid, 6) != 0))) {
        debug_print(MSG_DEBUG,
                    "Request association: reassociate: %d  selected: " MACSTR "  bssid: " MACSTR
                    "  pending: " MACSTR "  wpa_state: %s",
                    iface->reassociate, MAC2STR(selected->bssid), MAC2STR(iface->bssid),
                    MAC2STR(iface->pending_bssid), wpa_state_name(iface->state));
        start_association(iface, selected, network);
    } else {
        debug_print(MSG_DEBUG, "Already associated with the selected AP");
    }
}

// Returns -1 only when no results could be fetched, and 0 otherwise, even if no network was
// selected. Each path after the fetch must free res.
int process_scan_results(sta_iface *iface, const scan_info_rec *info) {
    iface->scanning = 0;
    scan_results *res = update_scan_results(iface, info, 1);
    if (!res) {
        if (iface->conf->ap_scan != 2) {
            debug_print(MSG_DEBUG, "Failed to get scan results - try scanning again");
            req_new_scan(iface, 1);
        }
        return -1;
    }
    // Stirs the last BSSID byte and the low bytes of the measured values of up to ten results into
    // the random pool.
    for (size_t i = 0; i < res->num && i < 10; i++) {
        const scan_result *r = res->res[i];
        uint8_t mix[5] = {r->bssid[5], uint8_t(r->qual), uint8_t(r->noise), uint8_t(r->level),
                          uint8_t(r->tsf)};
        random_add_randomness(mix, sizeof(mix));
    }
    debug_print(MSG_DEBUG, "New scan results available");
    wpa_msg_ctrl(iface, MSG_INFO, "CTRL-EVENT-SCAN-RESULTS ");
    // This mode ends after the event has been sent; selection below is for the other modes.
    if (iface->conf->ap_scan == 2) {
        scan_results_free(res);
        return 0;
    }
    if (iface->disconnected) {
        set_state(iface, wpa_state::DISCONNECTED);
        scan_results_free(res);
        return 0;
    }
    // Runs at most twice: an empty selection with a non-empty blacklist clears the list and
    // retries, and the second pass then finds the list empty and stops.
    for (;;) {
        bss_selection sel = select_bss(iface, res);
        if (sel.network) {
            std::span<const uint8_t> ssid = ie_find(scan_result_ies(sel.res), EID_SSID).subspan(2);
            bss_entry *b = bss_get(iface, sel.res->bssid, ssid.data(), ssid.size());
            if (b && need_to_roam(iface, res, b, sel.network))
                connect_selected(iface, b, sel.network);
            // Freed only after connecting, because sel.res points into these results.
            scan_results_free(res);
            return 0;
        }
        if (!iface->blacklist)
            break;
        debug_print(MSG_DEBUG, "No APs found - clear blacklist and try again");
        blacklist_clear(iface);
        iface->blacklist_cleared++;
    }
    scan_results_free(res);
    debug_print(MSG_DEBUG, "No suitable network found");
    sta_config *conf = iface->conf;
    // With no infrastructure BSS to join, the first enabled IBSS or mode 2 network is started
    // without a scan result, hence the null BSS.
    for (size_t g = 0; g < conf->num_prio; g++)
        for (network_block *n = conf->priority_groups[g]; n; n = n->pnext)
            if (n->disabled == 0 && (n->mode == int(assoc_mode::ibss) || n->mode == 2)) {
                debug_print(MSG_DEBUG, "Setup a new network");
                start_association(iface, nullptr, n);
                return 0;
            }
    // A nonzero return means the scheduled scan was not started, so an ordinary scan is requested
    // instead.
    if (req_sched_scan(iface))
        req_new_scan(iface, iface->scan_interval);
    return 0;
}

// A network the user has just selected, seen by the driver moments ago, is
// joined on those results: a new scan takes longer than the whole
// association and would find the same AP.
bool select_from_last_scan_results(sta_iface *iface) {
    scan_results *res = update_scan_results(iface, nullptr, 0);
    if (!res)
        return false;
    bool done = false;
    // One pass only: unlike process_scan_results, this leaves the blacklist untouched when nothing
    // is selected.
    bss_selection sel = select_bss(iface, res);
    // network is tested first because res is null when nothing was selected. Results that are too
    // old make the function return false.
    if (sel.network && sel.res->age <= LAST_SCAN_MAX_AGE_MS) {
        std::span<const uint8_t> ssid = ie_find(scan_result_ies(sel.res), EID_SSID).subspan(2);
        bss_entry *b = bss_get(iface, sel.res->bssid, ssid.data(), ssid.size());
        if (b) {
            debug_print(MSG_DEBUG, "Selected BSS seen %u ms ago - join without a new scan", sel.res->age);
            if (need_to_roam(iface, res, b, sel.network))
                connect_selected(iface, b, sel.network);
            // Set even if need_to_roam declines, since staying on the current AP also settles the
            // request without a scan.
            done = true;
        }
    }
    scan_results_free(res);
    return done;
}

// Scans only while at least one network is enabled; otherwise the interface goes to INACTIVE.
void req_new_scan(sta_iface *iface, int sec) {
    if (enabled_network_count(iface) > 0)
        req_scan(iface, sec, 0);
    else
        set_state(iface, wpa_state::INACTIVE);
}

// --- blacklist --------------------------------------------------------------

blacklist_entry *blacklist_get(sta_iface *iface, const uint8_t *bssid) {
    for (blacklist_entry *e = iface->blacklist; e; e = e->next)
        if (memcmp(e->bssid, bssid, 6) == 0)
            return e;
    return nullptr;
}

// Returns the BSSID's new failure count, 1 for a new entry, or -1 if memory runs out. An address
// has at most one entry, because a repeat only raises its count.
int blacklist_add(sta_iface *iface, const uint8_t *bssid) {
    if (blacklist_entry *e = blacklist_get(iface, bssid)) {
        e->count++;
        debug_print(MSG_DEBUG, "BSSID " MACSTR " blacklist count incremented to %d", MAC2STR(bssid),
                    e->count);
        return e->count;
    }
    auto *e = static_cast<blacklist_entry *>(calloc(1, sizeof(blacklist_entry)));
    if (!e)
        return -1;
    memcpy(e->bssid, bssid, 6);
    e->count = 1;
    e->next = iface->blacklist;
    iface->blacklist = e;
    debug_print(MSG_DEBUG, "Added BSSID " MACSTR " into blacklist", MAC2STR(bssid));
    return 1;
}

// Walks the links rather than the entries, so removing the head needs no special case. Returns 0
// if an entry was removed and -1 if the address was not listed.
int blacklist_del(sta_iface *iface, const uint8_t *bssid) {
    for (blacklist_entry **link = &iface->blacklist; *link; link = &(*link)->next) {
        blacklist_entry *e = *link;
        if (memcmp(e->bssid, bssid, 6) != 0)
            continue;
        *link = e->next;
        // Logged before the free, which keeps the message valid even if bssid points into the
        // entry being removed.
        debug_print(MSG_DEBUG, "Removed BSSID " MACSTR " from blacklist", MAC2STR(bssid));
        free(e);
        return 0;
    }
    return -1;
}

// Leaves iface->blacklist null, which the retry loop in process_scan_results relies on to end.
void blacklist_clear(sta_iface *iface) {
    while (blacklist_entry *e = iface->blacklist) {
        iface->blacklist = e->next;
        debug_print(MSG_DEBUG, "Removed BSSID " MACSTR " from blacklist (clear)", MAC2STR(e->bssid));
        free(e);
    }
}

// Records the failure, steers the next scan towards other APs with the same SSID, and requests
// that scan after a delay that grows with the count.
void connection_failed(sta_iface *iface, const uint8_t *bssid_in) {
    uint8_t bssid[6];
    // The copy keeps the address stable should bssid_in point into state that the calls below
    // change.
    memcpy(bssid, bssid_in, 6);
    int count = blacklist_add(iface, bssid);
    // Only a first failure looks for alternatives; current_bss supplies the SSID to search for.
    if (count == 1 && iface->current_bss) {
        const bss_entry *cur = iface->current_bss;
        int freqs[11] = {};
        size_t n = 0;
        // Gathers up to ten distinct frequencies of other BSSs with this SSID, leaving out the
        // failed address and blacklisted ones.
        for (bss_entry *b = iface->bss.upd_head; b && n < 10; b = b->upd_next) {
            if (b == cur || b->ssid_len != cur->ssid_len ||
                memcmp(b->ssid, cur->ssid, cur->ssid_len) != 0 || memcmp(b->bssid, bssid, 6) == 0 ||
                blacklist_get(iface, b->bssid))
                continue;
            bool dup = false;
            for (size_t k = 0; k < n; k++)
                dup = dup || freqs[k] == b->freq;
            if (!dup)
                freqs[n++] = b->freq;
        }
        if (n) {
            debug_print(MSG_DEBUG, "Another BSS in this ESS has been seen; try it next");
            // Raises the stored count to 2, so select_bss skips this BSSID even under its limit of
            // 1. The local count stays 1 and still selects the 100 ms delay; another failure would
            // then give 3 and wait 1000 ms.
            blacklist_add(iface, bssid);
            // One extra zeroed element terminates the list. The interface owns it and the previous
            // list is freed; if allocation fails, the previous list stays in place.
            auto *list = static_cast<int *>(calloc(n + 1, sizeof(int)));
            if (list) {
                memcpy(list, freqs, n * sizeof(int));
                free(iface->next_scan_freqs);
                iface->next_scan_freqs = list;
            }
        }
    }
    int delay_ms;
    switch (count) {
    case 1:
        delay_ms = 100;
        break;
    case 2:
        delay_ms = 500;
        break;
    case 3:
        delay_ms = 1000;
        break;
    // Reached from the fourth count onwards, and also when blacklist_add returned -1.
    default:
        delay_ms = 5000;
        break;
    }
    // Splits the delay into seconds and microseconds: 500 ms becomes 0 and 500000, and 5000 ms
    // becomes 5 and 0.
    req_scan(iface, delay_ms / 1000, 1000 * (delay_ms % 1000));
}
