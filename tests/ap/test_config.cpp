// The configuration reader: each small file below with the messages it
// must print and whether it is accepted.
#include "test_config_util.h"

#include <arpa/inet.h>
#include <sstream>
#include <vector>

#include "common/common.h"

namespace {

// getline drops the final newline, so a log ending in "\n" gives no empty last entry, while a
// blank line inside it stays as an empty string. An empty log gives an empty vector.
std::vector<std::string> lines_of(const std::string &log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

bool has_line(const std::vector<std::string> &lines, const std::string &want) {
    for (const std::string &l : lines)
        if (l == want)
            return true;
    return false;
}

// One row of the table. A row may expect messages and still have errors at 0: deprecated keys and
// a few bad values are reported without refusing the file. Fields left out at the end of a row,
// such as never, become empty vectors.
struct file_case {
    const char *label;
    const char *text;
    // Any other value is also the count that the summary line has to show.
    int errors; // 0: accepted
    // Each entry must equal one complete log line. Neither the order nor additional lines are
    // checked.
    std::vector<std::string> messages;
    // Searched as substrings of the raw log, so a key that shows up inside some longer message is
    // found too. The rows use this for passphrases and keys.
    std::vector<std::string> never; // texts that must not be printed
};

const std::string ssid32(32, 's');
const std::string psk64(64, 'a');

// Each row is loaded as a file of its own, so rows do not depend on each other. One bad line can
// print two messages and still count once: tx_queue_data2_cwmin=4 gives the cwMin message and the
// TX queue message with errors at 1, and the AIFS row has four messages for two errors. Problems
// that belong to the file as a whole, such as 802.11d without a country, carry no line number but
// are counted as well. When a row's text changes, its line numbers and count must change with it.
const std::vector<file_case> file_cases = {
    {"blank before equals is another key", "ssid =x\n", 1,
     {"Line 1: unknown configuration item 'ssid '"}},
    {"empty ssid", "ssid=\n", 1, {"Line 1: invalid SSID ''"}},
    {"33-character ssid", "# c\nssid=sssssssssssssssssssssssssssssssss\n", 1,
     {"Line 2: invalid SSID 'sssssssssssssssssssssssssssssssss'"}},
    {"32-character ssid", "ssid=ssssssssssssssssssssssssssssssss\n", 0, {}},
    {"line without equals", "\nnoequals\n", 1, {"Line 2: invalid line 'noequals'"}},
    {"short passphrase", "wpa_passphrase=1234567\n", 1,
     {"Line 1: invalid WPA passphrase length 7 (expected 8..63)"}, {"1234567"}},
    {"long passphrase",
     "wpa_passphrase=0123456789012345678901234567890123456789012345678901234567890123\n", 1,
     {"Line 1: invalid WPA passphrase length 64 (expected 8..63)"}},
    {"psk of 63 hex digits",
     "wpa_psk=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", 1,
     {"Line 1: Invalid PSK."}, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
    {"psk of 65 hex digits",
     "wpa_psk=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", 1,
     {"Line 1: Invalid PSK."}, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
    {"psk with a non-hex digit",
     "wpa_psk=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag\n", 1,
     {"Line 1: Invalid PSK."}, {"aaag"}},
    {"WEP40 as pairwise cipher", "wpa_pairwise=TKIP WEP40\n", 1,
     {"Line 1: unsupported pairwise cipher suite 'TKIP WEP40'"}},
    {"empty pairwise list", "wpa_pairwise=\n", 1, {"Line 1: no cipher values configured."}},
    {"unknown cipher", "rsn_pairwise=CCMP\tGCMP\n", 1, {"Line 1: invalid cipher 'GCMP'."}},
    {"unknown key management", "wpa_key_mgmt=WPA-PSK FT-PSK\n", 1,
     {"Line 1: invalid key_mgmt 'FT-PSK'"}},
    {"empty key management", "wpa_key_mgmt= \t\n", 1,
     {"Line 1: no key_mgmt values configured."}},
    {"deprecated transmit queue", "tx_queue_data5_aifs=3\ntx_queue_beacon_cwmin=1\n", 0,
     {"DEPRECATED: 'tx_queue_data5_aifs' not used", "DEPRECATED: 'tx_queue_beacon_cwmin' not used"}},
    {"cwmin not 2^n-1", "tx_queue_data2_cwmin=4\n", 1,
     {"Invalid cwMin value 4", "Line 1: invalid TX queue item"}},
    {"unknown queue name", "tx_queue_voice_aifs=1\n", 1,
     {"Unknown tx_queue name 'voice_aifs'", "Line 1: invalid TX queue item"}},
    {"unknown queue field", "tx_queue_data0_txop=1\n", 1,
     {"Unknown tx_queue field 'txop'", "Line 1: invalid TX queue item"}},
    {"WMM cwmin above 12", "wmm_ac_vo_cwmin=13\n", 1,
     {"Invalid cwMin value 13", "Line 1: invalid WMM ac item"}},
    {"WMM acm not 0 or 1", "wme_ac_bk_acm=2\n", 1,
     {"Invalid acm value 2", "Line 1: invalid WMM ac item"}},
    {"unknown WMM name", "wmm_ac_xx_aifs=2\n", 1,
     {"Unknown WMM name 'xx_aifs'", "Line 1: invalid WMM ac item"}},
    {"AIFS ranges of WMM and queues", "wmm_ac_bk_aifs=0\ntx_queue_data0_aifs=256\n", 2,
     {"Invalid AIFS value 0", "Line 1: invalid WMM ac item", "Invalid AIFS value 256",
      "Line 2: invalid TX queue item"}},
    {"rts_threshold -1 is out of range", "rts_threshold=-1\n", 1,
     {"Line 1: invalid rts_threshold -1"}},
    {"fragm_threshold below 256", "fragm_threshold=255\n", 1,
     {"Line 1: invalid fragm_threshold 255"}},
    {"beacon_int below 15", "beacon_int=14\n", 1,
     {"Line 1: invalid beacon_int 14 (expected 15..65535)"}},
    {"unknown macaddr_acl is not counted", "macaddr_acl=5\n", 0,
     {"Line 1: unknown macaddr_acl 5"}},
    {"bad send_probe_response is not counted", "send_probe_response=2\n", 0,
     {"Line 1: invalid send_probe_response 2 (expected 0 or 1)"}},
    {"debug key is deprecated", "debug=3\n", 0,
     {"Line 1: DEPRECATED: 'debug' configuration variable is not used anymore"}},
    {"max_num_sta above the table", "max_num_sta=2008\n", 1,
     {"Line 1: Invalid max_num_sta=2008; allowed range 0..2007"}},
    {"eapol_version 3", "eapol_version=3x\n", 1, {"Line 1: invalid EAPOL version (3): '3x'."}},
    {"eapol_version 1", "eapol_version=1\n", 0, {"eapol_version=1"}},
    {"broadcast WEP key length", "wep_key_len_broadcast=14\n", 1,
     {"Line 1: invalid WEP key len 14 (= 112 bits)"}},
    {"unicast WEP key length", "wep_key_len_unicast=-1\n", 1,
     {"Line 1: invalid WEP key len -1 (= -8 bits)"}},
    {"negative period", "wep_rekey_period=-5\neap_reauth_period=-1\n", 2,
     {"Line 1: invalid period -5", "Line 2: invalid period -1"}},
    {"unknown driver", "driver=nosuch\n", 1, {"Line 1: invalid/unknown driver 'nosuch'"}},
    {"unknown hw_mode", "hw_mode=n\n", 1, {"Line 1: unknown hw_mode 'n'"}},
    {"one-letter country_code", "country_code=U\n", 1, {"Line 1: invalid country_code 'U'"}},
    {"802.11d without country", "ieee80211d=1\n", 1,
     {"Cannot enable IEEE 802.11d without setting the country_code"}},
    {"802.11d with country", "ieee80211d=1\ncountry_code=FI\n", 0, {}},
    {"WEP key of 4 octets", "wep_key0=\"abcd\"\nwep_key1=0102030405060708\n", 2,
     {"Line 1: invalid WEP key 'wep_key0'", "Line 2: invalid WEP key 'wep_key1'"}, {"abcd"}},
    {"WEP key without closing quote", "wep_key0=\"abcde\n", 1,
     {"Line 1: invalid WEP key 'wep_key0'"}},
    {"WEP key set twice", "wep_key2=\"abcde\"\nwep_key2=0102030405\n", 1,
     {"Line 2: invalid WEP key 'wep_key2'"}},
    {"WEP key with a bad hex digit", "wep_key3=01020304zz\n", 1,
     {"Line 1: invalid WEP key 'wep_key3'"}},
    {"WEP default index", "wep_default_key=4\n", 1, {"Invalid wep_default_key index 4"}},
    {"bad bss line", "bss=\n", 1, {"Line 1: invalid bss item"}},
    {"bad bssid", "bssid=02:00:00:00:00\n", 1, {"Line 1: invalid bssid item"}},
    {"bad own_ip_addr", "own_ip_addr=10.0.0.256\n", 1,
     {"Line 1: invalid IP address '10.0.0.256'"}},
    {"no authentication algorithm", "auth_algs=0\n", 1,
     {"Line 1: no authentication algorithms allowed"}},
    {"dtim_period 0", "dtim_period=0\n", 1, {"Line 1: invalid dtim_period 0"}},
    {"SA Query timeouts 0", "assoc_sa_query_max_timeout=0\nassoc_sa_query_retry_timeout=0\n", 2,
     {"Line 1: invalid assoc_sa_query_max_timeout", "Line 2: invalid assoc_sa_query_retry_timeout"}},
    {"short time_zone", "time_zone=EST\n", 1, {"Line 1: invalid time_zone"}},
    {"numeric group", "ctrl_interface_group=4242\n", 0, {"ctrl_interface_group=4242"}},
    {"named group", "ctrl_interface_group=root\n", 0,
     {"ctrl_interface_group=0 (from group name 'root')"}},
    {"unknown group", "ctrl_interface_group=12ab\n", 1, {"Line 1: Invalid group '12ab'"}},
    {"missing MAC list", "accept_mac_file=/nonexistent/accept\n", 1,
     {"MAC list file '/nonexistent/accept' not found.",
      "Line 1: Failed to read accept_mac_file '/nonexistent/accept'"}},
    {"missing deny list", "deny_mac_file=/nonexistent/deny\n", 1,
     {"Line 1: Failed to read deny_mac_file '/nonexistent/deny'"}},
    {"missing VLAN file", "vlan_file=/nonexistent/vlan\n", 1,
     {"VLAN file '/nonexistent/vlan' not readable.",
      "Line 1: failed to read VLAN file '/nonexistent/vlan'"}},
    {"802.1X has no authenticator", "ieee8021x=1\n", 1,
     {"Invalid IEEE 802.1X configuration (no EAP authenticator configured)."}},
    {"EAP key management has no authenticator",
     "ssid=x\nwpa=2\nwpa_key_mgmt=WPA-PSK WPA-EAP-SHA256\nwpa_passphrase=12345678\n", 1,
     {"Invalid IEEE 802.1X configuration (no EAP authenticator configured)."}},
    {"WPA-PSK without a key", "ssid=x\nwpa=1\nwpa_key_mgmt=WPA-PSK\n", 1,
     {"WPA-PSK enabled, but PSK or passphrase is not configured."}},
    {"WPA-PSK-SHA256 without a key", "ssid=x\nwpa=2\nwpa_key_mgmt=WPA-PSK-SHA256\n", 1,
     {"WPA-PSK enabled, but PSK or passphrase is not configured."}},
    {"WPA-PSK with a PSK file", "ssid=x\nwpa=1\nwpa_psk_file=/any\n", 0, {}},
    {"duplicate BSSID",
     "interface=wlan0\nbssid=02:00:00:00:00:01\nbss=wlan0_1\nbssid=02:00:00:00:00:02\n"
     "bss=wlan0_2\nbssid=02:00:00:00:00:01\n",
     1, {"Duplicate BSSID 02:00:00:00:00:01 on interface 'wlan0_2' and 'wlan0'."}},
    {"HT with TKIP only is accepted",
     "ieee80211n=1\nssid=x\nwpa=2\nwpa_pairwise=TKIP\nwpa_passphrase=12345678\n", 0,
     {"HT (IEEE 802.11n) with WPA/WPA2 requires CCMP to be enabled, disabling HT capabilities"}},
    {"HT with static WEP is accepted", "ieee80211n=1\nwep_key0=\"abcde\"\n", 0,
     {"HT (IEEE 802.11n) with WEP is not allowed, disabling HT capabilities"}},
    {"every bad line is reported",
     "ssid=ok\nbogus=1\nbeacon_int=1\n# comment\nhw_mode=x\n", 3,
     {"Line 2: unknown configuration item 'bogus'", "Line 3: invalid beacon_int 1 (expected 15..65535)",
      "Line 5: unknown hw_mode 'x'"}},
};

// Adds nothing to config_test. It only gives the table test a suite name of its own while keeping
// the fixture's helpers and path_.
class config_file_table : public config_test {};

// Uses EXPECT checks throughout, so a failing row does not stop the rows after it.
TEST_F(config_file_table, each_file_gives_its_messages_and_result) {
    for (const file_case &fc : file_cases) {
        // Puts the row's label into every failure below, which would otherwise show only a line
        // inside the loop.
        SCOPED_TRACE(fc.label);
        config_ptr conf(load(fc.text));
        // Kept as one string because both searches need it: whole lines for messages and the
        // summary, raw text for the forbidden strings.
        std::string log = take_log();
        auto lines = lines_of(log);
        // Comparing two booleans checks both directions: a refused file must give null, and an
        // accepted one must give a configuration.
        EXPECT_EQ(conf != nullptr, fc.errors == 0) << log;
        for (const std::string &m : fc.messages)
            EXPECT_TRUE(has_line(lines, m)) << "missing \"" << m << "\" in:\n" << log;
        // The wording does not change for a single error, so a count of 1 gives "1 errors found in
        // configuration file '...'". path_ is read here after load, when it names this row's file.
        std::string summary = std::to_string(fc.errors) + " errors found in configuration file '" +
                              path_ + "'";
        // A refused file must print the summary with exactly this count, since a different number
        // makes a different line. For an accepted file the line built here starts with "0 errors"
        // and must be absent.
        EXPECT_EQ(has_line(lines, summary), fc.errors != 0) << log;
        for (const std::string &s : fc.never)
            EXPECT_EQ(log.find(s), std::string::npos) << "printed \"" << s << "\":\n" << log;
    }
}

// Calls config_read_file directly, with a path that does not exist, because load starts from the
// text of a file.
TEST_F(config_test, missing_file_is_reported) {
    EXPECT_EQ(config_read_file("/nonexistent/ap.conf"), nullptr);
    EXPECT_TRUE(has_line(lines_of(take_log()),
                         "Could not open configuration file '/nonexistent/ap.conf' for reading."));
}

// The first line is short and the second is built to fill one read exactly, so the text behind it
// has to show up under the next line number.
TEST_F(config_test, a_long_line_is_read_as_several_lines) {
    // 255 characters make one line; the rest of it is read as the next.
    std::string text = "ssid=x\nnas_identifier=" + std::string(255 - 15, 'n') + "bogus\n";
    // "nas_identifier=" has 15 characters and 240 n's follow, which makes 255. The word "bogus" is
    // the first text that no longer fits.
    config_ptr conf(load(text));
    EXPECT_EQ(conf, nullptr);
    // Line numbers count the pieces read, not the newlines: ssid=x is 1, the 255 characters are 2
    // and the rest is 3. That rest has no equals sign, hence this message and a refused file.
    EXPECT_TRUE(has_line(lines_of(take_log()), "Line 3: invalid line 'bogus'"));
}

// The file sets only the SSID, so every other value checked here comes from the defaults or is
// derived from them. A changed default has to be changed here too.
TEST_F(config_test, defaults_of_a_minimal_file) {
    config_ptr conf(load("ssid=test\n"));
    ASSERT_NE(conf, nullptr);
    const ap_config &c = *conf;
    // Stops the test on a mismatch, because bss[0] is read further down.
    ASSERT_EQ(c.num_bss, 1u);
    EXPECT_NE(c.driver, nullptr); // the first registry entry
    EXPECT_EQ(int(c.hw_mode), 0);
    EXPECT_EQ(c.beacon_int, 100);
    // The table above shows that a file cannot write rts_threshold=-1, so this value means the key
    // was not given.
    EXPECT_EQ(c.rts_threshold, -1);
    EXPECT_EQ(c.fragm_threshold, -1);
    EXPECT_EQ(c.send_probe_response, 1);
    // Both bits of the 802.11n SM power save field are set, which means power save is disabled.
    // The next test replaces this field with another value.
    EXPECT_EQ(c.ht_capab, 0x000c);
    // With no list in the file the pointer stays null instead of pointing to an empty list, and
    // rate_in_list accepts that.
    EXPECT_EQ(c.supported_rates, nullptr);
    // Each row holds aifs, cwmin, cwmax and burst of one queue. The window sizes are stored as
    // 2^n-1, and burst is in tenths, so 15 stands for 1.5.
    const int queues[4][4] = {{1, 3, 7, 15}, {1, 7, 15, 30}, {3, 15, 63, 0}, {7, 15, 1023, 0}};
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(c.tx_queue[q].aifs, queues[q][0]);
        EXPECT_EQ(c.tx_queue[q].cwmin, queues[q][1]);
        EXPECT_EQ(c.tx_queue[q].cwmax, queues[q][2]);
        EXPECT_EQ(c.tx_queue[q].burst, queues[q][3]);
    }
    // Each row holds cwmin, cwmax, aifs, txop_limit and acm. Unlike the queues above, the windows
    // are exponents: a cwmin of 4 means 2^4-1 = 15 slots. That is why the reader takes no WMM
    // value above 12 but does take a queue window of 1023.
    const int acs[4][5] = {{4, 10, 3, 0, 0}, {4, 10, 7, 0, 0}, {3, 4, 2, 93, 1}, {2, 3, 2, 46, 1}};
    for (int a = 0; a < 4; a++) {
        const wmm_ac_param &p = c.wmm_ac_params[a];
        // Both sides are made into vectors so that a failure prints all five values of the access
        // category at once.
        EXPECT_EQ((std::vector<int>{p.cwmin, p.cwmax, p.aifs, p.txop_limit, p.acm}),
                  (std::vector<int>(acs[a], acs[a] + 5)));
    }
    const ap_bss_config &b = c.bss[0];
    EXPECT_STREQ(b.ssid, "test");
    EXPECT_EQ(b.ssid_len, 4u);
    EXPECT_EQ(b.logger_syslog, -1);
    EXPECT_EQ(b.logger_stdout_level, 2);
    EXPECT_EQ(b.ap_max_inactivity, 300);
    EXPECT_EQ(b.eapol_version, 2);
    EXPECT_EQ(b.wep_rekey_period, 300);
    EXPECT_EQ(b.eap_reauth_period, 3600);
    EXPECT_EQ(b.auth_algs, 3);
    EXPECT_EQ(b.max_num_sta, 2007);
    EXPECT_EQ(b.wpa_group_rekey, 600);
    EXPECT_EQ(b.wpa_gmk_rekey, 86400);
    // Key management defaults to PSK even though WPA is off in this file, so it does not by itself
    // turn security on. The policy checked below is still plaintext.
    EXPECT_EQ(b.wpa_key_mgmt, int(AKM_PSK));
    EXPECT_EQ(b.dtim_period, 2);
    EXPECT_EQ(b.wmm_enabled, -1);
    EXPECT_EQ(b.assoc_sa_query_max_timeout, 1000);
    EXPECT_EQ(b.assoc_sa_query_retry_timeout, 201);
    EXPECT_EQ(b.max_listen_interval, 65535);
    EXPECT_EQ(b.broadcast_key_index_max, 2);
    EXPECT_EQ(b.broadcast_key_index_min, 0); // no unicast WEP keys
    EXPECT_EQ(b.security_policy, SECURITY_PLAINTEXT);
    EXPECT_EQ(b.group_cipher, int(CIPHER_NONE));
}

// Covers keys whose stored value differs from the text: lists, bit sets, fractions, addresses and
// numbers cut to a narrower field. Several expected results depend on the order of the lines.
TEST_F(config_test, values_of_structured_keys) {
    // The bss line comes first on purpose. Per-BSS keys after it go to bss[1], while interface
    // still names bss[0].
    config_ptr conf(load("bss=wlan0_1\n"
                         "interface=wlan0\n" // names the first BSS, whatever the current one
                         "country_code=DEU\n"
                         "hw_mode=a\n"
                         "channel=257\n"
                         "ht_capab=[HT40+][SHORT-GI-20][HT40-]\n"
                         "ht_capab=[SMPS-DYNAMIC][RX-STBC12]\n"
                         "dynamic_ht40=1\n"
                         "supported_rates=10 20  55\n"
                         "basic_rates=60\n"
                         "tx_queue_data1_burst=2.57\n"
                         "tx_queue_data3_aifs=9\n"
                         "wmm_ac_vi_txop_limit=100\n"
                         "wme_ac_be_aifs=5\n"
                         "bridge=br-lan-with-a-very-long-name\n"
                         "eap_message=hello\\0net=x\n"
                         "max_listen_interval=65537\n"
                         "tdls_prohibit=1\n"
                         "tdls_prohibit_chan_switch=1\n"
                         "tdls_prohibit=0\n"
                         "bssid=02:11:22:33:44:55\n"
                         "own_ip_addr=192.0.2.7\n"
                         "wep_key_len_unicast=13\n"));
    ASSERT_NE(conf, nullptr) << take_log();
    const ap_config &c = *conf;
    ASSERT_EQ(c.num_bss, 2u);
    // last_bss must be the address of the element in the final array, since later per-BSS lines
    // are stored through the current BSS.
    EXPECT_EQ(c.last_bss, &c.bss[1]);
    EXPECT_STREQ(c.bss[0].iface, "wlan0");
    EXPECT_STREQ(c.bss[1].iface, "wlan0_1");
    // The file sets no prefix, so the BSS takes over its own interface name.
    EXPECT_STREQ(c.bss[1].vlan_prefix, "wlan0_1");
    // Only two letters of "DEU" are used and the third octet is a space. The compare is by length
    // 3, so it does not rely on a terminator.
    EXPECT_EQ(std::string(c.country_code, 3), "DE ");
    EXPECT_EQ(int(c.hw_mode), 2);
    // 257 is stored in eight bits: 257 - 256 = 1.
    EXPECT_EQ(c.channel, 1);
    // The two ht_capab lines add up, as 0x0002 and 0x0020 come from the first and 0x0004 and
    // 0x0200 from the second. SMPS-DYNAMIC has to clear the default 0x000c before it sets 0x0004,
    // since OR alone would leave 0x000c.
    EXPECT_EQ(c.ht_capab, 0x0002 | 0x0020 | 0x0004 | 0x0200);
    // Both HT40+ and HT40- are given. The result is +1 although HT40- stands later in the line.
    EXPECT_EQ(c.secondary_channel, 1);
    // The 1 in the file is not stored as it is but becomes 1500.
    EXPECT_EQ(c.dynamic_ht40, 1500);
    // The vector below reads five entries through this pointer, so a null list has to stop the
    // test here.
    ASSERT_NE(c.supported_rates, nullptr);
    // The two blanks between 20 and 55 enclose an empty item, which is stored as 0 and not
    // skipped. The list ends with -1, so four values need five entries.
    EXPECT_EQ((std::vector<int>(c.supported_rates, c.supported_rates + 5)),
              (std::vector<int>{10, 20, 0, 55, -1}));
    EXPECT_EQ(c.basic_rates[0], 60);
    EXPECT_EQ(c.basic_rates[1], -1);
    // Tenths are cut, not rounded: 2.57 gives 25, not 26.
    EXPECT_EQ(c.tx_queue[1].burst, 25);
    EXPECT_EQ(c.tx_queue[3].aifs, 9);
    // This value was set with the wmm_ac_ prefix and the next one with wme_ac_; both spellings
    // reach the same table.
    EXPECT_EQ(c.wmm_ac_params[WMM_AC_VI].txop_limit, 100);
    EXPECT_EQ(c.wmm_ac_params[WMM_AC_BE].aifs, 5);
    const ap_bss_config &b = c.bss[1];
    EXPECT_STREQ(b.bridge, "br-lan-with-a-ve"); // cut to 16
    // The file holds a backslash and a zero, two characters that become one NUL octet: 5 + 1 + 5 =
    // 11.
    ASSERT_EQ(b.eap_message_len, 11u);
    // Both strings are built with an explicit length, because a plain C string compare would stop
    // at the NUL and never see "net=x".
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.eap_message), 11),
              std::string("hello\0net=x", 11));
    // The value is kept in 16 bits: 65537 - 65536 = 1.
    EXPECT_EQ(b.max_listen_interval, 1);
    // tdls_prohibit is set and later cleared, and clearing it must leave the channel switch bit
    // alone.
    EXPECT_EQ(b.tdls, TDLS_PROHIBIT_CHAN_SWITCH);
    const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(b.bssid, bssid, 6), 0);
    EXPECT_EQ(b.own_ip_addr.v4, htonl(0xc0000207));
    // wep_key_len_unicast=13 came after the bss line, so only this BSS moves its broadcast keys up
    // to index 1. The first BSS, checked next, keeps 0.
    EXPECT_EQ(b.broadcast_key_index_min, 1);
    EXPECT_EQ(c.bss[0].broadcast_key_index_min, 0);
}

// Derived security settings for combinations of the WPA keys.
struct derive_case {
    // Appended to the common lines the test puts in front of each row, so it holds just the keys
    // that make the row different.
    const char *text;
    int security_policy;
    // The pairwise fields are bit masks, so a row that allows both ciphers expects T | C.
    int wpa_pairwise;
    int rsn_pairwise;
    int group_cipher;
    int ht_disabled;
};

// Each row goes through the whole reader, not through derive_bss_settings alone, so parsing and
// derivation are checked together.
TEST_F(config_test, derived_security_settings) {
    constexpr int T = int(CIPHER_TKIP), C = int(CIPHER_CCMP);
    // Without rsn_pairwise, that list copies wpa_pairwise. The group cipher is TKIP as soon as an
    // enabled version allows TKIP: wpa=1 looks at wpa_pairwise, wpa=2 at rsn_pairwise, wpa=3 at
    // both. So wpa=1 with CCMP and rsn_pairwise=TKIP still gives CCMP. HT stays on if either list
    // has CCMP, even the list of a version that is off. For static WEP the key length decides, 5
    // octets giving 0x02 and 13 giving 0x04. With keys of both lengths, the one named by
    // wep_default_key counts.
    const derive_case cases[] = {
        {"wpa=2\nwpa_pairwise=CCMP\n", SECURITY_WPA_PSK, C, C, C, 0},
        {"wpa=3\nwpa_pairwise=TKIP\nrsn_pairwise=CCMP\n", SECURITY_WPA_PSK, T, C, T, 0},
        {"wpa=1\nwpa_pairwise=CCMP\nrsn_pairwise=TKIP\n", SECURITY_WPA_PSK, C, T, C, 0},
        {"wpa=2\n", SECURITY_WPA_PSK, T, T, T, 1}, // default TKIP, HT needs CCMP
        {"wpa=2\nwpa_pairwise=TKIP CCMP\n", SECURITY_WPA_PSK, T | C, T | C, T, 0},
        {"wpa=2\nwpa_pairwise=TKIP\nrsn_pairwise=CCMP\n", SECURITY_WPA_PSK, T, C, C, 0},
        {"wpa=1\nwpa_pairwise=TKIP\nrsn_pairwise=CCMP\n", SECURITY_WPA_PSK, T, C, T, 0},
        {"wep_key0=\"abcde\"\n", SECURITY_STATIC_WEP, 0x02, 0x02, 0x02, 1},
        {"wep_key0=\"abcdefghijklm\"\n", SECURITY_STATIC_WEP, 0x04, 0x04, 0x04, 1},
        // Key 0 unset: the cipher follows the keys that are.
        {"wep_key1=0102030405060708090a0b0c0d\n", SECURITY_STATIC_WEP, 0x04, 0x04, 0x04, 1},
        {"wep_key0=\"abcde\"\nwep_key2=\"abcdefghijklm\"\nwep_default_key=2\n",
         SECURITY_STATIC_WEP, 0x04, 0x04, 0x04, 1},
        {"", SECURITY_PLAINTEXT, 0x01, 0x01, 0x01, 0},
    };
    for (const derive_case &dc : cases) {
        SCOPED_TRACE(dc.text);
        // ieee80211n is on so that ht_disabled has something to turn off. The passphrase is needed
        // because a WPA-PSK file without a key is refused; in the WEP and plaintext rows it has no
        // effect.
        std::string text = std::string("ssid=x\nieee80211n=1\nwpa_passphrase=12345678\n") + dc.text;
        config_ptr conf(load(text));
        ASSERT_NE(conf, nullptr) << take_log();
        const ap_bss_config &b = conf->bss[0];
        EXPECT_EQ(b.security_policy, dc.security_policy);
        EXPECT_EQ(b.wpa_pairwise, dc.wpa_pairwise);
        EXPECT_EQ(b.rsn_pairwise, dc.rsn_pairwise);
        EXPECT_EQ(b.group_cipher, dc.group_cipher);
        EXPECT_EQ(b.ht_disabled, dc.ht_disabled);
        // Discards what this row printed, so that a later failure shows only its own messages.
        take_log();
    }
}

TEST_F(config_test, derived_wep_settings_for_802_1x) {
    // No EAP authenticator can be configured, so check derive_bss_settings
    // on a record the reader would refuse.
    config_ptr conf(load("ssid=x\n"));
    ASSERT_NE(conf, nullptr);
    ap_bss_config &b = conf->bss[0];
    // The cipher follows the key length in octets: 5 * 8 = 40 bits, 13 * 8 = 104 bits, and 0 means
    // no key.
    const struct {
        int broadcast_len;
        int cipher;
    } cases[] = {{0, int(CIPHER_NONE)}, {5, int(CIPHER_WEP40)}, {13, int(CIPHER_WEP104)}};
    for (auto &dc : cases) {
        b.ieee8021x = 1;
        b.wep_key_len_broadcast = dc.broadcast_len;
        // The same record is derived again in each round, so earlier results must be overwritten
        // and not added to.
        derive_bss_settings(conf.get());
        EXPECT_EQ(b.security_policy, SECURITY_IEEE_802_1X);
        EXPECT_EQ(b.default_wep_key_len, dc.broadcast_len);
        EXPECT_EQ(b.group_cipher, dc.cipher);
        // Stations get the same cipher as the group, whatever the default TKIP list said.
        EXPECT_EQ(b.wpa_pairwise, dc.cipher);
    }
    // ieee8021x is still 1 after the loop, so the check refuses the record just as the reader
    // refuses a file with that key.
    EXPECT_EQ(check_config(conf.get()), 1);
}

// The list is ended by -1, not by a length. A null list counts as one without rates, which matters
// because supported_rates is null by default.
TEST(config_lookup, rate_in_list) {
    const int rates[] = {10, 20, 55, -1, 110};
    EXPECT_EQ(rate_in_list(rates, 55), 1);
    EXPECT_EQ(rate_in_list(rates, 110), 0); // past the end marker
    EXPECT_EQ(rate_in_list(rates, 60), 0);
    EXPECT_EQ(rate_in_list(nullptr, 10), 0);
}

} // namespace
