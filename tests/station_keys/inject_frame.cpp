// Sends one 802.11 frame, given in hex, on a monitor interface (with a
// minimal radiotap header), for VM scenarios that forge frames on the air:
//   inject_frame <monitor ifname> <hex frame>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: inject_frame <monitor ifname> <hex frame>\n");
        return 2;
    }
    std::vector<unsigned char> pkt = {0, 0, 8, 0, 0, 0, 0, 0}; // radiotap: version 0, length 8, no fields
    for (const char *p = argv[2]; p[0] && p[1]; p += 2) {
        unsigned v;
        if (sscanf(p, "%2x", &v) != 1) {
            fprintf(stderr, "bad hex at '%s'\n", p);
            return 2;
        }
        pkt.push_back(static_cast<unsigned char>(v));
    }
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
    if (!ll.sll_ifindex || bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0) {
        perror("bind");
        return 1;
    }
    const ssize_t n = send(fd, pkt.data(), pkt.size(), 0);
    close(fd);
    if (n != static_cast<ssize_t>(pkt.size())) {
        perror("send");
        return 1;
    }
    printf("sent %zu octets on %s\n", pkt.size() - 8, argv[1]);
    return 0;
}
