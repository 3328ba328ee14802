// Management frames in, frames and driver calls out: the frame view,
// the dispatch filters, authentication, (re)association, disassociation,
// deauthentication, Action frames and class-3 frames.
#include "mgmt_fixture.h"

namespace {

// Base configuration of an open BSS on channel 6, which tests extend by appending lines. They
// bring the BSS up with bring_up(), push frames in with rx(), and judge the result by the calls
// the fake driver recorded, the flags of the station entry and the control events. Association
// takes two steps: the response goes out first, and handle_mgmt_tx_status() with an
// acknowledgement then commits it. A test that needs an associated station must deliver both,
// which associate() does unless told otherwise.
constexpr const char *OPEN_CONF = "ssid=corvane-test\nhw_mode=g\nchannel=6\n";

// ---------------------------------------------------------------------------
// Frame view
// ---------------------------------------------------------------------------

TEST(frame_view, fixed_fields_must_fit_per_subtype) {
    struct row {
        uint8_t subtype;
        // Octets between the 24-octet header and the first element.
        size_t fixed;
    };
    const row rows[] = {{STYPE_ASSOC_REQ, 4}, {STYPE_REASSOC_REQ, 10}, {STYPE_ASSOC_RESP, 6}, {STYPE_BEACON, 12},
                        {STYPE_DISASSOC, 2},  {STYPE_AUTH, 6},         {STYPE_DEAUTH, 2},     {STYPE_ACTION, 1}};
    for (const row &r : rows) {
        // The subtype fills the upper four bits of the first Frame Control octet and the
        // management type is 0, so the shift alone gives the octet: Authentication becomes 0xb0.
        bytes f = mgmt_hdr(uint8_t(r.subtype << 4), AP_ADDR, STA1, AP_ADDR);
        // One octet too few: for Authentication 24 + 6 - 1 = 29. The header is whole, so
        // mgmt_parse() still succeeds and only fixed_ok reports the shortage. Callers have to look
        // at both.
        f.resize(24 + r.fixed - 1, 0x5a);
        mgmt_view v;
        ASSERT_TRUE(mgmt_parse(f, &v));
        EXPECT_FALSE(v.fixed_ok) << "subtype " << int(r.subtype) << " one octet short";
        // This octet completes the fixed part exactly, which leaves nothing over for elements, so
        // ies must be empty.
        f.push_back(0x5a);
        ASSERT_TRUE(mgmt_parse(f, &v));
        EXPECT_TRUE(v.fixed_ok) << "subtype " << int(r.subtype);
        EXPECT_TRUE(v.ies.empty());
    }
    // One octet less than the header. Here the parse itself fails, and v holds nothing to rely on.
    bytes tiny(23, 0);
    mgmt_view v;
    EXPECT_FALSE(mgmt_parse(tiny, &v));
}

TEST(frame_view, reads_fields_little_endian) {
    // The two octets of each value differ, so a swapped read shows: 0x0201 travels as 01 02 and
    // would come back as 0x0102.
    bytes f = auth_frame(STA1, 0x0201, 0x0403, true);
    mgmt_view v;
    ASSERT_TRUE(mgmt_parse(f, &v));
    EXPECT_EQ(v.auth_alg, 0x0201);
    EXPECT_EQ(v.auth_transaction, 0x0403);
    EXPECT_TRUE(v.protected_frame);
    EXPECT_EQ(0, memcmp(v.sa, STA1, 6));
}

// ---------------------------------------------------------------------------
// Dispatch filters
// ---------------------------------------------------------------------------

struct filter_test : mgmt_test {};

TEST_F(filter_test, short_and_bad_source_frames_draw_no_reply_and_no_entry) {
    bring_up(OPEN_CONF);
    // The lowest bit of the first octet marks a group address: 0x03 has it set, while a station's
    // own address must have it clear.
    const uint8_t group[6] = {0x03, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t zero[6] = {};
    struct row {
        const char *what;
        bytes frame;
    };
    bytes short_auth = auth_frame(STA1, 0, 1);
    // A complete Authentication frame has 24 + 6 = 30 octets, so 29 is the longest length that
    // must still be dropped.
    short_auth.resize(29);
    bytes short_assoc = assoc_frame(STA1);
    // The Association Request needs 24 + 4 = 28 octets; 27 again misses by one.
    short_assoc.resize(27);
    bytes hdr_only = auth_frame(STA1, 0, 1);
    hdr_only.resize(23);
    bytes probe_group = mgmt_hdr(0x40, BCAST, group, BCAST);
    // SSID and rates are supplied so that a missing element cannot be the reason for the silence;
    // the group source address is what remains.
    put_elem(probe_group, EID_SSID, {});
    put_elem(probe_group, EID_SUPP_RATES, RATES_11G);
    bytes action_zero = mgmt_hdr(0xd0, AP_ADDR, zero, AP_ADDR);
    // One category octet satisfies the fixed part of an Action frame, which leaves the zero source
    // address as the reason to drop it.
    action_zero.push_back(0x55);
    const row rows[] = {
        {"shorter than the header", hdr_only},
        {"short Authentication", short_auth},
        {"short Association Request", short_assoc},
        {"Authentication from a group address", auth_frame(group, 0, 1)},
        {"Authentication from the zero address", auth_frame(zero, 0, 1)},
        {"Probe Request from a group address", probe_group},
        {"Action from the zero address", action_zero},
    };
    for (const row &r : rows) {
        // Calls made during bring-up and by earlier rows must not count against this row.
        fake_driver_state().calls.clear();
        rx(r.frame);
        // The whole call list is checked, not just sent frames, so a deauthentication through the
        // driver would fail the row too.
        EXPECT_TRUE(fake_driver_state().calls.empty()) << r.what;
        EXPECT_EQ(station_count(bss), 0) << r.what;
    }
}

TEST_F(filter_test, foreign_bssid_and_foreign_da_are_dropped) {
    bring_up(OPEN_CONF);
    const uint8_t other[6] = {0x02, 0x99, 0, 0, 0, 1};
    bytes f = auth_frame(STA1, 0, 1);
    // Offset 16 is the BSSID field and offset 4 the destination. Each frame has just one of them
    // wrong, so each filter is tested without help from the other.
    memcpy(&f[16], other, 6);
    rx(f);
    f = auth_frame(STA1, 0, 1);
    memcpy(&f[4], other, 6);
    rx(f);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(station_count(bss), 0);
}

// ---------------------------------------------------------------------------
// Authentication
// ---------------------------------------------------------------------------

struct auth_test : mgmt_test {};

TEST_F(auth_test, open_system_replies_with_transaction_two_and_copies_bssid) {
    bring_up(OPEN_CONF);
    bytes req = auth_frame(STA1, WLAN_AUTH_OPEN, 1);
    // A request to the broadcast BSSID is answered with that BSSID.
    memcpy(&req[16], BCAST, 6);
    rx(req);
    bytes r = last_sent();
    // 24 octets of header and 6 of fixed fields: an open-system reply carries no elements.
    ASSERT_EQ(r.size(), 30u);
    EXPECT_EQ(r[0], 0xb0);
    EXPECT_EQ(0, memcmp(&r[4], STA1, 6));
    EXPECT_EQ(0, memcmp(&r[10], AP_ADDR, 6));
    EXPECT_EQ(0, memcmp(&r[16], BCAST, 6));
    EXPECT_EQ(le16_at(r, 24), WLAN_AUTH_OPEN);
    // The reply's transaction number is that of the request plus one.
    EXPECT_EQ(le16_at(r, 26), 2);
    EXPECT_EQ(le16_at(r, 28), STATUS_SUCCESS);
    sta_entry *sta = station_find(bss, STA1);
    ASSERT_NE(sta, nullptr);
    // The flag is already set although the test has reported no TX status;
    // ack_of_final_reply_sets_auth covers the path through the acknowledgement.
    EXPECT_TRUE(sta->flags & STA_AUTH);
}

TEST_F(auth_test, refusals_are_answered_with_their_status) {
    struct row {
        const char *what;
        // Appended to OPEN_CONF. The word DENY in it is replaced by the path of a list file
        // written for the row.
        std::string conf;
        bytes frame;
        uint16_t status;
        // Whether a station entry may exist for the frame's source afterwards. A refusal must not
        // use up a place in the table, so it is false throughout.
        bool entry;
    };
    // With auth_algs=1 a shared-key request is refused with 13, whereas the shared-key test below
    // uses auth_algs=2 to admit it. A max_num_sta of 0 makes the very first station one too many.
    const row rows[] = {
        {"shared key not allowed", "auth_algs=1\n", auth_frame(STA1, WLAN_AUTH_SHARED_KEY, 1), 13, false},
        {"unknown algorithm", "", auth_frame(STA1, 5, 1), 13, false},
        {"unexpected transaction", "", auth_frame(STA1, WLAN_AUTH_OPEN, 3), 14, false},
        {"own address as source", "", auth_frame(AP_ADDR, WLAN_AUTH_OPEN, 1), 1, false},
        {"denied by the MAC list", "deny_mac_file=DENY\n", auth_frame(STA1, WLAN_AUTH_OPEN, 1), 1, false},
        {"table full", "max_num_sta=0\n", auth_frame(STA1, WLAN_AUTH_OPEN, 1), 1, false},
    };
    for (const row &r : rows) {
        // Each row needs its own configuration, so the fixture is rebuilt by hand. Tearing down
        // first keeps the calls paired with the SetUp() before the test body and the TearDown()
        // after it.
        TearDown();
        SetUp();
        std::string conf = r.conf;
        // The path depends on dir_ of the rebuilt fixture, so it can only be filled in here, not
        // in the table.
        if (conf.find("DENY") != std::string::npos) {
            std::string acl = dir_ + "/deny";
            FILE *f = fopen(acl.c_str(), "w");
            fprintf(f, "%s\n", mac_text(STA1).c_str());
            // Closing flushes the line; without it bring_up() could read an empty list and admit
            // the station.
            fclose(f);
            conf.replace(conf.find("DENY"), 4, acl);
        }
        bring_up(std::string(OPEN_CONF) + conf);
        rx(r.frame);
        bytes out = last_sent();
        ASSERT_EQ(out.size(), 30u) << r.what;
        EXPECT_EQ(le16_at(out, 28), r.status) << r.what;
        // Offset 10 is the source address, so the row with the AP's own address looks up AP_ADDR,
        // not STA1.
        EXPECT_EQ(station_find(bss, r.frame.data() + 10) != nullptr, r.entry) << r.what;
    }
}

TEST_F(auth_test, countermeasures_refuse_authentication_with14) {
    bring_up(std::string(OPEN_CONF) + "wpa=2\nwpa_passphrase=secret-passphrase\nwpa_key_mgmt=WPA-PSK\n");
    int token = 0;
    // Only a non-null pointer is wanted here. It points to an int, not to an authenticator, so
    // nothing may read through it, and it must be cleared before token goes out of scope.
    bss->wpa_auth = reinterpret_cast<authenticator *>(&token);
    peer().countermeasures = true;
    rx(auth_frame(STA1, WLAN_AUTH_OPEN, 1));
    EXPECT_EQ(le16_at(last_sent(), 28), STATUS_UNKNOWN_AUTH_TRANSACTION);
    // Teardown runs after token is gone, so the pointer must not outlive this body.
    bss->wpa_auth = nullptr;
}

TEST_F(auth_test, shared_key_needs_protected_echo_of_the_challenge) {
    bring_up(std::string(OPEN_CONF) + "wep_key0=\"abcde\"\nauth_algs=2\n");
    // Transaction 1 asks for a challenge, reply 2 carries it, transaction 3 echoes it and reply 4
    // gives the verdict.
    rx(auth_frame(STA1, WLAN_AUTH_SHARED_KEY, 1));
    bytes r1 = last_sent();
    EXPECT_EQ(le16_at(r1, 28), STATUS_SUCCESS);
    bool found = false;
    // Elements begin at offset 30, after the 24-octet header and the algorithm, transaction and
    // status fields.
    bytes challenge = find_elem(r1, 30, EID_CHALLENGE, &found);
    ASSERT_TRUE(found);
    ASSERT_EQ(challenge.size(), 128u);
    EXPECT_NE(challenge, bytes(128, 0)) << "challenge must be keystream, not zeros";

    // Matching text without the Protected Frame bit fails.
    rx(auth_frame(STA1, WLAN_AUTH_SHARED_KEY, 3, false, challenge.data()));
    EXPECT_EQ(le16_at(last_sent(), 26), 4);
    EXPECT_EQ(le16_at(last_sent(), 28), STATUS_CHALLENGE_FAIL);
    // The entry is used without a null check: a failed echo must keep it, and with it the
    // challenge, for the attempts that follow.
    EXPECT_FALSE(station_find(bss, STA1)->flags & STA_AUTH);

    bytes wrong = challenge;
    // One flipped bit is the smallest mismatch. The Protected Frame bit is set this time, so only
    // the text can cause the failure.
    wrong[0] ^= 1;
    rx(auth_frame(STA1, WLAN_AUTH_SHARED_KEY, 3, true, wrong.data()));
    EXPECT_EQ(le16_at(last_sent(), 28), STATUS_CHALLENGE_FAIL);

    // This is the challenge from the first reply, so the two failures may neither have discarded
    // nor replaced it.
    rx(auth_frame(STA1, WLAN_AUTH_SHARED_KEY, 3, true, challenge.data()));
    EXPECT_EQ(le16_at(last_sent(), 28), STATUS_SUCCESS);
    sta_entry *sta = station_find(bss, STA1);
    EXPECT_TRUE(sta->flags & STA_AUTH);
    // Success uses the challenge up, so the same text cannot serve for a second authentication.
    EXPECT_FALSE(sta->challenge_set);
}

TEST_F(auth_test, ack_of_final_reply_sets_auth) {
    bring_up(OPEN_CONF);
    rx(auth_frame(STA1, WLAN_AUTH_OPEN, 1));
    sta_entry *sta = station_find(bss, STA1);
    // The reply has already set the flag; clearing it by hand makes the effect of the TX status
    // visible.
    sta->flags &= ~STA_AUTH;
    // The last argument is the acknowledgement. No frame is sent between the two calls, so
    // last_sent() names the same reply both times, first as lost and then as received.
    handle_mgmt_tx_status(bss, last_sent(), STYPE_AUTH, 0);
    EXPECT_FALSE(sta->flags & STA_AUTH);
    handle_mgmt_tx_status(bss, last_sent(), STYPE_AUTH, 1);
    EXPECT_TRUE(sta->flags & STA_AUTH);
}

// ---------------------------------------------------------------------------
// Association
// ---------------------------------------------------------------------------

struct assoc_test : mgmt_test {};

TEST_F(assoc_test, open_association_adds_station_and_authorizes_on_ack) {
    bring_up(OPEN_CONF);
    rx(auth_frame(STA1, WLAN_AUTH_OPEN, 1));
    rx(assoc_frame(STA1));
    // Fixed fields of the response: capability at offset 24, status at 26, AID at 28, with the
    // elements from 30 on.
    bytes r = last_sent();
    ASSERT_GE(r.size(), 30u);
    EXPECT_EQ(r[0], 0x10);
    EXPECT_EQ(le16_at(r, 26), STATUS_SUCCESS);
    EXPECT_EQ(le16_at(r, 28), 0xc001); // AID 1, both top bits set
    EXPECT_EQ(le16_at(r, 24) & CAPAB_ESS, CAPAB_ESS);
    EXPECT_EQ(le16_at(r, 24) & CAPAB_PRIVACY, 0);
    // The radio's twelve 11g rates: eight in Supported Rates, the basic
    // ones (1, 2, 5.5, 11 Mb/s) marked.
    EXPECT_EQ(find_elem(r, 30, EID_SUPP_RATES), (bytes{0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}));
    EXPECT_EQ(find_elem(r, 30, EID_EXT_SUPP_RATES), (bytes{0x30, 0x48, 0x60, 0x6c}));

    sta_entry *sta = station_find(bss, STA1);
    ASSERT_NE(sta, nullptr);
    // Between response and acknowledgement the station is accepted but not yet associated:
    // STA_ASSOC_REQ_OK is set, STA_ASSOC is not, and no event has been raised.
    EXPECT_TRUE(sta->flags & STA_ASSOC_REQ_OK);
    EXPECT_FALSE(sta->flags & STA_ASSOC);
    EXPECT_TRUE(ctrl_events().empty());

    // Emptied so that the order checked below covers only what the acknowledgement triggers.
    fake_driver_state().calls.clear();
    handle_mgmt_tx_status(bss, r, STYPE_ASSOC_RESP, 1);
    EXPECT_TRUE(sta->flags & STA_ASSOC);
    EXPECT_TRUE(sta->flags & STA_AUTHORIZED);
    EXPECT_TRUE(has_event("AP-STA-CONNECTED " + mac_text(STA1)));
    // The stored request is needed only until the association is committed; after that the entry
    // no longer holds it.
    EXPECT_EQ(sta->last_assoc_req, nullptr);
    const fake_call *add = fake_driver_state().last("sta_add");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->args[0], 1);  // AID
    EXPECT_EQ(add->args[2], 10); // listen interval
    // The driver gets one list: the Supported Rates followed by the Extended Supported Rates.
    bytes rates = RATES_11G;
    rates.insert(rates.end(), EXT_RATES_11G.begin(), EXT_RATES_11G.end());
    EXPECT_EQ(add->data, rates);
    // Removed first (power-save state), then added, then flags pushed.
    auto ops = fake_driver_state().ops();
    // Index of the first call with this name. A missing call gives the length of the list, so a
    // missing sta_remove fails the first comparison; that sta_add exists was asserted above.
    auto pos = [&](const char *op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
    EXPECT_LT(pos("sta_remove"), pos("sta_add"));
    EXPECT_LT(pos("sta_add"), pos("sta_set_flags"));
    const fake_call *fl = fake_driver_state().last("sta_set_flags");
    EXPECT_EQ(fl->args[1] & DRV_STA_AUTHORIZED, int(DRV_STA_AUTHORIZED));
    EXPECT_EQ(peer().count("new_assoc_sta 0"), 1u);
}

TEST_F(assoc_test, unacknowledged_response_leaves_station_unassociated) {
    bring_up(OPEN_CONF);
    // The third argument reports the response as not acknowledged. The entry survives with both
    // association flags clear, and since sta_add follows only from an acknowledgement, the driver
    // never hears of the station.
    sta_entry *sta = associate(STA1, {}, false);
    ASSERT_NE(sta, nullptr);
    EXPECT_FALSE(sta->flags & (STA_ASSOC | STA_ASSOC_REQ_OK));
    EXPECT_EQ(fake_driver_state().count("sta_add"), 0u);
    EXPECT_TRUE(ctrl_events().empty());
}

TEST_F(assoc_test, request_before_authentication_gets_deauth_reason6) {
    bring_up(OPEN_CONF);
    rx(assoc_frame(STA1));
    // No Association Response goes out. The refusal is the driver's sta_deauth operation, which is
    // recorded apart from sent frames.
    EXPECT_TRUE(sent().empty());
    const fake_call *d = fake_driver_state().last("sta_deauth");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->addr, bytes(STA1, STA1 + 6));
    EXPECT_EQ(d->args[0], REASON_CLASS2_FRAME_FROM_NONAUTH_STA);
}

TEST_F(assoc_test, status_codes) {
    struct row {
        const char *what;
        std::string conf;
        assoc_opts o;
        // Answer that peer() gives when the RSN element is checked; 0 accepts it.
        int validate;
        // Pairwise cipher that peer() reports for the station.
        unsigned pairwise;
        uint16_t status;
        // Text the debug log must contain, or null where the log is not checked.
        const char *log;
    };
    std::vector<row> rows;
    // The defaults describe a request whose RSN element passes with CCMP, so a row names only what
    // it changes.
    auto add = [&](const char *what, std::string conf, assoc_opts o, uint16_t status, const char *log = nullptr,
                   int validate = 0, unsigned pairwise = CIPHER_CCMP) {
        rows.push_back({what, std::move(conf), std::move(o), validate, pairwise, status, log});
    };
    const std::string wpa2 = "wpa=2\nwpa_passphrase=secret-passphrase\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n";
    assoc_opts o;
    o.listen = 200;
    add("listen interval too large", "max_listen_interval=100\n", o, 51, "Too large Listen Interval (200)");
    o = {};
    o.ssid = "other";
    add("foreign SSID", "", o, 1, "unknown SSID 'other'");
    o = {};
    o.rates = false;
    add("no Supported Rates", "", o, 1, "No supported rates element in AssocReq");
    o = {};
    // With the eight default rates this makes 8 + 25 = 33, split over both rate elements; the
    // limit applies to the sum.
    o.ext = bytes(25, 0x0c);
    add("8+25 rates", "", o, 1, "Invalid supported rates element length 8+25");
    o = {};
    add("HT required, station without HT", "ieee80211n=1\nrequire_ht=1\n", o, 27);
    add("WPA2 without RSN element", wpa2, o, 40, "No WPA/RSN IE in association request");
    // From here on o is no longer reset. Each row copies it with the RSN element still inside, so
    // the frame stays the same and the answer of peer() decides the status.
    o.rsn = rsn_psk_ccmp();
    // The validation result is translated into a status: 2 gives 41, 3 gives 42, 4 gives 43, 7
    // gives 31, and 1 falls to the general 40.
    add("invalid group cipher", wpa2, o, 41, nullptr, 2);
    add("invalid pairwise cipher", wpa2, o, 42, nullptr, 3);
    add("invalid AKM", wpa2, o, 43, nullptr, 4);
    add("MFP policy", wpa2, o, 31, nullptr, 7);
    add("other IE error", wpa2, o, 40, nullptr, 1);
    o.ht = bytes(26, 0);
    // The element itself passes validation here. The refusal comes from the combination of TKIP
    // with the HT element that the station sent.
    add("TKIP on an HT association", wpa2 + "ieee80211n=1\n", o, 46, nullptr, 0, CIPHER_TKIP);

    for (const row &r : rows) {
        TearDown();
        SetUp();
        bring_up(std::string(OPEN_CONF) + r.conf);
        int token = 0;
        // Only rows with WPA configured get an authenticator pointer; for an open BSS it has to be
        // null.
        bss->wpa_auth = bss->conf->wpa ? reinterpret_cast<authenticator *>(&token) : nullptr;
        peer().validate_result = r.validate;
        peer().pairwise = r.pairwise;
        log_capture log(MSG_DEBUG);
        // Without this step the request would draw a deauthentication, not a response with a
        // status.
        rx(auth_frame(STA1, WLAN_AUTH_OPEN, 1));
        rx(assoc_frame(STA1, r.o));
        bytes resp = last_sent();
        ASSERT_GE(resp.size(), 30u) << r.what;
        EXPECT_EQ(resp[0], 0x10) << r.what;
        EXPECT_EQ(le16_at(resp, 26), r.status) << r.what;
        // The two top bits are set even on refusal; the AID below them is 0.
        EXPECT_EQ(le16_at(resp, 28), 0xc000) << r.what << ": no AID on refusal";
        if (r.log) {
            EXPECT_TRUE(log.has(r.log)) << r.what << "\n" << log.text();
        }
        // The lookup is used without a null check: a refused station stays authenticated and keeps
        // its entry, so it may ask again.
        EXPECT_FALSE(station_find(bss, STA1)->flags & STA_ASSOC_REQ_OK) << r.what;
        // token ends with this iteration and the next one starts with TearDown(), so the pointer
        // is cleared now.
        bss->wpa_auth = nullptr;
    }
}

TEST_F(assoc_test, valid_wpa2_request_creates_key_state_and_carries_the_ie) {
    bring_up(std::string(OPEN_CONF) + "wpa=2\nwpa_passphrase=secret-passphrase\nwpa_key_mgmt=WPA-PSK\n");
    int token = 0;
    bss->wpa_auth = reinterpret_cast<authenticator *>(&token);
    assoc_opts o;
    o.rsn = rsn_psk_ccmp();
    sta_entry *sta = associate(STA1, o);
    ASSERT_NE(sta, nullptr);
    EXPECT_EQ(peer().count("key_sm_init"), 1u);
    EXPECT_EQ(peer().count("validate"), 1u);
    // A WPA BSS authorizes through the key handshake, not at association.
    EXPECT_FALSE(sta->flags & STA_AUTHORIZED);
    EXPECT_FALSE(has_event("AP-STA-CONNECTED " + mac_text(STA1)));
    EXPECT_EQ(peer().count("key_event 1"), 1u);
    EXPECT_EQ(peer().count("mlme_assoc"), 1u);
    // The entry is freed while wpa_auth is still set, so that the release of its key state can be
    // counted before the pointer is cleared.
    station_free_all(bss);
    EXPECT_EQ(peer().count("key_sm_deinit"), 1u);
    bss->wpa_auth = nullptr;
}

TEST_F(assoc_test, driver_refusal_disconnects_with_reason5) {
    bring_up(OPEN_CONF);
    // The failure strikes only on the acknowledgement. By then the station has been told it is
    // associated, so it must be sent away explicitly.
    fake_driver_state().results["sta_add"] = -1;
    rx(auth_frame(STA1, WLAN_AUTH_OPEN, 1));
    rx(assoc_frame(STA1));
    handle_mgmt_tx_status(bss, last_sent(), STYPE_ASSOC_RESP, 1);
    const fake_call *d = fake_driver_state().last("sta_deauth");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->args[0], REASON_DISASSOC_AP_BUSY);
    sta_entry *sta = station_find(bss, STA1);
    ASSERT_NE(sta, nullptr);
    // The entry is not freed on the spot; its timer is left to remove it.
    EXPECT_EQ(sta->timeout_next, sta_timeout::remove_pending);
    EXPECT_FALSE(sta->flags & STA_AUTHORIZED);
}

TEST_F(assoc_test, erp_counters_follow_non_erp_station_and_beacons_are_rebuilt) {
    bring_up(OPEN_CONF);
    assoc_opts o;
    // 1, 2, 5.5 and 11 Mb/s. With the extended rates emptied as well, no OFDM rate is left, and
    // that makes the station non-ERP.
    o.supp = {0x82, 0x84, 0x8b, 0x96}; // 11b rates only
    o.ext.clear();
    o.capab = CAPAB_ESS; // no short preamble, no short slot
    // Beacon updates made during bring-up must not count.
    beacons().calls = 0;
    sta_entry *sta = associate(STA1, o);
    ASSERT_NE(sta, nullptr);
    EXPECT_TRUE(sta->flags & STA_NONERP);
    EXPECT_EQ(iface_.hw->num_sta_non_erp, 1);
    EXPECT_EQ(iface_.hw->num_sta_no_short_preamble, 1);
    EXPECT_GE(beacons().calls, 1);
    bool found = false;
    // The beacon tail holds elements only, so the search starts at 0, not after a header.
    bytes erp = find_elem(beacons().tail, 0, EID_ERP_INFO, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(erp, bytes{0x07}); // Non-ERP present, Use Protection, Barker preamble
    EXPECT_EQ(beacons().p.cts_protect, 1);
    EXPECT_EQ(beacons().p.short_slot_time, 0);
    // Capability of the radio drops Short Slot Time while such a station is there.
    EXPECT_EQ(own_capability_info(bss, nullptr, false) & CAPAB_SHORT_SLOT_TIME, 0);

    station_free(bss, sta);
    EXPECT_EQ(iface_.hw->num_sta_non_erp, 0);
    EXPECT_EQ(iface_.hw->num_sta_no_short_slot_time, 0);
    // 0x07 becomes 0x04: the two bits owed to the station vanish with it, while the preamble bit
    // stays because it comes from the configuration.
    EXPECT_EQ(find_elem(beacons().tail, 0, EID_ERP_INFO), bytes{0x04}); // long preamble configured
    EXPECT_EQ(beacons().p.cts_protect, 0);
}

// ---------------------------------------------------------------------------
// Disassociation, deauthentication, class-3 frames
// ---------------------------------------------------------------------------

struct leave_test : mgmt_test {};

TEST_F(leave_test, disassociation_keeps_entry_and_deauthentication_frees_it) {
    bring_up(OPEN_CONF);
    sta_entry *sta = associate(STA1);
    ASSERT_NE(sta, nullptr);
    // Events and driver calls left by the association are dropped, so the checks see only those of
    // the departure.
    ctrl_events().clear();
    fake_driver_state().calls.clear();
    bytes dis = mgmt_hdr(0xa0, AP_ADDR, STA1, AP_ADDR);
    put16(dis, 8);
    rx(dis);
    EXPECT_FALSE(sta->flags & STA_ASSOC);
    EXPECT_TRUE(sta->flags & STA_AUTH);
    EXPECT_TRUE(has_event("AP-STA-DISCONNECTED " + mac_text(STA1)));
    EXPECT_EQ(fake_driver_state().count("sta_remove"), 1u);
    EXPECT_EQ(sta->timeout_next, sta_timeout::deauth);
    // The entry outlives the disassociation with its authentication intact. A timer of one second
    // then takes the next step, deauthentication.
    EXPECT_EQ(last_delay_us(station_timer, sta), 1000000);

    bytes de = mgmt_hdr(0xc0, AP_ADDR, STA1, AP_ADDR);
    put16(de, 3);
    rx(de);
    EXPECT_EQ(station_find(bss, STA1), nullptr);
    // sta has been freed and serves here only as the key of the timer; it must not be
    // dereferenced. A timer left behind would later run on the freed entry.
    EXPECT_FALSE(eloop_has_timeout(station_timer, bss, sta));
}

TEST_F(leave_test, class3_frame_handling) {
    bring_up(OPEN_CONF);
    // Unknown station: Deauthentication reason 7.
    handle_rx_from_unassociated(bss, STA2, 0);
    ASSERT_NE(fake_driver_state().last("sta_deauth"), nullptr);
    EXPECT_EQ(fake_driver_state().last("sta_deauth")->args[0], REASON_CLASS3_FRAME_FROM_NONASSOC_STA);

    // Authenticated only: Disassociation reason 7.
    rx(auth_frame(STA1, WLAN_AUTH_OPEN, 1));
    handle_rx_from_unassociated(bss, STA1, 0);
    ASSERT_NE(fake_driver_state().last("sta_disassoc"), nullptr);
    EXPECT_EQ(fake_driver_state().last("sta_disassoc")->args[0], REASON_CLASS3_FRAME_FROM_NONASSOC_STA);

    // Response sent, TX status pending: nothing.
    rx(assoc_frame(STA1));
    // An associating station may send data before the TX status of its response arrives. Answering
    // with a disassociation would break off an association that is about to complete.
    fake_driver_state().calls.clear();
    handle_rx_from_unassociated(bss, STA1, 0);
    EXPECT_TRUE(fake_driver_state().calls.empty());
}

TEST_F(leave_test, four_address_frame_enables_wds_for_associated_station) {
    bring_up(std::string(OPEN_CONF) + "wds_sta=1\n");
    sta_entry *sta = associate(STA1);
    // The last argument marks a four-address frame; together with wds_sta=1 it turns the link into
    // WDS instead of drawing a refusal.
    handle_rx_from_unassociated(bss, STA1, 1);
    EXPECT_TRUE(sta->flags & STA_WDS);
    const fake_call *w = fake_driver_state().last("set_wds_sta");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->args, (std::vector<int>{1, 1})); // AID 1, enabled
    // Freeing the entry drops the 4-address link again.
    station_free(bss, sta);
    EXPECT_EQ(fake_driver_state().last("set_wds_sta")->args[1], 0);
}

// ---------------------------------------------------------------------------
// Action frames
// ---------------------------------------------------------------------------

struct action_test : mgmt_test {};

TEST_F(action_test, unknown_category_returns_to_sender_with_top_bit) {
    bring_up(OPEN_CONF);
    bytes a = mgmt_hdr(0xd0, AP_ADDR, STA1, AP_ADDR);
    a.insert(a.end(), {0x05, 0x01, 0x02});
    rx(a);
    bytes r = last_sent();
    ASSERT_EQ(r.size(), a.size());
    EXPECT_EQ(0, memcmp(&r[4], STA1, 6));
    EXPECT_EQ(0, memcmp(&r[10], AP_ADDR, 6));
    EXPECT_EQ(0, memcmp(&r[16], AP_ADDR, 6));
    // 0x05 | 0x80: the top bit marks an error return, while the rest of the body goes back
    // unchanged.
    EXPECT_EQ(r[24], 0x85);
    EXPECT_EQ(r[25], 0x01);

    // Without this rule two devices that both lack the category could send one frame back and
    // forth without end.
    fake_driver_state().calls.clear();
    a[24] = 0x85; // already an error return: never bounced again
    rx(a);
    EXPECT_TRUE(sent().empty());
}

TEST_F(action_test, sa_query_request_from_associated_station_is_answered) {
    bring_up(OPEN_CONF);
    associate(STA1);
    fake_driver_state().calls.clear();
    bytes q = mgmt_hdr(0xd0, AP_ADDR, STA1, AP_ADDR);
    // The last two octets are the transaction ID. The response must repeat them, since the asking
    // side matches on them.
    q.insert(q.end(), {ACTION_SA_QUERY, SA_QUERY_REQUEST, 0xab, 0xcd});
    rx(q);
    bytes r = last_sent();
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(r[0], 0xd0);
    EXPECT_EQ((bytes{r.begin() + 24, r.end()}), (bytes{ACTION_SA_QUERY, SA_QUERY_RESPONSE, 0xab, 0xcd}));

    // A truncated one is dropped.
    fake_driver_state().calls.clear();
    // The transaction ID loses its second octet, so there is nothing complete to echo.
    q.pop_back();
    rx(q);
    EXPECT_TRUE(sent().empty());
}

TEST_F(action_test, unprotected_robust_action_from_mfp_station_is_dropped) {
    bring_up(OPEN_CONF);
    sta_entry *sta = associate(STA1);
    // An open association does not negotiate management frame protection, so the flag is set by
    // hand.
    sta->flags |= STA_MFP;
    fake_driver_state().calls.clear();
    bytes q = mgmt_hdr(0xd0, AP_ADDR, STA1, AP_ADDR);
    q.insert(q.end(), {ACTION_SA_QUERY, SA_QUERY_REQUEST, 0x01, 0x02});
    rx(q);
    EXPECT_TRUE(sent().empty());
    // 0x40 in the second Frame Control octet is the Protected Frame bit. Nothing else changes, so
    // the single frame sent below must answer this copy.
    q[1] = 0x40; // protected
    rx(q);
    EXPECT_EQ(sent().size(), 1u);

    // Public Action frames are not robust: they reach the hook unprotected.
    static int hook_calls;
    // A lambda without captures can count only in a static variable, which keeps its value across
    // repeated runs and so starts from 0 here.
    hook_calls = 0;
    bss->public_action_cb = [](ap_bss *, std::span<const uint8_t>, int) { hook_calls++; };
    bytes pub = mgmt_hdr(0xd0, AP_ADDR, STA1, AP_ADDR);
    pub.insert(pub.end(), {ACTION_PUBLIC, 0x00});
    rx(pub);
    bss->public_action_cb = nullptr;
    EXPECT_EQ(hook_calls, 1);
}

TEST_F(action_test, mfp_reassociation_runs_sa_query_until_max_timeout) {
    bring_up(std::string(OPEN_CONF) +
             "wpa=2\nwpa_passphrase=secret-passphrase\nwpa_key_mgmt=WPA-PSK\nieee80211w=1\n"
             "assoc_sa_query_max_timeout=1000\nassoc_sa_query_retry_timeout=201\n");
    int token = 0;
    bss->wpa_auth = reinterpret_cast<authenticator *>(&token);
    peer().uses_mfp = true;
    assoc_opts o;
    o.rsn = rsn_psk_ccmp(RSN_CAP_MFPC);
    sta_entry *sta = associate(STA1, o);
    ASSERT_NE(sta, nullptr);
    ASSERT_TRUE(sta->flags & STA_MFP);

    o.reassoc = true;
    fake_driver_state().calls.clear();
    // An unprotected request could come from someone other than the station. The association is
    // therefore kept and the request put off while SA Query finds out whether the station still
    // answers.
    rx(assoc_frame(STA1, o));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u); // SA Query Request, then the response
    EXPECT_EQ(frames[0][24], ACTION_SA_QUERY);
    bytes resp = frames[1];
    EXPECT_EQ(resp[0], 0x30);
    EXPECT_EQ(le16_at(resp, 26), STATUS_ASSOC_REJECTED_TEMPORARILY);
    bool found = false;
    bytes ti = find_elem(resp, 30, EID_TIMEOUT_INTERVAL, &found);
    ASSERT_TRUE(found);
    ASSERT_EQ(ti.size(), 5u);
    EXPECT_EQ(ti[0], 3);
    // After the type octet come four octets, little-endian, with the time in TU that the station
    // should wait.
    EXPECT_EQ(get_le32(&ti[1]), 1000u); // nothing elapsed: the full maximum
    // Retry: 201 TU = 0 s + 201 * 1024 us.
    EXPECT_EQ(last_delay_us(station_sa_query_timer, sta), 201 * 1024);

    // Each retry adds one transaction ID until the maximum has passed.
    for (int i = 2; i <= 4; i++) {
        // 205,000 us lies just under the retry interval of 205,824 us. Three steps add up to
        // 615,000 us, still below the maximum of 1000 TU, or 1,024,000 us, so the procedure goes
        // on.
        test_now().usec += 205000;
        ASSERT_TRUE(fire(station_sa_query_timer, bss, sta));
        EXPECT_EQ(sta->sa_query_count, i);
    }
    // In all 1,615,000 us have now passed, more than the 1,024,000 allowed, so this expiry ends
    // the procedure instead of adding an ID.
    test_now().sec += 1;
    ASSERT_TRUE(fire(station_sa_query_timer, bss, sta));
    EXPECT_TRUE(sta->sa_query_timed_out);
    EXPECT_EQ(sta->sa_query_count, 0);

    log_capture log(MSG_DEBUG);
    // The same request that was put off before is accepted now, because the station left every
    // query unanswered.
    rx(assoc_frame(STA1, o));
    EXPECT_EQ(le16_at(last_sent(), 26), STATUS_SUCCESS);
    EXPECT_TRUE(log.has("Allowing reassociation after timed out SA Query procedure"));
    bss->wpa_auth = nullptr;
}

TEST_F(action_test, sa_query_response_with_sent_id_stops_procedure) {
    bring_up(OPEN_CONF);
    sta_entry *sta = associate(STA1);
    station_sa_query_start(bss, sta);
    ASSERT_EQ(sta->sa_query_count, 1);
    // The ID is copied out because the second response ends the procedure, after which the list
    // need not hold it any longer.
    bytes id(sta->sa_query_trans_ids[0], sta->sa_query_trans_ids[0] + 2);
    bytes r = mgmt_hdr(0xd0, AP_ADDR, STA1, AP_ADDR);
    // With its first octet inverted the ID cannot match the only one outstanding.
    r.insert(r.end(), {ACTION_SA_QUERY, SA_QUERY_RESPONSE, uint8_t(id[0] ^ 0xff), id[1]});
    rx(r);
    EXPECT_EQ(sta->sa_query_count, 1) << "an unknown ID must not stop the procedure";
    // Offset 26 is the first ID octet, after the header, category and action.
    r[26] = id[0];
    rx(r);
    EXPECT_EQ(sta->sa_query_count, 0);
    EXPECT_FALSE(eloop_has_timeout(station_sa_query_timer, bss, sta));
}

} // namespace
