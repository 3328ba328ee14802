// nl80211 back-end: access-point operations. Radio start with bridges and
// the EAPOL socket, the monitor interface, beacons, keys, stations, radio
// parameters, virtual interfaces and frame transmission.
#include <cerrno>
#include <cstring>
#include <new>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "drivers/nl80211_monitor.h"
#include "drivers/nl80211_priv.h"

namespace nl80211 {

namespace {

// Runs a radio as an access point over nl80211. ap_init starts the driver state, sets address,
// mode and bridge while the interface is down, brings it up and opens the EAPOL socket; its result
// is the priv pointer that later operations take. Most of those build one netlink message and
// return the outcome of sending it. Outgoing frames take the management-frame path, the frame
// command or the monitor interface, depending on mode and capabilities. Received frames become
// driver events. Further BSSes form a list headed by first_bss, which is part of the driver state.
nl80211_bss *bss_of(void *priv) { return static_cast<nl80211_bss *>(priv); }

// Resolved from the name at each call; the stored ifindex field is not used.
int bss_ifindex(const nl80211_bss *bss) { return ifindex_of(bss->ifname); }

void emit(nl80211_drv *drv, driver_event code, const driver_event_data *d) {
    driver_event_emit(drv->ctx, code, d);
}

void eapol_receive(int sock, void *eloop_ctx, void *) {
    auto *drv = static_cast<nl80211_drv *>(eloop_ctx);
    uint8_t buf[3000];
    sockaddr_ll lladdr{};
    socklen_t fromlen = sizeof(lladdr);
    ssize_t len = recvfrom(sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&lladdr), &fromlen);
    if (len < 0) {
        perror("recv");
        return;
    }
    // The socket is not bound to an interface, so EAPOL frames from every interface arrive here
    // and the index has to sort them.
    if (!eapol_ifindex_ok(drv, lladdr.sll_ifindex))
        return;
    driver_event_data d{};
    // A SOCK_DGRAM socket strips the link header, so the sender's address comes from lladdr and
    // buf starts with the EAPOL data. Both are on this stack, so the handler must copy what it
    // keeps.
    d.eapol_rx.src = lladdr.sll_addr;
    d.eapol_rx.data = buf;
    d.eapol_rx.data_len = size_t(len);
    emit(drv, driver_event::EVENT_EAPOL_RX, &d);
}

void monitor_receive(int sock, void *eloop_ctx, void *) {
    auto *drv = static_cast<nl80211_drv *>(eloop_ctx);
    uint8_t buf[3000];
    ssize_t len = recv(sock, buf, sizeof(buf), 0);
    if (len < 0) {
        perror("recv");
        return;
    }
    monitor_frame m = classify_monitor_frame({buf, size_t(len)});
    driver_event_data d{};
    switch (m.kind) {
    case monitor_kind::drop:
        // A frame without a reason text is dropped silently.
        if (m.why)
            debug_print(MSG_EXCESSIVE, "nl80211: monitor frame dropped: %s", m.why);
        return;
    case monitor_kind::tx_status:
        d.tx_status.type = m.type;
        d.tx_status.stype = m.stype;
        // In an 802.11 header two bytes of frame control and two of duration come before the
        // receiver address, hence offset 4. The frame therefore has to hold at least 10 bytes.
        d.tx_status.dst = m.frame.data() + 4;
        d.tx_status.data = m.frame.data();
        d.tx_status.data_len = m.frame.size();
        d.tx_status.ack = m.ack;
        emit(drv, driver_event::EVENT_TX_STATUS, &d);
        return;
    case monitor_kind::rx_mgmt:
        d.rx_mgmt.frame = m.frame.data();
        d.rx_mgmt.frame_len = m.frame.size();
        d.rx_mgmt.datarate = m.datarate;
        d.rx_mgmt.ssi_signal = m.ssi_signal;
        emit(drv, driver_event::EVENT_RX_MGMT, &d);
        return;
    case monitor_kind::rx_from_unknown:
        d.rx_from_unknown.bssid = m.bssid;
        d.rx_from_unknown.addr = m.addr;
        d.rx_from_unknown.wds = m.wds;
        emit(drv, driver_event::EVENT_RX_FROM_UNKNOWN, &d);
        return;
    }
}

int add_bridge_ifindex(nl80211_drv *drv, int ifindex) {
    // An index of zero or less means there is no such bridge yet. That counts as success, since
    // check_bridge calls again after creating one.
    if (ifindex <= 0)
        return 0;
    if (drv->own_ifindex.add(ifindex) < 0)
        return -1;
    if (!drv->bridge_ifindex.push_back(ifindex)) {
        debug_print(MSG_ERROR, "nl80211: No memory to add bridge ifindex %d", ifindex);
        // Undoes the first insertion. An index left in own_ifindex alone would make
        // eapol_ifindex_ok treat the bridge as a wireless interface.
        drv->own_ifindex.remove(ifindex);
        return -1;
    }
    return 0;
}

// Puts the BSS's interface into bridge brname, creating the bridge first
// when it does not exist.
int check_bridge(nl80211_drv *drv, nl80211_bss *bss, const char *brname, const char *ifname) {
    // Recorded before any work is done, because bridge_undo reads the name from the BSS.
    os_copy_string(bss->brname, brname, sizeof(bss->brname));
    if (ifindex_of(brname) <= 0) {
        if (br_add(ioctl_sock(drv), brname) < 0) {
            debug_print(MSG_ERROR, "nl80211: Failed to add the bridge interface %s: %s", brname,
                        strerror(errno));
            return -1;
        }
        // Set as soon as the bridge exists, so that bridge_undo deletes it even if a later step
        // here fails.
        bss->added_bridge = true;
        if (add_bridge_ifindex(drv, ifindex_of(brname)) < 0)
            return -1;
    }
    char in_br[IFNAME_SIZE];
    // When the interface already is in the right bridge, added_if_into_bridge is not set, so
    // bridge_undo leaves alone a membership that was not made here.
    if (br_get(in_br, ifname) == 0) {
        if (std::strcmp(in_br, brname) == 0)
            return 0;
        debug_print(MSG_DEBUG, "nl80211: Removing interface %s from bridge %s", ifname, in_br);
        // An interface can be a port of one bridge at a time, so it has to leave the old one
        // before it can join brname.
        if (br_del_if(ioctl_sock(drv), in_br, ifname) < 0) {
            debug_print(MSG_ERROR, "nl80211: Failed to remove interface %s from bridge %s: %s", ifname, in_br,
                        strerror(errno));
            return -1;
        }
    }
    debug_print(MSG_DEBUG, "nl80211: Adding interface %s into bridge %s", ifname, brname);
    if (br_add_if(ioctl_sock(drv), brname, ifname) < 0) {
        debug_print(MSG_ERROR, "nl80211: Failed to add interface %s into bridge %s: %s", ifname, brname,
                    strerror(errno));
        return -1;
    }
    bss->added_if_into_bridge = true;
    return 0;
}

// Returns 0 or the error from the request. The reply callback picks up the cookie, which stays 0
// if the reply has none; cookie_out is written only on success and may be null.
int frame_cmd(nl80211_drv *drv, unsigned freq, unsigned wait, bytes frame, uint64_t *cookie_out, bool no_cck) {
    frame_request r{drv->ifindex, freq, wait, no_cck, frame};
    uint64_t cookie = 0;
    int ret = send_and_recv_msgs_fn(drv, build_frame(fam(drv), r), [&](const genl_message &m) {
        if (auto c = parse_cookie(m.attrs))
            cookie = *c;
    });
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Frame command failed: ret=%d (%s) (freq=%u wait=%u)", ret,
                    strerror(-ret), freq, wait);
        return ret;
    }
    debug_print(MSG_DEBUG, "nl80211: Frame TX command accepted; cookie 0x%llx", static_cast<unsigned long long>(cookie));
    if (cookie_out)
        *cookie_out = cookie;
    return 0;
}

} // namespace

// Bridges are kept apart from the wireless interfaces: they belong to the
// radio for link events, but an EAPOL frame arriving through one came from
// the wired side and is not a station's.
bool eapol_ifindex_ok(const nl80211_drv *drv, int ifindex) {
    if (!drv->own_ifindex.contains(ifindex))
        return false;
    for (int b : drv->bridge_ifindex)
        if (b == ifindex)
            return false;
    return true;
}

// Reverts just what the two flags say was done by check_bridge. The port is taken out first, then
// the bridge is set down and deleted.
void bridge_undo(nl80211_drv *drv, nl80211_bss *bss) {
    if (bss->added_if_into_bridge && br_del_if(ioctl_sock(drv), bss->brname, bss->ifname) < 0)
        debug_print(MSG_INFO, "nl80211: Failed to remove interface %s from bridge %s: %s", bss->ifname,
                    bss->brname, strerror(errno));
    if (bss->added_bridge) {
        set_iface_up(ioctl_sock(drv), bss->brname, 0); // a bridge that is up cannot be deleted
        if (br_del(ioctl_sock(drv), bss->brname) < 0)
            debug_print(MSG_INFO, "nl80211: Failed to remove bridge %s: %s", bss->brname, strerror(errno));
    }
    // Cleared even if a step failed, so a second call does nothing.
    bss->added_if_into_bridge = bss->added_bridge = false;
}

// ---------------------------------------------------------------------------
// Monitor interface
// ---------------------------------------------------------------------------

int monitor_create(nl80211_drv *drv) {
    const char *ifname = drv->first_bss.ifname;
    // Names longer than the kernel's 15 characters are cut.
    char name[2 * IFNAME_SIZE];
    // A "p2p-" prefix is replaced and any other name is extended: p2p-wlan0-0 becomes mon-wlan0-0,
    // and wlan0 becomes mon.wlan0.
    if (std::strncmp(ifname, "p2p-", 4) == 0)
        std::snprintf(name, sizeof(name), "mon-%s", ifname + 4);
    else
        std::snprintf(name, sizeof(name), "mon.%s", ifname);
    name[IFNAME_SIZE - 1] = '\0';

    drv->monitor_ifidx = create_iface(drv, name, NL80211_IFTYPE_MONITOR, nullptr, 0);
    // Missing support is remembered, so that send_mlme_frame uses the frame command in AP mode
    // instead of a monitor socket.
    if (drv->monitor_ifidx == -EOPNOTSUPP) {
        debug_print(MSG_DEBUG, "nl80211: Driver does not support monitor interface type - try to run without it");
        drv->no_monitor_iface_capab = true;
    }
    if (drv->monitor_ifidx < 0) {
        // A negative errno is folded to -1, the value for no interface; monitor_remove deletes
        // only indexes of zero or more.
        drv->monitor_ifidx = -1;
        return -1;
    }
    // monitor_remove copes with a partly finished setup, so every failure from here on can share
    // it.
    auto fail = [&] {
        monitor_remove(drv);
        return -1;
    };
    if (set_iface_up(ioctl_sock(drv), name, 1))
        return fail();
    drv->monitor_sock.reset(socket(PF_PACKET, SOCK_RAW, htons(ETH_P_ALL)));
    if (!drv->monitor_sock) {
        perror("socket[PF_PACKET,SOCK_RAW]");
        return fail();
    }
    auto filter = monitor_filter();
    sock_fprog prog{uint16_t(filter.size()), filter.data()};
    // The kernel copies the program, so the local filter may go out of scope. A failure is
    // tolerated because classify_monitor_frame sorts the frames in user space anyway.
    if (setsockopt(drv->monitor_sock.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog))) {
        perror("SO_ATTACH_FILTER");
        debug_print(MSG_INFO, "Failed to set socket filter for monitor interface; do filtering in user space");
    }
    sockaddr_ll ll{};
    // sll_protocol is left at zero, which makes bind keep the protocol given to socket().
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = drv->monitor_ifidx;
    if (bind(drv->monitor_sock.get(), reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0) {
        perror("monitor socket bind");
        return fail();
    }
    int prio = 20;
    if (setsockopt(drv->monitor_sock.get(), SOL_SOCKET, SO_PRIORITY, &prio, sizeof(prio))) {
        perror("Failed to set socket priority");
        return fail();
    }
    if (drv->monitor_reg.add(drv->monitor_sock.get(), monitor_receive, drv, nullptr)) {
        debug_print(MSG_INFO, "Could not register monitor read socket");
        return fail();
    }
    return 0;
}

void monitor_remove(nl80211_drv *drv) {
    if (drv->monitor_ifidx >= 0) {
        remove_iface(drv, drv->monitor_ifidx);
        drv->monitor_ifidx = -1;
    }
    // The registration goes before the socket, so the event loop does not watch a closed
    // descriptor. Both resets also run when no interface was created.
    drv->monitor_reg.reset();
    drv->monitor_sock.reset();
}

// Returns -1 when no monitor socket is open, so callers need monitor_create to have succeeded
// first.
int send_monitor_frame(nl80211_drv *drv, bytes frame, bool encrypt) {
    if (!drv->monitor_sock) {
        debug_print(MSG_DEBUG, "nl80211: No monitor socket available for %s", "send_frame");
        return -1;
    }
    auto rt = radiotap_tx_header(encrypt);
    // Header and frame go out as one packet without being joined in a buffer. iovec has no const
    // pointer, hence the cast; sendmsg only reads the data.
    iovec iov[2] = {{rt.data(), rt.size()}, {const_cast<uint8_t *>(frame.data()), frame.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (sendmsg(drv->monitor_sock.get(), &msg, 0) < 0) {
        debug_print(MSG_INFO, "nl80211: sendmsg: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int send_mlme_frame(nl80211_drv *drv, bytes frame) {
    if (frame.size() < 2)
        return -1;
    // The first frame control byte holds the type in bits 2 and 3 and the subtype in the upper
    // four. 0xb0 gives type 0 (management) and subtype 11, authentication; 0x50 gives subtype 5, a
    // Probe Response.
    bool mgmt = ((frame[0] >> 2) & 3) == 0;
    uint8_t stype = frame[0] >> 4;
    // Tested before the other routes: a station or P2P client sends its Probe Response on
    // last_mgmt_freq, with no_cck set.
    if ((drv->nlmode == NL80211_IFTYPE_STATION || drv->nlmode == NL80211_IFTYPE_P2P_CLIENT) && mgmt &&
        stype == 5)
        return frame_cmd(drv, unsigned(drv->last_mgmt_freq), 0, frame, nullptr, true);
    if (mgmt_frames_active(drv))
        return mgmt_frame_send(drv, frame, 0, 0);
    // With no monitor interface the frame goes out on ap_oper_freq, which set_freq records after a
    // successful channel change.
    if (drv->no_monitor_iface_capab && is_ap_mode(drv->nlmode))
        return frame_cmd(drv, unsigned(drv->ap_oper_freq), 0, frame, nullptr, false);
    // Encryption is requested by default. For authentication frames auth_frame_needs_encrypt
    // decides from the frame itself.
    bool encrypt = true;
    if (mgmt && stype == 11)
        encrypt = auth_frame_needs_encrypt(frame);
    return send_monitor_frame(drv, frame, encrypt);
}

int probe_req_report_set(nl80211_drv *drv, bool on) {
    if (!on) {
        // The event loop must stop watching the descriptor before the handle that owns it is
        // replaced.
        drv->preq_reg.reset();
        drv->preq = nl_handle{};
        return 0;
    }
    if (drv->preq) {
        debug_print(MSG_DEBUG, "nl80211: Probe Request reporting already on!");
        return 0;
    }
    auto h = handle_create(drv->global->cb.get(), "preq", false);
    if (!h)
        return -1;
    drv->preq = std::move(*h);
    // 0x0040 is the frame control value of a Probe Request: type 0, subtype 4. The empty match
    // puts no condition on the frame's content.
    if (register_frame(drv, drv->preq, 0x0040, {})) {
        // Emptied again, since a handle left here would make the next call report that reporting
        // is already on.
        drv->preq = nl_handle{};
        return -1;
    }
    // The loop keeps a pointer to drv->preq, so the handle has to stay in this member while it is
    // registered.
    drv->preq_reg.add(drv->preq.fd(), event_receive, drv, &drv->preq);
    return 0;
}

void stop_beaconing(nl80211_drv *drv) {
    for (nl80211_bss *b = &drv->first_bss; b; b = b->next) {
        // Cleared whatever the kernel answers, so the next set_beacon passes false to build_beacon
        // and starts afresh.
        b->beacon_set = false;
        send_and_recv_msgs(drv, build_del_beacon(fam(drv), bss_ifindex(b)));
    }
}

// ---------------------------------------------------------------------------
// Radio start and stop
// ---------------------------------------------------------------------------

void *ap_init(void *bss_ctx, ap_init_params *params) {
    nl80211_drv *drv = drv_start(bss_ctx, params->ifname, static_cast<nl80211_global *>(params->global_priv));
    if (!drv)
        return nullptr;
    nl80211_bss *bss = &drv->first_bss;
    // Used for each failure after drv_start, so the steps below need no cleanup of their own.
    auto fail = [&]() -> void * {
        drv_teardown(drv);
        return nullptr;
    };
    drv->nlmode = NL80211_IFTYPE_AP;
    drv->eapol_sock.reset();
    if (driver_param_disables_monitor(params->driver_param)) {
        // Sets the same flag as a driver without monitor support, which steers send_mlme_frame to
        // the frame command.
        drv->no_monitor_iface_capab = true;
        drv->monitor_off_by_param = true;
    }

    // Notes the bridge the interface is in before anything is changed. The index stays 0 when
    // there is none.
    char cur_br[IFNAME_SIZE] = {};
    int cur_br_ifindex = 0;
    if (br_get(cur_br, params->ifname) == 0) {
        debug_print(MSG_DEBUG, "nl80211: Interface %s is in bridge %s", params->ifname, cur_br);
        cur_br_ifindex = ifindex_of(cur_br);
    }
    bool cur_br_configured = false;
    for (size_t i = 0; i < params->num_bridge; i++) {
        const char *br = params->bridge ? params->bridge[i] : nullptr;
        // A null array and empty entries are both skipped. Entries that do not exist yet add no
        // index; of the configured bridges, check_bridge below creates just the first.
        if (!br || !br[0])
            continue;
        int idx = ifindex_of(br);
        if (add_bridge_ifindex(drv, idx) < 0)
            return fail();
        if (idx > 0 && idx == cur_br_ifindex)
            cur_br_configured = true;
    }
    const char *first_br = params->num_bridge && params->bridge ? params->bridge[0] : nullptr;
    bool first_has_br = first_br && first_br[0];
    // The present bridge is recorded only if it was not configured and no first bridge is given,
    // since otherwise check_bridge would move the interface out of it. With the interface in a
    // bridge of index 7 and no configured bridges, 7 is added. The radio's own index goes into
    // own_ifindex alone, so eapol_ifindex_ok accepts it.
    if ((cur_br_ifindex > 0 && !cur_br_configured && !first_has_br &&
         add_bridge_ifindex(drv, cur_br_ifindex) < 0) ||
        drv->own_ifindex.add(drv->ifindex) < 0)
        return fail();

    // The interface goes down first because drivers commonly refuse to change the address or the
    // type of one that is up.
    set_iface_up(ioctl_sock(drv), bss->ifname, 0);
    if (params->bssid && set_ifhwaddr(ioctl_sock(drv), bss->ifname, params->bssid))
        return fail();
    if (set_mode(bss, NL80211_IFTYPE_AP)) {
        debug_print(MSG_ERROR, "nl80211: Failed to set interface %s into AP mode", bss->ifname);
        return fail();
    }
    if (first_has_br && check_bridge(drv, bss, first_br, bss->ifname) < 0)
        return fail();
    if (set_iface_up(ioctl_sock(drv), bss->ifname, 1))
        return fail();

    drv->eapol_sock.reset(socket(PF_PACKET, SOCK_DGRAM, htons(ETH_P_PAE)));
    if (!drv->eapol_sock) {
        perror("socket(PF_PACKET, SOCK_DGRAM, ETH_P_PAE)");
        return fail();
    }
    if (drv->eapol_reg.add(drv->eapol_sock.get(), eapol_receive, drv, nullptr)) {
        debug_print(MSG_INFO, "Could not register read socket for eapol");
        return fail();
    }
    // Read back from the interface, so bss->addr is right whether or not a bssid was given.
    if (get_ifhwaddr(ioctl_sock(drv), bss->ifname, bss->addr))
        return fail();
    if (params->own_addr)
        std::memcpy(params->own_addr, bss->addr, 6);
    // The BSS is returned, not the driver state, because bss_of casts priv to this type.
    return bss;
}

void ap_deinit(void *priv) {
    if (nl80211_drv *drv = drv_of(priv))
        drv_teardown(drv);
}

int stop_ap(void *priv) {
    stop_beaconing(drv_of(priv));
    return 0;
}

int deinit_ap(void *priv) {
    nl80211_drv *drv = drv_of(priv);
    // Outside AP mode nothing is touched. In AP mode beaconing stops on each BSS, but only the
    // first interface is switched to station type.
    if (!is_ap_mode(drv->nlmode))
        return -1;
    stop_beaconing(drv);
    return set_mode(&drv->first_bss, NL80211_IFTYPE_STATION);
}

// ---------------------------------------------------------------------------
// Beacons
// ---------------------------------------------------------------------------

int set_beacon(void *priv, const beacon_params *p) {
    nl80211_bss *bss = bss_of(priv);
    nl80211_drv *drv = bss->drv;
    debug_print(MSG_DEBUG, "nl80211: Set beacon (beacon_set=%d)", int(bss->beacon_set));
    int ifindex = bss_ifindex(bss);
    // beacon_set tells build_beacon whether a beacon is already in place. It changes only after
    // success, so a retry sends the same kind of request.
    int ret = send_and_recv_msgs(drv, build_beacon(fam(drv), bss->beacon_set, ifindex, *p));
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Beacon set failed: %d (%s)", ret, strerror(-ret));
        return ret;
    }
    bss->beacon_set = true;
    ret = send_and_recv_msgs(drv, build_set_bss_isolate(fam(drv), ifindex, p->isolate));
    // Failing to switch isolation off does no harm where it is not wanted. With isolation
    // requested the error is returned, although the beacon itself is already set.
    if (ret && !p->isolate) {
        debug_print(MSG_DEBUG, "nl80211: Ignore AP isolation configuration error since isolation is not used");
        ret = 0;
    }
    // The result is ignored, so a driver that rejects these parameters does not make the beacon
    // call fail.
    send_and_recv_msgs(drv, build_set_bss_params(fam(drv), ifindex, p->cts_protect, p->preamble,
                                                 p->short_slot_time, p->ht_opmode));
    return ret;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

int set_key(const char *ifname, void *priv, wpa_alg alg, const uint8_t *addr, int key_idx, int set_tx,
            bytes seq, bytes key) {
    nl80211_drv *drv = drv_of(priv);
    // A null ifname means the interface of the BSS itself.
    int ifindex = ifindex_of(ifname ? ifname : bss_of(priv)->ifname);
    debug_print(MSG_DEBUG, "%s: ifindex=%d alg=%d addr=%p key_idx=%d set_tx=%d seq_len=%lu key_len=%lu",
                "wpa_driver_nl80211_set_key", ifindex, int(alg), static_cast<const void *>(addr), key_idx, set_tx,
                static_cast<unsigned long>(seq.size()), static_cast<unsigned long>(key.size()));
    // The cipher depends on both algorithm and key length, so an unfitting pair is refused before
    // a message is built. wpa_alg::none asks for removal and needs no cipher.
    if (alg != wpa_alg::none && !key_cipher_suite(alg, key.size())) {
        debug_print(MSG_ERROR, "%s: Unsupported encryption algorithm %d", "wpa_driver_nl80211_set_key", int(alg));
        return -1;
    }
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // addr may be null, in which case the key is neither broadcast nor pairwise.
    bool broadcast = addr && std::memcmp(addr, bcast, 6) == 0;
    if (broadcast)
        debug_print(MSG_DEBUG, "   broadcast key");
    else if (addr) {
        debug_print(MSG_DEBUG, "   addr=" MACSTR, MAC2STR(addr));
        if (alg != wpa_alg::wep && key_idx && !set_tx)
            debug_print(MSG_DEBUG, "   RSN IBSS RX GTK");
    }
    key_request r{ifindex, alg, addr, key_idx, set_tx, seq, key};
    int ret = send_and_recv_msgs(drv, build_key(fam(drv), r));
    // Removing a key that is not there already has the wanted result, so these two errors become
    // success.
    if ((ret == -ENOENT || ret == -ENOLINK) && alg == wpa_alg::none)
        ret = 0;
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: set_key failed; err=%d %s)", ret, strerror(-ret));
        return ret;
    }
    // Only a transmit key goes on to become the default. For an AP, a group key with the broadcast
    // address and set_tx = 1 leads to a second message, while a key with a station's address stops
    // at the next test.
    if (!set_tx || alg == wpa_alg::none)
        return 0;
    // A pairwise key of an AP's station is never the default key.
    if (is_ap_mode(drv->nlmode) && addr && !broadcast)
        return 0;
    ret = send_and_recv_msgs(drv, build_set_default_key(fam(drv), r));
    if (ret == -ENOENT)
        ret = 0;
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: set_key default failed; err=%d %s)", ret, strerror(-ret));
    return ret;
}

int get_seqnum(const char *ifname, void *priv, const uint8_t *addr, int key_idx, uint8_t *seq) {
    nl80211_drv *drv = drv_of(priv);
    // Zeroed first, so seq reads as 0 if the request fails or the reply carries no counter. The
    // buffer must hold 6 bytes.
    std::memset(seq, 0, 6);
    int ifindex = ifindex_of(ifname ? ifname : bss_of(priv)->ifname);
    return send_and_recv_msgs_fn(drv, build_get_key(fam(drv), ifindex, addr, key_idx),
                                 [&](const genl_message &m) { parse_key_seq(m.attrs, seq); });
}

// ---------------------------------------------------------------------------
// Stations
// ---------------------------------------------------------------------------

int flush(void *priv) {
    nl80211_bss *bss = bss_of(priv);
    // A request that names no station removes all stations of the interface.
    return send_and_recv_msgs(bss->drv, build_del_station(fam(bss->drv), bss_ifindex(bss), nullptr));
}

int sta_remove(void *priv, const uint8_t *addr) {
    nl80211_bss *bss = bss_of(priv);
    int ret = send_and_recv_msgs(bss->drv, build_del_station(fam(bss->drv), bss_ifindex(bss), addr));
    // A station that is already gone counts as removed.
    return ret == -ENOENT ? 0 : ret;
}

int sta_add(void *priv, const sta_add_params *p) {
    nl80211_bss *bss = bss_of(priv);
    nl80211_drv *drv = bss->drv;
    // Refused here, before any message is sent, if the driver does not report TDLS support.
    if ((p->flags & DRV_STA_TDLS_PEER) && !(drv->capa.flags & DRV_FLAG_TDLS_SUPPORT))
        return -EOPNOTSUPP;
    int ret = send_and_recv_msgs(drv, build_sta_add(fam(drv), bss_ifindex(bss), *p));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: NL80211_CMD_%s_STATION result: %d (%s)", p->set ? "SET" : "NEW", ret,
                    strerror(-ret));
    // An entry that already exists counts as success, so adding a station twice is not an error.
    return ret == -EEXIST ? 0 : ret;
}

int sta_set_flags(void *priv, const uint8_t *addr, uint32_t total_flags, uint32_t flags_or,
                  uint32_t flags_and) {
    nl80211_bss *bss = bss_of(priv);
    return send_and_recv_msgs(bss->drv, build_sta_set_flags(fam(bss->drv), bss_ifindex(bss), addr,
                                                            total_flags, flags_or, flags_and));
}

int sta_deauth(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason) {
    // The reason is narrowed to 16 bits, the width of the field in the frame. The first argument
    // selects deauthentication; sta_disassoc passes true.
    auto f = build_deauth_frame(false, addr, own_addr, uint16_t(reason));
    return send_mlme_frame(drv_of(priv), f);
}

int sta_disassoc(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason) {
    auto f = build_deauth_frame(true, addr, own_addr, uint16_t(reason));
    return send_mlme_frame(drv_of(priv), f);
}

void poll_client(void *priv, const uint8_t *own_addr, const uint8_t *addr, int qos) {
    nl80211_drv *drv = drv_of(priv);
    // The frame command takes no data frames; the kernel sends the null frame.
    if (mgmt_frames_active(drv)) {
        mgmt_probe_client(drv, own_addr, addr);
        return;
    }
    // Room for the longer form: a 24-byte header plus 2 bytes of QoS control. The returned frame
    // lies in buf, which has to last until the send is done.
    std::array<uint8_t, 26> buf;
    if (send_mlme_frame(drv_of(priv), build_null_frame(buf, qos != 0, addr, own_addr)) < 0)
        debug_print(MSG_DEBUG, "nl80211_send_null_frame: Failed to send poll frame");
}

int send_eapol(void *priv, const uint8_t *addr, bytes data, int encrypt, const uint8_t *own_addr,
               uint32_t flags) {
    // On this path encrypt and flags are not used. The monitor path needs them, since there the
    // whole 802.11 frame is built in user space.
    if (mgmt_frames_active(drv_of(priv)))
        return mgmt_eapol_send(drv_of(priv), addr, data, own_addr);
    auto f = build_eapol_frame(addr, own_addr, data, encrypt != 0, (flags & DRV_STA_WMM) != 0);
    if (!f)
        return -1;
    int ret = send_monitor_frame(drv_of(priv), wpabuf_span(f.get()), encrypt != 0);
    if (ret < 0)
        debug_print(MSG_ERROR, "i802_send_eapol - packet len: %lu - failed: %d (%s)",
                    static_cast<unsigned long>(wpabuf_len(f.get())), errno, strerror(errno));
    return ret;
}

// Goes straight to the monitor socket without choosing a route as send_mlme does, so it returns -1
// when that socket is not open.
int send_frame(void *priv, bytes data, int encrypt) { return send_monitor_frame(drv_of(priv), data, encrypt != 0); }

int send_mlme(void *priv, bytes frame) { return send_mlme_frame(drv_of(priv), frame); }

// ---------------------------------------------------------------------------
// Radio parameters
// ---------------------------------------------------------------------------

int set_freq(void *priv, const freq_params *f) {
    nl80211_drv *drv = drv_of(priv);
    debug_print(MSG_DEBUG, "nl80211: Set freq %d (ht_enabled=%d sec_channel_offset=%d)", f->freq, f->ht_enabled,
                f->sec_channel_offset);
    int ret = send_and_recv_msgs(drv, build_set_wiphy_freq(fam(drv), drv->ifindex, *f));
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Failed to set channel (freq=%d): %d (%s)", f->freq, ret, strerror(-ret));
        // ap_oper_freq keeps its old value here, because the radio has not moved to the new
        // channel.
        return -1;
    }
    // Frames sent without a monitor interface go out on the AP's channel.
    drv->ap_oper_freq = f->freq;
    return 0;
}

int set_rts(void *priv, int rts) {
    nl80211_drv *drv = drv_of(priv);
    // The threshold belongs to the radio, not to one BSS, so the request goes through the driver's
    // main interface.
    int ret = send_and_recv_msgs(drv, build_set_wiphy_rts(fam(drv), drv->ifindex, rts));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: Failed to set RTS threshold %d: %d (%s)", rts, ret, strerror(-ret));
    return ret;
}

int set_frag(void *priv, int frag) {
    nl80211_drv *drv = drv_of(priv);
    int ret = send_and_recv_msgs(drv, build_set_wiphy_frag(fam(drv), drv->ifindex, frag));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: Failed to set fragmentation threshold %d: %d (%s)", frag, ret,
                    strerror(-ret));
    return ret;
}

// Only the basic rates reach the kernel; the list of supported rates and the mode are ignored.
int set_rate_sets(void *priv, const int *, const int *basic_rates, int) {
    nl80211_bss *bss = bss_of(priv);
    return send_and_recv_msgs(bss->drv, build_set_bss_basic_rates(fam(bss->drv), bss_ifindex(bss), basic_rates));
}

int set_tx_queue_params(void *priv, int queue, int aifs, int cw_min, int cw_max, int burst_time) {
    nl80211_bss *bss = bss_of(priv);
    int ret = send_and_recv_msgs(
        bss->drv, build_set_wiphy_txq(fam(bss->drv), bss_ifindex(bss), queue, aifs, cw_min, cw_max, burst_time));
    // Any kernel error is reduced to -1, unlike in set_rts and set_frag, which pass the code on.
    return ret ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Virtual interfaces, VLANs and 4-address stations
// ---------------------------------------------------------------------------

namespace {
uint32_t if_type_to_nl(driver_if_type t) {
    switch (t) {
    case driver_if_type::station:
        return NL80211_IFTYPE_STATION;
    case driver_if_type::ap_vlan:
        return NL80211_IFTYPE_AP_VLAN;
    case driver_if_type::ap_bss:
        return NL80211_IFTYPE_AP;
    case driver_if_type::p2p_go:
        return NL80211_IFTYPE_P2P_GO;
    // Both values give the client type, so a group interface starts out as a P2P client.
    case driver_if_type::p2p_client:
    case driver_if_type::p2p_group:
        return NL80211_IFTYPE_P2P_CLIENT;
    }
    // Reached only by a value outside the enumerators above. Having no default label lets the
    // compiler warn when a new one is not handled.
    return NL80211_IFTYPE_STATION;
}
} // namespace

int if_add(void *priv, driver_if_type type, const char *ifname, const uint8_t *addr, void *bss_ctx,
           void **drv_priv, char *force_ifname, uint8_t *if_addr, const char *bridge) {
    nl80211_bss *parent = bss_of(priv);
    nl80211_drv *drv = parent->drv;
    (void)bss_ctx;
    // Emptied because the interface gets the requested name and no other is forced on the caller.
    if (force_ifname)
        force_ifname[0] = '\0';
    nl80211_bss *nb = nullptr;
    if (type == driver_if_type::ap_bss) {
        // Allocated before the kernel interface is created, so running out of memory leaves
        // nothing to undo.
        nb = new (std::nothrow) nl80211_bss;
        if (!nb) {
            debug_print(MSG_ERROR, "nl80211: No memory for BSS %s", ifname);
            return -1;
        }
    }
    if (addr && if_addr)
        std::memcpy(if_addr, addr, 6);
    int ifidx = create_iface(drv, ifname, if_type_to_nl(type), addr, 0);
    if (ifidx < 0) {
        delete nb;
        return -1;
    }
    // With no address given, the parent's address is reported, not one read from the new
    // interface.
    if (!addr && if_addr && get_ifhwaddr(ioctl_sock(drv), parent->ifname, if_addr)) {
        remove_iface(drv, ifidx);
        delete nb;
        return -1;
    }
    if (bridge && bridge[0]) {
        // check_bridge needs a BSS to record its work in. Types other than ap_bss have none that
        // lasts, so a temporary one is used and its flags are lost on return.
        nl80211_bss tmp;
        nl80211_bss *bb = nb ? nb : &tmp;
        if (check_bridge(drv, bb, bridge, ifname) < 0) {
            debug_print(MSG_ERROR, "nl80211: Failed to add the new interface %s to a bridge %s", ifname, bridge);
            remove_iface(drv, ifidx);
            delete nb;
            return -1;
        }
    }
    if (nb) {
        if (set_iface_up(ioctl_sock(drv), ifname, 1)) {
            remove_iface(drv, ifidx);
            delete nb;
            return -1;
        }
        nb->drv = drv;
        os_copy_string(nb->ifname, ifname, sizeof(nb->ifname));
        nb->ifindex = ifidx;
        get_ifhwaddr(ioctl_sock(drv), ifname, nb->addr);
        // Linked in directly behind first_bss, which is never allocated on its own and stays the
        // head of the list.
        nb->next = drv->first_bss.next;
        drv->first_bss.next = nb;
        if (mgmt_frames_add_bss(drv, ifidx) < 0) {
            // Nothing has been inserted since, so nb still follows the head and a single
            // assignment unlinks it.
            drv->first_bss.next = nb->next;
            remove_iface(drv, ifidx);
            delete nb;
            return -1;
        }
        // The list owns nb until if_remove deletes it; the caller uses the pointer as priv for
        // this BSS. Other interface types leave drv_priv untouched.
        if (drv_priv)
            *drv_priv = nb;
    }
    drv->global->if_add_ifindex = ifidx;
    return 0;
}

int if_remove(void *priv, driver_if_type type, const char *ifname) {
    nl80211_drv *drv = drv_of(priv);
    int ifindex = ifindex_of(ifname);
    debug_print(MSG_DEBUG, "nl80211: %s(type=%d ifname=%s) ifindex=%d", "wpa_driver_nl80211_if_remove",
                int(type), ifname, ifindex);
    if (ifindex <= 0)
        return -1;
    remove_iface(drv, ifindex);
    // Only an ap_bss interface has a BSS record to clean up.
    if (type != driver_if_type::ap_bss)
        return 0;
    // The search starts behind first_bss, so that embedded entry cannot be deleted. prev trails by
    // one to allow unlinking from a singly linked list.
    for (nl80211_bss *prev = &drv->first_bss; prev->next; prev = prev->next) {
        nl80211_bss *b = prev->next;
        if (std::strcmp(b->ifname, ifname) != 0)
            continue;
        // Has to run before the delete, since it reads the bridge name and flags from b.
        bridge_undo(drv, b);
        prev->next = b->next;
        delete b;
        return 0;
    }
    debug_print(MSG_INFO, "nl80211: %s - could not find BSS %p in the list", "wpa_driver_nl80211_if_remove",
                static_cast<const void *>(ifname));
    return 0;
}

// Moves the station to the interface called ifname; passing the BSS's own name moves it back.
// vlan_id appears only in the log.
int set_sta_vlan(void *priv, const uint8_t *addr, const char *ifname, int vlan_id) {
    nl80211_bss *bss = bss_of(priv);
    int ret = send_and_recv_msgs(bss->drv,
                                 build_set_sta_vlan(fam(bss->drv), bss_ifindex(bss), addr, ifindex_of(ifname)));
    if (ret)
        debug_print(MSG_ERROR,
                    "nl80211: NL80211_ATTR_STA_VLAN (addr=" MACSTR " ifname=%s vlan_id=%d) failed: %d (%s)",
                    MAC2STR(addr), ifname, vlan_id, ret, strerror(-ret));
    return ret;
}

int set_wds_sta(void *priv, const uint8_t *addr, int aid, int val, const char *bridge_ifname) {
    nl80211_bss *bss = bss_of(priv);
    nl80211_drv *drv = bss->drv;
    char name[2 * IFNAME_SIZE + 16];
    // The name follows from BSS and association ID alone, so switching off finds the interface
    // again without stored state: wlan0 with aid 3 gives wlan0.sta3. The line below cuts it to the
    // kernel's limit.
    std::snprintf(name, sizeof(name), "%s.sta%d", bss->ifname, aid);
    name[IFNAME_SIZE - 1] = '\0';
    debug_print(MSG_DEBUG, "nl80211: Set WDS STA addr=" MACSTR " aid=%d val=%d name=%s", MAC2STR(addr), aid, val,
                name);
    if (val) {
        // An interface left from an earlier call is reused and not bridged again; the call then
        // just brings it up and moves the station.
        if (ifindex_of(name) <= 0) {
            if (create_iface(drv, name, NL80211_IFTYPE_AP_VLAN, bss->addr, 1) < 0)
                return -1;
            if (bridge_ifname && bridge_ifname[0] && br_add_if(ioctl_sock(drv), bridge_ifname, name))
                return -1;
        }
        // Brought up first, because the kernel refuses to move a station to a VLAN interface that
        // is down.
        set_iface_up(ioctl_sock(drv), name, 1);
        return set_sta_vlan(priv, addr, name, 0);
    }
    if (bridge_ifname && bridge_ifname[0])
        br_del_if(ioctl_sock(drv), bridge_ifname, name);
    // The station returns to the BSS's interface before its own is removed, so it is not attached
    // to one being deleted. Failures in this branch do not stop the teardown, which returns 0.
    set_sta_vlan(priv, addr, bss->ifname, 0);
    int idx = ifindex_of(name);
    if (idx > 0)
        remove_iface(drv, idx);
    return 0;
}

// ---------------------------------------------------------------------------
// Action frames, remain-on-channel and Probe Request reporting
// ---------------------------------------------------------------------------

int send_action(void *priv, unsigned freq, unsigned wait_ms, const uint8_t *dst, const uint8_t *src,
                const uint8_t *bssid, bytes data, int no_cck) {
    nl80211_drv *drv = drv_of(priv);
    debug_print(MSG_DEBUG, "nl80211: Send Action frame (ifindex=%d, wait=%d ms no_cck=%d)", drv->ifindex,
                int(wait_ms), no_cck);
    auto buf = build_action_frame(dst, src, bssid, data);
    if (!buf)
        return -1;
    bytes f = wpabuf_span(buf.get());
    if (mgmt_frames_active(drv))
        return mgmt_frame_send(drv, f, freq, wait_ms);
    // In AP mode freq and wait_ms have no effect, because send_mlme_frame chooses the route and
    // channel itself.
    if (is_ap_mode(drv->nlmode))
        return send_mlme_frame(drv, f);
    // The cookie is kept for send_action_cancel_wait, and a later frame accepted on this route
    // overwrites it.
    return frame_cmd(drv, freq, wait_ms, f, &drv->send_action_cookie, no_cck != 0);
}

void send_action_cancel_wait(void *priv) {
    nl80211_drv *drv = drv_of(priv);
    // The cookie tells the kernel which frame's wait to end. A failure is logged but not reported
    // to the caller.
    int ret = send_and_recv_msgs(drv, build_frame_wait_cancel(fam(drv), drv->ifindex, drv->send_action_cookie));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: wait cancel failed: ret=%d (%s)", ret, strerror(-ret));
}

int remain_on_channel(void *priv, unsigned freq, unsigned duration) {
    nl80211_drv *drv = drv_of(priv);
    uint64_t cookie = 0;
    int ret = send_and_recv_msgs_fn(drv, build_remain_on_channel(fam(drv), drv->ifindex, freq, duration),
                                    [&](const genl_message &m) {
                                        if (auto c = parse_cookie(m.attrs))
                                            cookie = *c;
                                    });
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Failed to request remain-on-channel (freq=%d duration=%u): %d (%s)",
                    int(freq), duration, ret, strerror(-ret));
        return -1;
    }
    debug_print(MSG_DEBUG, "nl80211: Remain-on-channel cookie 0x%llx for freq=%u MHz duration=%u",
                static_cast<unsigned long long>(cookie), freq, duration);
    // Stored only once the kernel has accepted the request, because the cookie is what a later
    // cancel names. The pending flag is what lets cancel_remain_on_channel go ahead.
    drv->remain_on_chan_cookie = cookie;
    drv->pending_remain_on_chan = true;
    return 0;
}

int cancel_remain_on_channel(void *priv) {
    nl80211_drv *drv = drv_of(priv);
    // Without a pending request the stored cookie may be stale or unset, so nothing is sent.
    if (!drv->pending_remain_on_chan) {
        debug_print(MSG_DEBUG, "nl80211: No pending remain-on-channel to cancel");
        return -1;
    }
    debug_print(MSG_DEBUG, "nl80211: Cancel remain-on-channel with cookie 0x%llx",
                static_cast<unsigned long long>(drv->remain_on_chan_cookie));
    int ret = send_and_recv_msgs(
        drv, build_cancel_remain_on_channel(fam(drv), drv->ifindex, drv->remain_on_chan_cookie));
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Failed to cancel remain-on-channel: %d (%s)", ret, strerror(-ret));
        return -1;
    }
    // Success means that the kernel took the request; pending_remain_on_chan is not cleared by
    // this function.
    return 0;
}

// Any nonzero report switches reporting on. Asking again for the current state returns 0.
int probe_req_report(void *priv, int report) { return probe_req_report_set(drv_of(priv), report != 0); }

} // namespace nl80211
