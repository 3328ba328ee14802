// IEEE 802.1X header, EAPOL-Key view, writer and MIC, and the KDE parser.
#include "common/eapol_key.h"

#include <cstring>

#include "crypto/crypto.h"
#include "runtime/runtime.h"

// The length field is passed on unchecked; parse_eapol_key compares it with the octets that came.
std::optional<ieee8021x_hdr> parse_ieee8021x_hdr(std::span<const uint8_t> frame) {
    if (frame.size() < IEEE8021X_HDR_LEN)
        return std::nullopt;
    return ieee8021x_hdr{frame[0], frame[1], get_be16(frame.data() + 2)};
}

void write_ieee8021x_hdr(std::span<uint8_t, IEEE8021X_HDR_LEN> out, const ieee8021x_hdr &hdr) {
    out[0] = hdr.version;
    out[1] = hdr.type;
    put_be16(out.data() + 2, hdr.length);
}

std::optional<eapol_key_view> parse_eapol_key(std::span<const uint8_t> frame, eapol_key_error *why) {
    auto fail = [why](eapol_key_error e) -> std::optional<eapol_key_view> {
        if (why)
            *why = e;
        return std::nullopt;
    };
    if (frame.size() < EAPOL_KEY_FRAME_MIN)
        return fail(eapol_key_error::too_short);
    auto hdr = parse_ieee8021x_hdr(frame);
    if (!hdr)
        return fail(eapol_key_error::too_short);
    if (hdr->type != IEEE8021X_TYPE_EAPOL_KEY)
        return fail(eapol_key_error::not_key);
    // The size check above keeps the subtraction from wrapping. The length may fall short of the
    // frame but not exceed it: with 101 octets received and a length of 95, frame is the first 99
    // and trailing is 2. key_data_length is the raw field, not compared with the body here.
    if (hdr->length > frame.size() - IEEE8021X_HDR_LEN || hdr->length < EAPOL_KEY_BODY_LEN)
        return fail(eapol_key_error::body_length);

    // One check above covers every fixed field: the body holds 95 octets.
    const auto whole = frame.first(IEEE8021X_HDR_LEN + hdr->length);
    const uint8_t *body = whole.data() + IEEE8021X_HDR_LEN;
    return eapol_key_view{
        .hdr = *hdr,
        .descriptor_type = body[EAPOL_KEY_OFF_TYPE],
        .key_info = get_be16(body + EAPOL_KEY_OFF_INFO),
        .key_length = get_be16(body + EAPOL_KEY_OFF_KEY_LENGTH),
        .key_data_length = get_be16(body + EAPOL_KEY_OFF_DATA_LEN),
        .frame = whole,
        .trailing = frame.size() - whole.size(),
    };
}

size_t write_eapol_key(std::span<uint8_t> out, const eapol_key_fields &f) {
    // An empty span means the field stays zero; any other wrong size is refused before out is
    // touched.
    auto sized = [](std::span<const uint8_t> s, size_t n) { return s.empty() || s.size() == n; };
    if (!sized(f.replay_counter, EAPOL_KEY_REPLAY_LEN) || !sized(f.nonce, WPA_NONCE_LEN) ||
        !sized(f.iv, EAPOL_KEY_IV_LEN) || !sized(f.rsc, EAPOL_KEY_RSC_LEN))
        return 0;
    // The header's 16-bit length has to hold the 95-octet body and the key data, so at most 65440
    // octets of key data fit.
    if (f.key_data.size() > 0xffff - EAPOL_KEY_BODY_LEN)
        return 0;
    const size_t len = EAPOL_KEY_FRAME_MIN + f.key_data.size();
    if (out.size() < len)
        return 0;
    // Only the fixed part is cleared, so key data already in place survives. The MIC is left zero;
    // eapol_key_set_mic has to run after all fields are written.
    std::memset(out.data(), 0, EAPOL_KEY_FRAME_MIN);
    write_ieee8021x_hdr(out.first<IEEE8021X_HDR_LEN>(),
                        {f.eapol_version, IEEE8021X_TYPE_EAPOL_KEY, uint16_t(len - IEEE8021X_HDR_LEN)});
    uint8_t *body = out.data() + IEEE8021X_HDR_LEN;
    body[EAPOL_KEY_OFF_TYPE] = f.descriptor_type;
    put_be16(body + EAPOL_KEY_OFF_INFO, f.key_info);
    put_be16(body + EAPOL_KEY_OFF_KEY_LENGTH, f.key_length);
    // memmove: Key Data may already sit in place in out.
    auto put = [body](size_t off, std::span<const uint8_t> s) {
        if (!s.empty())
            std::memmove(body + off, s.data(), s.size());
    };
    put(EAPOL_KEY_OFF_REPLAY, f.replay_counter);
    put(EAPOL_KEY_OFF_NONCE, f.nonce);
    put(EAPOL_KEY_OFF_IV, f.iv);
    put(EAPOL_KEY_OFF_RSC, f.rsc);
    put_be16(body + EAPOL_KEY_OFF_DATA_LEN, uint16_t(f.key_data.size()));
    put(EAPOL_KEY_BODY_LEN, f.key_data);
    return len;
}

namespace {

constexpr size_t mic_offset = IEEE8021X_HDR_LEN + EAPOL_KEY_OFF_MIC;

// The MIC of the frame as if its MIC field were zero, without a copy.
int frame_mic(std::span<const uint8_t> frame, const uint8_t *kck, uint8_t *mic) {
    // Without this the third length below could wrap and the reads run past the frame. The MIC
    // covers the whole span passed in, so trailing octets must be cut off first, as
    // parse_eapol_key does in frame.
    if (frame.size() < EAPOL_KEY_FRAME_MIN)
        return -1;
    static constexpr uint8_t zero[EAPOL_KEY_MIC_LEN] = {};
    const uint8_t *addr[3] = {frame.data(), zero, frame.data() + mic_offset + EAPOL_KEY_MIC_LEN};
    const size_t len[3] = {mic_offset, EAPOL_KEY_MIC_LEN, frame.size() - mic_offset - EAPOL_KEY_MIC_LEN};
    // The algorithm is picked by the low bits of the frame's own key_info, so that field must be
    // set before the MIC is computed.
    const int ver = get_be16(frame.data() + IEEE8021X_HDR_LEN + EAPOL_KEY_OFF_INFO) & KEY_INFO_TYPE_MASK;
    switch (ver) {
    case KEY_DESC_HMAC_MD5_RC4:
        return hmac_md5_v(kck, WPA_KCK_LEN, 3, addr, len, mic);
    case KEY_DESC_HMAC_SHA1_AES: {
        uint8_t hash[SHA1_MAC_LEN];
        // HMAC-SHA1 gives 20 octets and the field holds 16, so the digest goes to a buffer of its
        // own and is cut.
        if (hmac_sha1_v(kck, WPA_KCK_LEN, 3, addr, len, hash))
            return -1;
        std::memcpy(mic, hash, EAPOL_KEY_MIC_LEN);
        std::memset(hash, 0, sizeof(hash));
        return 0;
    }
    case KEY_DESC_AES_128_CMAC:
        return aes_cmac_v(kck, 3, addr, len, mic);
    default:
        return -1;
    }
}

} // namespace

int eapol_key_set_mic(std::span<uint8_t> frame, const uint8_t *kck) {
    uint8_t mic[EAPOL_KEY_MIC_LEN];
    if (frame_mic(frame, kck, mic))
        return -1;
    std::memcpy(frame.data() + mic_offset, mic, EAPOL_KEY_MIC_LEN);
    return 0;
}

bool eapol_key_mic_valid(std::span<const uint8_t> frame, const uint8_t *kck) {
    uint8_t mic[EAPOL_KEY_MIC_LEN];
    if (frame_mic(frame, kck, mic))
        return false;
    // Constant-time comparison, so the time taken does not tell how many leading octets matched.
    return os_memcmp_const(mic, frame.data() + mic_offset, EAPOL_KEY_MIC_LEN) == 0;
}

// The spans returned point into key_data, which has to outlive them. An element that occurs twice
// replaces the earlier one, and an absent one stays an empty span.
std::optional<kde_set> parse_kde(std::span<const uint8_t> key_data) {
    kde_set ie{};
    const uint8_t *buf = key_data.data();
    const size_t len = key_data.size();
    size_t pos = 0;
    while (len - pos >= 2) {
        const uint8_t id = buf[pos];
        const size_t elen = buf[pos + 1];
        if (id == EID_VENDOR_SPECIFIC && elen == 0)
            break; // padding: 0xDD then zeros
        // With len 10 and pos 4, four octets follow the two-octet header: elen 4 passes and 5
        // fails the whole parse. Passing keeps pos at most len, so len - pos never wraps.
        if (elen > len - pos - 2) {
            debug_print(MSG_DEBUG, "WPA: EAPOL-Key Key Data underflow (ie=%d len=%d pos=%d)", id, int(elen),
                        int(pos));
            debug_hexdump_key(MSG_DEBUG, "WPA: Key Data", key_data);
            return std::nullopt;
        }
        const auto whole = key_data.subspan(pos, elen + 2);
        pos += elen + 2;
        if (id == EID_RSN) {
            ie.rsn_ie = whole;
        } else if (id != EID_VENDOR_SPECIFIC) {
            debug_hexdump(MSG_DEBUG, "WPA: Unrecognized EAPOL-Key Key Data IE", whole);
        } else if (elen >= 4) {
            const uint8_t *d = whole.data() + 2;
            const uint32_t selector = get_be32(d);
            const auto data = whole.subspan(KDE_HDR_LEN);
            // Matches a WPA element with version 1, least significant octet first. It is kept with
            // its header, like the RSN element, while the KDEs below keep only what follows the
            // selector.
            if (elen >= 6 && selector == WPA_OUI_TYPE && d[4] == 1 && d[5] == 0) {
                ie.wpa_ie = whole;
            } else if (selector == suite_selector(OUI_RSN, KDE_PMKID) && elen >= 4 + PMKID_LEN) {
                ie.pmkid = data.first(PMKID_LEN);
            } else if (selector >> 8 == OUI_RSN && elen >= 7) {
                // Needs at least three octets of data after the selector. A PMKID too short for
                // the branch above can land here and is ignored by the default case.
                std::span<const uint8_t> *slot = nullptr;
                switch (d[3]) {
                case KDE_GTK: slot = &ie.gtk; break;
                case KDE_MAC_ADDR: slot = &ie.mac_addr; break;
                case KDE_SMK: slot = &ie.smk; break;
                case KDE_NONCE: slot = &ie.nonce; break;
                case KDE_LIFETIME: slot = &ie.lifetime; break;
                case KDE_ERROR: slot = &ie.error; break;
                case KDE_IGTK: slot = &ie.igtk; break;
                default: break;
                }
                if (slot)
                    *slot = data;
            }
        }
    }
    return ie;
}

// An absent KDE is empty, so the first read fails and nullopt results. A first octet of 0x05 gives
// index 1 and a true flag; the length of the remaining key is not checked here.
std::optional<gtk_kde> kde_gtk(const kde_set &k) {
    byte_reader r(k.gtk);
    auto key_id = r.u8();
    if (!key_id || !r.skip(1))
        return std::nullopt;
    return gtk_kde{*key_id & 0x03, (*key_id & 0x04) != 0, r.rest()};
}

std::optional<igtk_kde> kde_igtk(const kde_set &k) {
    byte_reader r(k.igtk);
    // Little-endian, unlike the 16-bit fields of kde_error.
    auto key_id = r.le16();
    auto ipn = r.bytes(6);
    if (!key_id || !ipn)
        return std::nullopt;
    return igtk_kde{*key_id, ipn->first<6>(), r.rest()};
}

std::optional<smk_kde> kde_smk(const kde_set &k) {
    byte_reader r(k.smk);
    auto smk = r.bytes(PMK_LEN);
    auto nonce = r.bytes(WPA_NONCE_LEN);
    if (!smk || !nonce)
        return std::nullopt;
    return smk_kde{smk->first<PMK_LEN>(), nonce->first<WPA_NONCE_LEN>()};
}

std::optional<uint32_t> kde_lifetime(const kde_set &k) {
    byte_reader r(k.lifetime);
    return r.be32();
}

std::optional<error_kde> kde_error(const kde_set &k) {
    byte_reader r(k.error);
    auto mui = r.be16();
    auto type = r.be16();
    if (!mui || !type)
        return std::nullopt;
    return error_kde{*mui, *type};
}

size_t write_kde(std::span<uint8_t> out, uint8_t type, std::span<const uint8_t> data) {
    const size_t len = KDE_HDR_LEN + data.size();
    // The length octet also counts the 4-octet selector, leaving 251 for data. For 16 octets of
    // data it reads 20 and the element takes 22.
    if (data.size() > 255 - 4 || out.size() < len)
        return 0;
    out[0] = EID_VENDOR_SPECIFIC;
    out[1] = uint8_t(4 + data.size());
    put_be32(out.data() + 2, suite_selector(OUI_RSN, type));
    if (!data.empty())
        std::memcpy(out.data() + KDE_HDR_LEN, data.data(), data.size());
    return len;
}
