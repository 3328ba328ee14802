// nl80211 back-end: kernel notifications on the event and probe-request
// handles, and rtnetlink link messages, turned into driver events.
#include <cstring>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "drivers/nl80211_priv.h"

namespace nl80211 {

namespace {

// Attributes any notification may carry; each handler reads what it needs.
struct event_attrs {
    // Absent for notifications that concern no single interface; event_dispatch lets those
    // through.
    std::optional<uint32_t> ifindex;
    std::optional<std::array<uint8_t, 6>> mac;
    // Views into the received message, valid only while it is being dispatched.
    std::optional<bytes> frame, ie;
    std::optional<uint32_t> freq, duration, channel_type;
    std::optional<uint64_t> cookie;
    // Carries no value: being present in the message is what sets it.
    flag ack;
    std::optional<nested> scan_freqs, scan_ssids;
    std::optional<int32_t> signal_dbm;
};
// Ties each attribute to the member it fills. An attribute without an entry here is not seen by
// the handlers, so a new one needs both a member and a line.
constexpr std::array event_rules{
    attr<&event_attrs::ifindex>(NL80211_ATTR_IFINDEX),
    attr<&event_attrs::mac>(NL80211_ATTR_MAC),
    attr<&event_attrs::frame>(NL80211_ATTR_FRAME),
    attr<&event_attrs::ie>(NL80211_ATTR_IE),
    attr<&event_attrs::freq>(NL80211_ATTR_WIPHY_FREQ),
    attr<&event_attrs::duration>(NL80211_ATTR_DURATION),
    attr<&event_attrs::channel_type>(NL80211_ATTR_WIPHY_CHANNEL_TYPE),
    attr<&event_attrs::cookie>(NL80211_ATTR_COOKIE),
    attr<&event_attrs::ack>(NL80211_ATTR_ACK),
    attr<&event_attrs::scan_freqs>(NL80211_ATTR_SCAN_FREQUENCIES),
    attr<&event_attrs::scan_ssids>(NL80211_ATTR_SCAN_SSIDS),
    attr<&event_attrs::signal_dbm>(NL80211_ATTR_RX_SIGNAL_DBM),
};

// The data usually lives on the caller's stack and may point into the netlink message, so a
// receiver must copy what it wants to keep after the call. Events without details pass null.
void emit(nl80211_drv *drv, driver_event code, const driver_event_data *d) {
    driver_event_emit(drv->ctx, code, d);
}

// A driver that runs the access point's MLME itself reports stations as
// they come and go. Where this process registered for the management
// frames it handles them itself, and the kernel's reports of the stations
// it added are no news.
bool ap_without_monitor(const nl80211_drv *drv) {
    return is_ap_mode(drv->nlmode) && drv->no_monitor_iface_capab && !mgmt_frames_active(drv);
}

// Reported as an association for an access point whose driver runs the MLME, and as a new peer in
// an ad hoc network. In other modes it is only logged.
void on_new_station(nl80211_drv *drv, const event_attrs &a) {
    if (!a.mac)
        return;
    debug_print(MSG_DEBUG, "nl80211: New station " MACSTR, MAC2STR(a.mac->data()));
    driver_event_data d{};
    if (ap_without_monitor(drv)) {
        // Without association request elements the event carries an empty range and is still sent.
        bytes ie = a.ie.value_or(bytes{});
        debug_hexdump(MSG_DEBUG, "nl80211: Assoc Req IEs", ie);
        d.assoc_info.req_ies = ie.data();
        d.assoc_info.req_ies_len = ie.size();
        d.assoc_info.addr = a.mac->data();
        emit(drv, driver_event::EVENT_ASSOC, &d);
    } else if (drv->nlmode == NL80211_IFTYPE_ADHOC) {
        std::memcpy(d.ibss_rsn_start.peer, a.mac->data(), 6);
        emit(drv, driver_event::EVENT_IBSS_RSN_START, &d);
    }
}

// Mirror of on_new_station: the same two cases, reported as a disassociation or a lost peer.
void on_del_station(nl80211_drv *drv, const event_attrs &a) {
    if (!a.mac)
        return;
    debug_print(MSG_DEBUG, "nl80211: Delete station " MACSTR, MAC2STR(a.mac->data()));
    driver_event_data d{};
    if (ap_without_monitor(drv)) {
        d.disassoc_info.addr = a.mac->data();
        emit(drv, driver_event::EVENT_DISASSOC, &d);
    } else if (drv->nlmode == NL80211_IFTYPE_ADHOC) {
        std::memcpy(d.ibss_peer_lost.peer, a.mac->data(), 6);
        emit(drv, driver_event::EVENT_IBSS_PEER_LOST, &d);
    }
}

} // namespace

// Parses the attributes itself, so it depends only on the raw stream and not on the set
// event_dispatch has already read. Unreadable attributes mean no event.
void scan_results_event(nl80211_drv *drv, bytes attrs, bool aborted) {
    event_attrs a;
    if (!parse_attrs(attrs, event_rules, a))
        return;
    driver_event_data d{};
    // The event points at this local array, which is sound because emit runs before the function
    // returns.
    int freqs[SCAN_INFO_MAX_FREQS];
    d.scan_info.aborted = aborted;
    if (a.scan_freqs) {
        for_each_attr(a.scan_freqs->data, [&](const nl_attr &f) {
            // Entries too short for a 32-bit value are skipped, and those beyond the array's size
            // are dropped without failing the event.
            if (f.data.size() >= 4 && d.scan_info.num_freqs < SCAN_INFO_MAX_FREQS)
                freqs[d.scan_info.num_freqs++] = int(attr_scalar<uint32_t>(f.data));
        });
        d.scan_info.freqs = freqs;
    }
    if (a.scan_ssids)
        for_each_attr(a.scan_ssids->data, [&](const nl_attr &s) {
            // Each entry is a pointer and length into the message, not a copy. A zero length is
            // kept, as it stands for the wildcard SSID.
            if (d.scan_info.num_ssids < SCAN_MAX_SSIDS)
                d.scan_info.ssids[d.scan_info.num_ssids++] = {s.data.data(), s.data.size()};
        });
    emit(drv, driver_event::EVENT_SCAN_RESULTS, &d);
}

namespace {

// The frame must be present; event_dispatch checks that before calling.
void on_frame(nl80211_drv *drv, const event_attrs &a) {
    bytes f = *a.frame;
    // 24 octets is the length of an 802.11 management header, which the address offsets below rely
    // on.
    if (f.size() < 24) {
        debug_print(MSG_DEBUG, "nl80211: Too short action frame");
        return;
    }
    driver_event_data d{};
    int freq = 0;
    if (a.freq) {
        freq = int(*a.freq);
        // Changes only when the kernel reports a frequency, so the last known one survives frames
        // without it.
        drv->last_mgmt_freq = freq;
    }
    // Type is in bits 2 and 3 of the first octet and subtype in bits 4 to 7. For 0xd0 that gives 0
    // (management) and 13 (Action).
    bool action = ((f[0] >> 2) & 3) == 0 && (f[0] >> 4) == 13;
    // The category octet must be there before it is read.
    if (action && f.size() < 25) {
        debug_print(MSG_DEBUG, "nl80211: Too short action frame");
        return;
    }
    if (action && !is_ap_mode(drv->nlmode)) {
        // Frame control and duration take 4 octets, followed by three addresses of 6 octets at 4,
        // 10 and 16. Two octets of sequence control then lead to the body at 24.
        d.rx_action.da = f.data() + 4;
        d.rx_action.sa = f.data() + 10;
        d.rx_action.bssid = f.data() + 16;
        d.rx_action.category = f[24];
        d.rx_action.data = f.data() + 25;
        // The category octet is passed separately and not counted: a frame of 30 octets gives a
        // length of 5.
        d.rx_action.len = f.size() - 25;
        d.rx_action.freq = freq;
        emit(drv, driver_event::EVENT_RX_ACTION, &d);
        return;
    }
    // An access point takes every frame whole, as a monitor interface
    // would have delivered it.
    d.rx_mgmt.frame = f.data();
    d.rx_mgmt.frame_len = f.size();
    // 0 stands for a signal the kernel did not report.
    d.rx_mgmt.ssi_signal = a.signal_dbm.value_or(0);
    emit(drv, driver_event::EVENT_RX_MGMT, &d);
}

void on_frame_tx_status(nl80211_drv *drv, const event_attrs &a) {
    bytes f = *a.frame;
    if (!a.cookie)
        return;
    // The status is ours if its cookie is that of the last action frame or one noted in
    // mgmt_cookies, which is asked only when the first comparison fails.
    bool match = *a.cookie == drv->send_action_cookie || drv->mgmt_cookies.take(*a.cookie);
    debug_print(MSG_DEBUG, "nl80211: Action TX status: cookie=0%llx%s (ack=%d)", static_cast<unsigned long long>(*a.cookie),
                match ? " (match)" : " (unknown)", int(a.ack.set));
    // 10 octets cover the destination address at offsets 4 to 9, the furthest this handler points
    // on its own.
    if (!match || f.size() < 10)
        return;
    driver_event_data d{};
    d.tx_status.type = (f[0] >> 2) & 3;
    d.tx_status.stype = f[0] >> 4;
    d.tx_status.dst = f.data() + 4;
    d.tx_status.data = f.data();
    d.tx_status.data_len = f.size();
    d.tx_status.ack = a.ack.set;
    emit(drv, driver_event::EVENT_TX_STATUS, &d);
}

void on_remain_on_channel(nl80211_drv *drv, const event_attrs &a, bool cancel) {
    uint64_t cookie = a.cookie.value_or(0);
    // A pending request is required as well as the cookie, so a notification without a cookie,
    // read as 0, cannot match when nothing was asked for.
    bool match = drv->pending_remain_on_chan && cookie == drv->remain_on_chan_cookie;
    debug_print(MSG_DEBUG,
                "nl80211: Remain-on-channel event (cancel=%d freq=%u channel_type=%u duration=%u cookie=0x%llx (%s))",
                int(cancel), a.freq.value_or(0), a.channel_type.value_or(0), a.duration.value_or(0),
                static_cast<unsigned long long>(cookie), match ? "match" : "unknown");
    if (!match)
        return;
    // Cleared before the event goes out, so a new request made by the receiver is not wiped
    // afterwards.
    if (cancel)
        drv->pending_remain_on_chan = false;
    driver_event_data d{};
    d.remain_on_channel.freq = a.freq.value_or(0);
    d.remain_on_channel.duration = a.duration.value_or(0);
    emit(drv, cancel ? driver_event::EVENT_CANCEL_REMAIN_ON_CHANNEL : driver_event::EVENT_REMAIN_ON_CHANNEL, &d);
}

// Frames the kernel reports on behalf of an access point that registered
// for them: data from a station that is not associated (or a first
// 4-address frame), and the answer to a client probe.
void on_ap_report(nl80211_drv *drv, uint8_t cmd, const event_attrs &a) {
    if (!a.mac || !is_ap_mode(drv->nlmode))
        return;
    driver_event_data d{};
    if (cmd == NL80211_CMD_PROBE_CLIENT) {
        debug_print(MSG_DEBUG, "nl80211: Client probe of " MACSTR " %s", MAC2STR(a.mac->data()),
                    a.ack.set ? "acknowledged" : "not acknowledged");
        // Only an acknowledged probe proves that the station is still there; silence produces no
        // event.
        if (!a.ack.set)
            return;
        std::memcpy(d.client_poll.addr, a.mac->data(), 6);
        emit(drv, driver_event::EVENT_DRIVER_CLIENT_POLL_OK, &d);
        return;
    }
    // Without an interface index the report is taken to be for the main interface. An index that
    // belongs to no BSS falls back to the first one, so bssid is never null.
    const nl80211_bss *bss = bss_by_ifindex(drv, int(a.ifindex.value_or(uint32_t(drv->ifindex))));
    if (!bss)
        bss = &drv->first_bss;
    d.rx_from_unknown.bssid = bss->addr;
    d.rx_from_unknown.addr = a.mac->data();
    d.rx_from_unknown.wds = cmd == NL80211_CMD_UNEXPECTED_4ADDR_FRAME;
    emit(drv, driver_event::EVENT_RX_FROM_UNKNOWN, &d);
}

} // namespace

// Parses the common attributes once, drops what is malformed or not ours, and hands the rest to
// one handler per command. Commands not handled here go to sta_event_dispatch.
void event_dispatch(nl80211_drv *drv, const genl_message &m) {
    event_attrs a;
    if (!parse_attrs(m.attrs, event_rules, a)) {
        debug_print(MSG_DEBUG, "nl80211: Ignored malformed event (cmd=%d)", m.cmd);
        return;
    }
    // The sockets get notifications for all interfaces on the system. Virtual interfaces and
    // bridges count as ours through own_ifindex, and a message without an index passes.
    if (a.ifindex && int(*a.ifindex) != drv->ifindex && !drv->own_ifindex.contains(int(*a.ifindex))) {
        debug_print(MSG_DEBUG, "nl80211: Ignored event (cmd=%d) for foreign interface (ifindex %d)", m.cmd,
                    int(*a.ifindex));
        return;
    }
    // Done before the switch, so the interface is back in its proper mode by the time the receiver
    // hears of the results.
    if (m.cmd == NL80211_CMD_NEW_SCAN_RESULTS || m.cmd == NL80211_CMD_SCAN_ABORTED)
        scan_restore_ap_mode(drv);
    switch (m.cmd) {
    case NL80211_CMD_NEW_STATION:
        on_new_station(drv, a);
        break;
    case NL80211_CMD_DEL_STATION:
        on_del_station(drv, a);
        break;
    case NL80211_CMD_TRIGGER_SCAN:
        debug_print(MSG_DEBUG, "nl80211: Scan trigger");
        break;
    case NL80211_CMD_NEW_SCAN_RESULTS:
        debug_print(MSG_DEBUG, "nl80211: New scan results available");
        drv->scan_complete_events = true;
        // Cancelled before the event is sent, so that a scan the receiver starts in response keeps
        // its own timeout.
        scan_timeout_cancel(drv);
        scan_results_event(drv, m.attrs, false);
        break;
    case NL80211_CMD_SCAN_ABORTED:
        debug_print(MSG_DEBUG, "nl80211: Scan aborted");
        scan_timeout_cancel(drv);
        scan_results_event(drv, m.attrs, true);
        break;
    case NL80211_CMD_REG_CHANGE:
        debug_print(MSG_DEBUG, "nl80211: Regulatory domain change");
        emit(drv, driver_event::EVENT_CHANNEL_LIST_CHANGED, nullptr);
        break;
    case NL80211_CMD_REG_BEACON_HINT:
        debug_print(MSG_DEBUG, "nl80211: Regulatory beacon hint");
        emit(drv, driver_event::EVENT_CHANNEL_LIST_CHANGED, nullptr);
        break;
    case NL80211_CMD_FRAME:
    case NL80211_CMD_FRAME_TX_STATUS:
        // Both frame handlers use the attribute without testing it, so this check must stay ahead
        // of them.
        if (!a.frame) {
            debug_print(MSG_DEBUG, "nl80211: MLME event %d without frame data", m.cmd);
            break;
        }
        debug_print(MSG_DEBUG, "nl80211: MLME event %d", m.cmd);
        debug_hexdump(MSG_MSGDUMP, "nl80211: MLME event frame", *a.frame);
        if (m.cmd == NL80211_CMD_FRAME)
            on_frame(drv, a);
        else
            on_frame_tx_status(drv, a);
        break;
    case NL80211_CMD_UNEXPECTED_FRAME:
    case NL80211_CMD_UNEXPECTED_4ADDR_FRAME:
    case NL80211_CMD_PROBE_CLIENT:
        on_ap_report(drv, m.cmd, a);
        break;
    case NL80211_CMD_REMAIN_ON_CHANNEL:
        on_remain_on_channel(drv, a, false);
        break;
    case NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL:
        on_remain_on_channel(drv, a, true);
        break;
    default:
        // Gets the raw message, because it may need attributes that event_attrs does not collect.
        if (!sta_event_dispatch(drv, m))
            debug_print(MSG_DEBUG, "nl80211: Ignored unknown event (cmd=%d)", m.cmd);
        break;
    }
}

// ---------------------------------------------------------------------------
// Link messages
// ---------------------------------------------------------------------------

namespace {

// Finds the interface a link message belongs to. The order matters: main indexes come first, then
// a removed interface returning under its name, and last the virtual interfaces and bridges in
// own_ifindex. Null means the link is foreign.
nl80211_drv *drv_for_link(nl80211_global *g, int ifindex, bytes attrs) {
    for (nl80211_drv *d : g->interfaces)
        if (d->ifindex == ifindex)
            return d;
    // A removed interface that comes back under its name has a new index.
    char name[IFNAME_SIZE];
    if (netlink_attr_ifname(attrs, name) == 0)
        for (nl80211_drv *d : g->interfaces)
            if (d->if_removed && std::strcmp(name, d->first_bss.ifname) == 0) {
                debug_print(MSG_DEBUG, "nl80211: Update ifindex for a removed interface");
                // Looks up the new index and repeats mode setting, capability probe and frame
                // registration, since the kernel keeps none of that for a recreated interface.
                drv_finish_start(d);
                return d;
            }
    for (nl80211_drv *d : g->interfaces)
        if (d->own_ifindex.contains(ifindex))
            return d;
    return nullptr;
}

// Index of the bridge or other master the link belongs to; nothing when the attribute is absent or
// too short for 32 bits.
std::optional<uint32_t> link_master(bytes attrs) {
    auto m = netlink_attr_find(attrs, IFLA_MASTER);
    if (!m || m->size() < 4)
        return std::nullopt;
    return attr_scalar<uint32_t>(*m);
}

// Lists the bridge in two places: own_ifindex makes its events count as ours, and bridge_ifindex
// remembers which entries came from link messages.
void bridge_add(nl80211_drv *drv, uint32_t master) {
    char name[IFNAME_SIZE];
    ifname_of(int(master), name);
    debug_print(MSG_DEBUG, "nl80211: Add ifindex %u for bridge %s", master, name);
    // Every port of a bridge names the same master, so an index already listed is left as it is.
    if (drv->own_ifindex.contains(int(master)) || drv->own_ifindex.add(int(master)) < 0)
        return;
    if (!drv->bridge_ifindex.push_back(int(master))) {
        debug_print(MSG_ERROR, "nl80211: No memory to add bridge ifindex %u", master);
        // Takes back the first entry so that the two lists stay in step.
        drv->own_ifindex.remove(int(master));
    }
}

void bridge_remove(nl80211_drv *drv, uint32_t master) {
    char name[IFNAME_SIZE];
    ifname_of(int(master), name);
    debug_print(MSG_DEBUG, "nl80211: Remove ifindex %u for bridge %s", master, name);
    drv->own_ifindex.remove(int(master));
    auto &v = drv->bridge_ifindex;
    for (int *it = v.begin(); it != v.end();) {
        // Erasing moves the following entries down into this position, so the pointer advances
        // only when nothing was erased.
        if (*it == int(master))
            v.erase(it);
        else
            ++it;
    }
}

void interface_status(nl80211_drv *drv, bytes attrs, bool removed) {
    char name[IFNAME_SIZE];
    // The event identifies the interface by name, so a message without one is not reported.
    if (netlink_attr_ifname(attrs, name))
        return;
    driver_event_data d{};
    os_copy_string(d.interface_status.ifname, name, sizeof(d.interface_status.ifname));
    d.interface_status.ievent = removed ? driver_event_data::interface_status::EVENT_INTERFACE_REMOVED
                                        : driver_event_data::interface_status::EVENT_INTERFACE_ADDED;
    debug_print(MSG_DEBUG, "RTM_%sLINK, IFLA_IFNAME: Interface '%s' %s", removed ? "DEL" : "NEW", name,
                removed ? "removed" : "added");
    // Only the main interface's name changes the flag. drv_for_link needs it to recognise the
    // interface when it returns with another index.
    if (std::strcmp(name, drv->first_bss.ifname) == 0)
        drv->if_removed = removed;
    emit(drv, driver_event::EVENT_INTERFACE_STATUS, &d);
}

} // namespace

void link_added(void *ctx, const ifinfomsg *ifi, bytes attrs) {
    auto *g = static_cast<nl80211_global *>(ctx);
    nl80211_drv *drv = drv_for_link(g, ifi->ifi_index, attrs);
    if (!drv) {
        debug_print(MSG_DEBUG, "nl80211: Ignore event for foreign ifindex %d", ifi->ifi_index);
        return;
    }
    bool bridge = ifi->ifi_family == AF_BRIDGE;
    // Bridge port messages matter only to an access point's bridges.
    if (bridge && !is_ap_mode(drv->nlmode))
        return;
    unsigned f = ifi->ifi_flags;
    debug_print(MSG_DEBUG, "RTM_NEWLINK: operstate=%d ifi_flags=0x%x (%s%s%s%s)", drv->operstate, f,
                (f & IFF_UP) ? "[UP]" : "", (f & IFF_RUNNING) ? "[RUNNING]" : "",
                (f & IFF_LOWER_UP) ? "[LOWER_UP]" : "", (f & IFF_DORMANT) ? "[DORMANT]" : "");
    // Up and down are tracked for the main interface only; messages about virtual interfaces and
    // bridges skip to the status report below.
    if (ifi->ifi_index == drv->ifindex) {
        if (!drv->if_disabled && !(f & IFF_UP)) {
            // The message may be older than the present state, so the interface is asked directly
            // before being reported as down.
            if (iface_is_up(ioctl_sock(drv), drv->first_bss.ifname) == 1) {
                debug_print(MSG_DEBUG, "nl80211: Ignore interface down event since interface %s is up",
                            drv->first_bss.ifname);
            } else if (drv->ignore_if_down_event) {
                debug_print(MSG_DEBUG, "nl80211: Interface down");
                debug_print(MSG_DEBUG, "nl80211: Ignore interface down event generated by mode change");
                // Good for one message: the next real down event is reported again.
                drv->ignore_if_down_event = false;
            } else {
                debug_print(MSG_DEBUG, "nl80211: Interface down");
                drv->if_disabled = true;
                emit(drv, driver_event::EVENT_INTERFACE_DISABLED, nullptr);
            }
        } else if (drv->if_disabled && (f & IFF_UP)) {
            debug_print(MSG_DEBUG, "nl80211: Interface up");
            drv->if_disabled = false;
            emit(drv, driver_event::EVENT_INTERFACE_ENABLED, nullptr);
        }
        // The lower layer is up but the interface is neither running nor dormant, although we want
        // it operational, so UP is sent again. For example 0x11003 (up, lower layer up) passes,
        // while 0x11043 has the running bit and does not.
        if (drv->operstate == 1 && (f & (IFF_LOWER_UP | IFF_DORMANT | IFF_RUNNING)) == IFF_LOWER_UP)
            netlink_send_oper_ifla(g->netlink.get(), drv->ifindex, -1, IF_OPER_UP_VALUE);
    }
    interface_status(drv, attrs, false);
    if (bridge)
        if (auto master = link_master(attrs))
            bridge_add(drv, *master);
}

void link_removed(void *ctx, const ifinfomsg *ifi, bytes attrs) {
    auto *g = static_cast<nl80211_global *>(ctx);
    nl80211_drv *drv = drv_for_link(g, ifi->ifi_index, attrs);
    if (!drv) {
        debug_print(MSG_DEBUG, "nl80211: Ignore dellink event for foreign ifindex %d", ifi->ifi_index);
        return;
    }
    // In a bridge message RTM_DELLINK means that a port left its bridge, not that the interface
    // itself is gone.
    bool bridge = ifi->ifi_family == AF_BRIDGE;
    if (!bridge || is_ap_mode(drv->nlmode))
        interface_status(drv, attrs, true);
    // Does not depend on the mode, so a bridge noted while in access point mode is forgotten even
    // if the mode has changed since.
    if (bridge)
        if (auto master = link_master(attrs))
            bridge_remove(drv, *master);
}

} // namespace nl80211
