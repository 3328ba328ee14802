// A 4-Way Handshake between iwd's access point and iwd's station (WPA2-PSK,
// CCMP), captured from the simulated air of the VM rig: frames no code of
// ours wrote, with the passphrase that keys them.
#include "crypto/crypto.h"
#include "harness.h"

namespace {

const bytes AA = unhex("020000000000"), SPA = unhex("020000000100");
const char *const SSID = "cv-fixture";
const char *const PASSPHRASE = "correct-horse-battery";

// The EAPOL frames (802.1X header first) in the order they crossed the air.
const bytes MSG1 = unhex(
    "0203007502008a001000000000000000017ed88b0cf7a976abf631e5181de9e58f4a284c0c1bce705487391fb6b2f6301500"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000016dd"
    "14000fac0410a798224e2f2e4f1442ea2a21122b17");
const bytes MSG2 = unhex(
    "0203007502010a000000000000000000017ef504d0e08d84d9074568830fe1c2399e4f838de6a9e9d4520d820812c661e200"
    "00000000000000000000000000000000000000000000000000000000000000eb1aca5f4a4efdf6d0f3fc45d9aaf9b3001630"
    "140100000fac040100000fac040100000fac020000");
const bytes MSG3 = unhex(
    "020300970213ca001000000000000000027ed88b0cf7a976abf631e5181de9e58f4a284c0c1bce705487391fb6b2f6301500"
    "000000000000000000000000000000000000000000000000000000000000005a41fd477f1b7eb7300fde0ab0fd66fc0038a7"
    "6d1848e9cd0389f78631a26ef93f87be7343973030805801f3193f0ed52b7816b65021ced815a17c2cbafb574a734396a02b"
    "b349b456d2");
const bytes MSG4 = unhex(
    "0203005f02030a00000000000000000002000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000eae5f1a8e5c6bb8eeb54dc74c6726dc30000");

bytes nonce_of(const bytes &f) { return bytes(f.begin() + 17, f.begin() + 49); }

class captured : public station_keys_test {
public:
    bytes pmk = oracle::pbkdf2_psk(PASSPHRASE, SSID);
    bytes ptk = oracle::ptk(pmk, AA, SPA, nonce_of(MSG1), nonce_of(MSG2), 48, false);
    supp_sm *sm = nullptr;
    void start() {
        sm = make_supp(host, {}, pmk, {}, rsn_ie(4, 4, 2), SPA, AA);
        ASSERT_NE(nullptr, sm);
    }
    void TearDown() override {
        supp_sm_deinit(sm);
        station_keys_test::TearDown();
    }
};

// The shared EAPOL-Key code reads iwd's frames as iwd meant them: their MICs
// verify with the KCK of the passphrase, 3/4's Key Data unwraps with the
// KEK, and the station's Key Data parser finds the AP's IE and the GTK.
TEST_F(captured, frames_of_another_implementation_verify_and_unwrap) {
    const uint8_t *kck = ptk.data();
    for (const bytes *f : {&MSG2, &MSG3, &MSG4})
        EXPECT_TRUE(eapol_key_mic_valid({f->data(), f->size()}, kck)) << tohex(*f);
    bytes forged = MSG3;
    forged[100] ^= 1;
    EXPECT_FALSE(eapol_key_mic_valid({forged.data(), forged.size()}, kck));

    const auto v = parse_eapol_key({MSG3.data(), MSG3.size()});
    ASSERT_TRUE(v);
    const auto wrapped = v->key_data();
    ASSERT_TRUE(wrapped);
    bytes plain(wrapped->size() - 8);
    ASSERT_EQ(0, aes_key_unwrap_buf(ptk.data() + 16, wrapped->data(), wrapped->size(), plain.data()));
    supp_kde_set k{};
    ASSERT_EQ(0, parse_supp_kde({plain.data(), plain.size()}, &k));
    EXPECT_EQ(tohex(rsn_ie(4, 4, 2)), tohex(of(k.rsn_ie))); // the AP's own IE
    const auto g = kde_gtk(supp_kde_common(k));
    ASSERT_TRUE(g);
    EXPECT_EQ(16u, g->key.size());
    EXPECT_EQ(1, g->key_index);
}

// iwd's 1/4 carries a PMKID; with a PSK the station answers anyway, with a
// 2/4 whose MIC is right for the PTK of its own SNonce.
TEST_F(captured, station_answers_a_real_1_of_4) {
    start();
    ASSERT_EQ(1, deliver(sm, AA, MSG1));
    EXPECT_TRUE(host.logged("RSN: no matching PMKID found"));
    ASSERT_EQ(1u, host.sent.size());
    const bytes &r2 = host.sent[0].frame;
    EXPECT_EQ(AA, host.sent[0].dest);
    const key_fields k = fields(r2);
    EXPECT_EQ(0x010a, k.info);
    EXPECT_EQ(fields(MSG1).replay, k.replay);
    EXPECT_EQ(tohex(rsn_ie(4, 4, 2)), tohex(k.data));
    const bytes mine = oracle::ptk(pmk, AA, SPA, nonce_of(MSG1), k.nonce, 48, false);
    EXPECT_TRUE(eapol_key_mic_valid({r2.data(), r2.size()}, mine.data()));
    EXPECT_NE(nonce_of(MSG2), k.nonce);

    // iwd's 3/4 was made for iwd's SNonce: to this station it is a frame
    // with a wrong MIC, and nothing happens.
    EXPECT_EQ(-1, deliver(sm, AA, MSG3));
    EXPECT_EQ(1u, host.sent.size());
    EXPECT_EQ(0u, host.installs());
    EXPECT_TRUE(host.deauths.empty());
}

} // namespace
