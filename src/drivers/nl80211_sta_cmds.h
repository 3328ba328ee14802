// Builders for the station's nl80211 requests and readers for the scan
// dump, in the manner of nl80211_cmds.h: builders answer a finished request
// or nothing (an attribute did not fit), readers never look outside the
// attribute stream they are given.
#pragma once

#include <cstdint>
#include <span>

#include "drivers/driver.h"
#include "drivers/nl80211_netlink.h"
#include "runtime/runtime.h"

namespace nl80211 {

inline constexpr size_t SSID_MAX_LEN = 32;

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

// TRIGGER_SCAN. At most max_ssids of the given SSIDs go into the request:
// the kernel refuses a scan with more than the driver reported.
nl_msg_ptr build_trigger_scan(int fam, int ifindex, const scan_params &p, size_t max_ssids);
// START_SCHED_SCAN with the filter SSIDs as match sets.
nl_msg_ptr build_start_sched_scan(int fam, int ifindex, const scan_params &p, uint32_t interval_ms,
                                  size_t max_ssids, std::span<const scan_filter_ssid> filter);
nl_msg_ptr build_stop_sched_scan(int fam, int ifindex);
nl_msg_ptr build_get_scan(int fam, int ifindex);

// nl80211 authentication type for the algorithm bits: open, else shared
// key, else network EAP (LEAP), else FT; -1 when no bit is set.
int auth_type_from_algs(unsigned algs);
// The cipher suite selector an association carries for a cipher value; 0
// for none.
uint32_t assoc_cipher_suite(assoc_cipher c);

nl_msg_ptr build_authenticate(int fam, int ifindex, const auth_params &p, int auth_type);
// ASSOCIATE (own SME). Nothing for an SSID longer than 32 octets.
nl_msg_ptr build_associate(int fam, int ifindex, const assoc_params &p);
// CONNECT (the driver's SME). Nothing for an SSID longer than 32 octets or
// algorithm bits that name no authentication type.
nl_msg_ptr build_connect(int fam, int ifindex, const assoc_params &p);
// JOIN_IBSS. Nothing without an SSID or with one longer than 32 octets.
nl_msg_ptr build_join_ibss(int fam, int ifindex, const assoc_params &p);
nl_msg_ptr build_leave_ibss(int fam, int ifindex);
// Whether CONNECT and JOIN_IBSS announce privacy for these parameters.
bool assoc_wants_privacy(const assoc_params &p);

// DEAUTHENTICATE, DISASSOCIATE or DISCONNECT.
nl_msg_ptr build_mlme(int fam, uint8_t cmd, int ifindex, uint16_t reason, const uint8_t *addr,
                      bool local_state_change);
// SET_PMKSA, DEL_PMKSA or FLUSH_PMKSA; bssid and pmkid may be null.
nl_msg_ptr build_pmksa(int fam, uint8_t cmd, int ifindex, const uint8_t *bssid, const uint8_t *pmkid);
nl_msg_ptr build_set_supp_port(int fam, int ifindex, const uint8_t *bssid, bool authorized);
nl_msg_ptr build_rekey_offload(int fam, int ifindex, const uint8_t *kek, const uint8_t *kck,
                               const uint8_t *replay_ctr);
nl_msg_ptr build_set_cqm(int fam, int ifindex, int threshold, int hysteresis);

// ---------------------------------------------------------------------------
// Scan dump
// ---------------------------------------------------------------------------

// The SSID element of a run of elements; nothing when absent or when the
// run ends before it.
std::optional<bytes> find_ssid_element(bytes ies);

// Collects the entries of a GET_SCAN dump into scan results: the SSID
// filter, duplicate BSSIDs and the survey's noise values. Entries are
// malloc'd as callers of get_scan_results expect.
class scan_collector {
public:
    explicit scan_collector(std::span<const scan_filter_ssid> filter) : filter_(filter) {}
    scan_collector(const scan_collector &) = delete;
    scan_collector &operator=(const scan_collector &) = delete;
    ~scan_collector();
    // One dump entry (the attribute stream of a NEW_SCAN_RESULTS message).
    void add_entry(bytes attrs);
    // One GET_SURVEY dump entry: noise for the results on its frequency.
    void add_survey(bytes attrs);
    size_t size() const { return res_.size(); }
    // Hands the results over; null when they cannot be allocated.
    scan_results *finish();

private:
    std::span<const scan_filter_ssid> filter_;
    fallible_vector<scan_result *> res_;
};

// FREQUENCY of a dump entry whose STATUS is associated.
std::optional<uint32_t> scan_entry_assoc_freq(bytes attrs);

} // namespace nl80211
