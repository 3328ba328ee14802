// The nl80211 back-end's table of operations.
#include "drivers/nl80211_priv.h"

namespace nl80211 {

// Shared (nl80211_driver.cpp).
void *global_init();
// The prototypes are repeated here because nl80211_priv.h does not declare them. Each has to agree
// with its definition and with the type of its driver_ops member. If only a definition's
// parameters change, this file still compiles and the mismatch appears as an undefined symbol at
// link time.
void global_deinit(void *priv);
void *init_with_global(void *ctx, const char *ifname, void *global_priv);
void deinit(void *priv);
int get_capa(void *priv, driver_capa *capa);
int set_param(void *priv, const char *param);
int sta_clear_stats(void *priv, const uint8_t *addr);
// No buffer size is passed: bssid needs room for the 6 octets of a MAC address.
int get_bssid(void *priv, uint8_t *bssid);
// No buffer size is passed here either; an SSID can take up to 32 octets, the size of the ssid
// field in nl80211_drv.
int get_ssid(void *priv, uint8_t *ssid);
const char *get_radio_name(void *priv);
int set_operstate(void *priv, int state);
void resume(void *priv);
hw_mode *get_hw_feature_data(void *priv, uint16_t *num_modes, uint16_t *flags);
int set_country(void *priv, const char *alpha2);
int signal_poll(void *priv, signal_info *si);
int read_sta_driver_data(void *priv, sta_driver_data *data, const uint8_t *addr);
int get_inact_sec(void *priv, const uint8_t *addr);

// Access point (nl80211_ap.cpp).
void *ap_init(void *bss_ctx, ap_init_params *params);
void ap_deinit(void *priv);
// stop_ap and deinit_ap have the same signature, so swapping them in the table would still
// compile. ap_deinit returns void and would be rejected in either place.
int stop_ap(void *priv);
int deinit_ap(void *priv);
int set_beacon(void *priv, const beacon_params *p);
// seq and key are views that carry their own length but own nothing; the caller keeps the memory
// valid during the call.
int set_key(const char *ifname, void *priv, wpa_alg alg, const uint8_t *addr, int key_idx, int set_tx,
            bytes seq, bytes key);
int get_seqnum(const char *ifname, void *priv, const uint8_t *addr, int key_idx, uint8_t *seq);
int flush(void *priv);
int sta_remove(void *priv, const uint8_t *addr);
int sta_add(void *priv, const sta_add_params *p);
int sta_set_flags(void *priv, const uint8_t *addr, uint32_t total_flags, uint32_t flags_or, uint32_t flags_and);
// Takes own_addr besides the station's address, unlike deauthenticate() in the station part: one
// radio can chain several BSS records, each with its own address.
int sta_deauth(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason);
int sta_disassoc(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason);
// Returns nothing, so the caller cannot learn from the call itself whether the probe went out.
void poll_client(void *priv, const uint8_t *own_addr, const uint8_t *addr, int qos);
int send_eapol(void *priv, const uint8_t *addr, bytes data, int encrypt, const uint8_t *own_addr,
               uint32_t flags);
int send_frame(void *priv, bytes data, int encrypt);
int send_mlme(void *priv, bytes frame);
int set_freq(void *priv, const freq_params *f);
int set_rts(void *priv, int rts);
int set_frag(void *priv, int frag);
int set_rate_sets(void *priv, const int *supp_rates, const int *basic_rates, int mode);
int set_tx_queue_params(void *priv, int queue, int aifs, int cw_min, int cw_max, int burst_time);
int if_add(void *priv, driver_if_type type, const char *ifname, const uint8_t *addr, void *bss_ctx,
           void **drv_priv, char *force_ifname, uint8_t *if_addr, const char *bridge);
int if_remove(void *priv, driver_if_type type, const char *ifname);
int set_sta_vlan(void *priv, const uint8_t *addr, const char *ifname, int vlan_id);
int set_wds_sta(void *priv, const uint8_t *addr, int aid, int val, const char *bridge_ifname);
int send_action(void *priv, unsigned freq, unsigned wait_ms, const uint8_t *dst, const uint8_t *src,
                const uint8_t *bssid, bytes data, int no_cck);
void send_action_cancel_wait(void *priv);
int remain_on_channel(void *priv, unsigned freq, unsigned duration);
int cancel_remain_on_channel(void *priv);
int probe_req_report(void *priv, int report);

// Station (nl80211_scan.cpp, nl80211_sta.cpp).
int scan(void *priv, const scan_params *params);
// Takes over params->filter_ssids, as scan() does. The list is freed when a later scan or
// scheduled scan replaces it, so the caller must not free it, even after an error.
int sched_scan(void *priv, const scan_params *params, uint32_t interval_ms);
// Leaves the SSID filter in place, so results fetched afterwards are still filtered by it.
int stop_sched_scan(void *priv);
// Returns null when the kernel's scan dump fails; otherwise the caller owns the result and
// releases it with scan_results_free(). The call can also send deauthentication requests to the
// kernel when its BSS status disagrees with the local state.
scan_results *get_scan_results(void *priv);
int authenticate(void *priv, const auth_params *params);
int associate(void *priv, const assoc_params *params);
int deauthenticate(void *priv, const uint8_t *addr, int reason_code);
int disassociate(void *priv, const uint8_t *addr, int reason_code);
int add_pmkid(void *priv, const uint8_t *bssid, const uint8_t *pmkid);
int remove_pmkid(void *priv, const uint8_t *bssid, const uint8_t *pmkid);
int flush_pmkid(void *priv);
int set_supp_port(void *priv, int authorized);
// The three pointers come without lengths, so caller and implementation have to agree on fixed
// sizes, and the void return leaves no way to report an error.
void set_rekey_info(void *priv, const uint8_t *kek, const uint8_t *kck, const uint8_t *replay_ctr);
int signal_monitor(void *priv, int threshold, int hysteresis);
int send_ft_action(void *priv, uint8_t action, const uint8_t *target_ap, bytes ies);

} // namespace nl80211

namespace n = nl80211;

// The explicit extern gives the table external linkage, which a const object at namespace scope
// would otherwise lack. Designated initializers must follow the member order of driver_ops, so a
// new entry goes where its member is declared, not at the end. Members not named here get their
// default value, which is null for a plain function pointer. Pairs with equal signatures, such as
// set_rts and set_frag or add_pmkid and remove_pmkid, are not told apart by the compiler.
extern const driver_ops nl80211_driver_ops = {
    .name = "nl80211",
    .desc = "Linux nl80211/cfg80211",
    .get_bssid = n::get_bssid,
    .get_ssid = n::get_ssid,
    .set_key = n::set_key,
    .deinit = n::deinit,
    .set_param = n::set_param,
    .deauthenticate = n::deauthenticate,
    .disassociate = n::disassociate,
    .associate = n::associate,
    .add_pmkid = n::add_pmkid,
    .remove_pmkid = n::remove_pmkid,
    .flush_pmkid = n::flush_pmkid,
    .get_capa = n::get_capa,
    .set_operstate = n::set_operstate,
    .get_hw_feature_data = n::get_hw_feature_data,
    .send_mlme = n::send_mlme,
    .send_ft_action = n::send_ft_action,
    .get_scan_results = n::get_scan_results,
    .set_country = n::set_country,
    .global_init = n::global_init,
    .global_deinit = n::global_deinit,
    .init_with_global = n::init_with_global,
    .scan = n::scan,
    .authenticate = n::authenticate,
    .set_beacon = n::set_beacon,
    .ap_init = n::ap_init,
    .ap_deinit = n::ap_deinit,
    .get_seqnum = n::get_seqnum,
    .flush = n::flush,
    .read_sta_driver_data = n::read_sta_driver_data,
    .send_eapol = n::send_eapol,
    .sta_deauth = n::sta_deauth,
    .sta_disassoc = n::sta_disassoc,
    .sta_remove = n::sta_remove,
    .sta_add = n::sta_add,
    .get_inact_sec = n::get_inact_sec,
    .sta_clear_stats = n::sta_clear_stats,
    .set_freq = n::set_freq,
    .set_rts = n::set_rts,
    .set_frag = n::set_frag,
    .sta_set_flags = n::sta_set_flags,
    .set_rate_sets = n::set_rate_sets,
    .set_tx_queue_params = n::set_tx_queue_params,
    .if_add = n::if_add,
    .if_remove = n::if_remove,
    .set_sta_vlan = n::set_sta_vlan,
    .set_supp_port = n::set_supp_port,
    .set_wds_sta = n::set_wds_sta,
    .send_action = n::send_action,
    .send_action_cancel_wait = n::send_action_cancel_wait,
    .remain_on_channel = n::remain_on_channel,
    .cancel_remain_on_channel = n::cancel_remain_on_channel,
    .probe_req_report = n::probe_req_report,
    .deinit_ap = n::deinit_ap,
    .resume = n::resume,
    .signal_monitor = n::signal_monitor,
    .send_frame = n::send_frame,
    .get_radio_name = n::get_radio_name,
    .signal_poll = n::signal_poll,
    .set_rekey_info = n::set_rekey_info,
    .sched_scan = n::sched_scan,
    .stop_sched_scan = n::stop_sched_scan,
    .poll_client = n::poll_client,
    .stop_ap = n::stop_ap,
};
