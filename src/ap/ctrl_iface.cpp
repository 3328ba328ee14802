// Control socket of a BSS: the shared datagram server bound to this BSS's
// command dispatcher and message context.
#include "ap/ctrl_iface.h"

#include <cstring>

#include "ap/config.h"

namespace {

// Dumps the command as received and runs it.
size_t dispatch(void *ctx, ctrl_server *, const char *cmd, const ctrl_sender &from, char *reply,
                size_t reply_size) {
    // Only a command that is exactly "PING" is logged at MSG_EXCESSIVE; the others use MSG_DEBUG.
    debug_hexdump_ascii_key(strcmp(cmd, "PING") == 0 ? MSG_EXCESSIVE : MSG_DEBUG, "RX ctrl_iface",
                            {reinterpret_cast<const uint8_t *>(cmd), strlen(cmd)});
    // ctx is the BSS that corvane_ctrl_iface_init stored in the server parameters.
    return ctrl_iface_process(static_cast<ap_bss *>(ctx), cmd, from.addr, from.len, reply, reply_size);
}

} // namespace

void ctrl_iface_receive(int sock, void *eloop_ctx, void *) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    // Once deinit has cleared bss->ctrl, a call for that BSS reads nothing.
    if (bss && bss->ctrl)
        ctrl_server_receive(sock, bss->ctrl, nullptr);
}

int corvane_ctrl_iface_init(ap_bss *bss) {
    const ap_bss_config *conf = bss->conf;
    if (!conf || !conf->ctrl_interface)
        return 0;
    ctrl_server_params p;
    p.dir = conf->ctrl_interface;
    p.name = conf->iface;
    // A separate flag tells whether a group was configured, because 0 is itself a valid group id;
    // -1 stands for none.
    p.group = conf->ctrl_interface_group_set ? int(conf->ctrl_interface_group) : -1;
    p.owner = 0;
    p.max_cmd = CTRL_IFACE_MAX_CMD;
    p.reply_size = CTRL_IFACE_REPLY_SIZE;
    p.dispatch = dispatch;
    p.ctx = bss;
    ctrl_server *c = ctrl_server_open(p);
    // On failure the BSS is left unchanged: ctrl, msg_ctx and the callback are set only once the
    // server is open.
    if (!c)
        return -1;
    bss->ctrl = c;
    // The callback is one plain function that carries no BSS of its own, so msg_ctx has to name
    // the BSS; ctrl_iface_send_event casts its ctx back to that type.
    bss->msg_ctx = bss;
    set_msg_ctrl_cb(ctrl_iface_send_event);
    return 0;
}

void corvane_ctrl_iface_deinit(ap_bss *bss) {
    if (!bss || !bss->ctrl)
        return;
    ctrl_server_close(bss->ctrl);
    // Clearing the pointer turns a second deinit into a no-op and stops ctrl_iface_receive from
    // using the closed server.
    bss->ctrl = nullptr;
}

void ctrl_iface_send_event(void *ctx, int level, const char *txt, size_t len) {
    auto *bss = static_cast<ap_bss *>(ctx);
    // Events raised without a BSS context are dropped here.
    if (bss)
        ctrl_server_send_event(bss->ctrl, level, txt, len);
}
