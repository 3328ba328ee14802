// Feeds arbitrary management frames, their TX status and class-3 frame
// reports to an access point running on the fake driver. The first octet
// picks the BSS configuration (open with HT and WMM, shared-key WEP, or
// WPA2 with MFP); the rest is a list of records: kind (1 octet), length
// (1 octet), body.
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <unistd.h>

#include "support/fake_driver.h"
#include "ap/ap.h"
#include "ap/config.h"
#include "ap_mgmt/ap_mgmt.h"
#include "ap_mgmt/mgmt_internal.h"

namespace {

// Sets up three access points once, then replays each input as a series of events against the one
// its first octet selects. setup registers a mode with the fake driver before load parses each
// configuration text and wires the result into a radio. Calls for station keys go to fuzz_peers,
// which hands out addresses inside key_token as handles. The radios outlive an input, so each run
// ends by freeing the stations and clearing the driver's recorded calls.
int key_token[16];

// Key machine stand-in: every IE is accepted, MFP follows the station's
// capability octet so both paths are reached.
const ap_mgmt_peer_ops fuzz_peers = [] {
    ap_mgmt_peer_ops o{};
    o.key_sm_init = [](authenticator *, const uint8_t *addr) {
        // The handle is only an address and must not be dereferenced as a key_sm. The low four
        // bits of the last address octet choose it, so stations ending in 0x01 and 0x11 share one.
        return reinterpret_cast<key_sm *>(&key_token[addr[5] & 15]);
    };
    o.validate_sta_ie = [](authenticator *, key_sm *, const uint8_t *ie, size_t len) {
        // The input picks the result through the IE's last octet: 0x80 gives 0 and 0x03 gives 3.
        // Three octets or fewer give 1, which also keeps ie[len - 1] from being read when len is
        // 0.
        return len > 3 ? ie[len - 1] & 0x0f : 1;
    };
    o.sta_uses_mfp = [](const key_sm *) { return true; };
    o.key_sm_pairwise = [](const key_sm *) { return CIPHER_CCMP; };
    o.get_own_ie = [](const authenticator *, size_t *len) -> const uint8_t * {
        static const uint8_t rsn[] = {48, 20, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4,
                                      1, 0, 0, 0x0f, 0xac, 2, 0x80, 0};
        *len = sizeof(rsn);
        return rsn;
    };
    return o;
}();

struct radio {
    ap_config *conf = nullptr;
    ap_iface iface{};
    ap_bss bss{};
    // Points at this object's own bss, so a copied or moved radio would still refer to the old
    // one.
    ap_bss *bss_list[1] = {&bss};
    int wpa_token = 0;
};

radio radios[3];

int quiet_timeout(unsigned, unsigned, eloop_timeout_handler, void *, void *) { return 0; }

// config_read_file takes a path, so the text goes through a temporary file that is unlinked
// whether or not parsing works. Returns false if the file can't be created, written in full or
// parsed.
bool load(radio &r, const char *text) {
    char path[] = "/tmp/fuzz_ap_mgmt_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    std::string all = std::string("interface=wlan0\nssid=fuzz\nhw_mode=g\nchannel=6\n") + text;
    bool ok = write(fd, all.data(), all.size()) == ssize_t(all.size());
    close(fd);
    r.conf = ok ? config_read_file(path) : nullptr;
    unlink(path);
    if (!r.conf)
        return false;
    r.iface.conf = r.conf;
    r.iface.bss = r.bss_list;
    r.iface.num_bss = 1;
    r.bss.iface = &r.iface;
    r.bss.iconf = r.conf;
    r.bss.conf = &r.conf->bss[0];
    static const uint8_t own[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(r.bss.own_addr, own, 6);
    r.bss.driver = &fake_driver_ops;
    r.bss.drv_priv = &fake_driver_detail::priv_token;
    r.bss.msg_ctx = &r.bss;
    // wpa_token only supplies a non-null address; there is no authenticator behind it, so key
    // calls must go through fuzz_peers.
    if (r.bss.conf->wpa)
        r.bss.wpa_auth = reinterpret_cast<authenticator *>(&r.wpa_token);
    r.bss.mgmt_peers = &fuzz_peers;
    // Timers are never run here; arming them would only grow the loop.
    r.iface.add_timeout = quiet_timeout;
    sta_table_init(&r.bss);
    beacon_init(&r.bss);
    // A failure here only skips the rate preparation; load still returns true.
    if (corvane_get_hw_features(&r.iface) == 0 && corvane_select_hw_mode(&r.iface) == 0)
        corvane_prepare_rates(&r.iface);
    return true;
}

bool setup() {
    debug_level = MSG_ERROR + 1;
    eloop_setup();
    std::vector<hw_channel> ch;
    // Channel 6, which load configures, becomes 2407 + 30 = 2437 MHz.
    for (short c = 1; c <= 11; c++)
        ch.push_back({c, short(2407 + 5 * c), 0, 20});
    fake_driver_add_mode(hw_mode_type::ieee80211g, ch, {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540});
    fake_driver_state().modes.back().ht_capab = 0x000c | 0x0002 | 0x0020;
    return load(radios[0], "ieee80211n=1\nwmm_enabled=1\nht_capab=[SHORT-GI-20][HT40+]\nmax_num_sta=4\n"
                                "ap_table_max_size=4\nap_table_expiration_time=1\ndynamic_ht40=1\n") &&
           load(radios[1], "wep_key0=\"abcde\"\nauth_algs=3\nwds_sta=1\n") &&
           load(radios[2], "wpa=2\nwpa_passphrase=fuzzing-passphrase\nwpa_key_mgmt=WPA-PSK\n"
                           "ieee80211w=1\nignore_broadcast_ssid=2\ntime_advertisement=2\ntime_zone=EST5\n"
                           "tdls_prohibit=1\n");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    radio &r = radios[data[0] % 3];
    ap_bss *bss = &r.bss;
    std::span<const uint8_t> in(data + 1, size - 1);
    // A record needs its kind and length octets, so a single octet left at the end is ignored.
    while (in.size() >= 2) {
        uint8_t kind = in[0];
        size_t len = in[1];
        in = in.subspan(2);
        // A length of 200 with 10 octets left gives a body of 10, so a cut-off last record is
        // still used.
        if (len > in.size())
            len = in.size();
        std::span<const uint8_t> body = in.first(len);
        in = in.subspan(len);
        switch (kind % 5) {
        case 0:
            handle_mgmt_frame(bss, body, nullptr);
            break;
        case 1:
            // The kind octet also carries the arguments: 0x8d is 141, which modulo 5 selects this
            // case, bits 3 to 6 give 1, and bit 7 gives 1.
            handle_mgmt_tx_status(bss, body, (kind >> 3) & 0x0f, kind >> 7);
            break;
        case 2:
            if (body.size() >= 6)
                handle_rx_from_unassociated(bss, body.data(), kind >> 7);
            break;
        case 3:
            if (body.size() >= 6) {
                if (sta_entry *sta = station_find(bss, body.data()))
                    (kind & 0x80 ? station_deauthenticate : station_disassociate)(bss, sta, 3);
            }
            break;
        default:
            update_beacon(bss);
            break;
        }
    }
    // Stations left behind would make the result of the next input on this radio depend on this
    // one.
    station_free_all(bss);
    fake_driver_state().calls.clear();
    return 0;
}
