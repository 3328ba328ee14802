// EAP packets from a station into the 802.1X port, the EAPOL machines and
// the EAP server: after an EAPOL-Start, each chunk of the input (a length
// octet, then the body) arrives as one EAP-Packet and the machines step.
// A user entry with methods (one of them unregistered) opens the Nak and
// method paths.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap_eap/ap_eap.h"
#include "ap_mgmt/ap_mgmt.h"

namespace {

const uint8_t sta_addr[6] = {0x02, 0, 0, 0, 0, 2};
sta_entry sta{};

const ieee8021x_peer_ops peers = {
    .sta_find = [](ap_bss *, const uint8_t *a) -> sta_entry * { return memcmp(a, sta.addr, 6) == 0 ? &sta : nullptr; },
};

driver_ops drv = {.name = "fuzz", .desc = "fuzz"};

const eap_user_entry any_user = {
    .identity = nullptr,
    .methods = {{0, 4}, {0, 1}, {0, 5}},
};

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
    if (size < 1)
        return 0;
    ap_bss_config conf{};
    conf.eapol_version = 2;
    conf.ieee8021x = 1;
    conf.eap_reauth_period = data[0] & 0x0f;
    ap_bss bss{};
    bss.conf = &conf;
    bss.driver = &drv;
    bss.eapol_peers = &peers;
    if (ieee8021x_init(&bss) != 0)
        return 0;
    if (data[0] & 0x10) {
        bss.eapol->users = &any_user;
        bss.eapol->num_users = 1;
    }
    memcpy(sta.addr, sta_addr, 6);
    sta.flags = 1u << 1; // ASSOC

    const uint8_t start[4] = {2, 1, 0, 0};
    ieee8021x_receive(&bss, sta_addr, start);
    if (sta.eapol)
        eapol_sm_step_run(sta.eapol);
    size_t pos = 1;
    while (pos < size) {
        size_t n = data[pos++];
        if (n > size - pos)
            n = size - pos;
        // An exact-size copy, so that any read past the end is caught.
        uint8_t *frame = new uint8_t[4 + n];
        frame[0] = 2;
        frame[1] = 0; // EAP-Packet
        frame[2] = uint8_t(n >> 8);
        frame[3] = uint8_t(n);
        memcpy(frame + 4, data + pos, n);
        ieee8021x_receive(&bss, sta_addr, {frame, 4 + n});
        delete[] frame;
        pos += n;
        if (sta.eapol) {
            // A retransmission or the quiet period expires now and then.
            if (n & 1)
                sta.eapol->eapif->retransWhile = 0;
            eapol_sm_step_run(sta.eapol);
        }
    }
    ieee8021x_free_station(&bss, &sta);
    ieee8021x_deinit(&bss);
    return 0;
}
