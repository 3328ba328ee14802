// Thin operating-system services.
#include "runtime/runtime.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Wraps clock, sleep, process, random and file calls behind small functions that mostly report
// failure as -1 or null. The only state is this clock hook: while it is set, os_now takes its time
// from it instead of gettimeofday, and so do the event loop's expiries. Buffers returned by the
// path and file helpers come from malloc and belong to the caller.
os_clock_fn clock_fn = nullptr;
}

void *os_zero_alloc(size_t size) { return calloc(1, size); }

void os_set_clock(os_clock_fn fn) { clock_fn = fn; }

int os_now(os_time *t) {
    if (clock_fn)
        return clock_fn(t);
    timeval tv;
    int res = gettimeofday(&tv, nullptr);
    t->sec = tv.tv_sec;
    t->usec = tv.tv_usec;
    return res;
}

void os_pause(unsigned sec, unsigned usec) {
    if (sec)
        sleep(sec);
    if (usec)
        usleep(usec);
}

int os_to_utc(long t, os_tm *tm) {
    time_t tt = t;
    struct tm r;
    if (!gmtime_r(&tt, &r))
        return -1;
    tm->sec = r.tm_sec;
    tm->min = r.tm_min;
    tm->hour = r.tm_hour;
    tm->day = r.tm_mday;
    // struct tm counts months from 0 and years from 1900; t = 0 gives month 0 + 1 and year 70 +
    // 1900, so 1 January 1970.
    tm->month = r.tm_mon + 1;
    tm->year = r.tm_year + 1900;
    return 0;
}

int os_background(const char *pid_file) {
    // daemon(0, 0) forks, changes to the root directory and points the standard streams at
    // /dev/null. A relative pid_file is therefore resolved from the root.
    if (daemon(0, 0)) {
        perror("daemon");
        return -1;
    }
    if (pid_file) {
        FILE *f = fopen(pid_file, "w");
        if (f) {
            // Written after the fork, so it holds the daemon's own pid. Failure to open the file
            // is ignored.
            fprintf(f, "%u\n", static_cast<unsigned>(getpid()));
            fclose(f);
        }
    }
    return 0;
}

void os_remove_pid_file(const char *pid_file) {
    if (pid_file)
        unlink(pid_file);
}

int os_get_random(uint8_t *buf, size_t len) {
    FILE *f = fopen("/dev/urandom", "rb");
    if (!f) {
        printf("Could not open /dev/urandom.\n");
        return -1;
    }
    size_t rc = fread(buf, 1, len, f);
    fclose(f);
    // A short read counts as failure, and buf may then be partly filled.
    return rc != len ? -1 : 0;
}

long os_random_number() { return random(); }

char *os_make_absolute_path(const char *path) {
    if (path[0] == '/')
        return strdup(path);
    size_t len = 128;
    char *cwd = nullptr;
    // Tries buffers of 128, 256, 512 and 1024 bytes, growing only when getcwd reports ERANGE.
    for (int attempt = 0; attempt < 4; attempt++) {
        auto *n = static_cast<char *>(realloc(cwd, len));
        if (!n)
            break;
        cwd = n;
        if (getcwd(cwd, len)) {
            // Room for the slash and the terminator: "/tmp" and "a.conf" need 4 + 1 + 6 + 1 = 12.
            size_t total = strlen(cwd) + 1 + strlen(path) + 1;
            auto *res = static_cast<char *>(malloc(total));
            if (res)
                snprintf(res, total, "%s/%s", cwd, path);
            free(cwd);
            return res;
        }
        if (errno != ERANGE)
            break;
        len *= 2;
    }
    free(cwd);
    return nullptr;
}

uint8_t *os_read_whole_file(const char *path, size_t *len) {
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    // A directory or device opens too, with a size that means nothing.
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return nullptr;
    }
    if (fseek(f, 0, SEEK_END) < 0) {
        fclose(f);
        return nullptr;
    }
    long l = ftell(f);
    if (l < 0 || fseek(f, 0, SEEK_SET) < 0) {
        fclose(f);
        return nullptr;
    }
    // One spare octet so text readers can terminate the contents.
    auto *buf = static_cast<uint8_t *>(malloc(size_t(l) + 1));
    if (!buf) {
        fclose(f);
        return nullptr;
    }
    if (fread(buf, 1, size_t(l), f) != size_t(l)) {
        fclose(f);
        free(buf);
        return nullptr;
    }
    // The terminator is not included in *len. An empty file thus yields a non-null buffer and
    // length 0.
    buf[l] = 0;
    fclose(f);
    if (len)
        *len = size_t(l);
    return buf;
}

// Truncates to fit but returns the full source length, so a result of dst_size or more means
// truncation: "abcdef" into 4 bytes stores "abc" and returns 6.
size_t os_copy_string(char *dst, const char *src, size_t dst_size) {
    size_t srclen = strlen(src);
    if (dst_size > 0) {
        size_t n = std::min(srclen, dst_size - 1);
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return srclen;
}

int platform_init() { return 0; }
void platform_deinit() {}

int os_memcmp_const(const void *a, const void *b, size_t len) {
    auto *pa = static_cast<const volatile uint8_t *>(a);
    auto *pb = static_cast<const volatile uint8_t *>(b);
    uint8_t acc = 0;
    // Differences are gathered without an early exit, so timing does not reveal where the first
    // one is. The result is zero or non-zero, not an ordering as with memcmp.
    for (size_t i = 0; i < len; i++)
        acc |= pa[i] ^ pb[i];
    return acc;
}
