// The wireless-extensions parsers: SIOCGIWSCAN data and the events in
// IFLA_WIRELESS link messages, from streams the real kernel wrote (see
// wext_kernel_streams.inc) and from built ones, including truncated and
// oversized records. Every stream is parsed from a heap copy of its exact
// size, so a read past its end fails under ASan.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

#include "common/common.h"
#include "drivers/drivers_internal.h"
#include "support/log_capture.h"
#include "drivers/wext_kernel_streams.inc"
#include "drivers/wext_test_util.h"
#include "support/recorded.h"

namespace {

// Address of the BSS in the recorded scan. The built streams reuse it for their first BSS, and the
// expected log text with BSSID=02:00:00:00:00:00 relies on it.
const uint8_t AP[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};

// Copies the elements out, so a comparison covers both length and content and a failure prints the
// octets.
std::vector<uint8_t> ies_of(const scan_result *r) {
    auto s = scan_result_ies(r);
    return {s.begin(), s.end()};
}

std::vector<uint8_t> v(std::initializer_list<uint8_t> b) { return b; }
// Takes the characters without a terminating NUL, so v("good") is four octets, as an SSID payload
// needs.
std::vector<uint8_t> v(const std::string &s) { return {s.begin(), s.end()}; }

// Owns one parse result and frees it on scope exit. Copying is deleted because two owners would
// free the same results twice.
struct parsed {
    scan_results *res;
    // The stream is a by-value parameter and is gone once construction is over, so a result that
    // still pointed into it would be caught when a test reads it.
    explicit parsed(std::vector<uint8_t> data, int we = 22, int max_level = 0,
                    const wext_stream_layout &l = wext_native_layout)
        : res(wext_parse_scan_results(data, we, max_level, l)) {}
    ~parsed() { scan_results_free(res); }
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
    // A null result counts as 0, so a failed parse and an empty one look the same here. operator[]
    // checks nothing: assert the count before indexing.
    size_t num() const { return res ? res->num : 0; }
    const scan_result *operator[](size_t i) const { return res->res[i]; }
};

std::vector<uint8_t> kernel_scan() {
    return {kernel_scan_cv_wext, kernel_scan_cv_wext + sizeof(kernel_scan_cv_wext)};
}

// The beacon's elements as the kernel put them into IWEVGENIE.
const std::vector<uint8_t> CV_WEXT_IES = {
    0x00, 0x07, 'c', 'v', '-', 'w', 'e', 'x', 't',             // SSID
    0x01, 0x08, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, // Supported Rates
    0x03, 0x01, 0x06,                                          // DS Parameter Set
    0x2a, 0x01, 0x04,                                          // ERP
    0x32, 0x04, 0x30, 0x48, 0x60, 0x6c,                        // Extended Supported Rates
};

TEST(wext_scan, kernel_capture_gives_the_bss) {
    // The kernel writes these records in host byte order, so the captured octets make sense only
    // on a little-endian host.
    SKIP_RECORDED_ON_BIG_ENDIAN();
    log_capture log(MSG_DEBUG);
    parsed p(kernel_scan(), 22, 0);
    ASSERT_EQ(p.num(), 1u);
    const scan_result *r = p[0];
    EXPECT_EQ(0, memcmp(r->bssid, AP, 6));
    EXPECT_EQ(r->freq, 2437);
    EXPECT_EQ(r->caps, CAPAB_ESS);
    EXPECT_EQ(r->qual, 70);
    EXPECT_EQ(r->level, -30); // dBm: 0xe2 - 256
    EXPECT_EQ(r->noise, 0);
    // The noise of 0 above is not a measurement: the flag marks it invalid, while the level is
    // flagged as being in dBm.
    EXPECT_EQ(r->flags, SCAN_NOISE_INVALID | SCAN_LEVEL_DBM);
    EXPECT_EQ(r->tsf, 0x663356a26d8abull); // "tsf=000663356a26d8ab"
    // The elements are all in the set that ies_of() reads; none is counted separately as a beacon
    // element.
    EXPECT_EQ(r->beacon_ie_len, 0u);
    EXPECT_EQ(ies_of(r), CV_WEXT_IES);
    // 352 is the size of the captured array, so a new capture needs a new text here.
    EXPECT_TRUE(log.has("Received 352 bytes of scan results (1 BSSes)"));
}

// Every cut of the capture: nothing read past the cut, the BSS appears
// once its address event is whole, and until IWEVGENIE is whole its
// elements are made from the SSID and rate events.
TEST(wext_scan, kernel_capture_cut_anywhere) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    const std::vector<uint8_t> full = kernel_scan();
    // Offsets in the capture: the address event ends at 24, the second rate
    // event (up to 54 Mbit/s) at 219; IWEVGENIE is the last event.
    const size_t first_event = 24, rates_whole = 219;
    // The made rate element holds just the highest rate, in units of 500 kbit/s: 54000000 / 500000
    // = 108. The complete IWEVGENIE would give the longer CV_WEXT_IES instead.
    const std::vector<uint8_t> made = {0x00, 0x07, 'c',  'v', '-', 'w', 'e', 'x',
                                       't',  0x01, 0x01, 108}; // SSID, 54 Mbit/s
    // Raises the threshold above errors, because the loop parses the stream once for each of its
    // 352 cuts.
    debug_level = MSG_ERROR + 1;
    // Starts at 0, the empty stream, and stops one short of the full size, so IWEVGENIE is
    // incomplete in each round.
    for (size_t cut = 0; cut < full.size(); cut++) {
        parsed p({full.begin(), full.begin() + long(cut)});
        // cut is the number of octets kept: 23 leaves the address event one octet short and gives
        // no BSS, 24 completes it.
        ASSERT_EQ(p.num(), cut >= first_event ? 1u : 0u) << "cut at " << cut;
        // Elements are compared only from here on. Between 24 and 219 the BSS exists, but its SSID
        // or highest rate may still be missing.
        if (cut >= rates_whole) {
            EXPECT_EQ(ies_of(p[0]), made) << "cut at " << cut;
        }
    }
    debug_level = MSG_DEBUG;
}

TEST(wext_scan, record_running_past_the_end_ends_the_parse) {
    iw_stream s;
    s.ap(AP).freq(6, 0).point(SIOCGIWESSID, v("good"));
    std::vector<uint8_t> b = s.bytes();
    const uint8_t other[6] = {2, 0, 0, 0, 0, 9};
    iw_stream t;
    t.ap(other);
    std::vector<uint8_t> second = t.bytes();
    // The length counts the whole record with its header. With the 24-octet address event of a
    // 64-bit host, this writes 25.
    uint16_t big = uint16_t(second.size() + 1); // one octet more than is there
    // The record's length is its first two octets, in host order, so memcpy patches it without an
    // alignment concern.
    memcpy(second.data(), &big, 2);
    b.insert(b.end(), second.begin(), second.end());
    log_capture log(MSG_DEBUG);
    parsed p(b);
    // The first BSS was finished before the bad record and is kept; the second address must not
    // start another.
    ASSERT_EQ(p.num(), 1u);
    EXPECT_EQ(p[0]->freq, 2437);
    EXPECT_EQ(ies_of(p[0]), v({0, 4, 'g', 'o', 'o', 'd'}));
    EXPECT_TRUE(log.has("runs past the end"));
}

TEST(wext_scan, point_payloads_longer_than_their_event) {
    iw_stream s;
    // The trailing +1 makes an event claim one octet more than its payload holds. The last
    // IWEVGENIE has no such argument and is well formed, so it also shows that the walk goes on
    // after the bad ones.
    s.ap(AP)
        .point(SIOCGIWESSID, v("hidden"), 1, +1)
        .point(IWEVGENIE, v({0xdd, 0x01, 0x00}), 0, +1)
        .point(IWEVCUSTOM, v("rsn_ie=30020100"), 0, +1)
        .point(IWEVGENIE, v({0x30, 0x02, 0x01, 0x00}));
    log_capture log(MSG_DEBUG);
    parsed p(s.bytes());
    ASSERT_EQ(p.num(), 1u);
    // Only the well-formed element made it; no SSID was taken.
    EXPECT_EQ(ies_of(p[0]), v({0x00, 0x00, 0x30, 0x02, 0x01, 0x00}));
    EXPECT_TRUE(log.has("IWEVGENIE overflow"));
}

// Short fixed parts: the event is skipped, nothing after it is lost.
TEST(wext_scan, fixed_parts_shorter_than_their_field) {
    iw_stream s;
    // A frequency takes 8 octets, a quality 4 and a mode 4; these events carry 3, 1 and 1.
    s.ap(AP).fixed(SIOCGIWFREQ, v({6, 0, 0})).fixed(IWEVQUAL, v({1})).fixed(SIOCGIWMODE, v({2}));
    // A channel after a known frequency is ignored, so 2462 below proves two things: this event
    // was reached, and the short one for channel 6 was not taken, as that would have left 2437.
    s.freq(11, 0);
    // Two octets of address family and only two of the six address octets, so no second BSS may
    // begin.
    const uint8_t no_addr[4] = {1, 0, 2, 0};
    s.fixed(SIOCGIWAP, no_addr);
    parsed p(s.bytes());
    ASSERT_EQ(p.num(), 1u);
    EXPECT_EQ(p[0]->freq, 2462);
    EXPECT_EQ(p[0]->qual, 0);
    EXPECT_EQ(p[0]->caps, 0);
}

TEST(wext_scan, events_of_four_octets_or_less_end_the_walk) {
    iw_stream s;
    // A record of length 4 has room for its length and command and nothing else. The walk stops
    // there, so the complete address event added next gives no second BSS.
    s.ap(AP).raw({4, 0, 0x05, 0x8b});
    const uint8_t other[6] = {2, 0, 0, 0, 0, 9};
    s.ap(other);
    parsed p(s.bytes());
    EXPECT_EQ(p.num(), 1u);
}

// Elements made for a BSS whose driver reports no SSID or rate elements,
// in both stream layouts and both point formats.
TEST(wext_scan, made_elements_in_every_layout) {
    // The version matters because point headers in a stream carry a pointer slot up to version 18
    // and leave it out from 19 on, which moves the length and the payload.
    struct layout_case {
        const char *name;
        const wext_stream_layout &l;
        int we;
    };
    const layout_case layouts[] = {
        {"native, version 22", wext_native_layout, 22},
        {"native, version 18", wext_native_layout, 18},
        {"32-bit, version 22", wext_packed_layout, 22},
        {"32-bit, version 18", wext_packed_layout, 18},
    };
    const std::vector<uint8_t> rsn = {0x30, 0x02, 0x01, 0x00};
    for (const auto &lc : layouts) {
        SCOPED_TRACE(lc.name);
        iw_stream s(lc.l, lc.we);
        // The hex digits after "rsn_ie=" become the four octets in rsn, placed after the made SSID
        // element. Without rate events no rate element is made.
        s.ap(AP).point(SIOCGIWESSID, v("net")).text(IWEVCUSTOM, "rsn_ie=30020100");
        const uint8_t b2[6] = {2, 0, 0, 0, 0, 2};
        // The highest rate stands in the middle, so taking the first or the last one would fail
        // the check for 108.
        s.ap(b2).point(SIOCGIWESSID, v("net")).rates({1000000, 54000000, 6000000});
        s.text(IWEVCUSTOM, "wpa_ie=30020100");
        // Version and layout must be the ones the stream was built with, or the parser would look
        // for fields at the wrong offsets.
        parsed p(s.bytes(), lc.we, 0, lc.l);
        ASSERT_EQ(p.num(), 2u);
        std::vector<uint8_t> want = {0, 3, 'n', 'e', 't'};
        want.insert(want.end(), rsn.begin(), rsn.end());
        EXPECT_EQ(ies_of(p[0]), want);
        want = {0, 3, 'n', 'e', 't', 1, 1, 108};
        want.insert(want.end(), rsn.begin(), rsn.end());
        EXPECT_EQ(ies_of(p[1]), want);
    }
}

TEST(wext_scan, frequency_events) {
    // The (m, e) pairs go to one BSS in order, and freq is the result in MHz. With e = 0 a small m
    // is a channel: 6 gives 2407 + 5 * 6 = 2437, while 14 is the exception at 2484. Otherwise the
    // value is m * 10^e Hz: 246200000 * 10 / 10^6 = 2462.
    struct fcase {
        std::vector<std::pair<int32_t, int16_t>> events;
        int freq;
    };
    const fcase cases[] = {
        {{{1, 0}}, 2412},
        {{{13, 0}}, 2472},
        {{{14, 0}}, 2484},
        {{{6, 0}, {11, 0}}, 2437},            // a channel after a frequency is ignored
        {{{6, 0}, {246200000, 1}}, 2462},     // MHz * 10^5, exponent 1: what cfg80211 sends
        {{{2412000, 3}}, 2412},
        {{{5180, 6}}, 5180},
        {{{36, 0}, {518000000, 1}}, 5180},
        {{{6, 0}, {2462, 7}}, 2437},          // exponent too large: ignored
        {{{2000000000, -1}}, 2000},           // e <= 0 divides by 10^6
    };
    for (const auto &c : cases) {
        iw_stream s;
        s.ap(AP);
        for (auto [m, e] : c.events)
            s.freq(m, e);
        log_capture log(MSG_DEBUG);
        parsed p(s.bytes());
        ASSERT_EQ(p.num(), 1u);
        EXPECT_EQ(p[0]->freq, c.freq) << "first m=" << c.events[0].first;
        // Exponent 7 marks the one case whose last event is rejected. The frequency from channel 6
        // stays, and the log names the refused pair.
        if (c.events.back().second == 7) {
            EXPECT_TRUE(log.has("Invalid freq in scan results (BSSID=02:00:00:00:00:00 m=2462 e=7)"));
        }
    }
}

TEST(wext_scan, quality_and_signal_levels) {
    // Level and noise arrive as unsigned octets and may stand for negative dBm: 0xc4 is 196, and
    // 196 - 256 = -60. Without IW_QUAL_DBM, a level above max_level also selects the dBm reading,
    // as 200 against 100 gives -56, but SCAN_LEVEL_DBM is not set. The octets are converted
    // separately: with a maximum of 30, level 40 stays 40 while noise 70 becomes -186.
    struct qcase {
        uint8_t level, noise, updated;
        int max_level;
        int want_level, want_noise;
        unsigned want_flags;
    };
    const qcase cases[] = {
        {0xc4, 0xa0, IW_QUAL_DBM, 0, -60, -96, SCAN_LEVEL_DBM},
        {50, 40, 0, 100, 50, 40, 0},             // relative, within the range's maximum
        {200, 190, 0, 100, 200 - 256, 190 - 256, 0}, // above the maximum: taken as dBm
        {40, 70, 0, 30, 40, 70 - 256, 0},
        {0, 0, IW_QUAL_QUAL_INVALID | IW_QUAL_LEVEL_INVALID | IW_QUAL_NOISE_INVALID, 0, 0, 0,
         SCAN_QUAL_INVALID | SCAN_LEVEL_INVALID | SCAN_NOISE_INVALID},
    };
    for (const auto &c : cases) {
        iw_stream s;
        s.ap(AP).qual(33, c.level, c.noise, c.updated);
        parsed p(s.bytes(), 22, c.max_level);
        ASSERT_EQ(p.num(), 1u);
        // The quality is stored even when it is flagged invalid, so a user of the result has to
        // look at the flags first.
        EXPECT_EQ(p[0]->qual, 33);
        EXPECT_EQ(p[0]->level, c.want_level) << int(c.level);
        EXPECT_EQ(p[0]->noise, c.want_noise) << int(c.noise);
        EXPECT_EQ(p[0]->flags, c.want_flags);
    }
}

TEST(wext_scan, mode_encoding_and_custom_texts) {
    iw_stream s;
    // IW_ENCODE_ENABLED is 0 and the 1 is a key index, so privacy follows from IW_ENCODE_DISABLED
    // being absent.
    s.ap(AP).mode(IW_MODE_ADHOC).point(SIOCGIWENCODE, {}, IW_ENCODE_ENABLED | 1);
    // Two valid texts for one BSS are combined, 0x10 and 0x01 giving 0x11; the later one does not
    // replace the earlier.
    s.text(IWEVCUSTOM, "tsf=0000000000000010").text(IWEVCUSTOM, "tsf=0000000000000001");
    // A TSF text needs 16 hex digits. "123" fails on length and the "zz" text on its value, and
    // neither changes the TSF gathered so far.
    s.text(IWEVCUSTOM, "tsf=123").text(IWEVCUSTOM, "tsf=00000000000000zz");
    s.text(IWEVCUSTOM, "wpa_ie=3002010").text(IWEVCUSTOM, "rsn_ie=zz");
    const uint8_t b2[6] = {2, 0, 0, 0, 0, 2};
    // The second BSS must start clean: it shows ESS alone, with neither IBSS nor privacy carried
    // over from the first.
    s.ap(b2).mode(IW_MODE_MASTER).point(SIOCGIWENCODE, {}, IW_ENCODE_DISABLED);
    log_capture log(MSG_DEBUG);
    parsed p(s.bytes());
    ASSERT_EQ(p.num(), 2u);
    EXPECT_EQ(p[0]->caps, CAPAB_IBSS | CAPAB_PRIVACY);
    EXPECT_EQ(p[0]->tsf, 0x11u);
    EXPECT_TRUE(log.has("Invalid TSF length (3)"));
    EXPECT_TRUE(log.has("WEXT: Invalid TSF value"));
    EXPECT_EQ(ies_of(p[0]), v({0, 0})); // odd or bad hex adds nothing
    EXPECT_EQ(p[1]->caps, CAPAB_ESS);
}

// ---------------------------------------------------------------------------
// Link messages
// ---------------------------------------------------------------------------

struct seen_event {
    // A copy of what the handler was given, because the driver may release its buffers once the
    // call returns.
    driver_event code;
    bool has_record;
    std::vector<uint8_t> req, resp, addr;
    // The meaning of flag depends on code: unicast, preauth or the interface event number. The
    // start value -1 tells "not reported" from a reported 0.
    int flag = -1, index = -1;
    std::string text;
};

// Records driver events by replacing the global handler for its lifetime. The list is static
// because the handler is a plain function with no object to write to, so instances share it and a
// new one empties it.
class event_log {
public:
    event_log() {
        all().clear();
        saved_ = driver_event_handler;
        driver_event_handler = handler;
    }
    event_log(const event_log &) = delete;
    event_log &operator=(const event_log &) = delete;
    // Puts the earlier handler back but leaves the recorded events in place until the next
    // instance clears them.
    ~event_log() { driver_event_handler = saved_; }
    static std::vector<seen_event> &all() {
        static std::vector<seen_event> e;
        return e;
    }
    // Leaves out EVENT_INTERFACE_STATUS, which link messages raise in addition to the events under
    // test. Use all() to check for it.
    std::vector<driver_event> codes() const {
        std::vector<driver_event> c;
        for (const auto &e : all())
            if (e.code != driver_event::EVENT_INTERFACE_STATUS)
                c.push_back(e.code);
        return c;
    }

private:
    // d is null for events without a record, such as a disassociation, so it is tested before any
    // member is read.
    static void handler(void *, driver_event code, const driver_event_data *d) {
        seen_event e{code, d != nullptr, {}, {}, {}};
        if (d) {
            switch (code) {
            case driver_event::EVENT_ASSOCINFO:
                // A null pointer leaves the vector empty, so absent and zero-length elements look
                // the same to a test.
                if (d->assoc_info.req_ies)
                    e.req.assign(d->assoc_info.req_ies,
                                 d->assoc_info.req_ies + d->assoc_info.req_ies_len);
                if (d->assoc_info.resp_ies)
                    e.resp.assign(d->assoc_info.resp_ies,
                                  d->assoc_info.resp_ies + d->assoc_info.resp_ies_len);
                break;
            case driver_event::EVENT_MICHAEL_MIC_FAILURE:
                e.flag = d->michael_mic_failure.unicast;
                if (d->michael_mic_failure.src)
                    e.addr.assign(d->michael_mic_failure.src, d->michael_mic_failure.src + 6);
                break;
            case driver_event::EVENT_PMKID_CANDIDATE:
                e.addr.assign(d->pmkid_candidate.bssid, d->pmkid_candidate.bssid + 6);
                e.index = d->pmkid_candidate.index;
                e.flag = d->pmkid_candidate.preauth;
                break;
            case driver_event::EVENT_STKSTART:
                e.addr.assign(d->stkstart.peer, d->stkstart.peer + 6);
                break;
            case driver_event::EVENT_INTERFACE_STATUS:
                e.text = d->interface_status.ifname;
                e.flag = int(d->interface_status.ievent);
                break;
            default:
                break;
            }
        }
        all().push_back(std::move(e));
    }
    driver_event_fn saved_;
};

using ev = driver_event;

// A driver state without a socket, fed either with whole netlink datagrams through cfg or with
// bare IFLA_WIRELESS payloads.
struct link_fixture : ::testing::Test {
    wext_drv drv;
    netlink_config cfg{&drv, wext_event_newlink, wext_event_dellink};
    void SetUp() override {
        // The scan timeout is registered with &drv as both arguments in the scan-done test; eloop
        // matches both when cancelling, so ctx has to agree.
        drv.ctx = &drv;
        // The name in the recorded messages; matching by name after a removal depends on it.
        strcpy(drv.ifname, "wlan1");
        drv.ifindex = 4; // as in the capture
        // Matches the point format that iw_stream builds by default.
        drv.we_version_compiled = 22;
    }
    // A timeout left registered would keep a pointer to drv after the fixture is destroyed.
    void TearDown() override { eloop_cancel_timeouts(wext_scan_timeout, &drv, ELOOP_ANY_CTX); }
    // The array type supplies the size, so a recorded message has to be passed as the array
    // itself, not as a pointer.
    template <size_t N> void feed(const uint8_t (&msg)[N]) {
        std::vector<uint8_t> copy(msg, msg + N);
        netlink_process_datagram(cfg, copy);
    }
    // Skips the netlink layer: no interface index is checked and no EVENT_INTERFACE_STATUS is
    // raised, so tests using it may count all() directly.
    void feed_wireless(const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> copy = payload;
        wext_wireless_event(&drv, copy);
    }
};

TEST_F(link_fixture, kernel_association_sequence) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    event_log events;
    log_capture log(MSG_DEBUG);
    feed(kernel_link_set_mode);
    feed(kernel_link_assoc_req_ie);
    feed(kernel_link_assoc_resp_ie);
    // The association elements arrive in messages of their own and wait in drv until the new-AP
    // event reports them.
    EXPECT_EQ(drv.assoc_req_ies_len, 35u);
    feed(kernel_link_new_ap);
    // The order matters: the elements are reported before the association they belong to.
    ASSERT_EQ(events.codes(), (std::vector<ev>{ev::EVENT_ASSOCINFO, ev::EVENT_ASSOC}));
    // Points into the shared list, so it is valid only until the next event is recorded or the
    // list is cleared below.
    const seen_event *info = nullptr;
    for (const auto &e : event_log::all())
        if (e.code == ev::EVENT_ASSOCINFO)
            info = &e;
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->req.size(), 35u);
    // The request starts with the SSID element: 2 header octets and 7 of name make 9.
    EXPECT_EQ(std::vector<uint8_t>(info->req.begin(), info->req.begin() + 9),
              v({0, 7, 'c', 'v', '-', 'w', 'e', 'x', 't'}));
    EXPECT_EQ(info->resp, v({0x01, 0x08, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 0x32,
                             0x04, 0x30, 0x48, 0x60, 0x6c}));
    // Delivery also empties the stored elements, so a later association cannot report them again.
    EXPECT_FALSE(drv.assoc_req_ies);
    EXPECT_FALSE(drv.assoc_resp_ies);
    EXPECT_TRUE(log.has("Wireless event: new AP: 02:00:00:00:00:00"));
    // 51 is 16 octets of event and point header plus the 35 octets of elements.
    EXPECT_TRUE(log.has("Wireless event: cmd=0x8c07 len=51"));
    EXPECT_TRUE(log.has("RTM_NEWLINK, IFLA_IFNAME: Interface 'wlan1' added"));

    event_log::all().clear();
    feed(kernel_link_ap_lost);
    EXPECT_EQ(events.codes(), std::vector<ev>{ev::EVENT_DISASSOC});
    EXPECT_FALSE(event_log::all().back().has_record);
}

TEST_F(link_fixture, kernel_scan_done_event) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    event_log events;
    // No event loop runs here, so if the timeout is gone afterwards, the scan-done event cancelled
    // it.
    eloop_add_timeout(10, 0, wext_scan_timeout, &drv, &drv);
    feed(kernel_link_scan_done);
    EXPECT_EQ(events.codes(), std::vector<ev>{ev::EVENT_SCAN_RESULTS});
    EXPECT_EQ(drv.scan_complete_events, 1);
    EXPECT_FALSE(eloop_has_timeout(wext_scan_timeout, &drv, &drv));
}

TEST_F(link_fixture, foreign_interfaces_are_ignored) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    event_log events;
    log_capture log(MSG_DEBUG);
    // The message still carries the name wlan1, which is not enough by itself while the interface
    // is not marked as removed.
    drv.ifindex = 7;
    feed(kernel_link_new_ap);
    EXPECT_TRUE(events.codes().empty());
    EXPECT_TRUE(log.has("Ignore event for foreign ifindex 4"));
    drv.ifindex2 = 4; // the alternative index counts
    feed(kernel_link_new_ap);
    EXPECT_EQ(events.codes(), std::vector<ev>{ev::EVENT_ASSOC});
}

// After its removal the interface may come back under a new index: a
// message naming it is taken, and the start is finished again.
TEST_F(link_fixture, removed_interface_returns_under_a_new_index) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    event_log events;
    log_capture log(MSG_DEBUG);
    drv.ifindex = 7;
    drv.if_removed = 1;
    strcpy(drv.ifname, "wlan9"); // not this message's name
    // Neither index 7 nor the name wlan9 fits the message, so it is dropped although if_removed is
    // set.
    feed(kernel_link_new_ap);
    EXPECT_TRUE(events.codes().empty());
    strcpy(drv.ifname, "wlan1");
    feed(kernel_link_new_ap);
    EXPECT_TRUE(log.has("WEXT: Update ifindex for a removed interface"));
    // Failing to bring the interface up is logged and does not stop the event in the same message
    // from being delivered.
    EXPECT_TRUE(log.has("WEXT: Could not set interface 'wlan1' UP")); // no socket here
    EXPECT_EQ(events.codes(), std::vector<ev>{ev::EVENT_ASSOC});
    EXPECT_EQ(drv.if_removed, 0); // the message named it: added again
}

TEST_F(link_fixture, interface_down_up_and_removed) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    event_log events;
    std::vector<uint8_t> m(kernel_link_set_mode, kernel_link_set_mode + sizeof(kernel_link_set_mode));
    ifinfomsg ifi;
    // The ifinfomsg follows the 16-octet netlink header. It is copied out, changed and copied
    // back, because the octet buffer promises no alignment for the struct.
    memcpy(&ifi, m.data() + 16, sizeof(ifi));
    ifi.ifi_flags &= ~IFF_UP;
    memcpy(m.data() + 16, &ifi, sizeof(ifi));
    netlink_process_datagram(cfg, m);
    EXPECT_EQ(events.codes(), std::vector<ev>{ev::EVENT_INTERFACE_DISABLED});
    EXPECT_EQ(drv.if_disabled, 1);
    event_log::all().clear();
    // The unchanged message still has IFF_UP set, so after the edited one it reads as the
    // interface coming back.
    feed(kernel_link_set_mode);
    EXPECT_EQ(events.codes(), std::vector<ev>{ev::EVENT_INTERFACE_ENABLED});

    // A removal names the interface whatever the index.
    std::vector<uint8_t> del = m;
    nlmsghdr h;
    memcpy(&h, del.data(), sizeof(h));
    h.nlmsg_type = RTM_DELLINK;
    memcpy(del.data(), &h, sizeof(h));
    // An index that differs from drv.ifindex, so only the name wlan1 can tie the message to this
    // driver.
    ifi.ifi_index = 99;
    memcpy(del.data() + 16, &ifi, sizeof(ifi));
    event_log::all().clear();
    netlink_process_datagram(cfg, del);
    // Checked through all(), because codes() would hide the one event expected here.
    ASSERT_EQ(event_log::all().size(), 1u);
    EXPECT_EQ(event_log::all()[0].code, ev::EVENT_INTERFACE_STATUS);
    EXPECT_EQ(event_log::all()[0].text, "wlan1");
    EXPECT_EQ(event_log::all()[0].flag, 1);
    EXPECT_EQ(drv.if_removed, 1);
}

// Malformed IFLA_WIRELESS payloads: each stops at the bad record, before
// the new-AP event that follows it.
TEST_F(link_fixture, malformed_wireless_events_end_the_walk) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    const uint8_t ap2[6] = {2, 0, 0, 0, 0, 7};
    struct mcase {
        const char *name;
        std::vector<uint8_t> bad;
        const char *msg;
    };
    // Builds a point event with n payload octets that claims n + 1. For 28 and 24, the sizes of
    // the MIC failure and PMKID candidate structures, the payload would fit if the claim were
    // true.
    auto over = [](uint16_t cmd, size_t n) {
        return iw_stream().point(cmd, std::vector<uint8_t>(n, 0x30), 0, +1).bytes();
    };
    const mcase cases[] = {
        {"custom", over(IWEVCUSTOM, 10), "WEXT: Invalid IWEVCUSTOM length"},
        {"mic", over(IWEVMICHAELMICFAILURE, 28), "WEXT: Invalid IWEVMICHAELMICFAILURE length"},
        {"req", over(IWEVASSOCREQIE, 4), "WEXT: Invalid IWEVASSOCREQIE length"},
        {"resp", over(IWEVASSOCRESPIE, 4), "WEXT: Invalid IWEVASSOCRESPIE length"},
        {"pmkid", over(IWEVPMKIDCAND, 24), "WEXT: Invalid IWEVPMKIDCAND length"},
        {"point header cut", iw_stream().raw({6, 0, 0x02, 0x8c, 0, 0}).bytes(),
         "WEXT: Invalid IWEVCUSTOM length"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> payload = c.bad;
        // A valid new-AP event follows the bad record. It would raise EVENT_ASSOC if the walk went
        // on, so an empty list proves that it stopped.
        auto tail = iw_stream().ap(ap2).bytes();
        payload.insert(payload.end(), tail.begin(), tail.end());
        event_log events;
        log_capture log(MSG_DEBUG);
        feed_wireless(payload);
        EXPECT_TRUE(events.codes().empty());
        EXPECT_TRUE(log.has(c.msg));
        // A rejected request record must not leave elements behind for the next association to
        // report.
        EXPECT_FALSE(drv.assoc_req_ies);
    }
    // A record longer than what is left, and an address event too short to
    // hold an address.
    for (int delta : {1, 1000}) {
        auto b = iw_stream().ap(ap2).bytes();
        // Claims 1 or 1000 octets more than the buffer holds, covering a near miss and a gross
        // excess.
        uint16_t len = uint16_t(b.size() + delta);
        memcpy(b.data(), &len, 2);
        event_log events;
        feed_wireless(b);
        EXPECT_TRUE(events.codes().empty());
    }
    event_log events;
    // Two octets of family and five of address: one short of a complete address.
    feed_wireless(iw_stream().fixed(SIOCGIWAP, v({1, 0, 2, 0, 0, 0, 0})).bytes());
    EXPECT_TRUE(events.codes().empty());
}

TEST_F(link_fixture, custom_events) {
    // An empty codes list means the text is logged but raises no event. One bad part of an
    // ASSOCINFO text drops it whole, even when the request part is good.
    struct ccase {
        std::string text;
        std::vector<ev> codes;
    };
    const ccase cases[] = {
        {"MLME-MICHAELMICFAILURE.indication(keyid=0 unicast addr=02:00:00:00:00:01)",
         {ev::EVENT_MICHAEL_MIC_FAILURE}},
        {"MLME-MICHAELMICFAILURE.indication(keyid=1 broadcast)", {ev::EVENT_MICHAEL_MIC_FAILURE}},
        {"ASSOCINFO(ReqIEs=0003616263 RespIEs=010182)", {ev::EVENT_ASSOCINFO}},
        {"ASSOCINFO(ReqIEs=000161)", {ev::EVENT_ASSOCINFO}},
        {"ASSOCINFO(ReqIEs=00016 RespIEs=0101)", {}},  // odd request
        {"ASSOCINFO(ReqIEs=)", {}},                   // empty request
        {"ASSOCINFO(ReqIEs=0001 RespIEs=)", {}},      // response present but empty
        {"ASSOCINFO(ReqIEs=0001 RespIEs=010)", {}},   // response present but odd
        {"STKSTART.request=02:00:00:00:00:05", {ev::EVENT_STKSTART}},
        {"STKSTART.request=02:00:00", {}},
        {"something else", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        event_log events;
        log_capture log(MSG_MSGDUMP);
        feed_wireless(iw_stream().text(IWEVCUSTOM, c.text).bytes());
        EXPECT_EQ(events.codes(), c.codes);
        EXPECT_TRUE(log.has("WEXT: Custom wireless event: '" + c.text + "'"));
        // The checks below read the last recorded event, so cases that expect none, or another
        // kind, leave here.
        if (c.codes.empty() || c.codes[0] != ev::EVENT_ASSOCINFO)
            continue;
        const seen_event &e = event_log::all().back();
        // The accepted texts with RespIEs share one expectation and those without share another,
        // so a new ASSOCINFO case must carry the same octets: 0003616263 is SSID "abc", 000161 is
        // "a".
        if (c.text.find("RespIEs") != std::string::npos) {
            EXPECT_EQ(e.req, v({0, 3, 'a', 'b', 'c'}));
            EXPECT_EQ(e.resp, v({1, 1, 0x82}));
        } else {
            EXPECT_EQ(e.req, v({0, 1, 'a'}));
            EXPECT_TRUE(e.resp.empty());
        }
    }
    event_log events;
    feed_wireless(iw_stream()
                      .text(IWEVCUSTOM, "MLME-MICHAELMICFAILURE.indication(keyid=0 unicast )")
                      .text(IWEVCUSTOM, "MLME-MICHAELMICFAILURE.indication(keyid=1 broadcast)")
                      .text(IWEVCUSTOM, "STKSTART.request=02:00:00:00:00:05")
                      .bytes());
    // Three texts in one payload give three events in stream order, so a custom event does not end
    // the walk.
    ASSERT_EQ(event_log::all().size(), 3u);
    EXPECT_EQ(event_log::all()[0].flag, 1);
    EXPECT_EQ(event_log::all()[1].flag, 0);
    EXPECT_EQ(event_log::all()[2].addr, v({2, 0, 0, 0, 0, 5}));
    log_capture log(MSG_DEBUG);
    feed_wireless(iw_stream().text(IWEVCUSTOM, "STKSTART.request=nope").bytes());
    EXPECT_TRUE(log.has("WEXT: unrecognized STKSTART.request 'nope'"));
}

TEST_F(link_fixture, binary_events) {
    event_log events;
    log_capture log(MSG_DEBUG);
    // Michael MIC failure: flags with the group bit, the source address.
    std::vector<uint8_t> mic(28, 0);
    // The group bit is 4, and with the 1 beside it gives the flags=0x5 expected in the log.
    uint32_t flags = IW_MICFAILURE_GROUP | 1;
    memcpy(mic.data(), &flags, 4);
    // The socket address starts at offset 4: two octets of family, then the hardware address at
    // offset 6.
    mic[4] = 1;
    const uint8_t src[6] = {2, 0, 0, 0, 0, 0x33};
    memcpy(mic.data() + 6, src, 6);
    std::vector<uint8_t> pmk(24, 0);
    uint32_t pflags = IW_PMKID_CAND_PREAUTH;
    int32_t index = 3;
    memcpy(pmk.data(), &pflags, 4);
    memcpy(pmk.data() + 4, &index, 4);
    // Flags take octets 0 to 3 and the index 4 to 7, so the family is at 8 and the address at 10.
    pmk[8] = 1;
    memcpy(pmk.data() + 10, src, 6);
    // The payloads of 27 and 23 octets are one short of their structures and raise nothing. Their
    // lengths are honest, so the walk continues, as the candidate after the short MIC record
    // shows.
    feed_wireless(iw_stream()
                      .point(IWEVMICHAELMICFAILURE, mic)
                      .point(IWEVMICHAELMICFAILURE, std::vector<uint8_t>(27, 0))
                      .point(IWEVPMKIDCAND, pmk)
                      .point(IWEVPMKIDCAND, std::vector<uint8_t>(23, 0))
                      .bytes());
    ASSERT_EQ(events.codes(),
              (std::vector<ev>{ev::EVENT_MICHAEL_MIC_FAILURE, ev::EVENT_PMKID_CANDIDATE}));
    const auto &all = event_log::all();
    EXPECT_EQ(all[0].flag, 0); // group key: not unicast
    EXPECT_EQ(all[0].addr, v({2, 0, 0, 0, 0, 0x33}));
    EXPECT_EQ(all[1].addr, v({2, 0, 0, 0, 0, 0x33}));
    EXPECT_EQ(all[1].index, 3);
    EXPECT_EQ(all[1].flag, 1);
    EXPECT_TRUE(log.has("Michael MIC failure wireless event: flags=0x5 src_addr=02:00:00:00:00:33"));
    EXPECT_TRUE(log.has("PMKID candidate wireless event: flags=0x1 index=3 bssid=02:00:00:00:00:33"));
}

TEST_F(link_fixture, new_ap_of_fours_is_a_disassociation) {
    event_log events;
    const uint8_t fours[6] = {0x44, 0x44, 0x44, 0x44, 0x44, 0x44};
    // The request elements come first, so they are already stored when the address of 0x44 octets
    // arrives. With an ordinary address they would have been reported in EVENT_ASSOCINFO.
    feed_wireless(iw_stream().point(IWEVASSOCREQIE, v({0, 1, 'x'})).ap(fours).bytes());
    EXPECT_EQ(events.codes(), std::vector<ev>{ev::EVENT_DISASSOC});
    EXPECT_FALSE(drv.assoc_req_ies); // dropped, not kept for the next association
}

} // namespace
