// Interface and BSS bring-up, reload and teardown.
#include "ap/ap.h"

#include "ap/ap_glue.h"
#include "ap/config.h"
#include "ap/ctrl_iface.h"
#include "ap/vlan.h"
#include "ap_eap/ap_eap.h"
#include "ap_mgmt/ap_mgmt.h"
#include "runtime/runtime.h"

// Takes an access-point interface from configuration file to running radio and back down.
// corvane_iface_create reads the configuration and allocates the BSSes, init_driver opens the
// driver through BSS 0, and setup_interface hands that driver to the other BSSes, checks the
// addresses and picks the channel. corvane_setup_interface_complete then tunes the radio and
// brings up the BSSes in order, at once or later from a callback. reload_config puts a newly read
// configuration under the running BSSes, and interface_deinit_free takes down a full or half-built
// interface. BSSes only borrow the configuration they point into.
void **driver_global_ctx = nullptr;
// init_driver checks a registry index against this count before it touches a slot; with a count of
// 0 drivers run without a global context.
size_t driver_global_ctx_count = 0;

namespace {

ap_config *read_config_hook(ap_iface *, const char *fname) { return config_read_file(fname); }

// Leaves the configuration alone, since the BSSes only point into it. The null test covers an
// interface whose array was never allocated.
void free_bss_array(ap_iface *iface) {
    for (size_t i = 0; iface->bss && i < iface->num_bss; i++)
        delete iface->bss[i];
    delete[] iface->bss;
    iface->bss = nullptr;
    iface->num_bss = 0;
}

// BSSIDs of a radio must form one aligned block that starts at its address.
int validate_bssid_mask(ap_iface *iface) {
    const uint8_t *base = iface->bss[0]->own_addr;
    // Counts the address bits needed to number the BSSes: 4 BSSes give n = 3 and 2 bits, 5 give n
    // = 4 and 3 bits, a single one gives 0.
    unsigned bits = 0;
    for (size_t n = iface->num_bss - 1; n; n >>= 1)
        bits++;
    // Serves twice: first it gathers the bits in which configured BSSIDs differ from the base,
    // then, if addresses are to be assigned, it is overwritten with the real mask.
    uint8_t mask[6] = {};
    int auto_addr = 0;
    for (size_t j = 0; j < iface->num_bss; j++) {
        const uint8_t *bssid = iface->conf->bss[j].bssid;
        if (!is_zero_ether_addr(bssid)) {
            for (int i = 0; i < 6; i++)
                mask[i] |= base[i] ^ bssid[i];
        } else if (j > 0) {
            // BSS 0 is not counted, because without a configured BSSID it simply uses the radio's
            // address.
            auto_addr++;
        }
    }
    if (auto_addr) {
        int i = 0;
        while (i < 6 && !mask[i])
            i++;
        if (i < 6) {
            unsigned len = 0;
            for (unsigned v = mask[i]; v; v >>= 1)
                len++;
            // Widens the block to reach the highest differing bit. A difference of 0x05 in the
            // last octet (i = 5, len = 3) needs 3 bits; 0x01 in the octet before it (i = 4, len =
            // 1) needs 9.
            unsigned mask_bits = 40 - 8 * unsigned(i) + len;
            if (mask_bits > bits)
                bits = mask_bits;
        }
        // Any difference in the first octet gives at least 41 and is refused here. The limit also
        // keeps the index 5 - j below from going negative.
        if (bits > 40) {
            debug_print(MSG_ERROR, "Too many bits in the BSSID mask (%u)", bits);
            return -1;
        }
        memset(mask, 0xff, 6);
        // Clears whole octets from the end, then shifts the next one: 9 bits give j = 1, so the
        // last octet becomes 0 and the one before it 0xfe.
        unsigned j = bits / 8;
        for (unsigned k = 5; k > 5 - j; k--)
            mask[k] = 0;
        mask[5 - j] = uint8_t(mask[5 - j] << (bits % 8));
    }
    debug_print(MSG_DEBUG, "BSS count %lu, BSSID mask " MACSTR " (%d bits)",
                static_cast<unsigned long>(iface->num_bss), MAC2STR(mask), int(bits));
    // With every address configured there is nothing to assign, so the base need not be aligned.
    if (!auto_addr)
        return 0;
    // With 3 bits the last mask octet is 0xf8: a base ending in 0x08 passes, one ending in 0x0a
    // fails because the AND yields 0x08.
    for (int i = 0; i < 6; i++) {
        if ((base[i] & mask[i]) != base[i]) {
            debug_print(MSG_ERROR, "Invalid BSSID mask " MACSTR " for start address " MACSTR ".", MAC2STR(mask),
                        MAC2STR(base));
            debug_print(MSG_ERROR, "Start address must be the first address in the block (i.e., addr AND mask == addr).");
            return -1;
        }
    }
    return 0;
}

// Looks through all configured BSSIDs, so an automatic address also avoids those of BSSes that
// come later in the file.
bool mac_in_conf(const ap_config *conf, const uint8_t *a) {
    for (size_t i = 0; i < conf->num_bss; i++)
        if (memcmp(conf->bss[i].bssid, a, 6) == 0)
            return true;
    return false;
}

// Adds one with carry from the last octet: 00:ff at the end becomes 01:00. An octet that wraps to
// zero passes the carry on.
void inc_addr(uint8_t *a) {
    for (int i = 5; i >= 0; i--)
        if (++a[i])
            break;
}

// The flag and the stopped event loop report the failure even when setup is completed from a
// callback, long after setup_interface returned 0.
int fail_setup(ap_iface *iface) {
    debug_print(MSG_ERROR, "Interface initialization failed");
    if (iface->interfaces)
        iface->interfaces->setup_failed = true;
    eloop_stop();
    return -1;
}

// Brings up one BSS; a failure returns -1 with the earlier steps left in place for
// interface_deinit_free. prev_addr carries the last address taken without a configured BSSID from
// one call to the next, so the BSSes must come in index order.
int setup_bss(ap_bss *bss, size_t index, uint8_t *prev_addr) {
    ap_iface *iface = bss->iface;
    ap_bss_config *conf = bss->conf;
    if (index > 0) {
        memcpy(bss->own_addr, prev_addr, 6);
        if (is_zero_ether_addr(conf->bssid)) {
            // With the radio at :00 and :01 configured for another BSS, the first automatic
            // address is :02.
            do {
                inc_addr(bss->own_addr);
            } while (mac_in_conf(iface->conf, bss->own_addr));
        } else {
            memcpy(bss->own_addr, conf->bssid, 6);
            if (memcmp(conf->bssid, iface->bss[0]->own_addr, 6) == 0) {
                debug_print(MSG_ERROR, "BSS '%s' may not have BSSID set to the MAC address of the radio",
                            conf->iface);
                return -1;
            }
        }
        // Teardown removes the interface only if this flag is set, so a failed add takes it back.
        // The driver also receives the address of drv_priv, which until now holds the context
        // borrowed from BSS 0.
        bss->interface_added = true;
        char force_ifname[IFNAME_SIZE];
        uint8_t if_addr[6];
        if (ap_drv_if_add(iface->bss[0], driver_if_type::ap_bss, conf->iface, bss->own_addr, bss, &bss->drv_priv,
                          force_ifname, if_addr, conf->bridge[0] ? conf->bridge : nullptr)) {
            debug_print(MSG_ERROR, "Failed to add BSS (BSSID=" MACSTR ")", MAC2STR(bss->own_addr));
            bss->interface_added = false;
            return -1;
        }
    }
    // A negative value means the file did not decide, and WMM then follows 802.11n.
    if (conf->wmm_enabled < 0)
        conf->wmm_enabled = iface->conf->ieee80211n;

    // Old stations, privacy and keys go first, because setup_encryption installs the WEP keys and
    // turns privacy on again where they are used.
    flush_old_stations(bss);
    ap_drv_set_privacy(bss, 0);
    clear_wep_keys(bss);
    if (setup_encryption(conf->iface, bss))
        return -1;

    uint8_t ssid[33] = {};
    int ssid_len = ap_drv_get_ssid(bss, ssid, sizeof(ssid));
    if (ssid_len < 0) {
        debug_print(MSG_ERROR, "Could not read SSID from system");
        return -1;
    }
    // The driver is given the SSID only if its own differs. Without a configured SSID the driver's
    // is adopted into the configuration instead, cut to AP_SSID_MAX.
    bool set_ssid = true;
    if (conf->ssid_set) {
        set_ssid = size_t(ssid_len) != conf->ssid_len || memcmp(ssid, conf->ssid, conf->ssid_len) != 0;
    } else {
        set_ssid = false;
        size_t n = std::min<size_t>(size_t(ssid_len), AP_SSID_MAX);
        memcpy(conf->ssid, ssid, n);
        conf->ssid[n] = '\0';
        conf->ssid_len = n;
    }
    debug_print(MSG_ERROR, "Using interface %s with hwaddr " MACSTR " and ssid '%s'", conf->iface,
                MAC2STR(bss->own_addr), ssid_printable(reinterpret_cast<const uint8_t *>(conf->ssid), conf->ssid_len));

    // Has to follow the SSID step: a PSK made from a passphrase depends on the SSID, which may
    // just have been read from the driver.
    if (setup_wpa_psk(conf)) {
        debug_print(MSG_ERROR, "WPA-PSK setup failed.");
        return -1;
    }
    if (set_ssid &&
        ap_drv_set_ssid(bss, reinterpret_cast<const uint8_t *>(conf->ssid), int(conf->ssid_len))) {
        debug_print(MSG_ERROR, "Could not set SSID for kernel driver");
        return -1;
    }
    if (glue_sta_table_init(bss))
        return -1;
    if (ieee8021x_init(bss)) {
        debug_print(MSG_ERROR, "IEEE 802.1X initialization failed.");
        return -1;
    }
    if (conf->wpa && setup_wpa(bss))
        return -1;
    if (iface->ctrl_iface_init && iface->ctrl_iface_init(bss)) {
        debug_print(MSG_ERROR, "Failed to setup control interface");
        return -1;
    }
    if (vlan_init(bss)) {
        debug_print(MSG_ERROR, "VLAN initialization failed.");
        return -1;
    }
    if (glue_update_beacon(bss))
        return -1;
    if (bss->wpa_auth && glue_wpa_init_keys(bss) < 0)
        return -1;
    ap_drv_set_operstate(bss, 1);
    // A configured BSSID does not move the counter, so automatic addresses carry on from the
    // previous automatic one.
    if (is_zero_ether_addr(conf->bssid))
        memcpy(prev_addr, bss->own_addr, 6);
    return 0;
}

} // namespace

// Stops at the first nonzero result and returns it; 0 means that every interface was visited.
// Empty slots are skipped.
int visit_interfaces(ap_interfaces *interfaces, int (*fn)(ap_iface *iface, void *ctx), void *ctx) {
    for (unsigned i = 0; i < interfaces->count; i++) {
        if (!interfaces->iface[i])
            continue;
        int ret = fn(interfaces->iface[i], ctx);
        if (ret)
            return ret;
    }
    return 0;
}

// The BSS borrows the interface and both configurations. Its driver context stays null until
// init_driver or setup_interface fills it in, which flush_old_stations relies on.
ap_bss *alloc_bss(ap_iface *iface, ap_config *conf, ap_bss_config *bss_conf) {
    auto *bss = new (std::nothrow) ap_bss{};
    if (!bss)
        return nullptr;
    bss->iface = iface;
    bss->iconf = conf;
    bss->conf = bss_conf;
    bss->driver = conf->driver;
    bss->msg_ctx = bss;
    bss->new_assoc_sta = corvane_new_assoc_sta;
    return bss;
}

// Returns a complete interface or null. The hooks are set before the first step that can jump to
// fail, since the teardown there calls ctrl_iface_deinit through them.
ap_iface *corvane_iface_create(ap_interfaces *interfaces, const char *config_fname) {
    auto *iface = new (std::nothrow) ap_iface{};
    if (!iface)
        return nullptr;
    iface->reload_config = reload_config;
    iface->read_config = read_config_hook;
    iface->visit = visit_interfaces;
    iface->ctrl_iface_init = corvane_ctrl_iface_init;
    iface->ctrl_iface_deinit = corvane_ctrl_iface_deinit;
    iface->complete_setup = corvane_setup_interface_complete;
    iface->interfaces = interfaces;
    // Reloads run after daemonizing has changed to "/".
    iface->config_fname = os_make_absolute_path(config_fname);
    if (!iface->config_fname)
        goto fail;
    iface->conf = iface->read_config(iface, iface->config_fname);
    if (!iface->conf)
        goto fail;
    // The trailing parentheses zero the array, so unfilled entries are null.
    iface->bss = new (std::nothrow) ap_bss *[iface->conf->num_bss]();
    if (!iface->bss)
        goto fail;
    for (size_t i = 0; i < iface->conf->num_bss; i++) {
        iface->bss[i] = alloc_bss(iface, iface->conf, &iface->conf->bss[i]);
        if (!iface->bss[i])
            goto fail;
        // Counts only BSSes that exist, so that teardown after a failed allocation stops at the
        // last good one.
        iface->num_bss++;
    }
    return iface;
fail:
    interface_deinit_free(iface);
    return nullptr;
}

// Stops at zero: level 2 lowered three times ends at 0. The change lives in the configuration
// object, which reload_config replaces.
void corvane_apply_debug_count(ap_iface *iface, int count) {
    if (!iface->num_bss)
        return;
    ap_bss_config *c = iface->bss[0]->conf;
    for (int i = 0; i < count; i++)
        if (c->logger_stdout_level > 0)
            c->logger_stdout_level--;
}

// Must succeed before setup_interface, which copies the driver and context of BSS 0. On failure it
// returns -1 and leaves the cleanup to the caller.
int init_driver(ap_iface *iface) {
    ap_bss *bss = iface->bss[0];
    if (!bss->driver || !bss->driver->ap_init) {
        debug_print(MSG_ERROR, "No corvane driver wrapper available");
        return -1;
    }
    int idx = driver_registry_index(bss->driver);
    // False for a driver outside the registry or a slot array that is too short; the driver then
    // gets a null global context.
    bool slot = idx >= 0 && size_t(idx) < driver_global_ctx_count;
    // The global context is made by the first interface that needs it and shared by later ones
    // with the same driver.
    if (slot && !driver_global_ctx[idx] && bss->driver->global_init) {
        driver_global_ctx[idx] = bss->driver->global_init();
        if (!driver_global_ctx[idx]) {
            debug_print(MSG_ERROR, "Failed to initialize driver '%s'", bss->driver->name);
            return -1;
        }
    }
    ap_init_params params{};
    params.global_priv = slot ? driver_global_ctx[idx] : nullptr;
    params.bssid = is_zero_ether_addr(bss->conf->bssid) ? nullptr : bss->conf->bssid;
    params.ifname = bss->conf->iface;
    params.ssid = reinterpret_cast<const uint8_t *>(bss->conf->ssid);
    params.ssid_len = bss->conf->ssid_len;
    params.test_socket = bss->conf->test_socket;
    params.use_pae_group_addr = bss->conf->use_pae_group_addr;
    params.num_bridge = iface->num_bss;
    // One entry per BSS, null where no bridge is configured. The array is freed on return, while
    // the names belong to the configuration.
    malloc_ptr<char *> bridges(static_cast<char **>(calloc(iface->num_bss, sizeof(char *))));
    if (!bridges)
        return -1;
    for (size_t i = 0; i < iface->num_bss; i++)
        if (iface->bss[i]->conf->bridge[0])
            bridges.get()[i] = iface->bss[i]->conf->bridge;
    params.bridge = bridges.get();
    // Points at the address of BSS 0, which validate_bssid_mask and setup_bss take as the base;
    // setup_bss does not set it for index 0.
    params.own_addr = bss->own_addr;
    params.driver_param = iface->conf->driver_param;
    bss->drv_priv = bss->driver->ap_init(bss, &params);
    if (!bss->drv_priv) {
        debug_print(MSG_ERROR, "%s driver initialization failed.", bss->driver->name);
        // Without a driver, deinit_wpa skips its 802.1X call and interface_deinit_free skips
        // ap_deinit.
        bss->driver = nullptr;
        return -1;
    }
    // A driver that cannot report capabilities is still accepted; drv_flags then keeps its value.
    driver_capa capa{};
    if (bss->driver->get_capa && bss->driver->get_capa(bss->drv_priv, &capa) == 0)
        iface->drv_flags = unsigned(capa.flags);
    return 0;
}

// A return of 0 means either that setup is done or that it will be finished from a callback; only
// -1 is a failure.
int setup_interface(ap_iface *iface) {
    ap_bss *first = iface->bss[0];
    // The other BSSes borrow the context of BSS 0, which is why teardown calls ap_deinit only
    // once.
    for (size_t i = 1; i < iface->num_bss; i++) {
        iface->bss[i]->driver = first->driver;
        iface->bss[i]->drv_priv = first->drv_priv;
    }
    if (validate_bssid_mask(iface)) {
        debug_print(MSG_ERROR, "%s: Unable to setup interface.", first->conf->iface);
        return -1;
    }
    const char *cc = iface->conf->country_code;
    if (cc[0] && cc[1]) {
        // A two-letter code is padded with a space, so "DE" is passed as "DE ". A code shorter
        // than two characters skips the call.
        char country[4] = {cc[0], cc[1], cc[2] ? cc[2] : ' ', 0};
        if (ap_drv_set_country(first, country) < 0) {
            debug_print(MSG_ERROR, "Failed to set country code");
            debug_print(MSG_ERROR, "%s: Unable to setup interface.", first->conf->iface);
            return -1;
        }
    }
    // A failure to read hardware features is no error: mode and channel selection are skipped and
    // setup goes on.
    if (corvane_get_hw_features(iface) == 0) {
        int ret = corvane_select_hw_mode(iface);
        if (ret < 0) {
            debug_print(MSG_ERROR, "Could not select hw_mode and channel. (%d)", ret);
            debug_print(MSG_ERROR, "%s: Unable to setup interface.", first->conf->iface);
            return -1;
        }
        ret = corvane_check_ht40(iface);
        if (ret < 0) {
            debug_print(MSG_ERROR, "%s: Unable to setup interface.", first->conf->iface);
            return -1;
        }
        // The HT40 check has work still running, so completing now would set the channel too
        // early.
        if (ret == 1) {
            debug_print(MSG_DEBUG, "Interface initialization will be completed in a callback");
            return 0;
        }
    }
    if (corvane_setup_interface_complete(iface, 0)) {
        debug_print(MSG_ERROR, "%s: Unable to setup interface.", first->conf->iface);
        return -1;
    }
    return 0;
}

// Every failure leaves through fail_setup; a nonzero err does so before anything is sent to the
// driver.
int corvane_setup_interface_complete(ap_iface *iface, int err) {
    if (err)
        return fail_setup(iface);
    ap_bss *first = iface->bss[0];
    ap_config *conf = iface->conf;
    debug_print(MSG_DEBUG, "Completing interface initialization");
    // Without a hardware mode (the wired back-end) there is no channel to look up.
    if (conf->channel && corvane_hw_mode_selected(iface)) {
        iface->freq = hw_get_freq(iface, conf->channel);
        debug_print(MSG_DEBUG, "Mode: %s  Channel: %d  Frequency: %d MHz", hw_mode_text(int(conf->hw_mode)), conf->channel,
                    iface->freq);
        if (ap_drv_set_freq(first, int(conf->hw_mode), iface->freq, conf->channel, conf->ieee80211n,
                            conf->secondary_channel)) {
            debug_print(MSG_ERROR, "Could not set channel for kernel driver");
            return fail_setup(iface);
        }
    }
    if (corvane_hw_mode_selected(iface) && corvane_prepare_rates(iface)) {
        debug_print(MSG_ERROR, "Failed to prepare rates table.");
        corvane_logger(first, nullptr, LOGGER_MODULE_IEEE80211, LOGGER_WARNING, "Failed to prepare rates table.");
        return fail_setup(iface);
    }
    // Here and for fragmentation, a negative threshold leaves the driver's setting as it is.
    if (conf->rts_threshold >= 0 && ap_drv_set_rts(first, conf->rts_threshold)) {
        debug_print(MSG_ERROR, "Could not set RTS threshold for kernel driver");
        return fail_setup(iface);
    }
    if (conf->fragm_threshold >= 0 && ap_drv_set_frag(first, conf->fragm_threshold)) {
        debug_print(MSG_ERROR, "Could not set fragmentation threshold for kernel driver");
        return fail_setup(iface);
    }
    // Seeds the automatic addresses with the radio's own.
    uint8_t prev_addr[6];
    memcpy(prev_addr, first->own_addr, 6);
    for (size_t i = 0; i < iface->num_bss; i++)
        if (setup_bss(iface->bss[i], i, prev_addr))
            return fail_setup(iface);
    // Queue parameters are set once through BSS 0, and a driver that refuses them does not stop
    // the setup.
    for (int q = 0; q < AP_NUM_TX_QUEUES; q++) {
        const tx_queue_params &p = conf->tx_queue[q];
        if (ap_drv_set_tx_queue_params(first, q, p.aifs, p.cwmin, p.cwmax, p.burst))
            debug_print(MSG_DEBUG, "Failed to set TX queue parameters for queue %d.", q);
    }
    ap_list_init(iface);
    if (ap_drv_commit(first) < 0) {
        debug_print(MSG_ERROR, "%s: Failed to commit driver configuration", "corvane_setup_interface_complete");
        return fail_setup(iface);
    }
    if (first->setup_complete_cb)
        first->setup_complete_cb(first->setup_complete_ctx);
    debug_print(MSG_DEBUG, "%s: Setup of interface done.", first->conf->iface);
    if (iface->setup_complete)
        iface->setup_complete(iface);
    return 0;
}

// Does nothing without a driver context, which lets teardown call it on an interface that never
// got one. The station table is emptied last, after the driver has been told to drop its stations.
void flush_old_stations(ap_bss *bss) {
    if (!bss->drv_priv)
        return;
    debug_print(MSG_DEBUG, "Flushing old station entries");
    if (ap_drv_flush(bss))
        debug_print(MSG_WARNING, "Could not connect to kernel driver.");
    debug_print(MSG_DEBUG, "Deauthenticate all stations");
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ap_drv_sta_deauth(bss, bcast, 2);
    glue_sta_free_all(bss);
}

// Setting algorithm none with an empty key removes it. Indices 4 and 5 hold management frame keys
// and are cleared only if the BSS's present configuration uses them, so reload_config calls this
// before it swaps configurations.
void clear_wep_keys(ap_bss *bss) {
    for (int i = 0; i < 4; i++)
        if (ap_drv_set_key(bss, bss->conf->iface, wpa_alg::none, nullptr, i, 0, {}, {}))
            debug_print(MSG_DEBUG, "Failed to clear default encryption keys (ifname=%s keyidx=%d)", bss->conf->iface,
                        i);
    if (bss->conf->ieee80211w) {
        for (int i = 4; i <= 5; i++)
            if (ap_drv_set_key(bss, bss->conf->iface, wpa_alg::none, nullptr, i, 0, {}, {}))
                debug_print(MSG_DEBUG, "Failed to clear default mgmt encryption keys (ifname=%s keyidx=%d)",
                            bss->conf->iface, i);
    }
}

// With 802.1X and a broadcast key length, only the default key is installed and a failure is just
// logged. Otherwise every static key present is installed, and one that fails ends the setup with
// -1.
int setup_encryption(const char *ifname, ap_bss *bss) {
    ap_bss_config *conf = bss->conf;
    if (conf->ieee8021x && conf->wep_key_len_broadcast) {
        int k = conf->wep.default_key;
        if (conf->wep.key[k] &&
            ap_drv_set_key(bss, ifname, wpa_alg::wep, nullptr, k, 1, {}, {conf->wep.key[k], conf->wep.len[k]}))
            debug_print(MSG_WARNING, "Could not set WEP encryption.");
        ap_drv_set_privacy(bss, 1);
        return 0;
    }
    ap_drv_set_authmode(bss, unsigned(conf->auth_algs));
    for (int i = 0; i < 4; i++) {
        if (!conf->wep.key[i])
            continue;
        // With keys 0 and 2 and default 2, only key 2 is marked for sending and turns privacy on.
        int set_tx = i == conf->wep.default_key;
        if (ap_drv_set_key(bss, ifname, wpa_alg::wep, nullptr, i, set_tx, {}, {conf->wep.key[i], conf->wep.len[i]})) {
            debug_print(MSG_WARNING, "Could not set WEP encryption.");
            return -1;
        }
        if (set_tx)
            ap_drv_set_privacy(bss, 1);
    }
    return 0;
}

// Leaves an authenticator behind when a later step fails; deinit_wpa removes it.
int setup_wpa(ap_bss *bss) {
    if (glue_wpa_create(bss) || !bss->wpa_auth) {
        debug_print(MSG_ERROR, "WPA initialization failed.");
        return -1;
    }
    if (ap_drv_set_privacy(bss, 1)) {
        debug_print(MSG_ERROR, "Could not set PrivacyInvoked for interface %s", bss->conf->iface);
        return -1;
    }
    if (ap_drv_set_generic_elem(bss, glue_wpa_ie(bss))) {
        debug_print(MSG_ERROR, "Failed to configure WPA IE for the kernel driver.");
        return -1;
    }
    // The preauth test keeps an instance that is already open from being set up a second time.
    if (bss->conf->rsn_preauth && !bss->preauth && preauth_iface_init(bss, preauth_real_peers())) {
        debug_print(MSG_ERROR, "Initialization of RSN pre-authentication failed.");
        return -1;
    }
    return 0;
}

// Also runs for a BSS without an authenticator, and only logs driver errors so that the rest of
// the teardown goes on. It reads bss->conf, so the configuration must still exist.
void deinit_wpa(ap_bss *bss) {
    preauth_iface_deinit(bss);
    if (bss->wpa_auth) {
        glue_wpa_destroy(bss);
        if (ap_drv_set_privacy(bss, 0))
            debug_print(MSG_DEBUG, "Could not disable PrivacyInvoked for interface %s", bss->conf->iface);
        if (ap_drv_set_generic_elem(bss, {}))
            debug_print(MSG_DEBUG, "Could not remove generic information element from interface %s",
                        bss->conf->iface);
    }
    if (bss->driver && (bss->conf->ieee8021x || bss->conf->wpa))
        ap_drv_set_ieee8021x(bss, bss->conf->iface, 0);
    ieee8021x_deinit(bss);
}

// Returns -1 only while nothing has been changed. Past the BSS count check, errors are logged at
// most and the new configuration stays. BSSes that the new file adds at its end are not started.
int reload_config(ap_iface *iface) {
    ap_config *newconf = iface->read_config(iface, iface->config_fname);
    if (!newconf)
        return -1;
    // The running BSSes keep their interfaces; the new file must cover them all.
    if (newconf->num_bss < iface->num_bss) {
        debug_print(MSG_ERROR, "New configuration has %lu BSSes, %lu are running",
                    static_cast<unsigned long>(newconf->num_bss), static_cast<unsigned long>(iface->num_bss));
        config_free(newconf);
        return -1;
    }
    // Done while the BSSes still point at the old configuration, whose interface names and key
    // settings clear_wep_keys needs.
    for (size_t i = 0; i < iface->num_bss; i++) {
        flush_old_stations(iface->bss[i]);
        clear_wep_keys(iface->bss[i]);
    }
    ap_config *old = iface->conf;
    const int old_freq = iface->freq;
    iface->conf = newconf;
    if (corvane_hw_mode_selected(iface)) {
        // Without a channel in the new file the present frequency is kept, and the radio is not
        // retuned.
        if (newconf->channel)
            iface->freq = hw_get_freq(iface, newconf->channel);
        corvane_prepare_rates(iface);
    }
    // A new channel (a RELOAD from a station uplink that moved) is more than
    // the beacon's DS Parameter Set: beaconing stops, the radio is tuned,
    // and the beacons rebuilt below start again on the new channel.
    if (iface->freq > 0 && iface->freq != old_freq) {
        ap_bss *first = iface->bss[0];
        debug_print(MSG_DEBUG, "Mode: %s  Channel: %d  Frequency: %d MHz", hw_mode_text(int(newconf->hw_mode)),
                    newconf->channel, iface->freq);
        if (first->driver && first->driver->stop_ap)
            first->driver->stop_ap(first->drv_priv);
        if (ap_drv_set_freq(first, int(newconf->hw_mode), iface->freq, newconf->channel, newconf->ieee80211n,
                            newconf->secondary_channel))
            debug_print(MSG_ERROR, "Could not set channel for kernel driver");
    }
    for (size_t i = 0; i < iface->num_bss; i++) {
        ap_bss *bss = iface->bss[i];
        bss->iconf = newconf;
        bss->conf = &newconf->bss[i];
        if (bss->conf->wmm_enabled < 0)
            bss->conf->wmm_enabled = newconf->ieee80211n;
        if (setup_wpa_psk(bss->conf))
            debug_print(MSG_ERROR, "Failed to re-configure WPA PSK after reloading configuration");
        ap_drv_set_ieee8021x(bss, bss->conf->iface, bss->conf->ieee8021x || bss->conf->wpa);
        // Three cases: WPA that stays on is reconfigured in place, WPA that is new is created and
        // given its keys, and WPA that is gone is torn down.
        if (bss->conf->wpa) {
            if (bss->wpa_auth) {
                glue_wpa_reconfigure(bss);
                if (ap_drv_set_generic_elem(bss, glue_wpa_ie(bss)))
                    debug_print(MSG_ERROR, "Failed to configure WPA IE for the kernel driver.");
            } else if (setup_wpa(bss) == 0) {
                glue_wpa_init_keys(bss);
            }
        } else {
            preauth_iface_deinit(bss);
            if (bss->wpa_auth) {
                glue_wpa_destroy(bss);
                // Comes before setup_encryption, which turns privacy on again if the BSS now uses
                // static WEP.
                ap_drv_set_privacy(bss, 0);
                ap_drv_set_generic_elem(bss, {});
            }
        }
        // A static-WEP BSS gets its keys back after every reload (they were cleared above).
        if (!bss->conf->wpa)
            setup_encryption(bss->conf->iface, bss);
        glue_update_beacon(bss);
        if (bss->conf->ssid_set &&
            ap_drv_set_ssid(bss, reinterpret_cast<const uint8_t *>(bss->conf->ssid), int(bss->conf->ssid_len)))
            debug_print(MSG_ERROR, "Could not set SSID for kernel driver");
        debug_print(MSG_DEBUG, "Reconfigured interface %s", bss->conf->iface);
    }
    // Only now does no running BSS point into the old configuration.
    config_free(old);
    return 0;
}

// Accepts null and any stage of setup. BSSes are taken down while the driver still works, then the
// driver is closed, and memory goes last, with the configuration after the BSSes that point into
// it.
void interface_deinit_free(ap_iface *iface) {
    if (!iface)
        return;
    for (size_t i = 0; iface->bss && i < iface->num_bss; i++) {
        ap_bss *bss = iface->bss[i];
        if (!bss)
            continue;
        glue_sta_free_all(bss);
        flush_old_stations(bss);
        if (iface->ctrl_iface_deinit)
            iface->ctrl_iface_deinit(bss);
        deinit_wpa(bss);
        vlan_deinit(bss);
        beacon_deinit(bss);
        sta_table_deinit(bss);
        // The flag is set only for index 1 and up, so the radio's own interface is not removed.
        // BSS 0 is the handle here and stays allocated through the loop.
        if (bss->interface_added &&
            ap_drv_if_remove(iface->bss[0], driver_if_type::ap_bss, bss->conf->iface))
            debug_print(MSG_WARNING, "Failed to remove BSS interface %s", bss->conf->iface);
    }
    if (iface->num_bss && iface->bss && iface->bss[0] && iface->bss[0]->driver && iface->bss[0]->driver->ap_deinit &&
        iface->bss[0]->drv_priv)
        iface->bss[0]->driver->ap_deinit(iface->bss[0]->drv_priv);
    hw_select_deinit(iface);
    ap_list_deinit(iface);
    free_bss_array(iface);
    config_free(iface->conf);
    free(iface->config_fname);
    delete iface;
}

// Gives the first BSS's interface name for any BSS of the radio, or null when there is no
// configuration to take it from.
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
    // Built anew for each message, so levels changed by a reload or by corvane_apply_debug_count
    // apply from the next one.
    logger_settings s{c->iface, unsigned(c->logger_syslog), c->logger_syslog_level, unsigned(c->logger_stdout),
                      c->logger_stdout_level};
    logger_output_route(&s, addr, module, level, txt, len);
}
