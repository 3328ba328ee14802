// The station's process context and its interfaces: start-up, adding and
// removing interfaces, the run with its signals, reconfiguration and the
// teardown.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "station/hooks.h"
#include "station/keys_link.h"
#include "station/station_internal.h"

namespace {

// Passing a null pointer to a %s conversion is undefined, so optional strings go through this
// before they are logged.
const char *or_na(const char *s) { return s ? s : "N/A"; }

// Installed by station_global_init so that messages can name their interface. A null context gives
// a null name.
const char *msg_ifname(void *ctx) {
    auto *iface = static_cast<sta_iface *>(ctx);
    return iface ? iface->ifname : nullptr;
}

// Tells the listeners of each interface while the control interfaces are still up, then stops the
// loop. The teardown itself is left to station_global_deinit, after eloop_serve has returned.
void terminate_handler(int sig, void *ctx) {
    auto *g = static_cast<sta_global *>(ctx);
    for (sta_iface *i = g->ifaces; i; i = i->next)
        sta_msg(i, MSG_INFO, "CTRL-EVENT-TERMINATING - signal %d received", sig);
    eloop_stop();
}

// Reloads the interfaces one after another. The first failure ends the process: the flag makes
// station_global_run return -1, and the remaining interfaces are not reloaded.
void reconfig_handler(int sig, void *ctx) {
    auto *g = static_cast<sta_global *>(ctx);
    for (sta_iface *i = g->ifaces; i; i = i->next) {
        debug_print(MSG_DEBUG, "Signal %d received - reconfiguring", sig);
        if (reload_configuration(i) < 0) {
            g->reload_failed = true;
            eloop_stop();
            return;
        }
    }
}

// Finds the driver of the first usable name in a comma-separated list and
// sets up its process-wide context on first use. *rest points after the
// name that was taken.
int choose_driver(sta_iface *iface, const char *name, const char **rest) {
    // Clearing *rest first means the override and default paths report no further names to try.
    sta_global *g = iface->global;
    *rest = nullptr;
    // A driver handed in by the caller bypasses the registry. Its process-wide context belongs to
    // this interface alone and is released in iface_teardown, not in station_global_deinit.
    if (iface->driver_override) {
        iface->driver = iface->driver_override;
        if (!iface->own_global_drv_priv && iface->driver->global_init) {
            iface->own_global_drv_priv = iface->driver->global_init();
            if (!iface->own_global_drv_priv) {
                debug_print(MSG_ERROR, "Failed to initialize driver '%s'", iface->driver->name);
                return -1;
            }
        }
        iface->global_drv_priv = iface->own_global_drv_priv;
        return 0;
    }
    if (!driver_registry[0]) {
        debug_print(MSG_ERROR, "No driver interfaces build into tessaly");
        return -1;
    }
    if (!name) {
        // Without a name the first registry entry is the default.
        iface->driver = driver_registry[0];
    } else {
        const char *pos = name;
        iface->driver = nullptr;
        // For "abc,xyz" the first pass looks up 3 characters from "abc" and moves pos to "xyz";
        // the last pass finds no comma and sets pos to null. Unknown names are skipped, so a list
        // may hold drivers this build does not have.
        while (pos && *pos) {
            const char *comma = strchr(pos, ',');
            size_t len = comma ? size_t(comma - pos) : strlen(pos);
            const driver_ops *ops = driver_find(pos, len);
            pos = comma ? comma + 1 : nullptr;
            if (!ops)
                continue;
            iface->driver = ops;
            *rest = pos;
            break;
        }
        if (!iface->driver) {
            debug_print(MSG_ERROR, "Unsupported driver '%s'", name);
            return -1;
        }
    }
    int idx = driver_registry_index(iface->driver);
    // The index selects the slot in drv_global, which has drv_count entries, so one outside that
    // range is refused before it is used.
    if (idx < 0 || size_t(idx) >= g->drv_count)
        return -1;
    // The context is made when the first interface needs the driver and is shared by later ones. A
    // driver without global_init keeps a null slot, which is no error.
    if (!g->drv_global[idx] && iface->driver->global_init) {
        g->drv_global[idx] = iface->driver->global_init();
        if (!g->drv_global[idx]) {
            debug_print(MSG_ERROR, "Failed to initialize driver '%s'", iface->driver->name);
            return -1;
        }
    }
    iface->global_drv_priv = g->drv_global[idx];
    return 0;
}

// Tries the listed drivers until one brings the interface up. With "abc,xyz", a failure of abc
// sets names to "xyz" and the loop starts over. On final failure driver_priv stays null, which is
// how iface_teardown knows there is no driver to shut down.
int init_driver(sta_iface *iface, const char *names) {
    for (;;) {
        const char *rest = nullptr;
        if (choose_driver(iface, names, &rest) < 0)
            return -1;
        const driver_ops *d = iface->driver;
        // The variant with the shared context is preferred when the driver offers both.
        if (d->init_with_global)
            iface->drv_priv = d->init_with_global(iface, iface->ifname, iface->global_drv_priv);
        else if (d->init)
            iface->drv_priv = d->init(iface, iface->ifname);
        else
            iface->drv_priv = nullptr;
        if (iface->drv_priv)
            return 0;
        if (rest && *rest) {
            debug_print(MSG_DEBUG, "Failed to initialize driver interface - try next driver "
                                   "wrapper");
            names = rest;
            continue;
        }
        debug_print(MSG_ERROR, "Failed to initialize driver interface");
        iface->driver = nullptr;
        return -1;
    }
}

// Copies what the driver can do into iface. Where get_capa is absent or fails, the fields keep the
// zeros from calloc. driver_iface_init reads drv_flags, so this has to run first.
void read_capabilities(sta_iface *iface) {
    const driver_ops *d = iface->driver;
    if (d->get_hw_feature_data) {
        uint16_t flags = 0;
        // The table belongs to iface from here on and is freed in iface_teardown. The count is
        // forced to 0 along with a null table so that the two agree.
        iface->modes = d->get_hw_feature_data(iface->drv_priv, &iface->num_modes, &flags);
        if (!iface->modes)
            iface->num_modes = 0;
    }
    driver_capa capa{};
    if (d->get_capa && d->get_capa(iface->drv_priv, &capa) == 0) {
        iface->drv_flags = capa.flags;
        iface->drv_enc = capa.enc;
        iface->drv_key_mgmt = capa.key_mgmt;
        iface->drv_auth = capa.auth;
        iface->max_scan_ssids = capa.max_scan_ssids;
        iface->max_sched_scan_ssids = capa.max_sched_scan_ssids;
        iface->sched_scan_supported = capa.sched_scan_supported;
        iface->max_match_sets = capa.max_match_sets;
        iface->max_remain_on_chan = capa.max_remain_on_chan;
    }
    // Applies both when the driver reported 0 and when it reported nothing.
    if (iface->max_remain_on_chan == 0)
        iface->max_remain_on_chan = 1000;
}

// Creates the key management state and applies the configured limits. The interface name must be
// final by now, since it is passed on here.
int init_key_management(sta_iface *iface) {
    if (keys_init(iface) < 0)
        return -1;
    keys_set_ifnames(iface);
    keys_set_fast_reauth(iface, iface->conf->fast_reauth);
    // Zero means the setting is absent and the built-in value stays. A value that is refused fails
    // the whole interface instead of being dropped quietly. The two settings below work alike.
    if (iface->conf->dot11RSNAConfigPMKLifetime &&
        keys_set_param(iface, keys_param::pmk_lifetime,
                       unsigned(iface->conf->dot11RSNAConfigPMKLifetime)) < 0) {
        debug_print(MSG_ERROR, "Invalid WPA parameter value for dot11RSNAConfigPMKLifetime");
        return -1;
    }
    if (iface->conf->dot11RSNAConfigPMKReauthThreshold &&
        keys_set_param(iface, keys_param::pmk_reauth_threshold,
                       unsigned(iface->conf->dot11RSNAConfigPMKReauthThreshold)) < 0) {
        debug_print(MSG_ERROR,
                    "Invalid WPA parameter value for dot11RSNAConfigPMKReauthThreshold");
        return -1;
    }
    if (iface->conf->dot11RSNAConfigSATimeout &&
        keys_set_param(iface, keys_param::sa_timeout,
                       unsigned(iface->conf->dot11RSNAConfigSATimeout)) < 0) {
        debug_print(MSG_ERROR, "Invalid WPA parameter value for dot11RSNAConfigSATimeout");
        return -1;
    }
    return 0;
}

// Everything an interface holds, in the order that keeps each step's
// references valid. Works on a half-built interface too.
void iface_teardown(sta_iface *iface, bool notify) {
    // Leaving the AP and clearing keys need a working driver, so they come first and are skipped
    // when none was started.
    if (iface->drv_priv) {
        supplicant_deauthenticate(iface, REASON_DEAUTH_LEAVING);
        if (iface->driver->set_countermeasures)
            iface->driver->set_countermeasures(iface->drv_priv, 0);
        clear_keys(iface, nullptr);
    }
    // Closing the sockets ends frame delivery to station_rx_eapol before the state it works on is
    // taken apart.
    l2_packet_deinit(iface->l2);
    iface->l2 = nullptr;
    l2_packet_deinit(iface->l2_br);
    iface->l2_br = nullptr;
    ctrl_iface_deinit(iface);
    // Nothing may point into the configuration once it is gone.
    forget_network_pointers(iface, nullptr);
    if (iface->conf) {
        // Announced while the blocks still exist, because config_free releases them.
        for (network_block *n = iface->conf->networks; n; n = n->next)
            notify_network_removed(iface, n);
        config_free(iface->conf);
        iface->conf = nullptr;
    }
    free(iface->confname);
    iface->confname = nullptr;
    keys_deinit(iface);
    blacklist_clear(iface);
    iface->current_bss = nullptr;
    bss_table_deinit(iface);
    cancel_scan(iface);
    cancel_sched_scan(iface);
    cancel_auth_timeout(iface);
    // The timer holds iface as its context and would otherwise fire on freed memory.
    eloop_cancel_timeouts(stop_countermeasures, iface, nullptr);
    sme_deinit(iface);
    free(iface->next_scan_freqs);
    iface->next_scan_freqs = nullptr;
    wpabuf_release(iface->pending_eapol);
    iface->pending_eapol = nullptr;
    hw_modes_free(iface->modes, iface->num_modes);
    iface->modes = nullptr;
    iface->num_modes = 0;
    ap_link_close(iface);
    // An interface that failed during set-up was never announced, so iface_free passes false.
    if (notify)
        notify_iface_removed(iface);
    // The driver goes down late, so that the steps above can still reach it through drv_priv.
    if (iface->drv_priv && iface->driver->deinit)
        iface->driver->deinit(iface->drv_priv);
    iface->drv_priv = nullptr;
    // Goes through driver_override because init_driver may have set iface->driver to null. The
    // private context exists only when an override was given, and it outlives the interface's own
    // drv_priv.
    if (iface->own_global_drv_priv && iface->driver_override->global_deinit)
        iface->driver_override->global_deinit(iface->own_global_drv_priv);
    iface->own_global_drv_priv = nullptr;
}

// For an interface that is not yet in the global list; remove_interface handles those that are.
void iface_free(sta_iface *iface) {
    iface_teardown(iface, false);
    free(iface);
}

// Builds the interface step by step and returns -1 at the first failure, leaving whatever is
// half-built in iface. The caller then runs iface_free, which copes with that because iface
// started out zeroed.
int add_iface_body(sta_iface *iface, const tessaly_iface_params *p, const char *driver,
                   const char *ctrl) {
    sta_global *g = iface->global;
    if (p->confname) {
        // The path is kept for reload_configuration, which must find the same file even if the
        // working directory has changed by then.
        iface->confname = os_make_absolute_path(p->confname);
        if (!iface->confname) {
            debug_print(MSG_ERROR, "Failed to get absolute path for configuration file '%s'.",
                        p->confname);
            return -1;
        }
        debug_print(MSG_DEBUG, "Configuration file '%s' -> '%s'", p->confname, iface->confname);
        iface->conf = config_read(iface->confname);
        if (!iface->conf) {
            debug_print(MSG_ERROR, "Failed to read or parse configuration '%s'.", iface->confname);
            return -1;
        }
        if (ctrl) {
            // Copied before the old string is freed, so that running out of memory leaves the
            // configuration whole. The copy then belongs to the configuration.
            char *c = strdup(ctrl);
            if (!c)
                return -1;
            free(iface->conf->ctrl_interface);
            iface->conf->ctrl_interface = c;
        }
        if (p->driver_param) {
            char *c = strdup(p->driver_param);
            if (!c)
                return -1;
            free(iface->conf->driver_param);
            iface->conf->driver_param = c;
        }
    } else {
        // Without a file there is no confname, and the interface starts with no networks.
        iface->conf = config_alloc_empty(ctrl, p->driver_param);
    }
    if (!iface->conf) {
        debug_print(MSG_ERROR, "\nNo configuration found.");
        return -1;
    }
    if (!p->ifname) {
        debug_print(MSG_ERROR, "\nInterface name is required.");
        return -1;
    }
    // The comparison includes equality because the terminator needs a place as well: a name may
    // have at most sizeof(ifname) - 1 characters.
    if (strlen(p->ifname) >= sizeof(iface->ifname)) {
        debug_print(MSG_ERROR, "\nToo long interface name '%s'.", p->ifname);
        return -1;
    }
    os_copy_string(iface->ifname, p->ifname, sizeof(iface->ifname));
    if (p->bridge_ifname) {
        if (strlen(p->bridge_ifname) >= sizeof(iface->bridge_ifname)) {
            debug_print(MSG_ERROR, "\nToo long bridge interface name '%s'.", p->bridge_ifname);
            return -1;
        }
        os_copy_string(iface->bridge_ifname, p->bridge_ifname, sizeof(iface->bridge_ifname));
    }
    if (p->ap_ctrl_path && ap_link_open(iface, p->ap_ctrl_path) < 0)
        return -1;

    if (init_driver(iface, driver) < 0)
        return -1;
    // Handed over before the driver is used further, so that the parameters are in force for the
    // steps below.
    if (iface->conf->driver_param && iface->driver->set_param &&
        iface->driver->set_param(iface->drv_priv, iface->conf->driver_param) < 0) {
        debug_print(MSG_ERROR, "Driver interface rejected driver_param '%s'",
                    iface->conf->driver_param);
        return -1;
    }
    // The driver may run under another name than the one asked for. The name is settled here
    // because key management, the l2_packet socket and the control interface set up below all come
    // after it.
    if (iface->driver->get_ifname) {
        const char *name = iface->driver->get_ifname(iface->drv_priv);
        if (name && strcmp(name, iface->ifname) != 0) {
            debug_print(MSG_DEBUG, "Driver interface replaced interface name with '%s'", name);
            if (strlen(name) >= sizeof(iface->ifname))
                return -1;
            os_copy_string(iface->ifname, name, sizeof(iface->ifname));
        }
    }
    if (init_key_management(iface) < 0)
        return -1;
    read_capabilities(iface);
    if (bss_table_init(iface) < 0)
        return -1;
    if (driver_iface_init(iface) < 0)
        return -1;
    // The code is stored as two characters, so a terminated copy is built for the driver. If
    // either one is zero, no country is configured.
    if (iface->conf->country[0] && iface->conf->country[1] && iface->driver->set_country) {
        char alpha2[3] = {iface->conf->country[0], iface->conf->country[1], 0};
        if (iface->driver->set_country(iface->drv_priv, alpha2) < 0) {
            debug_print(MSG_DEBUG, "Failed to set country");
            return -1;
        }
    }
    // Follows driver_iface_init, which fills in own_addr.
    keys_set_own_addr(iface);
    // Opened last, so that commands cannot reach an interface that is still being built.
    if (ctrl_iface_init(iface) < 0) {
        debug_print(MSG_ERROR,
                    "Failed to initialize control interface '%s'.\n"
                    "You may have another tessaly process already running or the file was\n"
                    "left by an unclean termination of tessaly in which case you will need\n"
                    "to manually remove this file before starting tessaly again.\n",
                    or_na(iface->conf->ctrl_interface));
        return -1;
    }
    (void)g;
    return 0;
}

} // namespace

// Opens the frame paths, puts the driver in a known state and starts the first scan. Runs when an
// interface is added and again when a removed one comes back, so callers must have closed the old
// sockets. On failure it returns -1 and leaves what it opened in iface.
int driver_iface_init(sta_iface *iface) {
    const driver_ops *d = iface->driver;
    // A driver that sends EAPOL frames itself needs no socket; the address then comes from the
    // driver. Otherwise a socket for EAPOL frames is opened with station_rx_eapol as its receiver.
    if (d->station_send_eapol || (iface->drv_flags & DRV_FLAG_EAPOL_TX_BY_DRIVER)) {
        const uint8_t *addr = d->get_mac_addr ? d->get_mac_addr(iface->drv_priv) : nullptr;
        if (addr)
            memcpy(iface->own_addr, addr, 6);
    } else {
        const uint8_t *addr = d->get_mac_addr ? d->get_mac_addr(iface->drv_priv) : nullptr;
        iface->l2 = l2_packet_init(iface->ifname, addr, ETH_P_EAPOL_PAE, station_rx_eapol, iface,
                                   0);
        if (!iface->l2)
            return -1;
    }
    // With a socket open, its address is the one that counts and replaces what is in own_addr.
    if (iface->l2 && l2_packet_get_own_addr(iface->l2, iface->own_addr) < 0) {
        debug_print(MSG_ERROR, "Failed to get own L2 address");
        return -1;
    }
    debug_print(MSG_DEBUG, "Own MAC address: " MACSTR, MAC2STR(iface->own_addr));
    // When the interface is part of a bridge, the kernel can deliver its frames on the bridge, so
    // a second socket listens there with the same receiver.
    if (iface->bridge_ifname[0]) {
        debug_print(MSG_DEBUG, "Receiving packets from bridge interface '%s'",
                    iface->bridge_ifname);
        iface->l2_br = l2_packet_init(iface->bridge_ifname, iface->own_addr, ETH_P_EAPOL_PAE,
                                      station_rx_eapol, iface, 0);
        if (!iface->l2_br) {
            debug_print(MSG_ERROR,
                        "Failed to open l2_packet connection for the bridge interface '%s'",
                        iface->bridge_ifname);
            return -1;
        }
    }
    // Keys, countermeasures and PMKIDs left in the driver by an earlier run would not match the
    // fresh state here, so they are removed before the first scan.
    clear_keys(iface, nullptr);
    if (d->set_countermeasures)
        d->set_countermeasures(iface->drv_priv, 0);
    debug_print(MSG_DEBUG, "RSN: flushing PMKID list in the driver");
    if (d->flush_pmkid)
        d->flush_pmkid(iface->drv_priv);
    iface->prev_scan_ssid = scan_wildcard_marker();
    if (enabled_network_count(iface) > 0) {
        sta_global *g = iface->global;
        // Staggers the first scans by one second per interface: the first starts after 0.1 s, the
        // second after 1.1 s, the third after 2.1 s.
        int sec = int(g->interface_count);
        // An ordinary scan is the fallback when a scheduled one cannot be set up.
        if (delayed_sched_scan(iface, sec, 100000) < 0)
            req_scan(iface, sec, 100000);
        g->interface_count++;
    } else {
        // With no enabled network there is nothing to scan for, and the station waits to be
        // configured.
        set_state(iface, wpa_state::INACTIVE);
    }
    return 0;
}

sta_global *station_global_init(const tessaly_params *params) {
    set_msg_ifname_cb(msg_ifname);
    // Set before any interface exists, because a driver may report events as soon as it is
    // started.
    driver_event_handler = station_event_handler;
    auto *g = static_cast<sta_global *>(calloc(1, sizeof(sta_global)));
    if (!g)
        return nullptr;
    g->params = *params;
    // The copy above shares its strings with the caller. pid_file alone is duplicated, since
    // station_global_deinit frees it; the other strings must outlive the context.
    g->params.pid_file = params->pid_file ? strdup(params->pid_file) : nullptr;
    debug_level = params->debug_level;
    debug_show_keys = params->show_keys;
    debug_timestamp = params->timestamp;
    debug_print(MSG_DEBUG, "tessaly v2.0-devel");
    // Cleaned up by hand, because station_global_deinit would also tear down the event loop that
    // did not come up. Later failures can use it.
    if (eloop_setup()) {
        debug_print(MSG_ERROR, "Failed to initialize event loop");
        free(g->params.pid_file);
        free(g);
        return nullptr;
    }
    random_init(params->entropy_file);
    if (global_ctrl_iface_init(g) < 0) {
        station_global_deinit(g);
        return nullptr;
    }
    g->drv_count = driver_registry_count();
    if (!g->drv_count) {
        debug_print(MSG_ERROR, "No drivers enabled");
        station_global_deinit(g);
        return nullptr;
    }
    // One slot per registry entry under the same index, null until choose_driver first needs that
    // driver.
    g->drv_global = static_cast<void **>(calloc(g->drv_count, sizeof(void *)));
    if (!g->drv_global) {
        station_global_deinit(g);
        return nullptr;
    }
    return g;
}

sta_iface *station_add_iface(sta_global *g, const tessaly_iface_params *p) {
    return station_add_iface_ops(g, p, nullptr);
}

// Makes an interface, announces it and puts it in the global list. ops, when not null, replaces
// the choice from the registry. Returns null on failure, with everything built so far released.
sta_iface *station_add_iface_ops(sta_global *g, const tessaly_iface_params *p,
                                 const driver_ops *ops) {
    // Zeroed memory is what lets iface_teardown tell which parts were built.
    auto *iface = static_cast<sta_iface *>(calloc(1, sizeof(sta_iface)));
    if (!iface)
        return nullptr;
    iface->driver_override = ops;
    iface->global = g;
    iface->parent = iface;
    iface->scan_req = 1;
    iface->scan_interval = 1;
    iface->new_connection = 1;
    iface->state = wpa_state::DISCONNECTED;
    const char *driver = p->driver;
    const char *ctrl = p->ctrl_interface;
    // The process-wide overrides win over the parameters of the single interface.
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
                or_na(p->ifname), or_na(p->confname), driver ? driver : "default", or_na(ctrl),
                or_na(p->bridge_ifname));
    if (add_iface_body(iface, p, driver, ctrl) < 0) {
        debug_print(MSG_ERROR, "Failed to add interface %s", or_na(p->ifname));
        iface_free(iface);
        return nullptr;
    }
    notify_iface_added(iface);
    for (network_block *n = iface->conf->networks; n; n = n->next)
        notify_network_added(iface, n);
    // Linked in at the head and only after success, so walks over the list do not meet a
    // half-built interface. The newest interface comes first.
    iface->next = g->ifaces;
    g->ifaces = iface;
    debug_print(MSG_DEBUG, "Added interface %s", iface->ifname);
    return iface;
}

// Returns -1 and frees nothing when the interface is not in the list.
int remove_interface(sta_global *g, sta_iface *iface) {
    // link points at the pointer that leads to the current entry, so removing the head needs no
    // special case.
    sta_iface **link = &g->ifaces;
    while (*link && *link != iface)
        link = &(*link)->next;
    if (!*link)
        return -1;
    *link = iface->next;
    debug_print(MSG_DEBUG, "Removing interface %s", iface->ifname);
    // Runs after the unlinking, so that code walking the list during the teardown no longer finds
    // this interface.
    iface_teardown(iface, true);
    free(iface);
    return 0;
}

sta_iface *get_iface(sta_global *g, const char *ifname) {
    for (sta_iface *i = g->ifaces; i; i = i->next)
        if (strcmp(i->ifname, ifname) == 0)
            return i;
    return nullptr;
}

// Returns 0 after a normal stop, 1 when the event loop failed, and -1 when going to the background
// or a reload failed.
int station_global_run(sta_global *g) {
    if (g->params.daemonize) {
        debug_print(MSG_DEBUG, "Daemonize..");
        if (os_background(g->params.pid_file))
            return -1;
    }
    // Holds up the start until each control interface has its monitor, so that early events are
    // not missed.
    if (g->params.wait_for_monitor)
        for (sta_iface *i = g->ifaces; i; i = i->next)
            ctrl_iface_wait(i);
    eloop_add_terminate_signals(terminate_handler, g);
    eloop_add_reconfig_signal(reconfig_handler, g);
    if (eloop_serve() < 0)
        return 1;
    return g->reload_failed ? -1 : 0;
}

// Undoes station_global_init and also serves its failure paths, so it accepts a context without
// drv_global. The pid file is removed and its name freed here.
void station_global_deinit(sta_global *g) {
    if (!g)
        return;
    // remove_interface unlinks the head, so the loop ends. Interfaces go before the driver
    // contexts below, as their drivers may still use them.
    while (g->ifaces)
        remove_interface(g, g->ifaces);
    global_ctrl_iface_deinit(g);
    for (size_t i = 0; g->drv_global && i < g->drv_count; i++)
        if (g->drv_global[i] && driver_registry[i]->global_deinit)
            driver_registry[i]->global_deinit(g->drv_global[i]);
    free(g->drv_global);
    random_deinit();
    // Comes after the interfaces are gone, since their teardown still cancels timers in the loop.
    eloop_teardown();
    if (g->params.pid_file) {
        os_remove_pid_file(g->params.pid_file);
        free(g->params.pid_file);
    }
    free(g);
}

// Replaces the configuration of a running interface. The new file is parsed before anything is
// touched, so a parse error returns -1 with the old configuration in force. After that the link is
// dropped, pointers into the old blocks are cleared, and the new blocks take over.
int reload_configuration(sta_iface *iface) {
    if (!iface->confname)
        return -1;
    sta_config *conf = config_read(iface->confname);
    if (!conf) {
        sta_msg(iface, MSG_ERROR, "Failed to parse the configuration file '%s' - exiting",
                iface->confname);
        return -1;
    }
    // Marks every parameter as changed, so that apply_config_changes acts on the new file in full.
    conf->changed_parameters = ~0u;
    const char *old_ctrl = iface->conf->ctrl_interface, *new_ctrl = conf->ctrl_interface;
    // True when one path is set and the other is not, or when both are set and differ. If both are
    // null, the second part is not evaluated and strcmp is not reached.
    bool reconf_ctrl = (!old_ctrl) != (!new_ctrl) || (old_ctrl && strcmp(old_ctrl, new_ctrl) != 0);
    // Closed while the old configuration still exists, and reopened below once the new one is in
    // place.
    if (reconf_ctrl)
        ctrl_iface_deinit(iface);
    if (iface->current_network)
        supplicant_deauthenticate(iface, REASON_DEAUTH_LEAVING);
    keys_set_config(iface, nullptr);
    keys_set_fast_reauth(iface, conf->fast_reauth);
    // The old blocks are about to be freed: nothing may keep pointing at them.
    forget_network_pointers(iface, nullptr);
    // Kept aside because the old configuration is freed on the next line.
    int old_ap_scan = iface->conf->ap_scan;
    config_free(iface->conf);
    iface->conf = conf;
    if (old_ap_scan != conf->ap_scan)
        notify_ap_scan_changed(iface);
    if (reconf_ctrl)
        ctrl_iface_init(iface);
    apply_config_changes(iface);
    clear_status(iface);
    // Without an enabled network no scan is requested and the interface stays disconnected.
    if (enabled_network_count(iface) > 0) {
        iface->reassociate = 1;
        req_scan(iface, 0, 0);
    }
    debug_print(MSG_DEBUG, "Reconfiguration completed");
    return 0;
}

// Passes changed settings to the driver and then clears the mask, so a second call without new
// changes does nothing. A country the driver refuses is logged but does not stop the reload,
// unlike in add_iface_body.
void apply_config_changes(sta_iface *iface) {
    sta_config *c = iface->conf;
    if ((c->changed_parameters & CFG_CHANGED_COUNTRY) && c->country[0] && c->country[1] &&
        iface->driver->set_country) {
        char alpha2[3] = {c->country[0], c->country[1], 0};
        if (iface->driver->set_country(iface->drv_priv, alpha2) < 0)
            debug_print(MSG_ERROR, "Failed to set country code '%s'", alpha2);
    }
    c->changed_parameters = 0;
}

// Accepts 0, 1 and 2 and leaves the setting untouched otherwise. Setting the present value again
// succeeds without a notification.
int set_ap_scan(sta_iface *iface, int ap_scan) {
    if (ap_scan < 0 || ap_scan > 2)
        return -1;
    int old = iface->conf->ap_scan;
    iface->conf->ap_scan = ap_scan;
    if (old != ap_scan)
        notify_ap_scan_changed(iface);
    return 0;
}
