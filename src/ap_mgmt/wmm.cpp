// WMM: the Parameter element we advertise, the check of a station's WMM
// element, and ADDTS admission with a computed medium time.
#include <cerrno>

#include "ap_mgmt/mgmt_internal.h"

// Turns WMM settings and requests into frame bytes and admission decisions. An ADDTS request
// passes through handle_wmm_action in a fixed order: frame length, sender lookup, element parsing,
// TSPEC decoding, evaluation, then a reply built on a copy of the request's element. A frame that
// fails a step before evaluation is dropped with a log line and no reply, whereas a refused TSPEC
// is still answered, with a non-zero status. The decision rests on the element's fields alone, and
// no grant is stored here. The element writer and the element check do not take part in that path.
void handle_wmm_action(ap_bss *bss, const mgmt_view &v);

namespace {

// Length octet of the element, so without ID and length: 8 fixed octets from the OUI to the
// reserved one, then 4 octets for each of four access categories, 8 + 16 = 24.
constexpr size_t WMM_PARAM_LEN = 24;
constexpr size_t TSPEC_ELEM_LEN = 63; // ID, length 61, body
constexpr size_t WMM_ACTION_FIXED = 4; // category, action, dialog token, status
constexpr uint8_t WMM_ACTION_ADDTS_REQ = 0;
constexpr uint8_t WMM_ACTION_ADDTS_RESP = 1;
constexpr uint8_t WMM_ADDTS_STATUS_ACCEPTED = 0;
constexpr uint8_t WMM_ADDTS_STATUS_INVALID_PARAMETERS = 1;

// The fields of a WMM TSPEC element (ID, length, OUI, type, subtype,
// version, then the body) that admission reads.
struct tspec_view {
    std::span<const uint8_t, 3> ts_info;
    uint16_t nominal_msdu_size;
    uint32_t mean_data_rate;
    uint32_t min_phy_rate;
    uint16_t surplus_bw;
};
// Counted from the element ID: parse_tspec's reads and skips add up to 8+3+2+26+4+12+4+2 = 61,
// which leaves exactly the two octets of the medium time in a 63-octet element.
constexpr size_t TSPEC_MEDIUM_TIME_OFF = 61;

// Takes the element with its ID and length octets. The result's ts_info points into elem, so the
// frame must outlive the view; the other fields are copies.
std::optional<tspec_view> parse_tspec(std::span<const uint8_t> elem) {
    if (elem.size() != TSPEC_ELEM_LEN)
        return std::nullopt;
    byte_reader r(elem);
    r.skip(8); // header, OUI, type, subtype, version
    auto ts_info = r.bytes(3);
    auto nominal = r.le16();
    r.skip(26); // maximum MSDU size, service intervals, inactivity, suspension, start, minimum rate
    auto mean = r.le32();
    r.skip(12); // peak data rate, burst size, delay bound
    auto min_phy = r.le32();
    auto surplus = r.le16();
    // The reads are tested together at the end, since a reader that ran short yields empty
    // optionals that must not be dereferenced below.
    if (!ts_info || !nominal || !mean || !min_phy || !surplus)
        return std::nullopt;
    return tspec_view{ts_info->first<3>(), *nominal, *mean, *min_phy, *surplus};
}

// Returns the ADDTS status and, when accepted, the medium time to grant.
uint8_t evaluate_tspec(const tspec_view &t, uint16_t *medium_time) {
    const uint8_t b0 = t.ts_info[0], b1 = t.ts_info[1];
    debug_print(MSG_DEBUG, "WMM: TS Info: UP=%d PSB=%d Direction=%d TID=%d", (b1 >> 3) & 7, (b1 >> 2) & 1,
                (b0 >> 5) & 3, (b0 >> 1) & 0xf);
    const uint16_t nominal = t.nominal_msdu_size;
    const uint32_t mean_rate = t.mean_data_rate, min_phy = t.min_phy_rate;
    const uint16_t surplus = t.surplus_bw;
    debug_print(MSG_DEBUG, "WMM: Nominal MSDU Size: %d%s", nominal & 0x7fff, (nominal & 0x8000) ? " (fixed)" : "");
    debug_print(MSG_DEBUG, "WMM: Mean Data Rate: %u bps", mean_rate);
    debug_print(MSG_DEBUG, "WMM: Minimum PHY Rate: %u bps", min_phy);
    // Surplus is fixed point with 13 fraction bits, so 0x2000 is 1.0 and 0x3000 prints as 1.5000.
    debug_print(MSG_DEBUG, "WMM: Surplus Bandwidth Allowance: %u.%04u", unsigned(surplus >> 13),
                unsigned(10000 * (surplus & 0x1fff) / 0x2000));
    // Must come before the packet estimate, which divides by this value.
    if (nominal == 0) {
        debug_print(MSG_DEBUG, "WMM: Invalid Nominal MSDU Size (0)");
        return WMM_ADDTS_STATUS_INVALID_PARAMETERS;
    }
    uint32_t pps = ((mean_rate / 8) + nominal - 1) / nominal;
    debug_print(MSG_DEBUG, "WMM: Packets-per-second estimate for TSPEC: %d", int(pps));
    // The duration divides by whole Mbps, so a rate below 1000000 would become a division by zero.
    if (min_phy < 1000000) {
        debug_print(MSG_DEBUG, "WMM: Too small Minimum PHY Rate");
        return WMM_ADDTS_STATUS_INVALID_PARAMETERS;
    }
    // Bits divided by Mbps gives microseconds, plus a flat 50 us per packet: 1500 * 8 / 6 + 50 =
    // 2050. The PHY rate is truncated to whole Mbps first, so 5500000 counts as 5.
    uint32_t duration = (uint32_t(nominal & 0x7fff) * 8) / (min_phy / 1000000) + 50;
    if (surplus <= 0x2000) {
        debug_print(MSG_DEBUG, "WMM: Surplus Bandwidth Allowance not greater than unity");
        return WMM_ADDTS_STATUS_INVALID_PARAMETERS;
    }
    // 64 bits: the product overflows 32 bits for large requests.
    uint64_t medium = uint64_t(surplus) * pps * duration / 0x2000;
    debug_print(MSG_DEBUG, "WMM: Estimated medium time: %llu", static_cast<unsigned long long>(medium));
    // The field holds units of 32 us in 16 bits; a larger grant is no grant.
    if (medium / 32 > 0xffff) {
        debug_print(MSG_DEBUG, "WMM: Medium time does not fit in its field");
        return WMM_ADDTS_STATUS_INVALID_PARAMETERS;
    }
    *medium_time = uint16_t(medium / 32);
    return WMM_ADDTS_STATUS_ACCEPTED;
}

} // namespace

// Returns the position after the element, or pos unchanged when WMM is off, configuration is
// absent or room is under 26 octets, so a caller can chain builders without a separate error path.
uint8_t *build_wmm_param_element(ap_bss *bss, uint8_t *pos, size_t room) {
    ap_bss_config *conf = bss->conf;
    if (!conf || conf->wmm_enabled <= 0 || room < 2 + WMM_PARAM_LEN || !bss->iconf)
        return pos;
    // Without beacon data the count is 0. Only its low four bits are sent, so it wraps after 15.
    uint8_t count = bss->beacon ? bss->beacon->wmm_param_count : 0;
    uint8_t *p = pos;
    *p++ = EID_VENDOR_SPECIFIC;
    *p++ = WMM_PARAM_LEN;
    *p++ = 0x00;
    *p++ = 0x50;
    *p++ = 0xf2;
    *p++ = WMM_OUI_TYPE;
    *p++ = WMM_OUI_SUBTYPE_PARAMETER;
    *p++ = 1; // version
    *p++ = uint8_t((count & 0x0f) | (conf->uapsd_advertisement_enabled ? 0x80 : 0));
    *p++ = 0; // reserved
    for (int ac = 0; ac < AP_NUM_WMM_AC; ac++) {
        // The loop index goes out as the access category number in bits 5 and 6, so the table must
        // be in that order. Index 2 with aifs 2 and no acm gives 0x42; cwmin 3 and cwmax 4 give
        // 0x43.
        const wmm_ac_param &a = bss->iconf->wmm_ac_params[ac];
        *p++ = uint8_t((a.aifs & 0x0f) | (a.acm ? 0x10 : 0) | (ac << 5));
        *p++ = uint8_t(((a.cwmax & 0x0f) << 4) | (a.cwmin & 0x0f));
        put_le16(p, uint16_t(a.txop_limit));
        p += 2;
    }
    return p;
}

// elem starts at the OUI, after ID and length, which is why subtype and version sit at 4 and 5.
// Only those two decide the result; OUI and type are just logged, so matching them is left to the
// caller.
int wmm_element_valid(ap_bss *bss, const uint8_t *elem, size_t len) {
    (void)bss;
    debug_hexdump(MSG_MSGDUMP, "WMM IE", {elem, len});
    if (len < 7) {
        debug_print(MSG_DEBUG, "Too short WMM IE (len=%lu)", static_cast<unsigned long>(len));
        return -1;
    }
    debug_print(MSG_DEBUG,
                "Validating WMM IE: OUI %02x:%02x:%02x  OUI type %d  OUI sub-type %d  version %d  QoS info 0x%x",
                elem[0], elem[1], elem[2], elem[3], elem[4], elem[5], elem[6]);
    if (elem[4] != WMM_OUI_SUBTYPE_INFORMATION || elem[5] != 1) {
        debug_print(MSG_DEBUG, "Unsupported WMM IE Subtype/Version");
        return -1;
    }
    return 0;
}

void handle_wmm_action(ap_bss *bss, const mgmt_view &v) {
    // Category, action code, dialog token and status must all be there.
    if (v.action.size() < WMM_ACTION_FIXED) {
        debug_print(MSG_DEBUG, "WMM: too short Action frame (len=%lu)", static_cast<unsigned long>(v.raw.size()));
        return;
    }
    sta_entry *sta = station_find(bss, v.sa);
    // Both flags must be set; testing for a non-zero mask would let through a station with just
    // one of them.
    if (!sta || (sta->flags & (STA_ASSOC | STA_WMM)) != (STA_ASSOC | STA_WMM)) {
        corvane_logger(bss, v.sa, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "wmm action received is not from associated wmm station");
        return;
    }
    std::span<const uint8_t> body = v.action.subspan(WMM_ACTION_FIXED);
    elem_set elems;
    if (parse_elements(body.data(), body.size(), &elems, 1) == PARSE_FAILED) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "corvane_wmm_action - could not parse wmm action");
        return;
    }
    // The parsed length leaves out ID and length, hence 61 here against 63 for the whole element.
    // This test precedes the action code, so other WMM actions without a TSPEC are logged as
    // missing one.
    if (!elems.wmm_tspec || elems.wmm_tspec_len != TSPEC_ELEM_LEN - 2) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "corvane_wmm_action - missing or wrong length tspec");
        return;
    }
    uint8_t action = v.action[1], token = v.action[2];
    if (action != WMM_ACTION_ADDTS_REQ) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "corvane_wmm_action - unknown action code %d", action);
        return;
    }
    const std::span<const uint8_t> elem = elem_whole(elems.wmm_tspec, elems.wmm_tspec_len);
    const auto ts = parse_tspec(elem);
    if (!ts) {
        debug_print(MSG_DEBUG, "WMM: TSPEC overflow in ADDTS Request");
        return;
    }
    debug_print(MSG_DEBUG, "WMM: ADDTS Request (Dialog Token %d) for TSPEC from " MACSTR, token, MAC2STR(sta->addr));
    // The response carries the request's TSPEC with the medium time granted.
    uint8_t tspec[TSPEC_ELEM_LEN];
    // The fixed-size copy relies on parse_tspec having succeeded, which proves elem holds exactly
    // 63 octets.
    memcpy(tspec, elem.data(), TSPEC_ELEM_LEN);
    uint16_t medium_time = 0;
    // On refusal the copy keeps the medium time octets the station sent, and the status tells it
    // that nothing was granted.
    const uint8_t status = evaluate_tspec(*ts, &medium_time);
    if (status == WMM_ADDTS_STATUS_ACCEPTED)
        put_le16(tspec + TSPEC_MEDIUM_TIME_OFF, medium_time);
    debug_print(MSG_DEBUG, "WMM: ADDTS processing result: %d", status);
    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "action response - reason %d", status);

    wpabuf_ptr b(wpabuf_new(IEEE80211_HDRLEN + WMM_ACTION_FIXED + TSPEC_ELEM_LEN));
    if (!b)
        return;
    mgmt_put_header(bss, b.get(), 0xd0, sta->addr, nullptr);
    wpabuf_put_u8(b.get(), ACTION_WMM);
    wpabuf_put_u8(b.get(), WMM_ACTION_ADDTS_RESP);
    wpabuf_put_u8(b.get(), token);
    wpabuf_put_u8(b.get(), status);
    wpabuf_append_data(b.get(), tspec, sizeof(tspec));
    if (ap_drv_send_mlme(bss, wpabuf_span(b.get())) < 0)
        debug_print(MSG_DEBUG, "wmm_send_action: send: %s", strerror(errno));
}
