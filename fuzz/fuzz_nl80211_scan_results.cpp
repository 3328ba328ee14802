// GET_SCAN dump entries (elements from the air) and survey entries through
// get_scan_results: the SSID filter, duplicates, noise, the check against
// the local state; then the elements of every result as a receiver reads
// them. Input: one octet of context bits, then records (16-bit length,
// data) whose first octet makes them a scan (even) or survey (odd) entry.
#include <cstddef>
#include <cstdint>

#include "common/common.h"
#include "drivers/nl80211_sta_cmds.h"
#include "nl80211_fuzz_kernel.h"

using namespace nl80211_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    fuzz_drv f(data[0]);
    for (bytes r : records(bytes(data + 1, size - 1))) {
        if (r.empty())
            continue;
        (r[0] & 1 ? f.kernel.survey : f.kernel.scan).push_back(r.subspan(1));
    }
    if (data[0] & 0x80) {
        auto *filter = static_cast<scan_filter_ssid *>(calloc(2, sizeof(scan_filter_ssid)));
        if (filter) {
            std::memcpy(filter[0].ssid, "corvane", 7);
            filter[0].ssid_len = 7;
            f.drv.filter_ssids = filter;
            f.drv.num_filter_ssids = 2; // the second: the empty SSID
        }
    }
    scan_results *res = nl80211_driver_ops.get_scan_results(&f.drv.first_bss);
    for (size_t i = 0; res && i < res->num; i++) {
        const scan_result *r = res->res[i];
        for (auto ies : {scan_result_ies(r), scan_result_beacon_ies(r)}) {
            find_ssid_element(ies);
            elem_set e;
            parse_elements(ies.data(), ies.size(), &e, 0);
        }
    }
    scan_results_free(res);
    return 0;
}
