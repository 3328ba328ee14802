// Control-socket client: a private local socket connected to a daemon,
// requests with the event-skipping reply wait, ATTACH and DETACH.
//
// The local socket lives in a directory made by mkdtemp rather than at a
// fixed name in /tmp: nobody else can have put a file or a link at its
// path, so it is never removed and bound again. Connecting also makes the
// kernel refuse datagrams from any socket but the daemon's.
#include "common/ctrl_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Numbers the connections of this process, so the daemon's log tells them
// apart.
int connections_opened;

bool copy_path(char *dst, size_t size, const char *src) {
    const size_t n = strlen(src);
    if (n >= size)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

void remember_peer(ctrl_conn *c, const struct stat &st) {
    c->dest_dev = st.st_dev;
    c->dest_ino = st.st_ino;
    c->dest_ctime_sec = long(st.st_ctim.tv_sec);
    c->dest_ctime_nsec = long(st.st_ctim.tv_nsec);
}

// Waits for the socket to become readable: 1, 0 on time-out, -1 on error.
int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0)
        return -1;
    return r > 0 ? 1 : 0;
}

int receive_one(int fd, char *buf, size_t size, size_t *len) {
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    const ssize_t n = recv(fd, buf, size - 1, 0);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    if (len)
        *len = size_t(n);
    return 0;
}

int expect_ok(ctrl_conn *c, const char *cmd, int timeout_ms) {
    char reply[16];
    size_t len = 0;
    const int r = ctrl_conn_request(c, cmd, strlen(cmd), reply, sizeof(reply), &len, timeout_ms);
    if (r < 0)
        return r;
    return strcmp(reply, "OK\n") == 0 ? 0 : -1;
}

} // namespace

ctrl_conn::~ctrl_conn() { ctrl_conn_close(this); }

int ctrl_conn_open(ctrl_conn *c, const char *dest, const char *tmp_dir) {
    ctrl_conn_close(c);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (!dest || !copy_path(to.sun_path, sizeof(to.sun_path), dest) || !copy_path(c->dest, sizeof(c->dest), dest)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int n = snprintf(c->dir, sizeof(c->dir), "%s/cv_ctrl_XXXXXX", tmp_dir ? tmp_dir : "/tmp");
    if (n < 0 || size_t(n) >= sizeof(c->dir)) {
        c->dir[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!mkdtemp(c->dir)) {
        c->dir[0] = '\0';
        return -1;
    }
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    snprintf(local.sun_path, sizeof(local.sun_path), "%s/%d-%d", c->dir, int(getpid()), ++connections_opened);
    copy_path(c->local, sizeof(c->local), local.sun_path);

    c->fd = socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0 || bind(c->fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) < 0 ||
        connect(c->fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0) {
        const int err = errno;
        ctrl_conn_close(c);
        errno = err;
        return -1;
    }
    struct stat st{};
    if (stat(dest, &st) == 0)
        remember_peer(c, st);
    return 0;
}

void ctrl_conn_close(ctrl_conn *c) {
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    if (c->local[0])
        unlink(c->local);
    if (c->dir[0])
        rmdir(c->dir);
    c->local[0] = c->dir[0] = '\0';
}

int ctrl_conn_request(ctrl_conn *c, const char *cmd, size_t cmd_len, char *reply, size_t reply_size,
                      size_t *reply_len, int timeout_ms, ctrl_event_fn on_event, void *ctx) {
    if (c->fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    if (send(c->fd, cmd, cmd_len, 0) < 0)
        return -1;
    for (;;) {
        const int r = wait_readable(c->fd, timeout_ms);
        if (r <= 0)
            return r < 0 ? -1 : -2;
        size_t len = 0;
        if (receive_one(c->fd, reply, reply_size, &len) < 0)
            return -1;
        if (len > 0 && reply[0] == '<') {
            // An event of the daemon, not our reply: wait afresh.
            if (on_event)
                on_event(ctx, reply, len);
            continue;
        }
        if (reply_len)
            *reply_len = len;
        return 0;
    }
}

int ctrl_conn_attach(ctrl_conn *c, int timeout_ms) { return expect_ok(c, "ATTACH", timeout_ms); }

int ctrl_conn_detach(ctrl_conn *c, int timeout_ms) { return expect_ok(c, "DETACH", timeout_ms); }

int ctrl_conn_receive(ctrl_conn *c, char *buf, size_t size, size_t *len, int timeout_ms) {
    if (c->fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    const int r = wait_readable(c->fd, timeout_ms);
    if (r <= 0)
        return r;
    return receive_one(c->fd, buf, size, len) < 0 ? -1 : 1;
}

bool ctrl_conn_peer_present(const ctrl_conn *c) {
    struct stat st{};
    if (c->fd < 0 || stat(c->dest, &st) < 0)
        return false;
    return st.st_dev == c->dest_dev && st.st_ino == c->dest_ino && long(st.st_ctim.tv_sec) == c->dest_ctime_sec &&
           long(st.st_ctim.tv_nsec) == c->dest_ctime_nsec;
}
