// Both command lines, run through the real multi-call binary.
#include <gtest/gtest.h>

#include "support/ctrl_client.h"
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the one binary under different program names and arguments and compares what a caller sees:
// exit status, standard output and standard error. Most tests go through run_binary, which hands
// back all three after the process ends, while the global control test forks by itself so that it
// can talk to the process while it runs. The expected texts are kept here in full, so a change to
// a help text or version has to be made in these constants too. Tests that need files create them
// under a fresh name in /tmp and remove them afterwards. Two environment variables, CV_BINARY and
// CV_SELECT_FAILS, have to be set for the tests that read them.
const std::string banner = "corvane v2.0-devel\n"
                           "User space daemon for IEEE 802.11 AP management,\n"
                           "IEEE 802.1X/WPA/WPA2/EAP/RADIUS Authenticator\n";
// Begins with the banner, so the -v rows can expect the banner alone and the help rows the same
// text with the options behind it.
const std::string ap_usage = banner + "\n"
                                      "usage: corvane [-hdBKtv] [-P <PID file>] [-e <entropy file>] "
                                      "<configuration file(s)>\n"
                                      "\n"
                                      "options:\n"
                                      "   -h   show this usage\n"
                                      "   -d   show more debug messages (-dd for even more)\n"
                                      "   -B   run daemon in the background\n"
                                      "   -e   entropy file\n"
                                      "   -P   PID file\n"
                                      "   -K   include key data in debug messages\n"
                                      "   -t   include timestamps in some debug messages\n"
                                      "   -v   show corvane version\n";

// The station has no banner of its own; its first line is what -v prints by itself. Trailing
// blanks and the doubled backslashes count, as the text is compared whole.
const std::string station_usage =
    "tessaly v2.0-devel\n"
    "\n"
    "usage:\n"
    "  tessaly [-BddhKLqqstuvW] [-P<pid file>] [-g<global ctrl>] \\\n"
    "        -i<ifname> -c<config file> [-C<ctrl>] [-D<driver>] [-H<corvane path>][-p<driver_param>] \\\n"
    "        [-b<br_ifname>] [-f<debug file>] [-e<entropy file>] \\\n"
    "        [-o<override driver>] [-O<override ctrl>] \\\n"
    "        [-N -i<ifname> -c<conf> [-C<ctrl>] [-D<driver>] \\\n"
    "        [-p<driver_param>] [-b<br_ifname>] ...]\n"
    "\n"
    "drivers:\n"
    "  wext = Linux wireless extensions (generic)\n"
    "  nl80211 = Linux nl80211/cfg80211\n"
    "  quellan = Quellan driver (Intersil Prism2/2.5/3)\n"
    "  madwifi = MADWIFI 802.11 support (Atheros, etc.)\n"
    "  wired = Wired Ethernet driver\n"
    "options:\n"
    "  -b = optional bridge interface name\n"
    "  -B = run daemon in the background\n"
    "  -c = Configuration file\n"
    "  -C = ctrl_interface parameter (only used if -c is not)\n"
    "  -i = interface name\n"
    "  -d = increase debugging verbosity (-dd even more)\n"
    "  -D = driver name (can be multiple drivers: nl80211,wext)\n"
    "  -e = entropy file\n"
    "  -g = global ctrl_interface\n"
    "  -K = include keys (passwords, etc.) in debug output\n"
    "  -t = include timestamp in debug messages\n"
    "  -h = show this help text\n"
    "  -H = connect to a corvane instance to manage state changes\n"
    "  \n"
    "  -o = override driver parameter for new interfaces\n"
    "  -O = override ctrl_interface parameter for new interfaces\n"
    "  -p = driver parameters\n"
    "  -P = PID file\n"
    "  -q = decrease debugging verbosity (-qq even less)\n"
    "  -v = show version\n"
    "  -W = wait for a control interface monitor before starting\n"
    "  -N = start describing new interface\n"
    "example:\n"
    "  tessaly -Dwext -iwlan0 -c/etc/tessaly.conf\n";

// One run and its complete expected result. The label goes into each failure message, since the
// rows share the same three checks.
struct cli_case {
    const char *what;
    std::vector<std::string> argv;
    int status;
    std::string out, err;
};

// The two personalities report differently. The access point writes its help to standard error and
// ends with 1 even for -h, while the station writes to standard output and ends with 0 for help
// and 255 when its arguments do not suffice. The program name is looked at without its directory,
// the first argument counts when the name decides nothing, and a name holding both words runs the
// access point.
TEST(command_line, usage_texts_banners_and_exit_statuses) {
    const cli_case cases[] = {
        {"ap without files", {"corvane"}, 1, "", ap_usage},
        {"ap -h by full path", {"/usr/sbin/corvane", "-h"}, 1, "", ap_usage},
        {"ap -v shows only the banner", {"corvane", "-v"}, 1, "", banner},
        {"ap -v with argument", {"corvane", "-vx"}, 1, "", ""},
        {"personality as first argument", {"multi", "corvane", "-h"}, 1, "", ap_usage},
        {"name holding both words", {"tessaly-corvane", "-v"}, 1, "", banner},
        {"unknown personality", {"multi", "other"}, 255, "",
         "Invalid command.\nUsage: multi tessaly|corvane [<arguments>]\n"},
        {"no argument at all", {"multi"}, 255, "", "Invalid command.\nUsage: multi tessaly|corvane [<arguments>]\n"},
        {"station -v", {"tessaly", "-v"}, 0, "tessaly v2.0-devel\n", ""},
        {"station -v with argument", {"tessaly", "-vfoo"}, 1, "", ""},
        {"station -h", {"tessaly", "-h"}, 0, station_usage, ""},
        {"station -s", {"tessaly", "-s"}, 0, station_usage, ""},
        {"station by first argument, no interface", {"other", "tessaly"}, 255, station_usage, ""},
        {"station ifname without config", {"tessaly", "-i", "wlan0"}, 255, station_usage, ""},
    };
    for (const auto &c : cases) {
        run_result r = run_binary(c.argv);
        EXPECT_EQ(c.status, r.status) << c.what;
        EXPECT_EQ(c.out, r.out) << c.what;
        EXPECT_EQ(c.err, r.err) << c.what;
    }
}

// Searches for the usage text instead of comparing all of standard error, which leaves room for
// another line, such as getopt's own complaint about the option.
TEST(command_line, unknown_ap_option_prints_usage) {
    run_result r = run_binary({"corvane", "-x"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(ap_usage));
}

TEST(command_line, missing_program_name_is_an_empty_name) {
    // argc 0: nothing names a personality.
    run_result r = run_binary({});
    EXPECT_EQ(255, r.status);
    // Two blanks follow "Usage:" because the empty program name is printed between them; with the
    // name "multi" the same format gives "Usage: multi tessaly".
    EXPECT_EQ("Invalid command.\nUsage:  tessaly|corvane [<arguments>]\n", r.err);
}

// Without an interface the station serves its global socket until told to
// stop through it.
TEST(command_line, station_with_global_control_and_no_interface_runs_until_terminated) {
    // Read and checked before the fork, so a missing setting fails here and not as an exec error
    // in the child.
    const char *bin = getenv("CV_BINARY");
    ASSERT_NE(nullptr, bin);
    char tmpl[] = "/tmp/cv_cli_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl, global = dir + "/global";
    pid_t pid = fork();
    if (pid == 0) {
        // The child's output goes to /dev/null so that it does not mix with the test's own.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        // This list replaces the child's whole environment. In a sanitizer build a leak found at
        // exit makes the status non-zero, which the check for 0 below then catches.
        char *envp[] = {const_cast<char *>("ASAN_OPTIONS=detect_leaks=1"), nullptr};
        execle(bin, "tessaly", "-g", global.c_str(), static_cast<char *>(nullptr), envp);
        // Reached only if exec failed. _exit leaves without running the exit handlers or flushing
        // the buffers copied from the parent.
        _exit(127);
    }
    struct stat st{};
    // The socket appears some time after exec, so its path is polled for up to 500 times 10 ms,
    // about 5 seconds, before the client connects.
    for (int t = 0; t < 500 && stat(global.c_str(), &st) != 0; t++)
        usleep(10000);
    {
        // The block ends the client's life before its directory is removed.
        ctrl_client c(dir + "/client", global);
        EXPECT_EQ("PONG\n", c.request("PING", 5000));
        EXPECT_EQ("OK\n", c.request("TERMINATE", 5000));
    }
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid answers 0 while the process is still running, so the loop ends on an
    // exit, on an error, or after about 5 seconds.
    for (int t = 0; t < 500 && (done = waitpid(pid, &status, WNOHANG)) == 0; t++)
        usleep(10000);
    if (done != pid) {
        // A process that ignored the request is killed and then reaped, so neither it nor a zombie
        // outlives the test.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "tessaly did not stop";
    } else {
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    EXPECT_NE(0, stat(global.c_str(), &st)) << "the socket file is removed at exit";
    // rmdir takes only an empty directory, so this comes after the sockets should be gone.
    rmdir(tmpl);
}

// A station on the wired back-end over the loopback interface; every
// select() of the process fails.
TEST(command_line, station_exits_one_when_its_event_loop_fails) {
    // Names a library that is loaded into the station ahead of the others, where it can stand in
    // front of the C library's select().
    const char *shim = getenv("CV_SELECT_FAILS");
    ASSERT_NE(nullptr, shim) << "CV_SELECT_FAILS not set";
    char dir[] = "/tmp/cv-cli-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string conf = std::string(dir) + "/sta.conf";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f, "ctrl_interface=%s/ctrl\n", dir);
    fclose(f);
    // The loopback interface exists on ordinary hosts, and the wired driver needs no radio, so
    // start-up can get as far as the event loop.
    const std::vector<std::string> args = {"tessaly", "-i", "lo", "-D", "wired", "-c", conf};
    // The preloaded library comes before the sanitizer's runtime.
    run_result r = run_binary(args, {std::string("LD_PRELOAD=") + shim, "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"});
    // A broken loop has to show in the exit status, not look like a normal stop. Both streams are
    // attached to the failure, as either may hold the reason.
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, (r.out + r.err).find("select: Bad file descriptor")) << r.out << r.err;
    // The order matters: the file and the ctrl directory go first, because rmdir refuses a
    // directory that still has entries.
    unlink(conf.c_str());
    rmdir((std::string(dir) + "/ctrl").c_str());
    rmdir(dir);
}

// The configuration name is printed on standard output before reading fails, so finding it there
// shows that the argument got as far as the loader.
TEST(command_line, ap_with_unreadable_configuration_exits_one) {
    run_result r = run_binary({"corvane", "/nonexistent/corvane.conf"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Configuration file: /nonexistent/corvane.conf")) << r.out;
}

TEST(command_line, ap_configuration_without_ap_driver_fails) {
    // mkstemp replaces the X characters in this array, which is why it is not a const literal and
    // why path can be passed on as the real name.
    char path[] = "/tmp/cv-cli-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char conf[] = "interface=wlan0\nssid=test\n"; // no driver line: wext, which has no ap_init
    // The terminating zero is left out of the file, hence sizeof minus one on both sides.
    ASSERT_EQ(ssize_t(sizeof(conf) - 1), write(fd, conf, sizeof(conf) - 1));
    close(fd);
    run_result r = run_binary({"corvane", path});
    // The process has ended by now, so the file can go before the checks.
    unlink(path);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("No corvane driver wrapper available")) << r.out;
}

} // namespace
