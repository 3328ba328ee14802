// The shared control-socket server as the station's global socket uses it:
// a fixed path, no directory, the personality's own dispatcher.
#include "common/ctrl_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

size_t echo(void *ctx, ctrl_server *, const char *cmd, const ctrl_sender &from, char *reply, size_t size) {
    ++*static_cast<int *>(ctx);
    EXPECT_NE(from.addr, nullptr);
    return size_t(snprintf(reply, size, "got %s", cmd));
}

TEST(ctrl_server, a_fixed_path_socket_answers_through_its_dispatcher_and_is_removed_on_close) {
    char tmpl[] = "/tmp/cv_ctrlsrv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/global";
    const std::string client_path = std::string(tmpl) + "/client";
    eloop_setup();

    int calls = 0;
    ctrl_server_params p;
    p.name = path.c_str();
    p.max_cmd = 8; // longer commands are cut, as the datagram read is bounded
    p.dispatch = echo;
    p.ctx = &calls;
    ctrl_server *s = ctrl_server_open(p);
    ASSERT_NE(s, nullptr);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    int c = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un ca{};
    ca.sun_family = AF_UNIX;
    snprintf(ca.sun_path, sizeof(ca.sun_path), "%s", client_path.c_str());
    ASSERT_EQ(bind(c, reinterpret_cast<sockaddr *>(&ca), sizeof(ca)), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    const char cmd[] = "INTERFACES";
    ASSERT_EQ(sendto(c, cmd, strlen(cmd), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), ssize_t(strlen(cmd)));
    ctrl_server_receive(s->sock.get(), s, nullptr);
    char buf[64];
    ssize_t n = recv(c, buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "got INTERFAC");
    EXPECT_EQ(calls, 1);

    // A second server on the same live path is refused and leaves it alone.
    EXPECT_EQ(ctrl_server_open(p), nullptr);
    EXPECT_EQ(stat(path.c_str(), &st), 0);

    ctrl_server_close(s);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(stat(tmpl, &st), 0) << "no directory of its own: the parent stays";
    close(c);
    unlink(client_path.c_str());
    rmdir(tmpl);
    eloop_teardown();
}

// A dispatcher that replaces its own server by one on another path, as a
// reconfiguration that moves the control socket does.
struct replacing {
    ctrl_server *current;
    std::string next_path;
};

size_t replace_self(void *ctx, ctrl_server *srv, const char *, const ctrl_sender &, char *reply, size_t size) {
    auto *r = static_cast<replacing *>(ctx);
    EXPECT_EQ(srv, r->current);
    ctrl_server_close(srv);
    ctrl_server_params p;
    p.name = r->next_path.c_str();
    p.dispatch = replace_self;
    p.ctx = r;
    r->current = ctrl_server_open(p); // likely gets the closed socket's number
    EXPECT_NE(r->current, nullptr);
    return size_t(snprintf(reply, size, "OK\n"));
}

TEST(ctrl_server, a_dispatcher_that_replaces_its_server_replies_through_the_socket_that_was_asked) {
    char tmpl[] = "/tmp/cv_ctrlsrv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string a = std::string(tmpl) + "/a", b = std::string(tmpl) + "/b";
    const std::string client_path = std::string(tmpl) + "/client";
    eloop_setup();
    replacing r{nullptr, b};
    ctrl_server_params p;
    p.name = a.c_str();
    p.dispatch = replace_self;
    p.ctx = &r;
    r.current = ctrl_server_open(p);
    ASSERT_NE(r.current, nullptr);
    const int old_fd = r.current->sock.get();

    // The client talks to the old path only, as a connected client does:
    // the kernel drops a reply from any other address.
    int c = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un ca{};
    ca.sun_family = AF_UNIX;
    snprintf(ca.sun_path, sizeof(ca.sun_path), "%s", client_path.c_str());
    ASSERT_EQ(bind(c, reinterpret_cast<sockaddr *>(&ca), sizeof(ca)), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", a.c_str());
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(send(c, "RECONFIGURE", 11, 0), 11);
    ctrl_server_receive(old_fd, r.current, nullptr);

    char buf[64];
    ssize_t n = recv(c, buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_GT(n, 0) << "no reply through the replaced socket";
    EXPECT_EQ(std::string(buf, size_t(n)), "OK\n");
    struct stat st{};
    EXPECT_NE(stat(a.c_str(), &st), 0) << "the old socket file is gone";
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    EXPECT_EQ(fcntl(old_fd, F_GETFD), -1) << "the old socket is closed once it replied";

    ctrl_server_close(r.current);
    close(c);
    unlink(client_path.c_str());
    rmdir(tmpl);
    eloop_teardown();
}

} // namespace
