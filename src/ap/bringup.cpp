// Interface and BSS bring-up, reload and teardown.
#include "ap/ap.h"

#include "ap/config.h"
#include "runtime/runtime.h"

void **driver_global_ctx = nullptr;
size_t driver_global_ctx_count = 0;

namespace {

ap_config *read_config_hook(const char *fname) { return config_read_file(fname); }

void free_bss_array(ap_iface *iface) {
    for (size_t i = 0; iface->bss && i < iface->num_bss; i++)
        free(iface->bss[i]);
    free(iface->bss);
    iface->bss = nullptr;
    iface->num_bss = 0;
}

} // namespace

ap_bss *alloc_bss(ap_iface *iface, ap_config *conf, ap_bss_config *bss_conf) {
    auto *bss = static_cast<ap_bss *>(calloc(1, sizeof(ap_bss)));
    if (!bss)
        return nullptr;
    bss->iface = iface;
    bss->iconf = conf;
    bss->conf = bss_conf;
    bss->driver = conf->driver;
    bss->msg_ctx = bss;
    return bss;
}

ap_iface *corvane_iface_create(ap_interfaces *interfaces, const char *config_fname) {
    auto *iface = static_cast<ap_iface *>(calloc(1, sizeof(ap_iface)));
    if (!iface)
        return nullptr;
    iface->reload_config = reload_config;
    iface->read_config = read_config_hook;
    iface->visit = visit_interfaces;
    // Reloads run after daemonizing has changed to "/".
    iface->config_fname = os_make_absolute_path(config_fname);
    if (!iface->config_fname)
        goto fail;
    iface->conf = iface->read_config(iface->config_fname);
    if (!iface->conf)
        goto fail;
    iface->num_bss = iface->conf->num_bss;
    iface->bss = static_cast<ap_bss **>(calloc(iface->num_bss, sizeof(ap_bss *)));
    if (!iface->bss)
        goto fail;
    for (size_t i = 0; i < iface->num_bss; i++) {
        iface->bss[i] = alloc_bss(iface, iface->conf, &iface->conf->bss[i]);
        if (!iface->bss[i])
            goto fail;
    }
    iface->interfaces = interfaces;
    return iface;
fail:
    interface_deinit_free(iface);
    return nullptr;
}

void corvane_apply_debug_count(ap_iface *iface, int count) {
    if (!iface->num_bss)
        return;
    ap_bss_config *c = iface->bss[0]->conf;
    for (int i = 0; i < count; i++)
        if (c->logger_stdout_level > 0)
            c->logger_stdout_level--;
}

int init_driver(ap_iface *iface) {
    ap_bss *bss = iface->bss[0];
    if (!bss->driver || !bss->driver->ap_init) {
        debug_print(MSG_ERROR, "No corvane driver wrapper available");
        return -1;
    }
    int idx = driver_registry_index(bss->driver);
    if (idx >= 0 && size_t(idx) < driver_global_ctx_count && !driver_global_ctx[idx] &&
        bss->driver->global_init) {
        driver_global_ctx[idx] = bss->driver->global_init();
        if (!driver_global_ctx[idx]) {
            debug_print(MSG_ERROR, "Failed to initialize driver '%s'", bss->driver->name);
            return -1;
        }
    }
    ap_init_params params{};
    params.global_priv = idx >= 0 && size_t(idx) < driver_global_ctx_count ? driver_global_ctx[idx] : nullptr;
    params.bssid = is_zero_ether_addr(bss->conf->bssid) ? nullptr : bss->conf->bssid;
    params.ifname = bss->conf->iface;
    params.ssid = reinterpret_cast<const uint8_t *>(bss->conf->ssid);
    params.ssid_len = bss->conf->ssid_len;
    params.test_socket = bss->conf->test_socket;
    params.use_pae_group_addr = bss->conf->use_pae_group_addr;
    params.num_bridge = iface->num_bss;
    params.bridge = static_cast<char **>(calloc(iface->num_bss, sizeof(char *)));
    if (!params.bridge)
        return -1;
    for (size_t i = 0; i < iface->num_bss; i++)
        if (iface->bss[i]->conf->bridge[0])
            params.bridge[i] = iface->bss[i]->conf->bridge;
    params.own_addr = bss->own_addr;
    bss->drv_priv = bss->driver->ap_init(bss, &params);
    free(params.bridge);
    if (!bss->drv_priv) {
        debug_print(MSG_ERROR, "%s driver initialization failed.", bss->driver->name);
        bss->driver = nullptr;
        return -1;
    }
    driver_capa capa{};
    if (bss->driver->get_capa && bss->driver->get_capa(bss->drv_priv, &capa) == 0)
        iface->drv_flags = unsigned(capa.flags);
    return 0;
}

int setup_interface(ap_iface *iface) {
    for (size_t i = 1; i < iface->num_bss; i++) {
        iface->bss[i]->driver = iface->bss[0]->driver;
        iface->bss[i]->drv_priv = iface->bss[0]->drv_priv;
    }
    if (corvane_setup_interface_complete(iface, 0)) {
        debug_print(MSG_ERROR, "%s: Unable to setup interface.", iface->bss[0]->conf->iface);
        return -1;
    }
    return 0;
}

int corvane_setup_interface_complete(ap_iface *iface, int err) {
    if (err) {
        debug_print(MSG_ERROR, "Interface initialization failed");
        if (iface->interfaces)
            iface->interfaces->setup_failed = true;
        eloop_stop();
        return -1;
    }
    debug_print(MSG_DEBUG, "Completing interface initialization");
    debug_print(MSG_DEBUG, "%s: Setup of interface done.", iface->bss[0]->conf->iface);
    if (iface->setup_complete)
        iface->setup_complete(iface);
    return 0;
}

int reload_config(ap_iface *iface) {
    ap_config *newconf = iface->read_config(iface->config_fname);
    if (!newconf)
        return -1;
    // The running BSSes keep their interfaces; the new file must cover them all.
    if (newconf->num_bss < iface->num_bss) {
        debug_print(MSG_ERROR, "New configuration has %lu BSSes, %lu are running",
                    static_cast<unsigned long>(newconf->num_bss), static_cast<unsigned long>(iface->num_bss));
        config_free(newconf);
        return -1;
    }
    ap_config *old = iface->conf;
    iface->conf = newconf;
    for (size_t i = 0; i < iface->num_bss; i++) {
        iface->bss[i]->iconf = newconf;
        iface->bss[i]->conf = &newconf->bss[i];
        debug_print(MSG_DEBUG, "Reconfigured interface %s", newconf->bss[i].iface);
    }
    config_free(old);
    return 0;
}

void interface_deinit_free(ap_iface *iface) {
    if (!iface)
        return;
    if (iface->num_bss && iface->bss && iface->bss[0] && iface->bss[0]->driver &&
        iface->bss[0]->driver->ap_deinit && iface->bss[0]->drv_priv)
        iface->bss[0]->driver->ap_deinit(iface->bss[0]->drv_priv);
    free_bss_array(iface);
    config_free(iface->conf);
    free(iface->config_fname);
    free(iface);
}

void corvane_state_dump(ap_iface *) {}

void corvane_driver_event(void *, driver_event code, const driver_event_data *) {
    debug_print(MSG_EXCESSIVE, "driver event %d", static_cast<int>(code));
}

const char *ap_msg_ifname(void *ctx) {
    auto *bss = static_cast<ap_bss *>(ctx);
    if (!bss || !bss->iconf || !bss->iconf->num_bss)
        return nullptr;
    return bss->iconf->bss[0].iface;
}

void ap_logger_output(void *ctx, const uint8_t *addr, unsigned module, int level, const char *txt, size_t len) {
    auto *bss = static_cast<ap_bss *>(ctx);
    if (!bss || !bss->conf) {
        logger_output_route(nullptr, addr, module, level, txt, len);
        return;
    }
    const ap_bss_config *c = bss->conf;
    logger_settings s{c->iface, unsigned(c->logger_syslog), c->logger_syslog_level, unsigned(c->logger_stdout),
                      c->logger_stdout_level};
    logger_output_route(&s, addr, module, level, txt, len);
}
