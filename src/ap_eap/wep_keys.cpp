// Dynamic WEP: RC4 EAPOL-Key frames carrying broadcast and individual keys,
// per-VLAN broadcast keys, and the rotation of the default broadcast key.
#include <cstring>

#include "ap_base/ap_base.h"
#include "ap_eap/ap_eap.h"
#include "ap_eap/port_internal.h"
#include "common/common.h"
#include "ap_keys/ap_keys.h"
#include "crypto/crypto.h"

using namespace port;

namespace {

// Gives stations their WEP keys once EAP has left key data in eapKeyData. ieee8021x_tx_key picks
// the broadcast key by VLAN, makes a fresh individual key and passes each to send_key, which
// encrypts with the first half of that key data and signs with the second. VLAN keys are made by
// vlan_key on demand and kept in the port's array, while the default key is replaced by
// ieee8021x_rotate_wep_key, which re-arms its own timer. A default_wep_key_len of 0 means that no
// default key is ready to send.
constexpr uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// RC4 descriptor body offsets (after the 802.1X header).
enum : size_t {
    rc4_off_type = 0,
    rc4_off_key_len = 1,
    rc4_off_replay = 3,
    rc4_off_iv = 11,
    rc4_off_index = 27,
    rc4_off_sig = 28,
    rc4_off_key = 44,
};
constexpr size_t rc4_iv_len = 16;
constexpr size_t rc4_sig_len = 16;
// Octets 0..31 encrypt, 32..63 sign.
constexpr size_t eap_key_min = 64;

// Builds, encrypts, signs and sends one key.
void send_key(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> key, int idx, bool broadcast) {
    eapol_sm *sm = sta->eapol;
    size_t body_len = rc4_off_key + key.size();
    uint8_t frame[IEEE8021X_HDR_LEN + rc4_off_key + WEP_KEY_MAX] = {};
    if (key.size() > WEP_KEY_MAX)
        return;
    frame[0] = uint8_t(bss->conf->eapol_version);
    frame[1] = IEEE8021X_TYPE_EAPOL_KEY;
    put_be16(frame + 2, uint16_t(body_len));
    uint8_t *body = frame + IEEE8021X_HDR_LEN;
    body[rc4_off_type] = 1;
    put_be16(body + rc4_off_key_len, uint16_t(key.size()));
    ntp_timestamp(body + rc4_off_replay);
    if (random_fill(body + rc4_off_iv, rc4_iv_len) < 0) {
        debug_print(MSG_ERROR, "Could not get random numbers");
        return;
    }
    // Bit 0x80 marks an individual key: index 0 goes out as 0x80, and broadcast index 2 as 2, or
    // as 0x82 with the workaround set.
    body[rc4_off_index] = uint8_t(idx | ((!broadcast || bss->conf->eapol_key_index_workaround) ? 0x80 : 0));
    const eap_if *e = sm->eapif;
    if (!e->eapKeyData || e->eapKeyDataLen < eap_key_min) {
        debug_print(MSG_ERROR, "No eapKeyData available for encrypting and signing EAPOL-Key");
        return;
    }
    // The 48-octet RC4 key is the 16-octet IV followed by octets 0..31 of eapKeyData, so a fresh
    // IV gives a new key stream under the same EAP key.
    uint8_t rc4_key[rc4_iv_len + 32];
    memcpy(rc4_key, body + rc4_off_iv, rc4_iv_len);
    memcpy(rc4_key + rc4_iv_len, e->eapKeyData, 32);
    memcpy(body + rc4_off_key, key.data(), key.size());
    rc4_skip_xor(rc4_key, sizeof(rc4_key), 0, body + rc4_off_key, key.size());
    memset(rc4_key, 0, sizeof(rc4_key));
    size_t frame_len = IEEE8021X_HDR_LEN + body_len;
    uint8_t sig[rc4_sig_len];
    // Signing comes last because the HMAC covers the header and the already encrypted key, with
    // the signature field still zero from the buffer's initialization.
    hmac_md5_one(e->eapKeyData + 32, 32, frame, frame_len, sig);
    memcpy(body + rc4_off_sig, sig, rc4_sig_len);
    debug_print(MSG_DEBUG, "IEEE 802.1X: Sending EAPOL-Key to " MACSTR " (%s index=%d)", MAC2STR(sta->addr),
                broadcast ? "broadcast" : "unicast", idx);
    ieee8021x_send(bss, sta, IEEE8021X_TYPE_EAPOL_KEY, {body, body_len});
    sm->counters.eapol_frames_tx++;
}

vlan_wep_key *find_vlan_key(ieee8021x_bss *p, int vlan_id) {
    for (size_t i = 0; i < p->num_vlan_keys; i++)
        if (p->vlan_keys[i].vlan_id == vlan_id)
            return &p->vlan_keys[i];
    return nullptr;
}

// The broadcast key of a dynamic VLAN, made and installed at first use.
vlan_wep_key *vlan_key(ap_bss *bss, int vlan_id) {
    ieee8021x_bss *p = bss->eapol;
    if (vlan_wep_key *k = find_vlan_key(p, vlan_id))
        return k;
    const ap_bss_config *c = bss->conf;
    debug_print(MSG_DEBUG, "IEEE 802.1X: Creating new group state machine for VLAN ID %lu",
                static_cast<unsigned long>(vlan_id));
    // Without an interface name there is nothing to install the key on; null makes
    // ieee8021x_tx_key skip the broadcast key and go on to the individual one.
    const char *ifname = vlan_ifname_for_id(c->vlan, vlan_id);
    if (!ifname) {
        debug_print(MSG_DEBUG, "IEEE 802.1X: Unknown VLAN ID %lu - cannot create group key state machine",
                    static_cast<unsigned long>(vlan_id));
        return nullptr;
    }
    vlan_wep_key k{};
    k.vlan_id = vlan_id;
    int idx = 1; // as if the previous index were 0
    // Index 1 is kept only if it is at least the minimum and below the maximum: limits 1 and 2
    // leave 1, limits 2 and 3 give 2.
    if (idx >= c->broadcast_key_index_max || idx < c->broadcast_key_index_min)
        idx = c->broadcast_key_index_min;
    k.idx = uint8_t(idx);
    k.len = size_t(c->default_wep_key_len);
    if (random_fill(k.key, k.len) < 0) {
        debug_print(MSG_DEBUG, "Could not generate random WEP key (dynamic VLAN).");
        return nullptr;
    }
    debug_print(MSG_DEBUG, "%s: Default WEP idx %d for dynamic VLAN", ifname, k.idx);
    if (drv_set_key(bss, ifname, wpa_alg::wep, broadcast_addr, k.idx, 1, {k.key, k.len}) < 0)
        debug_print(MSG_DEBUG, "Could not set dynamic VLAN WEP encryption key.");
    drv_set_ieee8021x(bss, ifname, 1);
    // The result goes to a temporary so that the old array stays owned by p if realloc fails.
    auto *grown = static_cast<vlan_wep_key *>(realloc(p->vlan_keys, (p->num_vlan_keys + 1) * sizeof(vlan_wep_key)));
    if (!grown)
        return nullptr;
    p->vlan_keys = grown;
    p->vlan_keys[p->num_vlan_keys] = k;
    // Points into the array, which realloc may move: use it before another VLAN key is added.
    return &p->vlan_keys[p->num_vlan_keys++];
}

} // namespace

void ieee8021x_tx_key(ap_bss *bss, sta_entry *sta) {
    ieee8021x_bss *p = bss->eapol;
    eapol_sm *sm = sta->eapol;
    if (!p || !sm || !sm->eapif->eapKeyData)
        return;
    debug_print(MSG_DEBUG, "IEEE 802.1X: Sending EAPOL-Key(s) to " MACSTR, MAC2STR(sta->addr));

    // A station with a VLAN ID in range gets that VLAN's key and never falls back to the default
    // one.
    if (sta->vlan_id > 0 && sta->vlan_id <= AP_MAX_VLAN_ID) {
        if (vlan_wep_key *k = vlan_key(bss, sta->vlan_id))
            send_key(bss, sta, {k->key, k->len}, k->idx, true);
    } else if (p->default_wep_key_len) {
        send_key(bss, sta, {p->default_wep_key, p->default_wep_key_len}, p->default_wep_key_idx, true);
    }

    if (p->individual_wep_key_len > 0) {
        size_t len = size_t(p->individual_wep_key_len);
        uint8_t ikey[WEP_KEY_MAX];
        if (len > WEP_KEY_MAX || random_fill(ikey, len) < 0) {
            debug_print(MSG_ERROR, "Could not generate random individual WEP key.");
            return;
        }
        // Index 0 belongs to the individual key. It is sent before the driver gets it, since the
        // station can't decrypt with a key it has not received yet.
        send_key(bss, sta, {ikey, len}, 0, false);
        if (drv_set_key(bss, bss->conf->iface, wpa_alg::wep, sta->addr, 0, 1, {ikey, len}) < 0)
            debug_print(MSG_ERROR, "Could not set individual WEP encryption.");
        memset(ikey, 0, sizeof(ikey));
    }
}

void ieee8021x_rotate_wep_key(ap_bss *bss) {
    ieee8021x_bss *p = bss->eapol;
    if (!p)
        return;
    const ap_bss_config *c = bss->conf;
    // Index 0 is left out of the cycle when individual keys are in use, as ieee8021x_tx_key
    // installs those at 0: 1, 2, 3, 1 instead of 0, 1, 2, 3, 0.
    if (p->default_wep_key_idx < 3)
        p->default_wep_key_idx++;
    else
        p->default_wep_key_idx = p->individual_wep_key_len > 0 ? 1 : 0;
    debug_print(MSG_DEBUG, "IEEE 802.1X: New default WEP key index %d", p->default_wep_key_idx);

    size_t len = size_t(c->default_wep_key_len);
    // The length is cleared first and set again only after the driver has accepted the key, so
    // after either failure below ieee8021x_tx_key finds 0 and sends no default key.
    p->default_wep_key_len = 0;
    p->auth.broadcast_key = false;
    memset(p->default_wep_key, 0, sizeof(p->default_wep_key));
    if (len > WEP_KEY_MAX || random_fill(p->default_wep_key, len) < 0) {
        print_out("Could not generate random WEP key.");
        corvane_logger(bss, nullptr, LOGGER_MODULE_IEEE8021X, LOGGER_WARNING,
                       "failed to generate a new broadcast key");
        return;
    }
    debug_hexdump_key(MSG_DEBUG, "IEEE 802.1X: New default WEP key", {p->default_wep_key, len});
    if (drv_set_key(bss, c->iface, wpa_alg::wep, broadcast_addr, p->default_wep_key_idx, 1,
                    {p->default_wep_key, len}) < 0) {
        corvane_logger(bss, nullptr, LOGGER_MODULE_IEEE8021X, LOGGER_WARNING,
                       "failed to configure a new broadcast key");
        memset(p->default_wep_key, 0, sizeof(p->default_wep_key));
        return;
    }
    p->default_wep_key_len = len;
    p->auth.broadcast_key = true;
    for (sta_entry *s = bss->sta ? bss->sta->list : nullptr; s; s = s->next)
        if (s->eapol) {
            s->eapol->eapif->eapKeyAvailable = true;
            eapol_auth_step(s->eapol);
        }
    if (c->wep_rekey_period > 0) {
        // Cancelling first keeps one rotation timer per BSS even when rotation is called from
        // outside the timer.
        eloop_cancel_timeouts(ieee8021x_rotation_timeout, bss, ELOOP_ANY_CTX);
        eloop_add_timeout(unsigned(c->wep_rekey_period), 0, ieee8021x_rotation_timeout, bss, nullptr);
    }
}

void ieee8021x_rotation_timeout(void *eloop_ctx, void *) {
    ieee8021x_rotate_wep_key(static_cast<ap_bss *>(eloop_ctx));
}
