// Beacons and Probe Responses: the template and parameters handed to the
// driver for open, WEP and WPA2 BSSes (read back by tshark, an independent
// dissector), SSID hiding, Probe Request filtering, and the Country,
// Extended Capabilities and Time Advertisement elements.
#include <sys/wait.h>

#include "mgmt_fixture.h"

namespace {

// tshark shows the SSID octets in hex: "corvane-test".
#define SSID_HEX "636f7276616e652d74657374"
// Ends in a newline because tests append further lines to it. The channel and the interval of 200
// reappear in the expected values below.
constexpr const char *BASE = "ssid=corvane-test\nhw_mode=g\nchannel=6\nbeacon_int=200\n";

// Decodes one 802.11 frame with tshark and returns the requested fields,
// "|"-separated; empty when tshark is missing.
std::string tshark_fields(const std::string &dir, const bytes &frame, const std::vector<std::string> &fields) {
    // The same file is overwritten on each call, which is fine as tshark has finished with it
    // before the function returns.
    std::string pcap = dir + "/f.pcap";
    FILE *f = fopen(pcap.c_str(), "wb");
    if (!f)
        return {};
    // The pcap header is written in host byte order, which the magic number lets the reader
    // detect. On a little-endian host the second word holds version 2 in its low half and 4 in its
    // high half.
    const uint32_t ghdr[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 105}; // LINKTYPE_IEEE802_11
    fwrite(ghdr, sizeof(ghdr), 1, f);
    // A zero timestamp, then captured and original length. They are equal, which marks the frame
    // as complete.
    const uint32_t rhdr[] = {0, 0, uint32_t(frame.size()), uint32_t(frame.size())};
    fwrite(rhdr, sizeof(rhdr), 1, f);
    fwrite(frame.data(), frame.size(), 1, f);
    fclose(f);
    // Repeated values of one field are joined by commas, so the rates form one column. Columns
    // follow the order of the fields argument.
    std::string cmd = "tshark -r '" + pcap + "' -T fields -E separator='|' -E occurrence=a -E aggregator=,";
    for (auto &x : fields)
        cmd += " -e " + x;
    cmd += " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    // Strips line ends only. Empty columns at the end keep their separators, which is why the rows
    // without RSN expect a trailing "||".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

struct beacon_test : mgmt_test {
    // The driver receives the beacon in two pieces, with SSID and rates in the head and elements
    // such as Country in the tail. The dissector needs them joined.
    bytes beacon_frame() const {
        bytes b = beacons().head;
        b.insert(b.end(), beacons().tail.begin(), beacons().tail.end());
        return b;
    }
    // An empty ssid makes a wildcard request. The BSSID is broadcast even if da names one access
    // point.
    bytes probe(const std::string &ssid, const uint8_t *da = BCAST) {
        bytes f = mgmt_hdr(0x40, da, STA1, BCAST);
        put_elem(f, EID_SSID, bytes(ssid.begin(), ssid.end()));
        put_elem(f, EID_SUPP_RATES, RATES_11G);
        return f;
    }
};

TEST_F(beacon_test, contents_read_back_by_tshark) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark not installed";
    struct row {
        const char *what;
        std::string conf;
        bool wpa_auth;
        const char *expect;
        int privacy;
    };
    // Rates in 500 kb/s units, basic ones with the top bit.
    // ssid | beacon interval | privacy | channel | rates | ext rates | RSN pairwise | RSN AKM
    const row rows[] = {
        {"open", "", false, SSID_HEX "|200|0|6|0x82,0x84,0x8b,0x96,0x0c,0x12,0x18,0x24|0x30,0x48,0x60,0x6c||", 0},
        {"static WEP", "wep_key0=\"abcde\"\n", false, SSID_HEX "|200|1|6|0x82,0x84,0x8b,0x96,0x0c,0x12,0x18,0x24|0x30,0x48,0x60,0x6c||",
         1},
        {"WPA2-PSK", "wpa=2\nwpa_passphrase=secret-passphrase\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n", true,
         SSID_HEX "|200|1|6|0x82,0x84,0x8b,0x96,0x0c,0x12,0x18,0x24|0x30,0x48,0x60,0x6c|4|2", 1},
    };
    for (const row &r : rows) {
        // Each row needs a fresh access point. GoogleTest has already run SetUp once and runs
        // TearDown after the test, so the pair in this order stays balanced.
        TearDown();
        SetUp();
        bring_up(std::string(BASE) + r.conf);
        int token = 0;
        // Any non-null pointer will do, because the authenticator calls go to recording_peers,
        // which ignore it. The RSN element comes from their fixed get_own_ie, whose CCMP and PSK
        // suites are the 4 and 2 expected in the last row.
        bss->wpa_auth = r.wpa_auth ? reinterpret_cast<authenticator *>(&token) : nullptr;
        update_beacon(bss);
        ASSERT_EQ(beacons().calls, 1) << r.what;
        std::string got = tshark_fields(dir_, beacon_frame(),
                                        {"wlan.ssid", "wlan.fixed.beacon", "wlan.fixed.capabilities.privacy",
                                         "wlan.ds.current_channel", "wlan.supported_rates",
                                         "wlan.extended_supported_rates", "wlan.rsn.pcs.type", "wlan.rsn.akms.type"});
        EXPECT_EQ(got, r.expect) << r.what;
        EXPECT_EQ(beacons().p.privacy, r.privacy) << r.what;
        EXPECT_EQ(beacons().p.beacon_int, 200) << r.what;
        EXPECT_EQ(beacons().p.short_slot_time, 1) << r.what;
        // The token is a local of this pass, so the pointer is dropped before the next teardown
        // could use it.
        bss->wpa_auth = nullptr;
    }
}

TEST_F(beacon_test, association_response_read_back_by_tshark) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark not installed";
    bring_up(BASE);
    // Open authentication has to come first, as an access point refuses association from a station
    // it has not authenticated.
    rx(auth_frame(STA1, WLAN_AUTH_OPEN, 1));
    rx(assoc_frame(STA1));
    std::string got = tshark_fields(dir_, last_sent(),
                                    {"wlan.fixed.status_code", "wlan.fixed.aid", "wlan.supported_rates", "wlan.da"});
    EXPECT_EQ(got, "0x0000|0x0001|0x82,0x84,0x8b,0x96,0x0c,0x12,0x18,0x24|" + mac_text(STA1));
}

TEST_F(beacon_test, hidden_ssid_modes) {
    struct row {
        int mode;
        bytes beacon_ssid;
        hide_ssid_mode hide;
        bool wildcard_answered;
    };
    const std::string ssid = "corvane-test";
    // Mode 1 sends an SSID element of length zero. Mode 2 keeps the length, so the twelve letters
    // become twelve zero bytes.
    const row rows[] = {
        {0, bytes(ssid.begin(), ssid.end()), hide_ssid_mode::no, true},
        {1, bytes{}, hide_ssid_mode::zero_len, false},
        {2, bytes(ssid.size(), 0), hide_ssid_mode::zero_contents, false},
    };
    for (const row &r : rows) {
        TearDown();
        SetUp();
        bring_up(std::string(BASE) + "ignore_broadcast_ssid=" + std::to_string(r.mode) + "\n");
        update_beacon(bss);
        bool found = false;
        // Elements start at 36: a 24 byte header, then 8 of timestamp, 2 of beacon interval and 2
        // of capabilities. The found check matters in mode 1, where an empty result alone could
        // also mean a missing element.
        EXPECT_EQ(find_elem(beacons().head, 36, EID_SSID, &found), r.beacon_ssid) << "mode " << r.mode;
        EXPECT_TRUE(found);
        EXPECT_EQ(beacons().p.hide_ssid, r.hide);
        // The driver is told the real length in all three modes, even where the beacon hides it.
        EXPECT_EQ(beacons().p.ssid_len, ssid.size());

        fake_driver_state().calls.clear();
        rx(probe(""));
        EXPECT_EQ(sent().size(), r.wildcard_answered ? 1u : 0u) << "mode " << r.mode;
        fake_driver_state().calls.clear();
        rx(probe(ssid));
        ASSERT_EQ(sent().size(), 1u) << "mode " << r.mode;
        bytes resp = last_sent();
        EXPECT_EQ(resp[0], 0x50);
        EXPECT_EQ(0, memcmp(&resp[4], STA1, 6));
        // A station that already knows the name gets it back in full, whatever the beacon shows.
        EXPECT_EQ(find_elem(resp, 36, EID_SSID), bytes(ssid.begin(), ssid.end())) << "mode " << r.mode;
    }
}

TEST_F(beacon_test, foreign_ssid_is_logged_only_when_addressed_to_us) {
    bring_up(BASE);
    log_capture log(MSG_MSGDUMP);
    rx(probe("elsewhere"));
    EXPECT_FALSE(log.has("foreign SSID"));
    rx(probe("elsewhere", AP_ADDR));
    EXPECT_TRUE(log.has("for foreign SSID 'elsewhere'"));
    EXPECT_TRUE(sent().empty());
    // Without Supported Rates nothing is answered either.
    bytes f = mgmt_hdr(0x40, BCAST, STA1, BCAST);
    // The wildcard SSID would get an answer from this open configuration, so the missing rates are
    // the only reason for silence.
    put_elem(f, EID_SSID, {});
    rx(f);
    EXPECT_TRUE(sent().empty());
}

TEST_F(beacon_test, probe_hook_can_consume_the_request) {
    bring_up(BASE);
    // The hook is a plain function pointer, so its lambda cannot capture a local but can use a
    // static. It is set to zero separately because a static keeps its value if the test is
    // repeated in one process.
    static int seen;
    seen = 0;
    ASSERT_EQ(0, register_probe_req_cb(bss, [](void *, const uint8_t *sa, const uint8_t *, const uint8_t *,
                                               std::span<const uint8_t> ies) {
                  seen += memcmp(sa, STA1, 6) == 0 && !ies.empty();
                  // A non-zero return marks the request as consumed, so no response is sent even
                  // to this wildcard probe.
                  return 1;
              }, nullptr));
    rx(probe(""));
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(beacon_test, extended_capabilities_only_with_tdls_bits) {
    bring_up(std::string(BASE) + "time_advertisement=2\ntime_zone=EST5\n");
    update_beacon(bss);
    // Starts as true, so the check below passes only if the search really cleared it.
    bool found = true;
    find_elem(beacons().tail, 0, EID_EXT_CAPAB, &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(beacons().assocresp_ies.empty());

    TearDown();
    SetUp();
    bring_up(std::string(BASE) + "time_advertisement=2\ntime_zone=EST5\ntdls_prohibit=1\n");
    update_beacon(bss);
    bytes ext = find_elem(beacons().tail, 0, EID_EXT_CAPAB, &found);
    ASSERT_TRUE(found);
    // Bit 3 of octet 3 is capability 27 and bit 6 of octet 4 is capability 38. The element needs
    // five octets to reach the latter. Time advertisement on its own, tested above, does not bring
    // the element in.
    EXPECT_EQ(ext, (bytes{0, 0, 0, 0x08, 0x40}));
    EXPECT_EQ(beacons().assocresp_ies, (bytes{EID_EXT_CAPAB, 5, 0, 0, 0, 0x08, 0x40}));
}

TEST_F(beacon_test, time_advertisement_is_built_once_from_the_clock) {
    bring_up(std::string(BASE) + "time_advertisement=2\ntime_zone=EST5\n");
    // 1700000000 is 2023-11-14 22:13:20 UTC.
    update_beacon(bss);
    // The year is little-endian: 2023 is 0x07e7, sent as e7 07. Month, day, hour, minute and
    // second follow, and zeros fill the rest of the 17 bytes.
    const bytes expect_ta = {2, 0xe7, 0x07, 11, 14, 22, 13, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(find_elem(beacons().tail, 0, 69), expect_ta);
    // Moves the clock one hour. If the element were built again, its hour would read 23 and the
    // comparison would fail.
    test_now().sec += 3600;
    update_beacon(bss);
    EXPECT_EQ(find_elem(beacons().tail, 0, 69), expect_ta) << "reused, counter not advanced";
    bytes ta{69, 17};
    ta.insert(ta.end(), expect_ta.begin(), expect_ta.end());
    EXPECT_EQ(beacons().beacon_ies, ta);
    bytes tz = ta;
    // The time zone element, ID 98, is appended only for Probe Responses; the extra beacon
    // elements hold the time alone.
    tz.insert(tz.end(), {98, 4, 'E', 'S', 'T', '5'});
    EXPECT_EQ(beacons().proberesp_ies, tz);
}

TEST_F(beacon_test, country_triplets_on5_g_hz) {
    std::vector<hw_channel> ch = {{36, 5180, 0, 23}, {40, 5200, 0, 23}, {44, 5220, 0, 23},
                                  {48, 5240, 0, 23}, {52, 5260, 0, 20}, {56, 5280, CHAN_RADAR, 20}};
    // Has to come before bring_up, which otherwise fills in the 802.11g list.
    fake_driver_add_mode(hw_mode_type::ieee80211a, ch, {60, 90, 120, 180, 240, 360, 480, 540});
    bring_up("ssid=corvane-test\nhw_mode=a\nchannel=36\ncountry_code=DE\nieee80211d=1\n");
    update_beacon(bss);
    bool found = false;
    bytes c = find_elem(beacons().tail, 0, EID_COUNTRY, &found);
    ASSERT_TRUE(found);
    // Channels 36 to 48 lie four apart and share a limit of 23, so they become one triplet: first
    // channel 36, count 4, limit 23. Channel 52 has limit 20 and starts another, and 56, marked
    // CHAN_RADAR, is left out. That makes 3 + 6 = 9 bytes, and a zero pads the element to an even
    // length.
    EXPECT_EQ(c, (bytes{'D', 'E', ' ', 36, 4, 23, 52, 1, 20, 0}));
    // No ERP element outside 802.11g.
    find_elem(beacons().tail, 0, EID_ERP_INFO, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(beacons().p.short_slot_time, -1);
}

TEST_F(beacon_test, long_channel_list_keeps_the_country_element_within_255_octets) {
    // 100 channels that share no triplet: 83 fit (3 + 249 octets).
    std::vector<hw_channel> ch;
    for (int i = 1; i <= 100; i++)
        ch.push_back({short(i), short(5000 + 5 * i), 0, 20});
    fake_driver_add_mode(hw_mode_type::ieee80211a, ch, {60, 90, 120, 180, 240, 360, 480, 540});
    bring_up("ssid=corvane-test\nhw_mode=a\nchannel=36\ncountry_code=DE\nieee80211d=1\n");
    update_beacon(bss);
    const bytes &tail = beacons().tail;
    size_t off = 0;
    while (off + 2 <= tail.size() && tail[off] != EID_COUNTRY)
        off += 2 + tail[off + 1];
    ASSERT_LT(off + 2, tail.size());
    const size_t len = tail[off + 1];
    // An 84th triplet would give 255, which is odd, and the padding byte would then take it to
    // 256, more than the length field can hold. At 252 no padding is needed.
    EXPECT_EQ(252u, len);
    ASSERT_LE(off + 2 + len, tail.size());
    for (size_t j = 0; j < 83; j++)
        ASSERT_EQ(bytes({uint8_t(j + 1), 1, 20}), bytes(tail.begin() + long(off + 5 + 3 * j),
                                                        tail.begin() + long(off + 8 + 3 * j)));
    // What follows still parses as elements up to the end of the tail.
    for (off += 2 + len; off + 2 <= tail.size(); off += 2 + tail[off + 1]) {
    }
    EXPECT_EQ(off, tail.size());
}

TEST_F(beacon_test, no_rates_or_country_without_hardware_mode) {
    // Skips the hardware steps, so no mode is selected. The configuration still asks for a
    // country, which shows that the element depends on the channel list as well.
    bring_up("ssid=corvane-test\nchannel=6\ncountry_code=DE\nieee80211d=1\n", false);
    update_beacon(bss);
    bool found = true;
    find_elem(beacons().head, 36, EID_SUPP_RATES, &found);
    EXPECT_FALSE(found);
    find_elem(beacons().tail, 0, EID_COUNTRY, &found);
    EXPECT_FALSE(found);
    // With no mode there is no channel to look up, and the frequency comes back as 0.
    EXPECT_EQ(hw_get_freq(&iface_, 6), 0);
}

} // namespace
