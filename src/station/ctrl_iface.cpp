// The station's control sockets on the shared datagram server: where the
// interface socket lives and who may use it, the monitor commands, the
// events sent to monitors, waiting for a first monitor, and the global
// socket.
#include "station/ctrl_iface.h"

#include <grp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "station/hooks.h"
#include "station/station_internal.h"

namespace {

// A monitor is dropped after this many failed sends in a row, or after
// more than ten when the error is not a full socket buffer.
constexpr ctrl_monitor_policy monitor_policy{10, 1000};

bool parse_number(const char *s, long *out) {
    if (!*s)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

// Group id of a name or a decimal number; -1 (reported) when it is neither.
long resolve_group(const char *group) {
    if (const struct group *g = getgrnam(group)) {
        debug_print(MSG_DEBUG, "ctrl_interface_group=%d (from group name '%s')", int(g->gr_gid), group);
        return long(g->gr_gid);
    }
    long gid;
    if (!parse_number(group, &gid) || gid < 0 || gid > 0x7fffffffL) {
        debug_print(MSG_ERROR, "CTRL: Invalid group '%s'", group);
        return -1;
    }
    debug_print(MSG_DEBUG, "ctrl_interface_group=%d", int(gid));
    return gid;
}

// A reply is a datagram of its length, with no terminating zero.
size_t copy_text(char *reply, size_t size, std::string_view text) {
    size_t n = text.size() < size ? text.size() : size;
    memcpy(reply, text.data(), n);
    return n;
}

// The interface socket: the monitor commands here, everything else in the
// command table.
size_t iface_dispatch(void *ctx, ctrl_server *srv, const char *cmd, const ctrl_sender &from,
                      char *reply, size_t size) {
    auto *iface = static_cast<sta_iface *>(ctx);
    if (strcmp(cmd, "ATTACH") == 0)
        return copy_text(reply, size, ctrl_server_attach(srv, from) < 0 ? "FAIL\n" : "OK\n");
    if (strcmp(cmd, "DETACH") == 0)
        return copy_text(reply, size, ctrl_server_detach(srv, from) < 0 ? "FAIL\n" : "OK\n");
    if (strncmp(cmd, "LEVEL ", 6) == 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE LEVEL %s", cmd + 6);
        long level;
        if (!parse_number(cmd + 6, &level) || level < INT32_MIN || level > INT32_MAX ||
            ctrl_server_set_level(srv, from, int(level)) < 0)
            return copy_text(reply, size, "FAIL\n");
        return copy_text(reply, size, "OK\n");
    }
    // The command may replace this very server (RECONFIGURE); nothing of it
    // is touched afterwards.
    return process_ctrl_command(iface, cmd, reply, size);
}

size_t global_dispatch(void *ctx, ctrl_server *, const char *cmd, const ctrl_sender &, char *reply,
                       size_t size) {
    return process_global_ctrl_command(static_cast<sta_global *>(ctx), cmd, reply, size);
}

// The message layer's sender: ctx is the interface the message is about.
void send_event(void *ctx, int level, const char *txt, size_t len) {
    auto *iface = static_cast<sta_iface *>(ctx);
    if (iface && iface->ctrl)
        ctrl_server_send_event(iface->ctrl->srv, level, txt, len);
}

} // namespace

int ctrl_location_split(const char *value, const char *conf_group, char *buf, size_t size,
                        const char **dir, const char **group) {
    *dir = *group = nullptr;
    if (strlen(value) >= size)
        return -1;
    memcpy(buf, value, strlen(value) + 1);
    if (strncmp(buf, "DIR=", 4) != 0) {
        *dir = buf;
        *group = conf_group;
        return 0;
    }
    *dir = buf + 4;
    if (char *g = strstr(buf + 4, " GROUP=")) {
        *g = '\0';
        *group = g + 7;
    }
    return 0;
}

int ctrl_iface_init(sta_iface *iface) {
    auto *c = new (std::nothrow) station_ctrl_iface{nullptr, iface};
    if (!c)
        return -1;
    const char *value = iface->conf->ctrl_interface;
    if (!value) {
        iface->ctrl = c; // inert: no socket
        return 0;
    }
    char buf[256];
    const char *dir, *group;
    if (ctrl_location_split(value, iface->conf->ctrl_interface_group, buf, sizeof(buf), &dir,
                            &group) < 0) {
        debug_print(MSG_ERROR, "ctrl_iface path limit exceeded");
        delete c;
        return -1;
    }
    long gid = -1;
    if (group && *group && (gid = resolve_group(group)) < 0) {
        delete c;
        return -1;
    }
    ctrl_server_params p;
    p.dir = dir;
    p.name = iface->ifname;
    p.group = int(gid);
    p.owner = -1; // the group changes, the owner stays
    p.group_dir_mode = 0750;
    p.max_cmd = STA_CTRL_MAX_CMD;
    p.reply_size = STA_CTRL_REPLY_SIZE;
    p.policy = monitor_policy;
    p.dispatch = iface_dispatch;
    p.ctx = iface;
    c->srv = ctrl_server_open(p);
    if (!c->srv) {
        delete c;
        return -1;
    }
    iface->ctrl = c;
    set_msg_ctrl_cb(send_event);
    return 0;
}

void ctrl_iface_deinit(sta_iface *iface) {
    station_ctrl_iface *c = iface->ctrl;
    if (!c)
        return;
    iface->ctrl = nullptr;
    if (c->srv && c->srv->monitors) {
        debug_print(MSG_DEBUG, "CTRL_IFACE wait for attached monitors to receive messages");
        os_pause(1, 0);
    }
    ctrl_server_close(c->srv);
    delete c;
}

void ctrl_iface_wait(sta_iface *iface) {
    ctrl_server *s = iface->ctrl ? iface->ctrl->srv : nullptr;
    if (!s)
        return;
    for (;;) {
        debug_print(MSG_INFO, "CTRL_IFACE - %s - wait for monitor to attach", iface->ifname);
        eloop_block_on_read_sock(s->sock.get());
        char buf[STA_GLOBAL_CTRL_MAX_CMD + 1];
        sockaddr_un from{};
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(s->sock.get(), buf, sizeof(buf) - 1, 0,
                             reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0) {
            debug_print(MSG_ERROR, "recvfrom(ctrl_iface): %s", strerror(errno));
            return;
        }
        buf[n] = '\0';
        auto *to = reinterpret_cast<sockaddr *>(&from);
        if (strcmp(buf, "ATTACH") == 0 && ctrl_server_attach(s, {&from, fromlen}) == 0) {
            sendto(s->sock.get(), "OK\n", 3, 0, to, fromlen);
            return;
        }
        sendto(s->sock.get(), "FAIL\n", 5, 0, to, fromlen);
    }
}

int global_ctrl_iface_init(sta_global *g) {
    const char *path = g->params.ctrl_interface;
    if (!path)
        return 0;
    debug_print(MSG_DEBUG, "Global control interface '%s'", path);
    auto *c = new (std::nothrow) station_global_ctrl_iface{nullptr, g};
    if (!c)
        return -1;
    ctrl_server_params p;
    p.name = path;
    p.max_cmd = STA_GLOBAL_CTRL_MAX_CMD;
    p.reply_size = STA_GLOBAL_CTRL_REPLY_SIZE;
    p.policy = monitor_policy;
    p.dispatch = global_dispatch;
    p.ctx = g;
    c->srv = ctrl_server_open(p);
    if (!c->srv) {
        delete c;
        return -1;
    }
    g->global_ctrl = c;
    return 0;
}

void global_ctrl_iface_deinit(sta_global *g) {
    station_global_ctrl_iface *c = g->global_ctrl;
    if (!c)
        return;
    g->global_ctrl = nullptr;
    ctrl_server_close(c->srv);
    delete c;
}
