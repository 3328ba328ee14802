// Debug output, key-hiding dumps, messages and the access-point logger.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "runtime/runtime.h"

namespace {

// Captures everything the debug output writes during one test.
struct capture {
    // open_memstream keeps the addresses of buf and len and updates both on a flush or close, so
    // the object must stay where it was built while the stream is open.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f;
    capture() {
        f = open_memstream(&buf, &len);
        debug_set_output(f);
    }
    std::string text() {
        // Before this flush buf and len may lag behind what was written.
        fflush(f);
        return std::string(buf, len);
    }
    ~capture() {
        // The order is fixed: the debug output lets go of the stream before it is closed, and the
        // buffer is freed last because fclose may still write to it. The stream never frees it by
        // itself.
        debug_set_output(nullptr);
        fclose(f);
        free(buf);
    }
};

// The level, the key switch, the timestamps and the callbacks are global, so each test starts from
// known values and removes its hooks again. A hook left behind would be called by the next test.
struct debug_test : ::testing::Test {
    void SetUp() override {
        debug_level = MSG_DEBUG;
        debug_show_keys = 0;
        debug_timestamp = 0;
    }
    void TearDown() override {
        debug_level = MSG_INFO;
        debug_show_keys = 0;
        set_msg_ctrl_cb(nullptr);
        set_msg_ifname_cb(nullptr);
        set_logger_cb(nullptr);
        logger_set_syslog_sink(nullptr);
    }
};

const uint8_t key[3] = {0xde, 0xad, 0x01};

TEST_F(debug_test, key_dumps_hide_data_unless_show_keys) {
    // All the dump functions share one signature, so a row can name the function to call. An empty
    // span reads [NULL] in the plain dumps and in the hex key dump, but the ASCII key dump hides
    // even that behind [REMOVED].
    struct row {
        int show;
        void (*fn)(int, const char *, std::span<const uint8_t>);
        std::span<const uint8_t> data;
        const char *expect;
    } rows[] = {
        {0, debug_hexdump_key, key, "PMK - hexdump(len=3): [REMOVED]\n"},
        {1, debug_hexdump_key, key, "PMK - hexdump(len=3): de ad 01\n"},
        {0, debug_hexdump_key, {}, "PMK - hexdump(len=0): [NULL]\n"},
        {0, debug_hexdump, key, "PMK - hexdump(len=3): de ad 01\n"},
        {0, debug_hexdump_ascii_key, key, "PMK - hexdump_ascii(len=3): [REMOVED]\n"},
        {0, debug_hexdump_ascii_key, {}, "PMK - hexdump_ascii(len=0): [REMOVED]\n"},
        {0, debug_hexdump_ascii, {}, "PMK - hexdump_ascii(len=0): [NULL]\n"},
    };
    for (const auto &r : rows) {
        capture c;
        debug_show_keys = r.show;
        r.fn(MSG_DEBUG, "PMK", r.data);
        EXPECT_EQ(r.expect, c.text());
    }
}

// A line holds 16 octets, so the seventeenth, 'A' + 16 = 'Q' or 0x51, stands alone on the second.
// The tab prints as 09 in the hex part and as an underscore in the text part.
TEST_F(debug_test, ascii_dump_of_seventeen_octets_pads_the_second_line) {
    uint8_t data[17];
    for (int i = 0; i < 17; i++)
        data[i] = uint8_t('A' + i);
    data[1] = '\t';
    capture c;
    debug_hexdump_ascii(MSG_DEBUG, "t", data);
    // Fifteen missing octets take three columns each in the hex part and one each in the text
    // part, which keeps the text column aligned.
    std::string line2 = "     51" + std::string(15 * 3, ' ') + "   Q" + std::string(15, ' ') + "\n";
    std::string expect = "t - hexdump_ascii(len=17):\n     41 09 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   A_CDEFGHIJKLMNOP\n" + line2;
    EXPECT_EQ(expect, c.text());
}

TEST_F(debug_test, level_filters_debug_lines_but_not_the_control_callback) {
    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local. It is emptied first, as it would keep entries if the test were repeated in one
    // process.
    static std::vector<std::string> got;
    got.clear();
    set_msg_ctrl_cb([](void *, int level, const char *txt, size_t len) {
        got.push_back(std::to_string(level) + ":" + std::string(txt, len));
    });
    set_msg_ifname_cb([](void *) -> const char * { return "wlan0"; });
    capture c;
    debug_level = MSG_ERROR;
    // MSG_INFO lies below the MSG_ERROR threshold, so nothing is printed, yet the callback still
    // gets the line. It receives the bare text with level 3 and without the "wlan0: " prefix that
    // the printed line carries.
    wpa_msg(nullptr, MSG_INFO, "AP-STA-CONNECTED %s", "x");
    EXPECT_EQ("", c.text());
    debug_level = MSG_DEBUG;
    wpa_msg(nullptr, MSG_INFO, "hello");
    EXPECT_EQ("wlan0: hello\n", c.text());
    EXPECT_EQ((std::vector<std::string>{"3:AP-STA-CONNECTED x", "3:hello"}), got);
}

TEST_F(debug_test, overlong_message_reaches_callback_with_clamped_length) {
    static size_t seen_len;
    static size_t seen_strlen;
    set_msg_ctrl_cb([](void *, int, const char *txt, size_t len) {
        seen_len = len;
        seen_strlen = strlen(txt);
    });
    std::string big(5000, 'z');
    capture c;
    wpa_msg(nullptr, MSG_DEBUG, "%s", big.c_str());
    // The callback gets the length of the text that was kept, not the 5000 that formatting would
    // have needed. Passing on the latter would send a reader past the end of the buffer.
    EXPECT_EQ(2047u, seen_len);
    EXPECT_EQ(seen_strlen, seen_len);
    wpa_msg_ctrl(nullptr, MSG_DEBUG, "%s", big.c_str());
    EXPECT_EQ(2047u, seen_len);
}

TEST_F(debug_test, logger_routes_by_mask_and_level) {
    static std::vector<std::pair<int, std::string>> sys;
    sys.clear();
    logger_set_syslog_sink([](int prio, const char *line) { sys.emplace_back(prio, line); });
    const uint8_t sta[6] = {0x02, 0, 0, 0, 0, 0x01};
    // Both outputs take every module, from level 2 upwards: LOGGER_INFO and LOGGER_WARNING pass,
    // LOGGER_DEBUG does not.
    logger_settings s{"wlan0", ~0u, 2, ~0u, 2};
    {
        capture c;
        logger_output_route(&s, sta, LOGGER_MODULE_WPA, LOGGER_WARNING, "hi", 2);
        EXPECT_EQ("wlan0: STA 02:00:00:00:00:01 WPA: hi\n", c.text());
    }
    {
        capture c; // below the stdout level: nothing on stdout
        logger_output_route(&s, sta, LOGGER_MODULE_WPA, LOGGER_DEBUG, "quiet", 5);
        EXPECT_EQ("", c.text());
    }
    {
        capture c; // unnamed module: neither blank nor name
        // These three calls show the optional parts of a line: without settings there is no
        // interface name, without an address no "STA", and an unknown module adds nothing.
        logger_output_route(&s, nullptr, 0x80, LOGGER_INFO, "odd", 3);
        logger_output_route(nullptr, nullptr, 0x80, LOGGER_INFO, "bare", 4);
        logger_output_route(nullptr, sta, LOGGER_MODULE_IEEE80211, LOGGER_INFO, "assoc", 5);
        EXPECT_EQ("wlan0: odd\nbare\nSTA 02:00:00:00:00:01 IEEE 802.11: assoc\n", c.text());
    }
    // Five records were logged and one was filtered, so four arrive. Two of them had no settings,
    // which means that null settings do not keep a record from syslog.
    ASSERT_EQ(4u, sys.size()); // the LOGGER_DEBUG record stayed out of syslog too
    EXPECT_EQ(LOG_WARNING, sys[0].first);
    EXPECT_EQ(LOG_INFO, sys[1].first);
    // With an empty mask no module is selected, so even a warning that passes the level stays out.
    s.syslog_mask = 0;
    sys.clear();
    {
        capture c;
        logger_output_route(&s, sta, LOGGER_MODULE_WPA, LOGGER_WARNING, "hi", 2);
    }
    EXPECT_TRUE(sys.empty());
}

// With no logger callback set the text falls back to the debug output, visible here because SetUp
// lowered the level to MSG_DEBUG.
TEST_F(debug_test, logger_without_callback_prints_at_debug) {
    capture c;
    const uint8_t sta[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    corvane_logger(nullptr, sta, LOGGER_MODULE_WPA, LOGGER_INFO, "n=%d", 3);
    corvane_logger(nullptr, nullptr, LOGGER_MODULE_WPA, LOGGER_INFO, "plain");
    EXPECT_EQ("corvane_logger: STA aa:bb:cc:dd:ee:ff - n=3\ncorvane_logger: plain\n", c.text());
}

} // namespace
