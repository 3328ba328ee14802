// The VLAN file reader and the VLAN interface lookup over what it reads.
#include "fuzz_ap_config_util.h"
#include "ap/config_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_ap::quiet_debug();
    static const std::string path = fuzz_ap::input_file("vlan");
    if (!fuzz_ap::write_input(path, data, size))
        return 0;
    ap_bss_config bss{};
    config_read_vlan_file(&bss, path.c_str());
    for (const vlan_entry *v = bss.vlan; v; v = v->next) {
        if (v->vlan_id != AP_VLAN_ID_WILDCARD && (v->vlan_id < 1 || v->vlan_id > AP_MAX_VLAN_ID))
            abort();
        size_t len = strnlen(v->ifname, sizeof(v->ifname));
        if (len < 1 || len > AP_IFNAME_MAX)
            abort();
        if (!vlan_ifname_for_id(bss.vlan, v->vlan_id))
            abort();
    }
    vlan_list_free(bss.vlan);
    return 0;
}
