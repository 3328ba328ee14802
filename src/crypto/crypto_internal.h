// Private to the crypto folder: block functions and the run-time choice
// between the portable code and the x86 instructions.
#pragma once

#include <cstddef>
#include <cstdint>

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

} // namespace crypto_detail
