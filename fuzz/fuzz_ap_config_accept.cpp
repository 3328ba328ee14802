// The accept_mac_file reader, through the configuration reader, and the
// access decision over the list it builds.
#include "fuzz_ap_config_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_ap::quiet_debug();
    static const std::string list = fuzz_ap::input_file("accept");
    static const std::string conf_path = fuzz_ap::input_file("accept_conf");
    static const bool conf_written = [] {
        std::string text = "ssid=fuzz\nmacaddr_acl=1\naccept_mac_file=" + list + "\n";
        return fuzz_ap::write_input(conf_path, reinterpret_cast<const uint8_t *>(text.data()),
                                    text.size());
    }();
    if (!conf_written || !fuzz_ap::write_input(list, data, size))
        return 0;
    ap_config *conf = config_read_file(conf_path.c_str());
    if (!conf)
        return 0;
    const ap_bss_config *bss = &conf->bss[0];
    const mac_acl_entry *entries = bss->accept_mac;
    size_t num = bss->num_accept_mac;
    for (size_t i = 0; i < num; i++) {
        // Every listed address must be found by the bisection.
        int vlan_id = -1;
        int allowed = mac_access_allowed(bss, entries[i].addr, &vlan_id);
        if (allowed != 1)
            abort();
    }
    config_free(conf);
    return 0;
}
