// Byte buffers, OS services, hex/MAC/SSID text and base64.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/runtime.h"

// A request the allocator cannot meet answers null instead of ending the
// test (fallible_vector's failure path).
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Growing a null pointer allocates the buffer, and growing an existing one adds room behind the
// data already used. The sizes are exact: 10 octets used plus 4 requested gives 14, with no
// rounding up.
TEST(wpabuf, grow_from_empty_creates_exact_size_and_keeps_data) {
    wpabuf *b = nullptr;
    ASSERT_EQ(0, wpabuf_grow(&b, 10));
    EXPECT_EQ(10u, b->size);
    EXPECT_EQ(0u, wpabuf_len(b));
    wpabuf_append_data(b, "0123456789", 10);
    ASSERT_EQ(0, wpabuf_grow(&b, 4));
    EXPECT_EQ(14u, b->size);
    // The same kind of value in both byte orders: 0x888e lands as 88 8e, 0x0102 as 02 01, which
    // fills the buffer to its last octet.
    wpabuf_put_be16(b, 0x888e);
    wpabuf_put_le16(b, 0x0102);
    EXPECT_EQ(0, memcmp(wpabuf_head(b), "0123456789\x88\x8e\x02\x01", 14));
    // The clone has its own owner, so b can be released by hand without touching it.
    wpabuf_ptr c(wpabuf_clone(b));
    EXPECT_EQ(14u, wpabuf_len(c.get()));
    wpabuf_release(b);
    // Releasing null has to be harmless.
    wpabuf_release(nullptr);
}

TEST(wpabuf_death_test, append_past_size_aborts) {
    wpabuf_ptr b(wpabuf_new(4));
    wpabuf_append(b.get(), 4); // exactly up to size is fine
    // The statement runs in a child process, so sending debug output to stderr, where the pattern
    // is matched, leaves this process as it was. The fifth octet is counted before the check
    // fires, hence used=5 with size=4.
    EXPECT_DEATH((debug_set_output(stderr), wpabuf_append(b.get(), 1)), "size=4 used=5\\) overflow len=1");
}

// A read that does not fit returns nothing and consumes nothing. After le16 one octet is left:
// be16 fails on it, yet u8 still gets the 3.
TEST(byte_reader, short_input_yields_nothing) {
    const uint8_t d[] = {1, 2, 3};
    byte_reader r(d);
    EXPECT_EQ(0x0201, r.le16().value());
    EXPECT_FALSE(r.be16().has_value());
    EXPECT_EQ(3, r.u8().value());
    EXPECT_FALSE(r.u8().has_value());
    EXPECT_FALSE(r.bytes(1).has_value());
}

TEST(byte_writer, writes_each_byte_order_and_stops_at_the_first_field_that_does_not_fit) {
    uint8_t buf[8];
    // The filler shows which octets were written, so a partly stored le32 would be seen.
    memset(buf, 0xee, sizeof(buf));
    byte_writer w(buf);
    // One octet plus two fields of two octets makes 5 of the 8.
    w.u8(0x01).le16(0x0302).be16(0x0405);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.size(), 5u);
    w.le32(0x09080706); // 3 octets left
    w.u8(0x0a);         // would fit, but the frame is already broken
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.size(), 5u);
    const uint8_t want[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xee, 0xee, 0xee};
    EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
}

// Elements that own memory: a move that copied or lost one shows as a wrong
// value, a leak or a double free under the sanitizers.
malloc_ptr<char> text_of(int i) {
    // Twelve octets hold the longest 32-bit value, "-2147483648", with its terminating zero. The
    // returned pointer owns the block.
    char *p = static_cast<char *>(malloc(12));
    snprintf(p, 12, "%d", i);
    return malloc_ptr<char>(p);
}

// The text of each element equals its first index, so a shift shows at once. Erasing index 10 and
// then the last element drops "10" and "99" from the hundred, which leaves "11" at index 10 and
// "98" at index 97.
TEST(fallible_vector, grows_moving_its_elements_and_erases_in_order) {
    fallible_vector<malloc_ptr<char>> v;
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(v.push_back(text_of(i)));
    v.erase(v.begin() + 10);
    v.erase(v.end() - 1);
    ASSERT_EQ(v.size(), 98u);
    EXPECT_STREQ(v[9].get(), "9");
    EXPECT_STREQ(v[10].get(), "11");
    EXPECT_STREQ(v[97].get(), "98");
    fallible_vector<malloc_ptr<char>> w = std::move(v);
    // A move hands over all elements and leaves the source empty, not merely unspecified.
    EXPECT_TRUE(v.empty());
    EXPECT_STREQ(w.front().get(), "0");
    w.clear();
    EXPECT_TRUE(w.empty());
    // A cleared array has to accept elements again.
    ASSERT_TRUE(w.push_back(text_of(7)));
    EXPECT_STREQ(w[0].get(), "7");
}

// The sizes no allocator gives: past what size_t can count, and a request
// the allocator refuses. Either way the array stays as it was and goes on.
TEST(fallible_vector, growth_that_cannot_be_had_leaves_the_array_as_it_was) {
    // With a 64-bit size_t the first count is 2^62, whose size in octets wraps around to 0, so a
    // plain multiplication would ask for nothing. The second, 2^61 - 1, still multiplies to a
    // valid number and has to be refused by the allocator itself.
    const size_t sizes[] = {SIZE_MAX / sizeof(uint32_t) + 1, SIZE_MAX / 2 / sizeof(uint32_t)};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        fallible_vector<uint32_t> v;
        // The failure is tried twice, here with no storage yet and below with two elements to
        // preserve.
        ASSERT_FALSE(v.reserve(n));
        ASSERT_TRUE(v.push_back(1));
        ASSERT_TRUE(v.push_back(2));
        EXPECT_FALSE(v.reserve(n));
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0], 1u);
        EXPECT_EQ(v[1], 2u);
        const uint32_t more[] = {3, 4};
        ASSERT_TRUE(v.append(more));
        EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.end()), std::vector<uint32_t>({1, 2, 3, 4}));
    }
}

// The relative result depends on the current directory, so the test moves to a known one. It goes
// back before the comparisons, since the directory belongs to the whole process and later tests
// share it.
TEST(os, make_absolute_path) {
    char old[1024];
    ASSERT_TRUE(getcwd(old, sizeof(old)));
    ASSERT_EQ(0, chdir("/tmp"));
    malloc_ptr<char> rel(os_make_absolute_path("a/b"));
    malloc_ptr<char> abs(os_make_absolute_path("/etc/x"));
    ASSERT_EQ(0, chdir(old));
    EXPECT_STREQ("/tmp/a/b", rel.get());
    EXPECT_STREQ("/etc/x", abs.get());
}

// A directory or a device named where a file is expected (an entropy file
// given as ".") is no file to read.
TEST(os, read_whole_file_reads_only_regular_files) {
    char path[] = "/tmp/cv_read_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "abc", 3));
    close(fd);
    size_t len = 0;
    malloc_ptr<uint8_t> file(os_read_whole_file(path, &len));
    // Removed before the first assertion on the result, so a failure leaves no file behind.
    unlink(path);
    ASSERT_NE(nullptr, file.get());
    EXPECT_EQ(3u, len);
    // Compares four octets although the length is 3, because the terminating zero lies beyond the
    // reported length.
    EXPECT_EQ(0, memcmp(file.get(), "abc", 4)) << "contents and a terminating zero";
    for (const char *other : {"/tmp", "/dev/null"}) {
        // A refused file must leave the length untouched; 7 would be overwritten by any store of a
        // real size.
        len = 7;
        EXPECT_EQ(nullptr, malloc_ptr<uint8_t>(os_read_whole_file(other, &len)).get()) << other;
        EXPECT_EQ(7u, len) << other;
    }
}

TEST(os, copy_string_always_terminates) {
    char buf[4];
    // The result is the length of the source, 6, not of the copy. A value not below the buffer
    // size therefore tells the caller that the text was cut.
    EXPECT_EQ(6u, os_copy_string(buf, "abcdef", sizeof(buf)));
    EXPECT_STREQ("abc", buf);
}

// The strict parser takes colons and two digits per octet and nothing else. The loose one accepts
// other separators or none and returns how many characters it used, so "001122334455xyz" gives 12
// and leaves "xyz" to the caller, while eleven digits give -1.
TEST(text, mac_address_forms) {
    uint8_t a[6];
    EXPECT_EQ(0, parse_mac_address("00:11:22:33:44:55", a));
    EXPECT_EQ(0x55, a[5]);
    EXPECT_EQ(-1, parse_mac_address("00-11-22-33-44-55", a));
    EXPECT_EQ(-1, parse_mac_address("00:11:22:33:44:5", a));
    struct {
        const char *txt;
        int consumed;
    } loose[] = {{"00-11-22-33-44-55", 17}, {"0011.2233.4455", 14}, {"001122334455xyz", 12}, {"00112233445", -1}};
    for (auto &l : loose) {
        uint8_t b[6] = {};
        EXPECT_EQ(l.consumed, parse_mac_address_loose(l.txt, b)) << l.txt;
        if (l.consumed > 0) {
            EXPECT_EQ(0x44, b[4]);
        }
    }
}

TEST(text, hex_conversions) {
    uint8_t b[3];
    EXPECT_EQ(0, hex_to_bytes("a0B1c2", b, 3));
    EXPECT_EQ(0xc2, b[2]);
    EXPECT_EQ(-1, hex_to_bytes("a0g1", b, 2));
    char out[6];
    // Three octets would need six digits and a zero, seven characters in a buffer of six. Whole
    // octets are dropped, never half of one, so four digits remain.
    EXPECT_EQ(4, format_hex(out, sizeof(out), b, 3)); // third octet does not fit
    EXPECT_STREQ("a0b1", out);
    EXPECT_EQ(0, format_hex(out, 0, b, 3));
    // Adding one to 00 ff ff carries through two octets and gives 01 00 00.
    uint8_t ctr[3] = {0x00, 0xff, 0xff};
    increment_be_counter(ctr, 3);
    EXPECT_EQ(0x01, ctr[0]);
    EXPECT_EQ(0x00, ctr[2]);
}

// A control character becomes an underscore, and input beyond 32 octets, the longest SSID, is cut.
TEST(text, ssid_printable) {
    const uint8_t tab[] = {'a', '\t', 'b'};
    EXPECT_STREQ("a_b", ssid_printable(tab, 3));
    uint8_t longer[40];
    memset(longer, 'x', sizeof(longer));
    EXPECT_EQ(32u, strlen(ssid_printable(longer, sizeof(longer))));
    EXPECT_STREQ("", ssid_printable(nullptr, 0)) << "a BSS without SSID element";
}

// Lines break after 72 characters: 54 octets encode to exactly 72, and the newline at index 72
// makes 73. Decoding needs a multiple of four characters once newlines are skipped, so "QQ=" fails
// while "QU\nJD\n" counts as "QUJD" and gives "ABC".
TEST(base64, edge_cases_from_the_format) {
    size_t len = 99;
    uint8_t data54[54] = {};
    malloc_ptr<char> e(base64_encode_text(data54, 54, &len));
    EXPECT_EQ(73u, len);
    EXPECT_EQ('\n', e.get()[72]);
    malloc_ptr<char> z(base64_encode_text(data54, 0, &len));
    EXPECT_EQ(0u, len);
    EXPECT_STREQ("", z.get());
    malloc_ptr<uint8_t> d(base64_decode_text("QQ==", 4, &len));
    ASSERT_TRUE(d);
    EXPECT_EQ(1u, len);
    EXPECT_EQ(0x41, d.get()[0]);
    EXPECT_FALSE(base64_decode_text("QQ=", 3, &len));
    malloc_ptr<uint8_t> nl(base64_decode_text("QU\nJD\n", 6, &len));
    ASSERT_TRUE(nl);
    EXPECT_EQ(3u, len);
    EXPECT_EQ(0, memcmp(nl.get(), "ABC", 3));
}

// OpenSSL's encoder as the oracle: same characters once newlines are removed.
TEST(base64, matches_open_ssl_on_random_input) {
    // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 300; iter++) {
        size_t n = rng() % 200;
        std::vector<uint8_t> in(n);
        for (auto &b : in)
            b = uint8_t(rng());
        // Four characters for each started group of three octets, plus the zero that
        // EVP_EncodeBlock appends. One octet needs 4 + 1 = 5.
        std::vector<unsigned char> ref(4 * ((n + 2) / 3) + 1);
        int rl = EVP_EncodeBlock(ref.data(), in.data(), int(n));
        size_t ol;
        malloc_ptr<char> ours(base64_encode_text(in.data(), n, &ol));
        std::string s(ours.get(), ol);
        std::string flat;
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] == '\n') {
                // a newline only after every 72 characters or at the end
                EXPECT_TRUE(flat.size() % 72 == 0 || i == s.size() - 1) << n;
                continue;
            }
            flat += s[i];
        }
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ref.data()), size_t(rl)), flat) << n;
        size_t dl;
        malloc_ptr<uint8_t> back(base64_decode_text(ours.get(), ol, &dl));
        // Empty input encodes to empty text, which the decoder answers with null, so there is no
        // round trip to compare.
        if (n == 0) {
            EXPECT_FALSE(back);
            continue;
        }
        ASSERT_TRUE(back);
        EXPECT_EQ(n, dl);
        EXPECT_EQ(0, memcmp(back.get(), in.data(), n));
    }
}

} // namespace
