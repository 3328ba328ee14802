// The IEEE 802.1X port against a fake driver and a scripted station table
// and key machine: receive validation and routing, TX status, port
// authorization events, sending flags, dynamic WEP key frames checked with
// OpenSSL, and the broadcast key rotation timer.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>

#include <cstring>
#include <string>
#include <vector>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap_eap/ap_eap.h"
#include "ap_keys/ap_keys.h"
#include "ap_mgmt/ap_mgmt.h"
#include "common/common.h"
#include "support/fake_driver.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// What the scripted peers saw.
struct peer_record {
    // Frames are stored as copies, since the buffer that port_test::receive passes in is freed
    // when that call returns.
    std::vector<bytes> keys_received;
    std::vector<int> key_events;
    std::vector<int> tx_acks;
    int pmksa_removed = 0;
    std::vector<int> disconnects;
    int key_steps = 0;
    std::vector<bytes> pmksa_added;
    // This field and the two below are inputs, not observations: a test sets them and the peer
    // table answers from them. Because `rec = {}` clears them too, a test has to set them after
    // the reset, as the routing test does with akm.
    unsigned akm = 0;
    bool pmksa = false;
    bool pairwise = false;
};
peer_record rec;
// The station that sta_find can return. The fixture points it at its own sta_ and sets it back to
// null in TearDown, because sta_ dies with the fixture while this pointer is global.
sta_entry *the_sta = nullptr;
pmksa_entry cached_entry{};

// The lambdas capture nothing, which lets them convert to plain function pointers, so whatever
// they read or record has to live in the globals above. Two hooks stay null; the tests authorize
// and unauthorize ports with sta_set_authorized unset.
const ieee8021x_peer_ops test_peers = {
    .sta_find = [](ap_bss *, const uint8_t *addr) -> sta_entry * {
        // Compares the full six-octet address, so a frame from another source finds no station, as
        // does a lookup while the_sta is null.
        return the_sta && memcmp(the_sta->addr, addr, 6) == 0 ? the_sta : nullptr;
    },
    .sta_set_authorized = nullptr,
    .sta_disconnect = [](ap_bss *, sta_entry *, uint16_t reason) { rec.disconnects.push_back(reason); },
    .receive_key = [](ap_bss *, sta_entry *, std::span<const uint8_t> f) { rec.keys_received.emplace_back(f.begin(), f.end()); },
    .key_mgmt = [](ap_bss *, sta_entry *) { return rec.akm; },
    .pmksa_cached = [](ap_bss *, sta_entry *) -> const pmksa_entry * { return rec.pmksa ? &cached_entry : nullptr; },
    .pmksa_remove = [](ap_bss *, sta_entry *) { rec.pmksa_removed++; },
    .pairwise_key_set = [](ap_bss *, sta_entry *) { return rec.pairwise; },
    .key_tx_status = [](ap_bss *, sta_entry *, int ack) { rec.tx_acks.push_back(ack); },
    .key_event = [](ap_bss *, sta_entry *, int ev) { rec.key_events.push_back(ev); },
    .key_step = [](ap_bss *, sta_entry *) { rec.key_steps++; },
    .preauth_send = nullptr,
    .pmksa_add = [](ap_bss *, sta_entry *, std::span<const uint8_t> pmk, bool, const pmksa_eapol_info *) {
        // Copies the PMK out of the span, so the test can compare it after the caller's buffer has
        // changed or gone.
        rec.pmksa_added.emplace_back(pmk.begin(), pmk.end());
        return 0;
    },
};

std::vector<std::string> ctrl_events;

// Starts from the stock fake driver and replaces one operation, so that switching 802.1X on is
// recorded with its enabled flag and interface name and can be counted like other driver calls.
driver_ops make_driver() {
    driver_ops o = fake_driver_ops;
    o.set_ieee8021x = [](void *, const bss_security_params *p) {
        return fake_driver_detail::rec("set_ieee8021x", nullptr, {p->enabled}, {}, p->ifname);
    };
    return o;
}
// Has static lifetime because bss_.driver keeps a pointer to it in each test.
const driver_ops test_driver = make_driver();

// One BSS with one associated station, wired to the fake driver and the scripted peers. SetUp
// leaves an initialized port with 802.1X on and no keys configured; tests that need other settings
// at initialization call ieee8021x_deinit, change conf_ and initialize again.
class port_test : public ::testing::Test {
protected:
    void SetUp() override {
        eloop_setup();
        fake_driver_reset();
        rec = {};
        ctrl_events.clear();
        // Keeps the level in front of the text, so a test checks both in one comparison, for
        // example "<3>AP-STA-CONNECTED ...".
        set_msg_ctrl_cb([](void *, int level, const char *txt, size_t len) {
            ctrl_events.push_back("<" + std::to_string(level) + ">" + std::string(txt, len));
        });
        snprintf(conf_.iface, sizeof(conf_.iface), "wlan0");
        conf_.eapol_version = 2;
        conf_.ieee8021x = 1;
        bss_.conf = &conf_;
        bss_.driver = &test_driver;
        bss_.msg_ctx = &bss_;
        bss_.eapol_peers = &test_peers;
        bss_.sta = &table_;
        memcpy(bss_.own_addr, own_, 6);
        memcpy(sta_.addr, sta_addr_, 6);
        sta_.flags = STA_AUTH | STA_ASSOC;
        table_.list = &sta_;
        the_sta = &sta_;
        // Comes last because initialization works on the configuration, driver and peer table
        // assigned above.
        ASSERT_EQ(ieee8021x_init(&bss_), 0);
    }
    void TearDown() override {
        // The station record goes first, then the port, and the event loop last: freeing the
        // record and the port cancels timeouts that point at sta_ and bss_, which needs a loop
        // that still exists.
        ieee8021x_free_station(&bss_, &sta_);
        ieee8021x_deinit(&bss_);
        set_msg_ctrl_cb(nullptr);
        the_sta = nullptr;
        eloop_teardown();
    }
    void receive(const bytes &frame) {
        // An exact-size heap copy, so a read past the end is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size() ? frame.size() : 1]);
        if (!frame.empty())
            memcpy(copy.get(), frame.data(), frame.size());
        // The span carries the real frame size, so an empty frame arrives with length 0 although
        // one octet was allocated for it.
        ieee8021x_receive(&bss_, sta_addr_, {copy.get(), frame.size()});
    }

    const uint8_t own_[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    const uint8_t sta_addr_[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    ap_bss_config conf_{};
    ap_bss bss_{};
    sta_table table_{};
    sta_entry sta_{};
};

// Builds a version 2 EAPOL frame with a big-endian length. A negative len_field means the true
// body size; another value goes into the header as given, to forge a mismatch. For instance
// eapol(3, key_body(2, 95)) starts 02 03 00 5f and is 99 octets long, while len_field 96 makes the
// header claim one octet too many.
bytes eapol(uint8_t type, const bytes &body, int len_field = -1) {
    uint16_t len = len_field < 0 ? uint16_t(body.size()) : uint16_t(len_field);
    bytes f = {2, type, uint8_t(len >> 8), uint8_t(len)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Zeros apart from the descriptor octet in front, which selects the kind of key frame. n must be
// at least 1, as b[0] is written unconditionally.
bytes key_body(uint8_t descriptor, size_t n) {
    bytes b(n, 0);
    b[0] = descriptor;
    return b;
}

// The EAP length counts its own four-octet header, unlike the EAPOL length: two data octets give
// 6. As in eapol(), len_field overrides it, so a length of 3 falls below the header and 7 on a
// six-octet packet runs past the end.
bytes eap_packet(uint8_t code, uint8_t id, const bytes &data, int len_field = -1) {
    uint16_t len = len_field < 0 ? uint16_t(4 + data.size()) : uint16_t(len_field);
    bytes p = {code, id, uint8_t(len >> 8), uint8_t(len)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// Takes the left side by value and extends that copy, so shared frames such as rsn_key stay
// unchanged when octets are appended.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(port_test, received_frames_are_validated_and_routed) {
    struct row {
        const char *label;
        int ieee8021x, wpa;
        uint32_t sta_flags;
        unsigned akm;
        bytes frame;
        const char *message;    // must be logged ("" = none required)
        size_t routed;          // length of the frame handed to the key machine, 0 = not routed
        bool creates_record;    // an eapol_sm exists afterwards
    };
    const bytes rsn_key = eapol(3, key_body(2, 95));
    // Each row isolates one decision of the receive path. The key rows show that both the
    // descriptor and the size matter: descriptors 2 and 254 with 95 octets go to the key machine,
    // while a 43-octet body or descriptor 1 stays with 802.1X and creates an eapol_sm instead.
    const row rows[] = {
        {"neither 802.1X nor WPA: silent", 0, 0, STA_ASSOC, 0, rsn_key, "", 0, false},
        {"station not associated", 1, 2, STA_AUTH, 0, rsn_key,
         "IEEE 802.1X data frame from not associated/Pre-authenticating STA", 0, false},
        {"pre-authenticating station is served", 0, 2, STA_PREAUTH, 0, rsn_key, "", rsn_key.size(), false},
        {"three octets", 1, 2, STA_ASSOC, 0, {2, 3, 0}, "   too short IEEE 802.1X packet", 0, false},
        {"length beyond the frame", 1, 2, STA_ASSOC, 0, eapol(3, key_body(2, 95), 96),
         "   frame too short for this IEEE 802.1X packet", 0, false},
        {"RSN EAPOL-Key routed", 0, 2, STA_ASSOC, AKM_PSK, rsn_key, "", rsn_key.size(), false},
        {"WPA EAPOL-Key routed", 0, 1, STA_ASSOC, AKM_PSK, eapol(3, key_body(254, 95)), "", 99, false},
        {"extra octets are cut before routing", 0, 2, STA_ASSOC, AKM_PSK, rsn_key + bytes{1, 2, 3},
         "   ignoring 3 extra octets after IEEE 802.1X packet", rsn_key.size(), false},
        {"43-octet RSN key is not the key machine's", 1, 0, STA_ASSOC, 0, eapol(3, key_body(2, 43)),
         "   EAPOL-Key", 0, true},
        {"RC4 descriptor is 802.1X's", 1, 0, STA_ASSOC, 0, eapol(3, key_body(1, 60)),
         "   Dropped key data from unauthorized Supplicant", 0, true},
        {"EAP on a WPA-only BSS", 0, 2, STA_ASSOC, 0, eapol(0, eap_packet(2, 1, {1})),
         "IEEE 802.1X: Ignore EAPOL message - 802.1X not enabled and WPS not used", 0, false},
        {"EAP from a PSK station", 1, 2, STA_ASSOC, AKM_PSK_SHA256, eapol(0, eap_packet(2, 1, {1})),
         "IEEE 802.1X: Ignore EAPOL message - STA is using PSK", 0, false},
        {"WPS station on a WPA BSS", 0, 2, STA_ASSOC | STA_WPS, 0, eapol(1, {}), "", 0, true},
        {"ASF alert", 1, 0, STA_ASSOC, 0, eapol(4, {}), "   EAPOL-Encapsulated-ASF-Alert", 0, true},
        {"unknown type", 1, 0, STA_ASSOC, 0, eapol(9, {}), "   unknown IEEE 802.1X packet type", 0, true},
        {"EAP body of two octets", 1, 0, STA_ASSOC, 0, eapol(0, {2, 1}), "   too short EAP packet", 0, true},
        {"EAP length below its header", 1, 0, STA_ASSOC, 0, eapol(0, eap_packet(2, 1, {}, 3)),
         "   Invalid EAP length", 0, true},
        {"EAP length beyond the body", 1, 0, STA_ASSOC, 0, eapol(0, eap_packet(2, 1, {1, 'a'}, 7)),
         "   Too short frame to contain this EAP packet", 0, true},
        {"EAP response with no type octet", 1, 0, STA_ASSOC, 0, eapol(0, eap_packet(2, 1, {})),
         "handle_eap_response: too short response data", 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        conf_.ieee8021x = r.ieee8021x;
        conf_.wpa = r.wpa;
        sta_.flags = r.sta_flags;
        rec = {};
        rec.akm = r.akm;
        // Drops the record a previous row may have created; otherwise creates_record would see the
        // old one. It runs before the capture opens, so nothing it logs can end up in this row's
        // text.
        ieee8021x_free_station(&bss_, &sta_);
        // The most verbose level, so that the silent row proves nothing was logged even at debug
        // detail.
        log_capture log(MSG_EXCESSIVE);
        receive(r.frame);
        std::string text = log.text();
        if (*r.message) {
            EXPECT_NE(text.find(r.message), std::string::npos) << text;
        }
        // An empty message elsewhere means no text is demanded; with both modes off, the log has
        // to be entirely empty.
        if (!r.ieee8021x && !r.wpa) {
            EXPECT_EQ(text, "");
        }
        if (r.routed) {
            // A fatal check, because the next lines index the first entry.
            ASSERT_EQ(rec.keys_received.size(), 1u);
            EXPECT_EQ(rec.keys_received[0].size(), r.routed);
            // Compares only the routed length. In the extra-octets row the input has 102 octets
            // and the routed copy 99, so the input's tail is left out.
            EXPECT_TRUE(std::equal(rec.keys_received[0].begin(), rec.keys_received[0].end(), r.frame.begin()));
        } else {
            EXPECT_TRUE(rec.keys_received.empty());
        }
        EXPECT_EQ(sta_.eapol != nullptr, r.creates_record);
    }
}

TEST_F(port_test, eap_responses_and_start_logoff_update_the_record) {
    // A response with trailing octets keeps only its own length.
    receive(eapol(0, eap_packet(2, 7, {1, 'b', 'o', 'b'}) + bytes{0xee, 0xee}));
    ASSERT_NE(sta_.eapol, nullptr);
    // The pointer stays usable through the frames that follow, since they update the existing
    // record and nothing here frees it.
    eapol_sm *sm = sta_.eapol;
    EXPECT_TRUE(sm->eapolEap);
    EXPECT_EQ(sm->eap_type_supp, 1);
    const wpabuf *resp = sm->eapif->eapRespData;
    ASSERT_NE(resp, nullptr);
    // Six trailing-free EAP header and data octets would not be enough: the whole eight-octet
    // response must match, without the two 0xee octets that followed it inside the EAPOL body.
    EXPECT_EQ(bytes(wpabuf_head(resp), wpabuf_head(resp) + wpabuf_len(resp)),
              eap_packet(2, 7, {1, 'b', 'o', 'b'}));
    EXPECT_EQ(sm->counters.eapol_resp_frames_rx, 1u);
    EXPECT_TRUE(sm->eapif->portEnabled);

    // A frame claiming more than it carries counts as a length error.
    receive(eapol(0, {2, 1, 0, 5}, 9));
    // The EAPOL header claims 9 octets but 4 follow it. The record exists already, which gives the
    // error a counter to land in.
    EXPECT_EQ(sm->counters.eap_length_error_frames_rx, 1u);

    rec.pmksa = true;
    // Gives the EAP machine a stored identity, so the null check after EAPOL-Start shows it was
    // dropped and not merely absent from the beginning.
    sm->eap->identity = static_cast<uint8_t *>(malloc(3));
    sm->eap->identity_len = 3;
    receive(eapol(1, {}));
    EXPECT_TRUE(sm->eapolStart);
    EXPECT_EQ(sm->counters.eapol_start_frames_rx, 1u);
    // Three frames have arrived by now. The first created the record and the second failed the
    // length check, which leaves the EAPOL-Start as the one counted.
    EXPECT_EQ(sm->counters.eapol_frames_rx, 1u) << "frames are counted once a record exists";
    EXPECT_EQ(rec.pmksa_removed, 1) << "EAPOL-Start drops the cached PMKSA";
    EXPECT_EQ(rec.key_events, std::vector<int>{int(key_sm_evt::reauth_eapol)});
    EXPECT_EQ(sm->eap->identity, nullptr);

    receive(eapol(2, {}));
    EXPECT_TRUE(sm->eapolLogoff);
    EXPECT_EQ(sm->counters.eapol_logoff_frames_rx, 1u);
}

TEST_F(port_test, the_end_of_an_eap_exchange_disconnects_or_caches) {
    receive(eapol(1, {}));
    ASSERT_NE(sta_.eapol, nullptr);
    log_capture quiet(MSG_ERROR);
    ieee8021x_finished(&bss_, &sta_, false, false);
    // The unsuccessful finish goes through sta_disconnect, which recorded this reason code; no key
    // material has been set yet at this point.
    EXPECT_EQ(rec.disconnects, std::vector<int>{23});

    // A rising pattern makes each octet differ, so a PMK cut from the wrong offset or with the
    // wrong length would show.
    bytes km(64);
    for (size_t i = 0; i < km.size(); i++)
        km[i] = uint8_t(i);
    ieee8021x_set_key_material(&sta_, km);
    ieee8021x_finished(&bss_, &sta_, true, false);
    ASSERT_EQ(rec.pmksa_added.size(), 1u);
    EXPECT_EQ(rec.pmksa_added[0], bytes(km.begin(), km.begin() + 32)) << "the PMK is the first 32 octets";

    ieee8021x_abort_auth(&bss_, &sta_);
    // The size is still 1 from the failed exchange above, so this abort added nothing.
    EXPECT_EQ(rec.disconnects.size(), 1u) << "no EAP timeout: the station stays";
    sta_.eapol->eapif->eapTimeout = true;
    ieee8021x_abort_auth(&bss_, &sta_);
    EXPECT_EQ(rec.disconnects, (std::vector<int>{23, 2}));
    EXPECT_FALSE(sta_.eapol->eapif->portEnabled);
}

// Runs what is due now (the machines' one-second tick stays pending).
void serve_due() {
    eloop_resume();
    // The stop timer fires after 20 ms (20000 microseconds). Work queued with no delay runs before
    // that, while a one-second tick does not come due.
    eloop_add_timeout(0, 20000, [](void *, void *) { eloop_stop(); }, nullptr, nullptr);
    eloop_serve();
    // Undoes the stop requested by the timer, so that it does not carry over into whatever uses
    // the loop next.
    eloop_resume();
}

TEST_F(port_test, a_pending_key_machine_step_dies_with_the_station_record) {
    receive(eapol(1, {}));
    // Runs what the EAPOL-Start itself queued; the counter is cleared afterwards so that it
    // measures the events below alone.
    serve_due();
    rec.key_steps = 0;
    ieee8021x_eapol_event(&bss_, &sta_, 0);
    EXPECT_EQ(rec.key_steps, 0) << "the step runs from the event loop";
    serve_due();
    EXPECT_EQ(rec.key_steps, 1);

    // Queues a second step and frees the record before the loop runs. The count staying at 1 shows
    // that freeing cancels the step, which would otherwise run with a pointer to a released
    // station.
    ieee8021x_eapol_event(&bss_, &sta_, 0);
    ieee8021x_free_station(&bss_, &sta_);
    serve_due();
    EXPECT_EQ(rec.key_steps, 1);

    rec.key_events.clear();
    // Unlike event 0, event 1 reaches the key machine at once, with no pass through the loop, and
    // does so although the eapol_sm was freed above.
    ieee8021x_eapol_event(&bss_, &sta_, 1);
    EXPECT_EQ(rec.key_events, std::vector<int>{int(key_sm_evt::reauth_eapol)});
}

// 802.11 data frame around an EAPOL frame, as the driver reports its TX status.
bytes data_frame(bool qos, const bytes &eapol_frame) {
    // The QoS header is two octets longer, so the SNAP header begins at 24 or 26 and the EAPOL
    // frame at 32 or 34.
    bytes f(qos ? 26 : 24, 0);
    f[0] = qos ? 0x88 : 0x08; // (QoS) Data
    f[1] = 0x02;              // FromDS
    if (qos)
        f[24] = 0x07; // TID 7 in the QoS control field
    // LLC/SNAP header whose last two octets are the EAPOL ethertype, 0x888e.
    bytes snap = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e};
    return f + snap + eapol_frame;
}

TEST_F(port_test, tx_status_finds_eapol_after_either_data_header) {
    const bytes key = eapol(3, key_body(2, 95));
    struct row {
        const char *label;
        bytes frame;
        int ack;
        int result;
        std::vector<int> acks; // passed to the key machine
    };
    bytes not_eapol = data_frame(false, key);
    // Offset 24 skips the plain data header and 7 picks the last SNAP octet, the low half of the
    // ethertype.
    not_eapol[24 + 7] = 0x00; // ethertype 0x8800
    bytes rc4 = eapol(3, key_body(1, 60));
    // A result of 1 means the frame was recognized as EAPOL, which is separate from passing it on:
    // a key body of 95 octets reports its ack to the key machine, while 94 octets, an EAP packet
    // or an RC4 key gives 1 with no ack. Frames without the EAPOL ethertype give 0.
    const row rows[] = {
        {"plain data", data_frame(false, key), 1, 1, {1}},
        {"QoS data to a WMM station", data_frame(true, key), 0, 1, {0}},
        {"QoS data, short EAPOL-Key", data_frame(true, eapol(3, key_body(2, 94))), 1, 1, {}},
        {"EAP packet", data_frame(true, eapol(0, eap_packet(1, 1, {1}))), 1, 1, {}},
        {"RC4 key not acknowledged", data_frame(false, rc4), 0, 1, {}},
        {"another ethertype", not_eapol, 1, 0, {}},
        {"header only", bytes(26, 0), 1, 0, {}},
        {"empty", {}, 1, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        rec = {};
        log_capture log(MSG_DEBUG);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[r.frame.size() + 1]);
        if (!r.frame.empty())
            memcpy(copy.get(), r.frame.data(), r.frame.size());
        EXPECT_EQ(ieee8021x_tx_status(&bss_, &sta_, {copy.get(), r.frame.size()}, r.ack), r.result);
        EXPECT_EQ(rec.tx_acks, r.acks);
    }
    // Without a station the result is -1, distinct from the 0 given for a frame that is not EAPOL.
    EXPECT_EQ(ieee8021x_tx_status(&bss_, nullptr, data_frame(false, key), 1), -1);
}

TEST_F(port_test, authorizing_the_port_tells_monitors_and_the_driver_once) {
    ieee8021x_set_port_authorized(&bss_, &sta_, 1);
    EXPECT_EQ(ctrl_events, std::vector<std::string>{"<3>AP-STA-CONNECTED 02:00:00:00:00:02"});
    EXPECT_TRUE(sta_.flags & STA_AUTHORIZED);
    const fake_call *c = fake_driver_state().last("sta_set_flags");
    ASSERT_NE(c, nullptr);
    // The last value is a mask of the flags to keep: -1 keeps them all while the authorized bit is
    // added. Unauthorizing below adds nothing and masks out just that bit.
    EXPECT_EQ(c->args, (std::vector<int>{DRV_STA_AUTHORIZED, DRV_STA_AUTHORIZED, -1}));

    ieee8021x_set_port_authorized(&bss_, &sta_, 1);
    EXPECT_EQ(ctrl_events.size(), 1u) << "already authorized: no second event";

    ieee8021x_set_port_authorized(&bss_, &sta_, 0);
    EXPECT_EQ(ctrl_events.back(), "<3>AP-STA-DISCONNECTED 02:00:00:00:00:02");
    EXPECT_FALSE(sta_.flags & STA_AUTHORIZED);
    // Looked up again because the earlier pointer refers to the authorizing call.
    c = fake_driver_state().last("sta_set_flags");
    EXPECT_EQ(c->args, (std::vector<int>{0, 0, int(~DRV_STA_AUTHORIZED)}));

    // Authorized but no longer associated: unauthorizing is silent.
    ctrl_events.clear();
    // Replaces the flags entirely, which removes STA_ASSOC while leaving the port marked
    // authorized.
    sta_.flags = STA_AUTHORIZED;
    ieee8021x_set_port_authorized(&bss_, &sta_, 0);
    EXPECT_TRUE(ctrl_events.empty());

    // Pre-authentication entries never touch the port.
    fake_driver_reset();
    sta_.flags = STA_PREAUTH;
    ieee8021x_set_port_authorized(&bss_, &sta_, 1);
    EXPECT_TRUE(ctrl_events.empty());
    EXPECT_EQ(fake_driver_state().count("sta_set_flags"), 0u);
}

TEST_F(port_test, frames_go_out_with_the_station_flags_and_encryption) {
    const bytes body = {1, 2, 3};
    ASSERT_GE(ieee8021x_send(&bss_, &sta_, 0, body), 0);
    const fake_call *c = fake_driver_state().last("send_eapol");
    ASSERT_NE(c, nullptr);
    // Four header octets come before the body: version 2 from conf_.eapol_version, type 0, and
    // length 3 in two octets.
    EXPECT_EQ(c->data, (bytes{2, 0, 0, 3, 1, 2, 3}));
    // The first value is the encrypt flag and the second the driver's station flags; both are 0
    // while there is no pairwise key and the station is neither WMM nor authorized.
    EXPECT_EQ(c->args, (std::vector<int>{0, 0}));

    sta_.flags |= STA_WMM | STA_AUTHORIZED;
    rec.pairwise = true;
    ieee8021x_send(&bss_, &sta_, 3, body);
    c = fake_driver_state().last("send_eapol");
    EXPECT_EQ(c->args, (std::vector<int>{1, int(DRV_STA_WMM | DRV_STA_AUTHORIZED)}));
}

// Computes the expected signature independently of the port's own code. HMAC sets len, which is 16
// for MD5.
bytes hmac_md5(const uint8_t *key, size_t key_len, const bytes &data) {
    uint8_t out[16];
    unsigned len = 0;
    HMAC(EVP_md5(), key, int(key_len), data.data(), data.size(), out, &len);
    return bytes(out, out + len);
}

// RC4 is its own inverse, so running the cipher over the encrypted key yields the plain one. The
// keystream is used from its first octet, with nothing skipped.
bytes rc4_decrypt(const bytes &key, const uint8_t *data, size_t len) {
    RC4_KEY k;
    RC4_set_key(&k, int(key.size()), key.data());
    bytes out(len);
    RC4(&k, len, data, out.data());
    return out;
}

TEST_F(port_test, dynamic_wep_keys_are_encrypted_and_signed_as_openssl_reads_them) {
    conf_.default_wep_key_len = 13;
    conf_.wep_key_len_unicast = 13;
    conf_.broadcast_key_index_min = 1;
    conf_.broadcast_key_index_max = 2;
    // SetUp initialized the port with no WEP lengths configured, so it has to be taken down and
    // built again for the new settings to count.
    ieee8021x_deinit(&bss_);
    fake_driver_reset();
    ASSERT_EQ(ieee8021x_init(&bss_), 0);
    EXPECT_EQ(fake_driver_state().count("set_ieee8021x"), 1u);
    // Four slots cleared, then the first broadcast key installed.
    ASSERT_EQ(fake_driver_state().count("set_key"), 5u);
    // Copied by value, because the driver record is reset before this key is compared with the one
    // sent to the station.
    const bytes bc_key = fake_driver_state().last("set_key")->data;
    ASSERT_EQ(bc_key.size(), 13u);
    EXPECT_EQ(bss_.eapol->default_wep_key_idx, 2) << "starts at 1 with individual keys, rotated once";

    receive(eapol(1, {})); // creates the record
    ASSERT_NE(sta_.eapol, nullptr);
    // Octets 0x40 to 0x7f: the first 32 go into the RC4 key and the last 32 sign the frame, so
    // swapping the halves would break the checks below.
    bytes km(64);
    for (size_t i = 0; i < km.size(); i++)
        km[i] = uint8_t(0x40 + i);
    ASSERT_EQ(ieee8021x_set_key_material(&sta_, km), 0);

    fake_driver_reset();
    ieee8021x_tx_key(&bss_, &sta_);
    std::vector<fake_call> sent;
    // Points into the driver's call list, so it holds only while no further driver call or reset
    // happens; the uses below all come before the next reset.
    const fake_call *unicast_set = nullptr;
    for (const fake_call &c : fake_driver_state().calls) {
        if (c.op == "send_eapol")
            sent.push_back(c);
        if (c.op == "set_key")
            unicast_set = &c;
    }
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_NE(unicast_set, nullptr);
    EXPECT_EQ(unicast_set->addr, bytes(sta_addr_, sta_addr_ + 6));

    const bytes expected_keys[2] = {bc_key, unicast_set->data};
    // The broadcast frame carries the current default index, 2. In the unicast frame the top bit
    // marks an individual key, with index 0 in the low bits.
    const uint8_t expected_index[2] = {2, 0x80};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "broadcast" : "unicast");
        bytes f = sent[size_t(i)].data;
        // 4 octets of EAPOL header, 44 of key descriptor and 13 of encrypted key make 61. Offsets
        // below are written as 4 plus the position inside the descriptor: IV at 11, index at 27,
        // signature at 28, key data at 44.
        ASSERT_EQ(f.size(), 4u + 44 + 13);
        EXPECT_EQ(f[1], 3);
        EXPECT_EQ(get_be16(&f[2]), 44 + 13);
        EXPECT_EQ(f[4], 1) << "RC4 descriptor";
        EXPECT_EQ(get_be16(&f[5]), 13);
        EXPECT_EQ(f[4 + 27], expected_index[i]);
        bytes sig(f.begin() + 4 + 28, f.begin() + 4 + 44);
        bytes unsigned_frame = f;
        // The signature covers the whole frame, EAPOL header included, with its own 16 octets set
        // to zero, so the same state has to be restored before hashing.
        std::fill(unsigned_frame.begin() + 4 + 28, unsigned_frame.begin() + 4 + 44, 0);
        EXPECT_EQ(sig, hmac_md5(km.data() + 32, 32, unsigned_frame));
        bytes rc4_key(f.begin() + 4 + 11, f.begin() + 4 + 27);
        // The per-frame RC4 key is the 16-octet IV from the frame followed by the first 32 octets
        // of key material, 48 in total.
        rc4_key.insert(rc4_key.end(), km.begin(), km.begin() + 32);
        EXPECT_EQ(rc4_decrypt(rc4_key, f.data() + 4 + 44, 13), expected_keys[i]);
    }
    EXPECT_EQ(sta_.eapol->counters.eapol_frames_tx, 2u);

    // Key material shorter than 64 octets sends nothing.
    fake_driver_reset();
    // Setting short material succeeds; the length is enforced when the keys are to be sent.
    ASSERT_EQ(ieee8021x_set_key_material(&sta_, bytes(32, 1)), 0);
    log_capture log(MSG_ERROR);
    ieee8021x_tx_key(&bss_, &sta_);
    EXPECT_EQ(fake_driver_state().count("send_eapol"), 0u);
    EXPECT_TRUE(log.has("No eapKeyData available for encrypting and signing EAPOL-Key"));
}

TEST_F(port_test, broadcast_key_rotation_wraps_its_index_and_its_timer_dies_with_the_port) {
    struct row {
        int individual;
        std::vector<int> indexes; // after init, then each rotation
    };
    // Initialization already rotates once, so the lists begin one past the starting index. With
    // individual keys the cycle is 1, 2, 3 and index 0 is left out; without them it runs through 0
    // as well, so 3 is followed by 0.
    const row rows[] = {
        {13, {2, 3, 1, 2}},
        {0, {1, 2, 3, 0, 1}},
    };
    ieee8021x_deinit(&bss_);
    for (const row &r : rows) {
        SCOPED_TRACE(r.individual);
        conf_.default_wep_key_len = 5;
        conf_.wep_key_len_unicast = r.individual;
        conf_.wep_rekey_period = 300;
        ASSERT_EQ(ieee8021x_init(&bss_), 0);
        EXPECT_EQ(bss_.eapol->default_wep_key_idx, r.indexes[0]);
        for (size_t i = 1; i < r.indexes.size(); i++) {
            // Called directly instead of waiting for the 300-second period; the timer must still
            // be registered after these manual rotations.
            ieee8021x_rotate_wep_key(&bss_);
            EXPECT_EQ(bss_.eapol->default_wep_key_idx, r.indexes[i]);
        }
        EXPECT_TRUE(eloop_has_timeout(ieee8021x_rotation_timeout, &bss_, nullptr));
        ieee8021x_deinit(&bss_);
        // The timeout carries &bss_ as its context, so one left behind would fire on a port that
        // has been taken down.
        EXPECT_FALSE(eloop_has_timeout(ieee8021x_rotation_timeout, &bss_, nullptr));
    }

    // A driver that refuses the key leaves no key and no timer.
    fake_driver_state().results["set_key"] = -1;
    EXPECT_EQ(ieee8021x_init(&bss_), -1);
    // TearDown still calls ieee8021x_free_station and ieee8021x_deinit after this failure, so both
    // have to cope with a BSS whose eapol is null.
    EXPECT_EQ(bss_.eapol, nullptr);
}

} // namespace
