// The station's driver-event handling with records built from the input:
// association information with its three element runs, disconnections,
// SME authentication results and rejections, Action frames (SA Query and
// WNM), unprotected disconnections, Michael MIC failures, interface status
// and scan information. The input is a run of events, each an event octet,
// a length octet and that many octets of record data; one BSS is known and
// the SME has started authenticating with it.
#include "fuzz_station_util.h"

namespace {

// Turns the input into at most sixteen driver events and emits them in turn on one station
// interface, so later events meet the state that earlier ones left. Before the first, it plants a
// scan result in the fake driver and announces it. The event octet, modulo the size of this table,
// selects the event, and the switch fills the matching record from the body, with fallbacks when
// the body is short. The order of the entries is thus part of the input format: moving one changes
// what stored inputs do.
const driver_event codes[] = {
    driver_event::EVENT_ASSOC,          driver_event::EVENT_DISASSOC,
    driver_event::EVENT_DEAUTH,         driver_event::EVENT_ASSOCINFO,
    driver_event::EVENT_AUTH,           driver_event::EVENT_ASSOC_REJECT,
    driver_event::EVENT_RX_ACTION,      driver_event::EVENT_UNPROT_DEAUTH,
    driver_event::EVENT_UNPROT_DISASSOC, driver_event::EVENT_MICHAEL_MIC_FAILURE,
    driver_event::EVENT_INTERFACE_STATUS, driver_event::EVENT_SCAN_RESULTS,
    driver_event::EVENT_EAPOL_RX,       driver_event::EVENT_AUTH_TIMED_OUT,
    driver_event::EVENT_ASSOC_TIMED_OUT, driver_event::EVENT_INTERFACE_DISABLED,
    driver_event::EVENT_INTERFACE_ENABLED, driver_event::EVENT_PMKID_CANDIDATE,
    driver_event::EVENT_DRIVER_GTK_REKEY, driver_event::EVENT_SCHED_SCAN_STOPPED,
};

const uint8_t AP[6] = {0x02, 0, 0, 0, 0, 1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sta_iface *iface = fuzz_station::add_iface(true);
    if (!iface)
        return 0;
    // An SSID element of four octets, then a rates element with 1 and 2 Mb/s marked basic; there
    // is no RSN element, so the BSS is an open one.
    const uint8_t ies[] = {0, 4, 'o', 'p', 'e', 'n', 1, 2, 0x82, 0x84};
    scan_result known{};
    memcpy(known.bssid, AP, 6);
    known.freq = 2412;
    fake_driver_add_scan_result(known, {ies, ies + sizeof(ies)});
    memcpy(fake_driver_state().bssid, AP, 6);
    memcpy(fake_driver_state().ssid, "open", 4);
    fake_driver_state().ssid_len = 4;
    driver_event_emit(iface, driver_event::EVENT_SCAN_RESULTS, nullptr);

    byte_reader r({data, size});
    for (int n = 0; n < 16 && r.remaining() >= 2; n++) {
        uint8_t code = *r.u8();
        uint8_t len = *r.u8();
        auto body = r.bytes(len);
        // A length octet larger than what is left takes the rest: 200 with five octets remaining
        // gives a five-octet record and ends the run.
        if (!body)
            body = r.bytes(r.remaining());
        const uint8_t *p = body->data();
        size_t l = body->size();
        size_t third = l / 3;
        driver_event_data d{};
        driver_event ev = codes[code % std::size(codes)];
        // Bit 7 also counts in the modulo above: 0x05 is entry 5 with a record, while 0x85 (133)
        // is entry 13 without one.
        bool no_record = code & 0x80;
        switch (ev) {
        case driver_event::EVENT_ASSOC:
        case driver_event::EVENT_ASSOCINFO:
            // The remainder of the division goes to the beacon run, so no octet is lost: ten
            // octets split into 3, 3 and 4.
            d.assoc_info.req_ies = p;
            d.assoc_info.req_ies_len = third;
            d.assoc_info.resp_ies = p + third;
            d.assoc_info.resp_ies_len = third;
            d.assoc_info.beacon_ies = p + 2 * third;
            d.assoc_info.beacon_ies_len = l - 2 * third;
            d.assoc_info.freq = l ? 2412 + 5 * (p[0] & 3) : 0;
            break;
        case driver_event::EVENT_DISASSOC:
        case driver_event::EVENT_DEAUTH:
            // Fields appear as the body grows: address from six octets, reason from eight,
            // elements only beyond eight.
            d.disassoc_info.addr = l >= 6 ? p : AP;
            d.disassoc_info.reason_code = l >= 8 ? get_le16(p + 6) : 3;
            d.disassoc_info.ie = l > 8 ? p + 8 : nullptr;
            d.disassoc_info.ie_len = l > 8 ? l - 8 : 0;
            break;
        case driver_event::EVENT_AUTH:
            // Even lengths from six up take the peer from the body; odd or shorter ones use AP, so
            // both matching and foreign peers are easy to reach.
            memcpy(d.auth.peer, (l & 1) ? AP : p, l >= 6 ? 6 : 0);
            if (l < 6)
                memcpy(d.auth.peer, AP, 6);
            d.auth.auth_type = l >= 8 ? get_le16(p + 6) : 0;
            d.auth.status_code = l >= 10 ? get_le16(p + 8) : 0;
            d.auth.ies = l > 10 ? p + 10 : nullptr;
            d.auth.ies_len = l > 10 ? l - 10 : 0;
            break;
        case driver_event::EVENT_ASSOC_REJECT:
            d.assoc_reject.bssid = l >= 6 ? p : nullptr;
            d.assoc_reject.status_code = l >= 8 ? get_le16(p + 6) : 1;
            break;
        case driver_event::EVENT_RX_ACTION:
            d.rx_action.sa = AP;
            d.rx_action.da = fake_driver_state().own_addr;
            d.rx_action.bssid = AP;
            // An empty body falls back to category 8, SA Query, with no data behind it.
            d.rx_action.category = l ? p[0] : 8;
            d.rx_action.data = l > 1 ? p + 1 : nullptr;
            d.rx_action.len = l > 1 ? l - 1 : 0;
            break;
        case driver_event::EVENT_UNPROT_DEAUTH:
        case driver_event::EVENT_UNPROT_DISASSOC:
            d.unprot_deauth.sa = AP;
            d.unprot_deauth.da = fake_driver_state().own_addr;
            d.unprot_deauth.reason_code = l >= 2 ? get_le16(p) : 7;
            break;
        case driver_event::EVENT_MICHAEL_MIC_FAILURE:
            d.michael_mic_failure.unicast = l ? p[0] & 1 : 0;
            break;
        case driver_event::EVENT_INTERFACE_STATUS:
            // Copying at most one octet less than the array keeps the terminating zero, since d
            // was zeroed. A first octet of 3 then replaces the name with wlan0 and reports it
            // removed.
            memcpy(d.interface_status.ifname, p, std::min(l, sizeof(d.interface_status.ifname) - 1));
            if (l && (p[0] & 1))
                strcpy(d.interface_status.ifname, "wlan0");
            d.interface_status.ievent = (l && (p[0] & 2))
                                            ? decltype(d.interface_status)::EVENT_INTERFACE_REMOVED
                                            : decltype(d.interface_status)::EVENT_INTERFACE_ADDED;
            break;
        case driver_event::EVENT_SCAN_RESULTS: {
            // Static because the record only points at the array, and the event is emitted after
            // this block has ended.
            static int freqs[SCAN_INFO_MAX_FREQS];
            d.scan_info.num_freqs = std::min(l / 2, SCAN_INFO_MAX_FREQS);
            // Each frequency uses the low six bits of the first octet of a pair: 5 gives 2437, and
            // the range is 2412 to 2727.
            for (size_t k = 0; k < d.scan_info.num_freqs; k++)
                freqs[k] = 2412 + (p[2 * k] & 0x3f) * 5;
            d.scan_info.freqs = freqs;
            d.scan_info.num_ssids = l ? std::min(size_t(p[0] & 0x0f), SCAN_MAX_SSIDS) : 0;
            // SSID k is the first k octets of the body, so the first one is empty and the rest are
            // growing prefixes, capped at the body length.
            for (size_t k = 0; k < d.scan_info.num_ssids; k++)
                d.scan_info.ssids[k] = {p, std::min(l, size_t(k))};
            break;
        }
        case driver_event::EVENT_EAPOL_RX:
            d.eapol_rx.src = AP;
            d.eapol_rx.data = p;
            d.eapol_rx.data_len = l;
            break;
        case driver_event::EVENT_PMKID_CANDIDATE:
            memcpy(d.pmkid_candidate.bssid, AP, 6);
            break;
        case driver_event::EVENT_DRIVER_GTK_REKEY:
            d.driver_gtk_rekey.bssid = AP;
            d.driver_gtk_rekey.replay_ctr = l >= 8 ? p : nullptr;
            break;
        default:
            break;
        }
        driver_event_emit(iface, ev, no_record ? nullptr : &d);
        // The BSS the interface points at must still be in the table under its id. Checking after
        // each event ties a failure to the event that caused it.
        if (iface->current_bss && !bss_get_id(iface, iface->current_bss->id))
            abort();
    }
    fuzz_station::done(iface);
    return 0;
}
