// Private to the drivers folder: the parsers behind the socket handlers,
// reachable from the unit tests and fuzzers without a socket.
#pragma once

#include <span>

#include "drivers/driver.h"

// Walks one rtnetlink datagram and calls the link callbacks of cfg.
void netlink_process_datagram(const netlink_config &cfg, std::span<const uint8_t> buf);

// One frame read from the wired access point's raw PAE socket (whole
// Ethernet frame) and one message read from its DHCP socket. Events go to
// driver_event_handler with ctx.
void wired_process_eapol_frame(void *ctx, std::span<const uint8_t> frame);
void wired_process_dhcp(void *ctx, std::span<const uint8_t> msg);
