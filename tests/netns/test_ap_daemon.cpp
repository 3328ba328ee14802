// The access-point daemon as a process: wired back-end on a veth pair,
// daemonizing, the PID file, reload on SIGHUP and exit statuses.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "netns_fixture.h"
#include "support/ctrl_client.h"

namespace {

// A file that is missing or can't be opened reads as an empty string, so the polling callers may
// ask for a log or PID file before the daemon has created it.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is flushed and closed on return, so a daemon started
// or signalled next reads the whole text.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
}

// Checks cond about every 20 ms, so the default of 5000 ms gives 250 rounds and one last check
// after the final sleep. Time spent inside cond is not counted, which makes ms a lower bound on
// the wait.
bool wait_for(const std::function<bool()> &cond, int ms = 5000) {
    for (int i = 0; i < ms / 20; i++) {
        if (cond())
            return true;
        usleep(20000);
    }
    return cond();
}

// Each test gets a fresh object and with it its own namespace and directory. dir stays empty until
// SetUp has created the directory, and TearDown takes that as the sign that there is nothing to
// clean up.
struct ap_daemon : ::testing::Test {
    std::unique_ptr<netns> ns;
    std::string dir;
    const char *bin = getenv("CV_BINARY");

    void SetUp() override {
        if (!netns::unavailable().empty())
            GTEST_SKIP() << netns::unavailable();
        ASSERT_NE(nullptr, bin);
        ns = std::make_unique<netns>();
        ASSERT_TRUE(ns->ok());
        ASSERT_EQ(0, ns->ip("link add cvap0 type veth peer name cvpeer0"));
        ASSERT_EQ(0, ns->ip("link set cvap0 up"));
        ASSERT_EQ(0, ns->ip("link set cvpeer0 up"));
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array, and dir copies it only after the call succeeded.
        char tmpl[] = "/tmp/cv-apd-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    // Runs after a skipped or failed SetUp too. Only names ending in .log are searched, so a test
    // has to give its daemon's output such a name for leaks to be noticed.
    void TearDown() override {
        if (dir.empty())
            return;
        // Every daemon of the test ran with leak detection; its report lands
        // in the log the test redirected its output to.
        std::string leaks = sh_out("grep -l 'LeakSanitizer' " + dir + "/*.log 2>/dev/null");
        // grep -l prints one file name per line; the cut at the first newline picks the first of
        // them to show its content.
        EXPECT_TRUE(leaks.empty()) << "leaks reported in " << leaks << read_file(leaks.substr(0, leaks.find('\n')));
        sh("rm -rf " + dir);
    }
    // Rewrites the same ap.conf on each call. Lines passed in extra go after the three fixed ones
    // and need their own newlines.
    std::string conf(const std::string &extra = "") {
        std::string path = dir + "/ap.conf";
        write_file(path, "interface=cvap0\ndriver=wired\nssid=wired-test\n" + extra);
        return path;
    }
    // Runs the daemon inside the namespace; returns the shell's exit status.
    int start(const std::string &args, const std::string &log) {
        // The assignment stands before ip and reaches the daemon through the inherited
        // environment. The call blocks until the process it started exits, so without -B it suits
        // only runs that are expected to fail.
        return sh("(ASAN_OPTIONS=detect_leaks=1 ip netns exec " + ns->name() + " " + bin + " " + args + " >" + log +
                  " 2>&1)");
    }
};

TEST_F(ap_daemon, daemonizes_once_set_up_writes_and_removes_its_pid_file) {
    std::string pid_path = dir + "/corvane.pid";
    // Called for the file it writes: the command below names it as ap.conf, relative to dir.
    std::string cfg = conf();
    // Relative paths must survive the change to "/" when daemonizing.
    ASSERT_EQ(0, sh("(cd " + dir + " && ASAN_OPTIONS=detect_leaks=1 ip netns exec " + ns->name() + " " + bin +
                    " -B -P corvane.pid ap.conf >" + dir + "/fg.log 2>&1)"));
    // Waits for content, not for mere existence, because a file caught between creation and
    // writing would make atoi return 0.
    ASSERT_TRUE(wait_for([&] { return !read_file(pid_path).empty(); })) << read_file(dir + "/fg.log");
    int pid = atoi(read_file(pid_path).c_str());
    // Guards the kill calls below: atoi gives 0 for text without a number, and kill with 0 would
    // signal the test's own process group.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(0, kill(pid, 0)) << "daemon not running";
    // A reload reads the configuration again through its absolute path.
    ASSERT_EQ(0, kill(pid, SIGHUP));
    // No log line is awaited here, so a fixed pause gives the reload time to finish or to bring
    // the daemon down before the next check.
    usleep(200000);
    EXPECT_EQ(0, kill(pid, 0)) << "daemon died on reload";
    ASSERT_EQ(0, kill(pid, SIGTERM));
    // Signal 0 only asks whether the process exists. The daemon is not a direct child of the test,
    // so it is polled this way instead of with waitpid.
    EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; })) << "daemon did not stop";
    struct stat st;
    EXPECT_NE(0, stat(pid_path.c_str(), &st)) << "PID file left behind";
    (void)cfg;
}

TEST_F(ap_daemon, foreground_reload_with_broken_file_keeps_running) {
    std::string cfg = conf();
    std::string log = dir + "/run.log";
    // The shell prints the number of its background job. That process turns into ip and then, by
    // exec, into the daemon, so the signals below reach the daemon itself. With both output
    // streams sent to the log, the number is all that sh_out gets to read.
    std::string cmd = "ASAN_OPTIONS=detect_leaks=1 ip netns exec " + ns->name() + " " + bin + " -d " + cfg +
                      " >" + log + " 2>&1 & echo $!";
    int pid = atoi(sh_out(cmd).c_str());
    ASSERT_GT(pid, 1);
    // The file may be broken only after setup is done; earlier, the daemon could read the broken
    // text at its start and exit.
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("Setup of interface done") != std::string::npos; }))
        << read_file(log);
    write_file(cfg, "interface=cvap0\ndriver=wired\nno_such_key=1\n");
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(wait_for([&] {
        return read_file(log).find("Failed to read new configuration file - continuing with old.") != std::string::npos;
    })) << read_file(log);
    EXPECT_EQ(0, kill(pid, 0));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    // The shell started the daemon in the background; wait for it to end.
    EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }));
    (void)status;
    // Read after the process has gone, so the log is complete. 15 is the number of SIGTERM.
    EXPECT_NE(std::string::npos, read_file(log).find("Signal 15 received - terminating"));
}

TEST_F(ap_daemon, setup_failure_stays_in_foreground_and_exits_one) {
    std::string pid_path = dir + "/never.pid";
    // An interface that does not exist fails the driver start before setup completes.
    std::string cfg = dir + "/bad.conf";
    write_file(cfg, "interface=cvnone0\ndriver=wired\n");
    // Despite -B the status 1 reaches the shell, which shows that the process failed before it
    // went to the background.
    EXPECT_EQ(1, start("-B -P " + pid_path + " " + cfg, dir + "/bad.log")) << read_file(dir + "/bad.log");
    struct stat st;
    EXPECT_NE(0, stat(pid_path.c_str(), &st));
}

TEST_F(ap_daemon, second_configuration_failing_tears_down_the_first) {
    std::string good = conf();
    std::string bad = dir + "/bad.conf";
    // Neither value can be parsed: channel wants a number and q is no hardware mode.
    write_file(bad, "interface=cvap0\nchannel=abc\nhw_mode=q\n");
    std::string log = dir + "/two.log";
    EXPECT_EQ(1, start(good + " " + bad, log));
    std::string out = read_file(log);
    // Both paths in the output show that the first file was taken up before the second one failed.
    // TearDown then searches two.log, so memory the first interface left behind would fail the
    // test.
    EXPECT_NE(std::string::npos, out.find("Configuration file: " + good)) << out;
    EXPECT_NE(std::string::npos, out.find("Configuration file: " + bad)) << out;
}

// A control-socket client bound to a path of its own.
TEST_F(ap_daemon, control_socket_end_to_end) {
    std::string ctrl = dir + "/ctrl";
    std::string cfg = conf("ctrl_interface=" + ctrl + "\n");
    std::string log = dir + "/ctrl.log";
    std::string cmd = "ASAN_OPTIONS=detect_leaks=1 ip netns exec " + ns->name() + " " + bin + " -d " + cfg + " >" +
                      log + " 2>&1 & echo $!";
    int pid = atoi(sh_out(cmd).c_str());
    ASSERT_GT(pid, 1);
    std::string sock = ctrl + "/cvap0";
    struct stat st;
    // The successful stat also fills st, from which the next line takes the mode.
    ASSERT_TRUE(wait_for([&] { return stat(sock.c_str(), &st) == 0; })) << read_file(log);
    EXPECT_EQ(0770u, st.st_mode & 0777);

    ctrl_client c(dir + "/client", sock);
    EXPECT_EQ("PONG\n", c.request("PING"));
    EXPECT_EQ("UNKNOWN COMMAND\n", c.request("PING "));
    std::string cfgtext = c.request("GET_CONFIG");
    // Position 0 means that the reply begins with this text. The newlines around the ssid below
    // make it match a whole line.
    EXPECT_EQ(0u, cfgtext.find("bssid=")) << cfgtext;
    EXPECT_NE(std::string::npos, cfgtext.find("\nssid=wired-test\n")) << cfgtext;
    EXPECT_EQ("2.0-devel", c.request("GET version"));
    EXPECT_EQ("FAIL\n", c.request("LEVEL 2")); // not attached yet
    EXPECT_EQ("OK\n", c.request("ATTACH"));
    EXPECT_EQ("OK\n", c.request("NEW_STA 02:00:00:00:00:77"));
    // The log is needed to tell the two NEW_STA calls apart, since a known station is answered
    // with OK as well.
    EXPECT_TRUE(wait_for([&] {
        return read_file(log).find("Add new STA 02:00:00:00:00:77 based on ctrl_iface notification") !=
               std::string::npos;
    })) << read_file(log);
    EXPECT_EQ("OK\n", c.request("NEW_STA 02:00:00:00:00:77")); // known station: still OK
    EXPECT_EQ("FAIL\n", c.request("NEW_STA 02:00:00:00:00"));
    // The same command failed before ATTACH. The attachment also explains the pair below: the
    // first DETACH ends it, the second finds none.
    EXPECT_EQ("OK\n", c.request("LEVEL 4"));
    EXPECT_EQ("OK\n", c.request("DETACH"));
    EXPECT_EQ("FAIL\n", c.request("DETACH"));

    // A second daemon on the same socket finds it in use and fails its setup.
    std::string log2 = dir + "/second.log";
    // Uses the same configuration and so the same socket path. start returns only because this
    // setup fails.
    EXPECT_EQ(1, start(cfg, log2));
    EXPECT_NE(std::string::npos, read_file(log2).find("ctrl_iface exists and seems to be in use - cannot override it"))
        << read_file(log2);
    // The failing daemon's cleanup must leave the first one's socket alone; the PING after it
    // shows that the path still leads to a live daemon.
    EXPECT_EQ(0, stat(sock.c_str(), &st)) << "the running daemon's socket was removed";
    EXPECT_EQ("PONG\n", c.request("PING"));

    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }));
    EXPECT_NE(0, stat(sock.c_str(), &st)) << "socket left behind after SIGTERM";
}

TEST_F(ap_daemon, leftover_control_socket_is_replaced) {
    std::string ctrl = dir + "/ctrl";
    // bind creates the socket file but not the directory above it.
    ASSERT_EQ(0, mkdir(ctrl.c_str(), 0770));
    std::string sock = ctrl + "/cvap0";
    {
        // A socket file nobody listens on, as an unclean stop leaves it.
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path has 29 characters (18 for dir, 5 for /ctrl, 6 for /cvap0), well within
        // sun_path, which holds 108 bytes on Linux.
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock.c_str());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        // Closing a bound Unix socket leaves its file in place, and that is the leftover the
        // daemon has to deal with.
        close(fd);
    }
    std::string cfg = conf("ctrl_interface=" + ctrl + "\n");
    std::string log = dir + "/left.log";
    int pid = atoi(sh_out("ASAN_OPTIONS=detect_leaks=1 ip netns exec " + ns->name() + " " + bin + " -d " + cfg +
                          " >" + log + " 2>&1 & echo $!")
                       .c_str());
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(wait_for([&] {
        return read_file(log).find("Successfully replaced leftover ctrl_iface socket") != std::string::npos;
    })) << read_file(log);
    ctrl_client c(dir + "/client2", sock);
    EXPECT_EQ("PONG\n", c.request("PING"));
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }));
}

// SIGUSR1 writes the state dump; stations added and sent away through the
// control socket show in the next one.
TEST_F(ap_daemon, sigusr1_dumps_the_station_table) {
    std::string ctrl = dir + "/ctrl";
    std::string dump = dir + "/state";
    std::string cfg = conf("ctrl_interface=" + ctrl + "\ndump_file=" + dump + "\n");
    std::string log = dir + "/dump.log";
    int pid = atoi(sh_out("ASAN_OPTIONS=detect_leaks=1 ip netns exec " + ns->name() + " " + bin + " -d " + cfg +
                          " >" + log + " 2>&1 & echo $!")
                       .c_str());
    ASSERT_GT(pid, 1);
    std::string sock = ctrl + "/cvap0";
    struct stat st;
    ASSERT_TRUE(wait_for([&] { return stat(sock.c_str(), &st) == 0; })) << read_file(log);
    ctrl_client c(dir + "/client3", sock);
    // The file is replaced whole, so it appears only once complete.
    auto dump_now = [&] {
        // With the old dump gone, the stat below can only succeed on one written after this
        // signal. On the first call there is nothing to remove and the result is ignored.
        unlink(dump.c_str());
        EXPECT_EQ(0, kill(pid, SIGUSR1));
        // st is captured by reference, so the mode check after the first dump looks at the file
        // found here.
        EXPECT_TRUE(wait_for([&] { return stat(dump.c_str(), &st) == 0; })) << read_file(log);
        return read_file(dump);
    };

    std::string d = dump_now();
    EXPECT_EQ(0u, d.find("corvane state dump - ")) << d;
    EXPECT_NE(std::string::npos, d.find("\nnum_sta=0 num_sta_non_erp=0 num_sta_no_short_slot_time=0\n"
                                        "num_sta_no_short_preamble=0\n"))
        << d;
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(std::string::npos, read_file(log).find("Dumping corvane state to '" + dump + "'"));

    EXPECT_EQ("OK\n", c.request("NEW_STA 02:00:00:00:00:01"));
    d = dump_now();
    // The blank after the 1 keeps a count such as 10 from matching.
    EXPECT_NE(std::string::npos, d.find("\nnum_sta=1 ")) << d;
    EXPECT_NE(std::string::npos, d.find("\nSTA=02:00:00:00:00:01\n  AID=0 flags=0x")) << d;
    EXPECT_NE(std::string::npos, d.find("\n  timeout_next=NULLFUNC POLL\n")) << d;

    EXPECT_EQ("OK\n", c.request("DEAUTHENTICATE ff:ff:ff:ff:ff:ff"));
    d = dump_now();
    EXPECT_NE(std::string::npos, d.find("\nnum_sta=0 ")) << d;
    // The search is case-sensitive, so num_sta= does not count as a match.
    EXPECT_EQ(std::string::npos, d.find("STA=")) << d;

    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }));
}

} // namespace
