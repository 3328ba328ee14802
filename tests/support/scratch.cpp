/*
 * Gives a test its own directory under /tmp, removed with its contents by the destructor. A file
 * that cannot be opened fails the test in write() but reads as empty in read().
 */
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

scratch_dir::scratch_dir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so path_ gets the real name.
    if (mkdtemp(tmpl.data()))
        path_ = tmpl;
    else
        ADD_FAILURE() << "mkdtemp " << tmpl;
}

scratch_dir::~scratch_dir() {
    // No directory was made, so there is none to remove.
    if (path_.empty())
        return;
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)!system(cmd.c_str());
}

std::string scratch_dir::write(const std::string &name, const std::string &text) const {
    std::string p = path(name);
    FILE *f = fopen(p.c_str(), "w");
    EXPECT_NE(f, nullptr) << p;
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    return p;
}

std::string scratch_dir::read(const std::string &file) {
    std::string out;
    FILE *f = fopen(file.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}
