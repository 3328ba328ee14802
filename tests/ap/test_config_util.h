// Shared fixture for the configuration tests: a scratch directory for
// files and a capture of the debug output.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ap/config.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/scratch.h"

class config_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        saved_keys_ = debug_show_keys;
        debug_show_keys = 0;
    }
    void TearDown() override { debug_show_keys = saved_keys_; }

    // Writes a file into the scratch directory and returns its path.
    std::string write_file(const std::string &name, const std::string &text) { return scratch_.write(name, text); }

    // Everything printed since the last call.
    std::string take_log() { return log_.take(); }

    // Reads text as a configuration file; "@DIR@" stands for the scratch
    // directory.
    ap_config *load(std::string text, const std::string &name = "ap.conf") {
        for (size_t p; (p = text.find("@DIR@")) != std::string::npos;)
            text.replace(p, 5, dir_);
        path_ = write_file(name, text);
        return config_read_file(path_.c_str());
    }

    scratch_dir scratch_{"cv_config_"};
    log_capture log_{MSG_DEBUG};
    std::string dir_;
    std::string path_;
    int saved_keys_ = 0;
};

struct config_deleter {
    void operator()(ap_config *c) const { config_free(c); }
};
using config_ptr = std::unique_ptr<ap_config, config_deleter>;
