// AES-128 (FIPS 197) block cipher: table-driven portable code and the x86
// AES instructions, chosen when a context is opened.
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "runtime/runtime.h"

#include <array>
#include <cstring>
#include <new>

#ifdef CV_HAVE_X86_CRYPTO
#include <immintrin.h>
#endif

using namespace crypto_detail;

// Encrypts or decrypts single 16-octet blocks with AES-128, using round keys expanded once per
// context. aes_open checks the key length, asks use_aes_ni() for the backend and fills only the
// matching array, ni or rk. The block functions then follow the stored use_ni, so a later change
// of the global choice leaves open contexts alone. The direction is fixed at opening too: a
// decrypting context holds reversed and transformed round keys, so encrypt and decrypt calls must
// not be mixed on one context. The tables of the portable path are computed at compile time.
struct aes_ctx {
    // The 16-octet alignment is required: the keys are written with an aligned store and read
    // through __m128i pointers.
    alignas(16) uint8_t ni[11 * 16]; // round keys for the instructions
    // Eleven round keys of four big-endian words each.
    uint32_t rk[44];                 // round keys for the portable code
    bool use_ni;
};

namespace {

// Multiplies in GF(2^8) by shift and add; whenever bit 7 is shifted out, 0x1b folds it back in.
// For gmul(0x80, 2) the first pass turns a into 0x1b, and the second adds it to p, giving 0x1b.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; i++) {
        if (b & 1)
            p ^= a;
        bool hi = a & 0x80;
        a = uint8_t(a << 1);
        if (hi)
            a ^= 0x1b;
        b >>= 1;
    }
    return p;
}

constexpr std::array<uint8_t, 256> make_sbox() {
    // Inverses from exp/log tables of the generator 3: cheap enough for
    // every compiler's constant-evaluation budget.
    std::array<uint8_t, 256> exp{}, log{}, s{};
    uint8_t p = 1;
    for (int i = 0; i < 255; i++) {
        exp[i] = p;
        log[p] = uint8_t(i);
        // Multiplies p by 3 as p ^ 2p, with the cast dropping bit 8 and 0x1b reducing. Since 3 is
        // a generator, the 255 steps visit each nonzero value once.
        p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
    }
    for (int x = 0; x < 256; x++) {
        // For x = 3^log the inverse is 3^(255 - log). The % 255 is needed for x = 1, whose log 0
        // would otherwise select exp[255], which is never filled. Zero has no inverse and maps to
        // 0.
        uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
        uint8_t r = inv;
        // The affine step: inv XORed with its left rotations by 1 to 4, then with 0x63. For x = 1,
        // inv is 1, r becomes 0x1f and the entry is 0x7c.
        for (int i = 1; i < 5; i++)
            r ^= uint8_t(inv << i | inv >> (8 - i));
        s[x] = r ^ 0x63;
    }
    return s;
}

constexpr std::array<uint8_t, 256> sbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++)
        s[sbox[x]] = uint8_t(x);
    return s;
}
constexpr std::array<uint8_t, 256> inv_sbox = make_inv_sbox();

// Valid for n from 1 to 31 only: n = 0 would shift by 32, which is undefined, so the table
// builders test k first.
constexpr uint32_t ror8(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Te[k][x] and Td[k][x]: the round function on one state byte, rotated
// for column position k.
constexpr std::array<std::array<uint32_t, 256>, 4> make_te() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = sbox[x];
        // Packs S-box output times the MixColumns factors 2, 1, 1, 3, top byte first. For x = 0, s
        // is 0x63 and w is 0xc66363a5; the table for k = 1 then holds 0xa5c66363.
        uint32_t w = uint32_t(gmul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gmul(s, 3);
        for (int k = 0; k < 4; k++)
            t[k][x] = k ? ror8(w, 8 * k) : w;
    }
    return t;
}
constexpr std::array<std::array<uint32_t, 256>, 4> make_td() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = inv_sbox[x];
        // The same layout with the InvMixColumns factors 14, 9, 13, 11.
        uint32_t w = uint32_t(gmul(s, 14)) << 24 | uint32_t(gmul(s, 9)) << 16 |
                     uint32_t(gmul(s, 13)) << 8 | gmul(s, 11);
        for (int k = 0; k < 4; k++)
            t[k][x] = k ? ror8(w, 8 * k) : w;
    }
    return t;
}
constexpr auto Te = make_te();
constexpr auto Td = make_td();

inline uint32_t sub_word(uint32_t w) {
    return uint32_t(sbox[w >> 24]) << 24 | uint32_t(sbox[(w >> 16) & 0xff]) << 16 |
           uint32_t(sbox[(w >> 8) & 0xff]) << 8 | sbox[w & 0xff];
}

void expand_key(const uint8_t *key, uint32_t rk[44]) {
    static constexpr uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    for (int i = 0; i < 4; i++)
        rk[i] = get_be32(key + 4 * i);
    for (int i = 4; i < 44; i++) {
        uint32_t t = rk[i - 1];
        // Each fourth word is rotated left by one byte, substituted, and XORed with a round
        // constant in its top byte. i = 4 takes rcon[0] and i = 40 takes rcon[9], the last entry.
        if (i % 4 == 0)
            t = sub_word(t << 8 | t >> 24) ^ (uint32_t(rcon[i / 4 - 1]) << 24);
        rk[i] = rk[i - 4] ^ t;
    }
}

// The equivalent inverse cipher: round keys in reverse order, the middle
// ones through InvMixColumns.
void invert_key(uint32_t rk[44]) {
    // Swaps whole round keys, 0 with 10 down to 4 with 6. Key 5 stays in place, and the word order
    // inside each key is kept.
    for (int i = 0, j = 40; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; k++) {
            uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    for (int i = 4; i < 40; i++) {
        uint32_t w = rk[i];
        // Td applies inv_sbox before its multiplication, so looking up sbox[...] first cancels
        // that and leaves InvMixColumns alone.
        rk[i] = Td[0][sbox[w >> 24]] ^ Td[1][sbox[(w >> 16) & 0xff]] ^ Td[2][sbox[(w >> 8) & 0xff]] ^
                Td[3][sbox[w & 0xff]];
    }
}

// The state is four big-endian column words. All input is read before any output is written, so in
// and out may be the same buffer; the key wrap and CMAC code depends on this.
void encrypt_portable(const uint32_t *rk, const uint8_t *in, uint8_t *out) {
    uint32_t s0 = get_be32(in) ^ rk[0], s1 = get_be32(in + 4) ^ rk[1];
    uint32_t s2 = get_be32(in + 8) ^ rk[2], s3 = get_be32(in + 12) ^ rk[3];
    for (int r = 1; r < 10; r++) {
        const uint32_t *k = rk + 4 * r;
        // One lookup covers SubBytes and MixColumns, and taking the bytes from s0, s1, s2, s3 in
        // turn performs ShiftRows. The results go to t0..t3 because every column still needs the
        // old words.
        uint32_t t0 = Te[0][s0 >> 24] ^ Te[1][(s1 >> 16) & 0xff] ^ Te[2][(s2 >> 8) & 0xff] ^ Te[3][s3 & 0xff] ^ k[0];
        uint32_t t1 = Te[0][s1 >> 24] ^ Te[1][(s2 >> 16) & 0xff] ^ Te[2][(s3 >> 8) & 0xff] ^ Te[3][s0 & 0xff] ^ k[1];
        uint32_t t2 = Te[0][s2 >> 24] ^ Te[1][(s3 >> 16) & 0xff] ^ Te[2][(s0 >> 8) & 0xff] ^ Te[3][s1 & 0xff] ^ k[2];
        uint32_t t3 = Te[0][s3 >> 24] ^ Te[1][(s0 >> 16) & 0xff] ^ Te[2][(s1 >> 8) & 0xff] ^ Te[3][s2 & 0xff] ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    const uint32_t *k = rk + 40;
    // The last round has no MixColumns, so it uses the bare S-box instead of Te.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(sbox[a >> 24]) << 24 | uint32_t(sbox[(b >> 16) & 0xff]) << 16 |
               uint32_t(sbox[(c >> 8) & 0xff]) << 8 | sbox[d & 0xff];
    };
    put_be32(out, last(s0, s1, s2, s3) ^ k[0]);
    put_be32(out + 4, last(s1, s2, s3, s0) ^ k[1]);
    put_be32(out + 8, last(s2, s3, s0, s1) ^ k[2]);
    put_be32(out + 12, last(s3, s0, s1, s2) ^ k[3]);
}

void decrypt_portable(const uint32_t *rk, const uint8_t *in, uint8_t *out) {
    uint32_t s0 = get_be32(in) ^ rk[0], s1 = get_be32(in + 4) ^ rk[1];
    uint32_t s2 = get_be32(in + 8) ^ rk[2], s3 = get_be32(in + 12) ^ rk[3];
    for (int r = 1; r < 10; r++) {
        const uint32_t *k = rk + 4 * r;
        // The columns are taken in the opposite direction, s0, s3, s2, s1, which undoes ShiftRows.
        // The round keys still run upwards because invert_key has already reversed them.
        uint32_t t0 = Td[0][s0 >> 24] ^ Td[1][(s3 >> 16) & 0xff] ^ Td[2][(s2 >> 8) & 0xff] ^ Td[3][s1 & 0xff] ^ k[0];
        uint32_t t1 = Td[0][s1 >> 24] ^ Td[1][(s0 >> 16) & 0xff] ^ Td[2][(s3 >> 8) & 0xff] ^ Td[3][s2 & 0xff] ^ k[1];
        uint32_t t2 = Td[0][s2 >> 24] ^ Td[1][(s1 >> 16) & 0xff] ^ Td[2][(s0 >> 8) & 0xff] ^ Td[3][s3 & 0xff] ^ k[2];
        uint32_t t3 = Td[0][s3 >> 24] ^ Td[1][(s2 >> 16) & 0xff] ^ Td[2][(s1 >> 8) & 0xff] ^ Td[3][s0 & 0xff] ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    const uint32_t *k = rk + 40;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(inv_sbox[a >> 24]) << 24 | uint32_t(inv_sbox[(b >> 16) & 0xff]) << 16 |
               uint32_t(inv_sbox[(c >> 8) & 0xff]) << 8 | inv_sbox[d & 0xff];
    };
    put_be32(out, last(s0, s3, s2, s1) ^ k[0]);
    put_be32(out + 4, last(s1, s0, s3, s2) ^ k[1]);
    put_be32(out + 8, last(s2, s1, s0, s3) ^ k[2]);
    put_be32(out + 12, last(s3, s2, s1, s0) ^ k[3]);
}

#ifdef CV_HAVE_X86_CRYPTO
// Enables the instructions for single functions rather than the whole build, so these may run only
// after use_aes_ni() has agreed.
#define AES_TARGET __attribute__((target("aes,sse4.1")))

AES_TARGET inline __m128i expand_step(__m128i key, __m128i gen) {
    // The top lane of the assist result holds the rotated, substituted word with the round
    // constant; this copies it to all four lanes.
    gen = _mm_shuffle_epi32(gen, 0xff);
    // Three shift-and-XOR steps form running XORs: words a, b, c, d become a, a^b, a^b^c, a^b^c^d.
    // That equals the rk[i - 4] ^ t chain of expand_key.
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, gen);
}

AES_TARGET void expand_key_ni(const uint8_t *key, uint8_t *out, bool decrypt) {
    __m128i k[11];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    // The steps are written out because the round constant must be a compile-time immediate.
    k[1] = expand_step(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
    k[2] = expand_step(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
    k[3] = expand_step(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
    k[4] = expand_step(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
    k[5] = expand_step(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
    k[6] = expand_step(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
    k[7] = expand_step(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
    k[8] = expand_step(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
    k[9] = expand_step(k[8], _mm_aeskeygenassist_si128(k[8], 0x1b));
    k[10] = expand_step(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
    __m128i *o = reinterpret_cast<__m128i *>(out);
    for (int i = 0; i < 11; i++) {
        __m128i v = decrypt ? k[10 - i] : k[i];
        // aesdec expects the equivalent inverse cipher, so the nine middle keys go through
        // InvMixColumns, as in invert_key.
        if (decrypt && i > 0 && i < 10)
            v = _mm_aesimc_si128(v);
        _mm_store_si128(o + i, v);
    }
    secure_wipe(k, sizeof(k));
}

// Blocks are loaded and stored unaligned, so in and out need no alignment, unlike keys.
AES_TARGET void encrypt_ni(const uint8_t *keys, const uint8_t *in, uint8_t *out) {
    const __m128i *k = reinterpret_cast<const __m128i *>(keys);
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), k[0]);
    for (int i = 1; i < 10; i++)
        x = _mm_aesenc_si128(x, k[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_aesenclast_si128(x, k[10]));
}

AES_TARGET void decrypt_ni(const uint8_t *keys, const uint8_t *in, uint8_t *out) {
    const __m128i *k = reinterpret_cast<const __m128i *>(keys);
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), k[0]);
    for (int i = 1; i < 10; i++)
        x = _mm_aesdec_si128(x, k[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_aesdeclast_si128(x, k[10]));
}
#endif

// Returns nullptr for a key length other than 16 or when allocation fails. The key is only read
// here, so the caller may discard it afterwards.
aes_ctx *aes_open(const uint8_t *key, size_t key_len, bool decrypt) {
    if (key_len != 16)
        return nullptr;
    auto *ctx = new (std::nothrow) aes_ctx;
    if (!ctx)
        return nullptr;
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->use_ni = use_aes_ni();
#ifdef CV_HAVE_X86_CRYPTO
    if (ctx->use_ni) {
        expand_key_ni(key, ctx->ni, decrypt);
        return ctx;
    }
#endif
    expand_key(key, ctx->rk);
    if (decrypt)
        invert_key(ctx->rk);
    return ctx;
}

// Accepts null, so cleanup can run after a failed open. The wipe has to come before delete, while
// the memory still belongs to the context.
void aes_close(aes_ctx *ctx) {
    if (!ctx)
        return;
    secure_wipe(ctx, sizeof(*ctx));
    delete ctx;
}

} // namespace

aes_ctx *aes_enc_open(const uint8_t *key, size_t key_len) { return aes_open(key, key_len, false); }

// ctx is used without a null test, so callers must check the result of opening first.
void aes_enc_block(aes_ctx *ctx, const uint8_t *in, uint8_t *out) {
#ifdef CV_HAVE_X86_CRYPTO
    if (ctx->use_ni)
        return encrypt_ni(ctx->ni, in, out);
#endif
    encrypt_portable(ctx->rk, in, out);
}

void aes_enc_close(aes_ctx *ctx) { aes_close(ctx); }

aes_ctx *aes_dec_open(const uint8_t *key, size_t key_len) { return aes_open(key, key_len, true); }

void aes_dec_block(aes_ctx *ctx, const uint8_t *in, uint8_t *out) {
#ifdef CV_HAVE_X86_CRYPTO
    if (ctx->use_ni)
        return decrypt_ni(ctx->ni, in, out);
#endif
    decrypt_portable(ctx->rk, in, out);
}

void aes_dec_close(aes_ctx *ctx) { aes_close(ctx); }
