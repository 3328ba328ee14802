// Captures the debug output of a scope as text.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/runtime.h"

class log_capture {
public:
    explicit log_capture(int level = MSG_EXCESSIVE);
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;
    ~log_capture();
    std::string text();
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }
    // What was printed since the last take.
    std::string take();

private:
    int saved_level_;
    FILE *f_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0;
    size_t taken_ = 0;
};
