// Packets read from the monitor socket: radiotap header and 802.11 frame.
#include <cstddef>
#include <cstdint>

#include "drivers/nl80211_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nl80211::monitor_frame m = nl80211::classify_monitor_frame({data, size});
    // Whatever is handed on lies inside the packet.
    if (m.kind != nl80211::monitor_kind::drop) {
        volatile uint8_t sink = 0;
        for (uint8_t b : m.frame)
            sink = sink ^ b;
        if (m.bssid)
            sink = sink ^ m.bssid[5];
        if (m.addr)
            sink = sink ^ m.addr[5];
        (void)sink;
    }
    return 0;
}
