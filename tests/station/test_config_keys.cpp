// The key tables as the control interface uses them (SET_NETWORK,
// GET_NETWORK, SET, ADD_NETWORK, REMOVE_NETWORK), values refused because
// the file could not carry them, and the passphrase-to-PSK derivation.
#include "config_fixture.h"

#include "support/hex.h"
#include "support/oracle.h"

#include "common/common.h"

namespace {

// 64 hex digits, the unquoted form of a 32-byte PSK; with quotes around it the psk field would
// take the text as a passphrase.
const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Gives each test an empty configuration with one network block in it. That block takes id 0 and
// holds the default lists, and several expected values below depend on both.
class config_keys : public sta_config_test {
protected:
    void SetUp() override {
        // The base fixture is set up first, before the configuration functions run.
        sta_config_test::SetUp();
        conf.reset(config_alloc_empty(nullptr, nullptr));
        ASSERT_TRUE(conf);
        block = network_add(conf.get());
        ASSERT_TRUE(block);
        // Defaults are a step of their own after network_add(); the proto, key_mgmt and cipher
        // values expected below come from here.
        network_set_defaults(block);
    }
    config_ptr conf;
    // Points into the list held by conf, so it is not deleted here and must not be used once
    // network 0 has been removed.
    network_block *block = nullptr;
};

TEST_F(config_keys, key_fields_read_back_as_a_star) {
    EXPECT_EQ("<none>", take_text(network_get_no_key(block, "psk")));
    ASSERT_EQ(0, network_set(block, "psk", "\"passphrase1\"", 0));
    EXPECT_EQ("*", take_text(network_get_no_key(block, "psk")));
    EXPECT_EQ("\"passphrase1\"", take_text(network_get(block, "psk")));
    // Quoted text is a passphrase and 64 bare hex digits are the key itself. The no_key getter
    // hides both forms, while network_get() returns either one as it would be written in the file.
    ASSERT_EQ(0, network_set(block, "psk", hex64.c_str(), 0));
    EXPECT_EQ("*", take_text(network_get_no_key(block, "psk")));
    EXPECT_EQ(hex64, take_text(network_get(block, "psk")));
    EXPECT_EQ("<none>", take_text(network_get_no_key(block, "wep_key3")));
    ASSERT_EQ(0, network_set(block, "wep_key3", "\"abcde\"", 0));
    EXPECT_EQ("*", take_text(network_get_no_key(block, "wep_key3")));
    // Fields that are not secrets read back as the file writes them.
    ASSERT_EQ(0, network_set(block, "ssid", "\"home\"", 0));
    EXPECT_EQ("\"home\"", take_text(network_get_no_key(block, "ssid")));
    // The bytes c3 a9 are not printable ASCII, so the SSID comes back as bare hex and not between
    // quotes.
    ASSERT_EQ(0, network_set(block, "ssid", "c3a9", 0));
    EXPECT_EQ("c3a9", take_text(network_get_no_key(block, "ssid")));
    EXPECT_EQ("WPA RSN", take_text(network_get_no_key(block, "proto")));
    EXPECT_EQ("WPA-PSK WPA-EAP", take_text(network_get_no_key(block, "key_mgmt")));
    EXPECT_EQ("CCMP TKIP WEP104 WEP40", take_text(network_get_no_key(block, "group")));
    EXPECT_EQ("0", take_text(network_get_no_key(block, "priority")));
    EXPECT_EQ("<none>", take_text(network_get_no_key(block, "auth_alg")));
    EXPECT_EQ("<none>", take_text(network_get_no_key(block, "bssid")));
    EXPECT_EQ("<none>", take_text(network_get_no_key(block, "no_such_key")));
    std::string log = take_log();
    // Reading back as a star is not enough: setting the passphrase must not leave it in the log
    // either.
    EXPECT_EQ(std::string::npos, log.find("passphrase1")) << log;
}

TEST_F(config_keys, passphrase_and_psk_replace_each_other) {
    // The SSID is the salt of the derivation, so it has to be set before update_psk() can give the
    // right key.
    ASSERT_EQ(0, network_set(block, "ssid", "\"IEEE\"", 0));
    ASSERT_EQ(0, network_set(block, "psk", "\"password\"", 0));
    // Setting a passphrase only stores it; psk_set stays 0 until update_psk() has derived the key.
    EXPECT_EQ(0, block->psk_set);
    update_psk(block);
    EXPECT_EQ(1, block->psk_set);
    // The same passphrase again keeps the derived key.
    ASSERT_EQ(0, network_set(block, "psk", "\"password\"", 0));
    // Nothing that goes into the key has changed, so the slow derivation need not be run again. A
    // different passphrase, as below, makes the old key invalid and clears the flag.
    EXPECT_EQ(1, block->psk_set);
    ASSERT_EQ(0, network_set(block, "psk", "\"password2\"", 0));
    EXPECT_EQ(0, block->psk_set);
    ASSERT_EQ(0, network_set(block, "psk", hex64.c_str(), 0));
    // A hex key needs no derivation, so psk_set is 1 at once, and the old passphrase goes. Here
    // the later value wins, whereas a file block that holds both forms is refused when it closes.
    EXPECT_EQ(nullptr, block->passphrase);
    EXPECT_EQ(1, block->psk_set);
}

TEST_F(config_keys, control_interface_failures_print_no_line_messages) {
    // Debug output is let through, so the messages are missing because the calls do not print them
    // and not because the level filters them.
    debug_level = MSG_DEBUG;
    EXPECT_EQ(-1, network_set(block, "no_such_key", "1", 0));
    EXPECT_EQ(-1, network_set(block, "mode", "7", 0));
    // A refused number can still change the field: 7 is above the maximum of 4, the call returns
    // -1 and mode becomes 4. A caller must not take -1 to mean that the old value is still there.
    EXPECT_EQ(4, block->mode) << "left at the violated bound";
    EXPECT_EQ(-1, process_global(conf.get(), "no_such_key=1", -1));
    std::string log = take_log();
    EXPECT_EQ(std::string::npos, log.find("unknown")) << log;
    EXPECT_EQ(std::string::npos, log.find("failed to parse mode")) << log;
}

TEST_F(config_keys, lists_keep_the_known_words) {
    EXPECT_EQ(-1, network_set(block, "key_mgmt", "WPA-PSK BOGUS", 0));
    // The default was WPA-PSK and WPA-EAP, so the field did change although the call failed: the
    // known word was stored and BOGUS skipped.
    EXPECT_EQ(AKM_PSK, block->key_mgmt);
    EXPECT_EQ(-1, network_set(block, "pairwise", "TKIP BOGUS", 0));
    // Had the known word been stored, only TKIP would be left; both bits of the default are still
    // set.
    EXPECT_EQ(CIPHER_CCMP | CIPHER_TKIP, block->pairwise_cipher) << "ciphers store nothing on error";
}

TEST_F(config_keys, global_fields_set_and_get) {
    EXPECT_EQ("1", take_text(global_get(conf.get(), "ap_scan")));
    ASSERT_EQ(0, process_global(conf.get(), "ap_scan=2", -1));
    EXPECT_EQ("2", take_text(global_get(conf.get(), "ap_scan")));
    EXPECT_EQ("200", take_text(global_get(conf.get(), "bss_max_count")));
    EXPECT_EQ("<none>", take_text(global_get(conf.get(), "ctrl_interface")));
    EXPECT_EQ("<none>", take_text(global_get(conf.get(), "country")));
    // One letter is too short for a country. The change bit is set all the same, so the bit means
    // that a change was tried, not that it worked.
    EXPECT_EQ(-1, process_global(conf.get(), "country=U", -1));
    EXPECT_EQ(CFG_CHANGED_COUNTRY, conf->changed_parameters) << "a failed country still counts";
    // Cleared by hand so that the next check shows the bit being set by the successful call and
    // not left over from the failed one.
    conf->changed_parameters = 0;
    ASSERT_EQ(0, process_global(conf.get(), "country=US", -1));
    EXPECT_EQ(CFG_CHANGED_COUNTRY, conf->changed_parameters);
    ASSERT_EQ(0, process_global(conf.get(), "ap_scan=0", -1));
    // Setting ap_scan adds no bit, so the mask is still the country bit alone.
    EXPECT_EQ(CFG_CHANGED_COUNTRY, conf->changed_parameters);
    EXPECT_EQ("US", take_text(global_get(conf.get(), "country")));
    debug_level = MSG_DEBUG;
    ASSERT_EQ(0, process_global(conf.get(), "home_password=hunter22", -1));
    // Unlike network_get(), global_get() hides the secret itself, so there is no reading of
    // home_password in clear here.
    EXPECT_EQ("*", take_text(global_get(conf.get(), "home_password")));
    std::string log = take_log();
    EXPECT_NE(std::string::npos, log.find("home_password='[KEY DATA REMOVED]'")) << log;
    EXPECT_EQ(std::string::npos, log.find("hunter22")) << log;
}

TEST_F(config_keys, network_ids_are_never_handed_out_twice) {
    network_block *b1 = network_add(conf.get());
    network_block *b2 = network_add(conf.get());
    ASSERT_TRUE(b1 && b2);
    // Id 0 belongs to the block made in SetUp(), so the next two get 1 and 2.
    EXPECT_EQ(1, b1->id);
    EXPECT_EQ(2, b2->id);
    EXPECT_EQ(0, network_remove(conf.get(), 2));
    // The first call took network 2 out of the list, so a second removal finds nothing and fails.
    EXPECT_EQ(-1, network_remove(conf.get(), 2));
    network_block *b3 = network_add(conf.get());
    ASSERT_TRUE(b3);
    // Id 2 is free again but is not reused; a client that still holds it gets no match instead of
    // reaching another network by mistake.
    EXPECT_EQ(3, b3->id);
    EXPECT_EQ(b3, b1->next) << "appended at the end";
    EXPECT_EQ(nullptr, network_find(conf.get(), 2));
    // Groups are rebuilt on add and remove, so no removed block stays in them.
    EXPECT_EQ(0, network_remove(conf.get(), 0));
    // The two blocks left share one priority and so form one group. Its head is b1, and pnext
    // links the members of a group apart from next, which links the whole list.
    ASSERT_EQ(1u, conf->num_prio);
    EXPECT_EQ(b1, conf->priority_groups[0]);
    EXPECT_EQ(b3, b1->pnext);
    EXPECT_EQ(nullptr, b3->pnext);
}

TEST_F(config_keys, ids_after_reading_follow_the_file) {
    config_ptr c(load("network={\n\tkey_mgmt=NONE\n}\nnetwork={\n\tkey_mgmt=NONE\n}\n"));
    ASSERT_TRUE(c);
    network_block *b = network_add(c.get());
    ASSERT_TRUE(b);
    // The two blocks read from the file took ids 0 and 1, so reading has to advance the same
    // counter that network_add() uses.
    EXPECT_EQ(2, b->id);
}

// Values the file could not carry back are refused when set, and values
// that are accepted come back unchanged from a saved file.
struct global_value {
    // The whole name=value text as process_global() takes it; the test splits it again at the
    // first equals sign.
    const char *line;
    // When false, the call must return -1 and the field must stay unset.
    bool accepted;
};
// A line feed would split the value over two lines, a # outside quotes would start a comment, and
// trailing blanks would be trimmed on reading. A # inside quotes, leading blanks and UTF-8 bytes
// survive, and an empty value stays distinct from an unset one.
const global_value global_values[] = {
    {"driver_param=a\nb", false},
    {"ctrl_interface=/tmp/x\x01", false},
    {"driver_param=x\x7f", false},
    {"driver_param=a#b", false},
    {"driver_param=ab ", false},
    {"driver_param=ab\t", false},
    {"country=U#", false},
    {"country=U ", false},
    {"ctrl_interface=DIR=/var/run/tessaly GROUP=wheel", true},
    {"driver_param=\"a#b\"", true},
    {"driver_param= leading", true},
    {"pkcs11_module_path=/usr/lib/caf\xc3\xa9.so", true},
    {"ctrl_interface=", true},
    {"country=U\"", true},
};

TEST_F(config_keys, global_text_survives_the_file_or_is_refused) {
    // The name and the equals sign take 13 characters, so 241 more make 254 and the line feed
    // makes 255, the longest piece that one read of the file takes.
    std::string long_value = "driver_param=" + std::string(241, 'v'); // 254 with the line feed
    std::string too_long = long_value + "v";
    std::vector<global_value> cases(std::begin(global_values), std::end(global_values));
    // The table holds bare pointers, so both strings must outlive the cases vector.
    cases.push_back({long_value.c_str(), true});
    cases.push_back({too_long.c_str(), false});
    for (const auto &gv : cases) {
        config_ptr c(config_alloc_empty(nullptr, nullptr));
        std::string line = gv.line;
        std::string name = line.substr(0, line.find('='));
        // Only the first equals sign splits: DIR=/var/run/tessaly GROUP=wheel stays whole as the
        // value of ctrl_interface.
        std::string value = line.substr(line.find('=') + 1);
        int r = process_global(c.get(), gv.line, -1);
        EXPECT_EQ(gv.accepted ? 0 : -1, r) << line;
        std::string stored = take_text(global_get(c.get(), name.c_str()));
        if (!gv.accepted) {
            EXPECT_EQ("<none>", stored) << line;
            continue;
        }
        if (name == "country")
            value = value.substr(0, 2);
        EXPECT_EQ(value, stored) << line;
        // The full round trip through save, file and reader; a value that is merely stored
        // correctly could still be lost or changed on the way.
        config_ptr back(config_read(write_file("g.conf", save(c.get())).c_str()));
        ASSERT_TRUE(back) << line << "\n" << take_log();
        EXPECT_EQ(value, take_text(global_get(back.get(), name.c_str()))) << line;
    }
}

TEST_F(config_keys, passphrases_are_printable_ascii) {
    // Each text is between 8 and 63 bytes long, for example 8 for the one with the tab, so it is
    // the characters that are refused and not the length.
    for (const char *bad : {"\"abcdefgh\x7f\"", "\"abcdefgh\x1f\"", "\"caf\xc3\xa9 latte\"", "\"tab\there\""}) {
        EXPECT_EQ(-1, network_set(block, "psk", bad, 0)) << bad;
        EXPECT_EQ(nullptr, block->passphrase);
    }
    // The text runs from the first quote to the last one, and a backslash is an ordinary
    // character. The inner quotes, the backslash and the # therefore stay as they are, both here
    // and after reading the file back.
    ASSERT_EQ(0, network_set(block, "psk", "\"~ !#\\\"x\" 0123\"", 0));
    EXPECT_STREQ("~ !#\\\"x\" 0123", block->passphrase);
    ASSERT_EQ(0, network_set(block, "ssid", "\"s\"", 0));
    config_ptr back(config_read(write_file("p.conf", save(conf.get())).c_str()));
    ASSERT_TRUE(back) << take_log();
    EXPECT_STREQ("~ !#\\\"x\" 0123", back->networks->passphrase);
}

TEST_F(config_keys, id_str_must_fit_one_line_of_the_file) {
    // "\tid_str=" + quotes + text + line feed = 255
    std::string fits = "\"" + std::string(244, 'i') + "\"";
    std::string too_long = "\"" + std::string(245, 'i') + "\"";
    // These 124 bytes would fit as quoted text, but the leading byte 01 forces hex, and 8 + 248 +
    // 1 is 257, over the 255 of one line.
    std::string hex_too_long(2 * 124, 'a'); // written as 248 hex digits
    hex_too_long[0] = '0';
    hex_too_long[1] = '1';
    EXPECT_EQ(-1, network_set(block, "id_str", too_long.c_str(), 0));
    EXPECT_EQ(-1, network_set(block, "id_str", hex_too_long.c_str(), 0));
    EXPECT_EQ(-1, network_set(block, "id_str", "41004200", 0)) << "a NUL would cut the text";
    EXPECT_EQ(nullptr, block->id_str);
    ASSERT_EQ(0, network_set(block, "id_str", fits.c_str(), 0));
    // The default key_mgmt includes WPA-PSK, and the reader would refuse a block that allows it
    // without a PSK.
    ASSERT_EQ(0, network_set(block, "key_mgmt", "NONE", 0));
    config_ptr back(config_read(write_file("i.conf", save(conf.get())).c_str()));
    ASSERT_TRUE(back) << take_log();
    EXPECT_EQ(fits, take_text(network_get(back->networks, "id_str")));
}

// IEEE 802.11 Annex J.4 passphrase-to-PSK vectors, through the loader's key
// dump; the last row is checked against OpenSSL.
struct psk_vector {
    // psk_hex is 64 lower-case digits without blanks, the form that format_hex() gives.
    std::string passphrase, ssid, psk_hex;
};

// Turns plain hex into the form of the log dump, with a blank before each byte: f42c becomes " f4
// 2c". It expects an even number of digits.
std::string spaced(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += " " + hex.substr(i, 2);
    return out;
}

// Computes the key outside the loader, so the expected value does not depend on the code under
// test.
std::string openssl_psk(const std::string &pass, const std::string &ssid) {
    return tohex(oracle::pbkdf2_psk(pass, ssid));
}

// Loads the same text twice, first with keys shown and then with keys hidden, and then compares
// the keys stored by the second load.
TEST_F(sta_config_test, passphrase_vectors_through_the_psk_dump) {
    // The longest inputs allowed: 1 + 61 + 1 makes 63 characters, and the SSID has 32. The final
    // blank also shows that blanks inside the quotes are not trimmed.
    const std::string p63 = "~" + std::string(61, 'a') + " ";
    const std::string s32(32, 'Z');
    const psk_vector vectors[] = {
        {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
        {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
        {p63, s32, openssl_psk(p63, s32)},
    };
    std::string text;
    for (const auto &v : vectors)
        text += "network={\n\tssid=\"" + v.ssid + "\"\n\tpsk=\"" + v.passphrase + "\"\n}\n";

    // Both settings are needed: the level lets the dump through, and the flag puts the bytes in
    // place of [REMOVED].
    debug_level = MSG_MSGDUMP;
    debug_show_keys = 1;
    config_ptr c(load(text));
    ASSERT_TRUE(c) << take_log();
    // Takes the first load's output out of the log; left there, it would break the checks below
    // that no key appears.
    std::string shown = take_log();
    for (const auto &v : vectors)
        EXPECT_NE(std::string::npos,
                  shown.find("PSK (from passphrase) - hexdump(len=32):" + spaced(v.psk_hex) + "\n"))
            << v.passphrase << "\n" << shown;

    debug_show_keys = 0;
    config_ptr hidden(load(text));
    ASSERT_TRUE(hidden);
    std::string log = take_log();
    EXPECT_NE(std::string::npos, log.find("PSK (from passphrase) - hexdump(len=32): [REMOVED]\n")) << log;
    for (const auto &v : vectors) {
        // Twelve characters are the first four bytes, as in " f4 2c 6f c5", so a dump that was cut
        // short would be caught too.
        EXPECT_EQ(std::string::npos, log.find(spaced(v.psk_hex).substr(0, 12))) << log;
        EXPECT_EQ(std::string::npos, log.find(v.passphrase)) << log;
    }
    // The stored keys are the vectors' too.
    const network_block *b = hidden->networks;
    // Blocks stand in the list in file order, so the list and the vectors can be walked side by
    // side; the assertion stops the walk if a block is missing.
    for (const auto &v : vectors) {
        ASSERT_TRUE(b);
        // 32 bytes give 64 digits, and one more place holds the terminating NUL.
        char hex[65];
        format_hex(hex, sizeof(hex), b->psk, 32);
        EXPECT_EQ(v.psk_hex, hex);
        b = b->next;
    }
}

} // namespace
