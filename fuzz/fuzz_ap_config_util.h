// Shared by the configuration fuzz targets: the input goes to a file that
// the real readers open, and their messages go nowhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ap/config.h"
#include "runtime/runtime.h"

namespace fuzz_ap {

inline void quiet_debug() {
    static FILE *null_out = [] {
        FILE *f = fopen("/dev/null", "w");
        debug_set_output(f);
        debug_level = MSG_EXCESSIVE; // format every message
        return f;
    }();
    (void)null_out;
}

// A file of this process that each input overwrites.
inline std::string input_file(const char *tag) {
    return std::string("/tmp/fuzz_ap_") + tag + "_" + std::to_string(getpid());
}

inline bool write_input(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Device and kernel files could block a reader or never end; a real
// configuration has no reason to name them.
inline bool names_special_file(const uint8_t *data, size_t size) {
    std::string s(reinterpret_cast<const char *>(data), size);
    return s.find("/dev") != std::string::npos || s.find("/proc") != std::string::npos ||
           s.find("/sys") != std::string::npos;
}

} // namespace fuzz_ap
