/*
 * Checks the table of driver back-ends and the helpers around it: lookup by name, interface-name
 * copying, event names and delivery, and the release of scan results. A back-end is a driver_ops
 * structure, and a null function pointer in it marks an operation it lacks. Events pass through
 * one global handler pointer, so a test that replaces it has to put the old one back. The fake
 * back-end keeps its calls and chosen answers in shared state, which is reset before use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/driver.h"
#include "support/fake_driver.h"
#include "drivers/event_recorder.h"

TEST(driver_registry, fixed_order_with_names_and_descriptions) {
    struct {
        const char *name, *desc;
    } want[] = {
        {"wext", "Linux wireless extensions (generic)"},
        {"nl80211", "Linux nl80211/cfg80211"},
        {"quellan", "Quellan driver (Intersil Prism2/2.5/3)"},
        {"madwifi", "MADWIFI 802.11 support (Atheros, etc.)"},
        {"wired", "Wired Ethernet driver"},
    };
    ASSERT_EQ(driver_registry_count(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        ASSERT_NE(driver_registry[i], nullptr) << i;
        EXPECT_STREQ(driver_registry[i]->name, want[i].name);
        EXPECT_STREQ(driver_registry[i]->desc, want[i].desc);
        EXPECT_EQ(driver_registry_index(driver_registry[i]), int(i));
    }
    // The null entry behind the last one lets a loop over the table end without the count.
    EXPECT_EQ(driver_registry[std::size(want)], nullptr);
    EXPECT_EQ(driver_registry_index(&fake_driver_ops), -1) << "the fake is never registered";
}

TEST(driver_registry, name_rows_without_back_end_cannot_start) {
    for (const char *n : {"quellan", "madwifi"}) {
        const driver_ops *d = driver_find(n);
        ASSERT_NE(d, nullptr) << n;
        // The row is found by name, yet all three entry points are null, so whoever starts a
        // driver has to test them first.
        EXPECT_EQ(d->init, nullptr) << n;
        EXPECT_EQ(d->init_with_global, nullptr) << n;
        EXPECT_EQ(d->ap_init, nullptr) << n;
    }
}

TEST(driver_registry, lookup_is_exact_on_name_and_length) {
    // The text need not end at len: with 7, "nl80211,wext" matches on its first seven octets; with
    // 12 the comma and the rest count too and nothing matches.
    struct {
        const char *text;
        size_t len;
        const char *want;
    } cases[] = {
        {"nl80211", 7, "nl80211"},
        {"nl80211,wext", 7, "nl80211"}, // first name of a station driver list
        {"nl80211,wext", 12, nullptr},
        {"nl8021", 6, nullptr},         // prefix of a name
        {"wiredx", 6, nullptr},
        {"WIRED", 5, nullptr},          // case matters
        {"", 0, nullptr},
    };
    for (auto &c : cases) {
        const driver_ops *d = driver_find(c.text, c.len);
        // EXPECT_STREQ takes two null pointers as equal and a null against a string as a failure,
        // so "not found" needs no branch.
        EXPECT_STREQ(d ? d->name : nullptr, c.want) << c.text << "/" << c.len;
    }
    EXPECT_EQ(driver_find(nullptr), nullptr);
}

TEST(interface_name, kernel_limit_of_fifteen_characters) {
    struct {
        const char *name;
        int want;
    } cases[] = {
        {"eth0", 0},
        {"abcdefghijklmno", 0},   // 15
        {"abcdefghijklmnop", -1}, // 16: would lose its terminator
        {"", -1},
    };
    for (auto &c : cases) {
        char out[IFNAME_SIZE];
        // Filled with x so that a terminator found afterwards must have been written by
        // ifname_copy(), also when it refuses the name and leaves an empty string.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(ifname_copy(out, c.name), c.want) << c.name;
        EXPECT_TRUE(memchr(out, 0, sizeof(out))) << "always terminated: " << c.name;
        EXPECT_STREQ(out, c.want == 0 ? c.name : "");
    }
    char out[IFNAME_SIZE];
    EXPECT_EQ(ifname_copy(out, nullptr), -1);
}

TEST(driver_events, names_and_unknown_codes) {
    EXPECT_STREQ(driver_event_name(driver_event::EVENT_ASSOC), "EVENT_ASSOC");
    EXPECT_STREQ(driver_event_name(driver_event::EVENT_DRIVER_CLIENT_POLL_OK),
                 "EVENT_DRIVER_CLIENT_POLL_OK");
    // A code without a name gives a printable string, not null, so callers can log it unchecked.
    EXPECT_STREQ(driver_event_name(driver_event(17)), "UNKNOWN");
    EXPECT_STREQ(driver_event_name(driver_event(1000)), "UNKNOWN");
}

struct emitted {
    int calls = 0;
    void *ctx = nullptr;
    driver_event code{};
    const driver_event_data *data = nullptr;
};
// Kept outside the test, because the handler lambda captures nothing and so cannot reach a local
// variable.
emitted last_emit;

// An event reaches the installed handler with its context, code and record;
// with no handler installed it goes nowhere (and nothing stale is called).
TEST(driver_events, emit_reaches_the_handler_or_nothing) {
    driver_event_fn saved = driver_event_handler;
    last_emit = {};
    driver_event_handler = [](void *ctx, driver_event code, const driver_event_data *data) {
        last_emit.calls++;
        last_emit.ctx = ctx;
        last_emit.code = code;
        last_emit.data = data;
    };
    int token = 0;
    driver_event_data d{};
    driver_event_emit(&token, driver_event::EVENT_SCAN_RESULTS, &d);
    EXPECT_EQ(last_emit.calls, 1);
    EXPECT_EQ(last_emit.ctx, &token);
    EXPECT_EQ(last_emit.code, driver_event::EVENT_SCAN_RESULTS);
    EXPECT_EQ(last_emit.data, &d);

    driver_event_handler = nullptr;
    driver_event_emit(&token, driver_event::EVENT_SCAN_RESULTS, &d);
    EXPECT_EQ(last_emit.calls, 1);
    // Puts the global handler back, so that later tests do not run with the null left here.
    driver_event_handler = saved;
}

TEST(scan_results, elements_follow_the_header_and_free_releases_all) {
    const uint8_t ies[] = {0, 3, 'a', 'b', 'c'};
    const uint8_t bies[] = {1, 1, 0x82};
    scan_result *r = scan_result_alloc(ies, bies);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ie_len, sizeof(ies));
    EXPECT_EQ(r->beacon_ie_len, sizeof(bies));
    auto a = scan_result_ies(r);
    auto b = scan_result_beacon_ies(r);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), std::vector<uint8_t>(ies, ies + 5));
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), std::vector<uint8_t>(bies, bies + 3));
    // The holder and its pointer array both come from calloc, as scan_results_free() releases them
    // together with the result.
    auto *res = static_cast<scan_results *>(calloc(1, sizeof(scan_results)));
    res->res = static_cast<scan_result **>(calloc(1, sizeof(scan_result *)));
    res->res[res->num++] = r;
    scan_results_free(res); // ASan reports a leak if anything stays
    scan_results_free(nullptr);
    // A count of 3 with a null pointer must not lead to a read of any element.
    hw_modes_free(nullptr, 3);
}

TEST(wired_driver, answers_both_personalities_need_without_sockets) {
    const driver_ops *w = driver_find("wired");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->get_bssid && w->get_ssid && w->get_capa && w->init && w->deinit && w->ap_init &&
                w->ap_deinit && w->send_eapol);
    EXPECT_EQ(w->set_key, nullptr);
    uint8_t bssid[6] = {};
    // Called with a null private pointer: the answer cannot depend on an opened instance.
    EXPECT_EQ(w->get_bssid(nullptr, bssid), 0);
    EXPECT_EQ(0, memcmp(bssid, PAE_GROUP_ADDR, 6));
    uint8_t ssid[32];
    EXPECT_EQ(w->get_ssid(nullptr, ssid), 0);
    driver_capa capa;
    // Starts with all bits set: the checks below pass only if get_capa() writes those fields
    // itself.
    memset(&capa, 0xff, sizeof(capa));
    EXPECT_EQ(w->get_capa(nullptr, &capa), 0);
    EXPECT_EQ(capa.flags, uint32_t(DRV_FLAG_WIRED));
    EXPECT_EQ(capa.key_mgmt | capa.enc | capa.auth, 0u);
}

TEST(wired_driver, refuses_overlong_interface_names) {
    const driver_ops *w = driver_find("wired");
    EXPECT_EQ(w->init(nullptr, "abcdefghijklmnop"), nullptr);
    uint8_t own[6];
    ap_init_params p{};
    p.ifname = "abcdefghijklmnop";
    p.own_addr = own;
    EXPECT_EQ(w->ap_init(nullptr, &p), nullptr);
}

TEST(fake_driver, records_calls_answers_chosen_results_and_injects_events) {
    fake_driver_reset();
    // The result is chosen by operation name and holds for that operation alone: send_mlme answers
    // -1 while sta_deauth still gives 0.
    fake_driver_state().results["send_mlme"] = -1;
    int bss_ctx = 0;
    uint8_t own[6] = {};
    ap_init_params p{};
    p.ifname = "wlan0";
    p.own_addr = own;
    void *priv = fake_driver_ops.ap_init(&bss_ctx, &p);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(0, memcmp(own, fake_driver_state().own_addr, 6));
    const uint8_t frame[] = {0xb0, 0x00};
    EXPECT_EQ(fake_driver_ops.send_mlme(priv, std::span<const uint8_t>(frame)), -1);
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 9};
    EXPECT_EQ(fake_driver_ops.sta_deauth(priv, own, sta, 3), 0);
    EXPECT_EQ(fake_driver_state().ops(),
              (std::vector<std::string>{"ap_init", "send_mlme", "sta_deauth"}));
    EXPECT_EQ(fake_driver_state().last("sta_deauth")->addr, std::vector<uint8_t>(sta, sta + 6));
    EXPECT_EQ(fake_driver_state().last("sta_deauth")->args, std::vector<int>{3});

    event_recorder rec;
    driver_event_data ev{};
    ev.new_sta.addr = sta;
    fake_driver_inject(driver_event::EVENT_NEW_STA, &ev);
    ASSERT_EQ(event_recorder::events().size(), 1u);
    EXPECT_EQ(event_recorder::events()[0].ctx, &bss_ctx);
    fake_driver_ops.ap_deinit(priv);
    EXPECT_EQ(fake_driver_state().inits, 0);
}

TEST(fake_driver, fills_every_operation) {
    // name and desc, then nothing but function pointers.
    constexpr size_t n = sizeof(driver_ops) / sizeof(void *);
    static_assert(sizeof(driver_ops) % sizeof(void *) == 0);
    void *slots[n];
    // Copies the table into plain pointer slots; slots 0 and 1 are name and desc, so slot i is
    // operation i - 2. The size check above makes sure that the division left no remainder.
    memcpy(slots, &fake_driver_ops, sizeof(slots));
    for (size_t i = 2; i < n; i++)
        EXPECT_NE(slots[i], nullptr) << "operation #" << i - 2 << " of the table is missing";
}
