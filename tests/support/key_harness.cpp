// The key-management harness: host callbacks, the OpenSSL-built station and
// the fixture, compiled once.
#include "support/key_harness.h"

// Splits the millisecond clock into seconds and microseconds: 1234567 ms gives sec 1234 and usec
// 567000.
int vclock::clock(os_time *t) {
    t->sec = now_ms / 1000;
    t->usec = (now_ms % 1000) * 1000;
    return 0;
}

// The octet the constructor put in the pipe is not read here or in on_pass, so the read end stays
// ready and on_pass runs on each loop pass until it stops the loop.
void loop_driver::run_until(long end_ms) {
    end_ = end_ms;
    eloop_add_read_sock(fds_[0], on_pass, this, nullptr);
    eloop_serve();
    eloop_remove_read_sock(fds_[0]);
}

// The test's work runs before the end check, so it also runs at end_ms itself: from 1000000 to
// 1000002 it runs three times, and the clock stays at 1000002.
void loop_driver::on_pass(int, void *ctx, void *) {
    auto *self = static_cast<loop_driver *>(ctx);
    if (self->each_pass)
        self->each_pass();
    if (vclock::now_ms >= self->end_) {
        eloop_stop();
        return;
    }
    vclock::now_ms++;
}

// Each callback finds its host through ctx, so the host must stay at this address for as long as
// the table is in use.
authenticator_callbacks host::callbacks() {
    authenticator_callbacks cb{};
    cb.ctx = this;
    cb.cb_log = [](void *c, const uint8_t *, int, const char *txt) { of(c)->logs.emplace_back(txt); };
    cb.cb_disconnect = [](void *c, const uint8_t *addr, uint16_t reason) {
        host *h = of(c);
        h->disconnects.emplace_back(bytes(addr, addr + 6), reason);
        h->disconnect_at.push_back(vclock::ms());
        // Runs after the address and time are recorded, and frees the station while the
        // authenticator is still inside its own disconnect call.
        if (h->deinit_on_disconnect)
            h->remove_station(addr);
    };
    cb.cb_mic_failure_report = [](void *c, const uint8_t *addr) {
        host *h = of(c);
        h->mic_reports.emplace_back(addr, addr + 6);
        michael_mic_failure(h->auth, addr, 0);
    };
    cb.cb_set_eapol = [](void *c, const uint8_t *addr, eapol_var var, int value) {
        if (var == eapol_var::authorized)
            of(c)->authorized[to_hex(addr, 6)] = value;
    };
    // Answers -1 for every variable, even authorized, whose last value cb_set_eapol records.
    cb.cb_get_eapol = [](void *, const uint8_t *, eapol_var) { return -1; };
    // Walks the matching rows one call at a time. With rows for STA1, any and STA2, a lookup for
    // STA2 gives the second row, then the third, then null.
    cb.cb_get_psk = [](void *c, const uint8_t *addr, const uint8_t *prev) -> const uint8_t * {
        host *h = of(c);
        size_t i = 0;
        if (prev) {
            // The previous key is found by its pointer, not its content, so two rows with equal
            // keys stay distinct. A pointer not in the table runs i past the end and the answer is
            // null.
            while (i < h->psks.size() && h->psks[i].psk.data() != prev)
                i++;
            i++;
        }
        for (; i < h->psks.size(); i++)
            if (h->psks[i].any || std::memcmp(h->psks[i].addr.data(), addr, 6) == 0)
                return h->psks[i].psk.data();
        return nullptr;
    };
    cb.cb_set_key = [](void *c, int vlan, int alg, const uint8_t *addr, int idx, const uint8_t *key,
                       size_t len) {
        of(c)->keys.push_back({vlan, alg, bytes(addr, addr + 6), idx, key ? bytes(key, key + len) : bytes{}});
        return 0;
    };
    // Gives 0x11 followed by five zeros, which a test can tell from a cleared buffer.
    cb.cb_get_seqnum = [](void *, const uint8_t *, int, uint8_t *seq) {
        std::memset(seq, 0, 6);
        seq[0] = 0x11;
        return 0;
    };
    cb.cb_send_eapol = [](void *c, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt) {
        of(c)->sent.push_back({bytes(addr, addr + 6), bytes(data, data + len), encrypt, vclock::ms()});
        return 0;
    };
    cb.cb_for_each_sta = [](void *c, int (*fn)(key_sm *, void *), void *fctx) {
        auto list = of(c)->stations; // a callback may remove one
        // The first non-zero result ends the walk and is passed on as 1, whatever its value was.
        for (key_sm *sm : list)
            if (fn(sm, fctx))
                return 1;
        return 0;
    };
    // Both start and stop are recorded, but only a start can free stations. Each remove_station
    // call shortens the list, which is what ends the loop.
    cb.cb_countermeasures = [](void *c, int on) {
        host *h = of(c);
        h->countermeasures.push_back(on);
        // The real host deauthenticates and frees every station here.
        while (on && h->free_all_on_countermeasures && !h->stations.empty())
            h->remove_station(key_sm_addr(h->stations.front()));
    };
    return cb;
}

// The list holds the key_sm from here until remove_station or the fixture's TearDown frees it.
key_sm *host::add_station(const bytes &addr) {
    key_sm *sm = key_sm_init(auth, addr.data());
    stations.push_back(sm);
    return sm;
}

void host::remove_station(const uint8_t *addr) {
    for (size_t i = 0; i < stations.size(); i++) {
        if (std::memcmp(key_sm_addr(stations[i]), addr, 6) == 0) {
            // The entry leaves the list before it is freed, so a lookup never meets a dead key_sm.
            // addr is not read after this point, since the countermeasures callback passes the
            // address of the very station being freed.
            key_sm *sm = stations[i];
            stations.erase(stations.begin() + long(i));
            key_sm_deinit(sm);
            return;
        }
    }
}

std::vector<key_call> host::pairwise_installs(const bytes &addr) const {
    std::vector<key_call> out;
    for (const auto &k : keys)
        if (k.addr == addr && k.alg != KEY_ALG_NONE)
            out.push_back(k);
    return out;
}

// The broadcast address alone marks a group call, so unlike pairwise_installs this also returns
// calls with KEY_ALG_NONE.
std::vector<key_call> host::group_installs() const {
    std::vector<key_call> out;
    for (const auto &k : keys)
        if (k.addr == bytes(6, 0xff))
            out.push_back(k);
    return out;
}

bool host::logged(const std::string &s) const {
    for (const auto &l : logs)
        if (l.find(s) != std::string::npos)
            return true;
    return false;
}

std::vector<sent_frame> host::sent_to(const bytes &addr) const {
    std::vector<sent_frame> out;
    for (const auto &f : sent)
        if (f.addr == addr)
            out.push_back(f);
    return out;
}

// Skips the 4-octet EAPOL header and reads the descriptor at fixed offsets, numbers in big-endian
// order: octets 01 0a give info 0x010a. The frame must hold 99 octets plus the key data length it
// declares. Octets 69 to 76 of the descriptor are not kept.
key_frame view(const bytes &f) {
    key_frame k{};
    const uint8_t *b = f.data() + 4;
    k.desc = b[0];
    k.info = uint16_t(b[1] << 8 | b[2]);
    k.key_len = uint16_t(b[3] << 8 | b[4]);
    k.replay.assign(b + 5, b + 13);
    k.nonce.assign(b + 13, b + 45);
    k.iv.assign(b + 45, b + 61);
    k.rsc.assign(b + 61, b + 69);
    k.mic.assign(b + 77, b + 93);
    size_t dl = size_t(b[93] << 8 | b[94]);
    k.data.assign(b + 95, b + 95 + dl);
    return k;
}

// The result goes into the low bits of Key Information and also selects the MIC and the key data
// cipher: 1 is HMAC-MD5 with RC4, 2 HMAC-SHA1 with AES key wrap, 3 AES-CMAC with AES key wrap.
// sha256 wins over the pairwise cipher.
int station::version() const {
    if (sha256)
        return 3;
    return pairwise == CIPHER_CCMP ? 2 : 1;
}

// Needs pmk, aa and snonce already set. The KCK and KEK take the first 32 octets, so 64 leaves a
// 32-octet TK for TKIP and 48 leaves 16 for the others.
void station::derive(const bytes &an) {
    anonce = an;
    ptk = oracle::ptk(pmk, aa, addr, anonce, snonce, pairwise == CIPHER_TKIP ? 64 : 48, sha256);
}

// The EAPOL length leaves out its own 4-octet header: a 22-octet IE makes a frame of 121 octets
// with length 117. An empty nonce leaves that field zero, and replay must hold 8 octets, echoed
// from the message being answered.
bytes station::build(uint16_t info, const bytes &replay, const bytes &nonce, const bytes &data, bool with_mic) {
    bytes f(4 + 95 + data.size(), 0);
    f[0] = 2;
    f[1] = 3;
    f[2] = uint8_t((f.size() - 4) >> 8);
    f[3] = uint8_t(f.size() - 4);
    uint8_t *b = f.data() + 4;
    b[0] = rsn ? 2 : 254;
    info |= uint16_t(version());
    b[1] = uint8_t(info >> 8);
    b[2] = uint8_t(info);
    std::memcpy(b + 5, replay.data(), 8);
    if (!nonce.empty())
        std::memcpy(b + 13, nonce.data(), 32);
    b[93] = uint8_t(data.size() >> 8);
    b[94] = uint8_t(data.size());
    if (!data.empty())
        std::memcpy(b + 95, data.data(), data.size());
    // Comes last because the MIC covers the whole frame with its own field still zero. Without
    // with_mic the flag stays set in the frame but the field stays zero.
    if (with_mic && (info & KEY_INFO_MIC)) {
        bytes m = oracle::mic(version(), kck(), f);
        std::memcpy(b + 77, m.data(), 16);
    }
    return f;
}

// Recomputes the MIC over a copy with the field cleared, as the sender did, and compares it with
// the one in the original. derive() must have run, since the KCK comes from the PTK.
bool station::check_mic(const bytes &f) {
    bytes copy = f;
    std::memset(copy.data() + 4 + 77, 0, 16);
    return oracle::mic(version(), kck(), copy) == view(f).mic;
}

bytes station::on_msg1(const bytes &f) {
    key_frame k = view(f);
    if (k.info & KEY_INFO_MIC)
        error = "1/4 carries a MIC";
    // A fixed nonce keeps runs repeatable, and the last address octet makes it differ between
    // stations: STA1 gets 2, 9, 16 and so on. It must be filled before derive(), which must
    // precede build() and its MIC.
    for (size_t i = 0; i < 32; i++)
        snonce[i] = uint8_t(addr[5] + i * 7 + 1);
    derive(k.nonce);
    return last_sent = build(KEY_INFO_KEY_TYPE | KEY_INFO_MIC, k.replay, snonce, ie2.empty() ? ie : ie2);
}

bytes station::decrypt(const key_frame &k) {
    bytes plain;
    // Version 1 keys RC4 with the frame's IV followed by the KEK and discards the first 256
    // keystream octets; the other versions use AES key wrap.
    if (version() == 1) {
        bytes key = k.iv;
        bytes e = kek();
        key.insert(key.end(), e.begin(), e.end());
        plain = k.data;
        oracle::rc4_skip(key, 256, plain.data(), plain.size());
    } else if (!oracle::aes_unwrap(kek(), k.data, plain)) {
        error = "key data does not unwrap";
    }
    return plain;
}

// Walks id and length pairs, stopping at the dd 00 that begins the padding or at an entry that
// runs past the end. A GTK starts 8 octets into its entry, after key id and a reserved octet, so
// length 22 gives a 16-octet key. An IGTK starts at 14, after a two-octet id and a six-octet
// packet number, so length 28 gives 16.
void station::take_gtk_kde(const bytes &kd) {
    for (size_t pos = 0; pos + 2 <= kd.size();) {
        uint8_t id = kd[pos], len = kd[pos + 1];
        if (id == 0xdd && len == 0)
            break;
        if (pos + 2 + len > kd.size())
            break;
        if (id == 0xdd && len >= 6 && kd[pos + 2] == 0x00 && kd[pos + 3] == 0x0f && kd[pos + 4] == 0xac) {
            if (kd[pos + 5] == 1) {
                gtk_idx = kd[pos + 6] & 3;
                gtk.assign(kd.begin() + long(pos) + 8, kd.begin() + long(pos) + 2 + len);
            } else if (kd[pos + 5] == 9) {
                igtk_idx = kd[pos + 6] | kd[pos + 7] << 8;
                igtk.assign(kd.begin() + long(pos) + 14, kd.begin() + long(pos) + 2 + len);
            }
        }
        pos += 2 + len;
    }
}

bytes station::on_msg3(const bytes &f) {
    key_frame k = view(f);
    if (!check_mic(f))
        error = "3/4 MIC does not verify";
    if (k.nonce != anonce)
        error = "3/4 ANonce differs from 1/4";
    bytes kd = (k.info & KEY_INFO_ENCR_KEY_DATA) ? decrypt(k) : k.data;
    // IEs come first, then KDEs.
    size_t pos = 0;
    // Passes over RSN elements and vendor elements that start 00 50 f2. The first KDE, which
    // starts 00 0f ac, ends the loop.
    while (pos + 2 <= kd.size() && (kd[pos] == 48 || (kd[pos] == 0xdd && kd[pos + 1] >= 4 && kd[pos + 2] == 0x00 &&
                                                       kd[pos + 3] == 0x50 && kd[pos + 4] == 0xf2)))
        pos += 2 + kd[pos + 1];
    // An element that claims more than is left puts pos past the end, hence the min.
    msg3_ies.assign(kd.begin(), kd.begin() + long(std::min(pos, kd.size())));
    // Only RSN carries the group key in 3/4; a WPA station gets it from the group handshake.
    if (rsn)
        take_gtk_kde(kd);
    gtk_rsc = k.rsc;
    uint16_t info = KEY_INFO_KEY_TYPE | KEY_INFO_MIC;
    if (rsn)
        info |= KEY_INFO_SECURE;
    return last_sent = build(info, k.replay, bytes(), bytes());
}

bytes station::on_group1(const bytes &f) {
    key_frame k = view(f);
    if (!check_mic(f))
        error = "1/2 MIC does not verify";
    bytes kd = decrypt(k);
    // RSN wraps the group key in a KDE that holds its index. In WPA the key data is the bare key
    // and the index sits in Key Information.
    if (rsn) {
        take_gtk_kde(kd);
    } else {
        gtk = kd;
        gtk_idx = (k.info & KEY_INFO_KEY_INDEX_MASK) >> KEY_INFO_KEY_INDEX_SHIFT;
    }
    return last_sent = build(KEY_INFO_SECURE | KEY_INFO_MIC, k.replay, bytes(), bytes());
}

// A frame without the pairwise key type is a group message. Among pairwise ones only 1/4 lacks a
// MIC, as no key exists yet.
bytes station::answer(const bytes &f) {
    key_frame k = view(f);
    if (!(k.info & KEY_INFO_KEY_TYPE))
        return on_group1(f);
    if (!(k.info & KEY_INFO_MIC))
        return on_msg1(f);
    return on_msg3(f);
}

authenticator_config wpa2_psk_ccmp() {
    authenticator_config c{};
    c.wpa = PROTO_RSN;
    c.wpa_key_mgmt = AKM_PSK;
    c.rsn_pairwise = CIPHER_CCMP;
    c.wpa_pairwise = CIPHER_CCMP;
    c.wpa_group = CIPHER_CCMP;
    c.eapol_version = 2;
    return c;
}

void keys_fixture::SetUp() {
    eloop_setup();
    // The clock is global and keeps the value the last test left, so each test sets it back.
    vclock::now_ms = 1000000;
    os_set_clock(vclock::clock);
    marker_ = "/tmp/cv_ap_keys_marker_" + std::to_string(getpid());
    random_reset_state();
    random_set_paths("/dev/urandom", "/dev/null", marker_.c_str());
    random_mark_pool_ready();
}

// Stations go before the authenticator they were made with. The loop calls key_sm_deinit directly
// because remove_station would erase from the list being walked.
void keys_fixture::TearDown() {
    for (key_sm *sm : h.stations)
        key_sm_deinit(sm);
    h.stations.clear();
    authenticator_deinit(h.auth);
    h.auth = nullptr;
    eloop_teardown();
    os_set_clock(nullptr);
    random_set_paths(nullptr, nullptr, nullptr);
    unlink(marker_.c_str());
}

void keys_fixture::start(const authenticator_config &c) {
    h.auth = authenticator_init(AP_ADDR.data(), &c, &cb_);
    // A failure returns from start() alone, so the key setup is skipped but the test body goes on.
    ASSERT_NE(nullptr, h.auth);
    authenticator_init_keys(h.auth);
}

// aa is set first because the station needs it to derive its PTK. Frames sent during association
// wait in h.sent for pump().
key_sm *keys_fixture::join(station &s) {
    s.aa = AP_ADDR;
    key_sm *sm = h.add_station(s.addr);
    EXPECT_EQ(WPA_IE_OK, validate_sta_ie(h.auth, sm, s.ie.data(), s.ie.size()));
    key_sm_event(sm, key_sm_evt::assoc);
    key_sm_associated(h.auth, sm);
    return sm;
}

key_sm *keys_fixture::sm_of(const station &s) {
    for (key_sm *sm : h.stations)
        if (bytes(key_sm_addr(sm), key_sm_addr(sm) + 6) == s.addr)
            return sm;
    return nullptr;
}

// A frame for a station that has been removed in the meantime is dropped.
void keys_fixture::deliver(const station &s, const bytes &f) {
    key_sm *sm = sm_of(s);
    if (sm)
        wpa_receive_key(h.auth, sm, f.data(), f.size());
}

void keys_fixture::pump(std::vector<station *> who, int max_rounds) {
    for (int r = 0; r < max_rounds && next_ < h.sent.size(); r++) {
        while (next_ < h.sent.size()) {
            // next_ outlives the call, so no frame is answered twice. The frame is copied because
            // deliver() can make the authenticator send, and growing h.sent may move its elements.
            // Frames for stations not in who are used up unanswered.
            sent_frame f = h.sent[next_++];
            for (station *s : who)
                if (s->addr == f.addr)
                    deliver(*s, s->answer(f.data));
        }
    }
}
