// The doorway to the supplicant key state machine: the callbacks it is
// given (in the order of supplicant_callbacks) and the thin calls the core
// makes into it.
#include "station/keys_link.h"

#include <cstdlib>
#include <cstring>

#include "station/station_internal.h"

// Ties one key state machine to an interface through a small heap holder and carries calls in both
// directions. The keys_ functions find the machine with sm_of and forward to it, while the machine
// calls back through the table filled in keys_init, whose context is the interface. The callbacks
// turn its requests into driver calls, state changes, scans and configuration updates. keys_init
// has to succeed before the forwards have a machine to act on, and keys_deinit ends that span.
struct keys_link {
    supp_sm *sm;
};

namespace {

sta_iface *of(void *ctx) { return static_cast<sta_iface *>(ctx); }
// Null until keys_init has stored a machine and again after keys_deinit, so code that may run
// outside that span has to allow for it.
supp_sm *sm_of(sta_iface *iface) { return iface->keys ? iface->keys->sm : nullptr; }

void cb_set_state(void *ctx, wpa_state state) { set_state(of(ctx), state); }

wpa_state cb_get_state(void *ctx) { return of(ctx)->state; }

// The scan request five seconds later gives the interface a way back to a network. req_scan may
// keep a scan that is already pending instead.
void cb_deauthenticate(void *ctx, uint16_t reason) {
    sta_iface *iface = of(ctx);
    supplicant_deauthenticate(iface, reason);
    req_scan(iface, 5, 0);
}

// Recovers like cb_deauthenticate: leave first, then ask for a scan in five seconds.
void cb_disassociate(void *ctx, uint16_t reason) {
    sta_iface *iface = of(ctx);
    supplicant_disassociate(iface, reason);
    req_scan(iface, 5, 0);
}

int cb_set_key(void *ctx, wpa_alg alg, const uint8_t *addr, int key_idx, int set_tx,
               std::span<const uint8_t> seq, std::span<const uint8_t> key) {
    sta_iface *iface = of(ctx);
    // A new TKIP PTK starts the count of Michael MIC failures over.
    if (alg == wpa_alg::tkip && key_idx == 0 && key.size() == 32)
        iface->mic_errors_seen = 0;
    if (!iface->driver->set_key)
        return -1;
    int r = iface->driver->set_key(iface->ifname, iface->drv_priv, alg, addr, key_idx, set_tx, seq,
                                   key);
    // Cleared whatever the driver returned, so after a failed call the keys do not count as
    // cleared. Without a set_key operation the flag keeps its value.
    iface->keys_cleared = 0;
    return r;
}

// The network is looked up on each call instead of being read from current_network; run_scan uses
// the same lookup when ap_scan is 0.
void *cb_get_network_ctx(void *ctx) { return find_network_for_driver(of(ctx)); }

int cb_get_bssid(void *ctx, uint8_t *bssid) {
    sta_iface *iface = of(ctx);
    if (!iface->driver->get_bssid)
        return -1;
    return iface->driver->get_bssid(iface->drv_priv, bssid);
}

int cb_ether_send(void *ctx, const uint8_t *dest, uint16_t proto, std::span<const uint8_t> frame) {
    sta_iface *iface = of(ctx);
    // An open layer 2 socket takes precedence; the driver's own EAPOL path is used only without
    // one, and -1 means neither exists.
    if (iface->l2)
        return l2_packet_send(iface->l2, dest, proto, frame);
    if (iface->driver->station_send_eapol)
        return iface->driver->station_send_eapol(iface->drv_priv, dest, proto, frame);
    return -1;
}

// The table entry of the current BSS: its BSSID, and the network's SSID
// when the network names one.
bss_entry *current_bss_entry(sta_iface *iface) {
    // A network without an SSID, or with an empty one, leaves only the BSSID to search by.
    const network_block *n = iface->current_network;
    if (n && n->ssid && n->ssid_len)
        return bss_get(iface, iface->bssid, n->ssid, n->ssid_len);
    return bss_get_bssid(iface, iface->bssid);
}

int cb_get_beacon_ie(void *ctx) {
    sta_iface *iface = of(ctx);
    bss_entry *bss = current_bss_entry(iface);
    if (!bss) {
        // The refresh is wanted for its effect on the BSS table, so the returned list is released
        // at once. new_scan is 0 because no scan was run for it. The lookup is then repeated once,
        // and a BSS still not found gives -1.
        scan_results_free(update_scan_results(iface, nullptr, 0));
        bss = current_bss_entry(iface);
    }
    if (!bss)
        return -1;
    supp_sm *sm = sm_of(iface);
    // The RSN element is set only after the WPA element was accepted, so a -1 from the second step
    // leaves the first one already stored.
    if (set_ap_wpa_ie(sm, bss_get_vendor_ie(bss, WPA_OUI_TYPE)) < 0 ||
        set_ap_rsn_ie(sm, bss_get_ie(bss, EID_RSN)) < 0)
        return -1;
    return 0;
}

void cb_cancel_auth_timeout(void *ctx) { cancel_auth_timeout(of(ctx)); }

// Builds a frame of a 4-byte EAPOL header and the body in one malloc block, which the caller has
// to free. msg_len receives the whole length, data_pos the start of the body; either may be null.
uint8_t *cb_alloc_eapol(void *ctx, uint8_t type, const void *data, uint16_t data_len,
                        size_t *msg_len, void **data_pos) {
    sta_iface *iface = of(ctx);
    // Widened before adding, so the largest 16-bit body length still cannot overflow the sum.
    size_t len = size_t(data_len) + 4;
    auto *buf = static_cast<uint8_t *>(malloc(len));
    if (!buf)
        return nullptr;
    buf[0] = uint8_t(iface->conf->eapol_version);
    buf[1] = type;
    // The length field counts the body only, high byte first: data_len 300 is stored as 0x01 0x2c
    // in a block of 304 bytes. Without data the body is zeroed, for the caller to fill in through
    // data_pos.
    buf[2] = uint8_t(data_len >> 8);
    buf[3] = uint8_t(data_len);
    if (data)
        memcpy(buf + 4, data, data_len);
    else
        memset(buf + 4, 0, data_len);
    if (msg_len)
        *msg_len = len;
    if (data_pos)
        *data_pos = buf + 4;
    return buf;
}

int cb_add_pmkid(void *ctx, const uint8_t *bssid, const uint8_t *pmkid) {
    sta_iface *iface = of(ctx);
    if (!iface->driver->add_pmkid)
        return -1;
    return iface->driver->add_pmkid(iface->drv_priv, bssid, pmkid);
}

int cb_remove_pmkid(void *ctx, const uint8_t *bssid, const uint8_t *pmkid) {
    sta_iface *iface = of(ctx);
    if (!iface->driver->remove_pmkid)
        return -1;
    return iface->driver->remove_pmkid(iface->drv_priv, bssid, pmkid);
}

// The configuration keeps a copy; the blob stays the caller's.
void cb_set_named_blob(void *ctx, named_blob *blob) {
    sta_iface *iface = of(ctx);
    if (!blob || config_set_blob(iface->conf, blob->name, {blob->data, blob->len}) < 0)
        return;
    // The file is written only when the configuration permits updates and its name is known. A
    // failed write is just logged; the blob stays set in memory.
    if (iface->conf->update_config && iface->confname &&
        config_write(iface->confname, iface->conf) < 0)
        debug_print(MSG_DEBUG, "Failed to update config after blob set");
}

const named_blob *cb_get_named_blob(void *ctx, const char *name) {
    return config_get_blob(of(ctx)->conf, name);
}

int cb_mlme_setprotection(void *ctx, const uint8_t *addr, int protect_type, int key_type) {
    sta_iface *iface = of(ctx);
    // A missing operation counts as success here, unlike in the key and PMKID callbacks, which
    // report -1.
    if (!iface->driver->mlme_set_protection)
        return 0;
    return iface->driver->mlme_set_protection(iface->drv_priv, addr, protect_type, key_type);
}

void cb_set_rekey_offload(void *ctx, const uint8_t *kek, const uint8_t *kck,
                          const uint8_t *replay_ctr) {
    sta_iface *iface = of(ctx);
    // Offload is optional: without the driver operation the keys and counter are simply not handed
    // over, and the machine is not told.
    if (iface->driver->set_rekey_info)
        iface->driver->set_rekey_info(iface->drv_priv, kek, kck, replay_ctr);
}

} // namespace

// The zeroed holder is attached to the interface before the machine exists, so sm_of returns null
// during supp_sm_init. On failure the holder is freed and the pointer reset, which leaves the
// interface as if never initialised.
int keys_init(sta_iface *iface) {
    iface->keys = static_cast<keys_link *>(calloc(1, sizeof(keys_link)));
    if (!iface->keys) {
        debug_print(MSG_ERROR, "Failed to allocate WPA context.");
        return -1;
    }
    // The table lives on this stack frame, so the machine must keep a copy and not the address.
    supplicant_callbacks cb{};
    cb.ctx = iface;
    cb.msg_ctx = iface;
    cb.scb_set_state = cb_set_state;
    cb.scb_get_state = cb_get_state;
    cb.scb_deauthenticate = cb_deauthenticate;
    cb.scb_disassociate = cb_disassociate;
    cb.scb_set_key = cb_set_key;
    cb.scb_get_network_ctx = cb_get_network_ctx;
    cb.scb_get_bssid = cb_get_bssid;
    cb.scb_ether_send = cb_ether_send;
    cb.scb_get_beacon_ie = cb_get_beacon_ie;
    cb.scb_cancel_auth_timeout = cb_cancel_auth_timeout;
    cb.scb_alloc_eapol = cb_alloc_eapol;
    cb.scb_add_pmkid = cb_add_pmkid;
    cb.scb_remove_pmkid = cb_remove_pmkid;
    cb.scb_set_named_blob = cb_set_named_blob;
    cb.scb_get_named_blob = cb_get_named_blob;
    cb.scb_mlme_setprotection = cb_mlme_setprotection;
    cb.scb_set_rekey_offload = cb_set_rekey_offload;
    iface->keys->sm = supp_sm_init(&cb);
    if (!iface->keys->sm) {
        debug_print(MSG_ERROR, "Failed to initialize WPA state machine");
        free(iface->keys);
        iface->keys = nullptr;
        return -1;
    }
    return 0;
}

// A second call, or one after a failed keys_init, does nothing. The machine is ended while
// iface->keys is still set, so a callback made during its teardown can still find the holder.
void keys_deinit(sta_iface *iface) {
    if (!iface->keys)
        return;
    supp_sm_deinit(iface->keys->sm);
    free(iface->keys);
    iface->keys = nullptr;
}

void keys_set_ifnames(sta_iface *iface) {
    // An empty bridge name means there is no bridge, which the machine is told with a null
    // pointer.
    supp_set_ifname(sm_of(iface), iface->ifname,
                    iface->bridge_ifname[0] ? iface->bridge_ifname : nullptr);
}

void keys_set_fast_reauth(sta_iface *iface, int fast_reauth) {
    supp_set_fast_reauth(sm_of(iface), fast_reauth);
}

int keys_set_param(sta_iface *iface, keys_param param, unsigned value) {
    return supp_set_param(sm_of(iface), param, value);
}

void keys_set_own_addr(sta_iface *iface) { supp_set_own_addr(sm_of(iface), iface->own_addr); }

void keys_set_config(sta_iface *iface, const network_block *n) {
    if (!n) {
        supp_set_config(sm_of(iface), nullptr);
        return;
    }
    // A local again: the machine must copy what it keeps before this returns. Fields not set below
    // stay zero.
    supplicant_network_config c{};
    // The context field is not const, so the const is cast away; nothing here writes to the
    // network through it.
    c.network_ctx = const_cast<network_block *>(n);
    c.peerkey_enabled = n->peerkey;
    c.allowed_pairwise_cipher = n->pairwise_cipher;
    c.ssid = n->ssid;
    // A null SSID forces the length to 0, so the pair never describes bytes that are not there.
    c.ssid_len = n->ssid ? n->ssid_len : 0;
    c.wpa_ptk_rekey = n->wpa_ptk_rekey;
    supp_set_config(sm_of(iface), &c);
}

void keys_set_pmk(sta_iface *iface, const uint8_t *pmk, size_t len) {
    supp_set_pmk(sm_of(iface), {pmk, len});
}

void keys_set_pmk_from_cache(sta_iface *iface) { supp_set_pmk_from_pmksa(sm_of(iface)); }

int keys_set_own_ie(sta_iface *iface, std::span<const uint8_t> ie) {
    return set_own_ie(sm_of(iface), ie);
}
int keys_set_ap_wpa_ie(sta_iface *iface, std::span<const uint8_t> ie) {
    return set_ap_wpa_ie(sm_of(iface), ie);
}
int keys_set_ap_rsn_ie(sta_iface *iface, std::span<const uint8_t> ie) {
    return set_ap_rsn_ie(sm_of(iface), ie);
}

int keys_set_own_ie_default(sta_iface *iface, uint8_t *buf, size_t *len) {
    return set_own_ie_default(sm_of(iface), buf, len);
}

int keys_parse_own_ie(sta_iface *iface, rsn_ie_info *info) {
    return parse_own_ie(sm_of(iface), info);
}

void keys_notify_assoc(sta_iface *iface, const uint8_t *bssid) {
    supp_notify_assoc(sm_of(iface), bssid);
}
void keys_notify_disassoc(sta_iface *iface) { supp_notify_disassoc(sm_of(iface)); }
void keys_drop_sa(sta_iface *iface) { supp_drop_sa(sm_of(iface)); }

int keys_rx_eapol(sta_iface *iface, const uint8_t *src, std::span<const uint8_t> frame) {
    // Without a machine the frame is dropped and 0 returned.
    supp_sm *sm = sm_of(iface);
    return sm ? supp_rx_eapol(sm, src, frame) : 0;
}

int keys_stk_start(sta_iface *iface, const uint8_t *peer) { return supp_stk_start(sm_of(iface), peer); }

void keys_key_request(sta_iface *iface, int error, int pairwise) {
    supp_key_request(sm_of(iface), error, pairwise);
}

void keys_set_rx_replay_counter(sta_iface *iface, const uint8_t *replay_ctr) {
    supp_set_rx_replay_counter(sm_of(iface), replay_ctr);
}

int keys_get_status(sta_iface *iface, char *buf, size_t size) {
    // Without a machine nothing is written to buf, not even a terminator, and the length is 0.
    supp_sm *sm = sm_of(iface);
    return sm ? supp_get_status(sm, buf, size) : 0;
}
