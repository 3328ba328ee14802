// Network namespaces for the packet-socket tests, compiled once.
#include "netns_fixture.h"

// The exit status is dropped, so a failed command that printed nothing looks the same as a silent
// success.
std::string sh_out(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The static runs probe() once per process; later calls reuse its verdict.
std::string netns::unavailable() {
    static std::string why = probe();
    return why;
}

std::string netns::probe() {
    if (geteuid() != 0)
        return "needs root for network namespaces, veth and packet sockets";
    sweep_stale();
    netns t;
    if (!t.ok())
        return "`ip netns add` failed here";
    // Both ends are created inside t, so deleting that namespace on return removes them too.
    if (t.ip("link add name cvprobe0 type veth peer name cvprobe1") != 0)
        return "cannot create veth pairs here";
    return "";
}

void netns::sweep_stale() {
    DIR *d = opendir("/var/run/netns");
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        int pid, n;
        // The name carries its creator's pid: cvt812_0 is deleted only if process 812 no longer
        // exists. Only ESRCH proves that; EPERM would mean it is alive under another user.
        if (sscanf(e->d_name, "cvt%d_%d", &pid, &n) == 2 && pid != getpid() &&
            kill(pid, 0) < 0 && errno == ESRCH)
            sh(std::string("ip netns del ") + e->d_name);
    }
    closedir(d);
}

std::string netns::enter(bool fresh_sysfs) const {
    std::string path = "/var/run/netns/" + name_;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "open " + path + ": " + strerror(errno);
    if (setns(fd, CLONE_NEWNET) < 0)
        return std::string("setns: ") + strerror(errno);
    close(fd);
    if (fresh_sysfs) {
        // Mounts are made private first, so that detaching /sys below does not propagate to the
        // host. This follows setns() because the new sysfs shows the namespace current at mount
        // time.
        if (unshare(CLONE_NEWNS) < 0 || mount("", "/", nullptr, MS_PRIVATE | MS_REC, nullptr) < 0)
            return std::string("mount namespace: ") + strerror(errno);
        umount2("/sys", MNT_DETACH);
        if (mount("sysfs", "/sys", "sysfs", 0, nullptr) < 0)
            return std::string("mount sysfs: ") + strerror(errno);
    }
    return "";
}

// Splits ms into seconds and microseconds: 1500 becomes 1 and 500000.
void serve_for_ms(unsigned ms) {
    eloop_add_timeout(ms / 1000, (ms % 1000) * 1000, [](void *, void *) { eloop_stop(); }, nullptr,
                      nullptr);
    eloop_serve();
}

std::string mac_text(const uint8_t *a) {
    char b[18];
    snprintf(b, sizeof(b), MACSTR, MAC2STR(a));
    return b;
}
