// The client side of the control-interface datagram protocol, for the
// command-line client and for the station's coupling to a local access
// point: a socket bound in a fresh private directory and connected to the
// daemon's socket, requests whose reply wait skips the "<level>" event
// datagrams (or hands them to a callback), ATTACH and DETACH, and removal
// of the local socket and its directory on close.
// Other folders reach it through common/common.h.
#pragma once

#include <sys/types.h>

#include <cstddef>

inline constexpr int CTRL_REQUEST_TIMEOUT_MS = 10000;

// Called with each event datagram ("<level>" and the text, NUL-terminated)
// that arrives while a request waits for its reply.
using ctrl_event_fn = void (*)(void *ctx, const char *msg, size_t len);

// One connection to a daemon's control socket. Owns its socket and local
// path; the destructor closes it.
struct ctrl_conn {
    int fd = -1;
    char dir[64] = {};    // private directory of the local socket
    char local[108] = {}; // the local socket's path
    char dest[108] = {};  // the daemon's socket
    // The daemon's socket file when connected, to notice a daemon that
    // went away or was replaced by a new one.
    dev_t dest_dev = 0;
    ino_t dest_ino = 0;
    long dest_ctime_sec = 0, dest_ctime_nsec = 0;

    ctrl_conn() = default;
    ctrl_conn(const ctrl_conn &) = delete;
    ctrl_conn &operator=(const ctrl_conn &) = delete;
    ~ctrl_conn();
};

// Binds a socket in a new directory of its own (mode 0700, made inside
// tmp_dir) and connects it to dest. 0, or -1 with errno set and nothing
// left behind.
int ctrl_conn_open(ctrl_conn *c, const char *dest, const char *tmp_dir = "/tmp");
// Closes the socket and removes its file and directory; safe to repeat.
void ctrl_conn_close(ctrl_conn *c);
inline bool ctrl_conn_is_open(const ctrl_conn *c) { return c->fd >= 0; }

// Sends cmd (without a terminating zero) and waits up to timeout_ms for the
// reply; each event that arrives instead is handed to on_event (when set),
// dropped otherwise, and the wait starts again. The reply (cut to
// reply_size - 1 octets) is NUL-terminated and its length stored in
// *reply_len. Returns 0 for a reply, -2 on time-out, -1 on a send, wait or
// receive error (errno set).
int ctrl_conn_request(ctrl_conn *c, const char *cmd, size_t cmd_len, char *reply, size_t reply_size,
                      size_t *reply_len, int timeout_ms = CTRL_REQUEST_TIMEOUT_MS,
                      ctrl_event_fn on_event = nullptr, void *ctx = nullptr);

// "ATTACH" / "DETACH": 0 when the daemon answered "OK\n", -1 for any other
// answer or an error, -2 on time-out.
int ctrl_conn_attach(ctrl_conn *c, int timeout_ms = CTRL_REQUEST_TIMEOUT_MS);
int ctrl_conn_detach(ctrl_conn *c, int timeout_ms = CTRL_REQUEST_TIMEOUT_MS);

// Waits up to timeout_ms (-1: without limit) for the next datagram, reply
// or event, and receives it as ctrl_conn_request does. 1 when one arrived,
// 0 on time-out, -1 on error.
int ctrl_conn_receive(ctrl_conn *c, char *buf, size_t size, size_t *len, int timeout_ms);

// Whether the daemon's socket file is still the one this connection was
// made to: false once it was removed or replaced (the daemon stopped or
// restarted).
bool ctrl_conn_peer_present(const ctrl_conn *c);
