// Driver events into the access point through its one event entry: a radio
// with a WPA2-PSK BSS and an open HT/WMM BSS, brought up by the real
// configuration reader and bring-up on the fake driver, with the real
// station table, key machines and 802.1X port behind it. The input is a run
// of records: kind (1 octet), length (1 octet), body. The kind picks the
// event (low nibble) and the BSS whose context reports it (bit 4); the body
// carries the event's addresses and octets:
//   0 ASSOC          addr(6) reassoc(1) IEs
//   1 DISASSOC       addr(6)
//   2 DEAUTH         addr(6)
//   3 RX_MGMT        frame (the BSS is chosen by its BSSID)
//   4 RX_ACTION      da(6) sa(6) bssid(6) category(1) body
//   5 RX_PROBE_REQ   sa(6) da(6) bssid(6) IEs
//   6 TX_STATUS mgmt stype(1) ack(1) frame
//   7 TX_STATUS data dst(6) ack(1) frame (EAPOL-Key frames among them)
//   8 NEW_STA        addr(6)
//   9 EAPOL_RX       src(6) frame
//  10 RX_FROM_UNKNOWN bssid(6) addr(6) wds(1)
//  11 MICHAEL_MIC_FAILURE src(6)
//  12 STATION_LOW_ACK addr(6)
//  13 CLIENT_POLL_OK addr(6)
//  14 SCAN_RESULTS   entries of bssid(6) freq-pick(1) ie-len(1) IEs, for
//                    the HT40 neighbour check that the event completes
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "ap/ap.h"
#include "ap/ap_glue.h"
#include "ap/config.h"
#include "ap_mgmt/ap_mgmt.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "support/fake_driver.h"

namespace {

ap_interfaces interfaces{};
ap_iface *slot[1] = {};
ap_iface *iface = nullptr;
int saved_secondary = 0;
int saved_ht_capab = 0;

int no_complete(ap_iface *, int) { return 0; }
int no_timer(unsigned, unsigned, eloop_timeout_handler, void *, void *) { return 0; }

bool setup() {
    debug_level = getenv("CV_FUZZ_DEBUG") ? MSG_DEBUG : MSG_ERROR + 1;
    eloop_setup();
    random_mark_pool_ready();
    driver_event_handler = corvane_driver_event;
    std::vector<hw_channel> ch;
    for (short c = 1; c <= 11; c++)
        ch.push_back({c, short(2407 + 5 * c), 0, 20});
    fake_driver_add_mode(hw_mode_type::ieee80211g, ch, {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540});
    fake_driver_state().modes.back().ht_capab = 0x000c | 0x0002 | 0x0020;
    fake_driver_state().own_addr[5] = 0x00; // BSSIDs 02:00:00:00:00:00 and :01
    char path[] = "/tmp/fuzz_ap_events_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const std::string text = "interface=wlan0\nhw_mode=g\nchannel=6\nieee80211n=1\nht_capab=[SHORT-GI-20]\n"
                             "ssid=fuzz\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nieee80211w=1\n"
                             "wpa_psk=a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5\n"
                             "max_num_sta=8\nap_table_max_size=4\n"
                             "bss=wlan0_1\nssid=open\nwmm_enabled=1\ndisassoc_low_ack=1\n";
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    interfaces.count = 1;
    interfaces.iface = slot;
    iface = ok ? corvane_iface_create(&interfaces, path) : nullptr;
    unlink(path);
    if (!iface)
        return false;
    slot[0] = iface;
    iface->conf->driver = &fake_driver_ops;
    for (size_t i = 0; i < iface->num_bss; i++)
        iface->bss[i]->driver = &fake_driver_ops;
    // Control sockets and timers stay out of the way: no socket files, and
    // a loop that never runs must not grow.
    iface->ctrl_iface_init = nullptr;
    iface->add_timeout = no_timer;
    if (init_driver(iface) || setup_interface(iface))
        return false;
    // The HT40 check runs again for every scan-results record; its
    // completion must not set the radio up a second time.
    iface->complete_setup = no_complete;
    saved_secondary = iface->conf->secondary_channel;
    saved_ht_capab = iface->conf->ht_capab;
    return iface->num_bss == 2;
}

struct reader {
    std::span<const uint8_t> in;
    const uint8_t *take(size_t n) {
        if (in.size() < n)
            return nullptr;
        const uint8_t *p = in.data();
        in = in.subspan(n);
        return p;
    }
    uint8_t octet() {
        const uint8_t *p = take(1);
        return p ? *p : 0;
    }
};

void scan_results(std::span<const uint8_t> body) {
    fake_driver_state().scan.clear();
    reader r{body};
    while (r.in.size() >= 8) {
        scan_result head{};
        memcpy(head.bssid, r.take(6), 6);
        head.freq = 2412 + 5 * (r.octet() % 13);
        size_t len = r.octet();
        if (len > r.in.size())
            len = r.in.size();
        const uint8_t *ies = r.take(len);
        fake_driver_add_scan_result(head, std::vector<uint8_t>(ies, ies + len), {});
    }
    iface->conf->secondary_channel = 1;
    iface->conf->ht_capab = saved_ht_capab | 0x0002;
    if (corvane_check_ht40(iface) == 1)
        fake_driver_inject(driver_event::EVENT_SCAN_RESULTS, nullptr, iface->bss[0]);
    iface->scan_cb = nullptr;
    iface->conf->secondary_channel = saved_secondary;
    iface->conf->ht_capab = saved_ht_capab;
}

void one_event(uint8_t kind, std::span<const uint8_t> body) {
    ap_bss *ctx = iface->bss[(kind >> 4) & 1];
    reader r{body};
    driver_event_data d{};
    using E = driver_event;
    switch (kind & 0x0f) {
    case 0:
        if (!(d.assoc_info.addr = r.take(6)))
            return;
        d.assoc_info.reassoc = r.octet() & 1;
        d.assoc_info.req_ies = r.in.data();
        d.assoc_info.req_ies_len = r.in.size();
        fake_driver_inject(E::EVENT_ASSOC, &d, ctx);
        return;
    case 1:
    case 2:
        if (!(d.disassoc_info.addr = r.take(6)))
            return;
        fake_driver_inject((kind & 0x0f) == 1 ? E::EVENT_DISASSOC : E::EVENT_DEAUTH, &d, ctx);
        return;
    case 3:
        d.rx_mgmt.frame = body.data();
        d.rx_mgmt.frame_len = body.size();
        fake_driver_inject(E::EVENT_RX_MGMT, &d, ctx);
        return;
    case 4:
        d.rx_action.da = r.take(6);
        d.rx_action.sa = r.take(6);
        d.rx_action.bssid = r.take(6);
        d.rx_action.category = r.octet();
        d.rx_action.data = r.in.data();
        d.rx_action.len = r.in.size();
        fake_driver_inject(E::EVENT_RX_ACTION, &d, ctx);
        return;
    case 5:
        d.rx_probe_req.sa = r.take(6);
        d.rx_probe_req.da = r.take(6);
        d.rx_probe_req.bssid = r.take(6);
        d.rx_probe_req.ie = r.in.data();
        d.rx_probe_req.ie_len = r.in.size();
        if (d.rx_probe_req.bssid)
            fake_driver_inject(E::EVENT_RX_PROBE_REQ, &d, ctx);
        return;
    case 6:
        d.tx_status.type = 0;
        d.tx_status.stype = r.octet() & 0x0f;
        d.tx_status.ack = r.octet() & 1;
        d.tx_status.data = r.in.data();
        d.tx_status.data_len = r.in.size();
        fake_driver_inject(E::EVENT_TX_STATUS, &d, ctx);
        return;
    case 7:
        d.tx_status.type = 2;
        if (!(d.tx_status.dst = r.take(6)))
            return;
        d.tx_status.ack = r.octet() & 1;
        d.tx_status.data = r.in.data();
        d.tx_status.data_len = r.in.size();
        fake_driver_inject(E::EVENT_TX_STATUS, &d, ctx);
        return;
    case 8:
        if (!(d.new_sta.addr = r.take(6)))
            return;
        fake_driver_inject(E::EVENT_NEW_STA, &d, ctx);
        return;
    case 9:
        if (!(d.eapol_rx.src = r.take(6)))
            return;
        d.eapol_rx.data = r.in.data();
        d.eapol_rx.data_len = r.in.size();
        fake_driver_inject(E::EVENT_EAPOL_RX, &d, ctx);
        return;
    case 10:
        d.rx_from_unknown.bssid = r.take(6);
        d.rx_from_unknown.addr = r.take(6);
        d.rx_from_unknown.wds = r.octet() & 1;
        if (d.rx_from_unknown.addr)
            fake_driver_inject(E::EVENT_RX_FROM_UNKNOWN, &d, ctx);
        return;
    case 11:
        if (!(d.michael_mic_failure.src = r.take(6)))
            return;
        d.michael_mic_failure.unicast = 1;
        fake_driver_inject(E::EVENT_MICHAEL_MIC_FAILURE, &d, ctx);
        return;
    case 12:
    case 13:
        if (body.size() < 6)
            return;
        memcpy((kind & 0x0f) == 12 ? d.low_ack.addr : d.client_poll.addr, body.data(), 6);
        fake_driver_inject((kind & 0x0f) == 12 ? E::EVENT_STATION_LOW_ACK : E::EVENT_DRIVER_CLIENT_POLL_OK, &d, ctx);
        return;
    case 14:
        scan_results(body);
        return;
    default:
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    if (!ready)
        return 0;
    reader in{{data, size}};
    while (in.in.size() >= 2) {
        uint8_t kind = in.octet();
        size_t len = in.octet();
        if (len > in.in.size())
            len = in.in.size();
        one_event(kind, {in.take(len), len});
    }
    for (size_t i = 0; i < iface->num_bss; i++)
        glue_sta_free_all(iface->bss[i]);
    fake_driver_state().calls.clear();
    return 0;
}
