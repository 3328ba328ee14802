// The station configuration reader over arbitrary file contents. A file
// that is accepted must survive the writer: what it writes reads back, and
// writing that again gives the same text. Every key also reads back through
// the control-interface getters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "runtime/runtime.h"
#include "station/config.h"

namespace {

const char *const network_keys[] = {
    "ssid",     "scan_ssid", "bssid",    "psk",           "proto",     "key_mgmt", "pairwise",
    "group",    "auth_alg",  "scan_freq", "freq_list",    "wep_key0",  "wep_key1", "wep_key2",
    "wep_key3", "wep_tx_keyidx", "priority", "mode", "proactive_key_caching", "disabled",
    "id_str", "ieee80211w", "peerkey", "mixed_cell", "frequency", "wpa_ptk_rekey", "bgscan",
};
const char *const global_keys[] = {"ctrl_interface", "country", "ap_scan", "hessid", "home_password",
                                   "bss_max_count", "driver_param"};

std::string file_of(const char *tag) {
    return std::string("/tmp/fuzz_station_config_") + tag + "_" + std::to_string(getpid());
}

std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *null_out = [] {
        FILE *f = fopen("/dev/null", "w");
        debug_set_output(f);
        debug_level = MSG_EXCESSIVE; // format every message
        debug_show_keys = 1;
        return f;
    }();
    (void)null_out;
    static const std::string in = file_of("in"), out1 = file_of("out1"), out2 = file_of("out2");
    FILE *f = fopen(in.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    sta_config *conf = config_read(in.c_str());
    if (!conf)
        return 0;
    for (const network_block *b = conf->networks; b; b = b->next)
        for (const char *key : network_keys) {
            free(network_get(b, key));
            free(network_get_no_key(b, key));
        }
    for (const char *key : global_keys)
        free(global_get(conf, key));
    if (config_write(out1.c_str(), conf) < 0)
        abort();
    config_free(conf);

    sta_config *again = config_read(out1.c_str());
    if (!again)
        abort(); // a saved file that does not read back
    if (config_write(out2.c_str(), again) < 0)
        abort();
    config_free(again);
    if (slurp(out1) != slurp(out2))
        abort();
    return 0;
}
