// Scratch folder and captured debug output for the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/runtime.h"
#include "station/config.h"
#include "support/log_capture.h"
#include "support/scratch.h"

class sta_config_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        saved_keys_ = debug_show_keys;
        debug_show_keys = 0;
    }
    void TearDown() override { debug_show_keys = saved_keys_; }

    std::string path(const std::string &name) const { return scratch_.path(name); }
    std::string write_file(const std::string &name, const std::string &text) { return scratch_.write(name, text); }
    static std::string read_file(const std::string &p) { return scratch_dir::read(p); }

    // Everything printed since the last call.
    std::string take_log() { return log_.take(); }

    // Reads text as a configuration file.
    sta_config *load(const std::string &text) { return config_read(write_file("c.conf", text).c_str()); }

    // Writes conf and returns the text of the file.
    std::string save(const sta_config *conf, const std::string &name = "out.conf") {
        EXPECT_EQ(0, config_write(path(name).c_str(), conf));
        return read_file(path(name));
    }

    scratch_dir scratch_{"cv_stacfg_"};
    log_capture log_{MSG_ERROR};
    std::string dir_;
    int saved_keys_ = 0;
};

struct config_deleter {
    void operator()(sta_config *c) const { config_free(c); }
};
using config_ptr = std::unique_ptr<sta_config, config_deleter>;

// The text network_get-style calls return, freed.
inline std::string take_text(char *s) {
    std::string out = s ? s : "<none>";
    free(s);
    return out;
}
