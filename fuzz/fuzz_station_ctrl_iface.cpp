// Control commands from a local client for the station: each line of the
// input is one datagram's text for the interface socket's dispatcher, or,
// after a leading '@', for the global socket's. An input that starts with a
// zero octet first puts one BSS into the table: the next octet is the
// length of its elements, which follow, so that listings and BSS texts are
// built from arbitrary elements.
#include <string>

#include "fuzz_station_util.h"
#include "station/ctrl_iface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sta_global *g = fuzz_station::global();
    if (!g)
        return 0;
    g->driver_override = fuzz_station::ops();
    sta_iface *iface = fuzz_station::add_iface(true);
    if (!iface)
        return 0;

    size_t pos = 0;
    if (size >= 2 && data[0] == 0) {
        size_t len = data[1] < size - 2 ? data[1] : size - 2;
        scan_result *res = scan_result_alloc({data + 2, len}, {});
        if (res) {
            res->bssid[0] = 0x02;
            res->bssid[5] = 1;
            res->freq = 2437;
            res->caps = uint16_t(len ? data[2] : 0) | CAPAB_ESS;
            bss_update_start(iface);
            bss_add_or_update(iface, res);
            free(res);
        }
        pos = 2 + len;
    }

    std::string in(reinterpret_cast<const char *>(data) + pos, size - pos);
    size_t at = 0;
    while (at <= in.size()) {
        size_t end = in.find('\n', at);
        if (end == std::string::npos)
            end = in.size();
        std::string cmd = in.substr(at, end - at);
        at = end + 1;
        cmd = cmd.c_str(); // the server ends the text at the first zero
        // The file the interface was read from stays as it is for the next
        // input.
        if (cmd == "SAVE_CONFIG")
            continue;
        if (!cmd.empty() && cmd[0] == '@') {
            cmd = cmd.substr(1, STA_GLOBAL_CTRL_MAX_CMD);
            // Only the interface name: no configuration files or socket
            // folders named by the input.
            if (cmd.starts_with("INTERFACE_ADD "))
                cmd = cmd.substr(0, cmd.find('\t'));
            char reply[STA_GLOBAL_CTRL_REPLY_SIZE];
            process_global_ctrl_command(g, cmd.c_str(), reply, sizeof(reply));
            bool present = false;
            for (sta_iface *i = g->ifaces; i; i = i->next)
                present |= i == iface;
            if (!present)
                break; // the input removed the interface the lines are for
            continue;
        }
        char reply[STA_CTRL_REPLY_SIZE];
        process_ctrl_command(iface, cmd.substr(0, STA_CTRL_MAX_CMD).c_str(), reply, sizeof(reply));
    }
    while (g->ifaces)
        remove_interface(g, g->ifaces);
    fake_driver_state().calls.clear();
    eloop_resume();
    return 0;
}
