// A fixture with a scratch directory for the files a test reads and a
// capture of the debug output, key material hidden.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/scratch.h"

class file_fixture : public ::testing::Test {
protected:
    file_fixture(const char *prefix, int level) : scratch_(prefix), log_(level) {}

    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        saved_keys_ = debug_show_keys;
        debug_show_keys = 0;
    }
    void TearDown() override { debug_show_keys = saved_keys_; }

    std::string path(const std::string &name) const { return scratch_.path(name); }
    // Writes a file into the scratch directory and returns its path.
    std::string write_file(const std::string &name, const std::string &text) { return scratch_.write(name, text); }
    static std::string read_file(const std::string &p) { return scratch_dir::read(p); }
    // Everything printed since the last call.
    std::string take_log() { return log_.take(); }

    scratch_dir scratch_;
    log_capture log_;
    std::string dir_;
    int saved_keys_ = 0;
};
