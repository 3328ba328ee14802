#include "harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "runtime/runtime.h"

// ---------------------------------------------------------------------------
// Host
// ---------------------------------------------------------------------------

namespace {
supp_host *of(void *ctx) { return static_cast<supp_host *>(ctx); }
} // namespace

supplicant_callbacks supp_host::callbacks() {
    supplicant_callbacks cb{};
    cb.ctx = this;
    cb.msg_ctx = this;
    cb.scb_set_state = [](void *c, wpa_state s) {
        of(c)->state = s;
        of(c)->states.push_back(s);
    };
    cb.scb_get_state = [](void *c) { return of(c)->state; };
    cb.scb_deauthenticate = [](void *c, uint16_t r) { of(c)->deauths.push_back(r); };
    cb.scb_disassociate = [](void *c, uint16_t r) { of(c)->disassocs.push_back(r); };
    cb.scb_set_key = [](void *c, wpa_alg alg, const uint8_t *addr, int idx, int set_tx, std::span<const uint8_t> seq,
                        std::span<const uint8_t> key) {
        of(c)->keys.push_back({alg, addr ? bytes(addr, addr + 6) : bytes{}, idx, set_tx, of(seq), of(key)});
        return of(c)->set_key_result;
    };
    cb.scb_get_network_ctx = [](void *c) -> void * { return of(c)->has_network ? c : nullptr; };
    cb.scb_get_bssid = [](void *c, uint8_t *bssid) {
        if (of(c)->bssid.size() != 6)
            return -1;
        std::memcpy(bssid, of(c)->bssid.data(), 6);
        return 0;
    };
    cb.scb_ether_send = [](void *c, const uint8_t *dest, uint16_t proto, std::span<const uint8_t> frame) {
        of(c)->sent.push_back({bytes(dest, dest + 6), proto, of(frame), virtual_now_ms()});
        return 0;
    };
    cb.scb_get_beacon_ie = [](void *c) {
        of(c)->beacon_ie_requests++;
        return -1;
    };
    cb.scb_cancel_auth_timeout = [](void *c) { of(c)->auth_timeout_cancels++; };
    cb.scb_alloc_eapol = [](void *c, uint8_t type, const void *data, uint16_t len, size_t *msg_len,
                            void **pos) -> uint8_t * {
        auto *buf = static_cast<uint8_t *>(calloc(1, 4 + size_t(len)));
        if (!buf)
            return nullptr;
        buf[0] = uint8_t(of(c)->eapol_version);
        buf[1] = type;
        put_be16(buf + 2, len);
        if (data)
            std::memcpy(buf + 4, data, len);
        *msg_len = 4 + size_t(len);
        *pos = buf + 4;
        return buf;
    };
    cb.scb_mlme_setprotection = [](void *c, const uint8_t *, int type, int key_type) {
        of(c)->protections.emplace_back(type, key_type);
        return 0;
    };
    cb.scb_set_rekey_offload = [](void *c, const uint8_t *, const uint8_t *, const uint8_t *) {
        of(c)->rekey_offloads++;
    };
    return cb;
}

bool supp_host::logged(const std::string &s) const {
    return std::any_of(msgs.begin(), msgs.end(), [&](const std::string &m) { return m.find(s) != std::string::npos; });
}

std::string supp_host::all_msgs() const {
    std::string out;
    for (const auto &m : msgs)
        out += m + "\n";
    return out;
}

void capture_msgs() {
    set_msg_ctrl_cb([](void *ctx, int, const char *txt, size_t len) {
        if (ctx)
            of(ctx)->msgs.emplace_back(txt, len);
    });
}

// ---------------------------------------------------------------------------
// Scripted AP
// ---------------------------------------------------------------------------

int scripted_ap::version() const {
    if (ver_override)
        return ver_override;
    if (sha256)
        return 3;
    return pairwise == CIPHER_CCMP ? 2 : 1;
}

bytes scripted_ap::frame(uint16_t info, const bytes &nonce, const bytes &key_data, bool encrypt, uint16_t key_len) {
    const int ver = version();
    info = uint16_t(info | ver);
    bytes iv(16, 0), data = key_data;
    if (encrypt && !data.empty()) {
        if (ver == 1) {
            for (size_t i = 0; i < 16; i++)
                iv[i] = uint8_t(0x40 + replay + i);
            bytes key = iv;
            bytes e = kek();
            key.insert(key.end(), e.begin(), e.end());
            oracle::rc4_skip(key, 256, data.data(), data.size());
        } else {
            if (data.size() % 8 || data.size() < 16) {
                data.push_back(0xdd);
                while (data.size() % 8 || data.size() < 16)
                    data.push_back(0);
            }
            data = oracle::aes_wrap(kek(), data);
        }
        if (rsn)
            info |= KEY_INFO_ENCR_KEY_DATA;
    }
    bytes f(99 + data.size(), 0);
    f[0] = 2;
    f[1] = 3;
    put_be16(&f[2], uint16_t(f.size() - 4));
    uint8_t *b = f.data() + 4;
    b[0] = rsn ? 2 : 254;
    put_be16(b + 1, info);
    put_be16(b + 3, key_len);
    put_be64(b + 5, ++replay);
    if (!nonce.empty())
        std::memcpy(b + 13, nonce.data(), 32);
    std::memcpy(b + 45, iv.data(), 16);
    std::memcpy(b + 61, rsc.data(), 8);
    put_be16(b + 93, uint16_t(data.size()));
    if (!data.empty())
        std::memcpy(b + 95, data.data(), data.size());
    if (info & KEY_INFO_MIC) {
        bytes m = oracle::mic(ver, kck(), f);
        std::memcpy(b + 77, m.data(), 16);
    }
    return f;
}

static uint16_t cipher_key_len(unsigned c) { return c == CIPHER_TKIP ? 32 : 16; }

bytes scripted_ap::msg1() {
    anonce.assign(32, 0);
    for (size_t i = 0; i < 32; i++)
        anonce[i] = uint8_t(0xe0 + i + replay * 3);
    return frame(KEY_INFO_KEY_TYPE | KEY_INFO_ACK, anonce, {}, false, cipher_key_len(pairwise));
}

bytes scripted_ap::gtk_kde() const {
    bytes k{0xdd, uint8_t(6 + gtk.size()), 0x00, 0x0f, 0xac, 1, uint8_t(gtk_idx), 0};
    k.insert(k.end(), gtk.begin(), gtk.end());
    return k;
}

bytes scripted_ap::igtk_kde() const {
    bytes k{0xdd, uint8_t(12 + igtk.size()), 0x00, 0x0f, 0xac, 9, uint8_t(igtk_id), uint8_t(igtk_id >> 8)};
    k.insert(k.end(), ipn.begin(), ipn.end());
    k.insert(k.end(), igtk.begin(), igtk.end());
    return k;
}

bytes scripted_ap::msg3_with(const bytes &plain, uint16_t extra_info) {
    uint16_t info = KEY_INFO_KEY_TYPE | KEY_INFO_INSTALL | KEY_INFO_ACK | KEY_INFO_MIC | extra_info;
    if (rsn)
        info |= KEY_INFO_SECURE;
    return frame(info, anonce, plain, rsn, cipher_key_len(pairwise));
}

bytes scripted_ap::msg3() {
    bytes kd = beacon_ie;
    if (rsn) {
        bytes g = gtk_kde();
        kd.insert(kd.end(), g.begin(), g.end());
        if (!igtk.empty()) {
            bytes i = igtk_kde();
            kd.insert(kd.end(), i.begin(), i.end());
        }
    }
    return msg3_with(kd);
}

bytes scripted_ap::group1() {
    const uint16_t info = KEY_INFO_ACK | KEY_INFO_MIC | KEY_INFO_SECURE;
    if (rsn) {
        bytes kd = gtk_kde();
        if (!igtk.empty()) {
            bytes i = igtk_kde();
            kd.insert(kd.end(), i.begin(), i.end());
        }
        return frame(info, bytes(32, 0x77), kd, true, 0);
    }
    return frame(uint16_t(info | (gtk_idx << KEY_INFO_KEY_INDEX_SHIFT)), bytes(32, 0x77), gtk, true,
                 uint16_t(gtk.size()));
}

bool scripted_ap::mic_ok(const bytes &f) const {
    if (f.size() < 99)
        return false;
    bytes copy = f;
    std::memset(copy.data() + 4 + 77, 0, 16);
    const int ver = get_be16(f.data() + 5) & 7;
    return oracle::mic(ver, kck(), copy) == bytes(f.begin() + 81, f.begin() + 97);
}

bool scripted_ap::take_msg2(const bytes &f) {
    if (f.size() < 99) {
        error = "2/4 too short";
        return false;
    }
    snonce.assign(f.begin() + 17, f.begin() + 49);
    ptk = oracle::ptk(pmk, aa, spa, anonce, snonce, pairwise == CIPHER_TKIP ? 64 : 48, sha256);
    if (!mic_ok(f)) {
        error = "2/4 MIC does not verify";
        return false;
    }
    return true;
}

key_fields fields(const bytes &f) {
    key_fields k{};
    const uint8_t *b = f.data() + 4;
    k.desc = b[0];
    k.info = get_be16(b + 1);
    k.key_len = get_be16(b + 3);
    k.replay.assign(b + 5, b + 13);
    k.nonce.assign(b + 13, b + 45);
    k.mic.assign(b + 77, b + 93);
    const size_t dl = get_be16(b + 93);
    k.data.assign(b + 95, b + 95 + std::min(dl, f.size() - 99));
    return k;
}

bytes rsn_ie(uint8_t group, uint8_t pairwise, uint8_t akm, uint16_t capab) {
    return {48, 20, 1, 0, 0x00, 0x0f, 0xac, group, 1, 0, 0x00, 0x0f, 0xac, pairwise, 1, 0,
            0x00, 0x0f, 0xac, akm, uint8_t(capab), uint8_t(capab >> 8)};
}
bytes wpa_ie(uint8_t group, uint8_t pairwise, uint8_t akm) {
    return {0xdd, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, group, 1, 0,
            0x00, 0x50, 0xf2, pairwise, 1, 0, 0x00, 0x50, 0xf2, akm};
}

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

namespace {
long now_ms = 1000000;
int vclock(os_time *t) {
    t->sec = now_ms / 1000;
    t->usec = (now_ms % 1000) * 1000;
    return 0;
}
struct pass_state {
    long end;
    int fd;
};
void on_pass(int, void *ctx, void *) {
    auto *p = static_cast<pass_state *>(ctx);
    if (now_ms >= p->end) {
        eloop_stop();
        return;
    }
    now_ms++;
}
} // namespace

long virtual_now_ms() { return now_ms; }

void station_keys_test::SetUp() {
    eloop_setup();
    os_set_clock(vclock);
    marker_ = "/tmp/cv_station_keys_marker_" + std::to_string(getpid());
    random_reset_state();
    random_set_paths("/dev/urandom", "/dev/null", marker_.c_str());
    random_mark_pool_ready();
    capture_msgs();
    // Every line and dump is formatted (under the sanitizers), none shown.
    null_out_ = fopen("/dev/null", "w");
    debug_set_output(null_out_);
    saved_level_ = debug_level;
    debug_level = MSG_EXCESSIVE;
}

void station_keys_test::TearDown() {
    set_msg_ctrl_cb(nullptr);
    debug_level = saved_level_;
    debug_set_output(nullptr);
    if (null_out_)
        fclose(null_out_);
    eloop_teardown();
    os_set_clock(nullptr);
    random_set_paths(nullptr, nullptr, nullptr);
    unlink(marker_.c_str());
}

void station_keys_test::advance_ms(long ms) {
    // A pipe that stays readable keeps the loop turning; each pass moves
    // the clock on by a millisecond.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    char c = 0;
    ASSERT_EQ(1, write(fds[1], &c, 1));
    pass_state p{now_ms + ms, fds[0]};
    eloop_add_read_sock(fds[0], on_pass, &p, nullptr);
    eloop_serve();
    eloop_remove_read_sock(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

supp_sm *make_supp(supp_host &h, const supp_params &p, const bytes &pmk, const bytes &ap_wpa_ie,
                   const bytes &ap_rsn_ie, const bytes &own, const bytes &bssid) {
    const supplicant_callbacks cb = h.callbacks();
    supp_sm *sm = supp_sm_init(&cb);
    if (!sm)
        return nullptr;
    h.bssid = bssid;
    supp_set_own_addr(sm, own.data());
    supp_set_param(sm, supp_param::proto, p.proto);
    supp_set_param(sm, supp_param::rsn_enabled, unsigned(p.rsn_enabled));
    supp_set_param(sm, supp_param::pairwise, p.pairwise);
    supp_set_param(sm, supp_param::group, p.group);
    supp_set_param(sm, supp_param::key_mgmt, p.key_mgmt);
    supp_set_param(sm, supp_param::mgmt_group, p.mgmt_group);
    supp_set_param(sm, supp_param::mfp, unsigned(p.mfp));
    set_ap_wpa_ie(sm, {ap_wpa_ie.data(), ap_wpa_ie.size()});
    set_ap_rsn_ie(sm, {ap_rsn_ie.data(), ap_rsn_ie.size()});
    uint8_t ie[80];
    size_t ie_len = sizeof(ie);
    if (set_own_ie_default(sm, ie, &ie_len)) {
        supp_sm_deinit(sm);
        return nullptr;
    }
    supp_set_pmk(sm, {pmk.data(), pmk.size()});
    const uint8_t ssid[] = {'c', 'v'};
    supplicant_network_config nc{&h, 0, p.pairwise, ssid, sizeof(ssid), p.wpa_ptk_rekey};
    supp_set_config(sm, &nc);
    supp_notify_assoc(sm, bssid.data());
    return sm;
}
