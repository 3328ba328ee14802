// Drives the wireless-extensions back-end inside the VM rig, where the
// kernel's cfg80211 offers its wireless-extensions compatibility on
// simulated radios; the scenario checks what the kernel then shows through
// `iw` and `ping`. A test program only: never part of the product.
//
//   wext_probe IFACE SSID
//       init, capabilities, scan until SSID is listed, an open association
//       to it (EVENT_ASSOC through the link events), operational state up;
//       prints READY and waits for SIGUSR1; then key and PMKSA operations,
//       disassociation (EVENT_DISASSOC) and teardown; prints DONE.
//       Every ioctl is printed as "IOCTL name rc=R errno=E" and the raw
//       SIOCGIWSCAN data and IFLA_WIRELESS link messages as hex, for the
//       unit tests' fixtures.
//   wext_probe init-fail IFACE
//       init on a name that cannot start: it must answer null and leave no
//       descriptor open.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drivers/wext_priv.h"

namespace {

const char *ioctl_name(unsigned long req) {
    switch (req) {
#define N(x)                                                                                       \
    case x:                                                                                        \
        return #x;
        N(SIOCSIWFREQ) N(SIOCSIWMODE) N(SIOCGIWMODE) N(SIOCGIWRANGE) N(SIOCSIWAP) N(SIOCGIWAP)
        N(SIOCSIWMLME) N(SIOCSIWSCAN) N(SIOCGIWSCAN) N(SIOCSIWESSID) N(SIOCGIWESSID)
        N(SIOCSIWENCODE) N(SIOCSIWGENIE) N(SIOCSIWAUTH) N(SIOCSIWENCODEEXT) N(SIOCSIWPMKSA)
#undef N
    default:
        return "OTHER";
    }
}

void print_hex(const char *tag, const uint8_t *p, size_t n) {
    std::printf("%s ", tag);
    for (size_t i = 0; i < n; i++)
        std::printf("%02x", p[i]);
    std::printf("\n");
}

// Every ioctl of the back-end, with what the kernel answered.
int logging_ioctl(int fd, unsigned long req, void *arg) {
    int rc = ioctl(fd, req, arg);
    int err = errno;
    auto *iwr = static_cast<iwreq *>(arg);
    if (req == SIOCSIWAUTH)
        std::printf("IOCTL SIOCSIWAUTH param=%d value=0x%x rc=%d errno=%d\n",
                    iwr->u.param.flags & IW_AUTH_INDEX, unsigned(iwr->u.param.value), rc,
                    rc < 0 ? err : 0);
    else
        std::printf("IOCTL %s rc=%d errno=%d\n", ioctl_name(req), rc, rc < 0 ? err : 0);
    if (req == SIOCGIWSCAN && rc == 0)
        print_hex("RAWSCAN", static_cast<const uint8_t *>(iwr->u.data.pointer), iwr->u.data.length);
    std::fflush(stdout);
    errno = err;
    return rc;
}

enum class step { scanning, associating, associated, leaving };

struct probe {
    const char *ifname;
    const char *ssid;
    void *priv = nullptr;
    step st = step::scanning;
    int scans = 0;
    uint8_t bssid[6] = {};
    int freq = 0;
    int rc = 1;
    unique_fd raw_nl;
    eloop_read_registration raw_reg;
};

probe P;

void fail(const char *what) {
    std::printf("FAIL %s\n", what);
    std::fflush(stdout);
    eloop_stop();
}

void give_up(void *, void *) { fail("time limit of the current step"); }

void arm_limit(unsigned secs) {
    eloop_cancel_timeouts(give_up, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
    eloop_add_timeout(secs, 0, give_up, nullptr, nullptr);
}

void start_scan() {
    scan_params sp{};
    P.scans++;
    std::printf("RESULT scan=%d\n", wext_driver_ops.scan(P.priv, &sp));
    std::fflush(stdout);
    arm_limit(40);
}

void associate() {
    assoc_params ap{};
    ap.bssid = P.bssid;
    ap.ssid = reinterpret_cast<const uint8_t *>(P.ssid);
    ap.ssid_len = strlen(P.ssid);
    ap.freq = P.freq;
    ap.pairwise_suite = assoc_cipher::none;
    ap.group_suite = assoc_cipher::none;
    ap.key_mgmt_suite = assoc_key_mgmt::none;
    ap.auth_alg = AUTH_ALG_OPEN_SYSTEM;
    ap.mode = assoc_mode::infra;
    P.st = step::associating;
    std::printf("RESULT associate=%d\n", wext_driver_ops.associate(P.priv, &ap));
    std::fflush(stdout);
    arm_limit(30);
}

void read_results(void *, void *) {
    scan_results *res = wext_driver_ops.get_scan_results(P.priv);
    if (!res) {
        fail("get_scan_results");
        return;
    }
    bool found = false;
    for (size_t i = 0; i < res->num; i++) {
        const scan_result *r = res->res[i];
        auto ies = scan_result_ies(r);
        std::string_view ssid;
        if (ies.size() >= 2 && ies[0] == 0 && ies[1] <= ies.size() - 2)
            ssid = {reinterpret_cast<const char *>(ies.data() + 2), ies[1]};
        std::printf("BSS " MACSTR " freq=%d caps=0x%04x qual=%d level=%d noise=%d flags=0x%x "
                    "tsf=%llu ssid=%.*s ",
                    MAC2STR(r->bssid), r->freq, r->caps, r->qual, r->level, r->noise, r->flags,
                    static_cast<unsigned long long>(r->tsf), int(ssid.size()), ssid.data());
        print_hex("ies", ies.data(), ies.size());
        if (ssid == P.ssid) {
            found = true;
            memcpy(P.bssid, r->bssid, 6);
            P.freq = r->freq;
        }
    }
    scan_results_free(res);
    if (found)
        associate();
    else if (P.scans < 8)
        start_scan();
    else
        fail("SSID not in the scan results");
}

void leave_done(void *, void *);

void on_associated(void *, void *) {
    uint8_t bssid[6], ssid[32];
    int br = wext_driver_ops.get_bssid(P.priv, bssid);
    std::printf("RESULT get_bssid=%d " MACSTR "\n", br, MAC2STR(bssid));
    int sl = wext_driver_ops.get_ssid(P.priv, ssid);
    std::printf("RESULT get_ssid=%d %.*s\n", sl, sl > 0 ? sl : 0, reinterpret_cast<char *>(ssid));
    std::printf("RESULT set_operstate=%d\n", wext_driver_ops.set_operstate(P.priv, 1));
    eloop_cancel_timeouts(give_up, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
    std::printf("READY\n");
    std::fflush(stdout);
}

void on_usr1(int, void *) {
    if (P.st != step::associated)
        return;
    // What the compatibility layer does with the other operations.
    static const uint8_t wep[5] = {1, 2, 3, 4, 5};
    static const uint8_t pmkid[16] = {0x11};
    std::printf("RESULT set_key_wep=%d\n",
                wext_driver_ops.set_key(P.ifname, P.priv, wpa_alg::wep, nullptr, 1, 0, {},
                                            std::span<const uint8_t>(wep, sizeof(wep))));
    std::printf("RESULT set_key_none=%d\n",
                wext_driver_ops.set_key(P.ifname, P.priv, wpa_alg::none, nullptr, 1, 0, {}, {}));
    std::printf("RESULT add_pmkid=%d\n", wext_driver_ops.add_pmkid(P.priv, P.bssid, pmkid));
    std::printf("RESULT remove_pmkid=%d\n", wext_driver_ops.remove_pmkid(P.priv, P.bssid, pmkid));
    std::printf("RESULT flush_pmkid=%d\n", wext_driver_ops.flush_pmkid(P.priv));
    std::printf("RESULT set_countermeasures=%d\n", wext_driver_ops.set_countermeasures(P.priv, 0));
    P.st = step::leaving;
    std::printf("RESULT disassociate=%d\n", wext_driver_ops.disassociate(P.priv, P.bssid, 3));
    std::fflush(stdout);
    arm_limit(10);
}

void leave_done(void *, void *) {
    eloop_cancel_timeouts(give_up, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
    P.rc = 0;
    eloop_stop();
}

const char *short_name(driver_event c) {
    const char *n = driver_event_name(c);
    return strncmp(n, "EVENT_", 6) == 0 ? n + 6 : n;
}

void on_event(void *ctx, driver_event code, const driver_event_data *d) {
    std::printf("EVENT %s ctx=%s", short_name(code), ctx == &P ? "ok" : "wrong");
    if (code == driver_event::EVENT_ASSOCINFO && d)
        std::printf(" req_ies=%zu resp_ies=%zu", d->assoc_info.req_ies_len,
                    d->assoc_info.resp_ies_len);
    if (code == driver_event::EVENT_INTERFACE_STATUS && d)
        std::printf(" ifname=%s ievent=%d", d->interface_status.ifname,
                    int(d->interface_status.ievent));
    std::printf("\n");
    std::fflush(stdout);
    if (code == driver_event::EVENT_SCAN_RESULTS && P.st == step::scanning)
        eloop_add_timeout(0, 0, read_results, nullptr, nullptr);
    if (code == driver_event::EVENT_ASSOC && P.st == step::associating) {
        P.st = step::associated;
        eloop_add_timeout(0, 0, on_associated, nullptr, nullptr);
    }
    if (code == driver_event::EVENT_DISASSOC && P.st == step::leaving)
        eloop_add_timeout(0, 0, leave_done, nullptr, nullptr);
}

// The link messages the back-end parses, as the kernel sent them.
void raw_link(int sock, void *, void *) {
    alignas(nlmsghdr) uint8_t buf[8192];
    ssize_t n = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0)
        return;
    std::span<const uint8_t> all(buf, size_t(n));
    size_t pos = 0;
    while (all.size() - pos >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        memcpy(&h, all.data() + pos, sizeof(h));
        if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > all.size() - pos)
            break;
        if (h.nlmsg_type == RTM_NEWLINK && h.nlmsg_len > NLMSG_LENGTH(sizeof(ifinfomsg))) {
            auto attrs = all.subspan(pos + NLMSG_LENGTH(sizeof(ifinfomsg)),
                                     h.nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
            if (netlink_attr_find(attrs, IFLA_WIRELESS))
                print_hex("RAWLINK", all.data() + pos, h.nlmsg_len);
        }
        pos += NLMSG_ALIGN(h.nlmsg_len);
    }
    std::fflush(stdout);
}

void open_raw_listener() {
    P.raw_nl.reset(socket(PF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (P.raw_nl && bind(P.raw_nl.get(), reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0)
        P.raw_reg.add(P.raw_nl.get(), raw_link, nullptr, nullptr);
}

int count_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

int cmd_init_fail(const char *ifname) {
    eloop_setup();
    int before = count_fds();
    void *priv = wext_driver_ops.init(&P, ifname);
    int after = count_fds();
    std::printf("RESULT init=%s fds_left=%d\n", priv ? "context" : "null", after - before);
    if (priv)
        wext_driver_ops.deinit(priv);
    eloop_teardown();
    return priv ? 1 : 0;
}

int cmd_run(const char *ifname, const char *ssid) {
    eloop_setup();
    debug_level = MSG_MSGDUMP;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    driver_event_handler = on_event;
    wext_ioctl_hook = logging_ioctl;
    P.ifname = ifname;
    P.ssid = ssid;
    open_raw_listener();
    P.priv = wext_driver_ops.init(&P, ifname);
    if (!P.priv) {
        std::printf("FAIL init\n");
        return 1;
    }
    std::printf("RADIO %s\n", wext_driver_ops.get_radio_name(P.priv));
    driver_capa capa{};
    int cr = wext_driver_ops.get_capa(P.priv, &capa);
    std::printf("CAPA rc=%d key_mgmt=0x%x enc=0x%x auth=0x%x flags=0x%x max_scan_ssids=%d\n", cr,
                capa.key_mgmt, capa.enc, capa.auth, capa.flags, capa.max_scan_ssids);
    eloop_add_signal(SIGUSR1, on_usr1, nullptr);
    start_scan();
    eloop_serve();
    wext_driver_ops.deinit(P.priv);
    P.raw_reg.reset();
    P.raw_nl.reset();
    eloop_teardown();
    std::printf("DONE rc=%d\n", P.rc);
    return P.rc;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "init-fail") == 0)
        return cmd_init_fail(argv[2]);
    if (argc == 3)
        return cmd_run(argv[1], argv[2]);
    std::fprintf(stderr, "usage: wext_probe IFACE SSID | wext_probe init-fail IFACE\n");
    return 2;
}
