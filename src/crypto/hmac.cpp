// HMAC (RFC 2104) over MD5, SHA-1 and SHA-256; the IEEE 802.11 PRF and
// KDF; PBKDF2-HMAC-SHA1 for the passphrase-to-PSK mapping.
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

#include <cstring>

using namespace crypto_detail;

namespace {

template <class Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const uint8_t *, size_t),
          void (*Final)(Ctx *, uint8_t *), size_t L>
struct hash_traits {
    using ctx = Ctx;
    static constexpr size_t len = L;
    static void init(Ctx *c) { Init(c); }
    static void update(Ctx *c, const uint8_t *d, size_t n) { Update(c, d, n); }
    static void final(Ctx *c, uint8_t *mac) { Final(c, mac); }
};
using md5_h = hash_traits<md5_ctx, md5_init, md5_update, md5_final, MD5_MAC_LEN>;
using sha1_h = hash_traits<sha1_ctx, sha1_init, sha1_update, sha1_final, SHA1_MAC_LEN>;
using sha256_h = hash_traits<sha256_ctx, sha256_init, sha256_update, sha256_final, SHA256_MAC_LEN>;

template <class H>
int hmac_v(const uint8_t *key, size_t key_len, size_t n, const uint8_t *const *addr, const size_t *len,
           uint8_t *mac) {
    if (n > HMAC_MAX_ELEMS)
        return -1;
    uint8_t pad[64] = {};
    typename H::ctx c;
    if (key_len > 64) {
        // Long keys are replaced by their hash.
        H::init(&c);
        H::update(&c, key, key_len);
        H::final(&c, pad);
    } else if (key_len) {
        std::memcpy(pad, key, key_len);
    }
    for (auto &b : pad)
        b ^= 0x36;
    H::init(&c);
    H::update(&c, pad, sizeof(pad));
    for (size_t i = 0; i < n; i++)
        H::update(&c, addr[i], len[i]);
    uint8_t inner[H::len];
    H::final(&c, inner);
    for (auto &b : pad)
        b ^= 0x36 ^ 0x5c;
    H::init(&c);
    H::update(&c, pad, sizeof(pad));
    H::update(&c, inner, sizeof(inner));
    H::final(&c, mac);
    secure_wipe(pad, sizeof(pad));
    secure_wipe(inner, sizeof(inner));
    return 0;
}

} // namespace

int hmac_md5_v(const uint8_t *key, size_t key_len, size_t n, const uint8_t *const *addr,
               const size_t *len, uint8_t *mac) {
    return hmac_v<md5_h>(key, key_len, n, addr, len, mac);
}
int hmac_md5_one(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                 uint8_t *mac) {
    return hmac_md5_v(key, key_len, 1, &data, &data_len, mac);
}
int hmac_sha1_v(const uint8_t *key, size_t key_len, size_t n, const uint8_t *const *addr,
                const size_t *len, uint8_t *mac) {
    return hmac_v<sha1_h>(key, key_len, n, addr, len, mac);
}
int hmac_sha1_one(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                  uint8_t *mac) {
    return hmac_sha1_v(key, key_len, 1, &data, &data_len, mac);
}
int hmac_sha256_v(const uint8_t *key, size_t key_len, size_t n, const uint8_t *const *addr,
                  const size_t *len, uint8_t *mac) {
    return hmac_v<sha256_h>(key, key_len, n, addr, len, mac);
}
int hmac_sha256_one(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                    uint8_t *mac) {
    return hmac_sha256_v(key, key_len, 1, &data, &data_len, mac);
}

int prf_sha1(const uint8_t *key, size_t key_len, const char *label, const uint8_t *data,
             size_t data_len, uint8_t *out, size_t out_len) {
    uint8_t counter = 0;
    const uint8_t *addr[3] = {reinterpret_cast<const uint8_t *>(label), data, &counter};
    size_t len[3] = {std::strlen(label) + 1, data_len, 1};
    uint8_t hash[SHA1_MAC_LEN];
    for (size_t pos = 0; pos < out_len; counter++) {
        size_t take = out_len - pos < SHA1_MAC_LEN ? out_len - pos : SHA1_MAC_LEN;
        if (take == SHA1_MAC_LEN) {
            if (hmac_sha1_v(key, key_len, 3, addr, len, out + pos))
                return -1;
        } else {
            if (hmac_sha1_v(key, key_len, 3, addr, len, hash))
                return -1;
            std::memcpy(out + pos, hash, take);
        }
        pos += take;
    }
    secure_wipe(hash, sizeof(hash));
    return 0;
}

int kdf_sha256(const uint8_t *key, size_t key_len, const char *label, const uint8_t *data,
               size_t data_len, uint8_t *out, size_t out_len) {
    // The output length is hashed in bits as a 16-bit field.
    if (out_len > 0xffff / 8)
        return -1;
    uint8_t counter[2], bits[2];
    bits[0] = uint8_t(out_len * 8);
    bits[1] = uint8_t((out_len * 8) >> 8);
    const uint8_t *addr[4] = {counter, reinterpret_cast<const uint8_t *>(label), data, bits};
    size_t len[4] = {2, std::strlen(label), data_len, 2};
    uint8_t hash[SHA256_MAC_LEN];
    uint16_t i = 1;
    for (size_t pos = 0; pos < out_len; i++) {
        counter[0] = uint8_t(i);
        counter[1] = uint8_t(i >> 8);
        if (hmac_sha256_v(key, key_len, 4, addr, len, hash))
            return -1;
        size_t take = out_len - pos < SHA256_MAC_LEN ? out_len - pos : SHA256_MAC_LEN;
        std::memcpy(out + pos, hash, take);
        pos += take;
    }
    secure_wipe(hash, sizeof(hash));
    return 0;
}

// PBKDF2: the HMAC key is fixed, so its inner and outer states are
// computed once and every further U costs exactly two compressions.
int derive_pbkdf2_sha1(const char *passphrase, const uint8_t *salt, size_t salt_len, int iterations,
                       uint8_t *out, size_t out_len) {
    if (iterations < 1)
        return -1;
    size_t pass_len = std::strlen(passphrase);
    uint8_t pad[64] = {};
    const uint8_t *pass = reinterpret_cast<const uint8_t *>(passphrase);
    if (pass_len > 64)
        hash_sha1_v(1, &pass, &pass_len, pad);
    else
        std::memcpy(pad, pass, pass_len);
    sha1_ctx ictx, octx;
    for (auto &b : pad)
        b ^= 0x36;
    sha1_init(&ictx);
    sha1_update(&ictx, pad, 64);
    for (auto &b : pad)
        b ^= 0x36 ^ 0x5c;
    sha1_init(&octx);
    sha1_update(&octx, pad, 64);
    secure_wipe(pad, sizeof(pad));

    size_t nblocks = (out_len + SHA1_MAC_LEN - 1) / SHA1_MAC_LEN;
    uint32_t u[2][5], t[2][5];
    uint8_t buf[SHA1_MAC_LEN];
    for (size_t blk = 0; blk < nblocks; blk += 2) {
        size_t pair = nblocks - blk >= 2 ? 2 : 1;
        for (size_t j = 0; j < 2; j++) {
            // A lone last block runs twice rather than on the slower path.
            uint32_t k = uint32_t(blk + (j < pair ? j : 0) + 1);
            uint8_t kbe[4] = {uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
            sha1_ctx c = ictx;
            sha1_update(&c, salt, salt_len);
            sha1_update(&c, kbe, 4);
            sha1_final(&c, buf);
            c = octx;
            sha1_update(&c, buf, SHA1_MAC_LEN);
            sha1_final(&c, buf);
            for (int w = 0; w < 5; w++)
                u[j][w] = t[j][w] = uint32_t(buf[4 * w]) << 24 | uint32_t(buf[4 * w + 1]) << 16 |
                                    uint32_t(buf[4 * w + 2]) << 8 | buf[4 * w + 3];
        }
#ifdef CV_HAVE_X86_CRYPTO
        if (use_sha_ni()) {
            pbkdf2_sha1_chain2_shani(ictx.state, octx.state, u, t, iterations - 1);
        } else
#endif
        {
            for (size_t j = 0; j < pair; j++)
                pbkdf2_sha1_chain_portable(ictx.state, octx.state, u[j], t[j], iterations - 1);
        }
        for (size_t j = 0; j < pair; j++) {
            for (int w = 0; w < 5; w++) {
                buf[4 * w] = uint8_t(t[j][w] >> 24);
                buf[4 * w + 1] = uint8_t(t[j][w] >> 16);
                buf[4 * w + 2] = uint8_t(t[j][w] >> 8);
                buf[4 * w + 3] = uint8_t(t[j][w]);
            }
            size_t pos = (blk + j) * SHA1_MAC_LEN;
            size_t take = out_len - pos < SHA1_MAC_LEN ? out_len - pos : SHA1_MAC_LEN;
            std::memcpy(out + pos, buf, take);
        }
    }
    secure_wipe(&ictx, sizeof(ictx));
    secure_wipe(&octx, sizeof(octx));
    secure_wipe(u, sizeof(u));
    secure_wipe(t, sizeof(t));
    secure_wipe(buf, sizeof(buf));
    return 0;
}
