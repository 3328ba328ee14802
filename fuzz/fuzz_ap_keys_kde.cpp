// Key Data parsing and the check of a station's WPA/RSN IE.
#include <cstring>

#include "ap_keys/ap_keys.h"
#include "runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static authenticator *auth = [] {
        debug_level = MSG_ERROR + 1;
        eloop_setup();
        authenticator_config c{};
        c.wpa = PROTO_RSN | PROTO_WPA;
        c.wpa_key_mgmt = AKM_PSK | AKM_PSK_SHA256 | AKM_IEEE8021X;
        c.rsn_pairwise = CIPHER_CCMP | CIPHER_TKIP;
        c.wpa_pairwise = CIPHER_TKIP;
        c.wpa_group = CIPHER_TKIP;
        c.ieee80211w = 1;
        authenticator_callbacks cb{};
        return authenticator_init((const uint8_t *)"\x02\0\0\0\1\0", &c, &cb);
    }();

    kde_set kde;
    if (parse_kde(data, size, &kde) == 0) {
        // Every view must lie inside the input.
        auto inside = [&](const uint8_t *p, size_t n) {
            if (p && (p < data || p + n > data + size))
                __builtin_trap();
        };
        inside(kde.rsn_ie, kde.rsn_ie_len);
        inside(kde.wpa_ie, kde.wpa_ie_len);
        inside(kde.pmkid, 16);
        inside(kde.gtk, kde.gtk_len);
        inside(kde.mac_addr, kde.mac_addr_len);
        inside(kde.smk, kde.smk_len);
        inside(kde.nonce, kde.nonce_len);
        inside(kde.lifetime, kde.lifetime_len);
        inside(kde.error, kde.error_len);
        inside(kde.igtk, kde.igtk_len);
    }
    key_sm *sm = key_sm_init(auth, (const uint8_t *)"\x02\0\0\0\2\1");
    validate_sta_ie(auth, sm, data, size);
    key_sm_deinit(sm);
    return 0;
}
