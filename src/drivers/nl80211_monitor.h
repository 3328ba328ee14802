// The access point's monitor interface: its socket filter, the radiotap
// transmit header, the reading of received radiotap frames, and the small
// frames the driver builds itself (deauthentication, null data, EAPOL).
#pragma once

#include <array>
#include <cstdint>

#include <linux/filter.h>

#include "drivers/nl80211_attrs.h"
#include "runtime/runtime.h"

namespace nl80211 {

inline constexpr size_t MONITOR_FILTER_LEN = 29;
// The filter with its symbolic jump targets resolved, ready to attach.
std::array<sock_filter, MONITOR_FILTER_LEN> monitor_filter();

inline constexpr size_t RADIOTAP_TX_HDR_LEN = 14;
// Prefix of every frame sent on the monitor socket.
std::array<uint8_t, RADIOTAP_TX_HDR_LEN> radiotap_tx_header(bool encrypt);

// Radiotap fields this driver reads from received frames.
struct radiotap_info {
    size_t len = 0; // header length
    bool has_flags = false, has_rate = false, has_signal = false, rx = false, tx = false;
    uint8_t flags = 0;
    uint8_t rate = 0;      // 500 kbit/s
    int8_t signal = 0;     // DB_ANTSIGNAL
    uint16_t tx_flags = 0; // bit 0: transmission failed
};
enum class radiotap_status { ok, malformed, iter_error };
// Reads the header; iter_error carries a negative code in err.
radiotap_status parse_radiotap(bytes packet, radiotap_info &out, int &err);

enum class monitor_kind { drop, tx_status, rx_mgmt, rx_from_unknown };
struct monitor_frame {
    monitor_kind kind = monitor_kind::drop;
    bytes frame; // the 802.11 frame without radiotap header and FCS
    // tx_status
    uint16_t type = 0, stype = 0;
    bool ack = false;
    // rx_mgmt
    uint32_t datarate = 0; // 100 kbit/s
    int ssi_signal = 0;
    // rx_from_unknown
    const uint8_t *bssid = nullptr;
    const uint8_t *addr = nullptr;
    bool wds = false;
    const char *why = nullptr; // reason for a drop, for the log
};
// Classifies one packet read from the monitor socket.
monitor_frame classify_monitor_frame(bytes packet);

// Deauthentication (subtype 12) or Disassociation (10): 26 octets.
std::array<uint8_t, 26> build_deauth_frame(bool disassoc, const uint8_t *da, const uint8_t *own,
                                           uint16_t reason);
// (QoS) Null data frame to test a station's presence: the first 24 or 26
// octets of out.
bytes build_null_frame(std::array<uint8_t, 26> &out, bool qos, const uint8_t *da, const uint8_t *own);
// EAPOL in a From-DS data frame with LLC/SNAP; null without memory for it.
wpabuf_ptr build_eapol_frame(const uint8_t *da, const uint8_t *own, bytes eapol, bool encrypt, bool qos);
// Action frame: header D0 00, addresses dst, src, bssid, then the body;
// null without memory for it.
wpabuf_ptr build_action_frame(const uint8_t *dst, const uint8_t *src, const uint8_t *bssid, bytes body);

// Whether an Authentication frame must go out encrypted: only shared-key
// transaction 3.
bool auth_frame_needs_encrypt(bytes frame);

} // namespace nl80211
