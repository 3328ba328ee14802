// Scratch folder and captured debug output for the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/runtime.h"
#include "station/config.h"

class sta_config_test : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cv_stacfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = tmpfile();
        ASSERT_NE(log_, nullptr);
        saved_level_ = debug_level;
        saved_keys_ = debug_show_keys;
        debug_level = MSG_ERROR;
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

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string write_file(const std::string &name, const std::string &text) {
        std::string p = path(name);
        FILE *f = fopen(p.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        return p;
    }

    static std::string read_file(const std::string &p) {
        std::string out;
        FILE *f = fopen(p.c_str(), "r");
        if (!f)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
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

    // Reads text as a configuration file.
    sta_config *load(const std::string &text) { return config_read(write_file("c.conf", text).c_str()); }

    // Writes conf and returns the text of the file.
    std::string save(const sta_config *conf, const std::string &name = "out.conf") {
        EXPECT_EQ(0, config_write(path(name).c_str(), conf));
        return read_file(path(name));
    }

    std::string dir_;
    FILE *log_ = nullptr;
    int saved_level_ = 0;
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
