// Any generic-netlink message through the nl80211 event dispatcher, for a
// station or access-point context (own SME or the driver's, associated or
// not, an AP mode left for a scan). Input: one octet of context bits, one
// record with the message, then records answering the scan dumps the
// handlers may ask for.
#include <cstddef>
#include <cstdint>

#include "nl80211_fuzz_kernel.h"

using namespace nl80211_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    auto rec = records(bytes(data + 1, size - 1));
    if (rec.empty())
        return 0;
    auto m = genl_message_from(rec[0]);
    if (!m)
        return 0;
    fuzz_drv f(data[0]);
    for (size_t i = 1; i < rec.size(); i++)
        f.kernel.scan.push_back(rec[i]);
    event_dispatch(&f.drv, *m);
    return 0;
}
