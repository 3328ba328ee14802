// Drives the nl80211 back-end inside the VM rig, where the kernel has
// simulated radios; the scenario script checks what the kernel then shows
// through `iw` and `ip`. A test program only: never part of the product.
//
//   nl80211_vm_probe wiphy IFACE
//       station start, capabilities, bands/channels/rates, the raw
//       capability reply as hex (a fixture for the unit tests), teardown
//   nl80211_vm_probe ap IFACE SSID FREQ STA_ADDR [BRIDGE]
//       AP start (into BRIDGE when given), channel, a hand-built beacon, a
//       station with keys, a second BSS, a 4-address station interface,
//       frames sent through the monitor; prints READY and serves events
//       until SIGTERM, then tears down and prints DONE
//   nl80211_vm_probe send-eapol IFACE DST_ADDR
//       sends one EAPOL-Start from IFACE to DST_ADDR (a wired peer)
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drivers/nl80211_priv.h"
#include "runtime/runtime.h"

using namespace nl80211;

namespace {

// Runs one of three subcommands and reports on stdout in tagged lines that a script can match. The
// wiphy and ap runs share one order: event loop, event handler, global_init, interface set-up, the
// driver calls, eloop_serve, then teardown of the interface, the global state and the loop. A
// failed set-up step prints FAIL and ends the run; later driver calls have their return codes
// printed, not judged, so the run goes on after an error. Driver events reach on_event and are
// mixed in between the RESULT lines. The send-eapol run uses neither driver nor loop, just a
// packet socket.
const char *event_name(driver_event c) {
    switch (c) {
    case driver_event::EVENT_RX_MGMT:
        return "RX_MGMT";
    case driver_event::EVENT_TX_STATUS:
        return "TX_STATUS";
    case driver_event::EVENT_EAPOL_RX:
        return "EAPOL_RX";
    case driver_event::EVENT_RX_FROM_UNKNOWN:
        return "RX_FROM_UNKNOWN";
    case driver_event::EVENT_INTERFACE_STATUS:
        return "INTERFACE_STATUS";
    default:
        return "OTHER";
    }
}

// Prints one line for each driver event. The payload d is read in the cases that know which member
// is filled; the default branch leaves it alone, so an event without data can be printed there
// too.
void on_event(void *, driver_event code, const driver_event_data *d) {
    switch (code) {
    case driver_event::EVENT_RX_MGMT: {
        const uint8_t *f = d->rx_mgmt.frame;
        // The high four bits of the first octet are the frame subtype: 0x40, a probe request,
        // prints stype=4. The sender's address starts at offset 10, after 2 octets of frame
        // control, 2 of duration and 6 of receiver address.
        std::printf("EVENT RX_MGMT stype=%d len=%zu sa=" MACSTR "\n", f[0] >> 4, d->rx_mgmt.frame_len,
                    MAC2STR(f + 10));
        break;
    }
    case driver_event::EVENT_REMAIN_ON_CHANNEL:
    case driver_event::EVENT_CANCEL_REMAIN_ON_CHANNEL:
        // Start and end of an off-channel stay carry the same payload member, so one format serves
        // both and the code decides on the CANCEL_ prefix.
        std::printf("EVENT %sREMAIN_ON_CHANNEL freq=%u duration=%u\n",
                    code == driver_event::EVENT_CANCEL_REMAIN_ON_CHANNEL ? "CANCEL_" : "", d->remain_on_channel.freq,
                    d->remain_on_channel.duration);
        break;
    case driver_event::EVENT_EAPOL_RX:
        std::printf("EVENT EAPOL_RX src=" MACSTR " len=%zu\n", MAC2STR(d->eapol_rx.src), d->eapol_rx.data_len);
        break;
    case driver_event::EVENT_TX_STATUS:
        std::printf("EVENT TX_STATUS type=%d stype=%d ack=%d len=%zu dst=" MACSTR "\n", d->tx_status.type,
                    d->tx_status.stype, d->tx_status.ack, d->tx_status.data_len, MAC2STR(d->tx_status.dst));
        break;
    default:
        std::printf("EVENT %s (%d)\n", event_name(code), int(code));
        break;
    }
    std::fflush(stdout);
}

// Writes the attributes as one unbroken run of hex digits, two per octet, so that a line can be
// pasted into a test as it is. The command number of the message is not part of the dump.
void print_reply(const char *what, const genl_message &m) {
    std::printf("REPLY-%s ", what);
    for (uint8_t b : m.attrs)
        std::printf("%02x", b);
    std::printf("\n");
}

// capa starts zeroed, so the line shows no indeterminate values if get_capa fails before filling
// it; rc tells the two cases apart.
void print_capa(void *priv) {
    driver_capa capa{};
    int r = nl80211_driver_ops.get_capa(priv, &capa);
    std::printf("CAPA rc=%d flags=0x%x key_mgmt=0x%x enc=0x%x auth=0x%x max_scan_ssids=%d max_roc=%u\n", r,
                capa.flags, capa.key_mgmt, capa.enc, capa.auth, capa.max_scan_ssids, capa.max_remain_on_chan);
}

// Timeout callback that makes eloop_serve return in cmd_wiphy; both context pointers are unused.
void stop_loop(void *, void *) { eloop_stop(); }

// Exercises a station interface and returns 1 if either init step fails, otherwise 0, whatever the
// RESULT lines say.
int cmd_wiphy(const char *ifname) {
    // The loop has to exist before global_init, because the driver's link listener registers with
    // it.
    eloop_setup();
    // Installed ahead of the first driver call, so that an event raised during initialisation
    // already has its receiver.
    driver_event_handler = on_event;
    void *g = nl80211_driver_ops.global_init();
    if (!g) {
        std::printf("FAIL global_init\n");
        return 1;
    }
    void *priv = nl80211_driver_ops.init_with_global(nullptr, ifname, g);
    if (!priv) {
        std::printf("FAIL init_with_global\n");
        // When the interface cannot be opened, the global state still belongs to this function and
        // has to be released here.
        nl80211_driver_ops.global_deinit(g);
        return 1;
    }
    std::printf("RADIO %s\n", nl80211_driver_ops.get_radio_name(priv));
    print_capa(priv);
    uint16_t num = 0, flags = 0;
    hw_mode *modes = nl80211_driver_ops.get_hw_feature_data(priv, &num, &flags);
    // A failed query may give a null table; testing modes in the condition skips the printing
    // then.
    for (int i = 0; modes && i < num; i++) {
        const hw_mode &m = modes[i];
        std::printf("MODE %d channels=%d rates=%d ht_capab=0x%04x\n", int(m.mode), m.num_channels, m.num_rates,
                    m.ht_capab);
        for (int c = 0; c < m.num_channels; c++)
            std::printf("CHAN mode=%d chan=%d freq=%d flag=0x%x power=%d\n", int(m.mode), m.channels[c].chan,
                        m.channels[c].freq, m.channels[c].flag, m.channels[c].max_tx_power);
        std::printf("RATES mode=%d", int(m.mode));
        for (int r = 0; r < m.num_rates; r++)
            std::printf(" %d", m.rates[r]);
        std::printf("\n");
    }
    // The table is owned by this function and goes back together with its count, after the last
    // line that reads from it.
    hw_modes_free(modes, num);

    // The raw replies, for the unit tests' fixtures.
    nl80211_drv *drv = drv_of(priv);
    // Sends the driver's own request but prints the answer before any parsing. The handler runs
    // once per message, so an answer split over several messages gives several REPLY-WIPHY lines.
    send_and_recv_msgs_fn(drv, build_get_wiphy(fam(drv), drv->ifindex),
                          [](const genl_message &m) { print_reply("WIPHY", m); });
    send_and_recv_msgs_fn(drv, build_get_reg(fam(drv)), [](const genl_message &m) { print_reply("REG", m); });
    uint8_t addr[6], ssid[32];
    // The calls down to set_country are made on an interface that was never started as an AP.
    // Their return codes are the result; addr and ssid are not read afterwards.
    std::printf("RESULT get_bssid=%d\n", nl80211_driver_ops.get_bssid(priv, addr));
    std::printf("RESULT get_ssid=%d\n", nl80211_driver_ops.get_ssid(priv, ssid));
    std::printf("RESULT deinit_ap=%d\n", nl80211_driver_ops.deinit_ap(priv));
    std::printf("RESULT set_country=%d\n", nl80211_driver_ops.set_country(priv, "DE"));

    // Off-channel work of a station interface: remain on a channel, an
    // Action frame with its TX status (matched by cookie).
    std::printf("RESULT cancel_remain_on_channel_none=%d\n", nl80211_driver_ops.cancel_remain_on_channel(priv));
    // Asks for 200 ms on 2412 MHz. The return code covers the request alone; the stay itself is
    // reported as an event, which needs the loop below.
    std::printf("RESULT remain_on_channel=%d\n", nl80211_driver_ops.remain_on_channel(priv, 2412, 200));
    uint8_t own[6];
    std::memcpy(own, drv->first_bss.addr, 6);
    // The 0x02 in the first octet marks a locally administered unicast address, so it cannot clash
    // with a vendor-assigned one.
    const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x55, 0x55};
    const uint8_t body[] = {0x04, 0x09, 0x50, 0x6f, 0x9a, 0x09};
    std::printf("RESULT send_action_station=%d\n",
                nl80211_driver_ops.send_action(priv, 2412, 100, peer, own, peer, bytes(body), 1));
    // This timeout is what ends the eloop_serve below. It fires after 1 s plus 500000 us, that is
    // 1.5 s, well beyond the 200 ms stay and the 100 ms given to send_action, so their events can
    // still be printed.
    eloop_add_timeout(1, 500000, stop_loop, nullptr, nullptr);
    eloop_serve();

    // The interface goes before the global state it was created from, and the loop goes last
    // because the driver has registrations in it.
    nl80211_driver_ops.deinit(priv);
    nl80211_driver_ops.global_deinit(g);
    eloop_teardown();
    std::printf("DONE\n");
    return 0;
}

// Called by the loop on a terminate signal. It just stops the loop, so that cmd_ap carries on with
// its teardown and prints DONE instead of dying with its interfaces still up.
void on_terminate(int, void *) { eloop_stop(); }

// Beacon head: header, fixed fields, SSID, rates, DS parameter set; tail:
// ERP information.
beacon_params make_beacon(const uint8_t *own, const char *ssid, int freq, std::vector<uint8_t> &head) {
    // Static because the returned beacon_params keeps a pointer to these octets after the function
    // has returned.
    static const uint8_t tail[] = {0x2a, 0x01, 0x00};
    int chan = channel_from_freq(freq);
    // The assignment drops whatever the caller's vector held. These 10 octets, twice the own
    // address (source and BSSID) and the 2 octets of sequence control below make up the 24-octet
    // header.
    head = {0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    head.insert(head.end(), own, own + 6);
    head.insert(head.end(), own, own + 6);
    // Sequence control, 8 octets of timestamp, the beacon interval and the capabilities. The last
    // two are little-endian: 64 00 is 100, which must agree with beacon_int below, and 01 04 is
    // 0x0401, the capability cmd_ap also gives its station.
    head.insert(head.end(), {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0x01, 0x04});
    size_t slen = std::strlen(ssid);
    head.push_back(0);
    // The length is a single octet and an SSID has at most 32 characters, which the caller has to
    // respect. "test" becomes 00 04 followed by its four letters, without the terminating zero.
    head.push_back(uint8_t(slen));
    head.insert(head.end(), ssid, ssid + slen);
    // Rates count in units of 500 kb/s and the top bit marks a basic rate: 0x82 is 1 Mb/s and
    // basic, 0x24 is 18 Mb/s and not.
    head.insert(head.end(), {0x01, 0x08, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24});
    head.insert(head.end(), {0x03, 0x01, uint8_t(chan)});
    beacon_params b{};
    // Taken after the last insert, since growing the vector may move its storage. The result also
    // points at ssid, so head and ssid must both outlive it and head must not change meanwhile.
    b.head = head.data();
    b.head_len = head.size();
    b.tail = tail;
    b.tail_len = sizeof(tail);
    b.beacon_int = 100;
    b.dtim_period = 2;
    b.ssid = reinterpret_cast<const uint8_t *>(ssid);
    b.ssid_len = slen;
    b.auth_algs = AUTH_ALG_OPEN_SYSTEM;
    b.cts_protect = 0;
    b.preamble = 1;
    b.short_slot_time = 1;
    b.ht_opmode = -1;
    return b;
}

// Returns 2 for an unreadable address, 1 when the frame was not sent whole and 0 on success.
int cmd_send_eapol(const char *ifname, const char *dst_txt) {
    uint8_t dst[6];
    if (parse_mac_address(dst_txt, dst))
        return 2;
    // With SOCK_DGRAM the kernel writes the Ethernet header itself, from the address and protocol
    // in ll, so the buffer to send begins at the EAPOL header.
    int s = socket(PF_PACKET, SOCK_DGRAM, htons(ETH_P_PAE));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_PAE);
    ll.sll_ifindex = int(if_nametoindex(ifname));
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, dst, 6);
    // Version 1, type 1 (Start) and a two-octet body length of zero: the whole message is 4
    // octets.
    const uint8_t start[] = {0x01, 0x01, 0x00, 0x00};
    ssize_t n = sendto(s, start, sizeof(start), 0, reinterpret_cast<sockaddr *>(&ll), sizeof(ll));
    close(s);
    if (n != ssize_t(sizeof(start)))
        std::printf("FAIL send: %s\n", strerror(errno));
    else
        std::printf("SENT\n");
    return n == ssize_t(sizeof(start)) ? 0 : 1;
}

// Returns 2 for a bad station address and 1 if the AP cannot be initialised. After that READY and
// DONE are printed even when single calls failed, so a reader has to look at the RESULT lines as
// well.
int cmd_ap(const char *ifname, const char *ssid, int freq, const char *sta_txt, const char *bridge) {
    uint8_t sta[6];
    if (parse_mac_address(sta_txt, sta)) {
        std::printf("FAIL bad address\n");
        return 2;
    }
    eloop_setup();
    driver_event_handler = on_event;
    void *g = nl80211_driver_ops.global_init();
    if (!g) {
        std::printf("FAIL global_init\n");
        return 1;
    }
    // ap_init fills this in through p.own_addr; from then on it is the source and BSSID of the
    // beacon and of the frames sent below.
    uint8_t own[6] = {};
    ap_init_params p{};
    p.global_priv = g;
    p.ifname = ifname;
    p.own_addr = own;
    // The parameters take an array of bridge names. Without a bridge, p.bridge and p.num_bridge
    // keep their zeros and this array goes unused.
    char *bridges[1] = {const_cast<char *>(bridge)};
    if (bridge) {
        p.bridge = bridges;
        p.num_bridge = 1;
    }
    void *priv = nl80211_driver_ops.ap_init(nullptr, &p);
    if (!priv) {
        std::printf("FAIL ap_init\n");
        nl80211_driver_ops.global_deinit(g);
        return 1;
    }
    std::printf("AP own=" MACSTR "\n", MAC2STR(own));
    print_capa(priv);

    freq_params f{};
    // The same freq also decides the channel number written into the beacon, so the radio and the
    // advertised channel agree.
    f.freq = freq;
    std::printf("RESULT set_freq=%d\n", nl80211_driver_ops.set_freq(priv, &f));
    std::printf("RESULT set_rts=%d\n", nl80211_driver_ops.set_rts(priv, 2347));
    std::printf("RESULT set_tx_queue_params=%d\n",
                nl80211_driver_ops.set_tx_queue_params(priv, 0, 2, 3, 7, 15));

    std::vector<uint8_t> head;
    beacon_params b = make_beacon(own, ssid, freq, head);
    std::printf("RESULT set_beacon=%d\n", nl80211_driver_ops.set_beacon(priv, &b));
    // Repeats the call with unchanged parameters. If the first one succeeded the AP is already
    // beaconing, so this one has to update it instead of starting it.
    std::printf("RESULT set_beacon_update=%d\n", nl80211_driver_ops.set_beacon(priv, &b));

    const uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
    // Reused further down for the second station, with just the address and the association id
    // replaced.
    sta_add_params sp{};
    sp.addr = sta;
    sp.aid = 1;
    sp.capability = 0x0401;
    sp.supp_rates = rates;
    sp.supp_rates_len = sizeof(rates);
    sp.listen_interval = 10;
    sp.flags = DRV_STA_SHORT_PREAMBLE;
    std::printf("RESULT sta_add=%d\n", nl80211_driver_ops.sta_add(priv, &sp));
    // Adds an address that the kernel should already hold, to show how the driver answers a
    // repeated add.
    std::printf("RESULT sta_add_again=%d\n", nl80211_driver_ops.sta_add(priv, &sp));
    std::printf("RESULT sta_set_flags=%d\n",
                nl80211_driver_ops.sta_set_flags(priv, sta, DRV_STA_AUTHORIZED | DRV_STA_SHORT_PREAMBLE,
                                                 DRV_STA_AUTHORIZED, ~0u));
    uint8_t tk[16], gtk[16];
    // Two distinct patterns, 00 to 0f and 80 to 8f, so that the pairwise and the group key cannot
    // be mistaken for one another.
    for (int i = 0; i < 16; i++) {
        tk[i] = uint8_t(i);
        gtk[i] = uint8_t(0x80 + i);
    }
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // A pairwise key belongs to a station entry, hence sta_add comes first. It goes to index 0
    // under the station's address, the group key to index 1 under the broadcast address.
    std::printf("RESULT set_key_pairwise=%d\n",
                nl80211_driver_ops.set_key(ifname, priv, wpa_alg::ccmp, sta, 0, 1, {}, bytes(tk)));
    std::printf("RESULT set_key_group=%d\n",
                nl80211_driver_ops.set_key(ifname, priv, wpa_alg::ccmp, bcast, 1, 1, {}, bytes(gtk)));
    uint8_t seq[8] = {};
    // The kernel holds the keys now: it answers for both, and not for an index never set.
    std::printf("RESULT get_seqnum=%d\n", nl80211_driver_ops.get_seqnum(ifname, priv, nullptr, 1, seq));
    std::printf("RESULT get_seqnum_pairwise=%d\n", nl80211_driver_ops.get_seqnum(ifname, priv, sta, 0, seq));
    std::printf("RESULT get_seqnum_unset=%d\n", nl80211_driver_ops.get_seqnum(ifname, priv, nullptr, 3, seq));
    // Algorithm none with empty key data asks for a deletion. Index 3 was never set for this
    // station, so the line shows how a missing key is reported.
    std::printf("RESULT delete_missing_key=%d\n",
                nl80211_driver_ops.set_key(ifname, priv, wpa_alg::none, sta, 3, 0, {}, {}));
    std::printf("RESULT get_inact_sec=%d\n", nl80211_driver_ops.get_inact_sec(priv, sta));
    sta_driver_data sd{};
    std::printf("RESULT read_sta_driver_data=%d\n", nl80211_driver_ops.read_sta_driver_data(priv, &sd, sta));
    nl80211_drv *drv = drv_of(priv);
    // Dumps the raw answer for the station that read_sta_driver_data has just parsed, so both
    // views can be compared.
    send_and_recv_msgs_fn(drv, build_get_station(fam(drv), drv->ifindex, sta),
                          [](const genl_message &m) { print_reply("STATION", m); });
    // No station is added under this address. It provides the missing entry for sta_remove and the
    // destination of the frames sent below.
    const uint8_t nobody[6] = {0x02, 0x00, 0x00, 0x00, 0x77, 0x77};
    std::printf("RESULT sta_remove_missing=%d\n", nl80211_driver_ops.sta_remove(priv, nobody));

    // Frames through the monitor interface come back as TX status.
    std::printf("RESULT sta_deauth=%d\n", nl80211_driver_ops.sta_deauth(priv, own, nobody, 3));
    const uint8_t eapol[] = {0x02, 0x03, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
    std::printf("RESULT send_eapol=%d\n", nl80211_driver_ops.send_eapol(priv, nobody, bytes(eapol), 0, own, 0));
    // There is no RESULT line for the poll; whatever comes of it can be seen only in the events.
    nl80211_driver_ops.poll_client(priv, own, nobody, 1);
    const uint8_t sa_query[] = {0x08, 0x00, 0x12, 0x34};
    std::printf("RESULT send_action=%d\n",
                nl80211_driver_ops.send_action(priv, unsigned(freq), 0, nobody, own, own, bytes(sa_query), 0));

    // A second BSS on its own interface, and a 4-address station interface.
    const uint8_t bss2_addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
    // Stays null unless if_add fills it in; the test before set_beacon then prints -1 instead of
    // passing a null BSS to the driver.
    void *bss2 = nullptr;
    char force_ifname[IFNAME_SIZE];
    uint8_t if_addr[6] = {};
    std::printf("RESULT if_add=%d\n", nl80211_driver_ops.if_add(priv, driver_if_type::ap_bss, "cvbss1", bss2_addr,
                                                                 nullptr, &bss2, force_ifname, if_addr, nullptr));
    std::vector<uint8_t> head2;
    // b2 points into this string and into head2, so both have to live until set_beacon returns.
    // The suffix adds two characters, which leaves 30 for the SSID argument.
    std::string ssid2 = std::string(ssid) + "-2";
    beacon_params b2 = make_beacon(bss2_addr, ssid2.c_str(), freq, head2);
    std::printf("RESULT set_beacon_bss2=%d\n", bss2 ? nl80211_driver_ops.set_beacon(bss2, &b2) : -1);
    // A second station, bound to a 4-address interface of its own.
    uint8_t sta2[6];
    std::memcpy(sta2, sta, 6);
    // Flipping the lowest bit gives an address that surely differs from the first: one ending in
    // 55 becomes 54.
    sta2[5] ^= 0x01;
    sp.addr = sta2;
    sp.aid = 2;
    std::printf("RESULT sta_add_wds=%d\n", nl80211_driver_ops.sta_add(priv, &sp));
    // The 2 is the association id just given to this station and the 1 turns the binding on; the
    // matching call after the loop passes 0 to undo it.
    std::printf("RESULT set_wds_sta=%d\n", nl80211_driver_ops.set_wds_sta(priv, sta2, 2, 1, nullptr));

    std::printf("READY\n");
    // The scenario waits for this word, so it must be out before the loop blocks.
    std::fflush(stdout);
    eloop_add_terminate_signals(on_terminate, nullptr);
    eloop_serve();

    // Undoes the set-up from the newest part back: the 4-address interface, the second BSS, the
    // AP, the global state, the loop. The first two need priv, so they precede ap_deinit.
    std::printf("RESULT set_wds_sta_off=%d\n", nl80211_driver_ops.set_wds_sta(priv, sta2, 2, 0, nullptr));
    std::printf("RESULT if_remove=%d\n", nl80211_driver_ops.if_remove(priv, driver_if_type::ap_bss, "cvbss1"));
    nl80211_driver_ops.ap_deinit(priv);
    nl80211_driver_ops.global_deinit(g);
    eloop_teardown();
    std::printf("DONE\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Output to a pipe is fully buffered by default. Line buffering lets a reader follow the run,
    // and it has to be chosen before anything is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    debug_level = MSG_DEBUG;
    // argc counts the program name too, so "wiphy IFACE" makes 3. A wrong count falls through to
    // the usage text and exit code 2.
    if (argc == 3 && std::strcmp(argv[1], "wiphy") == 0)
        return cmd_wiphy(argv[2]);
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "ap") == 0)
        return cmd_ap(argv[2], argv[3], std::atoi(argv[4]), argv[5], argc == 7 ? argv[6] : nullptr);
    if (argc == 4 && std::strcmp(argv[1], "send-eapol") == 0)
        return cmd_send_eapol(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s wiphy IFACE | ap IFACE SSID FREQ STA_ADDR [BRIDGE] | send-eapol IFACE DST\n",
                 argv[0]);
    return 2;
}
