// cvctl against the real access-point daemon on the wired back-end in a
// namespace: one-shot commands with their exit statuses, the station walk,
// the interactive editor through a pseudo-terminal, and the event monitor
// across restarts of the daemon.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "cli_harness.h"
#include "netns_fixture.h"

namespace {

class cvctl_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!netns::unavailable().empty())
            GTEST_SKIP() << netns::unavailable();
        ASSERT_NE(bin_, nullptr);
        ASSERT_NE(cli_, nullptr);
        ns_ = std::make_unique<netns>();
        ASSERT_TRUE(ns_->ok());
        ASSERT_EQ(0, ns_->ip("link add cvap0 type veth peer name cvpeer0"));
        ASSERT_EQ(0, ns_->ip("link set cvap0 up"));
        ASSERT_EQ(0, ns_->ip("link set cvpeer0 up"));
        char tmpl[] = "/tmp/cv-cvctl-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ctrl_ = dir_ + "/ctrl";
    }
    void TearDown() override {
        // A client asked to stop removes its socket; one that does not stop
        // is killed.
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
            const std::string log = slurp(dir_ + "/daemon" + std::to_string(i) + ".log");
            EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos) << log;
        }
        if (!dir_.empty())
            sh("rm -rf " + dir_);
    }

    // The daemon with its control socket; extra configuration lines given.
    void start_daemon(const std::string &extra = "") {
        const std::string conf = dir_ + "/ap.conf";
        std::ofstream(conf) << "interface=cvap0\ndriver=wired\nssid=wired-test\nctrl_interface=" << ctrl_ << "\n"
                            << extra;
        const std::string log = dir_ + "/daemon" + std::to_string(starts_++) + ".log";
        daemon_log_ = log;
        daemon_ = spawn({"env", "ASAN_OPTIONS=detect_leaks=1", "ip", "netns", "exec", ns_->name(), bin_, "-d", conf},
                        log, log);
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(eventually([&] { return slurp(log).find("Setup of interface done") != std::string::npos; },
                               10000))
            << slurp(log);
    }
    void stop_daemon(int sig) {
        ASSERT_EQ(kill(daemon_, sig), 0);
        const int st = wait_exit(daemon_, 10000);
        EXPECT_EQ(st, sig == SIGKILL ? 128 + SIGKILL : 0) << slurp(daemon_log_);
        daemon_ = -1;
    }
    // cvctl with these arguments, and standard input from a file when
    // input is given.
    cli_result cli(const std::vector<std::string> &args, const std::string &input = "") {
        std::vector<std::string> argv{cli_, "-p", ctrl_};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = dir_ + "/cli.out", err = dir_ + "/cli.err", in = dir_ + "/cli.in";
        std::ofstream(in) << input;
        const pid_t pid = spawn(argv, out, err, nullptr, input.empty() ? "/dev/null" : in);
        const int st = wait_exit(pid);
        return {st, slurp(out), slurp(err)};
    }

    const char *bin_ = getenv("CV_BINARY");
    const char *cli_ = getenv("CV_CLI");
    std::unique_ptr<netns> ns_;
    std::string dir_, ctrl_, daemon_log_;
    pid_t daemon_ = -1;
    int starts_ = 0;
    std::vector<pid_t> children_;
};

TEST_F(cvctl_test, one_shot_commands_print_the_reply_and_exit_by_it) {
    start_daemon();
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const row rows[] = {
        {{"PING"}, 0, "PONG\n"},
        {{"ping"}, 0, "PONG\n"}, // the command in the daemon's spelling
        {{"GET", "version"}, 0, "2.0-devel\n"},
        {{"SET", "ssid", "x"}, 1, "FAIL\n"},
        {{"NO_SUCH"}, 1, "UNKNOWN COMMAND\n"},
        {{"-i", "cvap0", "DETACH"}, 1, "FAIL\n"},
        {{"NEW_STA", "02:00:00:00:00:77"}, 0, "OK\n"},
        {{"NEW_STA", "02:00:00:00:00:7"}, 1, "FAIL\n"},
    };
    for (const row &r : rows) {
        cli_result res = cli(r.args);
        EXPECT_EQ(res.status, r.status) << r.args[0] << ": " << res.err;
        EXPECT_EQ(res.out, r.out) << r.args[0];
    }

    cli_result cfg = cli({"get_config"});
    EXPECT_EQ(cfg.status, 0);
    EXPECT_NE(cfg.out.find("\nssid=wired-test\n"), std::string::npos) << cfg.out;

    // Without a command and not on a terminal: one command per line, the
    // worst outcome as exit status.
    cli_result piped = cli({}, "ping\n\n  get version  \nSET x y\nGET_CONFIG\n");
    EXPECT_EQ(piped.status, 1) << piped.err;
    EXPECT_EQ(piped.out.rfind("PONG\n2.0-devel\nFAIL\nbssid=", 0), 0u) << piped.out;

    cli_result help = cli({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("cvctl v2.0-devel\n", 0), 0u) << help.out;
    EXPECT_EQ(cli({"-t", "0", "PING"}).status, 3);

    cli_result none = cli({"-i", "cvnone0", "PING"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("cannot reach " + ctrl_ + "/cvnone0"), std::string::npos) << none.err;

    // A socket nobody reads: no answer within the time-out.
    const std::string mute = ctrl_ + "/mute0";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", mute.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    cli_result silent = cli({"-i", "mute0", "-t", "1", "PING"});
    close(fd);
    unlink(mute.c_str());
    EXPECT_EQ(silent.status, 2);
    EXPECT_NE(silent.err.find("no answer from " + mute), std::string::npos) << silent.err;

    stop_daemon(SIGTERM);
    cli_result gone = cli({"PING"});
    EXPECT_EQ(gone.status, 2) << gone.out;
    EXPECT_EQ(gone.out, "");
}

TEST_F(cvctl_test, the_station_table_is_walked_through_the_daemon) {
    start_daemon();
    ASSERT_EQ(cli({"NEW_STA", "02:00:00:00:00:77"}).status, 0);
    ASSERT_EQ(cli({"NEW_STA", "02:00:00:00:00:78"}).status, 0);
    // The wired back-end keeps no counters: the lines of the table only.
    auto text = [](const char *addr) {
        return std::string("addr=") + addr + "\nflags=\naid=0\ncapability=0x0000\nlisten_interval=0\nsupported_rates=\n";
    };
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const row rows[] = {
        {{"STA_FIRST"}, 0, text("02:00:00:00:00:78")},
        {{"STA_NEXT", "02:00:00:00:00:78"}, 0, text("02:00:00:00:00:77")},
        {{"STA_NEXT", "02:00:00:00:00:77"}, 0, ""},
        {{"sta", "02:00:00:00:00:77"}, 0, text("02:00:00:00:00:77")},
        {{"STA", "02:00:00:00:00:99"}, 1, "FAIL\n"},
        {{"stations"}, 0, text("02:00:00:00:00:78") + "\n" + text("02:00:00:00:00:77")},
        {{"DEAUTHENTICATE", "ff:ff:ff:ff:ff:ff"}, 0, "OK\n"},
        {{"STA_FIRST"}, 0, ""},
        {{"stations"}, 0, ""},
    };
    for (const row &r : rows) {
        cli_result res = cli(r.args);
        EXPECT_EQ(res.status, r.status) << r.args[0] << ": " << res.err;
        EXPECT_EQ(res.out, r.out) << r.args[0];
    }
}

TEST_F(cvctl_test, interactive_mode_edits_completes_remembers_and_shows_events) {
    start_daemon("ap_max_inactivity=1\n");
    terminal t;
    const pid_t pid = spawn({cli_, "-p", ctrl_}, "", "", &t.fd);
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    ASSERT_TRUE(t.expect("cvap0> ")) << t.seen;

    t.type("pi\t");
    ASSERT_TRUE(t.expect("cvap0> PING")) << t.seen;
    t.type("\r");
    ASSERT_TRUE(t.expect("PONG\r\n")) << t.seen;

    // Two Tabs list what "STA" could become.
    t.type("ST\t\t");
    ASSERT_TRUE(t.expect("STA_FIRST  STA_NEXT  STA  stations")) << t.seen;
    t.type("\x15"); // Ctrl-U

    // Lower case is sent in the daemon's spelling.
    t.type("new_sta 02:00:00:00:00:55\r");
    ASSERT_TRUE(t.expect("OK\r\n")) << t.seen;

    // The station leaves after a second of inactivity: its event shows up
    // while a command is half typed, and the line comes back under it.
    t.type("GET_CON");
    ASSERT_TRUE(t.expect("<3>AP-STA-DISCONNECTED 02:00:00:00:00:55\r\n", 10000)) << t.seen;
    ASSERT_TRUE(t.expect("cvap0> GET_CON")) << t.seen;
    t.type("\t\r");
    ASSERT_TRUE(t.expect("ssid=wired-test")) << t.seen;

    // History: back over GET_CONFIG and new_sta to PING.
    t.type("\x1b[A\x1b[A");
    ASSERT_TRUE(t.expect("cvap0> new_sta 02:00:00:00:00:55")) << t.seen;
    t.type("\x1b[A\r");
    ASSERT_TRUE(t.expect("PONG\r\n")) << t.seen;

    t.type("quit\r");
    EXPECT_EQ(wait_exit(pid, 5000), 0) << t.seen;
    children_.clear();
    close(t.fd);
}

TEST_F(cvctl_test, the_monitor_follows_the_daemon_through_restarts) {
    start_daemon("ap_max_inactivity=1\n");
    const std::string out = dir_ + "/mon.out", err = dir_ + "/mon.err";
    const pid_t mon = spawn({cli_, "-p", ctrl_, "-i", "cvap0", "-m"}, out, err);
    ASSERT_GT(mon, 0);
    children_.push_back(mon);
    ASSERT_TRUE(eventually([&] { return slurp(err).find("connected to") != std::string::npos; }, 5000)) << slurp(err);

    ASSERT_EQ(cli({"NEW_STA", "02:00:00:00:00:60"}).status, 0);
    ASSERT_TRUE(eventually([&] { return count_of(slurp(out), "<3>AP-STA-DISCONNECTED 02:00:00:00:00:60\n") == 1; },
                           10000))
        << slurp(out);

    // A clean stop removes the socket; one killed leaves it for the next
    // daemon to replace.
    const int signals[] = {SIGTERM, SIGKILL};
    for (size_t i = 0; i < 2; i++) {
        stop_daemon(signals[i]);
        start_daemon("ap_max_inactivity=1\n");
        ASSERT_TRUE(eventually([&] { return count_of(slurp(err), "reconnected to " + ctrl_ + "/cvap0") == i + 1; },
                               5000))
            << slurp(err);
        const std::string sta = "02:00:00:00:00:6" + std::to_string(i + 1);
        ASSERT_EQ(cli({"NEW_STA", sta}).status, 0);
        ASSERT_TRUE(eventually([&] { return slurp(out).find("<3>AP-STA-DISCONNECTED " + sta + "\n") != std::string::npos; },
                               10000))
            << "after signal " << signals[i] << ": " << slurp(out) << slurp(err);
    }
    EXPECT_NE(slurp(daemon_log_).find("Successfully replaced leftover ctrl_iface socket"), std::string::npos);

    ASSERT_EQ(kill(mon, SIGTERM), 0);
    EXPECT_EQ(wait_exit(mon, 5000), 0);
    children_.clear();
    // Only events on standard output.
    std::istringstream lines(slurp(out));
    for (std::string l; std::getline(lines, l);)
        EXPECT_EQ(l.rfind("<3>", 0), 0u) << l;
}

} // namespace
