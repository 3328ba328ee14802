// MAC access lists: reading the accept and deny files.
#include <algorithm>

#include "ap/config.h"
#include "ap/config_private.h"

// Appends the file's addresses, each with an optional VLAN number, to the caller's array. A bad
// address or failed allocation ends the reading with -1, but the entries read so far stay in the
// list.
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
        // Steps over the address and the blanks after it: "02:00:00:00:01:00 5" leaves p at "5", a
        // bare address leaves it at the NUL.
        const char *p = buf + strcspn(buf, " \t");
        p += strspn(p, " \t");
        e.vlan_id = cfg_atoi(p);
        auto *grown = static_cast<mac_acl_entry *>(realloc(*list, (*num + 1) * sizeof(e)));
        // A failed realloc leaves the old block in place, so *list still holds.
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
        std::sort(*list, *list + *num, mac_acl_less);
    return ret;
}
