// Private to the drivers folder: the wireless-extensions back-end's
// per-interface context and the parsers behind its ioctl and link-event
// paths, reachable from the unit tests and fuzzers without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "drivers/driver.h"
#include "runtime/runtime.h"

// Where the fields of one event sit in a wireless-extensions event stream
// (SIOCGIWSCAN data and IFLA_WIRELESS payloads). The kernel writes the
// stream in the caller's own ABI: the fixed part starts after the 4-octet
// header padded to the alignment of a pointer. A "point" event carries its
// length and flags there and then the payload; kernels before version 19
// also left the user-space pointer in front of the length.
struct wext_stream_layout {
    size_t lcp_len;    // header (length, command) plus padding
    size_t point_off;  // size of the pointer in struct iw_point
    size_t point_size; // sizeof(struct iw_point)
};

// This process's ABI.
extern const wext_stream_layout wext_native_layout;
// A 32-bit process (and a 32-bit process on a 64-bit kernel): header of 4.
extern const wext_stream_layout wext_packed_layout;

// Every ioctl of the back-end goes through this entry when it is set (null:
// the kernel's ioctl); tests and the VM probe record or answer them here.
using wext_ioctl_fn = int (*)(int fd, unsigned long request, void *arg);
extern wext_ioctl_fn wext_ioctl_hook;

struct wext_drv {
    void *ctx = nullptr;
    netlink_listener_ptr netlink;
    unique_fd ioctl_sock;
    char ifname[IFNAME_SIZE] = {};
    char phyname[32] = {};
    int cfg80211 = 0;
    int ifindex = 0;
    int ifindex2 = -1;
    int if_removed = 0;
    int if_disabled = 0;
    malloc_ptr<uint8_t> assoc_req_ies;
    size_t assoc_req_ies_len = 0;
    malloc_ptr<uint8_t> assoc_resp_ies;
    size_t assoc_resp_ies_len = 0;
    driver_capa capa = {};
    int has_capability = 0;
    int we_version_compiled = 0;
    int use_crypt = 0;
    int auth_alg_fallback = 0;
    int operstate = 0;
    int scan_complete_events = 0;
    int max_level = 0;

    const wext_stream_layout *layout = &wext_native_layout;
};

// Parses SIOCGIWSCAN data into scan results (owned by the caller); null
// when nothing could be allocated. Logs "Received %lu bytes of scan results
// (%lu BSSes)".
scan_results *wext_parse_scan_results(std::span<const uint8_t> data, int we_version, int max_level,
                                      const wext_stream_layout &layout);

// One IFLA_WIRELESS payload: the events it carries go to
// driver_event_handler with drv->ctx.
void wext_wireless_event(wext_drv *drv, std::span<const uint8_t> data);

// The rtnetlink listener's callbacks; ctx is the wext_drv.
void wext_event_newlink(void *ctx, const ifinfomsg *ifi, std::span<const uint8_t> attrs);
void wext_event_dellink(void *ctx, const ifinfomsg *ifi, std::span<const uint8_t> attrs);

// Steps of the back-end that the event paths and tests reach directly.
int wext_finish_init(wext_drv *drv);
int wext_set_ssid(wext_drv *drv, std::span<const uint8_t> ssid);
int wext_set_auth_param(wext_drv *drv, int idx, uint32_t value);
// SIOCGIWRANGE: kernel version, capabilities and the maximum signal level.
void wext_get_range(wext_drv *drv);
void wext_scan_timeout(void *eloop_ctx, void *timeout_ctx);
// Releases a context whose sockets may or may not be open (no ioctls).
void wext_drv_free(wext_drv *drv);
