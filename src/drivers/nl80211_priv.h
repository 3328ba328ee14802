// The nl80211 back-end's records and the operations its files share.
#pragma once

#include <array>
#include <cstdint>

#include <linux/nl80211.h>

#include "drivers/driver.h"
#include "drivers/nl80211_cmds.h"
#include "drivers/nl80211_netlink.h"
#include "runtime/runtime.h"

namespace nl80211 {

struct nl80211_drv;

// Interfaces whose events and EAPOL frames belong to this radio. A freed
// entry holds 0; lookups scan the whole list.
class own_ifindex_list {
public:
    // 0, or -1 when the list cannot grow.
    int add(int ifindex);
    void remove(int ifindex);
    bool contains(int ifindex) const;
    size_t capacity() const { return idx_.size(); }

private:
    fallible_vector<int> idx_;
};

// Cookies of management frames sent with the frame command whose TX status
// is still to come. When every slot is taken the oldest is forgotten: a
// frame the kernel dropped never reports. 0 is no cookie.
class frame_cookies {
public:
    void add(uint64_t cookie);
    // Whether cookie was pending; it is not any more.
    bool take(uint64_t cookie);

private:
    std::array<uint64_t, 32> c_{};
    size_t next_ = 0;
};

// Management frame types an access point registers for when no monitor
// interface carries them (frame control, type and subtype bits).
struct mgmt_registration {
    uint16_t type;
    bool required; // without it no station can join
    const char *name;
};
inline constexpr std::array<mgmt_registration, 7> ap_mgmt_registrations{{
    {0x00b0, true, "Authentication"},
    {0x0000, true, "Association Request"},
    {0x0020, true, "Reassociation Request"},
    {0x00a0, true, "Disassociation"},
    {0x00c0, true, "Deauthentication"},
    {0x00d0, false, "Action"},
    {0x0040, false, "Probe Request"}, // drivers that answer them themselves refuse
}};

// Stands in for the kernel where there is none (unit tests, fuzzers): it
// gets every request of send_and_recv_msgs and answers it, delivering any
// reply messages through h.
using exchange_fn = int (*)(void *ctx, nl_msg *msg, reply_handler h, void *arg);

// Members are released in reverse order: the link listener first, the
// ioctl socket last.
struct nl80211_global {
    exchange_fn exchange = nullptr;
    void *exchange_ctx = nullptr;
    fallible_vector<nl80211_drv *> interfaces;
    int if_add_ifindex = -1;
    unique_fd ioctl_sock;
    nl_cb_ptr cb;
    nl_handle nl;
    int family = -1;
    netlink_listener_ptr netlink;
};

struct nl80211_bss {
    nl80211_drv *drv = nullptr;
    nl80211_bss *next = nullptr;
    int ifindex = 0;
    uint8_t addr[6] = {};
    char ifname[IFNAME_SIZE] = {};
    char brname[IFNAME_SIZE] = {};
    bool beacon_set = false;
    bool added_bridge = false;
    bool added_if_into_bridge = false;
};

struct nl80211_drv {
    nl80211_global *global = nullptr;
    void *ctx = nullptr;
    int ifindex = 0;
    uint32_t nlmode = NL80211_IFTYPE_STATION;
    char phyname[32] = {};
    driver_capa capa{};
    bool has_capability = false;

    bool associated = false;
    uint8_t bssid[6] = {};
    uint8_t auth_bssid[6] = {};
    uint8_t ssid[32] = {};
    size_t ssid_len = 0;
    int assoc_freq = 0;
    int ap_oper_freq = 0;
    int last_mgmt_freq = 0;
    int operstate = 0;

    nl_handle event;
    eloop_read_registration event_reg;
    nl_handle preq;
    eloop_read_registration preq_reg;

    int monitor_ifidx = -1;
    unique_fd monitor_sock;
    eloop_read_registration monitor_reg;
    unique_fd eapol_sock;
    eloop_read_registration eapol_reg;
    bool no_monitor_iface_capab = false;
    // Access-point management frames over nl80211 (no monitor interface):
    // the handle frames were registered on, and the frames sent awaiting
    // their TX status.
    bool monitor_off_by_param = false;
    nl_handle mgmt;
    eloop_read_registration mgmt_reg;
    frame_cookies mgmt_cookies;

    uint32_t ap_scan_as_station = 0;
    bool scan_complete_events = false;
    bool ignore_if_down_event = false;
    bool if_removed = false;
    bool if_disabled = false;

    own_ifindex_list own_ifindex;
    fallible_vector<int> bridge_ifindex; // the bridges among own_ifindex
    scan_filter_ssid *filter_ssids = nullptr;
    size_t num_filter_ssids = 0;

    uint64_t send_action_cookie = 0;
    uint64_t remain_on_chan_cookie = 0;
    bool pending_remain_on_chan = false;
    bool disabled_11b_rates = false;
    bool in_global_list = false;

    nl80211_bss first_bss;
};

inline bool is_ap_mode(uint32_t nlmode) {
    return nlmode == NL80211_IFTYPE_AP || nlmode == NL80211_IFTYPE_P2P_GO;
}
const char *iftype_name(uint32_t nlmode);

// Request on the command handle; 0 or -errno.
int send_and_recv_msgs(nl80211_drv *drv, nl_msg_ptr msg, reply_handler h = nullptr, void *arg = nullptr);
template <class F> int send_and_recv_msgs_fn(nl80211_drv *drv, nl_msg_ptr msg, F &&fn) {
    return send_and_recv_msgs(
        drv, std::move(msg),
        [](const genl_message &m, void *a) -> int {
            (*static_cast<std::remove_reference_t<F> *>(a))(m);
            return NL_SKIP;
        },
        &fn);
}
inline int fam(const nl80211_drv *drv) { return drv->global->family; }
int ioctl_sock(const nl80211_drv *drv);
int ifindex_of(const char *ifname);
// Name of an interface index into out (IFNAME_SIZE octets); empty when none.
void ifname_of(int ifindex, char *out);
nl80211_drv *drv_of(void *priv);

int set_mode(nl80211_bss *bss, uint32_t nlmode);
int create_iface(nl80211_drv *drv, const char *name, uint32_t iftype, const uint8_t *addr, int wds);
void remove_iface(nl80211_drv *drv, int ifindex);
int register_frame(nl80211_drv *drv, nl_handle &h, uint16_t type, bytes match);
int set_ofdm_only_rates(nl80211_drv *drv, int ifindex, bool lift);

// Shared start and teardown of an interface (station start and AP start).
nl80211_drv *drv_start(void *ctx, const char *ifname, nl80211_global *global);
void drv_teardown(nl80211_drv *drv);
// The part of the start that follows the interface's index (run again when
// a removed interface comes back).
int drv_finish_start(nl80211_drv *drv);

// Takes the BSS's interface out of the bridge it was put in and deletes a
// bridge created for it.
void bridge_undo(nl80211_drv *drv, nl80211_bss *bss);

// Monitor interface, created when entering an AP mode.
int monitor_create(nl80211_drv *drv);
void monitor_remove(nl80211_drv *drv);
int probe_req_report_set(nl80211_drv *drv, bool on);
void stop_beaconing(nl80211_drv *drv);
int send_mlme_frame(nl80211_drv *drv, bytes frame);
int send_monitor_frame(nl80211_drv *drv, bytes frame, bool encrypt);

// Access-point management frames without a monitor interface: frame
// registration, the frame command, EAPOL on the packet socket and client
// probes (nl80211_mgmt.cpp).
bool driver_param_disables_monitor(const char *param);
int mgmt_frames_start(nl80211_drv *drv);
int mgmt_frames_add_bss(nl80211_drv *drv, int ifindex);
void mgmt_frames_stop(nl80211_drv *drv);
inline bool mgmt_frames_active(const nl80211_drv *drv) { return bool(drv->mgmt); }
// freq 0: the operating channel; another one is sent off-channel.
int mgmt_frame_send(nl80211_drv *drv, bytes frame, unsigned freq, unsigned wait_ms);
int mgmt_eapol_send(nl80211_drv *drv, const uint8_t *addr, bytes data, const uint8_t *own_addr);
int mgmt_probe_client(nl80211_drv *drv, const uint8_t *own_addr, const uint8_t *addr);
// The BSS of the radio with that interface index, or null.
const nl80211_bss *bss_by_ifindex(const nl80211_drv *drv, int ifindex);

// Readable event or probe-request handle (handle_ctx: its nl_handle).
void event_receive(int sock, void *eloop_ctx, void *handle_ctx);
// Whether an EAPOL frame received on ifindex is a station's.
bool eapol_ifindex_ok(const nl80211_drv *drv, int ifindex);
// Every message on the event and probe-request handles.
void event_dispatch(nl80211_drv *drv, const genl_message &m);
// The station's notifications (nl80211_sta_events.cpp); false for a
// command that is not one of them.
bool sta_event_dispatch(nl80211_drv *drv, const genl_message &m);
// Scan results event with the frequency and SSID lists of the notification.
void scan_results_event(nl80211_drv *drv, bytes attrs, bool aborted);

// Scan time-out (nl80211_scan.cpp): armed by a scan trigger, cancelled by
// the results or abort event and by teardown.
void scan_timeout_cancel(nl80211_drv *drv);
// Puts an interface that was switched to station mode for a scan back
// into its AP mode.
void scan_restore_ap_mode(nl80211_drv *drv);
// Frequency of the BSS a scan dump marks as associated; 0 when none.
unsigned assoc_freq_from_scan(nl80211_drv *drv);
// MLME request (DEAUTHENTICATE, DISASSOCIATE, DISCONNECT); 0 or -errno.
int mlme_command(nl80211_drv *drv, uint8_t cmd, uint16_t reason, const uint8_t *addr, bool local_state_change);

} // namespace nl80211
