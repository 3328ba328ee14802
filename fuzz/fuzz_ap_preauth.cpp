// Ethernet frames of ethertype 0x88C7 into the pre-authentication receive
// path and on into the 802.1X port: each chunk of the input (a length octet,
// then the frame) arrives on one of two interfaces; the own address and two
// station addresses are easy to hit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap_eap/ap_eap.h"
#include "ap_mgmt/ap_mgmt.h"

namespace {

// Runs pre-authentication over an in-memory layer 2: l2_open stores the receive callback and its
// context in a fake_l2, and the fuzz loop calls that callback with frames cut from the input.
// Stations made by sta_add are kept in one vector, which both the pre-authentication and the port
// operations search through find. After each frame, the stations that have an EAPOL machine are
// stepped. Stations are freed first at the end, then the pre-authentication interfaces, then the
// 802.1X state.
struct fake_l2 {
    l2_packet_rx_cb rx;
    void *ctx;
};
std::vector<fake_l2 *> open_l2;
std::vector<sta_entry *> stations;

sta_entry *find(ap_bss *, const uint8_t *a) {
    for (sta_entry *s : stations)
        if (memcmp(s->addr, a, 6) == 0)
            return s;
    return nullptr;
}

// Both modules drop their per-station state while sta is still valid, and the entry leaves the
// list before the delete so that find can't return it. sta must be in stations, because erasing
// end() is undefined.
void free_sta(ap_bss *bss, sta_entry *sta) {
    ieee8021x_free_station(bss, sta);
    preauth_free_station(bss, sta);
    stations.erase(std::find(stations.begin(), stations.end(), sta));
    delete sta;
}

const preauth_peer_ops ops = {
    .sta_find = find,
    .sta_add = [](ap_bss *, const uint8_t *a) -> sta_entry * {
        auto *s = new sta_entry{};
        memcpy(s->addr, a, 6);
        stations.push_back(s);
        return s;
    },
    .sta_free = free_sta,
    .eapol_create = ieee8021x_preauth_station,
    .eapol_receive = ieee8021x_receive,
    .l2_open = [](const char *, const uint8_t *, uint16_t, l2_packet_rx_cb rx, void *ctx, int) -> l2_packet * {
        auto *l = new fake_l2{rx, ctx};
        open_l2.push_back(l);
        return reinterpret_cast<l2_packet *>(l);
    },
    .l2_send = [](l2_packet *, const uint8_t *, uint16_t, std::span<const uint8_t> f) { return int(f.size()); },
    .l2_close = [](l2_packet *l2) {
        auto *l = reinterpret_cast<fake_l2 *>(l2);
        open_l2.erase(std::find(open_l2.begin(), open_l2.end(), l));
        delete l;
    },
};

const ieee8021x_peer_ops port_peers = {
    .sta_find = find,
    .preauth_send = preauth_send,
    .preauth_finished = preauth_finished,
};

driver_ops drv = {.name = "fuzz", .desc = "fuzz"};
const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        debug_level = MSG_ERROR + 1;
        debug_set_output(fopen("/dev/null", "w"));
        eloop_setup();
        eap_server_register_methods();
        return true;
    }();
    (void)ready;
    char names[] = "ds0 ds1";
    ap_bss_config conf{};
    conf.eapol_version = 2;
    conf.wpa = 2;
    conf.rsn_preauth = 1;
    conf.rsn_preauth_interfaces = names;
    ap_bss bss{};
    bss.conf = &conf;
    bss.driver = &drv;
    bss.eapol_peers = &port_peers;
    memcpy(bss.own_addr, own, 6);
    if (ieee8021x_init(&bss) != 0 || preauth_iface_init(&bss, &ops) != 0 || open_l2.size() != 2)
        return 0;
    for (size_t pos = 0; pos < size;) {
        // The low seven bits are the length, capped at what is left, and the top bit picks the
        // interface: 0x85 sends up to 5 octets to open_l2[1].
        uint8_t hdr = data[pos++];
        size_t n = std::min<size_t>(hdr & 0x7f, size - pos);
        uint8_t *frame = new uint8_t[n ? n : 1];
        memcpy(frame, data + pos, n);
        pos += n;
        // Addresses the checks care about, when the input asks for them.
        if (n >= 12 && (frame[0] & 0x80)) {
            // The destination becomes the own address and the source starts with 0x02; the other
            // five source octets still come from the input.
            memcpy(frame, own, 6);
            frame[6] = 0x02;
        }
        fake_l2 *l = open_l2[hdr >> 7];
        // Under 12 octets there is no complete source address in the frame, so own is passed
        // instead.
        l->rx(l->ctx, n >= 12 ? frame + 6 : own, {frame, n});
        delete[] frame;
        // An index checked against the current size stays valid if a step changes the vector,
        // where an iterator might not.
        for (size_t i = 0; i < stations.size(); i++)
            if (stations[i]->eapol)
                eapol_sm_step_run(stations[i]->eapol);
    }
    // free_sta erases the entry it is given, which is what ends this loop.
    while (!stations.empty())
        free_sta(&bss, stations.back());
    preauth_iface_deinit(&bss);
    ieee8021x_deinit(&bss);
    return 0;
}
