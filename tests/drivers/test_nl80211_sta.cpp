// The nl80211 station side against a scripted kernel: scans in AP mode,
// the scan time-out on a virtual clock, scan results (one entry recorded
// from the kernel in the VM rig) and the station's notifications (recorded
// ones and built ones).
#include <cerrno>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "drivers/nl80211_hwsim_sta_events.inc"
#include "drivers/nl80211_sta_cmds.h"
#include "drivers/nl80211_sta_fixture.h"
#include "support/recorded.h"

using namespace nl80211;
using namespace nl80211_test;

namespace {

// Runs the driver's station code without a kernel: requests the driver makes are answered by a
// test's kernel.answer callback and kept in kernel.requests, while feed() hands it notifications
// and the events it raises gather in sta_events(). Tests then compare requests, events and the
// fields of drv, which the driver code reads and changes. Many tests loop over a table of rows
// that share one drv and one event list, so a row first puts back the state it depends on.
// Time-outs run on a virtual clock that moves when a test sets it, and the loop has to be rebuilt
// between such runs.
const uint8_t AP[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t STA[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const uint8_t OTHER[6] = {0x02, 0x00, 0x00, 0x00, 0x07, 0x00};

namespace vclock {
// Not set back between runs, so the clock moves on from row to row. Callers read a start from it
// and work with offsets, not with absolute times.
long now_ms = 5000000;
int clock(os_time *t) {
    t->sec = now_ms / 1000;
    // The milliseconds left over become microseconds: 5009999 ms gives 5009 s and 999000 us.
    t->usec = (now_ms % 1000) * 1000;
    return 0;
}
} // namespace vclock

// Has the signature of an eloop time-out handler. run_at() queues it to end eloop_serve().
void stop_loop(void *, void *) { eloop_stop(); }

// A GET_SCAN dump entry as the kernel lays it out.
struct bss_entry {
    // A plain pointer, not a copy: the six octets have to outlive build(), as the constants above
    // do.
    const uint8_t *bssid = AP;
    uint32_t freq = 2412;
    blob ies, beacon_ies;
    // -1 leaves the attribute out. Zero could not mean absent, because
    // NL80211_BSS_STATUS_AUTHENTICATED is 0.
    int status = -1;
    // Signal in hundredths of a dBm, so -4500 stands for -45 dBm. Being optional, it keeps a
    // missing signal apart from a signal of 0.
    std::optional<int32_t> mbm;
    std::optional<uint8_t> unspec;
    blob build() const {
        nl_builder b(28, NL80211_CMD_NEW_SCAN_RESULTS);
        // The nest stays open until nest_end() below, so the optional attributes that follow end
        // up inside NL80211_ATTR_BSS.
        b.u32(NL80211_ATTR_IFINDEX, 5).nest_begin(NL80211_ATTR_BSS).mac(NL80211_BSS_BSSID, bssid).u32(
            NL80211_BSS_FREQUENCY, freq);
        if (!ies.empty())
            b.data(NL80211_BSS_INFORMATION_ELEMENTS, ies);
        if (!beacon_ies.empty())
            b.data(NL80211_BSS_BEACON_IES, beacon_ies);
        if (status >= 0)
            b.u32(NL80211_BSS_STATUS, uint32_t(status));
        if (mbm)
            b.s32(NL80211_BSS_SIGNAL_MBM, *mbm);
        if (unspec)
            b.u8(NL80211_BSS_SIGNAL_UNSPEC, *unspec);
        // The result can serve as a reply to NL80211_CMD_GET_SCAN or go straight into
        // scan_collector::add_entry().
        return attrs_of(b.nest_end().finish());
    }
};

// Builds an SSID element: ID 0, a length octet, then the name without a terminator. "corvane"
// becomes 00 07 and its seven characters.
blob ssid_ie(const std::string &s) {
    blob b{0, uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

blob survey(uint32_t freq, int8_t noise) {
    nl_builder b(28, NL80211_CMD_NEW_SURVEY_RESULTS);
    // The attribute is a u8 holding a signed value in two's complement: -95 dBm travels as 161 and
    // has to be read back as int8_t.
    b.nest_begin(NL80211_ATTR_SURVEY_INFO).u32(NL80211_SURVEY_INFO_FREQUENCY, freq).u8(NL80211_SURVEY_INFO_NOISE,
                                                                                       uint8_t(noise));
    return attrs_of(b.nest_end().finish());
}

// A management frame: frame control, addresses 1 to 3, then the body.
blob mgmt(uint8_t fc0, const uint8_t *a1, const uint8_t *a2, const uint8_t *a3, const blob &body) {
    // The header is 24 octets: frame control (2), duration (2), three addresses of 6 at offsets 4,
    // 10 and 16, and sequence control (2). What is not set below stays zero, and the body begins
    // at offset 24.
    blob f(24, 0);
    // The upper four bits hold the subtype and the management type is zero: 0x10 is an association
    // response, 0xa0 a disassociation, 0xb0 an authentication and 0xc0 a deauthentication.
    f[0] = fc0;
    std::memcpy(&f[4], a1, 6);
    std::memcpy(&f[10], a2, 6);
    std::memcpy(&f[16], a3, 6);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

class nl80211_sta : public sta_fixture {
protected:
    void TearDown() override {
        sta_fixture::TearDown();
        // TearDown also runs after a failed ASSERT, so the virtual clock a test installed does not
        // stay in place for the next one.
        os_set_clock(nullptr);
    }
    // A loop of its own for each run: a stopped loop stays stopped.
    void fresh_loop() {
        eloop_teardown();
        eloop_setup();
        // drv is not touched here. A test that depends on scan_complete_events or the interface
        // mode sets it after this call.
        sta_events().clear();
    }
    // Runs the loop with the clock at ms after start and stops it there.
    void run_at(long start, long ms) {
        // The clock has to move before the stop is queued. Queued first, the stop would be due at
        // the old time, ahead of a scan time-out that the run is meant to reach.
        vclock::now_ms = start + ms;
        // Due at once by the virtual clock. A scan time-out due at start + 10000 comes before a
        // stop at start + 10001 and so is run, while with a stop at start + 9999 it is still
        // pending when the loop ends.
        eloop_add_timeout(0, 0, stop_loop, nullptr, nullptr);
        eloop_serve();
    }
    // The station's interface in the VM the notifications were recorded in.
    static int recorded_ifindex() {
        // The index is read out of a recorded message, so it follows the recording if that is
        // replaced. The copy takes the four octets in host byte order, which is why tests using it
        // skip big-endian machines.
        auto a = decode_nest(hex(hwsim_authenticate_event));
        uint32_t i = 0;
        std::memcpy(&i, a.at(NL80211_ATTR_IFINDEX).data(), 4);
        return int(i);
    }
    // For tests where other kinds of event may be in the list as well, so that its size alone
    // would not tell.
    size_t count(driver_event code) {
        size_t n = 0;
        for (const auto &e : sta_events())
            n += e.code == code;
        return n;
    }
};

} // namespace

TEST_F(nl80211_sta, scan_in_ap_mode_switches_to_station_and_back) {
    drv.nlmode = NL80211_IFTYPE_AP;
    drv.no_monitor_iface_capab = true;
    // The driver scans only in station mode.
    kernel.answer = [&](const decoded &d, std::vector<blob> &) {
        // drv is captured by reference, so the mode is looked at when each request arrives. The
        // first trigger meets AP mode and gets -EOPNOTSUPP; the second passes because drv.nlmode
        // has become station by then.
        return d.cmd == NL80211_CMD_TRIGGER_SCAN && drv.nlmode == NL80211_IFTYPE_AP ? -EOPNOTSUPP : 0;
    };
    scan_params p{};
    ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p), 0);
    EXPECT_EQ(kernel.cmds(),
              std::vector<uint8_t>({NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_SET_INTERFACE, NL80211_CMD_TRIGGER_SCAN}));
    EXPECT_EQ(drv.nlmode, uint32_t(NL80211_IFTYPE_STATION));
    // Holds the mode to return to after the scan; 0 means there is nothing to restore.
    EXPECT_EQ(drv.ap_scan_as_station, uint32_t(NL80211_IFTYPE_AP));

    // Either end of a scan, completed or aborted, has to bring AP mode back.
    for (uint8_t cmd : {NL80211_CMD_NEW_SCAN_RESULTS, NL80211_CMD_SCAN_ABORTED}) {
        SCOPED_TRACE(int(cmd));
        // The first pass ends the scan started above and leaves the interface in AP mode, so the
        // second pass needs a scan of its own before there is anything to abort.
        if (cmd == NL80211_CMD_SCAN_ABORTED) {
            ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p), 0);
            EXPECT_EQ(drv.nlmode, uint32_t(NL80211_IFTYPE_STATION));
        }
        // Cleared after the scan was started, so that the switch back is the one request left to
        // compare.
        kernel.requests.clear();
        sta_events().clear();
        nl_builder ev(28, cmd);
        ev.u32(NL80211_ATTR_IFINDEX, 5);
        feed(ev);
        ASSERT_EQ(kernel.cmds(), std::vector<uint8_t>({NL80211_CMD_SET_INTERFACE}));
        EXPECT_EQ(kernel.requests[0].u32(NL80211_ATTR_IFTYPE), uint32_t(NL80211_IFTYPE_AP));
        EXPECT_EQ(drv.nlmode, uint32_t(NL80211_IFTYPE_AP));
        EXPECT_EQ(drv.ap_scan_as_station, 0u);
        ASSERT_EQ(sta_events().size(), 1u);
        EXPECT_EQ(sta_events()[0].code, driver_event::EVENT_SCAN_RESULTS);
        // An abort is reported with the same event code as completion; the flag tells them apart.
        EXPECT_EQ(sta_events()[0].flag, cmd == NL80211_CMD_SCAN_ABORTED);
    }

    // Refused in station mode too: back to AP mode and the error returned.
    kernel.requests.clear();
    kernel.answer = [](const decoded &d, std::vector<blob> &) {
        return d.cmd == NL80211_CMD_TRIGGER_SCAN ? -EBUSY : 0;
    };
    EXPECT_EQ(nl80211_driver_ops.scan(priv(), &p), -EBUSY);
    EXPECT_EQ(drv.nlmode, uint32_t(NL80211_IFTYPE_AP));
    EXPECT_EQ(drv.ap_scan_as_station, 0u);
    // The restoring SET_INTERFACE has to be the last request. Had the driver stopped at the
    // refused trigger, the last one would be TRIGGER_SCAN.
    EXPECT_EQ(kernel.requests.back().u32(NL80211_ATTR_IFTYPE), uint32_t(NL80211_IFTYPE_AP));

    // A station-mode interface does not switch.
    kernel.requests.clear();
    drv.nlmode = NL80211_IFTYPE_STATION;
    // The same -EBUSY, but with a single request: there is no other mode to retry in and none to
    // restore.
    EXPECT_EQ(nl80211_driver_ops.scan(priv(), &p), -EBUSY);
    EXPECT_EQ(kernel.cmds(), std::vector<uint8_t>({NL80211_CMD_TRIGGER_SCAN}));
}

// Without a completion event the results are asked for after 10 s, or
// 30 s once the kernel has shown that it reports completion.
TEST_F(nl80211_sta, scan_timeout_delivers_results_without_record) {
    os_set_clock(vclock::clock);
    // Each limit is probed 1 ms to either side, 9999 and 10001 for 10 s, 29999 and 30001 for 30 s.
    // The exact instant is left open.
    struct row {
        bool complete_events;
        long after_ms;
        bool fired;
    } rows[] = {{false, 9999, false}, {false, 10001, true}, {true, 29999, false}, {true, 30001, true}};
    scan_params p{};
    for (const row &r : rows) {
        SCOPED_TRACE(r.after_ms);
        fresh_loop();
        drv.scan_complete_events = r.complete_events;
        // Taken right before the scan, as earlier rows have already moved the clock.
        long start = vclock::now_ms;
        ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p), 0);
        run_at(start, r.after_ms);
        ASSERT_EQ(sta_events().size(), r.fired ? 1u : 0u);
        if (r.fired) {
            EXPECT_EQ(sta_events()[0].code, driver_event::EVENT_SCAN_RESULTS);
            // No notification came from the kernel in this run, so the event made by the time-out
            // carries no record of one.
            EXPECT_FALSE(sta_events()[0].has_record);
        }
    }

    // A second scan replaces the pending time-out; the results event
    // cancels it; a time-out restores an AP mode left for the scan.
    fresh_loop();
    drv.scan_complete_events = false;
    long start = vclock::now_ms;
    ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p), 0);
    // The second scan starts 5000 ms after the first, which puts its time-out at start + 15000. At
    // start + 10001 only the first scan's time-out could have fired.
    vclock::now_ms += 5000;
    ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p), 0);
    run_at(start, 10001);
    EXPECT_TRUE(sta_events().empty()) << "the first scan's time-out was replaced";

    fresh_loop();
    drv.scan_complete_events = false;
    start = vclock::now_ms;
    ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p), 0);
    nl_builder done(28, NL80211_CMD_NEW_SCAN_RESULTS);
    done.u32(NL80211_ATTR_IFINDEX, 5);
    feed(done);
    // 60000 ms lies beyond both the 10 s and the 30 s limit, so a time-out that survived would add
    // a second event whichever limit applied.
    run_at(start, 60000);
    EXPECT_EQ(count(driver_event::EVENT_SCAN_RESULTS), 1u) << "only the results event itself";

    fresh_loop();
    // Sets by hand what a scan begun in AP mode leaves behind, so that the restoring is tested
    // from the time-out alone.
    drv.ap_scan_as_station = NL80211_IFTYPE_AP;
    drv.no_monitor_iface_capab = true;
    // The 10 s limit needs this flag to be false, so it is set again after the completion event
    // fed in the run before.
    drv.scan_complete_events = false;
    start = vclock::now_ms;
    ASSERT_EQ(nl80211_driver_ops.scan(priv(), &p), 0);
    run_at(start, 10001);
    EXPECT_EQ(count(driver_event::EVENT_SCAN_RESULTS), 1u);
    EXPECT_EQ(drv.nlmode, uint32_t(NL80211_IFTYPE_AP));
    EXPECT_EQ(drv.ap_scan_as_station, 0u);
}

// Follows a whole request: the scan dump gives the entry, the survey dump the noise, and both are
// joined in the result.
TEST_F(nl80211_sta, recorded_scan_entry_with_survey_noise) {
    // Integers in netlink attributes are in the byte order of the machine that made them, so a
    // recorded message cannot be replayed on a machine with the other order.
    SKIP_RECORDED_ON_BIG_ENDIAN();
    blob entry = hex(hwsim_scan_entry);
    kernel.answer = [&](const decoded &d, std::vector<blob> &replies) {
        if (d.cmd == NL80211_CMD_GET_SCAN)
            replies = {entry};
        else if (d.cmd == NL80211_CMD_GET_SURVEY)
            replies = {survey(2412, -95), survey(2437, -92)};
        return 0;
    };
    scan_results *res = nl80211_driver_ops.get_scan_results(priv());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->num, 1u);
    const scan_result *r = res->res[0];
    EXPECT_EQ(blob(r->bssid, r->bssid + 6), blob(AP, AP + 6));
    EXPECT_EQ(r->freq, 2437);
    EXPECT_EQ(r->beacon_int, 100);
    EXPECT_EQ(r->level, -20);
    // The survey is matched by frequency: the entry is on 2437 and takes -92, not the -95 reported
    // for 2412.
    EXPECT_EQ(r->noise, -92);
    EXPECT_EQ(r->flags, unsigned(SCAN_QUAL_INVALID | SCAN_LEVEL_DBM)) << "noise known from the survey";
    auto ssid = find_ssid_element(scan_result_ies(r));
    ASSERT_TRUE(ssid);
    EXPECT_EQ(std::string(ssid->begin(), ssid->end()), "corvane");
    EXPECT_EQ(r->ie_len, 31u);
    EXPECT_NE(r->tsf, 0u);
    // The caller owns the results. r points into them, so they are freed after the last check that
    // reads it.
    scan_results_free(res);

    // The dump failing gives no results at all.
    kernel.answer = [](const decoded &, std::vector<blob> &) { return -ENODEV; };
    // A failed dump gives a null pointer, unlike a scan that finds nothing, which the collector
    // reports as a list with num 0.
    EXPECT_EQ(nl80211_driver_ops.get_scan_results(priv()), nullptr);
}

// Feeds built entries straight to the collector, with no requests involved. Entries count as
// duplicates when both BSSID and SSID agree, and then the associated one wins whichever comes
// first.
TEST_F(nl80211_sta, scan_entries_filtered_deduplicated_and_signal_flags) {
    struct row {
        const char *name;
        std::vector<bss_entry> in;
        // Left empty, it lets all entries through.
        std::vector<std::string> filter;
        // Kept entries: frequency and flags.
        std::vector<std::pair<uint32_t, unsigned>> out;
    };
    // Flags expected for a signal given in mBm: the level is valid and in dBm, while noise and
    // quality are unknown.
    const unsigned DBM = SCAN_NOISE_INVALID | SCAN_QUAL_INVALID | SCAN_LEVEL_DBM;
    const unsigned NONE = SCAN_NOISE_INVALID | SCAN_QUAL_INVALID | SCAN_LEVEL_INVALID;
    bss_entry a;
    a.ies = ssid_ie("corvane");
    a.mbm = -4500;
    // Same BSSID and SSID as a, but another frequency, so the output shows which of the two was
    // kept: 2412 for a, 2437 for this one.
    bss_entry a_assoc = a;
    a_assoc.freq = 2437;
    a_assoc.status = NL80211_BSS_STATUS_ASSOCIATED;
    bss_entry other_ssid = a;
    other_ssid.freq = 2462;
    other_ssid.ies = ssid_ie("elsewhere");
    // Has no elements other than those of the Beacon, so its SSID can be found there alone. Its
    // unspecified signal counts as a quality, which is why SCAN_QUAL_INVALID is missing from its
    // expected flags.
    bss_entry beacon_only;
    beacon_only.bssid = OTHER;
    beacon_only.beacon_ies = ssid_ie("corvane");
    beacon_only.unspec = 40;
    bss_entry no_ssid;
    no_ssid.bssid = STA;
    // A single element with ID 1, so the entry is kept without a filter and matches none when
    // there is one.
    no_ssid.ies = {0x01, 0x01, 0x82};
    bss_entry truncated = no_ssid;
    truncated.ies = {0x01, 0x01, 0x82, 0x00, 0x09, 'c', 'o'}; // SSID runs past the end
    // In the long filter row, a and beacon_only share SSID and frequency, yet both stay because
    // their BSSIDs differ. In the last row "corvan" is a prefix of "corvane", 6 octets against 7,
    // and must not match.
    row rows[] = {
        {"associated duplicate replaces", {a, a_assoc}, {}, {{2437, DBM | SCAN_ASSOCIATED}}},
        {"duplicate of the associated is dropped", {a_assoc, a}, {}, {{2437, DBM | SCAN_ASSOCIATED}}},
        {"plain duplicate is dropped", {a, a}, {}, {{2412, DBM}}},
        {"same BSSID, other SSID: both kept", {a, other_ssid}, {}, {{2412, DBM}, {2462, DBM}}},
        {"unspecified signal, SSID from the Beacon", {beacon_only}, {},
         {{2412, SCAN_NOISE_INVALID | SCAN_LEVEL_INVALID}}},
        {"no signal at all", {no_ssid}, {}, {{2412, NONE}}},
        {"filter keeps matching SSIDs only", {a, other_ssid, beacon_only, no_ssid, truncated}, {"corvane", "x"},
         {{2412, DBM}, {2412, SCAN_NOISE_INVALID | SCAN_LEVEL_INVALID}}},
        {"a filter SSID must match in length", {a}, {"corvan"}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<scan_filter_ssid> f(r.filter.size());
        for (size_t i = 0; i < f.size(); i++) {
            std::memcpy(f[i].ssid, r.filter[i].data(), r.filter[i].size());
            // The SSID has no terminator, so the length has to be given separately.
            f[i].ssid_len = r.filter[i].size();
        }
        scan_collector c(f);
        for (const auto &e : r.in)
            c.add_entry(e.build());
        scan_results *res = c.finish();
        ASSERT_TRUE(res);
        // Has to hold before the loop below, which indexes the results by the expected count. The
        // comparison is by position, so the order of kept entries is tested too.
        ASSERT_EQ(res->num, r.out.size());
        for (size_t i = 0; i < r.out.size(); i++) {
            EXPECT_EQ(uint32_t(res->res[i]->freq), r.out[i].first) << i;
            EXPECT_EQ(res->res[i]->flags, r.out[i].second) << i;
        }
        scan_results_free(res);
    }
    // A length of 9 with two octets left, and an ID octet with no length behind it, both give no
    // SSID.
    EXPECT_FALSE(find_ssid_element(truncated.ies));
    EXPECT_FALSE(find_ssid_element(blob{0x00}));
}

// The kernel's view of authentication and association against ours; with
// an own SME a mismatch is cleared with a local-state-only
// deauthentication, with the driver's SME nothing is sent.
TEST_F(nl80211_sta, scan_results_checked_against_local_state) {
    // local is what we take for our BSS and entry is what the kernel reports with status. cleared
    // lists the addresses deauthenticated, in order: when the kernel is associated with OTHER and
    // we with AP, OTHER goes first and AP second.
    struct row {
        const char *name;
        bool own_sme;
        bool associated;
        const uint8_t *local;
        int status;
        const uint8_t *entry;
        std::vector<blob> cleared;
    } rows[] = {
        {"authenticated with an unknown BSS", true, false, AP, NL80211_BSS_STATUS_AUTHENTICATED, OTHER,
         {blob(OTHER, OTHER + 6)}},
        {"authenticated with our own BSS", true, false, AP, NL80211_BSS_STATUS_AUTHENTICATED, AP, {}},
        {"associated while we are not", true, false, AP, NL80211_BSS_STATUS_ASSOCIATED, AP, {blob(AP, AP + 6)}},
        {"associated with another BSS", true, true, AP, NL80211_BSS_STATUS_ASSOCIATED, OTHER,
         {blob(OTHER, OTHER + 6), blob(AP, AP + 6)}},
        {"associated as we are", true, true, AP, NL80211_BSS_STATUS_ASSOCIATED, AP, {}},
        {"driver SME", false, false, AP, NL80211_BSS_STATUS_ASSOCIATED, OTHER, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        drv.capa.flags = r.own_sme ? uint32_t(DRV_FLAG_SME) : 0u;
        // Set again in each row, since clearing a mismatch may change the local state.
        drv.associated = r.associated;
        std::memcpy(drv.bssid, r.local, 6);
        // With no BSS remembered from authentication, a match can come from drv.bssid alone, as in
        // the row with our own BSS.
        std::memset(drv.auth_bssid, 0, 6);
        bss_entry e;
        e.bssid = r.entry;
        e.ies = ssid_ie("x");
        e.status = r.status;
        kernel.requests.clear();
        kernel.answer = [&](const decoded &d, std::vector<blob> &replies) {
            if (d.cmd == NL80211_CMD_GET_SCAN)
                replies = {e.build()};
            return 0;
        };
        // The entries themselves do not matter here. The comparison happens while the results are
        // fetched, and its effect is in kernel.requests.
        scan_results_free(nl80211_driver_ops.get_scan_results(priv()));
        std::vector<blob> cleared;
        for (const auto &q : kernel.requests) {
            if (q.cmd != NL80211_CMD_DEAUTHENTICATE)
                continue;
            EXPECT_TRUE(q.has(NL80211_ATTR_LOCAL_STATE_CHANGE));
            // Reason 2 says that the previous authentication is no longer valid.
            EXPECT_EQ(q.u16(NL80211_ATTR_REASON_CODE), 2);
            cleared.push_back(q.at(NL80211_ATTR_MAC));
        }
        EXPECT_EQ(cleared, r.cleared);
    }
}

// --- notifications -----------------------------------------------------------

TEST_F(nl80211_sta, recorded_join_with_own_sme) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    // The recorded messages name the interface of the VM, so the driver's interface takes on that
    // index.
    drv.ifindex = recorded_ifindex();
    feed(NL80211_CMD_AUTHENTICATE, hex(hwsim_authenticate_event));
    ASSERT_EQ(sta_events().size(), 1u);
    // Refers into the event list, which the next feed() may move. Read it before feeding again;
    // the same goes for assoc below.
    const sta_event &auth = sta_events()[0];
    EXPECT_EQ(auth.code, driver_event::EVENT_AUTH);
    EXPECT_EQ(auth.addr, blob(AP, AP + 6));
    EXPECT_EQ(auth.status, 0);
    EXPECT_EQ(blob(drv.auth_bssid, drv.auth_bssid + 6), blob(AP, AP + 6));

    // Set by hand, as no association is requested in this test. The event is expected to report
    // this frequency.
    drv.assoc_freq = 2437;
    feed(NL80211_CMD_ASSOCIATE, hex(hwsim_associate_event));
    ASSERT_EQ(sta_events().size(), 2u);
    const sta_event &assoc = sta_events()[1];
    EXPECT_EQ(assoc.code, driver_event::EVENT_ASSOC);
    EXPECT_EQ(assoc.freq, 2437u);
    EXPECT_FALSE(assoc.ies.empty()) << "the response's elements";
    EXPECT_TRUE(drv.associated);
    EXPECT_EQ(blob(drv.bssid, drv.bssid + 6), blob(AP, AP + 6));
    uint8_t bssid[6];
    EXPECT_EQ(nl80211_driver_ops.get_bssid(priv(), bssid), 0);

    // cfg80211 reports the same association as CONNECT, and the leave as
    // DISCONNECT: with an own SME both are ignored.
    feed(NL80211_CMD_CONNECT, hex(hwsim_connect_event));
    EXPECT_EQ(sta_events().size(), 2u);
    feed(NL80211_CMD_DEAUTHENTICATE, hex(hwsim_deauthenticate_event));
    ASSERT_EQ(sta_events().size(), 3u);
    EXPECT_EQ(sta_events()[2].code, driver_event::EVENT_DEAUTH);
    EXPECT_EQ(sta_events()[2].addr, blob(AP, AP + 6));
    EXPECT_EQ(sta_events()[2].reason, 3);
    EXPECT_FALSE(drv.associated);
    feed(NL80211_CMD_DISCONNECT, hex(hwsim_disconnect_event));
    EXPECT_EQ(sta_events().size(), 3u);
    // The whole join and leave was followed from notifications, without asking the kernel for
    // anything.
    EXPECT_TRUE(kernel.requests.empty());
}

TEST_F(nl80211_sta, recorded_connect_and_disconnect_with_driver_sme) {
    SKIP_RECORDED_ON_BIG_ENDIAN();
    drv.ifindex = recorded_ifindex();
    // Without DRV_FLAG_SME the CONNECT and DISCONNECT notifications are the ones that count.
    drv.capa.flags = 0;
    // Differs on purpose from the 2437 of the scan entries, so the reported frequency shows where
    // it came from.
    drv.assoc_freq = 2412;
    blob entry = hex(hwsim_scan_entry);
    // The recorded entry has no status: mark it associated as the kernel
    // does once connected.
    bss_entry assoc;
    assoc.freq = 2437;
    assoc.status = NL80211_BSS_STATUS_ASSOCIATED;
    // The associated entry of the dump supplies 2437. The recorded entry is on 2437 too but has no
    // status, so with it alone, or with a failed dump, the event falls back to the 2412 of
    // drv.assoc_freq.
    struct row {
        const char *name;
        int dump_rc;
        std::vector<blob> dump;
        unsigned freq;
    } rows[] = {{"frequency from the scan dump", 0, {entry, assoc.build()}, 2437},
                {"no associated entry", 0, {entry}, 2412},
                {"dump fails", -EBUSY, {}, 2412}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sta_events().clear();
        // In place before the feed, because the driver asks for the scan dump while it handles
        // CONNECT.
        kernel.answer = [&](const decoded &d, std::vector<blob> &replies) {
            if (d.cmd != NL80211_CMD_GET_SCAN)
                return 0;
            replies = r.dump;
            return r.dump_rc;
        };
        feed(NL80211_CMD_CONNECT, hex(hwsim_connect_event));
        ASSERT_EQ(sta_events().size(), 1u);
        const sta_event &e = sta_events()[0];
        EXPECT_EQ(e.code, driver_event::EVENT_ASSOC);
        // drv.assoc_freq is not set again between rows, so the 2412 of the later rows also shows
        // that the 2437 found in the first did not overwrite it.
        EXPECT_EQ(e.freq, r.freq);
        EXPECT_FALSE(e.req_ies.empty());
        EXPECT_FALSE(e.ies.empty());
        EXPECT_TRUE(drv.associated);
        EXPECT_EQ(blob(drv.bssid, drv.bssid + 6), blob(AP, AP + 6));
    }
    sta_events().clear();
    feed(NL80211_CMD_DISCONNECT, hex(hwsim_disconnect_event));
    ASSERT_EQ(sta_events().size(), 1u);
    // The driver's SME does not tell which frame ended the connection; DISCONNECT is reported as a
    // disassociation.
    EXPECT_EQ(sta_events()[0].code, driver_event::EVENT_DISASSOC);
    EXPECT_EQ(sta_events()[0].reason, 3);
    EXPECT_FALSE(drv.associated);
}

TEST_F(nl80211_sta, connect_with_status_code_is_a_rejection) {
    drv.capa.flags = 0;
    const uint8_t resp[] = {0x01, 0x01, 0x82};
    nl_builder b(28, NL80211_CMD_CONNECT);
    // A status code other than 0 turns CONNECT into a refusal. 17 is the code of an access point
    // that can take no more stations.
    b.u32(NL80211_ATTR_IFINDEX, 5).mac(NL80211_ATTR_MAC, AP).u16(NL80211_ATTR_STATUS_CODE, 17).data(
        NL80211_ATTR_RESP_IE, resp);
    feed(b);
    ASSERT_EQ(sta_events().size(), 1u);
    EXPECT_EQ(sta_events()[0].code, driver_event::EVENT_ASSOC_REJECT);
    EXPECT_EQ(sta_events()[0].status, 17);
    EXPECT_EQ(sta_events()[0].addr, blob(AP, AP + 6));
    EXPECT_EQ(sta_events()[0].ies, blob(resp, resp + 3));
    EXPECT_FALSE(drv.associated);
    // A refused connection has no frequency to look up, so no scan dump is asked for, unlike after
    // a successful CONNECT.
    EXPECT_TRUE(kernel.requests.empty());
}

TEST_F(nl80211_sta, deauthentication_only_from_our_bss) {
    // The frame body: reason code 7 in little-endian order, then an empty vendor element (ID 0xdd,
    // length 0) that must not disturb the reading of the reason.
    const blob reason{0x07, 0x00, 0xdd, 0x00};
    // While associated, a frame counts if it comes from drv.bssid or drv.auth_bssid. Without an
    // association there is nothing to protect, and the frame is reported whoever sent it.
    struct row {
        const char *name;
        bool associated;
        const uint8_t *bssid;
        bool event;
    } rows[] = {{"from an unknown BSS while associated", true, OTHER, false},
                {"from our BSS", true, AP, true},
                {"from the BSS we authenticated with", true, STA, true},
                {"while not associated", false, OTHER, true}};
    for (uint8_t cmd : {NL80211_CMD_DEAUTHENTICATE, NL80211_CMD_DISASSOCIATE}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (cmd == NL80211_CMD_DISASSOCIATE ? " (disassoc)" : ""));
            sta_events().clear();
            // An accepted frame ends the association, so this is put back before each of the eight
            // combinations.
            drv.associated = r.associated;
            std::memcpy(drv.bssid, AP, 6);
            // STA is used here as the BSSID of a second access point, apart from being the
            // receiver's address in the frame.
            std::memcpy(drv.auth_bssid, STA, 6);
            nl_builder b(28, cmd);
            b.u32(NL80211_ATTR_IFINDEX, 5).data(NL80211_ATTR_FRAME,
                                                mgmt(cmd == NL80211_CMD_DISASSOCIATE ? 0xa0 : 0xc0, STA, r.bssid,
                                                     r.bssid, reason));
            feed(b);
            ASSERT_EQ(sta_events().size(), r.event ? 1u : 0u);
            // An ignored frame leaves the association standing; a reported one ends it.
            EXPECT_EQ(drv.associated, r.associated && !r.event);
            if (r.event) {
                const sta_event &e = sta_events()[0];
                EXPECT_EQ(e.code, cmd == NL80211_CMD_DEAUTHENTICATE ? driver_event::EVENT_DEAUTH
                                                                    : driver_event::EVENT_DISASSOC);
                EXPECT_EQ(e.addr, blob(r.bssid, r.bssid + 6));
                EXPECT_EQ(e.reason, 7);
            }
        }
    }
}

TEST_F(nl80211_sta, mlme_frames_timeouts_and_short_frames) {
    const blob assoc_fail{0x11, 0x04, 0x11, 0x00, 0x00, 0x00}; // capabilities, status 17, AID
    // Authentication and association responses need 30 octets, the 24 of the header and 6 fixed
    // ones, so a body of 5 makes 29 and no event. A deauthentication of 23 octets is still
    // reported, though without an address, whereas an unprotected one of that length is dropped.
    struct row {
        const char *name;
        uint8_t cmd;
        blob frame;
        bool timed_out;
        driver_event code; // EVENT_BEST_CHANNEL: none expected
        // Null means that the event carries no address. In the refused association the sender is
        // OTHER and address 3 is AP, and AP is expected: the address comes from the BSSID field,
        // not from the sender.
        const uint8_t *addr;
        // -1 leaves the status unchecked.
        int status;
    } rows[] = {
        {"authentication time-out", NL80211_CMD_AUTHENTICATE, {}, true, driver_event::EVENT_AUTH_TIMED_OUT, AP, -1},
        {"association time-out", NL80211_CMD_ASSOCIATE, {}, true, driver_event::EVENT_ASSOC_TIMED_OUT, AP, -1},
        {"association refused", NL80211_CMD_ASSOCIATE, mgmt(0x10, STA, OTHER, AP, assoc_fail), false,
         driver_event::EVENT_ASSOC_REJECT, AP, 17},
        {"authentication of 29 octets", NL80211_CMD_AUTHENTICATE, mgmt(0xb0, STA, AP, AP, blob(5, 0)), false,
         driver_event::EVENT_BEST_CHANNEL, nullptr, -1},
        {"association response of 29 octets", NL80211_CMD_ASSOCIATE, mgmt(0x10, STA, AP, AP, blob(5, 0)), false,
         driver_event::EVENT_BEST_CHANNEL, nullptr, -1},
        {"deauthentication of 23 octets", NL80211_CMD_DEAUTHENTICATE, blob(23, 0xc0), false,
         driver_event::EVENT_DEAUTH, nullptr, -1},
        {"unprotected deauthentication", NL80211_CMD_UNPROT_DEAUTHENTICATE, mgmt(0xc0, STA, AP, AP, {0x06, 0x00}),
         false, driver_event::EVENT_UNPROT_DEAUTH, AP, -1},
        {"unprotected deauthentication of 23 octets", NL80211_CMD_UNPROT_DEAUTHENTICATE, blob(23, 0), false,
         driver_event::EVENT_BEST_CHANNEL, nullptr, -1},
        {"no frame", NL80211_CMD_DEAUTHENTICATE, {}, false, driver_event::EVENT_BEST_CHANNEL, nullptr, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sta_events().clear();
        drv.associated = true;
        nl_builder b(28, r.cmd);
        b.u32(NL80211_ATTR_IFINDEX, 5);
        // A time-out has no frame to take an address from, so the address comes as an attribute.
        if (r.timed_out)
            b.flag(NL80211_ATTR_TIMED_OUT).mac(NL80211_ATTR_MAC, AP);
        if (!r.frame.empty())
            b.data(NL80211_ATTR_FRAME, r.frame);
        feed(b);
        if (r.code == driver_event::EVENT_BEST_CHANNEL) {
            EXPECT_TRUE(sta_events().empty());
            continue;
        }
        ASSERT_EQ(sta_events().size(), 1u);
        EXPECT_EQ(sta_events()[0].code, r.code);
        EXPECT_EQ(sta_events()[0].addr, r.addr ? blob(r.addr, r.addr + 6) : blob());
        if (r.status >= 0) {
            EXPECT_EQ(sta_events()[0].status, r.status);
        }
    }
}

TEST_F(nl80211_sta, other_station_notifications) {
    // The replay counter has 8 octets. One row passes the first 7 of them and expects no event.
    const uint8_t ctr[8] = {0, 0, 0, 0, 0, 0, 1, 2};
    struct row {
        const char *name;
        // Adds the attributes of the row after the interface index, which all rows share.
        std::function<void(nl_builder &)> fill;
        uint8_t cmd;
        driver_event code; // EVENT_BEST_CHANNEL: none expected
        // -1 leaves the flag unchecked. Otherwise its meaning depends on the event: 0 for a group
        // key and 1 when a MIC failure names no key type, 1 for a PMKSA candidate with
        // preauthentication, 0 for a signal that fell below the threshold.
        int flag;
    } rows[] = {
        {"Michael MIC failure, group key", [&](nl_builder &b) { b.mac(NL80211_ATTR_MAC, AP).u32(NL80211_ATTR_KEY_TYPE, NL80211_KEYTYPE_GROUP).u8(NL80211_ATTR_KEY_IDX, 1); },
         NL80211_CMD_MICHAEL_MIC_FAILURE, driver_event::EVENT_MICHAEL_MIC_FAILURE, 0},
        {"Michael MIC failure, no key type", [&](nl_builder &b) { b.mac(NL80211_ATTR_MAC, AP); },
         NL80211_CMD_MICHAEL_MIC_FAILURE, driver_event::EVENT_MICHAEL_MIC_FAILURE, 1},
        {"IBSS joined", [&](nl_builder &b) { b.mac(NL80211_ATTR_MAC, AP); }, NL80211_CMD_JOIN_IBSS,
         driver_event::EVENT_ASSOC, -1},
        {"IBSS joined without address", [](nl_builder &) {}, NL80211_CMD_JOIN_IBSS, driver_event::EVENT_BEST_CHANNEL,
         -1},
        {"PMKSA candidate", [&](nl_builder &b) { b.nest_begin(NL80211_ATTR_PMKSA_CANDIDATE).u32(NL80211_PMKSA_CANDIDATE_INDEX, 3).mac(NL80211_PMKSA_CANDIDATE_BSSID, AP).flag(NL80211_PMKSA_CANDIDATE_PREAUTH).nest_end(); },
         NL80211_CMD_PMKSA_CANDIDATE, driver_event::EVENT_PMKID_CANDIDATE, 1},
        {"PMKSA candidate without BSSID", [](nl_builder &b) { b.nest_begin(NL80211_ATTR_PMKSA_CANDIDATE).u32(NL80211_PMKSA_CANDIDATE_INDEX, 3).nest_end(); },
         NL80211_CMD_PMKSA_CANDIDATE, driver_event::EVENT_BEST_CHANNEL, -1},
        {"rekey offload", [&](nl_builder &b) { b.mac(NL80211_ATTR_MAC, AP).nest_begin(NL80211_ATTR_REKEY_DATA).data(NL80211_REKEY_DATA_REPLAY_CTR, ctr).nest_end(); },
         NL80211_CMD_SET_REKEY_OFFLOAD, driver_event::EVENT_DRIVER_GTK_REKEY, -1},
        {"rekey offload with a short counter", [&](nl_builder &b) { b.mac(NL80211_ATTR_MAC, AP).nest_begin(NL80211_ATTR_REKEY_DATA).data(NL80211_REKEY_DATA_REPLAY_CTR, bytes(ctr, 7)).nest_end(); },
         NL80211_CMD_SET_REKEY_OFFLOAD, driver_event::EVENT_BEST_CHANNEL, -1},
        {"CQM packet loss", [&](nl_builder &b) { b.mac(NL80211_ATTR_MAC, AP).nest_begin(NL80211_ATTR_CQM).u32(NL80211_ATTR_CQM_PKT_LOSS_EVENT, 50).nest_end(); },
         NL80211_CMD_NOTIFY_CQM, driver_event::EVENT_STATION_LOW_ACK, -1},
        {"CQM RSSI low", [](nl_builder &b) { b.nest_begin(NL80211_ATTR_CQM).u32(NL80211_ATTR_CQM_RSSI_THRESHOLD_EVENT, NL80211_CQM_RSSI_THRESHOLD_EVENT_LOW).nest_end(); },
         NL80211_CMD_NOTIFY_CQM, driver_event::EVENT_SIGNAL_CHANGE, 0},
        {"CQM without its nest", [](nl_builder &) {}, NL80211_CMD_NOTIFY_CQM, driver_event::EVENT_BEST_CHANNEL, -1},
        {"sched scan results", [](nl_builder &) {}, NL80211_CMD_SCHED_SCAN_RESULTS, driver_event::EVENT_SCAN_RESULTS, 0},
        {"sched scan stopped", [](nl_builder &) {}, NL80211_CMD_SCHED_SCAN_STOPPED,
         driver_event::EVENT_SCHED_SCAN_STOPPED, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sta_events().clear();
        nl_builder b(28, r.cmd);
        b.u32(NL80211_ATTR_IFINDEX, 5);
        r.fill(b);
        feed(b);
        if (r.code == driver_event::EVENT_BEST_CHANNEL) {
            EXPECT_TRUE(sta_events().empty());
            continue;
        }
        ASSERT_EQ(sta_events().size(), 1u);
        EXPECT_EQ(sta_events()[0].code, r.code);
        if (r.flag >= 0) {
            EXPECT_EQ(sta_events()[0].flag, r.flag);
        }
    }
    // The loop does not reset drv, so what the IBSS row stored is still there after the last row.
    EXPECT_TRUE(drv.associated) << "the IBSS join";
    EXPECT_EQ(blob(drv.bssid, drv.bssid + 6), blob(AP, AP + 6));
}

namespace nl80211 {
// Declared here so that the test can call the handlers directly. A parameter list that differs
// from the definition shows up as a link error.
void link_added(void *ctx, const ifinfomsg *ifi, bytes attrs);
void link_removed(void *ctx, const ifinfomsg *ifi, bytes attrs);
} // namespace nl80211

// Bridge-port messages name the bridge an access point's interface went
// into; a station has no bridges to track.
TEST_F(nl80211_sta, bridge_port_messages_track_the_bridges_of_an_access_point) {
    // The handlers find the interface through this list by its index. The list holds a plain
    // pointer to drv, which is why it is emptied at the end.
    ASSERT_TRUE(g.interfaces.push_back(&drv));
    nl_builder b(28, 0);
    // For a bridge port, IFLA_MASTER is the index of the bridge, here 77.
    b.u32(IFLA_MASTER, 77).string(IFLA_IFNAME, "wlan1");
    blob attrs = attrs_of(b.finish());
    ifinfomsg ifi{};
    // The family is what marks the message as one about a bridge port and not about the interface
    // itself.
    ifi.ifi_family = AF_BRIDGE;
    ifi.ifi_index = 5;
    ifi.ifi_flags = IFF_UP;
    for (uint32_t mode : {uint32_t(NL80211_IFTYPE_STATION), uint32_t(NL80211_IFTYPE_AP)}) {
        SCOPED_TRACE(mode);
        sta_events().clear();
        drv.nlmode = mode;
        bool ap = mode == NL80211_IFTYPE_AP;
        link_added(&g, &ifi, attrs);
        EXPECT_EQ(drv.own_ifindex.contains(77), ap);
        EXPECT_EQ(eapol_ifindex_ok(&drv, 77), false) << "a bridge is never a station's interface";
        EXPECT_EQ(count(driver_event::EVENT_INTERFACE_STATUS), ap ? 1u : 0u);
        link_removed(&g, &ifi, attrs);
        EXPECT_FALSE(drv.own_ifindex.contains(77));
        // The events add up within a pass: one for joining the bridge and one for leaving it make
        // 2.
        EXPECT_EQ(count(driver_event::EVENT_INTERFACE_STATUS), ap ? 2u : 0u);
    }
    // A foreign interface, and one of ours that goes away.
    sta_events().clear();
    // Cleared by hand so that the check at the end can only be met by the removal below.
    drv.if_removed = false;
    nl_builder other(28, 0);
    other.string(IFLA_IFNAME, "eth0");
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = 9;
    link_added(&g, &ifi, attrs_of(other.finish()));
    EXPECT_TRUE(sta_events().empty());
    ifi.ifi_index = 5;
    // The same attributes as in the bridge messages, but with AF_UNSPEC the removal means that the
    // interface itself is gone.
    link_removed(&g, &ifi, attrs);
    ASSERT_EQ(sta_events().size(), 1u);
    EXPECT_TRUE(drv.if_removed);
    g.interfaces.clear();
}
