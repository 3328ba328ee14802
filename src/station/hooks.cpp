// The observer reports: no receiver in this system.
#include "station/hooks.h"

#include "station/station_internal.h"

// Defines the observer reports as empty functions, so callers can report interface and network
// changes unconditionally: the arguments are not read and no state changes.
void notify_iface_added(sta_iface *) {}
void notify_iface_removed(sta_iface *) {}
void notify_network_added(sta_iface *, network_block *) {}
void notify_network_removed(sta_iface *, network_block *) {}
void notify_bssid_changed(sta_iface *) {}
void notify_network_changed(sta_iface *) {}
void notify_network_selected(sta_iface *, network_block *) {}
void notify_network_enabled_changed(sta_iface *, network_block *) {}
void notify_ap_scan_changed(sta_iface *) {}
