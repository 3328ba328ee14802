// Beacon template (head and tail) with the parameters handed to the driver,
// Probe Request filtering and the Probe Response, and the elements only
// these frames carry.
#include <cerrno>

#include "ap_mgmt/mgmt_internal.h"

namespace {

constexpr uint8_t EID_TIME_ADVERTISEMENT = 69;
constexpr uint8_t EID_TIME_ZONE = 98;
// Two header octets plus a body of 17: capabilities 1, year 2, month to seconds 5, milliseconds 2,
// reserved 1, time error 5, update counter 1. The cached copy in beacon_state is filled to this
// length, so the constant and the writes in build_time_adv_element must change together.
constexpr size_t TIME_ADV_LEN = 19;

// With hide 1 the element has length 0; with hide 2 it keeps the real length but the octets are
// zero; other values give the SSID itself. There is no room check, so the caller must have len + 2
// octets free.
uint8_t *put_ssid(uint8_t *pos, const uint8_t *ssid, size_t len, int hide) {
    *pos++ = EID_SSID;
    if (hide == 1) {
        *pos++ = 0;
        return pos;
    }
    *pos++ = uint8_t(len);
    if (hide == 2)
        memset(pos, 0, len);
    else
        memcpy(pos, ssid, len);
    return pos + len;
}

// Writes three octets without a room check, unlike the builders that take a room argument. A BSS
// without iconf gets channel 0.
uint8_t *put_ds_params(ap_bss *bss, uint8_t *pos) {
    *pos++ = EID_DS_PARAMS;
    *pos++ = 1;
    *pos++ = uint8_t(bss->iconf ? bss->iconf->channel : 0);
    return pos;
}

// The element is made by the peer's get_own_ie callback and copied whole. If it is missing, empty
// or larger than room, pos comes back unchanged and the frame goes on without it.
uint8_t *put_own_wpa_ie(ap_bss *bss, uint8_t *pos, size_t room) {
    if (!bss->wpa_auth || !peers(bss).get_own_ie)
        return pos;
    size_t len = 0;
    const uint8_t *ie = peers(bss).get_own_ie(bss->wpa_auth, &len);
    if (!ie || len == 0 || len > room)
        return pos;
    memcpy(pos, ie, len);
    return pos + len;
}

// Elements that Probe Responses and the Beacon tail carry in the same order.
uint8_t *put_shared_elements(ap_bss *bss, uint8_t *pos, uint8_t *end) {
    // The room is worked out again before each step because pos moves. A builder in this file that
    // has nothing to add, or too little room, returns pos as it got it, so the next one simply
    // continues there.
    pos = build_country_element(bss, pos, size_t(end - pos));
    pos = build_erp_element(bss, pos, size_t(end - pos));
    pos = build_ext_supp_rates_element(bss, pos, size_t(end - pos));
    pos = put_own_wpa_ie(bss, pos, size_t(end - pos));
    pos = build_ht_capabilities_element(bss, pos, size_t(end - pos));
    pos = build_ht_operation_element(bss, pos, size_t(end - pos));
    pos = build_ext_capab_element(bss, pos, size_t(end - pos));
    return build_time_adv_element(bss, pos, size_t(end - pos));
}

// Feeds both the ERP element and cts_protect in the driver parameters, so what is announced on the
// air and what the driver is told follow from the same test.
bool erp_use_protection(ap_iface *iface) {
    hw_select *hw = iface ? iface->hw : nullptr;
    return hw && (hw->num_sta_non_erp > 0 || hw->olbc);
}

// WEP keys or WPA are enough by themselves, but 802.1X counts only when it also has a default or
// unicast WEP key length, that is, when it hands out keys.
bool bss_privacy(const ap_bss_config *c) {
    return c->wep.keys_set || c->wpa || (c->ieee8021x && (c->default_wep_key_len || c->wep_key_len_unicast));
}

// A zero length is the wildcard and matches any BSS. handle_probe_req drops wildcard requests for
// hidden networks before it gets here.
bool ssid_matches(const ap_bss_config *c, const uint8_t *ssid, size_t len) {
    return len == 0 || (len == c->ssid_len && memcmp(ssid, c->ssid, len) == 0);
}

// The header (from this BSS to da) and the fixed fields that Beacons and
// Probe Responses share: timestamp (zero: the driver fills it), beacon
// interval and capability information. Returns the octets written, 0 when
// they do not fit.
constexpr size_t BEACON_FIXED_LEN = IEEE80211_HDRLEN + 8 + 2 + 2;

// The literal offsets assume a 24-octet header: the timestamp sits at 24, the interval at 32 and
// the capability at 34, ending at 36, which is BEACON_FIXED_LEN. Elements start right after that,
// so the return value doubles as their offset.
size_t put_beacon_fixed(ap_bss *bss, std::span<uint8_t> out, uint8_t subtype, const uint8_t *da, uint16_t capab) {
    if (out.size() < BEACON_FIXED_LEN)
        return 0;
    uint8_t *p = out.data();
    put_le16(p, fc_build(FC_TYPE_MGMT, subtype));
    put_le16(p + 2, 0); // duration
    memcpy(p + 4, da, 6);
    memcpy(p + 10, bss->own_addr, 6);
    memcpy(p + 16, bss->own_addr, 6);
    put_le16(p + 22, 0);  // sequence control, set by the driver
    memset(p + 24, 0, 8); // timestamp
    put_le16(p + 32, uint16_t(bss->iconf->beacon_int));
    put_le16(p + 34, capab);
    return BEACON_FIXED_LEN;
}

// Probe Response for sa; length written or 0.
size_t build_probe_resp(ap_bss *bss, const uint8_t *da, uint8_t *buf, size_t size) {
    ap_bss_config *conf = bss->conf;
    // da is the station that sent the request, so its entry, if there is one, takes part in the
    // capability field. The Beacon passes no station, as it addresses everyone.
    const size_t fixed =
        put_beacon_fixed(bss, {buf, size}, STYPE_PROBE_RESP, da, own_capability_info(bss, station_find(bss, da), true));
    if (!fixed)
        return 0;
    uint8_t *pos = buf + fixed, *end = buf + size;
    // The real SSID is sent even on a hidden network (hide is 0), because handle_probe_req lets
    // through only requests that named it in that case.
    pos = put_ssid(pos, reinterpret_cast<const uint8_t *>(conf->ssid), conf->ssid_len, 0);
    pos = build_supp_rates_element(bss, pos, size_t(end - pos));
    pos = put_ds_params(bss, pos);
    pos = put_shared_elements(bss, pos, end);
    pos = build_time_zone_element(bss, pos, size_t(end - pos));
    pos = build_wmm_param_element(bss, pos, size_t(end - pos));
    return size_t(pos - buf);
}

// Joins a, b and the WPS data into a new buffer that the caller must release. A null result has
// two meanings: nothing to add, or out of memory, and only the second sets fail. Since fail is
// never cleared here, one flag can collect the outcome of several calls.
wpabuf *extra_buf(std::span<const uint8_t> a, std::span<const uint8_t> b, const wpabuf *wps, bool *fail) {
    size_t len = a.size() + b.size() + (wps ? wpabuf_len(wps) : 0);
    if (len == 0)
        return nullptr;
    wpabuf *buf = wpabuf_new(len);
    if (!buf) {
        *fail = true;
        return nullptr;
    }
    wpabuf_put_span(buf, a);
    wpabuf_put_span(buf, b);
    if (wps)
        wpabuf_put_span(buf, wpabuf_span(wps));
    return buf;
}

} // namespace

// ---------------------------------------------------------------------------
// Element builders
// ---------------------------------------------------------------------------

uint8_t *build_country_element(ap_bss *bss, uint8_t *pos, size_t room) {
    ap_config *iconf = bss->iconf;
    hw_select *hw = bss->iface ? bss->iface->hw : nullptr;
    // Six octets are the smallest complete element: two of header, three of country code and one
    // pad when no triplet follows.
    if (!iconf || !iconf->ieee80211d || !hw || !hw->current_mode || room < 6)
        return pos;
    uint8_t *start = pos, *end = pos + room;
    *pos++ = EID_COUNTRY;
    pos++; // length below
    memcpy(pos, iconf->country_code, 3);
    pos += 3;
    const hw_mode *mode = hw->current_mode;
    // Neighbouring channel numbers differ by 4 in the 5 GHz band (36, 40, 44) and by 1 otherwise;
    // this decides what counts as an unbroken run.
    int step = mode->mode == hw_mode_type::ieee80211a ? 4 : 1;
    uint8_t *triplet = nullptr;
    int prev = 0;
    // Runs of channels with equal power fold into one triplet of first channel, count and power.
    // Channels 36, 40, 44 and 48 at one power become {36, 4, power}; a different power on 44 would
    // start a second triplet there.
    for (int i = 0; i < mode->num_channels; i++) {
        const hw_channel &ch = mode->channels[i];
        // prev is left alone, so a disabled channel breaks the run: with 40 disabled, 44 is not 36
        // + 4 and opens a new triplet.
        if (ch.flag & CHAN_DISABLED)
            continue;
        if (triplet && ch.chan == prev + step && ch.max_tx_power == triplet[2]) {
            triplet[1]++;
            prev = ch.chan;
            continue;
        }
        // Keep one octet for the pad, and the element within 255 octets.
        size_t body = size_t(pos - start - 2) + 3;
        // Four octets are a triplet and a possible pad. The body grows as 3 + 3 per triplet: 83
        // triplets make 252, while an 84th would make 255, padded to 256, which the length octet
        // cannot hold.
        if (end - pos < 4 || body + (body & 1) > 255)
            break;
        triplet = pos;
        pos[0] = uint8_t(ch.chan);
        pos[1] = 1;
        pos[2] = ch.max_tx_power;
        pos += 3;
        prev = ch.chan;
    }
    // The body must have an even length. One triplet gives 3 + 3 = 6 and needs no pad; two give 9
    // and are padded to 10.
    if ((pos - start - 2) & 1)
        *pos++ = 0;
    // The length can be set only now, when the triplets and the pad are known; the two header
    // octets are not counted.
    start[1] = uint8_t(pos - start - 2);
    return pos;
}

uint8_t *build_erp_element(ap_bss *bss, uint8_t *pos, size_t room) {
    ap_iface *iface = bss->iface;
    if (!hw_is_g(iface) || room < 3)
        return pos;
    hw_select *hw = iface->hw;
    uint8_t v = 0;
    if (hw->num_sta_non_erp > 0)
        v |= 0x01;
    // A non-ERP station sets this bit too, since erp_use_protection tests the same count. The
    // value 0x02 without 0x01 therefore means that olbc alone asked for protection.
    if (erp_use_protection(iface))
        v |= 0x02;
    if (hw->num_sta_no_short_preamble > 0 || !bss->iconf->preamble)
        v |= 0x04;
    *pos++ = EID_ERP_INFO;
    *pos++ = 1;
    *pos++ = v;
    return pos;
}

uint8_t *build_ext_capab_element(ap_bss *bss, uint8_t *pos, size_t room) {
    ap_bss_config *c = bss->conf;
    if (!c || !(c->tdls & (TDLS_PROHIBIT | TDLS_PROHIBIT_CHAN_SWITCH)) || room < 7)
        return pos;
    *pos++ = EID_EXT_CAPAB;
    *pos++ = 5;
    // All five octets start at zero, so the code below only sets bits. A capability's number is 8
    // times the octet index plus the bit: pos[3] 0x08 is bit 27, pos[4] 0x40 is bit 38 and 0x80 is
    // bit 39.
    memset(pos, 0, 5);
    if (c->time_advertisement == 2)
        pos[3] |= 0x08; // UTC TSF offset
    if (c->tdls & TDLS_PROHIBIT)
        pos[4] |= 0x40;
    if (c->tdls & TDLS_PROHIBIT_CHAN_SWITCH)
        pos[4] |= 0x80;
    return pos + 5;
}

uint8_t *build_time_adv_element(ap_bss *bss, uint8_t *pos, size_t room) {
    ap_bss_config *c = bss->conf;
    if (!c || c->time_advertisement != 2 || room < TIME_ADV_LEN || !bss->beacon)
        return pos;
    beacon_state *b = bss->beacon;
    // The element is built once and kept in beacon_state. While time_adv_built is set, Beacons,
    // Probe Responses and the driver's extra IEs copy the same octets and so agree on time and
    // counter. The counter advances on a rebuild, not on each frame.
    if (!b->time_adv_built) {
        os_time now;
        os_tm tm{};
        os_now(&now);
        // The flag is still clear here, so a failed conversion leaves the element out of this
        // frame and the next call tries again.
        if (os_to_utc(now.sec, &tm) < 0)
            return pos;
        uint8_t *p = b->time_adv;
        *p++ = EID_TIME_ADVERTISEMENT;
        *p++ = TIME_ADV_LEN - 2;
        *p++ = 2; // timing capabilities: UTC
        put_le16(p, uint16_t(tm.year));
        p += 2;
        *p++ = uint8_t(tm.month);
        *p++ = uint8_t(tm.day);
        *p++ = uint8_t(tm.hour);
        *p++ = uint8_t(tm.min);
        *p++ = uint8_t(tm.sec);
        put_le16(p, 0); // milliseconds
        p += 2;
        *p++ = 0; // reserved
        memset(p, 0, 5); // time error
        p += 5;
        *p++ = b->time_update_counter++;
        b->time_adv_built = true;
    }
    memcpy(pos, b->time_adv, TIME_ADV_LEN);
    return pos + TIME_ADV_LEN;
}

uint8_t *build_time_zone_element(ap_bss *bss, uint8_t *pos, size_t room) {
    ap_bss_config *c = bss->conf;
    if (!c || c->time_advertisement != 2 || !c->time_zone)
        return pos;
    size_t len = strlen(c->time_zone);
    // A zone that does not fit is left out rather than cut short, as a truncated string would
    // describe a different zone.
    if (len > 255 || room < len + 2)
        return pos;
    *pos++ = EID_TIME_ZONE;
    *pos++ = uint8_t(len);
    memcpy(pos, c->time_zone, len);
    return pos + len;
}

uint8_t *build_supp_rates_element(ap_bss *bss, uint8_t *pos, size_t room) {
    hw_select *hw = bss->iface ? bss->iface->hw : nullptr;
    if (!hw || !hw->rates || hw->num_rates == 0)
        return pos;
    // The HT selector takes one of the eight places here only if the rates leave one free;
    // otherwise build_ext_supp_rates_element carries it. The two conditions, < 8 and >= 8, must
    // stay complementary so that it appears exactly once.
    bool selector = bss->iconf && bss->iconf->ieee80211n && bss->iconf->require_ht && hw->num_rates < 8;
    int n = hw->num_rates < 8 ? hw->num_rates : 8;
    if (room < 2 + size_t(n) + (selector ? 1 : 0))
        return pos;
    *pos++ = EID_SUPP_RATES;
    *pos++ = uint8_t(n + (selector ? 1 : 0));
    // Rates on the air count in 500 kb/s, hence the division by 5, and the top bit marks a basic
    // rate. An entry of 110 gives 22 (0x16), or 0x96 when basic.
    for (int i = 0; i < n; i++)
        *pos++ = uint8_t(hw->rates[i].rate / 5 | ((hw->rates[i].flags & RATE_BASIC) ? 0x80 : 0));
    if (selector)
        *pos++ = 0xff; // BSS membership selector: HT PHY
    return pos;
}

uint8_t *build_ext_supp_rates_element(ap_bss *bss, uint8_t *pos, size_t room) {
    hw_select *hw = bss->iface ? bss->iface->hw : nullptr;
    if (!hw || !hw->rates)
        return pos;
    // With exactly eight rates the selector opens this element, since
    // Supported Rates holds at most eight octets.
    bool selector = bss->iconf && bss->iconf->ieee80211n && bss->iconf->require_ht && hw->num_rates >= 8;
    // Carries on where Supported Rates stopped. Twelve rates leave four here, plus one octet for
    // the selector; eight rates or fewer without a selector give no element.
    int n = hw->num_rates > 8 ? hw->num_rates - 8 : 0;
    if (n == 0 && !selector)
        return pos;
    if (room < 2 + size_t(n) + (selector ? 1 : 0))
        return pos;
    *pos++ = EID_EXT_SUPP_RATES;
    *pos++ = uint8_t(n + (selector ? 1 : 0));
    for (int i = 8; i < hw->num_rates; i++)
        *pos++ = uint8_t(hw->rates[i].rate / 5 | ((hw->rates[i].flags & RATE_BASIC) ? 0x80 : 0));
    if (selector)
        *pos++ = 0xff;
    return pos;
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

int beacon_init(ap_bss *bss) {
    // Repeated calls keep the existing state, which matters because register_probe_req_cb may have
    // created it, with hooks already in it.
    if (bss->beacon)
        return 0;
    // Zeroed memory is a valid start: no hooks (realloc accepts the null array), no WPS data, a
    // counter of 0 and no cached time element.
    bss->beacon = static_cast<beacon_state *>(calloc(1, sizeof(beacon_state)));
    return bss->beacon ? 0 : -1;
}

void beacon_deinit(ap_bss *bss) {
    if (!bss || !bss->beacon)
        return;
    free(bss->beacon->probe_hooks);
    wpabuf_release(bss->beacon->wps_beacon_ie);
    wpabuf_release(bss->beacon->wps_probe_resp_ie);
    free(bss->beacon);
    // Clearing the pointer makes a second call harmless and turns later update_beacon calls into
    // no-ops.
    bss->beacon = nullptr;
}

int register_probe_req_cb(ap_bss *bss, probe_req_cb cb, void *ctx) {
    if (beacon_init(bss) < 0)
        return -1;
    beacon_state *b = bss->beacon;
    // The result goes to a separate pointer so that the old array survives a failed realloc. On
    // success the array may have moved, so pointers to its entries must not be kept across a
    // registration.
    auto *n = static_cast<probe_req_hook *>(realloc(b->probe_hooks, (b->num_probe_hooks + 1) * sizeof(probe_req_hook)));
    if (!n)
        return -1;
    b->probe_hooks = n;
    b->probe_hooks[b->num_probe_hooks++] = {cb, ctx};
    return 0;
}

// ---------------------------------------------------------------------------
// Beacon
// ---------------------------------------------------------------------------

void update_beacon(ap_bss *bss) {
    // No beacon state: not set up yet, or already torn down.
    if (!bss || !bss->conf || !bss->iconf || !bss->beacon)
        return;
    ap_bss_config *conf = bss->conf;
    ap_config *iconf = bss->iconf;
    ap_iface *iface = bss->iface;
    beacon_state *bs = bss->beacon;
    bs->beacon_set_done = true;

    malloc_ptr<uint8_t> head(static_cast<uint8_t *>(malloc(BEACON_HEAD_SIZE)));
    malloc_ptr<uint8_t> tail(static_cast<uint8_t *>(malloc(BEACON_TAIL_SIZE)));
    if (!head || !tail) {
        debug_print(MSG_ERROR, "Failed to set beacon data");
        return;
    }
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint8_t *hend = head.get() + BEACON_HEAD_SIZE;
    uint8_t *pos = head.get() + put_beacon_fixed(bss, {head.get(), BEACON_HEAD_SIZE}, STYPE_BEACON, broadcast,
                                                 own_capability_info(bss, nullptr, false));
    pos = put_ssid(pos, reinterpret_cast<const uint8_t *>(conf->ssid), conf->ssid_len, conf->ignore_broadcast_ssid);
    pos = build_supp_rates_element(bss, pos, size_t(hend - pos));
    pos = put_ds_params(bss, pos);
    // The head stops after the DS parameters because the TIM, which changes from Beacon to Beacon,
    // belongs between head and tail.
    size_t head_len = size_t(pos - head.get());

    uint8_t *tpos = tail.get(), *tend = tail.get() + BEACON_TAIL_SIZE;
    tpos = put_shared_elements(bss, tpos, tend);
    tpos = build_wmm_param_element(bss, tpos, size_t(tend - tpos));
    size_t tail_len = size_t(tpos - tail.get());

    // Extra IEs for drivers that build Probe and Association Responses.
    uint8_t scratch[TIME_ADV_LEN + 2 + 255 + 7];
    // The three elements are written back to back, and scratch holds all of them at full size: 19
    // + 257 + 7 = 283 octets.
    uint8_t *sp = scratch, *send = scratch + sizeof(scratch);
    uint8_t *ta_end = build_time_adv_element(bss, sp, size_t(send - sp));
    uint8_t *tz_end = build_time_zone_element(bss, ta_end, size_t(send - ta_end));
    uint8_t *ext_end = build_ext_capab_element(bss, tz_end, size_t(send - tz_end));
    std::span<const uint8_t> time_adv{sp, size_t(ta_end - sp)};
    // Overlaps time_adv on purpose: it starts at the same place and runs on through the zone. With
    // a 20-character zone, time_adv is 19 octets, this span 41, and ext_capab starts at offset 41.
    // An absent element yields an empty span.
    std::span<const uint8_t> time_adv_tz{sp, size_t(tz_end - sp)};
    std::span<const uint8_t> ext_capab{tz_end, size_t(ext_end - tz_end)};
    bool fail = false;
    wpabuf *beacon_ies = extra_buf(time_adv, ext_capab, bs->wps_beacon_ie, &fail);
    wpabuf *proberesp_ies = extra_buf(time_adv_tz, ext_capab, bs->wps_probe_resp_ie, &fail);
    wpabuf *assocresp_ies = extra_buf(ext_capab, {}, nullptr, &fail);
    // If one allocation failed, all three sets are dropped and the Beacon is still configured
    // without them. The pointers must become null, because they are stored in p and released again
    // at the end.
    if (fail) {
        wpabuf_release(beacon_ies);
        wpabuf_release(proberesp_ies);
        wpabuf_release(assocresp_ies);
        beacon_ies = proberesp_ies = assocresp_ies = nullptr;
    }

    hw_select *hw = iface ? iface->hw : nullptr;
    beacon_params p{};
    p.head = head.get();
    p.head_len = head_len;
    p.tail = tail.get();
    p.tail_len = tail_len;
    p.dtim_period = conf->dtim_period;
    p.beacon_int = iconf->beacon_int;
    // The driver gets the real SSID even when the head hides it; hide_ssid tells it which form of
    // hiding is in use.
    p.ssid = reinterpret_cast<const uint8_t *>(conf->ssid);
    p.ssid_len = conf->ssid_len;
    p.hide_ssid = conf->ignore_broadcast_ssid == 1   ? hide_ssid_mode::zero_len
                  : conf->ignore_broadcast_ssid == 2 ? hide_ssid_mode::zero_contents
                                                     : hide_ssid_mode::no;
    // The RSN ciphers take precedence; the WPA ones are used when no RSN pairwise cipher is set.
    p.pairwise_ciphers = unsigned(conf->rsn_pairwise ? conf->rsn_pairwise : conf->wpa_pairwise);
    p.group_cipher = unsigned(conf->group_cipher);
    p.key_mgmt_suites = unsigned(conf->wpa_key_mgmt);
    p.auth_algs = unsigned(conf->auth_algs);
    p.wpa_version = unsigned(conf->wpa);
    p.privacy = bss_privacy(conf) ? 1 : 0;
    p.beacon_ies = beacon_ies;
    p.proberesp_ies = proberesp_ies;
    p.assocresp_ies = assocresp_ies;
    p.isolate = conf->ap_isolate;
    p.cts_protect = hw_is_g(iface) && erp_use_protection(iface) ? 1 : 0;
    p.preamble = (!hw || hw->num_sta_no_short_preamble == 0) && iconf->preamble ? 1 : 0;
    // -1 marks the setting as not applicable outside 802.11g, and ht_opmode uses it the same way
    // without HT. In 802.11g a single station lacking short slot support turns it off for all.
    p.short_slot_time = hw_is_g(iface) ? (hw->num_sta_no_short_slot_time == 0 ? 1 : 0) : -1;
    p.ht_opmode = bss_ht_enabled(bss) && hw ? int(hw->ht_op_mode) : -1;

    // The buffers behind p are freed when this function ends, so its pointers are valid only
    // during this call.
    if (bss->driver && bss->driver->set_beacon && bss->driver->set_beacon(bss->drv_priv, &p) != 0)
        debug_print(MSG_ERROR, "Failed to set beacon parameters");
    wpabuf_release(beacon_ies);
    wpabuf_release(proberesp_ies);
    wpabuf_release(assocresp_ies);
}

// Station counts in hw belong to the whole interface, so a change there can alter the Beacon of
// each of its BSSes. Empty slots are skipped.
void update_beacons(ap_iface *iface) {
    for (size_t i = 0; iface && i < iface->num_bss; i++)
        if (iface->bss[i])
            update_beacon(iface->bss[i]);
}

// ---------------------------------------------------------------------------
// Probe Request
// ---------------------------------------------------------------------------

void handle_probe_req(ap_bss *bss, std::span<const uint8_t> frame) {
    mgmt_view v;
    if (!mgmt_parse(frame, &v))
        return;
    // Hooks run before the other checks, so they see requests even when send_probe_response is off
    // or the SSID is foreign. They run in order of registration, and the first to return a
    // positive value consumes the frame.
    if (bss->beacon)
        for (size_t i = 0; i < bss->beacon->num_probe_hooks; i++) {
            const probe_req_hook &h = bss->beacon->probe_hooks[i];
            if (h.cb(h.ctx, v.sa, v.da, v.bssid, v.ies) > 0)
                return;
        }
    if (!bss->iconf->send_probe_response)
        return;
    elem_set elems;
    if (parse_elements(v.ies.data(), v.ies.size(), &elems, 0) == PARSE_FAILED) {
        debug_print(MSG_DEBUG, "Could not parse ProbeReq from " MACSTR, MAC2STR(v.sa));
        return;
    }
    if (!elems.ssid || !elems.supp_rates) {
        debug_print(MSG_DEBUG, "STA " MACSTR " sent probe request without SSID or supported rates element",
                    MAC2STR(v.sa));
        return;
    }
    ap_bss_config *conf = bss->conf;
    // Both hiding modes ignore the wildcard, so a hidden network answers only a request that names
    // it.
    if (conf->ignore_broadcast_ssid && elems.ssid_len == 0) {
        debug_print(MSG_MSGDUMP, "Probe Request from " MACSTR " for broadcast SSID ignored", MAC2STR(v.sa));
        return;
    }
    if (!ssid_matches(conf, elems.ssid, elems.ssid_len)) {
        // Broadcast requests for other networks are routine and go unlogged; one sent to a
        // specific address is worth a message.
        if (!is_multicast_ether_addr(v.da))
            debug_print(MSG_MSGDUMP, "Probe Request from " MACSTR " for foreign SSID '%s' (DA " MACSTR ")",
                        MAC2STR(v.sa), ssid_text(elems.ssid, elems.ssid_len).text, MAC2STR(v.da));
        return;
    }
    uint8_t buf[PROBE_RESP_SIZE];
    size_t len = build_probe_resp(bss, v.sa, buf, sizeof(buf));
    if (ap_drv_send_mlme(bss, {buf, len}) < 0)
        debug_print(MSG_DEBUG, "handle_probe_req: send: %s", strerror(errno));
    debug_print(MSG_EXCESSIVE, "STA " MACSTR " sent probe request for %s SSID", MAC2STR(v.sa),
                elems.ssid_len == 0 ? "broadcast" : "our");
}
