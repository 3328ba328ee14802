// Binds the 802.1X port to this program's station table and key machines.
// Kept apart so that tests of the port link without them.
#include "ap/ap_glue.h"
#include "ap_eap/ap_eap.h"
#include "ap_keys/ap_keys.h"
#include "ap_mgmt/ap_mgmt.h"

namespace {

// Adapters turn calls from the 802.1X port into calls on the station table and the key machines,
// and constant tables collect them as function pointers. A station without a key machine is an
// ordinary case: events and frames for it are dropped, and queries answer 0, null or false. The
// getters at the end return pointers to the tables, which last as long as the program and must not
// be freed.
void sta_disconnect(ap_bss *bss, sta_entry *sta, uint16_t reason) { station_disconnect(bss, sta, nullptr, reason); }

void receive_key(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> frame) {
    if (bss->wpa_auth && sta->wpa)
        wpa_receive_key(bss->wpa_auth, sta->wpa, frame.data(), frame.size());
}

unsigned key_mgmt(ap_bss *, sta_entry *sta) { return sta->wpa ? key_sm_akm(sta->wpa) : 0; }

const pmksa_entry *pmksa_cached(ap_bss *, sta_entry *sta) { return sta->wpa ? key_sm_pmksa(sta->wpa) : nullptr; }

// Removes the station's cached entry, so the next handshake runs full EAP.
void pmksa_remove(ap_bss *bss, sta_entry *sta) {
    if (sta->wpa && key_sm_pmksa(sta->wpa))
        pmksa_free_entry(authenticator_pmksa(bss->wpa_auth), key_sm_pmksa(sta->wpa));
}

bool pairwise_key_set(ap_bss *, sta_entry *sta) { return sta->wpa && key_sm_pairwise_set(sta->wpa); }

void key_tx_status(ap_bss *bss, sta_entry *sta, int ack) {
    if (bss->wpa_auth && sta->wpa)
        key_eapol_tx_status(bss->wpa_auth, sta->wpa, ack);
}

void key_event(ap_bss *, sta_entry *sta, int event) {
    // The event comes in as a plain int and the cast does not check it, so callers must pass a
    // key_sm_evt value.
    if (sta->wpa)
        key_sm_event(sta->wpa, key_sm_evt(event));
}

void key_step(ap_bss *, sta_entry *sta) {
    if (sta->wpa)
        wpa_sm_step(sta->wpa);
}

int pmksa_add(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> pmk, bool preauth, const pmksa_eapol_info *info) {
    if (!bss->wpa_auth)
        return -1;
    // This path goes by the station's address and never looks at sta->wpa, so it must stay ahead
    // of the test below, which would refuse a station that has no key machine.
    if (preauth)
        return pmksa_add_preauth(bss->wpa_auth, pmk.data(), pmk.size(), sta->addr, PMKSA_DEFAULT_LIFETIME, info);
    // key_sm_pmksa_add gets a bare pointer with no length, so a PMK shorter than PMK_LEN has to be
    // refused here.
    if (!sta->wpa || pmk.size() < PMK_LEN)
        return -1;
    return key_sm_pmksa_add(sta->wpa, pmk.data(), PMKSA_DEFAULT_LIFETIME, info);
}

constexpr ieee8021x_peer_ops real_peers = {
    .sta_find = station_find,
    .sta_set_authorized = station_set_authorized,
    .sta_disconnect = sta_disconnect,
    .receive_key = receive_key,
    .key_mgmt = key_mgmt,
    .pmksa_cached = pmksa_cached,
    .pmksa_remove = pmksa_remove,
    .sta_bind_vlan = station_bind_vlan,
    .pairwise_key_set = pairwise_key_set,
    .key_tx_status = key_tx_status,
    .key_event = key_event,
    .key_step = key_step,
    .preauth_send = preauth_send,
    .preauth_finished = preauth_finished,
    .pmksa_add = pmksa_add,
};

// The l2 hooks are null in this table, so code that uses it must not call them untested.
constexpr preauth_peer_ops real_preauth_peers = {
    .sta_find = station_find,
    .sta_add = station_add,
    .sta_free = station_free,
    .eapol_create = ieee8021x_preauth_station,
    .eapol_receive = ieee8021x_receive,
    .l2_open = nullptr,
    .l2_send = nullptr,
    .l2_close = nullptr,
};

} // namespace

const ieee8021x_peer_ops *ieee8021x_real_peers() { return &real_peers; }
const preauth_peer_ops *preauth_real_peers() { return &real_preauth_peers; }
