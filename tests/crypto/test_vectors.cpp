// Published test vectors: FIPS 180-4, RFC 1321, RFC 2202, RFC 4231,
// RFC 6070, IEEE 802.11 (PRF and passphrase-to-PSK), FIPS 197, RFC 3394,
// RFC 4493 and RFC 6229.
#include "crypto/accel.h"
#include "crypto/crypto.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Compares the hash, MAC, key derivation, AES, key wrap and RC4 functions with known answers. The
// TEST_P cases run on both the portable and the native code path, while the plain TEST cases cover
// the path switch, the HMAC and KDF limits, and RC4. Most tests walk a table of inputs and compare
// results as lowercase hex text, so a failure prints both values along with the source of the
// case. Several also check refusals: bad lengths, damaged input and zero counts.
class vectors : public both_paths {};
CV_BOTH_PATHS(vectors);

TEST(crypto_paths, instructions_used_when_present) {
    // On this CPU the fast path must really be taken, or the native runs
    // below would only repeat the portable ones.
    crypto_force_portable(true);
    // Forcing the portable path has to switch off both kinds of acceleration, whatever the CPU
    // offers.
    EXPECT_FALSE(crypto_sha_accelerated());
    EXPECT_FALSE(crypto_aes_accelerated());
    crypto_force_portable(false);
    // A CPU without the instructions is reported as skipped, not failed, since the portable path
    // is then the right one.
    if (!crypto_sha_accelerated())
        GTEST_SKIP() << "CPU without SHA extensions";
}

// One input with up to three digests. The message is msg written repeat times, which keeps long
// inputs out of the table, and a null digest means that the algorithm is left out for this row.
struct hash_case {
    const char *src;
    std::string msg;
    size_t repeat;
    const char *md5, *sha1, *sha256; // nullptr: not published for this input
};

// The lengths reach different padding cases. The 56-byte message needs at least 9 more bytes for
// padding, and 65 no longer fits one 64-byte block. One million bytes is exactly 15625 blocks, so
// the padding takes a block of its own. The digits repeated 8 times give 80 bytes.
const hash_case hash_cases[] = {
    {"RFC 1321 / FIPS 180 empty", "", 1, "d41d8cd98f00b204e9800998ecf8427e",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", 1, "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two-block message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, nullptr,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"one million a", "a", 1000000, nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"RFC 1321 a", "a", 1, "0cc175b9c0f1b6a831c399e269772661", nullptr, nullptr},
    {"RFC 1321 message digest", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0", nullptr, nullptr},
    {"RFC 1321 alphabet", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b", nullptr,
     nullptr},
    {"RFC 1321 alnum", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f", nullptr, nullptr},
    {"RFC 1321 digits", "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a", nullptr, nullptr},
};

TEST_P(vectors, hashes) {
    for (const auto &c : hash_cases) {
        std::string m;
        for (size_t i = 0; i < c.repeat; i++)
            m += c.msg;
        // The hash functions take parallel arrays of pointers and lengths; here the whole message
        // is one element. For the empty message the pointer is still valid and the length is 0.
        const uint8_t *addr[1] = {reinterpret_cast<const uint8_t *>(m.data())};
        size_t len[1] = {m.size()};
        // Sized for SHA-256, the longest of the three; the shorter digests fill the first 16 or 20
        // bytes, and only those are compared.
        uint8_t out[32];
        if (c.md5) {
            ASSERT_EQ(0, hash_md5_v(1, addr, len, out));
            EXPECT_EQ(c.md5, tohex(out, 16)) << c.src;
        }
        if (c.sha1) {
            ASSERT_EQ(0, hash_sha1_v(1, addr, len, out));
            EXPECT_EQ(c.sha1, tohex(out, 20)) << c.src;
        }
        if (c.sha256) {
            ASSERT_EQ(0, hash_sha256_v(1, addr, len, out));
            EXPECT_EQ(c.sha256, tohex(out, 32)) << c.src;
        }
    }
}

// src holds the case number within its RFC and is used only in failure messages.
struct hmac_case {
    const char *src;
    std::vector<uint8_t> key, data;
    const char *expect;
};

std::vector<uint8_t> rep(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
// Counts upwards from the given byte and would wrap after 0xff. seq(1, 25) gives 0x01 to 0x19, the
// key of case 4.
std::vector<uint8_t> seq(uint8_t from, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(from + i);
    return v;
}

// These texts are 54 and 73 bytes long, so with the same 80-byte key one stays below the 64-byte
// block and the other goes past it.
const std::string large_key_first = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string large_both = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";

TEST_P(vectors, hmac_md5_rfc2202) {
    // Numbers follow the RFC, whose case 5 is about truncated output and has no row here. The
    // 80-byte keys in cases 6 and 7 exceed the 64-byte block, so HMAC first replaces them with
    // their 16-byte MD5 digest.
    const hmac_case cases[] = {
        {"1", rep(0x0b, 16), bytes_of("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {"3", rep(0xaa, 16), rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"4", seq(1, 25), rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {"6", rep(0xaa, 80), bytes_of(large_key_first), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"7", rep(0xaa, 80), bytes_of(large_both), "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto &c : cases) {
        uint8_t mac[16];
        ASSERT_EQ(0, hmac_md5_one(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac));
        EXPECT_EQ(c.expect, tohex(mac, 16)) << "RFC 2202 HMAC-MD5 case " << c.src;
    }
}

TEST_P(vectors, hmac_sha1_rfc2202) {
    // The same inputs as for MD5, except that the keys of cases 1 and 3 are 20 bytes, the length
    // of a SHA-1 digest.
    const hmac_case cases[] = {
        {"1", rep(0x0b, 20), bytes_of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"3", rep(0xaa, 20), rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"4", seq(1, 25), rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"6", rep(0xaa, 80), bytes_of(large_key_first), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"7", rep(0xaa, 80), bytes_of(large_both), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases) {
        uint8_t mac[20];
        ASSERT_EQ(0, hmac_sha1_one(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac));
        EXPECT_EQ(c.expect, tohex(mac, 20)) << "RFC 2202 HMAC-SHA1 case " << c.src;
    }
}

TEST_P(vectors, hmac_sha256_rfc4231) {
    // The long keys are 131 bytes here, which spans three 64-byte blocks when the key itself is
    // hashed. In case 7 the data is longer than two blocks as well.
    const hmac_case cases[] = {
        {"1", rep(0x0b, 20), bytes_of("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", rep(0xaa, 20), rep(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", seq(1, 25), rep(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", rep(0xaa, 131), bytes_of(large_key_first),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", rep(0xaa, 131),
         bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The "
                  "key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto &c : cases) {
        uint8_t mac[32];
        ASSERT_EQ(0, hmac_sha256_one(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac));
        EXPECT_EQ(c.expect, tohex(mac, 32)) << "RFC 4231 HMAC-SHA256 case " << c.src;
    }
}

// The vector forms accept at most five elements. A sixth must be refused before anything is
// written, so a caller that ignores the result still has its old buffer contents.
TEST(hmac_limits, six_elements_fail_and_leave_output_alone) {
    const uint8_t key[4] = {1, 2, 3, 4}, d[1] = {0};
    const uint8_t *addr[6] = {d, d, d, d, d, d};
    size_t len[6] = {1, 1, 1, 1, 1, 1};
    uint8_t out[32];
    using fn = int (*)(const uint8_t *, size_t, size_t, const uint8_t *const *, const size_t *, uint8_t *);
    // The casts give the three functions one common type, which the braced list needs for its
    // element type to be deduced.
    for (fn f : {fn(hmac_md5_v), fn(hmac_sha1_v), fn(hmac_sha256_v)}) {
        std::memset(out, 0x5a, sizeof(out));
        EXPECT_EQ(-1, f(key, sizeof(key), 6, addr, len, out));
        // All 32 bytes are compared, also for MD5 and SHA-1, so a stray write beyond their shorter
        // output would show up too.
        EXPECT_EQ(std::vector<uint8_t>(32, 0x5a), std::vector<uint8_t>(out, out + 32));
        EXPECT_EQ(0, f(key, sizeof(key), 5, addr, len, out));
    }
    // The KDF hashes its output length in bits as 16 bits.
    std::vector<uint8_t> big(8192);
    // 8192 bytes are 65536 bits, one more than 16 bits can hold; 8191 bytes are 65528 bits and
    // still fit.
    EXPECT_EQ(-1, kdf_sha256(key, sizeof(key), "x", d, 1, big.data(), 8192));
    EXPECT_EQ(0, kdf_sha256(key, sizeof(key), "x", d, 1, big.data(), 8191));
}

TEST_P(vectors, prf_sha1_ieee80211) {
    struct {
        std::vector<uint8_t> key;
        const char *label;
        std::string data;
        const char *expect;
    } cases[] = {
        {rep(0x0b, 20), "prefix", "Hi There",
         "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
         "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"},
        {bytes_of("Jefe"), "prefix-2", "what do ya want for nothing?",
         "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c"
         "06f51fb9c5313d1e9f90d897d134b72e090fc23150bc8414382043418678e700"},
        {rep(0xaa, 80), "prefix-3", large_key_first,
         "0ab6c33ccf70d0d736f4b04c8a7373255511abc5073713163bd0b8c9eeb7e195"
         "6fa066820a73ddee3f6d3bd407e0682a8b21b58b67358e7a423c3a7b02f154f3"},
    };
    for (const auto &c : cases) {
        // 64 octets, and the PTK and group-key lengths, which cut the
        // last block.
        for (size_t n : {64, 48, 32}) {
            // With 20-byte SHA-1 blocks, 64 is three blocks and 4 bytes, 48 is two and 8, and 32
            // is one and 12. The vector is sized exactly, so copying a whole last block would run
            // past its end.
            std::vector<uint8_t> out(n);
            ASSERT_EQ(0, prf_sha1(c.key.data(), c.key.size(), c.label,
                                  reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size(), out.data(), n));
            // The requested length doesn't enter the PRF input, so a shorter output is a prefix of
            // the longer one. Each byte is two hex digits, hence 2 * n characters.
            EXPECT_EQ(std::string(c.expect).substr(0, 2 * n), tohex(out)) << c.label << " len " << n;
        }
    }
}

TEST_P(vectors, pbkdf2_rfc6070_and_psk) {
    // One output block is 20 bytes. The 25-byte and 32-byte rows need a second block, cut to 5 and
    // 12 bytes, while the rows with 1 and 2 iterations separate a fault in the first round from
    // one in the chaining.
    struct {
        const char *src, *pass, *salt;
        int iter;
        size_t len;
        const char *expect;
    } cases[] = {
        {"RFC 6070 1", "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"RFC 6070 2", "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"RFC 6070 3", "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"RFC 6070 5", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"IEEE 802.11 PSK 1", "password", "IEEE", 4096, 32,
         "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"},
        {"IEEE 802.11 PSK 2", "ThisIsAPassword", "ThisIsASSID", 4096, 32,
         "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> out(c.len);
        // The passphrase goes in without a length, as a C string, so it can't contain a zero byte.
        // The salt has an explicit length, and strlen leaves its terminator out.
        ASSERT_EQ(0, pbkdf2_sha1(c.pass, reinterpret_cast<const uint8_t *>(c.salt), strlen(c.salt), c.iter,
                                 out.data(), out.size()));
        EXPECT_EQ(c.expect, tohex(out)) << c.src;
    }
    uint8_t out[20];
    // Zero iterations would leave no round to produce output, so the call has to fail.
    EXPECT_EQ(-1, pbkdf2_sha1("password", reinterpret_cast<const uint8_t *>("salt"), 4, 0, out, 20));
}

TEST_P(vectors, aes_fips197) {
    struct {
        const char *src, *key, *plain, *cipher;
    } cases[] = {
        {"FIPS 197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"FIPS 197 B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto &c : cases) {
        auto key = unhex(c.key), plain = unhex(c.plain);
        // Encryption and decryption each need a context of their own, opened from the same key and
        // released with the matching close function.
        aes_ctx *e = aes_enc_open(key.data(), 16);
        aes_ctx *d = aes_dec_open(key.data(), 16);
        ASSERT_TRUE(e && d);
        uint8_t buf[16];
        aes_enc_block(e, plain.data(), buf);
        EXPECT_EQ(c.cipher, tohex(buf, 16)) << c.src;
        // The ciphertext is both source and destination, so the function may not write output
        // while it still needs the input.
        aes_dec_block(d, buf, buf); // in place
        EXPECT_EQ(c.plain, tohex(buf, 16)) << c.src;
        aes_enc_close(e);
        aes_dec_close(d);
    }
    // The key size is 16 bytes. The buffer is 32 bytes long so that both refused lengths, 32 and
    // 24, lie within it.
    uint8_t key32[32] = {};
    EXPECT_EQ(nullptr, aes_enc_open(key32, 32));
    EXPECT_EQ(nullptr, aes_dec_open(key32, 24));
}

TEST_P(vectors, key_wrap_rfc3394) {
    auto kek = unhex("000102030405060708090A0B0C0D0E0F");
    auto plain = unhex("00112233445566778899AABBCCDDEEFF");
    uint8_t wrapped[24], back[16];
    // The 2 counts 8-byte units of plain key, not bytes. Wrapping adds one unit for the integrity
    // check, so 16 bytes become 24.
    ASSERT_EQ(0, aes_key_wrap(kek.data(), 2, plain.data(), wrapped));
    EXPECT_EQ("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5", tohex(wrapped, 24)) << "RFC 3394 4.1";
    ASSERT_EQ(0, aes_key_unwrap(kek.data(), 2, wrapped, back));
    EXPECT_EQ(tohex(plain), tohex(back, 16));

    // Any flipped bit breaks the integrity check, and nothing is handed out.
    for (size_t bit = 0; bit < 8 * sizeof(wrapped); bit++) {
        // A fresh copy for each of the 192 positions keeps exactly one bit wrong at a time.
        uint8_t bad[24];
        std::memcpy(bad, wrapped, 24);
        bad[bit / 8] ^= uint8_t(1 << (bit % 8));
        // The filler differs from zero, so the zeros expected below prove that the function
        // cleared the buffer and didn't just leave it alone.
        std::memset(back, 0x77, sizeof(back));
        EXPECT_EQ(-1, aes_key_unwrap(kek.data(), 2, bad, back)) << "bit " << bit;
        EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(back, back + 16));
    }

    // Received key data: at least 16 octets and a multiple of 8. Each
    // refused length starts with a valid wrap of the multiple of 8 below it,
    // so that only the length rule can refuse it.
    uint8_t one[16];
    // One unit of plain key wraps to 16 bytes, the shortest input that the buffer variant accepts.
    ASSERT_EQ(0, aes_key_wrap(kek.data(), 1, plain.data(), one));
    ASSERT_EQ(0, aes_key_unwrap_buf(kek.data(), one, 16, back)) << "a one-block wrap is valid";
    std::vector<uint8_t> buf(48, 0x5a);
    for (size_t len : {0, 8, 15, 17, 23, 25, 31}) {
        // Lengths below 24 start with the 16-byte wrap, 25 and 31 with the 24-byte one. For 17,
        // code that rounded down to 16 would unwrap successfully and return 0, so the test would
        // catch it. Lengths 0 and 8 fall below the minimum.
        std::memcpy(buf.data(), len < 24 ? one : wrapped, len < 24 ? 16 : 24);
        EXPECT_EQ(-1, aes_key_unwrap_buf(kek.data(), buf.data(), len, back)) << len;
    }
    EXPECT_EQ(0, aes_key_unwrap_buf(kek.data(), wrapped, 24, back));
    EXPECT_EQ(tohex(plain), tohex(back, 16));
}

TEST_P(vectors, cmac_rfc4493) {
    auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    auto msg = unhex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    // Lengths 16 and 64 end on a full block and 40 leaves 8 bytes over; CMAC finishes these two
    // kinds with different subkeys. Length 0 counts as an incomplete block.
    struct {
        size_t len;
        const char *mac;
    } cases[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const auto &c : cases) {
        uint8_t mac[16];
        ASSERT_EQ(0, aes_cmac(key.data(), msg.data(), c.len, mac));
        EXPECT_EQ(c.mac, tohex(mac, 16)) << "RFC 4493 length " << c.len;
        // Same message split across elements at block-unaligned offsets.
        size_t a = c.len / 3, b = c.len / 2;
        // For length 40, a is 13 and b is 20, so the elements are 13, 7, 20 and 0 bytes and the
        // block borders at 16 and 32 fall inside elements. The empty last element must not make
        // the function finish early or pad twice. For length 0 all four are empty.
        const uint8_t *addr[4] = {msg.data(), msg.data() + a, msg.data() + b, msg.data() + c.len};
        size_t len[4] = {a, b - a, c.len - b, 0};
        ASSERT_EQ(0, aes_cmac_v(key.data(), 4, addr, len, mac));
        EXPECT_EQ(c.mac, tohex(mac, 16)) << "split, length " << c.len;
    }
}

TEST(rc4, rfc6229_rows) {
    struct {
        const char *key;
        size_t offset;
        const char *stream;
    } rows[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
        {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    };
    for (const auto &r : rows) {
        auto key = unhex(r.key);
        // RC4 XORs its key stream into the buffer, so zeros turn into the bare stream, which is
        // what the rows list.
        uint8_t data[16] = {};
        // The offset discards that many stream bytes first. The rows at 240 and 256 lie on either
        // side of the point where the 256-entry state index wraps.
        ASSERT_EQ(0, rc4_skip_xor(key.data(), key.size(), r.offset, data, sizeof(data)));
        EXPECT_EQ(r.stream, tohex(data, 16)) << "key " << r.key << " offset " << r.offset;
    }
    uint8_t data[40], orig[40];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = orig[i] = uint8_t(i * 7);
    const uint8_t key[32] = {9, 8, 7};
    // XOR with the same stream undoes itself, so a second call with equal key and offset restores
    // the data. This also needs each call to start from a fresh state.
    rc4_skip_xor(key, sizeof(key), 256, data, sizeof(data));
    EXPECT_NE(0, std::memcmp(data, orig, sizeof(data)));
    rc4_skip_xor(key, sizeof(key), 256, data, sizeof(data));
    EXPECT_EQ(0, std::memcmp(data, orig, sizeof(data)));
    // RC4 key setup takes key bytes modulo the key length, so an empty key has to be refused.
    EXPECT_EQ(-1, rc4_skip_xor(key, 0, 0, data, sizeof(data)));
}

} // namespace
