// cvctl against the real station daemon on the wired back-end in a
// namespace: one-shot commands on an interface's socket, the global socket
// adding and removing interfaces, the interactive editor through a
// pseudo-terminal on both sockets, and the event monitor across restarts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli_harness.h"
#include "netns_fixture.h"

namespace {

// The wired back-end's fixed BSSID: the PAE group address.
const char *const wired_bssid = "01:80:c2:00:00:03";
const std::string connected_event = std::string("<3>CTRL-EVENT-CONNECTED - Connection to ") + wired_bssid + " completed";

bool exists(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

class cvctl_station : public ::testing::Test {
protected:
    void SetUp() override {
        if (!netns::unavailable().empty())
            GTEST_SKIP() << netns::unavailable();
        ASSERT_NE(bin_, nullptr);
        ASSERT_NE(cli_, nullptr);
        // The station is the multi-call binary under its other name.
        const std::string bin = bin_;
        tessaly_ = bin.substr(0, bin.rfind('/') + 1) + "tessaly";
        ns_ = std::make_unique<netns>();
        ASSERT_TRUE(ns_->ok());
        ASSERT_NO_FATAL_FAILURE(add_link(0));
        char tmpl[] = "/tmp/cv-cvctl-sta-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ctrl_ = dir_ + "/ctrl";
        global_ = dir_ + "/global";
        conf_ = write_conf("sta.conf");
    }
    void TearDown() override {
        for (pid_t p : children_) {
            kill(p, SIGTERM);
            wait_exit(p, 2000);
        }
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
        // Every daemon ran with leak detection; a clean stop reports into
        // its log.
        for (int i = 0; i < starts_; i++) {
            const std::string log = slurp(log_path(i));
            EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos) << log;
        }
        if (!dir_.empty())
            sh("rm -rf " + dir_);
    }

    // cvstaN with the address 02:00:00:00:01:0N, up, its peer too.
    void add_link(int n) {
        const std::string i = std::to_string(n);
        ASSERT_EQ(0, ns_->ip("link add cvsta" + i + " address 02:00:00:00:01:0" + i + " type veth peer name cvpeer" + i));
        ASSERT_EQ(0, ns_->ip("link set cvsta" + i + " up"));
        ASSERT_EQ(0, ns_->ip("link set cvpeer" + i + " up"));
    }
    std::string write_conf(const std::string &name) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "ctrl_interface=" << ctrl_ << "\nupdate_config=1\n"
                            << "network={\n\tssid=\"wired-test\"\n\tkey_mgmt=NONE\n}\n";
        return path;
    }
    std::string log_path(int n) const { return dir_ + "/tessaly" + std::to_string(n) + ".log"; }

    // tessaly on cvsta0 with the global socket; waits until the log shows
    // `ready`.
    void start_daemon(const std::vector<std::string> &extra = {}, const std::string &ready = "CTRL-EVENT-CONNECTED") {
        const std::string log = log_path(starts_++);
        std::vector<std::string> argv{"env",    "ASAN_OPTIONS=detect_leaks=1", "ip", "netns", "exec", ns_->name(),
                                      tessaly_, "-Dwired", "-icvsta0", "-c" + conf_, "-g" + global_, "-d"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon_ = spawn(argv, log, log);
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(eventually([&] { return slurp(log).find(ready) != std::string::npos; }, 10000)) << slurp(log);
    }
    // Stops the daemon; a clean stop ends with status 0.
    void stop_daemon(int sig) {
        ASSERT_EQ(kill(daemon_, sig), 0);
        const int st = wait_exit(daemon_, 10000);
        daemon_ = -1;
        EXPECT_EQ(st, sig == SIGKILL ? 128 + SIGKILL : 0) << slurp(log_path(starts_ - 1));
    }
    std::string daemon_log() const { return slurp(log_path(starts_ - 1)); }

    cli_result run_cli(std::vector<std::string> argv) {
        argv.insert(argv.begin(), cli_);
        const std::string out = dir_ + "/cli.out", err = dir_ + "/cli.err";
        const int st = wait_exit(spawn(argv, out, err));
        return {st, slurp(out), slurp(err)};
    }
    // cvctl on cvsta0's socket (or another with -i), and on the global one.
    cli_result cli(const std::vector<std::string> &args) {
        std::vector<std::string> argv{"-p", ctrl_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_cli(argv);
    }
    cli_result gcli(const std::vector<std::string> &args) {
        std::vector<std::string> argv{"-g", global_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_cli(argv);
    }

    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    void check_rows(const std::vector<row> &rows, bool global) {
        for (const row &r : rows) {
            const cli_result res = global ? gcli(r.args) : cli(r.args);
            EXPECT_EQ(res.status, r.status) << testing::PrintToString(r.args) << ": " << res.err;
            EXPECT_EQ(res.out, r.out) << testing::PrintToString(r.args);
        }
    }

    const char *bin_ = getenv("CV_BINARY");
    const char *cli_ = getenv("CV_CLI");
    std::string tessaly_;
    std::unique_ptr<netns> ns_;
    std::string dir_, ctrl_, global_, conf_;
    pid_t daemon_ = -1;
    int starts_ = 0;
    std::vector<pid_t> children_;
};

TEST_F(cvctl_station, one_shot_commands_on_the_interface_socket) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string status = std::string("bssid=") + wired_bssid +
                               "\nssid=wired-test\nid=0\nmode=station\npairwise_cipher=NONE\ngroup_cipher=NONE\n"
                               "key_mgmt=NONE\nwpa_state=COMPLETED\naddress=02:00:00:00:01:00\n";
    // Replies without a line end get one; names are sent in the daemon's
    // spelling; words after the name are joined by blanks, and a quoted
    // value with a blank in it stays one value.
    check_rows(
        {
            {{"PING"}, 0, "PONG\n"},
            {{"status"}, 0, status},
            {{"Status-Verbose"}, 0, status},
            {{"get", "version"}, 0, "2.0-devel\n"},
            {{"list_networks"}, 0, "network id / ssid / bssid / flags\n0\twired-test\tany\t[CURRENT]\n"},
            {{"INTERFACES"}, 0, "cvsta0\n"},
            {{"ADD_NETWORK"}, 0, "1\n"},
            {{"set_network", "1", "ssid", "\"cv second\""}, 0, "OK\n"},
            {{"SET_NETWORK", "1", "psk", "\"correct horse\""}, 0, "OK\n"},
            {{"GET_NETWORK", "1", "ssid"}, 0, "\"cv second\"\n"},
            {{"GET_NETWORK", "1", "psk"}, 0, "*\n"},
            {{"GET_NETWORK", "7", "ssid"}, 1, "FAIL\n"},
            {{"SET_NETWORK", "1", "no_such_field", "1"}, 1, "FAIL\n"},
            {{"SAVE_CONFIG"}, 0, "OK\n"},
            {{"REMOVE_NETWORK", "1"}, 0, "OK\n"},
            {{"REMOVE_NETWORK", "1"}, 1, "FAIL\n"},
            {{"BLACKLIST", "02:00:00:00:09:09"}, 0, "OK\n"},
            {{"blacklist"}, 0, "02:00:00:00:09:09\n"},
            {{"BLACKLIST", "clear"}, 0, "OK\n"},
            {{"BLACKLIST", "02:00:00:00:09"}, 1, "FAIL\n"},
            {{"LOG_LEVEL", "info", "1"}, 0, "OK\n"},
            {{"log_level"}, 0, "Current level: INFO\nTimestamp: 1\n"},
            {{"LOG_LEVEL", "loud"}, 1, "FAIL\n"},
            {{"note", "from", "cvctl"}, 0, "OK\n"},
            {{"GET_CAPABILITY", "eap"}, 0, ""}, // an empty reply is an answer
            {{"GET_CAPABILITY", "colour"}, 1, "FAIL\n"},
            {{"BSS", "FIRST"}, 0, ""}, // the wired back-end scans nothing
            {{"SCAN_RESULTS"}, 0, "bssid / frequency / signal level / flags / ssid\n"},
            {{"SIGNAL_POLL"}, 1, "FAIL\n"}, // nor polls a signal
            {{"STA_FIRST"}, 1, "UNKNOWN COMMAND\n"},
        },
        false);
    EXPECT_NE(daemon_log().find("NOTE: from cvctl"), std::string::npos);
    EXPECT_NE(slurp(conf_).find("ssid=\"cv second\""), std::string::npos) << slurp(conf_);

    // DISCONNECT stays disconnected until RECONNECT.
    EXPECT_EQ(cli({"DISCONNECT"}).status, 0);
    EXPECT_NE(cli({"STATUS"}).out.find("wpa_state=DISCONNECTED\n"), std::string::npos);
    EXPECT_EQ(cli({"RECONNECT"}).status, 0);
    EXPECT_TRUE(eventually([&] { return cli({"STATUS"}).out == status; }, 5000)) << cli({"STATUS"}).out;

    // help lists what this socket knows, and none of the access point's.
    const cli_result help = cli({"help"});
    EXPECT_EQ(help.status, 0);
    for (const char *name : {"  SCAN_RESULTS ", "  SET_NETWORK ", "  BSS_EXPIRE_COUNT ", "  help "})
        EXPECT_NE(help.out.find(name), std::string::npos) << name << " in " << help.out;
    for (const char *name : {"  STA_FIRST ", "  stations ", "  INTERFACE_ADD "})
        EXPECT_EQ(help.out.find(name), std::string::npos) << name << " in " << help.out;
}

TEST_F(cvctl_station, the_global_socket_adds_lists_and_removes_interfaces) {
    ASSERT_NO_FATAL_FAILURE(add_link(1));
    ASSERT_NO_FATAL_FAILURE(add_link(2));
    const std::string conf1 = write_conf("sta1.conf");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // INTERFACE_ADD's fields go out separated by tabs: an empty word is an
    // empty field (no configuration file, the socket's folder instead).
    check_rows(
        {
            {{"PING"}, 0, "PONG\n"},
            {{"INTERFACE_ADD", "cvsta1", conf1, "wired"}, 0, "OK\n"},
            {{"interface_add", "cvsta2", "", "wired", ctrl_}, 0, "OK\n"},
            {{"INTERFACES"}, 0, "cvsta2\ncvsta1\ncvsta0\n"},
            {{"INTERFACE_ADD", "cvsta1", "", "wired", ctrl_}, 1, "FAIL\n"},  // added already
            {{"INTERFACE_ADD", "cvnone9", "", "wired", ctrl_}, 1, "FAIL\n"}, // no such device
            {{"STATUS"}, 1, "UNKNOWN COMMAND\n"},
        },
        true);
    EXPECT_NE(daemon_log().find("CTRL_IFACE GLOBAL INTERFACE_ADD 'cvsta2\t\twired\t" + ctrl_ + "'"), std::string::npos);
    // Each added interface answers on its own socket.
    EXPECT_TRUE(eventually([&] { return cli({"-i", "cvsta1", "STATUS"}).out.find("wpa_state=COMPLETED\n") != std::string::npos; },
                           5000));
    EXPECT_EQ(cli({"-i", "cvsta2", "STATUS"}).out, "wpa_state=INACTIVE\naddress=02:00:00:00:01:02\n");

    check_rows(
        {
            {{"INTERFACE_REMOVE", "cvsta1"}, 0, "OK\n"},
            {{"INTERFACE_REMOVE", "cvsta1"}, 1, "FAIL\n"},
            {{"INTERFACES"}, 0, "cvsta2\ncvsta0\n"},
        },
        true);
    EXPECT_FALSE(exists(ctrl_ + "/cvsta1"));
    EXPECT_EQ(cli({"-i", "cvsta1", "PING"}).status, 2);

    const cli_result help = gcli({"help"});
    EXPECT_NE(help.out.find("  INTERFACE_ADD "), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("  SCAN_RESULTS "), std::string::npos) << help.out;
    // The global socket has no monitors.
    const cli_result mon = gcli({"-m"});
    EXPECT_EQ(mon.status, 3);
    EXPECT_NE(mon.err.find("the global socket sends no events"), std::string::npos) << mon.err;

    EXPECT_EQ(gcli({"TERMINATE"}).out, "OK\n");
    EXPECT_EQ(wait_exit(daemon_, 10000), 0) << daemon_log();
    daemon_ = -1;
    EXPECT_FALSE(exists(global_));
}

TEST_F(cvctl_station, interactive_mode_on_the_global_and_the_interface_sockets) {
    ASSERT_NO_FATAL_FAILURE(add_link(1));
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    // On the global socket: its own commands, and blanks typed between
    // INTERFACE_ADD's fields go out as tabs.
    terminal g;
    pid_t pid = spawn({cli_, "-g", global_}, "", "", &g.fd);
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    ASSERT_TRUE(g.expect("global> ")) << g.seen;
    g.type("interface_\t\t");
    ASSERT_TRUE(g.expect("\r\nINTERFACE_LIST  INTERFACE_ADD  INTERFACE_REMOVE\r\n")) << g.seen;
    g.type("\x15interface_add cvsta1  wired " + ctrl_ + "\r");
    ASSERT_TRUE(g.expect("OK\r\n")) << g.seen;
    g.type("INTERFACES\r");
    ASSERT_TRUE(g.expect("cvsta1\r\ncvsta0\r\n")) << g.seen;
    g.type("quit\r");
    EXPECT_EQ(wait_exit(pid, 5000), 0) << g.seen;
    children_.clear();
    close(g.fd);

    terminal t;
    pid = spawn({cli_, "-p", ctrl_, "-i", "cvsta0"}, "", "", &t.fd);
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    ASSERT_TRUE(t.expect("cvsta0> ")) << t.seen;

    // Completion offers the station's commands only: "stat" shares
    // "STATUS" with STATUS-VERBOSE and nothing else.
    t.type("stat\t");
    ASSERT_TRUE(t.expect("cvsta0> STATUS")) << t.seen;
    t.type("\t");
    ASSERT_TRUE(t.expect("\r\nSTATUS  STATUS-VERBOSE\r\n")) << t.seen;
    t.type("\r");
    ASSERT_TRUE(t.expect("wpa_state=COMPLETED\r\n")) << t.seen;
    t.type("SCAN_\t\t");
    ASSERT_TRUE(t.expect("\r\nSCAN_RESULTS  SCAN_INTERVAL\r\n")) << t.seen;
    t.type("\x15");

    // The session is attached: the events of a reconnection show up.
    t.type("disconnect\r");
    ASSERT_TRUE(t.expect("OK\r\n")) << t.seen;
    t.type("reconnect\r");
    ASSERT_TRUE(t.expect(connected_event, 10000)) << t.seen;
    ASSERT_TRUE(t.expect("cvsta0> ")) << t.seen;

    // History: back over reconnect and disconnect to STATUS.
    t.type("\x1b[A");
    ASSERT_TRUE(t.expect("cvsta0> reconnect")) << t.seen;
    t.type("\x1b[A\x1b[A\r");
    ASSERT_TRUE(t.expect("wpa_state=COMPLETED\r\n")) << t.seen;

    // Over to the interface the global socket added.
    t.type("interface\r");
    ASSERT_TRUE(t.expect("cvsta0 *\r\ncvsta1\r\n")) << t.seen;
    t.type("interface cvsta1\r");
    ASSERT_TRUE(t.expect("cvsta1> ")) << t.seen;
    t.type("STATUS\r");
    ASSERT_TRUE(t.expect("wpa_state=INACTIVE\r\naddress=02:00:00:00:01:01\r\n")) << t.seen;
    t.type("quit\r");
    EXPECT_EQ(wait_exit(pid, 5000), 0) << t.seen;
    children_.clear();
    close(t.fd);
}

// Not the client's, but this fixture runs the daemon: a SIGHUP reload that
// cannot read the file ends the station with a failure status, so its
// supervisor restarts it; one that can keeps it running.
TEST_F(cvctl_station, a_reload_that_cannot_read_the_file_ends_with_a_failure_status) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_EQ(kill(daemon_, SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return count_of(daemon_log(), "CTRL-EVENT-CONNECTED") == 2; }, 10000))
        << daemon_log();
    std::ofstream(conf_) << "network={\n\tssid=\"wired-test\"\n\tkey_mgmt=BOGUS\n}\n";
    ASSERT_EQ(kill(daemon_, SIGHUP), 0);
    EXPECT_EQ(wait_exit(daemon_, 10000), 255) << daemon_log();
    daemon_ = -1;
    EXPECT_NE(daemon_log().find("Failed to parse the configuration file '" + conf_ + "' - exiting"), std::string::npos)
        << daemon_log();
}

TEST_F(cvctl_station, the_monitor_follows_the_station_through_restarts) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string out = dir_ + "/mon.out", err = dir_ + "/mon.err";
    const pid_t mon = spawn({cli_, "-p", ctrl_, "-i", "cvsta0", "-m"}, out, err);
    ASSERT_GT(mon, 0);
    children_.push_back(mon);
    ASSERT_TRUE(eventually([&] { return slurp(err).find("connected to") != std::string::npos; }, 5000)) << slurp(err);

    ASSERT_EQ(cli({"DISCONNECT"}).status, 0);
    ASSERT_EQ(cli({"RECONNECT"}).status, 0);
    ASSERT_TRUE(eventually([&] { return count_of(slurp(out), connected_event) == 1; }, 10000)) << slurp(out);

    // A clean stop tells the monitor and removes the socket; a killed
    // daemon leaves it for the next one to replace. The next one waits for
    // a monitor (-W) before it connects, so the connection's event reaches
    // the monitor only when it attached again by itself.
    const int signals[] = {SIGTERM, SIGKILL};
    for (size_t i = 0; i < 2; i++) {
        ASSERT_NO_FATAL_FAILURE(stop_daemon(signals[i]));
        ASSERT_NO_FATAL_FAILURE(start_daemon({"-W"}));
        ASSERT_TRUE(eventually([&] { return count_of(slurp(out), connected_event) == i + 2; }, 10000))
            << "after signal " << signals[i] << ": " << slurp(out) << slurp(err);
        EXPECT_EQ(count_of(slurp(err), "reconnected to " + ctrl_ + "/cvsta0"), i + 1) << slurp(err);
    }
    EXPECT_NE(daemon_log().find("Successfully replaced leftover ctrl_iface socket"), std::string::npos);
    EXPECT_EQ(count_of(slurp(out), "<3>CTRL-EVENT-TERMINATING - signal 15 received\n"), 1u) << slurp(out);

    ASSERT_EQ(kill(mon, SIGTERM), 0);
    EXPECT_EQ(wait_exit(mon, 5000), 0);
    children_.clear();
    // Only events on standard output.
    std::istringstream lines(slurp(out));
    for (std::string l; std::getline(lines, l);)
        EXPECT_EQ(l.rfind("<3>", 0), 0u) << l;
}

} // namespace
