// Reading the station configuration file: bad files with their exact
// error messages, and what good files leave in the records.
#include "config_fixture.h"

#include <cctype>

#include "common/common.h"

namespace {

// Must stay above bad_files: both are built at start-up in the order they are written, and rows of
// the table use this string. Dropping its first digit or adding one gives the 63 and 65 digit
// cases.
const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One refused file together with the exact output it must cause.
struct bad_file {
    // Also becomes the test's name through case_name(), so two rows must not differ by punctuation
    // alone.
    const char *what;
    // Line numbers in the errors count from 1 at the start of this text.
    std::string text;
    std::string errors; // everything printed at ERROR
};

// A bad field usually gives its own message and then a "failed to parse" one on the same line; the
// closing brace adds one for the block. Rows about other fields set key_mgmt=NONE, because the
// default would also complain about a missing PSK. Values of psk and WEP keys are masked, even
// when the quotation is left open, while other fields are shown as written.
const bad_file bad_files[] = {
    {"passphrase of 5 characters",
     "network={\n\tssid=\"home\"\n\tpsk=\"short\"\n}\n",
     "Line 3: Invalid passphrase length 5 (expected: 8..63) '[KEY DATA REMOVED]'.\n"
     "Line 3: failed to parse psk '[KEY DATA REMOVED]'.\n"
     "Line 4: WPA-PSK accepted for key management, but no PSK configured.\n"
     "Line 4: failed to parse network block.\n"},
    {"63 hex digits",
     "network={\n\tssid=\"home\"\n\tpsk=" + hex64.substr(1) + "\n}\n",
     "Line 3: Invalid PSK '[KEY DATA REMOVED]'.\n"
     "Line 3: failed to parse psk '[KEY DATA REMOVED]'.\n"
     "Line 4: WPA-PSK accepted for key management, but no PSK configured.\n"
     "Line 4: failed to parse network block.\n"},
    {"65 hex digits",
     "network={\n\tssid=\"home\"\n\tpsk=" + hex64 + "0\n}\n",
     "Line 3: Invalid PSK '[KEY DATA REMOVED]'.\n"
     "Line 3: failed to parse psk '[KEY DATA REMOVED]'.\n"
     "Line 4: WPA-PSK accepted for key management, but no PSK configured.\n"
     "Line 4: failed to parse network block.\n"},
    {"passphrase and hex PSK in one block",
     "network={\n\tssid=\"home\"\n\tpsk=\"passphrase1\"\n\tpsk=" + hex64 + "\n}\n",
     "Line 5: both PSK and passphrase configured.\n"
     "Line 5: failed to parse network block.\n"},
    {"WPA-PSK without psk", "network={\n\tssid=\"home\"\n\tkey_mgmt=WPA-PSK\n}\n",
     "Line 4: WPA-PSK accepted for key management, but no PSK configured.\n"
     "Line 4: failed to parse network block.\n"},
    {"key_mgmt with one unknown word",
     "network={\n\tssid=\"x\"\n\tkey_mgmt=WPA-PSK BOGUS\n\tpsk=" + hex64 + "\n}\n",
     "Line 3: invalid key_mgmt 'BOGUS'\n"
     "Line 3: failed to parse key_mgmt 'WPA-PSK BOGUS'.\n"
     "Line 5: failed to parse network block.\n"},
    {"proto of unknown words only", "network={\n\tkey_mgmt=NONE\n\tproto=FOO\tBAR\n}\n",
     "Line 3: invalid proto 'FOO'\n"
     "Line 3: invalid proto 'BAR'\n"
     "Line 3: no proto values configured.\n"
     "Line 3: failed to parse proto 'FOO\tBAR'.\n"
     "Line 4: failed to parse network block.\n"},
    {"pairwise WEP40", "network={\n\tkey_mgmt=NONE\n\tpairwise=WEP40\n}\n",
     "Line 3: not allowed pairwise cipher (0x2).\n"
     "Line 3: failed to parse pairwise 'WEP40'.\n"
     "Line 4: failed to parse network block.\n"},
    {"group NONE", "network={\n\tkey_mgmt=NONE\n\tgroup=CCMP NONE\n}\n",
     "Line 3: not allowed group cipher (0x1).\n"
     "Line 3: failed to parse group 'CCMP NONE'.\n"
     "Line 4: failed to parse network block.\n"},
    {"unknown cipher word", "network={\n\tkey_mgmt=NONE\n\tpairwise=CCMP FOO BAR\n}\n",
     "Line 3: invalid cipher 'FOO'.\n"
     "Line 3: failed to parse pairwise 'CCMP FOO BAR'.\n"
     "Line 4: failed to parse network block.\n"},
    {"empty cipher list", "network={\n\tkey_mgmt=NONE\n\tgroup=\n}\n",
     "Line 3: no cipher values configured.\n"
     "Line 3: failed to parse group ''.\n"
     "Line 4: failed to parse network block.\n"},
    {"mode 5", "network={\n\tkey_mgmt=NONE\n\tmode=5\n}\n",
     "Line 3: too large mode (value=5 max_value=4)\n"
     "Line 3: failed to parse mode '5'.\n"
     "Line 4: failed to parse network block.\n"},
    {"wep_tx_keyidx 4", "network={\n\tkey_mgmt=NONE\n\twep_tx_keyidx=4\n}\n",
     "Line 3: too large wep_tx_keyidx (value=4 max_value=3)\n"
     "Line 3: failed to parse wep_tx_keyidx '4'.\n"
     "Line 4: failed to parse network block.\n"},
    {"wep_tx_keyidx -1", "network={\n\tkey_mgmt=NONE\n\twep_tx_keyidx=-1\n}\n",
     "Line 3: too small wep_tx_keyidx (value=-1 min_value=0)\n"
     "Line 3: failed to parse wep_tx_keyidx '-1'.\n"
     "Line 4: failed to parse network block.\n"},
    {"33-octet SSID", "network={\n\tssid=\"" + std::string(33, 's') + "\"\n\tkey_mgmt=NONE\n}\n",
     "Line 2: too long ssid (len=33 max_len=32)\n"
     "Line 2: failed to parse ssid '\"" + std::string(33, 's') + "\"'.\n"
     "Line 4: failed to parse network block.\n"},
    {"unreadable string", "network={\n\tssid=abc\n\tkey_mgmt=NONE\n}\n",
     "Line 2: failed to parse ssid 'abc'.\n"
     "Line 2: failed to parse ssid 'abc'.\n"
     "Line 4: failed to parse network block.\n"},
    {"WEP key too long", "network={\n\tkey_mgmt=NONE\n\twep_key0=\"0123456789abcdefg\"\n}\n",
     "Line 3: Too long WEP key 0 '[KEY DATA REMOVED]'.\n"
     "Line 3: failed to parse wep_key0 '[KEY DATA REMOVED]'.\n"
     "Line 4: failed to parse network block.\n"},
    {"WEP key of odd hex", "network={\n\tkey_mgmt=NONE\n\twep_key2=abc\n}\n",
     "Line 3: Invalid WEP key 2 '[KEY DATA REMOVED]'.\n"
     "Line 3: failed to parse wep_key2 '[KEY DATA REMOVED]'.\n"
     "Line 4: failed to parse network block.\n"},
    {"bad BSSID", "network={\n\tkey_mgmt=NONE\n\tbssid=00:11:22\n}\n",
     "Line 3: Invalid BSSID '00:11:22'.\n"
     "Line 3: failed to parse bssid '00:11:22'.\n"
     "Line 4: failed to parse network block.\n"},
    {"unknown network key and a line without =",
     "network={\n\tkey_mgmt=NONE\n\tfoo=1\n\tgarbage\n}\n",
     "Line 3: unknown network field 'foo'.\n"
     "Line 4: Invalid SSID line 'garbage'.\n"
     "Line 5: failed to parse network block.\n"},
    {"open quotation in a key field hides the key",
     "network={\n\tssid=\"home\"\n\tpsk=\"secret passphrase\n}\n",
     "Line 3: invalid quotation 'psk=[KEY DATA REMOVED]'.\n"
     "Line 4: WPA-PSK accepted for key management, but no PSK configured.\n"
     "Line 4: failed to parse network block.\n"},
    {"open quotation elsewhere shows the line", "network={\n\tkey_mgmt=NONE\n\tid_str=\"x\n}\n",
     "Line 3: invalid quotation 'id_str=\"x'.\n"
     "Line 4: failed to parse network block.\n"},
    {"block not terminated", "# head\nnetwork={\n\tkey_mgmt=NONE\n\n",
     "Line 4: network block was not terminated properly.\n"
     "Line 4: failed to parse network block.\n"},
    {"unknown global key", "foo=bar\n",
     "Line 1: unknown global field 'foo=bar'.\n"
     "Line 1: Invalid configuration line 'foo=bar'.\n"},
    {"global name followed by a blank", "ap_scan = 2\n",
     "Line 1: unknown global field 'ap_scan = 2'.\n"
     "Line 1: Invalid configuration line 'ap_scan = 2'.\n"},
    {"eapol_version 3", "eapol_version=3\n",
     "Line 1: too large eapol_version (value=3 max_value=2)\n"
     "Line 1: failed to parse 'eapol_version=3'.\n"
     "Line 1: Invalid configuration line 'eapol_version=3'.\n"},
    {"eapol_version 0", "eapol_version=0\n",
     "Line 1: too small eapol_version (value=0 min_value=1)\n"
     "Line 1: failed to parse 'eapol_version=0'.\n"
     "Line 1: Invalid configuration line 'eapol_version=0'.\n"},
    {"one-letter country", "country=D\n",
     "Line 1: failed to parse 'country=D'.\n"
     "Line 1: Invalid configuration line 'country=D'.\n"},
    {"bad hessid", "hessid=zz\n",
     "Line 1: Invalid hessid 'zz'\n"
     "Line 1: failed to parse 'hessid=zz'.\n"
     "Line 1: Invalid configuration line 'hessid=zz'.\n"},
    {"blob name without =", "blob-base64-foo\n", "Line 1: no blob name terminator\n"},
    {"blob not terminated", "blob-base64-foo={\nAAAA\n",
     "Line 2: blob was not terminated properly\n"
     "Line 2: failed to read blob foo\n"},
    {"blob that is not base64", "blob-base64-foo={\nAAA\n}\n", "Line 3: failed to read blob foo\n"},
    {"a line of 300 characters reads as two", "#" + std::string(299, 'x') + "\nap_scan=2\n",
     "Line 2: unknown global field '" + std::string(45, 'x') + "'.\n"
     "Line 2: Invalid configuration line '" + std::string(45, 'x') + "'.\n"},
    {"every error of the file is reported",
     "ap_scan=1\nbad_global=1\nnetwork={\n\tkey_mgmt=NONE\n\tmode=9\n}\n"
     "network={\n\tkey_mgmt=NONE\n}\nfast_reauth\n",
     "Line 2: unknown global field 'bad_global=1'.\n"
     "Line 2: Invalid configuration line 'bad_global=1'.\n"
     "Line 5: too large mode (value=9 max_value=4)\n"
     "Line 5: failed to parse mode '9'.\n"
     "Line 6: failed to parse network block.\n"
     "Line 10: unknown global field 'fast_reauth'.\n"
     "Line 10: Invalid configuration line 'fast_reauth'.\n"},
};

// Joins the log and file helpers of the fixture with one table row for each test.
class bad_config : public sta_config_test, public ::testing::WithParamInterface<bad_file> {};

TEST_P(bad_config, is_refused_with_every_message) {
    const bad_file &c = GetParam();
    // One bad line is enough to refuse the file: the caller gets no partly filled configuration,
    // even when other blocks were good.
    EXPECT_EQ(nullptr, load(c.text));
    // The whole log is compared, so an extra, missing or reordered message fails the test as well.
    EXPECT_EQ(c.errors, take_log()) << c.what;
}

// Test names may hold letters, digits and underscores, so other characters become underscores. For
// example, "wep_tx_keyidx -1" gives wep_tx_keyidx__1, which stays apart from wep_tx_keyidx_4.
std::string case_name(const ::testing::TestParamInfo<bad_file> &info) {
    std::string n;
    for (const char *p = info.param.what; *p; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? char(tolower(static_cast<unsigned char>(*p))) : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(files, bad_config, ::testing::ValuesIn(bad_files), case_name);

TEST_F(sta_config_test, missing_file_is_refused_silently) {
    // The reader only returns null here. The message with the path, which the command line test
    // expects, has to come from its caller.
    EXPECT_EQ(nullptr, config_read(path("absent.conf").c_str()));
    EXPECT_EQ("", take_log());
}

TEST_F(sta_config_test, defaults_of_an_empty_file) {
    // A comment, an empty line and a line of blanks with a carriage return are each skipped, so
    // what is checked below are the values set before any line is read.
    config_ptr c(load("# nothing\n\n   \t\r\n"));
    ASSERT_TRUE(c);
    EXPECT_EQ(1, c->eapol_version);
    EXPECT_EQ(1, c->ap_scan);
    EXPECT_EQ(1, c->fast_reauth);
    EXPECT_EQ(200u, c->bss_max_count);
    EXPECT_EQ(180u, c->bss_expiration_age);
    EXPECT_EQ(2u, c->bss_expiration_scan_count);
    EXPECT_EQ(128u, c->max_num_sta);
    EXPECT_EQ(15, c->access_network_type);
    EXPECT_EQ(nullptr, c->networks);
    // Filling in defaults does not count as a change, so a later bit in the mask stands for a real
    // setting.
    EXPECT_EQ(0u, c->changed_parameters);
}

// Puts the reader's lenient cases into one file: carriage returns, indented lines, comments after
// values, and fields that are set and then cleared again. Each of the three blocks is then checked
// in file order.
TEST_F(sta_config_test, network_block_values) {
    config_ptr c(load("ap_scan=2junk\r\n"
                      "   country=DE # comment\n"
                      "network={\n"
                      "  ssid=\"a#b\" # the hash inside the quotes stays\n"
                      "  bssid=02:00:00:00:01:00\n"
                      "  key_mgmt=NONE\n"
                      "  mode=-1\n"
                      "  scan_freq=2412 2437 0 5180\n"
                      "  freq_list=\n"
                      "  proto=WPA2\n"
                      "  auth_alg=SHARED LEAP\n"
                      "  wep_key1=0102030405\n"
                      "}\n"
                      "network={\n"
                      "  ssid=\"\"\n"
                      "  key_mgmt=NONE\n"
                      "  bssid=any\n"
                      "}\n"
                      "network={\n"
                      "  ssid=\"gone\"\n"
                      "  ssid=NULL\n"
                      "  key_mgmt=NONE\n"
                      "}\n"));
    ASSERT_TRUE(c);
    // The number ends at the first character that is not a digit, so 2junk reads as 2 and is no
    // error.
    EXPECT_EQ(2, c->ap_scan);
    EXPECT_EQ('D', c->country[0]);
    EXPECT_EQ('E', c->country[1]);
    // A country from the file sets its change bit just as one set at run time does; the ap_scan
    // line adds none.
    EXPECT_EQ(CFG_CHANGED_COUNTRY, c->changed_parameters);
    const network_block *b = c->networks;
    ASSERT_TRUE(b);
    EXPECT_EQ(0, b->id);
    // The # and the text after it belong to the SSID because they stand inside the quotes. The
    // comparison uses ssid_len, since an SSID is counted bytes and not a C string.
    EXPECT_EQ("a#b", std::string(reinterpret_cast<char *>(b->ssid), b->ssid_len));
    EXPECT_EQ(1, b->bssid_set);
    // Index 4 is the fifth octet of 02:00:00:00:01:00, the only one here that is 01.
    EXPECT_EQ(0x01, b->bssid[4]);
    // Mode is refused above 4, but -1 is accepted and kept as it is.
    EXPECT_EQ(-1, b->mode);
    ASSERT_TRUE(b->scan_freq);
    EXPECT_EQ(2412, b->scan_freq[0]);
    EXPECT_EQ(2437, b->scan_freq[1]);
    // Zero ends a frequency list, so the 0 written in the file cuts it: a reader that stops there
    // sees 2412 and 2437 but not 5180.
    EXPECT_EQ(0, b->scan_freq[2]);
    // An empty value gives a list that holds just the ending zero, which is not the same as having
    // no list.
    ASSERT_TRUE(b->freq_list);
    EXPECT_EQ(0, b->freq_list[0]);
    // WPA2 is another word for RSN and sets the same bit.
    EXPECT_EQ(PROTO_RSN, b->proto);
    // Two words give two bits, 0x2 and 0x4; the default does not stay mixed in.
    EXPECT_EQ(0x6u, b->auth_alg);
    // Ten hex digits make 5 bytes, and the last of them is 05. The digit in the field name picks
    // the slot, here 1.
    EXPECT_EQ(5u, b->wep_key_len[1]);
    EXPECT_EQ(0x05, b->wep_key[1][4]);

    b = b->next;
    ASSERT_TRUE(b);
    EXPECT_EQ(1, b->id);
    ASSERT_NE(nullptr, b->ssid) << "an empty SSID is not the same as none";
    EXPECT_EQ(0u, b->ssid_len);
    // The word any stands for no fixed BSSID, so the flag stays 0 and the line is not an error.
    EXPECT_EQ(0, b->bssid_set);

    b = b->next;
    ASSERT_TRUE(b);
    EXPECT_EQ(2, b->id);
    // NULL without quotes removes the SSID set one line earlier. Compare the block before, where
    // empty quotes leave a pointer with length 0.
    EXPECT_EQ(nullptr, b->ssid);
    EXPECT_EQ(nullptr, b->next);
}

TEST_F(sta_config_test, passphrase_lengths_and_hex_psk) {
    // The longest passphrase allowed; the second block has the shortest, 8 characters. Its eight
    // digits are still a passphrase, because they stand in quotes.
    const std::string p63(63, 'p');
    config_ptr c(load("network={\n\tssid=\"a\"\n\tpsk=\"" + p63 + "\"\n}\n"
                      "network={\n\tssid=\"b\"\n\tpsk=\"12345678\"\n}\n"
                      "network={\n\tssid=\"c\"\n\tpsk=" + hex64 + "\n}\n"));
    ASSERT_TRUE(c);
    const network_block *b = c->networks;
    EXPECT_EQ(p63, b->passphrase);
    // After reading a file the key is already derived, whereas network_set() leaves that step to
    // update_psk().
    EXPECT_EQ(1, b->psk_set);
    EXPECT_STREQ("12345678", b->next->passphrase);
    b = b->next->next;
    // A hex PSK is stored as the key directly, so there is no passphrase to keep beside it.
    EXPECT_EQ(nullptr, b->passphrase);
    EXPECT_EQ(1, b->psk_set);
    // The second pair of hex64 is 11 and the last is ff, so both ends of the 32 bytes are seen to
    // be in place.
    EXPECT_EQ(0x11, b->psk[1]);
    EXPECT_EQ(0xff, b->psk[31]);
}

TEST_F(sta_config_test, ccmp_leaves_group_when_pairwise_cannot_use_it) {
    // The removal is reported at debug level only, since the file is still accepted.
    debug_level = MSG_DEBUG;
    config_ptr c(load("network={\n\tkey_mgmt=NONE\n\tpairwise=TKIP\n}\n"
                      "network={\n\tkey_mgmt=NONE\n\tpairwise=NONE\n}\n"));
    ASSERT_TRUE(c);
    // The default group list is CCMP, TKIP, WEP104 and WEP40. With TKIP as the only pairwise
    // cipher, CCMP is taken out and the other three stay.
    EXPECT_EQ(CIPHER_TKIP | CIPHER_WEP104 | CIPHER_WEP40, c->networks->group_cipher);
    // With pairwise NONE there is no pairwise cipher to match, and the group list keeps CCMP.
    EXPECT_EQ(CIPHER_CCMP | CIPHER_TKIP | CIPHER_WEP104 | CIPHER_WEP40, c->networks->next->group_cipher);
    std::string log = take_log();
    EXPECT_NE(std::string::npos,
              log.find("Line 4: removed CCMP from group cipher list since it was not allowed for "
                       "pairwise cipher\n"))
        << log;
}

// Groups run from the highest priority to the lowest, and inside a group the blocks keep their
// file order. The ids 0 to 4 follow the file, so p5 and p5b are 1 and 4.
TEST_F(sta_config_test, priority_groups_order) {
    debug_level = MSG_DEBUG;
    config_ptr c(load("network={\n\tssid=\"p1\"\n\tkey_mgmt=NONE\n\tpriority=1\n}\n"
                      "network={\n\tssid=\"p5\"\n\tkey_mgmt=NONE\n\tpriority=5\n}\n"
                      "network={\n\tssid=\"p1b\"\n\tkey_mgmt=NONE\n\tpriority=1\n}\n"
                      "network={\n\tssid=\"p3\"\n\tkey_mgmt=NONE\n\tpriority=3\n}\n"
                      "network={\n\tssid=\"p5b\"\n\tkey_mgmt=NONE\n\tpriority=5\n}\n"));
    ASSERT_TRUE(c);
    std::string log = take_log();
    // Searched for as one piece of text, so another line in between or a different order would
    // fail.
    EXPECT_NE(std::string::npos, log.find("Priority group 5\n"
                                          "   id=1 ssid='p5'\n"
                                          "   id=4 ssid='p5b'\n"
                                          "Priority group 3\n"
                                          "   id=3 ssid='p3'\n"
                                          "Priority group 1\n"
                                          "   id=0 ssid='p1'\n"
                                          "   id=2 ssid='p1b'\n"))
        << log;
    ASSERT_EQ(3u, c->num_prio);

    // Writing the field does not move the block; the groups stay as they were until they are
    // rebuilt.
    network_find(c.get(), 2)->priority = 9;
    ASSERT_EQ(0, rebuild_priority_groups(c.get()));
    // The priorities are now 9, 5, 3 and 1. Block 2 forms the new first group by itself, and block
    // 0 is left alone in the last one.
    ASSERT_EQ(4u, c->num_prio);
    EXPECT_EQ(2, c->priority_groups[0]->id);
    EXPECT_EQ(nullptr, c->priority_groups[0]->pnext);
    EXPECT_EQ(0, c->priority_groups[3]->id);
    // Before the rebuild, block 0 was linked to block 2 by pnext. If that link were kept, block 2
    // would be reached from two groups.
    EXPECT_EQ(nullptr, c->priority_groups[3]->pnext);
}

} // namespace
