// IEEE 802.11 information elements and the BSSID of a frame.
#include "common/common.h"
#include "runtime/runtime.h"

#include <cstring>

namespace {

// Sorts a run of 802.11 elements into an elem_set and finds the BSSID address in a frame header.
// parse_elements walks the ID, length and body records; parse_vendor picks a slot by OUI and type,
// id_slot by element ID, and fill writes through the pair of member pointers that make up a slot.
// Link ID is stored directly by the walk. Nothing is copied: the stored pointers lead into the
// caller's buffer, just after the ID and length octets, so that buffer must outlive the elem_set.
struct slot {
    const uint8_t *elem_set::*ptr;
    uint8_t elem_set::*len;
};

// Element ID to slot; IDs without a slot are unrecognised.
slot id_slot(uint8_t id) {
    // A new element kind needs a case here and a pointer and length member in elem_set. The null
    // pair in the default case is what parse_elements tests for.
    switch (id) {
    case EID_SSID: return {&elem_set::ssid, &elem_set::ssid_len};
    case EID_SUPP_RATES: return {&elem_set::supp_rates, &elem_set::supp_rates_len};
    case EID_FH_PARAMS: return {&elem_set::fh_params, &elem_set::fh_params_len};
    case EID_DS_PARAMS: return {&elem_set::ds_params, &elem_set::ds_params_len};
    case EID_CF_PARAMS: return {&elem_set::cf_params, &elem_set::cf_params_len};
    case EID_TIM: return {&elem_set::tim, &elem_set::tim_len};
    case EID_IBSS_PARAMS: return {&elem_set::ibss_params, &elem_set::ibss_params_len};
    case EID_CHALLENGE: return {&elem_set::challenge, &elem_set::challenge_len};
    case EID_PWR_CAPABILITY: return {&elem_set::power_cap, &elem_set::power_cap_len};
    case EID_SUPPORTED_CHANNELS: return {&elem_set::supp_channels, &elem_set::supp_channels_len};
    case EID_ERP_INFO: return {&elem_set::erp_info, &elem_set::erp_info_len};
    case EID_HT_CAP: return {&elem_set::ht_capabilities, &elem_set::ht_capabilities_len};
    case EID_RSN: return {&elem_set::rsn_ie, &elem_set::rsn_ie_len};
    case EID_EXT_SUPP_RATES: return {&elem_set::ext_supp_rates, &elem_set::ext_supp_rates_len};
    case EID_MOBILITY_DOMAIN: return {&elem_set::mdie, &elem_set::mdie_len};
    case EID_FAST_BSS_TRANSITION: return {&elem_set::ftie, &elem_set::ftie_len};
    case EID_TIMEOUT_INTERVAL: return {&elem_set::timeout_int, &elem_set::timeout_int_len};
    case EID_HT_OPERATION: return {&elem_set::ht_operation, &elem_set::ht_operation_len};
    case EID_INTERWORKING: return {&elem_set::interworking, &elem_set::interworking_len};
    default: return {nullptr, nullptr};
    }
}

// Pointer and length are written together so they describe the same element. Neither member
// pointer may be null, which is why parse_elements checks id_slot's answer first. A repeated
// element overwrites the earlier one, so the last wins.
void fill(elem_set *e, slot s, const uint8_t *pos, uint8_t len) {
    e->*s.ptr = pos;
    e->*s.len = len;
}

// Returns false when the element counts as unrecognised.
bool parse_vendor(const uint8_t *pos, uint8_t elen, elem_set *e, int show_errors) {
    // The OUI and type below need four octets. A shorter element counts as unrecognised but does
    // not fail the parse; the walk goes on with the next one.
    if (elen < 4) {
        if (show_errors)
            debug_print(MSG_MSGDUMP, "short vendor specific information element ignored (len=%lu)",
                        static_cast<unsigned long>(elen));
        return false;
    }
    // The first octet is the most significant: 00 50 F2 becomes 0x0050F2.
    uint32_t oui = uint32_t(pos[0]) << 16 | uint32_t(pos[1]) << 8 | pos[2];
    uint8_t type = pos[3];
    switch (oui) {
    case OUI_MICROSOFT:
        switch (type) {
        case WPA_IE_OUI_TYPE:
            fill(e, {&elem_set::wpa_ie, &elem_set::wpa_ie_len}, pos, elen);
            return true;
        case WMM_OUI_TYPE:
            // The subtype is the fifth octet, so the four-octet check above does not cover it.
            if (elen < 5) {
                debug_print(MSG_MSGDUMP, "short WMM information element ignored (len=%lu)",
                            static_cast<unsigned long>(elen));
                return false;
            }
            switch (pos[4]) {
            // Information and Parameter elements share one slot, so a reader of wmm has to look at
            // octet 4 to tell them apart.
            case WMM_OUI_SUBTYPE_INFORMATION:
            case WMM_OUI_SUBTYPE_PARAMETER:
                fill(e, {&elem_set::wmm, &elem_set::wmm_len}, pos, elen);
                return true;
            case WMM_OUI_SUBTYPE_TSPEC:
                fill(e, {&elem_set::wmm_tspec, &elem_set::wmm_tspec_len}, pos, elen);
                return true;
            default:
                debug_print(MSG_EXCESSIVE, "unknown WMM information element ignored (subtype=%d len=%lu)",
                            pos[4], static_cast<unsigned long>(elen));
                return false;
            }
        case WPS_OUI_TYPE:
            fill(e, {&elem_set::wps_ie, &elem_set::wps_ie_len}, pos, elen);
            return true;
        default:
            debug_print(MSG_EXCESSIVE, "Unknown Microsoft information element ignored (type=%d len=%lu)",
                        type, static_cast<unsigned long>(elen));
            return false;
        }
    case OUI_BROADCOM:
        if (type == VENDOR_HT_CAPAB_OUI_TYPE) {
            fill(e, {&elem_set::vendor_ht_cap, &elem_set::vendor_ht_cap_len}, pos, elen);
            return true;
        }
        debug_print(MSG_EXCESSIVE, "Unknown Broadcom information element ignored (type=%d len=%lu)", type,
                    static_cast<unsigned long>(elen));
        return false;
    case OUI_WFA:
        if (type == P2P_OUI_TYPE) {
            fill(e, {&elem_set::p2p, &elem_set::p2p_len}, pos, elen);
            return true;
        }
        debug_print(MSG_MSGDUMP, "Unknown WFA information element ignored (type=%d len=%lu)\n", type,
                    static_cast<unsigned long>(elen));
        return false;
    default:
        debug_print(MSG_EXCESSIVE,
                    "unknown vendor specific information element ignored (vendor OUI %02x:%02x:%02x len=%lu)",
                    pos[0], pos[1], pos[2], static_cast<unsigned long>(elen));
        return false;
    }
}

} // namespace

// PARSE_FAILED means the records do not fit the buffer exactly, PARSE_UNKNOWN that they fit but
// some were not recognised. After a failure elems still holds what was stored before the bad
// record. show_errors affects logging, not the result.
parse_result parse_elements(const uint8_t *start, size_t len, elem_set *elems, int show_errors) {
    // Clearing first makes an absent element read as a null pointer with zero length.
    std::memset(elems, 0, sizeof(*elems));
    byte_reader r({start, len});
    bool unknown = false;
    // Two octets must be left, so both u8 reads below have a value. With 00 03 61 62 63 01 the
    // first pass stores a three-octet SSID, the loop ends with one octet left, and the check after
    // it fails the parse.
    while (r.remaining() >= 2) {
        uint8_t id = *r.u8();
        uint8_t elen = *r.u8();
        auto body = r.bytes(elen);
        // The claimed length runs past the end, so the start of a next element cannot be known and
        // the walk stops.
        if (!body) {
            if (show_errors) {
                debug_print(MSG_DEBUG, "IEEE 802.11 element parse failed (id=%d elen=%d left=%lu)", id, elen,
                            static_cast<unsigned long>(r.remaining()));
                debug_hexdump(MSG_MSGDUMP, "IEs", {start, len});
            }
            return PARSE_FAILED;
        }
        const uint8_t *pos = body->data();
        if (id == EID_VENDOR_SPECIFIC) {
            if (!parse_vendor(pos, elen, elems, show_errors))
                unknown = true;
            continue;
        }
        if (id == EID_LINK_ID) {
            // Only the pointer is kept, so this minimum is what tells a reader that 18 octets are
            // there. A shorter element is skipped without counting as unknown.
            if (elen >= 18)
                elems->link_id = pos;
            continue;
        }
        slot s = id_slot(id);
        if (!s.ptr) {
            unknown = true;
            if (show_errors)
                debug_print(MSG_MSGDUMP, "IEEE 802.11 element parse ignored unknown element (id=%d elen=%d)",
                            id, elen);
            continue;
        }
        fill(elems, s, pos, elen);
    }
    if (r.remaining())
        return PARSE_FAILED;
    return unknown ? PARSE_UNKNOWN : PARSE_OK;
}

// Returns a pointer into hdr, or null when the frame is too short or its kind yields no BSSID
// here. After frame control and duration, two octets each, the addresses start at 4, 10 and 16.
const uint8_t *frame_bssid(const uint8_t *hdr, size_t len) {
    // Sixteen octets reach the end of address 2, which is a whole PS-Poll, so the control branch
    // needs no further check.
    if (len < 16)
        return nullptr;
    uint16_t fc = get_le16(hdr);
    switch (fc_type(fc)) {
    case FC_TYPE_MGMT:
        // Address 3 ends at octet 22; a full header is 24.
        return len >= IEEE80211_HDRLEN ? hdr + 16 : nullptr;
    case FC_TYPE_CTRL:
        return fc_subtype(fc) == STYPE_PSPOLL ? hdr + 4 : nullptr;
    case FC_TYPE_DATA:
        if (len < IEEE80211_HDRLEN)
            return nullptr;
        // A frame going to the access point has the BSSID as its receiver, address 1; one coming
        // from it has the BSSID as its transmitter, address 2.
        if (fc & FC_TODS)
            return hdr + 4;
        if (fc & FC_FROMDS)
            return hdr + 10;
        return nullptr;
    default:
        return nullptr;
    }
}
