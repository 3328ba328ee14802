// The station core with its key machine against the access point's real
// authenticator in one process: the station scans, associates on the fake
// driver with the IE it built, and the EAPOL frames travel between the
// driver's send operation and the station's packet-socket receive path.
// The access point's PSK comes from OpenSSL, so both sides only agree when
// the station derived and handed over the same PMK.
#include "support/oracle.h"

#include <deque>

#include "ap_keys/ap_keys.h"
#include "core_fixture.h"

namespace {

// The authenticator creates its station machine for this address and the fake driver reports it as
// the station's own. The two must be the same, because the pairwise key is derived from both MAC
// addresses.
const bytes STA{0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
const char *PASS = "correct-horse-battery";

// One call of the authenticator's set-key callback. A null address or null key is recorded as an
// empty byte string, so key removals stay in the list beside installations.
struct ap_key {
    int alg;
    bytes addr;
    int idx;
    bytes key;
};

// The authenticator of one BSS with one station.
struct inproc_ap {
    authenticator *auth = nullptr;
    key_sm *sta = nullptr;
    // Owns the bytes that cb_get_psk points the authenticator at, so it has to live as long as
    // auth does.
    bytes psk;
    // Frames the authenticator has sent and pump() has not yet delivered.
    std::deque<bytes> to_station;
    std::vector<ap_key> keys;
    std::vector<uint16_t> disconnects;
    int mic_reports = 0;
    authenticator_callbacks cb{};

    void init(const authenticator_config &conf, const bytes &ap_psk) {
        psk = ap_psk;
        // The callbacks find their way back through this pointer, so the object must not move
        // after init(). The fixture keeps it on the heap for its whole life.
        cb.ctx = this;
        cb.cb_get_psk = [](void *c, const uint8_t *, const uint8_t *prev) -> const uint8_t * {
            // The authenticator asks again with the previous PSK to get the next candidate.
            // Answering null the second time ends the search after the one PSK.
            return prev ? nullptr : static_cast<inproc_ap *>(c)->psk.data();
        };
        cb.cb_set_key = [](void *c, int, int alg, const uint8_t *addr, int idx, const uint8_t *key, size_t len) {
            static_cast<inproc_ap *>(c)->keys.push_back(
                {alg, addr ? bytes(addr, addr + 6) : bytes{}, idx, key ? bytes(key, key + len) : bytes{}});
            return 0;
        };
        cb.cb_get_seqnum = [](void *, const uint8_t *, int, uint8_t *seq) {
            memset(seq, 0, 6);
            return 0;
        };
        cb.cb_send_eapol = [](void *c, const uint8_t *, const uint8_t *data, size_t len, int) {
            // Frames are queued instead of being handed over here, so the station does not run
            // inside the authenticator's own call. pump() takes them out in order.
            static_cast<inproc_ap *>(c)->to_station.emplace_back(data, data + len);
            return 0;
        };
        // With one station the walk is a single call whose result is passed on. Before
        // associated() has run there is no station and the answer is 0.
        cb.cb_for_each_sta = [](void *c, int (*fn)(key_sm *, void *), void *ctx) {
            key_sm *sm = static_cast<inproc_ap *>(c)->sta;
            return sm ? fn(sm, ctx) : 0;
        };
        cb.cb_disconnect = [](void *c, const uint8_t *, uint16_t reason) {
            static_cast<inproc_ap *>(c)->disconnects.push_back(reason);
        };
        cb.cb_mic_failure_report = [](void *c, const uint8_t *) { static_cast<inproc_ap *>(c)->mic_reports++; };
        auth = authenticator_init(AP1.data(), &conf, &cb);
        ASSERT_NE(auth, nullptr);
        authenticator_init_keys(auth);
    }
    bytes ie() const {
        size_t len = 0;
        const uint8_t *p = get_own_ie(auth, &len);
        return bytes(p, p + len);
    }
    // The station associated with this IE in its request.
    void associated(const bytes &sta_ie) {
        sta = key_sm_init(auth, STA.data());
        // A refused IE leaves this function before the association event, so the handshake does
        // not start and the later state checks fail as well.
        ASSERT_EQ(validate_sta_ie(auth, sta, sta_ie.data(), sta_ie.size()), WPA_IE_OK);
        key_sm_event(sta, key_sm_evt::assoc);
        key_sm_associated(auth, sta);
    }
    // Searches from the newest entry, so a rekeyed key hides the one before it. The pointer goes
    // into the vector and is good until the next key is recorded.
    const ap_key *last(int alg, const bytes &addr) const {
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            if (it->alg == alg && it->addr == addr)
                return &*it;
        return nullptr;
    }
    ~inproc_ap() {
        // The station machine was made from the authenticator, so it goes first.
        if (sta)
            key_sm_deinit(sta);
        authenticator_deinit(auth);
    }
};

// Joins the station core's fixture to one in-process access point. A test calls init() on the AP,
// then join(), and afterwards compares what the two sides recorded.
class station_wpa : public station_core {
protected:
    std::unique_ptr<inproc_ap> ap = std::make_unique<inproc_ap>();
    // An index into the driver's call list. Whoever clears that list must set this back to 0
    // before the next pump(), or new frames would be skipped.
    size_t seen_ = 0; // driver calls already looked at for frames to the AP

    void TearDown() override {
        // The station is taken down while the AP still exists, and the AP follows.
        station_core::TearDown();
        ap.reset();
    }

    // Carries frames both ways until neither side has more to say.
    void pump(sta_iface *i) {
        // A WPA2 handshake moves 1/4 and 2/4 in the first round, 3/4 and 4/4 in the second, and
        // the third finds nothing and returns. The limit of 20 keeps two sides that answer each
        // other forever from hanging the test.
        for (int round = 0; round < 20; round++) {
            bool moved = false;
            while (!ap->to_station.empty()) {
                bytes f = ap->to_station.front();
                ap->to_station.pop_front();
                station_rx_eapol(i, AP1.data(), f);
                moved = true;
            }
            auto &calls = fake_driver_state().calls;
            for (; seen_ < calls.size(); seen_++) {
                if (calls[seen_].op != "station_send_eapol")
                    continue;
                EXPECT_EQ(calls[seen_].addr, AP1);
                EXPECT_EQ(calls[seen_].args[0], ETH_P_EAPOL_PAE);
                // A copy, so the frame does not depend on the call list while the authenticator
                // works on it.
                bytes f = calls[seen_].data;
                wpa_receive_key(ap->auth, ap->sta, f.data(), f.size());
                moved = true;
            }
            if (!moved)
                return;
        }
    }
    // Scans, finds the AP and associates (the association event carrying
    // beacon_ies when given); the AP then starts the handshake.
    sta_iface *join(const std::string &conf, const std::string &ssid, uint16_t caps = CAPAB_ESS | CAPAB_PRIVACY,
                    const bytes *beacon_ies = nullptr) {
        fake_driver_state().mac_addr_answer = STA.data();
        sta_iface *i = add(conf);
        EXPECT_NE(i, nullptr);
        if (!i)
            return nullptr;
        run_ms(150);
        // The scan result carries the IE the authenticator itself built, so the station chooses
        // its ciphers from what this AP really offers.
        add_result(AP1, 2437, -40, cat({ssid_ie(ssid), rates_ie({0x82, 0x84, 0x0b, 0x16}), ap->ie()}), caps);
        scan_done(i);
        // No association was requested. The interface is returned without a handshake and ap->sta
        // stays null, so callers check g_assocs before they use it.
        if (g_assocs.empty())
            return i;
        // The driver's answers for the current SSID and BSSID are put in place before the event
        // that reports the association.
        memcpy(fake_driver_state().ssid, ssid.data(), ssid.size());
        fake_driver_state().ssid_len = ssid.size();
        memcpy(fake_driver_state().bssid, AP1.data(), 6);
        driver_event_data d{};
        if (beacon_ies) {
            d.assoc_info.beacon_ies = beacon_ies->data();
            d.assoc_info.beacon_ies_len = beacon_ies->size();
        }
        inject(driver_event::EVENT_ASSOC, &d, i);
        // The station has handled its association event by now, so message 1/4 finds it
        // associated. The AP validates the very IE the station put in its request.
        ap->associated(g_assocs.back().wpa_ie);
        seen_ = 0;
        pump(i);
        return i;
    }
    // The station's last key of the algorithm for the address (empty =
    // none given).
    const fake_call *sta_key(wpa_alg alg, const bytes &addr) {
        // Newest first, as in the AP's last(). The result points into the call list and is dead
        // once that list is cleared.
        auto &calls = fake_driver_state().calls;
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->op == "set_key" && it->args[0] == int(alg) && it->addr == addr)
                return &*it;
        return nullptr;
    }
};

// The closing brace follows extra directly, so each line in extra has to bring its own newline.
std::string net(const std::string &ssid, const std::string &extra) {
    return "network={\n ssid=\"" + ssid + "\"\n psk=\"" + PASS + "\"\n" + extra + "}\n";
}

// One pairing of an AP configuration with the matching station network lines. The ciphers are
// those expected at the station's driver, and igtk tells whether a management group key must
// arrive there.
struct join_case {
    const char *name;
    authenticator_config ap;
    const char *sta_extra;
    wpa_alg pairwise, group;
    bool igtk;
};

const join_case joins[] = {
    {"wpa2_ccmp", {.wpa = PROTO_RSN, .wpa_key_mgmt = AKM_PSK, .rsn_pairwise = CIPHER_CCMP, .wpa_group = CIPHER_CCMP,
                   .eapol_version = 2},
     " key_mgmt=WPA-PSK\n proto=RSN\n", wpa_alg::ccmp, wpa_alg::ccmp, false},
    {"wpa_tkip", {.wpa = PROTO_WPA, .wpa_key_mgmt = AKM_PSK, .wpa_pairwise = CIPHER_TKIP, .wpa_group = CIPHER_TKIP,
                  .eapol_version = 2},
     " key_mgmt=WPA-PSK\n proto=WPA\n", wpa_alg::tkip, wpa_alg::tkip, false},
    {"psk_sha256_mfp", {.wpa = PROTO_RSN, .wpa_key_mgmt = AKM_PSK_SHA256, .rsn_pairwise = CIPHER_CCMP,
                        .wpa_group = CIPHER_CCMP, .eapol_version = 2, .ieee80211w = 2},
     " key_mgmt=WPA-PSK-SHA256\n proto=RSN\n ieee80211w=2\n", wpa_alg::ccmp, wpa_alg::ccmp, true},
};

// Lets a failing case print its name in place of the raw bytes of the struct.
void PrintTo(const join_case &c, std::ostream *os) { *os << c.name; }

// Each side's transmit Michael key comes first in its own driver.
bytes as_station_sees(bytes tk, wpa_alg alg) {
    // A 32-byte TKIP key is 16 bytes of temporal key and two Michael keys of 8. Bytes 16 to 23
    // trade places with 24 to 31, which turns the AP's order into the station's. Other keys pass
    // unchanged.
    if (alg == wpa_alg::tkip && tk.size() == 32)
        std::swap_ranges(tk.begin() + 16, tk.begin() + 24, tk.begin() + 24);
    return tk;
}

class station_wpa_join : public station_wpa, public ::testing::WithParamInterface<join_case> {};

TEST_P(station_wpa_join, with_the_authenticator_and_survives_a_group_rekey) {
    const join_case &c = GetParam();
    const std::string ssid = "cv-psk";
    // The SSID is the salt of the PSK, so the AP's PSK must be made with the same SSID as the
    // station's network block.
    ap->init(c.ap, oracle::pbkdf2_psk(PASS, ssid));
    sta_iface *i = join(net(ssid, c.sta_extra), ssid);
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(g_assocs.size(), 1u) << log_->text();

    EXPECT_EQ(key_sm_ptk_state(ap->sta), wpa_ptk_state::PTKINITDONE) << log_->text();
    EXPECT_EQ(i->state, wpa_state::COMPLETED) << log_->text();
    EXPECT_TRUE(logged("State: ASSOCIATED -> 4WAY_HANDSHAKE"));
    EXPECT_TRUE(logged("State: 4WAY_HANDSHAKE -> GROUP_HANDSHAKE"));
    EXPECT_TRUE(ctrl_has("CTRL-EVENT-CONNECTED - Connection to 02:aa:00:00:00:01 completed (auth) [id=0"));
    EXPECT_TRUE(ap->disconnects.empty());

    // The same temporal keys on both sides.
    const int ap_alg = c.pairwise == wpa_alg::tkip ? KEY_ALG_TKIP : KEY_ALG_CCMP;
    const ap_key *ap_ptk = ap->last(ap_alg, STA);
    const fake_call *ptk = sta_key(c.pairwise, AP1);
    ASSERT_TRUE(ap_ptk && ptk);
    EXPECT_EQ(as_station_sees(ap_ptk->key, c.pairwise), ptk->data);
    group_key_view g{};
    ASSERT_TRUE(authenticator_group_view(ap->auth, 0, &g));
    // Group keys are set for the broadcast address, which keeps them apart from the pairwise key
    // of the same cipher.
    const fake_call *gtk = sta_key(c.group, bytes(6, 0xff));
    ASSERT_NE(gtk, nullptr);
    EXPECT_EQ(as_station_sees(bytes(g.gtk, g.gtk + g.gtk_len), c.group), gtk->data);
    EXPECT_EQ(gtk->args[1], g.gn);
    const fake_call *igtk = sta_key(wpa_alg::igtk, bytes(6, 0xff));
    // Checked in both directions: the key must be there with management frame protection and must
    // be absent without it.
    EXPECT_EQ(igtk != nullptr, c.igtk);
    if (igtk && c.igtk) {
        EXPECT_EQ(bytes(g.igtk, g.igtk + 16), igtk->data);
    }

    // Protection and the offload keys reached the driver.
    const fake_call *prot = fake_driver_state().last("mlme_set_protection");
    ASSERT_NE(prot, nullptr);
    EXPECT_EQ(prot->addr, AP1);
    EXPECT_EQ(prot->args, (std::vector<int>{MLME_PROTECT_RX, MLME_KEY_TYPE_PAIRWISE}));
    const fake_call *rekey = fake_driver_state().last("set_rekey_info");
    ASSERT_NE(rekey, nullptr);
    EXPECT_EQ(rekey->data.size(), 40u);

    // The driver was told the port is open, and the handshake cancelled
    // the authentication time-out.
    ASSERT_NE(fake_driver_state().last("set_supp_port"), nullptr);
    EXPECT_EQ(fake_driver_state().last("set_supp_port")->args[0], 1);
    // This ends the life of the pointers taken from the list above, which is why gtk is looked up
    // again after the rekey.
    fake_driver_state().calls.clear();
    seen_ = 0;
    // Longer than the ten-second authentication time-out, so a timer left running would have fired
    // and shown up as a deauthentication or disassociation.
    run_ms(12000);
    EXPECT_EQ(fake_driver_state().count("deauthenticate") + fake_driver_state().count("disassociate"), 0u);
    EXPECT_EQ(i->state, wpa_state::COMPLETED);

    rekey_gtk_now(ap->auth);
    pump(i);
    EXPECT_TRUE(logged("WPA: Group rekeying completed with 02:aa:00:00:00:01"));
    // The view is read again because the rekey replaced the GTK. With the call list emptied
    // earlier, the key found next must come from the rekey.
    ASSERT_TRUE(authenticator_group_view(ap->auth, 0, &g));
    gtk = sta_key(c.group, bytes(6, 0xff));
    ASSERT_NE(gtk, nullptr);
    EXPECT_EQ(as_station_sees(bytes(g.gtk, g.gtk + g.gtk_len), c.group), gtk->data);
    EXPECT_EQ(i->state, wpa_state::COMPLETED);
}

// The name becomes the end of the test's name, as in
// suites/station_wpa_join.with_the_authenticator_and_survives_a_group_rekey/wpa2_ccmp.
INSTANTIATE_TEST_SUITE_P(suites, station_wpa_join, ::testing::ValuesIn(joins),
                         [](const auto &info) { return std::string(info.param.name); });

// The AP either gives up and deauthenticates, or stays silent until the
// station's authentication time-out: both end the same way.
TEST_F(station_wpa, wrong_psk_fails_the_handshake_and_blacklists_the_bss) {
    for (bool ap_deauths : {true, false}) {
        SCOPED_TRACE(ap_deauths ? "the AP deauthenticates" : "the station times out");
        const std::string ssid = "cv-psk";
        // Each pass gets a new authenticator, since the last one still holds the failed handshake.
        ap = std::make_unique<inproc_ap>();
        ap->init({.wpa = PROTO_RSN, .wpa_key_mgmt = AKM_PSK, .rsn_pairwise = CIPHER_CCMP, .wpa_group = CIPHER_CCMP,
                 .eapol_version = 2},
                oracle::pbkdf2_psk("another passphrase", ssid));
        g_assocs.clear();
        // Messages left from the first pass would otherwise satisfy the checks of the second, or
        // break those that expect silence.
        g_ctrl_msgs.clear();
        fake_driver_state().calls.clear();
        sta_iface *i = join(net(ssid, " key_mgmt=WPA-PSK\n"), ssid);
        ASSERT_NE(i, nullptr);
        ASSERT_EQ(g_assocs.size(), 1u);
        // The AP found the MIC of 2/4 wrong and says nothing more.
        EXPECT_EQ(i->state, wpa_state::FOUR_WAY_HANDSHAKE);
        // The one frame is 2/4. Message 1/4 carries no MIC, so the station cannot yet tell that
        // the keys differ.
        EXPECT_EQ(fake_driver_state().count("station_send_eapol"), 1u);
        EXPECT_EQ(key_sm_ptk_state(ap->sta), wpa_ptk_state::PTKSTART);
        EXPECT_FALSE(ctrl_has("pre-shared key may be incorrect"));
        if (ap_deauths) {
            driver_event_data d{};
            d.deauth_info.reason_code = REASON_4WAY_HANDSHAKE_TIMEOUT;
            inject(driver_event::EVENT_DEAUTH, &d, i);
        } else {
            // Just past ten seconds, so the authentication time-out fires without any event from
            // the driver.
            run_ms(10010);
            EXPECT_TRUE(ctrl_has("Authentication with 02:aa:00:00:00:01 timed out."));
        }
        EXPECT_TRUE(ctrl_has("WPA: 4-Way Handshake failed - pre-shared key may be incorrect"));
        ASSERT_NE(blacklist_get(i, AP1.data()), nullptr);
        EXPECT_EQ(i->state, wpa_state::DISCONNECTED);
        EXPECT_FALSE(ctrl_has("CTRL-EVENT-CONNECTED"));
        // The next pass adds its interface anew, so this one and its blacklist must be gone.
        remove_interface(global_, i);
    }
}

// Beacon elements in the association event without the RSN IE clear the
// AP's IEs; message 3/4 then has the station fetch them from its BSS
// table. Frames carry the configured EAPOL version.
TEST_F(station_wpa, ap_ies_unknown_at_message_3_come_from_the_bss_table) {
    const std::string ssid = "cv-psk";
    ap->init({.wpa = PROTO_RSN, .wpa_key_mgmt = AKM_PSK, .rsn_pairwise = CIPHER_CCMP, .wpa_group = CIPHER_CCMP,
              .eapol_version = 2},
             oracle::pbkdf2_psk(PASS, ssid));
    // An SSID element alone: the event does carry beacon elements, but no RSN IE among them.
    const bytes beacon = ssid_ie(ssid);
    // eapol_version is a global setting and therefore stands before the network block.
    sta_iface *i = join("eapol_version=2\n" + net(ssid, ""), ssid, CAPAB_ESS | CAPAB_PRIVACY, &beacon);
    ASSERT_NE(i, nullptr);
    EXPECT_TRUE(logged("WPA: clearing AP RSN IE"));
    EXPECT_TRUE(logged("WPA: No WPA/RSN IE for this AP known. Trying to get from scan results"));
    EXPECT_TRUE(logged("WPA: Found the current AP from updated scan results"));
    EXPECT_EQ(i->state, wpa_state::COMPLETED) << log_->text();
    size_t frames = 0;
    for (auto &c : fake_driver_state().calls)
        if (c.op == "station_send_eapol") {
            frames++;
            EXPECT_EQ(c.data.at(0), 2);
            // Bytes 2 and 3 hold the body length, high byte first, without the 4-byte header. A
            // 99-byte frame must say 95, that is 0x00 0x5f.
            EXPECT_EQ(size_t(c.data.at(2)) << 8 | c.data.at(3), c.data.size() - 4);
        }
    // Messages 2/4 and 4/4. With RSN the group key travels inside 3/4, so no separate group reply
    // follows.
    EXPECT_EQ(frames, 2u);
}

TEST_F(station_wpa, psk_network_without_a_psk_is_not_associated) {
    const std::string ssid = "cv-psk";
    ap->init({.wpa = PROTO_RSN, .wpa_key_mgmt = AKM_PSK, .rsn_pairwise = CIPHER_CCMP, .wpa_group = CIPHER_CCMP,
             .eapol_version = 2},
            oracle::pbkdf2_psk(PASS, ssid));
    // The steps of join() are written out here because the PSK has to be taken away between adding
    // the interface and delivering the scan results.
    fake_driver_state().mac_addr_answer = STA.data();
    sta_iface *i = add(net(ssid, ""));
    ASSERT_NE(i, nullptr);
    // As a network added at run time is before its PSK is set.
    network_block *n = i->conf->networks;
    // The flag and the bytes are both cleared, so neither still suggests a usable key.
    n->psk_set = 0;
    memset(n->psk, 0, sizeof(n->psk));
    run_ms(150);
    add_result(AP1, 2437, -40, cat({ssid_ie(ssid), ap->ie()}), CAPAB_ESS | CAPAB_PRIVACY);
    scan_done(i);
    EXPECT_TRUE(g_assocs.empty());
    EXPECT_TRUE(logged("WPA: No PSK configured for the network"));
    EXPECT_NE(i->state, wpa_state::ASSOCIATING);
}

TEST_F(station_wpa, michael_mic_failures_are_reported_and_start_countermeasures) {
    const std::string ssid = "cv-tkip";
    ap->init({.wpa = PROTO_WPA, .wpa_key_mgmt = AKM_PSK, .wpa_pairwise = CIPHER_TKIP, .wpa_group = CIPHER_TKIP,
             .eapol_version = 2},
            oracle::pbkdf2_psk(PASS, ssid));
    sta_iface *i = join(net(ssid, " proto=WPA\n"), ssid);
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(i->state, wpa_state::COMPLETED) << log_->text();

    driver_event_data d{};
    d.michael_mic_failure.unicast = 1;
    // Counted beforehand because the handshake has already sent frames. The failure must add
    // exactly one.
    size_t sent = fake_driver_state().count("station_send_eapol");
    inject(driver_event::EVENT_MICHAEL_MIC_FAILURE, &d, i);
    ASSERT_EQ(fake_driver_state().count("station_send_eapol"), sent + 1);
    const bytes &req = fake_driver_state().last("station_send_eapol")->data;
    ASSERT_GE(req.size(), 7u);
    // The key information field follows the 4-byte EAPOL header and the descriptor type byte, high
    // byte first. The key type bit is expected because the failure was reported for a unicast
    // frame.
    const unsigned info = unsigned(req[5]) << 8 | req[6];
    EXPECT_EQ(info & (KEY_INFO_REQUEST | KEY_INFO_ERROR | KEY_INFO_MIC | KEY_INFO_KEY_TYPE),
              unsigned(KEY_INFO_REQUEST | KEY_INFO_ERROR | KEY_INFO_MIC | KEY_INFO_KEY_TYPE));
    // The AP counts a report only when the Request's MIC verifies.
    pump(i);
    EXPECT_EQ(ap->mic_reports, 1);
    EXPECT_EQ(i->countermeasures, 0);

    // One second later is well within the 60 seconds in which a second Michael failure calls for
    // countermeasures.
    run_ms(1000);
    inject(driver_event::EVENT_MICHAEL_MIC_FAILURE, &d, i);
    pump(i);
    EXPECT_EQ(ap->mic_reports, 2);
    EXPECT_EQ(i->countermeasures, 1);
    const fake_call *deauth = fake_driver_state().last("deauthenticate");
    ASSERT_NE(deauth, nullptr);
    EXPECT_EQ(deauth->args[0], REASON_MICHAEL_MIC_FAILURE);
    EXPECT_EQ(fake_driver_state().last("set_countermeasures")->args[0], 1);

    // While they last, no EAPOL frame reaches the key machine.
    i->state = wpa_state::ASSOCIATED;
    i->key_mgmt = AKM_PSK;
    // All zero, so if the frame were parsed it would be logged as version 0 and type 0, the very
    // line the last check expects to be missing.
    bytes frame(99, 0);
    station_rx_eapol(i, AP1.data(), frame);
    EXPECT_TRUE(logged("WPA: Countermeasures - dropped EAPOL packet"));
    EXPECT_FALSE(logged("IEEE 802.1X RX: version=0 type=0"));
}

} // namespace
