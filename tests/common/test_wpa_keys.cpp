// PTK derivation, PMKID and EAPOL-Key MICs against OpenSSL.
#include "common/common.h"
#include "support/hex.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Key derivation, PMKID and EAPOL-Key MIC results are checked against values computed separately
// with OpenSSL. The helpers concatenate the input fields and run HMAC over them, and the reference
// PTK is built block by block from those two. A fixture supplies random keys, addresses, nonces
// and frames from a fixed seed. One published vector checks the derivation independently of the
// reference code, and another test captures the debug log to make sure that key material stays out
// of it.
std::vector<uint8_t> hmac(const EVP_MD *md, const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(md, key.data(), int(key.size()), msg.data(), msg.size(), out, &n);
    return {out, out + n};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// PTK from the definition: Min/Max of addresses and nonces into the PRF or
// the KDF, built on OpenSSL's HMAC.
std::vector<uint8_t> ref_ptk(const std::vector<uint8_t> &pmk, const std::vector<uint8_t> &a1,
                             const std::vector<uint8_t> &a2, const std::vector<uint8_t> &n1,
                             const std::vector<uint8_t> &n2, size_t len, bool sha256) {
    const std::string label = "Pairwise key expansion";
    // Vector comparison is lexicographic over unsigned octets, which for equal lengths is the
    // order memcmp gives. Sorting makes the input the same whichever side's values come first.
    auto data = cat({std::min(a1, a2), std::max(a1, a2), std::min(n1, n2), std::max(n1, n2)});
    std::vector<uint8_t> out;
    // The KDF counts blocks from 1 and the PRF from 0. For 48 octets the PRF needs three 20-octet
    // SHA-1 blocks and the KDF two 32-octet SHA-256 blocks; the surplus is cut off after the loop.
    for (int i = sha256 ? 1 : 0; out.size() < len; i++) {
        std::vector<uint8_t> m;
        if (sha256) {
            // Counter and length are 16-bit little-endian, and the length is in bits: 48 octets
            // are 384 = 0x0180, stored as 80 01. Since the length is hashed into every block, a
            // shorter KDF output is not a prefix of a longer one.
            m = cat({{uint8_t(i), uint8_t(i >> 8)}, bytes_of(label), data,
                     {uint8_t(len * 8), uint8_t((len * 8) >> 8)}});
        } else {
            // The PRF puts a zero octet between label and data and a one-octet counter at the end,
            // and it doesn't hash the output length.
            m = cat({bytes_of(label), {0}, data, {uint8_t(i)}});
        }
        auto h = hmac(sha256 ? EVP_sha256() : EVP_sha1(), pmk, m);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

class keys : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one starts from this seed and its
    // inputs don't depend on which tests ran before.
    std::mt19937 rng{802111};
    std::vector<uint8_t> random_bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }
};

TEST_F(keys, ptk_matches_definition_in_either_argument_order) {
    for (int i = 0; i < 200; i++) {
        auto pmk = random_bytes(32), aa = random_bytes(6), spa = random_bytes(6);
        auto an = random_bytes(32), sn = random_bytes(32);
        // The first round makes the addresses differ in the last bit of the last octet and the
        // nonces in the top bit of theirs. A comparison that stops early, or treats octets as
        // signed, would pick the wrong order.
        if (i == 0) // addresses sharing a prefix: the order is bytewise
            spa = aa, spa[5] ^= 1, sn = an, sn[31] ^= 0x80;
        // Taking the hash from i % 2 and the length from i % 3 covers all four combinations within
        // the first four rounds.
        bool sha256 = i % 2;
        size_t len = i % 3 ? PTK_LEN_CCMP : PTK_LEN_TKIP;
        auto want = ref_ptk(pmk, aa, spa, an, sn, len, sha256);
        std::vector<uint8_t> p1(len), p2(len);
        ASSERT_EQ(0, derive_ptk(pmk.data(), 32, "Pairwise key expansion", aa.data(), spa.data(), an.data(),
                                sn.data(), p1.data(), len, sha256));
        // Addresses and nonces are both swapped, as when the other side of the handshake calls it.
        // Both sides must end up with the same key.
        ASSERT_EQ(0, derive_ptk(pmk.data(), 32, "Pairwise key expansion", spa.data(), aa.data(), sn.data(),
                                an.data(), p2.data(), len, sha256));
        ASSERT_EQ(tohex(want), tohex(p1)) << (sha256 ? "KDF" : "PRF") << " len " << len;
        ASSERT_EQ(tohex(p1), tohex(p2));
    }
}

// The pairwise key derivation vector of the IEEE 802.11 annex (CCMP PTK).
TEST_F(keys, ptk_published_vector) {
    // The expected value here comes from outside this code, so it would expose a misreading of the
    // definition that the reference and the tested function share.
    auto pmk = unhex("0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
    auto aa = unhex("a0a1a1a3a4a5"), spa = unhex("b0b1b2b3b4b5");
    auto an = unhex("e0e1e2e3e4e5e6e7e8e9f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405");
    auto sn = unhex("c0c1c2c3c4c5c6c7c8c9d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5");
    std::vector<uint8_t> ptk(48);
    ASSERT_EQ(0, derive_ptk(pmk.data(), pmk.size(), "Pairwise key expansion", aa.data(), spa.data(), an.data(),
                            sn.data(), ptk.data(), ptk.size(), 0));
    EXPECT_EQ("379f9852d0199236b94e407ce4c00ec8"  // KCK
              "47c9edc01c2c6e5b4910caddfb3e51a7"  // KEK
              "b2360c79e9710fdd58bea93deaf06599", // TK
              tohex(ptk));
}

TEST_F(keys, ptk_and_pmk_hidden_in_debug_output) {
    FILE *f = tmpfile();
    int old = debug_level;
    // Level and output are global to the process, so the old level is saved above and put back
    // once the call is done.
    debug_level = MSG_EXCESSIVE;
    debug_show_keys = 0;
    debug_set_output(f);
    auto pmk = random_bytes(32), a = random_bytes(6), b = random_bytes(6), n1 = random_bytes(32),
         n2 = random_bytes(32);
    std::vector<uint8_t> ptk(48);
    derive_ptk(pmk.data(), 32, "Pairwise key expansion", a.data(), b.data(), n1.data(), n2.data(), ptk.data(),
               48, 0);
    // The logger must let go of the file before it is closed below, or later debug output would go
    // to a closed stream.
    debug_set_output(nullptr);
    debug_level = old;
    fflush(f);
    // The same stream was just written to, so it has to be flushed and repositioned before it can
    // be read.
    rewind(f);
    std::string log;
    char buf[2048];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        log.append(buf, n);
    fclose(f);
    // These two positive checks come first because an empty log would pass the searches for key
    // octets below.
    EXPECT_NE(std::string::npos, log.find("WPA: PTK derivation - A1=")) << log;
    EXPECT_NE(std::string::npos, log.find("[REMOVED]")) << log;
    // Neither key appears, in any of the usual hex spellings.
    for (const auto &key : {pmk, ptk}) {
        char spaced[8];
        // Builds the first four key octets as "aa bb cc dd" in two halves; each half takes 5
        // characters and a terminator, which fits the 8-octet buffer. The run without spaces is
        // searched for separately.
        snprintf(spaced, sizeof(spaced), "%02x %02x", key[0], key[1]);
        std::string s = spaced;
        snprintf(spaced, sizeof(spaced), "%02x %02x", key[2], key[3]);
        s += std::string(" ") + spaced;
        EXPECT_EQ(std::string::npos, log.find(s)) << log;
        EXPECT_EQ(std::string::npos, log.find(tohex(key.data(), 4))) << log;
    }
}

TEST_F(keys, pmkid) {
    for (int sha256 = 0; sha256 < 2; sha256++) {
        auto pmk = random_bytes(32), aa = random_bytes(6), spa = random_bytes(6);
        // Unlike in the PTK, the addresses are not sorted: the authenticator's comes first. The
        // PMKID is the start of the 20- or 32-octet digest.
        auto want = hmac(sha256 ? EVP_sha256() : EVP_sha1(), pmk, cat({bytes_of("PMK Name"), aa, spa}));
        uint8_t pmkid[PMKID_LEN];
        compute_pmkid(pmk.data(), 32, aa.data(), spa.data(), pmkid, sha256);
        EXPECT_EQ(tohex(want.data(), PMKID_LEN), tohex(pmkid, PMKID_LEN));
    }
}

TEST_F(keys, key_mic_by_descriptor_version) {
    EVP_MAC *cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    ASSERT_TRUE(cmac);
    for (int i = 0; i < 100; i++) {
        // Frame lengths run from 95 to 294 octets, so they fall on both sides of the block
        // boundaries of the hashes and of AES.
        auto kck = random_bytes(16), frame = random_bytes(95 + rng() % 200);
        uint8_t mic[16];
        ASSERT_EQ(0, compute_key_mic(kck.data(), KEY_DESC_HMAC_MD5_RC4, frame.data(), frame.size(), mic));
        EXPECT_EQ(tohex(hmac(EVP_md5(), kck, frame)), tohex(mic, 16));
        ASSERT_EQ(0, compute_key_mic(kck.data(), KEY_DESC_HMAC_SHA1_AES, frame.data(), frame.size(), mic));
        // HMAC-SHA1 yields 20 octets and the MIC keeps the first 16. The MD5 digest above is 16
        // octets long and is used whole.
        EXPECT_EQ(tohex(hmac(EVP_sha1(), kck, frame).data(), 16), tohex(mic, 16));

        ASSERT_EQ(0, compute_key_mic(kck.data(), KEY_DESC_AES_128_CMAC, frame.data(), frame.size(), mic));
        uint8_t ref[16];
        size_t rlen = 0;
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(cmac);
        // OpenSSL's parameter constructor takes a non-const char pointer, hence the local array;
        // the size 0 tells it to measure the string itself.
        char cipher[] = "AES-128-CBC";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(ctx, kck.data(), 16, params);
        EVP_MAC_update(ctx, frame.data(), frame.size());
        EVP_MAC_final(ctx, ref, &rlen, sizeof(ref));
        EVP_MAC_CTX_free(ctx);
        EXPECT_EQ(tohex(ref, 16), tohex(mic, 16));
    }
    EVP_MAC_free(cmac);
    uint8_t kck[16] = {}, frame[99] = {}, mic[16];
    // Versions other than the three used above must be refused with -1 instead of falling back to
    // some default algorithm.
    for (int ver : {0, 4, 7})
        EXPECT_EQ(-1, compute_key_mic(kck, ver, frame, sizeof(frame), mic)) << ver;
}

} // namespace
