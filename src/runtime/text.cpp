// Hex, MAC-address, SSID and IPv4 text utilities; base64.
#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <sys/socket.h>

// Converts between raw octets and the text forms of hex, MAC addresses, IPv4 addresses and base64,
// and builds SSID text and NTP timestamps. The hex readers stack up: digits form bytes, and bytes
// form arrays or addresses, with -1 passed up from the first bad character. Hex output goes to a
// buffer the caller sizes, while the base64 functions return malloc'd memory the caller must free.
// SSID text lives in one static buffer shared by all calls.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The second character is read only after the first proved to be a digit, so a string that ends
// early is not read past its terminator. "a7" gives 10 << 4 | 7 = 167.
int hex_byte_value(const char *txt) {
    int a = hex_digit_value(txt[0]);
    if (a < 0)
        return -1;
    int b = hex_digit_value(txt[1]);
    if (b < 0)
        return -1;
    return (a << 4) | b;
}

// Bytes before the bad one are already stored when this returns -1. Text after the last needed
// digit is not checked.
int hex_to_bytes(const char *txt, uint8_t *buf, size_t len) {
    for (size_t i = 0; i < len; i++) {
        int v = hex_byte_value(txt);
        if (v < 0)
            return -1;
        buf[i] = uint8_t(v);
        txt += 2;
    }
    return 0;
}

int parse_mac_address(const char *txt, uint8_t *addr) {
    for (int i = 0; i < 6; i++) {
        int v = hex_byte_value(txt);
        if (v < 0)
            return -1;
        addr[i] = uint8_t(v);
        txt += 2;
        // Colons are required between bytes but not after the sixth, and whatever follows it is
        // ignored.
        if (i < 5 && *txt++ != ':')
            return -1;
    }
    return 0;
}

// Returns the number of characters consumed, so a caller can go on parsing behind the address: 17
// for "00-11-22-33-44-55", 12 without separators.
int parse_mac_address_loose(const char *txt, uint8_t *addr) {
    const char *pos = txt;
    for (int i = 0; i < 6; i++) {
        while (*pos == '-' || *pos == '.' || *pos == ':')
            pos++;
        int v = hex_byte_value(pos);
        if (v < 0)
            return -1;
        addr[i] = uint8_t(v);
        pos += 2;
    }
    return int(pos - txt);
}

namespace {
int format_hex_impl(char *buf, size_t size, const uint8_t *data, size_t len, const char *fmt) {
    if (size == 0)
        return 0;
    char *pos = buf, *end = buf + size;
    for (size_t i = 0; i < len; i++) {
        // Two digits and the terminator must fit, so output is cut at a whole byte: size 6 holds
        // two bytes, size 7 three.
        if (end - pos < 3)
            break;
        snprintf(pos, size_t(end - pos), fmt, data[i]);
        pos += 2;
    }
    *pos = '\0';
    return int(pos - buf);
}
} // namespace

int format_hex(char *buf, size_t size, const uint8_t *data, size_t len) {
    return format_hex_impl(buf, size, data, len, "%02x");
}

int format_hex_upper(char *buf, size_t size, const uint8_t *data, size_t len) {
    return format_hex_impl(buf, size, data, len, "%02X");
}

// The carry moves towards the front and stops at the first byte that does not wrap: 00 ff becomes
// 01 00, and ff ff becomes 00 00.
void increment_be_counter(uint8_t *counter, size_t len) {
    for (size_t i = len; i-- > 0;) {
        if (++counter[i] != 0)
            break;
    }
}

void ntp_timestamp(uint8_t *buf) {
    os_time now;
    os_now(&now);
    uint32_t sec = uint32_t(now.sec) + 2208988800U;
    uint32_t usec = uint32_t(now.usec);
    // Approximates usec * 2^32 / 10^6 in 32 bits. For 999999 the product wraps, but the
    // subtractions bring the result back in range: 4294962503.
    uint32_t frac = usec * 4295 - (usec >> 5) - (usec >> 9);
    put_be32(buf, sec);
    put_be32(buf + 4, frac);
}

// The next call overwrites the returned text, so copy it before converting another SSID.
const char *ssid_printable(const uint8_t *ssid, size_t len) {
    static char txt[33];
    len = std::min<size_t>(len, 32);
    if (len) // a BSS without SSID element passes no pointer
        memcpy(txt, ssid, len);
    txt[len] = '\0';
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(txt[i]);
        if (c < 32 || c > 126)
            txt[i] = '_';
    }
    return txt;
}

int parse_ip_address(const char *txt, ip_address *addr) {
    in_addr a;
    if (!inet_aton(txt, &a))
        return -1;
    addr->family = AF_INET;
    addr->v4 = a.s_addr;
    return 0;
}

namespace {
constexpr char b64_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    return -1;
}
} // namespace

char *base64_encode_text(const uint8_t *src, size_t len, size_t *out_len) {
    if (len >= SIZE_MAX / 4)
        return nullptr;
    // For 54 bytes this reserves 78: 72 characters, a newline and the terminator use 74 of them.
    size_t olen = len * 4 / 3 + 4;
    olen += olen / 72;
    olen++;
    // Same bound as len*4/3 + (len*4/3 + 4)/72 + 5, never short for a final partial group.
    olen = std::max(olen, len * 4 / 3 + (len * 4 / 3 + 4) / 72 + 5);
    auto *out = static_cast<char *>(malloc(olen));
    if (!out)
        return nullptr;
    const uint8_t *in = src, *end = src + len;
    char *pos = out;
    int line_len = 0;
    while (end - in >= 3) {
        *pos++ = b64_table[in[0] >> 2];
        *pos++ = b64_table[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        *pos++ = b64_table[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
        *pos++ = b64_table[in[2] & 0x3f];
        in += 3;
        line_len += 4;
        if (line_len >= 72) {
            *pos++ = '\n';
            line_len = 0;
        }
    }
    // One leftover byte gives two characters and "==", two give three and "=": the byte 0x4d
    // becomes "TQ==".
    if (end - in) {
        *pos++ = b64_table[in[0] >> 2];
        if (end - in == 1) {
            *pos++ = b64_table[(in[0] & 0x03) << 4];
            *pos++ = '=';
        } else {
            *pos++ = b64_table[((in[0] & 0x03) << 4) | (in[1] >> 4)];
            *pos++ = b64_table[(in[1] & 0x0f) << 2];
        }
        *pos++ = '=';
        line_len += 4;
    }
    if (line_len)
        *pos++ = '\n';
    *pos = '\0';
    if (out_len)
        *out_len = size_t(pos - out);
    return out;
}

uint8_t *base64_decode_text(const char *txt, size_t len, size_t *out_len) {
    size_t count = 0;
    for (size_t i = 0; i < len; i++)
        if (b64_value(static_cast<unsigned char>(txt[i])) >= 0)
            count++;
    // Characters outside the alphabet, such as line breaks, are not counted; padding is.
    if (count == 0 || count % 4)
        return nullptr;
    size_t olen = count / 4 * 3;
    auto *out = static_cast<uint8_t *>(malloc(olen));
    if (!out)
        return nullptr;
    uint8_t *pos = out;
    uint8_t block[4];
    int n = 0, pad = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(txt[i]);
        int v = b64_value(c);
        if (v < 0)
            continue;
        if (c == '=')
            pad++;
        block[n++] = uint8_t(v);
        if (n == 4) {
            *pos++ = uint8_t((block[0] << 2) | (block[1] >> 4));
            *pos++ = uint8_t((block[1] << 4) | (block[2] >> 2));
            *pos++ = uint8_t((block[2] << 6) | block[3]);
            n = 0;
            // Padding ends the data. "TQ==" decodes to 4d 00 00, and stepping back two leaves the
            // single byte 4d.
            if (pad) {
                if (pad == 1)
                    pos--;
                else if (pad == 2)
                    pos -= 2;
                else {
                    free(out);
                    return nullptr;
                }
                break;
            }
        }
    }
    if (out_len)
        *out_len = size_t(pos - out);
    return out;
}
