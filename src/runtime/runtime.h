// Process runtime: event loop, debug output and logging, byte buffers,
// OS services, text utilities and bounds-checked byte readers.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#define CV_PRINTF(a, b) __attribute__((format(printf, a, b)))

// ---------------------------------------------------------------------------
// Event loop
// ---------------------------------------------------------------------------

using eloop_sock_handler = void (*)(int sock, void *eloop_ctx, void *sock_ctx);
using eloop_timeout_handler = void (*)(void *eloop_ctx, void *user_ctx);
using eloop_signal_handler = void (*)(int sig, void *ctx);

// Wildcard context for eloop_cancel_timeouts (all bits set).
inline void *const ELOOP_ANY_CTX = reinterpret_cast<void *>(~uintptr_t{0});

enum eloop_event_type { EVENT_TYPE_READ = 0, EVENT_TYPE_WRITE = 1, EVENT_TYPE_EXCEPTION = 2 };

int eloop_setup();
int eloop_add_sock(int sock, int table, eloop_sock_handler handler, void *eloop_ctx, void *sock_ctx);
int eloop_add_read_sock(int sock, eloop_sock_handler handler, void *eloop_ctx, void *sock_ctx);
void eloop_remove_sock(int sock, int table);
void eloop_remove_read_sock(int sock);
int eloop_add_timeout(unsigned secs, unsigned usecs, eloop_timeout_handler handler, void *eloop_ctx,
                      void *user_ctx);
int eloop_cancel_timeouts(eloop_timeout_handler handler, void *eloop_ctx, void *user_ctx);
int eloop_has_timeout(eloop_timeout_handler handler, void *eloop_ctx, void *user_ctx);
int eloop_add_signal(int sig, eloop_signal_handler handler, void *ctx);
int eloop_add_terminate_signals(eloop_signal_handler handler, void *ctx);
int eloop_add_reconfig_signal(eloop_signal_handler handler, void *ctx);
// 0 when the loop was stopped or ran out of work, -1 when select() failed.
int eloop_serve();
void eloop_stop();
bool eloop_terminated();
// Forgets a stop request, so that eloop_serve runs again; tests drive the
// loop in steps.
void eloop_resume();
void eloop_teardown();
void eloop_block_on_read_sock(int sock);

// Owns one read-socket registration; removes it when destroyed.
class eloop_read_registration {
public:
    eloop_read_registration() = default;
    eloop_read_registration(const eloop_read_registration &) = delete;
    eloop_read_registration &operator=(const eloop_read_registration &) = delete;
    eloop_read_registration(eloop_read_registration &&o) noexcept : sock_(o.sock_) { o.sock_ = -1; }
    eloop_read_registration &operator=(eloop_read_registration &&o) noexcept {
        if (this != &o) {
            reset();
            sock_ = o.sock_;
            o.sock_ = -1;
        }
        return *this;
    }
    ~eloop_read_registration() { reset(); }
    int add(int sock, eloop_sock_handler h, void *eloop_ctx, void *sock_ctx) {
        reset();
        if (eloop_add_read_sock(sock, h, eloop_ctx, sock_ctx) < 0)
            return -1;
        sock_ = sock;
        return 0;
    }
    void reset() {
        if (sock_ >= 0)
            eloop_remove_read_sock(sock_);
        sock_ = -1;
    }
    bool active() const { return sock_ >= 0; }

private:
    int sock_ = -1;
};

// Owns a file descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Debug output and logging
// ---------------------------------------------------------------------------

enum msg_level : int {
    MSG_EXCESSIVE = 0,
    MSG_MSGDUMP = 1,
    MSG_DEBUG = 2,
    MSG_INFO = 3,
    MSG_WARNING = 4,
    MSG_ERROR = 5,
};

extern int debug_level;
extern int debug_show_keys;
extern int debug_timestamp;

void debug_print(int level, const char *fmt, ...) CV_PRINTF(2, 3);
void debug_vprint(int level, const char *fmt, va_list ap);
void debug_print_timestamp();
// A span whose data() is null prints as [NULL].
void debug_hexdump(int level, const char *title, std::span<const uint8_t> data);
void debug_hexdump_key(int level, const char *title, std::span<const uint8_t> data);
void debug_hexdump_ascii(int level, const char *title, std::span<const uint8_t> data);
void debug_hexdump_ascii_key(int level, const char *title, std::span<const uint8_t> data);
int debug_open_file(const char *path);
int debug_reopen_file();
void debug_close_file();
// Tests point the debug output at a file of their own; nullptr restores stdout.
void debug_set_output(FILE *f);
FILE *debug_output();

using msg_ctrl_cb = void (*)(void *ctx, int level, const char *txt, size_t len);
using msg_ifname_cb = const char *(*)(void *ctx);
using logger_cb = void (*)(void *ctx, const uint8_t *addr, unsigned module, int level, const char *txt,
                           size_t len);
void set_msg_ctrl_cb(msg_ctrl_cb cb);
void set_msg_ifname_cb(msg_ifname_cb cb);
void set_logger_cb(logger_cb cb);

void wpa_msg(void *ctx, int level, const char *fmt, ...) CV_PRINTF(3, 4);
void wpa_msg_ctrl(void *ctx, int level, const char *fmt, ...) CV_PRINTF(3, 4);

// Access-point logger modules and levels.
enum : unsigned {
    LOGGER_MODULE_IEEE80211 = 0x01,
    LOGGER_MODULE_IEEE8021X = 0x02,
    LOGGER_MODULE_RADIUS = 0x04,
    LOGGER_MODULE_WPA = 0x08,
    LOGGER_MODULE_DRIVER = 0x10,
    LOGGER_MODULE_IAPP = 0x20,
    LOGGER_MODULE_MLME = 0x40,
};
enum : int {
    LOGGER_DEBUG_VERBOSE = 0,
    LOGGER_DEBUG = 1,
    LOGGER_INFO = 2,
    LOGGER_NOTICE = 3,
    LOGGER_WARNING = 4,
};
const char *logger_module_name(unsigned module);
void corvane_logger(void *ctx, const uint8_t *addr, unsigned module, int level, const char *fmt, ...)
    CV_PRINTF(5, 6);

// The settings ap_logger_output routes by; the AP core provides them per BSS.
struct logger_settings {
    const char *ifname;  // nullptr when no BSS is known
    unsigned syslog_mask;
    int syslog_level;
    unsigned stdout_mask;
    int stdout_level;
};
// Formats and routes one record to stdout and syslog as the settings say.
void logger_output_route(const logger_settings *s, const uint8_t *addr, unsigned module, int level,
                         const char *txt, size_t len);
// Tests capture syslog traffic through this hook (priority, line).
using syslog_sink = void (*)(int priority, const char *line);
void logger_set_syslog_sink(syslog_sink sink);

// ---------------------------------------------------------------------------
// Byte buffer
// ---------------------------------------------------------------------------

struct wpabuf {
    size_t size;       // octets allocated for data
    size_t used;       // octets written so far
    uint8_t *ext_data; // data lives here when set, else right after the header
};

wpabuf *wpabuf_new(size_t len);
int wpabuf_grow(wpabuf **buf, size_t add_len);
void *wpabuf_append(wpabuf *buf, size_t len);
void wpabuf_append_data(wpabuf *buf, const void *data, size_t len);
wpabuf *wpabuf_clone(const wpabuf *buf);
wpabuf *wpabuf_from_data(const void *data, size_t len);
void wpabuf_release(wpabuf *buf);

inline uint8_t *wpabuf_head(wpabuf *buf) {
    return buf->ext_data ? buf->ext_data : reinterpret_cast<uint8_t *>(buf + 1);
}
inline const uint8_t *wpabuf_head(const wpabuf *buf) {
    return buf->ext_data ? buf->ext_data : reinterpret_cast<const uint8_t *>(buf + 1);
}
inline size_t wpabuf_len(const wpabuf *buf) { return buf->used; }
inline size_t wpabuf_tailroom(const wpabuf *buf) { return buf->size - buf->used; }
inline std::span<const uint8_t> wpabuf_span(const wpabuf *buf) {
    return {wpabuf_head(buf), buf->used};
}
inline std::span<uint8_t> wpabuf_span(wpabuf *buf) { return {wpabuf_head(buf), buf->used}; }
inline void wpabuf_put_u8(wpabuf *buf, uint8_t v) { *static_cast<uint8_t *>(wpabuf_append(buf, 1)) = v; }
void wpabuf_put_be16(wpabuf *buf, uint16_t v);
void wpabuf_put_le16(wpabuf *buf, uint16_t v);
void wpabuf_put_be32(wpabuf *buf, uint32_t v);
inline void wpabuf_put_span(wpabuf *buf, std::span<const uint8_t> d) {
    wpabuf_append_data(buf, d.data(), d.size());
}

struct wpabuf_deleter {
    void operator()(wpabuf *b) const { wpabuf_release(b); }
};
using wpabuf_ptr = std::unique_ptr<wpabuf, wpabuf_deleter>;

// ---------------------------------------------------------------------------
// Byte order helpers and a bounds-checked reader
// ---------------------------------------------------------------------------

inline uint16_t get_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint16_t get_be16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t get_be64(const uint8_t *p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }
inline uint64_t get_le64(const uint8_t *p) { return uint64_t(get_le32(p + 4)) << 32 | get_le32(p); }
inline void put_le16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
inline void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void put_be64(uint8_t *p, uint64_t v) {
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}
inline void put_le64(uint8_t *p, uint64_t v) {
    put_le32(p, uint32_t(v));
    put_le32(p + 4, uint32_t(v >> 32));
}

// Reads fields from outside input; every read is checked against the end
// and yields nothing once the input is short.
class byte_reader {
public:
    explicit byte_reader(std::span<const uint8_t> d) : d_(d) {}
    size_t remaining() const { return d_.size() - pos_; }
    size_t offset() const { return pos_; }
    bool empty() const { return remaining() == 0; }
    std::span<const uint8_t> rest() const { return d_.subspan(pos_); }
    std::optional<uint8_t> u8() {
        if (remaining() < 1)
            return std::nullopt;
        return d_[pos_++];
    }
    std::optional<uint16_t> le16() { return fixed<uint16_t>(2, get_le16); }
    std::optional<uint16_t> be16() { return fixed<uint16_t>(2, get_be16); }
    std::optional<uint32_t> le32() { return fixed<uint32_t>(4, get_le32); }
    std::optional<uint32_t> be32() { return fixed<uint32_t>(4, get_be32); }
    std::optional<uint64_t> be64() { return fixed<uint64_t>(8, get_be64); }
    std::optional<uint64_t> le64() { return fixed<uint64_t>(8, get_le64); }
    std::optional<std::span<const uint8_t>> bytes(size_t n) {
        if (remaining() < n)
            return std::nullopt;
        auto s = d_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    bool skip(size_t n) {
        if (remaining() < n)
            return false;
        pos_ += n;
        return true;
    }

private:
    template <class T, class F> std::optional<T> fixed(size_t n, F f) {
        if (remaining() < n)
            return std::nullopt;
        T v = f(d_.data() + pos_);
        pos_ += n;
        return v;
    }
    std::span<const uint8_t> d_;
    size_t pos_ = 0;
};

// Writes the fields of a frame we build into a caller's buffer. Every write
// is checked against the end; after the first one that does not fit nothing
// more is written and ok() stays false.
class byte_writer {
public:
    explicit byte_writer(std::span<uint8_t> d) : d_(d) {}
    bool ok() const { return ok_; }
    size_t size() const { return pos_; }
    size_t remaining() const { return d_.size() - pos_; }
    std::span<uint8_t> written() const { return d_.first(pos_); }
    byte_writer &u8(uint8_t v) {
        if (auto p = reserve(1); !p.empty())
            p[0] = v;
        return *this;
    }
    byte_writer &le16(uint16_t v) { return put(2, v, put_le16); }
    byte_writer &be16(uint16_t v) { return put(2, v, put_be16); }
    byte_writer &le32(uint32_t v) { return put(4, v, put_le32); }
    byte_writer &be32(uint32_t v) { return put(4, v, put_be32); }
    byte_writer &bytes(std::span<const uint8_t> s) {
        if (auto p = reserve(s.size()); !p.empty())
            std::memcpy(p.data(), s.data(), s.size());
        return *this;
    }
    byte_writer &fill(uint8_t v, size_t n) {
        if (auto p = reserve(n); !p.empty())
            std::memset(p.data(), v, n);
        return *this;
    }
    // The next n octets for the caller to fill; empty (and the writer
    // failed) when they do not fit.
    std::span<uint8_t> reserve(size_t n) {
        if (!ok_ || remaining() < n) {
            ok_ = false;
            return {};
        }
        auto s = d_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

private:
    template <class T, class F> byte_writer &put(size_t n, T v, F f) {
        if (auto p = reserve(n); !p.empty())
            f(p.data(), v);
        return *this;
    }
    std::span<uint8_t> d_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// ---------------------------------------------------------------------------
// OS services
// ---------------------------------------------------------------------------

struct os_time {
    long sec;
    long usec;
};
struct os_tm {
    int sec, min, hour, day, month, year;
};

void *os_zero_alloc(size_t size);
int os_now(os_time *t);
// Tests replace the wall clock; nullptr restores gettimeofday.
using os_clock_fn = int (*)(os_time *t);
void os_set_clock(os_clock_fn fn);
void os_pause(unsigned sec, unsigned usec);
int os_to_utc(long t, os_tm *tm);
int os_background(const char *pid_file);
void os_remove_pid_file(const char *pid_file);
int os_get_random(uint8_t *buf, size_t len);
inline int os_get_random(std::span<uint8_t> buf) { return os_get_random(buf.data(), buf.size()); }
long os_random_number();
char *os_make_absolute_path(const char *path);
uint8_t *os_read_whole_file(const char *path, size_t *len);
size_t os_copy_string(char *dst, const char *src, size_t dst_size);
int platform_init();
void platform_deinit();
// Constant-time comparison for MICs and other authenticators.
int os_memcmp_const(const void *a, const void *b, size_t len);

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T> using malloc_ptr = std::unique_ptr<T, free_deleter>;

// A growable array for lists whose length the kernel or a peer decides.
// std::vector ends the process when it cannot grow (the product has no
// exceptions, and the release runtime's throw helpers abort); here growth
// answers false and leaves the array as it was, so the caller abandons the
// one operation. Elements are moved when the array grows.
template <class T> class fallible_vector {
    static_assert(alignof(T) <= alignof(std::max_align_t), "malloc'd storage");
    static_assert(std::is_nothrow_move_constructible_v<T>, "growth cannot fail halfway");

public:
    fallible_vector() = default;
    fallible_vector(const fallible_vector &) = delete;
    fallible_vector &operator=(const fallible_vector &) = delete;
    fallible_vector(fallible_vector &&o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) {
        o.p_ = nullptr;
        o.n_ = o.cap_ = 0;
    }
    fallible_vector &operator=(fallible_vector &&o) noexcept {
        if (this != &o) {
            release();
            p_ = o.p_;
            n_ = o.n_;
            cap_ = o.cap_;
            o.p_ = nullptr;
            o.n_ = o.cap_ = 0;
        }
        return *this;
    }
    ~fallible_vector() { release(); }

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T *data() { return p_; }
    const T *data() const { return p_; }
    T *begin() { return p_; }
    T *end() { return p_ + n_; }
    const T *begin() const { return p_; }
    const T *end() const { return p_ + n_; }
    T &operator[](size_t i) { return p_[i]; }
    const T &operator[](size_t i) const { return p_[i]; }
    T &front() { return p_[0]; }
    const T &front() const { return p_[0]; }
    std::span<const T> span() const { return {p_, n_}; }

    // Room for n elements in all; false when it cannot be had.
    [[nodiscard]] bool reserve(size_t n) {
        if (n <= cap_)
            return true;
        if (n > SIZE_MAX / elem_size)
            return false;
        T *q = static_cast<T *>(std::malloc(n * elem_size));
        if (!q)
            return false;
        for (size_t i = 0; i < n_; i++) {
            new (q + i) T(std::move(p_[i]));
            p_[i].~T();
        }
        std::free(p_);
        p_ = q;
        cap_ = n;
        return true;
    }
    [[nodiscard]] bool push_back(T v) {
        if (n_ == cap_ && !reserve(cap_ ? (cap_ > SIZE_MAX / 2 ? SIZE_MAX : cap_ * 2) : 4))
            return false;
        new (p_ + n_) T(std::move(v));
        n_++;
        return true;
    }
    // Copies of s after the elements there are; all or nothing.
    [[nodiscard]] bool append(std::span<const T> s) {
        if (s.size() > SIZE_MAX - n_ || !reserve(n_ + s.size()))
            return false;
        for (const T &v : s)
            new (p_ + n_++) T(v);
        return true;
    }
    // Removes the element at pos; the later ones move up.
    void erase(T *pos) {
        for (T *q = pos; q + 1 < end(); q++)
            *q = std::move(q[1]);
        p_[--n_].~T();
    }
    void clear() {
        while (n_)
            p_[--n_].~T();
    }

private:
    // NOLINTNEXTLINE(bugprone-sizeof-expression): elements may be pointers
    static constexpr size_t elem_size = sizeof(T);
    void release() {
        clear();
        std::free(p_);
        p_ = nullptr;
        cap_ = 0;
    }
    T *p_ = nullptr;
    size_t n_ = 0;
    size_t cap_ = 0;
};

// ---------------------------------------------------------------------------
// Text and number utilities
// ---------------------------------------------------------------------------

int hex_digit_value(char c);
int hex_byte_value(const char *txt);
int hex_to_bytes(const char *txt, uint8_t *buf, size_t len);
int parse_mac_address(const char *txt, uint8_t *addr);
int parse_mac_address_loose(const char *txt, uint8_t *addr);
int format_hex(char *buf, size_t size, const uint8_t *data, size_t len);
int format_hex_upper(char *buf, size_t size, const uint8_t *data, size_t len);
void increment_be_counter(uint8_t *counter, size_t len);
void ntp_timestamp(uint8_t *buf);
const char *ssid_printable(const uint8_t *ssid, size_t len);
struct ip_address {
    int family;
    uint32_t v4; // network byte order
};
int parse_ip_address(const char *txt, ip_address *addr);
char *base64_encode_text(const uint8_t *data, size_t len, size_t *out_len);
uint8_t *base64_decode_text(const char *txt, size_t len, size_t *out_len);

#define MACSTR "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC2STR(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

inline bool is_zero_ether_addr(const uint8_t *a) {
    return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
}
inline bool is_multicast_ether_addr(const uint8_t *a) { return a[0] & 0x01; }
inline bool is_broadcast_ether_addr(const uint8_t *a) {
    return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff;
}
