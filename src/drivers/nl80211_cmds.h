// One builder per nl80211 command and one table-driven parser per reply.
// Builders take the family id and plain values and answer a finished
// request or nothing (an attribute did not fit); parsers take the
// attribute stream of a reply and never read outside it.
#pragma once

#include <cstdint>
#include <optional>

#include "drivers/driver.h"
#include "drivers/nl80211_netlink.h"
#include "runtime/runtime.h"

namespace nl80211 {

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

nl_msg_ptr build_get_wiphy(int fam, int ifindex);
nl_msg_ptr build_set_interface(int fam, int ifindex, uint32_t iftype);
// OFDM-only transmit rates on 2.4 GHz; lift = true sends the band without rates.
nl_msg_ptr build_set_tx_bitrate_mask(int fam, int ifindex, bool lift);
nl_msg_ptr build_new_interface(int fam, int ifindex, const char *name, uint32_t iftype, int wds);
nl_msg_ptr build_del_interface(int fam, int ifindex);
nl_msg_ptr build_get_reg(int fam);
nl_msg_ptr build_req_set_reg(int fam, const char *alpha2);
nl_msg_ptr build_get_station(int fam, int ifindex, const uint8_t *mac);
nl_msg_ptr build_get_survey(int fam, int ifindex);
nl_msg_ptr build_register_frame(int fam, int ifindex, uint16_t type, bytes match);
struct frame_request {
    int ifindex;
    unsigned freq; // 0: the interface's own channel, no frequency sent
    unsigned wait_ms;
    bool no_cck;
    bytes frame;
    bool offchannel_ok = true;
    bool no_ack = false; // no TX status wanted, and no cookie comes back
};
nl_msg_ptr build_frame(int fam, const frame_request &r);
// Subscribes the sending socket to data frames from stations that are not
// associated (and 4-address frames of associated ones), on an AP interface.
nl_msg_ptr build_unexpected_frame(int fam, int ifindex);
// A null data frame to an associated station; the reply carries a cookie.
nl_msg_ptr build_probe_client(int fam, int ifindex, const uint8_t *mac);
nl_msg_ptr build_frame_wait_cancel(int fam, int ifindex, uint64_t cookie);
nl_msg_ptr build_remain_on_channel(int fam, int ifindex, unsigned freq, unsigned duration);
nl_msg_ptr build_cancel_remain_on_channel(int fam, int ifindex, uint64_t cookie);
nl_msg_ptr build_beacon(int fam, bool update, int ifindex, const beacon_params &p);
nl_msg_ptr build_del_beacon(int fam, int ifindex);
nl_msg_ptr build_set_bss_isolate(int fam, int ifindex, int isolate);
nl_msg_ptr build_set_bss_params(int fam, int ifindex, int cts, int preamble, int slot, int ht_opmode);
// Basic rates in 100 kbit/s units, ended by -1 (null: none).
nl_msg_ptr build_set_bss_basic_rates(int fam, int ifindex, const int *basic_rates);

struct key_request {
    int ifindex;
    wpa_alg alg;
    const uint8_t *addr; // null, broadcast or a station
    int key_idx;
    int set_tx;
    bytes seq;
    bytes key;
};
// NEW_KEY or DEL_KEY; nothing also for an algorithm nl80211 cannot carry
// (check key_cipher_suite first to tell the two apart).
nl_msg_ptr build_key(int fam, const key_request &r);
nl_msg_ptr build_set_default_key(int fam, const key_request &r);
nl_msg_ptr build_get_key(int fam, int ifindex, const uint8_t *addr, int key_idx);
// Cipher suite selector for an algorithm and key length; 0 when unsupported.
uint32_t key_cipher_suite(wpa_alg alg, size_t key_len);

nl_msg_ptr build_del_station(int fam, int ifindex, const uint8_t *mac);
nl_msg_ptr build_sta_add(int fam, int ifindex, const sta_add_params &p);
nl_msg_ptr build_sta_set_flags(int fam, int ifindex, const uint8_t *addr, uint32_t total_flags,
                               uint32_t flags_or, uint32_t flags_and);
nl_msg_ptr build_set_sta_vlan(int fam, int ifindex, const uint8_t *addr, int vlan_ifindex);
// Driver station flags to the kernel's station flag bits.
uint32_t sta_flags_to_kernel(uint32_t drv_flags);

nl_msg_ptr build_set_wiphy_freq(int fam, int ifindex, const freq_params &f);
nl_msg_ptr build_set_wiphy_rts(int fam, int ifindex, int rts);
nl_msg_ptr build_set_wiphy_frag(int fam, int ifindex, int frag);
nl_msg_ptr build_set_wiphy_txq(int fam, int ifindex, int queue, int aifs, int cw_min, int cw_max,
                               int burst_time);
// TXOP in units of 32 us from a burst time in units of 100 us.
inline uint16_t txop_from_burst_time(int burst_time) { return uint16_t((burst_time * 100 + 16) / 32); }

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------

// What the capability probe learnt from a GET_WIPHY reply.
struct wiphy_info {
    int max_scan_ssids = 0;
    int max_sched_scan_ssids = 0;
    int max_match_sets = 0;
    bool sched_scan_supported = false;
    bool ap_supported = false;
    bool p2p_client_supported = false;
    bool p2p_go_supported = false;
    bool p2p_concurrent = false;
    bool auth_supported = false;
    bool connect_supported = false;
    bool offchan_tx = false;
    bool roam_support = false;
    bool tdls = false;
    bool tdls_external_setup = false;
    unsigned max_remain_on_chan = 5000;
};
// False when the reply cannot be read.
bool parse_wiphy_info(bytes attrs, wiphy_info &out);
// Applies the probe result to the capability record as the driver reports it.
// Answers -1 when the driver can neither authenticate nor connect.
int apply_wiphy_info(const wiphy_info &info, driver_capa &capa);

// Hardware modes being collected from a GET_WIPHY reply (owned arrays;
// converted to the malloc'd hw_mode array at the end).
struct mode_info {
    hw_mode_type mode = hw_mode_type::ieee80211b;
    fallible_vector<hw_channel> channels;
    fallible_vector<int> rates;
    uint16_t ht_capab = 0;
    uint8_t mcs_set[16] = {};
    uint8_t a_mpdu_params = 0;
};
using mode_list = fallible_vector<mode_info>;
// False when the reply cannot be read or its bands not held.
bool parse_wiphy_bands(bytes attrs, mode_list &modes);
// Marks HT40 channels from a GET_REG reply; false when it carries no
// regulatory information.
bool apply_reg_rules(bytes attrs, mode_list &modes);
// With an 802.11g band and no 802.11b band, adds one made from the former;
// false when there is no memory for it.
bool add_11b_mode(mode_list &modes);
// malloc'd array in the shape callers free with hw_modes_free; null on failure.
hw_mode *modes_to_array(const mode_list &modes);
int channel_from_freq(int freq);

// STA_INFO of a GET_STATION reply.
struct station_info {
    std::optional<uint32_t> inactive_msec;
    std::optional<uint32_t> rx_bytes, tx_bytes, rx_packets, tx_packets;
    std::optional<int8_t> signal;
    std::optional<uint32_t> tx_bitrate; // 100 kbit/s
};
// -1 when the reply has no readable STA_INFO.
int parse_station_info(bytes attrs, station_info &out);
// Noise of the survey entry on freq, if that entry carries one.
std::optional<int> parse_survey_noise(bytes attrs, unsigned freq);
std::optional<uint64_t> parse_cookie(bytes attrs);
// KEY_SEQ of a GET_KEY reply (at most 6 octets) into seq, zero-filled.
bool parse_key_seq(bytes attrs, uint8_t *seq6);

} // namespace nl80211
