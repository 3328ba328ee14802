// corvane given a broken configuration file: it prints the messages and
// exits 1 without creating anything.
#include "test_config_util.h"

#include <sys/stat.h>

#include "support/run_binary.h"

namespace {

// Runs the real program, so it also covers the exit status and the text a user would see.
TEST_F(config_test, broken_file_on_the_command_line_exits_1) {
    const char *bin = getenv("CV_BINARY");
    if (!bin)
        GTEST_SKIP() << "CV_BINARY not set";
    // Only the path is built here. The directory must not exist before the run, or the last check
    // would fail.
    std::string ctrl = dir_ + "/ctrl";
    std::string conf = write_file("broken.conf", "interface=wlan-none0\ndriver=nl80211\nssid=x\n"
                                                 "ctrl_interface=" + ctrl + "\n"
                                                 "bogus_key=1\nbeacon_int=1\n");
    run_result r = run_binary({"corvane", conf});
    EXPECT_EQ(r.status, 1);
    // Joined so that the checks hold whichever stream carries the messages.
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("Line 5: unknown configuration item 'bogus_key'"), std::string::npos) << text;
    EXPECT_NE(text.find("Line 6: invalid beacon_int 1 (expected 15..65535)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("2 errors found in configuration file '" + conf + "'"), std::string::npos)
        << text;
    struct stat st;
    EXPECT_NE(stat(ctrl.c_str(), &st), 0) << "control directory was created";
}

} // namespace
