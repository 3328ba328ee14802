// Hooks of the station core towards parts that come later or have no
// receiver: the control interfaces, the coupling to a local access-point
// daemon, and the observer reports. Private to the station folder.
#pragma once

struct sta_iface;
struct sta_global;
struct network_block;

// Control interfaces. 0 on success.
int ctrl_iface_init(sta_iface *iface);
void ctrl_iface_deinit(sta_iface *iface);
// Blocks until a monitor attaches to the interface's socket (-W).
void ctrl_iface_wait(sta_iface *iface);
int global_ctrl_iface_init(sta_global *global);
void global_ctrl_iface_deinit(sta_global *global);

// Access-point daemon coupling. Opening connects and announces "DOWN";
// -1 aborts adding the interface.
int ap_link_open(sta_iface *iface, const char *path);
void ap_link_close(sta_iface *iface);
void ap_link_down(sta_iface *iface);
void ap_link_announce_channel(sta_iface *iface);

// Observer reports.
void notify_iface_added(sta_iface *iface);
void notify_iface_removed(sta_iface *iface);
void notify_network_added(sta_iface *iface, network_block *n);
void notify_network_removed(sta_iface *iface, network_block *n);
