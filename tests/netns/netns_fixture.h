// Network namespaces of the suite's own. Each netns object creates one
// namespace and deletes it when it goes out of scope, also when the test
// fails. Code runs inside a namespace in a forked child that calls setns();
// the gtest process itself never changes namespace.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/runtime.h"

// Runs a shell command; its exit status (or -1).
inline int sh(const std::string &cmd) {
    int st = system((cmd + " >/dev/null 2>&1").c_str());
    return (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
}

// Runs a shell command and returns what it printed on stdout.
std::string sh_out(const std::string &cmd);

class netns {
public:
    // Empty when namespaces can be used here, else why not.
    static std::string unavailable();

    netns() {
        static int counter;
        name_ = "cvt" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        ok_ = sh("ip netns add " + name_) == 0;
        if (ok_)
            ip("link set lo up");
    }
    netns(const netns &) = delete;
    netns &operator=(const netns &) = delete;
    ~netns() {
        if (ok_)
            sh("ip netns del " + name_);
    }
    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }

    // `ip <args>` inside the namespace; exit status.
    int ip(const std::string &args) const { return sh("ip -n " + name_ + " " + args); }
    std::string ip_out(const std::string &args) const {
        return sh_out("ip -n " + name_ + " " + args);
    }

    // Runs fn in a child inside the namespace. fn returns "" on success or
    // what went wrong; so does run(). With fresh_sysfs the child gets its
    // own mount namespace with sysfs mounted for this network namespace
    // (sysfs shows the namespace of whoever mounted it).
    std::string run(const std::function<std::string()> &fn, int timeout_s = 20,
                    bool fresh_sysfs = false) const {
        int p[2];
        if (pipe(p) < 0)
            return "pipe failed";
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0)
            return "fork failed";
        if (pid == 0) {
            close(p[0]);
            std::string res = enter(fresh_sysfs);
            if (res.empty())
                res = fn();
            if (res.empty())
                res = "ok";
            ssize_t w = write(p[1], res.data(), res.size());
            (void)w;
            fflush(nullptr);
            _exit(0);
        }
        close(p[1]);
        std::string res;
        bool timed_out = false;
        for (;;) {
            pollfd pf{p[0], POLLIN, 0};
            int r = poll(&pf, 1, timeout_s * 1000);
            if (r == 0) {
                timed_out = true;
                kill(pid, SIGKILL);
                break;
            }
            if (r < 0 && errno == EINTR)
                continue;
            char buf[1024];
            ssize_t n = read(p[0], buf, sizeof(buf));
            if (n <= 0)
                break;
            res.append(buf, size_t(n));
        }
        close(p[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        if (timed_out)
            return "child timed out after " + std::to_string(timeout_s) + " s";
        if (WIFSIGNALED(st))
            return "child died with signal " + std::to_string(WTERMSIG(st)) + " after: " + res;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            return "child exited with status " + std::to_string(WEXITSTATUS(st)) + ": " + res;
        return res == "ok" ? "" : res;
    }

private:
    static std::string probe();

    // Namespaces left by an earlier run of the suite that was killed.
    static void sweep_stale();

    std::string enter(bool fresh_sysfs) const;

    std::string name_;
    bool ok_ = false;
};

#define SKIP_WITHOUT_NETNS()                                                                       \
    do {                                                                                           \
        std::string why_ = netns::unavailable();                                                   \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << "network namespace suite skipped: " << why_;                          \
    } while (0)

// Failure text from inside a child: "" when cond holds.
#define CHILD_CHECK(cond, msg)                                                                     \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond ": " + (msg); \
    } while (0)

// Runs the event loop for ms milliseconds (sockets already registered).
void serve_for_ms(unsigned ms);

std::string mac_text(const uint8_t *a);
