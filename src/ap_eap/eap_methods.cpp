// EAP server method registry, the EAP header helpers methods share, and
// the Identity method (the only built-in one).
#include <cstring>

#include "ap_eap/ap_eap.h"

namespace {

// Nodes are chained through their next field. A method that registers successfully belongs to this
// list until eap_methods_unregister_all() takes it off and frees it.
eap_method *registry = nullptr; // registration order

// 4 + 1 + 3 + 4 bytes, so the vendor id starts at offset 5 and the vendor type at offset 8.
constexpr size_t expanded_hdr_len = 12; // header, type 254, vendor id, vendor type

} // namespace

// The calloc() leaves every hook null, and the state machine relies on that to skip optional ones
// such as check, get_key and get_timeout. The name pointer is stored, not copied, so the string
// must outlive the method.
eap_method *eap_method_alloc(int version, int vendor, int method, const char *name) {
    auto *m = static_cast<eap_method *>(calloc(1, sizeof(eap_method)));
    if (!m)
        return nullptr;
    m->version = version;
    m->vendor = vendor;
    m->method = method;
    m->name = name;
    return m;
}

// Returns -1 for an unusable method and -2 for a duplicate vendor/type pair or a duplicate name.
// On either failure the caller still owns m and has to free it.
int eap_method_register(eap_method *m) {
    if (!m || !m->name || m->version != EAP_SERVER_METHOD_INTERFACE_VERSION)
        return -1;
    // link addresses the pointer to be filled in: registry itself while the list is empty,
    // otherwise the last node's next. The duplicate scan therefore ends exactly where the new node
    // goes, with no special case for an empty list.
    eap_method **link = &registry;
    for (; *link; link = &(*link)->next) {
        const eap_method *e = *link;
        if ((e->vendor == m->vendor && e->method == m->method) || strcmp(e->name, m->name) == 0)
            return -2;
    }
    m->next = nullptr;
    *link = m;
    return 0;
}

const eap_method *eap_method_get(int vendor, int method) {
    for (const eap_method *m = registry; m; m = m->next)
        if (m->vendor == vendor && m->method == method)
            return m;
    return nullptr;
}

const char *eap_method_name(int vendor, int method) {
    if (vendor == EAP_VENDOR_IETF && method == EAP_TYPE_EXPANDED)
        return "expanded";
    const eap_method *m = eap_method_get(vendor, method);
    return m ? m->name : nullptr;
}

void eap_methods_unregister_all() {
    while (registry) {
        eap_method *m = registry;
        // Advance the head before freeing, because next can't be read afterwards. A free hook has
        // to release the structure itself, since nothing else here does.
        registry = m->next;
        if (m->free)
            m->free(m);
        else
            free(m);
    }
}

// Returns the data behind the type field as a view into msg, valid only as long as msg is. An
// empty span means a valid frame without data; nullopt means a bad frame. The code and identifier
// bytes are not checked.
std::optional<std::span<const uint8_t>> eap_hdr_validate(int vendor, int type, std::span<const uint8_t> msg) {
    byte_reader r(msg);
    r.skip(2);
    auto len = r.be16();
    if (!len) {
        debug_print(MSG_INFO, "EAP: Too short EAP frame");
        return std::nullopt;
    }
    // The length must cover at least the type byte. Bytes beyond it are cut off: a 10-byte buffer
    // with a length field of 7 gives a 2-byte payload, offsets 5 and 6.
    if (*len < EAP_HDR_LEN + 1 || *len > msg.size()) {
        debug_print(MSG_INFO, "EAP: Invalid EAP length");
        return std::nullopt;
    }
    std::span<const uint8_t> pkt = msg.first(*len);
    uint8_t got = pkt[EAP_HDR_LEN];
    if (got == EAP_TYPE_EXPANDED) {
        if (pkt.size() < expanded_hdr_len) {
            debug_print(MSG_INFO, "EAP: Invalid expanded EAP length");
            return std::nullopt;
        }
        // An IETF method may also arrive in the expanded form, with vendor EAP_VENDOR_IETF, and is
        // accepted here just like the short form.
        uint32_t v = uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7];
        uint32_t t = get_be32(pkt.data() + 8);
        if (v != uint32_t(vendor) || t != uint32_t(type)) {
            debug_print(MSG_INFO, "EAP: Invalid expanded frame type");
            return std::nullopt;
        }
        return pkt.subspan(expanded_hdr_len);
    }
    if (vendor != EAP_VENDOR_IETF || got != type) {
        debug_print(MSG_INFO, "EAP: Invalid frame type");
        return std::nullopt;
    }
    return pkt.subspan(EAP_HDR_LEN + 1);
}

wpabuf *eap_msg_alloc(int vendor, int type, size_t payload_len, uint8_t code, uint8_t identifier) {
    // The length field is written now and already counts the payload, so the caller must append
    // exactly payload_len bytes. A 10-byte payload gives 15 for an IETF type and 22 for a vendor
    // type.
    size_t len = payload_len + (vendor == EAP_VENDOR_IETF ? EAP_HDR_LEN + 1 : expanded_hdr_len);
    if (len > 0xffff)
        return nullptr;
    wpabuf *buf = wpabuf_new(len);
    if (!buf)
        return nullptr;
    wpabuf_put_u8(buf, code);
    wpabuf_put_u8(buf, identifier);
    wpabuf_put_be16(buf, uint16_t(len));
    if (vendor == EAP_VENDOR_IETF) {
        wpabuf_put_u8(buf, uint8_t(type));
    } else {
        wpabuf_put_u8(buf, EAP_TYPE_EXPANDED);
        // The vendor id takes 24 bits: 0x123456 goes out as 0x12, then 0x34 0x56.
        wpabuf_put_u8(buf, uint8_t(vendor >> 16));
        wpabuf_put_be16(buf, uint16_t(vendor));
        wpabuf_put_be32(buf, uint32_t(type));
    }
    return buf;
}

uint8_t eap_get_id(const wpabuf *msg) { return msg && wpabuf_len(msg) >= EAP_HDR_LEN ? wpabuf_head(msg)[1] : 0; }

uint8_t eap_get_type(const wpabuf *msg) {
    return msg && wpabuf_len(msg) >= EAP_HDR_LEN + 1 ? wpabuf_head(msg)[EAP_HDR_LEN] : uint8_t(EAP_TYPE_NONE);
}

// ---------------------------------------------------------------------------
// Identity method
// ---------------------------------------------------------------------------

namespace {

// cont must stay 0, because identity_init() depends on calloc() to start in it.
enum class identity_state { cont = 0, success = 1, failure = 2 };

struct identity_data {
    identity_state state;
    // Set when the method starts from a response that has already arrived. That path skips
    // INTEGRITY_CHECK, so identity_process() has to run the check itself.
    bool pick_up;
};

void *identity_init(eap_server_sm *) {
    auto *d = static_cast<identity_data *>(calloc(1, sizeof(identity_data)));
    return d;
}

void *identity_init_pick_up(eap_server_sm *sm) {
    auto *d = static_cast<identity_data *>(identity_init(sm));
    if (d)
        d->pick_up = true;
    return d;
}

void identity_reset(eap_server_sm *, void *priv) { free(priv); }

wpabuf *identity_build_req(eap_server_sm *sm, void *priv, uint8_t id) {
    auto *d = static_cast<identity_data *>(priv);
    std::span<const uint8_t> text = eap_server_req_id_text(sm);
    wpabuf *req = eap_msg_alloc(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY, text.size(), EAP_CODE_REQUEST, id);
    if (!req) {
        debug_print(MSG_ERROR, "EAP-Identity: Failed to allocate memory for request");
        // With the state at failure, is_done reports true and is_success false, which decide()
        // reads as a failed method.
        d->state = identity_state::failure;
        return nullptr;
    }
    if (!text.empty())
        wpabuf_append_data(req, text.data(), text.size());
    return req;
}

// True means the frame is to be ignored; the state machine stores the result in sm->ignore.
bool identity_check(eap_server_sm *, void *, const wpabuf *resp) {
    if (!eap_hdr_validate(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY, wpabuf_span(resp))) {
        debug_print(MSG_INFO, "EAP-Identity: Invalid frame");
        return true;
    }
    return false;
}

void identity_process(eap_server_sm *sm, void *priv, const wpabuf *resp) {
    auto *d = static_cast<identity_data *>(priv);
    if (d->pick_up) {
        if (identity_check(sm, priv, resp)) {
            debug_print(MSG_DEBUG, "EAP-Identity: failed to pick up already started negotiation");
            d->state = identity_state::failure;
            return;
        }
        d->pick_up = false;
    }
    auto payload = eap_hdr_validate(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY, wpabuf_span(resp));
    if (!payload)
        return;
    debug_hexdump_ascii(MSG_DEBUG, "EAP-Identity: Peer identity", *payload);
    // The user record on hand was looked up under the old identity, so decide() is told to fetch
    // it again.
    if (sm->identity)
        sm->update_user = 1;
    free(sm->identity);
    // Ask for at least one byte: malloc(0) may return null, and a null identity means that none is
    // known yet.
    sm->identity = static_cast<uint8_t *>(malloc(payload->size() ? payload->size() : 1));
    if (!sm->identity) {
        sm->identity_len = 0;
        d->state = identity_state::failure;
        return;
    }
    memcpy(sm->identity, payload->data(), payload->size());
    sm->identity_len = payload->size();
    d->state = identity_state::success;
}

bool identity_is_done(eap_server_sm *, void *priv) {
    return static_cast<identity_data *>(priv)->state != identity_state::cont;
}

bool identity_is_success(eap_server_sm *, void *priv) {
    return static_cast<identity_data *>(priv)->state == identity_state::success;
}

} // namespace

int eap_server_register_methods() {
    eap_method *m = eap_method_alloc(EAP_SERVER_METHOD_INTERFACE_VERSION, EAP_VENDOR_IETF, EAP_TYPE_IDENTITY,
                                     "Identity");
    if (!m)
        return -1;
    m->init = identity_init;
    m->init_pick_up = identity_init_pick_up;
    m->reset = identity_reset;
    m->build_request = identity_build_req;
    m->check = identity_check;
    m->process = identity_process;
    m->is_done = identity_is_done;
    m->is_success = identity_is_success;
    // A second call without unregistering in between ends here with -2, as Identity is already in
    // the list. The rejected method has no free hook, so plain free() is enough.
    int r = eap_method_register(m);
    if (r < 0)
        free(m);
    return r;
}

void eap_server_unregister_methods() { eap_methods_unregister_all(); }
