// Event loop: ordering, cancellation, sockets, signals and the watchdog.
#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/runtime.h"

namespace {
// When set, the next select() call first raises this signal: the signal
// lands after the loop's last look at its counters and before it blocks.
int raise_in_select;
} // namespace

// Stands in for the C library's select() in this test program only.
extern "C" int select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *t) {
    using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, timeval *);
    // The lookup runs once, on the first call. RTLD_NEXT searches the objects after this one, so
    // it finds the library's function and not this definition, which would otherwise call itself
    // forever.
    static auto real = reinterpret_cast<select_fn>(dlsym(RTLD_NEXT, "select"));
    if (int sig = raise_in_select) {
        // Cleared before raising, so the request is spent on one call and later calls in the same
        // run block normally.
        raise_in_select = 0;
        raise(sig);
    }
    return real(nfds, r, w, e, t);
}

namespace {

// Shared by the handlers below; a test reads the order of the calls from it. The fixture empties
// it, and a test without the fixture that checks it has to clear it itself.
std::vector<std::string> trace;

// The context is read as a C string, so a timeout registered with a null context must be cancelled
// before it comes due. The tests that do this use it only as a distant deadline.
void record(void *eloop_ctx, void *user_ctx) {
    trace.push_back(static_cast<const char *>(eloop_ctx));
    (void)user_ctx;
}

// The cancellation test registers this as a second handler, whose entry must survive when those of
// record are cancelled.
void stop_after(void *, void *) {
    trace.push_back("stop");
    eloop_stop();
}

struct eloop_test : ::testing::Test {
    void SetUp() override {
        trace.clear();
        eloop_setup();
    }
    void TearDown() override { eloop_teardown(); }
};

TEST_F(eloop_test, equal_timeouts_fire_in_registration_order_one_per_iteration) {
    // Contexts are void pointers, so the labels are writable arrays and not literals. The address
    // identifies the timeout and the text is what ends up in trace.
    static char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_EQ(0, eloop_add_timeout(0, 0, record, a, nullptr));
    ASSERT_EQ(0, eloop_add_timeout(0, 0, record, b, nullptr));
    ASSERT_EQ(0, eloop_add_timeout(0, 0, record, c, nullptr));
    eloop_serve(); // returns once nothing is registered
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), trace);
}

TEST_F(eloop_test, earlier_expiry_runs_first_regardless_of_order) {
    static char late[] = "late", early[] = "early";
    // Registered in the reverse of the expected order, 30 ms before 1 ms, so plain registration
    // order would fail the test.
    eloop_add_timeout(0, 30000, record, late, nullptr);
    eloop_add_timeout(0, 1000, record, early, nullptr);
    eloop_serve();
    EXPECT_EQ((std::vector<std::string>{"early", "late"}), trace);
}

TEST_F(eloop_test, too_long_timeout_is_ignored_but_reported_as_success) {
    static char x[] = "x";
    EXPECT_EQ(0, eloop_add_timeout(0x80000000u, 0, record, x, nullptr));
    EXPECT_EQ(0, eloop_has_timeout(record, x, nullptr));
    // An expiry just past 2^31-1 seconds since the epoch is also dropped.
    EXPECT_EQ(0, eloop_add_timeout(0x7fffffffu, 0, record, x, nullptr));
    EXPECT_EQ(0, eloop_has_timeout(record, x, nullptr));
    // The dropped timeouts leave nothing registered, so this returns instead of waiting.
    eloop_serve();
    EXPECT_TRUE(trace.empty());
}

TEST_F(eloop_test, cancel_with_wildcard_removes_every_matching_timeout) {
    static char a[] = "a", b[] = "b";
    // Only the addresses matter, as two distinct user contexts; the values are never read.
    int u1, u2;
    eloop_add_timeout(5, 0, record, a, &u1);
    eloop_add_timeout(5, 0, record, b, &u2);
    eloop_add_timeout(5, 0, stop_after, a, &u1);
    EXPECT_EQ(1, eloop_has_timeout(record, b, &u2));
    EXPECT_EQ(0, eloop_has_timeout(record, b, &u1));
    // The three results follow the entries of record: &u2 matches only the one for b, the full
    // wildcard then takes the remaining one for a, and the third call finds none. The entry of
    // stop_after shares a and &u1 but has another handler, so it stays.
    EXPECT_EQ(1, eloop_cancel_timeouts(record, ELOOP_ANY_CTX, &u2));
    EXPECT_EQ(1, eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX));
    EXPECT_EQ(0, eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX));
    EXPECT_EQ(1, eloop_has_timeout(stop_after, a, &u1));
}

// Cancels by its own context, so it has to be registered with the same pointer as the timeout it
// is meant to remove.
void cancel_other(void *eloop_ctx, void *) {
    trace.push_back("canceller");
    eloop_cancel_timeouts(record, eloop_ctx, ELOOP_ANY_CTX);
}

int rearm_count;
// Registers itself again while the count is below 3: runs one and two re-arm, run three does not,
// so the loop runs out of work and returns.
void rearm_self(void *, void *) {
    trace.push_back("rearm");
    if (++rearm_count < 3)
        eloop_add_timeout(0, 0, rearm_self, nullptr, nullptr);
}

TEST_F(eloop_test, handler_may_cancel_a_due_timeout_or_rearm_itself) {
    static char victim[] = "victim";
    // With equal timeouts the first registered runs first, so the victim is already due when it is
    // cancelled. Swapping these two lines would let it run.
    eloop_add_timeout(0, 0, cancel_other, victim, nullptr);
    eloop_add_timeout(0, 0, record, victim, nullptr);
    rearm_count = 0;
    eloop_add_timeout(0, 0, rearm_self, nullptr, nullptr);
    eloop_serve();
    EXPECT_EQ((std::vector<std::string>{"canceller", "rearm", "rearm", "rearm"}), trace);
}

// Holds a pipe: fds[0] is the end the loop watches, fds[1] the end the test writes to. The
// constructor uses EXPECT because the ASSERT macros return from the function, which a constructor
// does not allow.
struct sock_pair {
    int fds[2];
    sock_pair() { EXPECT_EQ(0, pipe(fds)); }
    ~sock_pair() {
        close(fds[0]);
        close(fds[1]);
    }
};

// The descriptor the next reader_removing_other call also unregisters; -1 means none.
int removed_sock = -1;
void reader_removing_other(int sock, void *eloop_ctx, void *) {
    char buf[8];
    // Takes the single byte out, so the pipe no longer counts as readable.
    ssize_t r = read(sock, buf, sizeof(buf));
    (void)r;
    trace.push_back(static_cast<const char *>(eloop_ctx));
    eloop_remove_read_sock(sock);
    if (removed_sock >= 0) {
        eloop_remove_read_sock(removed_sock);
        removed_sock = -1;
    }
}
void plain_reader(int sock, void *eloop_ctx, void *) {
    char buf[8];
    ssize_t r = read(sock, buf, sizeof(buf));
    (void)r;
    trace.push_back(static_cast<const char *>(eloop_ctx));
    // Each reader unregisters itself after one call; otherwise the loop would keep waiting on the
    // pipe and eloop_serve() would not return.
    eloop_remove_read_sock(sock);
}

TEST_F(eloop_test, removing_a_socket_ends_dispatch_of_that_table_for_the_iteration) {
    sock_pair p1, p2, p3;
    static char first[] = "first", second[] = "second", third[] = "third";
    ASSERT_EQ(0, eloop_add_read_sock(p1.fds[0], reader_removing_other, first, nullptr));
    ASSERT_EQ(0, eloop_add_read_sock(p2.fds[0], plain_reader, second, nullptr));
    ASSERT_EQ(0, eloop_add_read_sock(p3.fds[0], plain_reader, third, nullptr));
    removed_sock = p2.fds[0];
    for (auto *p : {&p1, &p2, &p3})
        ASSERT_EQ(1, write(p->fds[1], "x", 1));
    eloop_serve();
    // "second" was removed by "first"; "third" is served in a later iteration.
    EXPECT_EQ((std::vector<std::string>{"first", "third"}), trace);
}

TEST_F(eloop_test, sockets_outside_the_descriptor_set_are_refused) {
    EXPECT_EQ(-1, eloop_add_read_sock(-1, plain_reader, nullptr, nullptr));
    // A descriptor set holds 0 to FD_SETSIZE - 1, so this is the first value past its end.
    EXPECT_EQ(-1, eloop_add_read_sock(FD_SETSIZE, plain_reader, nullptr, nullptr));
    // Both numbers are 3, well inside the descriptor set, so this refusal has a cause other than
    // the descriptor's range.
    EXPECT_EQ(-1, eloop_add_sock(3, 3, plain_reader, nullptr, nullptr));
}

int zero_timeout_runs;
void count_zero_timeout(void *, void *) { zero_timeout_runs++; }

// The loop returns by itself once nothing is registered: with nothing at
// all, and after its last timeout has run, without being stopped.
TEST_F(eloop_test, loop_returns_when_nothing_is_left_to_wait_for) {
    eloop_serve();
    EXPECT_FALSE(eloop_terminated());
    zero_timeout_runs = 0;
    ASSERT_EQ(0, eloop_add_timeout(0, 0, count_zero_timeout, nullptr, nullptr));
    eloop_serve();
    EXPECT_EQ(1, zero_timeout_runs);
    EXPECT_EQ(0, eloop_has_timeout(count_zero_timeout, nullptr, nullptr));
    EXPECT_FALSE(eloop_terminated());
}

int sig_calls;
// Stops the loop as well as counting, so a test returns at the signal and not at its distant
// timeout.
void on_sig(int, void *) {
    sig_calls++;
    eloop_stop();
}

TEST_F(eloop_test, coalesced_terminate_signals_give_one_call_and_cancel_the_watchdog) {
    sig_calls = 0;
    ASSERT_EQ(0, eloop_add_terminate_signals(on_sig, nullptr));
    // Keep the loop alive with a far timeout; the signals must wake it.
    eloop_add_timeout(30, 0, record, nullptr, nullptr);
    // Both signals arrive before the loop runs, since raise() returns only after the signal
    // handler has finished. The loop then finds them together and makes one call.
    raise(SIGTERM);
    raise(SIGTERM);
    eloop_serve();
    EXPECT_EQ(1, sig_calls);
    // alarm(0) returns the seconds left on a pending alarm and cancels it, so zero shows that none
    // was armed.
    EXPECT_EQ(0u, alarm(0)) << "watchdog left armed";
    eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
}

void raise_term(void *, void *) { raise(SIGTERM); }

TEST_F(eloop_test, signal_just_before_blocking_is_not_delayed) {
    sig_calls = 0;
    eloop_add_terminate_signals(on_sig, nullptr);
    // The signal arrives inside a handler, right before the loop blocks
    // again on a 20-second timeout; it must still be processed at once.
    eloop_add_timeout(0, 0, raise_term, nullptr, nullptr);
    eloop_add_timeout(20, 0, record, nullptr, nullptr);
    os_time t0, t1;
    os_now(&t0);
    eloop_serve();
    os_now(&t1);
    EXPECT_EQ(1, sig_calls);
    // Only whole seconds are compared. A quick run that crosses a second boundary already gives 1,
    // hence the limit of 2.
    EXPECT_LT(t1.sec - t0.sec, 2);
    eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
}

TEST_F(eloop_test, signal_landing_as_the_loop_blocks_wakes_it_through_the_pipe) {
    sig_calls = 0;
    // Not a terminate signal: no watchdog ends the test early.
    eloop_add_signal(SIGUSR1, on_sig, nullptr);
    static char late[] = "late";
    eloop_add_timeout(3, 0, record, late, nullptr);
    // Set just before the loop starts, so its first select() call raises the signal, too late for
    // the loop's own check to notice.
    raise_in_select = SIGUSR1;
    os_time t0, t1;
    os_now(&t0);
    EXPECT_EQ(0, eloop_serve());
    os_now(&t1);
    EXPECT_EQ(1, sig_calls);
    // The microsecond part may be negative: from 10.950 s to 11.020 s gives 1000 - 930 = 70 ms.
    long ms = (t1.sec - t0.sec) * 1000 + (t1.usec - t0.usec) / 1000;
    EXPECT_LT(ms, 1000) << "the signal waited for the next timeout";
    eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
}

void never_read(int, void *, void *) {}

TEST_F(eloop_test, a_select_failure_ends_the_loop_with_an_error) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // Registered while still open, so the registration succeeds and the failure comes from
    // select().
    ASSERT_EQ(0, eloop_add_read_sock(p[0], never_read, nullptr, nullptr));
    eloop_add_timeout(3, 0, record, nullptr, nullptr);
    close(p[0]); // select() now fails with EBADF
    close(p[1]);
    EXPECT_EQ(-1, eloop_serve());
    // The entry outlives the failed run; the closed descriptor's number now serves only as the key
    // to remove it.
    eloop_remove_read_sock(p[0]);
    eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
}

// With every descriptor below the set's limit taken, the wake-up pipe lands
// outside it; the loop must not put it into its sets.
TEST(eloop_limits, wake_pipe_beyond_the_descriptor_set_is_not_watched) {
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit more = old;
    if (more.rlim_cur < FD_SETSIZE + 16) {
        more.rlim_cur = FD_SETSIZE + 16;
        // A soft limit above the hard limit is rejected, so a low hard limit ends in the skip.
        if (more.rlim_max < more.rlim_cur && setrlimit(RLIMIT_NOFILE, &more) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit";
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &more));
    }
    std::vector<int> held;
    for (;;) {
        // dup() returns the lowest free number, so the loop fills every gap up to FD_SETSIZE - 1,
        // and what is opened next gets FD_SETSIZE or more.
        int fd = dup(0);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        if (fd >= FD_SETSIZE - 1)
            break;
    }
    trace.clear();
    // Has to follow the filling loop, so that the descriptors opened during setup land beyond the
    // set.
    eloop_setup();
    sig_calls = 0;
    eloop_add_terminate_signals(on_sig, nullptr);
    static char t[] = "t";
    eloop_add_timeout(0, 1000, record, t, nullptr);
    // Raised from a timeout handler, so the loop is awake and can see the signal without the pipe.
    // The timeout at 1 ms shows that ordinary timers still work.
    eloop_add_timeout(0, 2000, raise_term, nullptr, nullptr);
    eloop_add_timeout(3, 0, record, nullptr, nullptr);
    EXPECT_EQ(0, eloop_serve());
    EXPECT_EQ((std::vector<std::string>{"t"}), trace);
    EXPECT_EQ(1, sig_calls);
    eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
    eloop_teardown();
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

void busy_forever(void *, void *) {
    for (;;) {
    }
}

// Stands for a log line being written when the watchdog fires: the stdio
// streams stay locked, so a handler that touches them never returns.
void *hold_stdio(void *) {
    // With all signals blocked here, the watchdog's signal goes to the main thread, and pause() is
    // not interrupted, so the locks stay held.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    flockfile(stdout);
    flockfile(stderr);
    for (;;)
        pause();
    return nullptr;
}

TEST(eloop_watchdog, stuck_loop_ends_with_status_one_within_about_two_seconds) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    os_time t0;
    os_now(&t0);
    // Empties the stdio buffers before fork(); the child would otherwise inherit a copy of pending
    // output and could print it again.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        pthread_t th;
        pthread_create(&th, nullptr, hold_stdio, nullptr);
        // Gives the thread 50 ms to take both locks before the watchdog is armed.
        usleep(50000);
        eloop_setup();
        eloop_add_terminate_signals(on_sig, nullptr);
        // A handler stuck in a busy loop never lets the loop see the signal.
        eloop_add_timeout(0, 0, busy_forever, nullptr, nullptr);
        eloop_add_timeout(0, 0, raise_term, nullptr, nullptr);
        raise(SIGTERM); // arms the watchdog
        busy_forever(nullptr, nullptr);
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read loop below would never reach
    // end of file.
    close(out[1]);
    int status = 0;
    pid_t done = 0;
    // Polls for at most about 300 * 20 ms = 6 s, so a blocked watchdog fails the test and does not
    // hang it.
    for (int i = 0; i < 300 && done == 0; i++) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0)
            usleep(20000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        close(out[0]);
        FAIL() << "the watchdog did not end the process: its handler blocked";
    }
    os_time t1;
    os_now(&t1);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    // Death by a signal, such as an unhandled SIGALRM, fails here; the watchdog has to exit by
    // itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    long elapsed = (t1.sec - t0.sec) * 1000 + (t1.usec - t0.usec) / 1000;
    EXPECT_GE(elapsed, 1500);
    EXPECT_LE(elapsed, 4000);
    // The text arrives through the child's standard output although stdout is locked, so it was
    // written without waiting for that lock.
    EXPECT_NE(std::string::npos, text.find("eloop: could not process SIGINT or SIGTERM in two seconds"));
}

} // namespace
