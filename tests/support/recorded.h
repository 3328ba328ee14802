// Kernel messages recorded in the VM rig carry the byte order of the
// little-endian machine they came from (netlink and wireless-extensions
// streams are host order), so tests that replay them cannot run on a
// big-endian host.
#pragma once

#include <bit>

#include <gtest/gtest.h>

#define SKIP_RECORDED_ON_BIG_ENDIAN()                                                                      \
    do {                                                                                                   \
        if constexpr (std::endian::native != std::endian::little)                                          \
            GTEST_SKIP() << "messages recorded from a little-endian kernel";                               \
    } while (0)
