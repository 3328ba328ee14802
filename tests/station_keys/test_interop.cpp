// The supplicant against the access point's authenticator in one process:
// frames go back and forth through the two hosts, and both sides must end
// with the same PTK, GTK and IGTK installed.
#include <cstring>
#include <deque>

#include "ap_keys/ap_keys.h"
#include "harness.h"

namespace {

// Runs one authenticator and one supplicant in a single process and checks that the keys each
// passes to its host agree. ap_host records what the authenticator installs and queues what it
// sends. A table row configures both ends in start(), pump() then carries frames between the two
// queues, and the test compares the recorded installs. pump() relies on the machines start()
// created, and it runs a second time to carry a group rekey over the same association.
struct ap_install {
    int alg;
    bytes addr;
    int idx;
    bytes key;
};

// The authenticator's host: one PSK, frames queued for the station.
struct ap_host {
    authenticator *auth = nullptr;
    key_sm *sta = nullptr;
    std::deque<bytes> to_station;
    std::vector<ap_install> keys;
    std::vector<uint16_t> disconnects;

    authenticator_callbacks callbacks() {
        authenticator_callbacks cb{};
        // The callbacks are captureless lambdas and reach this object only through ctx, so the
        // ap_host must stay at one address while the authenticator uses them.
        cb.ctx = this;
        cb.cb_get_psk = [](void *, const uint8_t *, const uint8_t *prev) -> const uint8_t * {
            // A non-null prev asks for the next candidate after one already tried; nullptr ends
            // the list after the single PSK.
            return prev ? nullptr : PMK_A.data();
        };
        cb.cb_set_key = [](void *c, int, int alg, const uint8_t *addr, int idx, const uint8_t *key, size_t len) {
            // The address and key are copied because only borrowed pointers arrive. A null key is
            // still recorded, with empty key bytes, so last() can return such an entry.
            static_cast<ap_host *>(c)->keys.push_back(
                {alg, bytes(addr, addr + 6), idx, key ? bytes(key, key + len) : bytes{}});
            return 0;
        };
        cb.cb_get_seqnum = [](void *, const uint8_t *, int, uint8_t *seq) {
            std::memset(seq, 0, 6);
            seq[0] = 0x11;
            return 0;
        };
        cb.cb_send_eapol = [](void *c, const uint8_t *, const uint8_t *data, size_t len, int) {
            static_cast<ap_host *>(c)->to_station.emplace_back(data, data + len);
            return 0;
        };
        cb.cb_for_each_sta = [](void *c, int (*fn)(key_sm *, void *), void *ctx) {
            // Until start() has stored the key_sm, the walk visits nobody and returns 0.
            key_sm *sm = static_cast<ap_host *>(c)->sta;
            return sm ? fn(sm, ctx) : 0;
        };
        cb.cb_disconnect = [](void *c, const uint8_t *, uint16_t reason) {
            static_cast<ap_host *>(c)->disconnects.push_back(reason);
        };
        return cb;
    }
    // Searches from the newest install back, so a rekeyed key hides the one it replaced. The
    // pointer goes stale once another install grows the vector.
    const ap_install *last(int alg, const bytes &addr) const {
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            if (it->alg == alg && it->addr == addr)
                return &*it;
        return nullptr;
    }
};

// The AP's advertised IEs: RSN first, then WPA.
void split_ies(const uint8_t *ie, size_t len, bytes *rsn, bytes *wpa) {
    // The two length checks keep both the 2-byte header and the body inside the buffer; a
    // truncated element ends the walk. An element with length byte 20 takes 22 bytes, so pos
    // advances by 22.
    for (size_t pos = 0; pos + 2 <= len && pos + 2 + ie[pos + 1] <= len; pos += 2 + ie[pos + 1]) {
        bytes one(ie + pos, ie + pos + 2 + ie[pos + 1]);
        (ie[pos] == EID_RSN ? *rsn : *wpa) = one;
    }
}

struct interop_case {
    const char *name;
    int wpa;
    unsigned akm, wpa_pairwise, rsn_pairwise, group;
    int ieee80211w;
    supp_params sta;
};

// An empty sta keeps the defaults of supp_params. In the mixed rows the group cipher is TKIP even
// for the station with CCMP as its pairwise cipher, so the two ciphers have to be checked
// separately.
const interop_case cases[] = {
    {"wpa2_ccmp", PROTO_RSN, AKM_PSK, CIPHER_CCMP, CIPHER_CCMP, CIPHER_CCMP, 0, {}},
    {"wpa_tkip", PROTO_WPA, AKM_PSK, CIPHER_TKIP, CIPHER_CCMP, CIPHER_TKIP, 0,
     {.proto = PROTO_WPA, .pairwise = CIPHER_TKIP, .group = CIPHER_TKIP}},
    {"mixed_rsn_station", PROTO_WPA | PROTO_RSN, AKM_PSK, CIPHER_TKIP, CIPHER_CCMP, CIPHER_TKIP, 0,
     {.pairwise = CIPHER_CCMP, .group = CIPHER_TKIP}},
    {"mixed_wpa_station", PROTO_WPA | PROTO_RSN, AKM_PSK, CIPHER_TKIP, CIPHER_CCMP, CIPHER_TKIP, 0,
     {.proto = PROTO_WPA, .pairwise = CIPHER_TKIP, .group = CIPHER_TKIP}},
    {"wpa2_psk_sha256", PROTO_RSN, AKM_PSK_SHA256, CIPHER_CCMP, CIPHER_CCMP, CIPHER_CCMP, 0,
     {.key_mgmt = AKM_PSK_SHA256}},
    {"wpa2_mfp_igtk", PROTO_RSN, AKM_PSK_SHA256, CIPHER_CCMP, CIPHER_CCMP, CIPHER_CCMP, 2,
     {.key_mgmt = AKM_PSK_SHA256, .mgmt_group = CIPHER_AES_128_CMAC, .mfp = 2}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// its raw bytes.
void PrintTo(const interop_case &c, std::ostream *os) { *os << c.name; }

class interop : public station_keys_test, public ::testing::WithParamInterface<interop_case> {
public:
    ap_host ap;
    // Held in the fixture so that the address given to authenticator_init outlives start().
    authenticator_callbacks acb{};
    supp_sm *sm = nullptr;

    void start(const interop_case &tc) {
        authenticator_config c{};
        c.wpa = tc.wpa;
        c.wpa_key_mgmt = tc.akm;
        c.wpa_pairwise = tc.wpa_pairwise;
        c.rsn_pairwise = tc.rsn_pairwise;
        c.wpa_group = tc.group;
        c.ieee80211w = tc.ieee80211w;
        c.eapol_version = 2;
        acb = ap.callbacks();
        ap.auth = authenticator_init(AP_ADDR.data(), &c, &acb);
        ASSERT_NE(nullptr, ap.auth);
        authenticator_init_keys(ap.auth);

        size_t len = 0;
        // The station is configured with the IEs the authenticator really advertises, so both ends
        // work from the same bytes.
        const uint8_t *ies = get_own_ie(ap.auth, &len);
        bytes rsn, wpa;
        split_ies(ies, len, &rsn, &wpa);
        sm = make_supp(host, tc.sta, PMK_A, wpa, rsn);
        ASSERT_NE(nullptr, sm);

        // The station associates with its own IE; the AP validates it.
        rsn_ie_info own{};
        ASSERT_EQ(0, parse_own_ie(sm, &own));
        uint8_t buf[80];
        // Goes in as the buffer's capacity and is then used as the length of the IE written.
        size_t blen = sizeof(buf);
        ASSERT_EQ(0, set_own_ie_default(sm, buf, &blen));
        ap.sta = key_sm_init(ap.auth, STA_ADDR.data());
        ASSERT_EQ(WPA_IE_OK, validate_sta_ie(ap.auth, ap.sta, buf, blen));
        key_sm_event(ap.sta, key_sm_evt::assoc);
        key_sm_associated(ap.auth, ap.sta);
    }
    // Carries frames both ways until neither side has more to say.
    void pump() {
        // Starts at the current count so that a later pump() does not replay old replies: if the
        // first run left two frames in host.sent, the next begins at index 2.
        size_t to_ap = host.sent.size();
        for (int round = 0; round < 20 && !ap.to_station.empty(); round++) {
            while (!ap.to_station.empty()) {
                bytes f = ap.to_station.front();
                ap.to_station.pop_front();
                deliver(sm, AP_ADDR, f);
                // Replies are handed over right after the frame that caused them. Whatever the
                // authenticator queues in response is picked up by the enclosing loop.
                while (to_ap < host.sent.size()) {
                    const bytes &r = host.sent[to_ap++].frame;
                    wpa_receive_key(ap.auth, ap.sta, r.data(), r.size());
                }
            }
        }
    }
    void TearDown() override {
        supp_sm_deinit(sm);
        // The station's machine is released before the authenticator it was created from. The
        // pointer is still null if start() stopped before key_sm_init.
        if (ap.sta)
            key_sm_deinit(ap.sta);
        authenticator_deinit(ap.auth);
        station_keys_test::TearDown();
    }
    // The station's last install of an algorithm (nullptr if none).
    const key_install *sta_key(wpa_alg alg) const {
        for (auto it = host.keys.rbegin(); it != host.keys.rend(); ++it)
            if (it->alg == alg)
                return &*it;
        return nullptr;
    }
    void expect_same_gtk(unsigned group) {
        group_key_view g{};
        ASSERT_TRUE(authenticator_group_view(ap.auth, 0, &g));
        const key_install *k = sta_key(group == CIPHER_TKIP ? wpa_alg::tkip : wpa_alg::ccmp);
        // The pairwise install has the same algorithm: the group one has
        // the broadcast address.
        for (auto it = host.keys.rbegin(); it != host.keys.rend(); ++it)
            if (it->addr == bytes(6, 0xff) && it->alg != wpa_alg::igtk) {
                // The newest broadcast install that is not an IGTK replaces the lookup by
                // algorithm, which could have found the pairwise key.
                k = &*it;
                break;
            }
        ASSERT_NE(nullptr, k);
        bytes expect(g.gtk, g.gtk + g.gtk_len);
        if (group == CIPHER_TKIP) // the station's driver gets the Michael keys swapped
            std::swap_ranges(expect.begin() + 16, expect.begin() + 24, expect.begin() + 24);
        EXPECT_EQ(tohex(expect), tohex(k->key));
        EXPECT_EQ(g.gn, k->idx);
    }
};

TEST_P(interop, both_sides_install_the_same_keys) {
    const interop_case &tc = GetParam();
    start(tc);
    pump();

    EXPECT_EQ(wpa_ptk_state::PTKINITDONE, key_sm_ptk_state(ap.sta));
    EXPECT_EQ(wpa_state::COMPLETED, host.state) << host.all_msgs();
    EXPECT_TRUE(host.deauths.empty()) << host.all_msgs();
    EXPECT_TRUE(ap.disconnects.empty());

    // Every frame of the station carries the descriptor version the suites ask for.
    const int ver = akm_uses_sha256(tc.sta.key_mgmt) ? 3 : tc.sta.pairwise == CIPHER_CCMP ? 2 : 1;
    // The low three bits of Key Information hold the version: wpa2_psk_sha256 expects 3,
    // mixed_rsn_station 2 and wpa_tkip 1.
    for (const auto &s : host.sent)
        EXPECT_EQ(ver, fields(s.frame).info & 7);

    const int alg = tc.sta.pairwise == CIPHER_TKIP ? KEY_ALG_TKIP : KEY_ALG_CCMP;
    const ap_install *ap_ptk = ap.last(alg, STA_ADDR);
    const key_install *sta_ptk = nullptr;
    // There is no break, so the last install for the AP's address is the one compared.
    for (const auto &k : host.keys)
        if (k.addr == AP_ADDR)
            sta_ptk = &k;
    ASSERT_NE(nullptr, ap_ptk);
    ASSERT_NE(nullptr, sta_ptk);
    bytes ap_tk = ap_ptk->key;
    if (alg == KEY_ALG_TKIP) // each side installs its own transmit Michael key first
        std::swap_ranges(ap_tk.begin() + 16, ap_tk.begin() + 24, ap_tk.begin() + 24);
    EXPECT_EQ(tohex(ap_tk), tohex(sta_ptk->key));
    EXPECT_EQ(1, sta_ptk->set_tx);
    expect_same_gtk(tc.sta.group);

    if (tc.ieee80211w) {
        group_key_view g{};
        ASSERT_TRUE(authenticator_group_view(ap.auth, 0, &g));
        const key_install *igtk = sta_key(wpa_alg::igtk);
        ASSERT_NE(nullptr, igtk);
        EXPECT_EQ(tohex(bytes(g.igtk, g.igtk + 16)), tohex(igtk->key));
        EXPECT_EQ(g.gn_igtk, igtk->idx);
    }

    // A group rekey while COMPLETED: the new GTK on both sides, reported
    // as a rekey and not as a new negotiation.
    const size_t negotiations = std::count_if(host.msgs.begin(), host.msgs.end(), [](const std::string &m) {
        return m.find("Key negotiation completed") != std::string::npos;
    });
    EXPECT_EQ(1u, negotiations);
    // Without this, the completion message of the first handshake would still be in the log and
    // fail the check that the rekey does not report one.
    host.msgs.clear();
    // The rekey's frames only land in the AP's queue; the station sees them when pump() runs.
    rekey_gtk_now(ap.auth);
    pump();
    EXPECT_TRUE(host.logged("WPA: Group rekeying completed with 02:00:00:00:01:00")) << host.all_msgs();
    EXPECT_FALSE(host.logged("Key negotiation completed"));
    EXPECT_EQ(wpa_state::COMPLETED, host.state);
    EXPECT_EQ(wpa_ptk_group_state::IDLE, key_sm_group_state(ap.sta));
    // The view is read again from the authenticator, so a station still holding the earlier GTK
    // would fail here.
    expect_same_gtk(tc.sta.group);
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(station_keys, interop, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
