// The hooks' present bodies. The access-point coupling replaces its own
// when it is built; the observer reports have no receiver in this system.
#include "station/hooks.h"

#include "station/station_internal.h"

int ap_link_open(sta_iface *, const char *path) {
    debug_print(MSG_INFO, "Coupling to the access-point daemon at '%s' is not available", path);
    return 0;
}
void ap_link_close(sta_iface *) {}
void ap_link_down(sta_iface *iface) {
    if (iface->ap)
        debug_print(MSG_DEBUG, "AP coupling: DOWN");
}
void ap_link_announce_channel(sta_iface *iface) {
    if (iface->ap)
        debug_print(MSG_DEBUG, "AP coupling: RELOAD");
}

void notify_iface_added(sta_iface *) {}
void notify_iface_removed(sta_iface *) {}
void notify_network_added(sta_iface *, network_block *) {}
void notify_network_removed(sta_iface *, network_block *) {}
void notify_bssid_changed(sta_iface *) {}
void notify_network_changed(sta_iface *) {}
void notify_network_selected(sta_iface *, network_block *) {}
void notify_network_enabled_changed(sta_iface *, network_block *) {}
void notify_ap_scan_changed(sta_iface *) {}
