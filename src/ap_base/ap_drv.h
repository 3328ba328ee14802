// Driver-call wrappers of the access point. Each one succeeds without
// acting when the BSS has no driver or the operation is absent, and passes
// the BSS's driver context otherwise.
// Other folders reach it through ap_base/ap_base.h.
#pragma once

#include <span>

#include "drivers/driver.h"

// These calls carry the access point's requests to the driver of one BSS: keys, interfaces,
// stations, radio settings and outgoing frames. Each takes the BSS first, since the driver and its
// context are found there. As a missing driver or operation counts as success, a result of 0 does
// not prove that the driver did anything.
struct ap_bss;

// For static WEP on a VLAN interface the caller passes a null addr, an empty seq and idx 0 to 3,
// with set_tx true only for the default key.
int ap_drv_set_key(ap_bss *bss, const char *ifname, wpa_alg alg, const uint8_t *addr, int idx, int set_tx,
                   std::span<const uint8_t> seq, std::span<const uint8_t> key);
// No size is passed for seq, so the caller must provide room for the whole sequence number.
int ap_drv_get_seqnum(ap_bss *bss, const char *ifname, const uint8_t *addr, int idx, uint8_t *seq);
int ap_drv_set_privacy(ap_bss *bss, int enabled);
int ap_drv_set_generic_elem(ap_bss *bss, std::span<const uint8_t> elem);
int ap_drv_set_ieee8021x(ap_bss *bss, const char *ifname, int enabled);
int ap_drv_get_ssid(ap_bss *bss, uint8_t *buf, int len);
int ap_drv_set_ssid(ap_bss *bss, const uint8_t *buf, int len);
int ap_drv_if_add(ap_bss *bss, driver_if_type type, const char *ifname, const uint8_t *addr, void *bss_ctx,
                  void **drv_priv, char *force_ifname, uint8_t *if_addr, const char *bridge);
// Nonzero means failure. vlan_init clears errno before the call and accepts EEXIST, so an
// interface left in place does not stop bring-up.
int ap_drv_vlan_if_add(ap_bss *bss, const char *ifname);
int ap_drv_if_remove(ap_bss *bss, driver_if_type type, const char *ifname);
int ap_drv_vlan_if_remove(ap_bss *bss, const char *ifname);
int ap_drv_flush(ap_bss *bss);
int ap_drv_set_freq(ap_bss *bss, int mode, int freq, int channel, int ht_enabled, int sec_channel_offset);
// Overload that takes the channel settings as one record instead of loose values.
int ap_drv_set_freq(ap_bss *bss, const freq_params *freq);
// The VLAN interface should be up first, as mac80211 binds stations only to a running one.
int ap_drv_set_sta_vlan(ap_bss *bss, const char *ifname, const uint8_t *addr, int vlan_id);
int ap_drv_set_rts(ap_bss *bss, int rts);
int ap_drv_set_frag(ap_bss *bss, int frag);
int ap_drv_sta_set_flags(ap_bss *bss, const uint8_t *addr, uint32_t total, uint32_t flags_or, uint32_t flags_and);
int ap_drv_sta_add(ap_bss *bss, const sta_add_params *params);
int ap_drv_sta_remove(ap_bss *bss, const uint8_t *addr);
int ap_drv_set_wds_sta(ap_bss *bss, const uint8_t *addr, int aid, int val);
// No lengths are passed, so each list must mark its own end; the rate lists in ap_config end with
// -1.
int ap_drv_set_rate_sets(ap_bss *bss, const int *supp, const int *basic, int mode);
int ap_drv_set_country(ap_bss *bss, const char *country);
int ap_drv_set_tx_queue_params(ap_bss *bss, int queue, int aifs, int cw_min, int cw_max, int burst);
hw_mode *ap_drv_get_hw_feature_data(ap_bss *bss, uint16_t *num_modes, uint16_t *flags);
int ap_drv_commit(ap_bss *bss);
int ap_drv_scan(ap_bss *bss, const scan_params *params);
scan_results *ap_drv_get_scan_results(ap_bss *bss);
int ap_drv_send_mlme(ap_bss *bss, std::span<const uint8_t> frame);
int ap_drv_sta_deauth(ap_bss *bss, const uint8_t *addr, int reason);
int ap_drv_sta_disassoc(ap_bss *bss, const uint8_t *addr, int reason);
int ap_drv_set_beacon(ap_bss *bss, const beacon_params *params);
int ap_drv_send_eapol(ap_bss *bss, const uint8_t *addr, std::span<const uint8_t> data, int encrypt,
                      uint32_t flags);
// A driver without the operation reports no inactivity (0 seconds).
int ap_drv_get_inact_sec(ap_bss *bss, const uint8_t *addr);
int ap_drv_read_sta_data(ap_bss *bss, sta_driver_data *data, const uint8_t *addr);
int ap_drv_set_operstate(ap_bss *bss, int state);
int ap_drv_set_authmode(ap_bss *bss, unsigned auth_algs);
void ap_drv_poll_client(ap_bss *bss, const uint8_t *addr, int qos);
int ap_drv_send_ether(ap_bss *bss, const uint8_t *dst, uint16_t proto, std::span<const uint8_t> data);
