// A driver back-end for unit tests of the access-point and station cores.
// It records every call (operation name, address, copied data, integer
// arguments), answers with results the test chooses, and lets the test
// inject driver events as a real back-end would. Never part of the product
// registry: a test points its configuration or driver list at
// fake_driver_ops itself.
//
// Part of the test-support library (tests/support), compiled once.
//
//   fake_driver_reset();
//   fake_driver_state().results["send_mlme"] = -1;   // make an op fail
//   ... run the core with &fake_driver_ops ...
//   EXPECT_EQ(fake_driver_state().count("sta_add"), 1u);
//   fake_driver_inject(driver_event::EVENT_NEW_STA, &ev);
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drivers/driver.h"

struct fake_call {
    std::string op;
    std::vector<uint8_t> addr;  // first address argument, when the op has one
    std::vector<uint8_t> data;  // frame, key, elements or beacon head+tail
    std::vector<int> args;      // the op's integer arguments in order
    std::string text;           // ifname, param, country, bridge ...
};

struct fake_driver_state_t {
    std::vector<fake_call> calls;
    // Result per operation name; operations not named answer 0 (or their
    // data below).
    std::map<std::string, int> results;
    // Context the core handed to init / init_with_global / ap_init; events
    // are injected with it.
    void *ctx = nullptr;
    void *global_priv_token = nullptr;
    int inits = 0; // live per-interface contexts
    int globals = 0;
    // What the getters answer.
    uint8_t own_addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint8_t bssid[6] = {};
    uint8_t ssid[32] = {};
    size_t ssid_len = 0;
    driver_capa capa = {};
    int inact_sec = 0;
    uint8_t seqnum[8] = {};
    // Returned (as fresh copies) by get_hw_feature_data / get_scan_results.
    std::vector<hw_mode> modes;              // channels/rates pointers copied too
    std::vector<std::vector<hw_channel>> mode_channels;
    std::vector<std::vector<int>> mode_rates;
    struct scan_entry {
        scan_result head;
        std::vector<uint8_t> ies, beacon_ies;
    };
    std::vector<scan_entry> scan;
    bool scan_results_fail = false;
    const char *ifname_answer = nullptr;
    const uint8_t *mac_addr_answer = nullptr;
    const char *radio_name_answer = nullptr;

    size_t count(const std::string &op) const {
        size_t n = 0;
        for (auto &c : calls)
            n += c.op == op;
        return n;
    }
    // Last call of op, or null.
    const fake_call *last(const std::string &op) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->op == op)
                return &*it;
        return nullptr;
    }
    // Operation names in call order, for ordering checks.
    std::vector<std::string> ops() const {
        std::vector<std::string> v;
        for (auto &c : calls)
            v.push_back(c.op);
        return v;
    }
};

fake_driver_state_t &fake_driver_state();
void fake_driver_reset();

// Adds one hardware mode answered by get_hw_feature_data.
void fake_driver_add_mode(hw_mode_type mode, std::vector<hw_channel> chans, std::vector<int> rates);

// Adds one BSS answered by get_scan_results.
void fake_driver_add_scan_result(const scan_result &head, std::vector<uint8_t> ies,
                                 std::vector<uint8_t> beacon_ies = {});

// Delivers an event through driver_event_handler with the context the core
// gave the driver (or ctx when given).
void fake_driver_inject(driver_event code, const driver_event_data *data, void *ctx = nullptr);

namespace fake_driver_detail {
// Records one call and answers the result the test chose for op.
int rec(const char *op, const uint8_t *addr = nullptr, std::vector<int> args = {}, std::vector<uint8_t> data = {},
        const char *text = nullptr);
// The per-interface context handed out; its address is all that matters.
extern int priv_token;
} // namespace fake_driver_detail

extern const driver_ops fake_driver_ops;
