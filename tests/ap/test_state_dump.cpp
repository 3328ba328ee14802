// The SIGUSR1 state dump of a running radio: its text per BSS, which BSSes
// write one, and how the file is replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ap/ap_core_fixture.h"

namespace {

using namespace apcore;

// Starts a radio on the test fixture, has corvane_state_dump() write the path given by dump_file,
// and reads the result back. The first test pins the text for a BSS with two stations, the second
// the handling of a symlink, the file mode and a repeated dump, the third a directory that does
// not exist. The helper here yields an empty string when the file cannot be opened, so a check
// that some text is absent proves something only after another check has found text that is
// present.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct state_dump : ap_core_test {};

TEST_F(state_dump, stations_flags_and_8021x_block_of_the_bss_that_names_a_file) {
    std::string path = dir_ + "/dump";
    // The file check refuses 802.1X without an EAP side; the port runs with the flag set.
    ASSERT_TRUE(create("ssid=a\ndump_file=" + path + "\nbss=wlan0_1\nssid=b\n"));
    // Set after the parse and before setup_interface(), so this BSS already has the flag when it
    // comes up.
    iface->conf->bss[0].ieee8021x = 1;
    ASSERT_EQ(0, setup_interface(iface));
    sta_entry *a = station_add(bss(), STA_A);
    // STA_HT adds its bit to the expected 0x80010843 but has no bracketed name in the expected
    // line.
    a->flags |= STA_AUTH | STA_ASSOC | STA_PENDING_POLL | STA_HT | STA_NONERP | STA_WPS2;
    a->aid = 3;
    a->capability = 0x0421;
    a->listen_interval = 10;
    const uint8_t rates[] = {0x82, 0x84, 0x0b, 0x16};
    memcpy(a->supported_rates, rates, sizeof(rates));
    a->supported_rates_len = sizeof(rates);
    a->timeout_next = sta_timeout::disassoc;
    ieee8021x_new_station(bss(), a);
    ASSERT_NE(nullptr, a->eapol);
    // Added second yet listed first in the expected text. It gets no port record, so no 802.1X
    // block may follow its lines.
    sta_entry *b = station_add(bss(), STA_B);
    b->timeout_next = sta_timeout::remove_pending;
    hw_select *hw = iface_hw(iface);
    hw->num_sta_non_erp = 2;
    hw->num_sta_no_short_slot_time = 3;
    hw->num_sta_no_short_preamble = 4;

    log_capture log(MSG_DEBUG);
    corvane_state_dump(iface);
    hw->num_sta_non_erp = hw->num_sta_no_short_slot_time = hw->num_sta_no_short_preamble = 0;
    EXPECT_TRUE(log.has("Dumping corvane state to '" + path + "'")) << log.text();
    EXPECT_TRUE(log.has("Dump file not defined - ignoring dump request")) << "the second BSS has no file";

    std::string text = slurp(path);
    ASSERT_EQ(0u, text.find("corvane state dump - ")) << text;
    // ctime's form: "Thu Jan  1 00:00:00 1970\n".
    size_t nl = text.find('\n');
    ASSERT_EQ(std::string("corvane state dump - ").size() + 24, nl) << text;
    size_t tail = text.find("timeout_next=DISASSOC\n");
    ASSERT_NE(std::string::npos, tail) << text;
    // Moves past the matched line, so the exact comparison ends with station A's lines and the
    // port's own block starts at this offset.
    tail += strlen("timeout_next=DISASSOC\n");
    EXPECT_EQ("num_sta=2 num_sta_non_erp=2 num_sta_no_short_slot_time=3\n"
              "num_sta_no_short_preamble=4\n"
              "\nSTA=02:11:22:33:44:66\n"
              "  AID=0 flags=0x0 \n"
              "  capability=0x0 listen_interval=0\n"
              "  supported_rates=\n"
              "  timeout_next=DEAUTH\n"
              "\nSTA=02:11:22:33:44:55\n"
              "  AID=3 flags=0x80010843 [AUTH][ASSOC][PENDING_POLL[NonERP][WPS2]\n"
              "  capability=0x421 listen_interval=10\n"
              "  supported_rates=82 84 0b 16 \n"
              "  timeout_next=DISASSOC\n",
              text.substr(nl + 1, tail - nl - 1));
    // Only the station with a port record gets its 802.1X block (the port's own dump).
    EXPECT_EQ(tail, text.find("  IEEE 802.1X:\n", tail)) << text;
    EXPECT_NE(std::string::npos, text.find("\n  EAPOL state machine:\n", tail)) << text;
    // Equal first and last positions mean the block occurs once; the search above has already
    // shown that it occurs.
    EXPECT_EQ(text.find("IEEE 802.1X:"), text.rfind("IEEE 802.1X:"));
}

TEST_F(state_dump, file_is_replaced_owner_only_and_never_followed) {
    std::string path = dir_ + "/dump";
    std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep\n";
    chmod(victim.c_str(), 0644);
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    ASSERT_EQ(0, bring_up("ssid=a\ndump_file=" + path + "\n"));
    station_add(bss(), STA_A);

    // With the process mask cleared, the 0600 found below has to come from the dump code itself.
    // The mask is process-wide, hence put back at once.
    mode_t old = umask(0);
    corvane_state_dump(iface);
    umask(old);
    EXPECT_EQ("keep\n", slurp(victim)) << "the link's target is left alone";
    struct stat st;
    // lstat() looks at the path itself; stat() would follow a link and report its target.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(std::string::npos, slurp(path).find("num_sta=1 "));

    // A second dump replaces the first whole; nothing is left beside it.
    station_free(bss(), station_find(bss(), STA_A));
    corvane_state_dump(iface);
    EXPECT_NE(std::string::npos, slurp(path).find("num_sta=0 "));
    EXPECT_EQ(std::string::npos, slurp(path).find("STA="));
    FILE *ls = popen(("ls " + dir_ + " | grep -c '^dump'").c_str(), "r");
    char buf[16] = {};
    ASSERT_NE(nullptr, fgets(buf, sizeof(buf), ls));
    pclose(ls);
    EXPECT_STREQ("1\n", buf) << "no temporary file left";
}

TEST_F(state_dump, unwritable_place_is_skipped_with_a_warning) {
    ASSERT_EQ(0, bring_up("ssid=a\ndump_file=" + dir_ + "/no/such/dir/dump\n"));
    log_capture log(MSG_DEBUG);
    corvane_state_dump(iface);
    EXPECT_TRUE(log.has("Could not open dump file '" + dir_ + "/no/such/dir/dump' for writing.")) << log.text();
}

} // namespace
