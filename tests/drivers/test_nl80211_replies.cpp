// Kernel replies fed to the nl80211 reply tables. The replies are built in
// memory with the kernel's attribute layout.
#include <linux/genetlink.h>

#include "drivers/nl80211_cmds.h"
#include "drivers/nl80211_test_util.h"

using namespace nl80211;
using namespace nl80211_test;

namespace {

// Builds a reply the way the kernel lays it out; returns its attribute stream.
struct reply {
    // 28 is the family id and 0 the command; the reply parsers see neither, as done() hands on
    // only the attributes. Close every nest before calling done(), because finish() yields nothing
    // while one is open.
    nl_builder b{28, 0};
    blob done() { return attrs_of(b.finish()); }
};

// Adds one frequency nest to the list the caller has opened. The flags are attributes without a
// value, so false is expressed by leaving them out. Power is in hundredths of a dBm: the default
// 2000 is read back as 20.
void add_freq(nl_builder &b, int idx, uint32_t freq, bool disabled = false, bool radar = false,
              bool no_ir = false, uint32_t power = 2000) {
    b.nest_begin(idx).u32(NL80211_FREQUENCY_ATTR_FREQ, freq);
    if (disabled)
        b.flag(NL80211_FREQUENCY_ATTR_DISABLED);
    if (no_ir)
        b.flag(NL80211_FREQUENCY_ATTR_NO_IR);
    if (radar)
        b.flag(NL80211_FREQUENCY_ATTR_RADAR);
    b.u32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, power).nest_end();
}

// Adds one complete band. Two frequencies get special treatment wherever they appear: 2484 is
// marked disabled, and 5260 is marked both radar and no-IR. A test that lists them must expect
// those flags.
void add_band(nl_builder &b, int band, std::initializer_list<uint32_t> freqs, std::initializer_list<uint32_t> rates,
              uint16_t ht_capa) {
    b.nest_begin(band);
    b.nest_begin(NL80211_BAND_ATTR_FREQS);
    // Entries in the frequency and rate lists are numbered by position, so the counter restarts at
    // 0 for the rates. The frequency itself travels inside the entry.
    int i = 0;
    for (uint32_t f : freqs)
        add_freq(b, i++, f, f == 2484, f == 5260, f == 5260);
    b.nest_end();
    b.nest_begin(NL80211_BAND_ATTR_RATES);
    i = 0;
    for (uint32_t r : rates)
        b.nest_begin(i++).u32(NL80211_BITRATE_ATTR_RATE, r).nest_end();
    b.nest_end();
    // A zero capability leaves out the MCS set and the A-MPDU values as well, so the band looks
    // like one without HT.
    if (ht_capa) {
        b.u16(NL80211_BAND_ATTR_HT_CAPA, ht_capa);
        // The first two octets stand for MCS 0 to 15; the other 14 are zero from the initializer,
        // which gives the attribute its full 16 octets.
        uint8_t mcs[16] = {0xff, 0xff};
        b.data(NL80211_BAND_ATTR_HT_MCS_SET, mcs).u8(NL80211_BAND_ATTR_HT_AMPDU_FACTOR, 3).u8(
            NL80211_BAND_ATTR_HT_AMPDU_DENSITY, 6);
    }
    b.nest_end();
}

// Returns a pointer into m.channels, or nullptr when the frequency is not listed. The pointer is
// good only until that list is changed in size or destroyed.
const hw_channel *find_chan(const mode_info &m, int freq) {
    for (const auto &c : m.channels)
        if (c.freq == freq)
            return &c;
    return nullptr;
}

} // namespace

// --- attribute tables --------------------------------------------------------

namespace {
// Target for the parser with one member of each kind: a number, a fixed-size address and a flag.
// No rule names the member untouched, so it must keep its 7.
struct sample {
    std::optional<uint32_t> a;
    std::optional<std::array<uint8_t, 6>> mac;
    flag f;
    int untouched = 7;
};
// Each rule ties an attribute type to a member, and the member's type sets the length expected:
// four octets for a, six for mac. Only attribute 1 is required.
constexpr std::array sample_rules{
    attr<&sample::a>(1, presence::required),
    attr<&sample::mac>(2),
    attr<&sample::f>(3),
};
} // namespace

TEST(nl80211_attrs, table_reads_typed_fields_and_rejects_bad_input) {
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    reply ok;
    // Attribute 99 has no rule and must be skipped without an error. It also comes last, which the
    // truncated stream below depends on.
    ok.b.u32(1, 42).mac(2, mac).flag(3).u8(99, 1);
    sample s;
    auto good = ok.done();
    ASSERT_TRUE(parse_attrs(good, sample_rules, s));
    EXPECT_EQ(*s.a, 42u);
    EXPECT_EQ((*s.mac)[5], 6);
    EXPECT_TRUE(s.f.set);

    struct row {
        const char *name;
        blob stream;
        parse_error err;
    };
    reply missing, short_u32, long_mac;
    missing.b.mac(2, mac);
    short_u32.b.u16(1, 1);
    // Attribute 1 is valid here and comes before the bad address. The row therefore shows that a
    // value already read is not stored once a later attribute fails.
    long_mac.b.u32(1, 1).data(2, blob(7, 0));
    blob truncated = good;
    // Attribute 99 takes 8 octets: a header of 4, a value of 1 and padding of 3. Cutting 6 leaves
    // 2, less than a header. Cutting 3 would have removed padding alone.
    truncated.resize(truncated.size() - 6); // into the last attribute, not just its padding
    blob bad_len = {0x02, 0x00, 0x01, 0x00}; // length below the header
    const row rows[] = {
        {"required attribute missing", missing.done(), parse_error::missing},
        {"u32 of two octets", short_u32.done(), parse_error::bad_length},
        {"address of seven octets", long_mac.done(), parse_error::bad_length},
        {"stream cut inside an attribute", truncated, parse_error::malformed},
        {"header length below four", bad_len, parse_error::malformed},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sample before;
        before.a = 5;
        // Starting with a set to 5 makes a stray write visible; the streams that carry attribute 1
        // hold 1 there, never 5.
        sample t = before;
        auto res = parse_attrs(r.stream, sample_rules, t);
        EXPECT_EQ(res.error, r.err);
        // Nothing is stored from a rejected message.
        EXPECT_EQ(*t.a, 5u);
        EXPECT_FALSE(t.mac);
        EXPECT_EQ(t.untouched, 7);
    }
}

// --- capability probe ----------------------------------------------------------

TEST(nl80211_capa, full_featured_driver) {
    reply r;
    r.b.u8(NL80211_ATTR_MAX_NUM_SCAN_SSIDS, 4).u8(NL80211_ATTR_MAX_NUM_SCHED_SCAN_SSIDS, 2).u8(
        NL80211_ATTR_MAX_MATCH_SETS, 8);
    // Here the attribute type is itself the interface type and there is no value. The command list
    // below works the other way round: the type is a running index and the command is the value.
    r.b.nest_begin(NL80211_ATTR_SUPPORTED_IFTYPES)
        .flag(NL80211_IFTYPE_STATION)
        .flag(NL80211_IFTYPE_AP)
        .flag(NL80211_IFTYPE_P2P_CLIENT)
        .flag(NL80211_IFTYPE_P2P_GO)
        .nest_end();
    r.b.nest_begin(NL80211_ATTR_SUPPORTED_COMMANDS);
    int i = 0;
    for (uint32_t c : {NL80211_CMD_GET_WIPHY, NL80211_CMD_AUTHENTICATE, NL80211_CMD_CONNECT,
                       NL80211_CMD_START_SCHED_SCAN})
        r.b.u32(i++, c);
    r.b.nest_end();
    // One combination that counts (station with P2P), one lacking NUM_CHANNELS.
    r.b.nest_begin(NL80211_ATTR_INTERFACE_COMBINATIONS);
    // The combination holds two limits, one station and one P2P GO. With a maximum of two
    // interfaces on one channel both can run together, which is what p2p_concurrent reports.
    r.b.nest_begin(1).nest_begin(NL80211_IFACE_COMB_LIMITS);
    r.b.nest_begin(1).u32(NL80211_IFACE_LIMIT_MAX, 1).nest_begin(NL80211_IFACE_LIMIT_TYPES).flag(
        NL80211_IFTYPE_STATION).nest_end().nest_end();
    r.b.nest_begin(2).u32(NL80211_IFACE_LIMIT_MAX, 1).nest_begin(NL80211_IFACE_LIMIT_TYPES).flag(
        NL80211_IFTYPE_P2P_GO).nest_end().nest_end();
    // The first nest_end closes the limits, so the two totals land beside them in the combination;
    // the last nest_end closes the combination itself.
    r.b.nest_end().u32(NL80211_IFACE_COMB_MAXNUM, 2).u32(NL80211_IFACE_COMB_NUM_CHANNELS, 1).nest_end();
    r.b.nest_end();
    r.b.flag(NL80211_ATTR_OFFCHANNEL_TX_OK).flag(NL80211_ATTR_ROAM_SUPPORT).flag(NL80211_ATTR_TDLS_SUPPORT).flag(
        NL80211_ATTR_TDLS_EXTERNAL_SETUP);
    r.b.u32(NL80211_ATTR_MAX_REMAIN_ON_CHANNEL_DURATION, 1000);
    auto a = r.done();
    wiphy_info w;
    ASSERT_TRUE(parse_wiphy_info(a, w));
    EXPECT_TRUE(w.p2p_concurrent);
    driver_capa capa{};
    ASSERT_EQ(apply_wiphy_info(w, capa), 0);
    EXPECT_EQ(capa.max_scan_ssids, 4);
    EXPECT_EQ(capa.max_sched_scan_ssids, 2);
    EXPECT_EQ(capa.max_match_sets, 8);
    EXPECT_EQ(capa.sched_scan_supported, 1);
    EXPECT_EQ(capa.max_remain_on_chan, 1000u);
    // The whole word is compared, so an unexpected extra flag fails the test just as a missing one
    // does.
    EXPECT_EQ(capa.flags, uint32_t(DRV_FLAG_AP | DRV_FLAG_OFFCHANNEL_TX | DRV_FLAG_BSS_SELECTION | DRV_FLAG_SME |
                                   DRV_FLAG_P2P_CAPABLE | DRV_FLAG_P2P_CONCURRENT |
                                   DRV_FLAG_P2P_DEDICATED_INTERFACE | DRV_FLAG_TDLS_SUPPORT |
                                   DRV_FLAG_TDLS_EXTERNAL_SETUP));
}

// Either AUTHENTICATE or CONNECT is enough for success, but only AUTHENTICATE sets DRV_FLAG_SME.
// With neither, parsing still succeeds and it is apply_wiphy_info that returns -1.
TEST(nl80211_capa, authentication_support_decides_start) {
    struct row {
        const char *name;
        std::vector<uint32_t> cmds;
        int result;
        bool sme;
    } rows[] = {
        {"connect only", {NL80211_CMD_CONNECT}, 0, false},
        {"authenticate", {NL80211_CMD_AUTHENTICATE}, 0, true},
        {"neither", {NL80211_CMD_GET_WIPHY}, -1, false},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.name);
        reply r;
        r.b.nest_begin(NL80211_ATTR_SUPPORTED_COMMANDS);
        int i = 0;
        for (uint32_t c : t.cmds)
            r.b.u32(i++, c);
        r.b.nest_end();
        wiphy_info w;
        ASSERT_TRUE(parse_wiphy_info(r.done(), w));
        driver_capa capa{};
        EXPECT_EQ(apply_wiphy_info(w, capa), t.result);
        EXPECT_EQ((capa.flags & DRV_FLAG_SME) != 0, t.sme);
        EXPECT_EQ(capa.max_remain_on_chan, 5000u); // default when not reported
        // The reply lists no interface types, and AP support must not be assumed from that.
        EXPECT_FALSE(capa.flags & DRV_FLAG_AP);
    }
}

// --- hardware modes ------------------------------------------------------------

TEST(nl80211_modes, bands_channels_rates_and_regulatory_ht40) {
    reply r;
    r.b.nest_begin(NL80211_ATTR_WIPHY_BANDS);
    add_band(r.b, NL80211_BAND_2GHZ, {2412, 2437, 2472, 2484}, {10, 20, 55, 110, 60, 90, 120, 540}, 0x006e);
    add_band(r.b, NL80211_BAND_5GHZ, {5180, 5200, 5260}, {60, 120, 240}, 0x0000);
    r.b.nest_end();
    mode_list modes;
    ASSERT_TRUE(parse_wiphy_bands(r.done(), modes));
    ASSERT_EQ(modes.size(), 2u);
    // These references are good only while modes keeps its size. add_11b_mode appends an entry and
    // may move the others, so the checks after it index modes afresh.
    const mode_info &g = modes[0], &a = modes[1];
    EXPECT_EQ(g.mode, hw_mode_type::ieee80211g);
    EXPECT_EQ(a.mode, hw_mode_type::ieee80211a);
    EXPECT_EQ(g.ht_capab, 0x006e);
    EXPECT_EQ(g.mcs_set[0], 0xff);
    // The factor sits in the low two bits and the density above it: 3 | (6 << 2) is 27.
    EXPECT_EQ(g.a_mpdu_params, 3 | (6 << 2));
    EXPECT_EQ(elements(g.rates), std::vector<int>({10, 20, 55, 110, 60, 90, 120, 540}));
    // The reply gives 2484 a power of 2000 like the rest, yet 0 is expected because a disabled
    // channel reports none. For 5260, no-IR turns into CHAN_PASSIVE_SCAN.
    struct ch {
        const mode_info *m;
        int freq, chan, flag, power;
    } chans[] = {
        {&g, 2412, 1, 0, 20},  {&g, 2484, 14, CHAN_DISABLED, 0}, {&a, 5180, 36, 0, 20},
        {&a, 5260, 52, CHAN_RADAR | CHAN_PASSIVE_SCAN, 20},
    };
    for (const ch &c : chans) {
        SCOPED_TRACE(c.freq);
        const hw_channel *h = find_chan(*c.m, c.freq);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->chan, c.chan);
        EXPECT_EQ(h->flag, c.flag);
        EXPECT_EQ(h->max_tx_power, c.power);
    }

    // World-like rules: 2.4 GHz allows 40 MHz, 5 GHz 80 MHz.
    reply reg;
    reg.b.string(NL80211_ATTR_REG_ALPHA2, "DE").nest_begin(NL80211_ATTR_REG_RULES);
    // Rules are in kHz and channels in MHz: 2402000 to 2482000 is 2402-2482 MHz.
    reg.b.nest_begin(0).u32(NL80211_ATTR_FREQ_RANGE_START, 2402000).u32(NL80211_ATTR_FREQ_RANGE_END, 2482000).u32(
        NL80211_ATTR_FREQ_RANGE_MAX_BW, 40000).nest_end();
    reg.b.nest_begin(1).u32(NL80211_ATTR_FREQ_RANGE_START, 5170000).u32(NL80211_ATTR_FREQ_RANGE_END, 5250000).u32(
        NL80211_ATTR_FREQ_RANGE_MAX_BW, 80000).nest_end();
    // A rule without its bandwidth is skipped.
    reg.b.nest_begin(2).u32(NL80211_ATTR_FREQ_RANGE_START, 2400000).u32(NL80211_ATTR_FREQ_RANGE_END, 2500000).nest_end();
    reg.b.nest_end();
    ASSERT_TRUE(apply_reg_rules(reg.done(), modes));
    EXPECT_EQ(find_chan(g, 2412)->flag, CHAN_HT40 | CHAN_HT40PLUS);
    EXPECT_EQ(find_chan(g, 2437)->flag, CHAN_HT40 | CHAN_HT40PLUS | CHAN_HT40MINUS);
    // Channel 13 occupies 2462-2482 and ends exactly at the rule's edge, so the pair can only
    // extend down, to 2442.
    EXPECT_EQ(find_chan(g, 2472)->flag, CHAN_HT40 | CHAN_HT40MINUS);
    // Channel 14 occupies 2474-2494 and passes the end of the first rule. Only the skipped rule,
    // 2400-2500, would hold it, so nothing is added to its flags.
    EXPECT_EQ(find_chan(g, 2484)->flag, CHAN_DISABLED);
    // The 5 GHz band has no HT40 capability: its channels stay unmarked.
    EXPECT_EQ(find_chan(a, 5180)->flag, 0);

    // The 802.11b entry is derived from the 802.11g one: it takes over the channels and keeps only
    // the CCK rates, 1, 2, 5.5 and 11 Mbit/s.
    ASSERT_TRUE(add_11b_mode(modes));
    ASSERT_EQ(modes.size(), 3u);
    EXPECT_EQ(modes[2].mode, hw_mode_type::ieee80211b);
    EXPECT_EQ(elements(modes[2].rates), std::vector<int>({10, 20, 55, 110}));
    EXPECT_EQ(modes[2].channels.size(), modes[0].channels.size());

    // The array keeps the order of the list: 802.11g, 802.11a, then the added 802.11b. It must go
    // back through hw_modes_free, which needs the count because a plain pointer carries none.
    hw_mode *arr = modes_to_array(modes);
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr[0].flags, 1u);
    EXPECT_EQ(arr[1].num_channels, 3);
    EXPECT_EQ(arr[2].num_rates, 4);
    EXPECT_EQ(arr[0].channels[1].flag, CHAN_HT40 | CHAN_HT40PLUS | CHAN_HT40MINUS);
    hw_modes_free(arr, modes.size());
}

TEST(nl80211_modes, synthesized11b_and_missing_regulatory_data) {
    // Only an 802.11b band: nothing is added.
    mode_list b_only;
    // Having no 802.11g band to derive from is not a failure: add_11b_mode returns true and leaves
    // the list alone.
    ASSERT_TRUE(b_only.push_back({}));
    ASSERT_TRUE(b_only[0].rates.append(std::vector<int>{10, 20}));
    ASSERT_TRUE(add_11b_mode(b_only));
    EXPECT_EQ(b_only.size(), 1u);
    // An 802.11g band whose CCK rates are partly missing keeps what it has.
    mode_list g_only;
    ASSERT_TRUE(g_only.push_back({}));
    g_only[0].mode = hw_mode_type::ieee80211g;
    // The OFDM rates 60 and 540 are dropped, and 20 and 110 stay in their order. The missing 10
    // and 55 are not made up.
    ASSERT_TRUE(g_only[0].rates.append(std::vector<int>{60, 20, 540, 110}));
    ASSERT_TRUE(add_11b_mode(g_only));
    ASSERT_EQ(g_only.size(), 2u);
    EXPECT_EQ(elements(g_only[1].rates), std::vector<int>({20, 110}));

    reply none;
    none.b.string(NL80211_ATTR_REG_ALPHA2, "00");
    EXPECT_FALSE(apply_reg_rules(none.done(), g_only));
    // Channel 14 needs its own case: the usual step, (2484 - 2407) / 5, does not give 14. The
    // others follow it: (2467 - 2407) / 5 is 12 and (5745 - 5000) / 5 is 149.
    EXPECT_EQ(channel_from_freq(2484), 14);
    EXPECT_EQ(channel_from_freq(2467), 12);
    EXPECT_EQ(channel_from_freq(5745), 149);
}

// --- statistics, survey, cookies, counters --------------------------------------

TEST(nl80211_stats, station_info) {
    reply r;
    r.b.mac(NL80211_ATTR_MAC, blob(6, 2).data()).nest_begin(NL80211_ATTR_STA_INFO);
    r.b.u32(NL80211_STA_INFO_INACTIVE_TIME, 4500).u32(NL80211_STA_INFO_RX_BYTES, 1000).u32(
        NL80211_STA_INFO_TX_BYTES, 2000);
    // The signal is a signed dBm value carried in an unsigned octet. -40 travels as 216 and has to
    // be turned back into a signed number when read.
    r.b.u32(NL80211_STA_INFO_RX_PACKETS, 10).u32(NL80211_STA_INFO_TX_PACKETS, 20).u8(NL80211_STA_INFO_SIGNAL,
                                                                                     uint8_t(-40));
    r.b.nest_begin(NL80211_STA_INFO_TX_BITRATE).u16(NL80211_RATE_INFO_BITRATE, 540).nest_end();
    r.b.nest_end();
    station_info s;
    ASSERT_EQ(parse_station_info(r.done(), s), 0);
    EXPECT_EQ(*s.inactive_msec, 4500u);
    EXPECT_EQ(*s.rx_bytes, 1000u);
    EXPECT_EQ(*s.tx_packets, 20u);
    EXPECT_EQ(*s.signal, -40);
    EXPECT_EQ(*s.tx_bitrate, 540u);

    reply bare;
    bare.b.mac(NL80211_ATTR_MAC, blob(6, 2).data());
    EXPECT_EQ(parse_station_info(bare.done(), s), -1);
    reply bad;
    // One octet where four are expected fails the inner table, and that failure must reach the
    // caller as -1 instead of leaving the field unset.
    bad.b.nest_begin(NL80211_ATTR_STA_INFO).u8(NL80211_STA_INFO_INACTIVE_TIME, 1).nest_end();
    EXPECT_EQ(parse_station_info(bad.done(), s), -1);
}

TEST(nl80211_stats, survey_cookie_and_key_sequence) {
    // Builds a survey record for one frequency, with the noise value optional, since a record may
    // come without it.
    auto survey = [](uint32_t freq, bool noise) {
        reply r;
        r.b.nest_begin(NL80211_ATTR_SURVEY_INFO).u32(NL80211_SURVEY_INFO_FREQUENCY, freq);
        if (noise)
            r.b.u8(NL80211_SURVEY_INFO_NOISE, uint8_t(-92));
        r.b.nest_end();
        return r.done();
    };
    EXPECT_EQ(parse_survey_noise(survey(2412, true), 2412), -92);
    // A record for another channel and a record without noise both give an empty result, so
    // neither can be mistaken for a reading.
    EXPECT_FALSE(parse_survey_noise(survey(2437, true), 2412));
    EXPECT_FALSE(parse_survey_noise(survey(2412, false), 2412));

    reply c;
    c.b.u64(NL80211_ATTR_COOKIE, 0x1122334455667788ull);
    EXPECT_EQ(parse_cookie(c.done()), 0x1122334455667788ull);
    reply nc;
    nc.b.u32(NL80211_ATTR_IFINDEX, 1);
    EXPECT_FALSE(parse_cookie(nc.done()));

    reply k;
    k.b.data(NL80211_ATTR_KEY_SEQ, blob({1, 2, 3, 4, 5, 6, 7, 8}));
    uint8_t seq[8];
    // The 0xee filler shows which octets parse_key_seq writes. Of the eight sent, six are copied
    // and the last two places keep the filler.
    std::memset(seq, 0xee, sizeof(seq));
    ASSERT_TRUE(parse_key_seq(k.done(), seq));
    EXPECT_EQ(blob(seq, seq + 8), blob({1, 2, 3, 4, 5, 6, 0xee, 0xee}));
    reply k2;
    k2.b.data(NL80211_ATTR_KEY_SEQ, blob({9, 9}));
    // seq still holds 1 to 6 from the first call. A two-octet counter must clear the remaining
    // four, or old octets would become part of the new number.
    ASSERT_TRUE(parse_key_seq(k2.done(), seq));
    EXPECT_EQ(blob(seq, seq + 6), blob({9, 9, 0, 0, 0, 0}));
}

TEST(nl80211_netlink, multicast_group_from_controller_reply) {
    reply r;
    r.b.u16(CTRL_ATTR_FAMILY_ID, 28).string(CTRL_ATTR_FAMILY_NAME, "nl80211").nest_begin(CTRL_ATTR_MCAST_GROUPS);
    int i = 1;
    // The group "scanner" stands before "scan" and begins with the same letters, so a prefix
    // comparison would return 9 instead of 5. The lookup of "sca" below covers the opposite
    // mistake.
    for (auto [name, id] : {std::pair{"config", 4}, {"scanner", 9}, {"scan", 5}, {"mlme", 6}})
        r.b.nest_begin(i++).string(CTRL_ATTR_MCAST_GRP_NAME, name).u32(CTRL_ATTR_MCAST_GRP_ID, id).nest_end();
    r.b.nest_end();
    auto a = r.done();
    EXPECT_EQ(mcast_group_from_reply(a, "scan"), 5);
    EXPECT_EQ(mcast_group_from_reply(a, "mlme"), 6);
    EXPECT_EQ(mcast_group_from_reply(a, "regulatory"), -ENOENT);
    EXPECT_EQ(mcast_group_from_reply(a, "sca"), -ENOENT);
    EXPECT_EQ(mcast_group_from_reply({}, "scan"), -ENOENT);
}

TEST(nl80211_netlink, genl_message_bounds) {
    auto msg = nl_builder(28, NL80211_CMD_FRAME).u32(NL80211_ATTR_IFINDEX, 3).finish();
    nlmsghdr *h = nlmsg_hdr(msg.get());
    // Copies the complete message, headers included, so that it can be cut at chosen places. h
    // points into memory owned by msg, which has to stay alive for this.
    blob whole(reinterpret_cast<uint8_t *>(h), reinterpret_cast<uint8_t *>(h) + h->nlmsg_len);
    auto m = genl_message_from(whole);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd, NL80211_CMD_FRAME);
    // One u32 attribute: four octets of header and four of value.
    EXPECT_EQ(m->attrs.size(), 8u);
    // With one octet gone, the length in the header is larger than the data that follows. The 10
    // octets tried next are fewer than the 16 of a netlink header.
    blob cut(whole.begin(), whole.end() - 1);
    EXPECT_FALSE(genl_message_from(cut));
    EXPECT_FALSE(genl_message_from(blob(whole.begin(), whole.begin() + 10)));
}
