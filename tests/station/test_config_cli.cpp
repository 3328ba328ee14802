// The station's configuration file through the real binary: a bad file is
// refused with every message and the exit status -1, a missing one too,
// and the PSK dump appears only with -K.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_fixture.h"
#include "support/run_binary.h"

namespace {

// The station's command line, with its arguments after the name.
run_result run_station(const std::vector<std::string> &args) {
    // The program name goes in as argv[0], so the options a test passes start at argv[1].
    std::vector<std::string> argv{"tessaly"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_binary(argv);
}

using station_cli = sta_config_test;

TEST_F(station_cli, bad_file_prints_every_error_and_exits_minus_one) {
    std::string p = write_file("bad.conf", "ap_scan=1\n"
                                           "network={\n"
                                           "\tssid=\"home\"\n"
                                           "\tpsk=\"short\"\n"
                                           "}\n"
                                           "country=X\n");
    run_result r = run_station({"-c", p, "-i", "wlan0", "-D", "nl80211"});
    // An exit status keeps just its low 8 bits, so -1 arrives as 255.
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Line 4: Invalid passphrase length 5 (expected: 8..63) '[KEY DATA REMOVED]'.\n"
              "Line 4: failed to parse psk '[KEY DATA REMOVED]'.\n"
              "Line 5: WPA-PSK accepted for key management, but no PSK configured.\n"
              "Line 5: failed to parse network block.\n"
              "Line 6: failed to parse 'country=X'.\n"
              "Line 6: Invalid configuration line 'country=X'.\n"
              "Failed to read or parse configuration '" + p + "'.\n"
              "Failed to add interface wlan0\n",
              r.out);
    EXPECT_EQ("", r.err);
}

TEST_F(station_cli, missing_file_is_reported_by_path) {
    // With no file to read there is no line to blame, so the path message comes first.
    run_result r = run_station({"-c", path("none.conf"), "-i", "wlan0", "-D", "nl80211"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Failed to read or parse configuration '" + path("none.conf") + "'.\n"
              "Failed to add interface wlan0\n",
              r.out);
}

TEST_F(station_cli, psk_dump_only_with_show_keys) {
    std::string p = write_file("good.conf", "network={\n\tssid=\"IEEE\"\n\tpsk=\"password\"\n}\n");
    const std::string psk = "PSK (from passphrase) - hexdump(len=32): f4 2c 6f c5 2d f0 eb ef 9e bb 4b 90 "
                            "b3 8a 5f 90 2e 83 fe 1b 13 5a 70 e2 3a ed 76 2e 97 10 a1 2e\n";
    // The two runs differ by -K alone; both pass -dd, since the dump is debug output.
    run_result shown = run_station({"-dd", "-K", "-c", p, "-i", "wlan0", "-D", "nl80211"});
    EXPECT_NE(std::string::npos, shown.out.find(psk)) << shown.out;
    run_result hidden = run_station({"-dd", "-c", p, "-i", "wlan0", "-D", "nl80211"});
    EXPECT_NE(std::string::npos, hidden.out.find("PSK (from passphrase) - hexdump(len=32): [REMOVED]\n"))
        << hidden.out;
    // The key's first bytes and the passphrase are searched for separately, because the log could
    // give away either one.
    EXPECT_EQ(std::string::npos, hidden.out.find("f4 2c 6f")) << hidden.out;
    EXPECT_EQ(std::string::npos, hidden.out.find("password")) << hidden.out;
    // The interface itself is not built yet: a good file ends as before.
    EXPECT_EQ(255, hidden.status);
    // Good and bad files both end with 255 here, so only the text tells them apart.
    EXPECT_NE(std::string::npos, hidden.out.find("Failed to add interface wlan0\n"));
    EXPECT_EQ(std::string::npos, hidden.out.find("Failed to read or parse")) << hidden.out;
}

} // namespace
