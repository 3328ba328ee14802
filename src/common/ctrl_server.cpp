// Control-interface datagram server: setup with stale-socket replacement,
// the receive handler, monitors and event delivery, teardown.
#include "common/ctrl_server.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

void sys_error(const char *what) { debug_print(MSG_ERROR, "%s: %s", what, strerror(errno)); }

// The length from the socket calls counts the family field too. On Linux the path starts at octet
// 2, so a length of 20 gives 18 and an unnamed sender's 2 gives 0; the comparison keeps a shorter
// length from wrapping the unsigned result.
size_t path_octets(socklen_t len) {
    const size_t off = offsetof(sockaddr_un, sun_path);
    return len > off ? len - off : 0;
}

void dump_address(const char *title, const sockaddr_un *addr, socklen_t len) {
    debug_hexdump(MSG_DEBUG, title, {reinterpret_cast<const uint8_t *>(addr->sun_path), path_octets(len)});
}

const char *monitor_path(const ctrl_monitor *m) {
    return m->addr_len > offsetof(sockaddr_un, sun_path) ? m->addr.sun_path : "";
}

// Moves the head on before each delete and leaves monitors null, so the destructor can run it
// again after ctrl_server_close has.
void free_monitors(ctrl_server *s) {
    while (ctrl_monitor *m = s->monitors) {
        s->monitors = m->next;
        delete m;
    }
}

// Creates the directory (0770 whatever the umask when this call made it)
// and hands it to the group.
int make_directory(const ctrl_server_params &p) {
    if (mkdir(p.dir, 0770) < 0) {
        if (errno != EEXIST) {
            sys_error("mkdir[ctrl_interface]");
            return -1;
        }
        debug_print(MSG_DEBUG, "Using existing control interface directory.");
    } else if (chmod(p.dir, 0770) < 0) {
        sys_error("chmod[ctrl_interface]");
        return -1;
    }
    if (p.group < 0)
        return 0;
    if (chown(p.dir, uid_t(p.owner), gid_t(p.group)) < 0) {
        sys_error("chown[ctrl_interface]");
        return -1;
    }
    if (p.group_dir_mode && chmod(p.dir, p.group_dir_mode) < 0) {
        debug_print(MSG_ERROR, "CTRL: chmod[ctrl_interface]: %s", strerror(errno));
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
    // The connect is a probe: for a datagram socket it succeeds only while some process still has
    // a socket bound at the path, and a file left by a dead process refuses it. A successful probe
    // leaves fd connected, but the caller then discards it.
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

// Deleting s runs the destructor, which drops the registration and closes the socket. remove_file
// stays false while the file at the path may belong to another process.
ctrl_server *fail(ctrl_server *s, bool remove_file) {
    if (remove_file)
        unlink(s->path);
    delete s;
    return nullptr;
}

} // namespace

ctrl_server::~ctrl_server() {
    // The registration goes first, so the event loop stops watching the descriptor before its
    // number is closed and can be reused.
    reg.reset();
    sock.reset();
    free_monitors(this);
}

ctrl_server *ctrl_server_open(const ctrl_server_params &p) {
    if (!p.name || !p.dispatch)
        return nullptr;
    if (p.dir && make_directory(p) < 0)
        return nullptr;

    // The added 1 is the slash: a directory of 10 octets and a name of 5 give 16.
    const size_t len = (p.dir ? strlen(p.dir) + 1 : 0) + strlen(p.name);
    if (len > CTRL_MAX_SOCKET_PATH) {
        debug_print(MSG_ERROR, "ctrl_iface path limit exceeded");
        return nullptr;
    }

    auto *s = new (std::nothrow) ctrl_server;
    if (!s)
        return nullptr;
    s->max_cmd = p.max_cmd;
    s->reply_size = p.reply_size;
    s->policy = p.policy;
    s->dispatch = p.dispatch;
    s->ctx = p.ctx;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.dir)
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", p.dir, p.name);
    else
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", p.name);
    // Both fit: the whole path is shorter than sun_path.
    snprintf(s->path, sizeof(s->path), "%s", addr.sun_path);
    if (p.dir)
        snprintf(s->dir, sizeof(s->dir), "%s", p.dir);

    s->sock.reset(socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s->sock) {
        sys_error("socket(PF_UNIX)");
        return fail(s, false);
    }
    const int r = bind_socket(s->sock.get(), &addr);
    if (r < 0)
        return fail(s, r == -1);
    if (p.dir) {
        if (p.group >= 0 && chown(s->path, uid_t(p.owner), gid_t(p.group)) < 0) {
            sys_error("chown[ctrl_interface/ifname]");
            return fail(s, true);
        }
        // The socket gets group access whatever the umask was at bind time.
        if (chmod(s->path, 0770) < 0) {
            sys_error("chmod[ctrl_interface/ifname]");
            return fail(s, true);
        }
    }
    if (s->reg.add(s->sock.get(), ctrl_server_receive, s, nullptr) < 0)
        return fail(s, true);
    return s;
}

void ctrl_server_close(ctrl_server *s) {
    if (!s)
        return;
    if (s->sock) {
        s->reg.reset();
        // The running ctrl_server_receive still has to send its reply through this descriptor, so
        // inside a dispatch it stays open.
        if (!s->dispatching)
            s->sock.reset();
        // Unlinking does not disturb the open socket, so a new server can bind the same path while
        // the old one still answers. The file has to go before rmdir, which removes only empty
        // directories.
        unlink(s->path);
        if (s->dir[0] && rmdir(s->dir) < 0) {
            if (errno == ENOTEMPTY)
                debug_print(MSG_DEBUG, "Control interface directory not empty - leaving it behind");
            else
                sys_error("rmdir[ctrl_interface]");
        }
    }
    if (s->dispatching) {
        // With the list empty, ctrl_server_send_event returns at once if the dispatcher still
        // calls it. ctrl_server_receive frees the record when it sees close_pending.
        free_monitors(s);
        s->close_pending = true;
        return;
    }
    delete s;
}

void ctrl_server_receive(int sock, void *eloop_ctx, void *) {
    auto *s = static_cast<ctrl_server *>(eloop_ctx);
    char buf[4096];
    // Keeps one octet for the terminating zero: max_cmd 255 reads up to 255 octets, 4096 or more
    // reads up to 4095. recvfrom discards the rest of a longer datagram, so the dispatcher sees a
    // cut command.
    const size_t max = s->max_cmd < sizeof(buf) ? s->max_cmd : sizeof(buf) - 1;
    sockaddr_un from{};
    socklen_t fromlen = sizeof(from);
    ssize_t n = recvfrom(sock, buf, max, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n < 0) {
        sys_error("recvfrom(ctrl_iface)");
        return;
    }
    buf[n] = '\0';
    auto *to = reinterpret_cast<sockaddr *>(&from);
    malloc_ptr<char> reply(static_cast<char *>(malloc(s->reply_size)));
    if (!reply) {
        sendto(sock, "FAIL\n", 5, 0, to, fromlen);
        return;
    }
    // Makes ctrl_server_close put off deleting s, so that s is still valid when the dispatcher
    // returns.
    s->dispatching = true;
    const size_t len = s->dispatch(s->ctx, s, buf, {&from, fromlen}, reply.get(), s->reply_size);
    s->dispatching = false;
    sendto(sock, reply.get(), len, 0, to, fromlen);
    // Must follow the send, since the destructor closes sock.
    if (s->close_pending)
        delete s;
}

ctrl_monitor *ctrl_server_find_monitor(ctrl_server *s, const ctrl_sender &from) {
    if (!s || !from.addr)
        return nullptr;
    // Equal lengths are tested first, so memcmp covers the whole of both paths; ctrl_server_attach
    // has limited the stored length to a sockaddr_un, which keeps the comparison inside sun_path.
    for (ctrl_monitor *m = s->monitors; m; m = m->next) {
        // Same length and the same path octets after the family field.
        if (m->addr_len == from.len &&
            memcmp(m->addr.sun_path, from.addr->sun_path, path_octets(from.len)) == 0)
            return m;
    }
    return nullptr;
}

int ctrl_server_attach(ctrl_server *s, const ctrl_sender &from) {
    if (!s || !from.addr || from.len > sizeof(sockaddr_un))
        return -1;
    // There is no search for an existing record: a sender that attaches twice is listed twice and
    // gets each event twice, and one detach takes off the newest record.
    auto *m = new (std::nothrow) ctrl_monitor;
    if (!m)
        return -1;
    // The octets beyond from.len stay zero from the initialiser, which ends a shorter path for
    // monitor_path.
    memcpy(&m->addr, from.addr, from.len);
    m->addr_len = from.len;
    m->next = s->monitors;
    s->monitors = m;
    dump_address("CTRL_IFACE monitor attached", from.addr, from.len);
    return 0;
}

int ctrl_server_detach(ctrl_server *s, const ctrl_sender &from) {
    ctrl_monitor *m = ctrl_server_find_monitor(s, from);
    if (!m)
        return -1;
    for (ctrl_monitor **link = &s->monitors; *link; link = &(*link)->next) {
        if (*link == m) {
            *link = m->next;
            break;
        }
    }
    dump_address("CTRL_IFACE monitor detached", from.addr, from.len);
    delete m;
    return 0;
}

int ctrl_server_set_level(ctrl_server *s, const ctrl_sender &from, int level) {
    ctrl_monitor *m = ctrl_server_find_monitor(s, from);
    if (!m)
        return -1;
    dump_address("CTRL_IFACE changed monitor level", from.addr, from.len);
    m->level = level;
    return 0;
}

void ctrl_server_send_event(ctrl_server *s, int level, const char *txt, size_t len) {
    if (!s || !s->sock || !s->monitors)
        return;
    char prefix[16];
    const int plen = snprintf(prefix, sizeof(prefix), "<%d>", level);
    // Prefix and text leave as one datagram without being copied together; sendmsg only reads the
    // text, hence the cast.
    iovec io[2] = {{prefix, size_t(plen)}, {const_cast<char *>(txt), len}};

    int idx = 0;
    ctrl_monitor **link = &s->monitors;
    while (ctrl_monitor *m = *link) {
        if (level < m->level) {
            link = &m->next;
            idx++;
            continue;
        }
        dump_address("CTRL_IFACE monitor send", &m->addr, m->addr_len);
        msghdr msg{};
        msg.msg_name = &m->addr;
        msg.msg_namelen = m->addr_len;
        msg.msg_iov = io;
        msg.msg_iovlen = 2;
        // MSG_DONTWAIT keeps a monitor that does not read its queue from blocking the event loop.
        if (sendmsg(s->sock.get(), &msg, MSG_DONTWAIT) < 0) {
            const int err = errno;
            debug_print(MSG_INFO, "CTRL_IFACE monitor[%d]: %d - %s", idx, err, strerror(err));
            ++m->errors;
            const ctrl_monitor_policy &p = s->policy;
            bool drop;
            // One counter serves both limits. By default the 11th failure in a row drops the
            // monitor, and ENOENT, its socket file gone, does so at once. With max_errors_nobufs
            // at 1000, ENOBUFS alone drops it at the 1001st, yet ten ENOBUFS followed by another
            // error make 11 and drop it then.
            if (p.max_errors_nobufs)
                drop = m->errors > p.max_errors_nobufs ||
                       (err != ENOBUFS && (m->errors > p.max_errors || err == ENOENT));
            else
                drop = m->errors > p.max_errors || err == ENOENT;
            if (drop) {
                debug_print(MSG_DEBUG, "CTRL_IFACE: detaching monitor '%s'", monitor_path(m));
                *link = m->next;
                // link stays where it is, since it now holds the following monitor.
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
