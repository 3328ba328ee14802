// The shared EAPOL-Key view, writer and MIC, and the KDE parser.
#include "common/eapol_key.h"
#include "support/hex.h"
#include "support/oracle.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// A frame whose every field holds a different value, built octet by octet
// from the layout so the view's offsets are checked against it.
bytes layout_frame(size_t key_data_len, size_t trailing = 0) {
    bytes f;
    // The header's length field counts the fixed body and the Key Data but neither the 4-octet
    // header nor the trailing octets. With 3 octets of Key Data it is 95 + 3 = 98, written high
    // octet first as 00 62.
    const size_t body = EAPOL_KEY_BODY_LEN + key_data_len;
    f.insert(f.end(), {0x02, 0x03, uint8_t(body >> 8), uint8_t(body)});
    f.push_back(0x02);                   // descriptor
    // 0x138a is five flags that add up to 0x1388, plus descriptor version 2 in the low three bits.
    // The key index bits (4 and 5) and the Install bit stay clear, which the view test relies on.
    f.insert(f.end(), {0x13, 0x8a});     // key info
    f.insert(f.end(), {0x00, 0x10});     // key length
    for (int i = 0; i < 8; i++)          // replay counter
        f.push_back(uint8_t(0x10 + i));
    // The nonce runs from 0x20 to 0x3f and the IV starts at 0x50. Since the runs of the long
    // fields do not overlap, a view that reads at a wrong offset returns a value that belongs to
    // another field.
    for (int i = 0; i < 32; i++)         // nonce
        f.push_back(uint8_t(0x20 + i));
    for (int i = 0; i < 16; i++)         // IV
        f.push_back(uint8_t(0x50 + i));
    for (int i = 0; i < 8; i++)          // RSC
        f.push_back(uint8_t(0x60 + i));
    for (int i = 0; i < 8; i++)          // key ID
        f.push_back(uint8_t(0x70 + i));
    for (int i = 0; i < 16; i++)         // MIC
        f.push_back(uint8_t(0x80 + i));
    f.insert(f.end(), {uint8_t(key_data_len >> 8), uint8_t(key_data_len)});
    for (size_t i = 0; i < key_data_len; i++)
        f.push_back(uint8_t(0xa0 + i));
    // These come after the body the header claims, so a parser has to tell them apart by the
    // length field and not by the size of the buffer.
    f.insert(f.end(), trailing, 0xee);
    return f;
}

TEST(eapol_key_view, reads_every_field_at_its_offset_and_leaves_trailing_octets_out) {
    // The frame is 99 + 3 + 2 = 104 octets. The view must keep the first 102 as the frame and
    // report the last 2 as trailing.
    const bytes f = layout_frame(3, 2);
    auto v = parse_eapol_key(f);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->hdr.version, 2);
    EXPECT_EQ(v->hdr.length, EAPOL_KEY_BODY_LEN + 3);
    EXPECT_EQ(v->descriptor_type, EAPOL_KEY_TYPE_RSN);
    EXPECT_EQ(v->key_info, 0x138a);
    EXPECT_EQ(v->version(), KEY_DESC_HMAC_SHA1_AES);
    EXPECT_TRUE(v->has(KEY_INFO_KEY_TYPE | KEY_INFO_ACK | KEY_INFO_MIC | KEY_INFO_SECURE | KEY_INFO_ENCR_KEY_DATA));
    EXPECT_FALSE(v->has(KEY_INFO_INSTALL));
    EXPECT_EQ(v->key_index(), 0);
    EXPECT_EQ(v->key_length, 16);
    EXPECT_EQ(v->replay_counter()[0], 0x10);
    EXPECT_EQ(v->nonce()[31], 0x3f);
    EXPECT_EQ(v->iv()[0], 0x50);
    EXPECT_EQ(v->rsc()[7], 0x67);
    EXPECT_EQ(v->key_id()[0], 0x70);
    EXPECT_EQ(v->mic()[15], 0x8f);
    EXPECT_EQ(v->key_data_length, 3);
    EXPECT_EQ(v->frame.size(), f.size() - 2);
    EXPECT_EQ(v->trailing, 2u);
    auto kd = v->key_data();
    ASSERT_TRUE(kd);
    EXPECT_EQ(tohex(kd->data(), kd->size()), "a0a1a2");
}

TEST(eapol_key_view, refuses_frames_that_do_not_hold_what_they_claim) {
    struct row {
        const char *name;
        bytes frame;
        eapol_key_error why;
    };
    // The length stays correct here, so the packet type in the second octet is the sole reason to
    // refuse the frame.
    bytes not_key = layout_frame(0);
    not_key[1] = IEEE8021X_TYPE_EAP_PACKET;
    bytes body_too_long = layout_frame(4);
    body_too_long.pop_back(); // the header claims one octet more
    // The buffer keeps 100 octets, more than the minimum of 99. The refusal therefore has to come
    // from the claimed body length of 94, not from the size of the frame.
    bytes body_too_short = layout_frame(0, 1);
    body_too_short[3] = EAPOL_KEY_BODY_LEN - 1;
    bytes short_frame = layout_frame(0);
    short_frame.pop_back();
    // The 98-octet frame also claims a body of 95 with 94 octets present. Expecting too_short for
    // it fixes the order of the checks: overall size first, body length after.
    const row rows[] = {
        {"98 octets", short_frame, eapol_key_error::too_short},
        {"empty", {}, eapol_key_error::too_short},
        {"EAP packet", not_key, eapol_key_error::not_key},
        {"body past the frame", body_too_long, eapol_key_error::body_length},
        {"body below 95", body_too_short, eapol_key_error::body_length},
    };
    for (const auto &r : rows) {
        // Declared anew for each row, so that a reason left by the row before cannot pass for this
        // one's.
        eapol_key_error why{};
        EXPECT_FALSE(parse_eapol_key(r.frame, &why)) << r.name;
        EXPECT_EQ(why, r.why) << r.name;
    }
}

TEST(eapol_key_view, key_data_that_runs_past_the_body_reads_as_nothing) {
    bytes f = layout_frame(4);
    // Key Data Length is the last fixed field, so index 98 is its low octet. The header still
    // claims a body of 99, which matches the buffer, and just the inner length is wrong.
    f[EAPOL_KEY_FRAME_MIN - 1] = 5; // Key Data Length 5, 4 octets present
    auto v = parse_eapol_key(f);
    ASSERT_TRUE(v); // the fixed fields are still there for the receiver's MIC check
    EXPECT_FALSE(v->key_data());
    // The room comes from the body length, 99 - 95 = 4, and does not depend on the false Key Data
    // Length.
    EXPECT_EQ(v->key_data_room(), 4u);
}

TEST(eapol_key_writer, writes_the_layout_the_view_reads_and_a_mic_openssl_agrees_with) {
    const uint8_t kck[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                             0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    const uint8_t replay[8] = {0, 0, 0, 0, 0, 0, 0, 7};
    uint8_t nonce[32];
    for (int i = 0; i < 32; i++)
        nonce[i] = uint8_t(i);
    // One complete element: the length 5 covers the OUI, the type and one octet of data. Its 7
    // octets make the written frame 99 + 7 = 106 octets long.
    const uint8_t key_data[] = {0xdd, 0x05, 0x00, 0x0f, 0xac, 0x06, 0x42};
    // The descriptor version selects the MIC algorithm (HMAC-MD5, HMAC-SHA1 cut to 16 octets, or
    // AES-CMAC), so each one needs its own round trip.
    for (int ver : {KEY_DESC_HMAC_MD5_RC4, KEY_DESC_HMAC_SHA1_AES, KEY_DESC_AES_128_CMAC}) {
        SCOPED_TRACE(ver);
        uint8_t out[200];
        // No IV is given; the iv() check further down expects zeros in its place.
        const eapol_key_fields f{
            .eapol_version = 2,
            .descriptor_type = EAPOL_KEY_TYPE_RSN,
            .key_info = uint16_t(KEY_INFO_KEY_TYPE | KEY_INFO_MIC | ver),
            .key_length = 0,
            .replay_counter = replay,
            .nonce = nonce,
            .key_data = key_data,
        };
        const size_t len = write_eapol_key(out, f);
        ASSERT_EQ(len, EAPOL_KEY_FRAME_MIN + sizeof(key_data));
        // Copied before the MIC goes in, because the MIC is computed over the frame with its MIC
        // field set to zero. A copy taken after eapol_key_set_mic would give the oracle the wrong
        // input.
        const bytes zero_mic(out, out + len);
        ASSERT_EQ(eapol_key_set_mic({out, len}, kck), 0);

        auto v = parse_eapol_key({out, len});
        ASSERT_TRUE(v);
        EXPECT_EQ(v->key_info, f.key_info);
        EXPECT_EQ(v->replay_counter()[7], 7);
        EXPECT_EQ(v->nonce()[5], 5);
        EXPECT_EQ(v->iv()[0], 0);
        EXPECT_EQ(tohex(v->mic().data(), 16), tohex(oracle::mic(ver, bytes(kck, kck + 16), zero_mic)));
        EXPECT_TRUE(eapol_key_mic_valid(v->frame, kck));

        out[len - 1] ^= 1;
        EXPECT_FALSE(eapol_key_mic_valid({out, len}, kck)) << "a changed Key Data octet";
        // Flipping the same bit again restores the frame, so the next refusal is due to the wrong
        // key alone.
        out[len - 1] ^= 1;
        uint8_t other_kck[16] = {};
        EXPECT_FALSE(eapol_key_mic_valid({out, len}, other_kck));
    }
}

TEST(eapol_key_writer, refuses_a_short_buffer_and_fields_of_the_wrong_size) {
    // Room for exactly 4 octets of Key Data: 5 octets are refused with 0 and nothing is cut to
    // fit, while 4 fill the buffer to its last octet.
    uint8_t out[EAPOL_KEY_FRAME_MIN + 4];
    const uint8_t data[5] = {};
    const uint8_t short_nonce[31] = {};
    EXPECT_EQ(write_eapol_key(out, {.key_data = data}), 0u);
    EXPECT_EQ(write_eapol_key(out, {.nonce = short_nonce}), 0u);
    EXPECT_EQ(write_eapol_key(out, {.key_data = std::span(data).first(4)}), sizeof(out));
    EXPECT_EQ(eapol_key_set_mic({out, EAPOL_KEY_FRAME_MIN - 1}, data), -1);
    // The offset counts from the start of the body, hence the added header length. The field is
    // big-endian, so the version sits in its second octet.
    out[IEEE8021X_HDR_LEN + EAPOL_KEY_OFF_INFO + 1] = 4; // no such descriptor version
    EXPECT_FALSE(eapol_key_mic_valid(out, out));
}

TEST(kde, parses_every_kind_and_reads_the_typed_fields) {
    // Each KDE length counts the OUI and type as well as the data: the GTK's 0b is 4 + 2 + 5
    // octets, the IGTK's 1c is 4 + 2 + 6 + 16.
    bytes kd = unhex("30 02 01 00"                               // RSN IE (whole element)
                     "dd 06 0050f201 0100"                       // WPA IE
                     "dd 14 000fac04 00112233445566778899aabbccddeeff" // PMKID
                     "dd 0b 000fac01 06 00 0102030405"           // GTK: index 2, Tx
                     "dd 1c 000fac09 0510 010203040506 000102030405060708090a0b0c0d0e0f" // IGTK
                     "dd 0a 000fac03 020000000001"               // MAC address
                     "dd 08 000fac07 00000e10"                   // lifetime 3600
                     "dd 08 000fac08 0001 0003"                  // error
                     "dd 00 0000");                              // padding
    auto k = parse_kde(kd);
    ASSERT_TRUE(k);
    // The RSN and WPA elements keep their id and length octets, whereas the PMKID and MAC address
    // slices start after the OUI and type.
    EXPECT_EQ(tohex(k->rsn_ie.data(), k->rsn_ie.size()), "30020100");
    EXPECT_EQ(k->wpa_ie.size(), 8u);
    EXPECT_EQ(tohex(k->pmkid.data(), k->pmkid.size()), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(tohex(k->mac_addr.data(), k->mac_addr.size()), "020000000001");
    auto g = kde_gtk(*k);
    ASSERT_TRUE(g);
    // The first GTK octet is 06: the low two bits give index 2, and the bit worth 4 is the Tx
    // flag.
    EXPECT_EQ(g->key_index, 2);
    EXPECT_TRUE(g->tx);
    EXPECT_EQ(tohex(g->key.data(), g->key.size()), "0102030405");
    auto i = kde_igtk(*k);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->key_id, 0x1005); // little-endian
    EXPECT_EQ(tohex(i->ipn.data(), 6), "010203040506");
    EXPECT_EQ(i->key.size(), 16u);
    EXPECT_EQ(kde_lifetime(*k), 3600u);
    auto e = kde_error(*k);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mui, 1);
    EXPECT_EQ(e->error_type, 3);
    EXPECT_FALSE(kde_smk(*k)) << "absent";
}

TEST(kde, an_element_past_the_end_fails_and_short_typed_kdes_read_as_nothing) {
    // The length 0a promises 10 octets and 8 follow, so the whole parse fails. A lone dd has no
    // length octet to overrun and is accepted.
    EXPECT_FALSE(parse_kde(unhex("dd 0a 000fac01 0600 0102")));
    EXPECT_TRUE(parse_kde(unhex("dd")));

    // Every length here matches its data, so parse_kde succeeds and it is left to the typed
    // readers to refuse. The IGTK has 2 octets of key ID and then 5 of the 6 IPN octets.
    const bytes kd = unhex("dd 07 000fac07 000e10"    // lifetime of 3 octets
                           "dd 07 000fac08 000100"    // error of 3 octets
                           "dd 0b 000fac09 0100 0102030405" // IGTK without a whole IPN
                           "dd 27 000fac05" + std::string(70, '1')); // SMK of 35 octets
    auto k = parse_kde(kd);
    ASSERT_TRUE(k);
    EXPECT_FALSE(kde_lifetime(*k));
    EXPECT_FALSE(kde_error(*k));
    EXPECT_FALSE(kde_igtk(*k));
    EXPECT_FALSE(kde_smk(*k));
}

TEST(kde, write_kde_gives_what_parse_kde_reads) {
    uint8_t out[64];
    const uint8_t nonce[32] = {9};
    const size_t n = write_kde(out, KDE_NONCE, nonce);
    ASSERT_EQ(n, KDE_HDR_LEN + 32);
    auto k = parse_kde({out, n});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->nonce.size(), 32u);
    EXPECT_EQ(k->nonce[0], 9);
    // One octet too few gives 0, not a shortened element.
    EXPECT_EQ(write_kde({out, KDE_HDR_LEN + 31}, KDE_NONCE, nonce), 0u);
}

} // namespace
