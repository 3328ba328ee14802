// The IEEE 802.1X authenticator port: received EAPOL frames validated and
// routed, eapol_sm records, sending, port authorization, TX status.
#include <cerrno>
#include <cstring>

#include "ap_base/ap_base.h"
#include "ap_eap/ap_eap.h"
#include "ap_eap/port_internal.h"
#include "ap_keys/ap_keys.h"
#include "common/common.h"

namespace port {

// Hands back a shared empty table when bss is null or has no eapol_peers, so a caller can test a
// single hook without first testing the table. A hook may still be null either way, which is why
// nearly every use in this code checks the hook just before calling it.
const ieee8021x_peer_ops &peers(const ap_bss *bss) {
    static const ieee8021x_peer_ops none{};
    return bss && bss->eapol_peers ? *bss->eapol_peers : none;
}

void print_out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    FILE *f = debug_output();
    vfprintf(f, fmt, ap);
    fputc('\n', f);
    va_end(ap);
}

int drv_set_key(ap_bss *bss, const char *ifname, wpa_alg alg, const uint8_t *addr, int idx, int set_tx,
                std::span<const uint8_t> key) {
    return ap_drv_set_key(bss, ifname, alg, addr, idx, set_tx, {}, key);
}

int drv_set_ieee8021x(ap_bss *bss, const char *ifname, int enabled) { return ap_drv_set_ieee8021x(bss, ifname, enabled); }

} // namespace port

using namespace port;

namespace {

// Shortest key body that ieee8021x_receive passes to the key handshake code. The same floor keeps
// the read of octet 27 in ieee8021x_tx_status inside the body.
constexpr size_t rsn_key_body_min = 44;
// Key Index of an RC4 (dynamic WEP) EAPOL-Key body.
constexpr size_t rc4_key_index_off = 27;

// True for a BSS with only wpa set as well: its stations send EAPOL-Key frames for the key
// handshake even though no EAP exchange runs.
bool port_in_use(const ap_bss *bss) { return bss->conf && (bss->conf->ieee8021x || bss->conf->wpa); }

void log_8021x(ap_bss *bss, const uint8_t *addr, int level, const char *txt) {
    corvane_logger(bss, addr, LOGGER_MODULE_IEEE8021X, level, "%s", txt);
}

// Without a key_mgmt hook the answer is false, so the station is then handled as an 802.1X station
// and not as a PSK one.
bool sta_uses_psk(ap_bss *bss, sta_entry *sta) {
    return peers(bss).key_mgmt && akm_is_psk(peers(bss).key_mgmt(bss, sta));
}

const pmksa_entry *sta_pmksa(ap_bss *bss, sta_entry *sta) {
    return peers(bss).pmksa_cached ? peers(bss).pmksa_cached(bss, sta) : nullptr;
}

bool sta_pmksa_cached(ap_bss *bss, sta_entry *sta) { return sta_pmksa(bss, sta) != nullptr; }

// Overwrites sta->eapol without freeing what was there, so callers must first check that it is
// null, as the three here do. Returns null, and leaves the station without a machine, when
// ieee8021x_init has not set up bss->eapol or the allocation fails.
eapol_sm *sm_create(ap_bss *bss, sta_entry *sta) {
    if (!bss->eapol)
        return nullptr;
    unsigned flags = 0;
    if (sta->flags & STA_PREAUTH)
        flags |= EAPOL_SM_PREAUTH;
    if (sta->wpa)
        flags |= EAPOL_SM_USES_WPA;
    if (sta_pmksa_cached(bss, sta))
        flags |= EAPOL_SM_FROM_PMKSA_CACHE;
    sta->eapol = eapol_sm_alloc(&bss->eapol->auth, sta->addr, flags, sta);
    return sta->eapol;
}

// Parks the response in the EAP interface and raises eapolEap; nothing is processed until
// ieee8021x_receive steps the machine afterwards. The caller must have checked that sta->eapol is
// set.
void handle_eap_response(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> eap) {
    eapol_sm *sm = sta->eapol;
    // The type octet follows the EAP header, so a packet that is only a header has no type to read
    // and is dropped here.
    if (eap.size() <= EAP_HDR_LEN) {
        debug_print(MSG_DEBUG, "handle_eap_response: too short response data");
        return;
    }
    uint8_t type = eap[EAP_HDR_LEN];
    sm->eap_type_supp = type;
    const char *name = eap_method_name(EAP_VENDOR_IETF, type);
    corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE8021X, LOGGER_DEBUG,
                   "received EAP packet (code=%d id=%d len=%d) from STA: EAP Response-%s (%d)", eap[0], eap[1],
                   int(eap.size()), name ? name : "??", type);
    sm->counters.eapol_resp_frames_rx++;
    // The frame belongs to the caller, so the machine needs its own copy. If that fails, eapolEap
    // stays unset and any response already waiting is kept.
    wpabuf *copy = wpabuf_from_data(eap.data(), eap.size());
    if (!copy)
        return;
    // Only one response can wait at a time: a newer one replaces an older one that has not been
    // consumed.
    wpabuf_release(sm->eapif->eapRespData);
    sm->eapif->eapRespData = copy;
    sm->eapolEap = true;
}

// body: the 802.1X body of an EAP-Packet. Lengths are checked against the
// octets really there before anything past the header is read.
void handle_eap(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> body) {
    byte_reader r(body);
    auto code = r.u8();
    auto id = r.u8();
    auto len = r.be16();
    // These tests ask whether the octets were present, not whether they are zero, so an identifier
    // of 0 is accepted.
    if (!code || !id || !len) {
        debug_print(MSG_DEBUG, "   too short EAP packet");
        return;
    }
    debug_print(MSG_DEBUG, "EAP: code=%d identifier=%d length=%d", *code, *id, *len);
    if (*len < EAP_HDR_LEN) {
        debug_print(MSG_DEBUG, "   Invalid EAP length");
        return;
    }
    if (*len > body.size()) {
        debug_print(MSG_DEBUG, "   Too short frame to contain this EAP packet");
        return;
    }
    // Padding after the packet is cut off so that the response handler copies only EAP data. With
    // a body of 20 octets and an EAP length of 12, the last 8 are dropped.
    if (*len < body.size()) {
        debug_print(MSG_DEBUG, "   Ignoring %lu extra bytes after EAP packet",
                    static_cast<unsigned long>(body.size() - *len));
        body = body.first(*len);
    }
    // Only a response has any effect, as the authenticator is the side that sends the other three
    // codes. They are logged and dropped without an error counter.
    switch (*code) {
    case EAP_CODE_REQUEST:
        debug_print(MSG_DEBUG, " (request)");
        return;
    case EAP_CODE_RESPONSE:
        debug_print(MSG_DEBUG, " (response)");
        if (sta->eapol)
            handle_eap_response(bss, sta, body);
        return;
    case EAP_CODE_SUCCESS:
        debug_print(MSG_DEBUG, " (success)");
        return;
    case EAP_CODE_FAILURE:
        debug_print(MSG_DEBUG, " (failure)");
        return;
    default:
        debug_print(MSG_DEBUG, " (unknown code)");
        return;
    }
}

// Needs sta->eapol, which ieee8021x_receive has ensured. It only records the event in flags, and
// the step at the end of ieee8021x_receive acts on it.
void handle_start(ap_bss *bss, sta_entry *sta) {
    eapol_sm *sm = sta->eapol;
    log_8021x(bss, sta->addr, LOGGER_DEBUG, "received EAPOL-Start from STA");
    sm->flags &= ~EAPOL_SM_WAIT_START;
    // A station that sends EAPOL-Start is asking for a full exchange, so the cached entry is
    // removed; otherwise it would still be found by later lookups for this station.
    if (sta_pmksa_cached(bss, sta)) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_WPA, LOGGER_DEBUG,
                       "cached PMKSA available - ignore it since STA sent EAPOL-Start");
        if (peers(bss).pmksa_remove)
            peers(bss).pmksa_remove(bss, sta);
    }
    sm->eapolStart = true;
    sm->counters.eapol_start_frames_rx++;
    // The new exchange must learn the identity afresh, so the one from the earlier run is dropped.
    eap_server_clear_identity(sm->eap);
    if (peers(bss).key_event)
        peers(bss).key_event(bss, sta, int(key_sm_evt::reauth_eapol));
}

// Timer callback queued by ieee8021x_eapol_event. It holds a raw station pointer, so
// ieee8021x_free_station has to cancel it before the entry goes away.
void key_step_timeout(void *eloop_ctx, void *user_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    if (peers(bss).key_step)
        peers(bss).key_step(bss, static_cast<sta_entry *>(user_ctx));
}

// ---------------------------------------------------------------------------
// What the authenticator machines call (ctx: the BSS, sta: the entry)
// ---------------------------------------------------------------------------

ap_bss *bss_of(void *ctx) { return static_cast<ap_bss *>(ctx); }
sta_entry *sta_of(void *sta) { return static_cast<sta_entry *>(sta); }

// The ctx of these callbacks is the BSS that ieee8021x_init stored in auth.ctx, and sta is the
// entry that sm_create gave to eapol_sm_alloc. Callbacks that act on a station do nothing when sta
// is null.
void m_eapol_send(void *ctx, void *sta, uint8_t type, std::span<const uint8_t> data) {
    if (sta)
        ieee8021x_send(bss_of(ctx), sta_of(sta), type, data);
}

// There is no authentication server to relay EAP to.
void m_aaa_send(void *, void *, std::span<const uint8_t>) {}

void m_finished(void *ctx, void *sta, bool success, bool preauth) {
    if (sta)
        ieee8021x_finished(bss_of(ctx), sta_of(sta), success, preauth);
}

int m_get_eap_user(void *ctx, const uint8_t *identity, size_t len, int phase2, eap_user *user) {
    return ieee8021x_get_eap_user(bss_of(ctx), identity, len, phase2, user);
}

std::span<const uint8_t> m_req_id_text(void *ctx) {
    const ap_bss_config *c = bss_of(ctx)->conf;
    if (!c || !c->eap_message)
        return {};
    return {c->eap_message, c->eap_message_len};
}

// Looks the station up again by address instead of taking a pointer, because a pointer cannot tell
// whether the entry still exists. An entry whose machine has been released counts as not alive
// too.
bool m_alive(void *ctx, const uint8_t *addr) {
    ap_bss *bss = bss_of(ctx);
    sta_entry *sta = peers(bss).sta_find ? peers(bss).sta_find(bss, addr) : nullptr;
    return sta && sta->eapol;
}

void m_logger(void *ctx, const uint8_t *addr, int level, const char *txt) {
    // Level 1 becomes info and 2 becomes warning; every other value, including 0 and negatives, is
    // logged as debug.
    int l = level == 1 ? LOGGER_INFO : level == 2 ? LOGGER_WARNING : LOGGER_DEBUG;
    corvane_logger(bss_of(ctx), addr, LOGGER_MODULE_IEEE8021X, l, "%s", txt);
}

void m_set_port_authorized(void *ctx, void *sta, int authorized) {
    if (sta)
        ieee8021x_set_port_authorized(bss_of(ctx), sta_of(sta), authorized);
}

void m_abort_auth(void *ctx, void *sta) {
    if (sta)
        ieee8021x_abort_auth(bss_of(ctx), sta_of(sta));
}

void m_tx_key(void *ctx, void *sta) {
    if (sta)
        ieee8021x_tx_key(bss_of(ctx), sta_of(sta));
}

void m_eapol_event(void *ctx, void *sta, int type) {
    if (sta)
        ieee8021x_eapol_event(bss_of(ctx), sta_of(sta), type);
}

constexpr eapol_auth_cb machine_callbacks = {
    .eapol_send = m_eapol_send,
    .aaa_send = m_aaa_send,
    .finished = m_finished,
    .get_eap_user = m_get_eap_user,
    .get_eap_req_id_text = m_req_id_text,
    .sta_entry_alive = m_alive,
    .logger = m_logger,
    .set_port_authorized = m_set_port_authorized,
    .abort_auth = m_abort_auth,
    .tx_key = m_tx_key,
    .eapol_event = m_eapol_event,
};

// Decides whether one user entry applies to an identity and phase. ieee8021x_get_eap_user takes
// the first entry that matches, so the order of the list matters: a catch-all entry hides those
// behind it.
bool identity_matches(const eap_user_entry &e, const uint8_t *identity, size_t len, int phase2) {
    // An entry without an identity is a catch-all, but only for phase 1. In phase 2 the next test
    // rejects it, so each inner user must be named.
    if (!phase2 && !e.identity)
        return true;
    if (e.phase2 != (phase2 != 0) || !e.identity)
        return false;
    // A missing identity matches only an entry with an empty one. This also keeps a null pointer
    // away from the memcmp calls below.
    if (!identity)
        return e.identity_len == 0;
    // Prefix match: an entry "host/" of length 5 accepts "host/pc1" but not "host", which is
    // shorter than the prefix. The length test comes first so that memcmp stays inside the
    // received identity.
    if (e.wildcard_prefix)
        return e.identity_len <= len && memcmp(e.identity, identity, e.identity_len) == 0;
    return e.identity_len == len && memcmp(e.identity, identity, len) == 0;
}

} // namespace

// Type 0 asks for a step of the key machine and type 1 reports a reauthentication; other types are
// ignored. The step goes through a zero-delay timer, so it runs from the event loop and not nested
// inside the machine that raised the event.
void ieee8021x_eapol_event(ap_bss *bss, sta_entry *sta, int type) {
    if (type == 0)
        eloop_add_timeout(0, 0, key_step_timeout, bss, sta);
    else if (type == 1 && peers(bss).key_event)
        peers(bss).key_event(bss, sta, int(key_sm_evt::reauth_eapol));
}

// Translates station flags into the driver's own bits one by one, as the two sets are separate.
// Flags without a counterpart here, such as STA_PREAUTH, are left out.
uint32_t ieee8021x_driver_flags(uint32_t f) {
    uint32_t r = 0;
    if (f & STA_AUTHORIZED)
        r |= DRV_STA_AUTHORIZED;
    if (f & STA_WMM)
        r |= DRV_STA_WMM;
    if (f & STA_SHORT_PREAMBLE)
        r |= DRV_STA_SHORT_PREAMBLE;
    if (f & STA_MFP)
        r |= DRV_STA_MFP;
    return r;
}

// Sets up a machine for a station that authenticates before it associates. Returns -1 if the
// station already has one, so a running exchange is not replaced.
int ieee8021x_preauth_station(ap_bss *bss, sta_entry *sta) {
    if (!sta || sta->eapol)
        return -1;
    eapol_sm *sm = sm_create(bss, sta);
    if (!sm)
        return -1;
    sm->radius_identifier = -1;
    sm->portValid = true;
    // sm_create sets this flag only if the station entry already carries STA_PREAUTH, so it is set
    // here in either case.
    sm->flags |= EAPOL_SM_PREAUTH;
    // The frames reach this port over the distribution system: nothing
    // else would enable it.
    sm->eapif->portEnabled = true;
    return 0;
}

// Entry point for received EAPOL frames. Checks run from the outside in: BSS, station, header,
// length. Key handshake frames then leave early, and the rest is turned into flags and counters on
// the station's machine, which is stepped once at the end.
void ieee8021x_receive(ap_bss *bss, const uint8_t *src, std::span<const uint8_t> frame) {
    if (!port_in_use(bss))
        return;
    debug_print(MSG_DEBUG, "IEEE 802.1X: %lu bytes from " MACSTR, static_cast<unsigned long>(frame.size()),
                MAC2STR(src));
    sta_entry *sta = peers(bss).sta_find ? peers(bss).sta_find(bss, src) : nullptr;
    if (!sta || !(sta->flags & (STA_ASSOC | STA_PREAUTH))) {
        debug_print(MSG_DEBUG, "IEEE 802.1X data frame from not associated/Pre-authenticating STA");
        return;
    }

    byte_reader r(frame);
    auto version = r.u8();
    auto type = r.u8();
    auto body_len = r.be16();
    if (!version || !type || !body_len) {
        print_out("   too short IEEE 802.1X packet");
        return;
    }
    debug_print(MSG_DEBUG, "   IEEE 802.1X: version=%d type=%d length=%d", *version, *type, *body_len);
    // remaining() counts what follows the 4-octet header, so this compares the claimed body with
    // the octets that are there. The subspan calls further down rely on it.
    if (*body_len > r.remaining()) {
        print_out("   frame too short for this IEEE 802.1X packet");
        if (sta->eapol)
            sta->eapol->counters.eap_length_error_frames_rx++;
        return;
    }
    // Trims link padding. For a frame of 60 octets with a body length of 40, 56 remain after the
    // header, 16 are ignored and the frame shrinks to 44, so handlers see exactly header plus
    // body.
    if (*body_len < r.remaining()) {
        debug_print(MSG_DEBUG, "   ignoring %lu extra octets after IEEE 802.1X packet",
                    static_cast<unsigned long>(r.remaining() - *body_len));
        frame = frame.first(IEEE8021X_HDR_LEN + *body_len);
    }
    std::span<const uint8_t> body = frame.subspan(IEEE8021X_HDR_LEN);

    if (sta->eapol) {
        sta->eapol->counters.last_eapol_frame_version = *version;
        sta->eapol->counters.eapol_frames_rx++;
    }

    // This must come before the 802.1X and PSK tests below: PSK stations are turned away there,
    // yet their 4-Way Handshake arrives in these frames. The size test also makes reading body[0]
    // valid. The hook gets the whole frame, header included, not just the body.
    if (*type == IEEE8021X_TYPE_EAPOL_KEY && body.size() >= rsn_key_body_min &&
        (body[0] == EAPOL_KEY_TYPE_RSN || body[0] == EAPOL_KEY_TYPE_WPA)) {
        if (peers(bss).receive_key)
            peers(bss).receive_key(bss, sta, frame);
        return;
    }

    // Pre-authentication is the 802.1X exchange rsn_preauth turned on.
    if (!bss->conf->ieee8021x && !(sta->flags & (STA_WPS | STA_MAYBE_WPS | STA_PREAUTH))) {
        debug_print(MSG_DEBUG, "IEEE 802.1X: Ignore EAPOL message - 802.1X not enabled and WPS not used");
        return;
    }
    if (sta_uses_psk(bss, sta)) {
        debug_print(MSG_DEBUG, "IEEE 802.1X: Ignore EAPOL message - STA is using PSK");
        return;
    }

    // A station can send EAPOL before anything else has created its machine. The port is enabled
    // at once, because a frame from the station shows that the link is up.
    if (!sta->eapol) {
        if (!sm_create(bss, sta))
            return;
        sta->eapol->eapif->portEnabled = true;
    }
    eapol_sm *sm = sta->eapol;

    switch (*type) {
    case IEEE8021X_TYPE_EAP_PACKET:
        handle_eap(bss, sta, body);
        break;
    case IEEE8021X_TYPE_EAPOL_START:
        handle_start(bss, sta);
        break;
    case IEEE8021X_TYPE_EAPOL_LOGOFF:
        log_8021x(bss, sta->addr, LOGGER_DEBUG, "received EAPOL-Logoff from STA");
        sm->eapolLogoff = true;
        sm->counters.eapol_logoff_frames_rx++;
        eap_server_clear_identity(sm->eap);
        break;
    // Reached only by key frames that the routing above did not take, such as RC4 ones or short
    // bodies. They change no state, whether or not the station is authorized.
    case IEEE8021X_TYPE_EAPOL_KEY:
        debug_print(MSG_DEBUG, "   EAPOL-Key");
        if (!(sta->flags & STA_AUTHORIZED))
            debug_print(MSG_DEBUG, "   Dropped key data from unauthorized Supplicant");
        break;
    case IEEE8021X_TYPE_EAPOL_ENCAPSULATED_ASF_ALERT:
        debug_print(MSG_DEBUG, "   EAPOL-Encapsulated-ASF-Alert");
        break;
    default:
        debug_print(MSG_DEBUG, "   unknown IEEE 802.1X packet type");
        sm->counters.invalid_eapol_frames_rx++;
        break;
    }
    // The cases above only set inputs; this step makes the machine act on them. It also runs for
    // unknown types and for key frames.
    eapol_auth_step(sm);
}

// Restores what a full EAP run would have left behind: identity, EAP type and VLAN. The identity
// is copied because the cache entry keeps its own. If the copy cannot be allocated, the old
// identity stays and the rest is still restored.
void pmksa_to_eapol(const pmksa_entry *entry, eapol_sm *sm, sta_entry *sta) {
    if (!entry || !sm)
        return;
    if (entry->identity) {
        eap_server_sm *eap = sm->eap;
        // At least one octet is requested, since malloc(0) may return null and an empty identity
        // would then look like a failed allocation.
        auto *copy = static_cast<uint8_t *>(malloc(entry->identity_len ? entry->identity_len : 1));
        if (copy) {
            memcpy(copy, entry->identity, entry->identity_len);
            free(eap->identity);
            eap->identity = copy;
            eap->identity_len = entry->identity_len;
            debug_hexdump_ascii(MSG_DEBUG, "STA identity from PMKSA", {copy, entry->identity_len});
        }
    }
    sm->eap_type_authsrv = uint8_t(entry->eap_type);
    if (sta)
        sta->vlan_id = entry->vlan_id;
}

// Starts 802.1X for a station that has associated, in one of three ways: a cached PMK skips EAP, a
// station that already has a machine is reauthenticated, and a new one begins from scratch.
void ieee8021x_new_station(ap_bss *bss, sta_entry *sta) {
    if (!bss->conf || !bss->conf->ieee8021x) {
        debug_print(MSG_DEBUG, "IEEE 802.1X: Ignore STA - 802.1X not enabled or forced for WPS");
        return;
    }
    if (sta_uses_psk(bss, sta)) {
        debug_print(MSG_DEBUG, "IEEE 802.1X: Ignore STA - using PSK");
        return;
    }
    // Must be read before sm_create runs, as afterwards every station has a machine and a first
    // association would look like a reassociation.
    bool reassoc = sta->eapol != nullptr;
    if (!sta->eapol) {
        log_8021x(bss, sta->addr, LOGGER_DEBUG, "start authentication");
        if (!sm_create(bss, sta)) {
            log_8021x(bss, sta->addr, LOGGER_INFO, "failed to allocate state machine");
            return;
        }
    }
    eapol_sm *sm = sta->eapol;
    sm->eapif->portEnabled = true;
    if (const pmksa_entry *entry = sta_pmksa(bss, sta)) {
        log_8021x(bss, sta->addr, LOGGER_DEBUG, "PMK from PMKSA cache - skip IEEE 802.1X/EAP");
        // As if EAP had succeeded. The port stays in AUTHENTICATING until
        // the 4-Way Handshake validates it: entered directly, AUTHENTICATED
        // would see no valid port and disconnect the station.
        sm->keyRun = true;
        sm->eapif->eapKeyAvailable = true;
        sm->auth_pae = auth_pae_state::AUTHENTICATING;
        sm->be_auth = be_auth_state::SUCCESS;
        sm->authSuccess = true;
        // Saved before pmksa_to_eapol overwrites it, so that the bind hook learns which VLAN the
        // station is leaving.
        int old_vlan = sta->vlan_id;
        pmksa_to_eapol(entry, sm, sta);
        // The cached entry may carry a VLAN from its earlier authentication; with dynamic VLANs
        // off it must not be applied.
        if (!bss->conf->dynamic_vlan)
            sta->vlan_id = 0;
        if (peers(bss).sta_bind_vlan)
            peers(bss).sta_bind_vlan(bss, sta, old_vlan);
        return;
    }
    // A machine left from the earlier association may already be authenticated, and this request
    // makes it run the exchange again.
    if (reassoc)
        sm->reAuthenticate = true;
    eapol_auth_step(sm);
}

// Cancels the pending key step even when there is no machine, because that timer points at the
// station entry itself.
void ieee8021x_free_station(ap_bss *, sta_entry *sta) {
    if (!sta)
        return;
    eloop_cancel_timeouts(key_step_timeout, ELOOP_ANY_CTX, sta);
    eapol_sm *sm = sta->eapol;
    if (!sm)
        return;
    // The pointer is cleared before the machine is freed, so code that reaches the station during
    // the release finds no machine instead of one half torn down.
    sta->eapol = nullptr;
    eapol_sm_free(sm);
}

// Builds header and body in one buffer and sends it. A pre-authenticating station is not
// associated here, so its frame goes through the preauth_send hook, and without that hook the
// result is -1. Other frames go to the driver.
int ieee8021x_send(ap_bss *bss, sta_entry *sta, uint8_t type, std::span<const uint8_t> body) {
    size_t len = IEEE8021X_HDR_LEN + body.size();
    wpabuf_ptr buf(wpabuf_new(len));
    // The body length travels in a 16-bit field, so a body over 65535 octets is refused instead of
    // having its length cut short.
    if (!buf || body.size() > 0xffff) {
        debug_print(MSG_ERROR, "malloc() failed for ieee802_1x_send(len=%lu)", static_cast<unsigned long>(len));
        return -1;
    }
    wpabuf_put_u8(buf.get(), uint8_t(bss->conf->eapol_version));
    wpabuf_put_u8(buf.get(), type);
    wpabuf_put_be16(buf.get(), uint16_t(body.size()));
    wpabuf_put_span(buf.get(), body);
    // EAPOL goes out in the clear until a pairwise key is set and encrypted from then on, as
    // during a rekey.
    int encrypt = peers(bss).pairwise_key_set && peers(bss).pairwise_key_set(bss, sta);
    if (sta->flags & STA_PREAUTH)
        return peers(bss).preauth_send ? peers(bss).preauth_send(bss, sta, wpabuf_span(buf.get())) : -1;
    return ap_drv_send_eapol(bss, sta->addr, wpabuf_span(buf.get()), encrypt, ieee8021x_driver_flags(sta->flags));
}

// Opens or closes the port in three places: control interface messages, the station entry and the
// driver. A pre-authenticating station is skipped because it has no port on this access point yet.
void ieee8021x_set_port_authorized(ap_bss *bss, sta_entry *sta, int authorized) {
    if (sta->flags & STA_PREAUTH)
        return;
    // The messages compare against the old flag, so this must stay ahead of the update below.
    // Repeating the same state sends nothing, and a disconnect is reported only for a station that
    // is still associated.
    if (authorized && !(sta->flags & STA_AUTHORIZED))
        wpa_msg(bss->msg_ctx, MSG_INFO, "AP-STA-CONNECTED " MACSTR, MAC2STR(sta->addr));
    else if (!authorized && (sta->flags & STA_AUTHORIZED) && (sta->flags & STA_ASSOC))
        wpa_msg(bss->msg_ctx, MSG_INFO, "AP-STA-DISCONNECTED " MACSTR, MAC2STR(sta->addr));

    if (peers(bss).sta_set_authorized)
        peers(bss).sta_set_authorized(bss, sta, authorized);
    else if (authorized)
        sta->flags |= STA_AUTHORIZED;
    else
        sta->flags &= ~STA_AUTHORIZED;

    int res = 0;
    errno = 0;
    // Taken after the station flags have been updated, so the driver receives the new total. The
    // last two arguments are the bits to set and the mask of bits to keep.
    uint32_t total = ieee8021x_driver_flags(sta->flags);
    res = authorized ? ap_drv_sta_set_flags(bss, sta->addr, total, DRV_STA_AUTHORIZED, ~0u)
                     : ap_drv_sta_set_flags(bss, sta->addr, total, 0, ~uint32_t(DRV_STA_AUTHORIZED));
    log_8021x(bss, sta->addr, LOGGER_DEBUG, authorized ? "authorizing port" : "unauthorizing port");
    // The error code comes from errno if the driver set it, otherwise from the negated result,
    // which is why errno is cleared beforehand. A result of -2 with errno still 0 gives ENOENT,
    // meaning the kernel no longer has the station, and that case is not reported.
    int err = res < 0 ? (errno ? errno : -res) : 0;
    if (res < 0 && err != ENOENT)
        print_out("Could not set station " MACSTR " flags for kernel driver (errno=%d).", MAC2STR(sta->addr), err);
}

void ieee8021x_notify_port_enabled(ap_bss *, sta_entry *sta, int enabled) {
    if (!sta || !sta->eapol)
        return;
    sta->eapol->eapif->portEnabled = enabled != 0;
    eapol_auth_step(sta->eapol);
}

// Changes only the flag and does not step the machine, unlike ieee8021x_notify_port_enabled.
void ieee8021x_notify_pre_auth(ap_bss *, sta_entry *sta, int pre_auth) {
    if (!sta || !sta->eapol)
        return;
    if (pre_auth)
        sta->eapol->flags |= EAPOL_SM_PREAUTH;
    else
        sta->eapol->flags &= ~EAPOL_SM_PREAUTH;
}

// The span points into the machine's own buffer. It ends when ieee8021x_set_key_material replaces
// the key or the station is freed, so copy it if it must last longer.
std::span<const uint8_t> ieee8021x_get_key(const sta_entry *sta) {
    if (!sta || !sta->eapol || !sta->eapol->eapif->eapKeyData)
        return {};
    return {sta->eapol->eapif->eapKeyData, sta->eapol->eapif->eapKeyDataLen};
}

int ieee8021x_set_key_material(sta_entry *sta, std::span<const uint8_t> key) {
    if (!sta || !sta->eapol)
        return -1;
    eap_if *e = sta->eapol->eapif;
    // The copy is made before the old key is released, so a failed allocation leaves the old key
    // in place, and a span from ieee8021x_get_key can be passed in.
    auto *copy = static_cast<uint8_t *>(malloc(key.size() ? key.size() : 1));
    if (!copy)
        return -1;
    memcpy(copy, key.data(), key.size());
    if (e->eapKeyData) {
        memset(e->eapKeyData, 0, e->eapKeyDataLen);
        free(e->eapKeyData);
    }
    e->eapKeyData = copy;
    e->eapKeyDataLen = key.size();
    return 0;
}

std::span<const uint8_t> ieee8021x_get_identity(const sta_entry *sta) {
    if (!sta || !sta->eapol || !sta->eapol->eap || !sta->eapol->eap->identity)
        return {};
    return {sta->eapol->eap->identity, sta->eapol->eap->identity_len};
}

// Lets the key handshake code write single variables of the port. Every recognised variable of the
// machine is followed by a step, while an unknown one returns without stepping.
void ieee8021x_set_eapol_var(ap_bss *bss, sta_entry *sta, int var, int value) {
    if (!sta)
        return;
    // Handled before the machine is looked at, because a PSK station has no machine and its port
    // must still be opened after the handshake.
    if (var == int(eapol_var::authorized)) {
        ieee8021x_set_port_authorized(bss, sta, value);
        return;
    }
    eapol_sm *sm = sta->eapol;
    if (!sm)
        return;
    switch (eapol_var(var)) {
    case eapol_var::port_enabled:
        sm->eapif->portEnabled = value != 0;
        break;
    case eapol_var::port_valid:
        sm->portValid = value != 0;
        break;
    // A value of 0 does not switch the port back to another control mode; it only leads to the
    // step.
    case eapol_var::port_control_auto:
        if (value)
            sm->portControl = Auto;
        break;
    case eapol_var::key_run:
        sm->keyRun = value != 0;
        break;
    case eapol_var::key_available:
        sm->eapif->eapKeyAvailable = value != 0;
        break;
    case eapol_var::key_done:
        sm->keyDone = value != 0;
        break;
    // Each call counts one sent frame, whatever value is passed.
    case eapol_var::tx_count:
        sm->counters.eapol_frames_tx++;
        break;
    default:
        return;
    }
    eapol_auth_step(sm);
}

// Gives 0 or 1 for the two readable variables. A result of -1 means no machine or an unknown
// variable, so callers must not treat it as plain true.
int ieee8021x_get_eapol_var(const sta_entry *sta, int var) {
    if (!sta || !sta->eapol)
        return -1;
    if (var == int(eapol_var::key_run))
        return sta->eapol->keyRun;
    if (var == int(eapol_var::key_available))
        return sta->eapol->eapif->eapKeyAvailable;
    return -1;
}

// Called at the end of an exchange. Success stores the PMK in the PMKSA cache; failure disconnects
// an associated station, while a pre-authenticating one has no association to end and is only
// reported.
void ieee8021x_finished(ap_bss *bss, sta_entry *sta, bool success, bool preauth) {
    constexpr uint16_t reason_8021x_auth_failed = 23;
    constexpr size_t pmk_len = 32;
    std::span<const uint8_t> key = ieee8021x_get_key(sta);
    pmksa_eapol_info info{};
    if (sta->eapol) {
        // The identity is lent, not copied: info points into the EAP machine, so it is valid only
        // while that machine keeps its identity.
        if (const eap_server_sm *eap = sta->eapol->eap; eap && eap->identity) {
            info.identity = eap->identity;
            info.identity_len = eap->identity_len;
        }
        info.eap_type = sta->eapol->eap_type_authsrv;
    }
    info.vlan_id = sta->vlan_id;
    if (preauth) {
        corvane_logger(bss, sta->addr, LOGGER_MODULE_WPA, LOGGER_INFO, "pre-authentication %s",
                       success ? "succeeded" : "failed");
        // A pre-authentication key shorter than 32 octets is passed on whole, while the ordinary
        // path below adds no entry unless it has the full 32. A 64-octet key is cut to its first
        // 32 in both.
        if (success && !key.empty()) {
            bool added =
                peers(bss).pmksa_add &&
                peers(bss).pmksa_add(bss, sta, key.first(key.size() < pmk_len ? key.size() : pmk_len), true, &info) == 0;
            corvane_logger(bss, sta->addr, LOGGER_MODULE_WPA, LOGGER_DEBUG, "%s",
                           added ? "added PMKSA cache entry (pre-auth)" : "failed to add PMKSA cache entry (pre-auth)");
        }
        if (peers(bss).preauth_finished)
            peers(bss).preauth_finished(bss, sta);
        return;
    }
    if (!success) {
        debug_print(MSG_DEBUG, "IEEE 802.1X: Force disconnection after EAP-Failure");
        // Give the EAP-Failure frame time to leave before the disconnection.
        os_pause(0, 10000);
        if (peers(bss).sta_disconnect)
            peers(bss).sta_disconnect(bss, sta, reason_8021x_auth_failed);
        return;
    }
    if (key.size() >= pmk_len && peers(bss).pmksa_add &&
        peers(bss).pmksa_add(bss, sta, key.first(pmk_len), false, &info) == 0)
        corvane_logger(bss, sta->addr, LOGGER_MODULE_WPA, LOGGER_DEBUG, "Added PMKSA cache entry (IEEE 802.1X)");
}

// Disconnects only when EAP gave up through a timeout; other aborts are just logged. The port is
// disabled first, so the machine already sees it down while the disconnection runs.
void ieee8021x_abort_auth(ap_bss *bss, sta_entry *sta) {
    constexpr uint16_t reason_prev_auth_not_valid = 2;
    log_8021x(bss, sta->addr, LOGGER_DEBUG, "aborting authentication");
    if (sta->eapol && sta->eapol->eapif->eapTimeout) {
        sta->eapol->eapif->portEnabled = false;
        if (peers(bss).sta_disconnect)
            peers(bss).sta_disconnect(bss, sta, reason_prev_auth_not_valid);
    }
}

// Takes the whole 802.11 frame that was sent. Returns 1 if it was EAPOL and has been dealt with, 0
// if it is not recognised as EAPOL, and -1 without a station.
int ieee8021x_tx_status(ap_bss *bss, sta_entry *sta, std::span<const uint8_t> frame, int ack) {
    if (!sta)
        return -1;
    // The 802.11 header is 24 octets, 30 with a fourth address, and two
    // more for QoS data (stations using WMM), so the LLC header moves.
    byte_reader r(frame);
    auto fc = r.le16();
    if (!fc)
        return 0;
    // A frame control of 0x0288 is QoS data with one DS bit, so the header is 24 + 2 = 26. With
    // both DS bits, 0x0388, the fourth address makes it 32.
    size_t hdr = 24;
    if ((*fc & 0x0300) == 0x0300)
        hdr += 6;
    if (((*fc >> 2) & 3) == 2 && (*fc & 0x0080))
        hdr += 2;
    static constexpr uint8_t snap_eapol[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e};
    // For a 26-octet header this asks for 26 + 8 + 4 = 38 octets, enough for both the LLC/SNAP
    // compare and the EAPOL header that follows.
    if (frame.size() < hdr + sizeof(snap_eapol) + IEEE8021X_HDR_LEN ||
        memcmp(frame.data() + hdr, snap_eapol, sizeof(snap_eapol)) != 0)
        return 0;
    std::span<const uint8_t> eapol = frame.subspan(hdr + sizeof(snap_eapol));
    const auto h = parse_ieee8021x_hdr(eapol);
    if (!h)
        return 0;
    debug_print(MSG_DEBUG, "IEEE 802.1X: " MACSTR " TX status - version=%d type=%d length=%d - ack=%d",
                MAC2STR(sta->addr), h->version, h->type, h->length, ack);
    if (h->type != IEEE8021X_TYPE_EAPOL_KEY)
        return 1;
    std::span<const uint8_t> body = eapol.subspan(IEEE8021X_HDR_LEN);
    if (eapol.size() >= EAPOL_KEY_FRAME_MIN && (body[0] == EAPOL_KEY_TYPE_RSN || body[0] == EAPOL_KEY_TYPE_WPA)) {
        // The key machine is told of the result in both cases, acknowledged or not.
        if (peers(bss).key_tx_status)
            peers(bss).key_tx_status(bss, sta, ack);
    } else if (body.size() >= rsn_key_body_min && !ack) {
        // The top bit separates unicast from broadcast keys and the low seven hold the index: 0x83
        // is logged as unicast, index 3.
        uint8_t idx = body[rc4_key_index_off];
        corvane_logger(bss, sta->addr, LOGGER_MODULE_IEEE8021X, LOGGER_DEBUG,
                       "did not Ack EAPOL-Key frame (%scast index=%d)", (idx & 0x80) ? "uni" : "broad", idx & 0x7f);
    }
    return 1;
}

// Builds the per-BSS state and, if configured, the first broadcast WEP key. On failure nothing
// stays attached to the BSS and -1 is returned. A null conf or a key length outside 0 to
// WEP_KEY_MAX is refused before anything is allocated.
int ieee8021x_init(ap_bss *bss) {
    const ap_bss_config *c = bss->conf;
    if (!c || size_t(c->default_wep_key_len) > WEP_KEY_MAX || c->default_wep_key_len < 0)
        return -1;
    auto *p = static_cast<ieee8021x_bss *>(calloc(1, sizeof(ieee8021x_bss)));
    if (!p)
        return -1;
    p->bss = bss;
    p->wpa = c->wpa;
    p->individual_wep_key_len = c->wep_key_len_unicast;
    // With unicast WEP keys in use the broadcast key starts at index 1, otherwise at 0.
    p->default_wep_key_idx = p->individual_wep_key_len > 0 ? 1 : 0;
    eapol_auth &a = p->auth;
    a.ctx = bss;
    a.cb = machine_callbacks;
    a.eap_reauth_period = c->eap_reauth_period;
    a.wpa = c->wpa;
    a.individual_wep_key_len = c->wep_key_len_unicast;
    // The built-in server decides: there is no authentication server to
    // pass EAP through to.
    a.eap_server = true;
    a.msg_ctx = bss->msg_ctx;
    // Attached before the driver and key calls, since sm_create and ieee8021x_deinit find the
    // state through this pointer; the error paths below depend on it.
    bss->eapol = p;

    if ((c->ieee8021x || c->wpa) && drv_set_ieee8021x(bss, c->iface, 1) < 0) {
        ieee8021x_deinit(bss);
        return -1;
    }
    if (!c->default_wep_key_len)
        return 0;
    // Clears all four WEP key slots in the driver, so no key from an earlier run remains beside
    // the one about to be made.
    for (int i = 0; i < 4; i++)
        drv_set_key(bss, c->iface, wpa_alg::none, nullptr, i, 0, {});
    ieee8021x_rotate_wep_key(bss);
    // The length is zero from calloc and is not set in this function, so a zero here means that
    // the rotation produced no key.
    if (!p->default_wep_key_len) {
        ieee8021x_deinit(bss);
        return -1;
    }
    return 0;
}

// Accepts a null BSS and repeated calls, as bss->eapol is cleared. Machines from sm_create were
// given the address of p->auth, which is part of the block freed here, so none of them may run
// afterwards.
void ieee8021x_deinit(ap_bss *bss) {
    ieee8021x_bss *p = bss ? bss->eapol : nullptr;
    if (!p)
        return;
    // The rotation timer takes the BSS as its context and must be gone before the state it works
    // on is freed.
    eloop_cancel_timeouts(ieee8021x_rotation_timeout, bss, ELOOP_ANY_CTX);
    eapol_auth_flush_released(&p->auth);
    bss->eapol = nullptr;
    memset(p->default_wep_key, 0, sizeof(p->default_wep_key));
    for (size_t i = 0; i < p->num_vlan_keys; i++)
        memset(p->vlan_keys[i].key, 0, sizeof(p->vlan_keys[i].key));
    free(p->vlan_keys);
    free(p);
}

// Fills user from the first matching entry and returns 0, or -1 if none matches. The password is a
// fresh allocation that passes to the caller, so the configured entry and the result can be freed
// apart.
int ieee8021x_get_eap_user(ap_bss *bss, const uint8_t *identity, size_t len, int phase2, eap_user *user) {
    const ieee8021x_bss *p = bss ? bss->eapol : nullptr;
    if (!p || !user)
        return -1;
    for (size_t i = 0; i < p->num_users; i++) {
        const eap_user_entry &e = p->users[i];
        if (!identity_matches(e, identity, len, phase2))
            continue;
        *user = {};
        memcpy(user->methods, e.methods, sizeof(user->methods));
        if (e.password) {
            // One octet is allocated even for an empty password, so a non-null pointer with length
            // 0 stays distinct from an entry that has no password.
            user->password = static_cast<uint8_t *>(malloc(e.password_len ? e.password_len : 1));
            if (!user->password)
                return -1;
            memcpy(user->password, e.password, e.password_len);
            user->password_len = e.password_len;
        }
        user->password_hash = e.password_hash;
        user->phase2 = e.phase2;
        user->force_version = e.force_version;
        user->ttls_auth = e.ttls_auth;
        return 0;
    }
    return -1;
}

// Writes nothing at all for a station without a machine.
void ieee8021x_dump_state(FILE *f, const sta_entry *sta) {
    const eapol_sm *sm = sta ? sta->eapol : nullptr;
    if (!f || !sm)
        return;
    const char *p = "  ";
    fprintf(f, "%sIEEE 802.1X:\n", p);
    if (sm->eap && sm->eap->identity) {
        fprintf(f, "%sidentity=", p);
        // The identity comes from the station and may hold any octet. Those outside printable
        // ASCII are written as hex, so a newline appears as <0a> and cannot break the line format
        // of the dump.
        for (size_t i = 0; i < sm->eap->identity_len; i++) {
            uint8_t c = sm->eap->identity[i];
            if (c >= 32 && c < 127)
                fputc(c, f);
            else
                fprintf(f, "<%02x>", c);
        }
        fputc('\n', f);
    }
    const char *srv = eap_method_name(EAP_VENDOR_IETF, sm->eap_type_authsrv);
    const char *supp = eap_method_name(EAP_VENDOR_IETF, sm->eap_type_supp);
    fprintf(f, "%slast EAP type: Authentication Server: %d (%s) Supplicant: %d (%s)\n", p, sm->eap_type_authsrv,
            srv ? srv : "unknown", sm->eap_type_supp, supp ? supp : "unknown");
    // No authentication server: nothing of its is ever cached.
    fprintf(f, "%scached_packets=%s\n", p, "");
    eapol_sm_dump(f, p, sm);
}
