// Shared fixture for the configuration tests: a scratch directory for
// files and a capture of the debug output.
#pragma once

#include <memory>
#include <string>

#include "ap/config.h"
#include "support/file_fixture.h"

class config_test : public file_fixture {
protected:
    config_test() : file_fixture("cv_config_", MSG_DEBUG) {}

    // Reads text as a configuration file; "@DIR@" stands for the scratch
    // directory.
    ap_config *load(std::string text, const std::string &name = "ap.conf") {
        for (size_t p; (p = text.find("@DIR@")) != std::string::npos;)
            text.replace(p, 5, dir_);
        path_ = write_file(name, text);
        return config_read_file(path_.c_str());
    }

    std::string path_;
};

struct config_deleter {
    void operator()(ap_config *c) const { config_free(c); }
};
using config_ptr = std::unique_ptr<ap_config, config_deleter>;
