/*
 * Starts the binary named by CV_BINARY with its stdout and stderr on two pipes, collects both
 * until they close, and then reaps the child for its exit status. A child ended by a signal
 * reports -1.
 */
#include "support/run_binary.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, size_t(n));
    close(fd);
    return s;
}

} // namespace

run_result run_binary(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    const char *bin = getenv("CV_BINARY");
    EXPECT_NE(nullptr, bin) << "CV_BINARY not set";
    if (!bin)
        return {-1, {}, {}};
    int out[2], err[2];
    EXPECT_EQ(0, pipe(out));
    EXPECT_EQ(0, pipe(err));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        if (env.empty())
            envp.push_back(const_cast<char *>("ASAN_OPTIONS=detect_leaks=1"));
        envp.push_back(nullptr);
        execve(bin, argv.data(), envp.data());
        // Reached only if execve fails. _exit keeps the child from running the test process's exit
        // handlers and flushing its copied buffers.
        _exit(127);
    }
    // The parent must drop its write ends, or slurp() would never see end of file.
    close(out[1]);
    close(err[1]);
    run_result r;
    r.err = slurp(err[0]);
    r.out = slurp(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}
