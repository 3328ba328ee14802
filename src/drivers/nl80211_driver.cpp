// nl80211 back-end: process-wide and per-interface contexts, mode changes,
// virtual interfaces, capabilities, hardware modes and statistics.
#include <cerrno>
#include <cstring>
#include <new>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drivers/nl80211_priv.h"

namespace nl80211 {

// Adds an index by reusing the first zeroed slot that remove left behind, and grows the list only
// when there is none. With {3, 0, 7}, add(5) gives {3, 5, 7}. Answers 0, or -1 when there is no
// memory. Duplicates are not looked for here, so a caller that cares asks contains first, as
// bridge_add does.
int own_ifindex_list::add(int ifindex) {
    debug_print(MSG_DEBUG, "nl80211: Add own interface ifindex %d", ifindex);
    for (int &i : idx_)
        if (i == 0) {
            i = ifindex;
            return 0;
        }
    if (!idx_.push_back(ifindex)) {
        debug_print(MSG_ERROR, "nl80211: No memory to add own interface ifindex %d", ifindex);
        return -1;
    }
    return 0;
}

// Writes 0 over each matching entry instead of shrinking the list; the zero is what marks a slot
// as free for add. An index that is not listed is ignored.
void own_ifindex_list::remove(int ifindex) {
    for (int &i : idx_)
        if (i == ifindex)
            i = 0;
}

bool own_ifindex_list::contains(int ifindex) const {
    // Free slots hold 0, so without this check a failed name lookup, which yields 0, would match
    // one of them.
    if (ifindex <= 0)
        return false;
    for (int i : idx_)
        if (i == ifindex)
            return true;
    return false;
}

const char *iftype_name(uint32_t nlmode) {
    switch (nlmode) {
    case NL80211_IFTYPE_ADHOC:
        return "ADHOC";
    case NL80211_IFTYPE_STATION:
        return "STATION";
    case NL80211_IFTYPE_AP:
        return "AP";
    case NL80211_IFTYPE_MONITOR:
        return "MONITOR";
    case NL80211_IFTYPE_P2P_CLIENT:
        return "P2P_CLIENT";
    case NL80211_IFTYPE_P2P_GO:
        return "P2P_GO";
    default:
        return "unknown";
    }
}

// Consumes the request and waits for the outcome: 0 or a negative errno. Builders answer null when
// an attribute did not fit, so callers can pass their result straight in and get -ENOBUFS here for
// the exchange and no-handle paths.
int send_and_recv_msgs(nl80211_drv *drv, nl_msg_ptr msg, reply_handler h, void *arg) {
    nl80211_global *g = drv->global;
    // When an exchange function is set it replaces the socket completely. It is lent the raw
    // message, which stays owned by msg and is released when this function returns.
    if (g->exchange)
        return msg ? g->exchange(g->exchange_ctx, msg.get(), h, arg) : -ENOBUFS;
    // A context without a command handle has no kernel to talk to.
    if (!g->nl.sock || !g->cb)
        return msg ? -ENOTCONN : -ENOBUFS;
    return send_and_recv(g->nl.sock.get(), g->cb.get(), std::move(msg), h, arg);
}

int ioctl_sock(const nl80211_drv *drv) { return drv->global->ioctl_sock.get(); }

// Answers 0 for a name that no interface has, hence the tests for a value above 0 in the callers.
int ifindex_of(const char *ifname) { return int(if_nametoindex(ifname)); }

// Writes an empty string when the index is not positive or has no interface. The buffer at out
// must hold IFNAME_SIZE bytes.
void ifname_of(int ifindex, char *out) {
    char buf[IF_NAMESIZE];
    if (ifindex <= 0 || !if_indextoname(unsigned(ifindex), buf))
        buf[0] = '\0';
    os_copy_string(out, buf, IFNAME_SIZE);
}

// ---------------------------------------------------------------------------
// Process-wide context
// ---------------------------------------------------------------------------

void link_added(void *ctx, const ifinfomsg *ifi, bytes attrs);
void link_removed(void *ctx, const ifinfomsg *ifi, bytes attrs);

// Builds the context in dependency order: the command handle needs the callbacks, and the family
// lookup needs the handle. Until release() at the end the unique_ptr owns everything, so each
// early return frees what was built so far. The caller gives the result back through
// global_deinit.
void *global_init() {
    std::unique_ptr<nl80211_global> g(new (std::nothrow) nl80211_global);
    if (!g) {
        debug_print(MSG_ERROR, "nl80211: No memory for the global context");
        return nullptr;
    }
    netlink_config cfg{g.get(), link_added, link_removed};
    g->netlink.reset(netlink_open(&cfg));
    if (!g->netlink)
        return nullptr;
    g->cb.reset(nl_cb_alloc(NL_CB_DEFAULT));
    if (!g->cb) {
        debug_print(MSG_ERROR, "nl80211: Failed to allocate netlink callbacks");
        return nullptr;
    }
    auto h = handle_create(g->cb.get(), "nl", true);
    if (!h)
        return nullptr;
    g->nl = std::move(*h);
    // Generic netlink family numbers are assigned by the running kernel, so the id has to be
    // looked up by name before a request can be built.
    g->family = family_id(g->nl, "nl80211");
    if (g->family < 0) {
        debug_print(MSG_ERROR, "nl80211: 'nl80211' generic netlink not found");
        return nullptr;
    }
    g->ioctl_sock.reset(socket(PF_INET, SOCK_DGRAM, 0));
    if (!g->ioctl_sock) {
        perror("socket(PF_INET,SOCK_DGRAM)");
        return nullptr;
    }
    return g.release();
}

// Interfaces should be torn down first: each one keeps a pointer to this context, and drv_teardown
// still sends through it. Any left over are only counted in the log, not freed.
void global_deinit(void *priv) {
    auto *g = static_cast<nl80211_global *>(priv);
    if (!g)
        return;
    if (!g->interfaces.empty())
        debug_print(MSG_ERROR, "nl80211: %u interface(s) remain at nl80211_global_deinit",
                    unsigned(g->interfaces.size()));
    delete g;
}

// ---------------------------------------------------------------------------
// Mode changes
// ---------------------------------------------------------------------------

namespace {

// One attempt with no retry. It leaves drv->nlmode alone; set_mode records the new mode once it
// knows the kernel took it.
int set_mode_once(nl80211_drv *drv, int ifindex, uint32_t nlmode) {
    debug_print(MSG_DEBUG, "nl80211: Set mode ifindex %d iftype %d (%s)", ifindex, int(nlmode),
                iftype_name(nlmode));
    int ret = send_and_recv_msgs(drv, build_set_interface(fam(drv), ifindex, nlmode));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: Failed to set interface %d to mode %d: %d (%s)", ifindex,
                    int(nlmode), ret, strerror(-ret));
    return ret;
}

} // namespace

// Failure is logged here, and the callers in this file go on without looking at the result, so a
// driver that refuses a rate mask does not stop a mode change or a teardown.
int set_ofdm_only_rates(nl80211_drv *drv, int ifindex, bool lift) {
    int ret = send_and_recv_msgs(drv, build_set_tx_bitrate_mask(fam(drv), ifindex, lift));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: Set TX rates failed: ret=%d (%s)", ret, strerror(-ret));
    return ret;
}

// Changes the kernel's mode first, directly or with the interface taken down, and then brings
// frame reception and transmit rates in line with it. The second part also runs when the mode did
// not change, so calling this with the current mode sets up anything still absent.
int set_mode(nl80211_bss *bss, uint32_t nlmode) {
    nl80211_drv *drv = bss->drv;
    // Has to be read before drv->nlmode is overwritten; the cleanup below uses it to tell whether
    // an access point is being left.
    bool was_ap = is_ap_mode(drv->nlmode);
    int ret = set_mode_once(drv, drv->ifindex, nlmode);
    if (ret == 0) {
        drv->nlmode = nlmode;
    } else if (nlmode == drv->nlmode) {
        // The error in ret is dropped on this path: control goes on to the setup below, which
        // answers with its own result.
        debug_print(MSG_DEBUG, "nl80211: Interface already in requested mode - ignore error");
    } else {
        debug_print(MSG_DEBUG, "nl80211: Try mode change after setting interface down");
        int i;
        // At most ten rounds with 100 ms between them, so about a second of waiting. A round is
        // repeated when the interface would not go down or the mode change answered -EBUSY; any
        // other answer to the mode change ends the loop.
        for (i = 0; i < 10; i++) {
            int res = set_iface_up(ioctl_sock(drv), bss->ifname, 0);
            // Lack of permission or a vanished device will not be cured by waiting. ret still
            // holds the error of the first attempt and is what the caller gets.
            if (res == -EACCES || res == -ENODEV)
                break;
            if (res == 0) {
                ret = set_mode_once(drv, drv->ifindex, nlmode);
                if (ret == -EACCES)
                    break;
                if (ret == -EBUSY) {
                    os_pause(0, 100000);
                    continue;
                }
                break;
            }
            debug_print(MSG_DEBUG, "nl80211: Failed to set interface down");
            os_pause(0, 100000);
        }
        if (ret == 0 && i < 10) {
            debug_print(MSG_DEBUG, "nl80211: Mode change succeeded while interface is down");
            // Taking the interface down makes the kernel send a link message. link_added uses up
            // this flag on that message instead of reporting the interface as disabled.
            drv->ignore_if_down_event = true;
            drv->nlmode = nlmode;
            set_iface_up(ioctl_sock(drv), bss->ifname, 1);
        } else {
            if (ret == 0)
                ret = -1;
            debug_print(MSG_DEBUG, "nl80211: Interface mode change to %d from %d failed", int(nlmode),
                        int(drv->nlmode));
            return ret;
        }
    }

    // Leaving access point mode, or never having been in it: drop the registrations and the
    // monitor interface, and forget the beacon so that it counts as not set.
    if (!is_ap_mode(nlmode)) {
        if (was_ap && drv->no_monitor_iface_capab)
            probe_req_report_set(drv, false);
        mgmt_frames_stop(drv);
        monitor_remove(drv);
        bss->beacon_set = false;
    } else if (!drv->no_monitor_iface_capab) {
        // The flag is read a second time after monitor_create fails. If it is set by then, the
        // failure is not fatal and the registration step below takes over; if it is still clear,
        // there is no way to receive management frames and the change fails.
        if (drv->monitor_ifidx < 0 && monitor_create(drv) < 0 && !drv->no_monitor_iface_capab)
            return -1;
        if (drv->monitor_ifidx >= 0)
            debug_print(MSG_INFO, "nl80211: %s: management frames through the monitor interface",
                        bss->ifname);
    }
    // Without a monitor the access point's frames come by registration.
    if (is_ap_mode(nlmode) && drv->no_monitor_iface_capab && mgmt_frames_start(drv) < 0)
        return -1;

    // Wi-Fi Direct does not use the 802.11b rates. disabled_11b_rates remembers that the mask was
    // sent, so that a later change to another mode, or drv_teardown, lifts it again.
    if (nlmode == NL80211_IFTYPE_P2P_CLIENT || nlmode == NL80211_IFTYPE_P2P_GO) {
        set_ofdm_only_rates(drv, drv->ifindex, false);
        drv->disabled_11b_rates = true;
    } else if (drv->disabled_11b_rates) {
        set_ofdm_only_rates(drv, drv->ifindex, true);
        drv->disabled_11b_rates = false;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Virtual interfaces
// ---------------------------------------------------------------------------

namespace {

// Answers the new interface index, or a negative value. Once the kernel has made the interface, a
// later failing step removes it again, so the caller has nothing to undo.
int create_iface_once(nl80211_drv *drv, const char *name, uint32_t iftype, const uint8_t *addr, int wds) {
    debug_print(MSG_DEBUG, "nl80211: Create interface iftype %d (%s)", int(iftype), iftype_name(iftype));
    int ret = send_and_recv_msgs(drv, build_new_interface(fam(drv), drv->ifindex, name, iftype, wds));
    if (ret) {
        debug_print(MSG_ERROR, "Failed to create interface %s: %d (%s)", name, ret, strerror(-ret));
        return ret;
    }
    // The index is found by name, since the reply to the request is not looked at for it.
    int ifidx = ifindex_of(name);
    debug_print(MSG_DEBUG, "nl80211: New interface %s created: ifindex=%d", name, ifidx);
    if (ifidx <= 0)
        return -1;
    // The index must be listed as our own, or event_dispatch would drop the interface's events as
    // foreign.
    if (drv->own_ifindex.add(ifidx) < 0) {
        remove_iface(drv, ifidx);
        return -1;
    }
    // A monitor interface keeps the address it has; for other types a null addr does the same.
    if (addr && iftype != NL80211_IFTYPE_MONITOR && set_ifhwaddr(ioctl_sock(drv), name, addr)) {
        remove_iface(drv, ifidx);
        return -1;
    }
    return ifidx;
}

} // namespace

int create_iface(nl80211_drv *drv, const char *name, uint32_t iftype, const uint8_t *addr, int wds) {
    int ret = create_iface_once(drv, name, iftype, addr, wds);
    // The kernel answers ENFILE when an interface of that name is in the way.
    if (ret == -ENFILE && ifindex_of(name) > 0) {
        debug_print(MSG_INFO, "Try to remove and re-create %s", name);
        // The interface in the way is deleted whoever made it, and creation is tried once more.
        // The second result is final, even if it is -ENFILE again.
        remove_iface(drv, ifindex_of(name));
        ret = create_iface_once(drv, name, iftype, addr, wds);
    }
    // On success ret is the index of the new interface, so the rate mask goes to that one and not
    // to drv->ifindex.
    if (ret >= 0 && (iftype == NL80211_IFTYPE_P2P_CLIENT || iftype == NL80211_IFTYPE_P2P_GO))
        set_ofdm_only_rates(drv, ret, false);
    return ret;
}

void remove_iface(nl80211_drv *drv, int ifindex) {
    debug_print(MSG_DEBUG, "nl80211: Remove interface ifindex=%d", ifindex);
    // Unlisted before the request is sent, so the index is no longer ours even if the kernel
    // refuses to delete the interface.
    drv->own_ifindex.remove(ifindex);
    if (send_and_recv_msgs(drv, build_del_interface(fam(drv), ifindex)))
        debug_print(MSG_ERROR, "Failed to remove interface (ifidx=%d)", ifindex);
}

// The request goes out on h and not on the command handle, because the kernel delivers matching
// frames to the socket that registered for them. match is compared with the start of the frame
// body, after the 802.11 header.
int register_frame(nl80211_drv *drv, nl_handle &h, uint16_t type, bytes match) {
    int ret = send_and_recv(h.sock.get(), drv->global->cb.get(),
                            build_register_frame(fam(drv), drv->ifindex, type, match), nullptr, nullptr);
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Register frame command failed (type=%u): ret=%d (%s)", type, ret,
                    strerror(-ret));
        debug_hexdump(MSG_DEBUG, "nl80211: Register frame match", match);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Per-interface start and teardown
// ---------------------------------------------------------------------------

void event_receive(int, void *eloop_ctx, void *handle_ctx) {
    auto *drv = static_cast<nl80211_drv *>(eloop_ctx);
    auto *h = static_cast<nl_handle *>(handle_ctx);
    debug_print(MSG_DEBUG, "nl80211: Event message available");
    // The handlers below are set on a copy, so the shared callbacks keep their normal checks for
    // command replies. Without memory for the copy, this call reads nothing.
    nl_cb_ptr cb(nl_cb_clone(drv->global->cb.get()));
    if (!cb)
        return;
    // Notifications answer no request of ours, so their sequence numbers would fail the default
    // check.
    nl_cb_set(
        cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, [](nl_msg *, void *) { return int(NL_OK); }, nullptr);
    // A message that cannot be read as generic netlink is skipped; the others go to event_dispatch
    // with the interface as context.
    nl_cb_set(
        cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
        [](nl_msg *msg, void *arg) -> int {
            if (auto m = genl_message_from(msg))
                event_dispatch(static_cast<nl80211_drv *>(arg), *m);
            return NL_SKIP;
        },
        drv);
    nl_recvmsgs(h->sock.get(), cb.get());
}

namespace {

// The group id is asked for on the command socket, but the membership is taken on the event
// socket, where notifications are read. Answers 0, the lookup's own negative error, or -EINVAL
// when joining fails.
int join_group(nl80211_drv *drv, const char *group) {
    int id = mcast_group_id(drv->global->nl.sock.get(), drv->global->cb.get(), "nl80211", group);
    if (id >= 0)
        id = nl_socket_add_membership(drv->event.sock.get(), id) < 0 ? -EINVAL : 0;
    return id;
}

void read_phyname(nl80211_drv *drv) {
    char path[128];
    std::snprintf(path, sizeof(path), "/sys/class/net/%s/phy80211/name", drv->first_bss.ifname);
    FILE *f = std::fopen(path, "r");
    if (!f) {
        debug_print(MSG_DEBUG, "Could not open file %s: %s", path, strerror(errno));
        return;
    }
    // One byte is held back for the terminator written at index n. After a read error n is 0 and
    // the name becomes empty.
    size_t n = std::fread(drv->phyname, 1, sizeof(drv->phyname) - 1, f);
    if (n == 0 && std::ferror(f))
        debug_print(MSG_DEBUG, "Could not read file %s: %s", path, strerror(errno));
    std::fclose(f);
    drv->phyname[n] = '\0';
    // sysfs ends the value with a newline: "phy0\n" is read as 5 bytes and kept as "phy0".
    if (char *nl = std::strchr(drv->phyname, '\n'))
        *nl = '\0';
    debug_print(MSG_DEBUG, "nl80211: interface %s in phy %s", drv->first_bss.ifname, drv->phyname);
}

// Succeeds only if the request went through, the reply was readable and the driver can
// authenticate or connect. The handler runs within the call, so it can fill the locals by
// reference.
int capability_probe(nl80211_drv *drv) {
    wiphy_info info;
    bool parsed = false;
    int ret = send_and_recv_msgs_fn(drv, build_get_wiphy(fam(drv), drv->ifindex),
                                    [&](const genl_message &m) { parsed = parse_wiphy_info(m.attrs, info); });
    if (ret || !parsed)
        return -1;
    return apply_wiphy_info(info, drv->capa);
}

} // namespace

// Runs at first start and again from drv_for_link when a removed interface returns under its name,
// so each step must stand being repeated. The index is looked up anew because it changes in that
// case.
int drv_finish_start(nl80211_drv *drv) {
    nl80211_bss *bss = &drv->first_bss;
    drv->ifindex = ifindex_of(bss->ifname);
    bss->ifindex = drv->ifindex;
    // An interface whose index is in if_add_ifindex, or one not in station mode, keeps its current
    // mode and up or down state.
    if (drv->nlmode == NL80211_IFTYPE_STATION && drv->ifindex != drv->global->if_add_ifindex) {
        if (set_mode(bss, NL80211_IFTYPE_STATION) < 0) {
            debug_print(MSG_DEBUG, "nl80211: Could not configure driver to use managed mode");
            return -1;
        }
        if (set_iface_up(ioctl_sock(drv), bss->ifname, 1)) {
            debug_print(MSG_ERROR, "nl80211: Could not set interface '%s' UP", bss->ifname);
            return -1;
        }
        // With the dormant link mode the interface does not count as operational just because the
        // link is there; set_operstate decides that later.
        netlink_send_oper_ifla(drv->global->netlink.get(), drv->ifindex, IF_LINKMODE_DORMANT_VALUE,
                               IF_OPER_DORMANT_VALUE);
    }
    if (capability_probe(drv))
        return -1;
    // These three fields are assigned after the probe and so replace anything it stored there. The
    // flags are or-ed in instead, which keeps the bits the probe found.
    drv->capa.key_mgmt = DRV_CAPA_KEY_MGMT_WPA | DRV_CAPA_KEY_MGMT_WPA2 | DRV_CAPA_KEY_MGMT_WPA_PSK |
                         DRV_CAPA_KEY_MGMT_WPA2_PSK;
    drv->capa.enc = DRV_CAPA_ENC_WEP40 | DRV_CAPA_ENC_WEP104 | DRV_CAPA_ENC_TKIP | DRV_CAPA_ENC_CCMP;
    drv->capa.auth = AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY | AUTH_ALG_LEAP;
    drv->capa.flags |= DRV_FLAG_SET_KEYS_AFTER_ASSOC_DONE | DRV_FLAG_SANE_ERROR_CODES |
                       DRV_FLAG_EAPOL_TX_STATUS | DRV_FLAG_DEAUTH_TX_STATUS;
    // From here on get_capa answers; before this it fails.
    drv->has_capability = true;
    if (get_ifhwaddr(ioctl_sock(drv), bss->ifname, bss->addr))
        return -1;

    // Each pattern is matched from the first octet of the frame body: the action category and then
    // the action code. The one-octet pattern takes every action of its category.
    static const uint8_t sa_query_resp[] = {0x08, 0x01};
    static const uint8_t ft[] = {0x06};
    static const uint8_t wnm_bss_tm_req[] = {0x0a, 0x07};
    // 0x00d0 is a frame control value for management type and Action subtype: (0xd0 >> 2) & 3 is 0
    // and 0xd0 >> 4 is 13, the same test that on_frame makes.
    bool ok = register_frame(drv, drv->event, 0x00d0, sa_query_resp) == 0;
    if (ok && register_frame(drv, drv->event, 0x00d0, ft) == 0) {
        // Fast transition is offered only once its frames are sure to arrive, so the capability
        // bits wait for the registration.
        drv->capa.key_mgmt |= DRV_CAPA_KEY_MGMT_FT | DRV_CAPA_KEY_MGMT_FT_PSK;
        ok = register_frame(drv, drv->event, 0x00d0, wnm_bss_tm_req) == 0;
    } else {
        ok = false;
    }
    // The first refusal skips the registrations after it, but the interface still starts.
    if (!ok)
        debug_print(MSG_DEBUG, "nl80211: Failed to register Action frame processing - ignore for now");
    return 0;
}

// Answers a listed, running interface or null. After the allocation every failure goes through
// drv_teardown, which copes with a half-built context.
nl80211_drv *drv_start(void *ctx, const char *ifname, nl80211_global *global) {
    if (!global)
        return nullptr;
    auto *drv = new (std::nothrow) nl80211_drv;
    if (!drv) {
        debug_print(MSG_ERROR, "nl80211: No memory for the interface context of %s", ifname);
        return nullptr;
    }
    // The global pointer and the back pointer in first_bss must be set before anything can fail,
    // because drv_teardown and the functions it calls follow them.
    drv->global = global;
    drv->ctx = ctx;
    drv->first_bss.drv = drv;
    os_copy_string(drv->first_bss.ifname, ifname, sizeof(drv->first_bss.ifname));

    auto h = handle_create(global->cb.get(), "event", false);
    if (!h) {
        drv_teardown(drv);
        return nullptr;
    }
    drv->event = std::move(*h);
    // Scan and mlme notifications are required, so failing to join either group ends the start.
    // The regulatory group below is optional.
    int ret = join_group(drv, "scan");
    if (ret < 0) {
        debug_print(MSG_ERROR, "nl80211: Could not add multicast membership for scan events: %d (%s)", ret,
                    strerror(-ret));
        drv_teardown(drv);
        return nullptr;
    }
    ret = join_group(drv, "mlme");
    if (ret < 0) {
        debug_print(MSG_ERROR, "nl80211: Could not add multicast membership for mlme events: %d (%s)", ret,
                    strerror(-ret));
        drv_teardown(drv);
        return nullptr;
    }
    ret = join_group(drv, "regulatory");
    if (ret < 0)
        debug_print(MSG_DEBUG, "nl80211: Could not add multicast membership for regulatory events: %d (%s)",
                    ret, strerror(-ret));
    // The event loop keeps the addresses of drv and its event handle, so the context must not move
    // until event_reg is reset.
    drv->event_reg.add(drv->event.fd(), event_receive, drv, &drv->event);

    read_phyname(drv);
    if (drv_finish_start(drv)) {
        drv_teardown(drv);
        return nullptr;
    }
    // Listing comes last: drv_for_link searches this list, so link messages do not reach an
    // interface that has not finished starting.
    if (!global->interfaces.push_back(drv)) {
        debug_print(MSG_ERROR, "nl80211: No memory to list interface %s", ifname);
        drv_teardown(drv);
        return nullptr;
    }
    drv->in_global_list = true;
    return drv;
}

// Undoes a complete or partial start. What needs the kernel or the event handle goes first, then
// the handle is closed, then the memory is freed.
void drv_teardown(nl80211_drv *drv) {
    if (!drv)
        return;
    nl80211_bss *bss = &drv->first_bss;
    if (drv->preq)
        probe_req_report_set(drv, false);
    bridge_undo(drv, bss);
    if (drv->event) {
        // Everything below talks to the kernel; a start that failed before
        // the event handle existed has nothing there to undo.
        monitor_remove(drv);
        if (is_ap_mode(drv->nlmode))
            stop_beaconing(drv);
    }
    drv->eapol_reg.reset();
    drv->eapol_sock.reset();
    // The mask would otherwise stay on the interface after this process lets go of it.
    if (drv->disabled_11b_rates)
        set_ofdm_only_rates(drv, drv->ifindex, true);
    scan_timeout_cancel(drv);
    // An index of 0 means the name had no interface, so there is nothing to hand back to the
    // kernel.
    if (drv->ifindex > 0) {
        // Gives the operational state back to the kernel, undoing the dormant link mode set in
        // drv_finish_start.
        netlink_send_oper_ifla(drv->global->netlink.get(), drv->ifindex, IF_LINKMODE_DEFAULT_VALUE,
                               IF_OPER_UP_VALUE);
        set_iface_up(ioctl_sock(drv), bss->ifname, 0);
        // Done while the interface is down, when drivers are least likely to refuse. set_mode also
        // stops frame registrations and the monitor if they are still active.
        set_mode(bss, NL80211_IFTYPE_STATION);
    }
    // The event loop has to stop watching the descriptor before the next line closes it.
    drv->event_reg.reset();
    drv->event = nl_handle{};
    std::free(drv->filter_ssids);
    if (drv->in_global_list) {
        auto &v = drv->global->interfaces;
        // The loop ends right after the erase, because the iterator must not be advanced over a
        // changed list.
        for (auto *it = v.begin(); it != v.end(); ++it)
            if (*it == drv) {
                v.erase(it);
                break;
            }
    }
    // BSSes added with if_add are released by if_remove; free any left.
    for (nl80211_bss *b = bss->next; b;) {
        // The link is read before the node is freed. first_bss is a member of drv and not a
        // separate allocation, which is why the walk starts at its successor.
        nl80211_bss *n = b->next;
        delete b;
        b = n;
    }
    delete drv;
}

// ---------------------------------------------------------------------------
// Operations shared by both personalities
// ---------------------------------------------------------------------------

nl80211_drv *drv_of(void *priv) { return priv ? static_cast<nl80211_bss *>(priv)->drv : nullptr; }

// The handle given out is the address of first_bss, not of the driver context; drv_of finds the
// context from it in the other operations.
void *init_with_global(void *ctx, const char *ifname, void *global_priv) {
    nl80211_drv *drv = drv_start(ctx, ifname, static_cast<nl80211_global *>(global_priv));
    return drv ? &drv->first_bss : nullptr;
}

// Tears down the whole interface context with its other BSSes, whichever BSS the handle names.
// Null is accepted.
void deinit(void *priv) {
    if (nl80211_drv *drv = drv_of(priv))
        drv_teardown(drv);
}

int get_capa(void *priv, driver_capa *capa) {
    nl80211_drv *drv = drv_of(priv);
    if (!drv->has_capability)
        return -1;
    *capa = drv->capa;
    return 0;
}

int set_param(void *, const char *param) {
    debug_print(MSG_DEBUG, "nl80211: driver param='%s'", param ? param : "");
    return 0;
}

int sta_clear_stats(void *, const uint8_t *) { return 0; }

// Writes 6 octets, and only while associated; otherwise bssid is left untouched and the answer is
// -1.
int get_bssid(void *priv, uint8_t *bssid) {
    nl80211_drv *drv = drv_of(priv);
    if (!drv->associated)
        return -1;
    std::memcpy(bssid, drv->bssid, 6);
    return 0;
}

// Answers the length, with no terminator written, since an SSID may hold any octets. The buffer
// must have room for the 32 octets an SSID can take.
int get_ssid(void *priv, uint8_t *ssid) {
    nl80211_drv *drv = drv_of(priv);
    if (!drv->associated)
        return -1;
    std::memcpy(ssid, drv->ssid, drv->ssid_len);
    return int(drv->ssid_len);
}

// Points into the interface context, so it is valid only until deinit.
const char *get_radio_name(void *priv) { return drv_of(priv)->phyname; }

int set_operstate(void *priv, int state) {
    nl80211_drv *drv = drv_of(priv);
    debug_print(MSG_DEBUG, "%s: operstate %d->%d (%s)", "wpa_driver_nl80211_set_operstate", drv->operstate, state,
                state ? "UP" : "DORMANT");
    // Kept because link_added compares it with 1 to decide whether the kernel has to be told UP
    // again.
    drv->operstate = state;
    return netlink_send_oper_ifla(drv->global->netlink.get(), drv->ifindex, -1,
                                  state ? IF_OPER_UP_VALUE : IF_OPER_DORMANT_VALUE);
}

void resume(void *priv) {
    nl80211_drv *drv = drv_of(priv);
    if (set_iface_up(ioctl_sock(drv), drv->first_bss.ifname, 1))
        debug_print(MSG_DEBUG, "nl80211: Failed to set interface up on resume event");
}

// Collects the bands, marks HT40 channels from the regulatory rules, adds an 802.11b mode if
// needed and converts the lot. The caller owns the array and frees it with hw_modes_free;
// num_modes and flags are written only on success.
hw_mode *get_hw_feature_data(void *priv, uint16_t *num_modes, uint16_t *flags) {
    nl80211_drv *drv = drv_of(priv);
    mode_list modes;
    bool parsed = true;
    // parsed starts true and can only turn false, so one unreadable message spoils the result even
    // if later ones are fine.
    int ret = send_and_recv_msgs_fn(drv, build_get_wiphy(fam(drv), drv->ifindex), [&](const genl_message &m) {
        if (!parse_wiphy_bands(m.attrs, modes))
            parsed = false;
    });
    if (ret || !parsed || modes.empty())
        return nullptr;
    // The outcome is not checked: without regulatory data the modes are still usable, only without
    // HT40 marks from it.
    send_and_recv_msgs_fn(drv, build_get_reg(fam(drv)),
                          [&](const genl_message &m) { apply_reg_rules(m.attrs, modes); });
    if (!add_11b_mode(modes))
        return nullptr;
    hw_mode *out = modes_to_array(modes);
    if (!out)
        return nullptr;
    *num_modes = uint16_t(modes.size());
    *flags = 0;
    return out;
}

int set_country(void *priv, const char *alpha2) {
    nl80211_drv *drv = drv_of(priv);
    // A null country code and any kernel error all come back as -EINVAL.
    if (!alpha2 || send_and_recv_msgs(drv, build_req_set_reg(fam(drv), alpha2)))
        return -EINVAL;
    return 0;
}

int signal_poll(void *priv, signal_info *si) {
    nl80211_drv *drv = drv_of(priv);
    *si = signal_info{};
    // Stays in place when the reply carries no signal, so callers can tell that from a real dBm
    // value. The 9999 for noise below does the same.
    si->current_signal = -9999;
    station_info st;
    bool got = false;
    int ret = send_and_recv_msgs_fn(drv, build_get_station(fam(drv), drv->ifindex, drv->bssid),
                                    [&](const genl_message &m) { got = parse_station_info(m.attrs, st) == 0; });
    if (got) {
        if (st.signal)
            si->current_signal = *st.signal; // NOLINT(bugprone-signed-char-misuse): dBm, signed
        // From units of 100 kbit/s to kbit/s: 540 becomes 54000, which is 54 Mbit/s.
        if (st.tx_bitrate)
            si->current_txrate = int(*st.tx_bitrate) * 100;
    }
    if (ret)
        return ret;
    // Must be set before the survey request, whose handler compares each entry with it.
    si->frequency = unsigned(drv->assoc_freq);
    si->current_noise = 9999;
    // The survey reports channels one message at a time; only an entry for our frequency that
    // carries noise changes the result.
    return send_and_recv_msgs_fn(drv, build_get_survey(fam(drv), drv->ifindex), [&](const genl_message &m) {
        if (auto n = parse_survey_noise(m.attrs, si->frequency))
            si->current_noise = *n;
    });
}

namespace {
int get_station(nl80211_drv *drv, int ifindex, const uint8_t *addr, station_info &st) {
    bool got = false;
    int ret = send_and_recv_msgs_fn(drv, build_get_station(fam(drv), ifindex, addr),
                                    [&](const genl_message &m) { got = parse_station_info(m.attrs, st) == 0; });
    // A kernel error comes first; a request that succeeded without readable station data is -1.
    return ret ? ret : got ? 0 : -1;
}
} // namespace

int read_sta_driver_data(void *priv, sta_driver_data *data, const uint8_t *addr) {
    auto *bss = static_cast<nl80211_bss *>(priv);
    *data = sta_driver_data{};
    station_info st;
    int ret = get_station(bss->drv, ifindex_of(bss->ifname), addr, st);
    if (ret)
        return ret;
    // Counters the kernel did not report read as 0, so the caller cannot tell them from real
    // zeros.
    data->inactive_msec = st.inactive_msec.value_or(0);
    data->rx_bytes = st.rx_bytes.value_or(0);
    data->tx_bytes = st.tx_bytes.value_or(0);
    data->rx_packets = st.rx_packets.value_or(0);
    data->tx_packets = st.tx_packets.value_or(0);
    return 0;
}

// Unlike read_sta_driver_data, a missing inactivity time is a failure here and not 0, which would
// look like an active station. Whole seconds are rounded down: 1999 ms gives 1.
int get_inact_sec(void *priv, const uint8_t *addr) {
    auto *bss = static_cast<nl80211_bss *>(priv);
    station_info st;
    if (get_station(bss->drv, ifindex_of(bss->ifname), addr, st) || !st.inactive_msec)
        return -1;
    return int(*st.inactive_msec / 1000);
}

} // namespace nl80211
