// Helpers for the wireless-extensions tests: a builder of event streams in
// either ABI layout and a fake kernel behind the back-end's ioctl entry.
#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <net/if.h>
#include <linux/wireless.h>

#include "drivers/wext_priv.h"

// Builds SIOCGIWSCAN data or an IFLA_WIRELESS payload the way the kernel
// writes them for a process of the given layout (host byte order).
class iw_stream {
public:
    // Keeps a reference to l, so the layout has to outlive the builder. we matters only to
    // point(), whose format changes above 18.
    explicit iw_stream(const wext_stream_layout &l = wext_native_layout, int we = 22)
        : l_(l), we_(we) {}
    const std::vector<uint8_t> &bytes() const { return out_; }

    // The event length covers the header too: with an lcp_len of 8, a 4-octet payload is written
    // with length 12.
    iw_stream &fixed(uint16_t cmd, std::span<const uint8_t> f) {
        header(uint16_t(l_.lcp_len + f.size()), cmd);
        out_.insert(out_.end(), f.begin(), f.end());
        return *this;
    }
    // length_delta alters the length inside the point but not the event length in the header. A
    // 3-octet payload with delta 5 claims 8 octets, while the event still ends after 3.
    iw_stream &point(uint16_t cmd, std::span<const uint8_t> payload, uint16_t flags = 1,
                     int length_delta = 0) {
        // Above version 18 the stream omits the point's pointer, so length and flags directly
        // follow the header. With lcp_len 8, point_size 16 and point_off 8, the length sits at 8
        // and the data at 16; up to version 18 they sit at 16 and 24.
        size_t len_off = we_ > 18 ? l_.lcp_len : l_.lcp_len + l_.point_off;
        size_t data_off = we_ > 18 ? l_.lcp_len + l_.point_size - l_.point_off
                                   : l_.lcp_len + l_.point_size;
        size_t start = out_.size();
        header(uint16_t(data_off + payload.size()), cmd);
        // Has to precede the put16() calls, which write into octets that already exist.
        out_.resize(start + data_off, 0);
        put16(start + len_off, uint16_t(int(payload.size()) + length_delta));
        put16(start + len_off + 2, flags);
        out_.insert(out_.end(), payload.begin(), payload.end());
        return *this;
    }
    iw_stream &text(uint16_t cmd, const std::string &s) {
        return point(cmd, {reinterpret_cast<const uint8_t *>(s.data()), s.size()});
    }
    iw_stream &ap(const uint8_t *addr) {
        uint8_t sa[16] = {};
        const uint16_t family = 1; // ARPHRD_ETHER
        memcpy(sa, &family, 2);
        memcpy(sa + 2, addr, 6);
        return fixed(SIOCGIWAP, sa);
    }
    // The frequency is m times 10 to the power e in Hz: m 2412 with e 6 is 2.412 GHz.
    iw_stream &freq(int32_t m, int16_t e) {
        uint8_t f[8] = {};
        memcpy(f, &m, 4);
        memcpy(f + 4, &e, 2);
        return fixed(SIOCGIWFREQ, f);
    }
    iw_stream &qual(uint8_t q, uint8_t level, uint8_t noise, uint8_t updated) {
        const uint8_t v[4] = {q, level, noise, updated};
        return fixed(IWEVQUAL, v);
    }
    iw_stream &mode(uint32_t m) {
        uint8_t v[4];
        memcpy(v, &m, 4);
        return fixed(SIOCGIWMODE, v);
    }
    // Packs the rates into one event as 8-octet entries, value first and the rest zero; two rates
    // give a 16-octet payload.
    iw_stream &rates(std::initializer_list<int32_t> bps) {
        std::vector<uint8_t> v;
        for (int32_t r : bps) {
            uint8_t p[8] = {};
            memcpy(p, &r, 4);
            v.insert(v.end(), p, p + 8);
        }
        return fixed(SIOCGIWRATE, v);
    }
    // Adds no header and adjusts no earlier length, so it can form truncated or malformed events.
    iw_stream &raw(std::initializer_list<uint8_t> b) {
        out_.insert(out_.end(), b);
        return *this;
    }

private:
    void put16(size_t at, uint16_t v) { memcpy(out_.data() + at, &v, 2); }
    void header(uint16_t len, uint16_t cmd) {
        size_t at = out_.size();
        out_.resize(at + l_.lcp_len, 0);
        put16(at, len);
        put16(at + 2, cmd);
    }
    const wext_stream_layout &l_;
    int we_;
    std::vector<uint8_t> out_;
};

// One ioctl as the back-end issued it.
struct iw_call {
    unsigned long req;
    int param = -1;        // SIOCSIWAUTH index
    uint32_t value = 0;    // SIOCSIWAUTH value, SIOCSIWMODE mode
    uint16_t flags = 0;    // point flags
    uint16_t length = 0;   // point length
    // Holds the six address octets for SIOCSIWAP; stays empty for a point with a null pointer or
    // zero length.
    std::vector<uint8_t> data; // what the point's pointer referred to
};

// Stands in for the kernel: records every ioctl and answers through
// `answer` (0, or a negative errno). Copies as many octets as each request
// names, so a length beyond the caller's buffer shows up under ASan.
class fake_kernel {
public:
    std::vector<iw_call> calls;
    // Runs after the call is recorded, so calls.back() is the current one. It may fill a reply in
    // through iwr; when unset, requests succeed.
    std::function<int(unsigned long req, iwreq *iwr)> answer;

    // Keep one instance alive at a time: the hook and cur() are shared, and the destructor clears
    // both.
    fake_kernel() {
        cur() = this;
        wext_ioctl_hook = hook;
    }
    fake_kernel(const fake_kernel &) = delete;
    fake_kernel &operator=(const fake_kernel &) = delete;
    ~fake_kernel() {
        wext_ioctl_hook = nullptr;
        cur() = nullptr;
    }
    std::vector<iw_call> of(unsigned long req) const {
        std::vector<iw_call> v;
        for (const auto &c : calls)
            if (c.req == req)
                v.push_back(c);
        return v;
    }
    // Finds the first match, not the latest, or null. The pointer refers into calls, so a later
    // ioctl may invalidate it.
    const iw_call *auth(int param) const {
        for (const auto &c : calls)
            if (c.req == SIOCSIWAUTH && c.param == param)
                return &c;
        return nullptr;
    }

private:
    static fake_kernel *&cur() {
        static fake_kernel *k;
        return k;
    }
    // Get requests are left out because their pointer names a buffer to be filled, not data to
    // record.
    static bool is_set_point(unsigned long req) {
        return req == SIOCSIWESSID || req == SIOCSIWENCODE || req == SIOCSIWENCODEEXT ||
               req == SIOCSIWGENIE || req == SIOCSIWSCAN || req == SIOCSIWMLME ||
               req == SIOCSIWPMKSA;
    }
    static int hook(int, unsigned long req, void *arg) {
        fake_kernel *k = cur();
        auto *iwr = static_cast<iwreq *>(arg);
        iw_call c{req};
        if (req == SIOCSIWAUTH) {
            c.param = iwr->u.param.flags & IW_AUTH_INDEX;
            c.value = uint32_t(iwr->u.param.value);
        } else if (req == SIOCSIWMODE) {
            c.value = iwr->u.mode;
        } else if (req == SIOCSIWFREQ) {
            c.value = uint32_t(iwr->u.freq.m);
            c.flags = uint16_t(iwr->u.freq.e);
        } else if (req == SIOCSIWAP) {
            c.data.assign(iwr->u.ap_addr.sa_data, iwr->u.ap_addr.sa_data + 6);
        } else if (is_set_point(req)) {
            c.flags = iwr->u.data.flags;
            c.length = iwr->u.data.length;
            if (iwr->u.data.pointer && c.length) {
                auto *p = static_cast<const uint8_t *>(iwr->u.data.pointer);
                // Copied during the call, as the caller's buffer may be gone when the test looks.
                c.data.assign(p, p + c.length);
            }
        }
        k->calls.push_back(c);
        int r = k->answer ? k->answer(req, iwr) : 0;
        // Follows the ioctl() convention: an answer of -EINVAL becomes errno EINVAL and a return
        // of -1.
        if (r < 0) {
            errno = -r;
            return -1;
        }
        return 0;
    }
};
