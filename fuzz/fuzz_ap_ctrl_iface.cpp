// Control commands from a local client: each line of the input is one
// datagram's text for the access point's command dispatcher.
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap/ctrl_iface.h"
#include "ap_mgmt/ap_mgmt.h"

namespace {

driver_ops drv = {.name = "fuzz", .desc = "fuzz"};
ap_iface iface{};
ap_config iconf{};
ap_bss_config conf{};
ap_bss bss{};
char config_path[] = "/tmp/fuzz_ap_ctrl_XXXXXX";

int reload(ap_iface *i) {
    ap_config *c = i->read_config(i, i->config_fname);
    if (!c)
        return -1;
    config_free(c);
    return 0;
}

void setup() {
    debug_level = MSG_ERROR + 1;
    debug_set_output(fopen("/dev/null", "w")); // print-only messages too
    eloop_setup();
    int fd = mkstemp(config_path);
    const char text[] = "interface=wlan0\nssid=fuzz\nchannel=6\n";
    if (fd >= 0) {
        (void)!write(fd, text, sizeof(text) - 1);
        close(fd);
    }
    iface.config_fname = config_path;
    iface.read_config = [](ap_iface *, const char *f) { return config_read_file(f); };
    iface.reload_config = reload;
    snprintf(conf.iface, sizeof(conf.iface), "wlan0");
    snprintf(conf.ssid, sizeof(conf.ssid), "fuzz");
    conf.max_num_sta = 8;
    conf.ap_max_inactivity = 300;
    conf.wpa = 3;
    conf.wpa_key_mgmt = 0x1ff;
    conf.rsn_pairwise = conf.wpa_pairwise = 0x18;
    bss.conf = &conf;
    bss.iconf = &iconf;
    bss.iface = &iface;
    bss.driver = &drv;
    bss.msg_ctx = &bss;
    sta_table_init(&bss);
    bss.ctrl = new ctrl_server; // no socket: events go nowhere
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    sockaddr_un from{};
    from.sun_family = AF_UNIX;
    snprintf(from.sun_path, sizeof(from.sun_path), "/tmp/fuzz_client");
    socklen_t fromlen = socklen_t(offsetof(sockaddr_un, sun_path) + strlen(from.sun_path) + 1);

    std::string in(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t end = in.find('\n', pos);
        if (end == std::string::npos)
            end = in.size();
        std::string cmd = in.substr(pos, end - pos).substr(0, CTRL_IFACE_MAX_CMD);
        cmd = cmd.c_str(); // the server ends the text at the first zero
        char reply[CTRL_IFACE_REPLY_SIZE];
        ctrl_iface_process(&bss, cmd.c_str(), &from, fromlen, reply, sizeof(reply));
        pos = end + 1;
    }
    while (ctrl_monitor *m = bss.ctrl->monitors) {
        bss.ctrl->monitors = m->next;
        delete m;
    }
    station_free_all(&bss);
    return 0;
}
