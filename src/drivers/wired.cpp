// Wired Ethernet back-end: IEEE 802.1X over an Ethernet port, as an
// authenticator (access point) or as a supplicant (station).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "drivers/drivers_internal.h"
#include "runtime/runtime.h"

namespace {

// Watches an Ethernet port for 802.1X peers and sends EAPOL frames on it. On the access point
// side, an init call opens a packet socket for EAPOL and a UDP socket for DHCP, and their read
// handlers pass raw bytes to two parsers that emit driver events to the stored context. The
// station side receives no frames here: its init brings the interface up and joins the PAE group,
// noting each change in flags so that the teardown can reverse it. The two sides share no state,
// and the operations table at the end exposes both.
constexpr size_t ETH_HDR_LEN = 14;
// Both read handlers use a stack buffer of this size. On these sockets a longer packet is cut to
// 3000 octets and the rest is discarded.
constexpr size_t WIRED_RX_MAX = 3000;
// DHCP fixed header up to and including chaddr (RFC 2131).
constexpr size_t DHCP_MIN_LEN = 44;
// Four one-octet fields, xid (4), secs (2), flags (2) and four IPv4 addresses (16) come first: 4 +
// 4 + 2 + 2 + 16 = 28. The 16-octet chaddr then ends at 44.
constexpr size_t DHCP_CHADDR_OFFSET = 28;
constexpr uint16_t DHCP_SERVER_PORT = 67;

// ---------------------------------------------------------------------------
// Access point side
// ---------------------------------------------------------------------------

struct wired_ap {
    // Handed unchanged to the driver event calls; this code neither reads nor frees it.
    void *ctx; // the BSS
    char ifname[IFNAME_SIZE];
    // Nonzero makes wired_send_eapol address every frame to the PAE group instead of to the given
    // station.
    int use_pae_group_addr;
    uint8_t own_addr[6];
    // Each socket is declared before its registration. Members are destroyed in reverse order, so
    // the registration goes first, while the descriptor it refers to still exists. Keep this
    // order.
    unique_fd sock;
    eloop_read_registration sock_reg;
    unique_fd dhcp_sock;
    eloop_read_registration dhcp_reg;
};

// Event loop callback for the EAPOL socket. The socket is SOCK_RAW, so the buffer starts with the
// Ethernet header that the parser expects. The buffer lives on this stack frame, so whoever
// handles the resulting events has to use or copy the data before returning.
void handle_read(int sock, void *eloop_ctx, void *) {
    auto *drv = static_cast<wired_ap *>(eloop_ctx);
    uint8_t buf[WIRED_RX_MAX];
    ssize_t n = recv(sock, buf, sizeof(buf), 0);
    if (n < 0) {
        perror("recv");
        return;
    }
    wired_process_eapol_frame(drv->ctx, {buf, size_t(n)});
}

// The UDP socket has already stripped the lower headers, so the buffer starts at the first DHCP
// field.
void handle_dhcp(int sock, void *eloop_ctx, void *) {
    auto *drv = static_cast<wired_ap *>(eloop_ctx);
    uint8_t buf[WIRED_RX_MAX];
    ssize_t n = recv(sock, buf, sizeof(buf), 0);
    if (n < 0) {
        perror("recv");
        return;
    }
    wired_process_dhcp(drv->ctx, {buf, size_t(n)});
}

// Returns 0 once both sockets are bound, or -1 at the first failure. It doesn't clean up after
// itself: the caller deletes drv, whose members own whatever was opened. The event loop keeps the
// drv pointer, so the object must stay at the same address.
int wired_init_sockets(wired_ap *drv, uint8_t *own_addr) {
    // Protocol 0 until bind keeps frames of other ports out of the queue.
    drv->sock.reset(socket(PF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!drv->sock) {
        perror("socket[PF_PACKET,SOCK_RAW]");
        return -1;
    }
    if (drv->sock_reg.add(drv->sock.get(), handle_read, drv, nullptr) < 0) {
        printf("Could not register read socket\n");
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, drv->ifname, sizeof(drv->ifname));
    if (ioctl(drv->sock.get(), SIOCGIFINDEX, &ifr) != 0) {
        perror("ioctl(SIOCGIFINDEX)");
        return -1;
    }
    // Saved at once because the index shares a union in ifreq with the hardware address requested
    // later. Both bind and the group membership need it.
    int ifindex = ifr.ifr_ifindex;
    sockaddr_ll addr;
    memset(&addr, 0, sizeof(addr));
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = ifindex;
    // Binding with this protocol starts delivery, limited to EAPOL frames from this one interface.
    // The field is in network byte order.
    addr.sll_protocol = htons(ETH_P_EAPOL_PAE);
    debug_print(MSG_DEBUG, "Opening raw packet socket for ifindex %d", ifindex);
    if (bind(drv->sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        perror("bind");
        return -1;
    }
    // Frames to the PAE group address are multicast, which the interface may filter out unless a
    // socket has joined. Here a failed join is fatal, with no fallback as on the station side. The
    // kernel drops the membership when the socket closes.
    packet_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.mr_ifindex = ifindex;
    mreq.mr_type = PACKET_MR_MULTICAST;
    mreq.mr_alen = 6;
    memcpy(mreq.mr_address, PAE_GROUP_ADDR, 6);
    if (setsockopt(drv->sock.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
        debug_print(MSG_ERROR, "wired: Failed to add multicast group membership");
        return -1;
    }
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, drv->ifname, sizeof(drv->ifname));
    if (ioctl(drv->sock.get(), SIOCGIFHWADDR, &ifr) != 0) {
        perror("ioctl(SIOCGIFHWADDR)");
        return -1;
    }
    // The address is copied as 6 octets, which holds only for Ethernet-type interfaces.
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        printf("Invalid HW-addr family 0x%04x\n", ifr.ifr_hwaddr.sa_family);
        return -1;
    }
    // The caller's buffer is filled before the DHCP socket is set up, so it may have been changed
    // even when this function returns -1.
    memcpy(own_addr, ifr.ifr_hwaddr.sa_data, 6);
    memcpy(drv->own_addr, own_addr, 6);

    drv->dhcp_sock.reset(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!drv->dhcp_sock) {
        perror("socket call failed for dhcp");
        return -1;
    }
    if (drv->dhcp_reg.add(drv->dhcp_sock.get(), handle_dhcp, drv, nullptr) < 0) {
        printf("Could not register read socket\n");
        return -1;
    }
    int n = 1;
    // Set before bind, so that port 67 can be shared with a DHCP server on the same host if that
    // server sets the option too.
    if (setsockopt(drv->dhcp_sock.get(), SOL_SOCKET, SO_REUSEADDR, &n, sizeof(n)) != 0) {
        perror("setsockopt[SOL_SOCKET,SO_REUSEADDR]");
        return -1;
    }
    if (setsockopt(drv->dhcp_sock.get(), SOL_SOCKET, SO_BROADCAST, &n, sizeof(n)) != 0) {
        perror("setsockopt[SOL_SOCKET,SO_BROADCAST]");
        return -1;
    }
    // Restricts reception to this interface, since the INADDR_ANY bind below would otherwise
    // accept DHCP messages from all of them. The length includes the terminating null.
    if (setsockopt(drv->dhcp_sock.get(), SOL_SOCKET, SO_BINDTODEVICE, drv->ifname,
                   socklen_t(strlen(drv->ifname) + 1)) != 0) {
        perror("setsockopt[SOL_SOCKET,SO_BINDTODEVICE]");
        return -1;
    }
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(DHCP_SERVER_PORT);
    sin.sin_addr.s_addr = INADDR_ANY;
    if (bind(drv->dhcp_sock.get(), reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        perror("bind");
        return -1;
    }
    return 0;
}

// Returns the handle that the other access point calls take as priv, or null on failure. The
// caller must pass it to wired_driver_ap_deinit.
void *wired_driver_ap_init(void *bss_ctx, ap_init_params *params) {
    auto *drv = new (std::nothrow) wired_ap{};
    if (!drv) {
        printf("Could not allocate memory for wired driver data\n");
        return nullptr;
    }
    drv->ctx = bss_ctx;
    if (ifname_copy(drv->ifname, params->ifname) < 0) {
        debug_print(MSG_ERROR, "wired: invalid interface name '%s'",
                    params->ifname ? params->ifname : "");
        delete drv;
        return nullptr;
    }
    drv->use_pae_group_addr = params->use_pae_group_addr;
    // Stands in when the caller doesn't want the address back; drv keeps its own copy either way.
    uint8_t scratch[6];
    if (wired_init_sockets(drv, params->own_addr ? params->own_addr : scratch) < 0) {
        delete drv;
        return nullptr;
    }
    return drv;
}

void wired_driver_ap_deinit(void *priv) { delete static_cast<wired_ap *>(priv); }

// Builds the complete frame, since a SOCK_RAW packet socket expects the link header from the
// sender. A 100-octet payload gives 114 octets: destination at 0, source at 6, ethertype at 12,
// payload from 14. The addr argument must be valid unless the group address is in use, and a null
// own_addr selects the interface's address.
int wired_send_eapol(void *priv, const uint8_t *addr, std::span<const uint8_t> data, int,
                     const uint8_t *own_addr, uint32_t) {
    auto *drv = static_cast<wired_ap *>(priv);
    size_t len = ETH_HDR_LEN + data.size();
    malloc_ptr<uint8_t> frame(static_cast<uint8_t *>(os_zero_alloc(len)));
    if (!frame) {
        printf("malloc() failed for wired_send_eapol(len=%lu)\n", static_cast<unsigned long>(data.size()));
        return -1;
    }
    uint8_t *p = frame.get();
    memcpy(p, drv->use_pae_group_addr ? PAE_GROUP_ADDR : addr, 6);
    memcpy(p + 6, own_addr ? own_addr : drv->own_addr, 6);
    put_be16(p + 12, ETH_P_EAPOL_PAE);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero octets.
    if (!data.empty())
        memcpy(p + ETH_HDR_LEN, data.data(), data.size());
    // No destination is passed: bind already fixed the outgoing interface.
    if (send(drv->sock.get(), p, len, 0) < 0) {
        perror("wired_send_eapol: send");
        printf("wired_send_eapol - packet len: %lu - failed\n", static_cast<unsigned long>(len));
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Station side
// ---------------------------------------------------------------------------

struct wired_sta {
    char ifname[IFNAME_SIZE];
    void *ctx;
    unique_fd pf_sock;
    // What the start changed, so that the end undoes exactly that.
    bool membership = false;
    // Set when the group was joined with SIOCADDMULTI. That entry belongs to the interface and
    // outlives the socket used to add it, so it has to be deleted explicitly.
    bool multi = false;
    // Stays false if the interface was in allmulti mode already, so the teardown leaves that mode
    // on.
    bool iff_allmulti = false;
    bool iff_up = false;
};

// Writes *flags only on success. ifr_flags is a signed short, so a value such as 0x9043 would
// widen to 0xffff9043; the mask keeps it at 0x9043.
int get_ifflags(const char *ifname, int *flags) {
    unique_fd s(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        perror("socket");
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, ifname, IFNAME_SIZE);
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) {
        perror("ioctl[SIOCGIFFLAGS]");
        return -1;
    }
    *flags = ifr.ifr_flags & 0xffff;
    return 0;
}

// Replaces the whole flag set rather than adding to it, so callers read the current flags first
// and change a single bit.
int set_ifflags(const char *ifname, int flags) {
    unique_fd s(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        perror("socket");
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, ifname, IFNAME_SIZE);
    ifr.ifr_flags = short(flags & 0xffff);
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) {
        perror("ioctl[SIOCSIFFLAGS]");
        return -1;
    }
    return 0;
}

int multi_ioctl(const char *ifname, const uint8_t *addr, bool add) {
    unique_fd s(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        perror("socket");
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, ifname, IFNAME_SIZE);
    // The kernel accepts a multicast list change only with this family; the address itself goes in
    // sa_data.
    ifr.ifr_hwaddr.sa_family = AF_UNSPEC;
    memcpy(ifr.ifr_hwaddr.sa_data, addr, 6);
    if (ioctl(s.get(), add ? SIOCADDMULTI : SIOCDELMULTI, &ifr) < 0) {
        perror("ioctl[SIOC{ADD/DEL}MULTI]");
        return -1;
    }
    return 0;
}

// Joins or leaves a group on the given packet socket. A negative socket or an unknown interface
// gives -1, which sends wpa_driver_wired_init on to its next method.
int membership(int sock, const char *ifname, const uint8_t *addr, bool add) {
    if (sock < 0)
        return -1;
    unsigned ifindex = if_nametoindex(ifname);
    if (ifindex == 0)
        return -1;
    packet_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.mr_ifindex = int(ifindex);
    mreq.mr_type = PACKET_MR_MULTICAST;
    mreq.mr_alen = 6;
    memcpy(mreq.mr_address, addr, 6);
    // Quiet on failure: the caller falls back to the next way of joining.
    return setsockopt(sock, SOL_PACKET, add ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mreq,
                      sizeof(mreq)) < 0
               ? -1
               : 0;
}

// Must run while pf_sock is still open, so before the delete. Failures are only logged, and the
// remaining steps still run. Clearing the marks at the end makes a second call do nothing.
void wired_sta_undo(wired_sta *drv, const char *func) {
    const char *ifn = drv->ifname;
    if (drv->membership && membership(drv->pf_sock.get(), ifn, PAE_GROUP_ADDR, false) < 0)
        debug_print(MSG_DEBUG, "%s: %s: Failed to remove PAE multicast group (PACKET)", func, ifn);
    if (drv->multi && multi_ioctl(ifn, PAE_GROUP_ADDR, false) < 0)
        debug_print(MSG_DEBUG, "%s: %s: Failed to remove PAE multicast group (SIOCDELMULTI)",
                    func, ifn);
    int flags;
    // The flags are read again so that changes made by others since the start survive. For
    // example, 0x1203 without IFF_ALLMULTI (0x200) becomes 0x1003, and taking the interface down
    // then gives 0x1002.
    if (drv->iff_allmulti &&
        (get_ifflags(ifn, &flags) < 0 || set_ifflags(ifn, flags & ~IFF_ALLMULTI) < 0))
        debug_print(MSG_DEBUG, "%s: %s: Failed to disable allmulti mode", func, ifn);
    if (drv->iff_up && (get_ifflags(ifn, &flags) < 0 || set_ifflags(ifn, flags & ~IFF_UP) < 0))
        debug_print(MSG_DEBUG, "%s: %s: Failed to set the interface down", func, ifn);
    drv->membership = drv->multi = drv->iff_allmulti = drv->iff_up = false;
}

void *wpa_driver_wired_init(void *ctx, const char *ifname) {
    const char *func = "wpa_driver_wired_init";
    auto *drv = new (std::nothrow) wired_sta{};
    if (!drv)
        return nullptr;
    if (ifname_copy(drv->ifname, ifname) < 0) {
        debug_print(MSG_ERROR, "%s: invalid interface name '%s'", func, ifname ? ifname : "");
        delete drv;
        return nullptr;
    }
    drv->ctx = ctx;
    // Protocol 0: the socket exists for its group membership and reads
    // nothing.
    drv->pf_sock.reset(socket(PF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Not fatal: membership() rejects the invalid descriptor and the SIOCADDMULTI path is tried
    // instead.
    if (!drv->pf_sock)
        perror("socket(PF_PACKET)");

    int flags;
    // Nothing on the interface has changed yet, so a plain delete is enough here and in the next
    // block.
    if (get_ifflags(drv->ifname, &flags) < 0) {
        delete drv;
        return nullptr;
    }
    if (!(flags & IFF_UP)) {
        if (set_ifflags(drv->ifname, flags | IFF_UP) < 0) {
            delete drv;
            return nullptr;
        }
        drv->iff_up = true;
    }

    // Tries the narrowest method first: socket membership, then the interface's multicast list,
    // then allmulti. The last one reads the flags again because the interface may just have been
    // brought up. With 0x1002 read earlier, writing 0x1202 would take it down again; the fresh
    // 0x1003 gives 0x1203.
    if (membership(drv->pf_sock.get(), drv->ifname, PAE_GROUP_ADDR, true) == 0) {
        debug_print(MSG_DEBUG, "%s: %s: Added multicast membership with packet socket", func,
                    drv->ifname);
        drv->membership = true;
    } else if (multi_ioctl(drv->ifname, PAE_GROUP_ADDR, true) == 0) {
        debug_print(MSG_DEBUG, "%s: %s: Added multicast membership with SIOCADDMULTI", func,
                    drv->ifname);
        drv->multi = true;
    } else if (get_ifflags(drv->ifname, &flags) < 0) {
        debug_print(MSG_INFO, "%s: %s: Could not get interface flags", func, drv->ifname);
        // Takes the interface down again if this call brought it up.
        wired_sta_undo(drv, func);
        delete drv;
        return nullptr;
    } else if (flags & IFF_ALLMULTI) {
        debug_print(MSG_DEBUG, "%s: %s: Interface is already configured for multicast", func,
                    drv->ifname);
    } else if (set_ifflags(drv->ifname, flags | IFF_ALLMULTI) < 0) {
        debug_print(MSG_INFO, "%s: %s: Failed to enable allmulti", func, drv->ifname);
        wired_sta_undo(drv, func);
        delete drv;
        return nullptr;
    } else {
        debug_print(MSG_DEBUG, "%s: %s: Enabled allmulti mode", func, drv->ifname);
        drv->iff_allmulti = true;
    }
    return drv;
}

void wpa_driver_wired_deinit(void *priv) {
    auto *drv = static_cast<wired_sta *>(priv);
    if (!drv)
        return;
    wired_sta_undo(drv, "wpa_driver_wired_deinit");
    delete drv;
}

// ---------------------------------------------------------------------------
// Both sides
// ---------------------------------------------------------------------------

int wired_get_bssid(void *, uint8_t *bssid) {
    memcpy(bssid, PAE_GROUP_ADDR, 6);
    return 0;
}

// Returns 0 and leaves the buffer untouched.
int wired_get_ssid(void *, uint8_t *) { return 0; }

int wired_get_capa(void *, driver_capa *capa) {
    memset(capa, 0, sizeof(*capa));
    capa->flags = DRV_FLAG_WIRED;
    return 0;
}

} // namespace

// Expects a frame with its Ethernet header. A 13-octet frame lacks part of the ethertype and is
// dropped, while one of exactly 14 passes with an empty body.
void wired_process_eapol_frame(void *ctx, std::span<const uint8_t> frame) {
    byte_reader r(frame);
    auto dst = r.bytes(6);
    auto src = r.bytes(6);
    auto ethertype = r.be16();
    if (!dst || !src || !ethertype) {
        debug_print(MSG_MSGDUMP, "handle_data: too short (%lu)", static_cast<unsigned long>(frame.size()));
        return;
    }
    if (*ethertype != ETH_P_EAPOL_PAE) {
        debug_print(MSG_DEBUG, "Unknown ethertype 0x%04x in data frame", *ethertype);
        return;
    }
    debug_print(MSG_MSGDUMP, "Received EAPOL packet");
    // The station is announced before its data, on every frame, so the receiver has to cope with
    // repeated announcements of the same address.
    driver_event_data ev{};
    ev.new_sta.addr = src->data();
    driver_event_emit(ctx, driver_event::EVENT_NEW_STA, &ev);

    auto body = r.rest();
    // Reset so that nothing from the first event carries over. The pointers set below refer into
    // the caller's frame and are valid only as long as it is.
    ev = driver_event_data{};
    ev.eapol_rx.src = src->data();
    ev.eapol_rx.data = body.data();
    ev.eapol_rx.data_len = body.size();
    driver_event_emit(ctx, driver_event::EVENT_EAPOL_RX, &ev);
}

// Treats a DHCP message as a sign of a station on the port and announces its hardware address; the
// rest of the message isn't used.
void wired_process_dhcp(void *ctx, std::span<const uint8_t> msg) {
    if (msg.size() < DHCP_MIN_LEN) {
        debug_print(MSG_MSGDUMP, "handle_dhcp: too short (%d)", int(msg.size()));
        return;
    }
    // The address comes from chaddr because a UDP socket doesn't deliver the Ethernet source. Its
    // six octets occupy 28 to 33, within the 44 checked above.
    const uint8_t *mac = msg.data() + DHCP_CHADDR_OFFSET;
    debug_print(MSG_MSGDUMP, "Got DHCP broadcast packet from " MACSTR, MAC2STR(mac));
    driver_event_data ev{};
    ev.new_sta.addr = mac;
    driver_event_emit(ctx, driver_event::EVENT_NEW_STA, &ev);
}

// init and deinit work on a wired_sta, while ap_init, ap_deinit and send_eapol work on a wired_ap.
// Each casts its void pointer unchecked, so a handle from one side must never reach the other. The
// entries must follow the declaration order in driver_ops.
const driver_ops wired_driver_ops = {
    .name = "wired",
    .desc = "Wired Ethernet driver",
    .get_bssid = wired_get_bssid,
    .get_ssid = wired_get_ssid,
    .init = wpa_driver_wired_init,
    .deinit = wpa_driver_wired_deinit,
    .get_capa = wired_get_capa,
    .ap_init = wired_driver_ap_init,
    .ap_deinit = wired_driver_ap_deinit,
    .send_eapol = wired_send_eapol,
};
