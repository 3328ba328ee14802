/*
 * Talks to a control interface over a Unix datagram socket bound to the client's own path, which
 * gives the server an address to answer. request() sends through send(), then calls recv_one()
 * until a datagram that is not an event arrives. A failed socket or bind leaves fd_ at -1, so
 * check ok() first.
 */
#include "support/ctrl_client.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace {

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    return a;
}

} // namespace

ctrl_client::ctrl_client(const std::string &own_path, const std::string &server)
    : path_(own_path), server_(server) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // bind() fails with EADDRINUSE when the path already exists.
    unlink(path_.c_str());
    const sockaddr_un a = unix_address(path_);
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

ctrl_client::~ctrl_client() { close_socket(); }

void ctrl_client::close_socket() {
    if (fd_ >= 0)
        close(fd_);
    // Lets the destructor run after an explicit close without closing the descriptor twice.
    fd_ = -1;
    unlink(path_.c_str());
}

bool ctrl_client::send_to(const std::string &server, const std::string &cmd) {
    const sockaddr_un a = unix_address(server);
    return sendto(fd_, cmd.data(), cmd.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) ==
           ssize_t(cmd.size());
}

bool ctrl_client::recv_one(int ms, std::string *out, std::string *from) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char buf[4200];
    sockaddr_un a{};
    socklen_t alen = sizeof(a);
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), &alen);
    if (n < 0)
        return false;
    out->assign(buf, size_t(n));
    if (from)
        *from = a.sun_path;
    return true;
}

std::string ctrl_client::request(const std::string &cmd, int ms) {
    if (!send(cmd))
        return {};
    std::string r;
    // Each event restarts the wait, so the total can exceed ms.
    while (recv_one(ms, &r)) {
        if (r.empty() || r[0] != '<')
            return r;
        events_.push_back(r);
    }
    return {};
}
