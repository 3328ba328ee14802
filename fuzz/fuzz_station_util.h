// A station interface on the fake driver for the station fuzz targets: one
// process context, and an interface added for each input from a
// configuration with an open, a WEP, a PSK, a hidden and a protected network.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "support/fake_driver.h"
#include "station/station_internal.h"

namespace fuzz_station {

inline const char *conf_path() {
    static char path[64];
    if (path[0])
        return path;
    snprintf(path, sizeof(path), "/tmp/fuzz_station_%d.conf", int(getpid()));
    FILE *f = fopen(path, "w");
    fputs("network={\n ssid=\"open\"\n key_mgmt=NONE\n}\n"
          "network={\n ssid=\"wep\"\n key_mgmt=NONE\n wep_key0=\"abcde\"\n priority=2\n}\n"
          "network={\n ssid=\"psk\"\n psk=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n}\n"
          "network={\n ssid=\"hidden\"\n key_mgmt=NONE\n scan_ssid=1\n mixed_cell=1\n}\n"
          "network={\n ssid=\"mfp\"\n psk=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n ieee80211w=2\n proto=RSN\n}\n",
          f);
    fclose(f);
    return path;
}

inline sta_global *global() {
    static sta_global *g = [] {
        tessaly_params p{};
        p.debug_level = MSG_ERROR + 1;
        return station_global_init(&p);
    }();
    debug_level = MSG_ERROR + 1;
    return g;
}

inline const driver_ops *ops() {
    static driver_ops o = [] {
        driver_ops d = fake_driver_ops;
        d.scan = [](void *, const scan_params *p) {
            free(p->filter_ssids);
            return 0;
        };
        return d;
    }();
    return &o;
}

// An interface whose driver takes the station's own SME when sme is set;
// the fake driver's call log is kept short.
inline sta_iface *add_iface(bool sme) {
    fake_driver_reset();
    fake_driver_state().capa.flags = sme ? DRV_FLAG_SME : 0;
    fake_driver_state().capa.max_scan_ssids = 4;
    static const hw_channel chans[] = {{1, 2412, 0, 20}, {6, 2437, 0, 20}, {36, 5180, 0, 20}};
    fake_driver_add_mode(hw_mode_type::ieee80211g, {chans[0], chans[1]}, {10, 20, 55, 110, 60, 540});
    fake_driver_add_mode(hw_mode_type::ieee80211a, {chans[2]}, {60, 120, 240, 540});
    tessaly_iface_params ip{};
    ip.ifname = "wlan0";
    ip.confname = conf_path();
    return station_add_iface_ops(global(), &ip, ops());
}

inline void done(sta_iface *iface) {
    if (iface)
        remove_interface(global(), iface);
    fake_driver_state().calls.clear();
}

} // namespace fuzz_station
