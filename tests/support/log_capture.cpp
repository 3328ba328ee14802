/*
 * Redirects debug output to a memory stream, restoring the old level and detaching the stream
 * before it is closed.
 */
#include "support/log_capture.h"

#include <cstdlib>

log_capture::log_capture(int level) : saved_level_(debug_level) {
    f_ = open_memstream(&buf_, &len_);
    debug_level = level;
    debug_set_output(f_);
}

log_capture::~log_capture() {
    debug_set_output(nullptr);
    debug_level = saved_level_;
    fclose(f_);
    free(buf_);
}

std::string log_capture::text() {
    // The flush brings buf_ and len_ up to date.
    fflush(f_);
    return std::string(buf_, len_);
}

std::string log_capture::take() {
    std::string all = text();
    std::string since = all.substr(taken_);
    taken_ = all.size();
    return since;
}
