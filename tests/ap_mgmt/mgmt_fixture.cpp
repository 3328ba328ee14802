// The management tests' frames, recording peers and fixture, compiled once.
#include "mgmt_fixture.h"

// Fixed fields come first and elements after them, as a receiver finds the elements by offset. A
// reassociation also carries the current AP address between the two. The SSID element is written
// even when the name is empty, while an empty ext, rsn or ht leaves that element out. Clearing
// rates drops Supported Rates but not the extended ones.
bytes assoc_frame(const uint8_t *sa, const assoc_opts &o) {
    bytes f = mgmt_hdr(o.reassoc ? 0x20 : 0x00, AP_ADDR, sa, AP_ADDR);
    put16(f, o.capab);
    put16(f, o.listen);
    if (o.reassoc)
        f.insert(f.end(), AP_ADDR, AP_ADDR + 6);
    put_elem(f, EID_SSID, bytes(o.ssid.begin(), o.ssid.end()));
    if (o.rates)
        put_elem(f, EID_SUPP_RATES, o.supp);
    if (!o.ext.empty())
        put_elem(f, EID_EXT_SUPP_RATES, o.ext);
    if (!o.rsn.empty())
        put_elem(f, EID_RSN, o.rsn);
    if (!o.ht.empty())
        put_elem(f, EID_HT_CAP, o.ht);
    return f;
}

// Steps from element to element by 2 + length and returns the first match. An element of length
// zero also gives an empty result, so a caller that must tell it from a missing one has to pass
// found.
bytes find_elem(const bytes &f, size_t start, uint8_t id, bool *found) {
    if (found)
        *found = false;
    for (size_t p = start; p + 2 <= f.size(); p += 2 + f[p + 1]) {
        // A length that runs past the end of the frame stops the search, before the payload could
        // be copied from beyond the buffer.
        if (p + 2 + f[p + 1] > f.size())
            break;
        if (f[p] == id) {
            if (found)
                *found = true;
            return bytes(f.begin() + long(p) + 2, f.begin() + long(p) + 2 + f[p + 1]);
        }
    }
    return {};
}

// Starts from the fake driver's table and replaces two entries with versions that keep more detail
// for the tests.
driver_ops make_test_ops() {
    driver_ops o = fake_driver_ops;
    o.set_beacon = [](void *, const beacon_params *p) {
        auto &b = beacons();
        b.calls++;
        // A shallow copy: the pointers in b.p still refer to the caller's buffers. Contents are
        // copied into the byte vectors next to it, and tests should read those.
        b.p = *p;
        b.head.assign(p->head, p->head + p->head_len);
        b.tail.assign(p->tail, p->tail + p->tail_len);
        // A null buffer becomes an empty vector, so tests cannot tell it from a buffer of length
        // zero.
        auto take = [](const wpabuf *w) { return w ? bytes(wpabuf_head(w), wpabuf_head(w) + wpabuf_len(w)) : bytes{}; };
        b.beacon_ies = take(p->beacon_ies);
        b.proberesp_ies = take(p->proberesp_ies);
        b.assocresp_ies = take(p->assocresp_ies);
        return fake_driver_detail::rec("set_beacon");
    };
    o.set_wds_sta = [](void *, const uint8_t *addr, int aid, int val, const char *bridge) {
        return fake_driver_detail::rec("set_wds_sta", addr, {aid, val}, {}, bridge);
    };
    return o;
}

// The recorders are static objects that outlive a test, so each one is reset here. Tests also call
// TearDown and SetUp by hand to get a fresh access point for each table row.
void mgmt_test::SetUp() {
    fake_driver_reset();
    peer() = peer_record{};
    armed().clear();
    ctrl_events().clear();
    beacons() = beacon_capture{};
    test_now() = {1700000000, 0};
    os_set_clock(test_clock);
    eloop_setup();
    set_msg_ctrl_cb([](void *, int, const char *txt, size_t len) { ctrl_events().emplace_back(txt, len); });
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
}

// Every BSS is shut down before any is deleted, so all objects still exist while the shared radio
// state is released. Members return to their initial values, which lets SetUp follow directly and
// makes a teardown without bring_up work on empty lists.
void mgmt_test::TearDown() {
    for (ap_bss *b : bsses_) {
        sta_table_deinit(b);
        beacon_deinit(b);
    }
    hw_select_deinit(&iface_);
    for (ap_bss *b : bsses_)
        delete b;
    bsses_.clear();
    bss_ptrs_.clear();
    iface_ = ap_iface{};
    bss = nullptr;
    // Freed after the BSSes, whose conf and iconf pointers lead into it.
    if (conf_)
        config_free(conf_);
    conf_ = nullptr;
    eloop_teardown();
    os_set_clock(nullptr);
    set_msg_ctrl_cb(nullptr);
}

// A failed assertion returns from this function only, not from the calling test. If the
// configuration is refused, bss stays null, which is what rx checks for.
void mgmt_test::bring_up(const std::string &text, bool with_hw) {
    std::string path = scratch_.write("ap.conf", "interface=wlan0\n" + text);
    conf_ = config_read_file(path.c_str());
    ASSERT_NE(conf_, nullptr) << "configuration refused:\n" << text;
    iface_.conf = conf_;
    iface_.add_timeout = record_timeout;
    iface_.num_bss = conf_->num_bss;
    for (size_t i = 0; i < conf_->num_bss; i++) {
        auto *b = new ap_bss{};
        b->iface = &iface_;
        b->iconf = conf_;
        b->conf = &conf_->bss[i];
        memcpy(b->own_addr, AP_ADDR, 6);
        // The first BSS keeps AP_ADDR, ending in 01, and the second ends in 02.
        b->own_addr[5] = uint8_t(b->own_addr[5] + i);
        b->driver = &test_ops;
        b->drv_priv = &fake_driver_detail::priv_token;
        b->msg_ctx = b;
        b->mgmt_peers = &recording_peers;
        b->new_assoc_sta = [](ap_bss *, sta_entry *, int re) {
            peer().calls.push_back("new_assoc_sta " + std::to_string(re));
            return 0;
        };
        ASSERT_EQ(0, sta_table_init(b));
        ASSERT_EQ(0, beacon_init(b));
        bsses_.push_back(b);
    }
    // The radio holds a raw pointer into bss_ptrs_, so it is set after the list is complete, and
    // the vector must not grow afterwards.
    bss_ptrs_ = bsses_;
    iface_.bss = bss_ptrs_.data();
    if (with_hw) {
        // The default channel list is added only if the test supplied no modes. Since SetUp resets
        // the fake driver, a test adds its own between SetUp and this call.
        if (fake_driver_state().modes.empty())
            add_mode_11g();
        ASSERT_EQ(0, corvane_get_hw_features(&iface_));
        ASSERT_EQ(0, corvane_select_hw_mode(&iface_));
        ASSERT_EQ(0, corvane_prepare_rates(&iface_));
    }
    bss = bsses_[0];
    // Forgets the driver calls made during setup, so sent() shows only what the test causes.
    fake_driver_state().calls.clear();
}

void mgmt_test::add_mode_11g() {
    std::vector<hw_channel> ch;
    for (short c = 1; c <= 11; c++)
        ch.push_back({c, short(2407 + 5 * c), 0, 20});
    // Channel 6 gets 2407 + 30 = 2437 MHz. Rates are in units of 100 kb/s, so 10 is 1 Mb/s and 540
    // is 54 Mb/s; in a frame, in 500 kb/s units, they appear as 2 and 0x6c.
    fake_driver_add_mode(hw_mode_type::ieee80211g, ch, {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540});
}

void mgmt_test::rx(const bytes &frame, ap_bss *b) {
    ASSERT_NE(b ? b : bss, nullptr);
    handle_mgmt_frame(b ? b : bss, frame, nullptr);
}

std::vector<bytes> mgmt_test::sent() const {
    std::vector<bytes> v;
    for (auto &c : fake_driver_state().calls)
        if (c.op == "send_mlme")
            v.push_back(c.data);
    return v;
}

bytes mgmt_test::last_sent() const {
    auto v = sent();
    return v.empty() ? bytes{} : v.back();
}

// Plays the whole exchange. The transmit status of the response is passed in by hand, and
// ack=false plays a response the station never confirmed.
sta_entry *mgmt_test::associate(const uint8_t *addr, const assoc_opts &o, bool ack) {
    rx(auth_frame(addr, WLAN_AUTH_OPEN, 1));
    rx(assoc_frame(addr, o));
    bytes resp = last_sent();
    // The status code follows the 24 byte header and 2 bytes of capabilities. A response shorter
    // than 30 bytes counts as 0xffff, and so as refused.
    EXPECT_EQ(resp.size() >= 30 ? le16_at(resp, 26) : 0xffff, 0) << "association refused";
    handle_mgmt_tx_status(bss, resp, o.reassoc ? STYPE_REASSOC_RESP : STYPE_ASSOC_RESP, ack ? 1 : 0);
    return station_find(bss, addr);
}

bool mgmt_test::fire(eloop_timeout_handler h, void *ctx, void *user) {
    if (!eloop_has_timeout(h, ctx, user))
        return false;
    // Cancelled before the call, as the event loop would do, so that a handler which arms itself
    // again keeps its new timer.
    eloop_cancel_timeouts(h, ctx, user);
    h(ctx, user);
    return true;
}

// Searches from the newest entry back. The record keeps timers that have since fired or been
// cancelled, so a result does not mean one is pending. A delay of 1 s and 500000 us gives 1500000;
// -1 means never armed.
long mgmt_test::last_delay_us(eloop_timeout_handler h, void *user) const {
    for (auto it = armed().rbegin(); it != armed().rend(); ++it)
        if (it->h == h && it->user_ctx == user)
            return long(it->secs) * 1000000 + long(it->usecs);
    return -1;
}

bool mgmt_test::has_event(const std::string &e) const {
    for (auto &x : ctrl_events())
        if (x == e)
            return true;
    return false;
}

std::string mac_text(const uint8_t *a) {
    // Six pairs of digits, five colons and the terminating zero make 18.
    char b[18];
    snprintf(b, sizeof(b), MACSTR, MAC2STR(a));
    return b;
}

const ap_mgmt_peer_ops recording_peers = [] {
    ap_mgmt_peer_ops o{};
    o.key_sm_init = [](authenticator *, const uint8_t *) -> key_sm * {
        peer().calls.push_back("key_sm_init");
        // Hands out distinct non-null addresses that serve only as tokens; none of these callbacks
        // looks behind them. The 65th repeats the first.
        return reinterpret_cast<key_sm *>(&key_token_storage[peer().key_tokens++ % 64]);
    };
    o.key_sm_deinit = [](key_sm *) { peer().calls.push_back("key_sm_deinit"); };
    o.key_sm_event = [](key_sm *, int ev) {
        peer().calls.push_back("key_event " + std::to_string(ev));
        return 0;
    };
    o.key_sm_no_wpa = [](key_sm *) { peer().calls.push_back("key_no_wpa"); };
    o.validate_sta_ie = [](authenticator *, key_sm *, const uint8_t *, size_t) {
        peer().calls.push_back("validate");
        return peer().validate_result;
    };
    o.sta_uses_mfp = [](const key_sm *) { return peer().uses_mfp; };
    o.key_sm_pairwise = [](const key_sm *) { return peer().pairwise; };
    o.get_own_ie = [](const authenticator *, size_t *len) -> const uint8_t * {
        // Static, because the caller gets a pointer that must outlive the call. The length
        // reported is 22, the 20 byte payload plus ID and length.
        static const uint8_t rsn[] = {EID_RSN, 20, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00,
                                      0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x02, 0x00, 0x00};
        *len = sizeof(rsn);
        return rsn;
    };
    o.countermeasures_active = [](const authenticator *) { return peer().countermeasures; };
    o.mlme_authenticate = [](authenticator *, key_sm *, int alg) {
        peer().calls.push_back("mlme_auth " + std::to_string(alg));
    };
    o.mlme_associate = [](authenticator *, key_sm *, int, bool re) {
        peer().calls.push_back(re ? "mlme_reassoc" : "mlme_assoc");
    };
    o.mlme_disassociate = [](authenticator *, key_sm *, uint16_t r) {
        peer().calls.push_back("mlme_disassoc " + std::to_string(r));
    };
    o.mlme_deauthenticate = [](authenticator *, key_sm *, uint16_t r) {
        peer().calls.push_back("mlme_deauth " + std::to_string(r));
    };
    o.ieee8021x_notify_port_enabled = [](ap_bss *, sta_entry *, int en) {
        peer().calls.push_back("port_enabled " + std::to_string(en));
    };
    o.ieee8021x_free_station = [](ap_bss *, sta_entry *sta) {
        peer().calls.push_back("eapol_free");
        // Clears the station's pointer as part of the free, so that nothing still treats the port
        // state as present.
        sta->eapol = nullptr;
    };
    return o;
}();

const driver_ops test_ops = make_test_ops();
