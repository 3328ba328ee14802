// compare_rsn_ie on two IEs of equal length cut from the input, each in its
// own allocation so a read past either one is caught.
#include "common/common.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // First octet: 0 compares the two halves; otherwise ie2 is ie1 with
    // that octet's position overwritten, which exercises the capability
    // rule far more often.
    uint8_t mode = data[0];
    data++;
    size--;
    size_t n = mode ? size : size / 2;
    std::vector<uint8_t> a(data, data + n);
    std::vector<uint8_t> b = mode ? a : std::vector<uint8_t>(data + n, data + 2 * n);
    if (mode && n)
        b[mode % n] ^= 0xff;
    int r = compare_rsn_ie(a.data(), a.size(), b.data(), b.size());
    if (r != 0 && r != -1)
        abort();
    if (n && a == b && r != 0)
        abort();
    return 0;
}
