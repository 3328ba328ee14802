// The access point's control socket: one Unix datagram socket per BSS, the
// monitors attached to it, and the command dispatcher.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

#include "ap/ap.h"
#include "common/common.h"
#include "runtime/runtime.h"

struct ap_config;

// Hooks installed as ap_iface::ctrl_iface_init / ctrl_iface_deinit.
// Without ctrl_interface init succeeds and opens nothing.
int corvane_ctrl_iface_init(ap_bss *bss);
void corvane_ctrl_iface_deinit(ap_bss *bss);

// Reads one datagram from the BSS's socket (eloop_ctx: the BSS) and answers
// it, as the event loop does.
void ctrl_iface_receive(int sock, void *eloop_ctx, void *sock_ctx);

// The message-control callback: ctx is the BSS that produced the event.
void ctrl_iface_send_event(void *ctx, int level, const char *txt, size_t len);

inline constexpr size_t CTRL_IFACE_MAX_CMD = 255;
inline constexpr size_t CTRL_IFACE_REPLY_SIZE = 4096;

// Runs one command as if it had come from `from` and writes the reply
// (no terminating zero) into reply; returns the reply length. Monitor
// commands need bss->ctrl.
size_t ctrl_iface_process(ap_bss *bss, const char *cmd, const sockaddr_un *from, socklen_t fromlen,
                          char *reply, size_t reply_size);

// Applies the "RELOAD " tokens to a configuration just read: channel=,
// ht_capab=, ht_capab_mask=, sec_chan=, hwmode= (or hw_mode=), ieee80211n=.
// The walk stops at the first token it does not know.
void ctrl_iface_apply_overrides(ap_config *conf, const char *overrides);
