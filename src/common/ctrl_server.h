// The control-interface datagram server both personalities run: a Unix
// datagram socket in a directory (or at a fixed path), stale-socket
// replacement, the monitors that asked for events, the "<level>" event
// delivery, and one reply per command from a dispatcher the personality
// supplies.
// Other folders reach it through common/common.h.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>

#include "runtime/runtime.h"

// A client that asked for events with "ATTACH".
struct ctrl_monitor {
    ctrl_monitor *next = nullptr;
    sockaddr_un addr{};
    socklen_t addr_len = 0;
    int level = MSG_INFO;
    int errors = 0; // consecutive send failures
};

// Who sent the command being answered.
struct ctrl_sender {
    const sockaddr_un *addr;
    socklen_t len;
};

struct ctrl_server;

// Writes the reply (no terminating zero) into reply and returns its length.
using ctrl_dispatch_fn = size_t (*)(void *ctx, ctrl_server *srv, const char *cmd, const ctrl_sender &from,
                                    char *reply, size_t reply_size);

// When a monitor whose sends fail is dropped.
struct ctrl_monitor_policy {
    int max_errors = 10;         // more consecutive failures than this
    int max_errors_nobufs = 0;   // when non-zero, ENOBUFS counts only against this larger limit
};

struct ctrl_server_params {
    // Directory to create (mode 0770) with the socket named `name` inside;
    // when null, `name` is the whole socket path and no directory is made.
    const char *dir = nullptr;
    const char *name = nullptr;
    // Group that gets access to the directory and the socket, or -1.
    int group = -1;
    // Owner given with the group: 0 (root), or -1 to change the group only.
    int owner = 0;
    // Mode of the directory after it was handed to the group; 0 leaves it.
    mode_t group_dir_mode = 0;
    size_t max_cmd = 255;      // longest command read
    size_t reply_size = 4096;  // reply buffer offered to the dispatcher
    ctrl_monitor_policy policy{};
    ctrl_dispatch_fn dispatch = nullptr;
    void *ctx = nullptr;
};

struct ctrl_server {
    unique_fd sock;
    eloop_read_registration reg;
    ctrl_monitor *monitors = nullptr; // newest first
    // What open created, kept so close removes it even after the
    // configuration changed; dir is empty when open made none.
    char path[sizeof(sockaddr_un::sun_path)] = {};
    char dir[sizeof(sockaddr_un::sun_path)] = {};
    size_t max_cmd = 255;
    size_t reply_size = 4096;
    ctrl_monitor_policy policy{};
    ctrl_dispatch_fn dispatch = nullptr;
    void *ctx = nullptr;
    // A dispatcher may close its own server (a reconfiguration replacing
    // the socket): the socket then lives until the reply went out on it.
    bool dispatching = false;
    bool close_pending = false;

    ctrl_server() = default;
    ctrl_server(const ctrl_server &) = delete;
    ctrl_server &operator=(const ctrl_server &) = delete;
    ~ctrl_server();
};

// sun_path holds 108 octets including the terminating zero.
inline constexpr size_t CTRL_MAX_SOCKET_PATH = 107;

// Creates the directory, binds the socket (replacing a leftover one that no
// process serves), hands both to the group and registers the socket with
// the event loop; nullptr on failure, with the reason logged. The socket
// file is removed on failure unless another process is using it.
ctrl_server *ctrl_server_open(const ctrl_server_params &p);
// Unregisters and closes the socket, removes its file and the directory
// (when it made one and it is empty), frees the monitors. Called from the
// server's own dispatcher, everything but the socket goes at once and the
// record is freed after the reply was sent through that socket.
void ctrl_server_close(ctrl_server *srv);

// The event-loop handler (eloop_ctx: the server): reads one datagram,
// answers it through the dispatcher; "FAIL\n" when no reply buffer can be
// had.
void ctrl_server_receive(int sock, void *eloop_ctx, void *sock_ctx);

// Monitor commands, with their debug dumps; 0 or -1 (out of memory, or the
// sender is not attached).
int ctrl_server_attach(ctrl_server *srv, const ctrl_sender &from);
int ctrl_server_detach(ctrl_server *srv, const ctrl_sender &from);
int ctrl_server_set_level(ctrl_server *srv, const ctrl_sender &from, int level);
ctrl_monitor *ctrl_server_find_monitor(ctrl_server *srv, const ctrl_sender &from);

// Sends "<level>" and the text to every monitor whose level is at most
// `level`, dropping monitors by the policy or whose socket is gone.
void ctrl_server_send_event(ctrl_server *srv, int level, const char *txt, size_t len);
