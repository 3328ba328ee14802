/*
 * Translates between the driver's parameter structures and nl80211 netlink messages, in both
 * directions. The build functions send nothing: each opens a builder for one command, adds the
 * attributes that are set and returns the finished message, or null where the parameters cannot be
 * expressed. The parsing half reads BSS and survey dumps through rule tables into optional fields.
 * scan_collector gathers these: BSS entries have to be added first, because survey data only fills
 * in the noise of results already held, and finish() then hands everything to the caller. Until
 * that point the collector owns the results.
 */
#include "drivers/nl80211_sta_cmds.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <linux/nl80211.h>

#include "runtime/runtime.h"

namespace nl80211 {

namespace {

// A suite selector has the OUI 00-0F-AC in its upper three bytes and the type in the lowest, so
// suite(4) is 0x000FAC04. Ciphers and key management number their types separately: suite(1) is
// WEP40 here but 802.1X in build_connect().
constexpr uint32_t suite(uint8_t type) { return 0x000FAC00u | type; }
constexpr uint32_t SUITE_WEP40 = suite(1), SUITE_TKIP = suite(2), SUITE_CCMP = suite(4), SUITE_WEP104 = suite(5);

// A null pointer gives an empty span whatever len says, so a wildcard SSID without a buffer can
// still be written as an empty attribute.
bytes span_of(const uint8_t *p, size_t len) { return p ? bytes{p, len} : bytes{}; }

void put_scan_ssids(nl_builder &b, const scan_params &p, size_t max_ssids) {
    // The list is cut to the smallest of three limits: 6 requested SSIDs on a driver that takes 4
    // become 4, if SCAN_MAX_SSIDS allows as many. With none, the attribute is left out altogether,
    // which is different from sending one empty SSID.
    size_t n = std::min({p.num_ssids, max_ssids, SCAN_MAX_SSIDS});
    if (!n)
        return;
    b.nest_begin(NL80211_ATTR_SCAN_SSIDS);
    for (size_t i = 0; i < n; i++)
        b.data(int(i + 1), span_of(p.ssids[i].ssid, p.ssids[i].ssid_len));
    b.nest_end();
}

void put_scan_freqs(nl_builder &b, const scan_params &p) {
    if (!p.freqs)
        return;
    b.nest_begin(NL80211_ATTR_SCAN_FREQUENCIES);
    // The list ends at the first zero, so {2412, 2437, 0} yields entries 1 and 2. A null list
    // sends no attribute and so sets no limit on the channels.
    for (int j = 0; p.freqs[j]; j++)
        b.u32(j + 1, uint32_t(p.freqs[j]));
    b.nest_end();
}

void put_extra_ies(nl_builder &b, const scan_params &p) {
    if (p.extra_ies && p.extra_ies_len)
        b.data(NL80211_ATTR_IE, {p.extra_ies, p.extra_ies_len});
}

// Just a 5-byte key counts as WEP40. Every other length is labelled WEP104 without a check, so
// callers must supply valid lengths.
uint32_t wep_suite(size_t key_len) { return key_len == 5 ? SUITE_WEP40 : SUITE_WEP104; }

bool any_wep_key(const assoc_params &p) {
    for (int i = 0; i < 4; i++)
        if (p.wep_key[i])
            return true;
    return false;
}

// PRIVACY and the static WEP keys of CONNECT and JOIN_IBSS. The kernel
// refuses a key list without a default key, so an empty one is never sent.
void put_conn_keys(nl_builder &b, const assoc_params &p) {
    // The flag is decided separately from the keys: a WPA cipher sets it even though no key list
    // follows.
    if (assoc_wants_privacy(p))
        b.flag(NL80211_ATTR_PRIVACY);
    if (!any_wep_key(p))
        return;
    b.nest_begin(NL80211_ATTR_KEYS);
    // Gaps are kept, not closed up: with keys 0 and 2 set, two entries go out carrying index 0 and
    // 2, matching what the peer uses.
    for (int i = 0; i < 4; i++) {
        if (!p.wep_key[i])
            continue;
        b.nest_begin(i)
            .data(NL80211_KEY_DATA, {p.wep_key[i], p.wep_key_len[i]})
            .u32(NL80211_KEY_CIPHER, wep_suite(p.wep_key_len[i]))
            .u8(NL80211_KEY_IDX, uint8_t(i));
        // At most one slot can match, so there is no more than one default key.
        if (i == p.wep_tx_keyidx)
            b.flag(NL80211_KEY_DEFAULT);
        b.nest_end();
    }
    b.nest_end();
}

// The none value has to be skipped, because assoc_cipher_suite() maps it to 0, which is not a
// selector.
void put_ciphers(nl_builder &b, const assoc_params &p) {
    if (p.pairwise_suite != assoc_cipher::none)
        b.u32(NL80211_ATTR_CIPHER_SUITES_PAIRWISE, assoc_cipher_suite(p.pairwise_suite));
    if (p.group_suite != assoc_cipher::none)
        b.u32(NL80211_ATTR_CIPHER_SUITE_GROUP, assoc_cipher_suite(p.group_suite));
}

} // namespace

nl_msg_ptr build_trigger_scan(int fam, int ifindex, const scan_params &p, size_t max_ssids) {
    nl_builder b(fam, NL80211_CMD_TRIGGER_SCAN, 0, p.extra_ies_len);
    b.u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex));
    put_scan_ssids(b, p, max_ssids);
    put_extra_ies(b, p);
    put_scan_freqs(b, p);
    // P2P probes must not use CCK rates, so the rate list for 2.4 GHz and the flag forbidding CCK
    // are sent together.
    if (p.p2p_probe) {
        static const uint8_t ofdm[] = {12, 18, 24, 36, 48, 72, 96, 108};
        b.nest_begin(NL80211_ATTR_SCAN_SUPP_RATES).data(NL80211_BAND_2GHZ, ofdm).nest_end();
        b.flag(NL80211_ATTR_TX_NO_CCK_RATE);
    }
    return b.finish();
}

nl_msg_ptr build_start_sched_scan(int fam, int ifindex, const scan_params &p, uint32_t interval_ms,
                                  size_t max_ssids, std::span<const scan_filter_ssid> filter) {
    nl_builder b(fam, NL80211_CMD_START_SCHED_SCAN, 0, p.extra_ies_len);
    b.u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex)).u32(NL80211_ATTR_SCHED_SCAN_INTERVAL, interval_ms);
    // An empty filter sends no match list at all, leaving the results unrestricted. Entries are
    // numbered from 1, like the SSIDs of a scan.
    if (!filter.empty()) {
        b.nest_begin(NL80211_ATTR_SCHED_SCAN_MATCH);
        for (size_t i = 0; i < filter.size(); i++)
            b.nest_begin(int(i + 1))
                .data(NL80211_SCHED_SCAN_MATCH_ATTR_SSID,
                      {filter[i].ssid, std::min(filter[i].ssid_len, sizeof(filter[i].ssid))})
                .nest_end();
        b.nest_end();
    }
    put_scan_ssids(b, p, max_ssids);
    put_extra_ies(b, p);
    put_scan_freqs(b, p);
    return b.finish();
}

nl_msg_ptr build_stop_sched_scan(int fam, int ifindex) {
    return nl_builder(fam, NL80211_CMD_STOP_SCHED_SCAN).u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex)).finish();
}

// The dump flag makes the kernel answer with a series of messages, one per BSS, which suits the
// entry-by-entry interface of scan_collector.
nl_msg_ptr build_get_scan(int fam, int ifindex) {
    return nl_builder(fam, NL80211_CMD_GET_SCAN, NLM_F_DUMP).u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex)).finish();
}

// Returns the first match in a fixed order, so a mask with open system and FT gives open system;
// FT is chosen just when none of the other three is set. Without a known bit the result is -1,
// which callers must check before using it as an attribute value.
int auth_type_from_algs(unsigned algs) {
    if (algs & AUTH_ALG_OPEN_SYSTEM)
        return NL80211_AUTHTYPE_OPEN_SYSTEM;
    if (algs & AUTH_ALG_SHARED_KEY)
        return NL80211_AUTHTYPE_SHARED_KEY;
    if (algs & AUTH_ALG_LEAP)
        return NL80211_AUTHTYPE_NETWORK_EAP;
    if (algs & AUTH_ALG_FT)
        return NL80211_AUTHTYPE_FT;
    return -1;
}

uint32_t assoc_cipher_suite(assoc_cipher c) {
    switch (c) {
    case assoc_cipher::none:
        return 0;
    case assoc_cipher::wep40:
        return SUITE_WEP40;
    case assoc_cipher::ccmp:
        return SUITE_CCMP;
    case assoc_cipher::wep104:
        return SUITE_WEP104;
    case assoc_cipher::tkip:
    // Values not listed above also end up as TKIP.
    default:
        return SUITE_TKIP;
    }
}

nl_msg_ptr build_authenticate(int fam, int ifindex, const auth_params &p, int auth_type) {
    nl_builder b(fam, NL80211_CMD_AUTHENTICATE, 0, p.ie_len);
    int tx = p.wep_tx_keyidx;
    // The range check comes before the array access, so an index outside 0 to 3 simply means no
    // key. Only the transmit key is sent, since the request has room for one.
    if (tx >= 0 && tx < 4 && p.wep_key[tx])
        b.nest_begin(NL80211_ATTR_KEY)
            .flag(NL80211_KEY_DEFAULT)
            .u8(NL80211_KEY_IDX, uint8_t(tx))
            .u32(NL80211_KEY_CIPHER, wep_suite(p.wep_key_len[tx]))
            .data(NL80211_KEY_DATA, {p.wep_key[tx], p.wep_key_len[tx]})
            .nest_end();
    b.u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex));
    if (p.bssid)
        b.mac(NL80211_ATTR_MAC, p.bssid);
    if (p.freq)
        b.u32(NL80211_ATTR_WIPHY_FREQ, uint32_t(p.freq));
    if (p.ssid)
        b.data(NL80211_ATTR_SSID, {p.ssid, p.ssid_len});
    if (p.ie)
        b.data(NL80211_ATTR_IE, {p.ie, p.ie_len});
    b.u32(NL80211_ATTR_AUTH_TYPE, uint32_t(auth_type));
    if (p.local_state_change)
        b.flag(NL80211_ATTR_LOCAL_STATE_CHANGE);
    return b.finish();
}

namespace {
// The interface, the BSS and the elements of an association or a connect.
void put_assoc_target(nl_builder &b, int ifindex, const assoc_params &p) {
    b.u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex));
    // The fields below are optional: a null pointer or a zero frequency leaves its attribute out
    // instead of sending an empty value.
    if (p.bssid)
        b.mac(NL80211_ATTR_MAC, p.bssid);
    if (p.freq)
        b.u32(NL80211_ATTR_WIPHY_FREQ, uint32_t(p.freq));
    if (p.ssid)
        b.data(NL80211_ATTR_SSID, {p.ssid, p.ssid_len});
    if (p.wpa_ie)
        b.data(NL80211_ATTR_IE, {p.wpa_ie, p.wpa_ie_len});
}
} // namespace

// Returns null for an SSID that is too long, before a builder exists. A null SSID is accepted and
// left out.
nl_msg_ptr build_associate(int fam, int ifindex, const assoc_params &p) {
    if (p.ssid && p.ssid_len > SSID_MAX_LEN)
        return nullptr;
    nl_builder b(fam, NL80211_CMD_ASSOCIATE, 0, p.wpa_ie_len);
    put_assoc_target(b, ifindex, p);
    put_ciphers(b, p);
    // Just the required mode is announced; for other settings the message says nothing about
    // management frame protection.
    if (p.mgmt_frame_protection == mfp_mode::required)
        b.u32(NL80211_ATTR_USE_MFP, NL80211_MFP_REQUIRED);
    // Tells the kernel that user space controls the 802.1X port, which is later opened with the
    // message from build_set_supp_port().
    b.flag(NL80211_ATTR_CONTROL_PORT);
    // Naming the previous BSSID turns the request into a reassociation.
    if (p.prev_bssid)
        b.mac(NL80211_ATTR_PREV_BSSID, p.prev_bssid);
    return b.finish();
}

bool assoc_wants_privacy(const assoc_params &p) {
    // The last test relies on the numeric order of assoc_cipher: tkip and everything numbered
    // above it count as encrypted. Reordering the enumerators would change the result. Suites
    // numbered below tkip need a WEP key or the wps test to set the flag.
    return any_wep_key(p) || p.wps == 2 || int(p.pairwise_suite) >= int(assoc_cipher::tkip);
}

// Returns null when the SSID is too long or no authentication type can be derived; connect() makes
// the same checks beforehand.
nl_msg_ptr build_connect(int fam, int ifindex, const assoc_params &p) {
    if (p.ssid && p.ssid_len > SSID_MAX_LEN)
        return nullptr;
    nl_builder b(fam, NL80211_CMD_CONNECT, 0, p.wpa_ie_len);
    put_assoc_target(b, ifindex, p);
    unsigned algs = p.auth_alg & (AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY | AUTH_ALG_LEAP);
    // With more than one of them allowed the driver chooses.
    if ((algs & (algs - 1)) == 0) {
        int t = auth_type_from_algs(p.auth_alg);
        if (t < 0)
            return nullptr;
        b.u32(NL80211_ATTR_AUTH_TYPE, uint32_t(t));
    }
    if (unsigned v = p.wpa_proto & (DRV_WPA_VERSION_WPA | DRV_WPA_VERSION_RSN))
        b.u32(NL80211_ATTR_WPA_VERSIONS, v);
    put_ciphers(b, p);
    // These numbers are key management types, not ciphers. Other key management values send no
    // attribute.
    if (p.key_mgmt_suite == assoc_key_mgmt::ieee8021x)
        b.u32(NL80211_ATTR_AKM_SUITES, suite(1));
    else if (p.key_mgmt_suite == assoc_key_mgmt::psk)
        b.u32(NL80211_ATTR_AKM_SUITES, suite(2));
    put_conn_keys(b, p);
    return b.finish();
}

nl_msg_ptr build_join_ibss(int fam, int ifindex, const assoc_params &p) {
    // An IBSS is joined by name, so a missing SSID is refused too; the attribute below relies on
    // that.
    if (!p.ssid || p.ssid_len > SSID_MAX_LEN)
        return nullptr;
    nl_builder b(fam, NL80211_CMD_JOIN_IBSS, 0, p.wpa_ie_len);
    b.u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex)).data(NL80211_ATTR_SSID, {p.ssid, p.ssid_len});
    if (p.freq)
        b.u32(NL80211_ATTR_WIPHY_FREQ, uint32_t(p.freq));
    put_conn_keys(b, p);
    if (p.wpa_ie)
        b.data(NL80211_ATTR_IE, {p.wpa_ie, p.wpa_ie_len});
    return b.finish();
}

nl_msg_ptr build_leave_ibss(int fam, int ifindex) {
    return nl_builder(fam, NL80211_CMD_LEAVE_IBSS).u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex)).finish();
}

// One layout serves several commands, chosen by cmd. The reason code is sent in each case, the
// address just when there is one.
nl_msg_ptr build_mlme(int fam, uint8_t cmd, int ifindex, uint16_t reason, const uint8_t *addr,
                      bool local_state_change) {
    nl_builder b(fam, cmd);
    b.u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex)).u16(NL80211_ATTR_REASON_CODE, reason);
    if (addr)
        b.mac(NL80211_ATTR_MAC, addr);
    if (local_state_change)
        b.flag(NL80211_ATTR_LOCAL_STATE_CHANGE);
    return b.finish();
}

// Serves adding, deleting and flushing: the first two pass a BSSID and PMKID, the flush passes
// null for both. A non-null pmkid must point to 16 bytes.
nl_msg_ptr build_pmksa(int fam, uint8_t cmd, int ifindex, const uint8_t *bssid, const uint8_t *pmkid) {
    nl_builder b(fam, cmd);
    b.u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex));
    if (pmkid)
        b.data(NL80211_ATTR_PMKID, {pmkid, 16});
    if (bssid)
        b.mac(NL80211_ATTR_MAC, bssid);
    return b.finish();
}

nl_msg_ptr build_set_supp_port(int fam, int ifindex, const uint8_t *bssid, bool authorized) {
    nl80211_sta_flag_update upd{};
    // The mask names the flags to change and set gives their new values. To close the port the bit
    // stays in the mask but is cleared in set; with a zero mask the kernel would change nothing.
    upd.mask = 1u << NL80211_STA_FLAG_AUTHORIZED;
    upd.set = authorized ? upd.mask : 0;
    return nl_builder(fam, NL80211_CMD_SET_STATION)
        .u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex))
        .mac(NL80211_ATTR_MAC, bssid)
        .data(NL80211_ATTR_STA_FLAGS2, {reinterpret_cast<const uint8_t *>(&upd), sizeof(upd)})
        .finish();
}

// The lengths are fixed at 16, 16 and 8 bytes and none of the pointers is tested, so callers must
// supply complete buffers.
nl_msg_ptr build_rekey_offload(int fam, int ifindex, const uint8_t *kek, const uint8_t *kck,
                               const uint8_t *replay_ctr) {
    return nl_builder(fam, NL80211_CMD_SET_REKEY_OFFLOAD)
        .u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex))
        .nest_begin(NL80211_ATTR_REKEY_DATA)
        .data(NL80211_REKEY_DATA_KEK, {kek, 16})
        .data(NL80211_REKEY_DATA_KCK, {kck, 16})
        .data(NL80211_REKEY_DATA_REPLAY_CTR, {replay_ctr, 8})
        .nest_end()
        .finish();
}

nl_msg_ptr build_set_cqm(int fam, int ifindex, int threshold, int hysteresis) {
    return nl_builder(fam, NL80211_CMD_SET_CQM)
        .u32(NL80211_ATTR_IFINDEX, uint32_t(ifindex))
        .nest_begin(NL80211_ATTR_CQM)
        .s32(NL80211_ATTR_CQM_RSSI_THOLD, threshold)
        .u32(NL80211_ATTR_CQM_RSSI_HYST, uint32_t(hysteresis))
        .nest_end()
        .finish();
}

// ---------------------------------------------------------------------------
// Scan dump
// ---------------------------------------------------------------------------

std::optional<bytes> find_ssid_element(bytes ies) {
    byte_reader r(ies);
    // An element needs two header bytes, so a single trailing byte ends the search and both reads
    // below succeed. For 01 01 82 00 02 61 62, the first element is skipped and the two bytes 61
    // 62 are returned.
    while (r.remaining() >= 2) {
        uint8_t id = *r.u8(), len = *r.u8();
        auto body = r.bytes(len);
        // A length that runs past the end makes the rest unreadable, so the search stops there.
        if (!body)
            return std::nullopt;
        // A zero-length SSID returns an empty span, which is not the same as nullopt for a missing
        // element. The span points into ies and is valid only as long as that buffer.
        if (id == 0)
            return *body;
    }
    return std::nullopt;
}

namespace {

struct bss_top {
    std::optional<nested> bss;
};
// Being required, the nest is present after a successful parse, which is what lets read_bss()
// dereference it without a test.
constexpr std::array bss_top_rules{attr<&bss_top::bss>(NL80211_ATTR_BSS, presence::required)};

// None of these fields is required by the rules, so a missing attribute stays nullopt and does not
// reject the entry; add_entry() decides what stands in for it.
struct bss_attrs {
    std::optional<std::array<uint8_t, 6>> bssid;
    std::optional<uint32_t> freq;
    std::optional<uint64_t> tsf;
    std::optional<uint16_t> beacon_int;
    std::optional<uint16_t> caps;
    std::optional<bytes> ies;
    std::optional<int32_t> signal_mbm;
    std::optional<uint8_t> signal_unspec;
    std::optional<uint32_t> status;
    std::optional<uint32_t> seen_ms_ago;
    std::optional<bytes> beacon_ies;
};
constexpr std::array bss_rules{
    attr<&bss_attrs::bssid>(NL80211_BSS_BSSID),
    attr<&bss_attrs::freq>(NL80211_BSS_FREQUENCY),
    attr<&bss_attrs::tsf>(NL80211_BSS_TSF),
    attr<&bss_attrs::beacon_int>(NL80211_BSS_BEACON_INTERVAL),
    attr<&bss_attrs::caps>(NL80211_BSS_CAPABILITY),
    attr<&bss_attrs::ies>(NL80211_BSS_INFORMATION_ELEMENTS),
    attr<&bss_attrs::signal_mbm>(NL80211_BSS_SIGNAL_MBM),
    attr<&bss_attrs::signal_unspec>(NL80211_BSS_SIGNAL_UNSPEC),
    attr<&bss_attrs::status>(NL80211_BSS_STATUS),
    attr<&bss_attrs::seen_ms_ago>(NL80211_BSS_SEEN_MS_AGO),
    attr<&bss_attrs::beacon_ies>(NL80211_BSS_BEACON_IES),
};

bool read_bss(bytes attrs, bss_attrs &out) {
    bss_top t;
    // The order of the two parses matters: the second reads the nest that the first one found, and
    // the && skips it on failure.
    return parse_attrs(attrs, bss_top_rules, t) && parse_attrs(t.bss->data, bss_rules, out);
}

// The SSID element a result is known by: from the Probe Response
// elements, else from the Beacon's.
std::optional<bytes> result_ssid(const scan_result *r) {
    if (auto s = find_ssid_element(scan_result_ies(r)))
        return s;
    return find_ssid_element(scan_result_beacon_ies(r));
}

// The sizes are compared first because std::equal reads as many bytes from b as a holds.
bool same_ssid(bytes a, bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

struct survey_top {
    std::optional<nested> info;
};
// Unlike the BSS nest, this one is optional, so add_survey() has to test for it before use.
constexpr std::array survey_top_rules{attr<&survey_top::info>(NL80211_ATTR_SURVEY_INFO)};
struct survey_attrs {
    std::optional<uint32_t> freq;
    std::optional<int8_t> noise;
};
constexpr std::array survey_rules{
    attr<&survey_attrs::freq>(NL80211_SURVEY_INFO_FREQUENCY),
    attr<&survey_attrs::noise>(NL80211_SURVEY_INFO_NOISE),
};

} // namespace

// Frees what was not handed over. After a successful finish() the list is empty and nothing is
// freed twice.
scan_collector::~scan_collector() {
    for (scan_result *r : res_)
        std::free(r);
}

// Parses one dump entry, applies the SSID filter, fills a new result and merges it with what is
// held already. Entries that cannot be parsed, matched or allocated are dropped, and the rest of
// the scan goes on.
void scan_collector::add_entry(bytes attrs) {
    bss_attrs b;
    if (!read_bss(attrs, b))
        return;
    bytes ies = b.ies.value_or(bytes{}), beacon_ies = b.beacon_ies.value_or(bytes{});
    if (b.status && *b.status == NL80211_BSS_STATUS_ASSOCIATED) {
        debug_print(MSG_DEBUG, "nl80211: Associated on %u MHz", b.freq.value_or(0));
        if (b.bssid)
            debug_print(MSG_DEBUG, "nl80211: Associated with " MACSTR, MAC2STR(b.bssid->data()));
    }
    // With a filter, an entry without any SSID element is dropped. The Beacon elements are
    // consulted just when the Probe Response ones have none.
    if (!filter_.empty()) {
        auto s = find_ssid_element(ies);
        if (!s)
            s = find_ssid_element(beacon_ies);
        if (!s)
            return;
        bool match = false;
        for (const scan_filter_ssid &f : filter_)
            match |= f.ssid_len <= sizeof(f.ssid) && same_ssid(*s, {f.ssid, f.ssid_len});
        if (!match)
            return;
    }
    scan_result *r = scan_result_alloc(ies, beacon_ies);
    if (!r)
        return;
    if (b.bssid)
        std::memcpy(r->bssid, b.bssid->data(), 6);
    r->freq = int(b.freq.value_or(0));
    r->beacon_int = b.beacon_int.value_or(0);
    r->caps = b.caps.value_or(0);
    r->tsf = b.tsf.value_or(0);
    r->age = b.seen_ms_ago.value_or(0);
    // Noise is not part of a BSS entry, so it starts out as invalid until add_survey() supplies
    // it.
    r->flags = SCAN_NOISE_INVALID;
    if (b.signal_mbm) {
        // The kernel reports hundredths of a dBm. Integer division drops the fraction towards
        // zero, so -6550 becomes -65.
        r->level = *b.signal_mbm / 100;
        r->flags |= SCAN_QUAL_INVALID | SCAN_LEVEL_DBM;
    } else if (b.signal_unspec) {
        // This strength has no defined unit, so it is stored but marked as not being a usable
        // level.
        r->level = *b.signal_unspec;
        r->flags |= SCAN_LEVEL_INVALID;
    } else {
        r->flags |= SCAN_LEVEL_INVALID | SCAN_QUAL_INVALID;
    }
    if (b.status) {
        if (*b.status == NL80211_BSS_STATUS_AUTHENTICATED)
            r->flags |= SCAN_AUTHENTICATED;
        else if (*b.status == NL80211_BSS_STATUS_ASSOCIATED)
            r->flags |= SCAN_ASSOCIATED;
    }

    // Read from the new result, not from the message, so both sides of the comparison below are
    // found in the same way.
    auto ssid = result_ssid(r);
    // A duplicate has the same BSSID and the same SSID. One BSSID with two names is kept as two
    // results, and entries lacking an SSID element are not merged. The loop variable refers to the
    // slot itself, so a replacement keeps its place in the list.
    for (scan_result *&old : res_) {
        if (std::memcmp(old->bssid, r->bssid, 6) != 0)
            continue;
        auto old_ssid = result_ssid(old);
        if (!ssid || !old_ssid || !same_ssid(*ssid, *old_ssid))
            continue;
        debug_print(MSG_DEBUG, "nl80211: Remove duplicated scan result for " MACSTR, MAC2STR(r->bssid));
        // The earlier entry wins unless just the new one is associated. Without this exception the
        // associated mark could be lost, and connect() looks for it to find the BSS to leave.
        if ((r->flags & SCAN_ASSOCIATED) && !(old->flags & SCAN_ASSOCIATED)) {
            std::free(old);
            old = r;
        } else {
            std::free(r);
        }
        return;
    }
    // Without room the entry goes like one whose copy could not be made.
    if (!res_.push_back(r)) {
        debug_print(MSG_ERROR, "nl80211: No memory for the scan result of " MACSTR, MAC2STR(r->bssid));
        std::free(r);
    }
}

// Adds the noise of one channel to the results on that frequency, so it has no effect on entries
// added later.
void scan_collector::add_survey(bytes attrs) {
    survey_top t;
    if (!parse_attrs(attrs, survey_top_rules, t) || !t.info) {
        debug_print(MSG_DEBUG, "nl80211: Survey data missing");
        return;
    }
    survey_attrs s;
    if (!parse_attrs(t.info->data, survey_rules, s)) {
        debug_print(MSG_DEBUG, "nl80211: Failed to parse nested attributes");
        return;
    }
    if (!s.freq || !s.noise)
        return;
    for (scan_result *r : res_)
        if (r->freq == int(*s.freq) && (r->flags & SCAN_NOISE_INVALID)) {
            r->noise = *s.noise; // NOLINT(bugprone-signed-char-misuse): dBm, signed
            r->flags &= ~SCAN_NOISE_INVALID;
        }
}

// Moves the results to the caller, who must then free them. An empty scan gives a valid structure
// with num 0 and a null array; null means that memory ran out, and in that case the collector
// keeps its entries for the destructor.
scan_results *scan_collector::finish() {
    auto *out = static_cast<scan_results *>(os_zero_alloc(sizeof(scan_results)));
    if (!out)
        return nullptr;
    if (!res_.empty()) {
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
        out->res = static_cast<scan_result **>(std::calloc(res_.size(), sizeof(scan_result *)));
        if (!out->res) {
            std::free(out);
            return nullptr;
        }
        std::copy(res_.begin(), res_.end(), out->res);
        out->num = res_.size();
        // The pointers now belong to the caller, so the list has to forget them or the destructor
        // would free them as well.
        res_.clear();
    }
    return out;
}

// Gives the frequency of the BSS the station is associated with. The result is nullopt for any
// other entry, for one that cannot be parsed, and also for an associated one that carries no
// frequency.
std::optional<uint32_t> scan_entry_assoc_freq(bytes attrs) {
    bss_attrs b;
    if (!read_bss(attrs, b) || !b.status || *b.status != NL80211_BSS_STATUS_ASSOCIATED)
        return std::nullopt;
    return b.freq;
}

} // namespace nl80211
