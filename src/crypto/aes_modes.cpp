// AES key wrap (RFC 3394) and AES-CMAC (RFC 4493).
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "runtime/runtime.h"

#include <cstring>

using namespace crypto_detail;

namespace {

// Wraps and unwraps keys and computes CMACs, all built on single-block AES calls with a 16-octet
// key. Each operation opens its own context and leaves closing to an owner struct, which covers
// every return path. Wrap and unwrap make the same six passes in opposite order, and unwrap keeps
// its output only if the check register comes back to its starting value.
struct aes_enc_owner {
    aes_ctx *ctx;
    ~aes_enc_owner() { aes_enc_close(ctx); }
};
// Both owners may hold null after a failed open; closing then does nothing.
struct aes_dec_owner {
    aes_ctx *ctx;
    ~aes_dec_owner() { aes_dec_close(ctx); }
};

// The step counter t is XORed into A as a full 64-bit big-endian value;
// only its last octet differs from t mod 256 up to n = 42.
inline void xor_counter(uint8_t *a, uint64_t t) {
    // Stops once t is used up, as the higher octets would be XORed with zero. t = 0x0102 changes
    // a[7] by 0x02 and a[6] by 0x01.
    for (int i = 7; i >= 0 && t; i--, t >>= 8)
        a[i] ^= uint8_t(t);
}

} // namespace

int aes_key_wrap(const uint8_t *kek, size_t n, const uint8_t *plain, uint8_t *cipher) {
    aes_enc_owner aes{aes_enc_open(kek, 16)};
    if (!aes.ctx)
        return -1;
    // A and the n blocks are worked on directly in cipher, which must hold 8 * (n + 1) octets.
    uint8_t *a = cipher, *r = cipher + 8;
    std::memset(a, 0xa6, 8);
    std::memmove(r, plain, 8 * n);
    uint8_t b[16];
    for (uint64_t j = 0; j <= 5; j++) {
        for (size_t i = 1; i <= n; i++) {
            std::memcpy(b, a, 8);
            std::memcpy(b + 8, r + 8 * (i - 1), 8);
            aes_enc_block(aes.ctx, b, b);
            std::memcpy(a, b, 8);
            // The counter runs from 1 to 6n without gaps: for n = 2, pass j = 0 uses 1 and 2, and
            // j = 5 uses 11 and 12.
            xor_counter(a, n * j + i);
            std::memcpy(r + 8 * (i - 1), b + 8, 8);
        }
    }
    secure_wipe(b, sizeof(b));
    return 0;
}

int aes_key_unwrap(const uint8_t *kek, size_t n, const uint8_t *cipher, uint8_t *plain) {
    if (n < 1)
        return -1;
    aes_dec_owner aes{aes_dec_open(kek, 16)};
    if (!aes.ctx)
        return -1;
    uint8_t a[8], b[16];
    // A is saved before the move, which may overwrite cipher when both buffers are the same.
    std::memcpy(a, cipher, 8);
    std::memmove(plain, cipher + 8, 8 * n);
    // The test decrements j before the body sees it, so the body runs with 5 down to 0 without
    // unsigned wrap-around.
    for (uint64_t j = 6; j-- > 0;) {
        for (size_t i = n; i >= 1; i--) {
            std::memcpy(b, a, 8);
            // Wrap adds the counter after encrypting, so it must be removed here before
            // decrypting.
            xor_counter(b, n * j + i);
            std::memcpy(b + 8, plain + 8 * (i - 1), 8);
            aes_dec_block(aes.ctx, b, b);
            std::memcpy(a, b, 8);
            std::memcpy(plain + 8 * (i - 1), b + 8, 8);
        }
    }
    secure_wipe(b, sizeof(b));
    static constexpr uint8_t iv[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
    if (os_memcmp_const(a, iv, 8) != 0) {
        secure_wipe(plain, 8 * n);
        return -1;
    }
    return 0;
}

int aes_key_unwrap_buf(const uint8_t *kek, const uint8_t *cipher, size_t cipher_len, uint8_t *plain) {
    if (cipher_len < 16 || cipher_len % 8)
        return -1;
    // One block is the check value: 24 octets give n = 2 and 16 octets of output.
    return aes_key_unwrap(kek, cipher_len / 8 - 1, cipher, plain);
}

namespace {

// Doubles a 16-octet big-endian value in GF(2^128). The top bit is saved first because the shift
// overwrites k[0]; if it was set, 0x87 reduces the result.
void gf_double(uint8_t *k) {
    uint8_t carry = k[0] & 0x80;
    for (int i = 0; i < 15; i++)
        k[i] = uint8_t(k[i] << 1 | k[i + 1] >> 7);
    k[15] = uint8_t(k[15] << 1);
    if (carry)
        k[15] ^= 0x87;
}

} // namespace

int aes_cmac_v(const uint8_t *key, size_t n, const uint8_t *const *addr, const size_t *len,
               uint8_t *mac) {
    aes_enc_owner aes{aes_enc_open(key, 16)};
    if (!aes.ctx)
        return -1;
    size_t total = 0;
    for (size_t i = 0; i < n; i++)
        total += len[i];
    uint8_t cbc[16] = {}, block[16];
    size_t elem = 0, off = 0; // read position inside the vector
    // Copies the next want octets across element boundaries, skipping empty elements. Callers must
    // not ask for more than remains, since elem is not checked against n.
    auto gather = [&](uint8_t *dst, size_t want) {
        while (want) {
            if (off == len[elem]) {
                elem++;
                off = 0;
                continue;
            }
            size_t take = len[elem] - off < want ? len[elem] - off : want;
            std::memcpy(dst, addr[elem] + off, take);
            dst += take;
            off += take;
            want -= take;
        }
    };
    // Every block but the last goes straight through CBC.
    size_t full = total ? (total - 1) / 16 : 0;
    for (size_t b = 0; b < full; b++) {
        gather(block, 16);
        for (int i = 0; i < 16; i++)
            cbc[i] ^= block[i];
        aes_enc_block(aes.ctx, cbc, cbc);
    }
    // Between 1 and 16 octets, or 0 for an empty message: a total of 16 gives full = 0 and last =
    // 16, while 17 gives 1 and 1.
    size_t last = total - 16 * full;
    uint8_t sub[16] = {};
    aes_enc_block(aes.ctx, sub, sub);
    gf_double(sub); // K1
    // Clears the previous message block, whose leftovers would otherwise stand where the zero
    // padding belongs.
    std::memset(block, 0, sizeof(block));
    gather(block, last);
    // A short or empty final block gets the 0x80 marker and the second subkey, which keeps it
    // distinct from a complete block with the same octets.
    if (last < 16) {
        block[last] = 0x80;
        gf_double(sub); // K2
    }
    for (int i = 0; i < 16; i++)
        cbc[i] ^= block[i] ^ sub[i];
    aes_enc_block(aes.ctx, cbc, mac);
    secure_wipe(cbc, sizeof(cbc));
    secure_wipe(block, sizeof(block));
    secure_wipe(sub, sizeof(sub));
    return 0;
}

int aes_cmac(const uint8_t *key, const uint8_t *data, size_t data_len, uint8_t *mac) {
    return aes_cmac_v(key, 1, &data, &data_len, mac);
}
