// The product binary ($CV_BINARY) run as a child process: its exit status
// and what it printed.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status; // the exit status, -1 when it did not exit
    std::string out, err;
};

// Runs the binary with exactly this argument vector (element 0 included;
// none at all for an empty one) and environment, leak detection on when
// none is given.
run_result run_binary(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
