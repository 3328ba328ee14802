// Received management frames: dispatch, Authentication, (Re)Association
// with the response, Disassociation and Deauthentication from stations,
// TX status of the frames we sent, and class-3 frames from strangers.
#include <cerrno>

#include "ap_mgmt/mgmt_internal.h"
#include "crypto/crypto.h"

// Defined in mgmt_action.cpp; both declarations must keep the same signature, or the link fails.
void handle_action(ap_bss *bss, const mgmt_view &v);

namespace {

// Declared early because handle_auth needs it, while its body stands with the retransmission code
// further down.
void assoc_retry_forget(sta_entry *sta);

bool is_own(const ap_bss *bss, const uint8_t *a) { return memcmp(a, bss->own_addr, 6) == 0; }

// Without an authenticator or without the callback the answer is false, so an open network does
// not refuse stations on this ground.
bool countermeasures(ap_bss *bss) {
    return bss->wpa_auth && peers(bss).countermeasures_active &&
           peers(bss).countermeasures_active(bss->wpa_auth);
}

// Frames that create entries or draw replies must come from one station.
bool source_is_station(unsigned subtype) {
    // Beacons are missing from this list because handle_mgmt_frame deals with them before it asks.
    // Subtypes that fall to false go on to the later address checks.
    switch (subtype) {
    case STYPE_AUTH:
    case STYPE_ASSOC_REQ:
    case STYPE_REASSOC_REQ:
    case STYPE_DISASSOC:
    case STYPE_DEAUTH:
    case STYPE_ACTION:
    case STYPE_PROBE_REQ:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Authentication
// ---------------------------------------------------------------------------

void send_auth_reply(ap_bss *bss, const mgmt_view &v, uint16_t alg, uint16_t trans, uint16_t status,
                     std::span<const uint8_t> ie) {
    // The six octets hold algorithm, transaction number and status, two each. An empty ie adds
    // nothing.
    wpabuf_ptr buf(wpabuf_new(IEEE80211_HDRLEN + 6 + ie.size()));
    if (!buf)
        return;
    mgmt_put_header(bss, buf.get(), 0xb0, v.sa, v.bssid);
    wpabuf_put_le16(buf.get(), alg);
    wpabuf_put_le16(buf.get(), trans);
    wpabuf_put_le16(buf.get(), status);
    wpabuf_put_span(buf.get(), ie);
    debug_print(MSG_DEBUG,
                "authentication reply: STA=" MACSTR " auth_alg=%d auth_transaction=%d resp=%d (IE len=%lu)",
                MAC2STR(v.sa), alg, trans, status, static_cast<unsigned long>(ie.size()));
    if (ap_drv_send_mlme(bss, wpabuf_span(buf.get())) < 0)
        debug_print(MSG_DEBUG, "send_auth_reply: send: %s", strerror(errno));
}

void make_challenge(sta_entry *sta) {
    // A station that repeats transaction 1 gets the same challenge again, so an answer to the
    // earlier copy still matches. handle_auth clears the mark once the challenge has been answered
    // correctly.
    if (sta->challenge_set)
        return;
    sta->challenge_set = true;
    // The buffer is zeroed because the cipher XORs into it: what remains is the plain RC4 key
    // stream. The key is four octets of the current second and four random ones.
    memset(sta->challenge, 0, AUTH_CHALLENGE_LEN);
    os_time now;
    os_now(&now);
    uint8_t key[8];
    put_le32(key, uint32_t(now.sec));
    put_le32(key + 4, uint32_t(os_random_number()));
    rc4_skip_xor(key, sizeof(key), 0, sta->challenge, AUTH_CHALLENGE_LEN);
}

// Answers an Authentication frame. Each refusal sets status and jumps to reply, so a well-formed
// request is answered whether accepted or not. The checks that need no station entry come before
// station_add, so a request they refuse creates none. STA_AUTH is set here rather than on the TX
// status, so an association request that overtakes that status is still accepted.
void handle_auth(ap_bss *bss, const mgmt_view &v) {
    if (!v.fixed_ok) {
        debug_print(MSG_DEBUG, "handle_auth - too short payload (len=%lu)", static_cast<unsigned long>(v.raw.size()));
        return;
    }
    ap_bss_config *conf = bss->conf;
    uint16_t alg = v.auth_alg, trans = v.auth_transaction;
    const uint8_t *challenge = nullptr;
    // The challenge is accepted only as the first element and only at its full length, which makes
    // the fixed-size memcmp below stay within the frame.
    if (v.ies.size() >= 2 + AUTH_CHALLENGE_LEN && v.ies[0] == EID_CHALLENGE && v.ies[1] == AUTH_CHALLENGE_LEN)
        challenge = v.ies.data() + 2;
    debug_print(MSG_DEBUG,
                "authentication: STA=" MACSTR " auth_alg=%d auth_transaction=%d status_code=%d wep=%d%s",
                MAC2STR(v.sa), alg, trans, v.status, v.protected_frame ? 1 : 0, challenge ? " challenge" : "");

    uint16_t status = STATUS_SUCCESS;
    sta_entry *sta = nullptr;
    std::span<const uint8_t> reply_ie;
    // reply_ie will point into this array, so it has to live until the reply is sent. The locals
    // are declared up here because C++ does not allow a goto to jump over their initialisation.
    uint8_t challenge_ie[2 + AUTH_CHALLENGE_LEN];
    int vlan_id = 0;
    unsigned algs = unsigned(conf->auth_algs);

    if (countermeasures(bss)) {
        status = STATUS_UNKNOWN_AUTH_TRANSACTION;
        goto reply;
    }
    if (!((alg == WLAN_AUTH_OPEN && (algs & AUTH_ALG_OPEN_SYSTEM)) ||
          (alg == WLAN_AUTH_SHARED_KEY && (algs & AUTH_ALG_SHARED_KEY)))) {
        debug_print(MSG_DEBUG, "Unsupported authentication algorithm (%d)", alg);
        status = STATUS_NOT_SUPPORTED_AUTH_ALG;
        goto reply;
    }
    if (!(trans == 1 || (alg == WLAN_AUTH_SHARED_KEY && trans == 3))) {
        debug_print(MSG_DEBUG, "Unknown authentication transaction number (%d)", trans);
        status = STATUS_UNKNOWN_AUTH_TRANSACTION;
        goto reply;
    }
    // mac_access_allowed may also fill in vlan_id, which stays 0 otherwise and then skips the VLAN
    // block. A frame that carries our own address as its source is refused like a forbidden
    // station.
    if (is_own(bss, v.sa) || !mac_access_allowed(conf, v.sa, &vlan_id)) {
        debug_print(MSG_DEBUG, "Station " MACSTR " not allowed to authenticate.", MAC2STR(v.sa));
        status = STATUS_UNSPECIFIED_FAILURE;
        goto reply;
    }
    sta = station_add(bss, v.sa);
    if (!sta) {
        status = STATUS_UNSPECIFIED_FAILURE;
        goto reply;
    }
    // A new authentication starts a new association, never a repeat.
    assoc_retry_forget(sta);
    if (vlan_id > 0) {
        if (!vlan_ifname_for_id(conf->vlan, vlan_id)) {
            corvane_logger(bss, sta->addr, LOGGER_MODULE_RADIUS, LOGGER_INFO,
                           "Invalid VLAN ID %d received from RADIUS server", vlan_id);
            status = STATUS_UNSPECIFIED_FAILURE;
            goto reply;
        }
        sta->vlan_id = vlan_id;
        corvane_logger(bss, sta->addr, LOGGER_MODULE_RADIUS, LOGGER_INFO, "VLAN ID %d", vlan_id);
    }

    sta->flags &= ~STA_PREAUTH;
    if (sta->eapol && peers(bss).ieee8021x_notify_pre_auth)
        peers(bss).ieee8021x_notify_pre_auth(bss, sta, 0);
    // No access query here supplies a session timeout.
    station_clear_session_timeout(bss, sta);

    if (alg == WLAN_AUTH_OPEN) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "authentication OK (open system)");
        sta->flags |= STA_AUTH;
        sta_key_event(bss, sta, 0);
        sta->auth_alg = WLAN_AUTH_OPEN;
    } else {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "authentication (shared key, transaction %d)", trans);
        if (trans == 1) {
            make_challenge(sta);
        } else if (trans == 3) {
            // The frame must have arrived protected and must echo the stored challenge, which
            // shows that the station holds the shared key. Without a preceding transaction 1
            // challenge_set is false and the step fails. After success the mark is cleared, so the
            // next attempt gets a new challenge.
            if (v.protected_frame && sta->challenge_set && challenge &&
                memcmp(sta->challenge, challenge, AUTH_CHALLENGE_LEN) == 0) {
                corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "authentication OK (shared key)");
                sta->flags |= STA_AUTH;
                sta_key_event(bss, sta, 0);
                sta->challenge_set = false;
            } else {
                corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                               "shared key authentication - invalid challenge-response");
                status = STATUS_CHALLENGE_FAIL;
            }
        } else {
            status = STATUS_UNSPECIFIED_FAILURE;
        }
        sta->auth_alg = WLAN_AUTH_SHARED_KEY;
        // Only transaction 1 carries a challenge back. The STA_AUTH flag is not set at this point,
        // since the station has proved nothing yet.
        if (status == STATUS_SUCCESS && sta->challenge_set && trans == 1) {
            challenge_ie[0] = EID_CHALLENGE;
            challenge_ie[1] = AUTH_CHALLENGE_LEN;
            memcpy(challenge_ie + 2, sta->challenge, AUTH_CHALLENGE_LEN);
            reply_ie = challenge_ie;
        }
    }
    if (sta->wpa && peers(bss).mlme_authenticate)
        peers(bss).mlme_authenticate(bss->wpa_auth, sta->wpa, sta->auth_alg);

reply:
    // The reply has the next transaction number: 1 is answered by 2 and 3 by 4, the values
    // handle_auth_cb looks for. The cast wraps 65535 to 0, which can occur because a refused
    // number is answered too.
    send_auth_reply(bss, v, alg, uint16_t(trans + 1), status, reply_ie);
}

// ---------------------------------------------------------------------------
// (Re)Association
// ---------------------------------------------------------------------------

uint16_t ie_check_to_status(int res) {
    // Translates the result of validate_sta_ie into a status code. Values without a case, such as
    // 1 or 5, become STATUS_INVALID_IE; a result of 0 is the only one that lets the association go
    // on.
    switch (res) {
    case 0:
        return STATUS_SUCCESS;
    case 2:
        return STATUS_GROUP_CIPHER_NOT_VALID;
    case 3:
        return STATUS_PAIRWISE_CIPHER_NOT_VALID;
    case 4:
        return STATUS_AKMP_NOT_VALID;
    case 6:
        return STATUS_UNSPECIFIED_FAILURE;
    case 7:
    case 8:
        return STATUS_ROBUST_MGMT_FRAME_POLICY_VIOLATION;
    case 9:
        return STATUS_INVALID_MDIE;
    default:
        return STATUS_INVALID_IE;
    }
}

// Used for acceptance and refusal alike; status decides what the station makes of it. The elements
// are collected in buf first, where each builder gets the room that is left and returns the new
// position, and are then appended behind the fixed fields in one piece.
void send_assoc_resp(ap_bss *bss, sta_entry *sta, uint16_t status, bool reassoc) {
    uint8_t buf[1024];
    wpabuf_ptr b(wpabuf_new(sizeof(buf)));
    if (!b)
        return;
    mgmt_put_header(bss, b.get(), reassoc ? 0x30 : 0x10, sta->addr, nullptr);
    wpabuf_put_le16(b.get(), own_capability_info(bss, sta, false));
    wpabuf_put_le16(b.get(), status);
    // The standard sends the AID with its two top bits set, so AID 1 goes out as 0xc001.
    wpabuf_put_le16(b.get(), uint16_t((sta->aid & 0x3fff) | 0xc000));

    uint8_t *pos = buf, *end = buf + sizeof(buf);
    pos = build_supp_rates_element(bss, pos, size_t(end - pos));
    pos = build_ext_supp_rates_element(bss, pos, size_t(end - pos));
    // The element takes seven octets: ID, length 5, type 3 and a four-octet time in TUs. It tells
    // the station when to ask again, after the SA Query started by assoc_security has had time to
    // finish.
    if (status == STATUS_ASSOC_REJECTED_TEMPORARILY && end - pos >= 7) {
        *pos++ = EID_TIMEOUT_INTERVAL;
        *pos++ = 5;
        *pos++ = 3; // association comeback time
        put_le32(pos, uint32_t(sa_query_timeout_tu(bss, sta)));
        pos += 4;
    }
    pos = build_ht_capabilities_element(bss, pos, size_t(end - pos));
    pos = build_ht_operation_element(bss, pos, size_t(end - pos));
    pos = build_ext_capab_element(bss, pos, size_t(end - pos));
    if (sta->flags & STA_WMM)
        pos = build_wmm_param_element(bss, pos, size_t(end - pos));
    wpabuf_append_data(b.get(), buf, size_t(pos - buf));
    if (ap_drv_send_mlme(bss, wpabuf_span(b.get())) < 0)
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "Failed to send assoc resp: %s",
                       strerror(errno));
}

// Checks of steps 4-13; returns the status for the response.
// The station's Supported Rates and Extended Supported Rates.
uint16_t assoc_rates(ap_bss *bss, sta_entry *sta, const elem_set &elems) {
    if (!elems.supp_rates) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "No supported rates element in AssocReq");
        return STATUS_UNSPECIFIED_FAILURE;
    }
    if (elems.supp_rates_len > STA_SUPP_RATES_MAX) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "Invalid supported rates element length %d",
                       elems.supp_rates_len);
        return STATUS_UNSPECIFIED_FAILURE;
    }
    // A station may associate again with fewer rates, so the old list is wiped before the new one
    // is copied.
    memset(sta->supported_rates, 0, sizeof(sta->supported_rates));
    memcpy(sta->supported_rates, elems.supp_rates, elems.supp_rates_len);
    sta->supported_rates_len = elems.supp_rates_len;
    if (elems.ext_supp_rates) {
        // Both elements share one array, so their sum is checked too: 8 plus 4 rates are stored
        // back to back with a length of 12. The cast makes the addition use size_t, so the sum
        // cannot wrap in a narrower type.
        if (size_t(elems.supp_rates_len) + elems.ext_supp_rates_len > STA_SUPP_RATES_MAX) {
            corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                           "Invalid supported rates element length %d+%d", elems.supp_rates_len,
                           elems.ext_supp_rates_len);
            return STATUS_UNSPECIFIED_FAILURE;
        }
        memcpy(sta->supported_rates + elems.supp_rates_len, elems.ext_supp_rates, elems.ext_supp_rates_len);
        sta->supported_rates_len += elems.ext_supp_rates_len;
    }
    return STATUS_SUCCESS;
}

// HT Capabilities, and the refusal of non-HT stations where HT is required.
uint16_t assoc_ht(ap_bss *bss, sta_entry *sta, const elem_set &elems) {
    const ap_bss_config *conf = bss->conf;
    const ap_config *iconf = bss->iconf;
    // A short element, or HT switched off for this BSS, is treated as a station without HT rather
    // than as an error. The flag is also cleared, because an earlier association may have left it
    // set.
    if (elems.ht_capabilities && elems.ht_capabilities_len >= HT_CAPAB_LEN && !conf->ht_disabled) {
        memcpy(sta->ht_capabilities, elems.ht_capabilities, HT_CAPAB_LEN);
        sta->flags |= STA_HT;
    } else {
        sta->flags &= ~STA_HT;
    }
    if (iconf->ieee80211n && iconf->require_ht && !(sta->flags & STA_HT)) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                       "Station does not support mandatory HT PHY - reject association");
        return STATUS_ASSOC_DENIED_NO_HT;
    }
    return STATUS_SUCCESS;
}

// The RSN or WPA element, the key machine, management frame protection.
uint16_t assoc_security(ap_bss *bss, sta_entry *sta, const elem_set &elems, bool reassoc) {
    const ap_bss_config *conf = bss->conf;
    // Security. A WPS element in the request does not stand in for the
    // RSN or WPA element.
    std::span<const uint8_t> ie;
    // RSN is preferred when both protocols are enabled and the station sends both elements. An
    // element for a protocol that is not enabled is ignored, so ie can stay empty although the
    // station sent one.
    if ((conf->wpa & PROTO_RSN) && elems.rsn_ie)
        ie = elem_whole(elems.rsn_ie, elems.rsn_ie_len);
    else if ((conf->wpa & PROTO_WPA) && elems.wpa_ie)
        ie = elem_whole(elems.wpa_ie, elems.wpa_ie_len);
    if (conf->wpa == 0) {
        if (sta->wpa && peers(bss).key_sm_no_wpa)
            peers(bss).key_sm_no_wpa(sta->wpa);
    } else {
        if (ie.empty()) {
            corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "No WPA/RSN IE in association request");
            return STATUS_INVALID_IE;
        }
        // The key machine is created on the first association and reused later. A missing callback
        // or authenticator leaves it null, and the request is refused rather than accepted without
        // keys.
        if (!sta->wpa) {
            if (peers(bss).key_sm_init && bss->wpa_auth)
                sta->wpa = peers(bss).key_sm_init(bss->wpa_auth, sta->addr);
            if (!sta->wpa) {
                debug_print(MSG_WARNING, "Failed to initialize WPA state machine");
                return STATUS_UNSPECIFIED_FAILURE;
            }
        }
        // Without a validation callback res is 5, which maps to STATUS_INVALID_IE, so an unchecked
        // element is refused.
        int res = peers(bss).validate_sta_ie ? peers(bss).validate_sta_ie(bss->wpa_auth, sta->wpa, ie.data(), ie.size()) : 5;
        uint16_t st = ie_check_to_status(res);
        if (st != STATUS_SUCCESS)
            return st;
        // STA_MFP at this point still describes the existing association. Such a station is told
        // to come back later while an SA Query asks whether it is still there. If it answers, the
        // old association stands; if the query times out, the next request passes. A reassociation
        // with auth_alg 2 is exempt.
        if ((sta->flags & STA_MFP) && !sta->sa_query_timed_out) {
            bool timed_out = sta->sa_query_count > 0 && station_sa_query_check_timeout(bss, sta);
            if (!timed_out && (!reassoc || sta->auth_alg != 2)) {
                // An existing protected association is verified before it
                // can be replaced.
                if (sta->sa_query_count == 0)
                    station_sa_query_start(bss, sta);
                return STATUS_ASSOC_REJECTED_TEMPORARILY;
            }
        }
        // The flag is updated only after the check above. Done earlier, a new request without MFP
        // would clear it and so escape the SA Query that guards the old association.
        if (peers(bss).sta_uses_mfp && peers(bss).sta_uses_mfp(sta->wpa))
            sta->flags |= STA_MFP;
        else
            sta->flags &= ~STA_MFP;
        if ((sta->flags & STA_HT) && peers(bss).key_sm_pairwise &&
            peers(bss).key_sm_pairwise(sta->wpa) == CIPHER_TKIP) {
            corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                           "Station tried to use TKIP with HT association");
            return STATUS_CIPHER_REJECTED_PER_POLICY;
        }
    }
    return STATUS_SUCCESS;
}

// The per-radio counters of stations without ERP, short slot time or short
// preamble, and the HT protection they imply; beacons change with them.
void assoc_count_capabilities(ap_bss *bss, sta_entry *sta) {
    ap_iface *iface = bss->iface;
    hw_select *hw = iface_hw(iface);
    // Rates are in units of 500 kbit/s and the top bit marks a basic rate, hence the 0x7f mask. 22
    // is 11 Mbit/s, the highest 802.11b rate: 0x96 gives 22 and leaves the station non-ERP, while
    // 0x30 gives 48, or 24 Mbit/s, and clears the flag.
    if (hw_is_g(iface)) {
        sta->flags |= STA_NONERP;
        for (size_t i = 0; i < sta->supported_rates_len; i++)
            if ((sta->supported_rates[i] & 0x7f) > 22) {
                sta->flags &= ~STA_NONERP;
                break;
            }
    }
    // Counted once per station entry. Beacons change only when the counter goes from 0 to 1, since
    // what they announce depends on whether such a station exists, not on how many there are.
    if (hw && (sta->flags & STA_NONERP) && !sta->nonerp_counted) {
        sta->nonerp_counted = 1;
        if (++hw->num_sta_non_erp == 1)
            update_beacons(iface);
    }
    if (hw && !(sta->capability & CAPAB_SHORT_SLOT_TIME) && !sta->no_short_slot_counted) {
        sta->no_short_slot_counted = 1;
        if (++hw->num_sta_no_short_slot_time == 1 && hw_is_g(iface))
            update_beacons(iface);
    }
    if (sta->capability & CAPAB_SHORT_PREAMBLE) {
        sta->flags |= STA_SHORT_PREAMBLE;
    } else {
        sta->flags &= ~STA_SHORT_PREAMBLE;
        if (hw && !sta->no_short_preamble_counted) {
            sta->no_short_preamble_counted = 1;
            if (++hw->num_sta_no_short_preamble == 1 && hw_is_g(iface))
                update_beacons(iface);
        }
    }
    // Runs on flags that assoc_ht has already set, and rebuilds beacons by itself if the HT
    // operation mode changes.
    update_sta_ht(bss, sta);
}

// Goes through the request in a fixed order and returns the first failing status. The helpers
// write what they accept into the station entry as they go, so a refused request can leave new
// rates or HT data behind. STA_ASSOC_REQ_OK, set near the end, is the mark that the whole request
// was accepted.
uint16_t check_assoc(ap_bss *bss, sta_entry *sta, const mgmt_view &v, bool reassoc) {
    const ap_bss_config *conf = bss->conf;

    if (countermeasures(bss))
        return STATUS_UNKNOWN_AUTH_TRANSACTION;
    if (v.listen_interval > conf->max_listen_interval) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "Too large Listen Interval (%d)",
                       v.listen_interval);
        return STATUS_INVALID_LISTEN_INTERVAL;
    }
    elem_set elems;
    if (parse_elements(v.ies.data(), v.ies.size(), &elems, 1) == PARSE_FAILED) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                       "Station sent an invalid association request");
        return STATUS_UNSPECIFIED_FAILURE;
    }
    if (!elems.ssid)
        return STATUS_UNSPECIFIED_FAILURE;
    // The lengths are compared first, so memcmp does not read past the shorter SSID and a mere
    // prefix does not match.
    if (elems.ssid_len != conf->ssid_len || memcmp(elems.ssid, conf->ssid, elems.ssid_len) != 0) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                       "Station tried to associate with unknown SSID '%s'", ssid_text(elems.ssid, elems.ssid_len).text);
        return STATUS_UNSPECIFIED_FAILURE;
    }

    sta->flags &= ~STA_WMM;
    // A bad WMM element costs the station its WMM flag, not the association. wmm_element_valid
    // returns 0 for a good one.
    if (elems.wmm && conf->wmm_enabled > 0) {
        if (wmm_element_valid(bss, elems.wmm, elems.wmm_len) == 0)
            sta->flags |= STA_WMM;
        else
            corvane_logger(bss, sta->addr, LOGGER_MODULE_WPA, LOGGER_DEBUG, "invalid WMM element in association request");
    }

    if (uint16_t st = assoc_rates(bss, sta, elems); st != STATUS_SUCCESS)
        return st;

    if (uint16_t st = assoc_ht(bss, sta, elems); st != STATUS_SUCCESS)
        return st;

    if (uint16_t st = assoc_security(bss, sta, elems, reassoc); st != STATUS_SUCCESS)
        return st;

    // The AID comes after the checks that can refuse the request, so a refused station does not
    // use one up.
    if (station_get_aid(bss, sta) < 0) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "No room for more AIDs");
        return STATUS_AP_UNABLE_TO_HANDLE_NEW_STA;
    }

    // Has to be stored before assoc_count_capabilities, which reads the short slot and short
    // preamble bits from it.
    sta->capability = v.capab;
    sta->listen_interval = v.listen_interval;
    assoc_count_capabilities(bss, sta);

    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "association OK (aid %d)", sta->aid);
    // Covers the time between sending the response and hearing its TX status: the station may
    // already send data, and handle_rx_from_unassociated ignores that instead of throwing it out.
    // handle_assoc_cb turns this state into STA_ASSOC.
    sta->flags |= STA_ASSOC_REQ_OK;
    if ((sta->flags & STA_MFP) && sta->sa_query_timed_out)
        debug_print(MSG_DEBUG, "Allowing %sassociation after timed out SA Query procedure", reassoc ? "re" : "");
    if (reassoc)
        memcpy(sta->previous_ap, v.current_ap, 6);
    // The entry owns this copy of the request. An older one is released before it is replaced, and
    // handle_assoc_cb drops it when the response is done.
    wpabuf_release(sta->last_assoc_req);
    sta->last_assoc_req = wpabuf_from_data(v.raw.data(), v.raw.size());
    sta->timeout_next = sta_timeout::nullfunc_poll;
    return STATUS_SUCCESS;
}

// How long after an association was made a repeat of its request still
// counts as a retransmission (stations repeat within a few hundred ms).
constexpr long ASSOC_RETRY_WINDOW_MS = 2000;

// Besides dropping the kept request it clears the pending count and assoc_done, so the next answer
// is handled as the start of a new association and not as a repeat.
void assoc_retry_forget(sta_entry *sta) {
    wpabuf_release(sta->assoc_params);
    sta->assoc_params = nullptr;
    sta->assoc_resp_pending = 0;
    sta->assoc_done = false;
}

// Compares the subtype and everything after the 24-octet header. The header is left out because a
// retransmission differs there in its retry bit or sequence number. The kept copy has the subtype
// in front: a request of 80 octets has a body of 56 and must match a copy of 57.
bool assoc_params_equal(const sta_entry *sta, const mgmt_view &v) {
    if (!sta->assoc_params || v.raw.size() < 24)
        return false;
    std::span<const uint8_t> kept = wpabuf_span(sta->assoc_params);
    std::span<const uint8_t> body = v.raw.subspan(24);
    return kept.size() == body.size() + 1 && kept[0] == uint8_t(v.subtype) &&
           memcmp(kept.data() + 1, body.data(), body.size()) == 0;
}

// Resets the retry state before storing, so the caller has to set assoc_resp_pending afterwards.
// If the allocation fails, no copy exists and a repeat is checked again like a new request.
void assoc_params_keep(sta_entry *sta, const mgmt_view &v) {
    assoc_retry_forget(sta);
    if (v.raw.size() < 24)
        return;
    sta->assoc_params = wpabuf_new(v.raw.size() - 24 + 1);
    if (!sta->assoc_params)
        return;
    wpabuf_put_u8(sta->assoc_params, uint8_t(v.subtype));
    wpabuf_append_data(sta->assoc_params, v.raw.data() + 24, v.raw.size() - 24);
}

// A repeat of the accepted request while its answer awaits the TX status,
// or shortly after that answer made the association: answered again, but
// the association and its key handshake stay as they are.
bool assoc_is_retransmission(const sta_entry *sta, const mgmt_view &v) {
    if (!assoc_params_equal(sta, v))
        return false;
    if (sta->assoc_resp_pending && (sta->flags & STA_ASSOC_REQ_OK))
        return true;
    // Once the station has been disassociated, the same request counts as new, even inside the
    // time window.
    if (!sta->assoc_done || !(sta->flags & STA_ASSOC))
        return false;
    os_time now;
    os_now(&now);
    // From 10.900000 to 12.100000 the seconds give 2000 and the microseconds -800, so 1200 ms,
    // which is within the window. A negative result means the clock was set back, and the request
    // is then treated as new.
    long ms = (now.sec - sta->assoc_done_at.sec) * 1000 + (now.usec - sta->assoc_done_at.usec) / 1000;
    return ms >= 0 && ms < ASSOC_RETRY_WINDOW_MS;
}

// Takes the request from its checks to the response. An unauthenticated sender gets a
// Deauthentication and no response, a repeat gets the same success again without new checks, and
// other requests go through check_assoc. STA_ASSOC is not set here; that waits for the
// acknowledgement in handle_assoc_cb.
void handle_assoc(ap_bss *bss, const mgmt_view &v, bool reassoc) {
    if (!v.fixed_ok) {
        debug_print(MSG_DEBUG, "handle_assoc(reassoc=%d) - too short payload (len=%lu)", reassoc ? 1 : 0,
                    static_cast<unsigned long>(v.raw.size()));
        return;
    }
    if (reassoc)
        debug_print(MSG_DEBUG,
                    "reassociation request: STA=" MACSTR " capab_info=0x%02x listen_interval=%d current_ap=" MACSTR,
                    MAC2STR(v.sa), v.capab, v.listen_interval, MAC2STR(v.current_ap));
    else
        debug_print(MSG_DEBUG, "association request: STA=" MACSTR " capab_info=0x%02x listen_interval=%d",
                    MAC2STR(v.sa), v.capab, v.listen_interval);

    sta_entry *sta = station_find(bss, v.sa);
    if (!sta || !(sta->flags & STA_AUTH)) {
        corvane_logger(bss, v.sa, LOGGER_MODULE_IEEE80211, LOGGER_INFO,
                       "Station tried to associate before authentication (aid=%d flags=0x%x)", sta ? sta->aid : -1,
                       sta ? sta->flags : 0);
        if (ap_drv_sta_deauth(bss, v.sa, REASON_CLASS2_FRAME_FROM_NONAUTH_STA) < 0)
            corvane_logger(bss, v.sa, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "Failed to send deauth: %s",
                           strerror(errno));
        return;
    }
    if (assoc_is_retransmission(sta, v)) {
        debug_print(MSG_DEBUG, "Repeated %sassociation request from " MACSTR " - answering it again",
                    reassoc ? "re" : "", MAC2STR(sta->addr));
        // Counts the answers whose TX status is still to come. It stops at 255 so that it cannot
        // wrap to 0, which would read as no answer pending.
        if (sta->assoc_resp_pending < 255)
            sta->assoc_resp_pending++;
        send_assoc_resp(bss, sta, STATUS_SUCCESS, reassoc);
        return;
    }
    uint16_t status = check_assoc(bss, sta, v, reassoc);
    if (status == STATUS_SUCCESS) {
        // The order matters: assoc_params_keep resets the pending count, so it is set to 1
        // afterwards, and both happen before the response is sent so that its TX status finds them
        // in place.
        assoc_params_keep(sta, v);
        sta->assoc_resp_pending = 1;
    } else {
        assoc_retry_forget(sta);
    }
    send_assoc_resp(bss, sta, status, reassoc);
}

// ---------------------------------------------------------------------------
// Disassociation and Deauthentication from stations
// ---------------------------------------------------------------------------

void handle_disassoc(ap_bss *bss, const mgmt_view &v) {
    if (!v.fixed_ok) {
        debug_print(MSG_DEBUG, "handle_disassoc - too short payload (len=%lu)", static_cast<unsigned long>(v.raw.size()));
        return;
    }
    debug_print(MSG_DEBUG, "disassocation: STA=" MACSTR " reason_code=%d", MAC2STR(v.sa), v.reason);
    sta_entry *sta = station_find(bss, v.sa);
    if (!sta) {
        debug_print(MSG_DEBUG, "Station " MACSTR " trying to disassociate, but it is not associated.", MAC2STR(v.sa));
        return;
    }
    // Monitors hear of a station leaving once: not again after a local disassociation.
    bool was_assoc = sta->flags & STA_ASSOC;
    // STA_AUTH stays, so the station may associate again without a new authentication. Clearing
    // the other two makes assoc_is_retransmission reject a kept request, and the next one goes
    // through the full checks.
    sta->flags &= ~(STA_ASSOC | STA_ASSOC_REQ_OK);
    if (was_assoc)
        wpa_msg(bss->msg_ctx, MSG_INFO, "AP-STA-DISCONNECTED " MACSTR, MAC2STR(sta->addr));
    sta_key_event(bss, sta, 2);
    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "disassociated");
    sta_port_enabled(bss, sta, 0);
    sta_free_eapol(bss, sta);
    ap_drv_sta_remove(bss, sta->addr);
    // The entry is kept for AP_DISASSOC_DELAY seconds in case the station returns, with deauth as
    // the next step. The old timer is cancelled first, or two would run for one station. An entry
    // already in another timeout state keeps its timer.
    if (sta->timeout_next == sta_timeout::nullfunc_poll || sta->timeout_next == sta_timeout::disassoc) {
        sta->timeout_next = sta_timeout::deauth;
        eloop_cancel_timeouts(station_timer, bss, sta);
        mgmt_add_timeout(bss->iface, AP_DISASSOC_DELAY, 0, station_timer, bss, sta);
    }
    sta_mlme_disassoc(bss, sta, v.reason);
}

void handle_deauth(ap_bss *bss, const mgmt_view &v) {
    if (!v.fixed_ok) {
        wpa_msg(bss->msg_ctx, MSG_DEBUG, "handle_deauth - too short payload (len=%lu)",
                static_cast<unsigned long>(v.raw.size()));
        return;
    }
    wpa_msg(bss->msg_ctx, MSG_DEBUG, "deauthentication: STA=" MACSTR " reason_code=%d", MAC2STR(v.sa), v.reason);
    sta_entry *sta = station_find(bss, v.sa);
    if (!sta) {
        wpa_msg(bss->msg_ctx, MSG_DEBUG, "Station " MACSTR " trying to deauthenticate, but it is not authenticated",
                MAC2STR(v.sa));
        return;
    }
    // Read before the flags are cleared, so that the disconnect message goes out only for a
    // station that was associated.
    bool was_assoc = sta->flags & STA_ASSOC;
    sta->flags &= ~(STA_AUTH | STA_ASSOC | STA_ASSOC_REQ_OK);
    if (was_assoc)
        wpa_msg(bss->msg_ctx, MSG_INFO, "AP-STA-DISCONNECTED " MACSTR, MAC2STR(sta->addr));
    sta_key_event(bss, sta, 3);
    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "deauthenticated");
    // The MLME, port and log calls still use the entry, so they come before station_free; sta must
    // not be touched after it.
    sta_mlme_deauth(bss, sta, v.reason);
    sta_port_enabled(bss, sta, 0);
    station_free(bss, sta);
}

// ---------------------------------------------------------------------------
// TX status
// ---------------------------------------------------------------------------

void handle_auth_cb(ap_bss *bss, const mgmt_view &v, int ack) {
    if (!ack)
        corvane_logger(bss, v.da, LOGGER_MODULE_IEEE80211, LOGGER_NOTICE, "did not acknowledge authentication response");
    if (!v.fixed_ok) {
        debug_print(MSG_DEBUG, "handle_auth_cb - too short payload (len=%lu)", static_cast<unsigned long>(v.raw.size()));
        return;
    }
    // These frames were sent by us, so the station is the destination address, not the source as
    // in the receive handlers.
    sta_entry *sta = station_find(bss, v.da);
    if (!sta) {
        debug_print(MSG_DEBUG, "handle_auth_cb: STA " MACSTR " not found", MAC2STR(v.da));
        return;
    }
    // Only the last frame of an exchange counts: 2 for open system, 4 for shared key. Transaction
    // 2 of shared key also has status success, but it merely carries the challenge.
    if (ack && v.status == STATUS_SUCCESS &&
        ((v.auth_alg == WLAN_AUTH_OPEN && v.auth_transaction == 2) ||
         (v.auth_alg == WLAN_AUTH_SHARED_KEY && v.auth_transaction == 4))) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "authenticated");
        sta->flags |= STA_AUTH;
    }
}

// Finishes an association once the station has acknowledged the response. It marks the station
// associated, tells the key machine, adds the station to the driver and then opens the port. A
// refused response that was acknowledged matches none of the branches and goes straight to the
// cleanup.
void handle_assoc_cb(ap_bss *bss, const mgmt_view &v, bool reassoc, int ack) {
    if (!v.fixed_ok) {
        debug_print(MSG_DEBUG, "handle_assoc_cb(reassoc=%d) - too short payload (len=%lu)", reassoc ? 1 : 0,
                    static_cast<unsigned long>(v.raw.size()));
        return;
    }
    sta_entry *sta = station_find(bss, v.da);
    if (!sta) {
        debug_print(MSG_DEBUG, "handle_assoc_cb: STA " MACSTR " not found", MAC2STR(v.da));
        return;
    }
    ap_bss_config *conf = bss->conf;
    // Taken before the decrement, since it asks whether another answer is still under way. With
    // two answers pending, losing the first keeps STA_ASSOC_REQ_OK and leaves 1; losing the second
    // as well finds the count at 1 and clears the flag, unless the association was already made.
    const bool answered_again = v.status == STATUS_SUCCESS && sta->assoc_resp_pending > 1;
    if (v.status == STATUS_SUCCESS && sta->assoc_resp_pending)
        sta->assoc_resp_pending--;
    if (!ack) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "did not acknowledge association response");
        // Another answer to the same request may still be acknowledged.
        if (!answered_again && !sta->assoc_done)
            sta->flags &= ~STA_ASSOC_REQ_OK;
    } else if (v.status == STATUS_SUCCESS && sta->assoc_done && (sta->flags & STA_ASSOC)) {
        // The association this answer stands for is made and its key
        // handshake under way: adding the station again would delete its keys.
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "repeated association response acknowledged - association kept");
        return;
    } else if (v.status == STATUS_SUCCESS) {
        sta->assoc_done = true;
        os_now(&sta->assoc_done_at);
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "associated (aid %d)", sta->aid);
        // Passed to new_assoc_sta, so that it can tell a station that was already associated from
        // a new one.
        bool was_assoc = (sta->flags & STA_ASSOC) != 0;
        sta->flags |= STA_ASSOC;
        // Without 802.1X and WPA no key exchange follows, so the station is authorised right away.
        // Otherwise it stays unauthorised here, except with auth_alg 2.
        bool open_port = (!conf->ieee8021x && !conf->wpa) || sta->auth_alg == 2;
        if (open_port) {
            station_set_authorized(bss, sta, 1);
            wpa_msg(bss->msg_ctx, MSG_INFO, "AP-STA-CONNECTED " MACSTR, MAC2STR(sta->addr));
        }
        if (sta->wpa && peers(bss).mlme_associate)
            peers(bss).mlme_associate(bss->wpa_auth, sta->wpa, sta->auth_alg, reassoc);
        // The timed-out query has served to let this association through; the next attempt on a
        // protected association needs a query of its own.
        sta->sa_query_timed_out = false;

        // Removing first resets the driver's power-save state of the station.
        ap_drv_sta_remove(bss, sta->addr);
        uint8_t ht[HT_CAPAB_LEN];
        sta_add_params p{};
        p.addr = sta->addr;
        p.aid = sta->aid;
        p.capability = sta->capability;
        p.supp_rates = sta->supported_rates;
        p.supp_rates_len = sta->supported_rates_len;
        p.listen_interval = sta->listen_interval;
        // ht is filled only for an HT station. For others ht_capabilities stays null from the
        // initialisation of p, so the uninitialised array is not handed to the driver.
        if (sta->flags & STA_HT) {
            sta_ht_capab_for_driver(bss, sta->ht_capabilities, ht);
            p.ht_capabilities = ht;
        }
        p.flags = station_driver_flags(sta);
        // Without a driver entry the station could not exchange data, so it is disconnected and
        // the steps below are skipped.
        if (ap_drv_sta_add(bss, &p) != 0) {
            corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE80211, LOGGER_NOTICE, "Could not add STA to kernel driver");
            station_disconnect(bss, sta, sta->addr, REASON_DISASSOC_AP_BUSY);
            goto done;
        }
        if (sta->flags & STA_WDS)
            ap_drv_set_wds_sta(bss, sta->addr, sta->aid, 1);
        // A station with eapol and no VLAN ID is not bound at this point. If binding fails, the
        // flags, key event and port steps are skipped.
        if ((!sta->eapol || sta->vlan_id) && station_bind_vlan(bss, sta, 0) < 0)
            goto done;
        {
            // The last two arguments are bits to set and bits to keep. If mask were 0x7 and total
            // 0x1, they would be 0x1 and 0xfffffff9: bit 0 is set, bits 1 and 2 are cleared and
            // the rest stay. The authorised bit joins the mask only for an open port, so otherwise
            // the driver's value is left alone.
            uint32_t total = station_driver_flags(sta);
            uint32_t mask = DRV_STA_WMM | DRV_STA_SHORT_PREAMBLE | DRV_STA_MFP;
            if ((sta->flags & STA_AUTHORIZED) && open_port)
                mask |= DRV_STA_AUTHORIZED;
            ap_drv_sta_set_flags(bss, sta->addr, total, total & mask, total | ~mask);
        }
        sta_key_event(bss, sta, sta->auth_alg == 2 ? 6 : 1);
        if (bss->new_assoc_sta)
            bss->new_assoc_sta(bss, sta, was_assoc ? 1 : 0);
        sta_port_enabled(bss, sta, 1);
    }
done:
    // The copy of the request is kept just until the TX status is known. The early return for a
    // repeated answer skips this, as the status that made the association already came through
    // here.
    wpabuf_release(sta->last_assoc_req);
    sta->last_assoc_req = nullptr;
}

void handle_local_leave_cb(ap_bss *bss, const mgmt_view &v, bool deauth, int ack) {
    const char *what = deauth ? "deauth" : "disassoc";
    // A frame sent to a group address stands for no single station, so there is no entry to
    // advance.
    if (is_multicast_ether_addr(v.da))
        return;
    sta_entry *sta = station_find(bss, v.da);
    if (!sta) {
        debug_print(MSG_DEBUG, "handle_%s_cb: STA " MACSTR " not found", what, MAC2STR(v.da));
        return;
    }
    if (ack)
        debug_print(MSG_DEBUG, "STA " MACSTR " acknowledged %s", MAC2STR(sta->addr), what);
    else
        debug_print(MSG_DEBUG, "STA " MACSTR " did not acknowledge %s", MAC2STR(sta->addr), what);
    // The acknowledgement changes just the log text: a station that did not answer is moved on
    // too, or its entry would wait for a reply that may not come.
    if (deauth)
        station_deauth_done(bss, sta);
    else
        station_disassoc_done(bss, sta);
}

} // namespace

// ---------------------------------------------------------------------------
// Public entry points
// ---------------------------------------------------------------------------

void mgmt_put_header(ap_bss *bss, wpabuf *buf, uint8_t fc0, const uint8_t *da, const uint8_t *bssid) {
    // Writes 24 octets: frame control 2, duration 2, three addresses of 6 and sequence control 2,
    // with duration and sequence zero. fc0 holds the subtype in its upper four bits, so 0xb0 is
    // Authentication and 0xd0 is Action. The buffer must have the room; it is not checked here.
    wpabuf_put_u8(buf, fc0);
    wpabuf_put_u8(buf, 0);
    wpabuf_put_le16(buf, 0);
    wpabuf_append_data(buf, da, 6);
    wpabuf_append_data(buf, bss->own_addr, 6);
    wpabuf_append_data(buf, bssid ? bssid : bss->own_addr, 6);
    wpabuf_put_le16(buf, 0);
}

// Makes an SSID printable for logs: octets outside 32 to 126 become dots, so a, newline, b reads
// a.b. Longer input is cut at 32, and text needs 33 places for the terminator. The result is
// returned by value, so it lives long enough when used directly as a log argument.
ssid_str ssid_text(const uint8_t *ssid, size_t len) {
    ssid_str s;
    if (len > 32)
        len = 32;
    for (size_t i = 0; i < len; i++)
        s.text[i] = ssid[i] < 32 || ssid[i] > 126 ? '.' : char(ssid[i]);
    s.text[len] = '\0';
    return s;
}

bool bss_ht_enabled(const ap_bss *bss) {
    return bss && bss->iconf && bss->iconf->ieee80211n && bss->conf && !bss->conf->ht_disabled;
}

uint16_t own_capability_info(ap_bss *bss, const sta_entry *sta, bool probe) {
    (void)probe; // every BSS has one SSID, so the probe SSID is this BSS's own
    ap_bss_config *conf = bss->conf;
    ap_iface *iface = bss->iface;
    hw_select *hw = iface ? iface->hw : nullptr;
    uint16_t capab = CAPAB_ESS;
    // One associated station without short preamble is enough to stop announcing it. check_assoc
    // counts the station before the response is built, so its own response already shows the
    // change. Short slot time below works in the same way.
    if (bss->iconf && bss->iconf->preamble && (!hw || hw->num_sta_no_short_preamble == 0))
        capab |= CAPAB_SHORT_PREAMBLE;
    bool privacy;
    // Without a station the bit describes the BSS as a whole, from its configured keys and WPA.
    // With one it follows security_policy, where 802.1X with no default WEP key length counts as
    // no privacy.
    if (!sta)
        privacy = conf->wep.keys_set ||
                  (conf->ieee8021x && (conf->default_wep_key_len || conf->wep_key_len_unicast)) || conf->wpa;
    else
        privacy = conf->security_policy != SECURITY_PLAINTEXT &&
                  !(conf->security_policy == SECURITY_IEEE_802_1X && conf->default_wep_key_len == 0);
    if (privacy)
        capab |= CAPAB_PRIVACY;
    if (hw_is_g(iface) && (!hw || hw->num_sta_no_short_slot_time == 0))
        capab |= CAPAB_SHORT_SLOT_TIME;
    return capab;
}

// Entry point for received management frames. The filters run from general to strict: Beacons
// first, then the BSSID, the source, Probe Requests, and at last the destination. After that the
// handlers may assume a single station as sender and our own address as receiver.
void handle_mgmt_frame(ap_bss *bss, std::span<const uint8_t> frame, const rx_info *fi) {
    mgmt_view v;
    if (!mgmt_parse(frame, &v))
        return;
    // Beacons come from other access points and carry their BSSID, so they must be taken out
    // before the BSSID filter would drop them. One without HT Capabilities starts or prolongs the
    // 20 MHz fallback.
    if (v.subtype == STYPE_BEACON) {
        if (!v.fixed_ok) {
            debug_print(MSG_DEBUG, "handle_beacon - too short payload (len=%lu)", static_cast<unsigned long>(frame.size()));
            return;
        }
        elem_set elems;
        parse_elements(v.ies.data(), v.ies.size(), &elems, 0);
        if (!elems.ht_capabilities)
            legacy_beacon_seen(bss->iface);
        ap_list_process_beacon(bss->iface, v, elems, fi);
        return;
    }
    if (!is_broadcast_ether_addr(v.bssid) && !is_own(bss, v.bssid)) {
        debug_print(MSG_DEBUG, "MGMT: BSSID=" MACSTR " not our address", MAC2STR(v.bssid));
        return;
    }
    if (source_is_station(v.subtype) && (is_multicast_ether_addr(v.sa) || is_zero_ether_addr(v.sa))) {
        debug_print(MSG_DEBUG, "MGMT: drop frame subtype %u from invalid source " MACSTR, v.subtype, MAC2STR(v.sa));
        return;
    }
    // Probe Requests are normally sent to the broadcast address, so they are handled before the
    // check for our own destination address.
    if (v.subtype == STYPE_PROBE_REQ) {
        handle_probe_req(bss, frame);
        return;
    }
    if (!is_own(bss, v.da)) {
        corvane_logger(bss, v.sa, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "MGMT: DA=" MACSTR " not our address",
                       MAC2STR(v.da));
        return;
    }
    switch (v.subtype) {
    case STYPE_AUTH:
        debug_print(MSG_DEBUG, "mgmt::auth");
        handle_auth(bss, v);
        break;
    case STYPE_ASSOC_REQ:
        debug_print(MSG_DEBUG, "mgmt::assoc_req");
        handle_assoc(bss, v, false);
        break;
    case STYPE_REASSOC_REQ:
        debug_print(MSG_DEBUG, "mgmt::reassoc_req");
        handle_assoc(bss, v, true);
        break;
    case STYPE_DISASSOC:
        debug_print(MSG_DEBUG, "mgmt::disassoc");
        handle_disassoc(bss, v);
        break;
    case STYPE_DEAUTH:
        wpa_msg(bss->msg_ctx, MSG_DEBUG, "mgmt::deauth");
        handle_deauth(bss, v);
        break;
    case STYPE_ACTION:
        debug_print(MSG_DEBUG, "mgmt::action");
        handle_action(bss, v);
        break;
    default:
        corvane_logger(bss, v.sa, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG, "unknown mgmt frame subtype %d", v.subtype);
        break;
    }
}

// Sorts by the subtype the caller names, not by the one in the frame. Probe Response and Action
// frames need no follow-up; the others advance the station's state according to ack.
void handle_mgmt_tx_status(ap_bss *bss, std::span<const uint8_t> frame, unsigned subtype, int ack) {
    mgmt_view v;
    if (!mgmt_parse(frame, &v)) {
        debug_print(MSG_DEBUG, "mgmt tx status: frame too short (len=%lu)", static_cast<unsigned long>(frame.size()));
        return;
    }
    switch (subtype) {
    case STYPE_ASSOC_RESP:
    case STYPE_REASSOC_RESP: {
        bool reassoc = subtype == STYPE_REASSOC_RESP;
        debug_print(MSG_DEBUG, reassoc ? "mgmt::reassoc_resp cb" : "mgmt::assoc_resp cb");
        // The view was parsed by the frame's own subtype; a mismatch means
        // the fixed fields are not where this callback expects them.
        if (v.subtype != subtype)
            v.fixed_ok = false;
        handle_assoc_cb(bss, v, reassoc, ack);
        break;
    }
    case STYPE_PROBE_RESP:
        debug_print(MSG_EXCESSIVE, "mgmt::proberesp cb");
        break;
    case STYPE_AUTH:
        debug_print(MSG_DEBUG, "mgmt::auth cb");
        if (v.subtype != subtype)
            v.fixed_ok = false;
        handle_auth_cb(bss, v, ack);
        break;
    case STYPE_DISASSOC:
        debug_print(MSG_DEBUG, "mgmt::disassoc cb");
        handle_local_leave_cb(bss, v, false, ack);
        break;
    case STYPE_DEAUTH:
        debug_print(MSG_DEBUG, "mgmt::deauth cb");
        handle_local_leave_cb(bss, v, true, ack);
        break;
    case STYPE_ACTION:
        debug_print(MSG_DEBUG, "mgmt::action cb");
        break;
    default:
        debug_print(MSG_DEBUG, "unknown mgmt cb frame subtype %d", subtype);
        break;
    }
}

// Handles a class-3 frame, data or PS-Poll, from a sender that the caller takes for unassociated.
// If our entry says it is associated, nothing is sent back; otherwise the station is told in which
// state we see it so that it can start again from there.
void handle_rx_from_unassociated(ap_bss *bss, const uint8_t *src, int wds) {
    sta_entry *sta = station_find(bss, src);
    if (sta && (sta->flags & STA_ASSOC)) {
        // The first 4-address frame switches the station to WDS when the BSS allows it. The flag
        // makes this happen once and is used again by handle_assoc_cb, which restores the mode
        // after it has added the station anew.
        if (bss->conf->wds_sta && wds && !(sta->flags & STA_WDS)) {
            debug_print(MSG_DEBUG, "Enable 4-address WDS mode for STA " MACSTR " (aid %u)", MAC2STR(sta->addr),
                        sta->aid);
            sta->flags |= STA_WDS;
            ap_drv_set_wds_sta(bss, sta->addr, sta->aid, 1);
        }
        return;
    }
    debug_print(MSG_DEBUG, "Data/PS-poll frame from not associated STA " MACSTR, MAC2STR(src));
    if (is_multicast_ether_addr(src))
        return;
    if (sta && (sta->flags & STA_ASSOC_REQ_OK)) {
        debug_print(MSG_DEBUG,
                    "Association Response to the STA has already been sent, but no TX status yet known - ignore "
                    "Class 3 frame issue with " MACSTR,
                    MAC2STR(src));
        return;
    }
    // An authenticated station only has to associate again, so it gets a Disassociation. One that
    // is not authenticated or not known must start over and gets a Deauthentication.
    if (sta && (sta->flags & STA_AUTH))
        ap_drv_sta_disassoc(bss, src, REASON_CLASS3_FRAME_FROM_NONASSOC_STA);
    else
        ap_drv_sta_deauth(bss, src, REASON_CLASS3_FRAME_FROM_NONASSOC_STA);
}
