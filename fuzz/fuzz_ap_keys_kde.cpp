// Key Data parsing and the check of a station's WPA/RSN IE.
#include <cstring>

#include "ap_keys/ap_keys.h"
#include "runtime/runtime.h"

// Builds one authenticator on the first call and keeps it for the whole process. Each input is
// then used twice: as Key Data for parse_kde, with the resulting views checked against the input's
// bounds, and as the IE that validate_sta_ie checks for a new station machine.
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

    if (auto kde = parse_kde({data, size})) {
        // Every view must lie inside the input.
        auto inside = [&](std::span<const uint8_t> v) {
            // An empty view is passed over, since its pointer need not point into the input.
            if (!v.empty() && (v.data() < data || v.data() + v.size() > data + size))
                __builtin_trap();
        };
        for (auto v : {kde->rsn_ie, kde->wpa_ie, kde->pmkid, kde->gtk, kde->mac_addr, kde->smk, kde->nonce,
                       kde->lifetime, kde->error, kde->igtk})
            inside(v);
    }
    // A new machine per input keeps state left by one IE from reaching the next.
    key_sm *sm = key_sm_init(auth, (const uint8_t *)"\x02\0\0\0\2\1");
    validate_sta_ie(auth, sm, data, size);
    key_sm_deinit(sm);
    return 0;
}
