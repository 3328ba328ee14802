// IEEE 802.11 elements and the WPA/RSN functions both personalities share:
// element parsing, frame BSSID, WPA/RSN IE parsing and comparison, PTK,
// PMKID and EAPOL-Key MIC, display names, and the shared 802.11 numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// ---------------------------------------------------------------------------
// Cipher, key-management and protocol bit sets
// ---------------------------------------------------------------------------

inline constexpr unsigned CIPHER_NONE = 0x01;
// Each cipher has its own bit, so a field can hold several: TKIP with CCMP is 0x18. "None" is a
// bit as well, which keeps it apart from 0, the result for an unknown selector.
inline constexpr unsigned CIPHER_WEP40 = 0x02;
inline constexpr unsigned CIPHER_WEP104 = 0x04;
inline constexpr unsigned CIPHER_TKIP = 0x08;
inline constexpr unsigned CIPHER_CCMP = 0x10;
inline constexpr unsigned CIPHER_AES_128_CMAC = 0x20; // management group cipher only

// One bit for each key management, again with 0 left for unknown. The SHA-256 variants have bits
// of their own and don't imply the plain ones.
inline constexpr unsigned AKM_IEEE8021X = 0x001;
inline constexpr unsigned AKM_PSK = 0x002;
inline constexpr unsigned AKM_NONE = 0x004;
inline constexpr unsigned AKM_IEEE8021X_NO_WPA = 0x008;
inline constexpr unsigned AKM_WPA_NONE = 0x010;
inline constexpr unsigned AKM_IEEE8021X_SHA256 = 0x080;
inline constexpr unsigned AKM_PSK_SHA256 = 0x100;

// Bits and not numbers, so a configuration that allows both is 0x3.
inline constexpr unsigned PROTO_WPA = 0x1;
inline constexpr unsigned PROTO_RSN = 0x2;

// EAPOL-Key key descriptor versions (low three bits of Key Information).
inline constexpr int KEY_DESC_HMAC_MD5_RC4 = 1;
// These are plain numbers, to be compared whole: 3 is not a combination of 1 and 2.
inline constexpr int KEY_DESC_HMAC_SHA1_AES = 2;
inline constexpr int KEY_DESC_AES_128_CMAC = 3;

// The three tests below look for any matching bit. For a set such as AKM_PSK | AKM_PSK_SHA256
// (0x102) this one is true although a plain PSK is in it, so pass the one AKM that was chosen.
inline constexpr bool akm_uses_sha256(unsigned akm) {
    return (akm & (AKM_IEEE8021X_SHA256 | AKM_PSK_SHA256)) != 0;
}
inline constexpr bool akm_is_psk(unsigned akm) { return (akm & (AKM_PSK | AKM_PSK_SHA256)) != 0; }
// AKM_IEEE8021X_NO_WPA is not counted: only the two 802.1X methods that WPA or RSN negotiates are.
inline constexpr bool akm_is_8021x(unsigned akm) {
    return (akm & (AKM_IEEE8021X | AKM_IEEE8021X_SHA256)) != 0;
}

// ---------------------------------------------------------------------------
// Suite selectors (OUI then type, one big-endian 32-bit value)
// ---------------------------------------------------------------------------

inline constexpr uint32_t suite_selector(uint32_t oui, uint8_t type) { return oui << 8 | type; }
// Three octets, which suite_selector moves up by one to make room for the type: 0x000fac with type
// 4 gives 0x000fac04, CCMP.
inline constexpr uint32_t OUI_RSN = 0x000fac;
inline constexpr uint32_t OUI_MICROSOFT = 0x0050f2; // WPA, WMM, WPS
inline constexpr uint32_t OUI_BROADCOM = 0x00904c;  // vendor HT capabilities
inline constexpr uint32_t OUI_WFA = 0x506f9a;       // P2P
// Octets a selector takes up inside an element, and so the step from one list entry to the next.
inline constexpr size_t SELECTOR_LEN = 4;

// The type numbers follow neither the order nor the values of the CIPHER_ bits (WEP104 is type 5
// but bit 0x04), so the conversion functions have to be used.
inline constexpr uint32_t RSN_CIPHER_SUITE_NONE = suite_selector(OUI_RSN, 0);
inline constexpr uint32_t RSN_CIPHER_SUITE_WEP40 = suite_selector(OUI_RSN, 1);
inline constexpr uint32_t RSN_CIPHER_SUITE_TKIP = suite_selector(OUI_RSN, 2);
inline constexpr uint32_t RSN_CIPHER_SUITE_CCMP = suite_selector(OUI_RSN, 4);
inline constexpr uint32_t RSN_CIPHER_SUITE_WEP104 = suite_selector(OUI_RSN, 5);
inline constexpr uint32_t RSN_CIPHER_SUITE_AES_128_CMAC = suite_selector(OUI_RSN, 6);
// AKM and cipher selectors overlap: 0x000fac02 is TKIP in a cipher list and PSK in an AKM list.
// Only the place in the element tells which is meant, hence a conversion function for each.
inline constexpr uint32_t RSN_AKM_SUITE_8021X = suite_selector(OUI_RSN, 1);
inline constexpr uint32_t RSN_AKM_SUITE_PSK = suite_selector(OUI_RSN, 2);
inline constexpr uint32_t RSN_AKM_SUITE_8021X_SHA256 = suite_selector(OUI_RSN, 5);
inline constexpr uint32_t RSN_AKM_SUITE_PSK_SHA256 = suite_selector(OUI_RSN, 6);

// The WPA selectors use the same type numbers under another OUI, so an RSN selector never equals a
// WPA one.
inline constexpr uint32_t WPA_CIPHER_SUITE_NONE = suite_selector(OUI_MICROSOFT, 0);
inline constexpr uint32_t WPA_CIPHER_SUITE_WEP40 = suite_selector(OUI_MICROSOFT, 1);
inline constexpr uint32_t WPA_CIPHER_SUITE_TKIP = suite_selector(OUI_MICROSOFT, 2);
inline constexpr uint32_t WPA_CIPHER_SUITE_CCMP = suite_selector(OUI_MICROSOFT, 4);
inline constexpr uint32_t WPA_CIPHER_SUITE_WEP104 = suite_selector(OUI_MICROSOFT, 5);
inline constexpr uint32_t WPA_AKM_SUITE_NONE = suite_selector(OUI_MICROSOFT, 0);
inline constexpr uint32_t WPA_AKM_SUITE_8021X = suite_selector(OUI_MICROSOFT, 1);
inline constexpr uint32_t WPA_AKM_SUITE_PSK = suite_selector(OUI_MICROSOFT, 2);
// The same value as WPA_AKM_SUITE_8021X and WPA_CIPHER_SUITE_WEP40; it is a header only at the
// start of the vendor payload.
inline constexpr uint32_t WPA_OUI_TYPE = suite_selector(OUI_MICROSOFT, 1); // WPA IE header

// Selector to bit (0 for anything unknown), and bit to selector (0 if none).
unsigned rsn_selector_to_cipher(uint32_t sel);
unsigned rsn_selector_to_akm(uint32_t sel);
// WPA and RSN need separate functions since the OUI is part of the selector; both lead to the same
// CIPHER_ and AKM_ bits.
unsigned wpa_selector_to_cipher(uint32_t sel);
unsigned wpa_selector_to_akm(uint32_t sel);
// The way back takes a single bit; a set of several has to be taken apart first, one call for
// each.
uint32_t cipher_to_rsn_selector(unsigned cipher);
uint32_t akm_to_rsn_selector(unsigned akm);
uint32_t cipher_to_wpa_selector(unsigned cipher);
uint32_t akm_to_wpa_selector(unsigned akm);

// RSN Capabilities bits.
inline constexpr uint16_t RSN_CAP_PREAUTH = 0x0001;
inline constexpr uint16_t RSN_CAP_NO_PAIRWISE = 0x0002;
inline constexpr uint16_t RSN_CAP_PTKSA_REPLAY_MASK = 0x000c; // value 3 = 16 counters
// Used after the mask: capabilities of 0x000c give (0x000c & 0x000c) >> 2 = 3. The field is a code
// and not the number of counters.
inline constexpr int RSN_CAP_PTKSA_REPLAY_SHIFT = 2;
inline constexpr uint16_t RSN_CAP_GTKSA_REPLAY_MASK = 0x0030;
inline constexpr int RSN_CAP_GTKSA_REPLAY_SHIFT = 4;
// Management frame protection: MFPR says it is required, MFPC that it is supported.
inline constexpr uint16_t RSN_CAP_MFPR = 0x0040;
inline constexpr uint16_t RSN_CAP_MFPC = 0x0080;
inline constexpr uint16_t RSN_CAP_PEERKEY_ENABLED = 0x0200;

inline constexpr uint16_t RSN_VERSION = 1;
inline constexpr uint16_t WPA_VERSION = 1;
// Entries of a PMKID list follow each other without gaps, so num_pmkid of them take num_pmkid * 16
// octets.
inline constexpr size_t PMKID_LEN = 16;
inline constexpr size_t WPA_NONCE_LEN = 32;
inline constexpr size_t PMK_LEN = 32;
inline constexpr size_t WPA_KCK_LEN = 16;
inline constexpr size_t WPA_KEK_LEN = 16;
inline constexpr size_t WPA_TK_CCMP_LEN = 16;
inline constexpr size_t WPA_TK_TKIP_LEN = 32;
// The sum of the three parts, KCK 16 + KEK 16 + TK 16. With TKIP the temporal key is 32, which
// gives 64. A change to one part has to be carried over here.
inline constexpr size_t PTK_LEN_CCMP = 48;
inline constexpr size_t PTK_LEN_TKIP = 64;

// Result of WPA/RSN IE parsing.
struct rsn_ie_info {
    // One of the PROTO_ bits. The other sets in this struct use the CIPHER_, AKM_ and RSN_CAP_
    // bits, not the selectors from the element.
    unsigned proto;
    // A set, since the element carries a list of pairwise suites; the group cipher has just one
    // suite there.
    unsigned pairwise_cipher;
    unsigned group_cipher;
    unsigned key_mgmt;
    unsigned capabilities;
    // Number of PMKIDs at pmkid, each PMKID_LEN octets. They are not copied, so the element's
    // buffer has to outlive this struct.
    size_t num_pmkid;
    const uint8_t *pmkid; // into the parsed IE, or nullptr
    unsigned mgmt_group_cipher;
};

// Both return 0 or a negative code and fill the defaults first.
int wpa_parse_wpa_ie_rsn(const uint8_t *ie, size_t len, rsn_ie_info *data);
// For the vendor-specific WPA element, which carries the Microsoft OUI; the function above is for
// the RSN element.
int wpa_parse_wpa_ie_wpa(const uint8_t *ie, size_t len, rsn_ie_info *data);
// RSN when the first octet is 48, WPA otherwise.
int parse_wpa_or_rsn_ie(const uint8_t *ie, size_t len, rsn_ie_info *data);

// 0 when equal, allowing ie1 (Beacon/Probe Response) to carry zero RSN
// Capabilities where ie2 (message 3/4) advertises some; -1 otherwise.
int compare_rsn_ie(const uint8_t *ie1, size_t ie1_len, const uint8_t *ie2, size_t ie2_len);

// ---------------------------------------------------------------------------
// Element parsing
// ---------------------------------------------------------------------------

enum parse_result : int { PARSE_OK = 0, PARSE_UNKNOWN = 1, PARSE_FAILED = -1 };

// Each slot points at an element's payload inside the caller's buffer.
// Vendor-specific payloads start with the OUI.
struct elem_set {
    // The octets are not terminated, so they are usable only together with ssid_len. A null
    // pointer means no such element, while a length of 0 with a pointer set is an element that is
    // there but empty.
    const uint8_t *ssid;
    const uint8_t *supp_rates;
    const uint8_t *fh_params;
    const uint8_t *ds_params;
    const uint8_t *cf_params;
    const uint8_t *tim;
    const uint8_t *ibss_params;
    const uint8_t *challenge;
    const uint8_t *power_cap;
    const uint8_t *supp_channels;
    const uint8_t *erp_info;
    const uint8_t *ht_capabilities;
    // Starts after the ID and length octets. parse_wpa_or_rsn_ie decides by the first octet of the
    // whole element, so give it elem_whole(rsn_ie, rsn_ie_len) and not this pointer.
    const uint8_t *rsn_ie;
    const uint8_t *ext_supp_rates;
    const uint8_t *mdie;
    const uint8_t *ftie;
    const uint8_t *timeout_int;
    const uint8_t *ht_operation;
    const uint8_t *link_id; // only when the payload is at least 18 octets
    const uint8_t *interworking;
    // This slot and the WMM, WPS, HT and P2P ones below all come from elements with
    // EID_VENDOR_SPECIFIC; the OUI and type at the start of the payload tell them apart.
    const uint8_t *wpa_ie;
    const uint8_t *wmm; // WMM Information or Parameter element; length tells
    const uint8_t *wmm_tspec;
    const uint8_t *wps_ie;
    const uint8_t *vendor_ht_cap;
    const uint8_t *p2p;

    // Payload octets only, without the two of the header. One octet is enough since an element's
    // own length field is one octet, at most 255. link_id has no counterpart here.
    uint8_t ssid_len;
    uint8_t supp_rates_len;
    uint8_t fh_params_len;
    uint8_t ds_params_len;
    uint8_t cf_params_len;
    uint8_t tim_len;
    uint8_t ibss_params_len;
    uint8_t challenge_len;
    uint8_t power_cap_len;
    uint8_t supp_channels_len;
    uint8_t erp_info_len;
    uint8_t ht_capabilities_len;
    uint8_t rsn_ie_len;
    uint8_t ext_supp_rates_len;
    uint8_t mdie_len;
    uint8_t ftie_len;
    uint8_t timeout_int_len;
    uint8_t ht_operation_len;
    uint8_t interworking_len;
    uint8_t wpa_ie_len;
    uint8_t wmm_len;
    uint8_t wmm_tspec_len;
    uint8_t wps_ie_len;
    uint8_t vendor_ht_cap_len;
    uint8_t p2p_len;
};

// The slots in elems point into start, so that buffer must stay in place and unchanged while they
// are used. Of the results only PARSE_FAILED is negative, so a test for < 0 lets PARSE_UNKNOWN
// pass.
parse_result parse_elements(const uint8_t *start, size_t len, elem_set *elems, int show_errors);

// The whole element (ID and length octets too) of a payload that
// parse_elements found, whose header always precedes it in the caller's
// buffer; empty when the element is absent.
inline std::span<const uint8_t> elem_whole(const uint8_t *payload, uint8_t len) {
    if (!payload)
        return {};
    // Steps back over the header: a payload of 20 octets gives a span of 22. It works only on a
    // pointer into the original buffer; a copied payload has no header in front of it.
    return {payload - 2, size_t(len) + 2};
}

// Pointer to the BSSID inside an 802.11 header, or nullptr.
const uint8_t *frame_bssid(const uint8_t *hdr, size_t len);

// ---------------------------------------------------------------------------
// Key derivation and MIC
// ---------------------------------------------------------------------------

int derive_ptk(const uint8_t *pmk, size_t pmk_len, const char *label, const uint8_t *addr1,
               const uint8_t *addr2, const uint8_t *nonce1, const uint8_t *nonce2, uint8_t *ptk,
               size_t ptk_len, int use_sha256);
// Returns nothing, so the caller gets no sign of failure. pmkid must have room for PMKID_LEN
// octets.
void compute_pmkid(const uint8_t *pmk, size_t pmk_len, const uint8_t *aa, const uint8_t *spa,
                   uint8_t *pmkid, int use_sha256);
// ver is one of the KEY_DESC_ numbers and selects the MIC algorithm. The key comes without a
// length, and so must be WPA_KCK_LEN octets. The result has to be checked before mic is used.
int compute_key_mic(const uint8_t *kck, int ver, const uint8_t *buf, size_t len, uint8_t *mic);

const char *cipher_name(unsigned cipher);
// proto is needed because a bit such as AKM_PSK doesn't say whether it was negotiated with WPA or
// with RSN.
const char *key_mgmt_name(unsigned key_mgmt, unsigned proto);

// ---------------------------------------------------------------------------
// IEEE 802.11 numbers shared by both personalities
// ---------------------------------------------------------------------------

// Element IDs.
enum : uint8_t {
    // The first octet of every element; the type is one octet wide to match.
    EID_SSID = 0,
    EID_SUPP_RATES = 1,
    EID_FH_PARAMS = 2,
    EID_DS_PARAMS = 3,
    EID_CF_PARAMS = 4,
    EID_TIM = 5,
    EID_IBSS_PARAMS = 6,
    EID_COUNTRY = 7,
    EID_CHALLENGE = 16,
    EID_PWR_CONSTRAINT = 32,
    EID_PWR_CAPABILITY = 33,
    EID_SUPPORTED_CHANNELS = 36,
    EID_ERP_INFO = 42,
    EID_HT_CAP = 45,
    // The value parse_wpa_or_rsn_ie looks for in the first octet to tell RSN from WPA.
    EID_RSN = 48,
    EID_EXT_SUPP_RATES = 50,
    EID_MOBILITY_DOMAIN = 54,
    EID_FAST_BSS_TRANSITION = 55,
    EID_TIMEOUT_INTERVAL = 56,
    EID_SECONDARY_CHANNEL_OFFSET = 62,
    EID_HT_OPERATION = 61,
    EID_MMIE = 76,
    EID_OVERLAPPING_BSS_SCAN = 74,
    EID_LINK_ID = 101,
    EID_INTERWORKING = 107,
    EID_EXT_CAPAB = 127,
    // Shared by all vendors, so the ID alone says nothing about the content: the OUI and type that
    // follow decide it.
    EID_VENDOR_SPECIFIC = 221,
};

// Vendor element types under OUI_MICROSOFT.
inline constexpr uint8_t WPA_IE_OUI_TYPE = 1;
// WMM has a subtype octet after the type, listed below: the Information and Parameter elements
// share elem_set::wmm, and TSPEC has its own slot.
inline constexpr uint8_t WMM_OUI_TYPE = 2;
inline constexpr uint8_t WMM_OUI_SUBTYPE_INFORMATION = 0;
inline constexpr uint8_t WMM_OUI_SUBTYPE_PARAMETER = 1;
inline constexpr uint8_t WMM_OUI_SUBTYPE_TSPEC = 2;
inline constexpr uint8_t WPS_OUI_TYPE = 4;
inline constexpr uint8_t VENDOR_HT_CAPAB_OUI_TYPE = 0x33; // under OUI_BROADCOM
inline constexpr uint8_t P2P_OUI_TYPE = 9;                // under OUI_WFA

// Frame control: type in bits 2-3, subtype in bits 4-7.
inline constexpr uint16_t FC_TYPE_MGMT = 0;
// The types are the numbers fc_type returns, not masks: a data frame has 2 << 2 = 0x0008 in its
// frame control.
inline constexpr uint16_t FC_TYPE_CTRL = 1;
inline constexpr uint16_t FC_TYPE_DATA = 2;
// From here on the values are bits at their place in the frame control field and can be tested
// with & directly.
inline constexpr uint16_t FC_TODS = 0x0100;
inline constexpr uint16_t FC_FROMDS = 0x0200;
inline constexpr uint16_t FC_MOREFRAG = 0x0400;
inline constexpr uint16_t FC_RETRY = 0x0800;
inline constexpr uint16_t FC_PWRMGT = 0x1000;
inline constexpr uint16_t FC_MOREDATA = 0x2000;
inline constexpr uint16_t FC_ISWEP = 0x4000;
inline constexpr uint16_t FC_ORDER = 0x8000;
// fc has to be in host byte order, as the field is little-endian on the air. A Beacon's 0x0080
// gives type 0 here and subtype 8 below.
inline constexpr unsigned fc_type(uint16_t fc) { return (fc >> 2) & 3; }
inline constexpr unsigned fc_subtype(uint16_t fc) { return (fc >> 4) & 0xf; }
// QoS data gives 2 << 2 | 8 << 4 = 0x0088. The arguments are not masked: a subtype of 16 would
// spill into bit 8, FC_TODS.
inline constexpr uint16_t fc_build(unsigned type, unsigned subtype) {
    return uint16_t(type << 2 | subtype << 4);
}

// Management subtypes.
enum : uint8_t {
    // Subtypes have a meaning only together with the type: 8 is a Beacon here and QoS data below,
    // 10 is Disassociation here and PS-Poll among control frames. Check fc_type first.
    STYPE_ASSOC_REQ = 0,
    STYPE_ASSOC_RESP = 1,
    STYPE_REASSOC_REQ = 2,
    STYPE_REASSOC_RESP = 3,
    STYPE_PROBE_REQ = 4,
    STYPE_PROBE_RESP = 5,
    STYPE_BEACON = 8,
    STYPE_ATIM = 9,
    STYPE_DISASSOC = 10,
    STYPE_AUTH = 11,
    STYPE_DEAUTH = 12,
    STYPE_ACTION = 13,
};
// Control subtypes.
inline constexpr uint8_t STYPE_PSPOLL = 10;
// Data subtypes.
inline constexpr uint8_t STYPE_DATA = 0;
inline constexpr uint8_t STYPE_NULLFUNC = 4;
inline constexpr uint8_t STYPE_QOS_DATA = 8;
// Data subtypes are built from bits: 8 marks QoS and 4 marks a frame without data, so 12 is both.
inline constexpr uint8_t STYPE_QOS_NULL = 12;

// Frame control 2, duration 2, three addresses of 6 and sequence control 2. The fourth address and
// the QoS control field are not included and come on top.
inline constexpr size_t IEEE80211_HDRLEN = 24;

// Authentication algorithms.
inline constexpr uint16_t WLAN_AUTH_OPEN = 0;
inline constexpr uint16_t WLAN_AUTH_SHARED_KEY = 1;
inline constexpr uint16_t WLAN_AUTH_LEAP = 0x80;
inline constexpr size_t AUTH_CHALLENGE_LEN = 128;

// Capability Information bits.
inline constexpr uint16_t CAPAB_ESS = 0x0001;
// Flags, combined with |: an access point with encryption sends at least CAPAB_ESS |
// CAPAB_PRIVACY, 0x0011.
inline constexpr uint16_t CAPAB_IBSS = 0x0002;
inline constexpr uint16_t CAPAB_CF_POLLABLE = 0x0004;
inline constexpr uint16_t CAPAB_CF_POLL_REQUEST = 0x0008;
inline constexpr uint16_t CAPAB_PRIVACY = 0x0010;
inline constexpr uint16_t CAPAB_SHORT_PREAMBLE = 0x0020;
inline constexpr uint16_t CAPAB_PBCC = 0x0040;
inline constexpr uint16_t CAPAB_CHANNEL_AGILITY = 0x0080;
inline constexpr uint16_t CAPAB_SPECTRUM_MGMT = 0x0100;
inline constexpr uint16_t CAPAB_SHORT_SLOT_TIME = 0x0400;
inline constexpr uint16_t CAPAB_DSSS_OFDM = 0x2000;

// Status codes.
enum : uint16_t {
    // The only value that means acceptance; all the others refuse the request.
    STATUS_SUCCESS = 0,
    STATUS_UNSPECIFIED_FAILURE = 1,
    STATUS_CAPS_UNSUPPORTED = 10,
    STATUS_REASSOC_NO_ASSOC = 11,
    STATUS_ASSOC_DENIED_UNSPEC = 12,
    STATUS_NOT_SUPPORTED_AUTH_ALG = 13,
    STATUS_UNKNOWN_AUTH_TRANSACTION = 14,
    STATUS_CHALLENGE_FAIL = 15,
    STATUS_AUTH_TIMEOUT = 16,
    STATUS_AP_UNABLE_TO_HANDLE_NEW_STA = 17,
    STATUS_ASSOC_DENIED_RATES = 18,
    STATUS_ASSOC_DENIED_NOSHORT = 19,
    STATUS_ASSOC_DENIED_NO_HT = 27,
    STATUS_ASSOC_REJECTED_TEMPORARILY = 30,
    STATUS_ROBUST_MGMT_FRAME_POLICY_VIOLATION = 31,
    STATUS_REQUEST_DECLINED = 37,
    STATUS_INVALID_IE = 40,
    STATUS_GROUP_CIPHER_NOT_VALID = 41,
    STATUS_PAIRWISE_CIPHER_NOT_VALID = 42,
    STATUS_AKMP_NOT_VALID = 43,
    STATUS_UNSUPPORTED_RSN_IE_VERSION = 44,
    STATUS_INVALID_RSN_IE_CAPAB = 45,
    STATUS_CIPHER_REJECTED_PER_POLICY = 46,
    STATUS_INVALID_LISTEN_INTERVAL = 51,
    STATUS_INVALID_MDIE = 54,
};

// Reason codes.
enum : uint16_t {
    // Reason codes go with Deauthentication and Disassociation, status codes with responses. The
    // same fault has different numbers: a bad group cipher is status 41 but reason 18. Both enums
    // are plain 16-bit numbers, so the compiler won't notice a mix-up.
    REASON_UNSPECIFIED = 1,
    REASON_PREV_AUTH_NOT_VALID = 2,
    REASON_DEAUTH_LEAVING = 3,
    REASON_DISASSOC_DUE_TO_INACTIVITY = 4,
    REASON_DISASSOC_AP_BUSY = 5,
    REASON_CLASS2_FRAME_FROM_NONAUTH_STA = 6,
    REASON_CLASS3_FRAME_FROM_NONASSOC_STA = 7,
    REASON_DISASSOC_STA_HAS_LEFT = 8,
    REASON_STA_REQ_ASSOC_WITHOUT_AUTH = 9,
    REASON_INVALID_IE = 13,
    REASON_MICHAEL_MIC_FAILURE = 14,
    REASON_4WAY_HANDSHAKE_TIMEOUT = 15,
    REASON_GROUP_KEY_UPDATE_TIMEOUT = 16,
    REASON_IE_IN_4WAY_DIFFERS = 17,
    REASON_GROUP_CIPHER_NOT_VALID = 18,
    REASON_PAIRWISE_CIPHER_NOT_VALID = 19,
    REASON_AKMP_NOT_VALID = 20,
    REASON_UNSUPPORTED_RSN_IE_VERSION = 21,
    REASON_INVALID_RSN_IE_CAPAB = 22,
    REASON_IEEE_802_1X_AUTH_FAILED = 23,
    REASON_CIPHER_SUITE_REJECTED = 24,
    REASON_DISASSOC_LOW_ACK = 34,
};

// Action frame categories.
enum : uint8_t {
    // The first octet of an Action frame's body; what the following octets mean depends on it.
    ACTION_SPECTRUM_MGMT = 0,
    ACTION_QOS = 1,
    ACTION_DLS = 2,
    ACTION_BLOCK_ACK = 3,
    ACTION_PUBLIC = 4,
    ACTION_RADIO_MEASUREMENT = 5,
    ACTION_FT = 6,
    ACTION_HT = 7,
    ACTION_SA_QUERY = 8,
    ACTION_WMM = 17,
    ACTION_VENDOR_SPECIFIC = 127,
};
// The action octet after ACTION_SA_QUERY.
inline constexpr uint8_t SA_QUERY_REQUEST = 0;
inline constexpr uint8_t SA_QUERY_RESPONSE = 1;
// The response repeats the identifier of the request, which is how the two are matched.
inline constexpr size_t SA_QUERY_TR_ID_LEN = 2;

// The rest of the folder's face: other folders include this header alone.
#include "common/ctrl_client.h"
#include "common/ctrl_server.h"
#include "common/eapol_key.h"
