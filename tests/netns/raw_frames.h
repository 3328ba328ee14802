// A peer on the other end of a veth pair: an independent PF_PACKET socket
// that injects hand-built Ethernet frames and captures what arrives.
#pragma once

#include "support/hex.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "runtime/runtime.h"

using bytes = std::vector<uint8_t>;

inline bytes eth_frame(const uint8_t *dst, const uint8_t *src, uint16_t type, const bytes &body) {
    bytes f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A limited-broadcast UDP datagram from 0.0.0.0:68 to port 67, as a DHCP
// client without an address sends it.
inline bytes dhcp_client_frame(const uint8_t *src, const bytes &payload) {
    bytes ip(20, 0);
    size_t total = 20 + 8 + payload.size();
    ip[0] = 0x45;
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[8] = 64;
    ip[9] = 17; // UDP
    memset(&ip[16], 0xff, 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    size_t ulen = 8 + payload.size();
    bytes udp = {0, 68, 0, 67, uint8_t(ulen >> 8), uint8_t(ulen), 0, 0}; // checksum 0: none
    ip.insert(ip.end(), udp.begin(), udp.end());
    ip.insert(ip.end(), payload.begin(), payload.end());
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return eth_frame(bcast, src, 0x0800, ip);
}

class raw_peer {
public:
    // Bound to ifname for every ethertype; captures incoming frames only.
    explicit raw_peer(const char *ifname) {
        fd_.reset(socket(PF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = int(if_nametoindex(ifname));
        if (!fd_ || ll.sll_ifindex == 0 ||
            bind(fd_.get(), reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0)
            fd_.reset();
    }
    bool ok() const { return bool(fd_); }
    bool send(const bytes &frame) {
        return ::send(fd_.get(), frame.data(), frame.size(), 0) == ssize_t(frame.size());
    }
    // Incoming frames queued so far.
    std::vector<bytes> received() {
        std::vector<bytes> out;
        for (;;) {
            uint8_t buf[4096];
            sockaddr_ll from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(fd_.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0)
                break;
            if (from.sll_pkttype != PACKET_OUTGOING)
                out.emplace_back(buf, buf + n);
        }
        return out;
    }

private:
    unique_fd fd_;
};

// The frames of one ethertype (the kernel's own IPv6 neighbour discovery
// and MLD traffic on fresh links is left out this way).
inline std::vector<bytes> of_type(const std::vector<bytes> &frames, uint16_t ethertype) {
    std::vector<bytes> out;
    for (auto &f : frames)
        if (f.size() >= 14 && (f[12] << 8 | f[13]) == ethertype)
            out.push_back(f);
    return out;
}

inline std::string hex(const bytes &b) { return tohex(b); }
