// A scratch directory for one test's files, removed with everything in it.
#pragma once

#include <string>

class scratch_dir {
public:
    // A fresh directory /tmp/<prefix>XXXXXX; path() is empty when none
    // could be made.
    explicit scratch_dir(const char *prefix = "cv_test_");
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string path(const std::string &name) const { return path_ + "/" + name; }
    // Writes text to the file name inside; its path.
    std::string write(const std::string &name, const std::string &text) const;
    // The whole file; empty when it cannot be read.
    static std::string read(const std::string &file);

private:
    std::string path_;
};
