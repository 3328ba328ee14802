// The IEEE 802.1X header, the EAPOL-Key frame (layout, Key Information
// bits, a bounds-checked view and a writer, the MIC over a whole frame) and
// the Key Data Encapsulations, as both personalities read and write them.
// Other folders reach it through common/common.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/common.h"

// ---------------------------------------------------------------------------
// IEEE 802.1X header
// ---------------------------------------------------------------------------

inline constexpr size_t IEEE8021X_HDR_LEN = 4;
enum : uint8_t {
    IEEE8021X_TYPE_EAP_PACKET = 0,
    IEEE8021X_TYPE_EAPOL_START = 1,
    IEEE8021X_TYPE_EAPOL_LOGOFF = 2,
    IEEE8021X_TYPE_EAPOL_KEY = 3,
    IEEE8021X_TYPE_EAPOL_ENCAPSULATED_ASF_ALERT = 4,
};

struct ieee8021x_hdr {
    uint8_t version;
    uint8_t type;
    uint16_t length; // body octets, big-endian on the wire
};

// The first four octets of frame, or nothing when it is shorter.
std::optional<ieee8021x_hdr> parse_ieee8021x_hdr(std::span<const uint8_t> frame);
// Writes the header into out (at least IEEE8021X_HDR_LEN octets).
void write_ieee8021x_hdr(std::span<uint8_t, IEEE8021X_HDR_LEN> out, const ieee8021x_hdr &hdr);

// ---------------------------------------------------------------------------
// EAPOL-Key layout
// ---------------------------------------------------------------------------

// Body offsets (after the 4-octet 802.1X header); multi-octet fields are
// big-endian.
enum : size_t {
    EAPOL_KEY_OFF_TYPE = 0,
    EAPOL_KEY_OFF_INFO = 1,
    EAPOL_KEY_OFF_KEY_LENGTH = 3,
    EAPOL_KEY_OFF_REPLAY = 5,
    EAPOL_KEY_OFF_NONCE = 13,
    EAPOL_KEY_OFF_IV = 45,
    EAPOL_KEY_OFF_RSC = 61,
    EAPOL_KEY_OFF_ID = 69,
    EAPOL_KEY_OFF_MIC = 77,
    EAPOL_KEY_OFF_DATA_LEN = 93,
    EAPOL_KEY_BODY_LEN = 95,
};
inline constexpr size_t EAPOL_KEY_FRAME_MIN = IEEE8021X_HDR_LEN + EAPOL_KEY_BODY_LEN; // 99
inline constexpr size_t EAPOL_KEY_REPLAY_LEN = 8;
inline constexpr size_t EAPOL_KEY_IV_LEN = 16;
inline constexpr size_t EAPOL_KEY_RSC_LEN = 8;
inline constexpr size_t EAPOL_KEY_ID_LEN = 8;
inline constexpr size_t EAPOL_KEY_MIC_LEN = 16;

inline constexpr uint8_t EAPOL_KEY_TYPE_RSN = 2;
inline constexpr uint8_t EAPOL_KEY_TYPE_WPA = 254;

// Key Information bits.
enum : uint16_t {
    KEY_INFO_TYPE_MASK = 0x0007, // key descriptor version
    KEY_INFO_KEY_TYPE = 0x0008,  // pairwise
    KEY_INFO_KEY_INDEX_MASK = 0x0030,
    KEY_INFO_KEY_INDEX_SHIFT = 4,
    KEY_INFO_INSTALL = 0x0040,
    KEY_INFO_ACK = 0x0080,
    KEY_INFO_MIC = 0x0100,
    KEY_INFO_SECURE = 0x0200,
    KEY_INFO_ERROR = 0x0400,
    KEY_INFO_REQUEST = 0x0800,
    KEY_INFO_ENCR_KEY_DATA = 0x1000,
    KEY_INFO_SMK_MESSAGE = 0x2000,
};

// A received EAPOL-Key frame, checked once: every fixed field lies inside
// the frame and is read through the accessors. `frame` is the 802.1X header and body without the octets that
// followed the body; Key Data is reached through key_data(), which says
// whether its length fits (receivers check that at different points).
struct eapol_key_view {
    ieee8021x_hdr hdr;
    uint8_t descriptor_type;
    uint16_t key_info;
    uint16_t key_length;
    uint16_t key_data_length;
    std::span<const uint8_t> frame;
    size_t trailing; // octets after the 802.1X body

    std::span<const uint8_t, EAPOL_KEY_REPLAY_LEN> replay_counter() const { return field<EAPOL_KEY_OFF_REPLAY, EAPOL_KEY_REPLAY_LEN>(); }
    std::span<const uint8_t, WPA_NONCE_LEN> nonce() const { return field<EAPOL_KEY_OFF_NONCE, WPA_NONCE_LEN>(); }
    std::span<const uint8_t, EAPOL_KEY_IV_LEN> iv() const { return field<EAPOL_KEY_OFF_IV, EAPOL_KEY_IV_LEN>(); }
    std::span<const uint8_t, EAPOL_KEY_RSC_LEN> rsc() const { return field<EAPOL_KEY_OFF_RSC, EAPOL_KEY_RSC_LEN>(); }
    std::span<const uint8_t, EAPOL_KEY_ID_LEN> key_id() const { return field<EAPOL_KEY_OFF_ID, EAPOL_KEY_ID_LEN>(); }
    std::span<const uint8_t, EAPOL_KEY_MIC_LEN> mic() const { return field<EAPOL_KEY_OFF_MIC, EAPOL_KEY_MIC_LEN>(); }

    int version() const { return key_info & KEY_INFO_TYPE_MASK; }
    bool has(uint16_t bits) const { return (key_info & bits) == bits; }
    int key_index() const { return (key_info & KEY_INFO_KEY_INDEX_MASK) >> KEY_INFO_KEY_INDEX_SHIFT; }
    // Octets of the body after the fixed fields.
    size_t key_data_room() const { return frame.size() - EAPOL_KEY_FRAME_MIN; }
    // Key Data, or nothing when Key Data Length runs past the body.
    std::optional<std::span<const uint8_t>> key_data() const {
        if (key_data_length > key_data_room())
            return std::nullopt;
        return frame.subspan(EAPOL_KEY_FRAME_MIN, key_data_length);
    }

private:
    // Fixed fields lie inside frame: parse_eapol_key checked the 95 octets.
    template <size_t Off, size_t Len> std::span<const uint8_t, Len> field() const {
        return std::span<const uint8_t, Len>(frame.data() + IEEE8021X_HDR_LEN + Off, Len);
    }
};

enum class eapol_key_error : int {
    too_short,   // fewer than 99 octets
    not_key,     // 802.1X packet type is not EAPOL-Key
    body_length, // body length above the frame or below 95
};

// Nothing (and the reason in *why, when given) unless frame holds a whole
// EAPOL-Key frame: header, 95 body octets and the body length it claims.
std::optional<eapol_key_view> parse_eapol_key(std::span<const uint8_t> frame, eapol_key_error *why = nullptr);

// The fields of a frame to send; spans left empty are written as zeros.
struct eapol_key_fields {
    uint8_t eapol_version;
    uint8_t descriptor_type;
    uint16_t key_info;
    uint16_t key_length;
    std::span<const uint8_t> replay_counter; // EAPOL_KEY_REPLAY_LEN
    std::span<const uint8_t> nonce;          // WPA_NONCE_LEN
    std::span<const uint8_t> iv;             // EAPOL_KEY_IV_LEN
    std::span<const uint8_t> rsc;            // EAPOL_KEY_RSC_LEN
    std::span<const uint8_t> key_data;       // already encrypted when it is to be; may
                                             // already lie in place in the output
};

// Writes header, body and Key Data with a zero MIC into out; returns the
// frame length, or 0 when out is too small or a field has the wrong size.
size_t write_eapol_key(std::span<uint8_t> out, const eapol_key_fields &f);

// Computes the MIC of a whole frame (its MIC field zero) with the KCK for
// the frame's own descriptor version and writes it into place; 0 or -1.
int eapol_key_set_mic(std::span<uint8_t> frame, const uint8_t *kck);
// True when the frame's MIC is the one the KCK gives (constant-time).
bool eapol_key_mic_valid(std::span<const uint8_t> frame, const uint8_t *kck);

// ---------------------------------------------------------------------------
// Key Data Encapsulations
// ---------------------------------------------------------------------------

// KDE data types (OUI 00-0F-AC).
enum : uint8_t {
    KDE_GTK = 1,
    KDE_MAC_ADDR = 3,
    KDE_PMKID = 4,
    KDE_SMK = 5,
    KDE_NONCE = 6,
    KDE_LIFETIME = 7,
    KDE_ERROR = 8,
    KDE_IGTK = 9,
};
inline constexpr size_t KDE_HDR_LEN = 6; // 0xDD, length, OUI, type

// Parsed Key Data: views into the caller's buffer, empty when absent. The
// IEs are whole elements; the KDE slots hold the data after the selector.
struct kde_set {
    std::span<const uint8_t> rsn_ie;
    std::span<const uint8_t> wpa_ie;
    std::span<const uint8_t> pmkid; // PMKID_LEN octets
    std::span<const uint8_t> gtk;   // key-ID octet, reserved octet, GTK
    std::span<const uint8_t> mac_addr;
    std::span<const uint8_t> smk;
    std::span<const uint8_t> nonce;
    std::span<const uint8_t> lifetime;
    std::span<const uint8_t> error;
    std::span<const uint8_t> igtk;
};

// Nothing when an element runs past the end of the Key Data; a 0xDD octet
// followed by a zero length (or by nothing) is padding and ends the walk.
std::optional<kde_set> parse_kde(std::span<const uint8_t> key_data);

// Typed reads of single KDEs; each gives nothing when the slot is absent or
// too short for its fixed fields.
struct gtk_kde {
    int key_index; // bits 0-1 of the key-ID octet
    bool tx;       // bit 2
    std::span<const uint8_t> key;
};
std::optional<gtk_kde> kde_gtk(const kde_set &k);

struct igtk_kde {
    uint16_t key_id;                   // little-endian on the wire
    std::span<const uint8_t, 6> ipn;   // packet number, little-endian
    std::span<const uint8_t> key;      // the rest (16 octets for AES-128-CMAC)
};
std::optional<igtk_kde> kde_igtk(const kde_set &k);

struct smk_kde {
    std::span<const uint8_t, PMK_LEN> smk;
    std::span<const uint8_t, WPA_NONCE_LEN> nonce;
};
std::optional<smk_kde> kde_smk(const kde_set &k);

std::optional<uint32_t> kde_lifetime(const kde_set &k); // seconds

struct error_kde {
    uint16_t mui;
    uint16_t error_type;
};
std::optional<error_kde> kde_error(const kde_set &k);

// Appends one KDE (header and data) at out; returns the octets written or 0
// when it does not fit.
size_t write_kde(std::span<uint8_t> out, uint8_t type, std::span<const uint8_t> data);
