// Frame events of an access point on the frame-registration path: the first
// octet picks the interface mode and which cookies are pending, the rest is
// one whole netlink message as the kernel would send it.
#include <cstddef>
#include <cstdint>

#include "drivers/nl80211_priv.h"

using namespace nl80211;

namespace {

void ignore_event(void *, driver_event, const driver_event_data *) {}

// One handle for every run: its presence is what marks the path.
nl_handle &mgmt_handle(nl80211_global &g) {
    static nl_handle h = [&] {
        auto made = handle_create(g.cb.get(), "mgmt", false);
        return made ? std::move(*made) : nl_handle{};
    }();
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    auto m = genl_message_from(bytes(data + 1, size - 1));
    if (!m)
        return 0;
    static nl80211_global g = [] {
        nl80211_global n;
        n.cb.reset(nl_cb_alloc(NL_CB_DEFAULT));
        return n;
    }();
    nl80211_drv drv;
    drv.global = &g;
    drv.ifindex = 3;
    drv.first_bss.drv = &drv;
    drv.first_bss.ifindex = 3;
    drv.nlmode = data[0] & 0x80 ? NL80211_IFTYPE_STATION : NL80211_IFTYPE_AP;
    drv.no_monitor_iface_capab = true;
    for (uint64_t c = 1; c <= (data[0] & 0x0f); c++)
        drv.mgmt_cookies.add(c);
    nl_handle &h = mgmt_handle(g);
    if (data[0] & 0x40)
        std::swap(drv.mgmt, h);
    driver_event_fn saved = driver_event_handler;
    driver_event_handler = ignore_event;
    event_dispatch(&drv, *m);
    driver_event_handler = saved;
    if (data[0] & 0x40)
        std::swap(drv.mgmt, h);
    return 0;
}
