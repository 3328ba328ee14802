// Settings derived from several keys of a BSS, and the checks of
// combinations that cannot work, run after the last line of a file.
#include "ap/config.h"
#include "ap/config_private.h"
#include "common/common.h"

namespace {

int wep_cipher(size_t len) { return int(len < 13 ? CIPHER_WEP40 : CIPHER_WEP104); }

// The static WEP cipher follows the transmit key when it is set, else the
// first key that is; an unset key 0 says nothing about the others.
int static_wep_cipher(const wep_key_set &w) {
    int idx = w.default_key;
    if (idx >= 0 && idx < 4 && w.key[idx])
        return wep_cipher(w.len[idx]);
    for (int i = 0; i < 4; i++)
        if (w.key[i])
            return wep_cipher(w.len[i]);
    return int(CIPHER_WEP40);
}

void derive_one(ap_bss_config *bss) {
    if (bss->wep_key_len_unicast == 0)
        bss->broadcast_key_index_min = 0;

    int pairwise = (bss->wpa & int(PROTO_WPA)) ? bss->wpa_pairwise : 0;
    if (bss->wpa & int(PROTO_RSN)) {
        if (!bss->rsn_pairwise)
            bss->rsn_pairwise = bss->wpa_pairwise;
        pairwise |= bss->rsn_pairwise;
    }
    bss->group_cipher = int((pairwise & int(CIPHER_TKIP)) ? CIPHER_TKIP : CIPHER_CCMP);

    int cipher;
    if (bss->wpa) {
        bss->security_policy = bss->ieee8021x ? SECURITY_WPA : SECURITY_WPA_PSK;
        return;
    }
    if (bss->ieee8021x) {
        bss->security_policy = SECURITY_IEEE_802_1X;
        bss->default_wep_key_len = bss->wep_key_len_broadcast;
        if (bss->default_wep_key_len == 0)
            cipher = int(CIPHER_NONE);
        else
            cipher = wep_cipher(size_t(bss->default_wep_key_len));
    } else if (bss->wep.keys_set) {
        bss->security_policy = SECURITY_STATIC_WEP;
        cipher = static_wep_cipher(bss->wep);
    } else {
        bss->security_policy = SECURITY_PLAINTEXT;
        cipher = int(CIPHER_NONE);
    }
    bss->wpa_pairwise = cipher;
    bss->rsn_pairwise = cipher;
    bss->group_cipher = cipher;
}

// 0 or 1 error for one BSS.
int check_bss(ap_config *conf, ap_bss_config *bss) {
    // No key of this file configures an EAP authenticator, so neither plain
    // 802.1X nor an EAP key management can be served.
    bool eap_akm = bss->wpa && bss->wpa_key_mgmt > 0 && akm_is_8021x(unsigned(bss->wpa_key_mgmt));
    if (bss->ieee8021x || eap_akm) {
        debug_print(MSG_ERROR, "Invalid IEEE 802.1X configuration (no EAP authenticator configured).");
        return 1;
    }
    if (bss->wpa && bss->wpa_key_mgmt > 0 && akm_is_psk(unsigned(bss->wpa_key_mgmt)) && !bss->wpa_psk &&
        !bss->wpa_passphrase && !bss->wpa_psk_file) {
        debug_print(MSG_ERROR, "WPA-PSK enabled, but PSK or passphrase is not configured.");
        return 1;
    }
    if (!is_zero_ether_addr(bss->bssid)) {
        for (size_t i = 0; i < conf->num_bss; i++) {
            ap_bss_config *other = &conf->bss[i];
            if (other != bss && memcmp(other->bssid, bss->bssid, 6) == 0) {
                debug_print(MSG_ERROR, "Duplicate BSSID " MACSTR " on interface '%s' and '%s'.",
                            MAC2STR(bss->bssid), other->iface, bss->iface);
                return 1;
            }
        }
    }
    if (conf->ieee80211n && bss->security_policy == SECURITY_STATIC_WEP) {
        bss->ht_disabled = 1;
        debug_print(MSG_ERROR, "HT (IEEE 802.11n) with WEP is not allowed, disabling HT capabilities");
    }
    if (conf->ieee80211n && bss->wpa &&
        !((bss->wpa_pairwise | bss->rsn_pairwise) & int(CIPHER_CCMP))) {
        bss->ht_disabled = 1;
        debug_print(MSG_ERROR, "HT (IEEE 802.11n) with WPA/WPA2 requires CCMP to be enabled, "
                               "disabling HT capabilities");
    }
    return 0;
}

} // namespace

void derive_bss_settings(ap_config *conf) {
    for (size_t i = 0; i < conf->num_bss; i++)
        derive_one(&conf->bss[i]);
}

int check_config(ap_config *conf) {
    if (conf->ieee80211d && (!conf->country_code[0] || !conf->country_code[1])) {
        debug_print(MSG_ERROR, "Cannot enable IEEE 802.11d without setting the country_code");
        return 1;
    }
    for (size_t i = 0; i < conf->num_bss; i++)
        if (check_bss(conf, &conf->bss[i]))
            return 1;
    return 0;
}
