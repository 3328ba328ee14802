// The single-threaded event loop: sockets, timeouts, signals, watchdog.
#include "runtime/runtime.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// Runs socket, timeout and signal callbacks from eloop_serve, with all registrations held in the
// one static eloop object. Sockets go into three tables and timeouts into a list sorted by expiry.
// Each pass builds descriptor sets from the tables, waits in select() no longer than the nearest
// expiry, then runs signal callbacks, at most one due timeout and the ready sockets, in that
// order. The real signal handler just counts deliveries and writes to a pipe, so registered
// callbacks run in normal context. Call eloop_setup first; eloop_teardown drops whatever is still
// registered.
struct sock_entry {
    int sock;
    void *eloop_ctx;
    void *sock_ctx;
    eloop_sock_handler handler;
};

struct sock_table {
    size_t count = 0;
    sock_entry *table = nullptr;
    // Set by add and remove, so table_dispatch notices when a callback has altered the array it is
    // walking.
    bool changed = false;
};

struct timeout_node {
    timeout_node *prev, *next;
    os_time expiry;
    void *eloop_ctx;
    void *user_ctx;
    eloop_timeout_handler handler;
};

struct signal_reg {
    int sig;
    void *ctx;
    eloop_signal_handler handler;
    volatile sig_atomic_t count;
};

struct eloop_state {
    // Highest descriptor added since setup. Removal does not lower it, which only makes select()
    // scan further than needed.
    int max_sock;
    sock_table tables[3];
    timeout_node head; // circular list head
    size_t signal_count;
    signal_reg *signals;
    volatile sig_atomic_t signaled;
    volatile sig_atomic_t pending_terminate;
    bool terminate;
    // Self-pipe: a signal that lands just before select() still wakes it.
    int wake_pipe[2];
};

eloop_state eloop;

// A null next means the zero-initialised state before eloop_setup; it counts as empty.
bool list_empty() { return !eloop.head.next || eloop.head.next == &eloop.head; }

void list_unlink(timeout_node *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
}

// Passing the list head as pos appends at the tail, since the list is circular.
void list_insert_before(timeout_node *pos, timeout_node *n) {
    n->next = pos;
    n->prev = pos->prev;
    pos->prev->next = n;
    pos->prev = n;
}

bool time_before(const os_time &a, const os_time &b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

// Runs on SIGALRM when the loop has not reached process_pending_signals within two seconds of a
// SIGINT or SIGTERM.
void watchdog_handler(int) {
    static const char msg[] = "eloop: could not process SIGINT or SIGTERM in two seconds. Looks like there\n"
                              "is a bug that ends up in a busy loop that prevents clean shutdown.\n"
                              "Killing program forcefully.\n";
    // Signal context: only async-signal-safe calls.
    ssize_t r = write(STDOUT_FILENO, msg, sizeof(msg) - 1);
    (void)r;
    // _exit skips atexit handlers and stdio flushing, which are not async-signal-safe.
    _exit(1);
}

void low_level_handler(int sig) {
    // write() may change errno, and the interrupted code could be about to read its own value.
    int saved = errno;
    // Only the first termination signal arms the alarm; repeats while one is pending do not extend
    // the two seconds.
    if ((sig == SIGINT || sig == SIGTERM) && !eloop.pending_terminate) {
        eloop.pending_terminate = 1;
        signal(SIGALRM, watchdog_handler);
        alarm(2);
    }
    eloop.signaled = eloop.signaled + 1;
    for (size_t i = 0; i < eloop.signal_count; i++) {
        if (eloop.signals[i].sig == sig) {
            eloop.signals[i].count = eloop.signals[i].count + 1;
            // Only the first entry for a signal is counted, so a second registration of the same
            // signal gets no calls.
            break;
        }
    }
    if (eloop.wake_pipe[1] >= 0) {
        char c = 0;
        ssize_t r = write(eloop.wake_pipe[1], &c, 1);
        (void)r;
    }
    errno = saved;
}

void process_pending_signals() {
    if (!eloop.signaled)
        return;
    // Cleared before the scan: a signal arriving during it sets the flag again and is picked up on
    // the next pass.
    eloop.signaled = 0;
    if (eloop.pending_terminate) {
        // The alarm covers the time until the loop gets here, not the time the callbacks below
        // take.
        alarm(0);
        eloop.pending_terminate = 0;
    }
    for (size_t i = 0; i < eloop.signal_count; i++) {
        if (eloop.signals[i].count) {
            // Reset before the call, so a delivery during the callback is kept for later. Several
            // deliveries before this point collapse into one call.
            eloop.signals[i].count = 0;
            eloop.signals[i].handler(eloop.signals[i].sig, eloop.signals[i].ctx);
        }
    }
}

void drain_wake_pipe() {
    char buf[64];
    // Ends when the empty pipe makes read() fail, which relies on O_NONBLOCK from eloop_setup; a
    // blocking pipe would hang the loop here.
    while (read(eloop.wake_pipe[0], buf, sizeof(buf)) > 0) {
    }
}

void table_fill(const sock_table &t, fd_set *fds) {
    FD_ZERO(fds);
    for (size_t i = 0; i < t.count; i++)
        FD_SET(t.table[i].sock, fds);
}

void table_dispatch(sock_table &t, const fd_set *fds) {
    // Only changes made by callbacks during this walk matter; earlier ones are already reflected
    // in the table.
    t.changed = false;
    for (size_t i = 0; i < t.count; i++) {
        if (FD_ISSET(t.table[i].sock, fds)) {
            // Works on a copy, because the callback may add or remove sockets and so move or
            // reallocate the table.
            sock_entry e = t.table[i];
            e.handler(e.sock, e.eloop_ctx, e.sock_ctx);
            // Indexes can no longer be relied on after a change. Sockets skipped here are still
            // ready, so the next select() reports them again.
            if (t.changed)
                break;
        }
    }
}

void table_report_free(sock_table &t) {
    for (size_t i = 0; i < t.count; i++) {
        debug_print(MSG_INFO, "ELOOP: remaining socket: sock=%d eloop_data=%p user_data=%p handler=%p",
                    t.table[i].sock, t.table[i].eloop_ctx, t.table[i].sock_ctx,
                    reinterpret_cast<void *>(t.table[i].handler));
    }
    free(t.table);
    t = sock_table{};
}

} // namespace

void unique_fd::reset(int fd) {
    // Descriptor 0 is valid, so only negative values mean that nothing is owned.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

// Overwrites the state without freeing anything, so call it on a fresh or torn-down loop. Failing
// to get a wake-up pipe is not an error: the loop then works without one and 0 is still returned.
int eloop_setup() {
    eloop.max_sock = 0;
    for (auto &t : eloop.tables)
        t = sock_table{};
    eloop.head.next = eloop.head.prev = &eloop.head;
    eloop.signal_count = 0;
    eloop.signals = nullptr;
    eloop.signaled = 0;
    eloop.pending_terminate = 0;
    eloop.terminate = false;
    eloop.wake_pipe[0] = eloop.wake_pipe[1] = -1;
    // Non-blocking on both ends: the signal handler must not stall on a full pipe, nor the drain
    // on an empty one.
    if (pipe2(eloop.wake_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
        eloop.wake_pipe[0] = eloop.wake_pipe[1] = -1;
    } else if (eloop.wake_pipe[0] >= FD_SETSIZE) {
        // select() cannot watch it; the signalled check before each wait
        // remains.
        debug_print(MSG_WARNING, "eloop: wake-up pipe descriptor %d outside the descriptor set", eloop.wake_pipe[0]);
        // Both ends go back to -1, the value that the signal handler and eloop_serve test before
        // using the pipe.
        for (int &fd : eloop.wake_pipe) {
            close(fd);
            fd = -1;
        }
    }
    return 0;
}

int eloop_add_sock(int sock, int table, eloop_sock_handler handler, void *eloop_ctx, void *sock_ctx) {
    if (table < 0 || table >= 3)
        return -1;
    // select() cannot watch descriptors outside the set; refuse them.
    if (sock < 0 || sock >= FD_SETSIZE) {
        debug_print(MSG_ERROR, "eloop: socket %d cannot be watched", sock);
        return -1;
    }
    sock_table &t = eloop.tables[table];
    // The result goes to a separate pointer, so on failure the old table and its count stay valid.
    auto *n = static_cast<sock_entry *>(realloc(t.table, (t.count + 1) * sizeof(sock_entry)));
    if (!n)
        return -1;
    // Duplicates are not detected: adding a socket twice makes two entries, and eloop_remove_sock
    // takes out just the first.
    n[t.count] = {sock, eloop_ctx, sock_ctx, handler};
    t.table = n;
    t.count++;
    if (sock > eloop.max_sock)
        eloop.max_sock = sock;
    t.changed = true;
    return 0;
}

int eloop_add_read_sock(int sock, eloop_sock_handler handler, void *eloop_ctx, void *sock_ctx) {
    return eloop_add_sock(sock, EVENT_TYPE_READ, handler, eloop_ctx, sock_ctx);
}

void eloop_remove_sock(int sock, int table) {
    if (table < 0 || table >= 3)
        return;
    sock_table &t = eloop.tables[table];
    for (size_t i = 0; i < t.count; i++) {
        if (t.table[i].sock == sock) {
            // Closes the gap and keeps the order; removing index 1 of 4 moves 2 entries. The
            // allocation keeps its size until the next add.
            memmove(&t.table[i], &t.table[i + 1], (t.count - i - 1) * sizeof(sock_entry));
            t.count--;
            t.changed = true;
            return;
        }
    }
}

void eloop_remove_read_sock(int sock) { eloop_remove_sock(sock, EVENT_TYPE_READ); }

int eloop_add_timeout(unsigned secs, unsigned usecs, eloop_timeout_handler handler, void *eloop_ctx,
                      void *user_ctx) {
    // Lets timeouts be queued even before eloop_setup, though that call would then reset the list
    // and lose them.
    if (!eloop.head.next)
        eloop.head.next = eloop.head.prev = &eloop.head;
    auto *n = static_cast<timeout_node *>(calloc(1, sizeof(timeout_node)));
    if (!n)
        return -1;
    os_time now;
    if (os_now(&now) < 0) {
        free(n);
        return -1;
    }
    // Expiry must fit in a signed 32-bit seconds value.
    int64_t exp = int64_t(now.sec) + int64_t(secs);
    if (secs > 0x7fffffffu || exp > 0x7fffffff) {
        debug_print(MSG_DEBUG, "ELOOP: Too long timeout (secs=%u) to ever happen - ignore it", secs);
        free(n);
        // Reported as success although nothing is queued, so 0 does not prove that a timeout
        // exists.
        return 0;
    }
    n->expiry.sec = long(exp);
    n->expiry.usec = now.usec + long(usecs % 1000000u);
    n->expiry.sec += long(usecs / 1000000u);
    // Carries whole seconds out of usec, as time_before needs usec below 1000000. At 10.900000
    // with secs 1 and usecs 2500000, sec becomes 13 and usec 1400000, which normalises to
    // 14.400000.
    while (n->expiry.usec >= 1000000) {
        n->expiry.sec++;
        n->expiry.usec -= 1000000;
    }
    n->eloop_ctx = eloop_ctx;
    n->user_ctx = user_ctx;
    n->handler = handler;
    timeout_node *pos = eloop.head.next;
    // Skips entries with an equal expiry too, so timeouts due at the same instant run in the order
    // they were added.
    while (pos != &eloop.head && !time_before(n->expiry, pos->expiry))
        pos = pos->next;
    list_insert_before(pos, n);
    return 0;
}

// Removes every match and returns how many. ELOOP_ANY_CTX matches any value for either context,
// but the handler must be equal. The contexts themselves are not freed.
int eloop_cancel_timeouts(eloop_timeout_handler handler, void *eloop_ctx, void *user_ctx) {
    int removed = 0;
    timeout_node *n = eloop.head.next;
    while (n && n != &eloop.head) {
        // Saved first, because n may be freed below.
        timeout_node *next = n->next;
        if (n->handler == handler && (n->eloop_ctx == eloop_ctx || eloop_ctx == ELOOP_ANY_CTX) &&
            (n->user_ctx == user_ctx || user_ctx == ELOOP_ANY_CTX)) {
            list_unlink(n);
            free(n);
            removed++;
        }
        n = next;
    }
    return removed;
}

// Compares both contexts exactly; ELOOP_ANY_CTX is no wildcard here.
int eloop_has_timeout(eloop_timeout_handler handler, void *eloop_ctx, void *user_ctx) {
    for (timeout_node *n = eloop.head.next; n && n != &eloop.head; n = n->next)
        if (n->handler == handler && n->eloop_ctx == eloop_ctx && n->user_ctx == user_ctx)
            return 1;
    return 0;
}

int eloop_add_signal(int sig, eloop_signal_handler handler, void *ctx) {
    auto *n = static_cast<signal_reg *>(realloc(eloop.signals, (eloop.signal_count + 1) * sizeof(signal_reg)));
    if (!n)
        return -1;
    n[eloop.signal_count].sig = sig;
    n[eloop.signal_count].ctx = ctx;
    n[eloop.signal_count].handler = handler;
    n[eloop.signal_count].count = 0;
    eloop.signals = n;
    eloop.signal_count++;
    // Installed last, once the entry is complete and counted, so the first delivery finds it.
    signal(sig, low_level_handler);
    return 0;
}

// If the SIGTERM registration fails, the one for SIGINT stays in place.
int eloop_add_terminate_signals(eloop_signal_handler handler, void *ctx) {
    int ret = eloop_add_signal(SIGINT, handler, ctx);
    if (ret == 0)
        ret = eloop_add_signal(SIGTERM, handler, ctx);
    return ret;
}

int eloop_add_reconfig_signal(eloop_signal_handler handler, void *ctx) {
    return eloop_add_signal(SIGHUP, handler, ctx);
}

int eloop_serve() {
    fd_set *sets[3];
    for (auto &s : sets)
        s = static_cast<fd_set *>(malloc(sizeof(fd_set)));
    if (!sets[0] || !sets[1] || !sets[2]) {
        for (auto &s : sets)
            free(s);
        return -1;
    }
    int ret = 0;
    // Registered signals alone do not keep the loop alive; it ends once no socket or timeout is
    // left. A stop request is noticed here, after the current pass has finished.
    while (!eloop.terminate && (!list_empty() || eloop.tables[0].count || eloop.tables[1].count ||
                                eloop.tables[2].count)) {
        timeval tv{}, *wait = nullptr;
        if (!list_empty()) {
            os_time now;
            os_now(&now);
            const os_time &exp = eloop.head.next->expiry;
            if (time_before(now, exp)) {
                long sec = exp.sec - now.sec, usec = exp.usec - now.usec;
                // Borrows a second: from 10.900000 to 12.100000 gives 2 and -800000, which becomes
                // 1 and 200000.
                if (usec < 0) {
                    sec--;
                    usec += 1000000;
                }
                tv.tv_sec = sec;
                tv.tv_usec = usec;
            }
            // An expiry already reached leaves tv at zero, so select() polls. With no timeouts,
            // wait stays null and select() blocks without limit.
            wait = &tv;
        }
        for (int i = 0; i < 3; i++)
            table_fill(eloop.tables[i], sets[i]);
        int nfds = eloop.max_sock + 1;
        if (eloop.wake_pipe[0] >= 0) {
            FD_SET(eloop.wake_pipe[0], sets[0]);
            if (eloop.wake_pipe[0] >= nfds)
                nfds = eloop.wake_pipe[0] + 1;
        }
        // A signal already counted must not wait for the next wake-up.
        if (eloop.signaled) {
            tv = timeval{};
            wait = &tv;
        }
        int res = select(nfds, sets[0], sets[1], sets[2], wait);
        // An interrupted wait is normal and falls through, so that signals and timeouts are still
        // handled.
        if (res < 0 && errno != EINTR && errno != 0) {
            debug_print(MSG_ERROR, "select: %s", strerror(errno));
            ret = -1;
            break;
        }
        if (eloop.wake_pipe[0] >= 0 && res > 0 && FD_ISSET(eloop.wake_pipe[0], sets[0])) {
            drain_wake_pipe();
            FD_CLR(eloop.wake_pipe[0], sets[0]);
            // The pipe is not in any table; discounting it lets a pass woken by it alone skip
            // socket dispatch.
            res--;
        }
        process_pending_signals();

        if (!list_empty()) {
            timeout_node *n = eloop.head.next;
            os_time now;
            os_now(&now);
            if (!time_before(now, n->expiry)) {
                // Unlinked, copied and freed before the call, so the callback can re-add or cancel
                // the same timeout. Handling one per pass lets sockets take turns with a backlog
                // of due timeouts.
                list_unlink(n);
                eloop_timeout_handler h = n->handler;
                void *ec = n->eloop_ctx, *uc = n->user_ctx;
                free(n);
                h(ec, uc);
            }
        }
        // After a failed select() the sets are not meaningful and must not be dispatched.
        if (res <= 0)
            continue;
        for (int i = 0; i < 3; i++)
            table_dispatch(eloop.tables[i], sets[i]);
    }
    for (auto &s : sets)
        free(s);
    return ret;
}

void eloop_stop() { eloop.terminate = true; }

void eloop_resume() { eloop.terminate = false; }

bool eloop_terminated() { return eloop.terminate; }

void eloop_teardown() {
    os_time now;
    os_now(&now);
    timeout_node *n = eloop.head.next;
    while (n && n != &eloop.head) {
        timeout_node *next = n->next;
        long sec = n->expiry.sec - now.sec, usec = n->expiry.usec - now.usec;
        if (usec < 0) {
            sec--;
            usec += 1000000;
        }
        debug_print(MSG_INFO, "ELOOP: remaining timeout: %d.%06d eloop_data=%p user_data=%p handler=%p",
                    int(sec), int(usec), n->eloop_ctx, n->user_ctx, reinterpret_cast<void *>(n->handler));
        list_unlink(n);
        free(n);
        n = next;
    }
    for (auto &t : eloop.tables)
        table_report_free(t);
    // Default actions come back before the array is freed and the pipe closed, since
    // low_level_handler uses both.
    for (size_t i = 0; i < eloop.signal_count; i++)
        signal(eloop.signals[i].sig, SIG_DFL);
    free(eloop.signals);
    eloop.signals = nullptr;
    eloop.signal_count = 0;
    for (int &fd : eloop.wake_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// Waits outside the loop, without a time limit and without running callbacks. It returns nothing,
// so a caller cannot tell readiness from an interrupting signal or a refused descriptor.
void eloop_block_on_read_sock(int sock) {
    if (sock < 0 || sock >= FD_SETSIZE)
        return;
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(sock, &rfds);
    select(sock + 1, &rfds, nullptr, nullptr, nullptr);
}
