// Scratch folder and captured debug output for the configuration tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "station/config.h"
#include "support/file_fixture.h"

class sta_config_test : public file_fixture {
protected:
    sta_config_test() : file_fixture("cv_stacfg_", MSG_ERROR) {}

    // Reads text as a configuration file.
    sta_config *load(const std::string &text) { return config_read(write_file("c.conf", text).c_str()); }

    // Writes conf and returns the text of the file.
    std::string save(const sta_config *conf, const std::string &name = "out.conf") {
        EXPECT_EQ(0, config_write(path(name).c_str(), conf));
        return read_file(path(name));
    }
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
