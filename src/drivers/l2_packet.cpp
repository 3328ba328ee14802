// Ethernet packet sockets for EAPOL and pre-authentication frames.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "drivers/driver.h"
#include "runtime/runtime.h"

// Sends and receives Ethernet frames on one interface through a packet socket watched by the event
// loop. l2_packet_init opens the socket, binds it to the interface and protocol, reads the
// hardware address and registers the read handler last. The handler takes one frame per wakeup and
// passes it with its source address to rx_callback. The raw flag fixes the socket type, and with
// it whether buffers include the Ethernet header in both directions. Deleting the object releases
// the registration and the descriptor.
struct l2_packet {
    char ifname[IFNAME_SIZE];
    int ifindex;
    uint8_t own_addr[6];
    l2_packet_rx_cb rx_callback;
    void *rx_callback_ctx;
    int raw;
    unique_fd fd;
    eloop_read_registration reg; // declared after fd: removed before the close
};

namespace {

// recvfrom cuts a longer frame to this many bytes.
constexpr size_t L2_RX_MAX = 2300;

void l2_packet_receive(int sock, void *eloop_ctx, void *) {
    auto *l2 = static_cast<l2_packet *>(eloop_ctx);
    uint8_t buf[L2_RX_MAX];
    sockaddr_ll from;
    socklen_t fromlen = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t n = recvfrom(sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n < 0) {
        debug_print(MSG_DEBUG, "l2_packet_receive - recvfrom: %s", strerror(errno));
        return;
    }
    // The callback is promised a 6-octet source address.
    if (fromlen < offsetof(sockaddr_ll, sll_addr) + 6 || from.sll_halen != 6) {
        debug_print(MSG_MSGDUMP, "l2_packet_receive - no Ethernet source address");
        return;
    }
    // Without a callback the frame is still read off the socket and dropped. The span points at
    // the stack buffer, so the callback must copy what it wants to keep.
    if (l2->rx_callback)
        l2->rx_callback(l2->rx_callback_ctx, from.sll_addr, {buf, size_t(n)});
}

} // namespace

// The second parameter is ignored: the own address is read from the interface itself.
l2_packet *l2_packet_init(const char *ifname, const uint8_t *, uint16_t protocol,
                          l2_packet_rx_cb rx_callback, void *rx_callback_ctx, int raw) {
    auto *l2 = new (std::nothrow) l2_packet{};
    if (!l2)
        return nullptr;
    if (ifname_copy(l2->ifname, ifname) < 0) {
        debug_print(MSG_ERROR, "l2_packet_init: invalid interface name '%s'", ifname ? ifname : "");
        delete l2;
        return nullptr;
    }
    l2->rx_callback = rx_callback;
    l2->rx_callback_ctx = rx_callback_ctx;
    l2->raw = raw;

    // Protocol 0 until bind: a socket opened with the ethertype already
    // queues matching frames from every interface before it is bound.
    l2->fd.reset(socket(PF_PACKET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    if (!l2->fd) {
        debug_print(MSG_ERROR, "%s: socket(PF_PACKET): %s", __func__, strerror(errno));
        delete l2;
        return nullptr;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, l2->ifname, sizeof(l2->ifname));
    // The same ifreq serves the hardware address query further down, because this ioctl fills in
    // the index and leaves ifr_name as it was.
    if (ioctl(l2->fd.get(), SIOCGIFINDEX, &ifr) < 0) {
        debug_print(MSG_ERROR, "%s: ioctl[SIOCGIFINDEX]: %s", __func__, strerror(errno));
        delete l2;
        return nullptr;
    }
    l2->ifindex = ifr.ifr_ifindex;

    sockaddr_ll ll;
    memset(&ll, 0, sizeof(ll));
    ll.sll_family = PF_PACKET;
    ll.sll_ifindex = l2->ifindex;
    ll.sll_protocol = htons(protocol);
    // From here on matching frames queue in the socket; those that arrive before the handler is
    // registered wait there.
    if (bind(l2->fd.get(), reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0) {
        debug_print(MSG_ERROR, "%s: bind[PF_PACKET]: %s", __func__, strerror(errno));
        delete l2;
        return nullptr;
    }
    if (ioctl(l2->fd.get(), SIOCGIFHWADDR, &ifr) < 0) {
        debug_print(MSG_ERROR, "%s: ioctl[SIOCGIFHWADDR]: %s", __func__, strerror(errno));
        delete l2;
        return nullptr;
    }
    memcpy(l2->own_addr, ifr.ifr_hwaddr.sa_data, 6);

    // Registered last, so the handler cannot run on a half-filled object. The loop keeps the l2
    // pointer as context until reg is destroyed.
    if (l2->reg.add(l2->fd.get(), l2_packet_receive, l2, nullptr) < 0) {
        delete l2;
        return nullptr;
    }
    return l2;
}

// A null pointer is accepted, as delete ignores it.
void l2_packet_deinit(l2_packet *l2) { delete l2; }

int l2_packet_get_own_addr(const l2_packet *l2, uint8_t *addr) {
    memcpy(addr, l2->own_addr, 6);
    return 0;
}

int l2_packet_ifindex(const l2_packet *l2) { return l2->ifindex; }

// Returns the number of bytes sent, or -1. In raw mode dst and proto are unused, because buf must
// already begin with the Ethernet header.
int l2_packet_send(l2_packet *l2, const uint8_t *dst, uint16_t proto, std::span<const uint8_t> buf) {
    if (!l2)
        return -1;
    ssize_t ret;
    if (l2->raw) {
        ret = send(l2->fd.get(), buf.data(), buf.size(), 0);
        if (ret < 0)
            debug_print(MSG_ERROR, "l2_packet_send - send: %s", strerror(errno));
    } else {
        // On a SOCK_DGRAM socket the kernel builds the Ethernet header from this address, so buf
        // holds the payload alone.
        sockaddr_ll ll;
        memset(&ll, 0, sizeof(ll));
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = l2->ifindex;
        ll.sll_protocol = htons(proto);
        ll.sll_halen = 6;
        memcpy(ll.sll_addr, dst, 6);
        ret = sendto(l2->fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&ll),
                     sizeof(ll));
        if (ret < 0)
            debug_print(MSG_ERROR, "l2_packet_send - sendto: %s", strerror(errno));
    }
    return ret < 0 ? -1 : int(ret);
}

int l2_packet_get_ip_addr(l2_packet *l2, char *buf, size_t len) {
    unique_fd s(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        debug_print(MSG_ERROR, "%s: socket: %s", __func__, strerror(errno));
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, l2->ifname, sizeof(l2->ifname));
    if (ioctl(s.get(), SIOCGIFADDR, &ifr) < 0) {
        // An interface without an IPv4 address is an ordinary state, so it fails without a log
        // line.
        if (errno != EADDRNOTAVAIL)
            debug_print(MSG_ERROR, "%s: ioctl[SIOCGIFADDR]: %s", __func__, strerror(errno));
        return -1;
    }
    if (ifr.ifr_addr.sa_family != AF_INET)
        return -1;
    sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    char txt[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &sin.sin_addr, txt, sizeof(txt)) || strlen(txt) >= len)
        return -1;
    memcpy(buf, txt, strlen(txt) + 1);
    return 0;
}
