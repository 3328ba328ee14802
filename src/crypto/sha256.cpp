// SHA-256 (FIPS 180-4): portable block function, the x86 SHA-extension
// block function and the vector API.
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "runtime/runtime.h"

#include <cstring>

#ifdef CV_HAVE_X86_CRYPTO
#include <immintrin.h>
#endif

using namespace crypto_detail;

namespace {

// Computes SHA-256 digests. The block functions fold whole 64-byte blocks into an eight-word
// state, one in plain C++ and one with the x86 SHA instructions; both take and leave the state in
// a to h order, so they are interchangeable between blocks. The streaming calls pass sha256_blocks
// to shared helpers for buffering and padding, and must run as init, updates, then final.
// hash_sha256_v runs that sequence over a list of buffers.
alignas(16) constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t sha256_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31; at 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

} // namespace

namespace crypto_detail {

void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t nblocks) {
    uint32_t w[64];
    for (; nblocks; nblocks--, data += 64) {
        for (int i = 0; i < 16; i++)
            w[i] = get_be32(data + 4 * i);
        // Ascending order matters because later words build on earlier ones: w[16] uses w[0],
        // w[1], w[9] and w[14]. Sums wrap modulo 2^32, as the algorithm requires.
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
            uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // Working from h down reads each variable before it is overwritten; a comes last
            // because b needs its old value.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    // The first 16 schedule words are the message itself, so they must not linger on the stack.
    secure_wipe(w, sizeof(w));
}

#ifdef CV_HAVE_X86_CRYPTO

__attribute__((target("sha,sse4.1"))) void sha256_blocks_shani(uint32_t state[8], const uint8_t *data,
                                                              size_t nblocks) {
    // Reverses the bytes within each 32-bit lane, since message words are big-endian.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions want the state as (A,B,E,F) and (C,D,G,H).
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xb1);
    __m128i st1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1b);
    // From high to low, tmp is C D A B and st1 is E F G H. This must precede the blend, which
    // overwrites the E F half.
    __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);
    st1 = _mm_blend_epi16(st1, tmp, 0xf0);
    const __m128i *k = reinterpret_cast<const __m128i *>(K256);
    for (; nblocks; nblocks--, data += 64) {
        const __m128i *p = reinterpret_cast<const __m128i *>(data);
        __m128i save0 = st0, save1 = st1;
        __m128i w[16];
        for (int i = 0; i < 4; i++)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(p + i), mask);
        for (int i = 0; i < 16; i++) {
            // msg1 gives W[t-16] + s0(W[t-15]), alignr selects W[t-7], and msg2 adds s1(W[t-2]).
            if (i >= 4)
                w[i] = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(w[i - 4], w[i - 3]), _mm_alignr_epi8(w[i - 1], w[i - 2], 4)),
                    w[i - 1]);
            // The aligned load depends on the alignas(16) of K256.
            __m128i msg = _mm_add_epi32(w[i], _mm_load_si128(k + i));
            // Two rounds return the new ABEF, while the old ABEF becomes CDGH. The registers thus
            // swap roles here and swap back on the next line, where 0x0e brings down the upper two
            // message words.
            st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
            st0 = _mm_sha256rnds2_epu32(st0, st1, _mm_shuffle_epi32(msg, 0x0e));
        }
        st0 = _mm_add_epi32(st0, save0);
        st1 = _mm_add_epi32(st1, save1);
    }
    // Undoes the entry packing, restoring a b c d and e f g h.
    tmp = _mm_shuffle_epi32(st0, 0x1b);
    st1 = _mm_shuffle_epi32(st1, 0xb1);
    st0 = _mm_blend_epi16(tmp, st1, 0xf0);
    st1 = _mm_alignr_epi8(st1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), st0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), st1);
}

#endif

} // namespace crypto_detail

void sha256_init(sha256_ctx *c) {
    std::memcpy(c->state, sha256_iv, sizeof(sha256_iv));
    c->count = 0;
}

void sha256_update(sha256_ctx *c, const uint8_t *data, size_t len) {
    block_hash_update(c, data, len, sha256_blocks);
}

void sha256_final(sha256_ctx *c, uint8_t *mac) {
    block_hash_pad(c, true, sha256_blocks);
    for (int i = 0; i < 8; i++)
        put_be32(mac + 4 * i, c->state[i]);
    // The wipe clears the chaining state too, so the context needs sha256_init before reuse.
    secure_wipe(c, sizeof(*c));
}

// Hashes the buffers as if concatenated; n of 0 yields the digest of the empty message.
int hash_sha256_v(size_t n, const uint8_t *const *addr, const size_t *len, uint8_t *mac) {
    sha256_ctx c;
    sha256_init(&c);
    for (size_t i = 0; i < n; i++)
        sha256_update(&c, addr[i], len[i]);
    sha256_final(&c, mac);
    return 0;
}
