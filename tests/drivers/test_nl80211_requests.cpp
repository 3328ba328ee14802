// nl80211 requests built in memory and read back with libnl's parser.
#include "drivers/nl80211_cmds.h"
#include "drivers/nl80211_test_util.h"
#include "runtime/runtime.h"

using namespace nl80211;
using namespace nl80211_test;

namespace {

// The kernel assigns family ids at run time. The requests here are decoded and not sent, so a
// fixed number will do.
constexpr int FAM = 28;
const uint8_t STA[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Returns parameters for an open network named "cv". beacon_params stores bare pointers, so the
// arrays are static; ordinary locals would be gone by the time a test builds the message.
beacon_params base_beacon() {
    static const uint8_t head[] = {0x80, 0x00, 0x00, 0x00};
    static const uint8_t tail[] = {0xdd, 0x00};
    static const uint8_t ssid[] = {'c', 'v'};
    beacon_params p{};
    p.head = head;
    p.head_len = sizeof(head);
    p.tail = tail;
    p.tail_len = sizeof(tail);
    p.ssid = ssid;
    p.ssid_len = 2;
    p.beacon_int = 100;
    p.dtim_period = 2;
    // With both algorithms allowed there is no single type to name, which is why the first test
    // expects no AUTH_TYPE.
    p.auth_algs = AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY;
    // -1 means the caller has no setting to make. Zero could not serve for that, as it is a real
    // value for these fields.
    p.cts_protect = p.preamble = p.short_slot_time = p.ht_opmode = -1;
    return p;
}

} // namespace

TEST(nl80211_beacon, first_call_starts_and_later_calls_update) {
    auto p = base_beacon();
    // The second argument tells whether a beacon is already set: false gives NEW_BEACON and true
    // gives SET_BEACON, from the same parameters.
    auto d = decode(build_beacon(FAM, false, 7, p));
    EXPECT_EQ(d.cmd, NL80211_CMD_NEW_BEACON);
    EXPECT_EQ(decode(build_beacon(FAM, true, 7, p)).cmd, NL80211_CMD_SET_BEACON);
    EXPECT_EQ(d.u32(NL80211_ATTR_IFINDEX), 7u);
    EXPECT_EQ(d.u32(NL80211_ATTR_BEACON_INTERVAL), 100u);
    EXPECT_EQ(d.u32(NL80211_ATTR_DTIM_PERIOD), 2u);
    EXPECT_EQ(d.at(NL80211_ATTR_BEACON_HEAD), blob({0x80, 0, 0, 0}));
    EXPECT_EQ(d.at(NL80211_ATTR_BEACON_TAIL), blob({0xdd, 0}));
    EXPECT_EQ(d.at(NL80211_ATTR_SSID), blob({'c', 'v'}));
    // A visible network still sends the attribute, with the value 0.
    EXPECT_EQ(d.u32(NL80211_ATTR_HIDDEN_SSID), 0u);
    // Open network: no security attributes at all.
    for (int id : {NL80211_ATTR_PRIVACY, NL80211_ATTR_AUTH_TYPE, NL80211_ATTR_WPA_VERSIONS,
                   NL80211_ATTR_AKM_SUITES, NL80211_ATTR_CIPHER_SUITES_PAIRWISE,
                   NL80211_ATTR_CIPHER_SUITE_GROUP, NL80211_ATTR_IE})
        EXPECT_FALSE(d.has(id)) << "attribute " << id;
}

TEST(nl80211_beacon, security_attributes) {
    // Inputs come first, then what the message should carry. The last five members use -1 or an
    // empty blob for an attribute that must be absent, because 0 is a valid authentication type:
    // open system.
    struct row {
        const char *name;
        unsigned auth_algs, wpa, akm, pairwise, group;
        int auth_type;              // -1 absent
        int versions;               // -1 absent
        blob akms, ciphers;         // empty: absent
        int group_suite;            // -1 absent
    };
    // The order of the suites is checked too. Pairwise bits 8 | 16 come out as 0x000fac04 and then
    // 0x000fac02, highest bit first, while key management bits 1 | 2 come out lowest first. The
    // group cipher is a single value, so 3, with two bits set, matches no suite and is left out.
    const row rows[] = {
        {"shared only", AUTH_ALG_SHARED_KEY, 0, 0, 0, 0, 1, -1, {}, {}, -1},
        {"open only", AUTH_ALG_OPEN_SYSTEM, 0, 0, 0, 0, 0, -1, {}, {}, -1},
        {"WPA2-PSK CCMP", 1, 2, 2, 16, 16, 0, 2, u32s({0x000fac02}), u32s({0x000fac04}), 0x000fac04},
        {"WPA+WPA2 mixed", 1, 3, 3, 8 | 16, 8, 0, 3, u32s({0x000fac01, 0x000fac02}),
         u32s({0x000fac04, 0x000fac02}), 0x000fac02},
        {"WPA only, WEP ciphers", 1, 1, 1, 2 | 4, 4, 0, 1, u32s({0x000fac01}),
         u32s({0x000fac05, 0x000fac01}), 0x000fac05},
        {"WEP40 group", 3, 0, 0, 0, 2, -1, -1, {}, {}, 0x000fac01},
        {"unknown group bits", 3, 0, 0, 0, 3, -1, -1, {}, {}, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Every row starts from a fresh copy, so no setting carries over from the row before.
        auto p = base_beacon();
        p.auth_algs = r.auth_algs;
        p.wpa_version = r.wpa;
        p.key_mgmt_suites = r.akm;
        p.pairwise_ciphers = r.pairwise;
        p.group_cipher = r.group;
        auto d = decode(build_beacon(FAM, false, 1, p));
        EXPECT_EQ(d.has(NL80211_ATTR_AUTH_TYPE) ? int(d.u32(NL80211_ATTR_AUTH_TYPE)) : -1, r.auth_type);
        EXPECT_EQ(d.has(NL80211_ATTR_WPA_VERSIONS) ? int(d.u32(NL80211_ATTR_WPA_VERSIONS)) : -1, r.versions);
        EXPECT_EQ(d.has(NL80211_ATTR_AKM_SUITES) ? d.at(NL80211_ATTR_AKM_SUITES) : blob{}, r.akms);
        EXPECT_EQ(d.has(NL80211_ATTR_CIPHER_SUITES_PAIRWISE) ? d.at(NL80211_ATTR_CIPHER_SUITES_PAIRWISE) : blob{},
                  r.ciphers);
        EXPECT_EQ(d.has(NL80211_ATTR_CIPHER_SUITE_GROUP) ? int(d.u32(NL80211_ATTR_CIPHER_SUITE_GROUP)) : -1,
                  r.group_suite);
    }
}

TEST(nl80211_beacon, hidden_ssid_privacy_and_extra_elements) {
    auto p = base_beacon();
    p.hide_ssid = hide_ssid_mode::zero_contents;
    p.privacy = 1;
    // The smart pointers own the buffers and p only borrows them, so both must outlive the call to
    // build_beacon. The lengths are given outright because the data contains zero octets.
    wpabuf_ptr ies(wpabuf_from_data("\xdd\x01\x00", 3));
    wpabuf_ptr presp(wpabuf_from_data("\x2d\x00", 2));
    p.beacon_ies = ies.get();
    p.proberesp_ies = presp.get();
    auto d = decode(build_beacon(FAM, false, 1, p));
    EXPECT_EQ(d.u32(NL80211_ATTR_HIDDEN_SSID), 2u);
    EXPECT_TRUE(d.has(NL80211_ATTR_PRIVACY));
    EXPECT_EQ(d.at(NL80211_ATTR_IE), blob({0xdd, 0x01, 0x00}));
    EXPECT_EQ(d.at(NL80211_ATTR_IE_PROBE_RESP), blob({0x2d, 0x00}));
    // The association response elements were never set in p, and a null pointer means no
    // attribute, not an empty one.
    EXPECT_FALSE(d.has(NL80211_ATTR_IE_ASSOC_RESP));
}

TEST(nl80211_bss, parameters_left_unchanged_are_omitted) {
    // The two -1 arguments, CTS protection and short slot time, produce no attribute, and the
    // kernel then keeps its current setting. Sending 0 would switch them off.
    auto d = decode(build_set_bss_params(FAM, 3, -1, 1, -1, 0x0004));
    EXPECT_EQ(d.cmd, NL80211_CMD_SET_BSS);
    EXPECT_FALSE(d.has(NL80211_ATTR_BSS_CTS_PROT));
    EXPECT_EQ(d.u8(NL80211_ATTR_BSS_SHORT_PREAMBLE), 1);
    EXPECT_FALSE(d.has(NL80211_ATTR_BSS_SHORT_SLOT_TIME));
    EXPECT_EQ(d.u16(NL80211_ATTR_BSS_HT_OPMODE), 4);
    // Basic rates go in 500 kbit/s units, at most 32 of them.
    std::vector<int> rates(40, 110);
    rates.push_back(-1);
    rates[0] = 10;
    auto r = decode(build_set_bss_basic_rates(FAM, 3, rates.data()));
    ASSERT_EQ(r.at(NL80211_ATTR_BSS_BASIC_RATES).size(), 32u);
    // The input is in 100 kbit/s and the attribute in 500 kbit/s, so values are divided by 5: 10
    // becomes 2 and 110 becomes 22.
    EXPECT_EQ(r.at(NL80211_ATTR_BSS_BASIC_RATES)[0], 2);
    EXPECT_EQ(r.at(NL80211_ATTR_BSS_BASIC_RATES)[1], 22);
}

TEST(nl80211_key, cipher_follows_algorithm_and_length) {
    // For WEP the length picks the suite: 5 octets give 0x000fac01, while 13 and 16 both give
    // 0x000fac05. A suite of 0 marks an algorithm that cannot be installed as a key.
    struct row {
        wpa_alg alg;
        size_t len;
        uint32_t suite;
    } rows[] = {
        {wpa_alg::wep, 5, 0x000fac01}, {wpa_alg::wep, 13, 0x000fac05}, {wpa_alg::wep, 16, 0x000fac05},
        {wpa_alg::tkip, 32, 0x000fac02}, {wpa_alg::ccmp, 16, 0x000fac04}, {wpa_alg::igtk, 16, 0x000fac06},
        {wpa_alg::pmk, 32, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(int(r.alg) * 100 + int(r.len));
        EXPECT_EQ(key_cipher_suite(r.alg, r.len), r.suite);
        blob key(r.len, 0x11);
        key_request kr{4, r.alg, nullptr, 1, 1, {}, key};
        auto msg = build_key(FAM, kr);
        // An algorithm without a suite yields no message at all, so this row has to end before
        // decode.
        if (!r.suite) {
            EXPECT_FALSE(msg);
            continue;
        }
        auto d = decode(msg);
        EXPECT_EQ(d.cmd, NL80211_CMD_NEW_KEY);
        EXPECT_EQ(d.u32(NL80211_ATTR_KEY_CIPHER), r.suite);
        EXPECT_EQ(d.at(NL80211_ATTR_KEY_DATA), key);
        EXPECT_EQ(d.u8(NL80211_ATTR_KEY_IDX), 1);
        EXPECT_EQ(d.u32(NL80211_ATTR_IFINDEX), 4u);
        // A null address and an empty sequence counter are both expressed by leaving the attribute
        // out.
        EXPECT_FALSE(d.has(NL80211_ATTR_MAC));
        EXPECT_FALSE(d.has(NL80211_ATTR_KEY_SEQ));
    }
}

TEST(nl80211_key, address_decides_key_kind) {
    const uint8_t seq[6] = {1, 0, 0, 0, 0, 0};
    blob key(16, 0x22);
    // Group key: broadcast address becomes a multicast default-type nest.
    auto g = decode(build_key(FAM, {4, wpa_alg::ccmp, BCAST, 1, 1, seq, key}));
    EXPECT_FALSE(g.has(NL80211_ATTR_MAC));
    EXPECT_EQ(g.at(NL80211_ATTR_KEY_SEQ), blob(seq, seq + 6));
    auto types = decode_nest(g.at(NL80211_ATTR_KEY_DEFAULT_TYPES));
    EXPECT_TRUE(types.count(NL80211_KEY_DEFAULT_TYPE_MULTICAST));
    EXPECT_FALSE(types.count(NL80211_KEY_DEFAULT_TYPE_UNICAST));
    // Pairwise key of a station.
    auto p = decode(build_key(FAM, {4, wpa_alg::ccmp, STA, 0, 1, {}, key}));
    EXPECT_EQ(p.at(NL80211_ATTR_MAC), blob(STA, STA + 6));
    EXPECT_FALSE(p.has(NL80211_ATTR_KEY_TYPE));
    // Receive-only group key bound to a peer (RSN IBSS).
    auto r = decode(build_key(FAM, {4, wpa_alg::ccmp, STA, 2, 0, {}, key}));
    EXPECT_EQ(r.u32(NL80211_ATTR_KEY_TYPE), uint32_t(NL80211_KEYTYPE_GROUP));
    // WEP keys never get a key type.
    blob wep(5, 1);
    EXPECT_FALSE(decode(build_key(FAM, {4, wpa_alg::wep, STA, 2, 0, {}, wep})).has(NL80211_ATTR_KEY_TYPE));
    // Deleting carries neither data nor cipher.
    auto del = decode(build_key(FAM, {4, wpa_alg::none, STA, 0, 0, {}, {}}));
    EXPECT_EQ(del.cmd, NL80211_CMD_DEL_KEY);
    EXPECT_FALSE(del.has(NL80211_ATTR_KEY_DATA));
    EXPECT_FALSE(del.has(NL80211_ATTR_KEY_CIPHER));
}

// Three cases of the default key. A management key (igtk) uses a flag of its own in place of
// KEY_DEFAULT, a station address adds the unicast type, and a null address adds no type nest.
TEST(nl80211_key, default_key_command) {
    blob key(16, 0);
    auto igtk = decode(build_set_default_key(FAM, {4, wpa_alg::igtk, BCAST, 4, 1, {}, key}));
    EXPECT_EQ(igtk.cmd, NL80211_CMD_SET_KEY);
    EXPECT_TRUE(igtk.has(NL80211_ATTR_KEY_DEFAULT_MGMT));
    EXPECT_FALSE(igtk.has(NL80211_ATTR_KEY_DEFAULT));
    auto uni = decode(build_set_default_key(FAM, {4, wpa_alg::ccmp, STA, 0, 1, {}, key}));
    EXPECT_TRUE(uni.has(NL80211_ATTR_KEY_DEFAULT));
    EXPECT_TRUE(decode_nest(uni.at(NL80211_ATTR_KEY_DEFAULT_TYPES)).count(NL80211_KEY_DEFAULT_TYPE_UNICAST));
    auto none = decode(build_set_default_key(FAM, {4, wpa_alg::wep, nullptr, 0, 1, {}, key}));
    EXPECT_FALSE(none.has(NL80211_ATTR_KEY_DEFAULT_TYPES));
}

TEST(nl80211_station, add_and_update) {
    const uint8_t rates[] = {0x82, 0x84, 0x0b, 0x16};
    // ht_capabilities is passed without a length, so the builder reads a fixed 26 octets. A
    // shorter array would be read past its end.
    uint8_t ht[26] = {0x2c, 0x01};
    sta_add_params p{};
    p.addr = STA;
    p.aid = 5;
    p.listen_interval = 10;
    p.supp_rates = rates;
    p.supp_rates_len = sizeof(rates);
    p.ht_capabilities = ht;
    p.flags = DRV_STA_AUTHORIZED | DRV_STA_WMM;
    auto d = decode(build_sta_add(FAM, 9, p));
    EXPECT_EQ(d.cmd, NL80211_CMD_NEW_STATION);
    EXPECT_EQ(d.u16(NL80211_ATTR_STA_AID), 5);
    EXPECT_EQ(d.u16(NL80211_ATTR_STA_LISTEN_INTERVAL), 10);
    EXPECT_EQ(d.at(NL80211_ATTR_STA_SUPPORTED_RATES), blob(rates, rates + 4));
    EXPECT_EQ(d.at(NL80211_ATTR_HT_CAPABILITY).size(), 26u);
    nl80211_sta_flag_update u;
    // The attribute is a raw structure inside an octet buffer. Copying it out avoids reading
    // through a pointer that may not be aligned for it.
    std::memcpy(&u, d.at(NL80211_ATTR_STA_FLAGS2).data(), sizeof(u));
    uint32_t want = (1u << NL80211_STA_FLAG_AUTHORIZED) | (1u << NL80211_STA_FLAG_WME);
    // The mask names the flags to be changed and set gives their new values. They are equal here
    // because a new station only has flags switched on.
    EXPECT_EQ(u.mask, want);
    EXPECT_EQ(u.set, want);
    // p still holds an AID of 5 and a listen interval of 10, but an update must leave both out;
    // they are given only when the station is added.
    p.set = 1;
    p.ht_capabilities = nullptr;
    auto s = decode(build_sta_add(FAM, 9, p));
    EXPECT_EQ(s.cmd, NL80211_CMD_SET_STATION);
    EXPECT_FALSE(s.has(NL80211_ATTR_STA_AID));
    EXPECT_FALSE(s.has(NL80211_ATTR_STA_LISTEN_INTERVAL));
    EXPECT_FALSE(s.has(NL80211_ATTR_HT_CAPABILITY));
}

TEST(nl80211_station, flag_conversion_and_change) {
    // Driver flags and kernel flags use different bit positions, so each one is mapped separately.
    // The kernel numbers are 1, 3, 2, 4 and 6, in the order of the arguments.
    EXPECT_EQ(sta_flags_to_kernel(DRV_STA_AUTHORIZED | DRV_STA_WMM | DRV_STA_SHORT_PREAMBLE | DRV_STA_MFP |
                                  DRV_STA_TDLS_PEER),
              (1u << 1) | (1u << 3) | (1u << 2) | (1u << 4) | (1u << 6));
    // Authorize, and clear short preamble: everything else is left alone.
    uint32_t total = DRV_STA_AUTHORIZED | DRV_STA_WMM;
    uint32_t flags_or = DRV_STA_AUTHORIZED;
    // flags_and is a keep mask: every bit is set except those to be cleared.
    uint32_t flags_and = ~uint32_t(DRV_STA_SHORT_PREAMBLE);
    auto d = decode(build_sta_set_flags(FAM, 9, STA, total, flags_or, flags_and));
    // The request states the change twice. The nest lists all flags the station should end up
    // with, taken from total. The structure checked below holds only the difference.
    auto nest = decode_nest(d.at(NL80211_ATTR_STA_FLAGS));
    EXPECT_TRUE(nest.count(NL80211_STA_FLAG_AUTHORIZED));
    EXPECT_TRUE(nest.count(NL80211_STA_FLAG_WME));
    EXPECT_EQ(nest.size(), 2u);
    nl80211_sta_flag_update u;
    std::memcpy(&u, d.at(NL80211_ATTR_STA_FLAGS2).data(), sizeof(u));
    // The mask joins the bits of flags_or with the bits missing from flags_and, here (1 << 1) | (1
    // << 2) = 6. WMM is in total but was not changed, so it stays out of the mask.
    EXPECT_EQ(u.mask, (1u << NL80211_STA_FLAG_AUTHORIZED) | (1u << NL80211_STA_FLAG_SHORT_PREAMBLE));
    EXPECT_EQ(u.set, 1u << NL80211_STA_FLAG_AUTHORIZED);
}

TEST(nl80211_wiphy, thresholds) {
    // The two limits differ by one: 2346 is still a valid RTS threshold but already turns
    // fragmentation off. Larger values are replaced by 0xffffffff, which the kernel takes as
    // disabled.
    struct row {
        int value;
        uint32_t rts, frag;
    } rows[] = {
        {0, 0, 0}, {2345, 2345, 2345}, {2346, 2346, 0xffffffff}, {2347, 0xffffffff, 0xffffffff},
        {5000, 0xffffffff, 0xffffffff},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(decode(build_set_wiphy_rts(FAM, 1, r.value)).u32(NL80211_ATTR_WIPHY_RTS_THRESHOLD), r.rts);
        EXPECT_EQ(decode(build_set_wiphy_frag(FAM, 1, r.value)).u32(NL80211_ATTR_WIPHY_FRAG_THRESHOLD), r.frag);
    }
}

TEST(nl80211_wiphy, tx_queue_parameters) {
    EXPECT_EQ(txop_from_burst_time(0), 0);
    EXPECT_EQ(txop_from_burst_time(10), 31); // 1 ms
    // Burst time counts in 0.1 ms and TXOP in units of 32 microseconds, rounded to the nearest:
    // 3000 / 32 is 93.75 and gives 94, while 1000 / 32 is 31.25 and gives 31.
    EXPECT_EQ(txop_from_burst_time(30), 94);
    auto d = decode(build_set_wiphy_txq(FAM, 2, 1, 3, 15, 1023, 10));
    // The attribute is a list of queues with one nest per queue. The key of the inner nest is only
    // a position, so the test takes the first entry whatever its number.
    auto outer = decode_nest(d.at(NL80211_ATTR_WIPHY_TXQ_PARAMS));
    ASSERT_EQ(outer.size(), 1u);
    auto q = decode_nest(outer.begin()->second);
    EXPECT_EQ(q.at(NL80211_TXQ_ATTR_QUEUE), blob({1}));
    EXPECT_EQ(q.at(NL80211_TXQ_ATTR_AIFS), blob({3}));
    EXPECT_EQ(q.at(NL80211_TXQ_ATTR_CWMIN), u16s({15}));
    EXPECT_EQ(q.at(NL80211_TXQ_ATTR_CWMAX), u16s({1023}));
    EXPECT_EQ(q.at(NL80211_TXQ_ATTR_TXOP), u16s({31}));
    // Queue 7 is not one of the four access categories. The request is still built, but without
    // naming a queue.
    auto bad = decode_nest(decode_nest(decode(build_set_wiphy_txq(FAM, 2, 7, 3, 15, 1023, 0))
                                           .at(NL80211_ATTR_WIPHY_TXQ_PARAMS))
                               .begin()
                               ->second);
    EXPECT_FALSE(bad.count(NL80211_TXQ_ATTR_QUEUE));
}

TEST(nl80211_wiphy, channel_type_from_secondary_offset) {
    // The offset counts only when HT is on, so the first row expects no channel type although its
    // offset is 1. Absence is written as -1 because 0 is a channel type too.
    struct row {
        int ht, offset;
        int type; // -1 absent
    } rows[] = {{0, 1, -1}, {1, 0, NL80211_CHAN_HT20}, {1, 1, NL80211_CHAN_HT40PLUS},
                {1, -1, NL80211_CHAN_HT40MINUS}};
    for (const row &r : rows) {
        freq_params f{};
        f.freq = 2437;
        f.ht_enabled = r.ht;
        f.sec_channel_offset = r.offset;
        auto d = decode(build_set_wiphy_freq(FAM, 1, f));
        EXPECT_EQ(d.u32(NL80211_ATTR_WIPHY_FREQ), 2437u);
        EXPECT_EQ(d.has(NL80211_ATTR_WIPHY_CHANNEL_TYPE) ? int(d.u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE)) : -1, r.type);
    }
}

TEST(nl80211_interface, new_interface_by_type) {
    // The last argument asks for four-address mode. A monitor interface ignores it even when it is
    // 1, while the AP_VLAN below honours it.
    auto mon = decode(build_new_interface(FAM, 3, "mon.wlan0", NL80211_IFTYPE_MONITOR, 1));
    EXPECT_EQ(mon.cmd, NL80211_CMD_NEW_INTERFACE);
    // The terminating zero is part of the attribute, so nine letters take ten octets.
    EXPECT_EQ(mon.at(NL80211_ATTR_IFNAME), blob({'m', 'o', 'n', '.', 'w', 'l', 'a', 'n', '0', 0}));
    EXPECT_TRUE(decode_nest(mon.at(NL80211_ATTR_MNTR_FLAGS)).count(NL80211_MNTR_FLAG_COOK_FRAMES));
    EXPECT_FALSE(mon.has(NL80211_ATTR_4ADDR));
    auto wds = decode(build_new_interface(FAM, 3, "wlan0.sta1", NL80211_IFTYPE_AP_VLAN, 1));
    EXPECT_EQ(wds.u8(NL80211_ATTR_4ADDR), 1);
    EXPECT_FALSE(wds.has(NL80211_ATTR_MNTR_FLAGS));
    EXPECT_FALSE(decode(build_new_interface(FAM, 3, "wlan1", NL80211_IFTYPE_AP, 0)).has(NL80211_ATTR_4ADDR));
}

TEST(nl80211_interface, ofdm_only_rates) {
    auto on = decode(build_set_tx_bitrate_mask(FAM, 5, false));
    auto band = decode_nest(decode_nest(on.at(NL80211_ATTR_TX_RATES)).at(NL80211_BAND_2GHZ));
    // Legacy rates are in 500 kbit/s: 12 is 6 Mbit/s and 108 is 54 Mbit/s. The CCK rates 2, 4, 11
    // and 22 must not appear.
    EXPECT_EQ(band.at(NL80211_TXRATE_LEGACY), blob({12, 18, 24, 36, 48, 72, 96, 108}));
    // Lifting names no legacy rate; libnl drops the then empty nests, and a
    // request without a rate mask restores every rate.
    auto off = decode(build_set_tx_bitrate_mask(FAM, 5, true));
    EXPECT_EQ(off.cmd, NL80211_CMD_SET_TX_BITRATE_MASK);
    // Either form is accepted, nests left out or nests present but empty. Each level is looked up
    // only after its presence is checked.
    if (off.has(NL80211_ATTR_TX_RATES)) {
        auto bands = decode_nest(off.at(NL80211_ATTR_TX_RATES));
        if (bands.count(NL80211_BAND_2GHZ)) {
            EXPECT_FALSE(decode_nest(bands.at(NL80211_BAND_2GHZ)).count(NL80211_TXRATE_LEGACY));
        }
    }
}

TEST(nl80211_frame, frame_command_attributes) {
    const uint8_t frame[] = {0xd0, 0, 0, 0};
    // The fields are interface, frequency, wait time, the no-CCK choice and the frame. A wait of 0
    // drops the duration attribute; the second request waits 200 and carries it.
    auto d = decode(build_frame(FAM, {3, 2412, 0, true, frame}));
    EXPECT_EQ(d.cmd, NL80211_CMD_FRAME);
    EXPECT_EQ(d.u32(NL80211_ATTR_WIPHY_FREQ), 2412u);
    EXPECT_FALSE(d.has(NL80211_ATTR_DURATION));
    EXPECT_TRUE(d.has(NL80211_ATTR_OFFCHANNEL_TX_OK));
    EXPECT_TRUE(d.has(NL80211_ATTR_TX_NO_CCK_RATE));
    EXPECT_EQ(d.at(NL80211_ATTR_FRAME), blob(frame, frame + 4));
    auto w = decode(build_frame(FAM, {3, 5180, 200, false, frame}));
    EXPECT_EQ(w.u32(NL80211_ATTR_DURATION), 200u);
    EXPECT_FALSE(w.has(NL80211_ATTR_TX_NO_CCK_RATE));
    // A frame larger than a page still fits its request.
    blob big(3000, 0xaa);
    EXPECT_EQ(decode(build_frame(FAM, {3, 2412, 0, false, big})).at(NL80211_ATTR_FRAME).size(), 3000u);
}

TEST(nl80211_frame, miscellaneous_requests) {
    // NLM_F_DUMP consists of two bits, so the masked value is compared with the whole constant; a
    // test for non-zero would pass with just one of them set.
    EXPECT_EQ(decode(build_get_survey(FAM, 3)).flags & NLM_F_DUMP, NLM_F_DUMP);
    auto reg = decode(build_req_set_reg(FAM, "DE"));
    EXPECT_EQ(reg.at(NL80211_ATTR_REG_ALPHA2), blob({'D', 'E', 0}));
    auto mask = decode(build_register_frame(FAM, 3, 0x00d0, blob{0x08, 0x01}));
    EXPECT_EQ(mask.u16(NL80211_ATTR_FRAME_TYPE), 0x00d0);
    EXPECT_EQ(mask.at(NL80211_ATTR_FRAME_MATCH), blob({0x08, 0x01}));
    // Without an address the kernel applies the deletion to every station on the interface, so a
    // null pointer here has a wide effect.
    auto del = decode(build_del_station(FAM, 3, nullptr));
    EXPECT_FALSE(del.has(NL80211_ATTR_MAC));
    EXPECT_EQ(decode(build_get_key(FAM, 3, nullptr, 1)).u8(NL80211_ATTR_KEY_IDX), 1);
}

TEST(nl80211_builder, overflow_yields_nothing) {
    nl_builder b(FAM, NL80211_CMD_FRAME);
    // An attribute stores its length in 16 bits, at most 65535 with the header, so 70000 octets
    // cannot be represented however large the message is.
    blob huge(70000, 0);
    b.u32(NL80211_ATTR_IFINDEX, 1).data(NL80211_ATTR_FRAME, huge);
    EXPECT_FALSE(b.ok());
    // The failure is remembered from data() to finish(), so a chain of calls needs just one check
    // at its end. The interface index was added without trouble, yet no partial message comes out.
    EXPECT_FALSE(b.finish());
    // An unclosed nest is an error as well.
    nl_builder n(FAM, NL80211_CMD_SET_WIPHY);
    n.nest_begin(NL80211_ATTR_WIPHY_TXQ_PARAMS);
    EXPECT_FALSE(n.finish());
}
