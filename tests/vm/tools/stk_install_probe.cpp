// Asks the kernel, through the nl80211 back-end, to install a pairwise key
// for an address other than the access point's on a station interface that
// another program keeps associated: what a station's STK install amounts
// to. A test program only, never part of the product.
//
//   stk_install_probe IFACE PEER
//
// Prints "RESULT set_key=RC" (0, or the kernel's negative error number).
#include <cstdio>

#include "drivers/nl80211_priv.h"
#include "runtime/runtime.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stk_install_probe IFACE PEER\n");
        return 2;
    }
    uint8_t peer[6];
    if (parse_mac_address(argv[2], peer) < 0) {
        std::fprintf(stderr, "stk_install_probe: bad address '%s'\n", argv[2]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    debug_level = MSG_DEBUG;
    eloop_setup();
    const driver_ops &ops = nl80211_driver_ops;
    void *g = ops.global_init();
    void *priv = g ? ops.init_with_global(nullptr, argv[1], g) : nullptr;
    if (!priv) {
        std::printf("FAIL init\n");
        return 1;
    }
    static const uint8_t seq[6] = {};
    uint8_t key[16];
    for (int i = 0; i < 16; i++)
        key[i] = uint8_t(0x40 + i);
    const int rc = ops.set_key(argv[1], priv, wpa_alg::ccmp, peer, 0, 1, std::span<const uint8_t>(seq, 6), std::span<const uint8_t>(key, 16));
    std::printf("RESULT set_key=%d\n", rc);
    ops.deinit(priv);
    ops.global_deinit(g);
    eloop_teardown();
    return 0;
}
