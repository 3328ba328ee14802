// The EAP method registry, the shared EAP header checks, and the Identity
// method driven the way the EAP server drives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap_eap/ap_eap.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks the process-wide method registry, the EAP header helpers and the Identity method by
// calling them directly, with no server running. The fixture registers the built-in methods before
// a test and removes them afterwards, since the registry outlives any one test; the header tests
// stand outside it. The Identity test follows the method's life in order: init, build_request,
// check, process, the is_done and is_success queries, then reset. The identity itself sits in the
// server state and outlives the method's own data.
class eap_registry_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(eap_server_register_methods(), 0); }
    void TearDown() override { eap_server_unregister_methods(); }
};

TEST_F(eap_registry_test, duplicates_are_refused_and_leave_the_registry_alone) {
    const eap_method *identity = eap_method_get(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY);
    ASSERT_NE(identity, nullptr);
    EXPECT_STREQ(eap_method_name(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY), "Identity");

    struct row {
        int version, vendor, method;
        const char *name;
        int result;
    };
    // One rule is broken per row: type 4 is still free in the first, the name Other in the second.
    const row rows[] = {
        {1, 0, 4, "Identity", -2}, // same name
        {1, 0, 1, "Other", -2},    // same vendor and type
        {2, 0, 4, "MD5", -1},      // wrong interface version
        {1, 0, 4, nullptr, -1},    // no name
    };
    for (const row &r : rows) {
        eap_method *m = eap_method_alloc(r.version, r.vendor, r.method, r.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(eap_method_register(m), r.result);
        // A refused method was not linked into the registry and still belongs to the caller.
        free(m);
    }
    EXPECT_EQ(eap_method_get(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY), identity);
    EXPECT_EQ(eap_method_get(EAP_VENDOR_IETF, 4), nullptr);
    EXPECT_EQ(eap_method_name(EAP_VENDOR_IETF, 4), nullptr);
    EXPECT_STREQ(eap_method_name(EAP_VENDOR_IETF, EAP_TYPE_EXPANDED), "expanded");

    // A new method is appended and found; unregistering calls its free.
    static int freed = 0;
    eap_method *md5 = eap_method_alloc(1, 0, 4, "MD5");
    md5->free = [](eap_method *m) {
        freed++;
        free(m);
    };
    EXPECT_EQ(eap_method_register(md5), 0);
    EXPECT_EQ(eap_method_get(0, 4), md5);
    EXPECT_EQ(identity->next, md5);
    // Called by hand to watch the callback run; TearDown() then unregisters on a registry that is
    // already empty.
    eap_methods_unregister_all();
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(eap_method_get(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY), nullptr);
}

TEST(eap_header, validate_checks_every_length_before_reading) {
    struct row {
        const char *label;
        int vendor, type;
        bytes msg;
        int payload; // -1: rejected
        const char *message;
    };
    // Lengths count the 4-octet header. In the identity row 8 covers header, type and bob, so the
    // ninth octet 0xee is left out and 3 remain. An expanded header takes 12 octets (4, type 254,
    // 3 of vendor, 4 of type): 11 is too short and 13 leaves one octet of payload.
    const row rows[] = {
        {"three octets", 0, 1, {2, 1, 0}, -1, "EAP: Too short EAP frame"},
        {"length 4", 0, 1, {2, 1, 0, 4}, -1, "EAP: Invalid EAP length"},
        {"length beyond the buffer", 0, 1, {2, 1, 0, 7, 1, 'a'}, -1, "EAP: Invalid EAP length"},
        {"other type", 0, 1, {2, 1, 0, 5, 4}, -1, "EAP: Invalid frame type"},
        {"plain type when a vendor is expected", 0x1234, 1, {2, 1, 0, 5, 1}, -1, "EAP: Invalid frame type"},
        {"identity", 0, 1, {2, 1, 0, 8, 1, 'b', 'o', 'b', 0xee}, 3, ""},
        {"empty identity", 0, 1, {2, 1, 0, 5, 1}, 0, ""},
        {"expanded too short", 0x1234, 7, {2, 1, 0, 11, 254, 0, 0x12, 0x34, 0, 0, 0}, -1,
         "EAP: Invalid expanded EAP length"},
        {"expanded other vendor", 0x1234, 7, {2, 1, 0, 12, 254, 0, 0x12, 0x35, 0, 0, 0, 7}, -1,
         "EAP: Invalid expanded frame type"},
        {"expanded", 0x1234, 7, {2, 1, 0, 13, 254, 0, 0x12, 0x34, 0, 0, 0, 7, 'x'}, 1, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        log_capture log(MSG_INFO);
        auto p = eap_hdr_validate(r.vendor, r.type, r.msg);
        if (r.payload < 0) {
            EXPECT_FALSE(p);
            EXPECT_TRUE(log.has(r.message)) << log.text();
        } else {
            ASSERT_TRUE(p);
            EXPECT_EQ(p->size(), size_t(r.payload));
        }
    }
}

TEST(eap_header, alloc_writes_plain_and_expanded_headers) {
    wpabuf_ptr plain(eap_msg_alloc(0, 1, 3, EAP_CODE_REQUEST, 9));
    ASSERT_TRUE(plain);
    // The length field already counts the 3 octets of payload asked for (5 + 3 = 8), though none
    // has been appended yet.
    EXPECT_EQ(bytes(wpabuf_head(plain.get()), wpabuf_head(plain.get()) + wpabuf_len(plain.get())),
              (bytes{1, 9, 0, 8, 1}));
    EXPECT_EQ(eap_get_id(plain.get()), 9);
    EXPECT_EQ(eap_get_type(plain.get()), 1);
    wpabuf_ptr exp(eap_msg_alloc(0x123456, 0x01020304, 0, EAP_CODE_RESPONSE, 2));
    EXPECT_EQ(bytes(wpabuf_head(exp.get()), wpabuf_head(exp.get()) + wpabuf_len(exp.get())),
              (bytes{2, 2, 0, 12, 254, 0x12, 0x34, 0x56, 1, 2, 3, 4}));
    wpabuf_ptr tiny(wpabuf_from_data("\x01\x02\x00", 3));
    EXPECT_EQ(eap_get_id(tiny.get()), 0);
    EXPECT_EQ(eap_get_type(tiny.get()), 0);
}

// Builds a response with identifier 1. The length is written as one octet, so an identity may have
// at most 250 octets (5 + 250 = 255).
wpabuf_ptr response(const std::string &identity, uint8_t type = EAP_TYPE_IDENTITY) {
    bytes p = {EAP_CODE_RESPONSE, 1, 0, uint8_t(5 + identity.size()), type};
    p.insert(p.end(), identity.begin(), identity.end());
    return wpabuf_ptr(wpabuf_from_data(p.data(), p.size()));
}

TEST_F(eap_registry_test, identity_method_stores_and_replaces_the_peer_identity) {
    const eap_method *m = eap_method_get(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY);
    ASSERT_NE(m, nullptr);
    eap_server_sm sm{};
    // The zero octet inside the text shows that its length is used and not a terminator: 5 + 4
    // gives the 9 in the header below.
    static const uint8_t text[] = {'h', 'i', 0, '!'};
    sm.cb.get_eap_req_id_text = [](void *) { return std::span<const uint8_t>(text); };
    void *priv = m->init(&sm);
    ASSERT_NE(priv, nullptr);

    wpabuf_ptr req(m->build_request(&sm, priv, 5));
    ASSERT_TRUE(req);
    EXPECT_EQ(bytes(wpabuf_head(req.get()), wpabuf_head(req.get()) + wpabuf_len(req.get())),
              (bytes{1, 5, 0, 9, 1, 'h', 'i', 0, '!'}));

    log_capture quiet(MSG_ERROR);
    EXPECT_TRUE(m->check(&sm, priv, response("x", 4).get())) << "a response of another type is ignored";
    wpabuf_ptr empty = response("");
    EXPECT_FALSE(m->check(&sm, priv, empty.get()));
    m->process(&sm, priv, empty.get());
    EXPECT_TRUE(m->is_done(&sm, priv));
    EXPECT_TRUE(m->is_success(&sm, priv));
    // An empty identity is stored as a non-null pointer with length 0, which tells it apart from
    // none at all; the next one therefore counts as a replacement.
    EXPECT_NE(sm.identity, nullptr);
    EXPECT_EQ(sm.identity_len, 0u);
    EXPECT_EQ(sm.update_user, 0);

    m->process(&sm, priv, response("alice").get());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sm.identity), sm.identity_len), "alice");
    EXPECT_EQ(sm.update_user, 1) << "a second identity makes the server fetch the user again";
    m->reset(&sm, priv);

    // Picking up an exchange that does not start with an Identity response fails.
    priv = m->init_pick_up(&sm);
    // check() is not called here, so process() itself has to refuse type 4.
    m->process(&sm, priv, response("x", 4).get());
    EXPECT_TRUE(m->is_done(&sm, priv));
    EXPECT_FALSE(m->is_success(&sm, priv));
    m->reset(&sm, priv);
    // The identity belongs to the server state, so it is still there after both resets.
    free(sm.identity);
}

} // namespace
