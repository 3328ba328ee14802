// EAPOL frames from an associated station into the 802.1X receive path,
// and the same octets as the 802.11 data frame of a TX status report.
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
unsigned akm = 0;

const ieee8021x_peer_ops peers = {
    .sta_find = [](ap_bss *, const uint8_t *a) -> sta_entry * { return memcmp(a, sta.addr, 6) == 0 ? &sta : nullptr; },
    .key_mgmt = [](ap_bss *, sta_entry *) { return akm; },
};

driver_ops drv = {.name = "fuzz", .desc = "fuzz"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        debug_level = MSG_ERROR + 1;
        debug_set_output(fopen("/dev/null", "w")); // print-only messages too
        eloop_setup();
        eap_server_register_methods();
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    ap_bss_config conf{};
    conf.eapol_version = 2;
    conf.ieee8021x = data[0] & 1;
    conf.wpa = (data[0] >> 1) & 3;
    akm = (data[0] & 0x08) ? 0x2 : 0;
    ap_bss bss{};
    bss.conf = &conf;
    bss.driver = &drv;
    bss.eapol_peers = &peers;
    memcpy(sta.addr, sta_addr, 6);
    sta.flags = (data[0] & 0x10) ? (1u << 8) : (1u << 1); // PREAUTH or ASSOC
    sta.flags |= (data[0] & 0x20) ? (1u << 12) : 0;       // WPS

    // Exact-size copies so that any read past the end is caught.
    uint8_t *frame = new uint8_t[size - 1 ? size - 1 : 1];
    memcpy(frame, data + 1, size - 1);
    ieee8021x_receive(&bss, sta_addr, {frame, size - 1});
    ieee8021x_receive(&bss, sta_addr, {frame, size - 1}); // with the record made by the first
    ieee8021x_tx_status(&bss, &sta, {frame, size - 1}, data[0] >> 7);
    eap_hdr_validate(0, 1, {frame, size - 1});
    delete[] frame;
    ieee8021x_free_station(&bss, &sta);
    return 0;
}
