// Drives the nl80211 back-end's station operations on a simulated radio in
// the VM rig, the way the station core will: a test program only, never
// part of the product. The scenario (tests/vm/scenarios/nl80211_sta.sh)
// checks what the kernel and the access point on the other radio show.
//
//   nl80211_sta_probe IFACE SSID FREQ
//
// Prints one line per step ("RESULT op=rc", "EVENT NAME ...", "BSS ...")
// and the raw notifications and scan-dump entries as hex ("RAW-EVENT",
// "RAW-SCAN", fixtures for the unit tests). After each "LINKED" line it
// waits for SIGUSR1 before going on; after "LINKED2" it waits for the
// access point to go away. Every wait that runs out says what it waited
// for.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>

#include "drivers/nl80211_priv.h"
#include "drivers/nl80211_sta_cmds.h"
#include "runtime/runtime.h"

using namespace nl80211;

namespace {

const driver_ops &ops = nl80211_driver_ops;
volatile sig_atomic_t go_on = 0;
std::vector<driver_event> seen;
size_t last_req_ies = 0; // of the last EVENT_ASSOC

void hex_line(const char *tag, int cmd, bytes b) {
    if (cmd >= 0)
        std::printf("%s %d ", tag, cmd);
    else
        std::printf("%s ", tag);
    for (uint8_t x : b)
        std::printf("%02x", x);
    std::printf("\n");
}

void on_event(void *, driver_event code, const driver_event_data *d) {
    seen.push_back(code);
    std::printf("EVENT %s", driver_event_name(code));
    switch (code) {
    case driver_event::EVENT_AUTH:
        std::printf(" peer=" MACSTR " auth_type=%d status=%d", MAC2STR(d->auth.peer), d->auth.auth_type,
                    d->auth.status_code);
        break;
    case driver_event::EVENT_ASSOC:
        last_req_ies = d ? d->assoc_info.req_ies_len : 0;
        if (d)
            std::printf(" freq=%u resp_ies=%zu req_ies=%zu", d->assoc_info.freq, d->assoc_info.resp_ies_len,
                        d->assoc_info.req_ies_len);
        break;
    case driver_event::EVENT_DEAUTH:
        if (d->deauth_info.addr)
            std::printf(" addr=" MACSTR, MAC2STR(d->deauth_info.addr));
        std::printf(" reason=%d", d->deauth_info.reason_code);
        break;
    case driver_event::EVENT_DISASSOC:
        std::printf(" reason=%d", d->disassoc_info.reason_code);
        break;
    case driver_event::EVENT_SCAN_RESULTS:
        if (d)
            std::printf(" aborted=%d freqs=%zu ssids=%zu", d->scan_info.aborted, d->scan_info.num_freqs,
                        d->scan_info.num_ssids);
        break;
    default:
        break;
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Reads the event handle like the driver's own handler and prints each
// message raw before the dispatcher sees it.
void receive(nl80211_drv *drv) {
    nl_cb_ptr cb(nl_cb_clone(drv->global->cb.get()));
    nl_cb_set(
        cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, [](nl_msg *, void *) { return int(NL_OK); }, nullptr);
    nl_cb_set(
        cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
        [](nl_msg *msg, void *arg) -> int {
            if (auto m = genl_message_from(msg)) {
                hex_line("RAW-EVENT", m->cmd, m->attrs);
                event_dispatch(static_cast<nl80211_drv *>(arg), *m);
            }
            return NL_SKIP;
        },
        drv);
    nl_recvmsgs(drv->event.sock.get(), cb.get());
}

// Serves the event handle until one of the codes arrives (and, when
// given, the condition holds after it), SIGUSR1 when want_signal, or the
// time runs out. With no code and no signal it only serves for that long.
bool pump(nl80211_drv *drv, std::initializer_list<driver_event> codes, int secs, const char *what,
          bool want_signal = false, bool (*cond)() = nullptr) {
    size_t from = seen.size();
    long left = secs * 1000L;
    while (left > 0) {
        for (; from < seen.size(); from++)
            for (driver_event c : codes)
                if (seen[from] == c && (!cond || cond()))
                    return true;
        if (want_signal && go_on) {
            go_on = 0;
            return true;
        }
        pollfd p{drv->event.fd(), POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r > 0)
            receive(drv);
        left -= 100;
    }
    if (!what)
        return true;
    std::printf("TIMEOUT after %d s waiting for %s\n", secs, what);
    std::fflush(stdout);
    return false;
}

int scan_for(void *priv, nl80211_drv *drv, const std::string &ssid, size_t copies) {
    scan_params p{};
    for (size_t i = 0; i < copies && i < SCAN_MAX_SSIDS; i++)
        p.ssids[i] = {reinterpret_cast<const uint8_t *>(ssid.data()), ssid.size()};
    p.num_ssids = copies;
    int rc = ops.scan(priv, &p);
    std::printf("RESULT scan_%zu_ssids=%d\n", copies, rc);
    if (rc == 0)
        pump(drv, {driver_event::EVENT_SCAN_RESULTS}, 15, "EVENT_SCAN_RESULTS");
    return rc;
}

// Finds the BSS of the SSID in the scan results; prints every entry.
bool find_bss(void *priv, nl80211_drv *drv, const std::string &ssid, uint8_t *bssid, int *freq) {
    send_and_recv_msgs_fn(drv, build_get_scan(fam(drv), drv->ifindex),
                          [](const genl_message &m) { hex_line("RAW-SCAN", -1, m.attrs); });
    scan_results *res = ops.get_scan_results(priv);
    if (!res) {
        std::printf("RESULT get_scan_results=null\n");
        return false;
    }
    bool found = false;
    for (size_t i = 0; i < res->num; i++) {
        const scan_result *r = res->res[i];
        auto s = find_ssid_element(scan_result_ies(r));
        std::string name = s ? std::string(s->begin(), s->end()) : "";
        std::printf("BSS " MACSTR " freq=%d level=%d flags=0x%x noise=%d ies=%zu beacon_ies=%zu ssid=%s\n",
                    MAC2STR(r->bssid), r->freq, r->level, r->flags, r->noise, r->ie_len, r->beacon_ie_len,
                    name.c_str());
        if (name == ssid && !found) {
            std::memcpy(bssid, r->bssid, 6);
            *freq = r->freq;
            found = true;
        }
    }
    scan_results_free(res);
    return found;
}

bool auth_assoc(void *priv, nl80211_drv *drv, const std::string &ssid, const uint8_t *bssid, int freq) {
    auth_params a{};
    a.freq = freq;
    a.bssid = bssid;
    a.ssid = reinterpret_cast<const uint8_t *>(ssid.data());
    a.ssid_len = ssid.size();
    a.auth_alg = AUTH_ALG_OPEN_SYSTEM;
    a.wep_tx_keyidx = -1;
    int rc = ops.authenticate(priv, &a);
    std::printf("RESULT authenticate=%d\n", rc);
    if (rc || !pump(drv, {driver_event::EVENT_AUTH}, 10, "EVENT_AUTH"))
        return false;
    assoc_params p{};
    p.bssid = bssid;
    p.freq = freq;
    p.ssid = a.ssid;
    p.ssid_len = a.ssid_len;
    p.mode = assoc_mode::infra;
    p.auth_alg = AUTH_ALG_OPEN_SYSTEM;
    p.key_mgmt_suite = assoc_key_mgmt::none;
    p.wep_tx_keyidx = -1;
    rc = ops.associate(priv, &p);
    std::printf("RESULT associate=%d\n", rc);
    if (rc || !pump(drv, {driver_event::EVENT_ASSOC, driver_event::EVENT_ASSOC_REJECT}, 10, "EVENT_ASSOC"))
        return false;
    // Open network: the station core opens the port and the link once associated.
    std::printf("RESULT set_supp_port=%d\n", ops.set_supp_port(priv, 1));
    std::printf("RESULT set_operstate=%d\n", ops.set_operstate(priv, 1));
    uint8_t cur[6];
    std::printf("RESULT get_bssid=%d\n", ops.get_bssid(priv, cur));
    return true;
}

int run(const char *ifname, const std::string &ssid, int want_freq) {
    driver_event_handler = on_event;
    void *g = ops.global_init();
    if (!g) {
        std::printf("FAIL global_init\n");
        return 1;
    }
    void *priv = ops.init_with_global(nullptr, ifname, g);
    if (!priv) {
        std::printf("FAIL init_with_global\n");
        ops.global_deinit(g);
        return 1;
    }
    nl80211_drv *drv = drv_of(priv);
    driver_capa capa{};
    int rc = ops.get_capa(priv, &capa);
    std::printf("CAPA rc=%d flags=0x%x max_scan_ssids=%d sched_scan=%d\n", rc, capa.flags, capa.max_scan_ssids,
                capa.sched_scan_supported);

    int status = 1;
    uint8_t bssid[6] = {};
    int freq = 0;
    scan_for(priv, drv, ssid, 1);
    bool found = find_bss(priv, drv, ssid, bssid, &freq);
    std::printf("RESULT found=%d freq=%d\n", found, freq);
    // More SSIDs than the driver takes: the request still goes through.
    if (size_t(capa.max_scan_ssids) < SCAN_MAX_SSIDS)
        scan_for(priv, drv, ssid, size_t(capa.max_scan_ssids) + 2);
    if (!found || (want_freq && freq != want_freq))
        goto out;

    if (!auth_assoc(priv, drv, ssid, bssid, freq))
        goto out;
    std::printf("LINKED " MACSTR "\n", MAC2STR(bssid));
    std::fflush(stdout);
    pump(drv, {}, 60, "SIGUSR1 (scenario's go-ahead)", true);

    std::printf("RESULT deauthenticate=%d\n", ops.deauthenticate(priv, bssid, 3));
    pump(drv, {driver_event::EVENT_DEAUTH}, 10, "EVENT_DEAUTH after our deauthentication");

    // Let the kernel's notifications of the leave pass first: they are
    // ignored as long as this side runs its own SME.
    pump(drv, {}, 2, nullptr);
    // The driver's own SME: CONNECT and its notifications.
    std::printf("DRIVER-SME\n");
    drv->capa.flags &= ~DRV_FLAG_SME;
    {
        std::string long_ssid(33, 'x');
        assoc_params p{};
        p.bssid = bssid;
        p.freq = freq;
        p.ssid = reinterpret_cast<const uint8_t *>(long_ssid.data());
        p.ssid_len = long_ssid.size();
        p.auth_alg = AUTH_ALG_OPEN_SYSTEM;
        p.key_mgmt_suite = assoc_key_mgmt::none;
        p.wep_tx_keyidx = -1;
        std::printf("RESULT connect_long_ssid=%d\n", ops.associate(priv, &p));
        p.ssid = reinterpret_cast<const uint8_t *>(ssid.data());
        p.ssid_len = ssid.size();
        rc = ops.associate(priv, &p);
        std::printf("RESULT connect=%d\n", rc);
        // The MLME notifications come as well; the CONNECT one carries the
        // request elements.
        if (rc == 0 && pump(drv, {driver_event::EVENT_ASSOC}, 10, "EVENT_ASSOC from CONNECT", false,
                            [] { return last_req_ies > 0; })) {
            std::printf("RESULT disconnect=%d\n", ops.disassociate(priv, bssid, 3));
            pump(drv, {driver_event::EVENT_DISASSOC}, 10, "EVENT_DISASSOC from DISCONNECT");
        }
    }
    pump(drv, {}, 1, nullptr);
    drv->capa.flags |= DRV_FLAG_SME;
    std::printf("OWN-SME\n");

    if (!auth_assoc(priv, drv, ssid, bssid, freq))
        goto out;
    std::printf("LINKED2 " MACSTR "\n", MAC2STR(bssid));
    std::fflush(stdout);
    if (pump(drv, {driver_event::EVENT_DEAUTH, driver_event::EVENT_DISASSOC}, 60,
             "EVENT_DEAUTH or EVENT_DISASSOC once the access point is gone"))
        status = 0;
out:
    ops.deinit(priv);
    ops.global_deinit(g);
    std::printf("DONE status=%d\n", status);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: nl80211_sta_probe IFACE SSID FREQ\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = [](int) { go_on = 1; };
    sigaction(SIGUSR1, &sa, nullptr);
    debug_level = MSG_DEBUG;
    eloop_setup();
    int rc = run(argv[1], argv[2], std::atoi(argv[3]));
    eloop_teardown();
    return rc;
}
