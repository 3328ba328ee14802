// A station driver context whose kernel is a script: every request is
// decoded with libnl's parser and recorded, and answered by the test's
// function (an error code and any reply attribute streams). Events are
// copied as the station core would copy them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "drivers/nl80211_priv.h"
#include "drivers/nl80211_test_util.h"

namespace nl80211_test {

// Runs the station driver without a kernel. Requests leave through the exchange hook, where they
// are decoded, recorded and answered by the test, while notifications enter through feed and go to
// event_dispatch. Events that the driver raises arrive in record_sta_event, which copies them into
// a shared list. A test therefore sets kernel.answer, calls the driver or feeds a message, and
// then looks at the recorded requests and events.
struct scripted_kernel {
    std::vector<decoded> requests;
    // Answer for one request: the result and the replies it delivers.
    std::function<int(const decoded &, std::vector<blob> &)> answer;

    static int exchange(void *ctx, nl_msg *msg, nl80211::reply_handler h, void *arg) {
        auto *k = static_cast<scripted_kernel *>(ctx);
        // The wrapper is needed only for decoding. It must be released before it goes out of
        // scope, or the message would be freed here and again by its owner.
        nl80211::nl_msg_ptr view(msg);
        decoded d = decode(view);
        (void)view.release(); // owned by the caller
        k->requests.push_back(d);
        std::vector<blob> replies;
        // Without an answer function each request succeeds with 0 and no replies.
        int rc = k->answer ? k->answer(d, replies) : 0;
        // Replies are delivered before the result is returned, even when that is an error. Each
        // carries the command of its request, and NL_STOP from the handler drops the rest.
        for (const blob &r : replies) {
            nl80211::genl_message m{d.cmd, 0, r};
            if (h && h(m, arg) == NL_STOP)
                break;
        }
        return rc;
    }
    std::vector<uint8_t> cmds() const {
        std::vector<uint8_t> v;
        for (const auto &r : requests)
            v.push_back(r.cmd);
        return v;
    }
};

// One flat record for all event kinds. The defaults of -1 show that a field was not filled in, as
// 0 is a possible value for status, flag and index.
struct sta_event {
    driver_event code;
    bool has_record = false;
    blob addr;   // peer / bssid / src / addr of the record
    blob ies;    // ies, resp_ies
    blob req_ies;
    int status = -1;
    int reason = -1;
    unsigned freq = 0;
    int flag = -1; // unicast / preauth / aborted / above_threshold
    int index = -1;
};

inline std::vector<sta_event> &sta_events() {
    static std::vector<sta_event> v;
    return v;
}

// A null pointer becomes an empty blob, so a test can tell a missing address from one that is all
// zeros.
inline blob mac_blob(const uint8_t *a) { return a ? blob(a, a + 6) : blob(); }
inline blob span_blob(const uint8_t *p, size_t n) { return p ? blob(p, p + n) : blob(); }

inline void record_sta_event(void *, driver_event code, const driver_event_data *d) {
    sta_event e{code};
    // Recorded separately, because an event without a record and one of a kind not handled below
    // both leave the remaining fields at their defaults.
    e.has_record = d != nullptr;
    using E = driver_event;
    if (d) {
        switch (code) {
        case E::EVENT_AUTH:
            e.addr = mac_blob(d->auth.peer);
            e.status = d->auth.status_code;
            e.ies = span_blob(d->auth.ies, d->auth.ies_len);
            break;
        case E::EVENT_ASSOC:
            e.ies = span_blob(d->assoc_info.resp_ies, d->assoc_info.resp_ies_len);
            e.req_ies = span_blob(d->assoc_info.req_ies, d->assoc_info.req_ies_len);
            e.freq = d->assoc_info.freq;
            break;
        case E::EVENT_ASSOC_REJECT:
            e.addr = mac_blob(d->assoc_reject.bssid);
            e.ies = span_blob(d->assoc_reject.resp_ies, d->assoc_reject.resp_ies_len);
            e.status = d->assoc_reject.status_code;
            break;
        case E::EVENT_DEAUTH:
            e.addr = mac_blob(d->deauth_info.addr);
            e.reason = d->deauth_info.reason_code;
            e.ies = span_blob(d->deauth_info.ie, d->deauth_info.ie_len);
            break;
        case E::EVENT_DISASSOC:
            e.addr = mac_blob(d->disassoc_info.addr);
            e.reason = d->disassoc_info.reason_code;
            break;
        // Both timeouts carry their address in the same member of the event data.
        case E::EVENT_AUTH_TIMED_OUT:
        case E::EVENT_ASSOC_TIMED_OUT:
            e.addr = mac_blob(d->timeout_event.addr);
            break;
        case E::EVENT_MICHAEL_MIC_FAILURE:
            e.addr = mac_blob(d->michael_mic_failure.src);
            e.flag = d->michael_mic_failure.unicast;
            break;
        case E::EVENT_PMKID_CANDIDATE:
            e.addr = mac_blob(d->pmkid_candidate.bssid);
            e.index = d->pmkid_candidate.index;
            e.flag = d->pmkid_candidate.preauth;
            break;
        case E::EVENT_DRIVER_GTK_REKEY:
            e.addr = mac_blob(d->driver_gtk_rekey.bssid);
            // The replay counter has no length of its own in the record; it is read as 8 bytes.
            e.ies = span_blob(d->driver_gtk_rekey.replay_ctr, 8);
            break;
        case E::EVENT_UNPROT_DEAUTH:
            e.addr = mac_blob(d->unprot_deauth.sa);
            e.reason = d->unprot_deauth.reason_code;
            break;
        case E::EVENT_STATION_LOW_ACK:
            e.addr = mac_blob(d->low_ack.addr);
            break;
        case E::EVENT_SIGNAL_CHANGE:
            e.flag = d->signal_change.above_threshold;
            break;
        case E::EVENT_SCAN_RESULTS:
            e.flag = d->scan_info.aborted;
            break;
        default:
            break;
        }
    }
    // Reached for unknown codes too, so tests can check the full order of events.
    sta_events().push_back(e);
}

class sta_fixture : public ::testing::Test {
protected:
    static constexpr int FAM = 28;
    void SetUp() override {
        // The list is static and would otherwise still hold events from the previous test.
        sta_events().clear();
        saved_ = driver_event_handler;
        driver_event_handler = record_sta_event;
        eloop_setup();
        // The hook and its context belong together: exchange casts the context back to
        // scripted_kernel, so both must be set before the driver sends anything.
        g.exchange = scripted_kernel::exchange;
        g.exchange_ctx = &kernel;
        g.family = FAM;
        drv.global = &g;
        drv.ifindex = 5;
        // The interface index is also entered in the list of own interfaces, matching ifindex
        // above.
        drv.own_ifindex.add(5);
        drv.first_bss.drv = &drv;
        std::strcpy(drv.first_bss.ifname, "wlan1");
        drv.has_capability = true;
        drv.capa.flags = DRV_FLAG_SME;
        drv.capa.max_scan_ssids = 4;
    }
    void TearDown() override {
        // The scan timeout is cancelled while the loop still exists, and before drv, which it
        // refers to, is destroyed.
        nl80211::scan_timeout_cancel(&drv);
        // The filter list is released with free, so a test that sets it must use malloc. Clearing
        // the pointer prevents a second release.
        std::free(drv.filter_ssids);
        drv.filter_ssids = nullptr;
        eloop_teardown();
        driver_event_handler = saved_;
    }
    void *priv() { return &drv.first_bss; }
    // Feeds one notification (attribute stream of a message of cmd).
    void feed(uint8_t cmd, const blob &attrs) {
        nl80211::genl_message m{cmd, 0, attrs};
        nl80211::event_dispatch(&drv, m);
    }
    // Takes the longer way: the builder's finished message is parsed back into a genl_message, so
    // its header is covered as well. The other overload starts from bare attributes.
    void feed(nl80211::nl_builder &b) {
        auto msg = b.finish();
        ASSERT_TRUE(msg);
        auto m = nl80211::genl_message_from(msg.get());
        ASSERT_TRUE(m);
        nl80211::event_dispatch(&drv, *m);
    }
    scripted_kernel kernel;
    nl80211::nl80211_global g;
    nl80211::nl80211_drv drv;
    driver_event_fn saved_ = nullptr;
};

} // namespace nl80211_test
