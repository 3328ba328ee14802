// The station core's one doorway to the supplicant key state machine: every
// call into it goes through these functions, and the callbacks it is given
// are built here. Private to the station folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/common.h"
#include "station_keys/station_keys.h"

struct sta_iface;
struct network_block;

// The machine's own parameter names.
using keys_param = supp_param;

// Creates the key state machine of the interface; -1 with the message of
// the failing step.
int keys_init(sta_iface *iface);
void keys_deinit(sta_iface *iface);
void keys_set_ifnames(sta_iface *iface);
void keys_set_fast_reauth(sta_iface *iface, int fast_reauth);
int keys_set_param(sta_iface *iface, keys_param param, unsigned value);
void keys_set_own_addr(sta_iface *iface);
// The current network's settings, or none.
void keys_set_config(sta_iface *iface, const network_block *network);
void keys_set_pmk(sta_iface *iface, const uint8_t *pmk, size_t len);
void keys_set_pmk_from_cache(sta_iface *iface);

// Stored IEs: an empty span clears.
int keys_set_own_ie(sta_iface *iface, std::span<const uint8_t> ie);
int keys_set_ap_wpa_ie(sta_iface *iface, std::span<const uint8_t> ie);
int keys_set_ap_rsn_ie(sta_iface *iface, std::span<const uint8_t> ie);
// Builds the own IE into buf (in: room, out: length).
int keys_set_own_ie_default(sta_iface *iface, uint8_t *buf, size_t *len);
// 0, -1 without an own IE, -2 when it does not parse.
int keys_parse_own_ie(sta_iface *iface, rsn_ie_info *info);

void keys_notify_assoc(sta_iface *iface, const uint8_t *bssid);
void keys_notify_disassoc(sta_iface *iface);
void keys_drop_sa(sta_iface *iface);
int keys_rx_eapol(sta_iface *iface, const uint8_t *src, std::span<const uint8_t> frame);
void keys_key_request(sta_iface *iface, int error, int pairwise);
// Starts a PeerKey handshake with another station of the BSS; 0 or -1.
int keys_stk_start(sta_iface *iface, const uint8_t *peer);
void keys_set_rx_replay_counter(sta_iface *iface, const uint8_t *replay_ctr);
// "pairwise_cipher=..\ngroup_cipher=..\nkey_mgmt=..\n"; characters
// written, 0 when they do not fit.
int keys_get_status(sta_iface *iface, char *buf, size_t size);
