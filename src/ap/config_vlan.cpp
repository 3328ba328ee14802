// The VLAN file: one fixed VLAN interface per line, "*" for the wildcard
// from which per-VLAN interfaces are made on demand.
#include "ap/config.h"
#include "ap/config_private.h"

void vlan_list_free(vlan_entry *list) {
    while (list) {
        // The next pointer is read before free, since the node may not be touched afterwards. A
        // null list skips the loop.
        vlan_entry *next = list->next;
        free(list);
        list = next;
    }
}

// Entries are linked in as they are parsed, so when a bad line returns -1, those from earlier
// lines stay on bss->vlan.
int config_read_vlan_file(ap_bss_config *bss, const char *path) {
    file_ptr f(fopen(path, "r"));
    if (!f) {
        debug_print(MSG_ERROR, "VLAN file '%s' not readable.", path);
        return -1;
    }
    vlan_entry **tail = &bss->vlan;
    // tail ends at the null link itself, so an empty list needs no special case and new entries
    // follow existing ones in file order.
    while (*tail)
        tail = &(*tail)->next;

    int line = 0;
    char buf[128];
    while (cfg_read_line(f.get(), buf, sizeof(buf))) {
        line++;
        if (buf[0] == '#' || buf[0] == '\0')
            continue;
        int vlan_id;
        const char *pos;
        if (buf[0] == '*') {
            vlan_id = AP_VLAN_ID_WILDCARD;
            pos = buf + 1;
        } else {
            char *end;
            long id = strtol(buf, &end, 10);
            // end == buf means no digits were found. The range is tested while id is still a long,
            // so an oversized number is rejected before the cast to int could change it.
            if (end == buf || id < 1 || id > AP_MAX_VLAN_ID) {
                debug_print(MSG_ERROR, "Invalid VLAN ID at line %d in '%s'", line, path);
                return -1;
            }
            vlan_id = int(id);
            pos = end;
        }
        pos += strspn(pos, " \t");
        // For "10 wlan0.10" id is 10, pos skips the blank and len is 8. A missing name gives len 0
        // and fails; text after the name is ignored.
        size_t len = strcspn(pos, " \t");
        if (len < 1 || len > AP_IFNAME_MAX) {
            debug_print(MSG_ERROR, "Invalid VLAN ifname at line %d in '%s'", line, path);
            return -1;
        }
        auto *v = static_cast<vlan_entry *>(calloc(1, sizeof(vlan_entry)));
        if (!v) {
            debug_print(MSG_ERROR, "Out of memory while reading VLAN interfaces from '%s'", path);
            return -1;
        }
        v->vlan_id = vlan_id;
        // memcpy copies no terminator; the zeroed memory from calloc supplies it.
        memcpy(v->ifname, pos, len);
        *tail = v;
        tail = &v->next;
    }
    return 0;
}
