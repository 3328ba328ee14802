// Event loop: ordering, cancellation, sockets, signals and the watchdog.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/runtime.h"

namespace {

std::vector<std::string> trace;

void record(void *eloop_ctx, void *user_ctx) {
    trace.push_back(static_cast<const char *>(eloop_ctx));
    (void)user_ctx;
}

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
    static char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_EQ(0, eloop_add_timeout(0, 0, record, a, nullptr));
    ASSERT_EQ(0, eloop_add_timeout(0, 0, record, b, nullptr));
    ASSERT_EQ(0, eloop_add_timeout(0, 0, record, c, nullptr));
    eloop_serve(); // returns once nothing is registered
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), trace);
}

TEST_F(eloop_test, earlier_expiry_runs_first_regardless_of_order) {
    static char late[] = "late", early[] = "early";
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
    eloop_serve();
    EXPECT_TRUE(trace.empty());
}

TEST_F(eloop_test, cancel_with_wildcard_removes_every_matching_timeout) {
    static char a[] = "a", b[] = "b";
    int u1, u2;
    eloop_add_timeout(5, 0, record, a, &u1);
    eloop_add_timeout(5, 0, record, b, &u2);
    eloop_add_timeout(5, 0, stop_after, a, &u1);
    EXPECT_EQ(1, eloop_has_timeout(record, b, &u2));
    EXPECT_EQ(0, eloop_has_timeout(record, b, &u1));
    EXPECT_EQ(1, eloop_cancel_timeouts(record, ELOOP_ANY_CTX, &u2));
    EXPECT_EQ(1, eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX));
    EXPECT_EQ(0, eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX));
    EXPECT_EQ(1, eloop_has_timeout(stop_after, a, &u1));
}

void cancel_other(void *eloop_ctx, void *) {
    trace.push_back("canceller");
    eloop_cancel_timeouts(record, eloop_ctx, ELOOP_ANY_CTX);
}

int rearm_count;
void rearm_self(void *, void *) {
    trace.push_back("rearm");
    if (++rearm_count < 3)
        eloop_add_timeout(0, 0, rearm_self, nullptr, nullptr);
}

TEST_F(eloop_test, handler_may_cancel_a_due_timeout_or_rearm_itself) {
    static char victim[] = "victim";
    eloop_add_timeout(0, 0, cancel_other, victim, nullptr);
    eloop_add_timeout(0, 0, record, victim, nullptr);
    rearm_count = 0;
    eloop_add_timeout(0, 0, rearm_self, nullptr, nullptr);
    eloop_serve();
    EXPECT_EQ((std::vector<std::string>{"canceller", "rearm", "rearm", "rearm"}), trace);
}

struct sock_pair {
    int fds[2];
    sock_pair() { EXPECT_EQ(0, pipe(fds)); }
    ~sock_pair() {
        close(fds[0]);
        close(fds[1]);
    }
};

int removed_sock = -1;
void reader_removing_other(int sock, void *eloop_ctx, void *) {
    char buf[8];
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
    EXPECT_EQ(-1, eloop_add_read_sock(FD_SETSIZE, plain_reader, nullptr, nullptr));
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
void on_sig(int, void *) {
    sig_calls++;
    eloop_stop();
}

TEST_F(eloop_test, coalesced_terminate_signals_give_one_call_and_cancel_the_watchdog) {
    sig_calls = 0;
    ASSERT_EQ(0, eloop_add_terminate_signals(on_sig, nullptr));
    // Keep the loop alive with a far timeout; the signals must wake it.
    eloop_add_timeout(30, 0, record, nullptr, nullptr);
    raise(SIGTERM);
    raise(SIGTERM);
    eloop_serve();
    EXPECT_EQ(1, sig_calls);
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
    EXPECT_LT(t1.sec - t0.sec, 2);
    eloop_cancel_timeouts(record, ELOOP_ANY_CTX, ELOOP_ANY_CTX);
}

void busy_forever(void *, void *) {
    for (;;) {
    }
}

TEST(eloop_watchdog, stuck_loop_ends_with_status_one_within_about_two_seconds) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    os_time t0;
    os_now(&t0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        eloop_setup();
        eloop_add_terminate_signals(on_sig, nullptr);
        // A handler stuck in a busy loop never lets the loop see the signal.
        eloop_add_timeout(0, 0, busy_forever, nullptr, nullptr);
        eloop_add_timeout(0, 0, raise_term, nullptr, nullptr);
        raise(SIGTERM); // arms the watchdog
        busy_forever(nullptr, nullptr);
        _exit(0);
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    os_time t1;
    os_now(&t1);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    long elapsed = (t1.sec - t0.sec) * 1000 + (t1.usec - t0.usec) / 1000;
    EXPECT_GE(elapsed, 1500);
    EXPECT_LE(elapsed, 4000);
    EXPECT_NE(std::string::npos, text.find("eloop: could not process SIGINT or SIGTERM in two seconds"));
}

} // namespace
