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
#include "support/log_capture.h"
#include "runtime/runtime.h"

namespace apcore {

using bytes = std::vector<uint8_t>;

inline const uint8_t STA_A[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const uint8_t STA_B[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
inline const uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline std::string mac(const uint8_t *a) {
    char b[18];
    snprintf(b, sizeof(b), MACSTR, MAC2STR(a));
    return b;
}

inline bytes mgmt_hdr(uint8_t fc0, const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint8_t fc1 = 0) {
    bytes f{fc0, fc1, 0, 0};
    f.insert(f.end(), da, da + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.push_back(0);
    f.push_back(0);
    return f;
}
inline void put_elem(bytes &f, uint8_t id, const bytes &body) {
    f.push_back(id);
    f.push_back(uint8_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
}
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
    void SetUp() override {
        char tmpl[] = "/tmp/cv_apcore_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fake_driver_reset();
        events().clear();
        eloop_setup();
        driver_event_handler = corvane_driver_event;
        set_msg_ctrl_cb([](void *, int, const char *txt, size_t len) { events().emplace_back(txt, len); });
        random_mark_pool_ready();
        interfaces_.count = 1;
        interfaces_.iface = slot_;
    }
    void TearDown() override {
        interface_deinit_free(iface);
        iface = nullptr;
        slot_[0] = nullptr;
        driver_event_handler = nullptr;
        set_msg_ctrl_cb(nullptr);
        os_set_clock(nullptr);
        eloop_teardown();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }

    std::string write_file(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        return path;
    }
    // Writes ap.conf ("interface=wlan0" and a channel come first).
    std::string write_conf(const std::string &text) {
        return write_file("ap.conf", "interface=wlan0\nhw_mode=g\nchannel=1\n" + text);
    }

    // Reads the file and starts the driver; the radio is not set up yet.
    bool create(const std::string &text, const driver_setup &d = {}) {
        auto &s = fake_driver_state();
        s.own_addr[5] = d.radio_last;
        if (d.hw_features) {
            std::vector<hw_channel> ch;
            for (short c = 1; c <= 11; c++)
                ch.push_back({c, short(2407 + 5 * c), 0, 20});
            fake_driver_add_mode(hw_mode_type::ieee80211g, ch, {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540});
        }
        std::string path = write_conf(text);
        iface = corvane_iface_create(&interfaces_, path.c_str());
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
    // create + setup_interface; the result of setup_interface.
    int bring_up(const std::string &text, const driver_setup &d = {}) {
        if (!create(text, d))
            return -2;
        return setup_interface(iface);
    }

    ap_bss *bss(size_t i = 0) { return iface->bss[i]; }

    static int &setup_complete_calls() {
        static int n;
        return n;
    }
    static std::vector<std::string> &events() {
        static std::vector<std::string> v;
        return v;
    }
    static size_t event_count(const std::string &text) {
        size_t n = 0;
        for (auto &e : events())
            n += e == text;
        return n;
    }

    std::vector<const fake_call *> calls(const std::string &op) const {
        std::vector<const fake_call *> v;
        for (auto &c : fake_driver_state().calls)
            if (c.op == op)
                v.push_back(&c);
        return v;
    }
    size_t count(const std::string &op) const { return fake_driver_state().count(op); }
    void clear_calls() { fake_driver_state().calls.clear(); }

    void inject(driver_event code, const driver_event_data &d, ap_bss *ctx = nullptr) {
        fake_driver_inject(code, &d, ctx ? ctx : bss(0));
    }
    void rx_mgmt(const bytes &frame, ap_bss *ctx = nullptr) {
        driver_event_data d{};
        d.rx_mgmt.frame = frame.data();
        d.rx_mgmt.frame_len = frame.size();
        inject(driver_event::EVENT_RX_MGMT, d, ctx);
    }
    void assoc_event(const uint8_t *addr, const bytes &ies, ap_bss *ctx = nullptr) {
        driver_event_data d{};
        d.assoc_info.addr = addr;
        d.assoc_info.req_ies = ies.empty() ? nullptr : ies.data();
        d.assoc_info.req_ies_len = ies.size();
        inject(driver_event::EVENT_ASSOC, d, ctx);
    }

    std::string dir_;
    ap_interfaces interfaces_{};
    ap_iface *slot_[1] = {};
    ap_iface *iface = nullptr;
};

inline const char *WPA2_PSK = "ssid=core\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n"
                              "wpa_psk=a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5\n";

} // namespace apcore
