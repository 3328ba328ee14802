// The station core with its control sockets open: a client bound in the
// scratch folder that sends one command per datagram and reads the exact
// reply, through the interface socket or the global one.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include "core_fixture.h"
#include "station/ctrl_iface.h"
#include "station/hooks.h"

class ctrl_client {
public:
    explicit ctrl_client(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        unlink(path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
    }
    ~ctrl_client() { gone(); }
    void send_to(const std::string &server, const std::string &cmd) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", server.c_str());
        ASSERT_EQ(sendto(fd_, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)),
                  ssize_t(cmd.size()))
            << strerror(errno);
    }
    // The next datagram, or "<none>" when nothing is waiting.
    std::string next(std::string *from = nullptr) {
        char buf[8192];
        sockaddr_un a{};
        socklen_t alen = sizeof(a);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), &alen);
        if (n < 0)
            return "<none>";
        if (from)
            *from = a.sun_path;
        return std::string(buf, size_t(n));
    }
    void gone() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

class station_ctrl : public station_core {
protected:
    void SetUp() override {
        station_core::SetUp();
        // The fake driver sends EAPOL itself: the own address comes from it.
        fake_driver_state().mac_addr_answer = fake_driver_state().own_addr;
    }
    std::string run_dir() { return dir_ + "/run"; }
    std::string sock_path(const sta_iface *i) { return run_dir() + "/" + i->ifname; }
    std::string ctrl_line() { return "ctrl_interface=" + run_dir() + "\n"; }

    ctrl_client &client() {
        if (!client_)
            client_ = std::make_unique<ctrl_client>(dir_ + "/client");
        return *client_;
    }
    // One command through the real sockets; the server reads it as the
    // event loop would.
    std::string ask(sta_iface *i, const std::string &cmd) {
        EXPECT_TRUE(i->ctrl && i->ctrl->srv);
        if (!i->ctrl || !i->ctrl->srv)
            return "<no socket>";
        client().send_to(sock_path(i), cmd);
        ctrl_server *s = i->ctrl->srv;
        ctrl_server_receive(s->sock.get(), s, nullptr);
        return client().next();
    }
    std::string ask_global(const std::string &cmd) {
        ctrl_server *s = global_->global_ctrl->srv;
        client().send_to(s->path, cmd);
        ctrl_server_receive(s->sock.get(), s, nullptr);
        return client().next();
    }

    void TearDown() override {
        client_.reset();
        station_core::TearDown();
    }

    std::unique_ptr<ctrl_client> client_;
};
