// The coupling to a local access-point daemon: one connection per interface,
// opened when the interface is added, and the "DOWN" and "RELOAD ..."
// announcements its state changes make. Each waits for the reply, skipping
// the daemon's events, for up to 10 seconds.
#include "station/ap_link.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "station/hooks.h"
#include "station/station_internal.h"

namespace {

int request(ap_link *link, const char *cmd) {
    char reply[AP_LINK_REPLY_SIZE];
    size_t len = 0;
    int r = ctrl_conn_request(&link->conn, cmd, strlen(cmd), reply, sizeof(reply), &len);
    if (r == -2)
        debug_print(MSG_DEBUG, "AP coupling: '%s' timed out", cmd);
    return r;
}

int announce_down(ap_link *link) {
    if (request(link, "DOWN") != 0) {
        debug_print(MSG_ERROR, "\nFailed to stop corvane AP interfaces\n");
        return -1;
    }
    return 0;
}

} // namespace

ap_link_channel_info ap_link_channel(int freq) {
    if (freq >= 5000)
        return {(freq - 5000) / 5, 2};
    // The 4.9 GHz channels count from 4000 MHz; counting them from 5000
    // would give negative numbers.
    if (freq >= 4000)
        return {(freq - 4000) / 5, 2};
    if (freq == 2484)
        return {14, 1};
    return {(freq - 2407) / 5, 1};
}

int ap_link_open(sta_iface *iface, const char *path) {
    auto *link = new (std::nothrow) ap_link;
    if (!link)
        return -1;
    if (ctrl_conn_open(&link->conn, path) < 0) {
        debug_print(MSG_ERROR, "\nFailed to connect to corvane\n");
        delete link;
        return -1;
    }
    iface->ap = link;
    // The access point stays down until this station has a connection.
    return announce_down(link);
}

void ap_link_close(sta_iface *iface) {
    delete iface->ap; // closes the socket and removes its file
    iface->ap = nullptr;
}

void ap_link_down(sta_iface *iface) {
    if (iface->ap)
        announce_down(iface->ap);
}

void ap_link_announce_channel(sta_iface *iface) {
    const bss_entry *bss = iface->current_bss;
    if (!iface->ap || !bss)
        return;
    const ap_link_channel_info ch = ap_link_channel(bss->freq);
    char cmd[96];
    snprintf(cmd, sizeof(cmd), "RELOAD channel=%d sec_chan=0 hw_mode=%d ieee80211n=%d", ch.channel, ch.hw_mode,
             bss->ht_capab_info != 0 ? 1 : 0);
    if (request(iface->ap, cmd) != 0)
        debug_print(MSG_ERROR, "\nFailed to reload corvane AP interfaces\n");
}
