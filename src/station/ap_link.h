// The station's connection to a local access-point daemon's control socket
// (-H): the access point is told to stop while the station has no working
// connection and to restart on the channel of the BSS the station joined.
// Private to the station folder.
#pragma once

#include "common/common.h"

struct ap_link {
    ctrl_conn conn;
};

// Replies are read into a buffer of this size; their text is not examined.
inline constexpr size_t AP_LINK_REPLY_SIZE = 256;

// Channel number and hardware mode (1 = g, 2 = a) the access point is told
// to use for a BSS on freq MHz.
struct ap_link_channel_info {
    int channel;
    int hw_mode;
};
ap_link_channel_info ap_link_channel(int freq);
