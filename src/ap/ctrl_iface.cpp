// Control socket of a BSS: setup with stale-socket replacement, the receive
// handler, event delivery to monitors, teardown.
#include "ap/ctrl_iface.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "ap/config.h"

namespace {

// Monitors that failed this many times in a row are dropped.
constexpr int max_monitor_errors = 10;
// sun_path holds 108 octets including the terminating zero.
constexpr size_t max_socket_path = 107;

void sys_error(const char *what) { debug_print(MSG_ERROR, "%s: %s", what, strerror(errno)); }

const char *monitor_path(const ctrl_monitor *m) {
    return m->addr_len > offsetof(sockaddr_un, sun_path) ? m->addr.sun_path : "";
}

void dump_monitor(const char *title, const sockaddr_un *addr, socklen_t len) {
    size_t off = offsetof(sockaddr_un, sun_path);
    size_t n = len > off ? len - off : 0;
    debug_hexdump(MSG_DEBUG, title, {reinterpret_cast<const uint8_t *>(addr->sun_path), n});
}

void free_monitors(ctrl_iface_bss *c) {
    while (c->monitors) {
        ctrl_monitor *m = c->monitors;
        c->monitors = m->next;
        delete m;
    }
}

void release(ctrl_iface_bss *c, bool remove_file) {
    c->reg.reset();
    c->sock.reset();
    if (remove_file && c->path)
        unlink(c->path);
    free_monitors(c);
    free(c->path);
    free(c->dir);
    delete c;
}

} // namespace

void ctrl_iface_receive(int sock, void *eloop_ctx, void *) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    char buf[CTRL_IFACE_MAX_CMD + 1];
    sockaddr_un from{};
    socklen_t fromlen = sizeof(from);
    ssize_t n = recvfrom(sock, buf, CTRL_IFACE_MAX_CMD, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n < 0) {
        sys_error("recvfrom(ctrl_iface)");
        return;
    }
    buf[n] = '\0';
    debug_hexdump_ascii_key(strcmp(buf, "PING") == 0 ? MSG_EXCESSIVE : MSG_DEBUG, "RX ctrl_iface",
                            {reinterpret_cast<const uint8_t *>(buf), size_t(n)});

    malloc_ptr<char> reply(static_cast<char *>(malloc(CTRL_IFACE_REPLY_SIZE)));
    if (!reply) {
        sendto(sock, "FAIL\n", 5, 0, reinterpret_cast<sockaddr *>(&from), fromlen);
        return;
    }
    size_t len = ctrl_iface_process(bss, buf, &from, fromlen, reply.get(), CTRL_IFACE_REPLY_SIZE);
    sendto(sock, reply.get(), len, 0, reinterpret_cast<sockaddr *>(&from), fromlen);
}

namespace {

// Creates the directory (0770 whatever the umask when this call made it)
// and hands it to the configured group.
int make_directory(const ap_bss_config *conf) {
    const char *dir = conf->ctrl_interface;
    if (mkdir(dir, 0770) < 0) {
        if (errno != EEXIST) {
            sys_error("mkdir[ctrl_interface]");
            return -1;
        }
        debug_print(MSG_DEBUG, "Using existing control interface directory.");
    } else if (chmod(dir, 0770) < 0) {
        sys_error("chmod[ctrl_interface]");
        return -1;
    }
    if (conf->ctrl_interface_group_set && chown(dir, 0, gid_t(conf->ctrl_interface_group)) < 0) {
        sys_error("chown[ctrl_interface]");
        return -1;
    }
    return 0;
}

// Binds, replacing a socket file that no process serves any more.
// Returns 0, -1 (remove the file on cleanup) or -2 (in use: leave it).
int bind_socket(int fd, const sockaddr_un *addr) {
    auto *sa = reinterpret_cast<const sockaddr *>(addr);
    if (bind(fd, sa, sizeof(*addr)) == 0)
        return 0;
    debug_print(MSG_DEBUG, "ctrl_iface bind(PF_UNIX) failed: %s", strerror(errno));
    if (connect(fd, sa, sizeof(*addr)) == 0) {
        debug_print(MSG_INFO, "ctrl_iface exists and seems to be in use - cannot override it");
        debug_print(MSG_INFO, "Delete '%s' manually if it is not used anymore", addr->sun_path);
        return -2;
    }
    debug_print(MSG_DEBUG, "ctrl_iface exists, but does not allow connections - assuming it was "
                           "leftover from forced program termination");
    if (unlink(addr->sun_path) < 0) {
        sys_error("unlink[ctrl_iface]");
        debug_print(MSG_ERROR, "Could not unlink existing ctrl_iface socket '%s'", addr->sun_path);
        return -2;
    }
    if (bind(fd, sa, sizeof(*addr)) < 0) {
        sys_error("bind(PF_UNIX)");
        return -1;
    }
    debug_print(MSG_DEBUG, "Successfully replaced leftover ctrl_iface socket '%s'", addr->sun_path);
    return 0;
}

} // namespace

int corvane_ctrl_iface_init(ap_bss *bss) {
    const ap_bss_config *conf = bss->conf;
    if (!conf || !conf->ctrl_interface)
        return 0;
    if (make_directory(conf) < 0)
        return -1;

    size_t dlen = strlen(conf->ctrl_interface);
    size_t ilen = strlen(conf->iface);
    if (dlen + 1 + ilen > max_socket_path) {
        debug_print(MSG_ERROR, "ctrl_iface path '%s/%s' is too long", conf->ctrl_interface, conf->iface);
        return -1;
    }

    auto *c = new (std::nothrow) ctrl_iface_bss;
    if (!c)
        return -1;
    c->dir = strdup(conf->ctrl_interface);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", conf->ctrl_interface, conf->iface);
    c->path = strdup(addr.sun_path);
    if (!c->dir || !c->path) {
        release(c, false);
        return -1;
    }

    c->sock.reset(socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!c->sock) {
        sys_error("socket(PF_UNIX)");
        release(c, false);
        return -1;
    }
    int r = bind_socket(c->sock.get(), &addr);
    if (r < 0) {
        release(c, r == -1);
        return -1;
    }
    if (conf->ctrl_interface_group_set && chown(c->path, 0, gid_t(conf->ctrl_interface_group)) < 0) {
        sys_error("chown[ctrl_interface/ifname]");
        release(c, true);
        return -1;
    }
    // The socket gets group access whatever the umask was at bind time.
    if (chmod(c->path, 0770) < 0) {
        sys_error("chmod[ctrl_interface/ifname]");
        release(c, true);
        return -1;
    }
    if (c->reg.add(c->sock.get(), ctrl_iface_receive, bss, nullptr) < 0) {
        release(c, true);
        return -1;
    }
    bss->ctrl = c;
    bss->msg_ctx = bss;
    set_msg_ctrl_cb(ctrl_iface_send_event);
    return 0;
}

void corvane_ctrl_iface_deinit(ap_bss *bss) {
    ctrl_iface_bss *c = bss ? bss->ctrl : nullptr;
    if (!c)
        return;
    bss->ctrl = nullptr;
    if (c->sock) {
        c->reg.reset();
        c->sock.reset();
        unlink(c->path);
        if (rmdir(c->dir) < 0) {
            if (errno == ENOTEMPTY)
                debug_print(MSG_DEBUG, "Control interface directory not empty - leaving it behind");
            else
                sys_error("rmdir[ctrl_interface]");
        }
    }
    release(c, false);
}

void ctrl_iface_send_event(void *ctx, int level, const char *txt, size_t len) {
    auto *bss = static_cast<ap_bss *>(ctx);
    ctrl_iface_bss *c = bss ? bss->ctrl : nullptr;
    if (!c || !c->sock || !c->monitors)
        return;
    char prefix[16];
    int plen = snprintf(prefix, sizeof(prefix), "<%d>", level);
    iovec io[2] = {{prefix, size_t(plen)}, {const_cast<char *>(txt), len}};

    int idx = 0;
    ctrl_monitor **link = &c->monitors;
    while (ctrl_monitor *m = *link) {
        if (level < m->level) {
            link = &m->next;
            idx++;
            continue;
        }
        dump_monitor("CTRL_IFACE monitor send", &m->addr, m->addr_len);
        msghdr msg{};
        msg.msg_name = &m->addr;
        msg.msg_namelen = m->addr_len;
        msg.msg_iov = io;
        msg.msg_iovlen = 2;
        if (sendmsg(c->sock.get(), &msg, MSG_DONTWAIT) < 0) {
            int err = errno;
            debug_print(MSG_INFO, "CTRL_IFACE monitor[%d]: %d - %s", idx, err, strerror(err));
            if (++m->errors > max_monitor_errors || err == ENOENT) {
                debug_print(MSG_DEBUG, "CTRL_IFACE: detaching monitor '%s'", monitor_path(m));
                *link = m->next;
                delete m;
                idx++;
                continue;
            }
        } else {
            m->errors = 0;
        }
        link = &m->next;
        idx++;
    }
}
