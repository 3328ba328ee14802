// Radio and BSS bring-up, reload and teardown through the real
// configuration reader and the fake driver.
#include "ap/ap_core_fixture.h"

using namespace apcore;

namespace {

using bringup = ap_core_test;

// The if_added list is compared only for rows whose result is 0.
struct mask_case {
    const char *name;
    uint8_t radio_last;
    std::string extra; // BSS sections after the first
    int result;
    const char *log;                    // expected in the debug output
    std::vector<std::string> if_added;  // "ifname addr" of each if_add, in order
};

// Three sections that, with the first BSS, make four. None has a bssid line, so their addresses
// are derived from the radio's.
const std::string FOUR_AUTO = "bss=wlan0_1\nssid=b1\nbss=wlan0_2\nssid=b2\nbss=wlan0_3\nssid=b3\n";

// The mask must cover all the BSS addresses, and the radio's address must have zeros in the bits
// the mask leaves open. Four BSSes need 2 bits, mask ...fc: 04 & fc = 04 is a valid start and
// gives 05, 06 and 07 to the others, while 05 & fc = 04 differs from 05 and is refused.
TEST_F(bringup, bssid_layout_of_the_radio) {
    // In the distant case the first octets 02 and 06 differ in bit 2, with five octets below them:
    // 5 * 8 + 3 = 43 bits. In the last case 05 is taken by configuration, so the automatic BSS
    // gets 06.
    const mask_case cases[] = {
        {"one BSS on an odd address: no check", 0x05, "", 0, "BSS count 1, BSSID mask 00:00:00:00:00:00 (0 bits)", {}},
        {"four automatic BSSes on ...04", 0x04, FOUR_AUTO, 0, "BSS count 4, BSSID mask ff:ff:ff:ff:ff:fc (2 bits)",
         {"wlan0_1 02:00:00:00:00:05", "wlan0_2 02:00:00:00:00:06", "wlan0_3 02:00:00:00:00:07"}},
        {"four automatic BSSes on ...05", 0x05, FOUR_AUTO, -1,
         "Invalid BSSID mask ff:ff:ff:ff:ff:fc for start address 02:00:00:00:00:05.", {}},
        {"secondary BSS with the radio's address", 0x04, "bss=wlan0_1\nssid=b1\nbssid=02:00:00:00:00:04\n", -1,
         "BSS 'wlan0_1' may not have BSSID set to the MAC address of the radio", {}},
        {"configured BSSID far from the radio", 0x00,
         "bss=wlan0_1\nssid=b1\nbssid=06:00:00:00:00:00\nbss=wlan0_2\nssid=b2\n", -1,
         "Too many bits in the BSSID mask (43)", {}},
        {"automatic BSS skips a configured one", 0x04,
         "bss=wlan0_1\nssid=b1\nbssid=02:00:00:00:00:05\nbss=wlan0_2\nssid=b2\n", 0,
         "BSS count 3, BSSID mask ff:ff:ff:ff:ff:fc (2 bits)",
         {"wlan0_1 02:00:00:00:00:05", "wlan0_2 02:00:00:00:00:06"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once; starting over gives each case an empty call
        // record and a new radio.
        TearDown();
        SetUp();
        log_capture log(MSG_DEBUG);
        EXPECT_EQ(c.result, bring_up("ssid=b0\n" + c.extra, {c.radio_last, true}));
        EXPECT_TRUE(log.has(c.log)) << log.text();
        std::vector<std::string> added;
        for (auto *call : calls("if_add"))
            added.push_back(call->text + " " + mac(call->addr.data()));
        if (c.result == 0) {
            EXPECT_EQ(c.if_added, added);
            // BSS 0 uses the radio's own interface and has no if_add call, hence the shift by one.
            // The last 17 characters of an entry are its address.
            for (size_t i = 1; i < iface->num_bss; i++)
                EXPECT_EQ(c.if_added[i - 1].substr(c.if_added[i - 1].size() - 17), mac(bss(i)->own_addr));
            EXPECT_EQ(1, setup_complete_calls());
        } else {
            // Which of the two messages appears depends on the step that failed, so either is
            // accepted.
            EXPECT_TRUE(log.has("Interface initialization failed") || log.has("Unable to setup interface"));
            EXPECT_EQ(0, setup_complete_calls());
            EXPECT_EQ(0u, count("commit"));
        }
    }
}

// A copy of the fake driver whose ap_init still records the call but returns no handle, which the
// core has to treat as failure.
driver_ops failing_ap_init() {
    driver_ops o = fake_driver_ops;
    o.ap_init = [](void *, ap_init_params *) -> void * {
        fake_driver_detail::rec("ap_init");
        return nullptr;
    };
    return o;
}
// Kept at namespace scope because create stores its address in the configuration and in every BSS,
// where it has to stay valid until the interface is freed.
const driver_ops no_ap_driver = failing_ap_init();

TEST_F(bringup, a_driver_that_cannot_start_fails_and_is_not_deinitialized) {
    const struct {
        const char *name;
        const driver_ops *ops;
        const char *log;
    } cases[] = {
        // Without a driver line the file gets the first registry entry, which
        // has no access-point side.
        {"no driver line", nullptr, "No corvane driver wrapper available"},
        {"ap_init fails", &no_ap_driver, "fake driver initialization failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        log_capture log(MSG_DEBUG);
        driver_setup d;
        d.ops = c.ops;
        EXPECT_FALSE(create("ssid=x\n", d));
        // create fails in init_driver, after the interface object was made, so there is still
        // something to free.
        ASSERT_NE(nullptr, iface);
        EXPECT_TRUE(log.has(c.log)) << log.text();
        // Freed here and not left to TearDown, so that the count below covers the release. Without
        // a driver handle there must be no ap_deinit.
        interface_deinit_free(iface);
        iface = nullptr;
        slot_[0] = nullptr;
        EXPECT_EQ(0u, count("ap_deinit"));
    }
}

TEST_F(bringup, channel_is_tuned_only_when_the_driver_reports_hardware_features) {
    for (bool hw : {true, false}) {
        SCOPED_TRACE(hw ? "with hardware features" : "without hardware features");
        TearDown();
        SetUp();
        log_capture log(MSG_DEBUG);
        ASSERT_EQ(0, bring_up("ssid=x\n", {0, hw}));
        EXPECT_EQ(1, setup_complete_calls());
        EXPECT_EQ(1u, count("commit"));
        EXPECT_TRUE(log.has("wlan0: Setup of interface done."));
        if (hw) {
            ASSERT_EQ(1u, count("set_freq"));
            // write_conf sets channel 1, and 2407 + 5 * 1 = 2412 MHz.
            EXPECT_EQ(2412, fake_driver_state().last("set_freq")->args[1]);
            EXPECT_EQ(2412, iface->freq);
        } else {
            // With no channel list there is nothing to look the channel up in, so the frequency
            // stays 0 and setup still completes.
            EXPECT_EQ(0u, count("set_freq"));
            EXPECT_EQ(0, iface->freq);
            EXPECT_FALSE(log.has("Mode:"));
        }
    }
}

// The WMM Parameter element in the installed beacon tail.
bool beacon_has_wmm() {
    const fake_call *b = fake_driver_state().last("set_beacon");
    if (!b)
        return false;
    const bytes &d = b->data;
    // args[0] is the length of the beacon head; the elements of the tail follow it in the same
    // data.
    const size_t head = size_t(b->args[0]);
    // Steps from element to element: two octets for ID and length, then the body. The bound keeps
    // the length octet readable. A match is a vendor element (0xdd) with OUI 00:50:f2, type 2 and
    // subtype 1.
    for (size_t p = head; p + 2 <= d.size(); p += 2 + d[p + 1])
        if (d[p] == 0xdd && p + 8 <= d.size() && d[p + 2] == 0x00 && d[p + 3] == 0x50 && d[p + 4] == 0xf2 &&
            d[p + 5] == 0x02 && d[p + 6] == 0x01)
            return true;
    return false;
}

TEST_F(bringup, wmm_left_unset_follows_ieee80211n) {
    for (int n : {1, 0}) {
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        // HT needs no hardware description here: the driver reports none.
        ASSERT_TRUE(create("ssid=x\nieee80211n=" + std::to_string(n) + "\n", {0, false}));
        // Still unset (-1) after the file is read; setup_interface makes the choice, which is why
        // create and setup are called separately here.
        ASSERT_EQ(-1, bss()->conf->wmm_enabled);
        ASSERT_EQ(0, setup_interface(iface));
        EXPECT_EQ(n, bss()->conf->wmm_enabled);
        EXPECT_EQ(n == 1, beacon_has_wmm());
    }
}

TEST_F(bringup, failing_tx_queue_parameters_do_not_stop_the_setup) {
    // Set before bring_up so that every call of this operation fails, not just the first.
    fake_driver_state().results["set_tx_queue_params"] = -1;
    log_capture log(MSG_DEBUG);
    ASSERT_EQ(0, bring_up("ssid=x\n"));
    // Each of the four queues is tried even though the ones before it failed.
    EXPECT_EQ(4u, count("set_tx_queue_params"));
    for (int q = 0; q < 4; q++)
        EXPECT_TRUE(log.has("Failed to set TX queue parameters for queue " + std::to_string(q) + "."));
    EXPECT_EQ(1u, count("commit"));
    EXPECT_EQ(1, setup_complete_calls());
    EXPECT_FALSE(interfaces_.setup_failed);
}

TEST_F(bringup, a_failing_commit_fails_the_interface_and_skips_the_hook) {
    // Every earlier step succeeds, so the failure hits a radio that is otherwise fully set up.
    fake_driver_state().results["commit"] = -1;
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(-1, bring_up("ssid=x\n"));
    EXPECT_TRUE(log.has("corvane_setup_interface_complete: Failed to commit driver configuration"));
    EXPECT_TRUE(log.has("Interface initialization failed"));
    EXPECT_TRUE(interfaces_.setup_failed);
    // A failed interface also asks the event loop to stop, which would end the daemon.
    EXPECT_TRUE(eloop_terminated());
    EXPECT_EQ(0, setup_complete_calls());
}

TEST_F(bringup, per_bss_setup_reaches_the_driver_in_order) {
    ASSERT_EQ(0, bring_up("ssid=open0\nbss=wlan0_1\nssid=open1\n", {0x00, true}));
    // For each BSS: stations flushed, broadcast deauth (reason 2), keys cleared,
    // SSID set, beacon installed, link up.
    for (const char *ssid : {"open0", "open1"}) {
        bool found = false;
        // The recorded SSID is raw octets without a terminator, so the string is built from the
        // range.
        for (auto *c : calls("ap_set_ssid"))
            found |= std::string(c->data.begin(), c->data.end()) == ssid;
        EXPECT_TRUE(found) << ssid;
    }
    auto deauths = calls("sta_deauth");
    ASSERT_EQ(2u, deauths.size());
    for (auto *d : deauths) {
        EXPECT_EQ(mac(BCAST), mac(d->addr.data()));
        EXPECT_EQ(2, d->args[0]);
    }
    EXPECT_EQ(8u, count("set_key")); // indexes 0..3 cleared on each BSS
    EXPECT_EQ(2u, count("set_operstate"));
    EXPECT_EQ(2u, count("set_beacon"));
    auto ops = fake_driver_state().ops();
    // One commit closes the setup of the whole radio, after the calls for both BSSes.
    EXPECT_EQ("commit", ops.back());
}

TEST_F(bringup, teardown_removes_added_bsses_and_then_the_driver) {
    ASSERT_EQ(0, bring_up(std::string(WPA2_PSK) + "bss=wlan0_1\nssid=open1\n"));
    // CCMP (4) as group and pairwise cipher and PSK (2) as AKM, matching WPA2_PSK; an element that
    // did not match could be refused.
    assoc_event(STA_A, rsn_elem(4, 4, 2));
    ASSERT_NE(nullptr, station_find(bss(0), STA_A));
    // From here on the record holds teardown calls only.
    clear_calls();
    interface_deinit_free(iface);
    iface = nullptr;
    slot_[0] = nullptr;
    auto ops = fake_driver_state().ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ("ap_deinit", ops.back());
    EXPECT_EQ(1u, count("ap_deinit"));
    auto removed = calls("if_remove");
    // wlan0 came with the driver and is not removed; only the BSS interface added during setup is.
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ("wlan0_1", removed[0]->text);
    // The WPA BSS gives back privacy and its element and leaves 802.1X mode.
    auto ieee = calls("set_ieee8021x");
    // One call, because the second BSS is open and never entered 802.1X mode.
    ASSERT_EQ(1u, ieee.size());
    EXPECT_EQ(0, ieee[0]->args[0]);
    // The fake driver's count of open instances is back to zero.
    EXPECT_EQ(0, fake_driver_state().inits);
}

TEST_F(bringup, a_bss_interface_that_cannot_be_added_fails_the_setup_cleanly) {
    fake_driver_state().results["if_add"] = -1;
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(-1, bring_up(std::string(WPA2_PSK) + "bss=wlan0_1\n" + WPA2_PSK + "bss=wlan0_2\nssid=c\n"));
    // The radio is at ...00, so the first automatic BSS was to get ...01.
    EXPECT_TRUE(log.has("Failed to add BSS (BSSID=02:00:00:00:00:01)")) << log.text();
    // Teardown must not remove an interface that was never added, as the if_remove count of 0
    // below confirms.
    EXPECT_FALSE(bss(1)->interface_added);
    EXPECT_EQ(1u, count("if_add")) << "the setup stops at the first failure";
    EXPECT_EQ(0, setup_complete_calls());
    // Teardown of the half-built radio: nothing to remove but the driver.
    clear_calls();
    interface_deinit_free(iface);
    iface = nullptr;
    slot_[0] = nullptr;
    EXPECT_EQ(0u, count("if_remove"));
    EXPECT_EQ(1u, count("ap_deinit"));
}

// The last set_key call of a WEP key on index 0, or null.
const fake_call *last_wep_key() {
    // Searches from the newest call back. Only the algorithm is matched, which skips the clearing
    // calls made with wpa_alg::none; the caller checks the index in args[1].
    for (auto it = fake_driver_state().calls.rbegin(); it != fake_driver_state().calls.rend(); ++it)
        if (it->op == "set_key" && it->args[0] == int(wpa_alg::wep))
            return &*it;
    return nullptr;
}

// Round 0 goes from WPA to WEP. Round 1 reloads the same file, which shows that the key is
// installed again when nothing in the configuration has changed.
TEST_F(bringup, reload_from_wpa_to_static_wep_and_again) {
    ASSERT_EQ(0, bring_up(WPA2_PSK));
    ASSERT_NE(nullptr, bss()->wpa_auth);
    assoc_event(STA_A, rsn_elem(4, 4, 2));
    ASSERT_NE(nullptr, station_find(bss(), STA_A));
    write_conf("ssid=core\nwep_default_key=0\nwep_key0=\"cvwep\"\n");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        clear_calls();
        log_capture log(MSG_DEBUG);
        ASSERT_EQ(0, iface->reload_config(iface));
        EXPECT_TRUE(log.has("Reconfigured interface wlan0"));
        // The key machine and the stations that joined under WPA must be gone, since neither fits
        // the new configuration.
        EXPECT_EQ(nullptr, bss()->wpa_auth);
        EXPECT_EQ(nullptr, station_find(bss(), STA_A));
        const fake_call *k = last_wep_key();
        ASSERT_NE(nullptr, k) << "static WEP key not installed";
        EXPECT_EQ("cvwep", std::string(k->data.begin(), k->data.end()));
        EXPECT_EQ(0, k->args[1]); // index
        EXPECT_EQ(1, k->args[2]); // set_tx
        // The key comes after the clearing of all four indexes.
        auto ops = fake_driver_state().calls;
        size_t last_clear = 0, wep_at = 0;
        for (size_t i = 0; i < ops.size(); i++) {
            if (ops[i].op != "set_key")
                continue;
            // After the loop last_clear is the position of the final clearing call and wep_at that
            // of the key. In the other order the clearing would erase the new key.
            if (ops[i].args[0] == int(wpa_alg::none))
                last_clear = i;
            else
                wep_at = i;
        }
        EXPECT_GT(wep_at, last_clear);
        const fake_call *priv = fake_driver_state().last("set_privacy");
        ASSERT_NE(nullptr, priv);
        EXPECT_EQ(1, priv->args[0]);
        // Only the first round leaves WPA, so only there does the element have to be withdrawn, by
        // setting an empty one.
        if (round == 0) {
            const fake_call *ge = fake_driver_state().last("set_generic_elem");
            ASSERT_NE(nullptr, ge);
            EXPECT_TRUE(ge->data.empty());
        }
    }
}

// A reload onto another channel moves the radio: beaconing stops, the
// channel is set, and the beacon starts again after it; the same channel
// leaves the radio alone.
TEST_F(bringup, reload_onto_another_channel_retunes_the_radio) {
    ASSERT_EQ(0, bring_up("ssid=x\n"));
    ASSERT_EQ(2412, iface->freq);
    clear_calls();
    // The file has not changed, so this covers the same channel: no retune, just one new beacon.
    ASSERT_EQ(0, iface->reload_config(iface));
    EXPECT_EQ(0u, count("set_freq"));
    EXPECT_EQ(0u, count("stop_ap"));
    EXPECT_EQ(1u, count("set_beacon"));

    // Written directly because write_conf would put its own channel=1 line first.
    write_file("ap.conf", "interface=wlan0\nhw_mode=g\nchannel=6\nssid=x\n");
    clear_calls();
    ASSERT_EQ(0, iface->reload_config(iface));
    // 2407 + 5 * 6 = 2437 MHz.
    EXPECT_EQ(2437, iface->freq);
    ASSERT_EQ(1u, count("set_freq"));
    EXPECT_EQ(2437, fake_driver_state().last("set_freq")->args[1]);
    EXPECT_EQ(6, fake_driver_state().last("set_freq")->args[2]);
    const std::vector<std::string> order = fake_driver_state().ops();
    // Gives the position of the first such call, or order.size() when there is none, so a missing
    // stop_ap fails the first comparison.
    auto at = [&](const char *op) { return std::find(order.begin(), order.end(), op) - order.begin(); };
    EXPECT_LT(at("stop_ap"), at("set_freq"));
    EXPECT_LT(at("set_freq"), at("set_beacon"));
}

// The first file has one BSS where two are running; the second asks for wpa=2 on wlan0_1 without
// giving a key.
TEST_F(bringup, a_reload_that_cannot_apply_keeps_the_running_configuration) {
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"fewer BSSes", "ssid=a\n"},
        {"file with errors", "ssid=a\nbss=wlan0_1\nssid=b\nwpa=2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(0, bring_up("ssid=a\nbss=wlan0_1\nssid=b\n"));
        // The station sits on the second BSS, the one the shorter file would drop.
        assoc_event(STA_A, {}, bss(1));
        ASSERT_NE(nullptr, station_find(bss(1), STA_A));
        ap_config *running = iface->conf;
        write_conf(c.text);
        clear_calls();
        EXPECT_EQ(-1, iface->reload_config(iface));
        // Compares addresses, not contents: the running object itself must survive, and the BSS
        // must still point into it.
        EXPECT_EQ(running, iface->conf);
        EXPECT_EQ(&running->bss[1], bss(1)->conf);
        EXPECT_STREQ("b", bss(1)->conf->ssid);
        EXPECT_NE(nullptr, station_find(bss(1), STA_A));
        // The reload has to be refused before it makes a single driver call.
        EXPECT_TRUE(fake_driver_state().calls.empty());
    }
}

} // namespace
