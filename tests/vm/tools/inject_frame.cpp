// Sends a raw 802.11 frame on a (plain) monitor interface, for VM scenarios
// that need frames no well-behaved station would send:
//   inject_frame <monitor interface> <frame as hex> [count]
// Each copy goes out behind a minimal radiotap header, 100 ms apart.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: inject_frame <monitor interface> <frame hex> [count]\n");
        return 2;
    }
    std::vector<unsigned char> pkt = {0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
    const char *hex = argv[2];
    size_t n = std::strlen(hex);
    if (n % 2) {
        std::fprintf(stderr, "odd number of hex digits\n");
        return 2;
    }
    for (size_t i = 0; i < n; i += 2) {
        char byte[3] = {hex[i], hex[i + 1], 0};
        char *end = nullptr;
        unsigned long v = std::strtoul(byte, &end, 16);
        if (!end || *end) {
            std::fprintf(stderr, "bad hex at %zu\n", i);
            return 2;
        }
        pkt.push_back(static_cast<unsigned char>(v));
    }
    int count = argc > 3 ? std::atoi(argv[3]) : 1;
    int fd = socket(PF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
    if (!ll.sll_ifindex || bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0) {
        std::perror(argv[1]);
        return 1;
    }
    for (int i = 0; i < count; i++) {
        if (send(fd, pkt.data(), pkt.size(), 0) < 0) {
            std::perror("send");
            return 1;
        }
        usleep(100000);
    }
    close(fd);
    std::printf("sent %d frame(s) of %zu octets\n", count, pkt.size() - 8);
    return 0;
}
