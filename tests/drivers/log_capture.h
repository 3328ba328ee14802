// Captures the debug output of a scope as text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/runtime.h"

// Sends debug output to a memory stream while the object lives, then restores the level and sets
// the output to nullptr, not to an earlier target.
class log_capture {
public:
    explicit log_capture(int level = MSG_EXCESSIVE) : saved_level_(debug_level) {
        f_ = open_memstream(&buf_, &len_);
        debug_level = level;
        debug_set_output(f_);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;
    ~log_capture() {
        debug_set_output(nullptr);
        debug_level = saved_level_;
        fclose(f_);
        // The buffer belongs to the caller, and may be freed only after fclose.
        free(buf_);
    }
    std::string text() {
        // buf_ and len_ are valid only after a flush.
        fflush(f_);
        return std::string(buf_, len_);
    }
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }

private:
    int saved_level_;
    FILE *f_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0;
};
