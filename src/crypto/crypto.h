// Cryptographic primitives (hashes, MACs, 802.11 key derivations, AES,
// RC4) and the process-wide entropy pool.
//
// Vector inputs: a count n, n addresses and n lengths; the message is the
// concatenation of the elements in order.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Hashes
// ---------------------------------------------------------------------------

inline constexpr size_t MD5_MAC_LEN = 16;
inline constexpr size_t SHA1_MAC_LEN = 20;
inline constexpr size_t SHA256_MAC_LEN = 32;

int hash_md5_v(size_t n, const uint8_t *const *addr, const size_t *len, uint8_t *mac);
int hash_sha1_v(size_t n, const uint8_t *const *addr, const size_t *len, uint8_t *mac);
int hash_sha256_v(size_t n, const uint8_t *const *addr, const size_t *len, uint8_t *mac);

// Incremental contexts, for callers that hash in pieces.
struct md5_ctx {
    uint32_t state[4];
    uint64_t count; // octets
    uint8_t buf[64];
};
struct sha1_ctx {
    uint32_t state[5];
    uint64_t count;
    uint8_t buf[64];
};
struct sha256_ctx {
    uint32_t state[8];
    uint64_t count;
    uint8_t buf[64];
};
void md5_init(md5_ctx *c);
void md5_update(md5_ctx *c, const uint8_t *data, size_t len);
void md5_final(md5_ctx *c, uint8_t *mac);
void sha1_init(sha1_ctx *c);
void sha1_update(sha1_ctx *c, const uint8_t *data, size_t len);
void sha1_final(sha1_ctx *c, uint8_t *mac);
void sha256_init(sha256_ctx *c);
void sha256_update(sha256_ctx *c, const uint8_t *data, size_t len);
void sha256_final(sha256_ctx *c, uint8_t *mac);

// ---------------------------------------------------------------------------
// HMAC (at most 5 elements; -1 beyond that, output untouched)
// ---------------------------------------------------------------------------

inline constexpr size_t HMAC_MAX_ELEMS = 5;

int hmac_md5_v(const uint8_t *key, size_t key_len, size_t n, const uint8_t *const *addr,
               const size_t *len, uint8_t *mac);
int hmac_md5_one(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                 uint8_t *mac);
int hmac_sha1_v(const uint8_t *key, size_t key_len, size_t n, const uint8_t *const *addr,
                const size_t *len, uint8_t *mac);
int hmac_sha1_one(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                  uint8_t *mac);
int hmac_sha256_v(const uint8_t *key, size_t key_len, size_t n, const uint8_t *const *addr,
                  const size_t *len, uint8_t *mac);
int hmac_sha256_one(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                    uint8_t *mac);

// ---------------------------------------------------------------------------
// Key derivation
// ---------------------------------------------------------------------------

// IEEE 802.11 PRF (HMAC-SHA1); the label is hashed with its terminating NUL.
int prf_sha1(const uint8_t *key, size_t key_len, const char *label, const uint8_t *data,
             size_t data_len, uint8_t *out, size_t out_len);
// IEEE 802.11 KDF (HMAC-SHA256); the label is hashed without its NUL.
int kdf_sha256(const uint8_t *key, size_t key_len, const char *label, const uint8_t *data,
               size_t data_len, uint8_t *out, size_t out_len);
// PBKDF2 with HMAC-SHA1 (passphrase to PSK: SSID as salt, 4096, 32 octets).
int derive_pbkdf2_sha1(const char *passphrase, const uint8_t *salt, size_t salt_len, int iterations,
                       uint8_t *out, size_t out_len);

// ---------------------------------------------------------------------------
// AES-128
// ---------------------------------------------------------------------------

inline constexpr size_t AES_BLOCK_SIZE = 16;

struct aes_ctx; // expanded key schedule, wiped when closed

aes_ctx *aes_enc_open(const uint8_t *key, size_t key_len); // nullptr unless key_len == 16
void aes_enc_block(aes_ctx *ctx, const uint8_t *in, uint8_t *out);
void aes_enc_close(aes_ctx *ctx);
aes_ctx *aes_dec_open(const uint8_t *key, size_t key_len);
void aes_dec_block(aes_ctx *ctx, const uint8_t *in, uint8_t *out);
void aes_dec_close(aes_ctx *ctx);

// RFC 3394 with a 16-octet KEK. n counts 64-bit blocks of plaintext.
int aes_key_wrap(const uint8_t *kek, size_t n, const uint8_t *plain, uint8_t *cipher);
// -1 when the integrity check fails; the output is then wiped.
int aes_key_unwrap(const uint8_t *kek, size_t n, const uint8_t *cipher, uint8_t *plain);
// Same for a received buffer: -1 unless at least 16 octets and a multiple
// of 8; writes cipher_len - 8 octets.
int aes_key_unwrap_buf(const uint8_t *kek, const uint8_t *cipher, size_t cipher_len, uint8_t *plain);

// AES-128-CMAC (RFC 4493).
int aes_cmac_v(const uint8_t *key, size_t n, const uint8_t *const *addr, const size_t *len,
               uint8_t *mac);
int aes_cmac(const uint8_t *key, const uint8_t *data, size_t data_len, uint8_t *mac);

// ---------------------------------------------------------------------------
// RC4: XOR the keystream, after discarding its first `skip` octets, into data.
// -1 for an empty key.
// ---------------------------------------------------------------------------

int rc4_skip_xor(const uint8_t *key, size_t key_len, size_t skip, uint8_t *data, size_t data_len);

// ---------------------------------------------------------------------------
// Acceleration control (tests use it to cover the portable code too)
// ---------------------------------------------------------------------------

// True when the CPU offers the instructions and they are not disabled.
bool crypto_sha_accelerated();
bool crypto_aes_accelerated();
// Force the portable code (true) or allow the instructions again (false).
void crypto_force_portable(bool portable);

// ---------------------------------------------------------------------------
// Entropy pool
// ---------------------------------------------------------------------------

inline constexpr size_t RANDOM_ENTROPY_FILE_LEN = 21;

void random_setup(const char *entropy_file);
void random_teardown();
int random_fill(uint8_t *buf, size_t len);
void random_feed(const uint8_t *data, size_t len);
int random_ready_check(); // 1 ready, 0 not enough entropy, -1 device unusable
void random_declare_ready();

// Test hooks: the paths of the device read for the stir key, of the device
// fed with events, and of the marker file (nullptr restores the defaults);
// a reset of all pool state; a view of the counters.
void random_set_paths(const char *device, const char *feed_device, const char *marker);
void random_reset_state();
struct random_stats {
    unsigned own_pool_ready;
    unsigned entropy_estimate;
    unsigned collected_count;
    unsigned feed_count;
    unsigned stir_key_avail;
    bool device_open;
};
random_stats random_get_stats();

// ---------------------------------------------------------------------------
// Shorter names used across the code base.
// ---------------------------------------------------------------------------

inline int md5_vector(size_t n, const uint8_t *const *addr, const size_t *len, uint8_t *mac) {
    return hash_md5_v(n, addr, len, mac);
}
inline int sha1_vector(size_t n, const uint8_t *const *addr, const size_t *len, uint8_t *mac) {
    return hash_sha1_v(n, addr, len, mac);
}
inline int sha256_vector(size_t n, const uint8_t *const *addr, const size_t *len, uint8_t *mac) {
    return hash_sha256_v(n, addr, len, mac);
}
inline int hmac_md5_vector(const uint8_t *key, size_t key_len, size_t n, const uint8_t *const *addr,
                           const size_t *len, uint8_t *mac) {
    return hmac_md5_v(key, key_len, n, addr, len, mac);
}
inline int hmac_md5(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                    uint8_t *mac) {
    return hmac_md5_one(key, key_len, data, data_len, mac);
}
inline int hmac_sha1_vector(const uint8_t *key, size_t key_len, size_t n,
                            const uint8_t *const *addr, const size_t *len, uint8_t *mac) {
    return hmac_sha1_v(key, key_len, n, addr, len, mac);
}
inline int hmac_sha1(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                     uint8_t *mac) {
    return hmac_sha1_one(key, key_len, data, data_len, mac);
}
inline int hmac_sha256_vector(const uint8_t *key, size_t key_len, size_t n,
                              const uint8_t *const *addr, const size_t *len, uint8_t *mac) {
    return hmac_sha256_v(key, key_len, n, addr, len, mac);
}
inline int hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                       uint8_t *mac) {
    return hmac_sha256_one(key, key_len, data, data_len, mac);
}
inline int sha1_prf(const uint8_t *key, size_t key_len, const char *label, const uint8_t *data,
                    size_t data_len, uint8_t *out, size_t out_len) {
    return prf_sha1(key, key_len, label, data, data_len, out, out_len);
}
inline int sha256_kdf(const uint8_t *key, size_t key_len, const char *label, const uint8_t *data,
                      size_t data_len, uint8_t *out, size_t out_len) {
    return kdf_sha256(key, key_len, label, data, data_len, out, out_len);
}
inline int pbkdf2_sha1(const char *passphrase, const uint8_t *ssid, size_t ssid_len, int iterations,
                       uint8_t *buf, size_t buflen) {
    return derive_pbkdf2_sha1(passphrase, ssid, ssid_len, iterations, buf, buflen);
}
inline int aes_wrap(const uint8_t *kek, size_t n, const uint8_t *plain, uint8_t *cipher) {
    return aes_key_wrap(kek, n, plain, cipher);
}
inline int aes_unwrap(const uint8_t *kek, size_t n, const uint8_t *cipher, uint8_t *plain) {
    return aes_key_unwrap(kek, n, cipher, plain);
}
inline int omac1_aes_128(const uint8_t *key, const uint8_t *data, size_t data_len, uint8_t *mac) {
    return aes_cmac(key, data, data_len, mac);
}
inline int omac1_aes_128_vector(const uint8_t *key, size_t n, const uint8_t *const *addr,
                                const size_t *len, uint8_t *mac) {
    return aes_cmac_v(key, n, addr, len, mac);
}
inline int rc4_skip(const uint8_t *key, size_t key_len, size_t skip, uint8_t *data,
                    size_t data_len) {
    return rc4_skip_xor(key, key_len, skip, data, data_len);
}
inline void random_init(const char *entropy_file) { random_setup(entropy_file); }
inline void random_deinit() { random_teardown(); }
inline int random_get_bytes(uint8_t *buf, size_t len) { return random_fill(buf, len); }
inline void random_add_randomness(const void *data, size_t len) {
    random_feed(static_cast<const uint8_t *>(data), len);
}
inline int random_pool_ready() { return random_ready_check(); }
inline void random_mark_pool_ready() { random_declare_ready(); }
