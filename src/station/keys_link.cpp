// The doorway to the supplicant key state machine. Until the machine is
// part of the build this side keeps the three IEs and the negotiated values
// itself, so that association information and suite selection work; WPA
// handshakes need the machine, and the own IE cannot be built without it.
#include "station/keys_link.h"

#include <cstdlib>
#include <cstring>

#include "station/station_internal.h"

struct keys_link {
    uint8_t *own_ie;
    size_t own_ie_len;
    uint8_t *ap_wpa_ie;
    size_t ap_wpa_ie_len;
    uint8_t *ap_rsn_ie;
    size_t ap_rsn_ie_len;
    unsigned params[10];
    int fast_reauth;
};

namespace {

int store(uint8_t **dst, size_t *dst_len, std::span<const uint8_t> ie) {
    free(*dst);
    *dst = nullptr;
    *dst_len = 0;
    if (ie.empty())
        return 0;
    *dst = static_cast<uint8_t *>(malloc(ie.size()));
    if (!*dst)
        return -1;
    memcpy(*dst, ie.data(), ie.size());
    *dst_len = ie.size();
    return 0;
}

} // namespace

int keys_init(sta_iface *iface) {
    iface->keys = static_cast<keys_link *>(calloc(1, sizeof(keys_link)));
    if (!iface->keys) {
        debug_print(MSG_ERROR, "Failed to allocate WPA context.");
        return -1;
    }
    return 0;
}

void keys_deinit(sta_iface *iface) {
    keys_link *k = iface->keys;
    if (!k)
        return;
    free(k->own_ie);
    free(k->ap_wpa_ie);
    free(k->ap_rsn_ie);
    free(k);
    iface->keys = nullptr;
}

void keys_set_ifnames(sta_iface *) {}

void keys_set_fast_reauth(sta_iface *iface, int fast_reauth) {
    if (iface->keys)
        iface->keys->fast_reauth = fast_reauth;
}

int keys_set_param(sta_iface *iface, keys_param param, unsigned value) {
    if (!iface->keys)
        return -1;
    if (param == keys_param::pmk_reauth_threshold && (value < 1 || value > 100))
        return -1;
    iface->keys->params[static_cast<int>(param)] = value;
    return 0;
}

void keys_set_own_addr(sta_iface *) {}
void keys_set_config(sta_iface *, const network_block *) {}
void keys_set_pmk(sta_iface *, const uint8_t *, size_t) {}
void keys_set_pmk_from_cache(sta_iface *) {}

int keys_set_own_ie(sta_iface *iface, std::span<const uint8_t> ie) {
    return iface->keys ? store(&iface->keys->own_ie, &iface->keys->own_ie_len, ie) : -1;
}
int keys_set_ap_wpa_ie(sta_iface *iface, std::span<const uint8_t> ie) {
    return iface->keys ? store(&iface->keys->ap_wpa_ie, &iface->keys->ap_wpa_ie_len, ie) : -1;
}
int keys_set_ap_rsn_ie(sta_iface *iface, std::span<const uint8_t> ie) {
    return iface->keys ? store(&iface->keys->ap_rsn_ie, &iface->keys->ap_rsn_ie_len, ie) : -1;
}

int keys_set_own_ie_default(sta_iface *, uint8_t *, size_t *) { return -1; }

int keys_parse_own_ie(sta_iface *iface, rsn_ie_info *info) {
    keys_link *k = iface->keys;
    if (!k || !k->own_ie) {
        debug_print(MSG_DEBUG, "WPA: No WPA/RSN IE available from association info");
        return -1;
    }
    return parse_wpa_or_rsn_ie(k->own_ie, k->own_ie_len, info) < 0 ? -2 : 0;
}

std::span<const uint8_t> keys_own_ie(sta_iface *iface) {
    if (!iface->keys || !iface->keys->own_ie)
        return {};
    return {iface->keys->own_ie, iface->keys->own_ie_len};
}

void keys_notify_assoc(sta_iface *, const uint8_t *) {}
void keys_notify_disassoc(sta_iface *) {}
void keys_drop_sa(sta_iface *) {}
int keys_rx_eapol(sta_iface *, const uint8_t *, std::span<const uint8_t>) { return 0; }
void keys_key_request(sta_iface *, int, int) {}
void keys_set_rx_replay_counter(sta_iface *, const uint8_t *) {}
