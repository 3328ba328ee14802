// EAPOL-Key frames from an access point into the supplicant's receive path.
// Input: [suites][flags][frame]. suites picks WPA or RSN, the ciphers and
// the AKM; flags bits 0-1 pick how far the handshake has gone (nothing, 1/4
// answered, completed), bit 2 wraps the frame's Key Data with the KEK, bit
// 3 puts the ANonce of the handshake into the frame, bit 4 puts a correct
// MIC on it, so the fuzzer reaches the handlers behind the MIC check.
#include <cstring>
#include <vector>

#include "common/common.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "station_keys/station_keys.h"
#include "fuzz_supp_util.h"

namespace {

using namespace fuzz_supp;

struct suites {
    unsigned proto, pairwise, group, akm, mgmt;
    int mfp;
};
const suites table[] = {
    {PROTO_RSN, CIPHER_CCMP, CIPHER_CCMP, AKM_PSK, 0, 0},
    {PROTO_RSN, CIPHER_CCMP, CIPHER_TKIP, AKM_PSK, 0, 0},
    {PROTO_RSN, CIPHER_CCMP, CIPHER_CCMP, AKM_PSK_SHA256, CIPHER_AES_128_CMAC, 2},
    {PROTO_WPA, CIPHER_TKIP, CIPHER_TKIP, AKM_PSK, 0, 0},
    {PROTO_RSN, CIPHER_TKIP, CIPHER_TKIP, AKM_PSK, 0, 0},
    {PROTO_RSN, CIPHER_CCMP, CIPHER_WEP104, AKM_IEEE8021X, 0, 0},
};

// A 1/4 from the AP, to bring the machine to a known PTK.
std::vector<uint8_t> msg1(const suites &s, const uint8_t *anonce, uint64_t counter) {
    std::vector<uint8_t> f(99, 0);
    f[0] = 2;
    f[1] = 3;
    put_be16(&f[2], 95);
    f[4] = s.proto == PROTO_RSN ? 2 : 254;
    const int ver = akm_uses_sha256(s.akm) ? 3 : s.pairwise == CIPHER_CCMP ? 2 : 1;
    put_be16(&f[5], uint16_t(KEY_INFO_KEY_TYPE | KEY_INFO_ACK | ver));
    put_be16(&f[7], s.pairwise == CIPHER_TKIP ? 32 : 16);
    put_be64(&f[9], counter);
    std::memcpy(&f[17], anonce, 32);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        debug_level = MSG_ERROR + 1;
        eloop_setup();
        return true;
    }();
    (void)once;
    if (size < 2)
        return 0;
    const suites &s = table[data[0] % (sizeof(table) / sizeof(table[0]))];
    const uint8_t flags = data[1];
    data += 2;
    size -= 2;

    world w;
    cur = &w;
    const supplicant_callbacks cb = callbacks();
    supp_sm *sm = supp_sm_init(&cb);
    if (!sm)
        return 0;
    supp_set_own_addr(sm, spa);
    supp_set_param(sm, supp_param::proto, s.proto);
    supp_set_param(sm, supp_param::pairwise, s.pairwise);
    supp_set_param(sm, supp_param::group, s.group);
    supp_set_param(sm, supp_param::key_mgmt, s.akm);
    supp_set_param(sm, supp_param::mgmt_group, s.mgmt);
    supp_set_param(sm, supp_param::mfp, unsigned(s.mfp));
    supp_set_param(sm, supp_param::rsn_enabled, 1);
    uint8_t ie[64];
    size_t ie_len = sizeof(ie);
    set_own_ie_default(sm, ie, &ie_len);
    // The AP advertises what the station asked for; a frame with other IEs
    // exercises the mismatch paths.
    if (s.proto == PROTO_RSN)
        set_ap_rsn_ie(sm, {ie, ie_len});
    else
        set_ap_wpa_ie(sm, {ie, ie_len});
    supp_set_pmk(sm, pmk);
    supp_notify_assoc(sm, aa);

    uint8_t anonce[32], ptk[64] = {};
    std::memset(anonce, 0x3c, sizeof(anonce));
    const int stage = flags & 3;
    const size_t ptk_len = s.pairwise == CIPHER_TKIP ? 64 : 48;
    if (stage >= 1) {
        auto m1 = msg1(s, anonce, 1);
        supp_rx_eapol(sm, aa, m1);
        if (!w.sent.empty() && w.sent.back().size() >= 99)
            derive_ptk(pmk, 32, "Pairwise key expansion", aa, spa, anonce, &w.sent.back()[17], ptk, ptk_len,
                       akm_uses_sha256(s.akm));
    }
    if (stage >= 2) {
        // Complete with a 3/4 carrying the IE and, for RSN, a GTK.
        std::vector<uint8_t> kd(ie, ie + ie_len);
        if (s.proto == PROTO_RSN) {
            const uint8_t gtk_kde[] = {0xdd, 22, 0x00, 0x0f, 0xac, 1, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                       9,    10, 11,   12,   13,   14, 15, 16};
            kd.insert(kd.end(), gtk_kde, gtk_kde + sizeof(gtk_kde));
            kd.push_back(0xdd);
            while (kd.size() % 8)
                kd.push_back(0);
        }
        std::vector<uint8_t> wrapped(kd.size() + 8);
        const bool rsn = s.proto == PROTO_RSN;
        if (rsn)
            aes_key_wrap(ptk + 16, kd.size() / 8, kd.data(), wrapped.data());
        const auto &body = rsn ? wrapped : kd;
        std::vector<uint8_t> m3 = msg1(s, anonce, 2);
        m3.resize(99 + body.size());
        put_be16(&m3[2], uint16_t(m3.size() - 4));
        uint16_t info = get_be16(&m3[5]) | KEY_INFO_INSTALL | KEY_INFO_MIC;
        if (rsn)
            info |= KEY_INFO_SECURE | KEY_INFO_ENCR_KEY_DATA;
        put_be16(&m3[5], info);
        put_be16(&m3[97], uint16_t(body.size()));
        std::memcpy(&m3[99], body.data(), body.size());
        eapol_key_set_mic(m3, ptk);
        supp_rx_eapol(sm, aa, m3);
    }

    std::vector<uint8_t> frame(data, data + size);
    if (frame.size() >= 99) {
        if (flags & 4) {
            const size_t n = (frame.size() - 99) / 8 * 8;
            if (n >= 8) {
                std::vector<uint8_t> out(n + 8);
                aes_key_wrap(ptk + 16, n / 8, &frame[99], out.data());
                frame.resize(99);
                frame.insert(frame.end(), out.begin(), out.end());
                put_be16(&frame[97], uint16_t(out.size()));
                put_be16(&frame[2], uint16_t(frame.size() - 4));
            }
        }
        if (flags & 8)
            std::memcpy(&frame[17], anonce, 32);
        if (flags & 16)
            eapol_key_set_mic(frame, ptk);
    }
    supp_rx_eapol(sm, aa, frame);
    supp_key_request(sm, flags & 32 ? 1 : 0, flags & 64 ? 1 : 0);

    supp_sm_deinit(sm);
    return 0;
}
