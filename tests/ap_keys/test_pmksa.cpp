// The PMKSA cache on the virtual clock: lookups, replacement, expiry, the
// entry limit, and the handshake of a station whose cached entry goes away
// or whose EAP key material is too short to be a PMK.
#include <gtest/gtest.h>

#include "support/key_harness.h"
#include "support/log_capture.h"

namespace {

// Exercises the PMKSA cache by direct adds and lookups, then through a complete handshake. Entries
// go in through add(), the expiry test moves the virtual clock with advance_ms(), and the outcome
// is read with pmksa_get and pmksa_count. The handshake fixture adds EAP callbacks on top, which
// supply the key material held in the static msk. An entry pointer is good only until that entry
// is replaced or dropped, so tests copy what they need from it beforehand.
authenticator_config wpa2_eap_ccmp() {
    authenticator_config c = wpa2_psk_ccmp();
    c.wpa_key_mgmt = AKM_IEEE8021X;
    return c;
}

// The number fills the last three octets, high octet first: 500 is 0x01f4 and gives
// 02:00:00:00:01:f4, the address expected in the log of the entry limit test.
bytes addr_n(int i) { return {0x02, 0x00, 0x00, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}; }

// RSN IE of an 802.1X station naming one PMKID.
bytes rsn_ie_with_pmkid(const uint8_t *pmkid) {
    bytes ie = rsn_ie(4, 4, 1);
    ie.push_back(1);
    ie.push_back(0);
    ie.insert(ie.end(), pmkid, pmkid + PMKID_LEN);
    // The count (1, low octet first) and the PMKID make the element 18 octets longer, so the
    // length octet has to be rewritten: 22 + 18 - 2 = 38.
    ie[1] = uint8_t(ie.size() - 2);
    return ie;
}

class pmksa : public keys_fixture {
protected:
    pmksa_cache *cache() { return authenticator_pmksa(h.auth); }
    pmksa_entry *add(const bytes &spa, const bytes &pmk, int lifetime, const char *identity = nullptr) {
        // Zeroed first, so without an identity the pointer stays null and the length 0. The lookup
        // test reads the EAP type and VLAN set below back from the entry.
        pmksa_eapol_info info{};
        if (identity) {
            info.identity = reinterpret_cast<const uint8_t *>(identity);
            info.identity_len = strlen(identity);
        }
        info.eap_type = 25;
        info.vlan_id = 3;
        return pmksa_add(cache(), pmk.data(), pmk.size(), AP_ADDR.data(), spa.data(), lifetime, &info, AKM_IEEE8021X);
    }
    // Moves the clock to now + ms and runs every timer due by then.
    void advance_ms(long ms) {
        loop_driver d;
        vclock::now_ms += ms;
        eloop_resume();
        // Running slightly past the new time lets timers due exactly at it fire as well.
        d.run_until(vclock::now_ms + 2);
    }
};

TEST_F(pmksa, lookups_replacement_and_what_an_entry_keeps) {
    start(wpa2_eap_ccmp());
    pmksa_entry *e = add(STA1, PSK_A, 0, "alice");
    ASSERT_NE(nullptr, e);
    // PMKID = HMAC-SHA1-128(PMK, "PMK Name" || AA || SPA), from OpenSSL.
    bytes in = {'P', 'M', 'K', ' ', 'N', 'a', 'm', 'e'};
    in.insert(in.end(), AP_ADDR.begin(), AP_ADDR.end());
    in.insert(in.end(), STA1.begin(), STA1.end());
    bytes expect = oracle::hmac(EVP_sha1(), PSK_A, in);
    expect.resize(16);
    EXPECT_EQ(to_hex(expect), to_hex(e->pmkid, 16));
    EXPECT_EQ("alice", std::string(reinterpret_cast<char *>(e->identity), e->identity_len));
    EXPECT_EQ(25, e->eap_type);
    EXPECT_EQ(3, e->vlan_id);
    EXPECT_EQ(vclock::now_ms / 1000 + 43200, e->expiration) << "lifetime 0 means the default";

    // Copied because the second add() for STA1 below releases e, and the old PMKID is still needed
    // to show that it no longer matches.
    const bytes pmkid(e->pmkid, e->pmkid + 16);
    EXPECT_EQ(e, pmksa_get(cache(), STA1.data(), pmkid.data()));
    // A null argument drops that criterion: here any station with this PMKID matches, and in the
    // next call any PMKID of this station.
    EXPECT_EQ(e, pmksa_get(cache(), nullptr, pmkid.data()));
    EXPECT_EQ(e, pmksa_get(cache(), STA1.data(), nullptr));
    EXPECT_EQ(nullptr, pmksa_get(cache(), STA2.data(), pmkid.data())) << "another station's PMKID";
    EXPECT_EQ(nullptr, pmksa_get(cache(), STA2.data(), nullptr));

    // A second authentication of the station replaces its entry, PMKID and all.
    pmksa_entry *e2 = add(STA1, PSK_B, 0);
    ASSERT_NE(nullptr, e2);
    EXPECT_EQ(1, pmksa_count(cache()));
    EXPECT_EQ(nullptr, pmksa_get(cache(), nullptr, pmkid.data()));
    EXPECT_EQ(e2, pmksa_get(cache(), STA1.data(), nullptr));
    // The replacement was added without an identity, and nothing may be carried over from the old
    // entry.
    EXPECT_EQ(nullptr, e2->identity);

    EXPECT_EQ(nullptr, add(STA2, bytes(33, 1), 0)) << "a PMK longer than 32 octets";
    EXPECT_EQ(1, pmksa_count(cache()));
}

TEST_F(pmksa, entries_expire_one_second_after_their_time_earliest_first) {
    start(wpa2_eap_ccmp());
    // Added out of order on purpose: STA2 expires first (10 s), then STA1 (30 s), and STA3 gets
    // the default of 43200 s. The timer therefore has to follow the earliest expiration, not the
    // first insertion.
    add(STA1, PSK_A, 30);
    add(STA2, PSK_B, 10);
    add(STA3, PSK_A, 0);
    log_capture log(MSG_DEBUG);
    advance_ms(10500);
    EXPECT_EQ(3, pmksa_count(cache())) << "the timer fires one second after the earliest expiration";
    advance_ms(1000);
    EXPECT_EQ(2, pmksa_count(cache()));
    EXPECT_EQ(nullptr, pmksa_get(cache(), STA2.data(), nullptr));
    EXPECT_TRUE(log.has("RSN: expired PMKSA cache entry for 02:00:00:00:02:02"));
    // The clock is now about 31.5 s past the start, beyond the 30 + 1 s at which STA1 goes.
    advance_ms(20000);
    EXPECT_EQ(1, pmksa_count(cache()));
    EXPECT_NE(nullptr, pmksa_get(cache(), STA3.data(), nullptr));
    // 31.5 s + 43200 s - 31 s puts the clock about 43200.5 s after the start. That is past the
    // expiration of STA3 but before the timer one second later, so the entry is still counted; the
    // next step passes it.
    advance_ms(43200L * 1000 - 31000);
    EXPECT_EQ(1, pmksa_count(cache()));
    advance_ms(1000);
    EXPECT_EQ(0, pmksa_count(cache()));
}

TEST_F(pmksa, the_entry_limit_drops_the_one_expiring_first) {
    start(wpa2_eap_ccmp());
    // Lifetimes out of insertion order: the 500th entry expires first.
    for (int i = 0; i < PMKSA_MAX_ENTRIES; i++)
        ASSERT_NE(nullptr, add(addr_n(i), PSK_A, i == 500 ? 100 : 1000 + (i * 37) % 997));
    EXPECT_EQ(PMKSA_MAX_ENTRIES, pmksa_count(cache()));
    log_capture log(MSG_DEBUG);
    // The cache is full, so this add has to evict. Entry 500 has a lifetime of 100 s and the
    // others at least 1000 s, which makes it the only right choice.
    ASSERT_NE(nullptr, add(addr_n(5000), PSK_B, 0));
    EXPECT_EQ(PMKSA_MAX_ENTRIES, pmksa_count(cache()));
    EXPECT_EQ(nullptr, pmksa_get(cache(), addr_n(500).data(), nullptr));
    // Entry 0 was inserted first and, with 1000 + 0, has the shortest lifetime left. Its presence
    // shows that eviction goes by expiration and not by age in the cache, and that it stops after
    // one entry.
    EXPECT_NE(nullptr, pmksa_get(cache(), addr_n(0).data(), nullptr));
    EXPECT_TRUE(log.has("RSN: removed the oldest PMKSA cache entry (for 02:00:00:00:01:f4) to make room for new one"));
}

// The 802.1X side of a station that authenticated: keyRun and keyAvailable
// set, the EAP key material given.
class pmksa_handshake : public pmksa {
protected:
    void SetUp() override {
        pmksa::SetUp();
        msk = bytes(64, 0x3c);
        cb_.cb_get_eapol = [](void *, const uint8_t *, eapol_var var) {
            return var == eapol_var::key_run || var == eapol_var::key_available ? 1 : -1;
        };
        // On entry *len is the room in out, on return the number of octets copied. A short msk is
        // handed over at its real length, which lets the authenticator notice that it is too
        // short.
        cb_.cb_get_msk = [](void *, const uint8_t *, uint8_t *out, size_t *len) {
            if (msk.empty())
                return -1;
            size_t n = std::min(*len, msk.size());
            std::memcpy(out, msk.data(), n);
            *len = n;
            return 0;
        };
    }
    // Static because the callbacks are lambdas without captures and could not reach a fixture
    // member. It outlives a single test, so SetUp fills it again each time.
    static inline bytes msk;
};

TEST_F(pmksa_handshake, an_entry_replaced_under_a_joining_station_is_let_go) {
    start(wpa2_eap_ccmp());
    pmksa_entry *e = add(STA1, PSK_A, 0);
    ASSERT_NE(nullptr, e);
    // The station's PMK is the first half of the MSK, while its IE names the entry made from
    // PSK_A. The handshake can then complete only if the authenticator drops the cached key and
    // also uses the MSK.
    station s = make_station(STA1, bytes(msk.begin(), msk.begin() + 32), rsn_ie_with_pmkid(e->pmkid));
    s.aa = AP_ADDR;
    key_sm *sm = h.add_station(s.addr);
    ASSERT_EQ(WPA_IE_OK, validate_sta_ie(h.auth, sm, s.ie.data(), s.ie.size()));
    ASSERT_EQ(e, key_sm_pmksa(sm));

    // Another authentication of the same station replaces the entry before
    // the handshake runs; the machine must not use the freed one.
    ASSERT_NE(nullptr, add(STA1, PSK_B, 0));
    EXPECT_EQ(nullptr, key_sm_pmksa(sm));
    key_sm_event(sm, key_sm_evt::assoc);
    key_sm_associated(h.auth, sm);
    pump({&s});
    EXPECT_EQ("", s.error);
    EXPECT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm)) << "the PMK came from the EAP key material";
}

TEST_F(pmksa_handshake, eap_key_material_becomes_the_pmk_only_when_long_enough) {
    struct row {
        size_t msk_len;
        bool handshake;
    };
    for (const row &r : {row{64, true}, row{32, true}, row{16, false}}) {
        SCOPED_TRACE(r.msk_len);
        // The framework prepares the fixture once per test, so each row tears it down and builds
        // it again by hand. The framework's own final TearDown then pairs with the SetUp of the
        // last row.
        TearDown();
        h = host{};
        next_ = 0;
        SetUp();
        // Must come after SetUp, which puts msk back to 64 octets.
        msk.resize(r.msk_len);
        start(wpa2_eap_ccmp());
        station s = make_station(STA1, bytes(msk.begin(), msk.begin() + std::min<size_t>(32, r.msk_len)),
                                 rsn_ie(4, 4, 1));
        join(s);
        pump({&s});
        if (r.handshake) {
            EXPECT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(sm_of(s)));
            EXPECT_TRUE(h.disconnects.empty());
        } else {
            // Too little key material ends the attempt before any frame is sent: one disconnect
            // and one counted failure.
            EXPECT_TRUE(h.sent.empty()) << "no 1/4 with a PMK padded from a short MSK";
            ASSERT_EQ(1u, h.disconnects.size());
            EXPECT_EQ(2, h.disconnects[0].second);
            EXPECT_EQ(1u, authenticator_get_counters(h.auth).four_way_failures);
        }
    }
}

} // namespace
