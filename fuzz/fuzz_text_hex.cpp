// hex_to_bytes on arbitrary NUL-terminated text with any wanted length,
// and format_hex round trips.
#include "runtime/runtime.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Parses the text after the first octet as hex, accepting just 0 or -1 as the result, then formats
// up to 128 octets and checks that they parse back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // At most 255, so buf has room for it.
    size_t want = data[0];
    std::string txt(reinterpret_cast<const char *>(data + 1), size - 1);
    uint8_t buf[256];
    int r = hex_to_bytes(txt.c_str(), buf, want);
    if (r != 0 && r != -1)
        abort();

    size_t n = size - 1 < 128 ? size - 1 : 128;
    char hex[2 * 128 + 1];
    if (format_hex(hex, sizeof(hex), data + 1, n) != int(2 * n))
        abort();
    if (hex_to_bytes(hex, buf, n) != 0 || memcmp(buf, data + 1, n) != 0)
        abort();
    return 0;
}
