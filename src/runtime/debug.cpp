// Debug output, control-interface messages and the access-point logger.
#include "runtime/runtime.h"

#include <cctype>
#include <syslog.h>

// Formats messages and hex dumps for the debug stream and passes messages to callbacks that other
// modules install. Debug output goes through one threshold, debug_level, below which nothing is
// printed, and through out(), which picks the current stream. wpa_msg() feeds both the debug
// stream and the control callback, wpa_msg_ctrl() the callback alone. corvane_logger() hands its
// text to the logger callback, or to debug_print() if none is set; logger_output_route() builds
// the final line and sends it to the debug stream and syslog according to the masks and levels it
// is given.
int debug_level = MSG_INFO;
int debug_show_keys = 0;
int debug_timestamp = 0;

namespace {

// Null means stdout. The stream is looked up on each use, so debug_set_output() takes effect with
// the next message.
FILE *out_file = nullptr;
msg_ctrl_cb ctrl_cb = nullptr;
msg_ifname_cb ifname_cb = nullptr;
logger_cb log_cb = nullptr;
syslog_sink sys_sink = nullptr;

constexpr size_t msg_buf_size = 2048;

FILE *out() { return out_file ? out_file : stdout; }

// Prints the length even when the bytes are hidden. Null data is reported before show is
// considered, so a missing key can be told from a hidden one; empty data with a valid pointer
// prints no bytes.
void hexdump(int level, const char *title, std::span<const uint8_t> data, bool show) {
    if (level < debug_level)
        return;
    debug_print_timestamp();
    FILE *f = out();
    fprintf(f, "%s - hexdump(len=%lu):", title, static_cast<unsigned long>(data.size()));
    if (!data.data())
        fputs(" [NULL]", f);
    else if (show)
        for (uint8_t b : data)
            fprintf(f, " %02x", b);
    else
        fputs(" [REMOVED]", f);
    fputc('\n', f);
}

// Unlike hexdump(), hidden data is reported as removed even when the pointer is null.
void hexdump_ascii(int level, const char *title, std::span<const uint8_t> data, bool show) {
    if (level < debug_level)
        return;
    debug_print_timestamp();
    FILE *f = out();
    unsigned long len = static_cast<unsigned long>(data.size());
    if (!show) {
        fprintf(f, "%s - hexdump_ascii(len=%lu): [REMOVED]\n", title, len);
        return;
    }
    if (!data.data()) {
        fprintf(f, "%s - hexdump_ascii(len=%lu): [NULL]\n", title, len);
        return;
    }
    fprintf(f, "%s - hexdump_ascii(len=%lu):\n", title, len);
    // Each row covers 16 octets. For 20 octets the second row holds 4, and 12 blank columns of
    // three characters keep its text part aligned with the row above.
    for (size_t off = 0; off < data.size(); off += 16) {
        size_t n = std::min<size_t>(16, data.size() - off);
        fputs("    ", f);
        for (size_t i = 0; i < n; i++)
            fprintf(f, " %02x", data[off + i]);
        for (size_t i = n; i < 16; i++)
            fputs("   ", f);
        fputs("   ", f);
        for (size_t i = 0; i < n; i++) {
            unsigned char c = data[off + i];
            // The range test limits the text to ASCII whatever the locale says, and other octets
            // appear as an underscore.
            fputc(c < 0x80 && isprint(c) ? c : '_', f);
        }
        for (size_t i = n; i < 16; i++)
            fputc(' ', f);
        fputc('\n', f);
    }
}

// vsnprintf returns the untruncated length; callers must never see more
// than what the buffer holds.
size_t format_clamped(char *buf, size_t size, const char *fmt, va_list ap) {
    // With a 2048-octet buffer, a text of 3000 characters is cut and 2047 is returned. On a format
    // error the buffer is made an empty string, so callers can use it without a check.
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return std::min(static_cast<size_t>(n), size - 1);
}

int syslog_priority(int level) {
    switch (level) {
    case LOGGER_DEBUG_VERBOSE:
    case LOGGER_DEBUG:
        return LOG_DEBUG;
    case LOGGER_INFO:
        return LOG_INFO;
    case LOGGER_NOTICE:
        return LOG_NOTICE;
    case LOGGER_WARNING:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

} // namespace

void debug_set_output(FILE *f) { out_file = f; }
FILE *debug_output() { return out(); }

// Writes no newline, because the message follows on the same line. Microseconds are padded to six
// digits, so 5 s and 42 us appear as 5.000042.
void debug_print_timestamp() {
    if (!debug_timestamp)
        return;
    os_time t;
    os_now(&t);
    fprintf(out(), "%ld.%06u: ", t.sec, static_cast<unsigned>(t.usec));
}

// Uses up ap, so a caller that needs the arguments again has to copy them first.
void debug_vprint(int level, const char *fmt, va_list ap) {
    if (level < debug_level)
        return;
    debug_print_timestamp();
    FILE *f = out();
    vfprintf(f, fmt, ap);
    fputc('\n', f);
    fflush(f);
}

void debug_print(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debug_vprint(level, fmt, ap);
    va_end(ap);
}

void debug_hexdump(int level, const char *title, std::span<const uint8_t> data) {
    hexdump(level, title, data, true);
}
// Key material is shown only when debug_show_keys is set; otherwise just title and length appear.
void debug_hexdump_key(int level, const char *title, std::span<const uint8_t> data) {
    hexdump(level, title, data, debug_show_keys != 0);
}
void debug_hexdump_ascii(int level, const char *title, std::span<const uint8_t> data) {
    hexdump_ascii(level, title, data, true);
}
void debug_hexdump_ascii_key(int level, const char *title, std::span<const uint8_t> data) {
    hexdump_ascii(level, title, data, debug_show_keys != 0);
}

int debug_open_file(const char *) { return 0; }
int debug_reopen_file() { return 0; }
void debug_close_file() {}

void set_msg_ctrl_cb(msg_ctrl_cb cb) { ctrl_cb = cb; }
void set_msg_ifname_cb(msg_ifname_cb cb) { ifname_cb = cb; }
void set_logger_cb(logger_cb cb) { log_cb = cb; }
void logger_set_syslog_sink(syslog_sink sink) { sys_sink = sink; }

// The interface prefix goes to the debug stream only. The callback receives the bare text with its
// level, even when debug_level suppresses the printed copy.
void wpa_msg(void *ctx, int level, const char *fmt, ...) {
    malloc_ptr<char> buf(static_cast<char *>(malloc(msg_buf_size)));
    if (!buf) {
        debug_print(MSG_ERROR, "wpa_msg: Failed to allocate message buffer");
        return;
    }
    char prefix[130];
    prefix[0] = '\0';
    if (ifname_cb) {
        const char *ifname = ifname_cb(ctx);
        if (ifname) {
            int n = snprintf(prefix, sizeof(prefix), "%s: ", ifname);
            // A prefix that does not fit is dropped whole rather than cut. With 130 octets, names
            // of up to 127 characters fit along with the colon, the space and the terminator.
            if (n < 0 || static_cast<size_t>(n) >= sizeof(prefix))
                prefix[0] = '\0';
        }
    }
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_clamped(buf.get(), msg_buf_size, fmt, ap);
    va_end(ap);
    debug_print(level, "%s%s", prefix, buf.get());
    if (ctrl_cb)
        ctrl_cb(ctx, level, buf.get(), len);
}

void wpa_msg_ctrl(void *ctx, int level, const char *fmt, ...) {
    // Without a receiver there is nothing to do, so the formatting and the allocation are skipped.
    if (!ctrl_cb)
        return;
    malloc_ptr<char> buf(static_cast<char *>(malloc(msg_buf_size)));
    if (!buf) {
        debug_print(MSG_ERROR, "wpa_msg_ctrl: Failed to allocate message buffer");
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_clamped(buf.get(), msg_buf_size, fmt, ap);
    va_end(ap);
    ctrl_cb(ctx, level, buf.get(), len);
}

// Returns null for an unknown module, or for several module bits combined; logger_output_route()
// then leaves the name out.
const char *logger_module_name(unsigned module) {
    switch (module) {
    case LOGGER_MODULE_IEEE80211:
        return "IEEE 802.11";
    case LOGGER_MODULE_IEEE8021X:
        return "IEEE 802.1X";
    case LOGGER_MODULE_RADIUS:
        return "RADIUS";
    case LOGGER_MODULE_WPA:
        return "WPA";
    case LOGGER_MODULE_DRIVER:
        return "DRIVER";
    case LOGGER_MODULE_IAPP:
        return "IAPP";
    case LOGGER_MODULE_MLME:
        return "MLME";
    default:
        return nullptr;
    }
}

void corvane_logger(void *ctx, const uint8_t *addr, unsigned module, int level, const char *fmt, ...) {
    malloc_ptr<char> buf(static_cast<char *>(malloc(msg_buf_size)));
    if (!buf) {
        debug_print(MSG_ERROR, "corvane_logger: Failed to allocate message buffer");
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_clamped(buf.get(), msg_buf_size, fmt, ap);
    va_end(ap);
    if (log_cb)
        log_cb(ctx, addr, module, level, buf.get(), len);
    else if (addr)
        debug_print(MSG_DEBUG, "corvane_logger: STA " MACSTR " - %s", MAC2STR(addr), buf.get());
    else
        debug_print(MSG_DEBUG, "corvane_logger: %s", buf.get());
}

// Null settings let every module bit through to both outputs from level 0 up. If memory runs out,
// the message is dropped silently.
void logger_output_route(const logger_settings *s, const uint8_t *addr, unsigned module, int level,
                         const char *txt, size_t len) {
    // Leaves 99 characters for interface name, station address, module name and separators;
    // snprintf() cuts anything longer.
    size_t size = len + 100;
    malloc_ptr<char> line(static_cast<char *>(malloc(size)));
    if (!line)
        return;
    logger_settings all{nullptr, ~0u, 0, ~0u, 0};
    if (!s)
        s = &all;
    const char *name = logger_module_name(module);
    // The separator exists only with a name, so interface wlan0 without an address gives "wlan0:
    // WPA text" for a known module and "wlan0: text" for an unknown one.
    const char *sep = name ? " " : "";
    if (!name)
        name = "";
    if (s->ifname && addr)
        snprintf(line.get(), size, "%s: STA " MACSTR "%s%s: %s", s->ifname, MAC2STR(addr), sep, name, txt);
    else if (s->ifname)
        snprintf(line.get(), size, "%s:%s%s %s", s->ifname, sep, name, txt);
    else if (addr)
        snprintf(line.get(), size, "STA " MACSTR "%s%s: %s", MAC2STR(addr), sep, name, txt);
    else
        snprintf(line.get(), size, "%s%s%s", name, *name ? ": " : "", txt);

    // The two outputs are filtered separately, so a line may go to both, one or neither. A module
    // value of 0 matches no mask.
    if ((module & s->stdout_mask) && level >= s->stdout_level) {
        debug_print_timestamp();
        fprintf(out(), "%s\n", line.get());
        fflush(out());
    }
    if ((module & s->syslog_mask) && level >= s->syslog_level) {
        int prio = syslog_priority(level);
        if (sys_sink)
            sys_sink(prio, line.get());
        else
            syslog(prio, "%s", line.get());
    }
}
