// The access-point core fixture, compiled once.
#include "ap_core_fixture.h"

namespace apcore {

// 17 characters (six octets of two digits, five colons) and the terminating NUL.
std::string mac(const uint8_t *a) {
    char b[18];
    snprintf(b, sizeof(b), MACSTR, MAC2STR(a));
    return b;
}

// Also called by tests between table cases, after TearDown, so it must rebuild all the state a
// case depends on.
void ap_core_test::SetUp() {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    fake_driver_reset();
    events().clear();
    eloop_setup();
    driver_event_handler = corvane_driver_event;
    set_msg_ctrl_cb([](void *, int, const char *txt, size_t len) { events().emplace_back(txt, len); });
    random_mark_pool_ready();
    // One slot is enough, as each test runs a single radio.
    interfaces_.count = 1;
    interfaces_.iface = slot_;
}

// The interface goes first, while the event handler, message callback and event loop it may use
// still exist. iface is null here when a test has already freed it.
void ap_core_test::TearDown() {
    interface_deinit_free(iface);
    iface = nullptr;
    slot_[0] = nullptr;
    driver_event_handler = nullptr;
    set_msg_ctrl_cb(nullptr);
    os_set_clock(nullptr);
    eloop_teardown();
}

bool ap_core_test::create(const std::string &text, const driver_setup &d) {
    auto &s = fake_driver_state();
    s.own_addr[5] = d.radio_last;
    if (d.hw_features) {
        std::vector<hw_channel> ch;
        // Channel 1 becomes 2407 + 5 = 2412 MHz and channel 11 becomes 2462 MHz.
        for (short c = 1; c <= 11; c++)
            ch.push_back({c, short(2407 + 5 * c), 0, 20});
        fake_driver_add_mode(hw_mode_type::ieee80211g, ch, {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540});
    }
    std::string path = write_conf(text);
    iface = corvane_iface_create(&interfaces_, path.c_str());
    // Here iface is null. When init_driver fails below, iface stays set and the caller or TearDown
    // frees it.
    if (!iface)
        return false;
    slot_[0] = iface;
    iface->setup_complete = [](ap_iface *) {
        setup_complete_calls()++;
        return 0;
    };
    setup_complete_calls() = 0;
    // Every BSS starts with the driver the file named; this radio runs on the fake one.
    if (d.ops) {
        iface->conf->driver = d.ops;
        for (size_t i = 0; i < iface->num_bss; i++)
            iface->bss[i]->driver = d.ops;
    }
    return init_driver(iface) == 0;
}

int ap_core_test::bring_up(const std::string &text, const driver_setup &d) {
    // -2 tells a failed create from the -1 that tests expect of a failed setup_interface.
    if (!create(text, d))
        return -2;
    return setup_interface(iface);
}

// Static because the setup_complete hook is a lambda without captures; create resets the count.
int & ap_core_test::setup_complete_calls() {
    static int n;
    return n;
}

std::vector<std::string> & ap_core_test::events() {
    static std::vector<std::string> v;
    return v;
}

size_t ap_core_test::event_count(const std::string &text) {
    size_t n = 0;
    for (auto &e : events())
        n += e == text;
    return n;
}

// The pointers refer to the recorded list itself, so do not use them after clear_calls.
std::vector<const fake_call *> ap_core_test::calls(const std::string &op) const {
    std::vector<const fake_call *> v;
    for (auto &c : fake_driver_state().calls)
        if (c.op == op)
            v.push_back(&c);
    return v;
}

void ap_core_test::rx_mgmt(const bytes &frame, ap_bss *ctx) {
    driver_event_data d{};
    d.rx_mgmt.frame = frame.data();
    d.rx_mgmt.frame_len = frame.size();
    inject(driver_event::EVENT_RX_MGMT, d, ctx);
}

void ap_core_test::assoc_event(const uint8_t *addr, const bytes &ies, ap_bss *ctx) {
    driver_event_data d{};
    d.assoc_info.addr = addr;
    // No IEs are passed as a null pointer with length 0.
    d.assoc_info.req_ies = ies.empty() ? nullptr : ies.data();
    d.assoc_info.req_ies_len = ies.size();
    inject(driver_event::EVENT_ASSOC, d, ctx);
}

} // namespace apcore
