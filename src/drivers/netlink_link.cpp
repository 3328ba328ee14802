// rtnetlink link listener and RTM_SETLINK operational state.

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "drivers/drivers_internal.h"
#include "runtime/runtime.h"

// Listens for link changes on an rtnetlink socket and uses the same socket to set an interface's
// link mode and operational state. netlink_open joins the link group and registers the read
// handler, which passes each datagram to netlink_process_datagram. That function splits it into
// messages and calls the configured callback with the attributes as a span, which
// netlink_attr_find and netlink_attr_ifname can search. Those spans point into the receive buffer
// and last only for the callback. Headers are copied out before use, so parsing needs no
// alignment.
struct netlink_listener {
    netlink_config cfg;
    unique_fd sock;
    eloop_read_registration reg; // declared after sock: removed before the close
};

namespace {

constexpr size_t NL_HDR_LEN = 16;       // struct nlmsghdr
constexpr size_t IFINFO_LEN = 16;       // struct ifinfomsg
constexpr size_t RTATTR_HDR_LEN = 4;    // struct rtattr
// Bounds one wakeup, so a burst of link events cannot hold up the event loop; further datagrams
// stay queued in the socket.
constexpr int NL_READS_PER_WAKE = 10;

static_assert(sizeof(nlmsghdr) == NL_HDR_LEN && sizeof(ifinfomsg) == IFINFO_LEN);

// Rounds up to the next multiple of four: 5 gives 8, and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

void netlink_receive(int sock, void *eloop_ctx, void *) {
    auto *nl = static_cast<netlink_listener *>(eloop_ctx);
    for (int i = 0; i < NL_READS_PER_WAKE; i++) {
        alignas(nlmsghdr) uint8_t buf[8192];
        sockaddr_nl from;
        socklen_t fromlen = sizeof(from);
        // The loop reads until the queue is empty; without MSG_DONTWAIT the read after the last
        // datagram would block the whole process.
        ssize_t n = recvfrom(sock, buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN)
                debug_print(MSG_INFO, "netlink: recvfrom failed: %s", strerror(errno));
            return;
        }
        netlink_process_datagram(nl->cfg, {buf, size_t(n)});
    }
}

} // namespace

void netlink_process_datagram(const netlink_config &cfg, std::span<const uint8_t> buf) {
    size_t pos = 0;
    // The subtraction cannot wrap, because the step at the end of the loop never takes pos past
    // buf.size().
    while (buf.size() - pos >= NL_HDR_LEN) {
        size_t left = buf.size() - pos;
        nlmsghdr h;
        memcpy(&h, buf.data() + pos, sizeof(h));
        // A zero length would keep pos in place for ever, and one beyond the data would read past
        // the buffer. The rest is counted as extra bytes below.
        if (h.nlmsg_len < NL_HDR_LEN || h.nlmsg_len > left)
            break;
        if ((h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) &&
            h.nlmsg_len >= NL_HDR_LEN + IFINFO_LEN) {
            ifinfomsg ifi;
            memcpy(&ifi, buf.data() + pos + NL_HDR_LEN, sizeof(ifi));
            // A message of 52 bytes leaves 52 - 16 - 16 = 20 bytes of attributes.
            auto attrs = buf.subspan(pos + NL_HDR_LEN + IFINFO_LEN,
                                     h.nlmsg_len - NL_HDR_LEN - IFINFO_LEN);
            netlink_link_cb cb = h.nlmsg_type == RTM_NEWLINK ? cfg.newlink_cb : cfg.dellink_cb;
            if (cb)
                cb(cfg.ctx, &ifi, attrs);
        }
        // The last message may come without its padding: with length 33 and 33 bytes left, align4
        // gives 36 and min holds the step to 33.
        pos += std::min(align4(h.nlmsg_len), left);
    }
    if (pos < buf.size())
        debug_print(MSG_DEBUG, "netlink: %d extra bytes in the end of netlink message",
                    int(buf.size() - pos));
}

netlink_listener *netlink_open(const netlink_config *cfg) {
    auto *nl = new (std::nothrow) netlink_listener{};
    if (!nl)
        return nullptr;
    // The struct is copied, but whatever its ctx points to has to outlive the listener.
    nl->cfg = *cfg;
    nl->sock.reset(socket(PF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!nl->sock) {
        debug_print(MSG_ERROR, "netlink: Failed to open netlink socket: %s", strerror(errno));
        delete nl;
        return nullptr;
    }
    sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    // Joining this group is what brings link notifications to the socket.
    local.nl_groups = RTMGRP_LINK;
    if (bind(nl->sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0) {
        debug_print(MSG_ERROR, "netlink: Failed to bind netlink socket: %s", strerror(errno));
        delete nl;
        return nullptr;
    }
    if (nl->reg.add(nl->sock.get(), netlink_receive, nl, nullptr) < 0) {
        delete nl;
        return nullptr;
    }
    return nl;
}

void netlink_close(netlink_listener *nl) { delete nl; }

// A value of -1 leaves that attribute out. Returning 0 means that the send succeeded; no reply
// from the kernel is read here.
int netlink_send_oper_ifla(netlink_listener *nl, int ifindex, int linkmode, int operstate) {
    static uint32_t nl_seq;
    if (!nl || !nl->sock)
        return -1;
    struct {
        nlmsghdr hdr;
        ifinfomsg ifinfo;
        // Exactly two padded one-byte attributes of 8 bytes fit, so a third put_u8 needs a larger
        // array.
        uint8_t opts[16];
    } req;
    memset(&req, 0, sizeof(req));
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_SETLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST;
    req.hdr.nlmsg_seq = ++nl_seq;
    req.ifinfo.ifi_family = AF_UNSPEC;
    req.ifinfo.ifi_index = ifindex;

    size_t opt = 0;
    auto put_u8 = [&](uint16_t type, int value) {
        // rta_len excludes padding, so it is 5 while opt moves on by 8. The three padding bytes
        // are zero from the memset.
        rtattr rta{uint16_t(RTATTR_HDR_LEN + 1), type};
        memcpy(req.opts + opt, &rta, sizeof(rta));
        req.opts[opt + RTATTR_HDR_LEN] = uint8_t(value);
        opt += align4(RTATTR_HDR_LEN + 1);
    };
    if (linkmode != -1)
        put_u8(IFLA_LINKMODE, linkmode);
    if (operstate != -1)
        put_u8(IFLA_OPERSTATE, operstate);
    // With both attributes the length is 32 + 16 = 48. The send uses it, so unused option bytes do
    // not go out.
    req.hdr.nlmsg_len += uint32_t(opt);

    debug_print(MSG_DEBUG, "netlink: Operstate: linkmode=%d, operstate=%d", linkmode, operstate);
    if (send(nl->sock.get(), &req, req.hdr.nlmsg_len, 0) < 0) {
        debug_print(MSG_DEBUG,
                    "netlink: Sending operstate IFLA failed: %s (assume operstate is not "
                    "supported)",
                    strerror(errno));
        return -1;
    }
    return 0;
}

// The first match wins. A missing attribute and a malformed list both give nullopt, while an
// attribute with no payload gives an empty span.
std::optional<std::span<const uint8_t>> netlink_attr_find(std::span<const uint8_t> attrs,
                                                          uint16_t type) {
    byte_reader r(attrs);
    while (r.remaining() >= RTATTR_HDR_LEN) {
        rtattr rta;
        memcpy(&rta, r.rest().data(), sizeof(rta));
        if (rta.rta_len < RTATTR_HDR_LEN || rta.rta_len > r.remaining())
            return std::nullopt;
        auto payload = r.rest().subspan(RTATTR_HDR_LEN, rta.rta_len - RTATTR_HDR_LEN);
        if (rta.rta_type == type)
            return payload;
        if (!r.skip(std::min(align4(rta.rta_len), r.remaining())))
            return std::nullopt;
    }
    return std::nullopt;
}

int netlink_attr_ifname(std::span<const uint8_t> attrs, char *out) {
    out[0] = '\0';
    auto name = netlink_attr_find(attrs, IFLA_IFNAME);
    if (!name)
        return -1;
    const void *nul = memchr(name->data(), 0, name->size());
    if (!nul)
        return -1;
    // The terminator must lie inside the payload. "eth0" gives len 4 and copies 5 bytes; an empty
    // or overlong name leaves out as an empty string.
    size_t len = static_cast<const uint8_t *>(nul) - name->data();
    if (len == 0 || len >= IFNAME_SIZE)
        return -1;
    memcpy(out, name->data(), len + 1);
    return 0;
}
