// Station core entry points used by the command line.
#include "station/station.h"

#include "crypto/crypto.h"
#include "drivers/driver.h"
#include "runtime/runtime.h"
#include "station/config.h"

struct sta_global {
    tessaly_params params;
    void **drv_global;
    size_t drv_count;
};

namespace {
void station_event(void *, driver_event code, const driver_event_data *) {
    debug_print(MSG_EXCESSIVE, "station: driver event %d", static_cast<int>(code));
}
void station_terminate(int sig, void *) {
    debug_print(MSG_DEBUG, "Signal %d received - terminating", sig);
    eloop_stop();
}
} // namespace

sta_global *station_global_init(const tessaly_params *params) {
    driver_event_handler = station_event;
    auto *g = static_cast<sta_global *>(calloc(1, sizeof(sta_global)));
    if (!g)
        return nullptr;
    g->params = *params;
    g->params.pid_file = nullptr;
    debug_level = params->debug_level;
    debug_show_keys = params->show_keys;
    debug_timestamp = params->timestamp;
    debug_print(MSG_DEBUG, "tessaly v2.0-devel");
    if (eloop_setup()) {
        debug_print(MSG_ERROR, "Failed to initialize event loop");
        free(g);
        return nullptr;
    }
    random_init(params->entropy_file);
    g->drv_count = driver_registry_count();
    if (!g->drv_count) {
        debug_print(MSG_ERROR, "No drivers enabled");
        station_global_deinit(g);
        return nullptr;
    }
    g->drv_global = static_cast<void **>(calloc(g->drv_count, sizeof(void *)));
    if (!g->drv_global) {
        station_global_deinit(g);
        return nullptr;
    }
    eloop_add_terminate_signals(station_terminate, g);
    return g;
}

namespace {
const char *or_na(const char *s) { return s ? s : "N/A"; }
} // namespace

sta_iface *station_add_iface(sta_global *g, const tessaly_iface_params *iface) {
    const char *driver = iface->driver;
    const char *ctrl = iface->ctrl_interface;
    if (g->params.override_driver) {
        debug_print(MSG_DEBUG, "Override interface parameter: driver ('%s' -> '%s')", or_na(driver),
                    g->params.override_driver);
        driver = g->params.override_driver;
    }
    if (g->params.override_ctrl_interface) {
        debug_print(MSG_DEBUG, "Override interface parameter: ctrl_interface ('%s' -> '%s')",
                    or_na(ctrl), g->params.override_ctrl_interface);
        ctrl = g->params.override_ctrl_interface;
    }
    debug_print(MSG_DEBUG,
                "Initializing interface '%s' conf '%s' driver '%s' ctrl_interface '%s' bridge '%s'",
                iface->ifname, or_na(iface->confname), driver ? driver : "default", or_na(ctrl),
                or_na(iface->bridge_ifname));
    sta_config *conf = nullptr;
    if (iface->confname) {
        char *confname = os_make_absolute_path(iface->confname);
        if (!confname) {
            debug_print(MSG_ERROR, "Failed to get absolute path for configuration file '%s'.",
                        iface->confname);
            debug_print(MSG_ERROR, "Failed to add interface %s", iface->ifname);
            return nullptr;
        }
        debug_print(MSG_DEBUG, "Configuration file '%s' -> '%s'", iface->confname, confname);
        conf = config_read(confname);
        if (!conf)
            debug_print(MSG_ERROR, "Failed to read or parse configuration '%s'.", confname);
        free(confname);
        if (!conf) {
            debug_print(MSG_ERROR, "Failed to add interface %s", iface->ifname);
            return nullptr;
        }
    } else {
        conf = config_alloc_empty(ctrl, iface->driver_param);
        if (!conf)
            debug_print(MSG_ERROR, "\nNo configuration found.");
    }
    // The rest of the interface arrives with the station core.
    config_free(conf);
    debug_print(MSG_ERROR, "Failed to add interface %s", iface->ifname);
    return nullptr;
}

int station_global_run(sta_global *) {
    eloop_serve();
    return 0;
}

void station_global_deinit(sta_global *g) {
    if (!g)
        return;
    for (size_t i = 0; g->drv_global && i < g->drv_count; i++)
        if (g->drv_global[i] && driver_registry[i]->global_deinit)
            driver_registry[i]->global_deinit(g->drv_global[i]);
    free(g->drv_global);
    random_deinit();
    eloop_teardown();
    free(g);
}
