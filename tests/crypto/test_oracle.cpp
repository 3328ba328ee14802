// Every primitive against OpenSSL on random inputs, lengths and keys, with
// the input split across vector elements at awkward offsets.
#include "crypto/accel.h"
#include "crypto/crypto.h"
#include "support/hex.h"
#include "support/oracle.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <vector>

namespace {

// Hashes, HMACs, key derivation, AES, key wrap, CMAC and RC4 are compared with OpenSSL on random
// input. Each test runs once per code path through the parameterised base, which selects the path
// before the test body and resets it afterwards. The fixture supplies the random data and can cut
// a message into several address and length pairs for the vector functions, while OpenSSL gets the
// message in one piece, so a result that depends on the cuts shows up as a mismatch.
class oracle : public both_paths {
protected:
    // Seeded afresh for each test instance, so the portable and the native run of a test see the
    // same inputs.
    std::mt19937 rng{20261222};
    // Both bounds are inclusive. The standard doesn't fix how the distribution maps random
    // numbers, so another standard library may produce other inputs from the same seed.
    size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); }
    std::vector<uint8_t> random_bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }
    // Cuts msg into up to max_parts elements, empty ones included.
    void split(const std::vector<uint8_t> &msg, size_t max_parts, std::vector<const uint8_t *> &addr,
               std::vector<size_t> &len) {
        size_t parts = pick(1, max_parts);
        std::vector<size_t> cuts{0, msg.size()};
        // Cut points may coincide with each other or with either end, which is how the empty
        // elements come about.
        for (size_t i = 1; i < parts; i++)
            cuts.push_back(pick(0, msg.size()));
        // The lengths below are differences of neighbouring unsigned offsets and would wrap around
        // if the cuts weren't in order.
        std::sort(cuts.begin(), cuts.end());
        addr.clear();
        len.clear();
        // Three parts of a 10-octet message with cuts at 4 and 4 give the offsets 0, 4, 4, 10 and
        // thus the lengths 4, 0 and 6. The addresses point into the message, so it must stay alive
        // and unchanged in size while they are in use.
        for (size_t i = 0; i + 1 < cuts.size(); i++) {
            addr.push_back(msg.data() + cuts[i]);
            len.push_back(cuts[i + 1] - cuts[i]);
        }
    }
};
// Without this instantiation the TEST_P bodies below would not run at all.
CV_BOTH_PATHS(oracle);

// Lengths around the block and padding boundaries matter most.
size_t interesting_len(std::mt19937 &rng, int i) {
    // MD5, SHA-1 and SHA-256 append one 0x80 octet and an 8-octet length to the message. At 55
    // octets that just fills a 64-octet block, while 56 needs a second one; 119 and 120 are the
    // same edge one block later.
    static const size_t edges[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129};
    // The first twelve rounds take the edges in order, so they are covered whatever the seed;
    // after that the lengths are random from 0 to 599.
    if (i < int(std::size(edges)))
        return edges[i];
    return rng() % 600;
}

TEST_P(oracle, hashes) {
    std::vector<const uint8_t *> addr;
    std::vector<size_t> len;
    for (int i = 0; i < 1500; i++) {
        auto msg = random_bytes(interesting_len(rng, i));
        split(msg, 8, addr, len);
        // The three functions share one signature, so a single loop covers them, and the digest
        // length reported by OpenSSL decides how many octets are compared.
        struct {
            int (*ours)(size_t, const uint8_t *const *, const size_t *, uint8_t *);
            const EVP_MD *md;
        } algs[] = {{hash_md5_v, EVP_md5()}, {hash_sha1_v, EVP_sha1()}, {hash_sha256_v, EVP_sha256()}};
        for (auto &a : algs) {
            uint8_t ours[32], ref[32];
            unsigned rlen = 0;
            ASSERT_EQ(0, a.ours(addr.size(), addr.data(), len.data(), ours));
            ASSERT_EQ(1, EVP_Digest(msg.data(), msg.size(), ref, &rlen, a.md, nullptr));
            ASSERT_EQ(tohex(ref, rlen), tohex(ours, rlen)) << EVP_MD_get0_name(a.md) << " len " << msg.size();
        }
    }
}

TEST_P(oracle, streaming_contexts_match_one_shot) {
    // Byte-at-a-time and odd chunkings through the context API.
    for (int i = 0; i < 200; i++) {
        auto msg = random_bytes(pick(0, 300));
        sha1_ctx c1;
        sha256_ctx c2;
        md5_ctx c3;
        sha1_init(&c1);
        sha256_init(&c2);
        md5_init(&c3);
        // There is no step in the loop header because a chunk may be empty. Such a round feeds
        // zero octets to each context, which must leave it unchanged, and the loop goes on until
        // the message is used up.
        for (size_t pos = 0; pos < msg.size();) {
            // Chunks of up to 70 octets can top up a partly filled 64-octet block and run past it
            // within one call.
            size_t n = std::min(msg.size() - pos, pick(0, 70));
            sha1_update(&c1, msg.data() + pos, n);
            sha256_update(&c2, msg.data() + pos, n);
            md5_update(&c3, msg.data() + pos, n);
            pos += n;
        }
        uint8_t a[32], r[32];
        unsigned rl;
        sha1_final(&c1, a);
        EVP_Digest(msg.data(), msg.size(), r, &rl, EVP_sha1(), nullptr);
        // The buffers hold 32 octets for the largest digest and are reused, so each comparison is
        // limited to the length of the digest just written.
        ASSERT_EQ(tohex(r, 20), tohex(a, 20));
        sha256_final(&c2, a);
        EVP_Digest(msg.data(), msg.size(), r, &rl, EVP_sha256(), nullptr);
        ASSERT_EQ(tohex(r, 32), tohex(a, 32));
        md5_final(&c3, a);
        EVP_Digest(msg.data(), msg.size(), r, &rl, EVP_md5(), nullptr);
        ASSERT_EQ(tohex(r, 16), tohex(a, 16));
    }
}

TEST_P(oracle, hmacs) {
    std::vector<const uint8_t *> addr;
    std::vector<size_t> len;
    for (int i = 0; i < 1500; i++) {
        // Keys across the 64-octet block size, including the 65-octet key
        // that must be hashed first.
        auto key = random_bytes(i < 3 ? size_t(63 + i) : pick(0, 150));
        auto msg = random_bytes(interesting_len(rng, i));
        // Splits into at most the number of elements given by the limit of the HMAC functions, so
        // the largest allowed count is exercised as well.
        split(msg, HMAC_MAX_ELEMS, addr, len);
        struct {
            int (*ours)(const uint8_t *, size_t, size_t, const uint8_t *const *, const size_t *, uint8_t *);
            const EVP_MD *md;
        } algs[] = {{hmac_md5_v, EVP_md5()}, {hmac_sha1_v, EVP_sha1()}, {hmac_sha256_v, EVP_sha256()}};
        for (auto &a : algs) {
            uint8_t ours[32], ref[32];
            unsigned rlen = 0;
            // The key can be empty too, since its length is drawn from 0 to 150 after the first
            // three rounds.
            ASSERT_EQ(0, a.ours(key.data(), key.size(), addr.size(), addr.data(), len.data(), ours));
            ASSERT_TRUE(HMAC(a.md, key.data(), int(key.size()), msg.data(), msg.size(), ref, &rlen));
            ASSERT_EQ(tohex(ref, rlen), tohex(ours, rlen))
                << EVP_MD_get0_name(a.md) << " key " << key.size() << " len " << msg.size();
        }
    }
}

TEST_P(oracle, prf_and_kdf) {
    for (int i = 0; i < 500; i++) {
        auto key = random_bytes(pick(1, 80));
        auto data = random_bytes(pick(0, 120));
        std::string label = i % 2 ? "Pairwise key expansion" : "Group key expansion";
        // Covers a request for zero octets as well as lengths that end inside a 20-octet SHA-1 or
        // a 32-octet SHA-256 block, where the last block has to be cut.
        size_t n = pick(0, 130);
        std::vector<uint8_t> out(n);
        ASSERT_EQ(0, prf_sha1(key.data(), key.size(), label.c_str(), data.data(), data.size(), out.data(), n));
        // The leading :: is needed because plain oracle here means the fixture class, not the
        // reference functions declared at global scope.
        ASSERT_EQ(tohex(::oracle::prf_sha1(key, label, data, n)), tohex(out)) << "PRF length " << n;
        ASSERT_EQ(0, kdf_sha256(key.data(), key.size(), label.c_str(), data.data(), data.size(), out.data(), n));
        ASSERT_EQ(tohex(::oracle::kdf_sha256(key, label, data, n)), tohex(out)) << "KDF length " << n;
    }
}

TEST_P(oracle, pbkdf2) {
    for (int i = 0; i < 300; i++) {
        // Passphrases past the 64-octet HMAC block get hashed first.
        std::string pass;
        // Zero octets are left out because the tested function gets the passphrase as a C string
        // without a length and would stop at the first one, while OpenSSL is given the full size.
        for (size_t n = pick(0, 90); n; n--)
            pass += char(pick(1, 255));
        auto salt = random_bytes(pick(0, 40));
        int iter = int(pick(1, 40));
        // With 20 octets per SHA-1 block, 1 to 110 octets take one to six blocks, the last of them
        // often partial.
        size_t n = pick(1, 110); // odd and even block counts
        std::vector<uint8_t> ours(n), ref(n);
        ASSERT_EQ(0, derive_pbkdf2_sha1(pass.c_str(), salt.data(), salt.size(), iter, ours.data(), n));
        ASSERT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(pass.data(), int(pass.size()), salt.data(), int(salt.size()), iter,
                                            int(n), ref.data()));
        ASSERT_EQ(tohex(ref), tohex(ours)) << "pass " << pass.size() << " iter " << iter << " len " << n;
    }
}

TEST_P(oracle, aes_blocks) {
    EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
    for (int i = 0; i < 1000; i++) {
        auto key = random_bytes(16), in = random_bytes(16);
        uint8_t ours[16], ref[16], back[16];
        int outl = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex(e, EVP_aes_128_ecb(), nullptr, key.data(), nullptr));
        // The input is exactly one block, so with padding off the update call gives the whole
        // result and no final call is needed.
        EVP_CIPHER_CTX_set_padding(e, 0);
        ASSERT_EQ(1, EVP_EncryptUpdate(e, ref, &outl, in.data(), 16));
        aes_ctx *enc = aes_enc_open(key.data(), 16), *dec = aes_dec_open(key.data(), 16);
        aes_enc_block(enc, in.data(), ours);
        // Decryption starts from our own ciphertext. Comparing that with OpenSSL as well matters,
        // since a wrong cipher could still invert itself.
        aes_dec_block(dec, ours, back);
        // The contexts are closed before the assertions because a failing ASSERT returns from the
        // test at once and would leak them.
        aes_enc_close(enc);
        aes_dec_close(dec);
        ASSERT_EQ(tohex(ref, 16), tohex(ours, 16));
        ASSERT_EQ(tohex(in), tohex(back, 16));
    }
    EVP_CIPHER_CTX_free(e);
}

TEST_P(oracle, key_wrap_beyond_42_blocks) {
    // Past 42 blocks the step counter no longer fits in one octet; OpenSSL
    // uses the full 64-bit counter of the standard.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // OpenSSL refuses to initialise a key wrap cipher unless the context carries this flag.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Wrapping makes six passes over n blocks, so the counter reaches 6 * n: 252 for 42 blocks,
    // which fits in an octet, and 258 for 43, which doesn't.
    for (size_t n : {2, 3, 5, 41, 42, 43, 44, 60, 100}) {
        auto kek = random_bytes(16), plain = random_bytes(8 * n);
        // The wrapped form is one 8-octet block longer than the plaintext because of the integrity
        // value. The reference buffer has 16 octets to spare and is trimmed to what OpenSSL wrote.
        std::vector<uint8_t> ours(8 * (n + 1)), ref(8 * (n + 1) + 16), back(8 * n);
        int outl = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr));
        ASSERT_EQ(1, EVP_EncryptUpdate(c, ref.data(), &outl, plain.data(), int(plain.size())));
        ASSERT_EQ(size_t(outl), ours.size());
        ref.resize(size_t(outl));
        ASSERT_EQ(0, aes_key_wrap(kek.data(), n, plain.data(), ours.data()));
        ASSERT_EQ(tohex(ref), tohex(ours)) << "n = " << n;
        // The count is again that of the plaintext blocks, not the n + 1 blocks of the input. A
        // return of 0 also means that the integrity value matched.
        ASSERT_EQ(0, aes_key_unwrap(kek.data(), n, ours.data(), back.data())) << "n = " << n;
        ASSERT_EQ(tohex(plain), tohex(back));
    }
    EVP_CIPHER_CTX_free(c);
}

TEST_P(oracle, cmac) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    ASSERT_TRUE(mac);
    std::vector<const uint8_t *> addr;
    std::vector<size_t> len;
    for (int i = 0; i < 1500; i++) {
        auto key = random_bytes(16);
        // The first 40 rounds use each length from 0 to 39. CMAC treats a full last block
        // differently from a partial or empty one, so 0, 15, 16, 17, 32 and 33 are all worth
        // hitting for certain.
        auto msg = random_bytes(i < 40 ? size_t(i) : pick(0, 300));
        split(msg, 6, addr, len);
        uint8_t ours[16], ref[16];
        size_t rlen = 0;
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
        char cipher[] = "AES-128-CBC";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_end()};
        ASSERT_EQ(1, EVP_MAC_init(ctx, key.data(), 16, params));
        ASSERT_EQ(1, EVP_MAC_update(ctx, msg.data(), msg.size()));
        ASSERT_EQ(1, EVP_MAC_final(ctx, ref, &rlen, sizeof(ref)));
        EVP_MAC_CTX_free(ctx);
        // Ours gets the message in up to six pieces, so blocks can straddle elements, and the last
        // block must still be recognised when empty elements follow it.
        ASSERT_EQ(0, aes_cmac_v(key.data(), addr.size(), addr.data(), len.data(), ours));
        ASSERT_EQ(tohex(ref, 16), tohex(ours, 16)) << "len " << msg.size() << " parts " << addr.size();
    }
    EVP_MAC_free(mac);
}

TEST_P(oracle, rc4) {
    // RC4 lives in OpenSSL's legacy provider.
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so it is
    // requested here too.
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER *rc4 = legacy ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
    if (!rc4) {
        // GTEST_SKIP returns from the test, so whatever was loaded has to be released before it.
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (deflt)
            OSSL_PROVIDER_unload(deflt);
        GTEST_SKIP() << "OpenSSL without the legacy provider";
    }
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    for (int i = 0; i < 500; i++) {
        // Every third round uses a 32-octet key; the others range from 1 to 40 octets.
        size_t klen = i % 3 == 0 ? 32 : pick(1, 40);
        auto key = random_bytes(klen);
        size_t skip = i % 2 ? 256 : pick(0, 300);
        auto data = random_bytes(pick(0, 200));
        // Encrypting zeros yields the raw keystream. It is made long enough for the skipped part
        // plus the data, and the reference is a copy of the data taken before that is changed in
        // place.
        std::vector<uint8_t> stream(skip + data.size()), zeros(skip + data.size()), ref(data);
        int outl = 0;
        OSSL_PARAM p[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &klen), OSSL_PARAM_construct_end()};
        // The key length is set in a first call without a key, because the second call reads as
        // many key octets as the context is set to.
        ASSERT_EQ(1, EVP_EncryptInit_ex2(c, rc4, nullptr, nullptr, p));
        ASSERT_EQ(1, EVP_EncryptInit_ex2(c, nullptr, key.data(), nullptr, nullptr));
        ASSERT_EQ(1, EVP_EncryptUpdate(c, stream.data(), &outl, zeros.data(), int(zeros.size())));
        for (size_t j = 0; j < data.size(); j++)
            ref[j] ^= stream[skip + j];
        ASSERT_EQ(0, rc4_skip_xor(key.data(), klen, skip, data.data(), data.size()));
        ASSERT_EQ(tohex(ref), tohex(data)) << "key " << klen << " skip " << skip;
    }
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(rc4);
    // The providers are unloaded last, after the cipher and the context that came from them have
    // been freed.
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
}

} // namespace
