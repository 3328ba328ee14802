// rtnetlink link datagrams carrying wireless-extensions events, through the
// listener's walk into the back-end's link handlers, and the same bytes as
// one IFLA_WIRELESS payload. The handler reads every octet each record
// points at. The first octet picks the stream layout and kernel version.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/drivers_internal.h"
#include "drivers/wext_priv.h"

namespace {

unsigned sink;

void touch(const uint8_t *p, size_t n) {
    for (size_t i = 0; p && i < n; i++)
        sink += p[i];
}

void on_event(void *, driver_event code, const driver_event_data *d) {
    if (!d)
        return;
    switch (code) {
    case driver_event::EVENT_ASSOCINFO:
        touch(d->assoc_info.req_ies, d->assoc_info.req_ies_len);
        touch(d->assoc_info.resp_ies, d->assoc_info.resp_ies_len);
        break;
    case driver_event::EVENT_MICHAEL_MIC_FAILURE:
        touch(d->michael_mic_failure.src, 6);
        break;
    case driver_event::EVENT_INTERFACE_STATUS:
        if (strnlen(d->interface_status.ifname, sizeof(d->interface_status.ifname)) >=
            sizeof(d->interface_status.ifname))
            __builtin_trap();
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    debug_level = MSG_ERROR + 1;
    if (size < 1)
        return 0;
    driver_event_handler = on_event;
    wext_drv drv;
    strcpy(drv.ifname, "wlan0");
    drv.ctx = &drv;
    drv.ifindex = 1;
    drv.operstate = 1;
    drv.layout = (data[0] & 1) ? &wext_packed_layout : &wext_native_layout;
    drv.we_version_compiled = (data[0] & 2) ? 18 : 22;
    std::span<const uint8_t> rest(data + 1, size - 1);
    netlink_config cfg{&drv, wext_event_newlink, wext_event_dellink};
    netlink_process_datagram(cfg, rest);
    wext_wireless_event(&drv, rest);
    touch(drv.assoc_req_ies.get(), drv.assoc_req_ies_len);
    touch(drv.assoc_resp_ies.get(), drv.assoc_resp_ies_len);
    eloop_cancel_timeouts(wext_scan_timeout, &drv, ELOOP_ANY_CTX);
    return 0;
}
