// Both MAC address parsers on arbitrary NUL-terminated text; what parses
// must print back to the same address.
#include "runtime/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string txt(reinterpret_cast<const char *>(data), size);
    uint8_t addr[6], again[6];
    if (parse_mac_address(txt.c_str(), addr) == 0) {
        char s[18];
        snprintf(s, sizeof(s), MACSTR, MAC2STR(addr));
        if (parse_mac_address(s, again) != 0 || memcmp(addr, again, 6) != 0)
            abort();
    }
    int used = parse_mac_address_loose(txt.c_str(), addr);
    if (used != -1 && (used < 12 || size_t(used) > strlen(txt.c_str())))
        abort();
    return 0;
}
