// nl80211 back-end: the station's notifications — MLME frames and
// time-outs, connect/roam/disconnect from a driver SME, Michael MIC
// failures, IBSS, signal monitoring, scheduled scans, rekey offload and
// PMKSA candidates — turned into driver events.
#include <cstring>

#include "drivers/nl80211_priv.h"

namespace nl80211 {

// Turns the kernel's nl80211 notifications for a station into driver events. sta_event_dispatch
// decides whether a command belongs here, parses its attributes once into a sta_event_attrs and
// passes that to the handler for its kind. Handlers check the attributes they need, update the
// association state in nl80211_drv (associated, bssid, auth_bssid) and call emit. Event data may
// point into the message or into locals, so it holds only until emit returns. Connect, roam and
// disconnect notices are dropped when own_sme is true, since the MLME frames then carry the
// association state.
int signal_poll(void *priv, signal_info *si);

namespace {

// A field stays empty or unset when its attribute is absent, which is not the same as zero:
// on_connect takes a missing status as success. Handlers pass pointers into mac to emit, so this
// record must outlive that call.
struct sta_event_attrs {
    std::optional<std::array<uint8_t, 6>> mac;
    std::optional<bytes> frame;
    flag timed_out;
    std::optional<uint16_t> status, reason;
    std::optional<bytes> req_ie, resp_ie;
    std::optional<uint32_t> key_type;
    std::optional<uint8_t> key_idx;
    std::optional<bytes> key_seq;
    std::optional<nested> cqm, rekey, pmksa_cand;
};
// No rule is marked required, because one table serves commands that carry different attributes;
// the handlers test for what they read. Reading a further attribute takes both a field above and a
// rule here.
constexpr std::array sta_event_rules{
    attr<&sta_event_attrs::mac>(NL80211_ATTR_MAC),
    attr<&sta_event_attrs::frame>(NL80211_ATTR_FRAME),
    attr<&sta_event_attrs::timed_out>(NL80211_ATTR_TIMED_OUT),
    attr<&sta_event_attrs::status>(NL80211_ATTR_STATUS_CODE),
    attr<&sta_event_attrs::reason>(NL80211_ATTR_REASON_CODE),
    attr<&sta_event_attrs::req_ie>(NL80211_ATTR_REQ_IE),
    attr<&sta_event_attrs::resp_ie>(NL80211_ATTR_RESP_IE),
    attr<&sta_event_attrs::key_type>(NL80211_ATTR_KEY_TYPE),
    attr<&sta_event_attrs::key_idx>(NL80211_ATTR_KEY_IDX),
    attr<&sta_event_attrs::key_seq>(NL80211_ATTR_KEY_SEQ),
    attr<&sta_event_attrs::cqm>(NL80211_ATTR_CQM),
    attr<&sta_event_attrs::rekey>(NL80211_ATTR_REKEY_DATA),
    attr<&sta_event_attrs::pmksa_cand>(NL80211_ATTR_PMKSA_CANDIDATE),
};

struct cqm_attrs {
    std::optional<uint32_t> rssi_event;
    flag pkt_loss;
};
constexpr std::array cqm_rules{
    attr<&cqm_attrs::rssi_event>(NL80211_ATTR_CQM_RSSI_THRESHOLD_EVENT),
    // The packet count itself is not used; the notice is.
    attr_rule<cqm_attrs>{NL80211_ATTR_CQM_PKT_LOSS_EVENT, false, 0, false,
                         [](cqm_attrs &c, bytes) { c.pkt_loss.set = true; }},
};

struct rekey_attrs {
    std::optional<std::array<uint8_t, 8>> replay_ctr;
};
// The counter is optional to the parser, so on_rekey_offload has to test for it before use.
constexpr std::array rekey_rules{attr<&rekey_attrs::replay_ctr>(NL80211_REKEY_DATA_REPLAY_CTR)};

struct pmksa_cand_attrs {
    std::optional<uint32_t> index;
    std::optional<std::array<uint8_t, 6>> bssid;
    flag preauth;
};
// Index and BSSID are required, which is what lets on_pmksa_candidate dereference both without a
// test once parsing has succeeded.
constexpr std::array pmksa_cand_rules{
    attr<&pmksa_cand_attrs::index>(NL80211_PMKSA_CANDIDATE_INDEX, presence::required),
    attr<&pmksa_cand_attrs::bssid>(NL80211_PMKSA_CANDIDATE_BSSID, presence::required),
    attr<&pmksa_cand_attrs::preauth>(NL80211_PMKSA_CANDIDATE_PREAUTH),
};

void emit(nl80211_drv *drv, driver_event code, const driver_event_data *d) { driver_event_emit(drv->ctx, code, d); }

// True when authentication and association are driven from user space rather than by the driver.
bool own_sme(const nl80211_drv *drv) { return (drv->capa.flags & DRV_FLAG_SME) != 0; }

// Reads a 16-bit little-endian field: octets 0x11 0x01 give 0x0111, that is 273. There is no
// bounds check, so the caller must have made sure that off + 1 lies inside the frame.
uint16_t le16_at(bytes f, size_t off) { return uint16_t(f[off] | f[off + 1] << 8); }

// Frame header fields: address 1 at 4, address 2 at 10, address 3 at 16.
constexpr size_t A1 = 4, A2 = 10, A3 = 16;

// Reports an authentication response whatever its status code; judging it is left to the event
// handler.
void on_auth(nl80211_drv *drv, bytes f) {
    // 30 is the 24-octet header plus algorithm, transaction number and status, two octets each. A
    // frame of exactly 30 octets passes with an empty element list.
    if (f.size() < 30) {
        debug_print(MSG_DEBUG, "nl80211: Too short association event frame");
        return;
    }
    // Remembered even before any association, so that on_deauth_disassoc can recognise a frame
    // from the BSS we last authenticated with.
    std::memcpy(drv->auth_bssid, f.data() + A2, 6);
    driver_event_data d{};
    std::memcpy(d.auth.peer, f.data() + A2, 6);
    d.auth.auth_type = le16_at(f, 24);
    d.auth.status_code = le16_at(f, 28);
    d.auth.ies = f.data() + 30;
    d.auth.ies_len = f.size() - 30;
    emit(drv, driver_event::EVENT_AUTH, &d);
}

// Splits an association response into an accept or a reject by its status code. Only an accept
// changes the driver's association state.
void on_assoc(nl80211_drv *drv, bytes f) {
    // The limit is 30 here too, but the fields differ: capability at 24, status at 26, association
    // ID at 28, then the elements.
    if (f.size() < 30) {
        debug_print(MSG_DEBUG, "nl80211: Too short association event frame");
        return;
    }
    driver_event_data d{};
    uint16_t status = le16_at(f, 26);
    // Returns before associated and bssid are touched, so a refused attempt leaves the earlier
    // state as it was.
    if (status != 0) {
        d.assoc_reject.bssid = f.data() + A3;
        d.assoc_reject.resp_ies = f.data() + 30;
        d.assoc_reject.resp_ies_len = f.size() - 30;
        d.assoc_reject.status_code = status;
        emit(drv, driver_event::EVENT_ASSOC_REJECT, &d);
        return;
    }
    drv->associated = true;
    std::memcpy(drv->bssid, f.data() + A2, 6);
    d.assoc_info.resp_ies = f.data() + 30;
    d.assoc_info.resp_ies_len = f.size() - 30;
    // The response does not supply the frequency here; it comes from the value kept in the driver
    // record.
    d.assoc_info.freq = unsigned(drv->assoc_freq);
    emit(drv, driver_event::EVENT_ASSOC, &d);
}

// Ends the association on a deauthentication or disassociation frame and reports it. A frame too
// short to hold a header still counts as the end of the association, only with a null address.
void on_deauth_disassoc(nl80211_drv *drv, bool deauth, bytes f) {
    const uint8_t *bssid = nullptr;
    if (f.size() >= 24) {
        // Address 3 holds the BSSID whichever side sent the frame, so this works for our own
        // frames as well as the access point's.
        bssid = f.data() + A3;
        // A frame from a BSS we are not with must not end our association.
        if (drv->associated && std::memcmp(bssid, drv->bssid, 6) != 0 &&
            std::memcmp(bssid, drv->auth_bssid, 6) != 0) {
            // Reached only while associated and when the address matches neither bssid nor
            // auth_bssid. During a roam the two can differ, and a frame from either one is
            // accepted.
            debug_print(MSG_DEBUG, "nl80211: Deauth received from Unknown BSSID " MACSTR " -- ignoring",
                        MAC2STR(bssid));
            return;
        }
    }
    drv->associated = false;
    driver_event_data d{};
    // Generic because the two event records are different types with the same field names. With 24
    // or 25 octets the address is set but reason and elements stay zero; with 26 the reason is
    // read and ie_len is 0.
    auto fill = [&](auto &info) {
        info.addr = bssid;
        if (f.size() >= 26) {
            info.reason_code = le16_at(f, 24);
            info.ie = f.data() + 26;
            info.ie_len = f.size() - 26;
        }
    };
    if (deauth)
        fill(d.deauth_info);
    else
        fill(d.disassoc_info);
    emit(drv, deauth ? driver_event::EVENT_DEAUTH : driver_event::EVENT_DISASSOC, &d);
}

// Reports an unprotected deauthentication or disassociation without touching the association
// state, as such a frame proves nothing about its sender. Source and destination are both passed
// on so that the receiver can judge.
void on_unprot(nl80211_drv *drv, bool deauth, bytes f) {
    if (f.size() < 24)
        return;
    driver_event_data d{};
    const uint8_t *sa = f.data() + A2, *da = f.data() + A1;
    // A header without a body is still reported, with reason 0.
    uint16_t reason = f.size() >= 26 ? le16_at(f, 24) : 0;
    if (deauth) {
        d.unprot_deauth = {sa, da, reason};
        emit(drv, driver_event::EVENT_UNPROT_DEAUTH, &d);
    } else {
        d.unprot_disassoc = {sa, da, reason};
        emit(drv, driver_event::EVENT_UNPROT_DISASSOC, &d);
    }
}

// Handles commands that carry a whole management frame, and the time-outs that come in place of
// one.
void on_mlme(nl80211_drv *drv, uint8_t cmd, const sta_event_attrs &a) {
    // Tested before the frame, because a time-out may have only an address; the check below would
    // otherwise drop it as an event without data.
    if (a.timed_out.set && a.mac && (cmd == NL80211_CMD_AUTHENTICATE || cmd == NL80211_CMD_ASSOCIATE)) {
        debug_print(MSG_DEBUG, "nl80211: MLME event %d; timeout with " MACSTR, cmd, MAC2STR(a.mac->data()));
        driver_event_data d{};
        std::memcpy(d.timeout_event.addr, a.mac->data(), 6);
        emit(drv, cmd == NL80211_CMD_AUTHENTICATE ? driver_event::EVENT_AUTH_TIMED_OUT
                                                  : driver_event::EVENT_ASSOC_TIMED_OUT,
             &d);
        return;
    }
    if (!a.frame) {
        debug_print(MSG_DEBUG, "nl80211: MLME event %d without frame data", cmd);
        return;
    }
    bytes f = *a.frame;
    debug_print(MSG_DEBUG, "nl80211: MLME event %d", cmd);
    debug_hexdump(MSG_MSGDUMP, "nl80211: MLME event frame", f);
    switch (cmd) {
    case NL80211_CMD_AUTHENTICATE:
        on_auth(drv, f);
        break;
    case NL80211_CMD_ASSOCIATE:
        on_assoc(drv, f);
        break;
    case NL80211_CMD_DEAUTHENTICATE:
    case NL80211_CMD_DISASSOCIATE:
        on_deauth_disassoc(drv, cmd == NL80211_CMD_DEAUTHENTICATE, f);
        break;
    case NL80211_CMD_UNPROT_DEAUTHENTICATE:
    case NL80211_CMD_UNPROT_DISASSOCIATE:
        on_unprot(drv, cmd == NL80211_CMD_UNPROT_DEAUTHENTICATE, f);
        break;
    default:
        break;
    }
}

void on_michael_mic_failure(nl80211_drv *drv, const sta_event_attrs &a) {
    debug_print(MSG_DEBUG, "nl80211: MLME event Michael MIC failure");
    driver_event_data d{};
    if (a.mac) {
        debug_hexdump(MSG_DEBUG, "nl80211: Source MAC address", *a.mac);
        d.michael_mic_failure.src = a.mac->data();
    }
    if (a.key_seq)
        debug_hexdump(MSG_DEBUG, "nl80211: TSC", *a.key_seq);
    // Without a key type the failure is taken as pairwise; the attribute, when present, overrides
    // this.
    d.michael_mic_failure.unicast = 1;
    if (a.key_type) {
        debug_print(MSG_DEBUG, "nl80211: Key Type %d", int(*a.key_type));
        d.michael_mic_failure.unicast = *a.key_type == NL80211_KEYTYPE_PAIRWISE;
    }
    if (a.key_idx)
        debug_print(MSG_DEBUG, "nl80211: Key Id %d", *a.key_idx);
    emit(drv, driver_event::EVENT_MICHAEL_MIC_FAILURE, &d);
}

// An IBSS join carries the BSSID as its address. The event goes out with null data, so the
// receiver must not expect association details.
void on_join_ibss(nl80211_drv *drv, const sta_event_attrs &a) {
    if (!a.mac) {
        debug_print(MSG_DEBUG, "nl80211: No address in IBSS joined event");
        return;
    }
    std::memcpy(drv->bssid, a.mac->data(), 6);
    drv->associated = true;
    debug_print(MSG_DEBUG, "nl80211: IBSS " MACSTR " joined", MAC2STR(a.mac->data()));
    emit(drv, driver_event::EVENT_ASSOC, nullptr);
}

// Handles both CONNECT and ROAM from a driver that runs the SME itself.
void on_connect(nl80211_drv *drv, uint8_t cmd, const sta_event_attrs &a) {
    if (own_sme(drv)) {
        debug_print(MSG_DEBUG, "nl80211: Ignore connect event (cmd=%d) when using userspace SME", cmd);
        return;
    }
    driver_event_data d{};
    bytes resp = a.resp_ie.value_or(bytes{}), req = a.req_ie.value_or(bytes{});
    // Only CONNECT can be a refusal. A ROAM is taken as success whatever status it has, and so is
    // a CONNECT without a status.
    if (cmd == NL80211_CMD_CONNECT && a.status && *a.status != 0) {
        d.assoc_reject.bssid = a.mac ? a.mac->data() : nullptr;
        d.assoc_reject.resp_ies = resp.data();
        d.assoc_reject.resp_ies_len = resp.size();
        d.assoc_reject.status_code = *a.status;
        emit(drv, driver_event::EVENT_ASSOC_REJECT, &d);
        return;
    }
    drv->associated = true;
    // Without an address the previous bssid is kept.
    if (a.mac)
        std::memcpy(drv->bssid, a.mac->data(), 6);
    d.assoc_info.req_ies = req.data();
    d.assoc_info.req_ies_len = req.size();
    d.assoc_info.resp_ies = resp.data();
    d.assoc_info.resp_ies_len = resp.size();
    // The scan results are asked first because the driver picked the BSS; 0 means no frequency was
    // found there, and the stored assoc_freq is used instead.
    unsigned freq = assoc_freq_from_scan(drv);
    if (freq)
        debug_print(MSG_DEBUG, "nl80211: Operating frequency for the associated BSS from scan results: %u MHz",
                    freq);
    else
        freq = unsigned(drv->assoc_freq);
    d.assoc_info.freq = freq;
    emit(drv, driver_event::EVENT_ASSOC, &d);
}

void on_disconnect(nl80211_drv *drv, const sta_event_attrs &a) {
    if (own_sme(drv)) {
        debug_print(MSG_DEBUG, "nl80211: Ignore disconnect event when using userspace SME");
        return;
    }
    drv->associated = false;
    driver_event_data d{};
    // A missing reason code is reported as 0.
    d.disassoc_info.reason_code = a.reason.value_or(0);
    emit(drv, driver_event::EVENT_DISASSOC, &d);
}

// Handles two unrelated notices that share one nested attribute: lost packets towards a station,
// and the signal crossing the configured threshold.
void on_cqm(nl80211_drv *drv, const sta_event_attrs &a) {
    cqm_attrs c;
    if (!a.cqm || !parse_attrs(a.cqm->data, cqm_rules, c)) {
        debug_print(MSG_DEBUG, "nl80211: Ignore invalid CQM event");
        return;
    }
    driver_event_data d{};
    // Packet loss takes precedence: when it is flagged, a threshold event in the same message is
    // not looked at. Without an address there is no station to name, so nothing is sent.
    if (c.pkt_loss.set) {
        if (!a.mac)
            return;
        std::memcpy(d.low_ack.addr, a.mac->data(), 6);
        emit(drv, driver_event::EVENT_STATION_LOW_ACK, &d);
        return;
    }
    if (!c.rssi_event)
        return;
    if (*c.rssi_event == NL80211_CQM_RSSI_THRESHOLD_EVENT_HIGH) {
        debug_print(MSG_DEBUG, "nl80211: Connection quality monitor event: RSSI high");
        d.signal_change.above_threshold = 1;
    } else if (*c.rssi_event == NL80211_CQM_RSSI_THRESHOLD_EVENT_LOW) {
        debug_print(MSG_DEBUG, "nl80211: Connection quality monitor event: RSSI low");
        d.signal_change.above_threshold = 0;
    } else {
        return;
    }
    signal_info si;
    if (signal_poll(&drv->first_bss, &si) == 0) {
        debug_print(MSG_DEBUG, "nl80211: Signal: %d dBm  txrate: %d", si.current_signal, si.current_txrate);
        debug_print(MSG_DEBUG, "nl80211: Noise: %d dBm", si.current_noise);
    }
    d.signal_change.current_signal = si.current_signal;
    d.signal_change.current_noise = si.current_noise;
    d.signal_change.current_txrate = si.current_txrate;
    emit(drv, driver_event::EVENT_SIGNAL_CHANGE, &d);
}

// Tells the receiver the replay counter reached by a rekey done in the driver. It needs the BSSID,
// the nested data and the counter; if one is missing, the notice is dropped silently.
void on_rekey_offload(nl80211_drv *drv, const sta_event_attrs &a) {
    rekey_attrs r;
    if (!a.mac || !a.rekey || !parse_attrs(a.rekey->data, rekey_rules, r) || !r.replay_ctr)
        return;
    debug_print(MSG_DEBUG, "nl80211: Rekey offload event for BSSID " MACSTR, MAC2STR(a.mac->data()));
    debug_hexdump(MSG_DEBUG, "nl80211: Rekey offload - Replay Counter", *r.replay_ctr);
    driver_event_data d{};
    d.driver_gtk_rekey.bssid = a.mac->data();
    d.driver_gtk_rekey.replay_ctr = r.replay_ctr->data();
    emit(drv, driver_event::EVENT_DRIVER_GTK_REKEY, &d);
}

void on_pmksa_candidate(nl80211_drv *drv, const sta_event_attrs &a) {
    pmksa_cand_attrs c;
    if (!a.pmksa_cand || !parse_attrs(a.pmksa_cand->data, pmksa_cand_rules, c))
        return;
    driver_event_data d{};
    std::memcpy(d.pmkid_candidate.bssid, c.bssid->data(), 6);
    d.pmkid_candidate.index = int(*c.index);
    d.pmkid_candidate.preauth = c.preauth.set;
    emit(drv, driver_event::EVENT_PMKID_CANDIDATE, &d);
}

} // namespace

// Returns whether the command belongs to this module, not whether an event was sent: a malformed
// or ignored notification still answers true.
bool sta_event_dispatch(nl80211_drv *drv, const genl_message &m) {
    // Filters before parsing, so commands of other modules are never parsed with these rules. A
    // new command must be added both here and below; added only here, it would fall through to
    // on_mlme.
    switch (m.cmd) {
    case NL80211_CMD_AUTHENTICATE:
    case NL80211_CMD_ASSOCIATE:
    case NL80211_CMD_DEAUTHENTICATE:
    case NL80211_CMD_DISASSOCIATE:
    case NL80211_CMD_UNPROT_DEAUTHENTICATE:
    case NL80211_CMD_UNPROT_DISASSOCIATE:
    case NL80211_CMD_MICHAEL_MIC_FAILURE:
    case NL80211_CMD_JOIN_IBSS:
    case NL80211_CMD_CONNECT:
    case NL80211_CMD_ROAM:
    case NL80211_CMD_DISCONNECT:
    case NL80211_CMD_NOTIFY_CQM:
    case NL80211_CMD_START_SCHED_SCAN:
    case NL80211_CMD_SCHED_SCAN_RESULTS:
    case NL80211_CMD_SCHED_SCAN_STOPPED:
    case NL80211_CMD_SET_REKEY_OFFLOAD:
    case NL80211_CMD_PMKSA_CANDIDATE:
        break;
    default:
        return false;
    }
    sta_event_attrs a;
    if (!parse_attrs(m.attrs, sta_event_rules, a)) {
        debug_print(MSG_DEBUG, "nl80211: Ignored malformed event (cmd=%d)", m.cmd);
        return true;
    }
    switch (m.cmd) {
    case NL80211_CMD_MICHAEL_MIC_FAILURE:
        on_michael_mic_failure(drv, a);
        break;
    case NL80211_CMD_JOIN_IBSS:
        on_join_ibss(drv, a);
        break;
    case NL80211_CMD_CONNECT:
    case NL80211_CMD_ROAM:
        on_connect(drv, m.cmd, a);
        break;
    case NL80211_CMD_DISCONNECT:
        on_disconnect(drv, a);
        break;
    case NL80211_CMD_NOTIFY_CQM:
        on_cqm(drv, a);
        break;
    case NL80211_CMD_START_SCHED_SCAN:
        debug_print(MSG_DEBUG, "nl80211: Sched scan started");
        break;
    case NL80211_CMD_SCHED_SCAN_RESULTS:
        debug_print(MSG_DEBUG, "nl80211: New sched scan results available");
        // Gets the raw attribute stream, since sta_event_attrs keeps none of the scan attributes.
        scan_results_event(drv, m.attrs, false);
        break;
    case NL80211_CMD_SCHED_SCAN_STOPPED:
        debug_print(MSG_DEBUG, "nl80211: Sched scan stopped");
        emit(drv, driver_event::EVENT_SCHED_SCAN_STOPPED, nullptr);
        break;
    case NL80211_CMD_SET_REKEY_OFFLOAD:
        on_rekey_offload(drv, a);
        break;
    case NL80211_CMD_PMKSA_CANDIDATE:
        on_pmksa_candidate(drv, a);
        break;
    default:
        // Thanks to the first switch, only the commands for MLME frames get this far.
        on_mlme(drv, m.cmd, a);
        break;
    }
    return true;
}

} // namespace nl80211
