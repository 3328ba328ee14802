// The EAPOL authenticator machines and the EAP server behind the 802.1X
// port, against a scripted supplicant on a virtual clock: Identity, the
// user lookup, retransmission back-off, discards, Nak, success with key
// material, reauthentication, Logoff, the quiet period, control-interface
// events, a station freed from inside the machines, and the state dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ap/ap.h"
#include "ap/config.h"
#include "ap_eap/ap_eap.h"
#include "ap_mgmt/ap_mgmt.h"
#include "support/fake_driver.h"
#include "support/key_harness.h"
#include "support/log_capture.h"

namespace {

// Runs one station's 802.1X port and EAP server on a virtual clock and records what leaves them. A
// test hands in a supplicant frame with receive(), lets the event loop act on it with run_ms(),
// then looks at last(), the events and the disconnects. The driver, peer and message callbacks are
// plain function pointers, so what they see goes into the global w, which SetUp() empties.
// Configuration and methods are put in place before start(); user() comes after it, because the
// user list hangs off the authenticator that start() creates.
struct sent_eapol {
    bytes frame;
    long at_ms;
};

// sta is the station the port can find; it turns null when a callback frees it, and sm() and
// TearDown() test it before use.
struct world {
    std::vector<sent_eapol> sent;
    std::vector<std::string> events;
    std::vector<int> disconnects;
    std::vector<int> key_events;
    std::vector<bytes> pmksa_added;
    sta_entry *sta = nullptr;
    bool free_on_disconnect = false;
};
world w;

const uint8_t STA_ADDR[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

const ieee8021x_peer_ops peers = {
    .sta_find = [](ap_bss *, const uint8_t *a) -> sta_entry * {
        return w.sta && memcmp(w.sta->addr, a, 6) == 0 ? w.sta : nullptr;
    },
    .sta_set_authorized = nullptr,
    .sta_disconnect =
        [](ap_bss *bss, sta_entry *sta, uint16_t reason) {
            w.disconnects.push_back(reason);
            // Like a station table that frees the entry on the spot.
            if (w.free_on_disconnect) {
                // Frees the port while its machines are still on the call stack. Clearing w.sta
                // makes later lookups fail and keeps TearDown() from freeing the port again; the
                // sta_entry itself stays until then.
                ieee8021x_free_station(bss, sta);
                w.sta = nullptr;
            }
        },
    .key_event = [](ap_bss *, sta_entry *, int ev) { w.key_events.push_back(ev); },
    .pmksa_add = [](ap_bss *, sta_entry *, std::span<const uint8_t> pmk, bool, const pmksa_eapol_info *) {
        w.pmksa_added.emplace_back(pmk.begin(), pmk.end());
        return 0;
    },
};

// Everything but send_eapol stays as the fake driver has it. The virtual time stored with each
// frame lets tests measure the gaps between transmissions.
driver_ops make_driver() {
    driver_ops o = fake_driver_ops;
    o.send_eapol = [](void *, const uint8_t *, std::span<const uint8_t> data, int, const uint8_t *, uint32_t) {
        w.sent.push_back({bytes(data.begin(), data.end()), vclock::ms()});
        return 0;
    };
    return o;
}
const driver_ops test_driver = make_driver();

// A method of the test's own (types 4 and 5): one request, and a response
// "ok" succeeds with 64 octets of key material.
struct test_method_state {
    int state; // 0 continue, 1 success, 2 failure
};

// The callbacks cannot capture type, so they read it back from sm->currentMethod; one set of
// functions thus serves both 4 and 5.
eap_method *test_method(int type, const char *name) {
    eap_method *m = eap_method_alloc(EAP_SERVER_METHOD_INTERFACE_VERSION, EAP_VENDOR_IETF, type, name);
    m->init = [](eap_server_sm *) -> void * { return calloc(1, sizeof(test_method_state)); };
    m->reset = [](eap_server_sm *, void *p) { free(p); };
    m->build_request = [](eap_server_sm *sm, void *, uint8_t id) {
        wpabuf *b = eap_msg_alloc(EAP_VENDOR_IETF, sm->currentMethod, 4, EAP_CODE_REQUEST, id);
        wpabuf_append_data(b, "chal", 4);
        return b;
    };
    m->process = [](eap_server_sm *sm, void *p, const wpabuf *resp) {
        // A response whose header does not validate gives no payload and counts as a failure, as
        // does any text but ok.
        auto payload = eap_hdr_validate(EAP_VENDOR_IETF, sm->currentMethod, wpabuf_span(resp));
        bool ok = payload && payload->size() == 2 && memcmp(payload->data(), "ok", 2) == 0;
        static_cast<test_method_state *>(p)->state = ok ? 1 : 2;
    };
    m->is_done = [](eap_server_sm *, void *p) { return static_cast<test_method_state *>(p)->state != 0; };
    m->is_success = [](eap_server_sm *, void *p) { return static_cast<test_method_state *>(p)->state == 1; };
    m->get_key = [](eap_server_sm *, void *, size_t *len) {
        // The caller takes over this buffer. Its octets run from 0xa0 to 0xdf without repeating,
        // so a key cut at the wrong offset would differ.
        auto *k = static_cast<uint8_t *>(malloc(64));
        for (int i = 0; i < 64; i++)
            k[i] = uint8_t(0xa0 + i);
        *len = 64;
        return k;
    };
    return m;
}

// EAPOL header of version 2, type and a big-endian body length: an EAPOL-Start with no body is 2,
// 1, 0, 0.
bytes eapol_frame(uint8_t type, const bytes &body) {
    bytes f = {2, type, uint8_t(body.size() >> 8), uint8_t(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// EAPOL type 0 carries an EAP packet. The identity alice gives an EAP length of 5 + 5 = 10 inside
// a frame of 14 octets.
bytes eap_response(uint8_t id, uint8_t type, const std::string &data) {
    bytes p = {EAP_CODE_RESPONSE, id, 0, uint8_t(5 + data.size()), type};
    p.insert(p.end(), data.begin(), data.end());
    return eapol_frame(0, p);
}

bytes nak(uint8_t id, const bytes &types) {
    bytes p = {EAP_CODE_RESPONSE, id, 0, uint8_t(5 + types.size()), EAP_TYPE_NAK};
    p.insert(p.end(), types.begin(), types.end());
    return eapol_frame(0, p);
}

// An EAP packet the port sent, read the way a supplicant reads it.
struct eap_view {
    uint8_t code = 0, id = 0, type = 0;
    std::string data;
};
// Anything but an EAP packet comes back with code 0. Success and Failure have length 4 and no type
// octet, so type stays 0; for a request the data ends at the EAP length, not at the end of the
// frame.
eap_view view_eap(const bytes &f) {
    eap_view v;
    if (f.size() < 8 || f[1] != 0)
        return v;
    v.code = f[4];
    v.id = f[5];
    size_t len = size_t(f[6] << 8 | f[7]);
    if (len > 4 && f.size() >= 4 + len) {
        v.type = f[8];
        v.data.assign(f.begin() + 9, f.begin() + 4 + long(len));
    }
    return v;
}

// The table-driven tests call TearDown() and SetUp() at the start of a row, so the two must undo
// each other, also when start() was never called. conf_ is not zeroed between them: a value set in
// one row lasts until it is overwritten.
class machines : public ::testing::Test {
protected:
    void SetUp() override {
        eloop_setup();
        vclock::now_ms = 1000000;
        os_set_clock(vclock::clock);
        fake_driver_reset();
        ASSERT_EQ(eap_server_register_methods(), 0);
        w = {};
        // Stored with its level in front, so the text given to events() needs the prefix as well,
        // such as <3>.
        set_msg_ctrl_cb([](void *, int level, const char *txt, size_t len) {
            w.events.push_back("<" + std::to_string(level) + ">" + std::string(txt, len));
        });
        snprintf(conf_.iface, sizeof(conf_.iface), "wlan0");
        conf_.eapol_version = 2;
        conf_.ieee8021x = 1;
        bss_.conf = &conf_;
        bss_.driver = &test_driver;
        bss_.msg_ctx = &bss_;
        bss_.eapol_peers = &peers;
        bss_.sta = &table_;
        sta_ = new sta_entry{};
        memcpy(sta_->addr, STA_ADDR, 6);
        // The station starts associated but not authorized; opening the port is left to the
        // machines.
        sta_->flags = STA_AUTH | STA_ASSOC;
        table_.list = sta_;
        w.sta = sta_;
    }
    void start() { ASSERT_EQ(ieee8021x_init(&bss_), 0); }
    void TearDown() override {
        // Skipped when a callback has already freed the station's port.
        if (w.sta)
            ieee8021x_free_station(&bss_, w.sta);
        eloop_teardown(); // before the port: a pending release is freed there
        ieee8021x_deinit(&bss_);
        delete sta_;
        set_msg_ctrl_cb(nullptr);
        eap_server_unregister_methods();
        os_set_clock(nullptr);
    }
    void receive(const bytes &f) { ieee8021x_receive(&bss_, STA_ADDR, f); }
    void run_ms(long ms) {
        loop_driver d;
        eloop_resume();
        d.run_until(vclock::now_ms + ms);
    }
    eap_view last() { return w.sent.empty() ? eap_view{} : view_eap(w.sent.back().frame); }
    size_t events(const std::string &text) const {
        size_t n = 0;
        for (auto &e : w.events)
            n += e == text;
        return n;
    }
    // EAPOL-Start and the Request/Identity it brings.
    eap_view begin() {
        receive(eapol_frame(1, {}));
        run_ms(10);
        // Counts from an empty log, so begin() has to be the first exchange after SetUp().
        EXPECT_EQ(1u, w.sent.size());
        eap_view v = last();
        EXPECT_EQ(EAP_CODE_REQUEST, v.code);
        EXPECT_EQ(EAP_TYPE_IDENTITY, v.type);
        return v;
    }
    // A user whose methods are the test method types given.
    void user(std::initializer_list<uint32_t> types) {
        user_ = {};
        user_.identity = reinterpret_cast<const uint8_t *>("alice");
        user_.identity_len = 5;
        size_t i = 0;
        for (uint32_t t : types)
            user_.methods[i++] = {EAP_VENDOR_IETF, t};
        // The authenticator is given a pointer, so the entry is a member that lives as long as the
        // fixture. Methods are proposed in list order: with {4, 5}, type 4 comes first.
        bss_.eapol->users = &user_;
        bss_.eapol->num_users = 1;
    }
    eapol_sm *sm() { return w.sta ? w.sta->eapol : nullptr; }

    ap_bss_config conf_{};
    ap_bss bss_{};
    sta_table table_{};
    sta_entry *sta_ = nullptr;
    eap_user_entry user_{};
};

const std::string STA_TEXT = "02:00:00:00:00:02";

TEST_F(machines, identity_without_a_user_entry_fails_and_keeps_the_port_closed) {
    static const uint8_t text[] = {'h', 'e', 'l', 'l', 'o'};
    conf_.eap_message = const_cast<uint8_t *>(text);
    conf_.eap_message_len = sizeof(text);
    start();
    eap_view req = begin();
    EXPECT_EQ("hello", req.data) << "the Request/Identity carries eap_message";
    EXPECT_EQ(1u, events("<3>CTRL-EVENT-EAP-STARTED " + STA_TEXT));
    EXPECT_EQ(1u, events("<3>CTRL-EVENT-EAP-PROPOSED-METHOD vendor=0 method=1"));
    EXPECT_EQ(auth_pae_state::AUTHENTICATING, sm()->auth_pae);

    log_capture log(MSG_DEBUG);
    // No user list was set, so any identity is unknown and the exchange fails without proposing a
    // further method.
    receive(eap_response(req.id, EAP_TYPE_IDENTITY, "alice"));
    run_ms(10);
    ASSERT_EQ(2u, w.sent.size());
    eap_view fail = last();
    EXPECT_EQ(EAP_CODE_FAILURE, fail.code);
    EXPECT_EQ(req.id, fail.id);
    EXPECT_EQ(8u, w.sent.back().frame.size()) << "a 4-octet EAP-Failure";
    EXPECT_TRUE(log.has("EAP: getDecision: user not found from database -> FAILURE"));
    EXPECT_EQ(1u, events("<3>CTRL-EVENT-EAP-FAILURE " + STA_TEXT));
    EXPECT_EQ(auth_pae_state::HELD, sm()->auth_pae);
    EXPECT_EQ(Unauthorized, sm()->authPortStatus);
    EXPECT_FALSE(w.sta->flags & STA_AUTHORIZED);
    // 23 is the 802.11 reason code for a failed 802.1X authentication.
    EXPECT_EQ(std::vector<int>{23}, w.disconnects);
    EXPECT_EQ(0u, events("<3>AP-STA-CONNECTED " + STA_TEXT));
    EXPECT_EQ(1u, sm()->counters.eapol_req_id_frames_tx);
    EXPECT_EQ(1u, sm()->backendResponses);
}

TEST_F(machines, an_unanswered_request_is_retransmitted_with_back_off_then_times_out) {
    start();
    begin();
    long t0 = w.sent[0].at_ms;
    // The five repeats take 3 + 6 + 12 + 20 + 20 = 61 s; the rest leaves room for the sixth wait
    // to run out.
    run_ms(85000);
    std::vector<long> waits;
    for (size_t i = 1; i < w.sent.size(); i++) {
        EXPECT_EQ(w.sent[0].frame, w.sent[i].frame) << "the same request, identifier and all";
        // Adding 500 rounds to the nearest second, so small delays of the loop do not matter.
        waits.push_back((w.sent[i].at_ms - w.sent[i - 1].at_ms + 500) / 1000);
    }
    // The wait doubles from 3 s and is capped at 20, where the next doubling would give 24.
    EXPECT_EQ((std::vector<long>{3, 6, 12, 20, 20}), waits);
    // The sixth wait ends the exchange: the port gives up on the station.
    ASSERT_EQ(std::vector<int>{2}, w.disconnects);
    EXPECT_FALSE(sm()->eapif->portEnabled);
    EXPECT_EQ(eap_state::DISABLED, sm()->eap->state) << "TIMEOUT_FAILURE, then the port went down";
    (void)t0;
}

TEST_F(machines, a_response_with_the_wrong_identifier_is_discarded_and_the_request_repeated) {
    start();
    eap_view req = begin();
    run_ms(1000);
    log_capture log(MSG_DEBUG);
    receive(eap_response(uint8_t(req.id + 1), EAP_TYPE_IDENTITY, "alice"));
    run_ms(10);
    EXPECT_EQ(1u, w.sent.size()) << "nothing answers a discarded response";
    EXPECT_TRUE(log.has("EAP: RECEIVED->DISCARD"));
    EXPECT_EQ(nullptr, sm()->eap->identity);
    // About 4 s after the request: past the first wait of 3 s and before the second ends at 9 s,
    // so exactly one repeat is due.
    run_ms(3000);
    ASSERT_EQ(2u, w.sent.size()) << "the retransmission timer still runs";
    EXPECT_EQ(req.id, last().id);
    // The right identifier is taken.
    receive(eap_response(req.id, EAP_TYPE_IDENTITY, "alice"));
    run_ms(10);
    EXPECT_EQ(EAP_CODE_FAILURE, last().code);
}

TEST_F(machines, nak_narrows_the_methods_and_success_opens_the_port) {
    struct row {
        const char *label;
        bytes nak_types;
        bool success;
    };
    const row rows[] = {
        {"the peer takes the second method", {5}, true},
        {"the peer takes none of them", {9}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        // gtest has already run SetUp() for the first row; going down and up again gives each row
        // an empty w and a registry without the previous row's methods.
        TearDown();
        SetUp();
        ASSERT_EQ(0, eap_method_register(test_method(4, "Test4")));
        ASSERT_EQ(0, eap_method_register(test_method(5, "Test5")));
        start();
        user({4, 5});
        eap_view req = begin();
        receive(eap_response(req.id, EAP_TYPE_IDENTITY, "alice"));
        run_ms(10);
        eap_view m4 = last();
        ASSERT_EQ(4, m4.type);
        // The identifier is a single octet, so the cast wraps 256 to 0.
        EXPECT_EQ(uint8_t(req.id + 1), m4.id);
        EXPECT_EQ(1u, events("<3>CTRL-EVENT-EAP-PROPOSED-METHOD vendor=0 method=4"));

        // With methods {4, 5}, a Nak listing 5 leaves type 5 to propose; one listing 9 leaves
        // nothing in common and ends in a Failure.
        receive(nak(m4.id, r.nak_types));
        run_ms(10);
        if (!r.success) {
            EXPECT_EQ(EAP_CODE_FAILURE, last().code);
            EXPECT_EQ(0u, events("<3>CTRL-EVENT-EAP-PROPOSED-METHOD vendor=0 method=5"));
            EXPECT_EQ(auth_pae_state::HELD, sm()->auth_pae);
            continue;
        }
        eap_view m5 = last();
        ASSERT_EQ(5, m5.type);
        receive(eap_response(m5.id, 5, "ok"));
        run_ms(10);
        EXPECT_EQ(EAP_CODE_SUCCESS, last().code);
        EXPECT_EQ(m5.id, last().id);
        EXPECT_EQ(1u, events("<3>CTRL-EVENT-EAP-SUCCESS " + STA_TEXT));
        EXPECT_EQ(auth_pae_state::AUTHENTICATED, sm()->auth_pae);
        EXPECT_TRUE(w.sta->flags & STA_AUTHORIZED);
        EXPECT_EQ(1u, events("<3>AP-STA-CONNECTED " + STA_TEXT));
        ASSERT_EQ(1u, w.pmksa_added.size());
        // The cache gets the first 32 of the 64 octets of key material as the PMK.
        EXPECT_EQ(bytes(ieee8021x_get_key(w.sta).begin(), ieee8021x_get_key(w.sta).begin() + 32), w.pmksa_added[0]);
        EXPECT_TRUE(w.disconnects.empty());
    }
}

TEST_F(machines, reauthentication_timer_and_logoff_of_an_authorized_port) {
    struct row {
        int period;
        bool reauth; // a new Request/Identity within 20 s
    };
    for (const row &r : {row{5, true}, row{0, false}}) {
        SCOPED_TRACE(r.period);
        TearDown();
        SetUp();
        conf_.eap_reauth_period = r.period;
        ASSERT_EQ(0, eap_method_register(test_method(4, "Test4")));
        start();
        user({4});
        eap_view req = begin();
        receive(eap_response(req.id, EAP_TYPE_IDENTITY, "alice"));
        run_ms(10);
        receive(eap_response(last().id, 4, "ok"));
        run_ms(10);
        ASSERT_EQ(auth_pae_state::AUTHENTICATED, sm()->auth_pae);
        long authenticated_at = vclock::ms();
        // Marks where frames sent after the authentication begin, so the Success and earlier
        // requests are not mistaken for a reauthentication.
        size_t before = w.sent.size();
        run_ms(20000);
        if (!r.reauth) {
            EXPECT_EQ(before, w.sent.size());
            // The first authentication may itself have raised one reauth_eapol event; the 20 s
            // must add no more.
            EXPECT_TRUE(w.key_events.empty() || w.key_events == std::vector<int>{int(key_sm_evt::reauth_eapol)});
        } else {
            ASSERT_GT(w.sent.size(), before);
            EXPECT_EQ(EAP_TYPE_IDENTITY, view_eap(w.sent[before].frame).type);
            EXPECT_NEAR(5000, w.sent[before].at_ms - authenticated_at, 1000);
            EXPECT_EQ(1u, sm()->authAuthReauthsWhileAuthenticated);
            EXPECT_EQ(int(key_sm_evt::reauth_eapol), w.key_events.back());
            EXPECT_EQ(auth_pae_state::AUTHENTICATING, sm()->auth_pae);
            continue;
        }
        // EAPOL-Logoff closes the port and reports the station gone.
        receive(eapol_frame(2, {}));
        run_ms(10);
        EXPECT_FALSE(w.sta->flags & STA_AUTHORIZED);
        EXPECT_EQ(1u, events("<3>AP-STA-DISCONNECTED " + STA_TEXT));
        EXPECT_EQ(1u, sm()->authAuthEapLogoffWhileAuthenticated);
        EXPECT_EQ(std::vector<int>{23}, w.disconnects);
    }
}

TEST_F(machines, a_failed_authentication_holds_the_port_for_the_quiet_period) {
    start();
    eap_view req = begin();
    receive(eap_response(req.id, EAP_TYPE_IDENTITY, "bob"));
    run_ms(10);
    ASSERT_EQ(auth_pae_state::HELD, sm()->auth_pae);
    long failed_at = w.sent.back().at_ms;
    size_t before = w.sent.size();
    // 59 s fall short of the 60 s quiet period and the 2 s after them pass it, so the restart is
    // pinned between the two.
    run_ms(59000);
    EXPECT_EQ(before, w.sent.size());
    EXPECT_EQ(auth_pae_state::HELD, sm()->auth_pae);
    EXPECT_EQ(1u, events("<3>CTRL-EVENT-EAP-STARTED " + STA_TEXT));
    run_ms(2000);
    // The exchange starts again; the identity it already has decides it.
    EXPECT_EQ(2u, events("<3>CTRL-EVENT-EAP-STARTED " + STA_TEXT));
    ASSERT_EQ(before + 1, w.sent.size());
    EXPECT_EQ(EAP_CODE_FAILURE, last().code);
    EXPECT_NEAR(60000, w.sent.back().at_ms - failed_at, 1000);
}

TEST_F(machines, a_station_freed_by_a_callback_of_the_machines_is_released_later) {
    // Has to come after SetUp(), which resets w.
    w.free_on_disconnect = true;
    start();
    eap_view req = begin();
    receive(eap_response(req.id, EAP_TYPE_IDENTITY, "bob"));
    run_ms(10);
    EXPECT_EQ(std::vector<int>{23}, w.disconnects);
    EXPECT_EQ(nullptr, w.sta);
    // The port could not be freed while its machines ran, so it waited on this list; the 10 ms run
    // has emptied it.
    EXPECT_EQ(nullptr, bss_.eapol->auth.released) << "released from the loop once the step returned";
    EXPECT_EQ(EAP_CODE_FAILURE, last().code);
}

TEST_F(machines, the_state_dump_shows_identity_and_every_machine) {
    start();
    eap_view req = begin();
    // The tab checks that an unprintable octet is escaped: the dump shows it as <09>.
    receive(eap_response(req.id, EAP_TYPE_IDENTITY, "al\tice"));
    run_ms(10);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ieee8021x_dump_state(f, w.sta);
    // buf and len are final once the stream is closed; the buffer is then the caller's to free.
    fclose(f);
    std::string dump(buf, len);
    free(buf);
    // Searched one by one, so the order of the blocks and whatever is printed between them are
    // left open.
    for (const char *line : {
             "  IEEE 802.1X:\n",
             "  identity=al<09>ice\n",
             "  last EAP type: Authentication Server: 0 (unknown) Supplicant: 1 (Identity)\n",
             "  cached_packets=\n",
             "  EAPOL state machine:\n",
             "    authAbort=FALSE authFail=TRUE authPortStatus=Unauthorized authStart=FALSE\n",
             "    keyDone=FALSE keyRun=FALSE keyTxEnabled=FALSE portControl=Auto\n",
             "    Authenticator PAE:\n      state=HELD\n",
             "    Backend Authentication:\n      state=IDLE\n",
             "    Reauthentication Timer:\n      state=INITIALIZE\n",
             "    Authenticator Key Transmit:\n      state=NO_KEY_TRANSMIT\n",
             "    Key Receive:\n      state=NO_KEY_RECEIVE\n",
             "    Controlled Directions:\n      state=FORCE_BOTH\n",
         }) {
        EXPECT_NE(std::string::npos, dump.find(line)) << line << "\nin:\n" << dump;
    }
}

} // namespace
