// SHA-1 (FIPS 180-4): portable block function, the x86 SHA-extension
// block function, the vector API and the PBKDF2 inner loops.
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "runtime/runtime.h"

#include <cstring>
#include <utility>

#ifdef CV_HAVE_X86_CRYPTO
#include <immintrin.h>
#endif

using namespace crypto_detail;

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }


constexpr uint32_t sha1_iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// One compression over 16 message words; w is used as the rolling schedule.
#define SHA1_BLK(i) (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define SHA1_R0(v, x, y, z, u, i) u += ((x & (y ^ z)) ^ z) + w[i] + 0x5a827999 + rol(v, 5), x = rol(x, 30)
#define SHA1_R1(v, x, y, z, u, i) u += ((x & (y ^ z)) ^ z) + SHA1_BLK(i) + 0x5a827999 + rol(v, 5), x = rol(x, 30)
#define SHA1_R2(v, x, y, z, u, i) u += (x ^ y ^ z) + SHA1_BLK(i) + 0x6ed9eba1 + rol(v, 5), x = rol(x, 30)
#define SHA1_R3(v, x, y, z, u, i) u += (((x | y) & z) | (x & y)) + SHA1_BLK(i) + 0x8f1bbcdc + rol(v, 5), x = rol(x, 30)
#define SHA1_R4(v, x, y, z, u, i) u += (x ^ y ^ z) + SHA1_BLK(i) + 0xca62c1d6 + rol(v, 5), x = rol(x, 30)
#define SHA1_FIVE(R, i)                                                                            \
    R(a, b, c, d, e, (i));                                                                         \
    R(e, a, b, c, d, (i) + 1);                                                                     \
    R(d, e, a, b, c, (i) + 2);                                                                     \
    R(c, d, e, a, b, (i) + 3);                                                                     \
    R(b, c, d, e, a, (i) + 4)

inline void sha1_compress_words(uint32_t st[5], uint32_t w[16]) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    SHA1_FIVE(SHA1_R0, 0);
    SHA1_FIVE(SHA1_R0, 5);
    SHA1_FIVE(SHA1_R0, 10);
    SHA1_R0(a, b, c, d, e, 15);
    SHA1_R1(e, a, b, c, d, 16);
    SHA1_R1(d, e, a, b, c, 17);
    SHA1_R1(c, d, e, a, b, 18);
    SHA1_R1(b, c, d, e, a, 19);
    SHA1_FIVE(SHA1_R2, 20);
    SHA1_FIVE(SHA1_R2, 25);
    SHA1_FIVE(SHA1_R2, 30);
    SHA1_FIVE(SHA1_R2, 35);
    SHA1_FIVE(SHA1_R3, 40);
    SHA1_FIVE(SHA1_R3, 45);
    SHA1_FIVE(SHA1_R3, 50);
    SHA1_FIVE(SHA1_R3, 55);
    SHA1_FIVE(SHA1_R4, 60);
    SHA1_FIVE(SHA1_R4, 65);
    SHA1_FIVE(SHA1_R4, 70);
    SHA1_FIVE(SHA1_R4, 75);
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
}

// The 20-octet string in u as the first block of a 64 + 20 octet message.
inline void sha1_tail_block(uint32_t w[16], const uint32_t u[5]) {
    for (int i = 0; i < 5; i++)
        w[i] = u[i];
    w[5] = 0x80000000;
    for (int i = 6; i < 15; i++)
        w[i] = 0;
    w[15] = (64 + 20) * 8;
}

} // namespace

namespace crypto_detail {

void sha1_blocks_portable(uint32_t state[5], const uint8_t *data, size_t nblocks) {
    uint32_t w[16];
    for (; nblocks; nblocks--, data += 64) {
        for (int i = 0; i < 16; i++)
            w[i] = get_be32(data + 4 * i);
        sha1_compress_words(state, w);
    }
    secure_wipe(w, sizeof(w));
}

void pbkdf2_sha1_chain_portable(const uint32_t ist[5], const uint32_t ost[5], uint32_t u[5],
                                uint32_t t[5], int rounds) {
    uint32_t w[16], s[5];
    for (int r = 0; r < rounds; r++) {
        std::memcpy(s, ist, sizeof(s));
        sha1_tail_block(w, u);
        sha1_compress_words(s, w);
        sha1_tail_block(w, s);
        std::memcpy(u, ost, sizeof(s));
        sha1_compress_words(u, w);
        for (int i = 0; i < 5; i++)
            t[i] ^= u[i];
    }
    secure_wipe(w, sizeof(w));
    secure_wipe(s, sizeof(s));
}

} // namespace crypto_detail

#ifdef CV_HAVE_X86_CRYPTO

#define SHA_TARGET __attribute__((target("sha,sse4.1")))
#define SHA_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace {

// Four rounds of group G (rounds 4G..4G+3) with the message schedule work
// that can run alongside them. State: abcd = (A,B,C,D) high to low lane;
// e0/e1 alternate as the E input; m[G % 4] holds W[4G..4G+3].
template <int G>
SHA_INLINE void sha1_group(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i (&m)[4]) {
    __m128i &ecur = (G % 2 == 0) ? e0 : e1;
    __m128i &enext = (G % 2 == 0) ? e1 : e0;
    if constexpr (G == 0)
        ecur = _mm_add_epi32(ecur, m[0]);
    else
        ecur = _mm_sha1nexte_epu32(ecur, m[G % 4]);
    enext = abcd;
    if constexpr (G >= 3 && G <= 18)
        m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
    abcd = _mm_sha1rnds4_epu32(abcd, ecur, G / 5);
    if constexpr (G >= 1 && G <= 16)
        m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
    if constexpr (G >= 2 && G <= 17)
        m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

template <int... G>
SHA_INLINE void sha1_all_groups(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i (&m)[4],
                                std::integer_sequence<int, G...>) {
    (sha1_group<G>(abcd, e0, e1, m), ...);
}

// One compression; abcd and e (E in the top lane) are updated in place.
SHA_INLINE void sha1_compress_ni(__m128i &abcd, __m128i &e, __m128i m0, __m128i m1, __m128i m2,
                                 __m128i m3) {
    __m128i m[4] = {m0, m1, m2, m3};
    __m128i abcd_save = abcd, e_save = e;
    __m128i e0 = e, e1;
    sha1_all_groups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
    e = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
}

SHA_INLINE void store_state(uint32_t *dst, __m128i abcd, __m128i e) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi32(abcd, 0x1b));
    dst[4] = uint32_t(_mm_extract_epi32(e, 3));
}

} // namespace

namespace crypto_detail {

SHA_TARGET void sha1_blocks_shani(uint32_t state[5], const uint8_t *data, size_t nblocks) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1b);
    __m128i e = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; nblocks; nblocks--, data += 64) {
        const __m128i *p = reinterpret_cast<const __m128i *>(data);
        sha1_compress_ni(abcd, e, _mm_shuffle_epi8(_mm_loadu_si128(p), mask),
                         _mm_shuffle_epi8(_mm_loadu_si128(p + 1), mask),
                         _mm_shuffle_epi8(_mm_loadu_si128(p + 2), mask),
                         _mm_shuffle_epi8(_mm_loadu_si128(p + 3), mask));
    }
    store_state(state, abcd, e);
}

// The HMAC states and every U stay in registers: a U in (abcd, e) form is
// already the first 20 octets of the next message in lane order.
SHA_TARGET void pbkdf2_sha1_chain2_shani(const uint32_t ist[5], const uint32_t ost[5],
                                         uint32_t u[2][5], uint32_t t[2][5], int rounds) {
    const __m128i i_abcd = _mm_set_epi32(int(ist[0]), int(ist[1]), int(ist[2]), int(ist[3]));
    const __m128i i_e = _mm_set_epi32(int(ist[4]), 0, 0, 0);
    const __m128i o_abcd = _mm_set_epi32(int(ost[0]), int(ost[1]), int(ost[2]), int(ost[3]));
    const __m128i o_e = _mm_set_epi32(int(ost[4]), 0, 0, 0);
    const __m128i pad1 = _mm_set_epi32(0, int(0x80000000u), 0, 0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i len = _mm_set_epi32(0, 0, 0, (64 + 20) * 8);
    __m128i ua = _mm_set_epi32(int(u[0][0]), int(u[0][1]), int(u[0][2]), int(u[0][3]));
    __m128i uea = _mm_set_epi32(int(u[0][4]), 0, 0, 0);
    __m128i ub = _mm_set_epi32(int(u[1][0]), int(u[1][1]), int(u[1][2]), int(u[1][3]));
    __m128i ueb = _mm_set_epi32(int(u[1][4]), 0, 0, 0);
    __m128i ta = _mm_set_epi32(int(t[0][0]), int(t[0][1]), int(t[0][2]), int(t[0][3]));
    __m128i tea = _mm_set_epi32(int(t[0][4]), 0, 0, 0);
    __m128i tb = _mm_set_epi32(int(t[1][0]), int(t[1][1]), int(t[1][2]), int(t[1][3]));
    __m128i teb = _mm_set_epi32(int(t[1][4]), 0, 0, 0);
    for (int r = 0; r < rounds; r++) {
        __m128i ha = i_abcd, hea = i_e, hb = i_abcd, heb = i_e;
        sha1_compress_ni(ha, hea, ua, _mm_blend_epi16(pad1, uea, 0xc0), zero, len);
        sha1_compress_ni(hb, heb, ub, _mm_blend_epi16(pad1, ueb, 0xc0), zero, len);
        ua = o_abcd, uea = o_e, ub = o_abcd, ueb = o_e;
        sha1_compress_ni(ua, uea, ha, _mm_blend_epi16(pad1, hea, 0xc0), zero, len);
        sha1_compress_ni(ub, ueb, hb, _mm_blend_epi16(pad1, heb, 0xc0), zero, len);
        ta = _mm_xor_si128(ta, ua);
        tea = _mm_xor_si128(tea, uea);
        tb = _mm_xor_si128(tb, ub);
        teb = _mm_xor_si128(teb, ueb);
    }
    store_state(u[0], ua, uea);
    store_state(u[1], ub, ueb);
    store_state(t[0], ta, tea);
    store_state(t[1], tb, teb);
}

} // namespace crypto_detail

#endif // CV_HAVE_X86_CRYPTO

// ---------------------------------------------------------------------------
// Streaming API
// ---------------------------------------------------------------------------

void sha1_init(sha1_ctx *c) {
    std::memcpy(c->state, sha1_iv, sizeof(sha1_iv));
    c->count = 0;
}

void sha1_update(sha1_ctx *c, const uint8_t *data, size_t len) {
    block_hash_update(c, data, len, sha1_blocks);
}

void sha1_final(sha1_ctx *c, uint8_t *mac) {
    block_hash_pad(c, true, sha1_blocks);
    for (int i = 0; i < 5; i++)
        put_be32(mac + 4 * i, c->state[i]);
    secure_wipe(c, sizeof(*c));
}

int hash_sha1_v(size_t n, const uint8_t *const *addr, const size_t *len, uint8_t *mac) {
    sha1_ctx c;
    sha1_init(&c);
    for (size_t i = 0; i < n; i++)
        sha1_update(&c, addr[i], len[i]);
    sha1_final(&c, mac);
    return 0;
}
