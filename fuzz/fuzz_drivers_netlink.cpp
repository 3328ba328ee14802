// rtnetlink link datagrams as the listener receives them, and the
// attribute lookups its callbacks use.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/rtnetlink.h>

#include "drivers/drivers_internal.h"
#include "runtime/runtime.h"

namespace {

// Hands the raw input to the datagram parser with one callback for both link slots, which traps if
// a returned interface name lacks its terminator or a found attribute reaches outside the
// attribute area.
void on_link(void *, const ifinfomsg *, std::span<const uint8_t> attrs) {
    char name[IFNAME_SIZE];
    // strnlen returns IFNAME_SIZE only when none of the buffer's octets is zero.
    if (netlink_attr_ifname(attrs, name) == 0 && strnlen(name, IFNAME_SIZE) >= IFNAME_SIZE)
        __builtin_trap();
    for (uint16_t t : {IFLA_OPERSTATE, IFLA_WIRELESS, IFLA_MTU}) {
        auto p = netlink_attr_find(attrs, t);
        if (p && (p->data() < attrs.data() || p->data() + p->size() > attrs.data() + attrs.size()))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    debug_level = MSG_ERROR + 1;
    netlink_config cfg{nullptr, on_link, on_link};
    netlink_process_datagram(cfg, {data, size});
    return 0;
}
