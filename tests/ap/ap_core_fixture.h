// A radio brought up the way the daemon does it: a configuration file in a
// scratch directory read by the real reader, corvane_iface_create,
// init_driver and setup_interface, with the real station table, key
// machines and 802.1X port behind it. The fake driver is the only stand-in;
// events reach the core through driver_event_handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap_eap/ap_eap.h"
#include "ap_keys/ap_keys.h"
#include "ap_mgmt/ap_mgmt.h"
#include "common/common.h"
#include "crypto/crypto.h"
#include "support/fake_driver.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "runtime/runtime.h"

namespace apcore {

using bytes = std::vector<uint8_t>;

inline const uint8_t STA_A[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const uint8_t STA_B[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
inline const uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

std::string mac(const uint8_t *a);

using ::mgmt_hdr;
using ::put_elem;
inline const bytes RATES_11B = {0x82, 0x84, 0x8b, 0x96};

// RSN element (ID and length included) with one pairwise suite and one AKM.
inline bytes rsn_elem(uint8_t group, uint8_t pairwise, uint8_t akm) {
    return {48, 20, 1, 0, 0x00, 0x0f, 0xac, group, 1, 0, 0x00, 0x0f, 0xac, pairwise, 1, 0,
            0x00, 0x0f, 0xac, akm, 0, 0};
}

struct driver_setup {
    uint8_t radio_last = 0x00; // last octet of the radio's address
    bool hw_features = true;   // the driver reports an 802.11g channel list
    const driver_ops *ops = &fake_driver_ops; // null: the driver the file names
};

class ap_core_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string write_file(const std::string &name, const std::string &text) { return scratch_.write(name, text); }
    // Writes ap.conf ("interface=wlan0" and a channel come first).
    std::string write_conf(const std::string &text) {
        return write_file("ap.conf", "interface=wlan0\nhw_mode=g\nchannel=1\n" + text);
    }

    // Reads the file and starts the driver; the radio is not set up yet.
    bool create(const std::string &text, const driver_setup &d = {});
    // create + setup_interface; the result of setup_interface.
    int bring_up(const std::string &text, const driver_setup &d = {});

    ap_bss *bss(size_t i = 0) { return iface->bss[i]; }

    static int &setup_complete_calls();
    static std::vector<std::string> &events();
    static size_t event_count(const std::string &text);

    std::vector<const fake_call *> calls(const std::string &op) const;
    size_t count(const std::string &op) const { return fake_driver_state().count(op); }
    void clear_calls() { fake_driver_state().calls.clear(); }

    void inject(driver_event code, const driver_event_data &d, ap_bss *ctx = nullptr) {
        fake_driver_inject(code, &d, ctx ? ctx : bss(0));
    }
    void rx_mgmt(const bytes &frame, ap_bss *ctx = nullptr);
    void assoc_event(const uint8_t *addr, const bytes &ies, ap_bss *ctx = nullptr);

    scratch_dir scratch_{"cv_apcore_"};
    std::string dir_;
    ap_interfaces interfaces_{};
    ap_iface *slot_[1] = {};
    ap_iface *iface = nullptr;
};

inline const char *WPA2_PSK = "ssid=core\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n"
                              "wpa_psk=a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5\n";

} // namespace apcore
