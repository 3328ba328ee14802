// RSN pre-authentication: EAPOL frames of ethertype 0x88C7 from the
// distribution system, on the interfaces of rsn_preauth_interfaces, fed to
// the 802.1X port for a temporary station entry; replies go back on the
// interface the station's frames came from.
#include <cstring>
#include <new>

#include "ap_base/ap_base.h"
#include "ap_keys/ap_keys.h"
#include "common/common.h"

// Carries 802.1X exchanges for stations that are not associated here, over layer 2 sockets on the
// configured interfaces. A received frame is checked, tied to a station entry (created on
// EAPOL-Start if needed) and handed to eapol_receive; the entry remembers the interface, which
// preauth_send uses for replies. preauth_finished schedules removal of the entry through the event
// loop. The rsn_preauth object hangs off the BSS and owns the interface list, and each interface
// points back to it, so the sockets must be closed before it is deleted.
struct preauth_iface {
    preauth_iface *next;
    char ifname[IFNAME_SIZE];
    l2_packet *l2;
    rsn_preauth *owner;
};

struct rsn_preauth {
    ap_bss *bss;
    // A copy of the caller's table, all null when none was given. Since l2_open decides what kind
    // of handle l2 is, l2_open, l2_send and l2_close have to be supplied together or not at all.
    preauth_peer_ops ops;
    preauth_iface *ifaces;
};

namespace {

constexpr size_t eth_hdr_len = 14;

void remove_timeout(void *eloop_ctx, void *user_ctx);

void receive(void *ctx, const uint8_t *, std::span<const uint8_t> frame) {
    auto *pi = static_cast<preauth_iface *>(ctx);
    rsn_preauth *p = pi->owner;
    ap_bss *bss = p->bss;
    debug_print(MSG_DEBUG, "RSN: receive pre-auth packet from interface '%s'", pi->ifname);
    // This check covers the fixed offsets read below: both addresses and, after the Ethernet
    // header, the EAPOL type octet at eapol[1].
    if (frame.size() < eth_hdr_len + IEEE8021X_HDR_LEN) {
        debug_print(MSG_DEBUG, "RSN: too short pre-auth packet (len=%lu)", static_cast<unsigned long>(frame.size()));
        return;
    }
    const uint8_t *dst = frame.data();
    const uint8_t *src = frame.data() + 6;
    if (memcmp(dst, bss->own_addr, 6) != 0) {
        debug_print(MSG_DEBUG, "RSN: pre-auth for foreign address " MACSTR, MAC2STR(dst));
        return;
    }
    // No station has a group or an all-zero address: such a frame must not
    // make a station entry.
    if (is_multicast_ether_addr(src) || is_zero_ether_addr(src)) {
        debug_print(MSG_DEBUG, "RSN: pre-auth from invalid source address " MACSTR, MAC2STR(src));
        return;
    }
    std::span<const uint8_t> eapol = frame.subspan(eth_hdr_len);
    sta_entry *sta = p->ops.sta_find ? p->ops.sta_find(bss, src) : nullptr;
    // An associated station is refused here, so its entry is neither tied to a pre-authentication
    // interface nor fed these frames.
    if (sta && (sta->flags & STA_ASSOC)) {
        debug_print(MSG_DEBUG, "RSN: pre-auth for already association STA " MACSTR, MAC2STR(sta->addr));
        return;
    }
    if (!sta) {
        // Only EAPOL-Start may create an entry; any other type from an unknown source is dropped
        // without using up a station slot.
        if (eapol[1] != IEEE8021X_TYPE_EAPOL_START || !p->ops.sta_add)
            return;
        sta = p->ops.sta_add(bss, src);
        if (!sta)
            return;
        // This replaces the whole flag set of the new entry. It is done before eapol_create, so
        // that hook already sees a pre-authentication station.
        sta->flags = STA_PREAUTH;
        if (!p->ops.eapol_create || p->ops.eapol_create(bss, sta) != 0) {
            // Without an 802.1X port the entry would serve no purpose, so the one just added is
            // given back.
            if (p->ops.sta_free)
                p->ops.sta_free(bss, sta);
            return;
        }
    }
    // Updated on every accepted frame, so replies follow a station whose frames start arriving on
    // another interface.
    sta->preauth_iface = pi;
    if (p->ops.eapol_receive)
        p->ops.eapol_receive(bss, sta->addr, eapol);
}

void close_all(rsn_preauth *p) {
    while (preauth_iface *pi = p->ifaces) {
        p->ifaces = pi->next;
        if (p->ops.l2_close)
            p->ops.l2_close(pi->l2);
        else
            l2_packet_deinit(pi->l2);
        delete pi;
    }
}

void remove_timeout(void *eloop_ctx, void *user_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<sta_entry *>(user_ctx);
    rsn_preauth *p = bss->preauth;
    debug_print(MSG_DEBUG, "RSN: Removing pre-authentication STA entry for " MACSTR, MAC2STR(sta->addr));
    if (p && p->ops.sta_free)
        p->ops.sta_free(bss, sta);
}

} // namespace

// Returns 0 with nothing set up when no list is configured. Otherwise it is all or nothing: one
// bad name or failed open closes the interfaces opened so far, and bss->preauth is set only on
// success. Calling it again needs preauth_iface_deinit first, as the pointer is simply
// overwritten.
int preauth_iface_init(ap_bss *bss, const preauth_peer_ops *ops) {
    const char *list = bss->conf ? bss->conf->rsn_preauth_interfaces : nullptr;
    if (!list)
        return 0;
    auto *p = new (std::nothrow) rsn_preauth{};
    if (!p)
        return -1;
    p->bss = bss;
    if (ops)
        p->ops = *ops;
    preauth_iface **tail = &p->ifaces;
    for (const char *pos = list; *pos;) {
        while (*pos == ' ')
            pos++;
        if (!*pos)
            break;
        const char *end = strchr(pos, ' ');
        size_t len = end ? size_t(end - pos) : strlen(pos);
        char name[IFNAME_SIZE] = {};
        // The strict comparison leaves room for the terminating null: if IFNAME_SIZE were 16, a
        // name of 15 characters would fit and one of 16 would not. A name that is too long is cut
        // for the debug line only and then fails the whole setup.
        bool fits = len < sizeof(name);
        memcpy(name, pos, fits ? len : sizeof(name) - 1);
        pos += len;
        debug_print(MSG_DEBUG, "RSN pre-auth interface '%s'", name);
        auto *pi = new (std::nothrow) preauth_iface{};
        if (!pi || !fits) {
            delete pi;
            close_all(p);
            delete p;
            return -1;
        }
        memcpy(pi->ifname, name, sizeof(name));
        pi->owner = p;
        pi->l2 = p->ops.l2_open ? p->ops.l2_open(name, bss->own_addr, ETH_P_RSN_PREAUTH, receive, pi, 1)
                                : l2_packet_init(name, bss->own_addr, ETH_P_RSN_PREAUTH, receive, pi, 1);
        if (!pi->l2) {
            debug_print(MSG_ERROR, "Failed to open register layer 2 access to ETH_P_PREAUTH");
            // This interface is not in the list yet, so close_all would miss it and it is deleted
            // separately.
            delete pi;
            close_all(p);
            delete p;
            return -1;
        }
        *tail = pi;
        tail = &pi->next;
    }
    bss->preauth = p;
    return 0;
}

void preauth_iface_deinit(ap_bss *bss) {
    rsn_preauth *p = bss ? bss->preauth : nullptr;
    if (!p)
        return;
    // Pending removals for any station of this BSS are dropped first, so none runs after the state
    // is gone.
    eloop_cancel_timeouts(remove_timeout, bss, ELOOP_ANY_CTX);
    close_all(p);
    bss->preauth = nullptr;
    delete p;
}

int preauth_send(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> data) {
    rsn_preauth *p = bss ? bss->preauth : nullptr;
    preauth_iface *pi = p ? p->ifaces : nullptr;
    // The remembered pointer is only compared with the open interfaces and not followed until it
    // matches. A station that has none ends the walk with -1.
    while (pi && pi != sta->preauth_iface)
        pi = pi->next;
    if (!pi) {
        debug_print(MSG_DEBUG, "RSN: Could not find pre-authentication interface for " MACSTR, MAC2STR(sta->addr));
        return -1;
    }
    // The 14 header octets are destination (6), source (6) and ethertype (2), appended in that
    // order below.
    wpabuf_ptr buf(wpabuf_new(eth_hdr_len + data.size()));
    if (!buf)
        return -1;
    wpabuf_append_data(buf.get(), sta->addr, 6);
    wpabuf_append_data(buf.get(), bss->own_addr, 6);
    wpabuf_put_be16(buf.get(), ETH_P_RSN_PREAUTH);
    wpabuf_put_span(buf.get(), data);
    int r = p->ops.l2_send ? p->ops.l2_send(pi->l2, sta->addr, ETH_P_RSN_PREAUTH, wpabuf_span(buf.get()))
                           : l2_packet_send(pi->l2, sta->addr, ETH_P_RSN_PREAUTH, wpabuf_span(buf.get()));
    if (r < 0) {
        debug_print(MSG_ERROR, "Failed to send preauth packet using l2_packet_send");
        return -1;
    }
    return 0;
}

// The entry is removed from a zero-delay timer, not here, so a caller still working with sta does
// not lose it in mid-call. Cancelling first leaves a single removal pending if this is called
// twice.
void preauth_finished(ap_bss *bss, sta_entry *sta) {
    eloop_cancel_timeouts(remove_timeout, bss, sta);
    eloop_add_timeout(0, 0, remove_timeout, bss, sta);
}

// The pending timer holds a bare sta pointer, so this has to run before the entry is freed by
// another route.
void preauth_free_station(ap_bss *bss, sta_entry *sta) { eloop_cancel_timeouts(remove_timeout, bss, sta); }
