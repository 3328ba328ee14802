// rtnetlink link datagrams into the nl80211 back-end's link handlers, the
// way its listener hands them over: interface up and down, renames and
// returns under a new index, bridge port messages. The first octet picks
// the driver context (station or access point, SME, associated ...); the
// rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <linux/rtnetlink.h>

#include "drivers/drivers_internal.h"
#include "nl80211_fuzz_kernel.h"

namespace nl80211 {
void link_added(void *ctx, const ifinfomsg *ifi, bytes attrs);
void link_removed(void *ctx, const ifinfomsg *ifi, bytes attrs);
} // namespace nl80211

using namespace nl80211_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        debug_level = MSG_ERROR + 1;
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    fuzz_drv f(data[0]);
    f.drv.if_removed = data[0] & 0x80;
    f.drv.own_ifindex.add(7); // a bridge port of its own
    if (!f.g.interfaces.push_back(&f.drv))
        return 0;
    netlink_config cfg{&f.g, nl80211::link_added, nl80211::link_removed};
    netlink_process_datagram(cfg, {data + 1, size - 1});
    return 0;
}
