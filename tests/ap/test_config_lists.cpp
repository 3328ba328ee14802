// The side files of a BSS: MAC access lists, the VLAN file and the WPA PSK
// file, with the lookups built on them, and the passphrase-to-PSK mapping.
#include "test_config_util.h"
#include "support/hex.h"

#include "support/oracle.h"

#include <vector>

namespace {

// A null pointer becomes an empty vector, so a missing key shows up as a failed compare instead of
// a crash. Otherwise exactly 32 octets are read.
std::vector<uint8_t> psk_vec(const uint8_t *p) { return p ? std::vector<uint8_t>(p, p + 32) : std::vector<uint8_t>{}; }

// The three stations differ only in the last octet, so a lookup that ignores the end of the
// address would mix them up.
const uint8_t sta1[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t sta2[6] = {0x02, 0, 0, 0, 0, 0x02};
const uint8_t sta3[6] = {0x02, 0, 0, 0, 0, 0x03};

TEST_F(config_test, passphrase_vectors_through_the_loader) {
    // IEEE 802.11 passphrase-to-PSK test vectors.
    const struct {
        const char *pass, *ssid, *psk;
    } vectors[] = {
        {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
        {"ThisIsAPassword", "ThisIsASSID",
         "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
    };
    for (auto &v : vectors) {
        SCOPED_TRACE(v.pass);
        config_ptr conf(load(std::string("ssid=") + v.ssid + "\nwpa=2\nwpa_pairwise=CCMP\n" +
                             "wpa_passphrase=" + v.pass + "\n"));
        ASSERT_NE(conf, nullptr) << take_log();
        ap_bss_config *b = &conf->bss[0];
        EXPECT_EQ(find_psk(b, sta1, nullptr), nullptr); // derived at setup, not while reading
        ASSERT_EQ(setup_wpa_psk(b), 0);
        // A null third argument asks for the first candidate. Passing a returned pointer asks for
        // the one after it, and null marks the end.
        const uint8_t *psk = find_psk(b, sta1, nullptr);
        EXPECT_EQ(psk_vec(psk), unhex(v.psk));
        EXPECT_EQ(find_psk(b, sta1, psk), nullptr);
        // A second setup of the same configuration derives nothing again.
        ASSERT_EQ(setup_wpa_psk(b), 0);
        // The pointer from the first setup still has no successor, so the second setup did not add
        // the same key again.
        EXPECT_EQ(find_psk(b, sta1, psk), nullptr);
        std::string log = take_log();
        EXPECT_NE(log.find("Deriving WPA PSK based on passphrase"), std::string::npos);
        // The text stops at "len=" because the length differs per vector: 8 for the first
        // passphrase, 15 for the second.
        EXPECT_NE(log.find("PSK (ASCII passphrase) - hexdump_ascii(len="), std::string::npos);
        // The log may say that a passphrase was used and how long it is, but must not contain it.
        EXPECT_EQ(log.find(v.pass), std::string::npos) << log;
    }
}

// With both keys given, the configured one is the only candidate. The passphrase is not added as a
// second one, and the log says so.
TEST_F(config_test, configured_psk_wins_over_passphrase) {
    const char *hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    config_ptr conf(load(std::string("ssid=x\nwpa=2\nwpa_psk=") + hex +
                         "\nwpa_passphrase=12345678\n"));
    ASSERT_NE(conf, nullptr) << take_log();
    ap_bss_config *b = &conf->bss[0];
    ASSERT_EQ(setup_wpa_psk(b), 0);
    const uint8_t *psk = find_psk(b, sta1, nullptr);
    EXPECT_EQ(psk_vec(psk), unhex(hex));
    EXPECT_EQ(find_psk(b, sta1, psk), nullptr);
    EXPECT_NE(take_log().find("Using pre-configured WPA PSK instead of passphrase"), std::string::npos);
}

// The file mixes what the format allows: a comment, an empty line, a blank or a tab as separator,
// a passphrase or 64 hex digits as key. The all-zero address applies to every station.
TEST_F(config_test, psk_file_entries_and_lookup_order) {
    const char *hex1 = "1111111111111111111111111111111111111111111111111111111111111111";
    std::string psk_file = write_file("psk", std::string("# per-station keys\n") +
                                                 "00:00:00:00:00:00 tencharsxx\n" +
                                                 "\n" +
                                                 "02:00:00:00:00:01 " + hex1 + "\n" +
                                                 "02:00:00:00:00:02\tsecond-pass\n");
    config_ptr conf(load("ssid=home\nwpa=2\nwpa_passphrase=main-passphrase\nwpa_psk_file=" +
                         psk_file + "\n"));
    ASSERT_NE(conf, nullptr) << take_log();
    ap_bss_config *b = &conf->bss[0];
    ASSERT_EQ(setup_wpa_psk(b), 0) << take_log();

    // Collects all candidates for one station by feeding each result back into find_psk until it
    // returns null.
    auto candidates = [&](const uint8_t *addr) {
        std::vector<std::vector<uint8_t>> out;
        for (const uint8_t *p = find_psk(b, addr, nullptr); p; p = find_psk(b, addr, p))
            out.push_back(psk_vec(p));
        return out;
    };
    // The SSID is the salt of the mapping, so "home" here must match the ssid line loaded above.
    auto any = oracle::pbkdf2_psk("tencharsxx", "home");
    auto main = oracle::pbkdf2_psk("main-passphrase", "home");
    // File entries last line first, then the one from the passphrase.
    EXPECT_EQ(candidates(sta1), (std::vector<std::vector<uint8_t>>{unhex(hex1), any, main}));
    // The station's own line stands below the wildcard line in the file, so its key comes first.
    // The line for sta1 must not appear.
    EXPECT_EQ(candidates(sta2),
              (std::vector<std::vector<uint8_t>>{oracle::pbkdf2_psk("second-pass", "home"), any, main}));
    EXPECT_EQ(candidates(sta3), (std::vector<std::vector<uint8_t>>{any, main}));
}

TEST_F(config_test, bad_psk_files) {
    // @FILE@ stands for the path, which is known only at run time. A null text means that no file
    // is written, and a null secret that there is nothing to look for in the log.
    const struct {
        const char *label, *text, *message, *secret;
    } cases[] = {
        {"bad address", "02:00:00:00:00:0x secretpass1\n",
         "Invalid MAC address '02:00:00:00:00:0x' on line 1 in '@FILE@'", "secretpass1"},
        {"no key", "# c\n02:00:00:00:00:01\n", "No PSK on line 2 in '@FILE@'", nullptr},
        {"short passphrase", "02:00:00:00:00:01 short77\n", "Invalid PSK on line 1 in '@FILE@'",
         "short77"},
        {"64 characters not hex",
         "02:00:00:00:00:01 zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\n",
         "Invalid PSK on line 1 in '@FILE@'", "zzzzzzzz"},
        {"empty key", "02:00:00:00:00:01 \n", "Invalid PSK on line 1 in '@FILE@'", nullptr},
        {"missing file", nullptr, "WPA PSK file '@FILE@' not found.", nullptr},
    };
    for (auto &bc : cases) {
        SCOPED_TRACE(bc.label);
        std::string path = bc.text ? write_file("psk", bc.text) : dir_ + "/none";
        config_ptr conf(load("ssid=x\nwpa=2\nwpa_psk_file=" + path + "\n"));
        // The configuration itself is accepted: the PSK file is opened by setup_wpa_psk, not by
        // the reader. VLAN and MAC list files are read while loading, and there a bad file refuses
        // the configuration.
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(setup_wpa_psk(&conf->bss[0]), -1);
        std::string log = take_log();
        std::string msg = bc.message;
        // 6 is the length of "@FILE@". Each message in the table contains it, so find cannot fail.
        msg.replace(msg.find("@FILE@"), 6, path);
        // The newline makes the message end right after the path, so nothing from the bad line can
        // follow it.
        EXPECT_NE(log.find(msg + "\n"), std::string::npos) << log;
        if (bc.secret) {
            EXPECT_EQ(log.find(bc.secret), std::string::npos) << log;
        }
    }
}

// Setup fails as a whole, but entries from the lines above the bad one stay in the list and can
// still be found.
TEST_F(config_test, psk_file_failure_keeps_earlier_lines) {
    std::string path = write_file("psk", "02:00:00:00:00:01 first-passphrase\nbad line\n");
    config_ptr conf(load("ssid=x\nwpa=2\nwpa_psk_file=" + path + "\n"));
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(setup_wpa_psk(&conf->bss[0]), -1);
    EXPECT_EQ(psk_vec(find_psk(&conf->bss[0], sta1, nullptr)), oracle::pbkdf2_psk("first-passphrase", "x"));
    // No wildcard line and no passphrase exist here, so a station without an entry gets no key at
    // all.
    EXPECT_EQ(find_psk(&conf->bss[0], sta2, nullptr), nullptr);
}

TEST_F(config_test, mac_access_lists) {
    // Out of order, with and without VLAN ids, two files merged into one list.
    std::string accept1 = write_file("accept1", "# allowed\n02:00:00:00:00:09\t 7\n\n02:00:00:00:00:01\n");
    std::string accept2 = write_file("accept2", "02:00:00:00:00:05 3\n");
    std::string deny = write_file("deny", "02:00:00:00:00:01 4\n02:00:00:00:00:02 9\n");
    const uint8_t sta5[6] = {0x02, 0, 0, 0, 0, 0x05}, sta9[6] = {0x02, 0, 0, 0, 0, 0x09};
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x77};
    // The listed stations must get the same answer in all three modes; only the unlisted one
    // depends on macaddr_acl.
    for (int acl : {0, 1, 2}) {
        SCOPED_TRACE(acl);
        config_ptr conf(load("ssid=x\nmacaddr_acl=" + std::to_string(acl) +
                             "\naccept_mac_file=" + accept1 + "\naccept_mac_file=" + accept2 +
                             "\ndeny_mac_file=" + deny + "\n"));
        ASSERT_NE(conf, nullptr) << take_log();
        const ap_bss_config *b = &conf->bss[0];
        // Two entries from the first file and one from the second: a repeated accept_mac_file adds
        // to the list and does not replace it.
        ASSERT_EQ(b->num_accept_mac, 3u);
        // The merged list must be in ascending address order, although the first file starts with
        // its highest address.
        for (size_t i = 1; i < b->num_accept_mac; i++)
            EXPECT_LT(memcmp(b->accept_mac[i - 1].addr, b->accept_mac[i].addr, 6), 0);
        // A value no file contains, so a lookup that leaves vlan untouched would be noticed.
        int vlan = -5;
        EXPECT_EQ(mac_access_allowed(b, sta9, &vlan), 1);
        EXPECT_EQ(vlan, 7);
        EXPECT_EQ(mac_access_allowed(b, sta5, &vlan), 1);
        EXPECT_EQ(vlan, 3);
        // In both lists: the accept list is consulted first.
        EXPECT_EQ(mac_access_allowed(b, sta1, &vlan), 1);
        // The accept entry has no VLAN id and gives 0. A 4 here would mean that the deny entry had
        // been used.
        EXPECT_EQ(vlan, 0);
        EXPECT_EQ(mac_access_allowed(b, sta2, &vlan), 0);
        // The VLAN id of the entry is reported even though access is refused.
        EXPECT_EQ(vlan, 9);
        EXPECT_EQ(mac_access_allowed(b, other, &vlan), acl == 0 ? 1 : 0);
        // vlan still held 9 from the lookup before, so a station in neither list must have it
        // reset to 0.
        EXPECT_EQ(vlan, 0);
    }
}

TEST_F(config_test, bad_mac_list_line) {
    std::string path = write_file("accept", "02:00:00:00:00:01\n02-00-00-00-00-02\n");
    config_ptr conf(load("accept_mac_file=" + path + "\n"));
    EXPECT_EQ(conf, nullptr);
    std::string log = take_log();
    EXPECT_NE(log.find("Invalid MAC address '02-00-00-00-00-02' at line 2 in '" + path + "'\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Line 1: Failed to read accept_mac_file '" + path + "'\n"), std::string::npos);
}

TEST_F(config_test, vlan_file_entries_and_lookup) {
    // The third word on the "guest" line is ignored.
    std::string path = write_file("vlan", "# fixed and wildcard\n10 vlan10\n\n20\tguest\textra\n* vlan#\n");
    config_ptr conf(load("ssid=x\nvlan_file=" + path + "\n"));
    ASSERT_NE(conf, nullptr) << take_log();
    std::vector<std::pair<int, std::string>> entries;
    // The list keeps the order of the file, unlike the PSK entries, which come last line first.
    for (const vlan_entry *v = conf->bss[0].vlan; v; v = v->next)
        entries.emplace_back(v->vlan_id, v->ifname);
    EXPECT_EQ(entries, (std::vector<std::pair<int, std::string>>{
                           {10, "vlan10"}, {20, "guest"}, {AP_VLAN_ID_WILDCARD, "vlan#"}}));
    const vlan_entry *list = conf->bss[0].vlan;
    // An exact id is preferred to the wildcard, and 30, which has no entry, falls back to it.
    // Searching from list->next leaves out the entry for 10, so that id gets the wildcard as well.
    EXPECT_STREQ(vlan_ifname_for_id(list, 20), "guest");
    EXPECT_STREQ(vlan_ifname_for_id(list, 30), "vlan#");
    EXPECT_STREQ(vlan_ifname_for_id(list->next, 10), "vlan#");
    // A list without a wildcard, built on the stack, to show that an unknown id then gives null.
    vlan_entry guest{nullptr, 20, "guest", 0}, fixed{&guest, 10, "vlan10", 0};
    EXPECT_EQ(vlan_ifname_for_id(&fixed, 30), nullptr);
    EXPECT_EQ(vlan_ifname_for_id(nullptr, 10), nullptr);
}

TEST_F(config_test, bad_vlan_files) {
    // The rows probe both ends of the range: 0 and 4095 are refused as VLAN IDs.
    // "seventeen-chars-x" is one character over the 16 a name may have.
    const struct {
        const char *text, *message;
        // Entries from lines above the bad one stay in the list, so only the row with a good first
        // line expects 1.
        int entries_kept;
    } cases[] = {
        {"0 vlan0\n", "Invalid VLAN ID at line 1 in '@FILE@'", 0},
        {"5 ok\n4095 vlan4095\n", "Invalid VLAN ID at line 2 in '@FILE@'", 1},
        {"abc x\n", "Invalid VLAN ID at line 1 in '@FILE@'", 0},
        {"5\n", "Invalid VLAN ifname at line 1 in '@FILE@'", 0},
        {"*\n", "Invalid VLAN ifname at line 1 in '@FILE@'", 0},
        {"5 seventeen-chars-x\n", "Invalid VLAN ifname at line 1 in '@FILE@'", 0},
    };
    for (auto &bc : cases) {
        SCOPED_TRACE(bc.text);
        std::string path = write_file("vlan", bc.text);
        // Read the file directly as well, to see what stays in the list.
        ap_bss_config bss{};
        EXPECT_EQ(config_read_vlan_file(&bss, path.c_str()), -1);
        int n = 0;
        // This bss is a bare local record, so the test frees its entries itself. next is read
        // before free, because the entry is gone afterwards.
        for (vlan_entry *v = bss.vlan; v;) {
            vlan_entry *next = v->next;
            free(v);
            v = next;
            n++;
        }
        EXPECT_EQ(n, bc.entries_kept);
        config_ptr conf(load("ssid=x\n\nvlan_file=" + path + "\n"));
        EXPECT_EQ(conf, nullptr);
        std::string log = take_log();
        std::string msg = bc.message;
        msg.replace(msg.find("@FILE@"), 6, path);
        EXPECT_NE(log.find(msg + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Line 3: failed to read VLAN file '" + path + "'\n"), std::string::npos)
            << log;
    }
}

} // namespace
