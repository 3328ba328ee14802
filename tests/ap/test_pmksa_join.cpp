// A station that associates naming a cached PMKID skips EAP and goes
// straight to the 4-Way Handshake with the cached PMK, through the real
// station table, key machines, 802.1X machines and PMKSA cache; its later
// EAPOL-Start drops the entry and starts full EAP.
#include "ap/ap_core_fixture.h"
#include "ap/ap_glue.h"
#include "support/key_harness.h"

int corvane_notif_assoc(ap_bss *bss, const uint8_t *addr, const uint8_t *req_ies, size_t req_ies_len, int reassoc);

namespace {

using namespace apcore;

bytes assoc_ies(const bytes &rsn) {
    bytes f;
    put_elem(f, 0, {'c', 'o', 'r', 'e'});
    put_elem(f, 1, RATES_11B);
    f.insert(f.end(), rsn.begin(), rsn.end());
    return f;
}

class pmksa_join : public ap_core_test {
protected:
    void SetUp() override {
        ap_core_test::SetUp();
        vclock::now_ms = 1000000;
        os_set_clock(vclock::clock);
        ASSERT_EQ(0, eap_server_register_methods());
    }
    void TearDown() override {
        ap_core_test::TearDown();
        eap_server_unregister_methods();
    }
    // The file cannot configure an EAP authenticator; the running PSK BSS
    // is turned into one, as a future EAP setting would make it.
    void to_eap_bss() {
        bss()->conf->ieee8021x = 1;
        bss()->conf->wpa_key_mgmt = int(AKM_IEEE8021X);
        glue_wpa_reconfigure(bss());
    }
    void eapol_from(const uint8_t *addr, const bytes &f) {
        driver_event_data d{};
        d.eapol_rx.src = addr;
        d.eapol_rx.data = f.data();
        d.eapol_rx.data_len = f.size();
        inject(driver_event::EVENT_EAPOL_RX, d);
    }
    // Answers what the access point sends the station, for ms of the clock.
    void run(station &s, long ms) {
        loop_driver d;
        d.each_pass = [&] {
            while (next_ < calls("send_eapol").size()) {
                bytes f = calls("send_eapol")[next_++]->data;
                if (f.size() > 4 && f[1] == 3)
                    eapol_from(STA_A, s.answer(f));
                else
                    others_.push_back(f);
            }
        };
        eloop_resume();
        d.run_until(vclock::now_ms + ms);
    }
    size_t next_ = 0;
    std::vector<bytes> others_; // frames that are not EAPOL-Key
};

TEST_F(pmksa_join, a_cached_pmkid_skips_eap_and_authorizes_after_the_handshake) {
    ASSERT_EQ(0, bring_up(WPA2_PSK));
    to_eap_bss();
    const bytes pmk(32, 0x6d);
    pmksa_eapol_info info{reinterpret_cast<const uint8_t *>("alice"), 5, 25, 0};
    pmksa_entry *e = pmksa_add(authenticator_pmksa(bss()->wpa_auth), pmk.data(), pmk.size(), bss()->own_addr,
                               STA_A, 0, &info, AKM_IEEE8021X);
    ASSERT_NE(nullptr, e);
    const bytes pmkid(e->pmkid, e->pmkid + 16);

    bytes ie = rsn_elem(4, 4, 1);
    ie.insert(ie.end(), {1, 0});
    ie.insert(ie.end(), pmkid.begin(), pmkid.end());
    ie[1] = uint8_t(ie.size() - 2);
    station s = make_station(bytes(STA_A, STA_A + 6), pmk, ie);
    s.aa = bytes(bss()->own_addr, bss()->own_addr + 6);
    clear_calls();
    log_capture log(MSG_DEBUG);
    ASSERT_EQ(0, corvane_notif_assoc(bss(), STA_A, assoc_ies(ie).data(), assoc_ies(ie).size(), 0));
    ASSERT_GE(calls("send_eapol").size(), 1u);
    key_frame m1 = view(calls("send_eapol")[0]->data);
    // 1/4 carries the cached PMKID in its PMKID KDE.
    ASSERT_EQ(22u, m1.data.size());
    EXPECT_EQ(to_hex(pmkid), to_hex(bytes(m1.data.begin() + 6, m1.data.end())));

    run(s, 90000); // past every EAP retransmission the port could make
    EXPECT_EQ("", s.error);
    sta_entry *sta = station_find(bss(), STA_A);
    ASSERT_NE(nullptr, sta);
    ASSERT_NE(nullptr, sta->eapol);
    EXPECT_EQ(auth_pae_state::AUTHENTICATED, sta->eapol->auth_pae);
    EXPECT_TRUE(sta->flags & STA_AUTHORIZED);
    EXPECT_TRUE(sta->flags & STA_ASSOC);
    EXPECT_EQ(1u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
    EXPECT_EQ(0u, count("sta_deauth")) << "the station stays";
    EXPECT_EQ(0u, count("sta_disassoc"));
    EXPECT_TRUE(others_.empty()) << "no EAP packet went to the station";
    EXPECT_TRUE(log.has("WPA: PMK from PMKSA cache"));
    EXPECT_TRUE(log.has("authenticated - EAP type: 25 (unknown) (PMKSA cache)")) << log.text();
    auto id = ieee8021x_get_identity(sta);
    EXPECT_EQ("alice", std::string(id.begin(), id.end())) << "the identity came back from the cache";

    // EAPOL-Start: the cached entry goes, and full EAP begins.
    eapol_from(STA_A, {2, 1, 0, 0});
    run(s, 100);
    EXPECT_EQ(0, pmksa_count(authenticator_pmksa(bss()->wpa_auth)));
    EXPECT_EQ(nullptr, key_sm_pmksa(sta->wpa));
    ASSERT_FALSE(others_.empty());
    EXPECT_EQ(EAP_CODE_REQUEST, others_.back()[4]);
    EXPECT_EQ(EAP_TYPE_IDENTITY, others_.back()[8]);
}

} // namespace
