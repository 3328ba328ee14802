// nl80211 back-end: the access point's management frames where no monitor
// interface carries them (kernels without cooked monitors, or a driver
// parameter). Frames are registered for on a handle of their own and come
// back as FRAME events; they leave with the frame command and their TX
// status is matched by cookie. EAPOL goes through the packet socket and
// the activity poll through the kernel's client probe.
#include <cerrno>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include "drivers/nl80211_priv.h"

namespace nl80211 {

void frame_cookies::add(uint64_t cookie) {
    if (!cookie)
        return;
    c_[next_] = cookie;
    next_ = (next_ + 1) % c_.size();
}

bool frame_cookies::take(uint64_t cookie) {
    if (!cookie)
        return false;
    for (uint64_t &c : c_)
        if (c == cookie) {
            c = 0;
            return true;
        }
    return false;
}

bool driver_param_disables_monitor(const char *param) {
    if (!param)
        return false;
    bool off = false;
    static constexpr char key[] = "use_monitor=";
    for (const char *p = param; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *end = p;
        while (*end && *end != ' ' && *end != '\t' && *end != ',')
            end++;
        size_t len = size_t(end - p);
        if (len == sizeof(key) && std::strncmp(p, key, sizeof(key) - 1) == 0)
            off = p[sizeof(key) - 1] == '0';
        p = end;
    }
    return off;
}

const nl80211_bss *bss_by_ifindex(const nl80211_drv *drv, int ifindex) {
    for (const nl80211_bss *b = &drv->first_bss; b; b = b->next)
        if (b->ifindex == ifindex)
            return b;
    return nullptr;
}

namespace {

// The interface a frame from addr leaves on: the kernel sends a management
// frame only from the interface whose address is its source.
const nl80211_bss *bss_by_addr(const nl80211_drv *drv, const uint8_t *addr) {
    for (const nl80211_bss *b = &drv->first_bss; b; b = b->next)
        if (addr && std::memcmp(b->addr, addr, 6) == 0)
            return b;
    return nullptr;
}

int ifindex_for_addr(const nl80211_drv *drv, const uint8_t *addr) {
    const nl80211_bss *b = bss_by_addr(drv, addr);
    return b ? b->ifindex : drv->ifindex;
}

int mgmt_request(nl80211_drv *drv, nl_msg_ptr msg) {
    return send_and_recv(drv->mgmt.sock.get(), drv->global->cb.get(), std::move(msg), nullptr, nullptr);
}

} // namespace

int mgmt_frames_add_bss(nl80211_drv *drv, int ifindex) {
    if (!drv->mgmt)
        return 0;
    for (const mgmt_registration &r : ap_mgmt_registrations) {
        int ret = mgmt_request(drv, build_register_frame(fam(drv), ifindex, r.type, {}));
        if (ret == 0)
            continue;
        debug_print(MSG_DEBUG, "nl80211: Register frame command failed (type=%u): ret=%d (%s)", r.type, ret,
                    strerror(-ret));
        if (r.required) {
            debug_print(MSG_ERROR, "nl80211: Could not register for %s frames on ifindex %d", r.name, ifindex);
            return -1;
        }
        debug_print(MSG_DEBUG, "nl80211: No %s frames from the kernel on ifindex %d", r.name, ifindex);
    }
    // Without this, data frames of unassociated stations go unanswered
    // (no Deauthentication for class 3 frames) and 4-address stations are
    // not noticed; the access point still works.
    int ret = mgmt_request(drv, build_unexpected_frame(fam(drv), ifindex));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: No reports of frames from unknown stations on ifindex %d: %d (%s)",
                    ifindex, ret, strerror(-ret));
    return 0;
}

int mgmt_frames_start(nl80211_drv *drv) {
    if (drv->mgmt)
        return 0;
    auto h = handle_create(drv->global->cb.get(), "mgmt", false);
    if (!h)
        return -1;
    drv->mgmt = std::move(*h);
    for (const nl80211_bss *b = &drv->first_bss; b; b = b->next) {
        if (mgmt_frames_add_bss(drv, b == &drv->first_bss ? drv->ifindex : b->ifindex) < 0) {
            drv->mgmt = nl_handle{};
            return -1;
        }
    }
    if (drv->mgmt_reg.add(drv->mgmt.fd(), event_receive, drv, &drv->mgmt)) {
        debug_print(MSG_INFO, "nl80211: Could not register the management frame handle");
        drv->mgmt = nl_handle{};
        return -1;
    }
    debug_print(MSG_INFO, "nl80211: %s: management frames through nl80211 frame registration (%s)",
                drv->first_bss.ifname,
                drv->monitor_off_by_param ? "driver_param use_monitor=0" : "no monitor interface");
    return 0;
}

void mgmt_frames_stop(nl80211_drv *drv) {
    // Closing the socket ends its registrations in the kernel.
    drv->mgmt_reg.reset();
    drv->mgmt = nl_handle{};
    drv->mgmt_cookies = frame_cookies{};
}

int mgmt_frame_send(nl80211_drv *drv, bytes frame, unsigned freq, unsigned wait_ms) {
    if (frame.size() < 24)
        return -1;
    bool mgmt = ((frame[0] >> 2) & 3) == 0;
    uint8_t stype = frame[0] >> 4;
    if (!mgmt) {
        debug_print(MSG_DEBUG, "nl80211: Frame command carries management frames only (fc=0x%02x)", frame[0]);
        return -1;
    }
    const nl80211_bss *bss = bss_by_addr(drv, frame.data() + 10);
    bool off = freq && int(freq) != drv->ap_oper_freq;
    frame_request r{bss ? bss->ifindex : drv->ifindex, off ? freq : 0, off ? wait_ms : 0, false, frame};
    r.offchannel_ok = off;
    // Before its beacon is set the BSS has no channel of its own to send
    // on (the start-up Deauthentication of stale stations).
    if (!off && bss && !bss->beacon_set && drv->ap_oper_freq) {
        r.freq = unsigned(drv->ap_oper_freq);
        r.offchannel_ok = true;
    }
    // Probe Responses are many and nobody reads their status.
    r.no_ack = stype == 5;
    uint64_t cookie = 0;
    int ret = send_and_recv_msgs_fn(drv, build_frame(fam(drv), r), [&](const genl_message &m) {
        if (auto c = parse_cookie(m.attrs))
            cookie = *c;
    });
    if (ret) {
        debug_print(MSG_DEBUG, "nl80211: Frame command failed: ret=%d (%s) (stype=%u freq=%u)", ret,
                    strerror(-ret), stype, freq);
        return ret;
    }
    debug_print(MSG_EXCESSIVE, "nl80211: Frame TX command accepted (stype=%u); cookie 0x%llx", stype,
                static_cast<unsigned long long>(cookie));
    if (!r.no_ack)
        drv->mgmt_cookies.add(cookie);
    return 0;
}

int mgmt_eapol_send(nl80211_drv *drv, const uint8_t *addr, bytes data, const uint8_t *own_addr) {
    if (!drv->eapol_sock)
        return -1;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = ifindex_for_addr(drv, own_addr);
    ll.sll_protocol = htons(ETH_P_PAE);
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, addr, 6);
    // The kernel frames it and encrypts it with the station's key once one
    // is installed.
    if (sendto(drv->eapol_sock.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&ll),
               sizeof(ll)) < 0) {
        debug_print(MSG_DEBUG, "nl80211: EAPOL to " MACSTR " on ifindex %d failed: %s", MAC2STR(addr),
                    ll.sll_ifindex, strerror(errno));
        return -1;
    }
    return 0;
}

int mgmt_probe_client(nl80211_drv *drv, const uint8_t *own_addr, const uint8_t *addr) {
    int ret = send_and_recv_msgs(drv, build_probe_client(fam(drv), ifindex_for_addr(drv, own_addr), addr));
    if (ret)
        debug_print(MSG_DEBUG, "nl80211: Client probe request for " MACSTR " failed: ret=%d (%s)", MAC2STR(addr),
                    ret, strerror(-ret));
    return ret;
}

} // namespace nl80211
