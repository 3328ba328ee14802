// Wireless-extensions back-end. Only its registry row exists so far: the
// station falls through to the next named driver when it cannot start.

#include "drivers/driver.h"

const driver_ops wext_driver_ops = {
    .name = "wext",
    .desc = "Linux wireless extensions (generic)",
};
