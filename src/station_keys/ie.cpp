// The station's IEs: its own WPA/RSN IE, the AP's IEs that message 3/4 is
// checked against, the status lines and the Key Data parser.
#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"
#include "station_keys/keys_internal.h"

namespace {

// Encodes, stores and reads the information elements a station exchanges while it joins a
// protected network. build_supp_ie turns the ciphers chosen in supp_sm into a WPA or RSN element,
// and the setters keep malloc'ed copies of the station's and the AP's elements in supp_sm, which
// owns them until supp_free_ies. parse_supp_kde maps the Key Data of a handshake frame to spans
// inside the caller's buffer, so that buffer has to outlive the result. The cipher and key
// management fields must be set before an element is built, and a failed build can leave part of
// the output written.
constexpr size_t WPA_IE_LEN = 24;
// 2 octets of ID and length, 2 of version, 16 from put_suites and 2 of capabilities make 22.
constexpr size_t RSN_IE_BASE_LEN = 22;
constexpr size_t RSN_IE_MGMT_LEN = RSN_IE_BASE_LEN + 2 + SELECTOR_LEN; // PMKID count, group management cipher

// 0 marks a cipher that cannot serve as group cipher, and put_suites refuses it. CIPHER_NONE ends
// up there too, although it is a valid pairwise choice.
uint32_t wpa_group_selector(unsigned c) {
    switch (c) {
    case CIPHER_CCMP: return WPA_CIPHER_SUITE_CCMP;
    case CIPHER_TKIP: return WPA_CIPHER_SUITE_TKIP;
    case CIPHER_WEP104: return WPA_CIPHER_SUITE_WEP104;
    case CIPHER_WEP40: return WPA_CIPHER_SUITE_WEP40;
    default: return 0;
    }
}
uint32_t rsn_group_selector(unsigned c) {
    switch (c) {
    case CIPHER_CCMP: return RSN_CIPHER_SUITE_CCMP;
    case CIPHER_TKIP: return RSN_CIPHER_SUITE_TKIP;
    case CIPHER_WEP104: return RSN_CIPHER_SUITE_WEP104;
    case CIPHER_WEP40: return RSN_CIPHER_SUITE_WEP40;
    default: return 0;
    }
}
// 0 = invalid; NONE is a valid pairwise suite of selector type 0.
bool pairwise_selector(unsigned c, uint32_t oui, uint32_t *sel) {
    switch (c) {
    case CIPHER_CCMP: *sel = suite_selector(oui, 4); return true;
    case CIPHER_TKIP: *sel = suite_selector(oui, 2); return true;
    case CIPHER_NONE: *sel = suite_selector(oui, 0); return true;
    default: return false;
    }
}
// The two AKM tables differ on purpose: AKM_WPA_NONE exists in the WPA table alone and the SHA256
// variants in the RSN table alone, so a key_mgmt valid for one element can fail for the other.
bool wpa_akm_selector(unsigned akm, uint32_t *sel) {
    switch (akm) {
    case AKM_IEEE8021X: *sel = WPA_AKM_SUITE_8021X; return true;
    case AKM_PSK: *sel = WPA_AKM_SUITE_PSK; return true;
    case AKM_WPA_NONE: *sel = WPA_AKM_SUITE_NONE; return true;
    default: return false;
    }
}
bool rsn_akm_selector(unsigned akm, uint32_t *sel) {
    switch (akm) {
    case AKM_IEEE8021X: *sel = RSN_AKM_SUITE_8021X; return true;
    case AKM_PSK: *sel = RSN_AKM_SUITE_PSK; return true;
    case AKM_IEEE8021X_SHA256: *sel = RSN_AKM_SUITE_8021X_SHA256; return true;
    case AKM_PSK_SHA256: *sel = RSN_AKM_SUITE_PSK_SHA256; return true;
    default: return false;
    }
}

// The suites common to both IEs: group, one pairwise, one AKM, written at p.
int put_suites(supp_sm *sm, uint8_t *p, uint32_t group, uint32_t oui, bool rsn) {
    // The three selectors are settled before the first write, so a refused cipher leaves the
    // octets at p untouched.
    if (!group) {
        debug_print(MSG_WARNING, "Invalid group cipher (%d).", sm->group_cipher);
        return -1;
    }
    uint32_t pairwise, akm;
    if (!pairwise_selector(sm->pairwise_cipher, oui, &pairwise)) {
        debug_print(MSG_WARNING, "Invalid pairwise cipher (%d).", sm->pairwise_cipher);
        return -1;
    }
    if (!(rsn ? rsn_akm_selector(sm->key_mgmt, &akm) : wpa_akm_selector(sm->key_mgmt, &akm))) {
        debug_print(MSG_WARNING, "Invalid key management type (%d).", sm->key_mgmt);
        return -1;
    }
    // Fills 16 octets: group at 0, pairwise count at 4, pairwise suite at 6, AKM count at 10, AKM
    // suite at 12. Selectors are big-endian while counts are little-endian; both counts are fixed
    // at 1.
    put_be32(p, group);
    put_le16(p + 4, 1);
    put_be32(p + 6, pairwise);
    put_le16(p + 10, 1);
    put_be32(p + 12, akm);
    return 0;
}

// The header takes 8 octets (ID, length, 4 of OUI and type, 2 of version) and put_suites adds 16,
// which gives 24. The length octet leaves out itself and the ID, hence 22. Returns the element's
// size or -1.
int build_wpa_ie(supp_sm *sm, std::span<uint8_t> out) {
    if (out.size() < WPA_IE_LEN)
        return -1;
    uint8_t *p = out.data();
    p[0] = EID_VENDOR_SPECIFIC;
    p[1] = WPA_IE_LEN - 2;
    put_be32(p + 2, WPA_OUI_TYPE);
    put_le16(p + 6, WPA_VERSION);
    if (put_suites(sm, p + 8, wpa_group_selector(sm->group_cipher), OUI_MICROSOFT, false))
        return -1;
    return int(WPA_IE_LEN);
}

// The element has two sizes: 22 octets, or 28 when the group management cipher is AES-128-CMAC.
// The size is fixed before anything is written so that a short buffer is refused untouched.
int build_rsn_ie(supp_sm *sm, std::span<uint8_t> out) {
    const bool mgmt = sm->mgmt_group_cipher == CIPHER_AES_128_CMAC;
    const size_t need = mgmt ? RSN_IE_MGMT_LEN : RSN_IE_BASE_LEN;
    if (out.size() < need) {
        debug_print(MSG_DEBUG, "RSN: Too short IE buffer (%lu bytes)", static_cast<unsigned long>(out.size()));
        return -1;
    }
    uint8_t *p = out.data();
    p[0] = EID_RSN;
    put_le16(p + 2, RSN_VERSION);
    if (put_suites(sm, p + 4, rsn_group_selector(sm->group_cipher), OUI_RSN, true))
        return -1;
    // First capabilities octet: 0x80 says management frame protection is supported, 0x40 that it
    // is required. mfp 2 sets both (0xc0), mfp 1 just the first.
    p[20] = sm->mfp == 2 ? 0xc0 : sm->mfp == 1 ? 0x80 : 0x00;
    p[21] = 0;
    // The group management suite comes after the PMKID list, so an empty list with its count has
    // to be written to keep the suite at its place, offset 24.
    if (mgmt) {
        put_le16(p + 22, 0); // no PMKIDs
        put_be32(p + 24, RSN_CIPHER_SUITE_AES_128_CMAC);
    }
    p[1] = uint8_t(need - 2);
    return int(need);
}

// Replaces the copy in a slot, or clears it when ie is empty. The old copy is freed first, so ie
// must not point into it, and a failed malloc leaves the slot empty rather than holding the old
// element.
int store_ie(uint8_t **slot, size_t *slot_len, std::span<const uint8_t> ie, const char *set_title,
             const char *clear_line) {
    free(*slot);
    *slot = nullptr;
    *slot_len = 0;
    if (ie.empty()) {
        debug_print(MSG_DEBUG, "%s", clear_line);
        return 0;
    }
    debug_hexdump(MSG_DEBUG, set_title, ie);
    auto *copy = static_cast<uint8_t *>(malloc(ie.size()));
    if (!copy)
        return -1;
    std::memcpy(copy, ie.data(), ie.size());
    *slot = copy;
    *slot_len = ie.size();
    return 0;
}

} // namespace

// Any proto other than PROTO_RSN gets the WPA element.
int build_supp_ie(supp_sm *sm, std::span<uint8_t> out) {
    if (!sm)
        return -1;
    return sm->proto == PROTO_RSN ? build_rsn_ie(sm, out) : build_wpa_ie(sm, out);
}

// On entry *len is the room in buf, on success the size of the element, for example 64 in and 22
// out.
int set_own_ie_default(supp_sm *sm, uint8_t *buf, size_t *len) {
    if (!sm || !buf || !len)
        return -1;
    const int res = build_supp_ie(sm, {buf, *len});
    if (res < 0)
        return -1;
    *len = size_t(res);
    debug_hexdump(MSG_DEBUG, "WPA: Set own WPA IE default", {buf, *len});
    // An element set earlier, for instance through set_own_ie, is kept; the default just fills an
    // empty slot.
    if (!sm->assoc_wpa_ie)
        return store_ie(&sm->assoc_wpa_ie, &sm->assoc_wpa_ie_len, {buf, *len}, "WPA: set own WPA/RSN IE",
                        "WPA: clearing own WPA/RSN IE");
    return 0;
}

int set_own_ie(supp_sm *sm, std::span<const uint8_t> ie) {
    if (!sm)
        return -1;
    return store_ie(&sm->assoc_wpa_ie, &sm->assoc_wpa_ie_len, ie, "WPA: set own WPA/RSN IE",
                    "WPA: clearing own WPA/RSN IE");
}

int set_ap_wpa_ie(supp_sm *sm, std::span<const uint8_t> ie) {
    if (!sm)
        return -1;
    return store_ie(&sm->ap_wpa_ie, &sm->ap_wpa_ie_len, ie, "WPA: set AP WPA IE", "WPA: clearing AP WPA IE");
}

int set_ap_rsn_ie(supp_sm *sm, std::span<const uint8_t> ie) {
    if (!sm)
        return -1;
    return store_ie(&sm->ap_rsn_ie, &sm->ap_rsn_ie_len, ie, "WPA: set AP RSN IE", "WPA: clearing AP RSN IE");
}

// Pointers and lengths are cleared with the memory, so a second call frees nothing and a later
// setter starts from an empty slot. sm must not be null here, unlike in the setters.
void supp_free_ies(supp_sm *sm) {
    free(sm->assoc_wpa_ie);
    free(sm->ap_wpa_ie);
    free(sm->ap_rsn_ie);
    sm->assoc_wpa_ie = sm->ap_wpa_ie = sm->ap_rsn_ie = nullptr;
    sm->assoc_wpa_ie_len = sm->ap_wpa_ie_len = sm->ap_rsn_ie_len = 0;
}

// -1 means there is no element to parse, -2 that the stored one is malformed.
int parse_own_ie(supp_sm *sm, rsn_ie_info *data) {
    if (!sm || !sm->assoc_wpa_ie) {
        debug_print(MSG_DEBUG, "WPA: No WPA/RSN IE available from association info");
        return -1;
    }
    if (parse_wpa_or_rsn_ie(sm->assoc_wpa_ie, sm->assoc_wpa_ie_len, data))
        return -2;
    return 0;
}

int supp_get_status(supp_sm *sm, char *buf, size_t size) {
    if (!sm || !buf || !size)
        return 0;
    const int n = snprintf(buf, size, "pairwise_cipher=%s\ngroup_cipher=%s\nkey_mgmt=%s\n",
                           cipher_name(sm->pairwise_cipher), cipher_name(sm->group_cipher),
                           key_mgmt_name(sm->key_mgmt, sm->proto));
    // snprintf returns the length it wanted to write, so n equal to size already means a cut text:
    // the terminator needs one octet as well. A cut status is dropped whole instead of being
    // handed out in part.
    if (n < 0 || size_t(n) >= size) {
        buf[0] = '\0';
        return 0;
    }
    return n;
}

// Returns 0, or -1 with out left empty when parse_kde refuses the data. Elements that are absent
// stay empty spans, which is how callers test for them.
int parse_supp_kde(std::span<const uint8_t> key_data, supp_kde_set *out) {
    *out = {};
    // The KDEs and the underflow check come from the shared parser; the
    // elements only the station cares about are picked out in a second
    // walk that stops where the first one did.
    const auto kdes = parse_kde(key_data);
    if (!kdes)
        return -1;
    out->wpa_ie = kdes->wpa_ie;
    out->rsn_ie = kdes->rsn_ie;
    out->pmkid = kdes->pmkid;
    out->gtk = kdes->gtk;
    out->mac_addr = kdes->mac_addr;
    out->smk = kdes->smk;
    out->nonce = kdes->nonce;
    out->lifetime = kdes->lifetime;
    out->error = kdes->error;
    out->igtk = kdes->igtk;

    byte_reader r(key_data);
    while (r.remaining() >= 2) {
        const auto rest = r.rest();
        const uint8_t id = rest[0], len = rest[1];
        // A vendor ID with length 0 is the start of the padding that fills up Key Data before
        // encryption, so no element follows it.
        if (id == EID_VENDOR_SPECIFIC && len == 0)
            break;
        const auto whole = r.bytes(2 + size_t(len));
        if (!whole)
            break; // refused by parse_kde already
        // When an element occurs twice, the later one overwrites the span of the earlier.
        switch (id) {
        case EID_RSN: debug_hexdump(MSG_DEBUG, "WPA: RSN IE in EAPOL-Key", *whole); break;
        case EID_MOBILITY_DOMAIN:
            out->mdie = *whole;
            debug_hexdump(MSG_DEBUG, "WPA: MDIE in EAPOL-Key", *whole);
            break;
        case EID_FAST_BSS_TRANSITION:
            out->ftie = *whole;
            debug_hexdump(MSG_DEBUG, "WPA: FTIE in EAPOL-Key", *whole);
            break;
        case EID_TIMEOUT_INTERVAL:
            // The body is one type octet and a 4-octet value, so len must be at least 5. Index 2
            // is the type, since the span begins with ID and length.
            if (len > 4 && (*whole)[2] == 1) {
                out->reassoc_deadline = *whole;
                debug_hexdump(MSG_DEBUG, "WPA: Reassoc Deadline in EAPOL-Key", *whole);
            } else if (len > 4 && (*whole)[2] == 2) {
                out->key_lifetime = *whole;
                debug_hexdump(MSG_DEBUG, "WPA: KeyLifetime in EAPOL-Key", *whole);
            } else {
                debug_hexdump(MSG_DEBUG, "WPA: Unrecognized EAPOL-Key Key Data IE", *whole);
            }
            break;
        case EID_SUPP_RATES: out->supp_rates = *whole; break;
        case EID_EXT_SUPP_RATES: out->ext_supp_rates = *whole; break;
        case EID_EXT_CAPAB: out->ext_capab = *whole; break;
        case EID_LINK_ID:
            // Three 6-octet addresses make up the body; a shorter one is left out and link_id
            // stays empty.
            if (len >= 18)
                out->link_id = *whole;
            break;
        default: break; // vendor elements are the KDEs, taken above; the rest dumped by the shared parser
        }
    }
    if (!out->wpa_ie.empty())
        debug_hexdump(MSG_DEBUG, "WPA: WPA IE in EAPOL-Key", out->wpa_ie);
    if (!out->pmkid.empty())
        debug_hexdump(MSG_DEBUG, "WPA: PMKID in EAPOL-Key", out->pmkid);
    // GTK, SMK and IGTK are key material and go through debug_hexdump_key; the other elements use
    // the plain dump.
    if (!out->gtk.empty())
        debug_hexdump_key(MSG_DEBUG, "WPA: GTK in EAPOL-Key", out->gtk);
    if (!out->mac_addr.empty())
        debug_hexdump(MSG_DEBUG, "WPA: MAC Address in EAPOL-Key", out->mac_addr);
    if (!out->smk.empty())
        debug_hexdump_key(MSG_DEBUG, "WPA: SMK in EAPOL-Key", out->smk);
    if (!out->nonce.empty())
        debug_hexdump(MSG_DEBUG, "WPA: Nonce in EAPOL-Key", out->nonce);
    if (!out->lifetime.empty())
        debug_hexdump(MSG_DEBUG, "WPA: Lifetime in EAPOL-Key", out->lifetime);
    if (!out->error.empty())
        debug_hexdump(MSG_DEBUG, "WPA: Error in EAPOL-Key", out->error);
    if (!out->igtk.empty())
        debug_hexdump_key(MSG_DEBUG, "WPA: IGTK in EAPOL-Key", out->igtk);
    return 0;
}

// Hands the station's set to helpers written for the shared kde_set. The initialiser is
// positional, so its order has to follow the field order of kde_set. The spans still point into
// the original Key Data.
kde_set supp_kde_common(const supp_kde_set &k) {
    return {k.rsn_ie, k.wpa_ie, k.pmkid, k.gtk, k.mac_addr, k.smk, k.nonce, k.lifetime, k.error, k.igtk};
}
