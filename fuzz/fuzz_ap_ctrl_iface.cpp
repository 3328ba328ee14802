// Control commands from a local client: each line of the input is one
// datagram, sent over a real socket to the access point's control socket
// and read by its receive path (length check, dispatcher, reply, events to
// attached monitors).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap/ctrl_iface.h"
#include "ap_mgmt/ap_mgmt.h"

namespace {

// Feeds the control interface through a socket pair of its own making, with static structures
// standing for one access point. setup runs once, on the first input, and builds the
// configuration, the server socket and a bound client. After that each line is sent by the client
// and received by a direct call to ctrl_server_receive, so no event loop runs. Monitors and
// stations left by the commands are freed at the end of each input.
driver_ops drv = {.name = "fuzz", .desc = "fuzz"};
ap_iface iface{};
ap_config iconf{};
ap_bss_config conf{};
ap_bss bss{};
char config_path[] = "/tmp/fuzz_ap_ctrl_XXXXXX";
char sock_dir[] = "/tmp/fuzz_ap_ctrl_dir_XXXXXX";
int client = -1;
sockaddr_un server_addr{};

// Parses the file again but frees the result instead of installing it, so bss.conf keeps pointing
// at the static conf.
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
    // mkstemp and mkdtemp fill in the XXXXXX in place, so each name may be used only after its
    // call.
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
    if (!mkdtemp(sock_dir))
        abort();
    conf.ctrl_interface = sock_dir;
    if (corvane_ctrl_iface_init(&bss) != 0 || !bss.ctrl)
        abort();
    server_addr.sun_family = AF_UNIX;
    snprintf(server_addr.sun_path, sizeof(server_addr.sun_path), "%s", bss.ctrl->path);
    client = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    // The client is bound to a path of its own because an unbound datagram socket has no address
    // to reply to.
    snprintf(me.sun_path, sizeof(me.sun_path), "%s/client", sock_dir);
    unlink(me.sun_path);
    if (client < 0 || bind(client, reinterpret_cast<sockaddr *>(&me), sizeof(me)) != 0)
        abort();
    atexit([] {
        char path[sizeof(sockaddr_un::sun_path) + 8];
        snprintf(path, sizeof(path), "%s/client", sock_dir);
        unlink(path);
        corvane_ctrl_iface_deinit(&bss);
        unlink(config_path);
    });
}

// Replies and events the client was sent; read so its queue never fills.
void drain() {
    char buf[8192];
    while (recv(client, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    // The bound includes in.size(), so an empty input still sends one empty datagram. "A\nB" sends
    // A and B, while "A\n" sends A and then an empty one.
    while (pos <= in.size()) {
        size_t end = in.find('\n', pos);
        if (end == std::string::npos)
            end = in.size();
        const std::string cmd = in.substr(pos, end - pos);
        // Receiving only after a complete send means the server has a datagram waiting; a line too
        // long for the socket is skipped.
        if (sendto(client, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&server_addr),
                   sizeof(server_addr)) == ssize_t(cmd.size()))
            ctrl_server_receive(bss.ctrl->sock.get(), bss.ctrl, nullptr);
        drain();
        pos = end + 1;
    }
    // The list head moves on before the node is deleted, and the next input starts without
    // attached monitors.
    while (ctrl_monitor *m = bss.ctrl->monitors) {
        bss.ctrl->monitors = m->next;
        delete m;
    }
    station_free_all(&bss);
    return 0;
}
