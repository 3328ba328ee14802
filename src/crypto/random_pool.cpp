// Entropy pool: the kernel's non-blocking device mixed with an internal
// pool stirred by event timing, keyed by 20 octets of the blocking device.
// Readiness survives restarts through the entropy file and the marker file.
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "runtime/runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace crypto_detail;

namespace {

constexpr size_t POOL_WORDS = 32;
constexpr size_t STIR_KEY_LEN = 20;
constexpr unsigned READY_COUNT = 2;
constexpr unsigned ESTIMATE_HIGH = 1000;
constexpr const char *DEFAULT_DEVICE = "/dev/random";
constexpr const char *DEFAULT_MARKER = "/var/run/.random_available";

struct pool_state {
    uint32_t pool[POOL_WORDS];
    unsigned input_rotate;
    unsigned pool_pos;
    uint8_t stir_key[STIR_KEY_LEN];
    size_t stir_key_avail;
    unsigned own_pool_ready;
    unsigned entropy_estimate;
    unsigned collected_count;
    unsigned feed_count;
    int device_fd = -1;
    malloc_ptr<char> entropy_file; // none: readiness is not kept
};

pool_state st;

// A path the tests may replace; the default otherwise.
struct device_path {
    const char *dflt;
    malloc_ptr<char> set;
    const char *get() const { return set ? set.get() : dflt; }
};
device_path read_device{DEFAULT_DEVICE, nullptr};
device_path feed_device{DEFAULT_DEVICE, nullptr};
device_path marker_file{DEFAULT_MARKER, nullptr};

constexpr uint32_t twist_entry(unsigned i) {
    uint32_t v = 0;
    for (unsigned b = 0; b < 3; b++)
        if (i & (1u << b))
            v ^= 0xedb88320u >> (2 - b);
    return v;
}
constexpr uint32_t twist[8] = {twist_entry(0), twist_entry(1), twist_entry(2), twist_entry(3),
                               twist_entry(4), twist_entry(5), twist_entry(6), twist_entry(7)};

inline uint32_t rol32(uint32_t x, unsigned n) { return n ? (x << n) | (x >> (32 - n)) : x; }

std::span<const uint8_t> pool_bytes() {
    return {reinterpret_cast<const uint8_t *>(st.pool), sizeof(st.pool)};
}

void random_mix_pool(const uint8_t *data, size_t len) {
    debug_hexdump_key(MSG_EXCESSIVE, "random_mix_pool", {data, len});
    for (size_t n = 0; n < len; n++) {
        uint32_t w = rol32(data[n], st.input_rotate & 31);
        st.input_rotate += st.pool_pos ? 7 : 14;
        st.pool_pos = (st.pool_pos - 1) & (POOL_WORDS - 1);
        unsigned p = st.pool_pos;
        w ^= st.pool[p] ^ st.pool[(p + 26) & 31] ^ st.pool[(p + 20) & 31] ^ st.pool[(p + 14) & 31] ^
             st.pool[(p + 7) & 31] ^ st.pool[(p + 1) & 31];
        st.pool[p] = (w >> 3) ^ twist[w & 7];
    }
}

// One 16-octet output block of the internal pool.
void extract(uint8_t *out) {
    uint8_t hash[SHA1_MAC_LEN];
    hmac_sha1_one(st.stir_key, sizeof(st.stir_key), pool_bytes().data(), sizeof(st.pool), hash);
    random_mix_pool(hash, sizeof(hash));
    uint8_t words[64];
    for (unsigned i = 0; i < 16; i++) {
        uint32_t v = st.pool[(st.pool_pos - i) & (POOL_WORDS - 1)];
        std::memcpy(words + 4 * i, &v, 4);
    }
    hmac_sha1_one(st.stir_key, sizeof(st.stir_key), words, sizeof(words), hash);
    for (int i = 0; i < 4; i++)
        hash[i] ^= hash[16 + i];
    std::memcpy(out, hash, 16);
    secure_wipe(hash, sizeof(hash));
    secure_wipe(words, sizeof(words));
}

void close_device() {
    if (st.device_fd < 0)
        return;
    eloop_remove_read_sock(st.device_fd);
    close(st.device_fd);
    st.device_fd = -1;
}

void save_entropy_file() {
    if (!st.entropy_file)
        return;
    const char *path = st.entropy_file.get();
    uint8_t buf[RANDOM_ENTROPY_FILE_LEN];
    if (random_fill(buf + 1, RANDOM_ENTROPY_FILE_LEN - 1) < 0)
        return;
    buf[0] = uint8_t(st.own_pool_ready > 255 ? 255 : st.own_pool_ready);
    // A temporary file renamed over the old one: a crash leaves either the
    // old or the new contents, never a short file, and never readable by
    // others.
    static constexpr char suffix[] = ".XXXXXX";
    size_t len = strlen(path);
    malloc_ptr<char> tmp(static_cast<char *>(malloc(len + sizeof(suffix))));
    if (!tmp) {
        debug_print(MSG_ERROR, "random: No memory to write entropy file %s", path);
        secure_wipe(buf, sizeof(buf));
        return;
    }
    memcpy(tmp.get(), path, len);
    memcpy(tmp.get() + len, suffix, sizeof(suffix));
    int fd = mkstemp(tmp.get());
    if (fd < 0) {
        debug_print(MSG_ERROR, "random: Could not open entropy file %s for writing", path);
        secure_wipe(buf, sizeof(buf));
        return;
    }
    fchmod(fd, S_IRUSR | S_IWUSR);
    ssize_t w = write(fd, buf, sizeof(buf));
    secure_wipe(buf, sizeof(buf));
    int rc = close(fd);
    if (w != ssize_t(sizeof(buf)) || rc < 0 || rename(tmp.get(), path) < 0) {
        unlink(tmp.get());
        debug_print(MSG_ERROR, "random: Could not write entropy data to %s", path);
        return;
    }
    debug_print(MSG_DEBUG, "random: Updated entropy file %s (own_pool_ready=%u)", path,
                st.own_pool_ready);
}

void read_entropy_file() {
    if (!st.entropy_file)
        return;
    size_t len = 0;
    malloc_ptr<uint8_t> buf(os_read_whole_file(st.entropy_file.get(), &len));
    if (!buf)
        return;
    if (len != RANDOM_ENTROPY_FILE_LEN) {
        debug_print(MSG_DEBUG, "random: Invalid entropy file %s", st.entropy_file.get());
        secure_wipe(buf.get(), len);
        return;
    }
    st.own_pool_ready = buf.get()[0];
    random_feed(buf.get() + 1, RANDOM_ENTROPY_FILE_LEN - 1);
    secure_wipe(buf.get(), len);
    debug_print(MSG_DEBUG, "random: Added entropy from %s (own_pool_ready=%u)",
                st.entropy_file.get(), st.own_pool_ready);
}

// Reads what is missing of the stir key; returns octets read or -1.
ssize_t read_stir_key(int fd) {
    size_t want = STIR_KEY_LEN - st.stir_key_avail;
    ssize_t res = read(fd, st.stir_key + st.stir_key_avail, want);
    if (res < 0) {
        debug_print(MSG_ERROR, "random: Cannot read from /dev/random: %s", strerror(errno));
        return -1;
    }
    debug_print(MSG_DEBUG, "random: Got %u/%u bytes from /dev/random", unsigned(res), unsigned(want));
    st.stir_key_avail += size_t(res);
    return res;
}

void device_readable(int sock, void *, void *) {
    if (st.stir_key_avail >= STIR_KEY_LEN) {
        close_device();
        return;
    }
    if (read_stir_key(sock) < 0)
        return;
    if (st.stir_key_avail >= STIR_KEY_LEN) {
        close_device();
        if (st.own_pool_ready < READY_COUNT)
            st.own_pool_ready = READY_COUNT;
        save_entropy_file();
    }
}

int open_device_logged() {
    int fd = open(read_device.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "open(/dev/random): %s\n", strerror(err));
        debug_print(MSG_ERROR, "random: Cannot open /dev/random: %s", strerror(err));
    }
    return fd;
}

bool marker_exists() { return access(marker_file.get(), F_OK) == 0; }

} // namespace

void random_feed(const uint8_t *data, size_t len) {
    int fd = open(feed_device.get(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        // Adds to the kernel's pool without crediting entropy; a failure
        // changes nothing here.
        ssize_t ignored = write(fd, data, len);
        (void)ignored;
        close(fd);
    }
    st.feed_count++;
    debug_print(MSG_MSGDUMP, "Add randomness: count=%u entropy=%u", st.feed_count, st.entropy_estimate);
    if (st.entropy_estimate > ESTIMATE_HIGH && st.feed_count % 1024)
        return;
    os_time t{};
    os_now(&t);
    uint8_t tb[8];
    uint32_t sec = uint32_t(t.sec), usec = uint32_t(t.usec);
    std::memcpy(tb, &sec, 4);
    std::memcpy(tb + 4, &usec, 4);
    debug_hexdump_key(MSG_EXCESSIVE, "random pool", pool_bytes());
    random_mix_pool(tb, sizeof(tb));
    random_mix_pool(data, len);
    debug_hexdump_key(MSG_EXCESSIVE, "random pool", pool_bytes());
    st.entropy_estimate++;
    st.collected_count++;
}

int random_fill(uint8_t *buf, size_t len) {
    debug_print(MSG_MSGDUMP, "Get randomness: len=%u entropy=%u", unsigned(len), st.entropy_estimate);
    int ret = os_get_random(buf, len);
    debug_hexdump_key(MSG_EXCESSIVE, "random from os_get_random", {buf, len});
    uint8_t block[16];
    for (size_t pos = 0; pos < len;) {
        extract(block);
        debug_hexdump_key(MSG_EXCESSIVE, "random from internal pool", {block, sizeof(block)});
        size_t take = len - pos < sizeof(block) ? len - pos : sizeof(block);
        for (size_t i = 0; i < take; i++)
            buf[pos + i] ^= block[i];
        pos += take;
    }
    secure_wipe(block, sizeof(block));
    debug_hexdump_key(MSG_EXCESSIVE, "mixed random", {buf, len});
    st.entropy_estimate = len > st.entropy_estimate ? 0 : st.entropy_estimate - unsigned(len);
    return ret;
}

void random_setup(const char *entropy_file) {
    st.entropy_file.reset(entropy_file ? strdup(entropy_file) : nullptr);
    if (entropy_file && !st.entropy_file)
        debug_print(MSG_ERROR, "random: No memory for the entropy file name %s", entropy_file);
    read_entropy_file();
    if (st.device_fd >= 0)
        return;
    int fd = open_device_logged();
    if (fd < 0)
        return;
    debug_print(MSG_DEBUG, "random: Trying to read entropy from /dev/random");
    st.device_fd = fd;
    eloop_add_read_sock(fd, device_readable, nullptr, nullptr);
    save_entropy_file();
}

void random_teardown() {
    close_device();
    save_entropy_file();
    st.entropy_file.reset();
}

void random_declare_ready() {
    st.own_pool_ready++;
    debug_print(MSG_DEBUG, "random: Mark internal entropy pool to be ready (count=%u/%u)",
                st.own_pool_ready, READY_COUNT);
    save_entropy_file();
    int fd = open(marker_file.get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    if (fd >= 0)
        close(fd);
}

int random_ready_check() {
    if (marker_exists())
        return 1;
    if (st.stir_key_avail >= STIR_KEY_LEN) {
        random_declare_ready();
        return 1;
    }
    int fd = open_device_logged();
    if (fd < 0)
        return -1;
    read_stir_key(fd);
    close(fd);
    if (st.stir_key_avail >= STIR_KEY_LEN) {
        if (st.own_pool_ready < READY_COUNT)
            st.own_pool_ready = READY_COUNT;
        random_declare_ready();
        save_entropy_file();
        return 1;
    }
    debug_print(MSG_INFO, "random: Only %u/%u bytes of strong random data available from /dev/random",
                unsigned(st.stir_key_avail), unsigned(STIR_KEY_LEN));
    if (st.own_pool_ready < READY_COUNT && st.own_pool_ready * 10 + st.collected_count <= 1000) {
        debug_print(MSG_INFO, "random: Not enough entropy pool available for secure operations");
        return 0;
    }
    debug_print(MSG_INFO, "random: Allow operation to proceed based on internal entropy");
    random_declare_ready();
    return 1;
}

void random_set_paths(const char *device, const char *feed, const char *marker) {
    // A copy that cannot be made leaves the default.
    read_device.set.reset(device ? strdup(device) : nullptr);
    feed_device.set.reset(feed ? strdup(feed) : nullptr);
    marker_file.set.reset(marker ? strdup(marker) : nullptr);
}

void random_reset_state() {
    close_device();
    secure_wipe(st.pool, sizeof(st.pool));
    secure_wipe(st.stir_key, sizeof(st.stir_key));
    st.input_rotate = st.pool_pos = 0;
    st.stir_key_avail = 0;
    st.own_pool_ready = st.entropy_estimate = st.collected_count = st.feed_count = 0;
    st.entropy_file.reset();
}

random_stats random_get_stats() {
    return {st.own_pool_ready, st.entropy_estimate, st.collected_count, st.feed_count,
            unsigned(st.stir_key_avail), st.device_fd >= 0};
}
