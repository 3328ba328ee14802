// Installs a driver_event_handler that copies what each event carries, the
// way a personality must (records live only during the call).
#pragma once

#include <cstring>
#include <vector>

#include "drivers/driver.h"

// Keeps driver events for later inspection: while an event_recorder exists, the global
// driver_event_handler is replaced by one that appends a copy of each event to a list. The list is
// static and shared, so it outlives the recorder, and the next constructor clears it.
struct recorded_event {
    void *ctx;
    driver_event code;
    std::vector<uint8_t> addr; // new_sta.addr / eapol_rx.src
    std::vector<uint8_t> data; // eapol_rx payload
};

class event_recorder {
public:
    event_recorder() {
        events().clear();
        saved_ = driver_event_handler;
        driver_event_handler = handler;
    }
    event_recorder(const event_recorder &) = delete;
    event_recorder &operator=(const event_recorder &) = delete;
    // Nested recorders must end in reverse order, or a handler that is no longer wanted gets
    // reinstalled.
    ~event_recorder() { driver_event_handler = saved_; }
    static std::vector<recorded_event> &events() {
        static std::vector<recorded_event> v;
        return v;
    }

private:
    // Missing records or pointers leave the vectors empty, but the event is still listed.
    static void handler(void *ctx, driver_event code, const driver_event_data *d) {
        recorded_event e{ctx, code, {}, {}};
        if (d && code == driver_event::EVENT_NEW_STA && d->new_sta.addr)
            e.addr.assign(d->new_sta.addr, d->new_sta.addr + 6);
        if (d && code == driver_event::EVENT_EAPOL_RX) {
            if (d->eapol_rx.src)
                e.addr.assign(d->eapol_rx.src, d->eapol_rx.src + 6);
            if (d->eapol_rx.data)
                e.data.assign(d->eapol_rx.data, d->eapol_rx.data + d->eapol_rx.data_len);
        }
        events().push_back(std::move(e));
    }
    driver_event_fn saved_;
};
