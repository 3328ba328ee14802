// The key machine's surroundings for the supplicant fuzz targets: the
// access point's and the station's addresses, one PMK, and callbacks that
// record what the machine sends and install nothing.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/runtime.h"
#include "station_keys/station_keys.h"

namespace fuzz_supp {

using bytes = std::vector<uint8_t>;

inline const uint8_t aa[6] = {0x02, 0, 0, 0, 1, 0};
inline const uint8_t spa[6] = {0x02, 0, 0, 0, 2, 1};
inline const uint8_t pmk[32] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                                0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                                0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};

// What one run leaves behind: the state last set, starting at ASSOCIATED, and a copy of every
// frame sent, oldest first.
struct world {
    wpa_state state = wpa_state::ASSOCIATED;
    std::vector<bytes> sent;
};
// Null until a target points it at its world. The callbacks that use it do so unchecked, so it
// must be set before the machine runs and stay valid meanwhile.
inline world *cur;

inline supplicant_callbacks callbacks() {
    supplicant_callbacks cb{};
    cb.scb_set_state = [](void *, wpa_state s) { cur->state = s; };
    cb.scb_get_state = [](void *) { return cur->state; };
    cb.scb_set_key = [](void *, wpa_alg, const uint8_t *, int, int, std::span<const uint8_t>,
                        std::span<const uint8_t>) { return 0; };
    cb.scb_get_network_ctx = [](void *) -> void * { return cur; };
    cb.scb_get_bssid = [](void *, uint8_t *bssid) {
        std::memcpy(bssid, aa, 6);
        return 0;
    };
    // The frame is copied because the span only borrows the sender's buffer.
    cb.scb_ether_send = [](void *, const uint8_t *, uint16_t, std::span<const uint8_t> f) {
        cur->sent.emplace_back(f.begin(), f.end());
        return 0;
    };
    // Builds the EAPOL header and body in one zeroed heap block that passes to the caller. With
    // len 95, msg_len becomes 99 and pos points 4 octets in; without data the body stays zero.
    cb.scb_alloc_eapol = [](void *, uint8_t type, const void *data, uint16_t len, size_t *msg_len,
                            void **pos) -> uint8_t * {
        auto *buf = static_cast<uint8_t *>(calloc(1, 4 + size_t(len)));
        if (!buf)
            return nullptr;
        buf[0] = 2;
        buf[1] = type;
        put_be16(buf + 2, len);
        if (data)
            std::memcpy(buf + 4, data, len);
        *msg_len = 4 + size_t(len);
        *pos = buf + 4;
        return buf;
    };
    return cb;
}

} // namespace fuzz_supp
