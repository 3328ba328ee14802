// Driver-call wrappers with the defaults callers rely on.
#include "ap_base/ap_base.h"

#include "ap_base/ap_drv.h"
#include "ap_base/config.h"

namespace {
// Calls op on the BSS's driver, or returns def when there is nothing to call.
template <auto Member, class R, class... A> R call(ap_bss *bss, R def, A &&...args) {
    // Member is a template argument, so each wrapper names its operation at compile time and this
    // one test covers a null BSS, a BSS without a driver and a driver that leaves the operation
    // unset. The test runs after the caller has evaluated its arguments, so a wrapper that reads a
    // field of bss in its argument list needs a non-null bss.
    if (!bss || !bss->driver || !(bss->driver->*Member))
        return def;
    // drv_priv is passed first, so only operations that take it as their first parameter can go
    // through here. R comes from def alone: a plain 0 or -1 makes the result an int.
    return (bss->driver->*Member)(bss->drv_priv, std::forward<A>(args)...);
}
} // namespace

int ap_drv_set_key(ap_bss *bss, const char *ifname, wpa_alg alg, const uint8_t *addr, int idx, int set_tx,
                   std::span<const uint8_t> seq, std::span<const uint8_t> key) {
    // set_key takes ifname ahead of drv_priv, an order the call template cannot produce, so the
    // same three tests are written out here.
    if (!bss || !bss->driver || !bss->driver->set_key)
        return 0;
    return bss->driver->set_key(ifname, bss->drv_priv, alg, addr, idx, set_tx, seq, key);
}

// With no driver operation the result is 0 and seq is left untouched, so a caller that goes on to
// use seq must fill it beforehand.
int ap_drv_get_seqnum(ap_bss *bss, const char *ifname, const uint8_t *addr, int idx, uint8_t *seq) {
    if (!bss || !bss->driver || !bss->driver->get_seqnum)
        return 0;
    return bss->driver->get_seqnum(ifname, bss->drv_priv, addr, idx, seq);
}

int ap_drv_set_privacy(ap_bss *bss, int enabled) { return call<&driver_ops::set_privacy>(bss, 0, enabled); }

int ap_drv_set_generic_elem(ap_bss *bss, std::span<const uint8_t> elem) {
    return call<&driver_ops::set_generic_elem>(bss, 0, elem);
}

// Disabling passes on just the interface name, with the other fields zeroed by the initializer, so
// bss->conf is read only when enabled is nonzero; in that case bss and conf must both be set. The
// parameters live on this stack frame, so the pointer handed to the driver is valid only during
// the call.
int ap_drv_set_ieee8021x(ap_bss *bss, const char *ifname, int enabled) {
    bss_security_params p{};
    p.ifname = ifname;
    p.enabled = enabled;
    if (enabled) {
        p.wpa = bss->conf->wpa;
        p.ieee802_1x = bss->conf->ieee8021x;
        p.wpa_group = bss->conf->group_cipher;
        p.wpa_pairwise = bss->conf->wpa_pairwise;
        p.wpa_key_mgmt = bss->conf->wpa_key_mgmt;
        p.rsn_preauth = bss->conf->rsn_preauth;
        p.ieee80211w = bss->conf->ieee80211w;
    }
    return call<&driver_ops::set_ieee8021x>(bss, 0, &p);
}

// Without the operation this gives 0 and buf keeps its old contents.
int ap_drv_get_ssid(ap_bss *bss, uint8_t *buf, int len) { return call<&driver_ops::ap_get_ssid>(bss, 0, buf, len); }
int ap_drv_set_ssid(ap_bss *bss, const uint8_t *buf, int len) {
    return call<&driver_ops::ap_set_ssid>(bss, 0, buf, len);
}

int ap_drv_if_add(ap_bss *bss, driver_if_type type, const char *ifname, const uint8_t *addr, void *bss_ctx,
                  void **drv_priv, char *force_ifname, uint8_t *if_addr, const char *bridge) {
    // The default is -1 here because success would tell the caller that drv_priv, force_ifname and
    // if_addr had been filled, while a missing operation writes none of them.
    return call<&driver_ops::if_add>(bss, -1, type, ifname, addr, bss_ctx, drv_priv, force_ifname, if_addr,
                                     bridge);
}

// The two local buffers only give the driver somewhere to write a forced name and an address; both
// are dropped on return, so the caller learns just the result code. bss must be non-null, since
// own_addr is taken before any test.
int ap_drv_vlan_if_add(ap_bss *bss, const char *ifname) {
    char force_ifname[IFNAME_SIZE];
    uint8_t if_addr[6];
    return ap_drv_if_add(bss, driver_if_type::ap_vlan, ifname, bss->own_addr, nullptr, nullptr, force_ifname,
                         if_addr, nullptr);
}

int ap_drv_if_remove(ap_bss *bss, driver_if_type type, const char *ifname) {
    return call<&driver_ops::if_remove>(bss, -1, type, ifname);
}
int ap_drv_vlan_if_remove(ap_bss *bss, const char *ifname) {
    return ap_drv_if_remove(bss, driver_if_type::ap_vlan, ifname);
}

int ap_drv_flush(ap_bss *bss) { return call<&driver_ops::flush>(bss, 0); }

int ap_drv_set_freq(ap_bss *bss, int mode, int freq, int channel, int ht_enabled, int sec_channel_offset) {
    // The values are positional, so their order has to match the field order of freq_params.
    freq_params p{mode, freq, channel, ht_enabled, sec_channel_offset};
    return call<&driver_ops::set_freq>(bss, 0, &p);
}

int ap_drv_set_freq(ap_bss *bss, const freq_params *freq) { return call<&driver_ops::set_freq>(bss, 0, freq); }

int ap_drv_set_sta_vlan(ap_bss *bss, const char *ifname, const uint8_t *addr, int vlan_id) {
    // The driver takes the station address before the interface name, the reverse of this
    // wrapper's own parameters.
    return call<&driver_ops::set_sta_vlan>(bss, 0, addr, ifname, vlan_id);
}

int ap_drv_set_rts(ap_bss *bss, int rts) { return call<&driver_ops::set_rts>(bss, 0, rts); }
int ap_drv_set_frag(ap_bss *bss, int frag) { return call<&driver_ops::set_frag>(bss, 0, frag); }

int ap_drv_sta_set_flags(ap_bss *bss, const uint8_t *addr, uint32_t total, uint32_t flags_or, uint32_t flags_and) {
    return call<&driver_ops::sta_set_flags>(bss, 0, addr, total, flags_or, flags_and);
}

int ap_drv_sta_add(ap_bss *bss, const sta_add_params *params) { return call<&driver_ops::sta_add>(bss, 0, params); }
int ap_drv_sta_remove(ap_bss *bss, const uint8_t *addr) { return call<&driver_ops::sta_remove>(bss, 0, addr); }

int ap_drv_set_wds_sta(ap_bss *bss, const uint8_t *addr, int aid, int val) {
    // A non-empty wds_bridge wins over bridge, and an empty name counts as unset. With wds_bridge
    // empty and bridge "br0" the driver gets "br0"; with both empty, or no configuration, it gets
    // null. bss itself must be non-null.
    const char *bridge = !bss->conf               ? nullptr
                         : bss->conf->wds_bridge[0] ? bss->conf->wds_bridge
                         : bss->conf->bridge[0]     ? bss->conf->bridge
                                                    : nullptr;
    return call<&driver_ops::set_wds_sta>(bss, 0, addr, aid, val, bridge);
}

int ap_drv_set_rate_sets(ap_bss *bss, const int *supp, const int *basic, int mode) {
    return call<&driver_ops::set_rate_sets>(bss, 0, supp, basic, mode);
}

int ap_drv_set_country(ap_bss *bss, const char *country) {
    return call<&driver_ops::set_country>(bss, 0, country);
}

int ap_drv_set_tx_queue_params(ap_bss *bss, int queue, int aifs, int cw_min, int cw_max, int burst) {
    return call<&driver_ops::set_tx_queue_params>(bss, 0, queue, aifs, cw_min, cw_max, burst);
}

hw_mode *ap_drv_get_hw_feature_data(ap_bss *bss, uint16_t *num_modes, uint16_t *flags) {
    // The cast makes R a hw_mode pointer, which a bare nullptr could not do. When the operation is
    // missing, num_modes and flags are not written, so test the result before reading them.
    return call<&driver_ops::get_hw_feature_data>(bss, static_cast<hw_mode *>(nullptr), num_modes, flags);
}

int ap_drv_commit(ap_bss *bss) { return call<&driver_ops::commit>(bss, 0); }
// A scan that no driver can start reports -1, so the caller does not wait for results.
int ap_drv_scan(ap_bss *bss, const scan_params *params) { return call<&driver_ops::scan>(bss, -1, params); }
scan_results *ap_drv_get_scan_results(ap_bss *bss) {
    return call<&driver_ops::get_scan_results>(bss, static_cast<scan_results *>(nullptr));
}
int ap_drv_send_mlme(ap_bss *bss, std::span<const uint8_t> frame) {
    return call<&driver_ops::send_mlme>(bss, 0, frame);
}

int ap_drv_sta_deauth(ap_bss *bss, const uint8_t *addr, int reason) {
    // The BSS's own address goes first and the station's second. It is taken from bss before call
    // tests the pointer, so bss must be non-null.
    return call<&driver_ops::sta_deauth>(bss, 0, static_cast<const uint8_t *>(bss->own_addr), addr, reason);
}
int ap_drv_sta_disassoc(ap_bss *bss, const uint8_t *addr, int reason) {
    return call<&driver_ops::sta_disassoc>(bss, 0, static_cast<const uint8_t *>(bss->own_addr), addr, reason);
}

int ap_drv_set_beacon(ap_bss *bss, const beacon_params *params) {
    return call<&driver_ops::set_beacon>(bss, 0, params);
}

int ap_drv_send_eapol(ap_bss *bss, const uint8_t *addr, std::span<const uint8_t> data, int encrypt,
                      uint32_t flags) {
    // own_addr sits between encrypt and flags in the driver's parameter order, and needs a
    // non-null bss.
    return call<&driver_ops::send_eapol>(bss, 0, addr, data, encrypt, static_cast<const uint8_t *>(bss->own_addr),
                                         flags);
}

// A 0 may also mean that the driver has no such operation, so it does not prove recent activity.
int ap_drv_get_inact_sec(ap_bss *bss, const uint8_t *addr) { return call<&driver_ops::get_inact_sec>(bss, 0, addr); }

int ap_drv_read_sta_data(ap_bss *bss, sta_driver_data *data, const uint8_t *addr) {
    // The -1 tells the caller that data was not filled in.
    return call<&driver_ops::read_sta_driver_data>(bss, -1, data, addr);
}

int ap_drv_set_operstate(ap_bss *bss, int state) { return call<&driver_ops::set_operstate>(bss, 0, state); }
int ap_drv_set_authmode(ap_bss *bss, unsigned auth_algs) {
    return call<&driver_ops::set_authmode>(bss, 0, auth_algs);
}

void ap_drv_poll_client(ap_bss *bss, const uint8_t *addr, int qos) {
    // call returns a value of def's type, so it does not fit a wrapper that returns nothing. Here
    // own_addr is read after the tests, so a null bss is simply ignored.
    if (bss && bss->driver && bss->driver->poll_client)
        bss->driver->poll_client(bss->drv_priv, bss->own_addr, addr, qos);
}

int ap_drv_send_ether(ap_bss *bss, const uint8_t *dst, uint16_t proto, std::span<const uint8_t> data) {
    // The destination comes before own_addr here, the opposite of the order sta_deauth and
    // sta_disassoc use.
    return call<&driver_ops::send_ether>(bss, -1, dst, static_cast<const uint8_t *>(bss->own_addr), proto, data);
}
