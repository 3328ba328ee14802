// The six IEEE 802.1X authenticator machines of a station (Authenticator
// PAE, Backend Authentication, Reauthentication Timer, Authenticator Key
// Transmit, Key Receive, Controlled Directions) as state entries with one
// step loop, their one-second tick, and the state dump.
#include <cstring>

#include "ap_eap/ap_eap.h"

namespace {

// The five tables after this one follow the same rule: each is indexed by the integer value of its
// state enum, so the strings must keep the enumerators' order. A state added to an enum but not
// here prints "?", and one added in the middle shifts the names behind it.
constexpr const char *pae_names[] = {"INITIALIZE",    "DISCONNECTED", "CONNECTING", "AUTHENTICATING",
                                     "AUTHENTICATED", "ABORTING",     "HELD",       "FORCE_AUTH",
                                     "FORCE_UNAUTH",  "RESTART"};
constexpr const char *be_names[] = {"REQUEST", "RESPONSE", "SUCCESS",    "FAIL",
                                    "TIMEOUT", "IDLE",     "INITIALIZE", "IGNORE"};
constexpr const char *reauth_names[] = {"INITIALIZE", "REAUTHENTICATE"};
constexpr const char *key_tx_names[] = {"NO_KEY_TRANSMIT", "KEY_TRANSMIT"};
constexpr const char *key_rx_names[] = {"NO_KEY_RECEIVE", "KEY_RECEIVE"};
constexpr const char *ctrl_dir_names[] = {"FORCE_BOTH", "IN_OR_BOTH"};

// N is deduced from the table, so the bound follows the table's length. The sign test comes before
// the cast to size_t, as a negative index would otherwise turn into a huge one. With reauth_names
// N is 2, so 0 and 1 give names and 2 gives "?".
template <size_t N> const char *name_of(const char *const (&names)[N], int i) {
    return i >= 0 && size_t(i) < N ? names[i] : "?";
}

void step_timeout(void *eloop_ctx, void *user_ctx);
void release_timeout(void *eloop_ctx, void *user_ctx);

const eapol_auth_cb &cb(const eapol_sm *sm) { return sm->eapol->cb; }
void *ctx(const eapol_sm *sm) { return sm->eapol->ctx; }

// A state entry reached by a global transition into the state already held
// neither logs nor counts as a change, so the step loop settles.
template <typename S>
void enter(eapol_sm *sm, S &slot, S next, const char *machine, const char *name, bool global) {
    if (global && slot == next)
        return;
    slot = next;
    sm->changed = true;
    debug_print(MSG_DEBUG, "IEEE 802.1X: " MACSTR " %s entering state %s", MAC2STR(sm->addr), machine, name);
}

// Declared apart from its body so that the printf format attribute can be attached; the compiler
// then checks arguments 4 and up against fmt, which is parameter 3.
void logger(eapol_sm *sm, int level, const char *fmt, ...) CV_PRINTF(3, 4);
void logger(eapol_sm *sm, int level, const char *fmt, ...) {
    if (!cb(sm).logger)
        return;
    // vsnprintf cuts a longer message to 255 characters plus the terminator. The formatting is
    // skipped altogether when no logger callback is set.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    cb(sm).logger(ctx(sm), sm->addr, level, buf);
}

void set_port_authorized(eapol_sm *sm, int authorized) {
    if (cb(sm).set_port_authorized)
        cb(sm).set_port_authorized(ctx(sm), sm->sta, authorized);
}

void finished(eapol_sm *sm, bool success) {
    if (cb(sm).finished)
        cb(sm).finished(ctx(sm), sm->sta, success, sm->flags & EAPOL_SM_PREAUTH);
}

const char *method_name(int type) {
    const char *n = eap_method_name(EAP_VENDOR_IETF, type);
    return n ? n : "unknown";
}

void eapol_send_eap(eapol_sm *sm, std::span<const uint8_t> pkt) {
    if (cb(sm).eapol_send)
        cb(sm).eapol_send(ctx(sm), sm->sta, 0, pkt);
    sm->counters.eapol_frames_tx++;
}

// Builds a bare four-byte EAP header without the EAP server, for the forced port modes. The length
// field is big-endian, hence 0 then EAP_HDR_LEN. currentId is advanced first, so each canned
// packet carries a new identifier; as a uint8_t in the packet, it goes from 255 to 0.
void tx_canned(eapol_sm *sm, bool success) {
    sm->currentId++;
    uint8_t pkt[EAP_HDR_LEN] = {success ? EAP_CODE_SUCCESS : EAP_CODE_FAILURE, sm->currentId, 0, EAP_HDR_LEN};
    logger(sm, 0, "Sending canned EAP packet %s (identifier %d)", success ? "SUCCESS" : "FAILURE", sm->currentId);
    eapol_send_eap(sm, pkt);
}

// Sends whatever the EAP server left in eapReqData. be_request, be_success and be_fail all go
// through here, so the final Success or Failure packet travels the same way as a request. An
// absent or too short buffer is logged and nothing is sent; the calling state entry carries on
// with its flags regardless.
void tx_req(eapol_sm *sm) {
    const wpabuf *req = sm->eapif->eapReqData;
    if (!req || wpabuf_len(req) < EAP_HDR_LEN) {
        logger(sm, 0, "TxReq called, but there is no EAP request from authentication server");
        return;
    }
    // Nothing goes out while this flag is set, and currentId and the counters keep their values,
    // since no frame left.
    if (sm->flags & EAPOL_SM_WAIT_START) {
        debug_print(MSG_DEBUG, "EAPOL: Drop EAPOL TX to " MACSTR " while waiting for EAPOL-Start", MAC2STR(sm->addr));
        return;
    }
    // The identifier is taken from the packet instead of being counted up, so currentId names the
    // request that is now outstanding.
    sm->currentId = eap_get_id(req);
    logger(sm, 0, "Sending EAP Packet (identifier %d)", sm->currentId);
    eapol_send_eap(sm, wpabuf_span(req));
    if (eap_get_type(req) == EAP_TYPE_IDENTITY)
        sm->counters.eapol_req_id_frames_tx++;
    else
        sm->counters.eapol_req_frames_tx++;
}

// ---------------------------------------------------------------------------
// Authenticator PAE
// ---------------------------------------------------------------------------

void pae_enter(eapol_sm *sm, auth_pae_state s, bool global = false) {
    enter(sm, sm->auth_pae, s, "AUTH_PAE", auth_pae_state_name(s), global);
}

// Setting portMode to Auto ends the mismatch that led here after a forced mode. It also means that
// a forced portControl differs from portMode again after a reset, so pae_step repeats the forced
// entry once the port is enabled and initialize is clear.
void pae_initialize(eapol_sm *sm) {
    pae_enter(sm, auth_pae_state::INITIALIZE, true);
    sm->portMode = Auto;
}

void pae_disconnected(eapol_sm *sm) {
    // The old state has to be saved before pae_enter overwrites it: the logoff counters and the
    // test for finished below both depend on where the machine came from.
    auth_pae_state from = sm->auth_pae;
    if (sm->eapolLogoff) {
        if (from == auth_pae_state::CONNECTING)
            sm->authEapLogoffsWhileConnecting++;
        else if (from == auth_pae_state::AUTHENTICATED)
            sm->authAuthEapLogoffWhileAuthenticated++;
    }
    pae_enter(sm, auth_pae_state::DISCONNECTED);
    sm->authPortStatus = Unauthorized;
    set_port_authorized(sm, 0);
    sm->reAuthCount = 0;
    sm->eapolLogoff = false;
    // Coming from INITIALIZE no authentication has been under way, so there is no failed result to
    // report.
    if (from != auth_pae_state::INITIALIZE)
        finished(sm, false);
}

// The counters are taken before the state changes, and only when an authenticated session is being
// left. eapRestart then hands control to the EAP server; pae_step stays in RESTART until that flag
// has been cleared again.
void pae_restart(eapol_sm *sm) {
    if (sm->auth_pae == auth_pae_state::AUTHENTICATED) {
        if (sm->reAuthenticate)
            sm->authAuthReauthsWhileAuthenticated++;
        if (sm->eapolStart)
            sm->authAuthEapStartsWhileAuthenticated++;
        if (sm->eapolLogoff)
            sm->authAuthEapLogoffWhileAuthenticated++;
    }
    pae_enter(sm, auth_pae_state::RESTART);
    sm->eapif->eapRestart = true;
}

void pae_connecting(eapol_sm *sm) {
    pae_enter(sm, auth_pae_state::CONNECTING);
    sm->authEntersConnecting++;
    sm->reAuthenticate = false;
    // Counts attempts since the last success or disconnect. If reAuthMax were 2, the third entry
    // without either would make the count 3, and pae_step would then go to DISCONNECTED, which
    // sets it back to 0.
    sm->reAuthCount++;
}

// Wipes the results of the previous round before authStart lets the backend machine leave IDLE. A
// left-over authSuccess or authFail would otherwise decide the new round on the next pass.
// Clearing eapolStart consumes the start that may have caused this round; clearing keyRun sends
// the key machine back to NO_KEY_TRANSMIT.
void pae_authenticating(eapol_sm *sm) {
    pae_enter(sm, auth_pae_state::AUTHENTICATING);
    sm->eapolStart = false;
    sm->authSuccess = false;
    sm->authFail = false;
    sm->authTimeout = false;
    sm->authStart = true;
    sm->keyRun = false;
    sm->keyDone = false;
}

void pae_authenticated(eapol_sm *sm) {
    pae_enter(sm, auth_pae_state::AUTHENTICATED);
    sm->authPortStatus = Authorized;
    set_port_authorized(sm, 1);
    sm->reAuthCount = 0;
    const char *extra = (sm->flags & EAPOL_SM_PREAUTH)           ? " (pre-authentication)"
                        : (sm->flags & EAPOL_SM_FROM_PMKSA_CACHE) ? " (PMKSA cache)"
                                                                  : "";
    logger(sm, 1, "authenticated - EAP type: %d (%s)%s", sm->eap_type_authsrv, method_name(sm->eap_type_authsrv),
           extra);
    finished(sm, true);
}

// Starts a handshake with the backend machine. be_step sees authAbort later in the same pass and
// be_initialize clears it, so on the next pass the ABORTING case finds it false and can move on.
void pae_aborting(eapol_sm *sm) {
    pae_enter(sm, auth_pae_state::ABORTING);
    sm->authAbort = true;
    sm->keyRun = false;
    sm->keyDone = false;
}

void pae_held(eapol_sm *sm) {
    pae_enter(sm, auth_pae_state::HELD);
    sm->authPortStatus = Unauthorized;
    set_port_authorized(sm, 0);
    // Loads the quiet time in seconds; eapol_port_timers_tick counts it down and pae_step leaves
    // HELD only at 0. A start from the station does not shorten the wait.
    sm->quietWhile = sm->quietPeriod;
    sm->eapolLogoff = false;
    logger(sm, 2, "authentication failed - EAP type: %d (%s)", sm->eap_type_authsrv,
           method_name(sm->eap_type_authsrv));
    if (sm->eap_type_authsrv != sm->eap_type_supp)
        logger(sm, 1, "Supplicant used different EAP type: %d (%s)", sm->eap_type_supp,
               method_name(sm->eap_type_supp));
    finished(sm, false);
}

// Reached by the change of portControl and again for each EAPOL-Start received in this state.
// portMode records that the forced mode has been applied, so the global test in pae_step stops
// matching, and clearing eapolStart keeps one start from producing more than one canned Success.
void pae_force_auth(eapol_sm *sm) {
    pae_enter(sm, auth_pae_state::FORCE_AUTH, true);
    sm->authPortStatus = Authorized;
    set_port_authorized(sm, 1);
    sm->portMode = ForceAuthorized;
    sm->eapolStart = false;
    tx_canned(sm, true);
}

// Counterpart of pae_force_auth with the port closed and a canned Failure. Here too portMode and
// eapolStart must be updated, or the entry would repeat and send a packet on every pass.
void pae_force_unauth(eapol_sm *sm) {
    pae_enter(sm, auth_pae_state::FORCE_UNAUTH, true);
    sm->authPortStatus = Unauthorized;
    set_port_authorized(sm, 0);
    sm->portMode = ForceUnauthorized;
    sm->eapolStart = false;
    tx_canned(sm, false);
}

// Makes at most one transition per call; the loop in eapol_sm_step_run calls again until nothing
// moves. The global conditions come first and override the current state. Reset is tested before
// the forced modes, so a disabled port stays in INITIALIZE even if portControl forces it open.
void pae_step(eapol_sm *sm) {
    const eap_if &e = *sm->eapif;
    if ((sm->portControl == Auto && sm->portMode != sm->portControl) || sm->initialize || !e.portEnabled) {
        pae_initialize(sm);
        return;
    }
    if (sm->portControl == ForceAuthorized && sm->portMode != sm->portControl) {
        pae_force_auth(sm);
        return;
    }
    if (sm->portControl == ForceUnauthorized && sm->portMode != sm->portControl) {
        pae_force_unauth(sm);
        return;
    }
    switch (sm->auth_pae) {
    case auth_pae_state::INITIALIZE:
        pae_disconnected(sm);
        break;
    case auth_pae_state::DISCONNECTED:
        pae_restart(sm);
        break;
    case auth_pae_state::RESTART:
        if (!e.eapRestart)
            pae_connecting(sm);
        break;
    case auth_pae_state::CONNECTING:
        if (sm->eapolLogoff || sm->reAuthCount > sm->reAuthMax)
            pae_disconnected(sm);
        else if (e.eapReq || e.eapSuccess || e.eapFail)
            pae_authenticating(sm);
        break;
    case auth_pae_state::AUTHENTICATING:
        // Success from the backend is not enough: portValid must hold as well. eapol_sm_alloc sets
        // it at once without WPA and leaves it false with WPA, so in that case the machine waits
        // here after authSuccess until portValid is set.
        if (sm->authSuccess && sm->portValid) {
            sm->authAuthSuccessesWhileAuthenticating++;
            pae_authenticated(sm);
        } else if (sm->authFail || (sm->keyDone && !sm->portValid)) {
            if (sm->authFail)
                sm->authAuthFailWhileAuthenticating++;
            pae_held(sm);
        } else if (sm->eapolStart || sm->eapolLogoff || sm->authTimeout) {
            if (sm->authTimeout)
                sm->authAuthTimeoutsWhileAuthenticating++;
            if (sm->eapolStart)
                sm->authAuthEapStartsWhileAuthenticating++;
            if (sm->eapolLogoff)
                sm->authAuthEapLogoffWhileAuthenticating++;
            pae_aborting(sm);
        }
        break;
    case auth_pae_state::AUTHENTICATED:
        if (sm->eapolStart || sm->reAuthenticate)
            pae_restart(sm);
        else if (sm->eapolLogoff || !sm->portValid)
            pae_disconnected(sm);
        break;
    case auth_pae_state::ABORTING:
        if (sm->eapolLogoff && !sm->authAbort)
            pae_disconnected(sm);
        else if (!sm->eapolLogoff && !sm->authAbort)
            pae_restart(sm);
        break;
    case auth_pae_state::HELD:
        if (sm->quietWhile == 0)
            pae_restart(sm);
        break;
    case auth_pae_state::FORCE_AUTH:
        if (sm->eapolStart)
            pae_force_auth(sm);
        break;
    case auth_pae_state::FORCE_UNAUTH:
        if (sm->eapolStart)
            pae_force_unauth(sm);
        break;
    }
}

// ---------------------------------------------------------------------------
// Backend Authentication
// ---------------------------------------------------------------------------

void be_enter(eapol_sm *sm, be_auth_state s, bool global = false) {
    enter(sm, sm->be_auth, s, "BE_AUTH", be_auth_state_name(s), global);
}

// When the state is already INITIALIZE, enter returns early but the lines after it still run.
// abort_auth is therefore called on every pass for which the global condition in be_step holds,
// and must tolerate repeats. Clearing authAbort is the answer that pae_step waits for in ABORTING.
void be_initialize(eapol_sm *sm) {
    be_enter(sm, be_auth_state::INITIALIZE, true);
    if (cb(sm).abort_auth)
        cb(sm).abort_auth(ctx(sm), sm->sta);
    sm->eapif->eapNoReq = false;
    sm->authAbort = false;
}

// Clearing authStart makes each start good for one round. eapSuccess or eapFail may still be set
// when the machine comes back from SUCCESS or FAIL, and without this it would enter that state
// again.
void be_idle(eapol_sm *sm) {
    be_enter(sm, be_auth_state::IDLE);
    sm->authStart = false;
}

void be_request(eapol_sm *sm) {
    be_enter(sm, be_auth_state::REQUEST);
    tx_req(sm);
    sm->eapif->eapReq = false;
    // A response that arrived before this request went out belongs to the previous one. Dropping
    // it keeps be_step from moving to RESPONSE without an answer to the new request.
    sm->eapolEap = false;
    sm->backendOtherRequestsToSupplicant++;
}

// Passes the station's reply to the EAP server through eapResp and starts the wait for it. aWhile
// is counted down once a second; with a serverTimeout of 30, the thirtieth tick brings it to 0 and
// be_step reports a timeout unless the server has produced a request first.
void be_response(eapol_sm *sm) {
    be_enter(sm, be_auth_state::RESPONSE);
    sm->authTimeout = false;
    sm->eapolEap = false;
    sm->eapif->eapNoReq = false;
    sm->aWhile = sm->serverTimeout;
    sm->eapif->eapResp = true;
    sm->backendResponses++;
}

void be_ignore(eapol_sm *sm) {
    be_enter(sm, be_auth_state::IGNORE);
    sm->eapif->eapNoReq = false;
}

void be_timeout(eapol_sm *sm) {
    be_enter(sm, be_auth_state::TIMEOUT);
    sm->authTimeout = true;
}

void be_fail(eapol_sm *sm) {
    be_enter(sm, be_auth_state::FAIL);
    tx_req(sm);
    sm->authFail = true;
}

// authSuccess is read by the PAE machine, which runs earlier in a pass, so it takes effect on the
// next one. keyRun is read by key_tx_step later in this same pass, so a key that is already
// available can be sent before the port opens.
void be_success(eapol_sm *sm) {
    be_enter(sm, be_auth_state::SUCCESS);
    tx_req(sm);
    sm->authSuccess = true;
    sm->keyRun = true;
}

// Works like pae_step, with the global conditions first. It runs after the PAE machine in each
// pass, so authStart and authAbort set there are seen at once, while authSuccess, authFail and
// authTimeout set here reach the PAE machine one pass later.
void be_step(eapol_sm *sm) {
    const eap_if &e = *sm->eapif;
    if (sm->portControl != Auto || sm->initialize || sm->authAbort) {
        be_initialize(sm);
        return;
    }
    switch (sm->be_auth) {
    case be_auth_state::INITIALIZE:
    case be_auth_state::SUCCESS:
    case be_auth_state::FAIL:
    case be_auth_state::TIMEOUT:
        be_idle(sm);
        break;
    case be_auth_state::IDLE:
        // Failure is tested before a request, and a request before success, so a set eapFail wins
        // over the others. All of them wait for authStart, so EAP results do nothing until the PAE
        // machine has entered AUTHENTICATING.
        if (e.eapFail && sm->authStart)
            be_fail(sm);
        else if (e.eapReq && sm->authStart)
            be_request(sm);
        else if (e.eapSuccess && sm->authStart)
            be_success(sm);
        break;
    case be_auth_state::REQUEST:
    case be_auth_state::IGNORE:
        if (sm->eapolEap)
            be_response(sm);
        else if (e.eapReq)
            be_request(sm);
        else if (e.eapTimeout)
            be_timeout(sm);
        break;
    case be_auth_state::RESPONSE:
        if (e.eapNoReq)
            be_ignore(sm); // the rows below are still tested
        // A new request wins over an expired aWhile, so an answer that comes in with the last tick
        // is still used. The expiry in turn wins over a final failure or success. The backend
        // counters are raised here and not in the entries, because those are also reached from
        // IDLE.
        if (e.eapReq) {
            sm->backendAccessChallenges++;
            be_request(sm);
        } else if (sm->aWhile == 0) {
            be_timeout(sm);
        } else if (e.eapFail) {
            sm->backendAuthFails++;
            be_fail(sm);
        } else if (e.eapSuccess) {
            sm->backendAuthSuccesses++;
            be_success(sm);
        }
        break;
    }
}

// ---------------------------------------------------------------------------
// Reauthentication Timer, Key Transmit, Key Receive, Controlled Directions
// ---------------------------------------------------------------------------

void reauth_initialize(eapol_sm *sm, bool global) {
    enter(sm, sm->reauth_timer, reauth_timer_state::INITIALIZE, "REAUTH_TIMER", "INITIALIZE", global);
    sm->reAuthWhen = sm->reAuthPeriod;
}

// While the port is unauthorized every pass reloads reAuthWhen, so the period is counted from the
// moment the port is authorized. A period of 0 turns reAuthEnabled off in eapol_sm_alloc; with it
// on, the timer would expire on every pass.
void reauth_step(eapol_sm *sm) {
    if (sm->portControl != Auto || sm->initialize || sm->authPortStatus == Unauthorized || !sm->reAuthEnabled) {
        reauth_initialize(sm, true);
        return;
    }
    switch (sm->reauth_timer) {
    case reauth_timer_state::INITIALIZE:
        // REAUTHENTICATE lasts a single pass: the next one returns to INITIALIZE and reloads the
        // period. The request itself lives on in reAuthenticate, which the PAE machine acts on in
        // AUTHENTICATED and clears on entering CONNECTING.
        if (sm->reAuthWhen == 0) {
            enter(sm, sm->reauth_timer, reauth_timer_state::REAUTHENTICATE, "REAUTH_TIMER", "REAUTHENTICATE",
                  false);
            sm->reAuthenticate = true;
            if (cb(sm).eapol_event)
                cb(sm).eapol_event(ctx(sm), sm->sta, 1);
        }
        break;
    case reauth_timer_state::REAUTHENTICATE:
        reauth_initialize(sm, false);
        break;
    }
}

// Clearing eapKeyAvailable uses up this key, so a key that appears later in KEY_TRANSMIT is sent
// by a new entry. keyDone is set even without a tx_key callback; pae_step reads it together with
// portValid.
void key_transmit(eapol_sm *sm) {
    enter(sm, sm->auth_key_tx, auth_key_tx_state::KEY_TRANSMIT, "AUTH_KEY_TX", "KEY_TRANSMIT", false);
    if (cb(sm).tx_key)
        cb(sm).tx_key(ctx(sm), sm->sta);
    sm->eapif->eapKeyAvailable = false;
    sm->keyDone = true;
}

void key_tx_step(eapol_sm *sm) {
    if (sm->initialize || sm->portControl != Auto) {
        enter(sm, sm->auth_key_tx, auth_key_tx_state::NO_KEY_TRANSMIT, "AUTH_KEY_TX", "NO_KEY_TRANSMIT", true);
        return;
    }
    // keyRun frames one round: be_success raises it, and pae_authenticating and pae_aborting drop
    // it, which brings the machine back to NO_KEY_TRANSMIT. Stations that use WPA never leave that
    // state through this test.
    switch (sm->auth_key_tx) {
    case auth_key_tx_state::NO_KEY_TRANSMIT:
        if (sm->keyTxEnabled && sm->eapif->eapKeyAvailable && sm->keyRun && !(sm->flags & EAPOL_SM_USES_WPA))
            key_transmit(sm);
        break;
    case auth_key_tx_state::KEY_TRANSMIT:
        if (!sm->keyTxEnabled || !sm->keyRun)
            enter(sm, sm->auth_key_tx, auth_key_tx_state::NO_KEY_TRANSMIT, "AUTH_KEY_TX", "NO_KEY_TRANSMIT",
                  false);
        else if (sm->eapif->eapKeyAvailable)
            key_transmit(sm);
        break;
    }
}

void key_rx_step(eapol_sm *sm) {
    if (sm->initialize || !sm->eapif->portEnabled) {
        enter(sm, sm->key_rx, key_rx_state::NO_KEY_RECEIVE, "KEY_RX", "NO_KEY_RECEIVE", true);
        return;
    }
    // rxKey must be cleared here, or each later step would enter KEY_RECEIVE again. The machine
    // returns to NO_KEY_RECEIVE only through the global condition above.
    if (sm->rxKey) {
        enter(sm, sm->key_rx, key_rx_state::KEY_RECEIVE, "KEY_RX", "KEY_RECEIVE", false);
        sm->rxKey = false;
    }
}

void ctrl_in_or_both(eapol_sm *sm, bool global) {
    enter(sm, sm->ctrl_dir, ctrl_dir_state::IN_OR_BOTH, "CTRL_DIR", "IN_OR_BOTH", global);
    sm->operControlledDirections = sm->adminControlledDirections;
}

// Traffic is blocked in both directions unless the port is enabled and operEdge is set; only then
// does the configured direction apply. The tests that leave FORCE_BOTH and IN_OR_BOTH for each
// other are exact opposites, so the two states cannot alternate without an input changing.
void ctrl_dir_step(eapol_sm *sm) {
    if (sm->initialize) {
        ctrl_in_or_both(sm, true);
        return;
    }
    switch (sm->ctrl_dir) {
    case ctrl_dir_state::FORCE_BOTH:
        if (sm->eapif->portEnabled && sm->operEdge)
            ctrl_in_or_both(sm, false);
        break;
    case ctrl_dir_state::IN_OR_BOTH:
        if (sm->operControlledDirections != sm->adminControlledDirections) {
            ctrl_in_or_both(sm, false);
        } else if (!sm->eapif->portEnabled || !sm->operEdge) {
            enter(sm, sm->ctrl_dir, ctrl_dir_state::FORCE_BOTH, "CTRL_DIR", "FORCE_BOTH", false);
            sm->operControlledDirections = Both;
        }
        break;
    }
}

// ---------------------------------------------------------------------------
// Release of records freed while their machines ran
// ---------------------------------------------------------------------------

void destroy(eapol_sm *sm) {
    eloop_cancel_timeouts(eapol_port_timers_tick, sm, ELOOP_ANY_CTX);
    eloop_cancel_timeouts(step_timeout, sm, ELOOP_ANY_CTX);
    eap_server_sm_deinit(sm->eap);
    free(sm);
}

void release_timeout(void *eloop_ctx, void *) { eapol_auth_flush_released(static_cast<eapol_auth *>(eloop_ctx)); }

// Queues the record on the authenticator's list instead of freeing it at once, since callers of
// eapol_sm_step_run such as the tick still read release_pending after the run. One zero-delay
// timeout serves all queued records, so it is added only if none is waiting.
void schedule_release(eapol_sm *sm) {
    eapol_auth *a = sm->eapol;
    eloop_cancel_timeouts(eapol_port_timers_tick, sm, ELOOP_ANY_CTX);
    eloop_cancel_timeouts(step_timeout, sm, ELOOP_ANY_CTX);
    sm->next_released = a->released;
    a->released = sm;
    if (!eloop_has_timeout(release_timeout, a, nullptr))
        eloop_add_timeout(0, 0, release_timeout, a, nullptr);
}

void step_timeout(void *eloop_ctx, void *) { eapol_sm_step_run(static_cast<eapol_sm *>(eloop_ctx)); }

// Asks by address whether the station still exists, as a callback may have removed it. Without a
// sta_entry_alive callback the answer is false, so outside initialization only the PAE machine
// would run.
bool alive(const eapol_sm *sm, const uint8_t *addr) {
    return !sm->release_pending && cb(sm).sta_entry_alive && cb(sm).sta_entry_alive(ctx(sm), addr);
}

int server_get_user(void *c, const uint8_t *identity, size_t len, int phase2, eap_user *user) {
    auto *sm = static_cast<eapol_sm *>(c);
    return cb(sm).get_eap_user ? cb(sm).get_eap_user(ctx(sm), identity, len, phase2, user) : -1;
}

std::span<const uint8_t> server_req_id_text(void *c) {
    auto *sm = static_cast<eapol_sm *>(c);
    return cb(sm).get_eap_req_id_text ? cb(sm).get_eap_req_id_text(ctx(sm)) : std::span<const uint8_t>{};
}

} // namespace

const char *auth_pae_state_name(auth_pae_state s) { return name_of(pae_names, int(s)); }
const char *be_auth_state_name(be_auth_state s) { return name_of(be_names, int(s)); }
const char *reauth_timer_state_name(reauth_timer_state s) { return name_of(reauth_names, int(s)); }
const char *auth_key_tx_state_name(auth_key_tx_state s) { return name_of(key_tx_names, int(s)); }
const char *key_rx_state_name(key_rx_state s) { return name_of(key_rx_names, int(s)); }
const char *ctrl_dir_state_name(ctrl_dir_state s) { return name_of(ctrl_dir_names, int(s)); }

// Runs the six machines in a fixed order until a whole pass leaves every state as it was, then
// lets the EAP server step. If that reports progress, its new flags need another pass. The
// machines talk only through flags in the record and in eapif. Callbacks may call back into this
// function or free the station, so in_step counts the nesting and the record stays allocated until
// the outermost call returns.
void eapol_sm_step_run(eapol_sm *sm) {
    if (!sm || sm->release_pending)
        return;
    uint8_t addr[6];
    memcpy(addr, sm->addr, 6);
    sm->in_step++;
    bool rescheduled = false;
    for (int pass = 0;; pass++) {
        // A callback freed the station: nothing more to run for it.
        if (sm->release_pending)
            break;
        if (pass == EAPOL_MAX_STEP_PASSES) {
            // A livelock becomes a step of its own later.
            eapol_auth_step(sm);
            rescheduled = true;
            break;
        }
        auto pae = sm->auth_pae;
        auto be = sm->be_auth;
        auto reauth = sm->reauth_timer;
        auto key_tx = sm->auth_key_tx;
        auto key_rx = sm->key_rx;
        auto ctrl = sm->ctrl_dir;
        sm->changed = false;

        pae_step(sm);
        // The PAE entry just run may have called back and removed the station, so this is asked
        // again before each machine. During eapol_sm_alloc the lookup may not find the station
        // yet, which is why initializing skips it.
        if (sm->initializing || alive(sm, addr))
            be_step(sm);
        if (sm->initializing || alive(sm, addr))
            reauth_step(sm);
        if (sm->initializing || alive(sm, addr))
            key_tx_step(sm);
        if (sm->initializing || alive(sm, addr))
            key_rx_step(sm);
        if (sm->initializing || alive(sm, addr))
            ctrl_dir_step(sm);

        // States are compared with copies from the start of the pass, so re-entering the same
        // state, such as REQUEST to REQUEST, does not by itself ask for another pass.
        if (pae != sm->auth_pae || be != sm->be_auth || reauth != sm->reauth_timer ||
            key_tx != sm->auth_key_tx || key_rx != sm->key_rx || ctrl != sm->ctrl_dir)
            continue;
        if (!alive(sm, addr) || !sm->eap)
            break;
        if (eap_server_sm_step(sm->eap))
            continue;
        eap_if *e = sm->eapif;
        if (e->aaaEapResp) {
            // The flag is cleared before the send, so one response is handed to aaa_send once even
            // if the callback steps this record again.
            e->aaaEapResp = false;
            if (!e->aaaEapRespData) {
                debug_print(MSG_DEBUG, "EAPOL: aaaEapResp set, but no aaaEapRespData available");
                break;
            }
            if (cb(sm).aaa_send)
                cb(sm).aaa_send(ctx(sm), sm->sta, wpabuf_span(e->aaaEapRespData));
        }
        break;
    }
    // The event is held back when the pass limit was hit, because the machines have not settled;
    // the step that was queued instead will report it.
    if (!rescheduled && alive(sm, addr) && cb(sm).eapol_event)
        cb(sm).eapol_event(ctx(sm), sm->sta, 0);
    if (--sm->in_step == 0 && sm->release_pending)
        schedule_release(sm);
}

// Defers the step to the event loop, which suits callers that must not run the machines on their
// own stack. Cancelling first merges several requests into one run.
void eapol_auth_step(eapol_sm *sm) {
    if (!sm || sm->release_pending)
        return;
    eloop_cancel_timeouts(step_timeout, sm, ELOOP_ANY_CTX);
    eloop_add_timeout(0, 0, step_timeout, sm, nullptr);
}

void eapol_port_timers_tick(void *eloop_ctx, void *) {
    auto *sm = static_cast<eapol_sm *>(eloop_ctx);
    // Stops at 0 and never goes below it, since the machines test for equality with 0. All timers
    // are moved before the machines run, so timers that expire in the same second are seen
    // together.
    auto tick = [sm](int &t, const char *name) {
        if (t > 0) {
            t--;
            if (t == 0)
                debug_print(MSG_DEBUG, "IEEE 802.1X: " MACSTR " - %s --> 0", MAC2STR(sm->addr), name);
        }
    };
    tick(sm->aWhile, "aWhile");
    tick(sm->quietWhile, "quietWhile");
    tick(sm->reAuthWhen, "reAuthWhen");
    tick(sm->eapif->retransWhile, "(EAP) retransWhile");
    eapol_sm_step_run(sm);
    if (!sm->release_pending && sm->in_step == 0) {
        // The run may have led to code that armed the tick already; cancelling before adding keeps
        // a single tick per record, so the timers do not run at double speed.
        eloop_cancel_timeouts(eapol_port_timers_tick, sm, ELOOP_ANY_CTX);
        eloop_add_timeout(1, 0, eapol_port_timers_tick, sm, nullptr);
    }
}

// Returns a record whose machines have settled and whose tick is armed, or null if memory or the
// EAP server cannot be had. calloc leaves flags, counters and timers at zero, so only other
// starting values are set below.
eapol_sm *eapol_sm_alloc(eapol_auth *eapol, const uint8_t *addr, unsigned flags, void *sta) {
    auto *sm = static_cast<eapol_sm *>(calloc(1, sizeof(eapol_sm)));
    if (!sm) {
        debug_print(MSG_DEBUG, "IEEE 802.1X state machine allocation failed");
        return nullptr;
    }
    memcpy(sm->addr, addr, 6);
    sm->flags = flags;
    sm->eapol = eapol;
    sm->sta = sta;
    sm->radius_identifier = -1;
    sm->auth_pae = auth_pae_state::INITIALIZE;
    sm->be_auth = be_auth_state::INITIALIZE;
    sm->reauth_timer = reauth_timer_state::INITIALIZE;
    sm->auth_key_tx = auth_key_tx_state::NO_KEY_TRANSMIT;
    sm->key_rx = key_rx_state::NO_KEY_RECEIVE;
    sm->ctrl_dir = ctrl_dir_state::IN_OR_BOTH;
    sm->quietPeriod = EAPOL_QUIET_PERIOD;
    sm->reAuthMax = EAPOL_REAUTH_MAX;
    sm->serverTimeout = EAPOL_SERVER_TIMEOUT;
    sm->reAuthPeriod = eapol->eap_reauth_period;
    sm->reAuthEnabled = sm->reAuthPeriod > 0;
    sm->portControl = Auto;
    sm->authPortStatus = Unauthorized;
    // Separate key frames are used only without WPA and only if a broadcast key or an individual
    // WEP key is configured. With WPA both this and portValid start false, so key_tx_step stays
    // idle and the port waits for portValid.
    sm->keyTxEnabled = !eapol->wpa && (eapol->broadcast_key || eapol->individual_wep_key_len > 0);
    sm->portValid = !eapol->wpa;

    eap_server_callbacks scb{};
    scb.ctx = sm;
    scb.get_eap_user = server_get_user;
    scb.get_eap_req_id_text = server_req_id_text;
    eap_server_settings set{};
    set.eap_server = eapol->eap_server;
    set.msg_ctx = eapol->msg_ctx;
    set.peer_addr = addr;
    sm->eap = eap_server_sm_init(&scb, &set);
    if (!sm->eap) {
        free(sm);
        return nullptr;
    }
    // The step functions read eapif without a test, so it has to be set before the first run.
    sm->eapif = eap_get_interface(sm->eap);

    // The first run, with initialize set, takes every machine through its global entry, which also
    // loads reAuthWhen and operControlledDirections. The second run, with it cleared, lets them
    // move on from there as far as the inputs allow.
    sm->initializing = true;
    sm->initialize = true;
    eapol_sm_step_run(sm);
    sm->initialize = false;
    eapol_sm_step_run(sm);
    sm->initializing = false;
    eloop_cancel_timeouts(eapol_port_timers_tick, sm, ELOOP_ANY_CTX);
    eloop_add_timeout(1, 0, eapol_port_timers_tick, sm, nullptr);
    return sm;
}

// Frees at once when no machine is running. Inside a step it only marks the record;
// eapol_sm_step_run stops at the mark and queues the record when the outermost call ends. A second
// call on a marked record does nothing. sta is dropped because the record now outlives the
// station.
void eapol_sm_free(eapol_sm *sm) {
    if (!sm || sm->release_pending)
        return;
    if (sm->in_step) {
        // The machines still run on this record; it goes once they return.
        sm->release_pending = true;
        sm->sta = nullptr;
        return;
    }
    destroy(sm);
}

// Called by the timeout, and usable directly to empty the list without waiting for it; the cancel
// then removes the pending timeout. The head is moved to the next record before destroy, as the
// link is stored in the memory being freed.
void eapol_auth_flush_released(eapol_auth *eapol) {
    if (!eapol)
        return;
    eloop_cancel_timeouts(release_timeout, eapol, nullptr);
    while (eapol_sm *sm = eapol->released) {
        eapol->released = sm->next_released;
        destroy(sm);
    }
}

// Writes the state as text and changes nothing. A null prefix counts as empty. The prefix is
// passed once per output line, so a format string that spans five lines takes p five times, and a
// line added to it needs its own.
void eapol_sm_dump(FILE *f, const char *prefix, const eapol_sm *sm) {
    if (!f || !sm)
        return;
    const char *p = prefix ? prefix : "";
    auto b = [](bool v) { return v ? "TRUE" : "FALSE"; };
    auto status = [](port_status s) {
        return s == Authorized ? "Authorized" : s == Unauthorized ? "Unauthorized" : "Unknown";
    };
    auto control = [](port_control c) {
        return c == ForceUnauthorized ? "ForceUnauthorized"
               : c == ForceAuthorized ? "ForceAuthorized"
               : c == Auto            ? "Auto"
                                      : "Unknown";
    };
    const eap_if &e = *sm->eapif;
    fprintf(f, "%sEAPOL state machine:\n", p);
    fprintf(f, "%s  aWhile=%d quietWhile=%d reAuthWhen=%d\n", p, sm->aWhile, sm->quietWhile, sm->reAuthWhen);
    fprintf(f,
            "%s  authAbort=%s authFail=%s authPortStatus=%s authStart=%s\n"
            "%s  authTimeout=%s authSuccess=%s eapFail=%s eapolEap=%s\n"
            "%s  eapSuccess=%s eapTimeout=%s initialize=%s keyAvailable=%s\n"
            "%s  keyDone=%s keyRun=%s keyTxEnabled=%s portControl=%s\n"
            "%s  portEnabled=%s portValid=%s reAuthenticate=%s\n",
            p, b(sm->authAbort), b(sm->authFail), status(sm->authPortStatus), b(sm->authStart), p,
            b(sm->authTimeout), b(sm->authSuccess), b(e.eapFail), b(sm->eapolEap), p, b(e.eapSuccess),
            b(e.eapTimeout), b(sm->initialize), b(e.eapKeyAvailable), p, b(sm->keyDone), b(sm->keyRun),
            b(sm->keyTxEnabled), control(sm->portControl), p, b(e.portEnabled), b(sm->portValid),
            b(sm->reAuthenticate));

    fprintf(f, "%s  Authenticator PAE:\n%s    state=%s\n", p, p, auth_pae_state_name(sm->auth_pae));
    fprintf(f, "%s    eapolLogoff=%s eapolStart=%s eapRestart=%s\n", p, b(sm->eapolLogoff), b(sm->eapolStart),
            b(e.eapRestart));
    fprintf(f, "%s    portMode=%s reAuthCount=%d\n", p, control(sm->portMode), sm->reAuthCount);
    fprintf(f, "%s    quietPeriod=%d reAuthMax=%d\n", p, sm->quietPeriod, sm->reAuthMax);
    fprintf(f, "%s    authEntersConnecting=%u\n", p, sm->authEntersConnecting);
    fprintf(f, "%s    authEapLogoffsWhileConnecting=%u\n", p, sm->authEapLogoffsWhileConnecting);
    fprintf(f, "%s    authEntersAuthenticating=%u\n", p, sm->authEntersAuthenticating);
    fprintf(f, "%s    authAuthSuccessesWhileAuthenticating=%u\n", p, sm->authAuthSuccessesWhileAuthenticating);
    fprintf(f, "%s    authAuthTimeoutsWhileAuthenticating=%u\n", p, sm->authAuthTimeoutsWhileAuthenticating);
    fprintf(f, "%s    authAuthFailWhileAuthenticating=%u\n", p, sm->authAuthFailWhileAuthenticating);
    fprintf(f, "%s    authAuthEapStartsWhileAuthenticating=%u\n", p, sm->authAuthEapStartsWhileAuthenticating);
    fprintf(f, "%s    authAuthEapLogoffWhileAuthenticating=%u\n", p, sm->authAuthEapLogoffWhileAuthenticating);
    fprintf(f, "%s    authAuthReauthsWhileAuthenticated=%u\n", p, sm->authAuthReauthsWhileAuthenticated);
    fprintf(f, "%s    authAuthEapStartsWhileAuthenticated=%u\n", p, sm->authAuthEapStartsWhileAuthenticated);
    fprintf(f, "%s    authAuthEapLogoffWhileAuthenticated=%u\n", p, sm->authAuthEapLogoffWhileAuthenticated);

    fprintf(f, "%s  Backend Authentication:\n%s    state=%s\n", p, p, be_auth_state_name(sm->be_auth));
    fprintf(f, "%s    eapNoReq=%s eapReq=%s eapResp=%s\n", p, b(e.eapNoReq), b(e.eapReq), b(e.eapResp));
    fprintf(f, "%s    serverTimeout=%d\n", p, sm->serverTimeout);
    fprintf(f, "%s    backendResponses=%u\n", p, sm->backendResponses);
    fprintf(f, "%s    backendAccessChallenges=%u\n", p, sm->backendAccessChallenges);
    fprintf(f, "%s    backendOtherRequestsToSupplicant=%u\n", p, sm->backendOtherRequestsToSupplicant);
    fprintf(f, "%s    backendAuthSuccesses=%u\n", p, sm->backendAuthSuccesses);
    fprintf(f, "%s    backendAuthFails=%u\n", p, sm->backendAuthFails);

    fprintf(f, "%s  Reauthentication Timer:\n%s    state=%s\n", p, p,
            reauth_timer_state_name(sm->reauth_timer));
    fprintf(f, "%s    reAuthPeriod=%d reAuthEnabled=%s\n", p, sm->reAuthPeriod, b(sm->reAuthEnabled));

    fprintf(f, "%s  Authenticator Key Transmit:\n%s    state=%s\n", p, p,
            auth_key_tx_state_name(sm->auth_key_tx));

    fprintf(f, "%s  Key Receive:\n%s    state=%s\n", p, p, key_rx_state_name(sm->key_rx));
    fprintf(f, "%s    rxKey=%s\n", p, b(sm->rxKey));

    fprintf(f, "%s  Controlled Directions:\n%s    state=%s\n", p, p, ctrl_dir_state_name(sm->ctrl_dir));
    fprintf(f, "%s    adminControlledDirections=%s operControlledDirections=%s\n", p,
            sm->adminControlledDirections == Both ? "Both" : "In",
            sm->operControlledDirections == Both ? "Both" : "In");
    fprintf(f, "%s    operEdge=%s\n", p, b(sm->operEdge));
}
