// Loading a station configuration of 64 passphrase networks (each passphrase
// becomes a PSK through PBKDF2 at load) against OpenSSL's PBKDF2 alone for
// the same 64 derivations. The closing lines print the time ratio, on the
// CPU's instructions ("native") and on the portable code.
#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "station/config.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Measures the configuration loader on a generated file and compares it with bare key derivation
// over the same data. networks() is the single source of names and passphrases, so the file and
// the OpenSSL loop cannot drift apart. config_file() writes the file on first use, before the
// timed loop, and main removes it after the results are printed.
constexpr int NETWORKS = 64;

struct network_text {
    std::string ssid, passphrase;
};

std::vector<network_text> networks() {
    std::vector<network_text> out;
    // Entry 2 is bench-net-2 with "passphrase number 15838". Passphrases come out 19 to 24
    // characters long, within the 8 to 63 that WPA allows, and no two entries share a name or
    // passphrase, so no derivation repeats another.
    for (int i = 0; i < NETWORKS; i++)
        out.push_back({"bench-net-" + std::to_string(i), "passphrase number " + std::to_string(i * 7919)});
    return out;
}

// The static initialiser writes the file once per process, and later calls only return the path. A
// failed open is not reported here: the path is returned all the same.
const std::string &config_file() {
    static const std::string path = [] {
        // The process id keeps simultaneous runs from sharing a file.
        std::string p = "/tmp/bench_station_config_" + std::to_string(getpid()) + ".conf";
        FILE *f = fopen(p.c_str(), "w");
        if (f) {
            fputs("ctrl_interface=/var/run/tessaly\nupdate_config=1\n", f);
            for (const auto &n : networks())
                fprintf(f, "\nnetwork={\n\tssid=\"%s\"\n\tpsk=\"%s\"\n\tkey_mgmt=WPA-PSK\n}\n", n.ssid.c_str(),
                        n.passphrase.c_str());
            fclose(f);
        }
        return p;
    }();
    return path;
}

struct path_guard {
    explicit path_guard(bool portable) { crypto_force_portable(portable); }
    ~path_guard() { crypto_force_portable(false); }
};

void load_ours(benchmark::State &st, bool portable) {
    path_guard g(portable);
    const std::string &p = config_file();
    for (auto _ : st) {
        // The file is parsed afresh on each pass and the result freed, so one pass covers opening,
        // parsing, derivation and release.
        sta_config *c = config_read(p.c_str());
        if (!c) {
            st.SkipWithError("configuration did not load");
            break;
        }
        benchmark::DoNotOptimize(c->networks->psk);
        config_free(c);
    }
}

void pbkdf2_openssl_64(benchmark::State &st) {
    // Built before the loop so that making the strings is not timed. One pass is then 64
    // derivations of two blocks with 4096 rounds each, 524288 HMAC rounds.
    const auto nets = networks();
    uint8_t psk[32];
    for (auto _ : st) {
        for (const auto &n : nets) {
            PKCS5_PBKDF2_HMAC_SHA1(n.passphrase.data(), int(n.passphrase.size()),
                                   reinterpret_cast<const unsigned char *>(n.ssid.data()), int(n.ssid.size()),
                                   4096, sizeof(psk), psk);
            benchmark::DoNotOptimize(psk);
        }
    }
}

BENCHMARK_CAPTURE(load_ours, native, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_ours, portable, true)->Unit(benchmark::kMillisecond);
BENCHMARK(pbkdf2_openssl_64)->Unit(benchmark::kMillisecond);

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        // Converts to nanoseconds whatever the unit: 12 ms becomes 12 x 1e9 / 1e3 = 12000000.
        // Failed runs get no entry, so their rows are skipped below.
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                ns[r.benchmark_name()] =
                    r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    debug_level = MSG_ERROR; // the loader's trace is not what is measured
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nSHA extensions in use for 'native': %s\n", crypto_sha_accelerated() ? "yes" : "no");
    std::printf("%-62s %12s %12s %8s\n", "time ratio ours/OpenSSL", "ours ns", "OpenSSL ns", "ratio");
    struct {
        const char *ours, *what;
    } rows[] = {
        {"load_ours/native", "64 passphrase networks loaded vs 64 derivations"},
        {"load_ours/portable", "the same, portable code"},
    };
    for (const auto &r : rows) {
        // Both rows divide by the same OpenSSL time, as that side has no portable variant.
        auto a = rep.ns.find(r.ours), b = rep.ns.find("pbkdf2_openssl_64");
        if (a == rep.ns.end() || b == rep.ns.end())
            continue;
        std::printf("%-62s %12.0f %12.0f %8.3f\n", r.what, a->second, b->second, a->second / b->second);
    }
    // If a filter kept load_ours from running, this call first creates the file and then removes
    // it.
    unlink(config_file().c_str());
    benchmark::Shutdown();
    return 0;
}
