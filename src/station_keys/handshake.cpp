// The supplicant's handshake messages: 4-Way Handshake 1/4 and 3/4, Group
// Key Handshake 1/2, the frames it answers with, key installation and the
// station's own EAPOL-Key Requests.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "station_keys/keys_internal.h"

namespace {

// EtherType of 802.1X frames; build_and_send and send_eapol_start hand it to the host along with
// the destination.
constexpr uint16_t ETH_P_EAPOL = 0x888e;
const uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The descriptor type in our frames follows the negotiated protocol rather than the type octet of
// the message being answered.
uint8_t descriptor_type(const supp_sm *sm) {
    return sm->proto == PROTO_RSN ? EAPOL_KEY_TYPE_RSN : EAPOL_KEY_TYPE_WPA;
}

// A frame with Key Data of key_data_len octets, allocated by the host (which
// writes the 802.1X header with its EAPOL version). nullptr on failure.
malloc_ptr<uint8_t> alloc_key_frame(supp_sm *sm, size_t key_data_len, size_t *len) {
    // The body length is passed to the host as a uint16_t, so Key Data that would push it past
    // 0xffff is refused here instead of being cut down by the cast below.
    if (!sm->cb.scb_alloc_eapol || key_data_len > 0xffff - EAPOL_KEY_BODY_LEN)
        return nullptr;
    void *pos = nullptr;
    malloc_ptr<uint8_t> buf(sm->cb.scb_alloc_eapol(sm->cb.ctx, IEEE8021X_TYPE_EAPOL_KEY, nullptr,
                                                   uint16_t(EAPOL_KEY_BODY_LEN + key_data_len), len, &pos));
    // The host chooses the buffer size, and the rest of the code writes and sends exactly *len
    // octets. A length other than the fixed part plus Key Data therefore counts as an allocation
    // failure.
    if (buf && *len != EAPOL_KEY_FRAME_MIN + key_data_len)
        return nullptr;
    return buf;
}

// Writes the fields into a host-allocated frame and sends it.
int build_and_send(supp_sm *sm, const uint8_t *kck, const uint8_t *dest, eapol_key_fields f) {
    size_t len = 0;
    auto buf = alloc_key_frame(sm, f.key_data.size(), &len);
    if (!buf)
        return -1;
    std::span<uint8_t> frame(buf.get(), len);
    // The host has already put its EAPOL version in the first octet. Copying it into the fields
    // keeps that value when write_eapol_key fills in the frame.
    f.eapol_version = frame[0];
    if (write_eapol_key(frame, f) != len)
        return -1;
    return send_supp_eapol_key(sm, kck, f.key_info & KEY_INFO_TYPE_MASK, dest, ETH_P_EAPOL, frame);
}

// Message 2/4 (also the STK handshake's): our nonce and Key Data, the
// Replay Counter of the message answered, MIC with the given PTK.
int send_2_of_4(supp_sm *sm, const uint8_t *dst, const eapol_key_view &v, int ver, const uint8_t *nonce,
                std::span<const uint8_t> key_data, const supp_ptk &ptk) {
    // Key Data of 2/4 is the IE the station associated with. Without one there is nothing to
    // confirm to the AP, so this is an error and not an empty field.
    if (key_data.empty()) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: No wpa_ie set - cannot generate msg 2/4");
        return -1;
    }
    debug_hexdump(MSG_DEBUG, "WPA: WPA IE for msg 2/4", key_data);
    debug_hexdump(MSG_DEBUG, "WPA: Replay Counter", v.replay_counter());
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Sending EAPOL-Key 2/4");
    // The MIC uses the PTK passed in and not sm->ptk: during 1/4 the new keys exist only in
    // sm->tptk. The Replay Counter is copied from the answered message so that the AP can pair the
    // reply with its request.
    return build_and_send(sm, ptk.kck(), dst,
                          {.descriptor_type = descriptor_type(sm),
                           .key_info = uint16_t(ver | KEY_INFO_MIC | KEY_INFO_KEY_TYPE),
                           .key_length = sm->proto == PROTO_RSN ? uint16_t(0) : v.key_length,
                           .replay_counter = v.replay_counter(),
                           .nonce = {nonce, WPA_NONCE_LEN},
                           .key_data = key_data});
}

int send_4_of_4(supp_sm *sm, const uint8_t *dst, const eapol_key_view &v, int ver, const supp_ptk &ptk) {
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Sending EAPOL-Key 4/4");
    // SECURE is echoed from 3/4 instead of being set outright, so a 3/4 without the bit gets a 4/4
    // without it.
    const uint16_t info = uint16_t(ver | KEY_INFO_MIC | KEY_INFO_KEY_TYPE | (v.key_info & KEY_INFO_SECURE));
    return build_and_send(sm, ptk.kck(), dst,
                          {.descriptor_type = descriptor_type(sm),
                           .key_info = info,
                           .key_length = sm->proto == PROTO_RSN ? uint16_t(0) : v.key_length,
                           .replay_counter = v.replay_counter()});
}

// Answers Group Key message 1 under the current PTK. KEY_INFO_KEY_TYPE stays clear because this is
// a group message, and the key index bits are copied back so that the reply names the GTK it
// confirms.
int send_2_of_2(supp_sm *sm, const uint8_t *dst, const eapol_key_view &v, int ver) {
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Sending EAPOL-Key 2/2");
    const uint16_t info =
        uint16_t(ver | KEY_INFO_MIC | KEY_INFO_SECURE | (v.key_info & KEY_INFO_KEY_INDEX_MASK));
    return build_and_send(sm, sm->ptk.kck(), dst,
                          {.descriptor_type = descriptor_type(sm),
                           .key_info = info,
                           .key_length = sm->proto == PROTO_RSN ? uint16_t(0) : v.key_length,
                           .replay_counter = v.replay_counter()});
}

// Asks the AP to begin 802.1X authentication. It does nothing when the host offers no allocator or
// no send callback; the caller is not told.
void send_eapol_start(supp_sm *sm) {
    if (!sm->cb.scb_alloc_eapol)
        return;
    size_t len = 0;
    void *pos = nullptr;
    malloc_ptr<uint8_t> buf(sm->cb.scb_alloc_eapol(sm->cb.ctx, IEEE8021X_TYPE_EAPOL_START, nullptr, 0, &len, &pos));
    if (buf && sm->cb.scb_ether_send)
        sm->cb.scb_ether_send(sm->cb.ctx, sm->bssid, ETH_P_EAPOL, {buf.get(), len});
}

void set_state(supp_sm *sm, wpa_state s) {
    if (sm->cb.scb_set_state)
        sm->cb.scb_set_state(sm->cb.ctx, s);
}

void deauthenticate(supp_sm *sm, uint16_t reason) {
    if (sm->cb.scb_deauthenticate)
        sm->cb.scb_deauthenticate(sm->cb.ctx, reason);
}

// A missing callback is a failure, unlike in set_state and deauthenticate, where it is ignored.
// The install functions rely on this to avoid recording a key that no driver received.
int set_key(supp_sm *sm, wpa_alg alg, const uint8_t *addr, int idx, int set_tx, std::span<const uint8_t> seq,
            std::span<const uint8_t> key) {
    if (!sm->cb.scb_set_key)
        return -1;
    return sm->cb.scb_set_key(sm->cb.ctx, alg, addr, idx, set_tx, seq, key);
}

// Runs once per timer. It does not arm itself again; the next successful install_ptk starts a new
// period.
void ptk_rekey_timeout(void *eloop_ctx, void *) {
    auto *sm = static_cast<supp_sm *>(eloop_ctx);
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Request PTK rekeying");
    supp_key_request(sm, 0, 1);
}

// ---------------------------------------------------------------------------
// Key installation
// ---------------------------------------------------------------------------

bool same_key(bool set, std::span<const uint8_t> have, std::span<const uint8_t> key) {
    return set && have.size() == key.size() && os_memcmp_const(have.data(), key.data(), key.size()) == 0;
}

// Tells whether the temporal key of sm->ptk is the one last given to the driver. supp_rx_4way_msg3
// uses this to tell a repeated 3/4 from a new one.
bool ptk_in_place(const supp_sm *sm) {
    return sm->ptk_set && same_key(sm->installed.ptk, {sm->installed.tk, sm->installed.tk_len}, sm->ptk.tk());
}

// Gives the pairwise key to the driver once. Setting the same key again would reset its packet
// number and replay counters, which is why a key already in sm->installed returns success without
// a driver call. The record is updated only after the driver accepts the key, so a failed attempt
// can be tried again.
int install_ptk(supp_sm *sm, const eapol_key_view &v) {
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Installing PTK to the driver");
    wpa_alg alg;
    size_t keylen;
    switch (sm->pairwise_cipher) {
    case CIPHER_TKIP:
        alg = wpa_alg::tkip;
        keylen = WPA_TK_TKIP_LEN;
        break;
    case CIPHER_CCMP:
        alg = wpa_alg::ccmp;
        keylen = WPA_TK_CCMP_LEN;
        break;
    case CIPHER_NONE:
        SUPP_MSG(sm, MSG_DEBUG, "WPA: Pairwise Cipher Suite: NONE - do not use pairwise keys");
        return 0;
    default:
        SUPP_MSG(sm, MSG_WARNING, "WPA: Unsupported pairwise cipher %d", sm->pairwise_cipher);
        return -1;
    }
    if (sm->ptk.tk().size() < keylen)
        return -1;
    // sm->ptk may hold more than this cipher uses, so the key is cut to the cipher's length. The
    // size check before it is what makes first(keylen) valid.
    const auto tk = sm->ptk.tk().first(keylen);
    if (same_key(sm->installed.ptk, {sm->installed.tk, sm->installed.tk_len}, tk)) {
        SUPP_MSG(sm, MSG_DEBUG, "WPA: Not reinstalling the PTK already in use");
        return 0;
    }
    // For RSN the receive counter starts at zero, as the RSC field of 3/4 belongs to the group key
    // there. For WPA the first six octets of the field are used.
    uint8_t rsc[6] = {};
    if (sm->proto != PROTO_RSN)
        std::memcpy(rsc, v.rsc().data(), sizeof(rsc));
    debug_hexdump(MSG_DEBUG, "WPA: RSC", rsc);
    if (set_key(sm, alg, sm->bssid, 0, 1, rsc, tk) < 0) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Failed to set PTK to the driver (alg=%d keylen=%d bssid=" MACSTR ")",
                 int(alg), int(keylen), MAC2STR(sm->bssid));
        return -1;
    }
    sm->installed.ptk = true;
    std::memcpy(sm->installed.tk, tk.data(), tk.size());
    sm->installed.tk_len = tk.size();
    if (sm->wpa_ptk_rekey > 0) {
        // Any timer left from the previous PTK is removed first; otherwise both would fire and ask
        // for two rekeys. Zero or a negative wpa_ptk_rekey means no timer is started.
        eloop_cancel_timeouts(ptk_rekey_timeout, sm, nullptr);
        eloop_add_timeout(unsigned(sm->wpa_ptk_rekey), 0, ptk_rekey_timeout, sm, nullptr);
    }
    return 0;
}

// A group key on its way from a received message to install_gtk. check_group_cipher fills alg and
// rsc_len, and the parser fills the rest. It holds key material, so the handlers wipe it on the
// paths that may have filled it.
struct group_key {
    wpa_alg alg;
    int keyidx;
    int tx;
    size_t rsc_len;
    uint8_t gtk[SUPP_GTK_MAX];
    size_t gtk_len;
};

// Maps the group cipher to the driver algorithm and checks the length. keylen is what the message
// claims and must match exactly; maxkeylen is how many octets the message really carries and may
// be larger. For WEP40, keylen 5 with maxkeylen 8 passes, while keylen 5 with maxkeylen 4 fails.
// gd may be partly filled when -1 is returned.
int check_group_cipher(supp_sm *sm, size_t keylen, size_t maxkeylen, group_key *gd) {
    size_t want;
    switch (sm->group_cipher) {
    case CIPHER_CCMP:
        want = 16;
        gd->alg = wpa_alg::ccmp;
        gd->rsc_len = 6;
        break;
    case CIPHER_TKIP:
        want = 32;
        gd->alg = wpa_alg::tkip;
        gd->rsc_len = 6;
        break;
    case CIPHER_WEP104:
        want = 13;
        gd->alg = wpa_alg::wep;
        // WEP has no receive counter to preset, so install_gtk passes an empty span to the driver.
        gd->rsc_len = 0;
        break;
    case CIPHER_WEP40:
        want = 5;
        gd->alg = wpa_alg::wep;
        gd->rsc_len = 0;
        break;
    default:
        SUPP_MSG(sm, MSG_WARNING, "WPA: Unsupported Group Cipher %d", sm->group_cipher);
        return -1;
    }
    if (keylen != want || maxkeylen < want) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Unsupported %s Group Cipher key length %d (%d)", cipher_name(sm->group_cipher),
                 int(keylen), int(maxkeylen));
        return -1;
    }
    return 0;
}

// Decides whether we may transmit with the GTK. With CCMP as pairwise cipher a tx of 1 becomes 0,
// and the message is still accepted; with CIPHER_NONE it stays 1, because the group key is then
// the only key.
int gtk_tx_rule(supp_sm *sm, int tx) {
    if (tx && sm->pairwise_cipher != CIPHER_NONE) {
        // The AP transmits group frames with this key; we use the PTK.
        SUPP_MSG(sm, MSG_INFO, "WPA: Tx bit set for GTK, but pairwise keys are used - ignore Tx bit");
        return 0;
    }
    return tx;
}

bool gtk_in_place(const supp_sm *sm, int keyidx, std::span<const uint8_t> gtk) {
    // The mask keeps the index within the four GTK slots, and install_gtk applies the same mask
    // when it records a key. Lookup and record must stay alike.
    const auto &slot = sm->installed.gtk[keyidx & 3];
    return same_key(slot.set, {slot.key, slot.len}, gtk);
}

// Installs a checked group key unless the same key is already in its slot, since a second install
// would set the receive counter back and let old group frames through again. gd.gtk_len must have
// passed check_group_cipher and fit SUPP_GTK_MAX, as it bounds the copies below.
int install_gtk(supp_sm *sm, const group_key &gd, std::span<const uint8_t, EAPOL_KEY_RSC_LEN> key_rsc) {
    const std::span<const uint8_t> gtk(gd.gtk, gd.gtk_len);
    debug_hexdump_key(MSG_DEBUG, "WPA: Group Key", gtk);
    SUPP_MSG(sm, MSG_DEBUG, "WPA: Installing GTK to the driver (keyidx=%d tx=%d len=%d)", gd.keyidx, gd.tx,
             int(gd.gtk_len));
    const auto rsc = key_rsc.first(gd.rsc_len);
    debug_hexdump(MSG_DEBUG, "WPA: RSC", rsc);
    if (gtk_in_place(sm, gd.keyidx, gtk)) {
        SUPP_MSG(sm, MSG_DEBUG, "WPA: Not reinstalling already in-use GTK to the driver (keyidx=%d tx=%d len=%d)",
                 gd.keyidx, gd.tx, int(gd.gtk_len));
        return 0;
    }
    // The reordering is done on a copy. gd.gtk and the installed slot keep the key as the AP sent
    // it, so that gtk_in_place can compare it with a later message directly.
    uint8_t key[SUPP_GTK_MAX];
    std::memcpy(key, gd.gtk, gd.gtk_len);
    if (gd.alg == wpa_alg::tkip && gd.gtk_len == WPA_TK_TKIP_LEN) {
        // The driver wants the receive Michael key where the AP keeps its
        // transmit key.
        uint8_t tmp[8];
        // Swaps octets 16-23 with 24-31 and leaves the 16-octet encryption key in front as it is.
        std::memcpy(tmp, key + 16, 8);
        std::memcpy(key + 16, key + 24, 8);
        std::memcpy(key + 24, tmp, 8);
        std::memset(tmp, 0, sizeof(tmp));
    }
    int ret;
    if (sm->pairwise_cipher == CIPHER_NONE) {
        // Without pairwise keys the group key carries our own traffic too, so it is set for
        // transmission whatever gd.tx says, and with no address. The other branch binds it to the
        // broadcast address.
        ret = set_key(sm, gd.alg, nullptr, gd.keyidx, 1, rsc, {key, gd.gtk_len});
        if (ret < 0)
            SUPP_MSG(sm, MSG_WARNING, "WPA: Failed to set GTK to the driver (Group only)");
    } else {
        ret = set_key(sm, gd.alg, broadcast_addr, gd.keyidx, gd.tx, rsc, {key, gd.gtk_len});
        if (ret < 0)
            SUPP_MSG(sm, MSG_WARNING, "WPA: Failed to set GTK to the driver (alg=%d keylen=%d keyidx=%d)", int(gd.alg),
                     int(gd.gtk_len), gd.keyidx);
    }
    // Wiped before the result is looked at, so the copy is cleared on failure as well.
    std::memset(key, 0, sizeof(key));
    if (ret < 0)
        return -1;
    auto &slot = sm->installed.gtk[gd.keyidx & 3];
    slot.set = true;
    slot.len = gd.gtk_len;
    std::memcpy(slot.key, gd.gtk, gd.gtk_len);
    return 0;
}

// Two slots serve the IGTKs, chosen by the low bit of the key ID: 4 goes to slot 0 and 5 to slot
// 1. Other IDs share those slots, so the full ID is compared along with the key.
bool igtk_in_place(const supp_sm *sm, const igtk_kde &k) {
    const auto &slot = sm->installed.igtk[k.key_id & 1];
    return slot.set && slot.id == k.key_id && same_key(true, slot.key, k.key);
}

// Returns 0 when management frame protection is not in use or the message has no IGTK; both are
// normal. Otherwise the KDE must have its exact length, and a key already in place is left alone
// so that its packet number is not reset.
int install_igtk(supp_sm *sm, const supp_kde_set &ie) {
    if (sm->mgmt_group_cipher != CIPHER_AES_128_CMAC || ie.igtk.empty())
        return 0;
    const auto k = kde_igtk(supp_kde_common(ie));
    // The KDE holds two octets of key ID and six of packet number before the key, which gives the
    // 8. The size is tested before k is used.
    if (ie.igtk.size() != 8 + SUPP_IGTK_LEN || !k)
        return -1;
    // A key ID has 12 bits, so 4095 is the highest accepted.
    if (k->key_id >= 4096) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Invalid IGTK KeyID %d", k->key_id);
        return -1;
    }
    // The packet number arrives with its lowest octet first; the log prints it from octet 5 down
    // so that it reads as one number.
    const auto &pn = k->ipn;
    SUPP_MSG(sm, MSG_DEBUG, "WPA: IGTK keyid %d pn %02x%02x%02x%02x%02x%02x", k->key_id, pn[5], pn[4], pn[3], pn[2],
             pn[1], pn[0]);
    debug_hexdump_key(MSG_DEBUG, "WPA: IGTK", k->key);
    if (igtk_in_place(sm, *k)) {
        SUPP_MSG(sm, MSG_DEBUG, "WPA: Not reinstalling already in-use IGTK to the driver (keyid=%d)", k->key_id);
        return 0;
    }
    if (set_key(sm, wpa_alg::igtk, broadcast_addr, k->key_id, 0, k->ipn, k->key) < 0) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Failed to configure IGTK to the driver");
        return -1;
    }
    // This replaces whatever the slot held, including a key with another ID and the same low bit.
    auto &slot = sm->installed.igtk[k->key_id & 1];
    slot.set = true;
    slot.id = k->key_id;
    std::memcpy(slot.key, k->key.data(), SUPP_IGTK_LEN);
    return 0;
}

// Reports success to the host: stops the authentication timeout, then enters COMPLETED. Called
// from 3/4 when that carried a GTK, or from the first group handshake when it did not.
void key_negotiation_complete(supp_sm *sm, bool secure) {
    SUPP_MSG(sm, MSG_INFO, "WPA: Key negotiation completed with " MACSTR " [PTK=%s GTK=%s]", MAC2STR(sm->bssid),
             cipher_name(sm->pairwise_cipher), cipher_name(sm->group_cipher));
    if (sm->cb.scb_cancel_auth_timeout)
        sm->cb.scb_cancel_auth_timeout(sm->cb.ctx);
    set_state(sm, wpa_state::COMPLETED);
    if (secure && sm->cb.scb_mlme_setprotection)
        sm->cb.scb_mlme_setprotection(sm->cb.ctx, sm->bssid, MLME_PROTECT_RX, MLME_KEY_TYPE_PAIRWISE);
}

// Hands the KEK, KCK and current receive replay counter to the host. It has to follow each
// completed exchange, since an earlier counter value would no longer match the AP's.
void rekey_offload(supp_sm *sm) {
    if (sm->cb.scb_set_rekey_offload)
        sm->cb.scb_set_rekey_offload(sm->cb.ctx, sm->ptk.kek(), sm->ptk.kck(), sm->rx_replay_counter);
}

// ---------------------------------------------------------------------------
// Message 3/4 checks
// ---------------------------------------------------------------------------

void report_ie_mismatch(supp_sm *sm, const char *reason, const uint8_t *src, const supp_kde_set &ie) {
    SUPP_MSG(sm, MSG_WARNING, "WPA: %s (src=" MACSTR ")", reason, MAC2STR(src));
    if (sm->ap_wpa_ie)
        debug_hexdump(MSG_INFO, "WPA: WPA IE in Beacon/ProbeResp", {sm->ap_wpa_ie, sm->ap_wpa_ie_len});
    else if (!ie.wpa_ie.empty())
        debug_print(MSG_INFO, "WPA: No WPA IE in Beacon/ProbeResp");
    if (!ie.wpa_ie.empty())
        debug_hexdump(MSG_INFO, "WPA: WPA IE in 3/4 msg", ie.wpa_ie);
    if (sm->ap_rsn_ie)
        debug_hexdump(MSG_INFO, "WPA: RSN IE in Beacon/ProbeResp", {sm->ap_rsn_ie, sm->ap_rsn_ie_len});
    else if (!ie.rsn_ie.empty())
        debug_print(MSG_INFO, "WPA: No RSN IE in Beacon/ProbeResp");
    if (!ie.rsn_ie.empty())
        debug_hexdump(MSG_INFO, "WPA: RSN IE in 3/4 msg", ie.rsn_ie);
    if (sm->cb.scb_disassociate)
        sm->cb.scb_disassociate(sm->cb.ctx, REASON_IE_IN_4WAY_DIFFERS);
}

// 0 when the IEs of 3/4 agree with the AP's Beacon/Probe Response.
int validate_ie(supp_sm *sm, const uint8_t *src, const supp_kde_set &ie) {
    if (!sm->ap_wpa_ie && !sm->ap_rsn_ie) {
        SUPP_MSG(sm, MSG_DEBUG, "WPA: No WPA/RSN IE for this AP known. Trying to get from scan results");
        // The callback gets just the context and returns a status, so its findings count only if
        // sm->ap_wpa_ie or sm->ap_rsn_ie has been filled by the time they are read again below.
        // Failure to find the AP is logged and does not by itself reject the message.
        if (!sm->cb.scb_get_beacon_ie || sm->cb.scb_get_beacon_ie(sm->cb.ctx) < 0)
            SUPP_MSG(sm, MSG_WARNING, "WPA: Could not find AP from the scan results");
        else
            SUPP_MSG(sm, MSG_DEBUG, "WPA: Found the current AP from updated scan results");
    }
    const char *mismatch = nullptr;
    // Three cases are checked in order: the AP advertised an IE but 3/4 has none; an IE present on
    // both sides differs; or we settled for WPA with RSN enabled while 3/4 reveals an RSN IE that
    // the Beacon lacked. An IE known on one side only is not compared.
    if (ie.wpa_ie.empty() && ie.rsn_ie.empty() && (sm->ap_wpa_ie || sm->ap_rsn_ie)) {
        mismatch = "IE in 3/4 msg does not match with IE in Beacon/ProbeResp (no IE?)";
    } else if ((!ie.wpa_ie.empty() && sm->ap_wpa_ie &&
                (ie.wpa_ie.size() != sm->ap_wpa_ie_len ||
                 std::memcmp(ie.wpa_ie.data(), sm->ap_wpa_ie, sm->ap_wpa_ie_len) != 0)) ||
               (!ie.rsn_ie.empty() && sm->ap_rsn_ie &&
                compare_rsn_ie(sm->ap_rsn_ie, sm->ap_rsn_ie_len, ie.rsn_ie.data(), ie.rsn_ie.size()))) {
        mismatch = "IE in 3/4 msg does not match with IE in Beacon/ProbeResp";
    } else if (sm->proto == PROTO_WPA && !ie.rsn_ie.empty() && !sm->ap_rsn_ie && sm->rsn_enabled) {
        mismatch = "Possible downgrade attack detected - RSN was enabled and RSN IE was in msg 3/4, but not in "
                   "Beacon/ProbeResp";
    }
    if (!mismatch)
        return 0;
    report_ie_mismatch(sm, mismatch, src, ie);
    return -1;
}

// A retransmitted 3/4 of a handshake whose keys are installed must carry
// the very group keys we hold; a different one is not from this handshake.
bool group_keys_match_installed(const supp_sm *sm, const supp_kde_set &ie) {
    const kde_set k = supp_kde_common(ie);
    if (!ie.gtk.empty()) {
        const auto g = kde_gtk(k);
        if (!g || !gtk_in_place(sm, g->key_index, g->key))
            return false;
    }
    if (!ie.igtk.empty() && sm->mgmt_group_cipher == CIPHER_AES_128_CMAC) {
        const auto i = kde_igtk(k);
        if (!i || !igtk_in_place(sm, *i))
            return false;
    }
    return true;
}

// Turns the GTK KDE of 3/4 into a group_key without installing it. For a KDE the key size is both
// the claimed and the available length, so check_group_cipher gets it twice. The SUPP_GTK_MAX test
// protects the copy into gd->gtk.
int rsn_gtk_from_kde(supp_sm *sm, const supp_kde_set &ie, group_key *gd) {
    const auto g = kde_gtk(supp_kde_common(ie));
    if (!g)
        return -1;
    if (g->key.size() > SUPP_GTK_MAX)
        return -1;
    if (check_group_cipher(sm, g->key.size(), g->key.size(), gd))
        return -1;
    gd->keyidx = g->key_index;
    gd->tx = gtk_tx_rule(sm, g->tx);
    gd->gtk_len = g->key.size();
    std::memcpy(gd->gtk, g->key.data(), gd->gtk_len);
    return 0;
}

} // namespace

// Gives code outside this file access to the 2/4 builder, with nonce, Key Data and PTK chosen by
// the caller.
int supp_send_msg2(supp_sm *sm, const uint8_t *dst, const eapol_key_view &v, int ver, const uint8_t *nonce,
                   std::span<const uint8_t> key_data, const supp_ptk &ptk) {
    return send_2_of_4(sm, dst, v, ver, nonce, key_data, ptk);
}

int supp_send_msg4(supp_sm *sm, const uint8_t *dst, const eapol_key_view &v, int ver, const supp_ptk &ptk) {
    return send_4_of_4(sm, dst, v, ver, ptk);
}

// Completes and sends a built frame. The MIC is computed here, as the last change to the frame,
// and only if key_info asks for one; a null kck is then an error. ver serves the log message only.
// Host results are reduced to 0 or -1.
int send_supp_eapol_key(supp_sm *sm, const uint8_t *kck, int ver, const uint8_t *dest, uint16_t proto,
                        std::span<uint8_t> frame) {
    // With both addresses zero the host is asked for the BSSID, which is also stored in sm for
    // later frames. If that fails, the frame still goes out to the address the caller gave.
    if (is_zero_ether_addr(dest) && is_zero_ether_addr(sm->bssid)) {
        uint8_t bssid[6];
        if (!sm->cb.scb_get_bssid || sm->cb.scb_get_bssid(sm->cb.ctx, bssid) < 0) {
            SUPP_MSG(sm, MSG_DEBUG, "WPA: Failed to read BSSID for EAPOL-Key destination address");
        } else {
            std::memcpy(sm->bssid, bssid, 6);
            dest = sm->bssid;
            SUPP_MSG(sm, MSG_DEBUG, "WPA: Use BSSID (" MACSTR ") as the destination for EAPOL-Key",
                     MAC2STR(sm->bssid));
        }
    }
    const auto v = parse_eapol_key(frame);
    if (v && (v->key_info & KEY_INFO_MIC)) {
        if (!kck || eapol_key_set_mic(frame, kck)) {
            SUPP_MSG(sm, MSG_ERROR, "WPA: Failed to generate EAPOL-Key version %d MIC", ver);
            return -1;
        }
        debug_hexdump_key(MSG_DEBUG, "WPA: KCK", {kck, WPA_KCK_LEN});
        debug_hexdump(MSG_DEBUG, "WPA: Derived Key MIC", v->mic());
    }
    debug_hexdump(MSG_MSGDUMP, "WPA: TX EAPOL-Key", frame);
    if (!sm->cb.scb_ether_send)
        return -1;
    return sm->cb.scb_ether_send(sm->cb.ctx, dest, proto, frame) < 0 ? -1 : 0;
}

// Removes the PTK rekey timer whatever its user context, so that ptk_rekey_timeout is not called
// later with this sm.
void supp_cancel_timers(supp_sm *sm) { eloop_cancel_timeouts(ptk_rekey_timeout, sm, ELOOP_ANY_CTX); }

// Clears the record of what the driver holds, so the next install of any key reaches the driver
// even if the key is unchanged. Call it only when the driver's keys are gone too; otherwise the
// protection against reinstalling a key in use is lost.
void supp_forget_installed(supp_sm *sm) {
    std::memset(&sm->installed, 0, sizeof(sm->installed));
}

// Answers 1/4 with 2/4. This message has no MIC, so nothing in it is proven yet: the derived keys
// go to sm->tptk and sm->ptk stays as it is. The ANonce is kept for the check in 3/4. Failures
// after the network check are counted and lead to deauthentication.
void supp_rx_4way_msg1(supp_sm *sm, const uint8_t *src, const eapol_key_view &v, std::span<const uint8_t> key_data) {
    if (!sm->cb.scb_get_network_ctx || !sm->cb.scb_get_network_ctx(sm->cb.ctx)) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: No SSID info found (msg 1 of 4)");
        return;
    }
    set_state(sm, wpa_state::FOUR_WAY_HANDSHAKE);
    SUPP_MSG(sm, MSG_DEBUG, "WPA: RX message 1 of 4-Way Handshake from " MACSTR " (ver=%d)", MAC2STR(src),
             v.version());

    supp_kde_set ie{};
    if (sm->proto == PROTO_RSN) {
        debug_hexdump(MSG_DEBUG, "RSN: msg 1/4 key data", key_data);
        if (parse_supp_kde(key_data, &ie) < 0)
            goto failed;
        if (!ie.pmkid.empty())
            debug_hexdump(MSG_DEBUG, "RSN: PMKID from Authenticator", ie.pmkid);
    }
    if (!ie.pmkid.empty())
        SUPP_MSG(sm, MSG_DEBUG, "RSN: no matching PMKID found");
    // No PMKSA cache and no EAP here: an 802.1X AP that offers a PMKID is
    // asked for a full authentication instead.
    if (akm_is_8021x(sm->key_mgmt) && !ie.pmkid.empty()) {
        SUPP_MSG(sm, MSG_DEBUG, "RSN: no PMKSA entry found - trigger full EAP authentication");
        send_eapol_start(sm);
        SUPP_MSG(sm, MSG_DEBUG, "RSN: Do not reply to msg 1/4 - requesting full EAP authentication");
        return;
    }
    // A 2/4 from an empty PMK would prove nothing and leak a MIC anyone can
    // check offline.
    if (sm->pmk_len != PMK_LEN) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: No PMK available - msg 1/4 not answered");
        goto failed;
    }

    // The SNonce is kept until a 4/4 has been sent, so a repeated 1/4 with the same ANonce yields
    // the same PTK and the AP may use either of our 2/4 replies. The flag is cleared only after
    // random_fill succeeds.
    if (sm->renew_snonce) {
        if (random_fill(sm->snonce, WPA_NONCE_LEN) < 0) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: Failed to get random data for SNonce");
            goto failed;
        }
        sm->renew_snonce = false;
        debug_hexdump(MSG_DEBUG, "WPA: Renewed SNonce", sm->snonce);
    }

    {
        supp_ptk &t = sm->tptk;
        // Every cipher other than CCMP gets the longer TKIP length, which also leads to the
        // Michael key swap below.
        t.len = sm->pairwise_cipher == CIPHER_CCMP ? PTK_LEN_CCMP : PTK_LEN_TKIP;
        if (derive_ptk(sm->pmk, sm->pmk_len, "Pairwise key expansion", sm->own_addr, sm->bssid, sm->snonce,
                       v.nonce().data(), t.bytes, t.len, akm_uses_sha256(sm->key_mgmt)))
            goto failed;
        if (t.len == PTK_LEN_TKIP) {
            // The AP's transmit Michael key is our receive key.
            uint8_t tmp[8];
            // In the TKIP layout the KCK takes octets 0-15, the KEK 16-31 and the encryption key
            // 32-47, so the two Michael keys lie at 48-55 and 56-63. They trade places here, once,
            // before the PTK is stored or compared.
            std::memcpy(tmp, t.bytes + 48, 8);
            std::memcpy(t.bytes + 48, t.bytes + 56, 8);
            std::memcpy(t.bytes + 56, tmp, 8);
            std::memset(tmp, 0, sizeof(tmp));
        }
        sm->tptk_set = true;
    }

    // The MIC comes from sm->tptk, as the AP can check this reply only with the keys of the new
    // nonces.
    if (send_2_of_4(sm, sm->bssid, v, v.version(), sm->snonce, {sm->assoc_wpa_ie, sm->assoc_wpa_ie_len}, sm->tptk))
        goto failed;
    // Recorded only after 2/4 was sent; supp_rx_4way_msg3 refuses a 3/4 whose nonce differs from
    // it.
    std::memcpy(sm->anonce, v.nonce().data(), WPA_NONCE_LEN);
    return;

failed:
    sm->counters.four_way_failures++;
    deauthenticate(sm, REASON_UNSPECIFIED);
}

// Checks 3/4, answers it and installs the keys. It works with sm->ptk throughout and does not look
// at sm->tptk, so the keys of this handshake must already be in sm->ptk on entry. All content
// checks come before the first frame is sent or key installed.
void supp_rx_4way_msg3(supp_sm *sm, const uint8_t *src, const eapol_key_view &v, std::span<const uint8_t> key_data) {
    // The keys this 3/4 would install are in the driver already: the AP
    // repeats 3/4 because our 4/4 was lost. Answer it and touch nothing.
    const bool repeated = ptk_in_place(sm);
    const int ver = v.version();
    const uint16_t ki = v.key_info;
    const bool encrypted = (ki & KEY_INFO_ENCR_KEY_DATA) != 0;
    supp_kde_set ie{};
    group_key gd{};

    // A repeat leaves the state alone, so a connection that is already COMPLETED does not fall
    // back to the handshake state.
    if (!repeated)
        set_state(sm, wpa_state::FOUR_WAY_HANDSHAKE);
    SUPP_MSG(sm, MSG_DEBUG, "WPA: RX message 3 of 4-Way Handshake from " MACSTR " (ver=%d)", MAC2STR(src), ver);
    debug_hexdump(MSG_DEBUG, "WPA: IE KeyData", key_data);
    if (parse_supp_kde(key_data, &ie) < 0)
        goto failed;
    // Group keys are secrets shared by the whole network; one that arrived in clear text fails the
    // handshake instead of being installed.
    if (!ie.gtk.empty() && !encrypted) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: GTK IE in unencrypted key data");
        goto failed;
    }
    if (!ie.igtk.empty() && !encrypted) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: IGTK KDE in unencrypted key data");
        goto failed;
    }
    if (!ie.igtk.empty() && ie.igtk.size() != 8 + SUPP_IGTK_LEN) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Invalid IGTK KDE length %lu", static_cast<unsigned long>(ie.igtk.size()));
        goto failed;
    }
    if (validate_ie(sm, src, ie) < 0)
        goto failed;
    if (std::memcmp(sm->anonce, v.nonce().data(), WPA_NONCE_LEN) != 0) {
        SUPP_MSG(sm, MSG_WARNING,
                 "WPA: ANonce from message 1 of 4-Way Handshake differs from 3 of 4-Way Handshake - drop packet (src=" MACSTR
                 ")",
                 MAC2STR(src));
        goto failed;
    }
    // The length field must agree with the negotiated pairwise cipher. With CIPHER_NONE neither
    // test applies.
    if (sm->pairwise_cipher == CIPHER_TKIP && v.key_length != WPA_TK_TKIP_LEN) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Invalid TKIP key length %d (src=" MACSTR ")", v.key_length, MAC2STR(src));
        goto failed;
    }
    if (sm->pairwise_cipher == CIPHER_CCMP && v.key_length != WPA_TK_CCMP_LEN) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Invalid CCMP key length %d (src=" MACSTR ")", v.key_length, MAC2STR(src));
        goto failed;
    }

    // Placed after the checks above, so a repeat has to pass them like a first 3/4. Other group
    // keys make it return without a reply, a counted failure or a deauthentication.
    if (repeated) {
        if (!group_keys_match_installed(sm, ie)) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: Repeated message 3/4 carries other group keys than installed - dropped");
            return;
        }
        SUPP_MSG(sm, MSG_DEBUG, "WPA: Keys of this handshake already installed - answering 3/4 with 4/4 only");
        send_4_of_4(sm, sm->bssid, v, ver, sm->ptk);
        return;
    }

    // 4/4 goes out before install_ptk, because the AP starts using the new key only once it has
    // this reply. If sending fails, no key is installed.
    if (send_4_of_4(sm, sm->bssid, v, ver, sm->ptk))
        goto failed;
    // This SNonce has now served a full exchange. Setting the flag before the installs means the
    // next 1/4 gets a fresh one even if an install below fails.
    sm->renew_snonce = true;

    if ((ki & KEY_INFO_INSTALL) && install_ptk(sm, v))
        goto failed;
    if ((ki & KEY_INFO_SECURE) && sm->cb.scb_mlme_setprotection)
        sm->cb.scb_mlme_setprotection(sm->cb.ctx, sm->bssid, MLME_PROTECT_RX_TX, MLME_KEY_TYPE_PAIRWISE);
    set_state(sm, wpa_state::GROUP_HANDSHAKE);

    // Without a GTK here the state stays at GROUP_HANDSHAKE, and supp_rx_group_msg1 completes the
    // negotiation when the key arrives in its own handshake.
    if (!ie.gtk.empty()) {
        debug_hexdump_key(MSG_DEBUG, "RSN: received GTK in pairwise handshake", ie.gtk);
        if (rsn_gtk_from_kde(sm, ie, &gd)) {
            SUPP_MSG(sm, MSG_WARNING, "RSN: Failed to configure GTK");
            goto failed;
        }
        if (install_gtk(sm, gd, v.rsc())) {
            SUPP_MSG(sm, MSG_WARNING, "RSN: Failed to install GTK");
            SUPP_MSG(sm, MSG_WARNING, "RSN: Failed to configure GTK");
            goto failed;
        }
        key_negotiation_complete(sm, (ki & KEY_INFO_SECURE) != 0);
    }
    if (install_igtk(sm, ie)) {
        SUPP_MSG(sm, MSG_WARNING, "RSN: Failed to configure IGTK");
        goto failed;
    }
    rekey_offload(sm);
    std::memset(&gd, 0, sizeof(gd));
    return;

failed:
    std::memset(&gd, 0, sizeof(gd));
    sm->counters.four_way_failures++;
    deauthenticate(sm, REASON_UNSPECIFIED);
}

namespace {

// Reads the GTK from the KDEs of an RSN group message into gd and leaves its installation to the
// caller. An IGTK in the same message is installed right here, so the driver may already have it
// if the GTK is refused later.
int group1_rsn(supp_sm *sm, const eapol_key_view &v, std::span<const uint8_t> key_data, group_key *gd) {
    debug_hexdump(MSG_DEBUG, "RSN: msg 1/2 key data", key_data);
    supp_kde_set ie{};
    if (parse_supp_kde(key_data, &ie) < 0)
        return -1;
    if (ie.gtk.empty()) {
        SUPP_MSG(sm, MSG_INFO, "WPA: No GTK IE in Group Key msg 1/2");
        return -1;
    }
    if (!(v.key_info & KEY_INFO_ENCR_KEY_DATA)) {
        SUPP_MSG(sm, MSG_WARNING, "WPA: GTK IE in unencrypted key data");
        return -1;
    }
    const auto g = kde_gtk(supp_kde_common(ie));
    if (!g)
        return -1;
    if (g->key.size() > SUPP_GTK_MAX) {
        SUPP_MSG(sm, MSG_INFO, "RSN: Too long GTK in GTK IE (len=%lu)", static_cast<unsigned long>(g->key.size()));
        return -1;
    }
    if (check_group_cipher(sm, g->key.size(), g->key.size(), gd))
        return -1;
    debug_hexdump_key(MSG_DEBUG, "RSN: received GTK in group key handshake", ie.gtk);
    gd->keyidx = g->key_index;
    gd->tx = gtk_tx_rule(sm, g->tx);
    gd->gtk_len = g->key.size();
    std::memcpy(gd->gtk, g->key.data(), gd->gtk_len);
    if (install_igtk(sm, ie)) {
        SUPP_MSG(sm, MSG_WARNING, "RSN: Failed to configure IGTK");
        return -1;
    }
    return 0;
}

// WPA carries the bare GTK, encrypted by descriptor version.
int group1_wpa(supp_sm *sm, const eapol_key_view &v, std::span<const uint8_t> key_data, group_key *gd) {
    const size_t keydatalen = v.key_data_length;
    if (keydatalen > key_data.size()) {
        SUPP_MSG(sm, MSG_INFO, "WPA: Truncated EAPOL-Key packet: key_data_length=%lu > extra_len=%lu",
                 static_cast<unsigned long>(keydatalen), static_cast<unsigned long>(key_data.size()));
        return -1;
    }
    const int ver = v.version();
    size_t maxkeylen = keydatalen;
    if (ver == KEY_DESC_HMAC_SHA1_AES) {
        if (maxkeylen < 8) {
            SUPP_MSG(sm, MSG_INFO, "WPA: Too short maxkeylen (%lu)", static_cast<unsigned long>(maxkeylen));
            return -1;
        }
        // AES key wrap adds 8 octets, so 24 octets of Key Data yield a 16-octet CCMP key and 40
        // yield a 32-octet TKIP key. The test above keeps this unsigned subtraction from wrapping
        // round.
        maxkeylen -= 8;
    }
    if (check_group_cipher(sm, v.key_length, maxkeylen, gd))
        return -1;
    gd->keyidx = v.key_index();
    if (ver == KEY_DESC_HMAC_MD5_RC4) {
        if (keydatalen > SUPP_GTK_MAX) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: RC4 key data too long (%lu)", static_cast<unsigned long>(keydatalen));
            return -1;
        }
        // The RC4 key is the frame's IV followed by the KEK. The first 256 octets of key stream
        // are discarded, and the data is decrypted in place in gd->gtk, which is why its length is
        // limited first.
        uint8_t key[EAPOL_KEY_IV_LEN + WPA_KEK_LEN];
        std::memcpy(key, v.iv().data(), EAPOL_KEY_IV_LEN);
        std::memcpy(key + EAPOL_KEY_IV_LEN, sm->ptk.kek(), WPA_KEK_LEN);
        std::memcpy(gd->gtk, key_data.data(), keydatalen);
        const int ret = rc4_skip_xor(key, sizeof(key), 256, gd->gtk, keydatalen);
        std::memset(key, 0, sizeof(key));
        if (ret) {
            SUPP_MSG(sm, MSG_ERROR, "WPA: RC4 failed");
            return -1;
        }
    } else if (ver == KEY_DESC_HMAC_SHA1_AES) {
        // Wrapped data comes in 8-octet blocks, and the shortest accepted here is 16: one block of
        // overhead and one of key. A 5-octet WEP40 key fits that, with maxkeylen 8 and gtk_len 5.
        if (keydatalen % 8 || keydatalen < 16) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: Unsupported AES-WRAP len %lu", static_cast<unsigned long>(keydatalen));
            return -1;
        }
        if (maxkeylen > SUPP_GTK_MAX) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: AES-WRAP key data too long (keydatalen=%lu maxkeylen=%lu)",
                     static_cast<unsigned long>(keydatalen), static_cast<unsigned long>(maxkeylen));
            return -1;
        }
        if (aes_key_unwrap_buf(sm->ptk.kek(), key_data.data(), keydatalen, gd->gtk)) {
            SUPP_MSG(sm, MSG_WARNING, "WPA: AES unwrap failed - could not decrypt GTK");
            return -1;
        }
    } else {
        SUPP_MSG(sm, MSG_WARNING, "WPA: Unsupported key_info type %d", ver);
        return -1;
    }
    // check_group_cipher has accepted this length as exact for the cipher and no longer than the
    // decrypted data.
    gd->gtk_len = v.key_length;
    // This format has no Tx bit of its own in the Key Data; the INSTALL bit of key_info takes that
    // role.
    gd->tx = gtk_tx_rule(sm, (v.key_info & KEY_INFO_INSTALL) != 0);
    return 0;
}

} // namespace

// Handles message 1 of the group handshake, both the first one after a 4-way handshake without GTK
// and later rekeys. The GTK is installed before 2/2 is sent, so the AP gets its confirmation only
// if the driver took the key. A failure deauthenticates but does not touch four_way_failures.
void supp_rx_group_msg1(supp_sm *sm, const uint8_t *src, const eapol_key_view &v,
                        std::span<const uint8_t> key_data) {
    // Must be read before set_state below moves the host to GROUP_HANDSHAKE; afterwards a rekey
    // would look like a first handshake. Without the callback it counts as a first handshake.
    const bool rekey = sm->cb.scb_get_state && sm->cb.scb_get_state(sm->cb.ctx) == wpa_state::COMPLETED;
    const int ver = v.version();
    group_key gd{};
    SUPP_MSG(sm, MSG_DEBUG, "WPA: RX message 1 of Group Key Handshake from " MACSTR " (ver=%d)", MAC2STR(src), ver);

    const int ret = sm->proto == PROTO_RSN ? group1_rsn(sm, v, key_data, &gd) : group1_wpa(sm, v, key_data, &gd);
    if (ret)
        goto failed;
    set_state(sm, wpa_state::GROUP_HANDSHAKE);
    if (install_gtk(sm, gd, v.rsc()))
        goto failed;
    // The driver and sm->installed have the key by now, so the local copy is cleared before
    // anything else can fail.
    std::memset(&gd, 0, sizeof(gd));
    if (send_2_of_2(sm, sm->bssid, v, ver))
        goto failed;

    if (rekey) {
        SUPP_MSG(sm, MSG_INFO, "WPA: Group rekeying completed with " MACSTR " [GTK=%s]", MAC2STR(sm->bssid),
                 cipher_name(sm->group_cipher));
        if (sm->cb.scb_cancel_auth_timeout)
            sm->cb.scb_cancel_auth_timeout(sm->cb.ctx);
        set_state(sm, wpa_state::COMPLETED);
        rekey_offload(sm);
    } else {
        key_negotiation_complete(sm, (v.key_info & KEY_INFO_SECURE) != 0);
    }
    return;

failed:
    std::memset(&gd, 0, sizeof(gd));
    deauthenticate(sm, REASON_UNSPECIFIED);
}

// Asks the AP for new keys, for example from the rekey timer with error 0 and pairwise 1. error
// and pairwise just set bits in key_info. The result of sending is not reported.
void supp_key_request(supp_sm *sm, int error, int pairwise) {
    if (!sm)
        return;
    int ver;
    // No received message supplies a descriptor version here, so it is derived from the negotiated
    // suite: SHA-256 AKMs first, then CCMP, and RC4 with MD5 for the rest.
    if (akm_uses_sha256(sm->key_mgmt))
        ver = KEY_DESC_AES_128_CMAC;
    else if (sm->pairwise_cipher == CIPHER_CCMP)
        ver = KEY_DESC_HMAC_SHA1_AES;
    else
        ver = KEY_DESC_HMAC_MD5_RC4;

    uint8_t bssid[6];
    if (!sm->cb.scb_get_bssid || sm->cb.scb_get_bssid(sm->cb.ctx, bssid) < 0) {
        SUPP_MSG(sm, MSG_WARNING, "Failed to read BSSID for EAPOL-Key request");
        return;
    }
    uint16_t info = uint16_t(ver | KEY_INFO_REQUEST);
    // Without a PTK there is no KCK, so the request goes out without a MIC. This condition must
    // match the one that picks the kck argument below.
    if (sm->ptk_set)
        info |= KEY_INFO_MIC;
    if (error)
        info |= KEY_INFO_ERROR;
    if (pairwise)
        info |= KEY_INFO_KEY_TYPE;
    uint8_t counter[EAPOL_KEY_REPLAY_LEN];
    // Requests use our own counter, not the AP's. The frame carries the value before the
    // increment: a counter at 5 sends 5 and leaves 6. It moves on even if sending fails, so a
    // value is not used twice.
    std::memcpy(counter, sm->request_counter, sizeof(counter));
    increment_be_counter(sm->request_counter, sizeof(sm->request_counter));
    SUPP_MSG(sm, MSG_INFO, "WPA: Sending EAPOL-Key Request (error=%d pairwise=%d ptk_set=%d len=%lu)", error,
             pairwise, sm->ptk_set, static_cast<unsigned long>(EAPOL_KEY_BODY_LEN));
    build_and_send(sm, sm->ptk_set ? sm->ptk.kck() : nullptr, bssid,
                   {.descriptor_type = descriptor_type(sm), .key_info = info, .replay_counter = counter});
}
