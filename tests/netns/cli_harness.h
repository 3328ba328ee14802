// Running cvctl and the daemons it talks to as child processes: output in
// files or on a pseudo-terminal, waiting with a limit, and the terminal
// side of a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool eventually(const std::function<bool()> &cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        usleep(20000);
    }
    return cond();
}

inline size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Starts argv with stdout and stderr in files (or on a terminal when
// pty_fd is given); returns the child's pid.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
            int *pty_fd = nullptr, const std::string &in_path = "/dev/null") {
    fflush(nullptr);
    pid_t pid;
    if (pty_fd) {
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = 200;
        pid = forkpty(pty_fd, nullptr, nullptr, &ws);
    } else {
        pid = fork();
    }
    if (pid != 0)
        return pid;
    if (!pty_fd) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open(in_path.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
    }
    setenv("TERM", "xterm", 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Exit status of a child, waiting at most ms; -1 (and the child killed)
// when it did not end.
inline int wait_exit(pid_t pid, int ms = 20000) {
    int st = 0;
    if (!eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct cli_result {
    int status;
    std::string out, err;
};

// The terminal side of a pseudo-terminal: what cvctl drew so far.
struct terminal {
    int fd = -1;
    std::string seen;
    size_t mark = 0; // output before this was matched already
    void type(const std::string &keys) { ASSERT_EQ(write(fd, keys.data(), keys.size()), ssize_t(keys.size())); }
    void drain(int ms) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, ms) > 0) {
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            seen.append(buf, size_t(n));
            ms = 0;
        }
    }
    // Waits for text to appear after the mark; moves the mark past it.
    bool expect(const std::string &text, int ms = 5000) {
        const bool ok = eventually(
            [&] {
                drain(10);
                return seen.find(text, mark) != std::string::npos;
            },
            ms);
        if (ok)
            mark = seen.find(text, mark) + text.size();
        return ok;
    }
};
