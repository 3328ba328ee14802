// The control-socket client against a plain datagram socket standing in
// for the daemon: the test queues the daemon's datagrams before the client
// waits, so one thread sees the whole exchange.
#include "common/ctrl_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    return a;
}

// The daemon's side: a socket bound at the path the client connects to.
struct fake_daemon {
    std::string path;
    int fd = -1;
    explicit fake_daemon(const std::string &p) : path(p) { bind_now(); }
    ~fake_daemon() { stop(); }
    void bind_now() {
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        const sockaddr_un a = unix_addr(path);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
    }
    void stop() {
        if (fd >= 0)
            close(fd);
        fd = -1;
        unlink(path.c_str());
    }
    void send_to(const ctrl_conn &c, const std::string &d) {
        const sockaddr_un a = unix_addr(c.local);
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof(a)),
                  ssize_t(d.size()));
    }
    std::string next() {
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        return n < 0 ? "<none>" : std::string(buf, size_t(n));
    }
};

size_t entries(const std::string &dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
        closedir(d);
    }
    return n;
}

class ctrl_client_test : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cv_ctrlcli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        scratch_ = tmp_ + "/scratch";
        ASSERT_EQ(mkdir(scratch_.c_str(), 0700), 0);
    }
    void TearDown() override { (void)!system(("rm -rf '" + tmp_ + "'").c_str()); }
    std::string tmp_, scratch_;
};

TEST_F(ctrl_client_test, the_local_socket_lives_in_a_private_directory_removed_on_close) {
    fake_daemon d(tmp_ + "/wlan0");
    {
        ctrl_conn c;
        ASSERT_EQ(ctrl_conn_open(&c, d.path.c_str(), scratch_.c_str()), 0) << strerror(errno);
        struct stat st{};
        ASSERT_EQ(stat(c.dir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "nobody else may put anything at our path";
        ASSERT_EQ(stat(c.local, &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(std::string(c.local).rfind(std::string(c.dir) + "/", 0), 0u);
        EXPECT_EQ(entries(scratch_), 1u);
    }
    EXPECT_EQ(entries(scratch_), 0u) << "the destructor removes socket and directory";

    // Failures leave nothing behind either.
    ctrl_conn c;
    errno = 0;
    EXPECT_EQ(ctrl_conn_open(&c, (tmp_ + "/nobody").c_str(), scratch_.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(ctrl_conn_is_open(&c));
    EXPECT_EQ(ctrl_conn_open(&c, ("/" + std::string(120, 'x')).c_str(), scratch_.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(entries(scratch_), 0u);
}

struct events_seen {
    std::vector<std::string> list;
    static void add(void *ctx, const char *msg, size_t len) {
        static_cast<events_seen *>(ctx)->list.emplace_back(msg, len);
    }
};

TEST_F(ctrl_client_test, the_reply_wait_skips_events_and_hands_them_over) {
    fake_daemon d(tmp_ + "/wlan0");
    ctrl_conn c;
    ASSERT_EQ(ctrl_conn_open(&c, d.path.c_str(), scratch_.c_str()), 0);
    char reply[256];
    size_t len = 99;

    // The access point answers an event first: it is not the reply.
    d.send_to(c, "<3>AP-STA-CONNECTED 02:00:00:00:00:02");
    d.send_to(c, "<2>debug line");
    d.send_to(c, "PONG\n");
    events_seen seen;
    ASSERT_EQ(ctrl_conn_request(&c, "PING", 4, reply, sizeof(reply), &len, 1000, events_seen::add, &seen), 0);
    EXPECT_EQ(d.next(), "PING") << "sent without a terminating zero";
    EXPECT_EQ(std::string(reply, len), "PONG\n");
    EXPECT_EQ(seen.list, (std::vector<std::string>{"<3>AP-STA-CONNECTED 02:00:00:00:00:02", "<2>debug line"}));

    // Without a callback the events are dropped; an empty datagram is a reply.
    d.send_to(c, "<3>dropped");
    d.send_to(c, "");
    ASSERT_EQ(ctrl_conn_request(&c, "X", 1, reply, sizeof(reply), &len, 1000), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(reply, "");

    // A reply longer than the buffer is cut and still terminated.
    d.send_to(c, "0123456789");
    char small[5];
    ASSERT_EQ(ctrl_conn_request(&c, "X", 1, small, sizeof(small), &len, 1000), 0);
    EXPECT_STREQ(small, "0123");
    EXPECT_EQ(len, 4u);

    // Nothing comes: time-out.
    EXPECT_EQ(ctrl_conn_request(&c, "X", 1, reply, sizeof(reply), &len, 50), -2);

    d.send_to(c, "OK\n");
    EXPECT_EQ(ctrl_conn_attach(&c, 1000), 0);
    d.send_to(c, "FAIL\n");
    EXPECT_EQ(ctrl_conn_detach(&c, 1000), -1);
    std::vector<std::string> sent;
    for (std::string m = d.next(); m != "<none>"; m = d.next())
        sent.push_back(m);
    EXPECT_EQ(sent, (std::vector<std::string>{"X", "X", "X", "ATTACH", "DETACH"}));
}

TEST_F(ctrl_client_test, only_the_daemon_can_send_to_the_client) {
    fake_daemon d(tmp_ + "/wlan0");
    ctrl_conn c;
    ASSERT_EQ(ctrl_conn_open(&c, d.path.c_str(), scratch_.c_str()), 0);
    // Another local process cannot slip a forged reply in.
    fake_daemon other(tmp_ + "/other");
    const sockaddr_un a = unix_addr(c.local);
    EXPECT_LT(sendto(other.fd, "OK\n", 3, 0, reinterpret_cast<const sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(errno, EPERM);
    char reply[64];
    size_t len;
    EXPECT_EQ(ctrl_conn_receive(&c, reply, sizeof(reply), &len, 0), 0);
}

TEST_F(ctrl_client_test, a_restarted_daemon_is_noticed) {
    fake_daemon d(tmp_ + "/wlan0");
    ctrl_conn c;
    ASSERT_EQ(ctrl_conn_open(&c, d.path.c_str(), scratch_.c_str()), 0);
    EXPECT_TRUE(ctrl_conn_peer_present(&c));

    // An unclean stop leaves the socket file: sends are refused.
    close(d.fd);
    d.fd = -1;
    EXPECT_TRUE(ctrl_conn_peer_present(&c)) << "the file alone cannot tell";
    char reply[64];
    size_t len;
    EXPECT_EQ(ctrl_conn_request(&c, "PING", 4, reply, sizeof(reply), &len, 100), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    // The new daemon replaces the file: a new socket under the same name.
    // The file system may hand out the same inode number again, and stamps
    // times at its clock tick: a real restart is never that quick, so wait
    // for the next tick here.
    unlink(d.path.c_str());
    EXPECT_FALSE(ctrl_conn_peer_present(&c)) << "socket file gone";
    usleep(20000);
    d.bind_now();
    EXPECT_FALSE(ctrl_conn_peer_present(&c)) << "a new socket at the same path";
    ASSERT_EQ(ctrl_conn_open(&c, d.path.c_str(), scratch_.c_str()), 0);
    EXPECT_TRUE(ctrl_conn_peer_present(&c));
    EXPECT_EQ(entries(scratch_), 1u) << "opening again released the old local socket";
    d.send_to(c, "PONG\n");
    EXPECT_EQ(ctrl_conn_request(&c, "PING", 4, reply, sizeof(reply), &len, 1000), 0);
}

} // namespace
