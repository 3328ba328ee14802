// SIOCGIWSCAN data as the wireless-extensions back-end parses it. The first
// octet picks the stream layout and kernel version, the second the maximum
// signal level of the range answer.
#include <cstddef>
#include <cstdint>

#include "drivers/wext_priv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    debug_level = MSG_ERROR + 1;
    if (size < 2)
        return 0;
    const wext_stream_layout &l = (data[0] & 1) ? wext_packed_layout : wext_native_layout;
    int we = (data[0] & 2) ? 18 : 22;
    std::span<const uint8_t> stream(data + 2, size - 2);
    scan_results *res = wext_parse_scan_results(stream, we, data[1], l);
    if (!res)
        return 0;
    unsigned sum = 0;
    for (size_t i = 0; i < res->num; i++) {
        const scan_result *r = res->res[i];
        // Every element octet is ours to read, and the made elements are
        // well formed.
        auto ies = scan_result_ies(r);
        for (uint8_t b : ies)
            sum += b;
        if (r->beacon_ie_len != 0 || ies.size() < 2 || ies[1] > ies.size() - 2)
            __builtin_trap();
    }
    scan_results_free(res);
    return sum == 0xffffffffu;
}
