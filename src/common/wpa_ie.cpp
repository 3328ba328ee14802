// WPA and RSN information elements: suite selectors, parsing, the
// message 3/4 comparison and display names.
#include "common/common.h"
#include "runtime/runtime.h"

#include <cstring>

// Translates cipher and key management suites between 32-bit wire selectors and internal bit
// flags, parses WPA and RSN elements into rsn_ie_info, compares two RSN elements and names suites
// for display. The two public parsers differ only in the ie_kind they pass to parse_ie, which
// picks the matching selector functions, defaults and header layout. Selectors that are not
// recognised become 0, so they add nothing when a list is ORed into a mask. The parsers expect a
// whole element starting at its ID octet, and the PMKID pointer they return leads into it.
unsigned rsn_selector_to_cipher(uint32_t sel) {
    switch (sel) {
    case RSN_CIPHER_SUITE_NONE: return CIPHER_NONE;
    case RSN_CIPHER_SUITE_WEP40: return CIPHER_WEP40;
    case RSN_CIPHER_SUITE_TKIP: return CIPHER_TKIP;
    case RSN_CIPHER_SUITE_CCMP: return CIPHER_CCMP;
    case RSN_CIPHER_SUITE_WEP104: return CIPHER_WEP104;
    case RSN_CIPHER_SUITE_AES_128_CMAC: return CIPHER_AES_128_CMAC;
    default: return 0;
    }
}

unsigned rsn_selector_to_akm(uint32_t sel) {
    switch (sel) {
    case RSN_AKM_SUITE_8021X: return AKM_IEEE8021X;
    case RSN_AKM_SUITE_PSK: return AKM_PSK;
    case RSN_AKM_SUITE_8021X_SHA256: return AKM_IEEE8021X_SHA256;
    case RSN_AKM_SUITE_PSK_SHA256: return AKM_PSK_SHA256;
    default: return 0;
    }
}

// There is no AES-128-CMAC here, as the WPA layout has no group management suite; parse_ie leaves
// that field 0 for WPA.
unsigned wpa_selector_to_cipher(uint32_t sel) {
    switch (sel) {
    case WPA_CIPHER_SUITE_NONE: return CIPHER_NONE;
    case WPA_CIPHER_SUITE_WEP40: return CIPHER_WEP40;
    case WPA_CIPHER_SUITE_TKIP: return CIPHER_TKIP;
    case WPA_CIPHER_SUITE_CCMP: return CIPHER_CCMP;
    case WPA_CIPHER_SUITE_WEP104: return CIPHER_WEP104;
    default: return 0;
    }
}

unsigned wpa_selector_to_akm(uint32_t sel) {
    switch (sel) {
    case WPA_AKM_SUITE_NONE: return AKM_WPA_NONE;
    case WPA_AKM_SUITE_8021X: return AKM_IEEE8021X;
    case WPA_AKM_SUITE_PSK: return AKM_PSK;
    default: return 0;
    }
}

// Takes a single flag. A mask such as CCMP and TKIP together matches no case and gives 0, so a
// caller with several suites has to convert them one by one.
uint32_t cipher_to_rsn_selector(unsigned cipher) {
    switch (cipher) {
    case CIPHER_NONE: return RSN_CIPHER_SUITE_NONE;
    case CIPHER_WEP40: return RSN_CIPHER_SUITE_WEP40;
    case CIPHER_TKIP: return RSN_CIPHER_SUITE_TKIP;
    case CIPHER_CCMP: return RSN_CIPHER_SUITE_CCMP;
    case CIPHER_WEP104: return RSN_CIPHER_SUITE_WEP104;
    case CIPHER_AES_128_CMAC: return RSN_CIPHER_SUITE_AES_128_CMAC;
    default: return 0;
    }
}

uint32_t akm_to_rsn_selector(unsigned akm) {
    switch (akm) {
    case AKM_IEEE8021X: return RSN_AKM_SUITE_8021X;
    case AKM_PSK: return RSN_AKM_SUITE_PSK;
    case AKM_IEEE8021X_SHA256: return RSN_AKM_SUITE_8021X_SHA256;
    case AKM_PSK_SHA256: return RSN_AKM_SUITE_PSK_SHA256;
    default: return 0;
    }
}

uint32_t cipher_to_wpa_selector(unsigned cipher) {
    switch (cipher) {
    case CIPHER_NONE: return WPA_CIPHER_SUITE_NONE;
    case CIPHER_WEP40: return WPA_CIPHER_SUITE_WEP40;
    case CIPHER_TKIP: return WPA_CIPHER_SUITE_TKIP;
    case CIPHER_CCMP: return WPA_CIPHER_SUITE_CCMP;
    case CIPHER_WEP104: return WPA_CIPHER_SUITE_WEP104;
    default: return 0;
    }
}

// AKM_WPA_NONE converts only here, and the SHA-256 suites only in the RSN counterpart.
uint32_t akm_to_wpa_selector(unsigned akm) {
    switch (akm) {
    case AKM_WPA_NONE: return WPA_AKM_SUITE_NONE;
    case AKM_IEEE8021X: return WPA_AKM_SUITE_8021X;
    case AKM_PSK: return WPA_AKM_SUITE_PSK;
    default: return 0;
    }
}

namespace {

enum class ie_kind { rsn, wpa };

// Shared walk of both layouts; the RSN one goes on with the PMKID list and
// the group management suite.
int parse_ie(ie_kind kind, const uint8_t *ie, size_t len, rsn_ie_info *data) {
    const bool rsn = kind == ie_kind::rsn;
    const char *fn = rsn ? "wpa_parse_wpa_ie_rsn" : "wpa_parse_wpa_ie_wpa";
    *data = {};
    // Defaults go in before any check. They stand for each optional field the element leaves out,
    // and they are also present after an error, so the return value must be checked before data is
    // used.
    data->proto = rsn ? PROTO_RSN : PROTO_WPA;
    data->pairwise_cipher = data->group_cipher = rsn ? CIPHER_CCMP : CIPHER_TKIP;
    data->key_mgmt = AKM_IEEE8021X;
    // For RSN this value is set even when the element names no group management suite, so it does
    // not show that one was sent.
    data->mgmt_group_cipher = rsn ? CIPHER_AES_128_CMAC : 0;
    auto to_cipher = rsn ? rsn_selector_to_cipher : wpa_selector_to_cipher;
    auto to_akm = rsn ? rsn_selector_to_akm : wpa_selector_to_akm;

    if (len == 0)
        return -1;
    // RSN has ID, length and a two-octet version; WPA has a four-octet OUI and type before the
    // version. Checking this length first keeps the fixed reads below inside the element.
    const size_t hdr = rsn ? 4 : 8;
    if (len < hdr) {
        debug_print(MSG_DEBUG, "%s: ie len too short %lu", fn, static_cast<unsigned long>(len));
        return -1;
    }
    // The length octet must account for the buffer exactly: a 22-octet buffer needs 20 here.
    // Octets after the element are therefore refused.
    bool ok = ie[1] == len - 2;
    if (rsn)
        ok = ok && ie[0] == EID_RSN && get_le16(ie + 2) == RSN_VERSION;
    else
        ok = ok && ie[0] == EID_VENDOR_SPECIFIC && get_be32(ie + 2) == WPA_OUI_TYPE &&
             get_le16(ie + 6) == WPA_VERSION;
    if (!ok) {
        debug_print(MSG_DEBUG, "%s: malformed ie or unknown version", fn);
        return -2;
    }

    byte_reader r({ie + hdr, len - hdr});
    // An element may end after any complete field, and even right after the version, in which case
    // the defaults stay. One to three octets cannot hold a selector and give -3.
    if (r.remaining() >= SELECTOR_LEN) {
        data->group_cipher = to_cipher(*r.be32());
        if (rsn && data->group_cipher == CIPHER_AES_128_CMAC) {
            debug_print(MSG_DEBUG, "%s: AES-128-CMAC used as group cipher", fn);
            return -1;
        }
    } else if (r.remaining() > 0) {
        debug_print(MSG_DEBUG, "%s: ie length mismatch, %u too much", fn, unsigned(r.remaining()));
        return -3;
    }

    if (r.remaining() >= 2) {
        size_t count = *r.le16();
        // The count comes from the element, so it is checked before the loop reads: a count of 2
        // needs 8 octets left. A zero count is refused, since it would leave an empty mask.
        if (count == 0 || r.remaining() < count * SELECTOR_LEN) {
            debug_print(MSG_DEBUG, "%s: ie count botch (pairwise), count %u left %u", fn, unsigned(count),
                        unsigned(r.remaining()));
            return -4;
        }
        // The default must be cleared, or CCMP or TKIP would appear as offered when the list does
        // not name it. If no suite is recognised the mask stays 0 and parsing still goes on.
        data->pairwise_cipher = 0;
        for (size_t i = 0; i < count; i++)
            data->pairwise_cipher |= to_cipher(*r.be32());
        // AES-128-CMAC protects integrity and does not encrypt, so one such entry in the list
        // rejects the whole element.
        if (rsn && (data->pairwise_cipher & CIPHER_AES_128_CMAC)) {
            debug_print(MSG_DEBUG, "%s: AES-128-CMAC used as pairwise cipher", fn);
            return -1;
        }
    } else if (r.remaining() == 1) {
        debug_print(MSG_DEBUG, "%s: ie too short (for key mgmt)", fn);
        return -5;
    }

    if (r.remaining() >= 2) {
        size_t count = *r.le16();
        if (count == 0 || r.remaining() < count * SELECTOR_LEN) {
            debug_print(MSG_DEBUG, "%s: ie count botch (key mgmt), count %u left %u", fn, unsigned(count),
                        unsigned(r.remaining()));
            return -6;
        }
        // Same pattern as the pairwise list: drop the default, then collect the recognised suites.
        data->key_mgmt = 0;
        for (size_t i = 0; i < count; i++)
            data->key_mgmt |= to_akm(*r.be32());
    } else if (r.remaining() == 1) {
        debug_print(MSG_DEBUG, "%s: ie too short (for capabilities)", fn);
        return -7;
    }

    // From here on a lone leftover octet is no error; it ends up in the trailing octets message.
    if (r.remaining() >= 2)
        data->capabilities = *r.le16();

    if (rsn && r.remaining() >= 2) {
        data->num_pmkid = *r.le16();
        // The 16-bit count times 16 stays below 1 MiB, so the product cannot wrap.
        auto list = r.bytes(data->num_pmkid * PMKID_LEN);
        if (!list) {
            debug_print(MSG_DEBUG, "%s: PMKID underflow (num_pmkid=%lu left=%d)", fn,
                        static_cast<unsigned long>(data->num_pmkid), int(r.remaining()));
            // Reset so that data does not announce PMKIDs while pmkid is still null.
            data->num_pmkid = 0;
            return -9;
        }
        data->pmkid = data->num_pmkid ? list->data() : nullptr;
    }

    if (rsn && r.remaining() >= SELECTOR_LEN) {
        // Unlike the group and pairwise suites, an unrecognised selector here is an error.
        uint32_t sel = *r.be32();
        data->mgmt_group_cipher = to_cipher(sel);
        if (data->mgmt_group_cipher != CIPHER_AES_128_CMAC) {
            debug_print(MSG_DEBUG, "%s: Unsupported management group cipher 0x%x", fn, sel);
            return -10;
        }
    }

    if (r.remaining() > 0)
        debug_print(MSG_DEBUG, "%s: ie has %u trailing bytes - ignored", fn, unsigned(r.remaining()));
    return 0;
}

} // namespace

int wpa_parse_wpa_ie_rsn(const uint8_t *ie, size_t len, rsn_ie_info *data) {
    return parse_ie(ie_kind::rsn, ie, len, data);
}

int wpa_parse_wpa_ie_wpa(const uint8_t *ie, size_t len, rsn_ie_info *data) {
    return parse_ie(ie_kind::wpa, ie, len, data);
}

// Whatever does not start with the RSN ID goes to the WPA parser, which turns down a wrong ID with
// -2 and empty input with -1, before reading ie.
int parse_wpa_or_rsn_ie(const uint8_t *ie, size_t len, rsn_ie_info *data) {
    if (len >= 1 && ie[0] == EID_RSN)
        return wpa_parse_wpa_ie_rsn(ie, len, data);
    return wpa_parse_wpa_ie_wpa(ie, len, data);
}

// Returns 0 on a match and -1 otherwise. The order of arguments matters: only zero capabilities in
// ie1 are excused, not zero ones in ie2.
int compare_rsn_ie(const uint8_t *ie1, size_t ie1_len, const uint8_t *ie2, size_t ie2_len) {
    if (!ie1 || !ie2 || ie1_len != ie2_len)
        return -1;
    if (std::memcmp(ie1, ie2, ie1_len) == 0)
        return 0;
    // Longer than any element: nothing to reconcile.
    uint8_t copy[2 + 255];
    if (ie1_len > sizeof(copy))
        return -1;
    const size_t len = ie1_len;
    std::memcpy(copy, ie1, len);
    // A Beacon may carry zero RSN Capabilities where message 3/4 advertises
    // some; every offset is checked against the element before it is read.
    if (len >= 10) {
        // The capabilities have no fixed offset, as they follow two lists. With one pairwise and
        // one key management suite, the second count is at 14 and the capabilities at 20, so 22
        // octets are needed.
        size_t pairwise = get_le16(ie2 + 8);
        size_t akm_off = 10 + 4 * pairwise;
        if (akm_off + 2 <= len) {
            size_t akm = get_le16(ie2 + akm_off);
            size_t cap_off = 12 + 4 * (pairwise + akm);
            if (cap_off + 2 <= len && copy[cap_off] == 0 && copy[cap_off + 1] == 0 &&
                (ie2[cap_off] || ie2[cap_off + 1])) {
                copy[cap_off] = ie2[cap_off];
                copy[cap_off + 1] = ie2[cap_off + 1];
            }
        }
    }
    // The offsets came from the counts in ie2, but a difference in ie1's counts or suites still
    // shows here, because only the two capability octets were changed.
    return std::memcmp(copy, ie2, len) == 0 ? 0 : -1;
}

// Matches the exact mask: CCMP with TKIP is the one combination that has a name.
const char *cipher_name(unsigned cipher) {
    switch (cipher) {
    case CIPHER_NONE: return "NONE";
    case CIPHER_WEP40: return "WEP-40";
    case CIPHER_WEP104: return "WEP-104";
    case CIPHER_TKIP: return "TKIP";
    case CIPHER_CCMP: return "CCMP";
    case CIPHER_CCMP | CIPHER_TKIP: return "CCMP+TKIP";
    default: return "UNKNOWN";
    }
}

// proto affects just the 802.1X and PSK names, where a value other than RSN alone or RSN with WPA
// reads as WPA.
const char *key_mgmt_name(unsigned key_mgmt, unsigned proto) {
    const bool both = proto == (PROTO_RSN | PROTO_WPA);
    const bool rsn = proto == PROTO_RSN;
    switch (key_mgmt) {
    case AKM_IEEE8021X:
        return both ? "WPA2+WPA/IEEE 802.1X/EAP" : rsn ? "WPA2/IEEE 802.1X/EAP" : "WPA/IEEE 802.1X/EAP";
    case AKM_PSK: return both ? "WPA2-PSK+WPA-PSK" : rsn ? "WPA2-PSK" : "WPA-PSK";
    case AKM_NONE: return "NONE";
    case AKM_IEEE8021X_NO_WPA: return "IEEE 802.1X (no WPA)";
    case AKM_IEEE8021X_SHA256: return "WPA2-EAP-SHA256";
    case AKM_PSK_SHA256: return "WPA2-PSK-SHA256";
    default: return "UNKNOWN";
    }
}
