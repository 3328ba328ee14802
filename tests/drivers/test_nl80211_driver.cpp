// The nl80211 back-end against this machine's kernel (generic netlink
// without a wireless stack) and its event dispatcher fed recorded events.
#include <cstdlib>
#include <linux/genetlink.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drivers/nl80211_priv.h"
#include "drivers/nl80211_test_util.h"

using namespace nl80211;
using namespace nl80211_test;

namespace {

// Tests the back-end from two sides. The nl80211_kernel tests use the driver's lookup and exchange
// helpers on the running kernel's generic netlink; those that rely on a missing wireless stack
// skip themselves if kernel_has_nl80211 finds one. The nl80211_events tests need no kernel: feed
// finishes a message built in memory, parses it and passes it to event_dispatch, and record,
// installed as the driver's event handler, copies the outcome into the shared events vector for
// the test to check. SetUp empties that vector, but a test with several steps clears it itself in
// between.
std::string capture_debug(void (*fn)()) {
    FILE *f = tmpfile();
    int saved = debug_level;
    debug_level = MSG_EXCESSIVE;
    debug_set_output(f);
    fn();
    debug_set_output(nullptr);
    debug_level = saved;
    std::string out;
    rewind(f);
    char buf[512];
    while (fgets(buf, sizeof(buf), f))
        out += buf;
    fclose(f);
    return out;
}

// Asks through libnl directly instead of the driver's own lookup, so a fault in that lookup cannot
// make the tests skip. A failed allocation or connection counts as no nl80211.
bool kernel_has_nl80211() {
    nl_sock_ptr s(nl_socket_alloc());
    return s && genl_connect(s.get()) == 0 && genl_ctrl_resolve(s.get(), "nl80211") >= 0;
}

} // namespace

TEST(nl80211_kernel, global_init_without_wireless_stack) {
    if (kernel_has_nl80211())
        GTEST_SKIP() << "this kernel has nl80211; the VM suite covers it";
    // Static so that the lambda below can assign it without a capture; capture_debug takes a plain
    // function pointer, and a capturing lambda does not convert to one.
    static void *g;
    // The link listener registers with the loop; its table goes with the loop.
    eloop_setup();
    std::string log = capture_debug([] { g = nl80211_driver_ops.global_init(); });
    eloop_teardown();
    EXPECT_EQ(g, nullptr);
    EXPECT_NE(log.find("nl80211: 'nl80211' generic netlink not found"), std::string::npos) << log;
}

TEST(nl80211_kernel, exchange_and_group_lookup_with_the_controller) {
    // The controller family exists on every kernel: its own "notify" group
    // is found through the same lookup the driver uses for "scan" and "mlme".
    nl_cb_ptr cb(nl_cb_alloc(NL_CB_DEFAULT));
    auto h = handle_create(cb.get(), "nl", true);
    ASSERT_TRUE(h);
    EXPECT_EQ(family_id(*h, "nlctrl"), GENL_ID_CTRL);
    // An unknown family is reported as plain -1, whereas the group lookup further down returns
    // -ENOENT; the two results cannot be tested the same way.
    EXPECT_EQ(family_id(*h, "no-such-family"), -1);
    int id = mcast_group_id(h->sock.get(), cb.get(), "nlctrl", "notify");
    EXPECT_GT(id, 0);
    EXPECT_EQ(mcast_group_id(h->sock.get(), cb.get(), "nlctrl", "no-such-group"), -ENOENT);
    // The kernel's own error comes back as a negative errno.
    auto msg = nl_builder(GENL_ID_CTRL, CTRL_CMD_GETFAMILY).string(CTRL_ATTR_FAMILY_NAME, "no-such-family").finish();
    // The message is moved into the call and must not be used afterwards. Without a handler, the
    // return value is all that comes back.
    EXPECT_EQ(send_and_recv(h->sock.get(), cb.get(), std::move(msg), nullptr, nullptr), -ENOENT);
    // A dump ends at its done message; every entry reaches the handler.
    int families = 0;
    // NLM_F_DUMP asks for all families, so the reply is a series of messages. The call must return
    // 0 at the end of the series, not after the first entry.
    EXPECT_EQ(send_and_recv_fn(h->sock.get(), cb.get(), nl_builder(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_DUMP).finish(),
                               [&](const genl_message &m) {
                                   if (m.cmd == CTRL_CMD_NEWFAMILY)
                                       families++;
                               }),
              0);
    // How many families exist depends on the kernel, but the controller itself is among them.
    EXPECT_GE(families, 1);
    // A null message is answered with -ENOBUFS, so a caller can pass on the result of a builder
    // without testing it first.
    EXPECT_EQ(send_and_recv(h->sock.get(), cb.get(), nullptr, nullptr, nullptr), -ENOBUFS);
}

TEST(nl80211_interfaces, own_ifindex_list) {
    own_ifindex_list l;
    // Starts at 1, as 0 is the mark of a free entry. Twenty entries check that the list holds them
    // all at once.
    for (int i = 1; i <= 20; i++)
        l.add(i);
    EXPECT_GE(l.capacity(), 20u);
    EXPECT_TRUE(l.contains(17));
    l.remove(5);
    EXPECT_FALSE(l.contains(5));
    EXPECT_FALSE(l.contains(0)); // freed entries hold 0
    // Read after the removal and before the next add, so an unchanged value shows that the add did
    // not enlarge the list.
    size_t cap = l.capacity();
    l.add(33);
    EXPECT_EQ(l.capacity(), cap); // the freed entry is reused
    EXPECT_TRUE(l.contains(33));
}

TEST(nl80211_interfaces, eapol_only_from_the_wireless_side) {
    nl80211_global g;
    nl80211_drv drv;
    drv.global = &g;
    drv.own_ifindex.add(4);  // the radio's interface
    drv.own_ifindex.add(12); // a virtual BSS
    drv.own_ifindex.add(7);  // its bridge
    // The bridge is now in both lists. Membership in own_ifindex alone would let its frames
    // through, so this second list is what makes 7 refused; 9 is refused because it is in neither.
    ASSERT_TRUE(drv.bridge_ifindex.push_back(7));
    EXPECT_TRUE(eapol_ifindex_ok(&drv, 4));
    EXPECT_TRUE(eapol_ifindex_ok(&drv, 12));
    EXPECT_FALSE(eapol_ifindex_ok(&drv, 7)) << "a frame from the wired side of the bridge";
    EXPECT_FALSE(eapol_ifindex_ok(&drv, 9));
}

// --- event dispatcher -------------------------------------------------------------

namespace {

// A flat copy of the parts the tests compare. Fields that an event does not carry keep their
// defaults.
struct seen_event {
    driver_event code;
    blob frame;
    int freq = 0;
    unsigned duration = 0;
    // -1 means that no TX status was recorded, as 0 already stands for a frame that was not
    // acknowledged.
    int ack = -1;
    uint8_t category = 0;
    blob addr;
    size_t num_freqs = 0;
};
std::vector<seen_event> events;

// Copies the octets rather than the pointers, because feed frees the message when it returns and
// the tests look at the events after that.
void record(void *, driver_event code, const driver_event_data *d) {
    seen_event e{code};
    switch (code) {
    case driver_event::EVENT_RX_MGMT:
        e.frame.assign(d->rx_mgmt.frame, d->rx_mgmt.frame + d->rx_mgmt.frame_len);
        break;
    case driver_event::EVENT_RX_ACTION:
        // The category is handed over apart from the data, so frame holds what follows it in the
        // Action frame.
        e.category = d->rx_action.category;
        e.freq = d->rx_action.freq;
        e.frame.assign(d->rx_action.data, d->rx_action.data + d->rx_action.len);
        break;
    case driver_event::EVENT_TX_STATUS:
        e.ack = d->tx_status.ack;
        e.frame.assign(d->tx_status.data, d->tx_status.data + d->tx_status.data_len);
        break;
    case driver_event::EVENT_REMAIN_ON_CHANNEL:
    case driver_event::EVENT_CANCEL_REMAIN_ON_CHANNEL:
        e.freq = int(d->remain_on_channel.freq);
        e.duration = d->remain_on_channel.duration;
        break;
    case driver_event::EVENT_ASSOC:
        e.addr.assign(d->assoc_info.addr, d->assoc_info.addr + 6);
        e.frame.assign(d->assoc_info.req_ies, d->assoc_info.req_ies + d->assoc_info.req_ies_len);
        break;
    case driver_event::EVENT_SCAN_RESULTS:
        // Scan results may come without any data; they then count as zero frequencies.
        e.num_freqs = d ? d->scan_info.num_freqs : 0;
        break;
    default:
        break;
    }
    events.push_back(e);
}

// Holds a driver with a single interface, index 5, on which the tests set modes and cookies
// directly. Each test gets a new object, so that state does not carry over.
class nl80211_events : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        // The handler is a global, so the former one is kept and put back in TearDown for the
        // tests that follow.
        saved_ = driver_event_handler;
        driver_event_handler = record;
        drv.global = &g;
        drv.ifindex = 5;
        drv.own_ifindex.add(5);
    }
    void TearDown() override { driver_event_handler = saved_; }
    // Takes a builder through finish, parse and dispatch. The assertions return from this function
    // only: the calling test goes on, with no event recorded. Each message needs a builder of its
    // own.
    void feed(nl_builder &b) {
        auto msg = b.finish();
        ASSERT_TRUE(msg);
        auto m = genl_message_from(msg.get());
        ASSERT_TRUE(m);
        event_dispatch(&drv, *m);
    }
    nl80211_global g;
    nl80211_drv drv;
    driver_event_fn saved_ = nullptr;
};

// A management frame with a 24-octet header, zero except for its first octet, and a body in which
// each octet holds its own offset. mgmt(0xd0, 3) thus ends in 24, 25, 26, and a shifted copy would
// show at once.
blob mgmt(uint8_t fc0, size_t body) {
    blob f(24 + body, 0);
    f[0] = fc0;
    for (size_t i = 24; i < f.size(); i++)
        f[i] = uint8_t(i);
    return f;
}

} // namespace

TEST_F(nl80211_events, received_frames_by_interface) {
    nl_builder foreign(28, NL80211_CMD_FRAME);
    foreign.u32(NL80211_ATTR_IFINDEX, 9).data(NL80211_ATTR_FRAME, mgmt(0x40, 2));
    feed(foreign);
    EXPECT_TRUE(events.empty()) << "event for an interface not ours";

    // Index 9 was refused a moment ago; once it is on the list of own interfaces, the same frame
    // is delivered.
    drv.own_ifindex.add(9);
    nl_builder probe(28, NL80211_CMD_FRAME);
    probe.u32(NL80211_ATTR_IFINDEX, 9).u32(NL80211_ATTR_WIPHY_FREQ, 2437).data(NL80211_ATTR_FRAME, mgmt(0x40, 2));
    feed(probe);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, driver_event::EVENT_RX_MGMT);
    EXPECT_EQ(events[0].frame, mgmt(0x40, 2));
    // The frequency is not part of the RX_MGMT event here but is remembered in the driver state.
    EXPECT_EQ(drv.last_mgmt_freq, 2437);

    // A header takes 24 octets, so 23 are too few for any frame, and an Action frame of exactly 24
    // has no category octet. The delivered row has to stay last: the checks after the loop read
    // the event it leaves behind.
    struct row {
        const char *name;
        blob frame;
        bool delivered;
    } rows[] = {
        {"Action frame of 24 octets", mgmt(0xd0, 0), false},
        {"frame of 23 octets", blob(23, 0), false},
        {"Action frame", mgmt(0xd0, 3), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        nl_builder b(28, NL80211_CMD_FRAME);
        b.u32(NL80211_ATTR_IFINDEX, 5).u32(NL80211_ATTR_WIPHY_FREQ, 5180).data(NL80211_ATTR_FRAME, r.frame);
        feed(b);
        EXPECT_EQ(events.size(), r.delivered ? 1u : 0u);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, driver_event::EVENT_RX_ACTION);
    // The first body octet, at offset 24, becomes the category; the remaining two, 25 and 26, are
    // the data.
    EXPECT_EQ(events[0].category, 24);
    EXPECT_EQ(events[0].frame, blob({25, 26}));
    EXPECT_EQ(events[0].freq, 5180);
}

TEST_F(nl80211_events, cookies_select_tx_status_and_remain_on_channel) {
    // Just the status with this cookie belongs to the driver's own Action frame. Of the two fed
    // below, 0x76 must vanish and 0x77 must arrive.
    drv.send_action_cookie = 0x77;
    for (uint64_t cookie : {0x76ull, 0x77ull}) {
        nl_builder b(28, NL80211_CMD_FRAME_TX_STATUS);
        b.u32(NL80211_ATTR_IFINDEX, 5).u64(NL80211_ATTR_COOKIE, cookie).flag(NL80211_ATTR_ACK).data(
            NL80211_ATTR_FRAME, mgmt(0xd0, 1));
        feed(b);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, driver_event::EVENT_TX_STATUS);
    EXPECT_EQ(events[0].ack, 1);

    events.clear();
    // Both the flag and the cookie have to fit: a foreign cookie is ignored while a request is
    // pending, and the right cookie is ignored once the cancel event has cleared the flag.
    drv.pending_remain_on_chan = true;
    drv.remain_on_chan_cookie = 0x1234;
    auto roc = [&](uint8_t cmd, uint64_t cookie) {
        nl_builder b(28, cmd);
        b.u32(NL80211_ATTR_IFINDEX, 5).u32(NL80211_ATTR_WIPHY_FREQ, 2412).u32(NL80211_ATTR_DURATION, 50).u64(
            NL80211_ATTR_COOKIE, cookie);
        feed(b);
    };
    roc(NL80211_CMD_REMAIN_ON_CHANNEL, 0x9999);
    EXPECT_TRUE(events.empty());
    roc(NL80211_CMD_REMAIN_ON_CHANNEL, 0x1234);
    roc(NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL, 0x1234);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, driver_event::EVENT_REMAIN_ON_CHANNEL);
    EXPECT_EQ(events[0].freq, 2412);
    EXPECT_EQ(events[0].duration, 50u);
    EXPECT_EQ(events[1].code, driver_event::EVENT_CANCEL_REMAIN_ON_CHANNEL);
    EXPECT_FALSE(drv.pending_remain_on_chan);
    roc(NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL, 0x1234);
    EXPECT_EQ(events.size(), 2u) << "no request is pending any more";
}

TEST_F(nl80211_events, stations_and_scans) {
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 9};
    const uint8_t ies[] = {0x30, 0x02, 0x01, 0x00};
    auto new_sta = [&] {
        nl_builder b(28, NL80211_CMD_NEW_STATION);
        b.u32(NL80211_ATTR_IFINDEX, 5).mac(NL80211_ATTR_MAC, sta).data(NL80211_ATTR_IE, ies);
        feed(b);
    };
    // In AP mode a new station is reported as an association, with the IE attribute as its request
    // elements, but only if there is no monitor interface to deliver the frames themselves.
    drv.nlmode = NL80211_IFTYPE_AP;
    new_sta();
    EXPECT_TRUE(events.empty()) << "with a monitor interface stations come as frames";
    drv.no_monitor_iface_capab = true;
    new_sta();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, driver_event::EVENT_ASSOC);
    EXPECT_EQ(events[0].addr, blob(sta, sta + 6));
    EXPECT_EQ(events[0].frame, blob(ies, ies + 4));

    events.clear();
    nl_builder scan(28, NL80211_CMD_NEW_SCAN_RESULTS);
    scan.u32(NL80211_ATTR_IFINDEX, 5).nest_begin(NL80211_ATTR_SCAN_FREQUENCIES);
    // The loop counter serves as the attribute type inside the nest, starting from 0, and the
    // values run from 2412 to 2471.
    for (int i = 0; i < 60; i++)
        scan.u32(i, uint32_t(2412 + i));
    scan.nest_end();
    feed(scan);
    ASSERT_EQ(events.size(), 1u);
    // Sixty entries were sent, but the count stops at the size of the event's table; going on
    // would write past its end.
    EXPECT_EQ(events[0].num_freqs, SCAN_INFO_MAX_FREQS);
    EXPECT_TRUE(drv.scan_complete_events);

    // A malformed notification is dropped whole.
    events.clear();
    nl_builder bad(28, NL80211_CMD_FRAME);
    // The interface is ours, so it is the address attribute, 4 octets instead of 6, that makes the
    // parse fail.
    bad.u32(NL80211_ATTR_IFINDEX, 5).data(NL80211_ATTR_MAC, blob(4, 0));
    feed(bad);
    EXPECT_TRUE(events.empty());
}

// The access point with driver=nl80211 on a kernel without a wireless stack.
TEST(nl80211_kernel, access_point_refuses_to_start_without_nl80211) {
    const char *bin = std::getenv("CV_BINARY");
    if (!bin)
        GTEST_SKIP() << "CV_BINARY not set";
    if (kernel_has_nl80211())
        GTEST_SKIP() << "this kernel has nl80211; the VM suite covers it";
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // has chosen.
    char conf[] = "/tmp/nl80211-ap-XXXXXX";
    int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    const char text[] = "interface=wlan0\ndriver=nl80211\nssid=test\n";
    // One less than the array size, to keep the string's terminating zero out of the configuration
    // file.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
    close(fd);
    // The shell merges stderr into the pipe, so the messages are found whichever stream they were
    // written to.
    std::string cmd = std::string(bin) + " " + conf + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    // Called after the output has been read to its end; it waits for the program and returns its
    // wait status, not its exit code.
    int st = pclose(p);
    unlink(conf);
    EXPECT_NE(out.find("nl80211: 'nl80211' generic netlink not found\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to initialize driver 'nl80211'\n"), std::string::npos) << out;
    // The exit code means something only after a normal exit, so a program killed by a signal has
    // to fail here first.
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), 1) << out;
}
