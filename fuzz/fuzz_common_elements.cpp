// parse_elements on arbitrary element buffers: every slot must lie inside
// the input with its length.
#include "common/common.h"
#include "runtime/runtime.h"

#include <cstdlib>
#include <cstring>

namespace {
void inside(const uint8_t *data, size_t size, const uint8_t *p, size_t len) {
    if (p && (p < data || p + len > data + size))
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    debug_level = MSG_ERROR + 1; // parse messages only cost time here
    elem_set e;
    parse_result r = parse_elements(data, size, &e, 1);
    if (r == PARSE_FAILED)
        return 0;
    inside(data, size, e.ssid, e.ssid_len);
    inside(data, size, e.supp_rates, e.supp_rates_len);
    inside(data, size, e.rsn_ie, e.rsn_ie_len);
    inside(data, size, e.wpa_ie, e.wpa_ie_len);
    inside(data, size, e.wmm, e.wmm_len);
    inside(data, size, e.ht_capabilities, e.ht_capabilities_len);
    inside(data, size, e.p2p, e.p2p_len);
    inside(data, size, e.link_id, 18);
    // Touch every payload so a bad pointer shows up under ASan.
    volatile uint8_t sink = 0;
    const uint8_t *slots[] = {e.ssid, e.tim, e.challenge, e.ht_operation, e.wps_ie, e.vendor_ht_cap};
    const uint8_t lens[] = {e.ssid_len, e.tim_len, e.challenge_len, e.ht_operation_len, e.wps_ie_len,
                            e.vendor_ht_cap_len};
    for (size_t i = 0; i < sizeof(lens); i++)
        for (size_t j = 0; slots[i] && j < lens[i]; j++)
            sink = sink ^ slots[i][j];
    return 0;
}
