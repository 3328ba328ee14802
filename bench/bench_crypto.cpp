// Our crypto against OpenSSL on the same inputs: PBKDF2 (passphrase to
// PSK), SHA-1/SHA-256/AES throughput and the cost of one 4-way handshake.
// Each of ours runs on the CPU's instructions ("native") and on the
// portable code; the closing lines print the time ratios.
//
// For the comparison on a CPU without SHA extensions, run it again as
//   OPENSSL_ia32cap=':~0x20000000' bench_crypto
// which keeps OpenSSL off those instructions; then compare the "portable
// code" lines.
#include "crypto/crypto.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs the same fixed inputs through the project's primitives and through OpenSSL, then sets the
// times side by side. The functions ending in _ours take a portable flag and hold a path_guard
// while they run, so one body serves both registrations. ratio_reporter collects the time of each
// successful run under its benchmark name, and main looks those names up in a table of pairs once
// all runs are over. The registered names and the strings in that table therefore have to stay in
// step.
const char *const pass = "password";
const uint8_t ssid[] = {'I', 'E', 'E', 'E'};

// Selects the code path for one benchmark's scope. The switch is global, so the destructor puts
// the native choice back before the next benchmark starts.
struct path_guard {
    explicit path_guard(bool portable) { crypto_force_portable(portable); }
    ~path_guard() { crypto_force_portable(false); }
};

void pbkdf2_ours(benchmark::State &st, bool portable) {
    path_guard g(portable);
    uint8_t psk[32];
    for (auto _ : st) {
        // A 32-octet PSK needs two SHA-1 sized blocks (20 octets, then 12 of the second), so one
        // call costs 2 x 4096 HMAC rounds.
        derive_pbkdf2_sha1(pass, ssid, sizeof(ssid), 4096, psk, sizeof(psk));
        benchmark::DoNotOptimize(psk);
    }
}
void pbkdf2_openssl(benchmark::State &st) {
    uint8_t psk[32];
    for (auto _ : st) {
        PKCS5_PBKDF2_HMAC_SHA1(pass, int(strlen(pass)), ssid, sizeof(ssid), 4096, sizeof(psk), psk);
        benchmark::DoNotOptimize(psk);
    }
}
// The second argument becomes the suffix of the name, here pbkdf2_ours/native, which is the key
// main searches for.
BENCHMARK_CAPTURE(pbkdf2_ours, native, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(pbkdf2_ours, portable, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(pbkdf2_openssl)->Unit(benchmark::kMicrosecond);

// Must stay a multiple of 16: the AES loop steps in whole blocks, 1024 of them for 16384 octets.
constexpr size_t BULK = 16384;
std::vector<uint8_t> bulk(BULK, 0x5a);

// The hash is a template argument so that one timing loop serves both. The output buffer is sized
// for SHA-256; SHA-1 fills only the first 20 octets.
template <int (*F)(size_t, const uint8_t *const *, const size_t *, uint8_t *)>
void hash_ours(benchmark::State &st, bool portable) {
    path_guard g(portable);
    // The hash functions take a list of fragments; the bulk buffer is passed as a list of one.
    const uint8_t *addr[1] = {bulk.data()};
    size_t len[1] = {BULK};
    uint8_t out[32];
    for (auto _ : st) {
        F(1, addr, len, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * BULK);
}
void hash_openssl(benchmark::State &st, const EVP_MD *md) {
    uint8_t out[32];
    for (auto _ : st) {
        EVP_Digest(bulk.data(), BULK, out, nullptr, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * BULK);
}
void sha1_ours(benchmark::State &st, bool portable) { hash_ours<hash_sha1_v>(st, portable); }
void sha256_ours(benchmark::State &st, bool portable) { hash_ours<hash_sha256_v>(st, portable); }
void sha1_openssl(benchmark::State &st) { hash_openssl(st, EVP_sha1()); }
void sha256_openssl(benchmark::State &st) { hash_openssl(st, EVP_sha256()); }
BENCHMARK_CAPTURE(sha1_ours, native, false);
BENCHMARK_CAPTURE(sha1_ours, portable, true);
BENCHMARK(sha1_openssl);
BENCHMARK_CAPTURE(sha256_ours, native, false);
BENCHMARK_CAPTURE(sha256_ours, portable, true);
BENCHMARK(sha256_openssl);

const uint8_t aes_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Block by block, as key wrap and CMAC use it.
void aes_ours(benchmark::State &st, bool portable) {
    path_guard g(portable);
    // The key is expanded once, outside the loop, so only block encryptions are timed.
    aes_ctx *ctx = aes_enc_open(aes_key, 16);
    std::vector<uint8_t> out(BULK);
    for (auto _ : st) {
        for (size_t i = 0; i < BULK; i += 16)
            aes_enc_block(ctx, bulk.data() + i, out.data() + i);
        benchmark::DoNotOptimize(out.data());
    }
    aes_enc_close(ctx);
    st.SetBytesProcessed(int64_t(st.iterations()) * BULK);
}
void aes_openssl(benchmark::State &st) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, aes_key, nullptr);
    // The input is whole blocks, so no padding is wanted and each pass is a single update without
    // a final call. ECB carries no chaining from one pass to the next, which lets the context be
    // reused.
    EVP_CIPHER_CTX_set_padding(c, 0);
    std::vector<uint8_t> out(BULK);
    int outl;
    for (auto _ : st) {
        EVP_EncryptUpdate(c, out.data(), &outl, bulk.data(), int(BULK));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    st.SetBytesProcessed(int64_t(st.iterations()) * BULK);
}
BENCHMARK_CAPTURE(aes_ours, native, false);
BENCHMARK_CAPTURE(aes_ours, portable, true);
BENCHMARK(aes_openssl);

// One 4-way handshake on the authenticator: the PTK (PRF-384), the MICs of
// messages 1 to 3 checked or written (three HMAC-SHA1 over ~121-octet
// frames) and the key data of message 3 wrapped (GTK KDE and RSN IE, 48
// octets).
uint8_t pmk[32], frame[121], keydata[48];
// Two 6-octet addresses and two 32-octet nonces make the 76 octets the PRF takes for a PTK.
uint8_t prf_data[76];

void handshake_ours(benchmark::State &st, bool portable) {
    path_guard g(portable);
    uint8_t ptk[48], mic[20], wrapped[56];
    for (auto _ : st) {
        prf_sha1(pmk, 32, "Pairwise key expansion", prf_data, sizeof(prf_data), ptk, sizeof(ptk));
        for (int i = 0; i < 3; i++)
            hmac_sha1_one(ptk, 16, frame, sizeof(frame), mic);
        // The wrap counts in 8-octet units: 48 / 8 = 6, and the result is one unit longer, 56
        // octets. The key is the second 16 octets of the PTK; the first 16 keyed the MICs.
        aes_key_wrap(ptk + 16, sizeof(keydata) / 8, keydata, wrapped);
        benchmark::DoNotOptimize(wrapped);
        benchmark::DoNotOptimize(mic);
    }
}
void handshake_openssl(benchmark::State &st) {
    // Three 20-octet HMAC outputs make 60 octets, of which a 48-octet PTK uses the front; a
    // 48-octet buffer would be overrun by the third. The message is the 22-character label with
    // its NUL (23), the 76 octets of data and one counter octet.
    uint8_t ptk[60], mic[20], wrapped[56], msg[23 + 76 + 1];
    static const char label[] = "Pairwise key expansion";
    // sizeof counts the terminating NUL, which is the zero octet the PRF puts between label and
    // data.
    std::memcpy(msg, label, sizeof(label));
    std::memcpy(msg + sizeof(label), prf_data, sizeof(prf_data));
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // OpenSSL refuses to initialise a wrap cipher on a context without this flag, so it has to be
    // set before the loop.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int outl;
    for (auto _ : st) {
        for (uint8_t i = 0; i < 3; i++) {
            // Only the counter in the last octet changes: 0, 1 and 2 give the output at offsets 0,
            // 20 and 40.
            msg[sizeof(msg) - 1] = i;
            HMAC(EVP_sha1(), pmk, 32, msg, sizeof(msg), ptk + 20 * i, nullptr);
        }
        for (int i = 0; i < 3; i++)
            HMAC(EVP_sha1(), ptk, 16, frame, sizeof(frame), mic, nullptr);
        // Initialised on every pass because the wrapping key belongs to the PTK just derived; the
        // null IV selects the default one.
        EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, ptk + 16, nullptr);
        EVP_EncryptUpdate(c, wrapped, &outl, keydata, sizeof(keydata));
        benchmark::DoNotOptimize(wrapped);
        benchmark::DoNotOptimize(mic);
    }
    EVP_CIPHER_CTX_free(c);
}
BENCHMARK_CAPTURE(handshake_ours, native, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(handshake_ours, portable, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(handshake_openssl)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so the ratios can be printed last.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        // Aggregates and failed runs are left out, so a failed benchmark has no entry and its row
        // is skipped later. The adjusted time is in the run's own unit: 250 us becomes 250 x 1e9 /
        // 1e6 = 250000 ns. With repetitions the last one stays.
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e9 /
                                         benchmark::GetTimeUnitMultiplier(r.time_unit);
        // The base class still has to be called, or the usual console table would vanish.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nSHA extensions in use for 'native': %s; AES instructions: %s\n",
                crypto_sha_accelerated() ? "yes" : "no", crypto_aes_accelerated() ? "yes" : "no");
    // A name here that matches no registered benchmark drops its row without a message.
    struct {
        const char *ours, *theirs, *what;
    } pairs[] = {
        {"pbkdf2_ours/native", "pbkdf2_openssl", "PBKDF2 4096 x 32 octets (target <= 0.5 with SHA extensions)"},
        {"pbkdf2_ours/portable", "pbkdf2_openssl", "PBKDF2, portable code"},
        {"sha1_ours/native", "sha1_openssl", "SHA-1 16 KiB"},
        {"sha1_ours/portable", "sha1_openssl", "SHA-1 16 KiB, portable code"},
        {"sha256_ours/native", "sha256_openssl", "SHA-256 16 KiB"},
        {"sha256_ours/portable", "sha256_openssl", "SHA-256 16 KiB, portable code"},
        {"aes_ours/native", "aes_openssl", "AES-128 16 KiB (ours block by block)"},
        {"aes_ours/portable", "aes_openssl", "AES-128 16 KiB, portable code"},
        {"handshake_ours/native", "handshake_openssl", "4-way handshake crypto"},
        {"handshake_ours/portable", "handshake_openssl", "4-way handshake crypto, portable code"},
    };
    std::printf("%-62s %12s %12s %8s\n", "time ratio ours/OpenSSL", "ours ns", "OpenSSL ns", "ratio");
    for (const auto &p : pairs) {
        // Either side may be absent, for instance when a command-line filter left it out.
        auto a = rep.ns.find(p.ours), b = rep.ns.find(p.theirs);
        if (a == rep.ns.end() || b == rep.ns.end())
            continue;
        // Below 1 ours is faster: 100 ns against 200 ns prints 0.500.
        std::printf("%-62s %12.0f %12.0f %8.3f\n", p.what, a->second, b->second, a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}
