// Run-time choice of the x86 SHA and AES instructions.
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

#include <cstring>
#ifdef CV_HAVE_X86_CRYPTO
#include <cpuid.h>
#endif

namespace crypto_detail {

namespace {

// Detects the SHA and AES instructions and steers hash blocks to accelerated or portable code.
// probe() asks CPUID, features() keeps the answer, and the use_ functions combine it with
// force_portable on each call. Both flags stay false where x86 support is not built in.
struct cpu_features {
    bool sha = false;
    bool aes = false;
};

cpu_features probe() {
    cpu_features f;
#ifdef CV_HAVE_X86_CRYPTO
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    // SSE4.1 is required as well because the AES functions are compiled for both features.
    f.aes = (c & (1u << 25)) && sse41;
    // Leaf 7 may be read only if the CPU reports it. The call overwrites c, so the leaf 1 bits
    // were saved beforehand.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.sha = (b & (1u << 29)) && ssse3 && sse41;
    }
#endif
    return f;
}

const cpu_features &features() {
    // Initialised on first use and only once, even with concurrent callers.
    static const cpu_features f = probe();
    return f;
}

bool force_portable = false;

} // namespace

// The cpu_has_ pair reports the hardware alone and ignores force_portable.
bool cpu_has_sha_ni() { return features().sha; }
bool cpu_has_aes_ni() { return features().aes; }
bool use_sha_ni() { return !force_portable && features().sha; }
bool use_aes_ni() { return !force_portable && features().aes; }

void secure_wipe(void *p, size_t len) {
    std::memset(p, 0, len);
    // Keep the stores: the compiler must assume the memory is read.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void sha1_blocks(uint32_t state[5], const uint8_t *data, size_t nblocks) {
#ifdef CV_HAVE_X86_CRYPTO
    if (use_sha_ni())
        return sha1_blocks_shani(state, data, nblocks);
#endif
    sha1_blocks_portable(state, data, nblocks);
}

void sha256_blocks(uint32_t state[8], const uint8_t *data, size_t nblocks) {
#ifdef CV_HAVE_X86_CRYPTO
    if (use_sha_ni())
        return sha256_blocks_shani(state, data, nblocks);
#endif
    sha256_blocks_portable(state, data, nblocks);
}

} // namespace crypto_detail

bool crypto_sha_accelerated() { return crypto_detail::use_sha_ni(); }
bool crypto_aes_accelerated() { return crypto_detail::use_aes_ni(); }
// Affects later hash calls and newly opened AES contexts; open ones keep their backend.
void crypto_force_portable(bool portable) { crypto_detail::force_portable = portable; }
