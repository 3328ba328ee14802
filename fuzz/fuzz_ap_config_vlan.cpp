// The VLAN file reader, the VLAN interface lookup over what it reads, and
// the per-VLAN interfaces made from its wildcard names.
#include "fuzz_ap_config_util.h"
#include "ap/config_private.h"
#include "ap/vlan.h"

namespace {

// A driver whose interfaces are always made and removed.
const driver_ops vlan_driver = [] {
    driver_ops o{};
    o.if_add = [](void *, driver_if_type, const char *, const uint8_t *, void *, void **, char *, uint8_t *,
                  const char *) { return 0; };
    o.if_remove = [](void *, driver_if_type, const char *) { return 0; };
    return o;
}();

// Every wildcard yields names no longer than an interface name, built
// around the id; the entries made go away with their last user.
void dynamic_entries(ap_bss_config *conf, int id) {
    ap_bss bss{};
    bss.conf = conf;
    bss.driver = &vlan_driver;
    for (const vlan_entry *w = conf->vlan; w; w = w->next) {
        if (w->vlan_id != AP_VLAN_ID_WILDCARD)
            continue;
        vlan_entry *v = vlan_add_dynamic(&bss, w, id);
        if (!v)
            continue;
        if (strnlen(v->ifname, sizeof(v->ifname)) > AP_IFNAME_MAX || conf->vlan != v || v->users != 1)
            abort();
        if (vlan_remove_dynamic(&bss, id) != 0)
            abort();
    }
}

} // namespace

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
    dynamic_entries(&bss, size ? 1 + data[0] * 16 : 4094);
    vlan_list_free(bss.vlan);
    return 0;
}
