// The station's control sockets end to end on the fake driver: every
// command of the interface socket as a table of command and exact reply,
// the texts of a connected interface, key material kept out of replies and
// logs, the configuration written back and read again, replies longer than
// the buffer, monitors, the socket's place and group, reconfiguration that
// moves it, and the global socket adding and removing interfaces.
#include <grp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ctrl_fixture.h"
#include "support/oracle.h"

namespace {

// One row of a table: the text sent and the reply expected back. The whole reply is compared, so a
// trailing newline counts: PING answers with one, while GET version answers without. Both pointers
// are borrowed, so a string built at run time has to outlive the table that points to it.
struct exchange {
    const char *cmd;
    const char *reply;
};

// The blocks get ids 0 and 1 in file order. The second names no key_mgmt, so reading that field of
// network 1 shows the default, WPA-PSK WPA-EAP.
const char *TWO_NETS = "network={\n ssid=\"cv-open\"\n key_mgmt=NONE\n}\n"
                       "network={\n ssid=\"cv-psk\"\n psk=\"passphrase1\"\n priority=2\n id_str=\"home\"\n}\n";

// An SSID element followed by a rates element of four octets. For cv-open that makes 2+7+2+4 = 15
// octets, which a BSS reply prints as ie=000763762d6f70656e010482840b16.
bytes open_ies(const std::string &ssid) { return cat({ssid_ie(ssid), rates_ie({0x82, 0x84, 0x0b, 0x16})}); }

// One command after the other on one interface; each row sees what the
// rows before it did.
TEST_F(station_ctrl, every_command_answers_its_exact_reply) {
    auto &capa = fake_driver_state().capa;
    // These masks decide the GET_CAPABILITY rows below: CCMP with WEP40 gives CCMP for pairwise
    // but CCMP WEP40 for group, and the WPA2-PSK bit alone gives proto RSN without WPA.
    capa.enc = DRV_CAPA_ENC_CCMP | DRV_CAPA_ENC_WEP40;
    capa.key_mgmt = DRV_CAPA_KEY_MGMT_WPA2_PSK;
    capa.auth = AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY;
    // The SAVE_CONFIG row near the end needs update_config=1; with 0 the command answers FAIL and
    // the file stays untouched.
    sta_iface *i = add(ctrl_line() + "update_config=1\n" + TWO_NETS);
    ASSERT_TRUE(i);
    // The order of the rows is part of the test. ADD_NETWORK answers 2 because the file used 0 and
    // 1, and after that network is removed the next one is 3. A new network starts with
    // disabled=1. BLACKLIST lists the latest entry first. SAVE_CONFIG stands before RECONFIGURE,
    // so the reload reads back what the rows have set, and TERMINATE comes last. A row put in the
    // middle can change the replies expected after it.
    const exchange rows[] = {
        {"PING", "PONG\n"},
        {"PING ", "UNKNOWN COMMAND\n"},
        {"NO_SUCH_COMMAND", "UNKNOWN COMMAND\n"},
        {"RELOG", "OK\n"},
        {"NOTE hello there", "OK\n"},
        {"GET version", "2.0-devel"},
        {"GET ap_scan", "FAIL\n"},
        {"PMKSA", "FAIL\n"},
        {"LOGON", "OK\n"},
        {"LOGOFF", "OK\n"},
        {"CTRL-RSP-IDENTITY-0:me", "FAIL\n"},
        {"STKSTART 02:00:00:00:00:09", "FAIL\n"},
        {"STKSTART nobody", "FAIL\n"},
        {"STATUS", "wpa_state=DISCONNECTED\naddress=02:00:00:00:00:01\n"},
        {"STATUS-VERBOSE", "wpa_state=DISCONNECTED\naddress=02:00:00:00:00:01\n"},
        {"STATUSX", "UNKNOWN COMMAND\n"},
        {"LIST_NETWORKS", "network id / ssid / bssid / flags\n0\tcv-open\tany\t\n1\tcv-psk\tany\t\n"},
        {"BSSID 0 02:aa:00:00:00:07", "OK\n"},
        {"BSSID 5 02:aa:00:00:00:07", "FAIL\n"},
        {"BSSID 0 not-an-address", "FAIL\n"},
        {"BSSID 0", "FAIL\n"},
        {"DISABLE_NETWORK 1", "OK\n"},
        {"LIST_NETWORKS",
         "network id / ssid / bssid / flags\n0\tcv-open\t02:aa:00:00:00:07\t\n1\tcv-psk\tany\t[DISABLED]\n"},
        {"BSSID 0 00:00:00:00:00:00", "OK\n"},
        {"ENABLE_NETWORK all", "OK\n"},
        {"SELECT_NETWORK 7", "FAIL\n"},
        {"SELECT_NETWORK one", "FAIL\n"},
        {"ENABLE_NETWORK 7", "FAIL\n"},
        {"DISABLE_NETWORK 7", "FAIL\n"},
        {"GET_NETWORK 0 ssid", "\"cv-open\""},
        {"GET_NETWORK 1 id_str", "\"home\""},
        {"GET_NETWORK 1 priority", "2"},
        {"GET_NETWORK 1 key_mgmt", "WPA-PSK WPA-EAP"},
        {"GET_NETWORK 1 psk", "*"},
        {"GET_NETWORK 0 psk", "FAIL\n"},
        {"GET_NETWORK 0 no_such_key", "FAIL\n"},
        {"GET_NETWORK 9 ssid", "FAIL\n"},
        {"GET_NETWORK 0", "FAIL\n"},
        {"ADD_NETWORK", "2\n"},
        {"GET_NETWORK 2 disabled", "1"},
        {"GET_NETWORK 2 key_mgmt", "WPA-PSK WPA-EAP"},
        {"SET_NETWORK 2 ssid \"new\"", "OK\n"},
        {"SET_NETWORK 2 ssid", "FAIL\n"},
        {"SET_NETWORK 2 no_such_key 1", "FAIL\n"},
        {"SET_NETWORK 2 psk \"short\"", "FAIL\n"},
        {"SET_NETWORK 9 ssid \"x\"", "FAIL\n"},
        {"SET_NETWORK x ssid \"x\"", "FAIL\n"},
        {"GET_NETWORK 2 ssid", "\"new\""},
        {"REMOVE_NETWORK 9", "FAIL\n"},
        {"REMOVE_NETWORK 2", "OK\n"},
        {"GET_NETWORK 2 ssid", "FAIL\n"},
        {"ADD_NETWORK", "3\n"}, // a removed id is never handed out again
        {"REMOVE_NETWORK 3", "OK\n"},
        {"GET_CAPABILITY eap", ""},
        {"GET_CAPABILITY pairwise", "CCMP"},
        {"GET_CAPABILITY group", "CCMP WEP40"},
        {"GET_CAPABILITY key_mgmt", "NONE IEEE8021X WPA-PSK"},
        {"GET_CAPABILITY proto", "RSN"},
        {"GET_CAPABILITY auth_alg strict", "OPEN SHARED"},
        {"GET_CAPABILITY auth_alg loose", "FAIL\n"},
        {"GET_CAPABILITY channels", "FAIL\n"},
        {"GET_CAPABILITY abcdefghijklmnopqrstuvwxyz0123", "FAIL\n"},
        {"AP_SCAN 3", "FAIL\n"},
        {"AP_SCAN two", "FAIL\n"},
        {"AP_SCAN 1", "OK\n"},
        {"SCAN_INTERVAL -1", "FAIL\n"},
        {"SCAN_INTERVAL 5", "OK\n"},
        {"BSS_EXPIRE_AGE 5", "FAIL\n"},
        {"BSS_EXPIRE_AGE 30", "OK\n"},
        {"BSS_EXPIRE_COUNT 0", "FAIL\n"},
        {"BSS_EXPIRE_COUNT 3", "OK\n"},
        {"STA_AUTOCONNECT 1", "OK\n"},
        {"BLACKLIST", ""},
        {"BLACKLIST 02:aa:00:00:00:03", "OK\n"},
        {"BLACKLIST 02:aa:00:00:00:04", "OK\n"},
        {"BLACKLIST", "02:aa:00:00:00:04\n02:aa:00:00:00:03\n"},
        {"BLACKLIST 02:aa:00", "FAIL\n"},
        {"BLACKLIST clear", "OK\n"},
        {"BLACKLIST", ""},
        {"LOG_LEVEL", "Current level: EXCESSIVE\nTimestamp: 0\n"},
        {"LOG_LEVEL loud", "FAIL\n"},
        {"LOG_LEVEL debug x", "FAIL\n"},
        {"LOG_LEVEL excessive 0", "OK\n"},
        {"SET EAPOL::heldPeriod 30", "OK\n"},
        {"SET eapol::MAXSTART 3", "OK\n"},
        {"SET dot11RSNAConfigPMKLifetime 43200", "OK\n"},
        {"SET dot11RSNAConfigSATimeout -1", "FAIL\n"},
        {"SET wps_fragment_size 1400", "OK\n"},
        {"SET ampdu 1", "OK\n"},
        {"SET ap_scan", "FAIL\n"},
        {"SET no_such_setting 1", "FAIL\n"},
        {"SET fast_reauth 0", "OK\n"},
        {"SET country DE", "OK\n"},
        {"SET country D", "FAIL\n"},
        {"SIGNAL_POLL", "RSSI=-9999\nLINKSPEED=0\nNOISE=9999\nFREQUENCY=0\n"},
        {"INTERFACES", "wlan0\n"},
        {"INTERFACE_LIST", ""},
        {"SCAN_RESULTS", "bssid / frequency / signal level / flags / ssid\n"},
        {"BSS FIRST", ""},
        {"BSS 0", ""},
        {"ROAM 02:aa:00:00:00:01", "FAIL\n"},
        {"ROAM somewhere", "FAIL\n"},
        {"DROP_SA", "OK\n"},
        {"SUSPEND", "OK\n"},
        {"RESUME", "OK\n"},
        {"REASSOCIATE", "OK\n"},
        {"DISCONNECT", "OK\n"},
        {"RECONNECT", "OK\n"},
        {"SCAN", "OK\n"},
        {"SAVE_CONFIG", "OK\n"},
        {"RECONFIGURE", "OK\n"},
        {"TERMINATE", "OK\n"},
    };
    for (const exchange &e : rows) {
        // Names the command in a failure message, since the rows share one line of code. The check
        // does not stop the loop, so one wrong reply may bring further failures in rows that build
        // on it.
        SCOPED_TRACE(e.cmd);
        EXPECT_EQ(ask(i, e.cmd), e.reply);
    }
    // What some of the rows changed.
    EXPECT_TRUE(logged("NOTE: hello there"));
    EXPECT_EQ(i->scan_interval, 5);
    EXPECT_EQ(i->conf->bss_expiration_age, 30u);
    EXPECT_EQ(i->wps_fragment_size, 1400);
    // Read after the RECONFIGURE row, so the country has been through the saved file and back. The
    // length is given because the field is compared as two letters, not as a terminated string.
    EXPECT_EQ(memcmp(i->conf->country, "DE", 2), 0);
    // last() is the most recent recorded call of that name. The refused SET country D left no
    // later call with another text.
    EXPECT_EQ(fake_driver_state().last("set_country")->text, "DE");
    EXPECT_EQ(fake_driver_state().last("set_ampdu")->args[0], 1);
    EXPECT_EQ(fake_driver_state().count("suspend"), 1u);
    EXPECT_EQ(fake_driver_state().count("resume"), 1u);
    // One driver call for two rows: INTERFACES answers wlan0 from the station's own interfaces,
    // and INTERFACE_LIST passes on the driver's list, which is empty on the fake.
    EXPECT_EQ(fake_driver_state().count("get_interfaces"), 1u);
    EXPECT_TRUE(eloop_terminated());
    // A driver can fail the command in two ways: its operation returns -1, or its table has no
    // such operation at all. Both must come back as FAIL.
    fake_driver_state().results["set_ampdu"] = -1;
    EXPECT_EQ(ask(i, "SET ampdu 0"), "FAIL\n");
    ops_.set_ampdu = nullptr;
    EXPECT_EQ(ask(i, "SET ampdu 0"), "FAIL\n");
    // The SCAN row was taken at once; a scan or connection attempt under way would have refused it
    // with this message and FAIL-BUSY.
    EXPECT_FALSE(logged("Ongoing scan action"));
}

TEST_F(station_ctrl, capability_lists_without_a_capability_record) {
    // Taken out before the interface is added, so no capability record is ever filled for it and
    // the lists below come from the station's defaults.
    ops_.get_capa = nullptr;
    sta_iface *i = add(ctrl_line() + OPEN_NET);
    ASSERT_TRUE(i);
    // The last two rows ask the same thing: plain auth_alg falls back to OPEN SHARED LEAP, while
    // strict forbids the fallback and gives an empty reply. With a record present, strict returned
    // OPEN SHARED in the test above.
    const exchange rows[] = {
        {"GET_CAPABILITY pairwise", "CCMP TKIP NONE"},
        {"GET_CAPABILITY group", "CCMP TKIP WEP104 WEP40"},
        {"GET_CAPABILITY key_mgmt", "WPA-PSK WPA-EAP IEEE8021X WPA-NONE NONE"},
        {"GET_CAPABILITY proto", "RSN WPA"},
        {"GET_CAPABILITY auth_alg", "OPEN SHARED LEAP"},
        {"GET_CAPABILITY auth_alg strict", ""},
    };
    for (const exchange &e : rows) {
        SCOPED_TRACE(e.cmd);
        EXPECT_EQ(ask(i, e.cmd), e.reply);
    }
}

TEST_F(station_ctrl, log_level_sets_level_and_timestamps) {
    sta_iface *i = add(ctrl_line() + OPEN_NET);
    ASSERT_TRUE(i);
    EXPECT_EQ(ask(i, "LOG_LEVEL debug 1"), "OK\n");
    EXPECT_EQ(debug_level, MSG_DEBUG);
    EXPECT_EQ(debug_timestamp, 1);
    EXPECT_EQ(ask(i, "LOG_LEVEL"), "Current level: DEBUG\nTimestamp: 1\n");
    // Level names are matched without regard to case: debug, Warning and excessive are all
    // accepted, and the listing prints them in capitals.
    EXPECT_EQ(ask(i, "LOG_LEVEL Warning"), "OK\n");
    EXPECT_EQ(debug_level, MSG_WARNING);
    EXPECT_EQ(debug_timestamp, 1) << "left alone without a second word";
    // Level and timestamp flag belong to the program and not to the interface, so they are put
    // back by hand. A level left at WARNING would hide the debug lines that other checks look for
    // with logged().
    debug_timestamp = 0;
    debug_level = MSG_EXCESSIVE;
}

// The interface through a scan and an association: status, listings,
// BSS entries and the commands that depend on the state.
TEST_F(station_ctrl, connected_interface_texts) {
    // With DRV_FLAG_SME the station walks through authentication and association as separate
    // states, which the test steps through by hand. Without the flag, as in the blacklist test,
    // the choice shows up in g_assocs straight after the scan.
    sta_iface *i = add(ctrl_line() + "network={\n ssid=\"cv-open\"\n key_mgmt=NONE\n id_str=\"lab\"\n}\n",
                       DRV_FLAG_SME);
    ASSERT_TRUE(i);
    // Lets the first scan, which starts from a timer after the interface is added, get under way
    // before its results are delivered.
    run_ms(150);
    // Five results for five kinds of flags. AP1 is open and the one the configured network
    // matches.
    add_result(AP1, 2437, -40, open_ies("cv-open"));
    // The element names pairwise suites 4 and 2, CCMP before TKIP, yet the listing prints
    // TKIP+CCMP: the text has its own fixed order. The pre-authentication capability adds the
    // -preauth suffix.
    add_result(AP2, 5180, -60, cat({ssid_ie("cv-psk"), rsn_ie(4, {4, 2}, 2, RSN_CAP_PREAUTH)}),
               CAPAB_ESS | CAPAB_PRIVACY);
    add_result(AP3, 2412, -70, cat({ssid_ie("cv-wep"), wpa_ie_tkip()}), CAPAB_ESS | CAPAB_PRIVACY);
    // Privacy without a WPA or RSN element is shown as [WEP], and the IBSS bit replaces [ESS] with
    // [IBSS]. The last octet of the SSID, 0x01, is not printable and comes out as an underscore.
    fake_driver_add_scan_result(result_head({0x02, 0xaa, 0, 0, 0, 4}, 2462, -80, CAPAB_IBSS | CAPAB_PRIVACY),
                                ssid_ie("adhoc\x01"));
    // The RSN element holds a version and a single further octet, too little for a group suite.
    // Parsing fails, but the entry stays in the listing, marked [WPA2-?].
    fake_driver_add_scan_result(result_head({0x02, 0xaa, 0, 0, 0, 5}, 2412, -50, CAPAB_ESS),
                                cat({ssid_ie("broken"), elem(EID_RSN, {1, 0, 0x00})}));
    scan_done(i);
    // SCAN is refused in this state and in ASSOCIATING, and accepted again in COMPLETED, so each
    // state is asserted before the command is tried in it.
    ASSERT_EQ(i->state, wpa_state::AUTHENTICATING);
    EXPECT_EQ(ask(i, "SCAN"), "FAIL-BUSY\n");
    EXPECT_TRUE(logged("Ongoing scan action - reject new request"));
    // In id order, which is the order the ranked results were added in.
    EXPECT_EQ(ask(i, "SCAN_RESULTS"),
              "bssid / frequency / signal level / flags / ssid\n"
              "02:aa:00:00:00:02\t5180\t-60\t[WPA2-PSK-TKIP+CCMP-preauth][ESS]\tcv-psk\n"
              "02:aa:00:00:00:03\t2412\t-70\t[WPA-PSK-TKIP][ESS]\tcv-wep\n"
              "02:aa:00:00:00:05\t2412\t-50\t[WPA2-?][ESS]\tbroken\n"
              "02:aa:00:00:00:04\t2462\t-80\t[WEP][IBSS]\tadhoc_\n"
              "02:aa:00:00:00:01\t2437\t-40\t[ESS]\tcv-open\n");

    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    ASSERT_EQ(i->state, wpa_state::ASSOCIATING);
    EXPECT_EQ(ask(i, "SCAN"), "FAIL-BUSY\n");
    associated(i, AP1);
    ASSERT_EQ(i->state, wpa_state::COMPLETED);
    // Connected, the reply begins with the network's lines; the disconnected one consisted of the
    // last two alone. id_str is printed without the quotes it has in the configuration.
    EXPECT_EQ(ask(i, "STATUS"),
              "bssid=02:aa:00:00:00:01\nssid=cv-open\nid=0\nid_str=lab\nmode=station\n"
              "pairwise_cipher=NONE\ngroup_cipher=NONE\nkey_mgmt=NONE\n"
              "wpa_state=COMPLETED\naddress=02:00:00:00:00:01\n");
    EXPECT_EQ(ask(i, "LIST_NETWORKS"), "network id / ssid / bssid / flags\n0\tcv-open\tany\t[CURRENT]\n");

    // AP1 has id 4 although it was handed over first, because ids follow the ranking. Capabilities
    // 0x0001 is the ESS bit alone. The ie line is the 15 octets from open_ies in hex: 00 07, the
    // seven letters of cv-open, then 01 04 and the four rates.
    const std::string bss4 = "id=4\nbssid=02:aa:00:00:00:01\nfreq=2437\nbeacon_int=100\ncapabilities=0x0001\n"
                             "qual=0\nnoise=-95\nlevel=-40\ntsf=0000000000000000\n"
                             "ie=000763762d6f70656e010482840b16\nflags=[ESS]\nssid=cv-open\n";
    // Four ways to the same entry: by id, by bare number, by BSSID and as the one following id 3.
    // The whole text is compared each time, so none of them may leave out a line.
    EXPECT_EQ(ask(i, "BSS ID-4"), bss4);
    EXPECT_EQ(ask(i, "BSS 4"), bss4);
    EXPECT_EQ(ask(i, "BSS 02:aa:00:00:00:01"), bss4);
    EXPECT_EQ(ask(i, "BSS NEXT-3"), bss4);
    // 29 characters cover two whole lines: 5 for id=0 and its newline, 24 for the bssid line.
    EXPECT_EQ(ask(i, "BSS FIRST").substr(0, 29), "id=0\nbssid=02:aa:00:00:00:02\n");
    EXPECT_EQ(ask(i, "BSS NEXT-0").substr(0, 5), "id=1\n");
    EXPECT_EQ(ask(i, "BSS 2").substr(0, 5), "id=2\n");
    EXPECT_EQ(ask(i, "BSS NEXT-4"), "") << "after the last entry";
    // An entry that is not found, or an argument that is no number, gives an empty reply here and
    // not FAIL, so a client stepping through the table with NEXT ends on an empty answer.
    EXPECT_EQ(ask(i, "BSS ID-9"), "");
    EXPECT_EQ(ask(i, "BSS 02:aa:00:00:00:09"), "");
    EXPECT_EQ(ask(i, "BSS 17"), "");
    EXPECT_EQ(ask(i, "BSS seventeen"), "");

    // While COMPLETED a scan starts even with no enabled network.
    i->conf->networks->disabled = 1;
    // Counted beforehand because the OK comes before the scan: the scan itself starts from a
    // timer, so the loop has to run for a moment before the driver sees it.
    size_t scans = g_scans.size();
    EXPECT_EQ(ask(i, "SCAN"), "OK\n");
    run_ms(5);
    EXPECT_EQ(g_scans.size(), scans + 1);

    // ROAM needs the entry and a current network.
    EXPECT_EQ(ask(i, "ROAM 02:aa:00:00:00:09"), "FAIL\n");
    EXPECT_TRUE(logged("CTRL_IFACE ROAM: Target AP not found from BSS table"));
}

TEST_F(station_ctrl, blacklisted_bssid_is_skipped_by_the_next_selection) {
    sta_iface *i = add(ctrl_line() + OPEN_NET);
    ASSERT_TRUE(i);
    // Set before the first results arrive. AP1 at -30 is far stronger than AP2 at -70 and both
    // carry the configured SSID, so picking AP2 can be put down to the blacklist.
    EXPECT_EQ(ask(i, "BLACKLIST 02:aa:00:00:00:01"), "OK\n");
    run_ms(150);
    add_result(AP1, 2437, -30, open_ies("cv-open"));
    add_result(AP2, 2412, -70, open_ies("cv-open"));
    scan_done(i);
    ASSERT_EQ(g_assocs.size(), 1u);
    EXPECT_EQ(g_assocs[0].bssid, AP2);
}

// Neither replies nor the debug output (keys not shown) carry a key.
TEST_F(station_ctrl, key_material_stays_out_of_replies_and_logs) {
    // Covers the ways a key can be written: WEP keys quoted and in hex, and a PSK of 64 hex
    // digits, which is the 32-octet key itself and needs no derivation from the SSID.
    sta_iface *i = add(ctrl_line() + "network={\n ssid=\"cv\"\n key_mgmt=NONE\n wep_key0=\"abcde\"\n"
                                     " wep_key1=0102030405\n wep_key2=\"fghij\"\n wep_key3=\"klmno\"\n}\n"
                                     "network={\n ssid=\"cv2\"\n"
                                     " psk=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n}\n");
    ASSERT_TRUE(i);
    const exchange rows[] = {
        {"GET_NETWORK 0 wep_key0", "*"}, {"GET_NETWORK 0 wep_key1", "*"}, {"GET_NETWORK 0 wep_key2", "*"},
        {"GET_NETWORK 0 wep_key3", "*"}, {"GET_NETWORK 1 psk", "*"},
    };
    for (const exchange &e : rows) {
        SCOPED_TRACE(e.cmd);
        EXPECT_EQ(ask(i, e.cmd), e.reply);
    }
    EXPECT_TRUE(logged("Do not allow key_data field to be exposed"));

    // From here the keys arrive over the socket, so they could leak from the received command as
    // well as from the configuration parser.
    EXPECT_EQ(ask(i, "SET_NETWORK 1 psk \"hush1234pw\""), "OK\n");
    EXPECT_EQ(ask(i, "GET_NETWORK 1 psk"), "*");
    EXPECT_EQ(ask(i, "SET_NETWORK 0 wep_key0 \"pq7rs\""), "OK\n");
    EXPECT_EQ(ask(i, "SET home_password hush5678"), "OK\n");
    EXPECT_EQ(ask(i, "SET home_password"), "FAIL\n");
    // Taken after the last command that carries a secret; an earlier copy would miss its lines.
    std::string log = log_->text();
    // Each form in which a key might appear is searched for: plain text, hush as a hex dump (68 75
    // 73 68), and five octets from the middle of the raw PSK. hush1234 is the beginning of the
    // passphrase, so output cut short after it would be found too.
    for (const char *secret : {"hush1234", "hush5678", "pq7rs", "68 75 73 68", "0d 0e 0f 10 11"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(logged("CTRL_IFACE SET 'home_password'='[KEY DATA REMOVED]'"));
    // The length still shows: SET, a space, the 13 letters of home_password, a space and 8 for the
    // value make 26.
    EXPECT_TRUE(logged("RX ctrl_iface - hexdump_ascii(len=26): [REMOVED]")) << "the SET command itself";
    // Hiding must not touch the value itself, and the SET without a value above must not have
    // cleared it.
    EXPECT_EQ(std::string(i->conf->home_password), "hush5678");
}

// The expected key comes from the test's own oracle and not from the station's code. It is
// returned as a string built from iterators, which keeps zero octets, so 32 octets can be compared
// in one check.
std::string pbkdf2(const std::string &pass, const std::string &ssid) {
    const auto psk = oracle::pbkdf2_psk(pass, ssid);
    return std::string(psk.begin(), psk.end());
}

TEST_F(station_ctrl, passphrase_becomes_a_psk_once_the_ssid_is_known) {
    sta_iface *i = add(ctrl_line());
    ASSERT_TRUE(i);
    EXPECT_EQ(ask(i, "ADD_NETWORK"), "0\n");
    // The pointer stays usable through the test because networks are added and changed but never
    // removed or reloaded.
    network_block *n = network_find(i->conf, 0);
    EXPECT_EQ(ask(i, "SET_NETWORK 0 psk \"correct horse\""), "OK\n");
    EXPECT_EQ(n->psk_set, 0) << "no salt yet";
    EXPECT_EQ(ask(i, "SET_NETWORK 0 ssid \"cv-net\""), "OK\n");
    ASSERT_EQ(n->psk_set, 1);
    // The length is passed explicitly: a PSK is raw octets and may contain a zero, where a plain
    // string would end.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(n->psk), 32), pbkdf2("correct horse", "cv-net"));
    // A new passphrase with the SSID known derives at once.
    EXPECT_EQ(ask(i, "SET_NETWORK 0 psk \"battery staple\""), "OK\n");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(n->psk), 32), pbkdf2("battery staple", "cv-net"));
    // Priorities regroup at once.
    EXPECT_EQ(ask(i, "ADD_NETWORK"), "1\n");
    EXPECT_EQ(ask(i, "SET_NETWORK 1 priority 9"), "OK\n");
    // Asserted before index 0 is read. Network 0 never had a priority set and network 1 has 9, so
    // there are two groups, and the highest comes first.
    ASSERT_GE(i->conf->num_prio, 2u);
    EXPECT_EQ(i->conf->priority_groups[0]->id, 1);
}

// Returns the whole file as one string. A file that cannot be opened gives an empty string and no
// error, so callers find out through their comparison.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(station_ctrl, save_config_round_trip) {
    sta_iface *i = add(ctrl_line() + "update_config=1\n" + OPEN_NET);
    ASSERT_TRUE(i);
    // A copy, since the path is still needed after RECONFIGURE has reloaded the interface's
    // settings.
    const std::string path = i->confname;
    // A network from ADD_NETWORK starts disabled, so without the ENABLE_NETWORK row the file would
    // carry that state and the read-back of disabled would not be 0.
    const exchange setup[] = {
        {"ADD_NETWORK", "1\n"},
        {"SET_NETWORK 1 ssid 6376ff6e6574", "OK\n"}, // not printable: written as hex
        {"SET_NETWORK 1 psk \"round trip pass\"", "OK\n"},
        {"SET_NETWORK 1 key_mgmt WPA-PSK", "OK\n"},
        {"SET_NETWORK 1 proto RSN", "OK\n"},
        {"SET_NETWORK 1 pairwise CCMP", "OK\n"},
        {"SET_NETWORK 1 bssid 02:aa:00:00:00:02", "OK\n"},
        {"SET_NETWORK 1 priority 5", "OK\n"},
        {"SET_NETWORK 1 id_str \"upstairs\"", "OK\n"},
        {"ENABLE_NETWORK 1", "OK\n"},
        {"SET ap_scan 2", "OK\n"},
        {"SET country FR", "OK\n"},
        {"SAVE_CONFIG", "OK\n"},
    };
    for (const exchange &e : setup) {
        SCOPED_TRACE(e.cmd);
        EXPECT_EQ(ask(i, e.cmd), e.reply);
    }
    EXPECT_TRUE(logged("CTRL_IFACE: SAVE_CONFIG - Configuration updated"));
    // Serves twice: for the checks on what was written, and as the state the file must still have
    // at the end of the test.
    const std::string saved = read_file(path);
    EXPECT_NE(saved.find("ssid=6376ff6e6574"), std::string::npos) << saved;
    // The file gets the passphrase as it was entered and not the derived key, which is computed
    // again on reading.
    EXPECT_NE(saved.find("psk=\"round trip pass\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("ap_scan=2\n"), std::string::npos) << saved;

    // Read back through a reload: every value as it was set.
    EXPECT_EQ(ask(i, "RECONFIGURE"), "OK\n");
    // The last row shows that the file held two networks and nothing more.
    const exchange back[] = {
        {"GET_NETWORK 0 ssid", "\"cv-open\""},      {"GET_NETWORK 0 key_mgmt", "NONE"},
        {"GET_NETWORK 1 ssid", "6376ff6e6574"},    {"GET_NETWORK 1 psk", "*"},
        {"GET_NETWORK 1 key_mgmt", "WPA-PSK"},     {"GET_NETWORK 1 proto", "RSN"},
        {"GET_NETWORK 1 pairwise", "CCMP"},        {"GET_NETWORK 1 bssid", "02:aa:00:00:00:02"},
        {"GET_NETWORK 1 priority", "5"},           {"GET_NETWORK 1 id_str", "\"upstairs\""},
        {"GET_NETWORK 1 disabled", "0"},
        {"GET_NETWORK 2 ssid", "FAIL\n"},
    };
    for (const exchange &e : back) {
        SCOPED_TRACE(e.cmd);
        EXPECT_EQ(ask(i, e.cmd), e.reply);
    }
    EXPECT_EQ(i->conf->ap_scan, 2);
    EXPECT_EQ(memcmp(i->conf->country, "FR", 2), 0);
    // Looked up again after the reload, which replaces the network blocks; a pointer from before
    // it would be stale.
    network_block *n = network_find(i->conf, 1);
    ASSERT_TRUE(n && n->psk_set);
    // 6376ff6e6574 is cv, the octet 0xff, then net. The derivation has to use that octet as it is,
    // so a slip in writing or reading the hex form would give another key. The escape ends at n,
    // which is no hex digit.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(n->psk), 32), pbkdf2("round trip pass", "cv\xffnet"));

    // Without update_config the file is left as it is.
    EXPECT_EQ(ask(i, "SET update_config 0"), "OK\n");
    // Makes the configuration in memory differ from the file, so a save that went ahead in spite
    // of the setting would change what is read below.
    EXPECT_EQ(ask(i, "REMOVE_NETWORK 1"), "OK\n");
    EXPECT_EQ(ask(i, "SAVE_CONFIG"), "FAIL\n");
    EXPECT_TRUE(logged("CTRL_IFACE: SAVE_CONFIG - Not allowed to update configuration (update_config=0)"));
    EXPECT_EQ(read_file(path), saved);
}

TEST_F(station_ctrl, save_config_without_a_file_fails) {
    // No confname is set, so the interface has no file behind it, and its socket location comes
    // from these parameters. They hold a bare pointer, which is why the location is kept in a
    // local string.
    tessaly_iface_params p{};
    p.ifname = "wlan7";
    const std::string ctrl = run_dir();
    p.ctrl_interface = ctrl.c_str();
    sta_iface *i = station_add_iface_ops(global_, &p, &ops_);
    ASSERT_TRUE(i);
    // Set directly so that the refusal comes from the missing file and not from the update_config
    // check, which would answer FAIL as well.
    i->conf->update_config = 1;
    EXPECT_EQ(ask(i, "SAVE_CONFIG"), "FAIL\n");
    EXPECT_EQ(ask(i, "RECONFIGURE"), "FAIL\n");
}

// Listings end with the last whole line that fits.
TEST_F(station_ctrl, replies_longer_than_the_buffer_end_with_whole_lines) {
    sta_iface *i = add(ctrl_line() + "network={\n ssid=\"none-of-these\"\n key_mgmt=NONE\n}\n");
    ASSERT_TRUE(i);
    run_ms(150);
    // 58-octet lines: the buffer ends inside one, after its flags.
    const std::string long_ssid(25, 'x');
    // The last octet of the address makes 120 different entries. Levels run from -50 to -79, three
    // characters each, so the lines stay equally long.
    for (int n = 0; n < 120; n++)
        add_result({0x02, 0xbb, 0, 0, 0, uint8_t(n)}, 2412, -50 - n % 30, open_ies(long_ssid));
    scan_done(i);
    // If the table had dropped entries, a short listing would prove nothing about the buffer.
    ASSERT_EQ(i->bss.count, 120u);
    const std::string r = ask(i, "SCAN_RESULTS");
    ASSERT_LE(r.size(), STA_CTRL_REPLY_SIZE);
    ASSERT_EQ(r.back(), '\n');
    std::istringstream lines(r);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "bssid / frequency / signal level / flags / ssid");
    int entries = 0;
    while (std::getline(lines, line)) {
        // The SSID is the last column. A line cut anywhere would end in part of it or in an
        // earlier column, so comparing the text after the last tab finds the cut.
        EXPECT_EQ(line.substr(line.rfind('\t') + 1), long_ssid) << "line " << entries;
        entries++;
    }
    // Fewer than 120 shows that the listing was cut, and more than 50 that it did not stop far too
    // early.
    EXPECT_GT(entries, 50);
    EXPECT_LT(entries, 120);
    // A line is 58 octets and a newline, 59 in all. Were 60 or more octets left, one more line and
    // a terminator would have fitted.
    EXPECT_GT(r.size() + 60, STA_CTRL_REPLY_SIZE) << "the buffer is used up to the last line that fits";

    // One entry whose elements do not fit: the text stops before "ie=".
    bytes big = open_ies("big");
    // Nine elements of 2+250 octets add 2268 octets, which take twice as many characters once
    // printed in hex.
    for (int n = 0; n < 9; n++)
        big = cat({big, elem(EID_VENDOR_SPECIFIC, bytes(250, uint8_t(n)))});
    // The fake keeps its results between scans, so the 120 old ones are removed before the large
    // one is added.
    fake_driver_state().scan.clear();
    add_result(AP1, 2437, -40, big);
    scan_done(i);
    const std::string b = ask(i, "BSS 02:aa:00:00:00:01");
    EXPECT_EQ(b.find("ie="), std::string::npos);
    // The tsf line is 4+16+1 = 21 characters. Ending there means that the flags and ssid lines,
    // which normally follow ie, are left out as well.
    EXPECT_EQ(b.substr(b.size() - 21), "tsf=0000000000000000\n") << b;
}

// A reconfiguration that moves the socket answers through the socket the
// command came in on, and the new one serves from its new place.
TEST_F(station_ctrl, reconfigure_moving_the_socket_replies_through_the_old_one) {
    sta_iface *i = add(ctrl_line() + OPEN_NET);
    ASSERT_TRUE(i);
    const std::string old_path = sock_path(i);
    const std::string moved = dir_ + "/moved";
    FILE *f = fopen(i->confname, "w");
    fprintf(f, "ctrl_interface=%s\n%s", moved.c_str(), OPEN_NET);
    fclose(f);
    // Server and path are noted before the command runs, since handling it gives the interface a
    // new server. After the call the old pointer is not used any more, just the path.
    ctrl_server *old = i->ctrl->srv;
    ASSERT_TRUE(client().send_to(old_path, "RECONFIGURE"));
    ctrl_server_receive(old->sock.get(), old, nullptr);
    std::string from;
    // next() also reports the address the reply was sent from, which is what tells the old socket
    // from the new one here.
    EXPECT_EQ(client().next(&from), "OK\n");
    EXPECT_EQ(from, old_path);
    struct stat st{};
    EXPECT_NE(stat(old_path.c_str(), &st), 0);
    EXPECT_NE(stat(run_dir().c_str(), &st), 0) << "its directory went with it";
    // Both pointers are checked before the path and the socket are read through them.
    ASSERT_TRUE(i->ctrl && i->ctrl->srv);
    EXPECT_EQ(std::string(i->ctrl->srv->path), moved + "/wlan0");
    ASSERT_TRUE(client().send_to(moved + "/wlan0", "PING"));
    ctrl_server_receive(i->ctrl->srv->sock.get(), i->ctrl->srv, nullptr);
    EXPECT_EQ(client().next(&from), "PONG\n");
    EXPECT_EQ(from, moved + "/wlan0");
}

// Removal and reload leave no pointer to a freed network: the current
// network and the network the SSID scan rotation stands at.
TEST_F(station_ctrl, removing_networks_leaves_no_pointer_to_them) {
    // Both networks need scan_ssid=1 to take part in the rotation, and DRV_FLAG_SME lets the test
    // go on to a full connection.
    sta_iface *i = add(ctrl_line() + "network={\n ssid=\"cv-open\"\n key_mgmt=NONE\n scan_ssid=1\n}\n"
                                     "network={\n ssid=\"hidden\"\n key_mgmt=NONE\n scan_ssid=1\n}\n",
                       DRV_FLAG_SME);
    ASSERT_TRUE(i);
    run_ms(150);
    ASSERT_FALSE(g_scans.empty());
    // The rotation must stand at the very block that is removed next; otherwise the removal would
    // not touch the pointer under test.
    ASSERT_EQ(i->prev_scan_ssid, network_find(i->conf, 1));
    EXPECT_EQ(ask(i, "REMOVE_NETWORK 1"), "OK\n");
    EXPECT_NE(i->prev_scan_ssid, network_find(i->conf, 1));
    // The rotation goes on with what is left (the freed block would be read
    // here, under the address sanitizer).
    add_result(AP1, 2437, -40, open_ies("cv-open"));
    scan_done(i);
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    associated(i, AP1);
    ASSERT_EQ(i->state, wpa_state::COMPLETED);
    ASSERT_EQ(i->current_network, network_find(i->conf, 0));

    // Clears the record of earlier calls, so the disassociate found below belongs to the removal
    // of the current network.
    fake_driver_state().calls.clear();
    EXPECT_EQ(ask(i, "REMOVE_NETWORK 0"), "OK\n");
    EXPECT_EQ(i->current_network, nullptr);
    ASSERT_TRUE(fake_driver_state().last("disassociate"));
    EXPECT_EQ(fake_driver_state().last("disassociate")->args[0], REASON_DEAUTH_LEAVING);
    EXPECT_EQ(ask(i, "LIST_NETWORKS"), "network id / ssid / bssid / flags\n");
    // Nine characters are enough to see that the reply starts with wpa_state: the bssid and ssid
    // lines of the removed network are gone.
    EXPECT_EQ(ask(i, "STATUS").substr(0, 9), "wpa_state");
    // Twelve seconds of loop time let pending timers fire with no network left, where a stale
    // pointer would be followed.
    run_ms(12000);
    // The list is empty, yet the id is 2: numbering goes on after a removal and does not start
    // again.
    EXPECT_EQ(ask(i, "ADD_NETWORK"), "2\n");
    EXPECT_EQ(ask(i, "REMOVE_NETWORK all"), "OK\n");
    EXPECT_EQ(i->conf->networks, nullptr);
}

TEST_F(station_ctrl, reload_while_connected_leaves_no_pointer_to_the_old_blocks) {
    sta_iface *i = add(ctrl_line() + "network={\n ssid=\"cv-open\"\n key_mgmt=NONE\n scan_ssid=1\n}\n",
                       DRV_FLAG_SME);
    ASSERT_TRUE(i);
    run_ms(150);
    add_result(AP1, 2437, -40, open_ies("cv-open"));
    scan_done(i);
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    associated(i, AP1);
    ASSERT_EQ(i->state, wpa_state::COMPLETED);
    EXPECT_EQ(ask(i, "RECONFIGURE"), "OK\n");
    EXPECT_EQ(i->current_network, nullptr);
    EXPECT_EQ(ask(i, "LIST_NETWORKS"), "network id / ssid / bssid / flags\n0\tcv-open\tany\t\n");
    // Connects a second time after the reload. The fake still holds AP1's result, so nothing has
    // to be added before the scan ends.
    run_ms(200);
    scan_done(i);
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    associated(i, AP1);
    EXPECT_EQ(i->state, wpa_state::COMPLETED);
    // The current network must be the block the reload created, now the single one in the list,
    // and not the one the first connection used.
    EXPECT_EQ(i->current_network, i->conf->networks);
}

TEST_F(station_ctrl, monitors_receive_events_at_their_level) {
    sta_iface *i = add(ctrl_line() + OPEN_NET);
    ASSERT_TRUE(i);
    // A second client with its own socket path. The server tells monitors apart by the sender's
    // address, so each attaches and sets its level for itself.
    ctrl_client other(dir_ + "/other");
    // Sends from the second client, has the server read the one waiting datagram, then returns the
    // reply. No event loop is needed.
    auto other_ask = [&](const std::string &cmd) {
        EXPECT_TRUE(other.send_to(sock_path(i), cmd));
        ctrl_server_receive(i->ctrl->srv->sock.get(), i->ctrl->srv, nullptr);
        return other.next();
    };
    EXPECT_EQ(ask(i, "DETACH"), "FAIL\n") << "not attached";
    EXPECT_EQ(ask(i, "LEVEL 2"), "FAIL\n");
    EXPECT_EQ(ask(i, "ATTACH"), "OK\n");
    EXPECT_EQ(other_ask("ATTACH"), "OK\n");
    EXPECT_EQ(other_ask("LEVEL 4"), "OK\n");
    EXPECT_EQ(other_ask("LEVEL four"), "FAIL\n");

    // An event carries its level in front, 3 for info and 4 for warning. A monitor receives its
    // own level and above: the first client, at its default, gets both, while the second, set to
    // 4, gets the warning alone.
    sta_msg(i, MSG_INFO, "CTRL-EVENT-TEST one");
    sta_msg(i, MSG_WARNING, "CTRL-EVENT-TEST two");
    EXPECT_EQ(client().next(), "<3>CTRL-EVENT-TEST one");
    EXPECT_EQ(client().next(), "<4>CTRL-EVENT-TEST two");
    EXPECT_EQ(other.next(), "<4>CTRL-EVENT-TEST two") << "level 3 is below its level";
    EXPECT_EQ(other.next(), "<none>");

    // The core's own events reach them: a scan's new BSS.
    run_ms(150);
    add_result(AP1, 2437, -40, open_ies("cv-open"));
    scan_done(i);
    bool bss_added = false;
    // Reads until the queue is empty, since a scan causes other events too. That also leaves
    // nothing in front of the next message checked.
    for (std::string m = client().next(); m != "<none>"; m = client().next())
        bss_added |= m == "<3>CTRL-EVENT-BSS-ADDED 0 02:aa:00:00:00:01";
    EXPECT_TRUE(bss_added);

    // A monitor whose socket is gone is dropped at the next event.
    other.close_socket();
    sta_msg(i, MSG_ERROR, "CTRL-EVENT-TEST three");
    EXPECT_EQ(client().next(), "<5>CTRL-EVENT-TEST three");
    // The failed send took the second client off the list and left the first in it, so exactly one
    // entry remains. The head is asserted before its next pointer is read.
    ASSERT_NE(i->ctrl->srv->monitors, nullptr);
    EXPECT_EQ(i->ctrl->srv->monitors->next, nullptr);
    EXPECT_EQ(ask(i, "DETACH"), "OK\n");
    EXPECT_EQ(i->ctrl->srv->monitors, nullptr);
    sta_msg(i, MSG_ERROR, "CTRL-EVENT-TEST four");
    // Events sent before the detach may still be waiting, so the queue is read to its end and
    // searched for the one sent afterwards.
    for (std::string m = client().next(); m != "<none>"; m = client().next())
        EXPECT_EQ(m.find("four"), std::string::npos) << m;
}

TEST_F(station_ctrl, waiting_for_a_monitor_answers_other_commands_with_fail) {
    sta_iface *i = add(ctrl_line() + OPEN_NET);
    ASSERT_TRUE(i);
    // Both commands are queued before the wait begins, because nothing else runs during the call
    // that could send them. PING is answered with FAIL where it would normally get PONG; ATTACH is
    // accepted and lets the wait end.
    ASSERT_TRUE(client().send_to(sock_path(i), "PING"));
    ASSERT_TRUE(client().send_to(sock_path(i), "ATTACH"));
    ctrl_iface_wait(i);
    EXPECT_EQ(client().next(), "FAIL\n");
    EXPECT_EQ(client().next(), "OK\n");
    ASSERT_NE(i->ctrl->srv->monitors, nullptr);
    EXPECT_TRUE(logged("CTRL_IFACE - wlan0 - wait for monitor to attach"));
    EXPECT_EQ(ask(i, "DETACH"), "OK\n");
}

TEST_F(station_ctrl, socket_in_use_is_refused_and_a_stale_one_replaced) {
    sta_iface *i = add(ctrl_line() + OPEN_NET);
    ASSERT_TRUE(i);
    struct stat st{};
    ASSERT_EQ(stat(sock_path(i).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0770u);

    // Another interface of the same name at the same place: in use.
    tessaly_iface_params p{};
    // Same name and same configuration file as the first interface, hence the same socket path
    // while that one is still being served.
    p.ifname = "wlan0";
    const std::string conf = dir_ + "/0.conf";
    p.confname = conf.c_str();
    EXPECT_EQ(station_add_iface_ops(global_, &p, &ops_), nullptr);
    EXPECT_TRUE(logged("ctrl_iface exists and seems to be in use - cannot override it"));
    EXPECT_TRUE(logged("Failed to initialize control interface '" + run_dir() + "'."));
    // The refused interface must not take the socket file with it when it cleans up, or the
    // running one could no longer be reached.
    EXPECT_EQ(stat(sock_path(i).c_str(), &st), 0) << "left in place";
    EXPECT_EQ(ask(i, "PING"), "PONG\n");

    // A socket file nobody serves is replaced.
    const std::string stale = run_dir() + "/wlan9";
    // Closing a bound UNIX socket does not remove its file. Bind and close therefore leave behind
    // what a crashed process would: a path with nobody reading from it.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    close(fd);
    p.ifname = "wlan9";
    sta_iface *j = station_add_iface_ops(global_, &p, &ops_);
    ASSERT_TRUE(j);
    EXPECT_TRUE(logged("Successfully replaced leftover ctrl_iface socket '" + stale + "'"));
    EXPECT_EQ(ask(j, "PING"), "PONG\n");
}

// The table type is used differently here: cmd is a location as written in the configuration, and
// reply is the resulting folder and group joined by a bar.
TEST_F(station_ctrl, location_with_a_group) {
    const exchange rows[] = {
        {"/run/x", "/run/x|conf"},
        {"DIR=/run/x", "/run/x|"},
        {"DIR=/run/x GROUP=wheel", "/run/x|wheel"},
        {"DIR=/run/x GROUP=0", "/run/x|0"},
    };
    for (const exchange &e : rows) {
        char buf[64];
        const char *dir, *group;
        // A bare path takes the default group, here conf. The DIR= form without GROUP= gives a
        // null group, printed as empty, and does not fall back to the default.
        ASSERT_EQ(ctrl_location_split(e.cmd, "conf", buf, sizeof(buf), &dir, &group), 0);
        EXPECT_EQ(std::string(dir) + "|" + (group ? group : ""), e.reply) << e.cmd;
    }

    // A numeric group: the folder and the socket go to it, the folder 0750.
    const gid_t gid = getegid() == 0 ? 1 : getegid();
    // The process's own group is used because a file can be handed to it without special rights.
    // As root, group 1 is taken, since 0 would not differ from what root's files get anyway.
    sta_iface *i = add("ctrl_interface=DIR=" + run_dir() + " GROUP=" + std::to_string(gid) + "\n" + OPEN_NET);
    ASSERT_TRUE(i);
    struct stat st{};
    ASSERT_EQ(stat(run_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(stat(sock_path(i).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_TRUE(logged("ctrl_interface_group=" + std::to_string(gid)));
    // The group by name, from ctrl_interface_group.
    const group *g = getgrgid(0);
    ASSERT_TRUE(g);
    // Copied because getgrgid returns storage that a later group lookup may overwrite, and adding
    // the interface looks the name up. Group 0 is asked for its name because that name differs
    // between systems.
    const std::string name = g->gr_name;
    sta_iface *j = add(ctrl_line() + "ctrl_interface_group=" + name + "\n" + OPEN_NET);
    ASSERT_TRUE(j);
    EXPECT_TRUE(logged("ctrl_interface_group=0 (from group name '" + name + "')"));

    // A group that cannot be resolved makes the whole interface fail; it is not started with the
    // group left out.
    EXPECT_EQ(add("ctrl_interface=DIR=" + dir_ + "/other GROUP=no-such-group-here\n" + OPEN_NET), nullptr);
    EXPECT_TRUE(logged("CTRL: Invalid group 'no-such-group-here'"));
    // A hundred letters, with the folder before them and the interface name after, go past the 108
    // octets Linux allows for a socket path. The interface is refused and the path is not cut.
    EXPECT_EQ(add("ctrl_interface=" + dir_ + "/" + std::string(100, 'd') + "\n" + OPEN_NET), nullptr);
    EXPECT_TRUE(logged("ctrl_iface path limit exceeded"));
}

// Replaces the global state of the base fixture with one that has a global control socket, and
// leaves the rest of the fixture as it is.
class station_global_ctrl : public station_ctrl {
protected:
    void SetUp() override {
        // Has to run first: the folder, the driver operations and the global state used below come
        // from it.
        station_ctrl::SetUp();
        // A process started with -g: the global socket, and interfaces
        // added through it on the fake driver.
        station_global_deinit(global_);
        tessaly_params p{};
        p.debug_level = MSG_EXCESSIVE;
        global_path_ = dir_ + "/global";
        p.ctrl_interface = global_path_.c_str();
        global_ = station_global_init(&p);
        ASSERT_NE(global_, nullptr);
        // INTERFACE_ADD cannot carry a table of driver operations, so the fake one is set here,
        // before a test sends its first command.
        global_->driver_override = &ops_;
    }
    std::string global_path_;
};

TEST_F(station_global_ctrl, adds_lists_and_removes_interfaces) {
    EXPECT_TRUE(logged("Global control interface '" + global_path_ + "'"));
    const std::string conf = dir_ + "/a.conf";
    FILE *f = fopen(conf.c_str(), "w");
    fprintf(f, "%s", OPEN_NET);
    fclose(f);
    // The fields are separated by tabs, and an empty one counts as not given. The first command
    // names a configuration file and a control folder; the second leaves the file out but adds a
    // driver parameter as fifth field.
    const std::string add_a = "INTERFACE_ADD wlan3\t" + conf + "\t\t" + run_dir();
    const std::string add_b = "INTERFACE_ADD wlan4\t\t\t" + run_dir() + "\tparam=1";
    // The first INTERFACE_ADD is repeated to show that a name can be used once. INTERFACES lists
    // the newest first, so wlan4 comes before wlan3. ATTACH and STATUS belong to an interface's
    // own socket and are unknown here.
    const exchange rows[] = {
        {"PING", "PONG\n"},
        {"INTERFACES", ""},
        {add_a.c_str(), "OK\n"},
        {add_a.c_str(), "FAIL\n"}, // it exists
        {"INTERFACE_ADD \tx.conf", "FAIL\n"},
        {add_b.c_str(), "OK\n"},
        {"INTERFACES", "wlan4\nwlan3\n"},
        {"INTERFACE_LIST", ""},
        {"ATTACH", "UNKNOWN COMMAND\n"},
        {"STATUS", "UNKNOWN COMMAND\n"},
        {"INTERFACE_REMOVE wlan9", "FAIL\n"},
        {"INTERFACE_REMOVE wlan3", "OK\n"},
        {"INTERFACES", "wlan4\n"},
        {"SUSPEND", "OK\n"},
        {"RESUME", "OK\n"},
    };
    for (const exchange &e : rows) {
        SCOPED_TRACE(e.cmd);
        EXPECT_EQ(ask_global(e.cmd), e.reply);
    }
    EXPECT_TRUE(logged("CTRL_IFACE GLOBAL INTERFACE_ADD 'wlan3\t" + conf));
    EXPECT_TRUE(logged("CTRL_IFACE GLOBAL INTERFACE_REMOVE 'wlan3'"));
    sta_iface *b = get_iface(global_, "wlan4");
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b->conf->driver_param), "param=1");
    EXPECT_EQ(fake_driver_state().last("set_param")->text, "param=1");
    // The empty field became a null file name and not an empty string, which would be taken for a
    // path.
    EXPECT_EQ(b->confname, nullptr);
    EXPECT_EQ(ask(b, "PING"), "PONG\n") << "its own socket was made";
    struct stat st{};
    EXPECT_NE(stat((run_dir() + "/wlan3").c_str(), &st), 0) << "the removed one's socket is gone";
    EXPECT_TRUE(logged("System resume notification (slept 0 seconds)"));

    // Through the event loop: TERMINATE ends it.
    ASSERT_TRUE(client().send_to(global_path_, "TERMINATE"));
    // Here the loop itself finds the datagram on the global socket and handles it, which shows
    // that the socket is registered there.
    run_ms(10);
    EXPECT_EQ(client().next(), "OK\n");
    EXPECT_TRUE(eloop_terminated());
}

} // namespace
