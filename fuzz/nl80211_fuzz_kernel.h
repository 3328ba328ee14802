// A driver context for the nl80211 fuzz targets, set up like the unit
// tests' scripted kernel: requests never leave the process; dumps are
// answered with the attribute streams the target gives.
#pragma once

#include <cerrno>
#include <cstring>
#include <vector>

#include "drivers/nl80211_priv.h"

namespace nl80211_fuzz {

using namespace nl80211;

struct fuzz_kernel {
    std::vector<bytes> scan, survey; // replies to GET_SCAN and GET_SURVEY
    int result = 0;                  // of every other request

    static int exchange(void *ctx, nl_msg *msg, reply_handler h, void *arg) {
        auto *k = static_cast<fuzz_kernel *>(ctx);
        uint8_t cmd = request_cmd(msg);
        const std::vector<bytes> *replies = cmd == NL80211_CMD_GET_SCAN     ? &k->scan
                                            : cmd == NL80211_CMD_GET_SURVEY ? &k->survey
                                                                            : nullptr;
        if (!replies)
            return k->result;
        for (bytes r : *replies) {
            genl_message m{cmd, 0, r};
            if (h && h(m, arg) == NL_STOP)
                break;
        }
        return 0;
    }
};

inline void ignore_event(void *, driver_event, const driver_event_data *) {}

// A station (or access point) context on interface index 5.
struct fuzz_drv {
    fuzz_kernel kernel;
    nl80211_global g;
    nl80211_drv drv;
    driver_event_fn saved;
    explicit fuzz_drv(uint8_t mode_bits) {
        static bool loop = (eloop_setup(), true);
        (void)loop;
        saved = driver_event_handler;
        driver_event_handler = ignore_event;
        g.exchange = fuzz_kernel::exchange;
        g.exchange_ctx = &kernel;
        g.family = 28;
        drv.global = &g;
        drv.ifindex = 5;
        drv.own_ifindex.add(5);
        drv.first_bss.drv = &drv;
        std::strcpy(drv.first_bss.ifname, "wlan1");
        static const uint32_t modes[] = {NL80211_IFTYPE_STATION, NL80211_IFTYPE_AP, NL80211_IFTYPE_ADHOC,
                                         NL80211_IFTYPE_P2P_CLIENT};
        drv.nlmode = modes[mode_bits & 3];
        drv.has_capability = true;
        drv.capa.flags = (mode_bits & 4) ? uint32_t(DRV_FLAG_SME) : 0u;
        drv.associated = mode_bits & 8;
        drv.no_monitor_iface_capab = true;
        drv.ap_scan_as_station = (mode_bits & 16) ? NL80211_IFTYPE_AP : 0;
        drv.pending_remain_on_chan = mode_bits & 32;
        const uint8_t ap[6] = {0x02, 0, 0, 0, 0, 0};
        std::memcpy(drv.bssid, ap, 6);
        kernel.result = (mode_bits & 64) ? -EBUSY : 0;
    }
    ~fuzz_drv() {
        scan_timeout_cancel(&drv);
        std::free(drv.filter_ssids);
        driver_event_handler = saved;
    }
};

// Splits the input into records of a 16-bit little-endian length and
// that many octets; a short last record takes what is left.
inline std::vector<bytes> records(bytes in) {
    std::vector<bytes> out;
    while (in.size() >= 2) {
        size_t n = size_t(in[0] | in[1] << 8);
        in = in.subspan(2);
        n = n < in.size() ? n : in.size();
        out.push_back(in.first(n));
        in = in.subspan(n);
    }
    return out;
}

} // namespace nl80211_fuzz
