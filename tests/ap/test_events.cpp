// Routing of driver events into a running radio, the association
// notifications and the authenticator's host callbacks, end to end with the
// real station table, key machines and 802.1X port. The station side of the
// 4-Way Handshake is the scripted one of the key tests (its crypto is
// OpenSSL's).
#include "ap/ap_core_fixture.h"
#include "support/key_harness.h"

// Declared by hand so that a test can call it directly and check its return value, which the
// injected association events do not hand back. Keep the parameter list in step with the
// definition.
int corvane_notif_assoc(ap_bss *bss, const uint8_t *addr, const uint8_t *req_ies, size_t req_ies_len, int reassoc);

namespace {

using namespace apcore;
using events_test = ap_core_test;

// The first octet 0x02 has the group bit clear, so this is a valid unicast address. The tests rely
// on it matching no BSS of the radio.
const uint8_t FOREIGN[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

// Frame control 0x40 is a Probe Request. The empty SSID element is the wildcard, so the SSID never
// decides which BSS answers and the BSSID argument alone does.
bytes probe_req(const uint8_t *bssid) {
    bytes f = mgmt_hdr(0x40, BCAST, STA_A, bssid);
    put_elem(f, 0, {});
    put_elem(f, 1, RATES_11B);
    return f;
}
// The body suits a Beacon (0x80) and a Probe Response (0x50) alike: 8 bytes of timestamp, 2 of
// interval, 2 of capabilities, then elements. A test can so change the subtype alone and know that
// a different outcome comes from it. Source and BSSID are the same address, as an access point
// would send.
bytes beacon_like(uint8_t fc0, const uint8_t *bssid) {
    bytes f = mgmt_hdr(fc0, BCAST, bssid, bssid);
    f.insert(f.end(), 8, 0);               // timestamp
    f.insert(f.end(), {0x64, 0x00, 0x01, 0x00}); // interval, ESS
    put_elem(f, 0, {'n', 'b'});
    put_elem(f, 1, RATES_11B);
    put_elem(f, 3, {1});
    return f;
}
// Builds just the elements, without the fixed fields of an Association Request. The result
// therefore serves both as the element list of an association event and as the tail of a
// hand-built frame.
bytes ssid_ies(const char *ssid) {
    bytes f;
    put_elem(f, 0, bytes(ssid, ssid + strlen(ssid)));
    put_elem(f, 1, RATES_11B);
    return f;
}
// The rsn argument is a complete element with its id and length already in front, so it is
// appended unchanged.
bytes with_rsn(const char *ssid, const bytes &rsn) {
    bytes f = ssid_ies(ssid);
    f.insert(f.end(), rsn.begin(), rsn.end());
    return f;
}

// Collects the management frames given to the driver whose first frame control byte is fc0, such
// as 0x50 Probe Response, 0x10 Association Response or 0xd0 Action. They come in sending order and
// are copies, so they stay usable after clear_calls().
std::vector<bytes> sent_mlme(uint8_t fc0) {
    std::vector<bytes> v;
    for (auto &c : fake_driver_state().calls)
        if (c.op == "send_mlme" && !c.data.empty() && c.data[0] == fc0)
            v.push_back(c.data);
    return v;
}

TEST_F(events_test, rx_mgmt_is_routed_by_bssid) {
    // The bss= line opens a second BSS on the same radio, and the lines after it apply to that
    // one.
    ASSERT_EQ(0, bring_up("ap_table_max_size=8\nssid=a\nbss=wlan0_1\nssid=b\n"));
    clear_calls();

    rx_mgmt(probe_req(BCAST));
    auto resp = sent_mlme(0x50);
    ASSERT_EQ(2u, resp.size()) << "each BSS answers a broadcast Probe Request once";
    // Offset 10 is address 2, the transmitter: 2 bytes of frame control, 2 of duration and 6 of
    // address 1 come before it. The answers are expected in the order of the BSS list.
    EXPECT_EQ(mac(bss(0)->own_addr), mac(resp[0].data() + 10));
    EXPECT_EQ(mac(bss(1)->own_addr), mac(resp[1].data() + 10));

    clear_calls();
    // Addressed to the second BSS alone, the same request must get one answer, and from that BSS.
    rx_mgmt(probe_req(bss(1)->own_addr));
    resp = sent_mlme(0x50);
    ASSERT_EQ(1u, resp.size());
    EXPECT_EQ(mac(bss(1)->own_addr), mac(resp[0].data() + 10));

    // Frames of a foreign BSS: only Beacons are looked at (neighbour table).
    clear_calls();
    // A Probe Response carries the same elements as the Beacon sent further down, yet it must not
    // reach the neighbour table.
    rx_mgmt(beacon_like(0x50, FOREIGN));
    bytes auth = mgmt_hdr(0xb0, FOREIGN, STA_A, FOREIGN);
    // Authentication body in three little-endian fields: algorithm 0 (open system), transaction 1,
    // status 0. The frame would be well formed for one of our own BSSes, so the foreign BSSID is
    // what keeps it unanswered.
    auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
    rx_mgmt(auth);
    EXPECT_EQ(0, ap_list_count(iface));
    EXPECT_EQ(0u, count("send_mlme"));
    // The same bytes with the Beacon subtype do create a table entry, which shows that the earlier
    // count of 0 came from the subtype and not from a bad body.
    rx_mgmt(beacon_like(0x80, FOREIGN));
    EXPECT_EQ(1, ap_list_count(iface));
    EXPECT_EQ(0u, count("send_mlme"));
}

// Probe-request hooks record their order and answer what the test says.
struct probe_hook {
    // Returned to the caller unchanged. The test below expects 1 to claim the request, while 0 and
    // -1 let the next hook see it.
    int answer;
    // Points to a vector owned by the test and shared by its hooks, so the ids end up in calling
    // order.
    std::vector<int> *order;
    int id;
};
// Checks on every call that the source address and the element list arrive intact, then records
// its id before answering. The 3 bytes expected are the single SSID element that the test sends.
int probe_hook_cb(void *ctx, const uint8_t *sa, const uint8_t *, const uint8_t *, std::span<const uint8_t> ies) {
    auto *h = static_cast<probe_hook *>(ctx);
    EXPECT_EQ(mac(STA_A), mac(sa));
    EXPECT_EQ(3u, ies.size());
    h->order->push_back(h->id);
    return h->answer;
}

TEST_F(events_test, probe_request_hooks_run_in_order_until_one_claims_it) {
    // The second hook answers 1 in each case, so the list of called ids depends on the first
    // answer alone: 0 and -1 give {1, 2}, 1 gives {1}.
    const struct {
        int first_answer;
        std::vector<int> called;
    } cases[] = {{0, {1, 2}}, {1, {1}}, {-1, {1, 2}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first_answer);
        // Each case needs a fresh radio. Hooks registered for the previous case point to h1 and h2
        // of that iteration, which no longer exist.
        TearDown();
        SetUp();
        ASSERT_EQ(0, bring_up("ssid=a\n"));
        std::vector<int> order;
        probe_hook h1{c.first_answer, &order, 1}, h2{1, &order, 2};
        ASSERT_EQ(0, register_probe_req_cb(bss(), probe_hook_cb, &h1));
        ASSERT_EQ(0, register_probe_req_cb(bss(), probe_hook_cb, &h2));
        // One SSID element: id 0, length 1, then the letter.
        const uint8_t ies[] = {0, 1, 'a'};
        driver_event_data d{};
        d.rx_probe_req.sa = STA_A;
        d.rx_probe_req.da = BCAST;
        d.rx_probe_req.bssid = BCAST;
        d.rx_probe_req.ie = ies;
        d.rx_probe_req.ie_len = sizeof(ies);
        inject(driver_event::EVENT_RX_PROBE_REQ, d);
        EXPECT_EQ(c.called, order);
        // Without elements the request is not passed on.
        order.clear();
        // The length stays at 3 while the pointer is null, so the null pointer alone has to stop
        // the request before a hook sees it.
        d.rx_probe_req.ie = nullptr;
        inject(driver_event::EVENT_RX_PROBE_REQ, d);
        EXPECT_TRUE(order.empty());
    }
}

TEST_F(events_test, management_tx_status_goes_to_the_bss_of_the_frame) {
    ASSERT_EQ(0, bring_up("ssid=a\nbss=wlan0_1\nssid=b\n"));
    // Both the authentication and the request name the second BSS, so the station entry belongs
    // there. The first BSS serves merely as the context on which the status is reported later.
    const uint8_t *b1 = bss(1)->own_addr;
    bytes auth = mgmt_hdr(0xb0, b1, STA_A, b1);
    auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
    rx_mgmt(auth);
    bytes req = mgmt_hdr(0x00, b1, STA_A, b1);
    req.insert(req.end(), {0x21, 0x00, 0x0a, 0x00}); // ESS, short preamble; listen interval
    bytes ies = ssid_ies("b");
    req.insert(req.end(), ies.begin(), ies.end());
    // Clearing after the authentication drops its answer from the record, so the counts below
    // cover the association alone.
    clear_calls();
    rx_mgmt(req);
    auto resp = sent_mlme(0x10);
    ASSERT_EQ(1u, resp.size());
    // The status code is at offset 26, after the 24-byte header and 2 bytes of capabilities, low
    // byte first. Zero means success.
    ASSERT_EQ(0, resp[0][26] | resp[0][27] << 8) << "association accepted";
    // An accepting answer is not enough to add the station to the driver. That waits until the
    // station is known to have received it, which the acknowledged TX status below reports.
    EXPECT_EQ(0u, count("sta_add"));

    // The driver reports the status on the first BSS's context.
    driver_event_data d{};
    d.tx_status.type = 0;
    d.tx_status.stype = STYPE_ASSOC_RESP;
    // The status event hands back the frame that was sent. Its addresses are what lets the
    // receiver find the second BSS, although the event arrives on the first.
    d.tx_status.data = resp[0].data();
    d.tx_status.data_len = resp[0].size();
    d.tx_status.ack = 1;
    inject(driver_event::EVENT_TX_STATUS, d, bss(0));
    auto added = calls("sta_add");
    ASSERT_EQ(1u, added.size());
    EXPECT_EQ(mac(STA_A), mac(added[0]->addr.data()));
    // The flag must appear on the second BSS and no entry may appear on the first, so a lookup by
    // event context would fail both checks.
    EXPECT_TRUE(station_find(bss(1), STA_A)->flags & STA_ASSOC);
    EXPECT_EQ(nullptr, station_find(bss(0), STA_A));
}

TEST_F(events_test, association_on_a_wpa_bss_needs_a_valid_element) {
    ASSERT_EQ(0, bring_up(WPA2_PSK));
    clear_calls();
    // The message is looked up in the log, so the capture has to be at debug level and start
    // before the call.
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(-1, corvane_notif_assoc(bss(), STA_A, ssid_ies("core").data(), ssid_ies("core").size(), 0));
    EXPECT_TRUE(log.has("No WPA/RSN IE from STA"));
    // The association fails with -1, but the entry stays and no disassociation is sent. This
    // differs from an element that is present and unacceptable, which the next test covers.
    EXPECT_NE(nullptr, station_find(bss(), STA_A));
    EXPECT_EQ(0u, count("send_eapol"));
    EXPECT_EQ(0u, count("sta_disassoc"));

    // The same station with an acceptable element gets message 1/4.
    bytes ies = with_rsn("core", rsn_elem(4, 4, 2));
    EXPECT_EQ(0, corvane_notif_assoc(bss(), STA_A, ies.data(), ies.size(), 0));
    EXPECT_EQ(1u, count("send_eapol"));
}

// Each case changes one suite of the acceptable 4, 4, 2, so the reason code can be tied to that
// suite: 18 for the group cipher, 19 for the pairwise cipher, 20 for key management.
TEST_F(events_test, a_rejected_element_disassociates_with_its_reason) {
    const struct {
        const char *name;
        bytes rsn;
        int reason;
    } cases[] = {
        {"pairwise TKIP", rsn_elem(4, 2, 2), 19},
        {"group TKIP", rsn_elem(2, 4, 2), 18},
        {"802.1X key management", rsn_elem(4, 4, 1), 20},
    };
    // One radio serves all the cases. That works because a rejection removes the station entry, so
    // the next case starts without one, and clear_calls() resets the counts.
    ASSERT_EQ(0, bring_up(WPA2_PSK));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_calls();
        assoc_event(STA_A, with_rsn("core", c.rsn));
        auto d = calls("sta_disassoc");
        ASSERT_EQ(1u, d.size());
        EXPECT_EQ(mac(STA_A), mac(d[0]->addr.data()));
        EXPECT_EQ(c.reason, d[0]->args[0]);
        // The entry must be gone and not just unassociated, and no message 1/4 may have left
        // before the rejection.
        EXPECT_EQ(nullptr, station_find(bss(), STA_A));
        EXPECT_EQ(0u, count("send_eapol"));
    }
}

TEST_F(events_test, disassociation_of_known_and_unknown_stations) {
    ASSERT_EQ(0, bring_up("ssid=a\n"));
    assoc_event(STA_A, ssid_ies("a"));
    ASSERT_NE(nullptr, station_find(bss(), STA_A));
    events().clear();
    {
        log_capture log(MSG_DEBUG);
        driver_event_data d{};
        d.disassoc_info.addr = STA_B;
        inject(driver_event::EVENT_DISASSOC, d);
        EXPECT_TRUE(log.has("Disassociation notification for unknown STA " + mac(STA_B)));
        // Calls the driver hook directly in order to pass no event data at all; the inject()
        // helper takes a data object. A null pointer must be ignored just like an unknown address.
        fake_driver_inject(driver_event::EVENT_DISASSOC, nullptr, bss());
    }
    // Neither the unknown address nor the missing data may produce an event or touch the station
    // that is associated.
    EXPECT_TRUE(events().empty());
    EXPECT_NE(nullptr, station_find(bss(), STA_A));

    driver_event_data d{};
    // The entry is removed through the deauthentication event this time, which has its own address
    // field in the event data.
    d.deauth_info.addr = STA_A;
    inject(driver_event::EVENT_DEAUTH, d);
    EXPECT_EQ(nullptr, station_find(bss(), STA_A));
    EXPECT_EQ(1u, event_count("AP-STA-DISCONNECTED " + mac(STA_A)));
}

TEST_F(events_test, association_moves_the_station_off_the_other_bss) {
    ASSERT_EQ(0, bring_up("ssid=a\nbss=wlan0_1\nssid=b\n"));
    assoc_event(STA_A, ssid_ies("b"), bss(1));
    // A second station on the same BSS acts as a control: it must still be associated at the end,
    // so the move may affect nobody but STA_A.
    assoc_event(STA_B, ssid_ies("b"), bss(1));
    ASSERT_TRUE(station_find(bss(1), STA_A)->flags & STA_ASSOC);
    clear_calls();
    assoc_event(STA_A, ssid_ies("a"), bss(0));
    ASSERT_NE(nullptr, station_find(bss(0), STA_A));
    EXPECT_TRUE(station_find(bss(0), STA_A)->flags & STA_ASSOC);
    // The old entry is expected to survive the move with STA_ASSOC cleared and reason 1 stored.
    // Code that looks a station up must therefore check the flag, since an entry in the table does
    // not prove an association.
    sta_entry *old = station_find(bss(1), STA_A);
    ASSERT_NE(nullptr, old);
    EXPECT_FALSE(old->flags & STA_ASSOC);
    EXPECT_EQ(1, old->disassoc_reason);
    EXPECT_TRUE(station_find(bss(1), STA_B)->flags & STA_ASSOC);
}

TEST_F(events_test, new_sta_adds_only_unknown_allowed_stations) {
    std::string deny = write_file("deny", mac(STA_B) + "\n");
    // With macaddr_acl=0 a station is accepted unless the deny list names it, so STA_B is refused
    // and an unlisted address gets in.
    ASSERT_EQ(0, bring_up(std::string(WPA2_PSK) + "macaddr_acl=0\ndeny_mac_file=" + deny + "\n"));
    assoc_event(STA_A, with_rsn("core", rsn_elem(4, 4, 2)));
    sta_entry *known = station_find(bss(), STA_A);
    ASSERT_NE(nullptr, known);
    // Pointer and flags are saved before the event. If both are unchanged afterwards, the known
    // entry was neither replaced nor reset.
    const uint32_t flags = known->flags;
    clear_calls();

    driver_event_data d{};
    d.new_sta.addr = STA_A;
    inject(driver_event::EVENT_NEW_STA, d);
    EXPECT_EQ(known, station_find(bss(), STA_A));
    EXPECT_EQ(flags, known->flags);
    EXPECT_TRUE(fake_driver_state().calls.empty()) << "a known station starts nothing";

    d.new_sta.addr = STA_B;
    inject(driver_event::EVENT_NEW_STA, d);
    EXPECT_EQ(nullptr, station_find(bss(), STA_B));
    // The one station left is STA_A. This also catches a refused station that was added under some
    // other state.
    EXPECT_EQ(1, station_count(bss()));

    // Neither known nor denied, this address shows that the event does add a station, so the two
    // earlier refusals are not simply an event without effect.
    const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x77};
    d.new_sta.addr = other;
    inject(driver_event::EVENT_NEW_STA, d);
    EXPECT_NE(nullptr, station_find(bss(), other));
}

// A LAN peer can make the wired back-end report any source address.
TEST_F(events_test, group_and_zero_addresses_never_become_stations) {
    ASSERT_EQ(0, bring_up(WPA2_PSK));
    // The first three have the group bit set, the lowest bit of the first octet (0xff, 0x01 and
    // 0x33 are odd). The all-zero address has it clear, so a test of that bit alone would let it
    // through.
    const uint8_t bad[][6] = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                              {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},
                              {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
                              {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    for (const auto &a : bad) {
        SCOPED_TRACE(mac(a));
        clear_calls();
        driver_event_data d{};
        d.new_sta.addr = a;
        inject(driver_event::EVENT_NEW_STA, d);
        // The element is acceptable, so the address is the only ground for refusal. Both ways of
        // creating a station are tried with each address.
        assoc_event(a, with_rsn("core", rsn_elem(4, 4, 2)));
        EXPECT_EQ(nullptr, station_find(bss(), a));
        EXPECT_EQ(0, station_count(bss()));
        EXPECT_EQ(0u, count("send_eapol")) << "no handshake towards a group address";
    }
}

// The callback installed below captures nothing, so it needs a store it can reach without a
// context. The store outlives a single test and has to be cleared before use.
std::vector<bytes> &vendor_frames() {
    static std::vector<bytes> v;
    return v;
}

TEST_F(events_test, rx_action_builds_the_management_frame) {
    ASSERT_EQ(0, bring_up("ssid=a\nieee80211w=1\n"));
    vendor_frames().clear();
    bss()->vendor_action_cb = [](ap_bss *, std::span<const uint8_t> f) {
        vendor_frames().emplace_back(f.begin(), f.end());
        return 0;
    };
    // The body leaves out the category, which the event carries in a field of its own. The rebuilt
    // frame must put it back in front: 24 bytes of header, 1 of category and these 4 make 29.
    const uint8_t body[] = {0x00, 0x50, 0xf2, 0x09};
    driver_event_data d{};
    d.rx_action.da = bss()->own_addr;
    d.rx_action.sa = STA_A;
    d.rx_action.bssid = bss()->own_addr;
    d.rx_action.category = 127;
    d.rx_action.data = body;
    d.rx_action.len = sizeof(body);
    inject(driver_event::EVENT_RX_ACTION, d);
    // The callback is removed before the SA Query part, so it cannot take part in what follows.
    bss()->vendor_action_cb = nullptr;
    ASSERT_EQ(1u, vendor_frames().size());
    // Frame control 0xd0 is an Action frame. Comparing whole frames also covers the order of the
    // three addresses.
    bytes want = mgmt_hdr(0xd0, bss()->own_addr, STA_A, bss()->own_addr);
    want.push_back(127);
    want.insert(want.end(), body, body + sizeof(body));
    EXPECT_EQ(want, vendor_frames()[0]);

    // SA Query from an associated MFP station: only a protected frame is
    // answered, so the answer shows the frame was marked protected.
    assoc_event(STA_A, ssid_ies("a"));
    sta_entry *sta = station_find(bss(), STA_A);
    ASSERT_NE(nullptr, sta);
    // The association was made without any protection, so the flag is set by hand to make the
    // station count as one that uses management frame protection.
    sta->flags |= STA_MFP;
    clear_calls();
    const uint8_t query[] = {0x00, 0x12, 0x34}; // request, transaction id
    // Category 8 is SA Query. The addresses in the event data are still those set for the vendor
    // frame.
    d.rx_action.category = 8;
    d.rx_action.data = query;
    d.rx_action.len = sizeof(query);
    inject(driver_event::EVENT_RX_ACTION, d);
    auto resp = sent_mlme(0xd0);
    ASSERT_EQ(1u, resp.size());
    EXPECT_EQ(mac(STA_A), mac(resp[0].data() + 4));
    // The body starts at offset 24. The answer repeats category 8, has action 1 (response) where
    // the request had 0, and must return the same transaction id 12 34.
    EXPECT_EQ((bytes{8, 1, 0x12, 0x34}), bytes(resp[0].begin() + 24, resp[0].end()));

    // Without source address there is nothing to build.
    clear_calls();
    d.rx_action.sa = nullptr;
    inject(driver_event::EVENT_RX_ACTION, d);
    EXPECT_EQ(0u, count("send_mlme"));
}

TEST_F(events_test, low_ack_disassociates_only_when_configured) {
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        TearDown();
        SetUp();
        ASSERT_EQ(0, bring_up("ssid=a\ndisassoc_low_ack=" + std::to_string(on) + "\n"));
        assoc_event(STA_A, ssid_ies("a"));
        sta_entry *sta = station_find(bss(), STA_A);
        ASSERT_NE(nullptr, sta);
        clear_calls();
        driver_event_data d{};
        // This event holds the address by value, so it is copied in, unlike the events that carry
        // a pointer.
        memcpy(d.low_ack.addr, STA_A, 6);
        inject(driver_event::EVENT_STATION_LOW_ACK, d);
        auto dis = calls("sta_disassoc");
        if (on) {
            ASSERT_EQ(1u, dis.size());
            EXPECT_EQ(mac(STA_A), mac(dis[0]->addr.data()));
            // Reason 34 is the standard code for a station dropped because too many frames went
            // unacknowledged.
            EXPECT_EQ(34, dis[0]->args[0]);
            sta = station_find(bss(), STA_A);
            // Either outcome is accepted: the entry may be gone, or still present without
            // STA_ASSOC.
            EXPECT_TRUE(!sta || !(sta->flags & STA_ASSOC));
        } else {
            EXPECT_TRUE(fake_driver_state().calls.empty());
            EXPECT_TRUE(station_find(bss(), STA_A)->flags & STA_ASSOC);
        }
    }
}

// The 4-Way Handshake against the scripted station: frames the access point
// sends with send_eapol are answered through EVENT_EAPOL_RX on ctx.
class handshake : public ap_core_test {
protected:
    // Builds a station that holds PSK_A and asks for CCMP with PSK. The access point address must
    // be that of the BSS it will join, because the pairwise keys are derived from both addresses;
    // with another one the MIC would not verify. Tests put s.ie into the association request so
    // that it equals the element the station sends in message 2/4.
    station make(const uint8_t *addr, ap_bss *b) {
        station s = make_station(bytes(addr, addr + 6), PSK_A, rsn_ie(4, 4, 2));
        s.aa = bytes(b->own_addr, b->own_addr + 6);
        return s;
    }
    // Answers the recorded EAPOL frames that were not answered yet. An injected answer can make
    // the access point send another frame, which the next round picks up, so a full handshake
    // takes two rounds: 1/4, then 3/4. The loop ends when no frame is left or after max_rounds.
    // The source is fixed to STA_A, whatever address s was made with.
    void run(station &s, ap_bss *ctx, int max_rounds = 6) {
        for (int r = 0; r < max_rounds && next_ < calls("send_eapol").size(); r++) {
            // The frame is copied before the answer is injected, since that can add to the list of
            // recorded calls.
            bytes f = calls("send_eapol")[next_++]->data;
            bytes answer = s.answer(f);
            driver_event_data d{};
            d.eapol_rx.src = STA_A;
            d.eapol_rx.data = answer.data();
            d.eapol_rx.data_len = answer.size();
            inject(driver_event::EVENT_EAPOL_RX, d, ctx);
        }
    }
    // Index into the send_eapol calls recorded since the last clear_calls(). Whoever clears the
    // calls after a run must set it back to 0, or run() skips the new frames.
    size_t next_ = 0;
};

TEST_F(handshake, authorizing_the_port_reports_the_station_once) {
    ASSERT_EQ(0, bring_up(WPA2_PSK));
    station s = make(STA_A, bss());
    // Bringing up the radio records calls of its own, so the record is emptied before the counts
    // below start.
    clear_calls();
    assoc_event(STA_A, with_rsn("core", s.ie));
    run(s, bss());
    EXPECT_EQ("", s.error);
    EXPECT_EQ(2u, count("send_eapol")); // 1/4 and 3/4
    EXPECT_EQ(1u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
    sta_entry *sta = station_find(bss(), STA_A);
    ASSERT_NE(nullptr, sta);
    EXPECT_TRUE(sta->flags & STA_AUTHORIZED);
    // The port starts unauthorized; the handshake authorizes it once.
    std::vector<const fake_call *> authorize;
    for (auto *c : calls("sta_set_flags"))
        if (c->args[1] & 1)
            authorize.push_back(c);
    ASSERT_EQ(1u, authorize.size());
    // The authorizing call must also be the last change of flags, so nothing takes the
    // authorization back afterwards.
    EXPECT_EQ(authorize[0], calls("sta_set_flags").back());
    EXPECT_EQ(mac(STA_A), mac(authorize[0]->addr.data()));
    EXPECT_EQ(-1, authorize[0]->args[2]); // keep everything else
    // The pairwise key the station derived went to the driver on the BSS's interface.
    bool tk = false;
    // A match needs the right interface, station, cipher and key. The key is compared with the one
    // the station derived by itself, so both sides must have reached the same result.
    for (auto *k : calls("set_key"))
        tk |= k->text == "wlan0" && k->addr == s.addr && k->args[0] == int(wpa_alg::ccmp) && k->data == s.tk();
    EXPECT_TRUE(tk);
}

TEST_F(handshake, eapol_goes_to_the_bss_that_holds_the_station) {
    ASSERT_EQ(0, bring_up(std::string(WPA2_PSK) + "bss=wlan0_1\n" + WPA2_PSK));
    // The station is made for the address of the second BSS. Had the handshake been run by the
    // first one, the derived keys would not match.
    station s = make(STA_A, bss(1));
    clear_calls();
    assoc_event(STA_A, with_rsn("core", s.ie), bss(1));
    // The driver reports every frame on the first BSS's context.
    run(s, bss(0));
    EXPECT_EQ("", s.error);
    EXPECT_EQ(2u, count("send_eapol"));
    EXPECT_EQ(1u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
    EXPECT_EQ(nullptr, station_find(bss(0), STA_A));
}

TEST_F(handshake, group_keys_of_a_vlan_go_to_its_interface) {
    // The file maps VLAN 1 to an interface and says nothing of VLAN 7, which gives the two cases
    // below.
    std::string vlans = write_file("vlans", "1 wlan0.1\n");
    ASSERT_EQ(0, bring_up(std::string(WPA2_PSK) + "vlan_file=" + vlans + "\n"));
    station s = make(STA_A, bss());
    assoc_event(STA_A, with_rsn("core", s.ie));
    run(s, bss());
    sta_entry *sta = station_find(bss(), STA_A);
    ASSERT_NE(nullptr, sta);
    // The state machine of the station is needed to move it to another VLAN group, so the
    // handshake has to be completed first.
    ASSERT_NE(nullptr, sta->wpa);
    const struct {
        int vlan;
        const char *ifname; // null: no key reaches the driver
    } cases[] = {{1, "wlan0.1"}, {7, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vlan);
        clear_calls();
        // The call succeeds for VLAN 7 as well. The missing interface shows only in that no key is
        // given to the driver.
        ASSERT_EQ(0, group_set_vlan(sta->wpa, c.vlan));
        auto keys = calls("set_key");
        if (!c.ifname) {
            EXPECT_TRUE(keys.empty());
            continue;
        }
        ASSERT_FALSE(keys.empty());
        for (auto *k : keys) {
            EXPECT_EQ(c.ifname, k->text);
            // Group keys are installed for the broadcast address. The calls were cleared after the
            // handshake, so no pairwise key is among them.
            EXPECT_EQ(mac(BCAST), mac(k->addr.data()));
        }
    }
}

} // namespace

namespace {

TEST_F(handshake, reassociation_restarts_the_handshake_unless_it_used_ft) {
    // These are the 802.11 algorithm numbers: 0 is open system, 2 is fast BSS transition.
    for (uint16_t alg : {uint16_t(0), uint16_t(2)}) {
        SCOPED_TRACE(alg);
        TearDown();
        SetUp();
        next_ = 0;
        ASSERT_EQ(0, bring_up(WPA2_PSK));
        station s = make(STA_A, bss());
        clear_calls();
        assoc_event(STA_A, with_rsn("core", s.ie));
        run(s, bss());
        ASSERT_EQ(1u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
        sta_entry *sta = station_find(bss(), STA_A);
        ASSERT_NE(nullptr, sta);
        // Set by hand, since the association event involves no authentication frames that could
        // choose the algorithm.
        sta->auth_alg = alg;
        clear_calls();
        next_ = 0;
        assoc_event(STA_A, with_rsn("core", s.ie));
        if (alg == 2) {
            EXPECT_EQ(0u, count("send_eapol"));
        } else {
            ASSERT_EQ(1u, count("send_eapol"));
            key_frame k = view(calls("send_eapol")[0]->data);
            // Message 1/4 carries no MIC, because the station has no key yet when it arrives. A
            // set bit would mean a later message or a continued handshake.
            EXPECT_FALSE(k.info & KEY_INFO_MIC) << "a new 1/4";
        }
    }
}

} // namespace

namespace {

TEST_F(handshake, a_reload_with_a_new_psk_uses_it) {
    ASSERT_EQ(0, bring_up(WPA2_PSK));
    ASSERT_NE(nullptr, bss()->wpa_auth);
    authenticator *running = bss()->wpa_auth;
    std::string psk_b;
    // 32 times two hex digits gives the 64 digits of a 32-byte key.
    for (int i = 0; i < 32; i++)
        psk_b += "5b"; // PSK_B
    write_conf("ssid=core\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_psk=" + psk_b + "\n");
    ASSERT_EQ(0, iface->reload_config(iface));
    EXPECT_EQ(running, bss()->wpa_auth) << "the authenticator is reconfigured, not replaced";
    // The old key is tried first and must now fail: its 2/4 has a MIC that the new key does not
    // confirm, so 3/4 and the connected event never follow.
    for (const bytes *pmk : {&PSK_A, &PSK_B}) {
        SCOPED_TRACE(pmk == &PSK_A ? "old PSK" : "new PSK");
        station s = make(STA_A, bss());
        // make() fills in PSK_A, so the key under test has to replace it before the first frame is
        // answered.
        s.pmk = *pmk;
        events().clear();
        clear_calls();
        next_ = 0;
        assoc_event(STA_A, with_rsn("core", s.ie));
        // Two rounds are enough for a complete handshake, so a success cannot be cut short, and
        // the run with the wrong key stays bounded.
        run(s, bss(), 2);
        EXPECT_EQ(pmk == &PSK_B ? 1u : 0u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
        driver_event_data d{};
        d.disassoc_info.addr = STA_A;
        // Drops the station so that the second pass starts with a new association instead of a
        // reassociation.
        inject(driver_event::EVENT_DISASSOC, d);
    }
}

TEST_F(handshake, a_reload_from_open_to_wpa2_serves_the_handshake) {
    ASSERT_EQ(0, bring_up("ssid=core\n"));
    // An open BSS has no authenticator, so the reload has to create one and not just reconfigure
    // it.
    ASSERT_EQ(nullptr, bss()->wpa_auth);
    write_conf(WPA2_PSK);
    clear_calls();
    ASSERT_EQ(0, iface->reload_config(iface));
    ASSERT_NE(nullptr, bss()->wpa_auth);
    // The RSN element reaches the driver and the beacon.
    const fake_call *ge = fake_driver_state().last("set_generic_elem");
    ASSERT_NE(nullptr, ge);
    ASSERT_FALSE(ge->data.empty());
    // 48 is the element id of RSN.
    EXPECT_EQ(48, ge->data[0]);
    const fake_call *b = fake_driver_state().last("set_beacon");
    ASSERT_NE(nullptr, b);
    // Looks for the complete element as one unbroken run of bytes in the beacon, so the driver and
    // the beacon must carry the same element.
    EXPECT_NE(b->data.end(), std::search(b->data.begin(), b->data.end(), ge->data.begin(), ge->data.end()));

    station s = make(STA_A, bss());
    clear_calls();
    assoc_event(STA_A, with_rsn("core", s.ie));
    run(s, bss());
    EXPECT_EQ("", s.error);
    EXPECT_EQ(1u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
}

} // namespace

namespace {

// Stations mid-handshake and idle, the neighbour table and the key timers
// all hold timers on the radio; none may outlive the teardown, and a reload
// to an open BSS leaves nothing of the old authenticator running.
TEST_F(handshake, no_timer_of_a_torn_down_radio_or_authenticator_fires) {
    for (bool teardown : {true, false}) {
        SCOPED_TRACE(teardown ? "teardown" : "reload to open");
        TearDown();
        SetUp();
        // The simulated clock must be in place before bring_up(), because the timers armed there
        // take their due time from it.
        os_set_clock(vclock::clock);
        ASSERT_EQ(0, bring_up(std::string(WPA2_PSK) + "ap_table_max_size=4\nwpa_group_rekey=60\nbss=wlan0_1\nssid=b\n"));
        station s = make(STA_A, bss());
        assoc_event(STA_A, with_rsn("core", s.ie)); // 1/4 sent, retransmission armed
        assoc_event(STA_B, ssid_ies("b"), bss(1));
        ASSERT_EQ(1u, count("send_eapol"));
        if (teardown) {
            interface_deinit_free(iface);
            // The interface is already freed at this point. Both references held by the fixture
            // are cleared so that the next TearDown() does not work on it again.
            iface = nullptr;
            slot_[0] = nullptr;
        } else {
            // The second BSS stays as it was, while the first loses its WPA settings and with them
            // the need for an authenticator.
            write_conf("ssid=core\nbss=wlan0_1\nssid=b\n");
            ASSERT_EQ(0, iface->reload_config(iface));
        }
        clear_calls();
        loop_driver loop;
        // An hour is far beyond the 60 s rekey period and the retransmission of 1/4, so a timer
        // that is still armed is overdue and fires within the 5 ms of loop time.
        vclock::now_ms += 3600 * 1000;
        loop.run_until(vclock::now_ms + 5);
        if (teardown)
            EXPECT_TRUE(fake_driver_state().calls.empty());
        else
            EXPECT_EQ(0u, count("send_eapol"));
        os_set_clock(nullptr);
    }
}

} // namespace

namespace {

// Counts the keys installed for the broadcast address or with no address. Removals (algorithm
// none) and pairwise keys, which name a station, are left out.
size_t group_key_installs() {
    size_t n = 0;
    for (auto &c : fake_driver_state().calls)
        n += c.op == "set_key" && c.args[0] != int(wpa_alg::none) &&
             (c.addr.empty() || c.addr == bytes(6, 0xff));
    return n;
}

// A reload that lands while the HT40 neighbour scan is pending must not
// race the deferred setup: once the scan completes, the BSS has one
// authenticator, and one group rekey per period reaches the driver.
TEST_F(handshake, a_reload_during_the_ht40_scan_leaves_one_authenticator) {
    os_set_clock(vclock::clock);
    const std::string text = std::string(WPA2_PSK) + "ieee80211n=1\nht_capab=[HT40+]\nwpa_group_rekey=60\n";
    // Creating and setting up are separate here, because the 20/40 MHz capability has to be in the
    // driver's mode before the setup reads it.
    ASSERT_TRUE(create(text));
    fake_driver_state().modes[0].ht_capab = 0x0002; // 20/40 MHz
    // The 0 means that setup has begun. It is not finished, as the checks below show: a scan
    // callback is pending and there is no authenticator.
    ASSERT_EQ(0, setup_interface(iface));
    ASSERT_NE(nullptr, iface->scan_cb) << "setup waits for the scan";
    ASSERT_EQ(nullptr, bss()->wpa_auth);
    // The appended ssid line comes after the one in the base text and overrides it. The name
    // "second" later proves that the reloaded configuration was the one set up.
    write_conf(text + "ssid=second\n");
    ASSERT_EQ(0, iface->reload_config(iface));
    EXPECT_EQ(nullptr, bss()->wpa_auth) << "the reload set up a BSS before its scan";
    EXPECT_EQ(2u, count("scan")) << "the setup starts again with a scan of its own";
    EXPECT_EQ(0, setup_complete_calls());

    // Results without data are enough to complete the scan and let the setup continue.
    inject(driver_event::EVENT_SCAN_RESULTS, driver_event_data{});
    EXPECT_EQ(1, setup_complete_calls());
    ASSERT_NE(nullptr, bss()->wpa_auth);
    EXPECT_STREQ("second", bss()->conf->ssid);
    const size_t at_setup = group_key_installs();
    EXPECT_EQ(1u, at_setup);
    clear_calls();
    loop_driver loop;
    // 61 s covers one rekey period of 60 s but not a second. A left-over authenticator with its
    // own timer would show as a second install.
    loop.run_until(vclock::now_ms + 61 * 1000);
    EXPECT_EQ(1u, group_key_installs()) << "one rekey per period";
    os_set_clock(nullptr);
}

} // namespace

namespace {

// A station that heard no answer in time repeats its Association Request
// with a new sequence number; the access point answers each. However the
// requests and the TX statuses of the answers interleave, the station gets
// one association and one 4-Way Handshake, and ends authorized.
class assoc_retry : public handshake {
protected:
    // Reports the fate of one Association Response. The frame must be the one that was sent, since
    // it identifies the station and the answer concerned.
    void tx_status(const bytes &frame, bool ack) {
        driver_event_data d{};
        d.tx_status.type = 0;
        d.tx_status.stype = STYPE_ASSOC_RESP;
        d.tx_status.data = frame.data();
        d.tx_status.data_len = frame.size();
        d.tx_status.ack = ack ? 1 : 0;
        inject(driver_event::EVENT_TX_STATUS, d);
    }
    // Builds the request with a sequence number that starts at 1; a higher one marks it as a
    // repeat. The repeats are otherwise identical, so only the header tells them apart.
    bytes request(const station &s, uint16_t seq) {
        const uint8_t *ap = bss()->own_addr;
        bytes req = mgmt_hdr(0x00, ap, STA_A, ap, seq > 1 ? 0x08 : 0); // retry bit on repeats
        // The low 4 bits of the sequence control field are the fragment number, so the sequence
        // number is shifted up by 4. Sequence 2 gives the bytes 20 00.
        req[22] = uint8_t(seq << 4);
        req[23] = uint8_t(seq >> 4);
        req.insert(req.end(), {0x31, 0x04, 0x0a, 0x00}); // ESS, privacy, short preamble, slot; listen 10
        bytes ies = with_rsn("core", s.ie);
        req.insert(req.end(), ies.begin(), ies.end());
        return req;
    }
};

TEST_F(assoc_retry, repeated_requests_give_one_association_and_one_handshake) {
    // 'r': a request arrives; 'a'/'n': the next unreported answer is (not) acknowledged.
    const struct {
        const char *order;
        size_t answers;
    } cases[] = {
        {"rraa", 2},  // the repeat arrives while the first answer awaits its status
        {"rara", 2},  // the repeat arrives after the association is made
        {"rrna", 2},  // the first answer is lost, the second carries the association
        {"rrraaa", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        TearDown();
        SetUp();
        ASSERT_EQ(0, bring_up(WPA2_PSK));
        station s = make(STA_A, bss());
        const uint8_t *ap = bss()->own_addr;
        bytes auth = mgmt_hdr(0xb0, ap, STA_A, ap);
        auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
        rx_mgmt(auth);
        // The authentication is over, so the driver calls counted from here belong to the
        // association requests and their answers.
        clear_calls();
        next_ = 0;
        uint16_t seq = 1;
        // Index of the next answer whose status is still to be reported. In "rrna" the first
        // status goes to answer 0 as lost and the second to answer 1 as acknowledged.
        size_t reported = 0;
        for (const char *p = c.order; *p; p++) {
            if (*p == 'r') {
                rx_mgmt(request(s, seq++));
                continue;
            }
            auto resp = sent_mlme(0x10);
            // Stops the case if the order string asks for a status before there is an answer to
            // report.
            ASSERT_LT(reported, resp.size());
            tx_status(resp[reported++], *p == 'a');
            // Running the handshake straight after every status matters for "rara": the first 'a'
            // completes 1/4 and 3/4, so the repeat meets an authorized station. Its own status
            // must then add no third EAPOL frame.
            run(s, bss()); // the station answers whatever EAPOL-Key frames came
        }
        auto resp = sent_mlme(0x10);
        ASSERT_EQ(c.answers, resp.size());
        for (const bytes &r : resp)
            EXPECT_EQ(0, r[26] | r[27] << 8) << "every answer accepts";
        EXPECT_EQ("", s.error);
        EXPECT_EQ(1u, count("sta_add")) << "one association";
        // One removal is expected as part of the association itself. A second would mean that a
        // repeat had thrown the finished association away.
        EXPECT_EQ(1u, count("sta_remove")) << "the station is not removed again";
        EXPECT_EQ(2u, count("send_eapol")) << "one handshake: 1/4 and 3/4";
        EXPECT_EQ(1u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
        sta_entry *sta = station_find(bss(), STA_A);
        ASSERT_NE(nullptr, sta);
        EXPECT_TRUE(sta->flags & STA_AUTHORIZED);
    }
}

// A request with other parameters, or one after a new authentication, is
// a new association and gets a new handshake.
TEST_F(assoc_retry, a_changed_request_or_a_new_authentication_associates_again) {
    for (bool reauth : {false, true}) {
        SCOPED_TRACE(reauth ? "new authentication" : "other listen interval");
        TearDown();
        SetUp();
        ASSERT_EQ(0, bring_up(WPA2_PSK));
        station s = make(STA_A, bss());
        const uint8_t *ap = bss()->own_addr;
        bytes auth = mgmt_hdr(0xb0, ap, STA_A, ap);
        auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
        rx_mgmt(auth);
        clear_calls();
        next_ = 0;
        rx_mgmt(request(s, 1));
        tx_status(sent_mlme(0x10)[0], true);
        run(s, bss());
        ASSERT_EQ(1u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
        // The second request carries the retry bit in both cases, so that bit alone must not make
        // it pass for a repeat of the first.
        bytes again = request(s, 2);
        if (reauth)
            rx_mgmt(auth);
        else
            again[26] = 0x05; // listen interval 5
        rx_mgmt(again);
        auto resp = sent_mlme(0x10);
        ASSERT_EQ(2u, resp.size());
        tx_status(resp[1], true);
        // The counts run on from before the first association: two stations added, and the two
        // frames of the first handshake plus one new 1/4 make three.
        EXPECT_EQ(2u, count("sta_add"));
        EXPECT_EQ(3u, count("send_eapol")) << "a new 1/4";
    }
}

} // namespace

namespace {

// WPS element: OUI 00:50:f2 type 4, one Version attribute.
const bytes WPS_ELEM = {0xdd, 0x09, 0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0x00, 0x01, 0x10};

// The RSN element drives the handshake whether a WPS element comes before
// or after it, on the driver-event path and on the frame path alike.
TEST_F(assoc_retry, a_wps_element_never_replaces_the_rsn_element) {
    for (bool wps_first : {true, false}) {
        for (bool frames : {false, true}) {
            SCOPED_TRACE(std::string(wps_first ? "WPS first" : "RSN first") + (frames ? ", frames" : ", event"));
            TearDown();
            SetUp();
            ASSERT_EQ(0, bring_up(WPA2_PSK));
            station s = make(STA_A, bss());
            bytes ies = ssid_ies("core");
            // Both elements are present in either order, so a parser that keeps the last or the
            // first match would fail in one of the two runs.
            const bytes &first = wps_first ? WPS_ELEM : s.ie, &second = wps_first ? s.ie : WPS_ELEM;
            ies.insert(ies.end(), first.begin(), first.end());
            ies.insert(ies.end(), second.begin(), second.end());
            clear_calls();
            next_ = 0;
            if (frames) {
                const uint8_t *ap = bss()->own_addr;
                bytes auth = mgmt_hdr(0xb0, ap, STA_A, ap);
                auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
                rx_mgmt(auth);
                bytes req = mgmt_hdr(0x00, ap, STA_A, ap);
                // The request is put together here rather than by request(), which places the RSN
                // element itself and has no room for another order.
                req.insert(req.end(), {0x31, 0x04, 0x0a, 0x00});
                req.insert(req.end(), ies.begin(), ies.end());
                rx_mgmt(req);
                auto resp = sent_mlme(0x10);
                ASSERT_EQ(1u, resp.size());
                EXPECT_EQ(0, resp[0][26] | resp[0][27] << 8);
                // On the frame path the association is complete once the answer is acknowledged.
                // The event path needs no status, as the driver reports a finished association.
                tx_status(resp[0], true);
            } else {
                assoc_event(STA_A, ies);
            }
            // A WPS element shares the element id and OUI with the older WPA element and differs
            // in the type byte. Taken for the security element it would be rejected, which would
            // show here as a disassociation.
            EXPECT_EQ(0u, count("sta_disassoc"));
            run(s, bss());
            EXPECT_EQ("", s.error);
            EXPECT_EQ(1u, event_count("AP-STA-CONNECTED " + mac(STA_A)));
        }
    }
}

} // namespace
