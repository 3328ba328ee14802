// The station's control sockets: one per interface in the directory its
// configuration names, and the process-wide one given with -g; the command
// dispatchers behind them. Private to the station folder.
#pragma once

#include <cstddef>

#include "common/common.h"

struct sta_iface;
struct sta_global;

struct station_ctrl_iface {
    ctrl_server *srv; // nullptr: no ctrl_interface configured
    sta_iface *iface;
};

struct station_global_ctrl_iface {
    ctrl_server *srv;
    sta_global *global;
};

// Longest command and reply of each socket.
inline constexpr size_t STA_CTRL_MAX_CMD = 4095;
inline constexpr size_t STA_CTRL_REPLY_SIZE = 4096;
inline constexpr size_t STA_GLOBAL_CTRL_MAX_CMD = 255;
inline constexpr size_t STA_GLOBAL_CTRL_REPLY_SIZE = 2048;

// Runs one command of the interface socket (everything but ATTACH, DETACH
// and LEVEL) and writes its reply, without a terminating zero, into reply;
// returns the reply length.
size_t process_ctrl_command(sta_iface *iface, const char *cmd, char *reply, size_t reply_size);
size_t process_global_ctrl_command(sta_global *global, const char *cmd, char *reply,
                                   size_t reply_size);

// Splits a ctrl_interface value into its directory and group: a plain path,
// or "DIR=" path with an optional " GROUP=" name or number. The group comes
// from ctrl_interface_group (may be null) unless the value names one.
// dir and group point into buf; 0, or -1 when buf is too small.
int ctrl_location_split(const char *value, const char *conf_group, char *buf, size_t size,
                        const char **dir, const char **group);
