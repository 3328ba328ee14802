// frame_bssid must return nothing or six octets inside the frame.
#include "common/common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *b = frame_bssid(data, size);
    if (b && (b < data || b + 6 > data + size))
        abort();
    return 0;
}
