// nl80211 replies and notifications from the kernel: the first octet picks
// the reader, the rest is the attribute stream (or, for the dispatcher, a
// whole netlink message).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/nl80211_priv.h"

using namespace nl80211;

namespace {
void ignore_event(void *, driver_event, const driver_event_data *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    bytes in(data + 1, size - 1);
    switch (data[0] % 7) {
    case 0: {
        wiphy_info w;
        driver_capa capa{};
        if (parse_wiphy_info(in, w))
            apply_wiphy_info(w, capa);
        break;
    }
    case 1: {
        mode_list modes;
        parse_wiphy_bands(in, modes);
        apply_reg_rules(in, modes);
        add_11b_mode(modes);
        hw_modes_free(modes_to_array(modes), modes.size());
        break;
    }
    case 2: {
        station_info s;
        parse_station_info(in, s);
        parse_survey_noise(in, 2412);
        parse_cookie(in);
        uint8_t seq[6];
        parse_key_seq(in, seq);
        break;
    }
    case 3:
        mcast_group_from_reply(in, "mlme");
        break;
    default: {
        auto m = genl_message_from(in);
        if (!m)
            break;
        // A context that never talks to the kernel: no handle is open.
        nl80211_global g;
        nl80211_drv drv;
        drv.global = &g;
        drv.ifindex = 3;
        drv.nlmode = data[0] & 0x80 ? NL80211_IFTYPE_AP : NL80211_IFTYPE_STATION;
        drv.no_monitor_iface_capab = data[0] & 0x40;
        drv.pending_remain_on_chan = true;
        driver_event_fn saved = driver_event_handler;
        driver_event_handler = ignore_event;
        event_dispatch(&drv, *m);
        driver_event_handler = saved;
        break;
    }
    }
    return 0;
}
