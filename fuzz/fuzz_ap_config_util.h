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

// One MAC list file ("accept" or "deny") through the configuration reader;
// every listed address must then get the list's decision from the bisection.
inline int fuzz_mac_list(const char *kind, const uint8_t *data, size_t size) {
    quiet_debug();
    const bool accept = kind[0] == 'a';
    const std::string list = input_file(kind);
    const std::string conf_path = input_file(accept ? "accept_conf" : "deny_conf");
    std::string text = std::string("ssid=fuzz\nmacaddr_acl=1\n") + kind + "_mac_file=" + list + "\n";
    if (!write_input(conf_path, reinterpret_cast<const uint8_t *>(text.data()), text.size()) ||
        !write_input(list, data, size))
        return 0;
    ap_config *conf = config_read_file(conf_path.c_str());
    if (!conf)
        return 0;
    const ap_bss_config *bss = &conf->bss[0];
    const mac_acl_entry *entries = accept ? bss->accept_mac : bss->deny_mac;
    size_t num = accept ? bss->num_accept_mac : bss->num_deny_mac;
    for (size_t i = 0; i < num; i++) {
        int vlan_id = -1;
        if (mac_access_allowed(bss, entries[i].addr, &vlan_id) != (accept ? 1 : 0))
            abort();
    }
    config_free(conf);
    return 0;
}

} // namespace fuzz_ap
