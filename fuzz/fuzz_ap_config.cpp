// The access-point configuration reader over arbitrary file contents.
#include "fuzz_ap_config_util.h"

// Writes the input to one per-process file, loads it with config_read_file and, if that yields a
// configuration, runs the MAC access, VLAN name and rate lookups on it before freeing it. Inputs
// naming /dev, /proc or /sys are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_ap::quiet_debug();
    if (fuzz_ap::names_special_file(data, size))
        return 0;
    static const std::string path = fuzz_ap::input_file("config");
    if (!fuzz_ap::write_input(path, data, size))
        return 0;
    if (ap_config *conf = config_read_file(path.c_str())) {
        static const uint8_t addr[6] = {0x02, 0, 0, 0, 0, 1};
        for (size_t i = 0; i < conf->num_bss; i++) {
            int vlan_id;
            mac_access_allowed(&conf->bss[i], addr, &vlan_id);
            vlan_ifname_for_id(conf->bss[i].vlan, 1);
        }
        rate_in_list(conf->supported_rates, 10);
        config_free(conf);
    }
    return 0;
}
