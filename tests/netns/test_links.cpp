// rtnetlink link events, operational state, interface flag and address
// ioctls and bridges against the real kernel.
#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "drivers/driver.h"
#include "support/log_capture.h"
#include "netns/netns_fixture.h"

namespace {

struct link_ev {
    bool added;
    int ifindex;
    unsigned flags;
    std::string ifname;
};

// Shared by both callbacks below, which differ only in added. The name is copied out of the
// attributes into the event, so the list stays valid after the message is gone.
void on_link(void *ctx, const ifinfomsg *ifi, std::span<const uint8_t> attrs, bool added) {
    char name[IFNAME_SIZE];
    netlink_attr_ifname(attrs, name);
    static_cast<std::vector<link_ev> *>(ctx)->push_back({added, ifi->ifi_index, ifi->ifi_flags, name});
}
void on_new(void *c, const ifinfomsg *i, std::span<const uint8_t> a) { on_link(c, i, a, true); }
void on_del(void *c, const ifinfomsg *i, std::span<const uint8_t> a) { on_link(c, i, a, false); }

// Position of the first event at or after from that matches, or -1.
int find_ev(const std::vector<link_ev> &evs, size_t from, const char *name, bool added,
            int up /* -1 any */) {
    // A start past the end finds nothing and gives -1. The flag test turns both sides into bool,
    // so up = 1 matches whatever bit IFF_UP is, and a negative up skips the test.
    for (size_t i = from; i < evs.size(); i++) {
        const auto &e = evs[i];
        if (e.ifname == name && e.added == added && (up < 0 || bool(e.flags & IFF_UP) == bool(up)))
            return int(i);
    }
    return -1;
}

// Failure text for the checks below, for example "NEW t0 up; DEL t0; ".
std::string dump(const std::vector<link_ev> &evs) {
    std::string s;
    for (auto &e : evs)
        s += std::string(e.added ? "NEW " : "DEL ") + e.ifname + (e.flags & IFF_UP ? " up" : "") + "; ";
    return s;
}

} // namespace

TEST(rtnetlink_netns, listener_sees_add_up_down_delete) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    std::string res = ns.run([] {
        eloop_setup();
        std::vector<link_ev> evs;
        // The list and the configuration are declared before the listener, so they are still there
        // when it is closed.
        netlink_config cfg{&evs, on_new, on_del};
        // The listener opens before the first ip command, because link changes are only reported
        // to sockets that already subscribe.
        netlink_listener_ptr nl(netlink_open(&cfg));
        CHILD_CHECK(nl, "netlink_open");
        CHILD_CHECK(system("ip link add name t0 type veth peer name t1") == 0, "add");
        CHILD_CHECK(system("ip link set t0 up") == 0, "up");
        CHILD_CHECK(system("ip link set t0 down") == 0, "down");
        CHILD_CHECK(system("ip link del t0") == 0, "del");
        // All four changes have happened by now. Each message carries the flags of its own moment,
        // so the history can still be read from the list afterwards.
        serve_for_ms(300);
        // The kernel may report one change in several messages, so the test looks for an order,
        // not for fixed positions. Each search starts one past the previous hit: with add at 0,
        // the search for up begins at 1.
        int add = find_ev(evs, 0, "t0", true, 0);
        CHILD_CHECK(add >= 0, dump(evs));
        int up = find_ev(evs, size_t(add) + 1, "t0", true, 1);
        CHILD_CHECK(up > add, dump(evs));
        int down = find_ev(evs, size_t(up) + 1, "t0", true, 0);
        CHILD_CHECK(down > up, dump(evs));
        int del = find_ev(evs, size_t(down) + 1, "t0", false, -1);
        CHILD_CHECK(del > down, dump(evs));
        // Deleting one end of a veth pair removes the other, so t1 must be reported although no
        // command named it.
        CHILD_CHECK(find_ev(evs, 0, "t1", false, -1) >= 0, "peer removal: " + dump(evs));
        nl.reset();
        eloop_teardown();
        return std::string();
    });
    EXPECT_EQ(res, "");
}

TEST(rtnetlink_netns, dormant_operational_state_shows_and_is_restored) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(ns.ip("link add name d0 type veth peer name d1"), 0);
    ASSERT_EQ(ns.ip("link set d0 up"), 0);
    // Without its peer up d0 would have no carrier, and its state could show neither DORMANT nor
    // UP.
    ASSERT_EQ(ns.ip("link set d1 up"), 0);
    std::string res = ns.run([] {
        eloop_setup();
        // No callbacks are set: this listener is used only to send.
        netlink_config cfg{};
        netlink_listener_ptr nl(netlink_open(&cfg));
        CHILD_CHECK(nl, "netlink_open");
        // Interface indexes belong to a namespace, so the lookup is done inside it.
        int ifindex = int(if_nametoindex("d0"));
        log_capture log;
        CHILD_CHECK(netlink_send_oper_ifla(nl.get(), ifindex, IF_LINKMODE_DORMANT_VALUE,
                                           IF_OPER_DORMANT_VALUE) == 0,
                    "dormant");
        CHILD_CHECK(log.has("netlink: Operstate: linkmode=1, operstate=5"), log.text());
        usleep(50 * 1000);
        // The state is read back with the ip tool, so the check does not rest on the code under
        // test.
        std::string l = sh_out("ip link show dev d0");
        CHILD_CHECK(l.find("mode DORMANT") != std::string::npos, l);
        CHILD_CHECK(l.find("state DORMANT") != std::string::npos, l);
        // The way a driver restores the link when it lets go of it.
        CHILD_CHECK(netlink_send_oper_ifla(nl.get(), ifindex, IF_LINKMODE_DEFAULT_VALUE,
                                           IF_OPER_UP_VALUE) == 0,
                    "restore");
        usleep(50 * 1000);
        l = sh_out("ip link show dev d0");
        CHILD_CHECK(l.find("mode DEFAULT") != std::string::npos, l);
        CHILD_CHECK(l.find("state UP") != std::string::npos, l);
        // Operstate alone leaves the link mode as it is.
        CHILD_CHECK(netlink_send_oper_ifla(nl.get(), ifindex, -1, IF_OPER_DORMANT_VALUE) == 0, "-1");
        usleep(50 * 1000);
        l = sh_out("ip link show dev d0");
        // The mode is still the DEFAULT of the restore above; had -1 been sent as a mode, it could
        // have changed. The operational state is not checked here.
        CHILD_CHECK(l.find("mode DEFAULT") != std::string::npos, l);
        nl.reset();
        eloop_teardown();
        return std::string();
    });
    EXPECT_EQ(res, "");
}

TEST(interface_ioctls_netns, flags_addresses_and_bridges) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(ns.ip("link add name e0 type veth peer name e1"), 0);
    std::string res = ns.run(
        [] {
            // A socket belongs to the namespace it is created in, so it is opened inside the
            // lambda for the ioctls to find e0.
            unique_fd s(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            CHILD_CHECK(s, "socket");
            CHILD_CHECK(iface_is_up(s.get(), "e0") == 0, "starts down");
            CHILD_CHECK(set_iface_up(s.get(), "e0", 1) == 0, "up");
            CHILD_CHECK(iface_is_up(s.get(), "e0") == 1, "now up");
            // The comma ties the match to the flag list: "LOWER_UP" and "state UP" do not contain
            // ",UP".
            CHILD_CHECK(sh_out("ip link show dev e0").find(",UP") != std::string::npos, "ip link");
            CHILD_CHECK(set_iface_up(s.get(), "e0", 1) == 0, "up again");
            CHILD_CHECK(set_iface_up(s.get(), "e0", 0) == 0, "down");
            CHILD_CHECK(iface_is_up(s.get(), "e0") == 0, "down again");
            // The two failures differ: a negative socket gives plain -1, while a missing interface
            // further down gives the negated errno, -ENODEV.
            CHILD_CHECK(set_iface_up(-1, "e0", 1) == -1, "negative socket");
            {
                log_capture log;
                CHILD_CHECK(set_iface_up(s.get(), "nosuch0", 1) == -ENODEV, "missing");
                CHILD_CHECK(log.has("Could not read interface nosuch0 flags: No such device"),
                            log.text());
                CHILD_CHECK(iface_is_up(s.get(), "abcdefghijklmnop") < 0, "overlong name");
            }

            const uint8_t mac[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9a};
            // e0 is down again at this point, which many drivers require for an address change.
            // The first byte, 0x02, marks a locally administered unicast address; the kernel
            // refuses a multicast one.
            CHILD_CHECK(set_ifhwaddr(s.get(), "e0", mac) == 0, "set hwaddr");
            uint8_t got[6];
            CHILD_CHECK(get_ifhwaddr(s.get(), "e0", got) == 0 && !memcmp(got, mac, 6), mac_text(got));
            CHILD_CHECK(sh_out("ip link show dev e0").find("02:12:34:56:78:9a") != std::string::npos,
                        "ip link shows the address");
            {
                log_capture log;
                // The loopback device has hardware type 772, which is the 0x0304 in the message;
                // Ethernet is type 1.
                CHILD_CHECK(get_ifhwaddr(s.get(), "lo", got) == -1, "loopback is not Ethernet");
                CHILD_CHECK(log.has("lo: Invalid HW-addr family 0x0304"), log.text());
            }

            CHILD_CHECK(br_add(s.get(), "cvbr0") == 0, "br_add");
            CHILD_CHECK(br_add_if(s.get(), "cvbr0", "e0") == 0, "br_add_if");
            char br[IFNAME_SIZE];
            // The name is compared only after br_get succeeded, since only then is br known to be
            // filled.
            CHILD_CHECK(br_get(br, "e0") == 0 && !strcmp(br, "cvbr0"), br);
            CHILD_CHECK(sh_out("ip link show dev e0").find("master cvbr0") != std::string::npos,
                        "ip link shows the port");
            {
                log_capture log;
                // Asking about an interface that is no port is an ordinary question, so the
                // failure must leave the log empty. The same holds for adding a port that does not
                // exist.
                CHILD_CHECK(br_get(br, "e1") == -1, "e1 is no port");
                CHILD_CHECK(br_add_if(s.get(), "cvbr0", "nosuch0") == -1, "missing port");
                CHILD_CHECK(log.text().empty(), "quiet: " + log.text());
            }
            // The port is released while the bridge still exists, so the next check proves
            // br_del_if and not a side effect of deleting the bridge.
            CHILD_CHECK(br_del_if(s.get(), "cvbr0", "e0") == 0, "br_del_if");
            CHILD_CHECK(br_get(br, "e0") == -1, "no longer a port");
            CHILD_CHECK(br_del(s.get(), "cvbr0") == 0, "br_del");
            {
                log_capture log;
                CHILD_CHECK(br_del(s.get(), "cvbr0") == -1, "already gone");
                CHILD_CHECK(log.has("Could not remove bridge cvbr0: "), log.text());
            }
            return std::string();
        },
        20, true);
    EXPECT_EQ(res, "");
}

// Without CAP_NET_ADMIN only reading the flags works, so the answers show
// whether SIOCSIFFLAGS was tried.
TEST(interface_ioctls_netns, no_flag_write_when_nothing_changes) {
    SKIP_WITHOUT_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(ns.ip("link add name u0 type veth peer name u1"), 0);
    // u1 stays down, which gives the test one interface in each state.
    ASSERT_EQ(ns.ip("link set u0 up"), 0);
    std::string res = ns.run([] {
        unique_fd s(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        CHILD_CHECK(s, "socket");
        // The group goes first, because without root the process could no longer change it.
        // Setting the real, effective and saved user to a non-root one also clears the
        // capabilities.
        CHILD_CHECK(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0,
                    "drop privileges");
        log_capture log;
        CHILD_CHECK(set_iface_up(s.get(), "u0", 1) == 0, "already up: " + log.text());
        CHILD_CHECK(set_iface_up(s.get(), "u1", 0) == 0, "already down: " + log.text());
        // This is the counter-check: it proves that the privilege is really gone. Without it, the
        // two zeros above could also come from writes that were allowed.
        CHILD_CHECK(set_iface_up(s.get(), "u1", 1) == -EPERM, "a real change needs the write");
        CHILD_CHECK(log.has("Could not set interface u1 flags: Operation not permitted"), log.text());
        return std::string();
    });
    EXPECT_EQ(res, "");
}
