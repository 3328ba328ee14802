// Walking the station table through the access point's control commands:
// STA_FIRST, STA_NEXT and STA, their key=value text and the driver's
// counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ap/config.h"
#include "ap/ctrl_iface.h"
#include "ap_mgmt/ap_mgmt.h"
#include "support/fake_driver.h"
#include "support/log_capture.h"

namespace {

// Counters as a driver reports them; a different set per station so a
// mix-up shows.
int read_counters(void *, sta_driver_data *d, const uint8_t *addr) {
    *d = sta_driver_data{};
    if (addr[5] == 0x0d)
        return -1; // the driver knows nothing of this one
    // Each counter is a multiple of the address's last octet: 0x0a is 10 and gives 15000 ms and
    // 100 received packets, 0x0b is 11 and gives 16500 and 110. The expected texts below rest on
    // these factors.
    d->inactive_msec = 1500u * addr[5];
    d->rx_packets = 10u * addr[5];
    d->tx_packets = 20u * addr[5];
    d->rx_bytes = 3000u * addr[5];
    d->tx_bytes = 4000u * addr[5];
    return 0;
}

driver_ops with_counters() {
    driver_ops o = fake_driver_ops;
    o.read_sta_driver_data = read_counters;
    return o;
}
const driver_ops counting_driver = with_counters();

driver_ops without_counters() {
    driver_ops o = fake_driver_ops;
    // A driver without the hook is a different case from read_counters returning -1; both must
    // leave the counter lines out.
    o.read_sta_driver_data = nullptr;
    return o;
}
const driver_ops silent_driver = without_counters();

// No socket is involved here: commands go straight to ctrl_iface_process, and the stations are put
// into a real table whose fields the tests set directly.
class ctrl_stations_test : public ::testing::Test {
protected:
    void SetUp() override {
        eloop_setup();
        fake_driver_reset();
        snprintf(conf_.iface, sizeof(conf_.iface), "wlan0");
        conf_.max_num_sta = AP_MAX_STA_COUNT;
        conf_.ap_max_inactivity = 300;
        bss_.conf = &conf_;
        bss_.iconf = &iconf_;
        bss_.iface = &iface_;
        bss_.driver = &counting_driver;
        // Comes last, when the event loop runs and bss_ has its configuration and driver. TearDown
        // undoes the two in reverse order.
        ASSERT_EQ(sta_table_init(&bss_), 0);
    }
    void TearDown() override {
        sta_table_deinit(&bss_);
        eloop_teardown();
    }
    // Stations differ only in the last octet, which also selects their counters. The table owns
    // the entry, so the pointer must not be used after the station is freed.
    sta_entry *add(uint8_t last) {
        const uint8_t addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last};
        return station_add(&bss_, addr);
    }
    std::string ask(const std::string &cmd, size_t size = CTRL_IFACE_REPLY_SIZE) {
        // The buffer has exactly the size the command is told, which lets a test set the limit to
        // the octet. The returned length then cuts off the unused rest, so an empty reply becomes
        // an empty string.
        std::string reply(size, '\0');
        reply.resize(ctrl_iface_process(&bss_, cmd.c_str(), nullptr, 0, reply.data(), size));
        return reply;
    }

    ap_iface iface_{};
    ap_config iconf_{};
    ap_bss_config conf_{};
    ap_bss bss_{};
};

TEST_F(ctrl_stations_test, the_table_is_walked_first_to_last_with_each_stations_details) {
    log_capture quiet(MSG_ERROR);
    EXPECT_EQ(ask("STA_FIRST"), "") << "an empty table has no first station";

    // The order of the three add calls matters: a, b, c are walked as c, b, a.
    sta_entry *a = add(0x0a);
    ASSERT_NE(a, nullptr);
    a->flags = STA_AUTH | STA_ASSOC | STA_AUTHORIZED | STA_WMM | STA_HT | STA_NONERP;
    a->aid = 1;
    a->capability = 0x0431;
    a->listen_interval = 10;
    const uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
    memcpy(a->supported_rates, rates, sizeof(rates));
    // Only this many octets of the array are printed, each as two hex digits. Stations b and c
    // keep 0 and get an empty supported_rates line.
    a->supported_rates_len = sizeof(rates);
    sta_entry *b = add(0x0b);
    ASSERT_NE(b, nullptr);
    b->flags = STA_AUTH;
    sta_entry *c = add(0x0d);
    ASSERT_NE(c, nullptr);

    const std::string text_a = "addr=02:00:00:00:00:0a\n"
                               "flags=[AUTH][ASSOC][AUTHORIZED][WMM][HT][NonERP]\n"
                               "aid=1\n"
                               "capability=0x0431\n"
                               "listen_interval=10\n"
                               "supported_rates=82 84 8b 96 0c 12 18 24\n"
                               "inactive_msec=15000\n"
                               "rx_packets=100\n"
                               "tx_packets=200\n"
                               "rx_bytes=30000\n"
                               "tx_bytes=40000\n";
    // Fields that were never set are still printed with their zero values; only the counter lines
    // can be missing from a reply.
    const std::string text_b = "addr=02:00:00:00:00:0b\n"
                               "flags=[AUTH]\n"
                               "aid=0\n"
                               "capability=0x0000\n"
                               "listen_interval=0\n"
                               "supported_rates=\n"
                               "inactive_msec=16500\n"
                               "rx_packets=110\n"
                               "tx_packets=220\n"
                               "rx_bytes=33000\n"
                               "tx_bytes=44000\n";
    // The driver does not know this station: no counter lines.
    const std::string text_c = "addr=02:00:00:00:00:0d\nflags=\naid=0\ncapability=0x0000\n"
                               "listen_interval=0\nsupported_rates=\n";

    struct row {
        const char *cmd;
        std::string reply;
    };
    // The table lists the newest station first.
    const row rows[] = {
        {"STA_FIRST", text_c},
        {"STA_NEXT 02:00:00:00:00:0d", text_b},
        {"STA_NEXT 02:00:00:00:00:0b", text_a},
        {"STA_NEXT 02:00:00:00:00:0a", ""}, // past the last: empty
        {"STA 02:00:00:00:00:0a", text_a},
        {"STA 02:00:00:00:00:0b", text_b},
        {"STA 02:00:00:00:00:0e", "FAIL\n"},      // not in the table
        {"STA_NEXT 02:00:00:00:00:0e", "FAIL\n"}, // the walk cannot go on from it
        {"STA 02:00:00:00:00", "FAIL\n"},
        {"STA 02:00:00:00:00:0a x", "FAIL\n"},
        {"STA_NEXT", "UNKNOWN COMMAND\n"},
        {"STA", "UNKNOWN COMMAND\n"},
        {"STA_FIRST ", "UNKNOWN COMMAND\n"},
    };
    // Each STA_NEXT names the station to go on from, so the rows do not depend on an earlier
    // command. The end of the walk is an empty reply, which a client can tell from FAIL for a
    // station that is not in the table.
    for (const row &r : rows)
        EXPECT_EQ(ask(r.cmd), r.reply) << "command '" << r.cmd << "'";
}

TEST_F(ctrl_stations_test, counters_come_only_from_a_driver_that_reports_them) {
    sta_entry *a = add(0x0a);
    ASSERT_NE(a, nullptr);
    bss_.driver = &silent_driver;
    EXPECT_EQ(ask("STA 02:00:00:00:00:0a"), "addr=02:00:00:00:00:0a\nflags=\naid=0\ncapability=0x0000\n"
                                            "listen_interval=0\nsupported_rates=\n");
    // No driver at all: the station is still described, just without counters.
    bss_.driver = nullptr;
    EXPECT_EQ(ask("STA_FIRST").find("rx_packets"), std::string::npos);
}

TEST_F(ctrl_stations_test, a_station_that_does_not_fit_the_reply_is_refused_whole) {
    sta_entry *a = add(0x0a);
    ASSERT_NE(a, nullptr);
    // A full rate list makes the reply longer, and its values do not matter here.
    a->supported_rates_len = STA_SUPP_RATES_MAX;
    memset(a->supported_rates, 0x82, STA_SUPP_RATES_MAX);
    const std::string whole = ask("STA 02:00:00:00:00:0a");
    // Makes sure that whole is a real description and not a short error text, which would make the
    // size checks below meaningless.
    ASSERT_GT(whole.size(), 100u);
    // One octet more than the text is just enough, and a buffer of exactly the text's length is
    // refused: the terminating zero needs room as well. Unlike GET_CONFIG, which keeps the lines
    // that fit, a station is never reported in part.
    EXPECT_EQ(ask("STA 02:00:00:00:00:0a", whole.size() + 1), whole);
    EXPECT_EQ(ask("STA 02:00:00:00:00:0a", whole.size()), "FAIL\n");
    // STA_FIRST follows the same rule with a buffer that is much too small.
    EXPECT_EQ(ask("STA_FIRST", 60), "FAIL\n");
}

} // namespace

// DEAUTHENTICATE and DISASSOCIATE: the driver's call and the station's new
// state for a known station, the frame subtype for "test=", and refusal of
// a bad address.
TEST_F(ctrl_stations_test, deauthenticate_and_disassociate_reach_the_driver_and_the_table) {
    log_capture quiet(MSG_ERROR);
    struct row {
        const char *cmd, *op;
        uint32_t flags_left; // of AUTH | ASSOC
        uint8_t subtype;
    };
    // Deauthentication clears both flags, while disassociation takes away only the association and
    // leaves STA_AUTH.
    const row rows[] = {
        {"DEAUTHENTICATE", "sta_deauth", 0, 0xc0},
        {"DISASSOCIATE", "sta_disassoc", STA_AUTH, 0xa0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cmd);
        // Clears the recorded calls so that the count further down covers this row alone.
        fake_driver_reset();
        sta_entry *a = add(0x0a);
        ASSERT_NE(a, nullptr);
        a->flags |= STA_AUTH | STA_ASSOC;
        const std::string cmd = std::string(r.cmd) + " 02:00:00:00:00:0a";
        EXPECT_EQ(ask(cmd), "OK\n");
        const fake_call *c = fake_driver_state().last(r.op);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->addr, (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x0a}));
        EXPECT_EQ(c->args, std::vector<int>{2});
        // The sum is 1 only if the expected call was made once and the other operation was not
        // used as well.
        EXPECT_EQ(fake_driver_state().count("sta_deauth") + fake_driver_state().count("sta_disassoc"), 1u);
        // Reading through a is fine here because neither command frees the entry for a single
        // address.
        EXPECT_EQ(a->flags & (STA_AUTH | STA_ASSOC), r.flags_left);

        EXPECT_EQ(ask(cmd + " test=1"), "OK\n");
        const fake_call *f = fake_driver_state().last("send_frame");
        ASSERT_NE(f, nullptr);
        // Asserted before data[0] is read; 26 octets are the 24 of the header and 2 for the
        // reason.
        ASSERT_GE(f->data.size(), 26u);
        EXPECT_EQ(f->data[0], r.subtype);
        EXPECT_EQ(f->args, std::vector<int>{1});
        EXPECT_EQ(ask(std::string(r.cmd) + " 02:00:00:00:00"), "FAIL\n");
        // Frees a, so that the next row starts with a fresh entry and not with flags left over
        // from this one.
        station_free_all(&bss_);
    }
}
