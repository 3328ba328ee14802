// In-process fixture for the station core: the fake driver with its scan,
// association and authentication requests recorded in full, a virtual clock
// that drives the event loop's timers without waiting, the debug output and
// the control-interface events captured as text, and builders for the
// elements of scan results.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/fake_driver.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "station/station_internal.h"

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Requests recorded beyond what the fake driver keeps
// ---------------------------------------------------------------------------

struct scan_req_rec {
    // One scan request, copied out of the driver parameters so that a test can inspect it after
    // the call has returned.
    std::vector<std::string> ssids; // "" = wildcard
    std::vector<int> freqs;
    std::vector<std::string> filter;
    bool sched = false;
    // Filled in only for scheduled scans; a plain scan leaves it at 0 and sched at false.
    uint32_t interval_ms = 0;
    long at_ms = 0;
};

// One association request. The byte fields are copies, and a null pointer in the request becomes
// an empty vector.
struct assoc_rec {
    bytes bssid, ssid, wpa_ie, prev_bssid;
    int freq;
    assoc_cipher pairwise, group;
    assoc_key_mgmt key_mgmt;
    unsigned auth_alg;
    assoc_mode mode;
    int drop_unencrypted;
    mfp_mode mfp;
    // Holds four entries, one for each key index; an index without a key is empty.
    std::vector<bytes> wep;
    int wep_tx_keyidx;
    long at_ms;
};

struct auth_rec {
    bytes bssid, ssid;
    int freq;
    unsigned auth_alg;
    long at_ms;
};

namespace vclock {
// Virtual time in milliseconds. It moves only when on_pass advances it or a test sets it, and
// SetUp puts it back to this start value.
inline long now_ms = 5000000;
// Splits the time into seconds and microseconds: 5000123 ms becomes 5000 s and 123000 us.
inline int clock(os_time *t) {
    t->sec = now_ms / 1000;
    t->usec = (now_ms % 1000) * 1000;
    return 0;
}
} // namespace vclock

// Plain globals, because the driver callbacks below are lambdas without captures and cannot reach
// the fixture. Entries are in call order, and SetUp empties all four lists.
inline std::vector<scan_req_rec> g_scans;
inline std::vector<assoc_rec> g_assocs;
inline std::vector<auth_rec> g_auths;
inline std::vector<std::string> g_ctrl_msgs;

// Null gives an empty string, so a missing SSID and one of length zero look the same in a record.
inline std::string str(const uint8_t *p, size_t n) {
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}
inline bytes b(const uint8_t *p, size_t n) { return p ? bytes(p, p + n) : bytes(); }

// Copies a scan request and then frees its filter list, so it must be called exactly once for each
// request.
inline scan_req_rec record_scan(const scan_params *p) {
    scan_req_rec r;
    for (size_t i = 0; i < p->num_ssids; i++)
        r.ssids.push_back(str(p->ssids[i].ssid, p->ssids[i].ssid_len));
    // The frequency list ends at the first 0; a null list is recorded as empty.
    for (const int *f = p->freqs; f && *f; f++)
        r.freqs.push_back(*f);
    for (size_t i = 0; p->filter_ssids && i < p->num_filter_ssids; i++)
        r.filter.push_back(str(p->filter_ssids[i].ssid, p->filter_ssids[i].ssid_len));
    free(p->filter_ssids); // the driver owns it
    r.at_ms = vclock::now_ms;
    return r;
}

// Starts from the fake driver's table and replaces four operations. Each replacement stores the
// full request and then calls rec, so the fake driver's own log and return value still apply.
inline driver_ops make_station_ops() {
    driver_ops o = fake_driver_ops;
    o.scan = [](void *, const scan_params *p) {
        g_scans.push_back(record_scan(p));
        return fake_driver_detail::rec("scan");
    };
    o.sched_scan = [](void *, const scan_params *p, uint32_t interval) {
        scan_req_rec r = record_scan(p);
        // record_scan knows nothing of scheduling, so the two fields are added before the record
        // is stored.
        r.sched = true;
        r.interval_ms = interval;
        g_scans.push_back(r);
        return fake_driver_detail::rec("sched_scan");
    };
    o.associate = [](void *, const assoc_params *p) {
        assoc_rec r{};
        r.bssid = b(p->bssid, 6);
        r.ssid = b(p->ssid, p->ssid_len);
        r.wpa_ie = b(p->wpa_ie, p->wpa_ie_len);
        r.prev_bssid = b(p->prev_bssid, 6);
        r.freq = p->freq;
        r.pairwise = p->pairwise_suite;
        r.group = p->group_suite;
        r.key_mgmt = p->key_mgmt_suite;
        r.auth_alg = p->auth_alg;
        r.mode = p->mode;
        r.drop_unencrypted = p->drop_unencrypted;
        r.mfp = p->mgmt_frame_protection;
        // Pushes an entry even for an absent key, so the position in the vector remains the key
        // index.
        for (int i = 0; i < 4; i++)
            r.wep.push_back(b(p->wep_key[i], p->wep_key_len[i]));
        r.wep_tx_keyidx = p->wep_tx_keyidx;
        r.at_ms = vclock::now_ms;
        g_assocs.push_back(r);
        return fake_driver_detail::rec("associate", p->bssid);
    };
    o.authenticate = [](void *, const auth_params *p) {
        g_auths.push_back({b(p->bssid, 6), b(p->ssid, p->ssid_len), p->freq, p->auth_alg,
                           vclock::now_ms});
        return fake_driver_detail::rec("authenticate", p->bssid, {int(p->auth_alg)});
    };
    return o;
}

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

inline bytes elem(uint8_t id, const bytes &body) {
    bytes e{id, uint8_t(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}
inline bytes ssid_ie(const std::string &s) { return elem(EID_SSID, bytes(s.begin(), s.end())); }
// Rates in 500 kbit/s; basic ones with 0x80.
inline bytes rates_ie(const bytes &r) { return elem(EID_SUPP_RATES, r); }
// RSN: CCMP group and pairwise, PSK, capabilities.
inline bytes rsn_ie(uint8_t group = 4, std::vector<uint8_t> pairwise = {4}, uint8_t akm = 2,
                    uint16_t caps = 0) {
    // Version 1, group suite and number of pairwise suites, with two-byte numbers low byte first.
    // With the defaults the body has 8 + 4 + 8 = 20 bytes.
    bytes body{1, 0, 0x00, 0x0f, 0xac, group, uint8_t(pairwise.size()), 0};
    for (uint8_t p : pairwise) {
        bytes s{0x00, 0x0f, 0xac, p};
        body.insert(body.end(), s.begin(), s.end());
    }
    // One key management suite, then the capabilities low byte first: 0x00c0 is stored as c0 00.
    bytes a{1, 0, 0x00, 0x0f, 0xac, akm, uint8_t(caps), uint8_t(caps >> 8)};
    body.insert(body.end(), a.begin(), a.end());
    return elem(EID_RSN, body);
}
inline bytes wpa_ie_tkip() {
    // Version 1 with TKIP as group suite, one pairwise suite, TKIP, and one key management suite,
    // PSK. Each count takes two bytes, low byte first.
    return elem(EID_VENDOR_SPECIFIC, {0x00, 0x50, 0xf2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xf2, 0x02,
                                      0x01, 0x00, 0x00, 0x50, 0xf2, 0x02, 0x01, 0x00, 0x00, 0x50,
                                      0xf2, 0x02});
}
// Joins elements in the order given, which is the order the station will parse them in.
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fills the fixed part of a scan result; the elements are passed separately. The address must have
// at least 6 bytes, as that many are copied unconditionally.
inline scan_result result_head(const bytes &bssid, int freq, int level, uint16_t caps = CAPAB_ESS,
                               int noise = -95) {
    scan_result r{};
    memcpy(r.bssid, bssid.data(), 6);
    r.freq = freq;
    r.level = level;
    r.noise = noise;
    r.caps = caps;
    r.beacon_int = 100;
    // Marks level as dBm, so values such as -40 are meant literally.
    r.flags = SCAN_LEVEL_DBM;
    return r;
}

// The 0x02 bit in the first byte marks a locally administered address.
inline const bytes AP1{0x02, 0xaa, 0, 0, 0, 1};
inline const bytes AP2{0x02, 0xaa, 0, 0, 0, 2};
inline const bytes AP3{0x02, 0xaa, 0, 0, 0, 3};

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

class station_core : public ::testing::Test {
protected:
    void SetUp() override {
        fake_driver_reset();
        g_scans.clear();
        g_assocs.clear();
        g_auths.clear();
        g_ctrl_msgs.clear();
        vclock::now_ms = 5000000;
        // Installed before the station is initialised, so that times taken from then on are
        // virtual.
        os_set_clock(vclock::clock);
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        tessaly_params p{};
        p.debug_level = MSG_EXCESSIVE;
        global_ = station_global_init(&p);
        ASSERT_NE(global_, nullptr);
        // A lambda without captures, so messages go to the global list. The text is copied with
        // its given length and need not end in a zero byte.
        set_msg_ctrl_cb([](void *, int, const char *txt, size_t len) {
            g_ctrl_msgs.emplace_back(txt, len);
        });
        log_ = std::make_unique<log_capture>(MSG_EXCESSIVE);
        // The byte written here is never read, so the read end stays readable. While it is
        // registered, the loop never blocks and calls on_pass on each pass.
        if (pipe(fds_) == 0) {
            char c = 0;
            (void)!write(fds_[1], &c, 1);
        }
    }
    void TearDown() override {
        // The station is shut down first, while its message callback, the log capture and the
        // virtual clock are still in place.
        station_global_deinit(global_);
        set_msg_ctrl_cb(nullptr);
        log_.reset();
        os_set_clock(nullptr);
        close(fds_[0]);
        close(fds_[1]);
    }

    // Adds an interface on the station's fake driver with the
    // configuration text; the capability record is set first.
    sta_iface *add(const std::string &conf_text, uint32_t flags = 0, int max_scan_ssids = 4) {
        // Set before the interface is created, so that the station finds these capabilities when
        // it asks the driver during setup.
        fake_driver_state().capa.flags = flags;
        fake_driver_state().capa.max_scan_ssids = max_scan_ssids;
        std::string path = scratch_.write(std::to_string(num_ifaces_) + ".conf", conf_text);
        // The number rises after each use, so the first interface is wlan0 with 0.conf and the
        // next is wlan1 with 1.conf.
        std::string name = "wlan" + std::to_string(num_ifaces_++);
        names_.push_back(name);
        // Tables of cases add one interface after another: each one starts
        // like the first of a process.
        if (!global_->ifaces)
            global_->interface_count = 0;
        tessaly_iface_params ip{};
        ip.ifname = names_.back().c_str();
        ip.confname = path.c_str();
        sta_iface *i = station_add_iface_ops(global_, &ip, &ops_);
        return i;
    }

    // Runs the event loop on the virtual clock for ms milliseconds.
    void run_ms(long ms) {
        end_ = vclock::now_ms + ms;
        // The previous run ended with eloop_stop(); this lets the loop run again.
        eloop_resume();
        // Registered only for the duration of the run, so the clock stands still between runs.
        eloop_add_read_sock(fds_[0], on_pass, this, nullptr);
        eloop_serve();
        eloop_remove_read_sock(fds_[0]);
    }
    // Runs until the fake driver has seen op once more, at most ms.
    bool run_until_op(const std::string &op, long ms) {
        // Counts only calls made from here on. An earlier call of the same operation does not
        // satisfy the wait, and the clock stops within the millisecond in which a new one appears.
        size_t n = fake_driver_state().count(op);
        for (long t = 0; t < ms; t++) {
            run_ms(1);
            if (fake_driver_state().count(op) > n)
                return true;
        }
        return false;
    }

    void inject(driver_event code, const driver_event_data *d, sta_iface *i) {
        driver_event_emit(i, code, d);
    }
    void scan_done(sta_iface *i) { inject(driver_event::EVENT_SCAN_RESULTS, nullptr, i); }
    void add_result(const bytes &bssid, int freq, int level, const bytes &ies,
                    uint16_t caps = CAPAB_ESS) {
        fake_driver_add_scan_result(result_head(bssid, freq, level, caps), ies);
    }
    // The driver now reports an association with bssid.
    void associated(sta_iface *i, const bytes &bssid) {
        // Written before the event, so a driver query made while the event is handled already
        // returns the new address.
        memcpy(fake_driver_state().bssid, bssid.data(), 6);
        driver_event_data d{};
        inject(driver_event::EVENT_ASSOC, &d, i);
    }
    void auth_response(sta_iface *i, const bytes &peer, uint16_t auth_type, uint16_t status) {
        // Zeroed first, so the fields not set below are zero or null.
        driver_event_data d{};
        memcpy(d.auth.peer, peer.data(), 6);
        d.auth.auth_type = auth_type;
        d.auth.status_code = status;
        inject(driver_event::EVENT_AUTH, &d, i);
    }

    bool logged(const std::string &s) { return log_->has(s); }
    size_t log_count(const std::string &s) {
        std::string t = log_->text();
        size_t n = 0;
        // Advances by one character after each match, so overlapping matches count: "aa" occurs
        // twice in "aaa".
        for (size_t pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1))
            n++;
        return n;
    }
    bool ctrl_has(const std::string &s) {
        for (auto &m : g_ctrl_msgs)
            if (m.find(s) != std::string::npos)
                return true;
        return false;
    }

    sta_global *global_ = nullptr;
    // Handed to the station by pointer, so it is a member and lasts beyond the call that adds the
    // interface.
    driver_ops ops_ = make_station_ops();
    std::unique_ptr<log_capture> log_;
    scratch_dir scratch_{"cv_stacore_"};
    std::string dir_;
    std::vector<std::string> names_;
    // Also counts interfaces that have since been removed, so names and configuration files are
    // not reused within a test.
    int num_ifaces_ = 0;

private:
    // Moves the clock by 1 ms per pass until the end is reached. With run_ms(3) from 5000000,
    // three passes advance it to 5000003 and the fourth stops the loop.
    static void on_pass(int, void *ctx, void *) {
        auto *self = static_cast<station_core *>(ctx);
        if (vclock::now_ms >= self->end_) {
            eloop_stop();
            return;
        }
        vclock::now_ms++;
    }
    int fds_[2] = {-1, -1};
    long end_ = 0;
};

inline const char *OPEN_NET = "network={\n ssid=\"cv-open\"\n key_mgmt=NONE\n}\n";
