// A client of the control-interface datagram protocol, for unit tests,
// namespace tests and the VM scenarios: it binds its own socket path, sends
// commands and reads replies, keeping the "<level>" events that arrive
// while it waits for a reply.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

class ctrl_client {
public:
    // Binds own_path (removing a leftover file first); server is the
    // default destination.
    explicit ctrl_client(const std::string &own_path, const std::string &server = {});
    ~ctrl_client();
    ctrl_client(const ctrl_client &) = delete;
    ctrl_client &operator=(const ctrl_client &) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &cmd) { return send_to(server_, cmd); }
    bool send_to(const std::string &server, const std::string &cmd);
    // The next datagram within ms milliseconds (0: only one already
    // waiting); nothing when none came. from gets the sender's path.
    bool recv_one(int ms, std::string *out, std::string *from = nullptr);
    // The next datagram already waiting, or "<none>".
    std::string next(std::string *from = nullptr) {
        std::string r;
        return recv_one(0, &r, from) ? r : "<none>";
    }
    // The reply to one command; events that arrive first are kept in
    // events(). Empty when no reply came in time.
    std::string request(const std::string &cmd, int ms = 3000);
    std::vector<std::string> &events() { return events_; }
    // Closes and removes the client's socket, as a client that exits does.
    void close_socket();

private:
    std::string path_;
    std::string server_;
    int fd_ = -1;
    std::vector<std::string> events_;
};
