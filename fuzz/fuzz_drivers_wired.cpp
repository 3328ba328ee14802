// Frames and DHCP messages read by the wired access point's sockets.
#include <cstddef>
#include <cstdint>

#include "drivers/drivers_internal.h"
#include "runtime/runtime.h"

namespace {

const uint8_t *begin_, *end_;

// Every pointer an event carries must point into the received bytes.
void check(void *, driver_event code, const driver_event_data *d) {
    auto inside = [](const uint8_t *p, size_t n) {
        if (p < begin_ || p + n > end_)
            __builtin_trap();
    };
    if (code == driver_event::EVENT_NEW_STA)
        inside(d->new_sta.addr, 6);
    else if (code == driver_event::EVENT_EAPOL_RX) {
        inside(d->eapol_rx.src, 6);
        inside(d->eapol_rx.data, d->eapol_rx.data_len);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    debug_level = MSG_ERROR + 1;
    driver_event_handler = check;
    begin_ = data;
    end_ = data + size;
    if (size > 0 && (data[0] & 1)) {
        begin_ = data + 1;
        wired_process_dhcp(nullptr, {data + 1, size - 1});
    } else {
        wired_process_eapol_frame(nullptr, {data, size});
    }
    return 0;
}
