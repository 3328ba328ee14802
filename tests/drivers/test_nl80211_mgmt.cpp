// The access point's management frames without a monitor interface: the
// registration and transmit requests, and the notifications of a real
// kernel (recorded) turned into the events the access point expects.
#include <cstring>

#include "drivers/nl80211_frame_events.inc"
#include "drivers/nl80211_priv.h"
#include "drivers/nl80211_test_util.h"
#include "support/recorded.h"

using namespace nl80211;
using namespace nl80211_test;

namespace {

// Kernel family ids are handed out at run time, so this one merely fills the header of messages
// that stay inside the process.
constexpr int FAM = 28;

TEST(nl80211_mgmt_requests, registrations_cover_what_a_station_sends_to_join) {
    // Subtypes (IEEE 802.11 frame control) no station can join without:
    // Association Request 0, Reassociation Request 2, Disassociation 10,
    // Authentication 11, Deauthentication 12; Probe Request 4 and Action 13
    // where the driver hands them out.
    struct row {
        unsigned subtype;
        bool required;
    } rows[] = {{0, true}, {2, true}, {10, true}, {11, true}, {12, true}, {4, false}, {13, false}};
    // Seven entries in the table, seven different subtypes in the rows and a match demanded for
    // each row: together these also rule out an extra or doubled registration.
    ASSERT_EQ(ap_mgmt_registrations.size(), std::size(rows));
    for (const row &r : rows) {
        SCOPED_TRACE(r.subtype);
        const mgmt_registration *found = nullptr;
        // The table holds the first frame control octet, with the subtype in its upper four bits
        // and type 0 (management) below: Authentication is 11 << 4 = 0xb0.
        for (const auto &m : ap_mgmt_registrations)
            if (m.type == (r.subtype << 4))
                found = &m;
        // A fatal check, since found is dereferenced right after it.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->required, r.required);
        // Every type, with an empty match: the kernel wants the attribute.
        auto d = decode(build_register_frame(FAM, 3, found->type, {}));
        EXPECT_EQ(d.cmd, NL80211_CMD_REGISTER_FRAME);
        EXPECT_EQ(d.u32(NL80211_ATTR_IFINDEX), 3u);
        EXPECT_EQ(d.u16(NL80211_ATTR_FRAME_TYPE), r.subtype << 4);
        // An absent attribute and an empty one are different answers here, so presence is settled
        // first and the length only then.
        ASSERT_TRUE(d.has(NL80211_ATTR_FRAME_MATCH));
        EXPECT_TRUE(d.at(NL80211_ATTR_FRAME_MATCH).empty());
    }
}

TEST(nl80211_mgmt_requests, frame_command_flags_and_client_probes) {
    // 0xc0 is subtype 12, Deauthentication; the 26 octets are a 24-octet header and a two-octet
    // reason code, all zero.
    const uint8_t frame[26] = {0xc0};
    frame_request on{4, 0, 0, false, frame};
    on.offchannel_ok = false;
    // Netlink flags carry no payload and count as set by being there, so a request that leaves an
    // option off has to omit the attribute. That is why these checks ask for presence and not for
    // a value.
    auto d = decode(build_frame(FAM, on));
    EXPECT_FALSE(d.has(NL80211_ATTR_WIPHY_FREQ)) << "the operating channel goes without a frequency";
    EXPECT_FALSE(d.has(NL80211_ATTR_OFFCHANNEL_TX_OK));
    EXPECT_FALSE(d.has(NL80211_ATTR_DONT_WAIT_FOR_ACK));
    // A copy with a single field changed, so the attribute that appears can only come from no_ack.
    frame_request probe_resp = on;
    probe_resp.no_ack = true;
    EXPECT_TRUE(decode(build_frame(FAM, probe_resp)).has(NL80211_ATTR_DONT_WAIT_FOR_ACK));

    auto u = decode(build_unexpected_frame(FAM, 4));
    EXPECT_EQ(u.cmd, NL80211_CMD_UNEXPECTED_FRAME);
    EXPECT_EQ(u.u32(NL80211_ATTR_IFINDEX), 4u);
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 7};
    auto p = decode(build_probe_client(FAM, 4, sta));
    EXPECT_EQ(p.cmd, NL80211_CMD_PROBE_CLIENT);
    EXPECT_EQ(p.at(NL80211_ATTR_MAC), blob(sta, sta + 6));
}

TEST(nl80211_mgmt_param, use_monitor_zero_turns_the_monitor_off) {
    struct row {
        const char *param;
        bool off;
    } rows[] = {
        {nullptr, false},
        {"", false},
        {"use_monitor=0", true},
        {"use_monitor=1", false},
        {"debug=1 use_monitor=0", true},
        {"use_monitor=0,debug=1", true},
        {"use_monitor=0 use_monitor=1", false}, // the last one counts
        {"use_monitor=00", false},
        {"xuse_monitor=0", false},
    };
    // The rows fix the parsing rules: space and comma both separate, the name has to start a word,
    // the value has to be exactly 0, and a later setting overrides an earlier one. A null string
    // counts as no parameter.
    for (const row &r : rows)
        EXPECT_EQ(driver_param_disables_monitor(r.param), r.off) << (r.param ? r.param : "(null)");
}

TEST(nl80211_mgmt_cookies, each_status_matches_once_and_the_oldest_give_way) {
    frame_cookies c;
    c.add(0);
    EXPECT_FALSE(c.take(0)) << "0 is no cookie";
    // One more than the store holds: after 1 to 33, cookie 1 is gone and 2 is still there, so 32
    // are kept.
    for (uint64_t i = 1; i <= 33; i++)
        c.add(i);
    EXPECT_FALSE(c.take(1)) << "the oldest was forgotten to make room";
    EXPECT_TRUE(c.take(2));
    EXPECT_FALSE(c.take(2)) << "a status matches once";
    EXPECT_TRUE(c.take(33));
}

// --- notifications recorded from the kernel ---------------------------------

struct seen {
    // One delivered event, held as copies. The message buffer in feed() is gone when feed()
    // returns, so pointers kept from the event data could dangle by the time a test compares them.
    driver_event code;
    blob frame;
    int signal = 0;
    unsigned type = 0, stype = 0;
    // -1 means the event did not set it, which keeps a missing value apart from a reported 0; wds
    // below does the same.
    int ack = -1;
    blob addr, bssid;
    int wds = -1;
};
// Global because the handler is a plain function and record() ignores its context argument. SetUp
// empties it, and tests clear it between stages so that indexes start at 0 again.
std::vector<seen> events;

// Stands in for the access point's event handler. It reads only the part of the data that belongs
// to the event code; a code without a case is still stored, without touching d, so an unexpected
// event shows up in the size checks.
void record(void *, driver_event code, const driver_event_data *d) {
    seen e{};
    e.code = code;
    switch (code) {
    case driver_event::EVENT_RX_MGMT:
        e.frame.assign(d->rx_mgmt.frame, d->rx_mgmt.frame + d->rx_mgmt.frame_len);
        e.signal = d->rx_mgmt.ssi_signal;
        break;
    case driver_event::EVENT_TX_STATUS:
        e.type = d->tx_status.type;
        e.stype = d->tx_status.stype;
        e.ack = d->tx_status.ack;
        e.frame.assign(d->tx_status.data, d->tx_status.data + d->tx_status.data_len);
        e.addr.assign(d->tx_status.dst, d->tx_status.dst + 6);
        break;
    case driver_event::EVENT_RX_FROM_UNKNOWN:
        e.addr.assign(d->rx_from_unknown.addr, d->rx_from_unknown.addr + 6);
        e.bssid.assign(d->rx_from_unknown.bssid, d->rx_from_unknown.bssid + 6);
        e.wds = d->rx_from_unknown.wds;
        break;
    case driver_event::EVENT_DRIVER_CLIENT_POLL_OK:
        e.addr.assign(d->client_poll.addr, d->client_poll.addr + 6);
        break;
    case driver_event::EVENT_ASSOC:
        e.addr.assign(d->assoc_info.addr, d->assoc_info.addr + 6);
        break;
    default:
        break;
    }
    events.push_back(e);
}

const uint8_t ap_addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};

class nl80211_mgmt_recorded : public ::testing::Test {
protected:
    void SetUp() override {
        // Netlink integers travel in host byte order, so messages recorded on a little-endian
        // machine do not parse on a big-endian one.
        SKIP_RECORDED_ON_BIG_ENDIAN();
        events.clear();
        // Kept for TearDown, so that later tests in the same program do not end up in record().
        saved_ = driver_event_handler;
        driver_event_handler = record;
        g.cb.reset(nl_cb_alloc(NL_CB_DEFAULT));
        ASSERT_TRUE(g.cb);
        drv.global = &g;
        drv.ifindex = recorded::ap_ifindex;
        // The BSS needs its pointer back to the driver and its own index and address; the station
        // reports are later checked against that address.
        drv.first_bss.drv = &drv;
        drv.first_bss.ifindex = recorded::ap_ifindex;
        std::memcpy(drv.first_bss.addr, ap_addr, 6);
        drv.nlmode = NL80211_IFTYPE_AP;
        drv.no_monitor_iface_capab = true;
        // A handle of its own marks the frame-registration path; this
        // kernel has no nl80211, but generic netlink opens.
        auto h = handle_create(g.cb.get(), "mgmt", false);
        ASSERT_TRUE(h);
        // The driver owns the handle from here on. Tests switch to the other path by replacing it
        // with an empty one.
        drv.mgmt = std::move(*h);
    }
    void TearDown() override { driver_event_handler = saved_; }
    // Sends one recorded message through the same dispatcher as live ones. The decoded bytes stay
    // in a local until dispatch is over, so a message that refers to them remains valid. A failed
    // assertion here leaves feed() only; the calling test goes on.
    void feed(const char *hexmsg) {
        blob whole = hex(hexmsg);
        auto m = genl_message_from(whole);
        ASSERT_TRUE(m);
        event_dispatch(&drv, *m);
    }
    // Declared before drv, so it is destroyed after the driver that points to it.
    nl80211_global g;
    nl80211_drv drv;
    driver_event_fn saved_ = nullptr;
};

// The frame as the kernel's FRAME attribute carries it.
blob frame_of(const char *hexmsg) {
    // Gives the expected octets straight from the attribute, independent of the dispatcher. The
    // result is a copy and outlives the message; without a FRAME attribute it is empty.
    blob whole = hex(hexmsg);
    auto m = genl_message_from(whole);
    blob f;
    for_each_attr(m->attrs, [&](const nl_attr &a) {
        if (a.type == NL80211_ATTR_FRAME)
            f.assign(a.data.begin(), a.data.end());
    });
    return f;
}

TEST_F(nl80211_mgmt_recorded, received_frames_reach_the_access_point_whole) {
    feed(recorded::probe_req);
    feed(recorded::auth);
    feed(recorded::assoc_req);
    ASSERT_EQ(events.size(), 3u);
    const char *msgs[] = {recorded::probe_req, recorded::auth, recorded::assoc_req};
    const unsigned subtypes[] = {4, 11, 0};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(events[i].code, driver_event::EVENT_RX_MGMT);
        EXPECT_EQ(events[i].frame, frame_of(msgs[i]));
        // Guards the reads below, which reach up to octet 16. Octets 10 to 15 are address 2, the
        // sender.
        ASSERT_GE(events[i].frame.size(), 24u);
        EXPECT_EQ(events[i].frame[0] >> 4, subtypes[i]);
        EXPECT_EQ(blob(events[i].frame.begin() + 10, events[i].frame.begin() + 16),
                  blob(recorded::sta, recorded::sta + 6));
    }
    EXPECT_EQ(events[1].signal, recorded::auth_signal_dbm);
    // Read after the association request, which came later than the authentication, so that frame
    // must leave the same frequency behind.
    EXPECT_EQ(drv.last_mgmt_freq, recorded::auth_freq);

    // Action frames too come whole to an access point, not taken apart as
    // for a station: SA Query and the rest are handled with the frame.
    events.clear();
    blob action(26, 0);
    action[0] = 0xd0;
    // The category is the first octet after the 24-octet header; 8 is SA Query.
    action[24] = 8;
    nl_builder b(FAM, NL80211_CMD_FRAME);
    b.u32(NL80211_ATTR_IFINDEX, uint32_t(recorded::ap_ifindex)).data(NL80211_ATTR_FRAME, action);
    auto msg = b.finish();
    event_dispatch(&drv, *genl_message_from(msg.get()));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, driver_event::EVENT_RX_MGMT);
    EXPECT_EQ(events[0].frame, action);
}

TEST_F(nl80211_mgmt_recorded, tx_status_of_own_frames_matched_by_cookie) {
    feed(recorded::auth_tx_status);
    EXPECT_TRUE(events.empty()) << "a cookie this process never got";
    // Only now are the cookies known; the same status fed before this was dropped.
    drv.mgmt_cookies.add(recorded::auth_tx_status_cookie);
    drv.mgmt_cookies.add(recorded::assoc_resp_tx_status_cookie);
    // Fed in the opposite order to the adding, so a match has to go by cookie value and not by
    // position.
    feed(recorded::assoc_resp_tx_status);
    feed(recorded::auth_tx_status);
    // The first copy used up the cookie, so this repeat adds no third event.
    feed(recorded::auth_tx_status);
    ASSERT_EQ(events.size(), 2u);
    const unsigned stypes[] = {1, 11};
    const char *msgs[] = {recorded::assoc_resp_tx_status, recorded::auth_tx_status};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(events[i].code, driver_event::EVENT_TX_STATUS);
        EXPECT_EQ(events[i].type, 0u);
        EXPECT_EQ(events[i].stype, stypes[i]);
        EXPECT_EQ(events[i].ack, 1);
        EXPECT_EQ(events[i].frame, frame_of(msgs[i]));
        EXPECT_EQ(events[i].addr, blob(recorded::sta, recorded::sta + 6));
    }
}

TEST_F(nl80211_mgmt_recorded, kernel_reports_of_stations) {
    // SetUp gave the driver a management handle, and with it a new station is not reported.
    feed(recorded::new_station);
    EXPECT_TRUE(events.empty()) << "the station this process added itself is no association";
    feed(recorded::unexpected);
    feed(recorded::probe_client);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, driver_event::EVENT_RX_FROM_UNKNOWN);
    EXPECT_EQ(events[0].addr, blob(recorded::stranger, recorded::stranger + 6));
    EXPECT_EQ(events[0].bssid, blob(ap_addr, ap_addr + 6));
    EXPECT_EQ(events[0].wds, 0);
    EXPECT_EQ(events[1].code, driver_event::EVENT_DRIVER_CLIENT_POLL_OK);
    EXPECT_EQ(events[1].addr, blob(recorded::sta, recorded::sta + 6));
    // Same station and cookie as the recorded reply, but without the ACK flag attribute, which is
    // how the kernel tells an answered probe from a lost one.
    nl_builder lost(FAM, NL80211_CMD_PROBE_CLIENT);
    lost.u32(NL80211_ATTR_IFINDEX, uint32_t(recorded::ap_ifindex)).mac(NL80211_ATTR_MAC, recorded::sta).u64(
        NL80211_ATTR_COOKIE, recorded::probe_client_cookie);
    auto lost_msg = lost.finish();
    event_dispatch(&drv, *genl_message_from(lost_msg.get()));
    EXPECT_EQ(events.size(), 2u) << "a probe the station did not acknowledge is no sign of life";

    // A driver that runs the MLME itself (no frames registered) reports
    // its stations as associations.
    events.clear();
    // Drops the handle from SetUp, so the message ignored at the start of this test now has to
    // yield an association.
    drv.mgmt = nl_handle{};
    feed(recorded::new_station);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, driver_event::EVENT_ASSOC);
    EXPECT_EQ(events[0].addr, blob(recorded::sta, recorded::sta + 6));

    // Out of AP mode these reports mean nothing.
    events.clear();
    // Both messages gave events earlier in this test while the mode was AP.
    drv.nlmode = NL80211_IFTYPE_STATION;
    feed(recorded::unexpected);
    feed(recorded::probe_client);
    EXPECT_TRUE(events.empty());
}

} // namespace
