// Shared by the files of the 802.1X port.
#pragma once

#include <span>

#include "ap_eap/ap_eap.h"
#include "drivers/driver.h"

namespace port {

const ieee8021x_peer_ops &peers(const ap_bss *bss);
// The port's print-only messages: always written, whatever the debug level.
void print_out(const char *fmt, ...) CV_PRINTF(1, 2);
// Driver calls; a missing operation succeeds without acting.
int drv_set_key(ap_bss *bss, const char *ifname, wpa_alg alg, const uint8_t *addr, int idx, int set_tx,
                std::span<const uint8_t> key);
int drv_set_ieee8021x(ap_bss *bss, const char *ifname, int enabled);

} // namespace port
