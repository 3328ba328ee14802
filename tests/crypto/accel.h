// Runs a test once on the portable code and once on the CPU's SHA/AES
// instructions (the second run equals the first on a CPU without them).
#pragma once

#include "crypto/crypto.h"

#include <gtest/gtest.h>

class both_paths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { crypto_force_portable(GetParam()); }
    void TearDown() override { crypto_force_portable(false); }
};

inline std::string path_name(const ::testing::TestParamInfo<bool> &i) {
    return i.param ? "portable" : "native";
}

#define CV_BOTH_PATHS(suite) INSTANTIATE_TEST_SUITE_P(paths, suite, ::testing::Bool(), path_name)
