// The EAP authenticator state machine in its full-authenticator form, with
// the pass-through states kept: method choice, requests and their
// retransmission, responses, Nak, the user database and the decision.
#include <cstring>

#include "ap_eap/ap_eap.h"

namespace {

constexpr const char *state_names[] = {
    "DISABLED",      "INITIALIZE",     "IDLE",     "RECEIVED",          "INTEGRITY_CHECK",
    "METHOD_RESPONSE", "METHOD_REQUEST", "PROPOSE_METHOD", "SELECT_ACTION", "SEND_REQUEST",
    "DISCARD",       "NAK",            "RETRANSMIT", "SUCCESS",         "FAILURE",
    "TIMEOUT_FAILURE", "PICK_UP_METHOD", "INITIALIZE_PASSTHROUGH", "IDLE2", "RETRANSMIT2",
    "RECEIVED2",     "DISCARD2",       "SEND_REQUEST2", "AAA_REQUEST",  "AAA_RESPONSE",
    "AAA_IDLE",      "TIMEOUT_FAILURE2", "FAILURE2", "SUCCESS2",
};
// The table is indexed by the numeric eap_state value. This catches a missing or extra name, but
// not two names in the wrong order, so keep the order equal to the enum's.
static_assert(sizeof(state_names) / sizeof(state_names[0]) == size_t(eap_state::SUCCESS2) + 1);

// Without a method hint the waits are 3, 6, 12, 20, 20 and 20 seconds. The sixth expiry raises
// retransCount to 6, which is over the limit, so the machine gives up after 81 seconds in total.
constexpr int max_retrans = 5;

// Takes ownership of v; null just empties the slot. The old buffer is released first, so v must
// not be the buffer already in the slot.
void replace_buf(wpabuf **slot, wpabuf *v) {
    wpabuf_release(*slot);
    *slot = v;
}

wpabuf *copy_buf(const wpabuf *b) { return b ? wpabuf_clone(b) : nullptr; }

// Wipes the key before giving the memory back. Since it leaves null and 0 behind, calling it again
// on the same pair does nothing.
void free_key(uint8_t **key, size_t *len) {
    if (*key) {
        memset(*key, 0, *len);
        free(*key);
    }
    *key = nullptr;
    *len = 0;
}

// The password is released with free(), so a get_eap_user callback has to hand over memory that
// came from malloc().
void user_free(eap_user *u) {
    if (!u)
        return;
    if (u->password) {
        memset(u->password, 0, u->password_len);
        free(u->password);
    }
    free(u);
}

// Entering a state: global entries into the state already held neither
// log nor count as a change, so the step loop settles.
void enter(eap_server_sm *sm, eap_state s, bool global = false) {
    // Other entries count as a change even when the state stays the same, as when METHOD_RESPONSE
    // is entered again after pending work.
    if (!global || sm->state != s) {
        sm->changed = true;
        debug_print(MSG_DEBUG, "EAP: EAP entering state %s", eap_state_name(s));
    }
    sm->state = s;
}

// Has to run before another method is installed: the reset hook is what releases the private data,
// and it must be the hook of the method that created that data.
void method_reset(eap_server_sm *sm) {
    if (sm->m && sm->eap_method_priv && sm->m->reset)
        sm->m->reset(sm, sm->eap_method_priv);
    sm->eap_method_priv = nullptr;
    sm->m = nullptr;
}

// A Nak can arrive as the plain type or wrapped in an expanded header with the IETF vendor id;
// both count.
bool is_nak(const eap_server_sm *sm) {
    return sm->respMethod == EAP_TYPE_NAK ||
           (sm->respMethod == EAP_TYPE_EXPANDED && sm->respVendor == EAP_VENDOR_IETF &&
            sm->respVendorMethod == EAP_TYPE_NAK);
}

// The user's list ends at the first IETF/NONE entry, or at EAP_MAX_METHODS when it is full.
// Without a user record there is no method at any index.
bool method_at(const eap_server_sm *sm, int idx) {
    return sm->user && idx < EAP_MAX_METHODS &&
           (sm->user->methods[idx].vendor != EAP_VENDOR_IETF || sm->user->methods[idx].method != EAP_TYPE_NONE);
}

int fetch_user(eap_server_sm *sm, int phase2) {
    // The old record goes first, so after a failed lookup sm->user is null rather than left over
    // from another identity.
    user_free(sm->user);
    sm->user = nullptr;
    auto *u = static_cast<eap_user *>(calloc(1, sizeof(eap_user)));
    if (!u)
        return -1;
    if (!sm->cb.get_eap_user || sm->cb.get_eap_user(sm->cb.ctx, sm->identity, sm->identity_len, phase2, u) != 0) {
        user_free(u);
        return -1;
    }
    sm->user = u;
    // The new record has its own method list, so proposals start from its first entry.
    sm->user_eap_method_index = 0;
    return 0;
}

void parse_resp(eap_server_sm *sm, const wpabuf *resp) {
    // Clear the results of the previous frame before any early return. A missing, short or
    // truncated frame then leaves rxResp false and respId at -1, which RECEIVED discards.
    sm->rxResp = false;
    sm->respId = -1;
    sm->respMethod = EAP_TYPE_NONE;
    sm->respVendor = EAP_VENDOR_IETF;
    sm->respVendorMethod = EAP_TYPE_NONE;
    if (!resp || wpabuf_len(resp) < EAP_HDR_LEN) {
        debug_print(MSG_DEBUG, "EAP: parseEapResp: invalid resp=%p len=%lu", static_cast<const void *>(resp),
                    static_cast<unsigned long>(resp ? wpabuf_len(resp) : 0));
        return;
    }
    std::span<const uint8_t> p = wpabuf_span(resp);
    // The header's own length decides what belongs to the packet; extra bytes in the buffer are
    // tolerated, missing ones are not.
    size_t plen = get_be16(p.data() + 2);
    if (plen > p.size()) {
        debug_print(MSG_DEBUG, "EAP: Ignored truncated EAP-Packet (len=%lu plen=%lu)",
                    static_cast<unsigned long>(p.size()), static_cast<unsigned long>(plen));
        return;
    }
    sm->respId = p[1];
    sm->rxResp = p[0] == EAP_CODE_RESPONSE;
    if (plen > EAP_HDR_LEN) {
        sm->respMethod = p[EAP_HDR_LEN];
        if (sm->respMethod == EAP_TYPE_EXPANDED) {
            if (plen < 12) {
                debug_print(MSG_DEBUG, "EAP: Ignored truncated expanded EAP-Packet (plen=%lu)",
                            static_cast<unsigned long>(plen));
                return;
            }
            sm->respVendor = uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
            sm->respVendorMethod = get_be32(p.data() + 8);
        }
    }
    debug_print(MSG_DEBUG, "EAP: parseEapResp: rxResp=%d respId=%d respMethod=%u respVendor=%u respVendorMethod=%u",
                sm->rxResp, sm->respId, unsigned(sm->respMethod), unsigned(sm->respVendor),
                unsigned(sm->respVendorMethod));
}

// Once an identifier is in use the next is one higher, wrapping from 255 to 0. A new conversation
// starts at a random value but steps past lastId, so its first request can't carry the same
// identifier as the last one sent: with lastId 7, a draw of 7 becomes 8.
int next_id(eap_server_sm *sm) {
    if (sm->currentId < 0) {
        int id = rand() & 0xff;
        if (id == sm->lastId)
            id = (id + 1) & 0xff;
        return id;
    }
    return (sm->currentId + 1) & 0xff;
}

// A positive hint from the method or the AAA server replaces the back-off entirely, for
// retransmissions too.
int retrans_timeout(eap_server_sm *sm) {
    if (sm->methodTimeout > 0) {
        debug_print(MSG_DEBUG, "EAP: retransmit timeout %d seconds (from EAP method hint)", sm->methodTimeout);
        return sm->methodTimeout;
    }
    int t = sm->retransCount <= 0 ? 3 : sm->retransCount == 1 ? 6 : sm->retransCount == 2 ? 12 : 20;
    debug_print(MSG_DEBUG, "EAP: retransmit timeout %d seconds (from dynamic back off; retransCount=%d)", t,
                sm->retransCount);
    return t;
}

// Success and Failure consist of the header alone, so the length field is EAP_HDR_LEN.
wpabuf *short_packet(uint8_t code, int id) {
    wpabuf *b = wpabuf_new(EAP_HDR_LEN);
    if (!b)
        return nullptr;
    wpabuf_put_u8(b, code);
    wpabuf_put_u8(b, uint8_t(id));
    wpabuf_put_be16(b, EAP_HDR_LEN);
    return b;
}

// Each entry is dumped as eight bytes: vendor, then method, both big-endian.
void methods_dump(const char *title, const eap_user *u) {
    uint8_t raw[EAP_MAX_METHODS * 8];
    for (int i = 0; i < EAP_MAX_METHODS; i++) {
        put_be32(raw + i * 8, uint32_t(u->methods[i].vendor));
        put_be32(raw + i * 8 + 4, u->methods[i].method);
    }
    debug_hexdump(MSG_MSGDUMP, title, {raw, sizeof(raw)});
}

// The peer's Nak narrows the user's methods from the current index on.
void nak_policy(eap_server_sm *sm, std::span<const uint8_t> list, bool have_list) {
    eap_user *u = sm->user;
    if (!u)
        return;
    if (u->phase2) {
        debug_print(MSG_DEBUG, "EAP: EAP-Nak received after Phase2 user info was selected - reject");
        sm->decision = eap_decision::FAILURE;
        return;
    }
    // Without a list the configured methods stay as they are. That differs from a list that is
    // present but empty, which removes all the remaining ones.
    if (!have_list)
        return;
    debug_print(MSG_DEBUG, "EAP: processing NAK (current EAP method index %d)", sm->user_eap_method_index);
    methods_dump("EAP: configured methods", u);
    debug_hexdump(MSG_MSGDUMP, "EAP: list of methods supported by the peer", list);
    // st_propose_method() has already moved the index past the refused method. With methods 25,
    // 13, 21 and 25 refused, the index is 1; a peer list of 21 removes 13, moves 21 into slot 1
    // and makes it the next proposal.
    int i = sm->user_eap_method_index;
    while (i < EAP_MAX_METHODS && (u->methods[i].vendor != EAP_VENDOR_IETF || u->methods[i].method != EAP_TYPE_NONE)) {
        bool keep = false;
        // The peer's list holds one-byte types without a vendor, so entries of other vendors can't
        // match and are dropped.
        if (u->methods[i].vendor == EAP_VENDOR_IETF)
            for (uint8_t t : list)
                keep |= t == u->methods[i].method;
        if (keep) {
            i++;
            continue;
        }
        // The following entry slides into slot i, so i must not advance here or that entry would
        // go unchecked. Clearing the last slot keeps the list terminated after the shift.
        memmove(&u->methods[i], &u->methods[i + 1], size_t(EAP_MAX_METHODS - i - 1) * sizeof(u->methods[0]));
        u->methods[EAP_MAX_METHODS - 1] = {EAP_VENDOR_IETF, EAP_TYPE_NONE};
    }
    methods_dump("EAP: new list of configured methods", u);
}

// ---------------------------------------------------------------------------
// State entries
// ---------------------------------------------------------------------------

void st_disabled(eap_server_sm *sm) {
    enter(sm, eap_state::DISABLED, true);
    sm->num_rounds = 0;
}

void st_initialize(eap_server_sm *sm) {
    enter(sm, eap_state::INITIALIZE, true);
    // -1 stands for no identifier yet. next_id(), decide() and st_propose_method() all test for
    // it.
    sm->currentId = -1;
    sm->eapif.eapSuccess = false;
    sm->eapif.eapFail = false;
    sm->eapif.eapTimeout = false;
    free_key(&sm->eapif.eapKeyData, &sm->eapif.eapKeyDataLen);
    sm->eapif.eapKeyAvailable = false;
    // step_once() tests this flag before it looks at the state, so while it stayed set the machine
    // could never get past INITIALIZE.
    sm->eapif.eapRestart = false;
    method_reset(sm);
    sm->user_eap_method_index = 0;
    // With backend_auth a response may already be waiting. Adopting its identifier makes the next
    // request follow on from it: a response with 5 leads to a request with 6. step_once() then
    // uses the parsed fields to choose between NAK, PICK_UP_METHOD and SELECT_ACTION.
    if (sm->backend_auth) {
        sm->currentMethod = EAP_TYPE_NONE;
        parse_resp(sm, sm->eapif.eapRespData);
        if (sm->rxResp)
            sm->currentId = sm->respId;
    }
    sm->num_rounds = 0;
    sm->method_pending = eap_pending::NONE;
    wpa_msg(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-STARTED " MACSTR, MAC2STR(sm->peer_addr));
}

// Each entry restarts the timer, including the one after a discarded frame. retransCount is not
// touched, so the wait stays at the current back-off step.
void st_idle(eap_server_sm *sm, eap_state s) {
    enter(sm, s);
    sm->eapif.retransWhile = retrans_timeout(sm);
}

void st_received(eap_server_sm *sm) {
    enter(sm, eap_state::RECEIVED);
    parse_resp(sm, sm->eapif.eapRespData);
    // Only this path counts towards EAP_MAX_AUTH_ROUNDS; responses in the pass-through states,
    // handled by st_received2(), do not.
    sm->num_rounds++;
}

void st_received2(eap_server_sm *sm) {
    enter(sm, eap_state::RECEIVED2);
    parse_resp(sm, sm->eapif.eapRespData);
}

void st_integrity_check(eap_server_sm *sm) {
    enter(sm, eap_state::INTEGRITY_CHECK);
    if (sm->m && sm->m->check)
        sm->ignore = sm->m->check(sm, sm->eap_method_priv, sm->eapif.eapRespData);
}

void st_method_response(eap_server_sm *sm) {
    enter(sm, eap_state::METHOD_RESPONSE);
    if (!sm->m)
        return;
    // process and is_done are called without a null test, as are init, build_request and
    // is_success elsewhere, so a method has to provide all of them. Only reset, check, get_key,
    // get_timeout and init_pick_up may be left out.
    sm->m->process(sm, sm->eap_method_priv, sm->eapif.eapRespData);
    if (sm->m->is_done(sm, sm->eap_method_priv)) {
        nak_policy(sm, {}, false);
        // Drop the earlier key before the pointer is overwritten. What get_key returns belongs to
        // the state machine from here on and is later wiped and released with free().
        free_key(&sm->eapif.eapKeyData, &sm->eapif.eapKeyDataLen);
        if (sm->m->get_key)
            sm->eapif.eapKeyData = sm->m->get_key(sm, sm->eap_method_priv, &sm->eapif.eapKeyDataLen);
        if (!sm->eapif.eapKeyData)
            sm->eapif.eapKeyDataLen = 0;
        sm->methodState = eap_method_state::END;
    } else {
        sm->methodState = eap_method_state::CONTINUE;
    }
}

void st_method_request(eap_server_sm *sm) {
    enter(sm, eap_state::METHOD_REQUEST);
    if (!sm->m) {
        debug_print(MSG_DEBUG, "EAP: method not initialized");
        return;
    }
    // The identifier must be settled before build_request runs, because it goes into the packet
    // header. RECEIVED later compares the response with this same value.
    sm->currentId = next_id(sm);
    debug_print(MSG_DEBUG, "EAP: building EAP-Request: Identifier %d", sm->currentId);
    sm->lastId = sm->currentId;
    replace_buf(&sm->eapif.eapReqData, sm->m->build_request(sm, sm->eap_method_priv, uint8_t(sm->currentId)));
    // Zero means no hint, which makes retrans_timeout() fall back to its own back-off.
    sm->methodTimeout = sm->m->get_timeout ? sm->m->get_timeout(sm, sm->eap_method_priv) : 0;
}

void start_method(eap_server_sm *sm, int vendor, uint32_t type) {
    method_reset(sm);
    sm->m = eap_method_get(vendor, int(type));
    if (sm->m) {
        sm->eap_method_priv = sm->m->init(sm);
        // A null from init counts as failure, so a method without any state of its own still has
        // to return a non-null pointer.
        if (!sm->eap_method_priv) {
            debug_print(MSG_DEBUG, "EAP: Failed to initialize EAP method %d", sm->currentMethod);
            sm->m = nullptr;
            sm->currentMethod = EAP_TYPE_NONE;
        }
    }
}

void st_propose_method(eap_server_sm *sm) {
    enter(sm, eap_state::PROPOSE_METHOD);
    int vendor = EAP_VENDOR_IETF;
    uint32_t type = EAP_TYPE_NONE;
    // Without an identity, or before any identifier has been used, the proposal is an Identity
    // request and the user's method list is not consumed.
    if (sm->identity && sm->currentId != -1) {
        if (method_at(sm, sm->user_eap_method_index)) {
            vendor = sm->user->methods[sm->user_eap_method_index].vendor;
            type = sm->user->methods[sm->user_eap_method_index].method;
            // Advance at proposal time: a later Nak or a new decision then looks at the next
            // candidate and not at this one again.
            sm->user_eap_method_index++;
        }
    } else {
        type = EAP_TYPE_IDENTITY;
        // Once the answer is in, decide() has to load the record for the identity it brought.
        sm->update_user = 1;
    }
    debug_print(MSG_DEBUG, "EAP: getNextMethod: vendor %d type %d", vendor, int(type));
    sm->currentMethod = vendor != EAP_VENDOR_IETF ? EAP_TYPE_EXPANDED : int(type);
    start_method(sm, vendor, type);
    // step_once() accepts a Nak only in PROPOSED, so starting these two in CONTINUE means that a
    // Nak to them is discarded.
    sm->methodState = (sm->currentMethod == EAP_TYPE_IDENTITY || sm->currentMethod == EAP_TYPE_NOTIFICATION)
                          ? eap_method_state::CONTINUE
                          : eap_method_state::PROPOSED;
    wpa_msg(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-PROPOSED-METHOD vendor=%u method=%u", unsigned(vendor),
            unsigned(type));
}

// The order of the tests matters: pass-through first, then the outcome of the current method, then
// the user lookup, and only then the remaining methods. Fetching the user resets the method index,
// so it has to come before the index is used.
eap_decision decide(eap_server_sm *sm) {
    if (!sm->eap_server && sm->identity && !sm->start_reauth) {
        debug_print(MSG_DEBUG, "EAP: getDecision: -> PASSTHROUGH");
        return eap_decision::PASSTHROUGH;
    }
    // Identity is left out because finishing it only yields a name and authenticates nobody;
    // without this test it would end in SUCCESS.
    if (sm->m && sm->currentMethod != EAP_TYPE_IDENTITY && sm->m->is_success(sm, sm->eap_method_priv)) {
        debug_print(MSG_DEBUG, "EAP: getDecision: method succeeded -> SUCCESS");
        sm->update_user = 1;
        return eap_decision::SUCCESS;
    }
    if (sm->m && sm->m->is_done(sm, sm->eap_method_priv) && !sm->m->is_success(sm, sm->eap_method_priv)) {
        debug_print(MSG_DEBUG, "EAP: getDecision: method failed -> FAILURE");
        sm->update_user = 1;
        return eap_decision::FAILURE;
    }
    if ((!sm->user || sm->update_user) && sm->identity && !sm->start_reauth) {
        // Must be read from the old record, since fetch_user() frees it. If Identity was just run
        // as the user's first method and the fresh record asks for Identity again, the exchange
        // would go round for ever.
        bool id_req = sm->user && sm->currentMethod == EAP_TYPE_IDENTITY &&
                      sm->user->methods[0].vendor == EAP_VENDOR_IETF &&
                      sm->user->methods[0].method == EAP_TYPE_IDENTITY;
        if (fetch_user(sm, 0) != 0) {
            debug_print(MSG_DEBUG, "EAP: getDecision: user not found from database -> FAILURE");
            return eap_decision::FAILURE;
        }
        if (id_req && sm->user->methods[0].vendor == EAP_VENDOR_IETF &&
            sm->user->methods[0].method == EAP_TYPE_IDENTITY) {
            debug_print(MSG_DEBUG, "EAP: getDecision: stop identity request loop -> FAILURE");
            sm->update_user = 1;
            return eap_decision::FAILURE;
        }
        sm->update_user = 0;
    }
    // st_success2() sets this flag, and it holds for one decision only. It suppresses pass-through
    // once, so that a new conversation asks for the identity again before the AAA server is
    // involved.
    sm->start_reauth = 0;
    if (method_at(sm, sm->user_eap_method_index)) {
        debug_print(MSG_DEBUG, "EAP: getDecision: another method available -> CONTINUE");
        return eap_decision::CONTINUE;
    }
    if (sm->identity && sm->currentId != -1) {
        debug_print(MSG_DEBUG, "EAP: getDecision: no more methods available -> FAILURE");
        return eap_decision::FAILURE;
    }
    // CONTINUE leads to PROPOSE_METHOD, which picks an Identity request under these same
    // conditions.
    debug_print(MSG_DEBUG, "EAP: getDecision: no identity known yet -> CONTINUE");
    return eap_decision::CONTINUE;
}

void st_select_action(eap_server_sm *sm) {
    enter(sm, eap_state::SELECT_ACTION);
    sm->decision = decide(sm);
}

void st_send_request(eap_server_sm *sm, eap_state s) {
    enter(sm, s);
    // A new request starts the back-off from the beginning.
    sm->retransCount = 0;
    eap_if &e = sm->eapif;
    if (e.eapReqData) {
        // Keep a private copy for retransmission, as eapReqData is replaced by later states. If
        // the copy fails, no request is announced.
        replace_buf(&sm->lastReqData, copy_buf(e.eapReqData));
        e.eapResp = false;
        e.eapReq = sm->lastReqData != nullptr;
    } else {
        debug_print(MSG_INFO, s == eap_state::SEND_REQUEST ? "EAP: SEND_REQUEST - no eapReqData"
                                                           : "EAP: SEND_REQUEST2 - no eapReqData");
        e.eapResp = false;
        e.eapReq = false;
        e.eapNoReq = true;
    }
}

void st_discard(eap_server_sm *sm, eap_state s) {
    enter(sm, s);
    // Without clearing this, IDLE would pick up the same rejected response again.
    sm->eapif.eapResp = false;
    sm->eapif.eapNoReq = true;
}

void st_nak(eap_server_sm *sm) {
    enter(sm, eap_state::NAK);
    // Drop the refused method now, or decide() would go on to ask it about its success.
    method_reset(sm);
    const wpabuf *r = sm->eapif.eapRespData;
    if (r && wpabuf_len(r) > EAP_HDR_LEN) {
        std::span<const uint8_t> p = wpabuf_span(r);
        size_t len = get_be16(p.data() + 2);
        // The length field comes from the peer and is capped to the bytes really present.
        if (len > p.size())
            len = p.size();
        // The length test keeps the subtraction below from wrapping. A length of 7 gives a list of
        // two types, at offsets 5 and 6. An expanded Nak falls through to the call without a list,
        // so the next configured method is tried.
        if (p[EAP_HDR_LEN] == EAP_TYPE_NAK && len >= EAP_HDR_LEN + 1) {
            std::span<const uint8_t> list = p.subspan(EAP_HDR_LEN + 1, len - EAP_HDR_LEN - 1);
            nak_policy(sm, list, true);
            return;
        }
    }
    nak_policy(sm, {}, false);
}

void st_retransmit(eap_server_sm *sm, eap_state s) {
    enter(sm, s);
    sm->retransCount++;
    // Past the limit nothing is sent; step_once() sees the same count and moves on to the timeout
    // state. The stored request is cloned, not handed over, so it is still there for the next
    // attempt.
    if (sm->retransCount <= sm->MaxRetrans && sm->lastReqData) {
        replace_buf(&sm->eapif.eapReqData, copy_buf(sm->lastReqData));
        if (sm->eapif.eapReqData)
            sm->eapif.eapReq = true;
    }
}

void st_success(eap_server_sm *sm) {
    enter(sm, eap_state::SUCCESS);
    debug_print(MSG_DEBUG, "EAP: Building EAP-Success (id=%d)", sm->currentId);
    replace_buf(&sm->eapif.eapReqData, short_packet(EAP_CODE_SUCCESS, sm->currentId));
    // Nothing is retransmitted after the final packet, so the stored request can go.
    replace_buf(&sm->lastReqData, nullptr);
    // A method may succeed without producing a key; in that case only eapSuccess is raised.
    if (sm->eapif.eapKeyData)
        sm->eapif.eapKeyAvailable = true;
    sm->eapif.eapSuccess = true;
    wpa_msg(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-SUCCESS " MACSTR, MAC2STR(sm->peer_addr));
}

void st_failure(eap_server_sm *sm) {
    enter(sm, eap_state::FAILURE);
    debug_print(MSG_DEBUG, "EAP: Building EAP-Failure (id=%d)", sm->currentId);
    replace_buf(&sm->eapif.eapReqData, short_packet(EAP_CODE_FAILURE, sm->currentId));
    replace_buf(&sm->lastReqData, nullptr);
    sm->eapif.eapFail = true;
    wpa_msg(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-FAILURE " MACSTR, MAC2STR(sm->peer_addr));
}

void st_timeout_failure(eap_server_sm *sm, eap_state s) {
    enter(sm, s);
    sm->eapif.eapTimeout = true;
}

void st_pick_up_method(eap_server_sm *sm) {
    enter(sm, eap_state::PICK_UP_METHOD);
    // Identity is the only type that can be picked up. For others currentMethod is still NONE from
    // st_initialize(), and step_once() goes on to SELECT_ACTION.
    if (sm->respMethod == EAP_TYPE_IDENTITY) {
        sm->currentMethod = sm->respMethod;
        method_reset(sm);
        sm->m = eap_method_get(EAP_VENDOR_IETF, sm->currentMethod);
        if (sm->m && sm->m->init_pick_up)
            sm->eap_method_priv = sm->m->init_pick_up(sm);
        // Also true when no such method is registered or it has no init_pick_up hook, because
        // method_reset() has just cleared the pointer.
        if (!sm->eap_method_priv) {
            debug_print(MSG_DEBUG, "EAP: Failed to initialize EAP method %d", sm->currentMethod);
            sm->m = nullptr;
            sm->currentMethod = EAP_TYPE_NONE;
        }
    }
    wpa_msg(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-PROPOSED-METHOD method=%u", unsigned(sm->currentMethod));
}

void st_initialize_passthrough(eap_server_sm *sm) {
    enter(sm, eap_state::INITIALIZE_PASSTHROUGH);
    // A response left from an earlier conversation must not be offered to the AAA server.
    replace_buf(&sm->eapif.aaaEapRespData, nullptr);
}

void st_aaa_request(eap_server_sm *sm) {
    enter(sm, eap_state::AAA_REQUEST);
    if (!sm->eapif.eapRespData) {
        debug_print(MSG_INFO, "EAP: AAA_REQUEST - no eapRespData");
        return;
    }
    replace_buf(&sm->eapif.aaaEapRespData, copy_buf(sm->eapif.eapRespData));
}

void st_aaa_idle(eap_server_sm *sm) {
    enter(sm, eap_state::AAA_IDLE);
    eap_if &e = sm->eapif;
    // Clear the previous outcome before raising aaaEapResp; otherwise AAA_IDLE would act at once
    // on an old answer.
    e.aaaFail = false;
    e.aaaSuccess = false;
    e.aaaEapReq = false;
    e.aaaEapNoReq = false;
    e.aaaEapResp = true;
}

void st_aaa_response(eap_server_sm *sm) {
    enter(sm, eap_state::AAA_RESPONSE);
    eap_if &e = sm->eapif;
    replace_buf(&e.eapReqData, copy_buf(e.aaaEapReqData));
    // The AAA server chose this identifier, and RECEIVED2 compares the peer's response with it. A
    // missing or short packet gives -1.
    int id = e.eapReqData && wpabuf_len(e.eapReqData) >= EAP_HDR_LEN ? wpabuf_head(e.eapReqData)[1] : -1;
    debug_print(MSG_DEBUG, "EAP: getId: id=%d", id);
    sm->currentId = id;
    sm->methodTimeout = e.aaaMethodTimeout;
}

void st_success2(eap_server_sm *sm) {
    enter(sm, eap_state::SUCCESS2);
    eap_if &e = sm->eapif;
    // The packet from the AAA server is passed on unchanged, while st_success() builds its own.
    replace_buf(&e.eapReqData, copy_buf(e.aaaEapReqData));
    e.eapKeyAvailable = e.aaaEapKeyAvailable;
    // Release any key held so far before the AAA key is copied in. The copy is separate, so each
    // pointer can be wiped and freed by itself.
    free_key(&e.eapKeyData, &e.eapKeyDataLen);
    if (e.eapKeyAvailable && e.aaaEapKeyData) {
        e.eapKeyData = static_cast<uint8_t *>(malloc(e.aaaEapKeyDataLen ? e.aaaEapKeyDataLen : 1));
        if (e.eapKeyData) {
            memcpy(e.eapKeyData, e.aaaEapKeyData, e.aaaEapKeyDataLen);
            e.eapKeyDataLen = e.aaaEapKeyDataLen;
        }
    }
    e.eapSuccess = true;
    sm->start_reauth = 1;
}

void st_failure2(eap_server_sm *sm) {
    enter(sm, eap_state::FAILURE2);
    replace_buf(&sm->eapif.eapReqData, copy_buf(sm->eapif.aaaEapReqData));
    sm->eapif.eapFail = true;
}

// The second form lets an IETF method answer with an expanded header. For a vendor method
// currentMethod is EXPANDED, so any expanded response matches the first test; its vendor and type
// are not compared here.
bool resp_for_current(const eap_server_sm *sm) {
    return sm->respMethod == sm->currentMethod ||
           (sm->respMethod == EAP_TYPE_EXPANDED && sm->respVendor == EAP_VENDOR_IETF &&
            int(sm->respVendorMethod) == sm->currentMethod);
}

void pending_wait() {
    debug_print(MSG_DEBUG, "EAP: Method has pending processing - wait before proceeding to METHOD_REQUEST state");
}
void pending_done(eap_server_sm *sm) {
    debug_print(MSG_DEBUG, "EAP: Method has completed pending processing - reprocess pending EAP message");
    sm->method_pending = eap_pending::NONE;
}

// Makes at most one transition. Restart, a disabled port and the round limit are tested ahead of
// the state, so they apply whatever the state is.
void step_once(eap_server_sm *sm) {
    eap_if &e = sm->eapif;
    if (e.eapRestart && e.portEnabled) {
        st_initialize(sm);
        return;
    }
    if (!e.portEnabled) {
        st_disabled(sm);
        return;
    }
    if (sm->num_rounds > EAP_MAX_AUTH_ROUNDS) {
        if (sm->num_rounds == EAP_MAX_AUTH_ROUNDS + 1) {
            debug_print(MSG_DEBUG, "EAP: more than %d authentication rounds - abort", EAP_MAX_AUTH_ROUNDS);
            // Step the counter past the tested value so that FAILURE is entered just once.
            // Entering it on each call would set changed every time, and eap_server_sm_step()
            // would never return.
            sm->num_rounds++;
            st_failure(sm);
        }
        return;
    }
    switch (sm->state) {
    case eap_state::DISABLED:
        st_initialize(sm);
        break;
    case eap_state::INITIALIZE:
        if (sm->backend_auth && sm->rxResp && is_nak(sm))
            st_nak(sm);
        else if (sm->backend_auth && sm->rxResp)
            st_pick_up_method(sm);
        else
            st_select_action(sm);
        break;
    case eap_state::IDLE:
        // An expired timer is tested before a waiting response here, while IDLE2 looks at the
        // response first.
        if (e.retransWhile == 0)
            st_retransmit(sm, eap_state::RETRANSMIT);
        else if (e.eapResp)
            st_received(sm);
        break;
    case eap_state::RECEIVED:
        // The response must carry the identifier of the outstanding request. A Nak counts only
        // while the method is merely proposed; once the method has gone on to CONTINUE, a Nak no
        // longer switches methods.
        if (sm->rxResp && sm->respId == sm->currentId && is_nak(sm) &&
            sm->methodState == eap_method_state::PROPOSED) {
            st_nak(sm);
        } else if (sm->rxResp && sm->respId == sm->currentId && resp_for_current(sm)) {
            st_integrity_check(sm);
        } else {
            debug_print(MSG_DEBUG, "EAP: RECEIVED->DISCARD: rxResp=%d respId=%d currentId=%d respMethod=%d "
                                   "currentMethod=%d",
                        sm->rxResp, sm->respId, sm->currentId, sm->respMethod, sm->currentMethod);
            st_discard(sm, eap_state::DISCARD);
        }
        break;
    case eap_state::INTEGRITY_CHECK:
        if (sm->ignore)
            st_discard(sm, eap_state::DISCARD);
        else
            st_method_response(sm);
        break;
    case eap_state::METHOD_RESPONSE:
        if (sm->methodState == eap_method_state::END) {
            st_select_action(sm);
        } else if (sm->method_pending == eap_pending::WAIT) {
            // No state is entered here, so changed stays false and the step loop returns. The
            // machine waits until it is stepped again with method_pending at CONTINUE.
            pending_wait();
        } else if (sm->method_pending == eap_pending::CONTINUE) {
            pending_done(sm);
            // Hands the same eapRespData to the method a second time, now that its outstanding
            // work is finished.
            st_method_response(sm);
        } else {
            st_method_request(sm);
        }
        break;
    case eap_state::METHOD_REQUEST:
        st_send_request(sm, eap_state::SEND_REQUEST);
        break;
    case eap_state::PROPOSE_METHOD:
        if (sm->method_pending == eap_pending::WAIT) {
            pending_wait();
            if (sm->user_eap_method_index > 0)
                sm->user_eap_method_index--;
        } else if (sm->method_pending == eap_pending::CONTINUE) {
            pending_done(sm);
            st_propose_method(sm);
        } else {
            st_method_request(sm);
        }
        break;
    case eap_state::SELECT_ACTION:
        switch (sm->decision) {
        case eap_decision::FAILURE: st_failure(sm); break;
        case eap_decision::SUCCESS: st_success(sm); break;
        case eap_decision::PASSTHROUGH: st_initialize_passthrough(sm); break;
        case eap_decision::CONTINUE: st_propose_method(sm); break;
        }
        break;
    case eap_state::SEND_REQUEST:
    case eap_state::DISCARD:
        st_idle(sm, eap_state::IDLE);
        break;
    case eap_state::NAK:
        st_select_action(sm);
        break;
    case eap_state::RETRANSMIT:
        // st_retransmit() has already raised the count, so with a limit of 5 this is true on the
        // sixth expiry.
        if (sm->retransCount > sm->MaxRetrans)
            st_timeout_failure(sm, eap_state::TIMEOUT_FAILURE);
        else
            st_idle(sm, eap_state::IDLE);
        break;
    case eap_state::PICK_UP_METHOD:
        // Goes straight to METHOD_RESPONSE, because the response that caused the pick-up is still
        // in eapRespData.
        if (sm->currentMethod != EAP_TYPE_NONE)
            st_method_response(sm);
        else
            st_select_action(sm);
        break;
    case eap_state::INITIALIZE_PASSTHROUGH:
        // With no identifier in use there is no response to forward, so only wait for the AAA
        // server.
        if (sm->currentId != -1)
            st_aaa_request(sm);
        else
            st_aaa_idle(sm);
        break;
    case eap_state::AAA_REQUEST:
        st_aaa_idle(sm);
        break;
    case eap_state::AAA_IDLE:
        // Failure is looked at before success, and both before a further request, so a final
        // result wins if several flags are set.
        if (e.aaaFail)
            st_failure2(sm);
        else if (e.aaaSuccess)
            st_success2(sm);
        else if (e.aaaEapReq)
            st_aaa_response(sm);
        else if (e.aaaTimeout)
            st_timeout_failure(sm, eap_state::TIMEOUT_FAILURE2);
        break;
    case eap_state::AAA_RESPONSE:
        st_send_request(sm, eap_state::SEND_REQUEST2);
        break;
    case eap_state::IDLE2:
        if (e.eapResp)
            st_received2(sm);
        else if (e.retransWhile == 0)
            st_retransmit(sm, eap_state::RETRANSMIT2);
        break;
    case eap_state::RECEIVED2:
        if (sm->rxResp && sm->respId == sm->currentId)
            st_aaa_request(sm);
        else
            st_discard(sm, eap_state::DISCARD2);
        break;
    case eap_state::DISCARD2:
    case eap_state::SEND_REQUEST2:
        st_idle(sm, eap_state::IDLE2);
        break;
    case eap_state::RETRANSMIT2:
        if (sm->retransCount > sm->MaxRetrans)
            st_timeout_failure(sm, eap_state::TIMEOUT_FAILURE2);
        else
            st_idle(sm, eap_state::IDLE2);
        break;
    // Final states: only the restart and port tests at the top lead out of them.
    case eap_state::SUCCESS:
    case eap_state::FAILURE:
    case eap_state::TIMEOUT_FAILURE:
    case eap_state::SUCCESS2:
    case eap_state::FAILURE2:
    case eap_state::TIMEOUT_FAILURE2:
        break;
    }
}

} // namespace

const char *eap_state_name(eap_state s) {
    size_t i = size_t(s);
    return i < sizeof(state_names) / sizeof(state_names[0]) ? state_names[i] : "?";
}

eap_server_sm *eap_server_sm_init(const eap_server_callbacks *cb, const eap_server_settings *settings) {
    auto *sm = static_cast<eap_server_sm *>(calloc(1, sizeof(eap_server_sm)));
    if (!sm)
        return nullptr;
    if (cb)
        sm->cb = *cb;
    sm->MaxRetrans = max_retrans;
    // 0 is a valid identifier, so the zeroing by calloc() can't stand for none here.
    sm->currentId = -1;
    sm->lastId = -1;
    if (settings) {
        sm->eap_server = settings->eap_server;
        sm->msg_ctx = settings->msg_ctx;
        if (settings->peer_addr)
            memcpy(sm->peer_addr, settings->peer_addr, 6);
    }
    debug_print(MSG_DEBUG, "EAP: Server state machine created");
    return sm;
}

void eap_server_sm_deinit(eap_server_sm *sm) {
    if (!sm)
        return;
    debug_print(MSG_DEBUG, "EAP: Server state machine removed");
    // Goes first, while the rest of sm is intact, because the method's reset hook is given sm. The
    // buffers and keys on the AAA side are released here too, so whoever fills them in gives up
    // ownership.
    method_reset(sm);
    eap_if &e = sm->eapif;
    wpabuf_release(e.eapRespData);
    wpabuf_release(e.eapReqData);
    wpabuf_release(e.aaaEapReqData);
    wpabuf_release(e.aaaEapRespData);
    free_key(&e.eapKeyData, &e.eapKeyDataLen);
    free_key(&e.aaaEapKeyData, &e.aaaEapKeyDataLen);
    wpabuf_release(sm->lastReqData);
    free(sm->identity);
    user_free(sm->user);
    free(sm);
}

// Runs until a pass enters no state, so one call can cover a whole exchange: a response in IDLE
// typically goes through RECEIVED, INTEGRITY_CHECK, METHOD_RESPONSE, METHOD_REQUEST and
// SEND_REQUEST back to IDLE. Returns nonzero if anything changed. sm must not be null.
int eap_server_sm_step(eap_server_sm *sm) {
    int any = 0;
    do {
        sm->changed = false;
        step_once(sm);
        any |= sm->changed;
    } while (sm->changed);
    return any;
}

// Only the identity is dropped; the user record and the method index stay. A null identity is what
// makes st_propose_method() ask the peer again.
void eap_server_clear_identity(eap_server_sm *sm) {
    if (!sm)
        return;
    free(sm->identity);
    sm->identity = nullptr;
    sm->identity_len = 0;
}

eap_if *eap_get_interface(eap_server_sm *sm) { return sm ? &sm->eapif : nullptr; }

// An empty result is normal and gives an Identity request without any text.
std::span<const uint8_t> eap_server_req_id_text(eap_server_sm *sm) {
    return sm && sm->cb.get_eap_req_id_text ? sm->cb.get_eap_req_id_text(sm->cb.ctx) : std::span<const uint8_t>{};
}
