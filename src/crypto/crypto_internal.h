// Private to the crypto folder: block functions and the run-time choice
// between the portable code and the x86 instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crypto_detail {

bool cpu_has_sha_ni();
bool cpu_has_aes_ni();
// Cached decision, honouring crypto_force_portable().
bool use_sha_ni();
bool use_aes_ni();

// Compress nblocks 64-octet blocks into the state.
void sha1_blocks_portable(uint32_t state[5], const uint8_t *data, size_t nblocks);
void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t nblocks);
#if defined(__x86_64__) || defined(__i386__)
#define CV_HAVE_X86_CRYPTO 1
void sha1_blocks_shani(uint32_t state[5], const uint8_t *data, size_t nblocks);
void sha256_blocks_shani(uint32_t state[8], const uint8_t *data, size_t nblocks);
#endif
void sha1_blocks(uint32_t state[5], const uint8_t *data, size_t nblocks);
void sha256_blocks(uint32_t state[8], const uint8_t *data, size_t nblocks);

// PBKDF2 inner loop over precomputed HMAC states: for iterations - 1
// rounds, u = HMAC(u) and t ^= u. u and t are SHA-1 words (big-endian
// values of the 20-octet strings). Two independent chains at once.
void pbkdf2_sha1_chain_portable(const uint32_t ist[5], const uint32_t ost[5], uint32_t u[5],
                                uint32_t t[5], int rounds);
#ifdef CV_HAVE_X86_CRYPTO
void pbkdf2_sha1_chain2_shani(const uint32_t ist[5], const uint32_t ost[5], uint32_t u[2][5],
                              uint32_t t[2][5], int rounds);
#endif

// Wipe that the optimiser keeps.
void secure_wipe(void *p, size_t len);

// Buffering shared by the hashes with 64-octet blocks: ctx has state,
// count (octets) and buf[64]; blocks(state, data, nblocks) compresses.
template <class Ctx, class Blocks> void block_hash_update(Ctx *c, const uint8_t *data, size_t len, Blocks blocks) {
    if (!len)
        return;
    size_t have = size_t(c->count & 63);
    c->count += len;
    if (have) {
        size_t take = 64 - have < len ? 64 - have : len;
        std::memcpy(c->buf + have, data, take);
        data += take;
        len -= take;
        if (have + take < 64)
            return;
        blocks(c->state, c->buf, 1);
    }
    if (len >= 64) {
        blocks(c->state, data, len / 64);
        data += len & ~size_t(63);
        len &= 63;
    }
    if (len)
        std::memcpy(c->buf, data, len);
}

// Final padding: 0x80, zeros, and the length in bits, big-endian (SHA) or
// little-endian (MD5).
template <class Ctx, class Blocks> void block_hash_pad(Ctx *c, bool big_endian_length, Blocks blocks) {
    uint64_t bits = c->count * 8;
    size_t have = size_t(c->count & 63);
    c->buf[have++] = 0x80;
    if (have > 56) {
        std::memset(c->buf + have, 0, 64 - have);
        blocks(c->state, c->buf, 1);
        have = 0;
    }
    std::memset(c->buf + have, 0, 56 - have);
    for (int i = 0; i < 8; i++)
        c->buf[56 + i] = uint8_t(big_endian_length ? bits >> (56 - 8 * i) : bits >> (8 * i));
    blocks(c->state, c->buf, 1);
}

} // namespace crypto_detail
