// The WPA and RSN IE parsers; a PMKID list must lie inside the IE.
#include "common/common.h"
#include "runtime/runtime.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    debug_level = MSG_ERROR + 1;
    rsn_ie_info d;
    int (*parsers[])(const uint8_t *, size_t, rsn_ie_info *) = {wpa_parse_wpa_ie_rsn, wpa_parse_wpa_ie_wpa,
                                                                 parse_wpa_or_rsn_ie};
    for (auto parse : parsers) {
        int r = parse(data, size, &d);
        if (r > 0 || r < -10)
            abort();
        if (r == 0 && d.pmkid &&
            (d.pmkid < data || d.pmkid + d.num_pmkid * PMKID_LEN > data + size))
            abort();
    }
    return 0;
}
