// Shared fixture for the configuration tests: a scratch directory for
// files and a capture of the debug output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ap/config.h"
#include "runtime/runtime.h"

class config_test : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cv_config_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = tmpfile();
        ASSERT_NE(log_, nullptr);
        saved_level_ = debug_level;
        saved_keys_ = debug_show_keys;
        debug_level = MSG_DEBUG;
        debug_show_keys = 0;
        debug_set_output(log_);
    }
    void TearDown() override {
        debug_set_output(nullptr);
        debug_level = saved_level_;
        debug_show_keys = saved_keys_;
        fclose(log_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }

    // Writes a file into the scratch directory and returns its path.
    std::string write_file(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        return path;
    }

    // Everything printed since the last call.
    std::string take_log() {
        fflush(log_);
        std::string out;
        fseek(log_, 0, SEEK_SET);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), log_)) > 0)
            out.append(buf, n);
        fclose(log_);
        log_ = tmpfile();
        debug_set_output(log_);
        return out;
    }

    // Reads text as a configuration file; "@DIR@" stands for the scratch
    // directory.
    ap_config *load(std::string text, const std::string &name = "ap.conf") {
        for (size_t p; (p = text.find("@DIR@")) != std::string::npos;)
            text.replace(p, 5, dir_);
        path_ = write_file(name, text);
        return config_read_file(path_.c_str());
    }

    std::string dir_;
    std::string path_;
    FILE *log_ = nullptr;
    int saved_level_ = 0;
    int saved_keys_ = 0;
};

struct config_deleter {
    void operator()(ap_config *c) const { config_free(c); }
};
using config_ptr = std::unique_ptr<ap_config, config_deleter>;
