// MAC access lists: the accept and deny files and the access decision.
#include <algorithm>

#include "ap/config.h"
#include "ap/config_private.h"

namespace {

bool addr_less(const mac_acl_entry &a, const mac_acl_entry &b) {
    return memcmp(a.addr, b.addr, 6) < 0;
}

const mac_acl_entry *find_acl(const mac_acl_entry *list, size_t num, const uint8_t *addr) {
    if (!list)
        return nullptr;
    mac_acl_entry key{};
    memcpy(key.addr, addr, 6);
    const mac_acl_entry *end = list + num;
    const mac_acl_entry *e = std::lower_bound(list, end, key, addr_less);
    return e != end && memcmp(e->addr, addr, 6) == 0 ? e : nullptr;
}

} // namespace

int config_read_mac_list(const char *path, mac_acl_entry **list, size_t *num) {
    file_ptr f(fopen(path, "r"));
    if (!f) {
        debug_print(MSG_ERROR, "MAC list file '%s' not found.", path);
        return -1;
    }
    int ret = 0;
    int line = 0;
    char buf[128];
    while (cfg_read_line(f.get(), buf, sizeof(buf))) {
        line++;
        if (buf[0] == '#' || buf[0] == '\0')
            continue;
        mac_acl_entry e{};
        if (parse_mac_address(buf, e.addr) < 0) {
            debug_print(MSG_ERROR, "Invalid MAC address '%s' at line %d in '%s'", buf, line, path);
            ret = -1;
            break;
        }
        const char *p = buf + strcspn(buf, " \t");
        p += strspn(p, " \t");
        e.vlan_id = cfg_atoi(p);
        auto *grown = static_cast<mac_acl_entry *>(realloc(*list, (*num + 1) * sizeof(e)));
        if (!grown) {
            debug_print(MSG_ERROR, "MAC list reallocation failed");
            ret = -1;
            break;
        }
        *list = grown;
        (*list)[(*num)++] = e;
    }
    // Lookups bisect the list, so it stays sorted even after a failure.
    if (*list)
        std::sort(*list, *list + *num, addr_less);
    return ret;
}

int mac_access_allowed(const ap_bss_config *conf, const uint8_t *addr, int *vlan_id) {
    if (vlan_id)
        *vlan_id = 0;
    if (const mac_acl_entry *e = find_acl(conf->accept_mac, conf->num_accept_mac, addr)) {
        if (vlan_id)
            *vlan_id = e->vlan_id;
        return 1;
    }
    if (const mac_acl_entry *e = find_acl(conf->deny_mac, conf->num_deny_mac, addr)) {
        if (vlan_id)
            *vlan_id = e->vlan_id;
        return 0;
    }
    // Deny-unless-accepted, and external authentication, which nothing here
    // provides, both refuse an unlisted station.
    return conf->macaddr_acl == MACADDR_ACL_ACCEPT_UNLESS_DENIED ? 1 : 0;
}
