// Interface flag, hardware address and bridge ioctls, and the bridge-port
// lookup through sysfs.

#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "drivers/driver.h"
#include "runtime/runtime.h"

namespace {

// Reads and changes interface flags, hardware addresses and bridge membership through ioctls on a
// socket the caller supplies. Most requests start in fill_ifreq, which sets errno for an unusable
// name, so one error branch serves both a bad name and a failed ioctl. The flag functions return a
// negative errno, with -999 when errno is zero so that a failure cannot look like success; the
// others return -1. br_get needs no socket, as it reads a sysfs link.
int neg_errno() { return errno ? -errno : -999; }

// Fills ifr_name; a name the kernel cannot hold is refused with errno set.
bool fill_ifreq(ifreq &ifr, const char *ifname) {
    memset(&ifr, 0, sizeof(ifr));
    if (ifname_copy(ifr.ifr_name, ifname) < 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

} // namespace

int set_iface_up(int sock, const char *ifname, int up) {
    if (sock < 0)
        return -1;
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname) || ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
        int ret = neg_errno();
        debug_print(MSG_ERROR, "Could not read interface %s flags: %s", ifname, strerror(-ret));
        return ret;
    }
    bool is_up = ifr.ifr_flags & IFF_UP;
    // bool(up) folds any nonzero value to true, so up = 2 on an interface that is already up
    // returns 0 without a write.
    if (bool(up) == is_up)
        return 0;
    // SIOCSIFFLAGS writes the whole flag word, so the bits just read are kept and IFF_UP alone
    // changes: 0x1002 becomes 0x1003.
    if (up)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) {
        int ret = neg_errno();
        debug_print(MSG_ERROR, "Could not set interface %s flags: %s", ifname, strerror(-ret));
        return ret;
    }
    return 0;
}

// Three-way result: 1 up, 0 down, negative on failure. A plain truth test would take a failure for
// up.
int iface_is_up(int sock, const char *ifname) {
    if (sock < 0)
        return -1;
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname) || ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
        int ret = neg_errno();
        debug_print(MSG_ERROR, "Could not read interface %s flags: %s", ifname, strerror(-ret));
        return ret;
    }
    return (ifr.ifr_flags & IFF_UP) ? 1 : 0;
}

int get_ifhwaddr(int sock, const char *ifname, uint8_t *addr) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname) || ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) {
        debug_print(MSG_ERROR, "Could not get interface %s hwaddr: %s", ifname, strerror(errno));
        return -1;
    }
    // sa_data holds a 6-byte Ethernet address only for this family; loopback, for one, reports
    // another and is refused. addr is written on success alone.
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        debug_print(MSG_ERROR, "%s: Invalid HW-addr family 0x%04x", ifname,
                    ifr.ifr_hwaddr.sa_family);
        return -1;
    }
    memcpy(addr, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int set_ifhwaddr(int sock, const char *ifname, const uint8_t *addr) {
    ifreq ifr;
    if (fill_ifreq(ifr, ifname)) {
        ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(ifr.ifr_hwaddr.sa_data, addr, 6);
        if (ioctl(sock, SIOCSIFHWADDR, &ifr) == 0)
            return 0;
    }
    debug_print(MSG_DEBUG, "Could not set interface %s hwaddr: %s", ifname, strerror(errno));
    return -1;
}

namespace {

// Adds or removes a bridge; what names the deed for the log.
int br_ioctl(int sock, const char *brname, unsigned long req, const char *what) {
    // The kernel takes a bare, fixed-size name buffer for these two requests, not an ifreq.
    char name[IFNAME_SIZE];
    if (ifname_copy(name, brname) < 0)
        errno = ENAMETOOLONG;
    else if (ioctl(sock, req, name) == 0)
        return 0;
    debug_print(MSG_ERROR, "Could not %s bridge %s: %s", what, brname, strerror(errno));
    return -1;
}

} // namespace

int br_add(int sock, const char *brname) { return br_ioctl(sock, brname, SIOCBRADDBR, "add"); }

int br_del(int sock, const char *brname) { return br_ioctl(sock, brname, SIOCBRDELBR, "remove"); }

namespace {

// 0, -1 after a failed ioctl (errno set), -2 when the port does not exist.
int br_port_ioctl(int sock, const char *brname, const char *ifname, unsigned long req) {
    char name[IFNAME_SIZE];
    if (ifname_copy(name, ifname) < 0)
        return -2;
    unsigned ifindex = if_nametoindex(name);
    if (ifindex == 0)
        return -2;
    ifreq ifr;
    if (!fill_ifreq(ifr, brname))
        return -1;
    // The request names the bridge in ifr_name and the port by index, which is why the port was
    // resolved first.
    ifr.ifr_ifindex = int(ifindex);
    return ioctl(sock, req, &ifr) == 0 ? 0 : -1;
}

} // namespace

int br_add_if(int sock, const char *brname, const char *ifname) {
    int r = br_port_ioctl(sock, brname, ifname, SIOCBRADDIF);
    if (r == 0)
        return 0;
    // Only -1 comes with a meaningful errno. A missing port (-2) is not logged here, and the
    // caller sees -1 for both.
    if (r == -1)
        debug_print(MSG_ERROR, "Could not add interface %s into bridge %s: %s", ifname, brname,
                    strerror(errno));
    return -1;
}

int br_del_if(int sock, const char *brname, const char *ifname) {
    int r = br_port_ioctl(sock, brname, ifname, SIOCBRDELIF);
    if (r == 0)
        return 0;
    if (r == -1)
        debug_print(MSG_ERROR, "Could not remove interface %s from bridge %s: %s", ifname, brname,
                    strerror(errno));
    return -1;
}

int br_get(char *brname, const char *ifname) {
    brname[0] = '\0';
    char name[IFNAME_SIZE];
    // The name becomes one path component below, so a slash, "." or ".." would lead the lookup out
    // of the interface's own directory.
    if (ifname_copy(name, ifname) < 0 || strchr(name, '/') || !strcmp(name, ".") ||
        !strcmp(name, ".."))
        return -1;
    char path[128], target[128];
    snprintf(path, sizeof(path), "/sys/class/net/%s/brport/bridge", name);
    // readlink adds no terminator, so one byte is held back for it. An interface in no bridge has
    // no such link and ends in the -1 return.
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n < 0)
        return -1;
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    // The bridge is the last component of the link: a target of ../../br0 gives br0.
    const char *br = slash ? slash + 1 : target;
    return ifname_copy(brname, br);
}
