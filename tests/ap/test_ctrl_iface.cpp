// The access point's control socket end to end: real Unix datagram sockets
// in a scratch directory, a client that sends commands and reads the exact
// replies, monitors receiving events produced through wpa_msg.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ap/config.h"
#include "ap/ctrl_iface.h"
#include "ap_mgmt/ap_mgmt.h"
#include "common/common.h"
#include "support/ctrl_client.h"
#include "support/fake_driver.h"
#include "support/log_capture.h"

namespace {

// Records raw frames; the shared fake driver has no send_frame.
std::vector<std::pair<std::vector<uint8_t>, int>> raw_frames;

// Builds the driver table for these tests from a copy of the shared fake one, so the shared table
// stays as it was. The added send_frame stores the frame and the encrypt flag in raw_frames and
// returns 0, which the commands take as success.
driver_ops make_driver() {
    driver_ops o = fake_driver_ops;
    o.send_frame = [](void *, std::span<const uint8_t> data, int encrypt) {
        raw_frames.push_back({{data.begin(), data.end()}, encrypt});
        return 0;
    };
    return o;
}
const driver_ops test_driver = make_driver();

// A client whose sends are checked.
class client : public ctrl_client {
public:
    // The check is an EXPECT because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    explicit client(const std::string &path) : ctrl_client(path) { EXPECT_TRUE(ok()) << path; }
    // Hides the base class's send_to; the qualified call is needed, since a plain one would call
    // this method again. A failed ASSERT leaves only this helper, so the calling test still goes
    // on.
    void send_to(const std::string &server, const std::string &cmd) { ASSERT_TRUE(ctrl_client::send_to(server, cmd)); }
    void gone() { close_socket(); }
};

// Wires one access point, bss_, by hand from zeroed structures. The socket is not opened here:
// each test calls corvane_ctrl_iface_init itself, after it has changed the configuration it wants
// to try.
class ctrl_iface_test : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/cv_ctrl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        // Only tmp_ exists at this point. The run directory is left for init to create, which lets
        // the tests check its mode and its removal.
        dir_ = tmp_ + "/run";
        eloop_setup();
        fake_driver_reset();
        // The vector is global and would otherwise carry frames over from the previous test.
        raw_frames.clear();
        setup_bss(bss_, conf_, "wlan0");
    }
    void TearDown() override {
        // Runs for every test, also when the socket was never opened or the test has closed it
        // already, so deinit has to accept both. It and the table cleanup come before
        // eloop_teardown, while the event loop still exists.
        corvane_ctrl_iface_deinit(&bss_);
        sta_table_deinit(&bss_);
        // Releases the strdup copy made in setup_bss. A test that frees it earlier must store null
        // or a new copy, or this would free it twice.
        free(conf_.ctrl_interface);
        eloop_teardown();
        std::string cmd = "rm -rf '" + tmp_ + "'";
        (void)!system(cmd.c_str());
    }
    // Fills bss and conf so that init can run on them. The bss keeps a pointer to conf, so conf
    // must live as long as the bss is in use. The caller frees conf.ctrl_interface: TearDown does
    // it for conf_, a test with a second bss does it itself. Both then share iconf_, iface_ and
    // the own address.
    void setup_bss(ap_bss &bss, ap_bss_config &conf, const char *ifname) {
        snprintf(conf.iface, sizeof(conf.iface), "%s", ifname);
        snprintf(conf.ssid, sizeof(conf.ssid), "test");
        conf.ssid_len = 4;
        conf.max_num_sta = AP_MAX_STA_COUNT;
        conf.ap_max_inactivity = 300;
        conf.ctrl_interface = strdup(dir_.c_str());
        bss.conf = &conf;
        bss.iconf = &iconf_;
        bss.iface = &iface_;
        bss.driver = &test_driver;
        memcpy(bss.own_addr, own_, 6);
    }
    std::string sock_path(const char *ifname = "wlan0") { return dir_ + "/" + ifname; }
    // One command through the real sockets; the server reads it as the
    // event loop would.
    std::string ask(client &c, const std::string &cmd) {
        c.send_to(sock_path(), cmd);
        ctrl_iface_receive(bss_.ctrl->sock.get(), &bss_, nullptr);
        return c.next();
    }

    const uint8_t own_[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::string tmp_, dir_;
    ap_iface iface_{};
    ap_config iconf_{};
    ap_bss_config conf_{};
    ap_bss bss_{};
};

TEST_F(ctrl_iface_test, socket_and_directory_get_group_access_under_a_strict_umask) {
    // A umask of 077 would cut a requested 0770 down to 0700 at creation. Seeing 0770 below
    // therefore shows that the group bits do not depend on the caller's umask.
    mode_t old = umask(077);
    int r = corvane_ctrl_iface_init(&bss_);
    // Restored before the first ASSERT, because the umask belongs to the whole process and an
    // early return would leave it changed for later tests.
    umask(old);
    ASSERT_EQ(r, 0);
    struct stat st{};
    ASSERT_EQ(stat(sock_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);

    corvane_ctrl_iface_deinit(&bss_);
    EXPECT_NE(access(sock_path().c_str(), F_OK), 0);
    EXPECT_NE(access(dir_.c_str(), F_OK), 0) << "an empty directory is removed";
}

// A missing ctrl_interface means the control socket is switched off: init reports success with 0
// and leaves ctrl null, unlike the failing cases, which return -1.
TEST_F(ctrl_iface_test, without_ctrl_interface_nothing_is_opened) {
    free(conf_.ctrl_interface);
    conf_.ctrl_interface = nullptr;
    EXPECT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    EXPECT_EQ(bss_.ctrl, nullptr);
}

TEST_F(ctrl_iface_test, a_path_too_long_for_the_socket_fails) {
    free(conf_.ctrl_interface);
    // The scratch path has 19 characters, the slash and 100 letters make it 120, and the interface
    // name still follows. Linux has 108 bytes for sun_path, so the address cannot hold it,
    // although a directory of that name would be valid.
    std::string longdir = tmp_ + "/" + std::string(100, 'd');
    conf_.ctrl_interface = strdup(longdir.c_str());
    EXPECT_EQ(corvane_ctrl_iface_init(&bss_), -1);
    EXPECT_EQ(bss_.ctrl, nullptr);
}

TEST_F(ctrl_iface_test, simple_commands_get_their_exact_replies) {
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client c(tmp_ + "/cli");
    struct row {
        const char *cmd, *reply;
    };
    // PING must match exactly, so a trailing space makes it unknown, while RELOG is matched as a
    // prefix. A known command with a bad argument gives FAIL, an unrecognised one UNKNOWN COMMAND.
    // "GET version" is the one reply here without a newline. RELOAD needs the space after it, as
    // the reload test shows with "RELOAD ".
    const row rows[] = {
        {"PING", "PONG\n"},
        {"PING ", "UNKNOWN COMMAND\n"},
        {"ping", "UNKNOWN COMMAND\n"},
        {"", "UNKNOWN COMMAND\n"},
        {"RELOG", "OK\n"},
        {"RELOGxyz", "OK\n"},
        {"DOWN", "OK\n"},
        {"GET version", "2.0-devel"},
        {"GET foo", "FAIL\n"},
        {"SET ssid x", "FAIL\n"},
        {"LEVEL 2", "FAIL\n"}, // not attached
        {"DETACH", "FAIL\n"},
        {"NEW_STA 02:00:00:00:00", "FAIL\n"},
        {"DEAUTHENTICATE zz:00:00:00:00:02", "FAIL\n"},
        {"DISASSOCIATE 02-00-00-00-00-02", "FAIL\n"},
        {"SA_QUERY nothing", "FAIL\n"},
        {"ESS_DISASSOC 02:00:00:00:00:02", "FAIL\n"}, // no URL part
        {"ESS_DISASSOC 02:00:00:00:00:02x", "FAIL\n"},
        {"RELOAD", "UNKNOWN COMMAND\n"},
    };
    for (const row &r : rows)
        EXPECT_EQ(ask(c, r.cmd), r.reply) << "command '" << r.cmd << "'";
    // Only the DOWN row may have stopped the access point; a second count would mean another row
    // reached the driver too.
    EXPECT_EQ(fake_driver_state().count("stop_ap"), 1u);
}

TEST_F(ctrl_iface_test, the_event_loop_serves_the_socket) {
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client c(tmp_ + "/cli");
    // Sent before the loop runs, so the request is already waiting in the socket when eloop_serve
    // starts.
    c.send_to(sock_path(), "PING");
    // The callback is what ends eloop_serve; without it the test would never get to read the
    // reply.
    eloop_add_timeout(0, 200000, [](void *, void *) { eloop_stop(); }, nullptr, nullptr);
    eloop_serve();
    EXPECT_EQ(c.next(), "PONG\n");
}

TEST_F(ctrl_iface_test, down_without_stop_ap_still_answers_ok) {
    // A local copy, so that clearing stop_ap does not touch test_driver, which is const and shared
    // by the other tests.
    driver_ops no_stop = test_driver;
    no_stop.stop_ap = nullptr;
    bss_.driver = &no_stop;
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client c(tmp_ + "/cli");
    EXPECT_EQ(ask(c, "DOWN"), "OK\n");
    // Covers a bss with no driver at all. It also drops the pointer to no_stop, which is gone by
    // the time TearDown runs its cleanup on bss_.
    bss_.driver = nullptr;
    EXPECT_EQ(ask(c, "DOWN"), "OK\n");
}

TEST_F(ctrl_iface_test, get_config_summarises_the_security_settings) {
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client c(tmp_ + "/cli");
    // With wpa still 0 the reply ends after the ssid; the security lines appear only once wpa is
    // set.
    EXPECT_EQ(ask(c, "GET_CONFIG"), "bssid=02:00:00:00:00:01\nssid=test\n");

    // The value works as a bit mask: 3 enables both WPA and RSN, so both pairwise lines are
    // expected. Each name in a list is followed by a space, also the last one, while the single
    // group cipher has none.
    conf_.wpa = 3;
    conf_.wpa_key_mgmt = int(AKM_PSK | AKM_IEEE8021X_SHA256);
    conf_.group_cipher = int(CIPHER_TKIP);
    conf_.rsn_pairwise = int(CIPHER_CCMP | CIPHER_TKIP);
    conf_.wpa_pairwise = int(CIPHER_TKIP);
    EXPECT_EQ(ask(c, "GET_CONFIG"), "bssid=02:00:00:00:00:01\nssid=test\n"
                                    "key_mgmt=WPA-PSK WPA-EAP-SHA256 \n"
                                    "group_cipher=TKIP\n"
                                    "rsn_pairwise_cipher=CCMP TKIP \n"
                                    "wpa_pairwise_cipher=TKIP \n");

    // With 2 only RSN is left. The wpa_pairwise line has to go although conf_.wpa_pairwise still
    // holds TKIP, so the line depends on wpa and not on the cipher field.
    conf_.wpa = 2;
    conf_.group_cipher = int(CIPHER_CCMP);
    conf_.rsn_pairwise = int(CIPHER_CCMP);
    EXPECT_EQ(ask(c, "GET_CONFIG"), "bssid=02:00:00:00:00:01\nssid=test\n"
                                    "key_mgmt=WPA-PSK WPA-EAP-SHA256 \n"
                                    "group_cipher=CCMP\n"
                                    "rsn_pairwise_cipher=CCMP \n");
}

TEST_F(ctrl_iface_test, get_config_ends_before_an_item_that_does_not_fit) {
    bss_.ctrl = nullptr;
    conf_.wpa = 2;
    conf_.wpa_key_mgmt = int(AKM_PSK);
    conf_.group_cipher = int(CIPHER_CCMP);
    char reply[60];
    size_t n = ctrl_iface_process(&bss_, "GET_CONFIG", nullptr, 0, reply, sizeof(reply));
    EXPECT_EQ(std::string(reply, n), "bssid=02:00:00:00:00:01\nssid=test\nkey_mgmt=WPA-PSK \n");
}

TEST_F(ctrl_iface_test, monitors_get_events_at_or_above_their_level) {
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client mon(tmp_ + "/mon");
    client other(tmp_ + "/other");
    log_capture quiet(MSG_ERROR);

    EXPECT_EQ(ask(mon, "ATTACH"), "OK\n");
    // Attached without a LEVEL command, the monitor gets MSG_INFO but not MSG_DEBUG. The number in
    // angle brackets is the event's level, 3 for MSG_INFO.
    wpa_msg(bss_.msg_ctx, MSG_INFO, "AP-STA-CONNECTED " MACSTR, MAC2STR(own_));
    EXPECT_EQ(mon.next(), "<3>AP-STA-CONNECTED 02:00:00:00:00:01");
    EXPECT_EQ(other.next(), "<none>") << "only attached clients get events";
    wpa_msg(bss_.msg_ctx, MSG_DEBUG, "below the default level");
    EXPECT_EQ(mon.next(), "<none>");

    // LEVEL changes the sender's own entry in the monitor list. This client never attached and has
    // none, so it fails and mon keeps its level.
    EXPECT_EQ(ask(other, "LEVEL 4"), "FAIL\n");
    // From here level 3 events are held back and level 4 ones pass, so the limit itself is
    // included.
    EXPECT_EQ(ask(mon, "LEVEL 4"), "OK\n");
    wpa_msg(bss_.msg_ctx, MSG_INFO, "AP-STA-DISCONNECTED " MACSTR, MAC2STR(own_));
    EXPECT_EQ(mon.next(), "<none>");
    wpa_msg(bss_.msg_ctx, MSG_WARNING, "warned");
    EXPECT_EQ(mon.next(), "<4>warned");

    EXPECT_EQ(ask(mon, "DETACH"), "OK\n");
    wpa_msg(bss_.msg_ctx, MSG_ERROR, "after detach");
    EXPECT_EQ(mon.next(), "<none>");
    EXPECT_EQ(ask(mon, "DETACH"), "FAIL\n");
}

TEST_F(ctrl_iface_test, a_monitor_whose_client_went_away_is_dropped_at_the_first_event) {
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client stays(tmp_ + "/stays");
    client leaves(tmp_ + "/leaves");
    log_capture quiet(MSG_ERROR);
    EXPECT_EQ(ask(stays, "ATTACH"), "OK\n");
    EXPECT_EQ(ask(leaves, "ATTACH"), "OK\n");
    // The entry stays in the monitor list after the close, since no DETACH was sent. The failed
    // delivery of the next event is what removes it, and that must not stop the event from
    // reaching the other monitor.
    leaves.gone();
    wpa_msg(bss_.msg_ctx, MSG_INFO, "first");
    EXPECT_EQ(stays.next(), "<3>first");
    // Asserted because the next two checks read through the pointer. Exactly one entry may be
    // left, and its address tells which client it belongs to.
    ASSERT_NE(bss_.ctrl->monitors, nullptr);
    EXPECT_EQ(bss_.ctrl->monitors->next, nullptr);
    EXPECT_STREQ(bss_.ctrl->monitors->addr.sun_path, (tmp_ + "/stays").c_str());
}

TEST_F(ctrl_iface_test, a_socket_in_use_is_left_to_its_owner) {
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    ap_bss second{};
    ap_bss_config second_conf{};
    // The same interface name gives the same socket path as bss_, which is the conflict under
    // test.
    setup_bss(second, second_conf, "wlan0");
    {
        log_capture log(MSG_DEBUG);
        EXPECT_EQ(corvane_ctrl_iface_init(&second), -1);
        EXPECT_TRUE(log.has("ctrl_iface exists and seems to be in use - cannot override it"));
    }
    EXPECT_EQ(second.ctrl, nullptr);
    client c(tmp_ + "/cli");
    // ask() serves bss_, so the PONG shows that the path still leads to the first socket and that
    // the failed init did not remove or replace it.
    EXPECT_EQ(ask(c, "PING"), "PONG\n") << "the first owner keeps its socket";
    free(second_conf.ctrl_interface);
}

TEST_F(ctrl_iface_test, a_leftover_socket_file_from_an_unclean_stop_is_replaced) {
    // Created by hand so that init meets an existing directory and has to accept it, as the first
    // log message checks.
    ASSERT_EQ(mkdir(dir_.c_str(), 0770), 0);
    // Bound and closed: the file stays with nobody reading it.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock_path().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    // Closing a Unix socket does not delete the file that bind created. Nobody listens behind it
    // any more, which sets it apart from the socket in use in the test before, so init may replace
    // it.
    close(fd);
    ASSERT_EQ(access(sock_path().c_str(), F_OK), 0);
    {
        log_capture log(MSG_DEBUG);
        EXPECT_EQ(corvane_ctrl_iface_init(&bss_), 0);
        EXPECT_TRUE(log.has("Using existing control interface directory."));
        EXPECT_TRUE(log.has("Successfully replaced leftover ctrl_iface socket"));
    }
    client c(tmp_ + "/cli");
    EXPECT_EQ(ask(c, "PING"), "PONG\n");
}

TEST_F(ctrl_iface_test, two_bsses_share_the_directory_until_the_last_one_leaves) {
    ap_bss second{};
    ap_bss_config second_conf{};
    setup_bss(second, second_conf, "wlan0_1");
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    ASSERT_EQ(corvane_ctrl_iface_init(&second), 0);
    {
        log_capture log(MSG_DEBUG);
        // Removes only the socket of wlan0. The directory still holds the one of wlan0_1 and has
        // to stay until that bss leaves as well.
        corvane_ctrl_iface_deinit(&bss_);
        EXPECT_TRUE(log.has("Control interface directory not empty - leaving it behind"));
    }
    EXPECT_EQ(access(sock_path("wlan0_1").c_str(), F_OK), 0);
    corvane_ctrl_iface_deinit(&second);
    EXPECT_NE(access(dir_.c_str(), F_OK), 0);
    free(second_conf.ctrl_interface);
}

// What the reload hook saw when it read the configuration.
struct reload_probe {
    // The starting values show whether the hook read a configuration at all. secondary starts at
    // -9 because -1 is a real setting that one of the rows expects. result is an input: it is what
    // the hook returns after a good read.
    int calls = 0;
    int result = 0;
    int channel = -1, secondary = -9, ieee80211n = -1, ht_capab = -1;
    hw_mode_type mode = hw_mode_type::ieee80211b;
};
// Global because the hooks are plain function pointers and have no other way to hand results to
// the test.
reload_probe probe;

ap_config *plain_read(ap_iface *, const char *fname) { return config_read_file(fname); }

// Stands in for the reload step. It must read through iface->read_config and not call
// config_read_file itself, because RELOAD swaps that hook to apply its overrides. The
// configuration belongs to this function, which frees it after copying the values into probe.
int probing_reload(ap_iface *iface) {
    probe.calls++;
    ap_config *conf = iface->read_config(iface, iface->config_fname);
    if (!conf)
        return -1;
    probe.channel = conf->channel;
    probe.secondary = conf->secondary_channel;
    probe.ieee80211n = conf->ieee80211n;
    probe.ht_capab = conf->ht_capab;
    probe.mode = conf->hw_mode;
    config_free(conf);
    return probe.result;
}

TEST_F(ctrl_iface_test, reload_applies_overrides_to_this_read_only) {
    std::string file = tmp_ + "/ap.conf";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // These are the values a row falls back to when the command does not override them: channel
    // 36, mode a, 802.11n on.
    fputs("interface=wlan0\nssid=test\nhw_mode=a\nchannel=36\nieee80211n=1\n", f);
    fclose(f);
    // The pointer leads into the local string, so file has to outlive each reload, and the field
    // is cleared at the end of the test.
    iface_.config_fname = const_cast<char *>(file.c_str());
    iface_.read_config = plain_read;
    iface_.reload_config = probing_reload;
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client c(tmp_ + "/cli");
    log_capture quiet(MSG_ERROR);

    struct row {
        const char *cmd;
        int channel, secondary, ieee80211n;
        hw_mode_type mode;
    };
    // Overrides apply from left to right until a token is refused. In the row with foo=1, channel
    // 11 is taken but ieee80211n keeps the file's 1. In the row with hwmode=7 the bad mode comes
    // first, so channel=5 is never reached and 36 stays. The reply is OK in both cases.
    const row rows[] = {
        {"RELOAD channel=6 sec_chan=0", 6, 0, 1, hw_mode_type::ieee80211a},
        // The walk stops at the unknown token.
        {"RELOAD channel=11 foo=1 ieee80211n=0", 11, 0, 1, hw_mode_type::ieee80211a},
        // The station's announcement spells the mode "hw_mode=".
        {"RELOAD channel=1 sec_chan=0 hw_mode=1 ieee80211n=0", 1, 0, 0, hw_mode_type::ieee80211g},
        {"RELOAD channel=40 sec_chan=-1 hwmode=2", 40, -1, 1, hw_mode_type::ieee80211a},
        {"RELOAD hwmode=7 channel=5", 36, 0, 1, hw_mode_type::ieee80211a},
        {"RELOAD ", 36, 0, 1, hw_mode_type::ieee80211a},
    };
    for (const row &r : rows) {
        probe = {};
        EXPECT_EQ(ask(c, r.cmd), "OK\n") << r.cmd;
        EXPECT_EQ(probe.calls, 1) << r.cmd;
        EXPECT_EQ(probe.channel, r.channel) << r.cmd;
        EXPECT_EQ(probe.secondary, r.secondary) << r.cmd;
        EXPECT_EQ(probe.ieee80211n, r.ieee80211n) << r.cmd;
        EXPECT_EQ(int(probe.mode), int(r.mode)) << r.cmd;
        EXPECT_EQ(iface_.read_config, &plain_read) << "the hook is restored";
    }

    probe = {};
    // Only the bits set in the mask are taken from the value: 255 is 0xff and 15 is 0x0f, which
    // leaves 0x0f, or 15.
    EXPECT_EQ(ask(c, "RELOAD ht_capab=255 ht_capab_mask=15"), "OK\n");
    EXPECT_EQ(probe.ht_capab, 15);

    // A plain reload afterwards reads the file's values again.
    probe = {};
    ASSERT_EQ(probing_reload(&iface_), 0);
    EXPECT_EQ(probe.channel, 36);

    probe = {};
    // Set after the reset, which would clear it again.
    probe.result = -1;
    EXPECT_EQ(ask(c, "RELOAD channel=6"), "FAIL\n") << "a failed reload is reported";
    // The read now returns null, so the hook gives -1 before it looks at probe.result. The failure
    // of the read has to come out as FAIL too.
    iface_.config_fname = const_cast<char *>("/nonexistent/ap.conf");
    probe = {};
    EXPECT_EQ(ask(c, "RELOAD channel=6"), "FAIL\n");
    iface_.config_fname = nullptr;
}

TEST_F(ctrl_iface_test, station_commands_act_on_the_table_and_the_driver) {
    // NEW_STA and the lookups below need the table; the tests that only look at replies do without
    // it.
    ASSERT_EQ(sta_table_init(&bss_), 0);
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client c(tmp_ + "/cli");
    log_capture quiet(MSG_ERROR);
    const uint8_t sta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    const uint8_t sta2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

    int new_assoc_calls = 0;
    // The hook takes a lambda without captures, so the local counter is reached through a static
    // pointer. It is assigned in a separate statement because a static initialiser runs once only,
    // and a repeated run would keep the address of a dead variable.
    static int *counter;
    counter = &new_assoc_calls;
    bss_.new_assoc_sta = [](ap_bss *, sta_entry *, int reassoc) {
        EXPECT_EQ(reassoc, 0);
        (*counter)++;
        return 0;
    };
    EXPECT_EQ(ask(c, "NEW_STA 02:00:00:00:00:02"), "OK\n");
    ASSERT_NE(station_find(&bss_, sta), nullptr);
    EXPECT_EQ(ask(c, "NEW_STA 02:00:00:00:00:02"), "OK\n") << "a known station is fine";
    EXPECT_EQ(new_assoc_calls, 1);
    EXPECT_EQ(ask(c, "NEW_STA 02:00:00:00:00:03"), "OK\n");
    // Two stations are in the table by now, so a limit of 2 leaves no room for a third.
    conf_.max_num_sta = 2;
    EXPECT_EQ(ask(c, "NEW_STA 02:00:00:00:00:04"), "FAIL\n") << "the table is full";

    fake_driver_reset();
    EXPECT_EQ(ask(c, "DEAUTHENTICATE 02:00:00:00:00:02"), "OK\n");
    const fake_call *d = fake_driver_state().last("sta_deauth");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->addr, std::vector<uint8_t>(sta, sta + 6));
    // A deauthenticated station keeps its entry: the flag is cleared and the reason stored, but it
    // can still be found. The pointer is good only until the broadcast command below frees the
    // table's entries.
    sta_entry *e = station_find(&bss_, sta);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->flags & STA_AUTH);
    EXPECT_EQ(e->deauth_reason, 2);

    EXPECT_EQ(ask(c, "DISASSOCIATE 02:00:00:00:00:03"), "OK\n");
    EXPECT_EQ(fake_driver_state().count("sta_disassoc"), 1u);
    EXPECT_EQ(station_find(&bss_, sta2)->disassoc_reason, 2);

    // The broadcast address frees every station.
    EXPECT_EQ(ask(c, "DEAUTHENTICATE ff:ff:ff:ff:ff:ff"), "OK\n");
    EXPECT_EQ(station_find(&bss_, sta), nullptr);
    EXPECT_EQ(station_find(&bss_, sta2), nullptr);
    EXPECT_EQ(station_count(&bss_), 0);

    fake_driver_reset();
    // The station is no longer in the table, so the query goes out for any well-formed address.
    EXPECT_EQ(ask(c, "SA_QUERY 02:00:00:00:00:02"), "OK\n");
    EXPECT_EQ(fake_driver_state().count("send_mlme"), 1u);
}

TEST_F(ctrl_iface_test, test_frames_and_ess_disassoc_are_built_octet_for_octet) {
    ASSERT_EQ(corvane_ctrl_iface_init(&bss_), 0);
    client c(tmp_ + "/cli");
    EXPECT_EQ(ask(c, "DEAUTHENTICATE 02:00:00:00:00:02 test=1"), "OK\n");
    EXPECT_EQ(ask(c, "DISASSOCIATE 02:00:00:00:00:02 test=0"), "OK\n");
    ASSERT_EQ(raw_frames.size(), 2u);
    // After four leading octets come the station's address, then the own address twice, two zero
    // octets and the reason 2 with its low octet first: 26 octets in all. DISASSOCIATE differs in
    // the first octet. The number after test= arrives as the encrypt flag.
    const std::vector<uint8_t> deauth = {0xc0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1,
                                         2,    0, 0, 0, 0, 1, 0, 0, 2, 0};
    EXPECT_EQ(raw_frames[0].first, deauth);
    EXPECT_EQ(raw_frames[0].second, 1);
    EXPECT_EQ(raw_frames[1].first[0], 0xa0);
    EXPECT_EQ(raw_frames[1].second, 0);
    EXPECT_EQ(fake_driver_state().count("sta_deauth"), 0u) << "test frames leave the table alone";

    driver_ops no_raw = test_driver;
    no_raw.send_frame = nullptr;
    bss_.driver = &no_raw;
    EXPECT_EQ(ask(c, "DEAUTHENTICATE 02:00:00:00:00:02 test=1"), "FAIL\n");
    // Put back before the next command and before the local copy goes out of scope, since TearDown
    // still uses bss_.
    bss_.driver = &test_driver;

    EXPECT_EQ(ask(c, "ESS_DISASSOC 02:00:00:00:00:02 http://x/"), "OK\n");
    const fake_call *m = fake_driver_state().last("send_mlme");
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> want = {0xd0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0, 0,
                                 10,   7, 1, 0x10, 0, 0, 0, 9};
    for (char ch : std::string("http://x/"))
        want.push_back(uint8_t(ch));
    EXPECT_EQ(m->data, want);
    // Datagrams are cut at 255 octets; the URL limit is checked on the text.
    char reply[64];
    // The length has a single octet, so 255 is the longest URL that fits. With 256 characters the
    // command is refused; pop_back takes one off and the frame becomes 32 + 255 = 287 octets long.
    std::string cmd = "ESS_DISASSOC 02:00:00:00:00:02 " + std::string(256, 'u');
    EXPECT_EQ(std::string(reply, ctrl_iface_process(&bss_, cmd.c_str(), nullptr, 0, reply, sizeof(reply))), "FAIL\n");
    cmd.pop_back();
    EXPECT_EQ(std::string(reply, ctrl_iface_process(&bss_, cmd.c_str(), nullptr, 0, reply, sizeof(reply))), "OK\n");
    EXPECT_EQ(fake_driver_state().last("send_mlme")->data.size(), 32u + 255);

    // Makes the fake driver refuse the frame, so that a failure after correct parsing is reported
    // as FAIL as well.
    fake_driver_state().results["send_mlme"] = -1;
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(ask(c, "ESS_DISASSOC 02:00:00:00:00:02 u"), "FAIL\n");
    EXPECT_TRUE(log.has("Failed to send BSS Transition Management Request frame"));
}

} // namespace
