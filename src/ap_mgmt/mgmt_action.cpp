// Action frames: SA Query, WMM admission (ADDTS), Public and vendor hooks,
// and the return of unrecognised frames to their sender.
#include <cerrno>

#include "ap_mgmt/mgmt_internal.h"


// handle_action stays outside the unnamed namespace because mgmt_frames.cpp calls it for received
// Action frames.
void handle_action(ap_bss *bss, const mgmt_view &v);
void handle_wmm_action(ap_bss *bss, const mgmt_view &v);

namespace {

// The four octets after the header are category, action and the two-octet transaction identifier.
constexpr size_t SA_QUERY_FRAME_LEN = IEEE80211_HDRLEN + 4;

void send_sa_query(ap_bss *bss, const uint8_t *addr, uint8_t action, const uint8_t *trans_id) {
    wpabuf_ptr b(wpabuf_new(SA_QUERY_FRAME_LEN));
    if (!b)
        return;
    mgmt_put_header(bss, b.get(), 0xd0, addr, nullptr);
    wpabuf_put_u8(b.get(), ACTION_SA_QUERY);
    wpabuf_put_u8(b.get(), action);
    wpabuf_append_data(b.get(), trans_id, SA_QUERY_TR_ID_LEN);
    if (ap_drv_send_mlme(bss, wpabuf_span(b.get())) < 0)
        debug_print(MSG_DEBUG, "%s: send: %s",
                    action == SA_QUERY_REQUEST ? "ieee802_11_send_sa_query_req" : "ieee80211_mgmt_sa_query_request",
                    strerror(errno));
}

void handle_sa_query(ap_bss *bss, const mgmt_view &v) {
    // This check comes first because the reads below take action[1] and the identifier from the
    // body without a length test of their own.
    if (v.raw.size() < SA_QUERY_FRAME_LEN) {
        debug_print(MSG_DEBUG, "IEEE 802.11: Too short SA Query Action frame (len=%lu)",
                    static_cast<unsigned long>(v.raw.size()));
        return;
    }
    uint8_t action = v.action[1];
    std::span<const uint8_t> id = v.action.subspan(2, SA_QUERY_TR_ID_LEN);
    sta_entry *sta = station_find(bss, v.sa);
    if (action == SA_QUERY_REQUEST) {
        debug_print(MSG_DEBUG, "IEEE 802.11: Received SA Query Request from " MACSTR, MAC2STR(v.sa));
        debug_hexdump(MSG_DEBUG, "IEEE 802.11: SA Query Transaction ID", id);
        if (!sta || !(sta->flags & STA_ASSOC)) {
            debug_print(MSG_DEBUG, "IEEE 802.11: Ignore SA Query Request from unassociated STA " MACSTR,
                        MAC2STR(v.sa));
            return;
        }
        debug_print(MSG_DEBUG, "IEEE 802.11: Sending SA Query Response to " MACSTR, MAC2STR(v.sa));
        send_sa_query(bss, v.sa, SA_QUERY_RESPONSE, id.data());
    } else if (action == SA_QUERY_RESPONSE) {
        debug_print(MSG_DEBUG, "IEEE 802.11: Received SA Query Response from " MACSTR, MAC2STR(v.sa));
        debug_hexdump(MSG_DEBUG, "IEEE 802.11: SA Query Transaction ID", id);
        if (!sta || sta->sa_query_count <= 0) {
            debug_print(MSG_DEBUG, "IEEE 802.11: No matching STA with pending SA Query request found");
            return;
        }
        // sa_query_count can run past the number of identifiers that are stored, so the loop is
        // capped at SA_QUERY_MAX_IDS to stay inside the array. A match with one stored identifier
        // is enough to end the procedure.
        const int kept = sta->sa_query_count < SA_QUERY_MAX_IDS ? sta->sa_query_count : SA_QUERY_MAX_IDS;
        for (int i = 0; i < kept; i++) {
            if (memcmp(sta->sa_query_trans_ids[i], id.data(), SA_QUERY_TR_ID_LEN) == 0) {
                corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                               "Reply to pending SA Query received");
                station_sa_query_stop(bss, sta);
                return;
            }
        }
        debug_print(MSG_DEBUG, "IEEE 802.11: No matching SA Query transaction identifier found");
    } else {
        debug_print(MSG_DEBUG, "IEEE 802.11: Unexpected SA Query Action %d", action);
    }
}

// Categories other than Public and HT count as robust here, vendor-specific and unknown ones
// included, so handle_action drops them when an MFP station sends them unprotected.
bool robust_category(uint8_t c) { return c != ACTION_PUBLIC && c != ACTION_HT; }

void return_to_sender(ap_bss *bss, const mgmt_view &v) {
    debug_print(MSG_DEBUG, "handle_action - unknown action category %d or invalid frame", v.category);
    // The 0x80 bit marks a frame that was itself returned as an error. Answering it would let two
    // devices bounce one frame back and forth without end; group addresses have no single sender
    // to answer.
    if (is_multicast_ether_addr(v.da) || is_multicast_ether_addr(v.sa) || (v.category & 0x80))
        return;
    debug_print(MSG_DEBUG, "IEEE 802.11: Return unknown Action frame back to sender");
    wpabuf_ptr b(wpabuf_new(v.raw.size()));
    if (!b)
        return;
    uint8_t fc0 = v.raw[0], fc1 = v.raw[1];
    wpabuf_put_u8(b.get(), fc0);
    wpabuf_put_u8(b.get(), fc1);
    wpabuf_put_le16(b.get(), 0);
    wpabuf_append_data(b.get(), v.sa, 6);
    wpabuf_append_data(b.get(), bss->own_addr, 6);
    wpabuf_append_data(b.get(), bss->own_addr, 6);
    wpabuf_put_le16(b.get(), 0);
    // The body goes back as received except for the error bit: category 5 returns as 0x85. The
    // reply is as long as the received frame, which is why raw.size() is enough for the buffer.
    wpabuf_put_u8(b.get(), uint8_t(v.category | 0x80));
    wpabuf_put_span(b.get(), v.action.subspan(1));
    if (ap_drv_send_mlme(bss, wpabuf_span(b.get())) < 0)
        debug_print(MSG_DEBUG, "handle_action: send: %s", strerror(errno));
}

} // namespace

void ieee802_11_send_sa_query_req(ap_bss *bss, const uint8_t *addr, const uint8_t *trans_id) {
    debug_print(MSG_DEBUG, "IEEE 802.11: Sending SA Query Request to " MACSTR, MAC2STR(addr));
    debug_hexdump(MSG_DEBUG, "IEEE 802.11: SA Query Transaction ID", {trans_id, SA_QUERY_TR_ID_LEN});
    send_sa_query(bss, addr, SA_QUERY_REQUEST, trans_id);
}

// Association comeback time for status 30, in TUs.
int sa_query_timeout_tu(ap_bss *bss, const sta_entry *sta) {
    int max = bss->conf ? bss->conf->assoc_sa_query_max_timeout : 1000;
    os_time now;
    os_now(&now);
    long long usec =
        static_cast<long long>(now.sec - sta->sa_query_start.sec) * 1000000 + (now.usec - sta->sa_query_start.usec);
    // One TU is 1024 microseconds. With max 1000 and 500000 microseconds gone, passed is 488 and
    // left is 512, returned as 513 so that the station does not come back a fraction too early. At
    // the very start the result is max itself, and after the deadline it is 1 for a positive max.
    long long passed = usec / 1024;
    long long left = max - passed;
    if (left < 0)
        left = 0;
    if (left < max)
        left++;
    return int(left);
}

void handle_action(ap_bss *bss, const mgmt_view &v) {
    if (!v.fixed_ok) {
        debug_print(MSG_DEBUG, "handle_action - too short payload (len=%lu)", static_cast<unsigned long>(v.raw.size()));
        return;
    }
    sta_entry *sta = station_find(bss, v.sa);
    // This stands before the dispatch so that it covers SA Query, WMM and vendor frames alike. A
    // sender without an entry or without MFP has no protection to insist on and passes.
    if (sta && (sta->flags & STA_MFP) && !v.protected_frame && robust_category(v.category)) {
        debug_print(MSG_DEBUG, "Dropped unprotected Robust Action frame from an MFP STA");
        return;
    }
    switch (v.category) {
    case ACTION_SA_QUERY:
        handle_sa_query(bss, v);
        return;
    case ACTION_WMM:
        handle_wmm_action(bss, v);
        return;
    case ACTION_PUBLIC:
        // A registered Public callback consumes the frame whatever it does with it. The vendor
        // callback reports back instead: a result other than 0 means not handled, and the frame is
        // returned to its sender.
        if (bss->public_action_cb) {
            bss->public_action_cb(bss, v.raw, bss->iface ? bss->iface->freq : 0);
            return;
        }
        break;
    case ACTION_VENDOR_SPECIFIC:
        if (bss->vendor_action_cb && bss->vendor_action_cb(bss, v.raw) == 0)
            return;
        break;
    default:
        break;
    }
    return_to_sender(bss, v);
}
