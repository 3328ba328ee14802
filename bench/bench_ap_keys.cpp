// The authenticator's cost per completed handshake: its crypto alone
// (PTK derivation, the three MICs, the key wrap of 3/4) and whole 4-Way
// Handshakes back to back against an in-process station that uses the
// same project crypto. The handshake rate counts both sides on one core.
#include "ap_keys/ap_keys.h"
#include "common/common.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Times the authenticator's half of the handshake with fixed keys and addresses, first as bare
// crypto calls, then through the state machine itself. In the full run the send callback stores
// the outgoing frame in the global w, and the loop reads it back right after calling into the
// authenticator, so no event loop has to run. The station's answers come from reply, signed with a
// PTK derived here from the same psk. The benchmarks call quiet first because it fills psk and
// sets up the runtime.
const uint8_t aa[6] = {0x02, 0, 0, 0, 1, 0};
uint8_t psk[32];
const uint8_t sta_ie[] = {48, 20, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 2, 0, 0};

void quiet() {
    static bool once = [] {
        debug_level = MSG_ERROR + 1;
        eloop_setup();
        std::memset(psk, 0xa5, sizeof(psk));
        return true;
    }();
    (void)once;
}

// AP-side crypto of one handshake, in the order the authenticator runs it.
void BM_ap_crypto_per_handshake(benchmark::State &state) {
    quiet();
    // The frame has room for the 99 fixed octets of an EAPOL-Key frame plus 56 of wrapped key
    // data: 48 plain octets grow by 8 in the key wrap.
    uint8_t spa[6] = {0x02, 0, 0, 0, 2, 1}, anonce[32], snonce[32], ptk[48], frame[99 + 56], mic[16];
    uint8_t plain[48], wrapped[56];
    std::memset(anonce, 1, 32);
    std::memset(snonce, 2, 32);
    std::memset(frame, 0, sizeof(frame));
    std::memset(plain, 3, sizeof(plain));
    for (auto _ : state) {
        increment_be_counter(anonce, 32);                                                       // ANonce
        derive_ptk(psk, 32, "Pairwise key expansion", aa, spa, anonce, snonce, ptk, 48, 0);     // from 2/4
        compute_key_mic(ptk, 2, frame, 99 + 22, mic);                                           // verify 2/4
        aes_key_wrap(ptk + 16, 6, plain, wrapped);                                              // 3/4 Key Data
        compute_key_mic(ptk, 2, frame, sizeof(frame), mic);                                     // sign 3/4
        compute_key_mic(ptk, 2, frame, 99, mic);                                                // verify 4/4
        benchmark::DoNotOptimize(mic);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ap_crypto_per_handshake);

// Random draws are per group key (GMK, GTK), not per handshake: ANonces come
// from the group's key counter. Shown for scale.
void BM_random_32_octets(benchmark::State &state) {
    quiet();
    uint8_t buf[32];
    for (auto _ : state) {
        random_get_bytes(buf, sizeof(buf));
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_random_32_octets);

struct world {
    authenticator *auth;
    key_sm *sm;
    std::vector<uint8_t> last;
    int installs;
} w;

// Builds a station's EAPOL-Key frame: 99 fixed octets, then len octets of key data. The replay
// counter at offset 9 is copied from the frame being answered, and a null nonce leaves that field
// zero. With the 22 octets of sta_ie the frame has 121 octets and its length field says 117, since
// that leaves out the 4-octet EAPOL header.
std::vector<uint8_t> reply(const uint8_t *ptk, const std::vector<uint8_t> &to, uint16_t info, const uint8_t *nonce,
                           const uint8_t *data, size_t len) {
    std::vector<uint8_t> f(99 + len, 0);
    f[0] = 2;
    f[1] = 3;
    put_be16(&f[2], uint16_t(f.size() - 4));
    f[4] = 2;
    put_be16(&f[5], uint16_t(info | 2));
    std::memcpy(&f[9], &to[9], 8);
    if (nonce)
        std::memcpy(&f[17], nonce, 32);
    put_be16(&f[97], uint16_t(len));
    if (len)
        std::memcpy(&f[99], data, len);
    // The MIC covers the whole frame with its own field at offset 81 still zero, so it has to be
    // written last.
    compute_key_mic(ptk, 2, f.data(), f.size(), &f[81]);
    return f;
}

// Arg 1: the portable crypto code, as on a CPU without SHA/AES instructions.
void BM_handshakes_back_to_back(benchmark::State &state) {
    quiet();
    crypto_force_portable(state.range(0) != 0);
    authenticator_callbacks cb{};
    // A non-null prev asks for another candidate after that one; null ends the search after the
    // single PSK.
    cb.cb_get_psk = [](void *, const uint8_t *, const uint8_t *prev) -> const uint8_t * {
        return prev ? nullptr : psk;
    };
    cb.cb_set_key = [](void *, int, int alg, const uint8_t *, int, const uint8_t *, size_t) {
        w.installs += alg != 0;
        return 0;
    };
    cb.cb_send_eapol = [](void *, const uint8_t *, const uint8_t *d, size_t len, int) {
        w.last.assign(d, d + len);
        return 0;
    };
    authenticator_config c{};
    c.wpa = PROTO_RSN;
    c.wpa_key_mgmt = AKM_PSK;
    c.rsn_pairwise = c.wpa_pairwise = c.wpa_group = CIPHER_CCMP;
    c.eapol_version = 2;
    w.auth = authenticator_init(aa, &c, &cb);
    authenticator_init_keys(w.auth);
    uint8_t spa[6] = {0x02, 0, 0, 0, 2, 1}, snonce[32], ptk[48], gtk_plain[64];
    std::memset(snonce, 0x5c, sizeof(snonce));
    uint64_t n = 0;
    for (auto _ : state) {
        // The address follows the low 16 bits of n: n = 515 gives 02:00:00:00:02:03.
        spa[4] = uint8_t(n >> 8);
        spa[5] = uint8_t(n);
        n++;
        w.sm = key_sm_init(w.auth, spa);
        validate_sta_ie(w.auth, w.sm, sta_ie, sizeof(sta_ie));
        key_sm_associated(w.auth, w.sm);
        // Station: PTK from 1/4, answer 2/4; check and unwrap 3/4, answer 4/4.
        const std::vector<uint8_t> m1 = w.last;
        derive_ptk(psk, 32, "Pairwise key expansion", spa, aa, snonce, &m1[17], ptk, 48, 0);
        auto r2 = reply(ptk, m1, KEY_INFO_KEY_TYPE | KEY_INFO_MIC, snonce, sta_ie, sizeof(sta_ie));
        // The 3/4 sent during this call replaces w.last, which is why m1 is a copy.
        wpa_receive_key(w.auth, w.sm, r2.data(), r2.size());
        std::vector<uint8_t> m3 = w.last;
        uint8_t mic[16], got[16];
        std::memcpy(got, &m3[81], 16);
        // The sender computed the MIC over a zeroed field, so it is saved and cleared before the
        // recomputation.
        std::memset(&m3[81], 0, 16);
        compute_key_mic(ptk, 2, m3.data(), m3.size(), mic);
        const size_t kd = get_be16(&m3[97]);
        // Unwrapping yields 8 octets less than it is given, so up to 72 octets of key data fit the
        // 64-octet buffer; the length is tested before the unwrap writes there.
        if (std::memcmp(mic, got, 16) || kd > sizeof(gtk_plain) + 8 ||
            aes_key_unwrap_buf(ptk + 16, &m3[99], kd, gtk_plain)) {
            state.SkipWithError("3/4 did not verify");
            break;
        }
        auto r4 = reply(ptk, m3, KEY_INFO_KEY_TYPE | KEY_INFO_MIC | KEY_INFO_SECURE, nullptr, nullptr, 0);
        wpa_receive_key(w.auth, w.sm, r4.data(), r4.size());
        if (key_sm_ptk_state(w.sm) != wpa_ptk_state::PTKINITDONE) {
            state.SkipWithError("handshake did not complete");
            break;
        }
        key_sm_deinit(w.sm);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["handshakes_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    authenticator_deinit(w.auth);
    // The switch is global, so a benchmark run after this one would otherwise inherit the portable
    // code.
    crypto_force_portable(false);
}
BENCHMARK(BM_handshakes_back_to_back)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
