// The recording driver back-end of the unit tests.
#include "support/fake_driver.h"

// The single state behind every operation in the table, built on first use. It lives until the
// process ends, so calls and answers carry over from one test to the next unless
// fake_driver_reset() runs between them.
fake_driver_state_t &fake_driver_state() {
    static fake_driver_state_t s;
    return s;
}

// Assigns over the existing object, so references to the state itself stay valid. Pointers into
// its contents, such as one obtained from last(), do not survive.
void fake_driver_reset() { fake_driver_state() = fake_driver_state_t{}; }

// Adds one hardware mode answered by get_hw_feature_data.
void fake_driver_add_mode(hw_mode_type mode, std::vector<hw_channel> chans, std::vector<int> rates) {
    // The three vectors run in parallel: entry i of mode_channels and mode_rates belongs to
    // modes[i]. get_hw_feature_data indexes all of them by the size of modes, so push to them
    // together. The counts and pointers in m stay zero here and are filled in when the mode is
    // answered.
    auto &s = fake_driver_state();
    hw_mode m{};
    m.mode = mode;
    s.modes.push_back(m);
    s.mode_channels.push_back(std::move(chans));
    s.mode_rates.push_back(std::move(rates));
}

// Adds one BSS answered by get_scan_results.
void fake_driver_add_scan_result(const scan_result &head, std::vector<uint8_t> ies, std::vector<uint8_t> beacon_ies) {
    fake_driver_state().scan.push_back({head, std::move(ies), std::move(beacon_ies)});
}

// Delivers an event through driver_event_handler with the context the core
// gave the driver (or ctx when given).
void fake_driver_inject(driver_event code, const driver_event_data *data, void *ctx) {
    // The stored context is the one from the latest successful init, init_with_global or ap_init.
    // A test with several interfaces must pass ctx to reach an earlier one.
    driver_event_emit(ctx ? ctx : fake_driver_state().ctx, code, data);
}

namespace fake_driver_detail {

// A null pointer gives an empty vector whatever n says, so callers can pass optional buffers
// straight through.
std::vector<uint8_t> bytes(const uint8_t *p, size_t n) {
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}
std::vector<uint8_t> bytes(std::span<const uint8_t> s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

int record(fake_call c) {
    auto &s = fake_driver_state();
    // The lookup comes before the move below, which empties c.op. Using find() instead of
    // operator[] keeps results limited to the names the test put there. The call is recorded even
    // when its chosen result is a failure.
    auto it = s.results.find(c.op);
    int r = it == s.results.end() ? 0 : it->second;
    s.calls.push_back(std::move(c));
    return r;
}
// Packs the usual arguments into a fake_call. A non-null addr must point to at least 6 readable
// octets; a null one is stored as an empty vector, and null text as an empty string. For example,
// a deauthenticate with reason 3 is kept with a 6-octet addr, args {3}, and empty data and text.
int rec(const char *op, const uint8_t *addr, std::vector<int> args, std::vector<uint8_t> data, const char *text) {
    return record({op, bytes(addr, addr ? 6 : 0), std::move(data), std::move(args),
                   text ? text : ""});
}

// Every interface gets this same address, so the private pointer does not tell two interfaces
// apart.
int priv_token;

// Turns the integer result chosen for op into the pointer an init operation returns. A negative
// result gives null and leaves ctx and inits as they were; zero or a positive one stores the
// context, counts the interface and returns the token. The attempt is recorded in both cases.
void *fake_priv_or_null(const char *op, void *ctx, const char *ifname) {
    auto &s = fake_driver_state();
    int r = rec(op, nullptr, {}, {}, ifname);
    if (r < 0)
        return nullptr;
    s.ctx = ctx;
    s.inits++;
    return &priv_token;
}

// Being constexpr lets fake_driver_ops be constinit, so the table is ready before any dynamic
// initialization runs. The lambdas become plain function pointers and therefore cannot capture;
// they reach the test's settings through fake_driver_state(). Members not assigned below stay null
// from the value initialization.
constexpr driver_ops make_ops() {
    driver_ops o{};
    o.name = "fake";
    o.desc = "Test driver";
    o.get_bssid = [](void *, uint8_t *bssid) {
        // The address is written before the result is looked up, so the buffer is filled even when
        // the test makes this operation fail.
        memcpy(bssid, fake_driver_state().bssid, 6);
        return rec("get_bssid");
    };
    o.get_ssid = [](void *, uint8_t *ssid) {
        auto &s = fake_driver_state();
        int r = rec("get_ssid");
        // Only a negative chosen result reaches the caller. Otherwise the length is returned: with
        // ssid_len 4 and a chosen result of 0 or 1, the answer is 4.
        if (r < 0)
            return r;
        memcpy(ssid, s.ssid, s.ssid_len);
        return int(s.ssid_len);
    };
    o.set_key = [](const char *ifname, void *, wpa_alg alg, const uint8_t *addr, int key_idx,
                   int set_tx, std::span<const uint8_t> seq, std::span<const uint8_t> key) {
        std::vector<uint8_t> d = bytes(key);
        // Of seq only the length is kept, as the last argument, while the key octets go into data.
        // A 6-octet seq gives args[3] equal to 6.
        fake_call c{"set_key", bytes(addr, addr ? 6 : 0), d,
                    {int(alg), key_idx, set_tx, int(seq.size())}, ifname ? ifname : ""};
        return record(std::move(c));
    };
    o.init = [](void *ctx, const char *ifname) { return fake_priv_or_null("init", ctx, ifname); };
    o.deinit = [](void *) {
        // Lowers the count raised by fake_priv_or_null(). The drop happens whatever result is set
        // for deinit, so inits returns to zero once successful inits and deinits balance.
        fake_driver_state().inits--;
        rec("deinit");
    };
    o.set_param = [](void *, const char *param) { return rec("set_param", nullptr, {}, {}, param); };
    o.set_countermeasures = [](void *, int en) { return rec("set_countermeasures", nullptr, {en}); };
    o.deauthenticate = [](void *, const uint8_t *addr, int reason) {
        return rec("deauthenticate", addr, {reason});
    };
    o.disassociate = [](void *, const uint8_t *addr, int reason) {
        return rec("disassociate", addr, {reason});
    };
    o.associate = [](void *, const assoc_params *p) {
        // The SSID goes into data without a terminator, and a null bssid is recorded as an empty
        // address.
        return rec("associate", p->bssid, {p->freq, int(p->mode), int(p->key_mgmt_suite)},
                   bytes(p->ssid, p->ssid_len));
    };
    o.add_pmkid = [](void *, const uint8_t *bssid, const uint8_t *pmkid) {
        return rec("add_pmkid", bssid, {}, bytes(pmkid, 16));
    };
    o.remove_pmkid = [](void *, const uint8_t *bssid, const uint8_t *pmkid) {
        return rec("remove_pmkid", bssid, {}, bytes(pmkid, 16));
    };
    o.flush_pmkid = [](void *) { return rec("flush_pmkid"); };
    o.get_capa = [](void *, driver_capa *capa) {
        *capa = fake_driver_state().capa;
        return rec("get_capa");
    };
    o.set_operstate = [](void *, int state) { return rec("set_operstate", nullptr, {state}); };
    o.get_hw_feature_data = [](void *, uint16_t *num_modes, uint16_t *flags) -> hw_mode * {
        auto &s = fake_driver_state();
        *num_modes = 0;
        *flags = 0;
        // The outputs are zeroed before this test, so a null return comes with a mode count of 0.
        // No configured modes gives the same null as a chosen failure.
        if (rec("get_hw_feature_data") < 0 || s.modes.empty())
            return nullptr;
        // The mode array and each mode's channel and rate arrays are separate calloc blocks. No
        // pointer to them is kept here, so the caller has to release them all.
        auto *m = static_cast<hw_mode *>(calloc(s.modes.size(), sizeof(hw_mode)));
        for (size_t i = 0; i < s.modes.size(); i++) {
            // The struct copy also brings over the stored counts and pointers; the lines below
            // replace them, so the caller gets its own arrays rather than ones shared with the
            // state.
            m[i] = s.modes[i];
            auto &ch = s.mode_channels[i];
            auto &rt = s.mode_rates[i];
            m[i].num_channels = int(ch.size());
            // The extra element avoids calloc with a count of zero, which may return null. Three
            // channels allocate four entries, the last one zeroed, while num_channels stays 3. The
            // rates are allocated the same way.
            m[i].channels = static_cast<hw_channel *>(calloc(ch.size() + 1, sizeof(hw_channel)));
            // data() of an empty vector may be null, which memcpy must not be given even for zero
            // bytes.
            if (!ch.empty())
                memcpy(m[i].channels, ch.data(), ch.size() * sizeof(hw_channel));
            m[i].num_rates = int(rt.size());
            m[i].rates = static_cast<int *>(calloc(rt.size() + 1, sizeof(int)));
            if (!rt.empty())
                memcpy(m[i].rates, rt.data(), rt.size() * sizeof(int));
        }
        *num_modes = uint16_t(s.modes.size());
        return m;
    };
    o.send_mlme = [](void *, std::span<const uint8_t> frame) {
        return rec("send_mlme", nullptr, {}, bytes(frame));
    };
    o.get_scan_results = [](void *) -> scan_results * {
        auto &s = fake_driver_state();
        rec("get_scan_results");
        // Failure is chosen with scan_results_fail here; an entry for this operation in results
        // has no effect.
        if (s.scan_results_fail)
            return nullptr;
        auto *res = static_cast<scan_results *>(calloc(1, sizeof(scan_results)));
        // With no scan entries the caller still gets a valid object whose num is 0, which differs
        // from the null that means failure. The spare slot keeps the allocation from having zero
        // size.
        res->res = static_cast<scan_result **>(calloc(s.scan.size() + 1, sizeof(scan_result *)));
        for (auto &e : s.scan) {
            scan_result *r = scan_result_alloc(e.ies, e.beacon_ies);
            // Copying e.head below overwrites the whole struct, including both lengths. They are
            // saved first and put back afterwards, so the result keeps the lengths from
            // scan_result_alloc() and whatever the test left in head.ie_len and head.beacon_ie_len
            // is ignored.
            size_t il = r->ie_len, bl = r->beacon_ie_len;
            *r = e.head;
            r->ie_len = il;
            r->beacon_ie_len = bl;
            res->res[res->num++] = r;
        }
        return res;
    };
    o.set_country = [](void *, const char *alpha2) {
        return rec("set_country", nullptr, {}, {}, alpha2);
    };
    o.global_init = []() -> void * {
        auto &s = fake_driver_state();
        if (rec("global_init") < 0)
            return nullptr;
        s.globals++;
        // Hands out the address of the member, not its value, so the result is non-null although
        // the member itself is null. The address stays the same across fake_driver_reset().
        return &s.global_priv_token;
    };
    o.global_deinit = [](void *) {
        fake_driver_state().globals--;
        rec("global_deinit");
    };
    // Recorded under its own name, so a test can tell which of the two init entries the core used.
    // The global context passed in is not kept.
    o.init_with_global = [](void *ctx, const char *ifname, void *) {
        return fake_priv_or_null("init_with_global", ctx, ifname);
    };
    o.scan = [](void *, const scan_params *p) {
        std::vector<int> args{int(p->num_ssids)};
        // The frequency list ends at a zero, and a null list adds nothing. Two SSIDs with
        // frequencies 2412, 2437, 0 are recorded as args {2, 2412, 2437}.
        for (const int *f = p->freqs; f && *f; f++)
            args.push_back(*f);
        return rec("scan", nullptr, std::move(args), bytes(p->extra_ies, p->extra_ies_len));
    };
    o.authenticate = [](void *, const auth_params *p) {
        return rec("authenticate", p->bssid, {p->freq, int(p->auth_alg)},
                   bytes(p->ssid, p->ssid_len));
    };
    o.set_beacon = [](void *, const beacon_params *p) {
        std::vector<uint8_t> d = bytes(p->head, p->head_len);
        auto t = bytes(p->tail, p->tail_len);
        // Head and tail are joined in data, and the first two arguments give their lengths so a
        // test can split them again. With a head of 10 octets and a tail of 5, data holds 15 and
        // the tail starts at index 10.
        d.insert(d.end(), t.begin(), t.end());
        return rec("set_beacon", nullptr,
                   {int(p->head_len), int(p->tail_len), p->dtim_period, p->beacon_int,
                    int(p->hide_ssid), p->privacy},
                   std::move(d));
    };
    o.ap_init = [](void *bss_ctx, ap_init_params *p) -> void * {
        auto &s = fake_driver_state();
        void *priv = fake_priv_or_null("ap_init", bss_ctx, p->ifname);
        // own_addr is an output and is written only when the init succeeded and the caller
        // supplied a buffer.
        if (priv && p->own_addr)
            memcpy(p->own_addr, s.own_addr, 6);
        return priv;
    };
    o.ap_deinit = [](void *) {
        // Shares the inits counter with deinit, since ap_init raises it through the same helper.
        fake_driver_state().inits--;
        rec("ap_deinit");
    };
    o.set_privacy = [](void *, int en) { return rec("set_privacy", nullptr, {en}); };
    o.get_seqnum = [](const char *, void *, const uint8_t *addr, int idx, uint8_t *seq) {
        // Copies 8 octets whatever the chosen result, so seq must have room for all of them.
        memcpy(seq, fake_driver_state().seqnum, 8);
        return rec("get_seqnum", addr, {idx});
    };
    o.flush = [](void *) { return rec("flush"); };
    o.set_generic_elem = [](void *, std::span<const uint8_t> elem) {
        return rec("set_generic_elem", nullptr, {}, bytes(elem));
    };
    o.read_sta_driver_data = [](void *, sta_driver_data *d, const uint8_t *addr) {
        memset(d, 0, sizeof(*d));
        return rec("read_sta_driver_data", addr);
    };
    o.send_eapol = [](void *, const uint8_t *addr, std::span<const uint8_t> data, int encrypt,
                      const uint8_t *, uint32_t flags) {
        return rec("send_eapol", addr, {encrypt, int(flags)}, bytes(data));
    };
    // Two addresses come in, but only the second is recorded; the unnamed first one is dropped.
    // sta_disassoc and poll_client do the same.
    o.sta_deauth = [](void *, const uint8_t *, const uint8_t *addr, int reason) {
        return rec("sta_deauth", addr, {reason});
    };
    o.sta_disassoc = [](void *, const uint8_t *, const uint8_t *addr, int reason) {
        return rec("sta_disassoc", addr, {reason});
    };
    o.sta_remove = [](void *, const uint8_t *addr) { return rec("sta_remove", addr); };
    o.sta_add = [](void *, const sta_add_params *p) {
        return rec("sta_add", p->addr, {p->aid, p->capability, p->listen_interval, int(p->flags), p->set},
                   bytes(p->supp_rates, p->supp_rates_len));
    };
    o.get_inact_sec = [](void *, const uint8_t *addr) {
        int r = rec("get_inact_sec", addr);
        // A negative chosen result is passed on as an error; any other is replaced by inact_sec.
        return r < 0 ? r : fake_driver_state().inact_sec;
    };
    o.set_freq = [](void *, const freq_params *f) {
        return rec("set_freq", nullptr,
                   {f->mode, f->freq, f->channel, f->ht_enabled, f->sec_channel_offset});
    };
    o.set_rts = [](void *, int v) { return rec("set_rts", nullptr, {v}); };
    o.set_frag = [](void *, int v) { return rec("set_frag", nullptr, {v}); };
    o.sta_set_flags = [](void *, const uint8_t *addr, uint32_t total, uint32_t f_or,
                         uint32_t f_and) {
        return rec("sta_set_flags", addr, {int(total), int(f_or), int(f_and)});
    };
    o.set_rate_sets = [](void *, const int *supp, const int *basic, int mode) {
        // Flattens both lists into args as mode, supported rates, -1, basic rates. Mode 1 with
        // supported 10, 20 and basic 10 gives {1, 10, 20, -1, 10}. The separator is added even
        // when a list is null or empty, so the two parts can always be told apart.
        std::vector<int> args{mode};
        for (const int *r = supp; r && *r != -1; r++)
            args.push_back(*r);
        args.push_back(-1);
        for (const int *r = basic; r && *r != -1; r++)
            args.push_back(*r);
        return rec("set_rate_sets", nullptr, std::move(args));
    };
    o.set_tx_queue_params = [](void *, int queue, int aifs, int cw_min, int cw_max, int burst) {
        return rec("set_tx_queue_params", nullptr, {queue, aifs, cw_min, cw_max, burst});
    };
    o.if_add = [](void *, driver_if_type type, const char *ifname, const uint8_t *addr, void *,
                  void **drv_priv, char *, uint8_t *if_addr, const char *bridge) {
        // The outputs are filled before the result is looked up, so they are set even when the
        // operation is made to fail. inits is not raised here.
        if (drv_priv)
            *drv_priv = &priv_token;
        if (if_addr)
            memcpy(if_addr, addr ? addr : fake_driver_state().own_addr, 6);
        fake_call c{"if_add", bytes(addr, addr ? 6 : 0), {}, {int(type)}, ifname ? ifname : ""};
        if (bridge)
            c.data.assign(bridge, bridge + strlen(bridge));
        return record(std::move(c));
    };
    o.if_remove = [](void *, driver_if_type type, const char *ifname) {
        return rec("if_remove", nullptr, {int(type)}, {}, ifname);
    };
    o.set_sta_vlan = [](void *, const uint8_t *addr, const char *ifname, int vlan_id) {
        return rec("set_sta_vlan", addr, {vlan_id}, {}, ifname);
    };
    o.commit = [](void *) { return rec("commit"); };
    o.set_supp_port = [](void *, int authorized) {
        return rec("set_supp_port", nullptr, {authorized});
    };
    o.send_action = [](void *, unsigned freq, unsigned wait, const uint8_t *dst, const uint8_t *,
                       const uint8_t *, std::span<const uint8_t> data, int no_cck) {
        return rec("send_action", dst, {int(freq), int(wait), no_cck}, bytes(data));
    };
    o.probe_req_report = [](void *, int on) { return rec("probe_req_report", nullptr, {on}); };
    o.deinit_ap = [](void *) { return rec("deinit_ap"); };
    o.signal_poll = [](void *, signal_info *si) {
        // Has to come before the two assignments, which it would otherwise wipe.
        memset(si, 0, sizeof(*si));
        si->current_signal = -9999;
        si->current_noise = 9999;
        return rec("signal_poll");
    };
    o.poll_client = [](void *, const uint8_t *, const uint8_t *addr, int qos) {
        rec("poll_client", addr, {qos});
    };
    o.stop_ap = [](void *) { return rec("stop_ap"); };
    o.poll = [](void *) { rec("poll"); };
    o.station_send_eapol = [](void *, const uint8_t *dest, uint16_t proto,
                              std::span<const uint8_t> data) {
        return rec("station_send_eapol", dest, {proto}, bytes(data));
    };
    o.mlme_set_protection = [](void *, const uint8_t *addr, int protect_type, int key_type) {
        return rec("mlme_set_protection", addr, {protect_type, key_type});
    };
    o.set_rekey_info = [](void *, const uint8_t *kek, const uint8_t *kck,
                          const uint8_t *replay_ctr) {
        // Concatenates the three inputs into one 40-octet record: kek at 0 to 15, kck at 16 to 31
        // and replay_ctr at 32 to 39. A null input adds nothing, which moves the later parts
        // forward.
        std::vector<uint8_t> d = bytes(kek, 16);
        auto k = bytes(kck, 16), r = bytes(replay_ctr, 8);
        d.insert(d.end(), k.begin(), k.end());
        d.insert(d.end(), r.begin(), r.end());
        rec("set_rekey_info", nullptr, {}, std::move(d));
    };
    o.signal_monitor = [](void *, int threshold, int hysteresis) {
        return rec("signal_monitor", nullptr, {threshold, hysteresis});
    };
    o.sched_scan = [](void *, const scan_params *p, uint32_t interval) {
        // Unlike scan, this keeps only the number of SSIDs and the interval, not the frequencies
        // or extra elements.
        return rec("sched_scan", nullptr, {int(p->num_ssids), int(interval)});
    };
    o.stop_sched_scan = [](void *) { return rec("stop_sched_scan"); };
    o.set_ieee8021x = [](void *, const bss_security_params *p) {
        return rec("set_ieee8021x", nullptr, {p->enabled}, {}, p->ifname);
    };
    o.ap_get_ssid = [](void *, uint8_t *buf, int len) {
        auto &s = fake_driver_state();
        int r = rec("ap_get_ssid", nullptr, {len});
        if (r < 0)
            return r;
        // Never copies more than the caller's buffer holds and returns the number of octets
        // copied, with no terminator added. With ssid_len 4, a len of 32 returns 4 and a len of 2
        // returns 2.
        int n = std::min(len, int(s.ssid_len));
        memcpy(buf, s.ssid, size_t(n));
        return n;
    };
    o.ap_set_ssid = [](void *, const uint8_t *buf, int len) {
        return rec("ap_set_ssid", nullptr, {len}, bytes(buf, size_t(len)));
    };
    o.ap_set_countermeasures = [](void *, int en) {
        return rec("ap_set_countermeasures", nullptr, {en});
    };
    o.sta_clear_stats = [](void *, const uint8_t *addr) { return rec("sta_clear_stats", addr); };
    o.send_ether = [](void *, const uint8_t *dst, const uint8_t *, uint16_t proto,
                      std::span<const uint8_t> data) {
        return rec("send_ether", dst, {proto}, bytes(data));
    };
    o.set_wds_sta = [](void *, const uint8_t *addr, int aid, int val, const char *bridge) {
        return rec("set_wds_sta", addr, {aid, val}, {}, bridge);
    };
    o.send_frame = [](void *, std::span<const uint8_t> data, int encrypt) {
        return rec("send_frame", nullptr, {encrypt}, bytes(data));
    };
    o.send_ft_action = [](void *, uint8_t action, const uint8_t *target_ap,
                          std::span<const uint8_t> ies) {
        return rec("send_ft_action", target_ap, {action}, bytes(ies));
    };
    o.send_action_cancel_wait = [](void *) { rec("send_action_cancel_wait"); };
    o.remain_on_channel = [](void *, unsigned freq, unsigned duration) {
        return rec("remain_on_channel", nullptr, {int(freq), int(duration)});
    };
    o.cancel_remain_on_channel = [](void *) { return rec("cancel_remain_on_channel"); };
    o.set_authmode = [](void *, unsigned algs) { return rec("set_authmode", nullptr, {int(algs)}); };
    o.set_ampdu = [](void *, int on) { return rec("set_ampdu", nullptr, {on}); };
    o.suspend = [](void *) { rec("suspend"); };
    o.resume = [](void *) { rec("resume"); };
    // Only the fact of the call is recorded; neither buffer is looked at.
    o.set_ap_wps_ie = [](void *, const wpabuf *, const wpabuf *) { return rec("set_ap_wps_ie"); };
    // Text answers: null unless the test sets them.
    o.get_ifname = [](void *) -> const char * {
        rec("get_ifname");
        // Returns the test's own pointer without copying, so the string must outlive its use by
        // the core. A result set for this operation is ignored; the MAC address and radio name
        // getters work the same way.
        return fake_driver_state().ifname_answer;
    };
    o.get_mac_addr = [](void *) -> const uint8_t * {
        rec("get_mac_addr");
        return fake_driver_state().mac_addr_answer;
    };
    o.get_radio_name = [](void *) -> const char * {
        rec("get_radio_name");
        return fake_driver_state().radio_name_answer;
    };
    o.get_interfaces = [](void *) -> driver_iface_info * {
        rec("get_interfaces");
        return nullptr;
    };
    return o;
}

} // namespace fake_driver_detail

// Full table; a test that needs an operation to be absent copies it and
// clears the member.
constinit const driver_ops fake_driver_ops = fake_driver_detail::make_ops();
