// The shared control-socket server as the station's global socket uses it:
// a fixed path, no directory, the personality's own dispatcher.
#include "common/ctrl_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
    p.max_cmd = 8;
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
    auto ask = [&](const std::string &cmd) {
        EXPECT_EQ(sendto(c, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)),
                  ssize_t(cmd.size()));
        ctrl_server_receive(s->sock.get(), s, nullptr);
        char buf[64];
        ssize_t n = recv(c, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, size_t(n)) : std::string("(no reply)");
    };
    EXPECT_EQ(ask("INTERFAC"), "got INTERFAC");
    EXPECT_EQ(calls, 1);
    // One octet more than the limit is refused whole, never run cut short.
    EXPECT_EQ(ask("INTERFACES"), "FAIL\n");
    EXPECT_EQ(ask("INTERFAC" + std::string(5000, 'X')), "FAIL\n");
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

} // namespace
