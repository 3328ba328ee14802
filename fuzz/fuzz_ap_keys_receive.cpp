// EAPOL-Key frames from a station into the authenticator's receive path.
// Input: [state][flags][frame]. state picks where the station's handshake
// stands (waiting for 2/4, for 4/4, for the group 2/2); flags bit 0 makes
// the harness put a correct MIC on the frame so the fuzzer reaches what
// lies behind the MIC check (Requests, state changes, rekeying, and the
// PeerKey relay: peerkey is on and the station names itself as the peer).
#include <cstring>
#include <vector>

#include "ap_keys/ap_keys.h"
#include "common/common.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"

namespace {

const uint8_t aa[6] = {0x02, 0, 0, 0, 1, 0};
const uint8_t spa[6] = {0x02, 0, 0, 0, 2, 1};
const uint8_t psk[32] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                         0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                         0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
const uint8_t sta_ie[] = {48, 20, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 2, 0, 0};

struct world {
    authenticator *auth = nullptr;
    key_sm *sm = nullptr;
    std::vector<std::vector<uint8_t>> sent;
    uint8_t ptk[64];
};
world *cur;

authenticator_callbacks callbacks() {
    authenticator_callbacks cb{};
    cb.cb_get_psk = [](void *, const uint8_t *, const uint8_t *prev) -> const uint8_t * {
        return prev ? nullptr : psk;
    };
    cb.cb_set_key = [](void *, int, int, const uint8_t *, int, const uint8_t *, size_t) { return 0; };
    cb.cb_send_eapol = [](void *, const uint8_t *, const uint8_t *d, size_t len, int) {
        cur->sent.emplace_back(d, d + len);
        return 0;
    };
    cb.cb_for_each_sta = [](void *, int (*fn)(key_sm *, void *), void *ctx) {
        return cur->sm ? fn(cur->sm, ctx) : 0;
    };
    return cb;
}

std::vector<uint8_t> reply(const std::vector<uint8_t> &to, uint16_t info, const uint8_t *nonce, const uint8_t *data,
                           size_t data_len) {
    std::vector<uint8_t> f(99 + data_len, 0);
    f[0] = 2;
    f[1] = 3;
    put_be16(&f[2], uint16_t(f.size() - 4));
    f[4] = 2;
    put_be16(&f[5], uint16_t(info | 2));
    std::memcpy(&f[9], &to[9], 8);
    if (nonce)
        std::memcpy(&f[17], nonce, 32);
    put_be16(&f[97], uint16_t(data_len));
    if (data_len)
        std::memcpy(&f[99], data, data_len);
    compute_key_mic(cur->ptk, 2, f.data(), f.size(), &f[81]);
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
    const int state = data[0] % 3;
    const bool fix_mic = data[1] & 1;
    data += 2;
    size -= 2;

    // One authenticator for the run (its group keys move on between
    // inputs); a fresh station machine per input.
    static world w;
    cur = &w;
    if (!w.auth) {
        authenticator_config c{};
        c.wpa = PROTO_RSN;
        c.wpa_key_mgmt = AKM_PSK;
        c.rsn_pairwise = c.wpa_pairwise = c.wpa_group = CIPHER_CCMP;
        c.eapol_version = 2;
        c.peerkey = 1;
        authenticator_callbacks cb = callbacks();
        w.auth = authenticator_init(aa, &c, &cb);
        if (!w.auth)
            return 0;
        authenticator_init_keys(w.auth);
    }
    w.sent.clear();
    w.sm = key_sm_init(w.auth, spa);
    validate_sta_ie(w.auth, w.sm, sta_ie, sizeof(sta_ie));
    key_sm_associated(w.auth, w.sm);

    // Walk the handshake to the chosen point.
    uint8_t snonce[32];
    std::memset(snonce, 0x5c, sizeof(snonce));
    if (!w.sent.empty()) {
        const auto m1 = w.sent.back();
        derive_ptk(psk, 32, "Pairwise key expansion", aa, spa, &m1[17], snonce, w.ptk, 48, 0);
        if (state >= 1) {
            auto r2 = reply(m1, KEY_INFO_KEY_TYPE | KEY_INFO_MIC, snonce, sta_ie, sizeof(sta_ie));
            wpa_receive_key(w.auth, w.sm, r2.data(), r2.size());
        }
        if (state >= 2 && w.sent.size() >= 2) {
            auto r4 = reply(w.sent.back(), KEY_INFO_KEY_TYPE | KEY_INFO_MIC | KEY_INFO_SECURE, nullptr, nullptr, 0);
            wpa_receive_key(w.auth, w.sm, r4.data(), r4.size());
            rekey_gtk_now(w.auth); // leaves a group 1/2 outstanding
        }
    }

    std::vector<uint8_t> frame(data, data + size);
    if (fix_mic && frame.size() >= 99) {
        std::memset(&frame[81], 0, 16);
        const int ver = get_be16(&frame[5]) & 7;
        compute_key_mic(w.ptk, ver, frame.data(), frame.size(), &frame[81]);
    }
    wpa_receive_key(w.auth, w.sm, frame.data(), frame.size());

    key_sm_deinit(w.sm);
    w.sm = nullptr;
    return 0;
}
