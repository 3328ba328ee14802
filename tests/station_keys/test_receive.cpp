// The receive path's checks in their order, the failures of each handshake
// message, and the station's own Requests.
#include <cstring>
#include <functional>

#include "harness.h"
#include "runtime/runtime.h"

namespace {

// Drives a station key state machine with EAPOL-Key frames from a scripted access point and checks
// what the host sees: frames sent, keys installed, states, disconnects and messages. The fixture
// holds both ends. A test first changes params or the IEs, then calls begin(), which configures
// the AP and creates the machine from them. to_msg2() runs the first half of the handshake, after
// which the AP can build a 3/4 the station will verify. Two tables, one of early checks and one of
// handler failures, run through parameterised tests; single tests cover frame contents, Requests
// and the rekey timer.
class rx : public station_keys_test {
public:
    scripted_ap ap;
    supp_params params;
    supp_sm *sm = nullptr;
    bytes ap_wpa, ap_rsn;
    bool have_pmk = true;

    // Reads params, have_pmk and the two IEs once, so changes to them must come before this call.
    // A later change to params does not reach the AP or the machine.
    void begin() {
        ap.aa = AP_ADDR;
        ap.spa = STA_ADDR;
        ap.pmk = PMK_A;
        ap.rsn = params.proto == PROTO_RSN;
        ap.pairwise = params.pairwise;
        ap.group = params.group;
        ap.sha256 = akm_uses_sha256(params.key_mgmt);
        // A default IE is filled in only when a test gave neither, and only for the protocol in
        // use. The other one stays empty, so the station sees a network that offers just WPA or
        // just RSN.
        if (ap_rsn.empty() && ap_wpa.empty())
            (ap.rsn ? ap_rsn : ap_wpa) = ap.rsn ? rsn_ie(4, 4, 2) : wpa_ie(2, 2, 2);
        // The AP repeats the same IE the station was given, so an ordinary 3/4 matches. Rows that
        // want a mismatch build their own Key Data.
        ap.beacon_ie = ap.rsn ? ap_rsn : ap_wpa;
        // A TKIP group key is 32 octets, with its Michael keys; the other group ciphers used here
        // take 16.
        ap.gtk = bytes(ap.group == CIPHER_TKIP ? 32 : 16, 0x11);
        // With have_pmk false the machine gets an empty PMK, which is how the row without a PMK
        // reaches its failure in 1/4.
        sm = make_supp(host, params, have_pmk ? PMK_A : bytes{}, ap_wpa, ap_rsn);
        ASSERT_NE(nullptr, sm);
    }
    void TearDown() override {
        // The machine was created on the fixture's host, so it goes before the base class tears
        // down.
        supp_sm_deinit(sm);
        station_keys_test::TearDown();
    }
    int rx_frame(const bytes &f) { return deliver(sm, AP_ADDR, f); }
    // Delivers 1/4 and hands the station's 2/4 to the AP. The AP needs the SNonce in it to derive
    // the PTK, so calling ap.msg3() without this step gives a frame the station cannot verify.
    void to_msg2() {
        rx_frame(ap.msg1());
        ASSERT_FALSE(host.sent.empty()) << host.all_msgs();
        ASSERT_TRUE(ap.take_msg2(host.sent.back().frame)) << ap.error;
    }
};

// ---------------------------------------------------------------------------
// Checks before any handler
// ---------------------------------------------------------------------------

struct check_case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::function<void(rx &)> setup;  // before begin()
    std::function<bytes(rx &)> frame; // after begin()
    // What delivery returns: 0 where the frame is passed over as not for this code, -1 where it is
    // refused, and 1 for the group message without a MIC.
    int result;
    const char *msg; // among the machine's messages, or null
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the raw bytes of
// the struct.
void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

// Variadic, because commas in the statements would otherwise split them into separate macro
// arguments. The lambda captures nothing and reaches the fixture only through t.
#define SETUP(...) [](rx &t) { __VA_ARGS__; }
#define FRAME(...) [](rx &t) -> bytes { __VA_ARGS__; }
#define NONE SETUP((void)t)

// Key Information sits at offset 5, after the 4-octet EAPOL header and the descriptor type. The
// whole field is replaced, descriptor version included, so callers that want version 2 must add it
// back with "| 2". The caller's frame is untouched, as f is a copy.
bytes with_info(bytes f, uint16_t info) {
    put_be16(f.data() + 5, info);
    return f;
}

// A row spoils one thing and keeps what the checks before it need: request_bit still sets Ack, for
// instance. A plain 1/4 is 99 octets, a 4-octet header and a 95-octet body without Key Data.
// Claiming 96 therefore runs past the end, while the row for 94 adds an octet first, so that only
// the claimed length is too small. In key_data_past_the_body the length at offset 97 says 1 where
// 0 octets remain.
const check_case check_cases[] = {
    {"shorter_than_99_octets", NONE, FRAME(bytes f = t.ap.msg1(); f.pop_back(); return f), 0, nullptr},
    {"not_an_eapol_key_frame", NONE, FRAME(bytes f = t.ap.msg1(); f[1] = 0; return f), 0, nullptr},
    {"body_length_past_the_frame", NONE, FRAME(bytes f = t.ap.msg1(); put_be16(&f[2], 96); return f), 0, nullptr},
    {"body_length_below_95", NONE, FRAME(bytes f = t.ap.msg1(); f.push_back(0); put_be16(&f[2], 94); return f), 0,
     nullptr},
    {"unknown_descriptor_type", NONE, FRAME(bytes f = t.ap.msg1(); f[4] = 1; return f), 0, nullptr},
    {"descriptor_version_0", NONE, FRAME(return with_info(t.ap.msg1(), KEY_INFO_KEY_TYPE | KEY_INFO_ACK)), -1,
     "WPA: Unsupported EAPOL-Key descriptor version 0"},
    {"ccmp_pairwise_with_version_1", NONE, FRAME(t.ap.ver_override = 1; return t.ap.msg1()), -1,
     "WPA: CCMP is used, but EAPOL-Key descriptor version (1) is not 2"},
    {"sha256_akm_without_cmac", SETUP(t.params.key_mgmt = AKM_PSK_SHA256),
     FRAME(t.ap.ver_override = 2; return t.ap.msg1()), -1, "WPA: AP did not use the negotiated AES-128-CMAC"},
    // A TKIP group key may come with HMAC-MD5 even when the PTK is CCMP;
    // the frame then goes on to the MIC check.
    {"tkip_group_message_with_version_1", SETUP(t.params.group = CIPHER_TKIP),
     FRAME(t.ap.ver_override = 1; t.ap.ptk = bytes(48, 0); return t.ap.group1()), -1,
     "Backwards compatibility: allow invalid version for non-CCMP group keys"},
    {"no_ack", NONE, FRAME(return with_info(t.ap.msg1(), KEY_INFO_KEY_TYPE | 2)), -1, "WPA: No Ack bit in key_info"},
    {"request_bit", NONE, FRAME(return with_info(t.ap.msg1(), KEY_INFO_KEY_TYPE | KEY_INFO_ACK | KEY_INFO_REQUEST | 2)),
     -1, "WPA: EAPOL-Key with Request bit - dropped"},
    {"key_data_past_the_body", NONE, FRAME(bytes f = t.ap.msg1(); put_be16(&f[97], 1); return f), -1,
     "WPA: Invalid EAPOL-Key frame - key_data overflow (1 > 0)"},
    {"pairwise_with_a_key_index", NONE,
     FRAME(return with_info(t.ap.msg1(), KEY_INFO_KEY_TYPE | KEY_INFO_ACK | (1 << KEY_INFO_KEY_INDEX_SHIFT) | 2)), -1,
     "WPA: Ignored EAPOL-Key (Pairwise) with non-zero key index"},
    {"group_without_mic", NONE, FRAME(return with_info(t.ap.msg1(), KEY_INFO_ACK | 2)), 1,
     "WPA: EAPOL-Key (Group) without Mic bit - dropped"},
};

class checks : public rx, public ::testing::WithParamInterface<check_case> {};

TEST_P(checks, each_check_in_its_place) {
    const check_case &tc = GetParam();
    // Must run before begin(), which reads the parameters; the frame is built after it, since it
    // needs the configured AP.
    tc.setup(*this);
    begin();
    const bytes f = tc.frame(*this);
    EXPECT_EQ(tc.result, rx_frame(f)) << host.all_msgs();
    // Whatever the return value, a frame stopped here leaves no trace: no answer, no disconnect
    // and no key.
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.deauths.empty());
    EXPECT_EQ(0u, host.installs());
    if (tc.msg) {
        EXPECT_TRUE(host.logged(tc.msg)) << "missing: " << tc.msg << "\n" << host.all_msgs();
    } else {
        // A null message means the frame was left before the station logged it as a received key
        // message.
        EXPECT_TRUE(host.msgs.empty() || !host.logged("RX message")) << host.all_msgs();
    }
}

INSTANTIATE_TEST_SUITE_P(station_keys, checks, ::testing::ValuesIn(check_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Handler failures
// ---------------------------------------------------------------------------

struct fail_case {
    const char *name;
    std::function<void(rx &)> setup;
    // Runs after begin() and delivers the frames itself, so a row can pass several messages and
    // change the AP or host between them.
    std::function<void(rx &)> act;
    // Total for the whole row, so a 3/4 that is refused still counts 1 for the earlier 2/4.
    size_t sent;
    // Reason codes in order, compared as whole lists: an extra or missing disconnect fails the
    // row.
    std::vector<uint16_t> disassocs, deauths;
    wpa_state state;
    // Part of a message is enough, as "(no IE?)" shows. Unlike in check_case it may not be null,
    // because the test uses it without a check.
    const char *msg;
};

void PrintTo(const fail_case &c, std::ostream *os) { *os << c.name; }

#define ACT(...) [](rx &t) { __VA_ARGS__; }

// Key Data is the given IEs followed by the GTK KDE, so the GTK is present and valid and only the
// IEs or the lack of encryption can be at fault.
bytes msg3_ies(rx &t, const bytes &ies, bool encrypt = true) {
    bytes kd = ies;
    bytes g = t.ap.gtk_kde();
    kd.insert(kd.end(), g.begin(), g.end());
    if (encrypt)
        return t.ap.msg3_with(kd);
    // Leaves out the encrypted-data flag but keeps the MIC flag, so the frame gets past the MIC
    // check and the clear GTK is what stops it.
    return t.ap.frame(KEY_INFO_KEY_TYPE | KEY_INFO_INSTALL | KEY_INFO_ACK | KEY_INFO_MIC | KEY_INFO_SECURE,
                      t.ap.anonce, kd, false, 16);
}

// A 3/4 whose Key Data is given already on the air (no encryption by us).
bytes msg3_raw_key_data(rx &t, const bytes &raw) {
    // The flag says the data is encrypted while the false argument keeps the AP from wrapping it,
    // so the station tries to unwrap raw as it stands.
    bytes f = t.ap.frame(KEY_INFO_KEY_TYPE | KEY_INFO_INSTALL | KEY_INFO_ACK | KEY_INFO_MIC | KEY_INFO_SECURE |
                             KEY_INFO_ENCR_KEY_DATA,
                         t.ap.anonce, raw, false, 16);
    // The MIC is calculated over the frame with its own 16-octet field set to zero, so the field
    // is cleared before and filled in after.
    std::memset(&f[81], 0, 16);
    // Version 2 is fixed here, so this helper suits only rows whose handshake uses that descriptor
    // version.
    bytes m = oracle::mic(2, t.ap.kck(), f);
    std::memcpy(&f[81], m.data(), 16);
    return f;
}

// These two lists must stay above the table: objects in one file are initialised in order, and the
// rows copy them.
const std::vector<uint16_t> none;
const std::vector<uint16_t> unspecified = {REASON_UNSPECIFIED};

// The sent counts show how far a row got. A refused 3/4 leaves 1, but the PTK the driver refuses
// leaves 2, because 4/4 goes out before the key is set. IE mismatches give a disassociation and a
// deauthentication; Key Data that cannot be unwrapped gives neither. Wrapped lengths 8 and 23 fail
// on size, 32 only on unwrapping. Rows that edit a finished frame recompute its MIC, or they would
// stop at the MIC check. In the RC4 row the key length is set back to 32, so that the 33 octets of
// data are what fails.
const fail_case fail_cases[] = {
    {"1_of_4_without_a_network", SETUP(t.host.has_network = false), ACT(t.rx_frame(t.ap.msg1())), 0, none, none,
     wpa_state::ASSOCIATED, "WPA: No SSID info found (msg 1 of 4)"},
    {"1_of_4_without_a_pmk", SETUP(t.have_pmk = false), ACT(t.rx_frame(t.ap.msg1())), 0, none, unspecified,
     wpa_state::FOUR_WAY_HANDSHAKE, "WPA: No PMK available - msg 1/4 not answered"},
    {"1_of_4_without_an_own_ie", NONE, ACT(set_own_ie(t.sm, {}); t.rx_frame(t.ap.msg1())), 0, none, unspecified,
     wpa_state::FOUR_WAY_HANDSHAKE, "WPA: No wpa_ie set - cannot generate msg 2/4"},
    // No PMKSA cache: an 802.1X AP's PMKID asks for a full authentication.
    {"1_of_4_with_a_pmkid_on_8021x", SETUP(t.params.key_mgmt = AKM_IEEE8021X),
     ACT(t.rx_frame(t.ap.frame(KEY_INFO_KEY_TYPE | KEY_INFO_ACK, bytes(32, 1),
                               unhex("dd14000fac04" "0102030405060708090a0b0c0d0e0f10"), false, 16));
         ASSERT_EQ(1u, t.host.sent.size()); EXPECT_EQ("02010000", tohex(t.host.sent[0].frame))),
     1, none, none, wpa_state::FOUR_WAY_HANDSHAKE, "RSN: Do not reply to msg 1/4 - requesting full EAP authentication"},
    {"3_of_4_rsn_ie_differs_from_the_beacon", NONE, ACT(t.to_msg2(); t.rx_frame(msg3_ies(t, rsn_ie(4, 4, 1)))), 1,
     {REASON_IE_IN_4WAY_DIFFERS}, unspecified, wpa_state::FOUR_WAY_HANDSHAKE,
     "WPA: IE in 3/4 msg does not match with IE in Beacon/ProbeResp (src=02:00:00:00:01:00)"},
    {"3_of_4_without_any_ie", NONE, ACT(t.to_msg2(); t.rx_frame(msg3_ies(t, {}))), 1, {REASON_IE_IN_4WAY_DIFFERS},
     unspecified, wpa_state::FOUR_WAY_HANDSHAKE, "(no IE?)"},
    // The Beacon's zero capabilities may be more in 3/4.
    {"3_of_4_adds_rsn_capabilities", NONE, ACT(t.to_msg2(); t.rx_frame(msg3_ies(t, rsn_ie(4, 4, 2, 0x000c)))), 2,
     none, none, wpa_state::COMPLETED, "Key negotiation completed"},
    {"3_of_4_of_a_wpa_network_adds_an_rsn_ie",
     SETUP(t.params.proto = PROTO_WPA; t.params.pairwise = CIPHER_TKIP; t.params.group = CIPHER_TKIP),
     ACT(t.to_msg2(); bytes ies = wpa_ie(2, 2, 2); bytes r = rsn_ie(2, 2, 2); ies.insert(ies.end(), r.begin(), r.end());
         t.rx_frame(t.ap.msg3_with(ies))),
     1, {REASON_IE_IN_4WAY_DIFFERS}, unspecified, wpa_state::FOUR_WAY_HANDSHAKE,
     "Possible downgrade attack detected - RSN was enabled and RSN IE was in msg 3/4, but not in Beacon/ProbeResp"},
    {"3_of_4_asks_for_unknown_ap_ies", SETUP(t.ap_wpa.clear(); t.ap_rsn = {0}; t.ap_rsn.clear()),
     ACT(t.to_msg2(); set_ap_rsn_ie(t.sm, {}); t.rx_frame(t.ap.msg3()); EXPECT_EQ(1, t.host.beacon_ie_requests)), 2,
     none, none, wpa_state::COMPLETED, "WPA: Could not find AP from the scan results"},
    {"3_of_4_with_another_anonce", NONE, ACT(t.to_msg2(); t.ap.anonce[0] ^= 1; t.rx_frame(t.ap.msg3())), 1, none,
     unspecified, wpa_state::FOUR_WAY_HANDSHAKE, "WPA: ANonce from message 1 of 4-Way Handshake differs"},
    {"3_of_4_with_a_tkip_key_length_for_ccmp", NONE,
     ACT(t.to_msg2(); bytes f = t.ap.msg3(); put_be16(&f[7], 32); std::memset(&f[81], 0, 16);
         bytes m = oracle::mic(2, t.ap.kck(), f); std::memcpy(&f[81], m.data(), 16); t.rx_frame(f)),
     1, none, unspecified, wpa_state::FOUR_WAY_HANDSHAKE, "WPA: Invalid CCMP key length 32 (src=02:00:00:00:01:00)"},
    {"3_of_4_with_gtk_in_the_clear", NONE, ACT(t.to_msg2(); t.rx_frame(msg3_ies(t, rsn_ie(4, 4, 2), false))), 1, none,
     unspecified, wpa_state::FOUR_WAY_HANDSHAKE, "WPA: GTK IE in unencrypted key data"},
    {"3_of_4_with_a_short_igtk", SETUP(t.params.mgmt_group = CIPHER_AES_128_CMAC; t.params.mfp = 1),
     ACT(t.to_msg2(); t.ap.igtk = bytes(15, 7); t.rx_frame(t.ap.msg3())), 1, none, unspecified,
     wpa_state::FOUR_WAY_HANDSHAKE, "WPA: Invalid IGTK KDE length 23"},
    {"3_of_4_whose_ptk_the_driver_refuses", NONE, ACT(t.to_msg2(); t.host.set_key_result = -1; t.rx_frame(t.ap.msg3())),
     2, none, unspecified, wpa_state::FOUR_WAY_HANDSHAKE,
     "WPA: Failed to set PTK to the driver (alg=3 keylen=16 bssid=02:00:00:00:01:00)"},
    // RFC 3394 output is at least two blocks.
    {"3_of_4_wrapped_key_data_of_one_block", NONE, ACT(t.to_msg2(); t.rx_frame(msg3_raw_key_data(t, bytes(8, 0xa6)))),
     1, none, none, wpa_state::FOUR_WAY_HANDSHAKE, "WPA: Unsupported AES-WRAP len 8"},
    {"3_of_4_wrapped_key_data_not_in_blocks", NONE, ACT(t.to_msg2(); t.rx_frame(msg3_raw_key_data(t, bytes(23, 1)))),
     1, none, none, wpa_state::FOUR_WAY_HANDSHAKE, "WPA: Unsupported AES-WRAP len 23"},
    {"3_of_4_that_does_not_unwrap", NONE, ACT(t.to_msg2(); t.rx_frame(msg3_raw_key_data(t, bytes(32, 1)))), 1, none,
     none, wpa_state::FOUR_WAY_HANDSHAKE, "WPA: AES unwrap failed - could not decrypt EAPOL-Key key data"},
    {"wpa_group_1_of_2_rc4_key_data_too_long",
     SETUP(t.params.proto = PROTO_WPA; t.params.pairwise = CIPHER_TKIP; t.params.group = CIPHER_TKIP),
     ACT(t.to_msg2(); t.rx_frame(t.ap.msg3()); t.ap.gtk = bytes(33, 5); bytes f = t.ap.group1(); put_be16(&f[7], 32);
         std::memset(&f[81], 0, 16); bytes m = oracle::mic(1, t.ap.kck(), f); std::memcpy(&f[81], m.data(), 16);
         t.rx_frame(f)),
     2, none, unspecified, wpa_state::GROUP_HANDSHAKE, "WPA: RC4 key data too long (33)"},
    {"rsn_group_1_of_2_without_gtk", NONE,
     ACT(t.to_msg2(); t.rx_frame(t.ap.msg3()); t.rx_frame(t.ap.frame(KEY_INFO_ACK | KEY_INFO_MIC | KEY_INFO_SECURE,
                                                                     bytes(32, 0), t.ap.beacon_ie, true, 0))),
     2, none, unspecified, wpa_state::COMPLETED, "WPA: No GTK IE in Group Key msg 1/2"},
};

class failures : public rx, public ::testing::WithParamInterface<fail_case> {};

TEST_P(failures, handler_outcome) {
    const fail_case &tc = GetParam();
    tc.setup(*this);
    begin();
    tc.act(*this);
    // Counts and lists are compared after the whole act, so they include what the successful steps
    // before the failure produced.
    EXPECT_EQ(tc.sent, host.sent.size()) << host.all_msgs();
    EXPECT_EQ(tc.disassocs, host.disassocs);
    EXPECT_EQ(tc.deauths, host.deauths) << host.all_msgs();
    EXPECT_EQ(tc.state, host.state) << wpa_state_name(host.state);
    EXPECT_TRUE(host.logged(tc.msg)) << "missing: " << tc.msg << "\n" << host.all_msgs();
}

INSTANTIATE_TEST_SUITE_P(station_keys, failures, ::testing::ValuesIn(fail_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Requests, timers and the 4-Way Handshake's frames
// ---------------------------------------------------------------------------

TEST_F(rx, two_of_four_and_four_of_four_on_the_air) {
    begin();
    const bytes m1 = ap.msg1();
    rx_frame(m1);
    ASSERT_EQ(1u, host.sent.size());
    EXPECT_EQ(AP_ADDR, host.sent[0].dest);
    EXPECT_EQ(0x888e, host.sent[0].proto);
    const key_fields r2 = fields(host.sent[0].frame);
    EXPECT_EQ(2, host.sent[0].frame[0]); // the host's EAPOL version
    EXPECT_EQ(2, r2.desc);
    // 0x0100 for the MIC, 0x0008 for a pairwise key and descriptor version 2.
    EXPECT_EQ(0x010a, r2.info);
    EXPECT_EQ(0, r2.key_len);
    // An answer repeats the replay counter of the message it answers, which lets the AP pair the
    // two.
    EXPECT_EQ(fields(m1).replay, r2.replay);
    EXPECT_EQ(tohex(ap.beacon_ie), tohex(r2.data)); // our IE, which here equals the AP's
    // Gives the AP the SNonce; without it the 3/4 below would not verify.
    ASSERT_TRUE(ap.take_msg2(host.sent[0].frame)) << ap.error;

    const bytes m3 = ap.msg3();
    rx_frame(m3);
    ASSERT_EQ(2u, host.sent.size());
    const key_fields r4 = fields(host.sent[1].frame);
    // As in 2/4, with the Secure bit 0x0200 added.
    EXPECT_EQ(0x030a, r4.info);
    EXPECT_EQ(fields(m3).replay, r4.replay);
    EXPECT_TRUE(r4.data.empty());
    EXPECT_TRUE(ap.mic_ok(host.sent[1].frame));
    // Repeats are recorded too, so the order and the number of reports are both checked. The GTK
    // came inside 3/4, so GROUP_HANDSHAKE passes without a separate group message.
    EXPECT_EQ((std::vector<wpa_state>{wpa_state::FOUR_WAY_HANDSHAKE, wpa_state::FOUR_WAY_HANDSHAKE,
                                      wpa_state::GROUP_HANDSHAKE, wpa_state::COMPLETED}),
              host.states);
    // Pairwise protection both ways after 3/4, receive side once complete.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{MLME_PROTECT_RX_TX, MLME_KEY_TYPE_PAIRWISE},
                                                {MLME_PROTECT_RX, MLME_KEY_TYPE_PAIRWISE}}),
              host.protections);
    // The pairwise key is installed first, then the group key.
    ASSERT_EQ(2u, host.keys.size());
    EXPECT_EQ(wpa_alg::ccmp, host.keys[0].alg);
    EXPECT_EQ(AP_ADDR, host.keys[0].addr);
    EXPECT_EQ(bytes(6, 0), host.keys[0].seq);
    // The 48-octet CCMP PTK is KCK, KEK and temporal key, 16 octets each. Only the last part,
    // octets 32 to 47, goes to the driver.
    EXPECT_EQ(bytes(ap.ptk.begin() + 32, ap.ptk.begin() + 48), host.keys[0].key);
    // The broadcast address marks the group key.
    EXPECT_EQ(bytes(6, 0xff), host.keys[1].addr);
    EXPECT_EQ(ap.gtk, host.keys[1].key);
    EXPECT_EQ(1, host.keys[1].idx);
    // The station only receives with the group key, so it is not set for transmitting.
    EXPECT_EQ(0, host.keys[1].set_tx);
    EXPECT_EQ(1, host.auth_timeout_cancels);
    EXPECT_EQ(1, host.rekey_offloads);
}

TEST_F(rx, michael_mic_failure_reports) {
    begin();
    supp_key_request(sm, 1, 0); // before any PTK: no MIC
    ASSERT_EQ(1u, host.sent.size());
    // Neither the MIC nor the pairwise bit is set: there is no KCK yet, and the last argument 0
    // asks about the group key.
    EXPECT_EQ(KEY_INFO_REQUEST | KEY_INFO_ERROR | 2, fields(host.sent[0].frame).info);
    to_msg2();
    rx_frame(ap.msg3());
    // Drops the first Request and the handshake frames, so the indexes below start at the two new
    // Requests.
    host.sent.clear();
    supp_key_request(sm, 1, 1);
    supp_key_request(sm, 1, 0);
    ASSERT_EQ(2u, host.sent.size());
    const key_fields a = fields(host.sent[0].frame), b = fields(host.sent[1].frame);
    // The last argument 1 adds the pairwise bit; the next Request, with 0, differs only in lacking
    // it.
    EXPECT_EQ(KEY_INFO_REQUEST | KEY_INFO_ERROR | KEY_INFO_MIC | KEY_INFO_KEY_TYPE | 2, a.info);
    EXPECT_EQ(KEY_INFO_REQUEST | KEY_INFO_ERROR | KEY_INFO_MIC | 2, b.info);
    // The counter goes up by one from Request to Request, here 1 and then 2, so the AP can tell a
    // new one from a repeat.
    EXPECT_EQ("0000000000000001", tohex(a.replay));
    EXPECT_EQ("0000000000000002", tohex(b.replay));
    EXPECT_TRUE(ap.mic_ok(host.sent[0].frame));
    EXPECT_TRUE(ap.mic_ok(host.sent[1].frame));
    EXPECT_TRUE(host.logged("WPA: Sending EAPOL-Key Request (error=1 pairwise=0 ptk_set=1 len=95)"));

    host.bssid.clear(); // the driver cannot tell the BSSID
    // Without a BSSID the Request is given up before sending, so the count stays at 2.
    supp_key_request(sm, 1, 0);
    EXPECT_EQ(2u, host.sent.size());
    EXPECT_TRUE(host.logged("Failed to read BSSID for EAPOL-Key request"));
}

TEST_F(rx, ptk_rekey_timer_requests_a_new_handshake) {
    // In seconds: the timer is due 2000 ms after the PTK is installed.
    params.wpa_ptk_rekey = 2;
    begin();
    to_msg2();
    rx_frame(ap.msg3());
    ASSERT_EQ(wpa_state::COMPLETED, host.state);
    // Taken before the clock is moved, so it is the virtual time of installation.
    const long installed_at = virtual_now_ms();
    // 100 ms past the deadline. The third frame must still carry the time of the deadline itself,
    // not the end of the advance.
    advance_ms(2100);
    ASSERT_EQ(3u, host.sent.size());
    EXPECT_EQ(installed_at + 2000, host.sent[2].at_ms);
    // No Error bit: this asks for a new pairwise key without reporting a MIC failure.
    EXPECT_EQ(KEY_INFO_REQUEST | KEY_INFO_MIC | KEY_INFO_KEY_TYPE | 2, fields(host.sent[2].frame).info);
    EXPECT_TRUE(ap.mic_ok(host.sent[2].frame));
    EXPECT_TRUE(host.logged("WPA: Request PTK rekeying"));
}

TEST_F(rx, disassociation_stops_the_ptk_rekey_timer) {
    params.wpa_ptk_rekey = 2;
    begin();
    to_msg2();
    rx_frame(ap.msg3());
    supp_notify_disassoc(sm);
    // Well past the 2000 ms deadline, so a timer still running would have sent a third frame.
    advance_ms(3000);
    EXPECT_EQ(2u, host.sent.size());
}

// The independent side's PTK is the one of the published IEEE 802.11
// annex vector (CCMP PTK from PRF-384); the tests above trust it.
TEST(oracle_check, published_ptk_vector) {
    // 48 octets are the 384 bits CCMP needs, and the same layout the key installation test cuts
    // the temporal key from. Comparing with a published result keeps the station and the AP script
    // from agreeing on a shared mistake.
    const bytes ptk =
        oracle::ptk(unhex("0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"), unhex("a0a1a1a3a4a5"),
                    unhex("b0b1b2b3b4b5"), unhex("e0e1e2e3e4e5e6e7e8e9f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405"),
                    unhex("c0c1c2c3c4c5c6c7c8c9d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5"), 48, false);
    EXPECT_EQ("379f9852d0199236b94e407ce4c00ec847c9edc01c2c6e5b4910caddfb3e51a7b2360c79e9710fdd58bea93deaf06599",
              tohex(ptk));
}

} // namespace
