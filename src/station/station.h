// Station core: the process-wide context and its interfaces.
#pragma once

// Offers the calls that run the station: the context from station_global_init is passed to
// station_add_iface for each interface, then to station_global_run, and finally to
// station_global_deinit. Both record types are only declared here, so callers handle them through
// pointers.
struct sta_global;
struct sta_iface;

struct tessaly_params {
    int daemonize;
    int wait_for_monitor;
    char *pid_file;
    int debug_level;
    int show_keys;
    int timestamp;
    const char *ctrl_interface;
    const char *override_driver;
    const char *override_ctrl_interface;
    const char *entropy_file;
};

struct tessaly_iface_params {
    const char *confname;
    const char *ctrl_interface;
    const char *driver;
    const char *driver_param;
    const char *ifname;
    const char *bridge_ifname;
    const char *ap_ctrl_path;
};

sta_global *station_global_init(const tessaly_params *params);
sta_iface *station_add_iface(sta_global *global, const tessaly_iface_params *iface);
int station_global_run(sta_global *global);
void station_global_deinit(sta_global *global);
