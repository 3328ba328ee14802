// The BSS's own WPA/RSN IE and the check of the IE a station associates with.
#include "keys_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Suite writing order of the advertised IE.
constexpr unsigned group_order[] = {CIPHER_CCMP, CIPHER_TKIP, CIPHER_WEP104, CIPHER_WEP40};
// Each entry is both the bit tested in the configured mask and the position of its suite in the
// IE; the mask itself carries no order.
constexpr unsigned pairwise_order[] = {CIPHER_CCMP, CIPHER_TKIP, CIPHER_NONE};
constexpr unsigned rsn_akm_order[] = {AKM_IEEE8021X, AKM_PSK, AKM_IEEE8021X_SHA256, AKM_PSK_SHA256};
// The SHA-256 AKMs are absent here, so a configuration with only those makes write_suites fail for
// the WPA IE while the RSN IE can still be written.
constexpr unsigned wpa_akm_order[] = {AKM_IEEE8021X, AKM_PSK};

// Bounds-checked cursor over a buffer owned by the caller. A put that does not fit returns false,
// writes nothing and leaves pos where it was.
struct ie_writer {
    uint8_t *buf;
    size_t size;
    size_t pos = 0;
    bool put_u8(uint8_t v) {
        if (pos + 1 > size)
            return false;
        buf[pos++] = v;
        return true;
    }
    bool put_le16(uint16_t v) {
        if (pos + 2 > size)
            return false;
        ::put_le16(buf + pos, v);
        pos += 2;
        return true;
    }
    bool put_sel(uint32_t sel) {
        if (pos + 4 > size)
            return false;
        put_be32(buf + pos, sel);
        pos += 4;
        return true;
    }
    bool put(const uint8_t *d, size_t n) {
        if (pos + n > size)
            return false;
        std::memcpy(buf + pos, d, n);
        pos += n;
        return true;
    }
};

// Compares for equality instead of testing bits, because the IE has room for one group suite: a
// value with two bits set matches nothing and gives 0, which write_suites rejects.
uint32_t group_selector(unsigned group, bool rsn) {
    for (unsigned c : group_order)
        if (group == c)
            return rsn ? cipher_to_rsn_selector(c) : cipher_to_wpa_selector(c);
    return 0;
}

// Writes group, pairwise and AKM suites; false on a failure already logged.
bool write_suites(ie_writer &w, const authenticator_config *conf, bool rsn) {
    uint32_t gsel = group_selector(conf->wpa_group, rsn);
    if (!gsel) {
        debug_print(MSG_DEBUG, "Invalid group cipher (%d).", int(conf->wpa_group));
        return false;
    }
    if (!w.put_sel(gsel))
        return false;

    unsigned pairwise = rsn ? conf->rsn_pairwise : conf->wpa_pairwise;
    // The count comes before the suites but is known only after the loop, so two octets are
    // reserved here and patched later. With CCMP and TKIP enabled, the count becomes 2 and 8
    // octets of selectors follow it.
    size_t count_pos = w.pos;
    if (!w.put_le16(0))
        return false;
    int n = 0;
    for (unsigned c : pairwise_order) {
        if (!(pairwise & c))
            continue;
        if (!w.put_sel(rsn ? cipher_to_rsn_selector(c) : cipher_to_wpa_selector(c)))
            return false;
        n++;
    }
    if (n == 0) {
        debug_print(MSG_DEBUG, "Invalid pairwise cipher (%d).", int(pairwise));
        return false;
    }
    put_le16(w.buf + count_pos, uint16_t(n));

    count_pos = w.pos;
    if (!w.put_le16(0))
        return false;
    n = 0;
    // Same reserve-and-patch scheme as for the pairwise list, with the AKM table chosen by
    // protocol.
    const unsigned *akms = rsn ? rsn_akm_order : wpa_akm_order;
    size_t nakms = rsn ? std::size(rsn_akm_order) : std::size(wpa_akm_order);
    for (size_t i = 0; i < nakms; i++) {
        if (!(conf->wpa_key_mgmt & akms[i]))
            continue;
        if (!w.put_sel(rsn ? akm_to_rsn_selector(akms[i]) : akm_to_wpa_selector(akms[i])))
            return false;
        n++;
    }
    if (n == 0) {
        debug_print(MSG_DEBUG, "Invalid key management type (%d).", int(conf->wpa_key_mgmt));
        return false;
    }
    put_le16(w.buf + count_pos, uint16_t(n));
    return true;
}

} // namespace

// Returns the whole element's length, header included, or -1. A failure can leave buf partly
// written, so its content counts only on a positive return.
int write_rsn_ie(const authenticator_config *conf, uint8_t *buf, size_t len, const uint8_t *pmkid) {
    if (!conf || !buf || len < 4)
        return -1;
    ie_writer w{buf, len};
    // These three puts need 1 + 1 + 2 = 4 octets, which the len check above guarantees, so their
    // results are not tested. The zero is a placeholder for the element length.
    w.put_u8(EID_RSN);
    w.put_u8(0);
    w.put_le16(RSN_VERSION);
    if (!write_suites(w, conf, true))
        return -1;

    uint16_t capab = 0;
    if (conf->rsn_preauth)
        capab |= RSN_CAP_PREAUTH;
    if (conf->peerkey)
        capab |= RSN_CAP_PEERKEY_ENABLED;
    if (conf->wmm_enabled > 0)
        capab |= 3 << RSN_CAP_PTKSA_REPLAY_SHIFT;
    // Mode 1 advertises management frame protection as possible; mode 2 sets this bit and the
    // required bit as well.
    if (conf->ieee80211w == 1 || conf->ieee80211w == 2)
        capab |= RSN_CAP_MFPC;
    if (conf->ieee80211w == 2)
        capab |= RSN_CAP_MFPR;
    if (!w.put_le16(capab))
        return -1;

    if (pmkid) {
        if (!w.put_le16(1) || !w.put(pmkid, PMKID_LEN))
            return -1;
    }
    // The fields are positional: a PMKID count must stand before the group management cipher, so a
    // zero count is written when no PMKID was given. Otherwise the count of 1 is already in place.
    if (conf->ieee80211w) {
        if (!pmkid && !w.put_le16(0))
            return -1;
        if (w.size - w.pos < 6 || !w.put_sel(RSN_CIPHER_SUITE_AES_128_CMAC))
            return -1;
    }
    // The length octet excludes the ID and itself and cannot hold more than 255. One CCMP group
    // suite, one CCMP pairwise suite and one AKM, without PMKID or frame protection, take 22
    // octets, so buf[1] becomes 20.
    if (w.pos - 2 > 255)
        return -1;
    buf[1] = uint8_t(w.pos - 2);
    return int(w.pos);
}

// Same return convention as write_rsn_ie. The minimum of 8 covers ID, length, OUI type and
// version, which are written untested. Three pairwise and two AKM suites at most give 36 octets,
// so the length octet cannot overflow.
int write_wpa_ie(const authenticator_config *conf, uint8_t *buf, size_t len) {
    if (!conf || !buf || len < 8)
        return -1;
    ie_writer w{buf, len};
    w.put_u8(EID_VENDOR_SPECIFIC);
    w.put_u8(0);
    w.put_sel(WPA_OUI_TYPE);
    w.put_le16(WPA_VERSION);
    if (!write_suites(w, conf, false))
        return -1;
    buf[1] = uint8_t(w.pos - 2);
    return int(w.pos);
}

// Rebuilds the IE block from the current configuration, RSN element first and WPA element directly
// behind it. Any failure returns before auth is touched, so the previous block stays in use.
int build_own_ie(authenticator *auth) {
    if (!auth)
        return -1;
    // Large enough for both elements with every suite enabled: at most 48 octets of RSN and 36 of
    // WPA.
    uint8_t work[128];
    size_t pos = 0;
    if (auth->conf.wpa & PROTO_RSN) {
        int n = write_rsn_ie(&auth->conf, work, sizeof(work), nullptr);
        if (n < 0)
            return -1;
        pos += size_t(n);
    }
    if (auth->conf.wpa & PROTO_WPA) {
        int n = write_wpa_ie(&auth->conf, work + pos, sizeof(work) - pos);
        if (n < 0)
            return -1;
        pos += size_t(n);
    }
    // With neither protocol enabled pos is 0, and malloc(0) may return null, which would look like
    // a failed allocation; hence the minimum of 1.
    auto *copy = static_cast<uint8_t *>(std::malloc(pos ? pos : 1));
    if (!copy)
        return -1;
    std::memcpy(copy, work, pos);
    // The old block goes only once its replacement exists. Pointers obtained earlier from
    // get_own_ie dangle from here on.
    std::free(auth->wpa_ie);
    auth->wpa_ie = copy;
    auth->wpa_ie_len = pos;
    return 0;
}

// Lends out the authenticator's own buffer; the caller must not free it or keep it across a
// build_own_ie call. len may be null.
const uint8_t *get_own_ie(const authenticator *auth, size_t *len) {
    if (!auth) {
        if (len)
            *len = 0;
        return nullptr;
    }
    if (len)
        *len = auth->wpa_ie_len;
    return auth->wpa_ie;
}

// Checks a station's IE against the configuration and records the negotiated choice in sm. Fields
// are set as the checks pass, so after a result other than WPA_IE_OK some may already hold new
// values.
int validate_sta_ie(authenticator *auth, key_sm *sm, const uint8_t *ie, size_t len) {
    if (!auth || !sm)
        return WPA_NOT_ENABLED;
    if (!ie || len < 1)
        return WPA_INVALID_IE;

    // Any first octet other than EID_RSN is taken as WPA here; the parser below then decides
    // whether the element is well formed.
    const bool rsn = ie[0] == EID_RSN;
    const int proto = rsn ? PROTO_RSN : PROTO_WPA;
    if (!(auth->conf.wpa & proto)) {
        debug_print(MSG_DEBUG, "Invalid WPA proto (%d) from " MACSTR, proto, MAC2STR(sm->addr));
        return WPA_INVALID_PROTO;
    }

    rsn_ie_info data;
    int res = rsn ? wpa_parse_wpa_ie_rsn(ie, len, &data) : wpa_parse_wpa_ie_wpa(ie, len, &data);
    if (res) {
        debug_print(MSG_DEBUG, "Failed to parse WPA/RSN IE from " MACSTR " (res=%d)", MAC2STR(sm->addr),
                    res);
        debug_hexdump(MSG_DEBUG, "WPA/RSN IE", {ie, len});
        return WPA_INVALID_IE;
    }

    // The group cipher must match exactly since all stations of a group share its key, whereas AKM
    // and pairwise suites only need an overlap.
    if (data.group_cipher != auth->conf.wpa_group) {
        debug_print(MSG_DEBUG, "Invalid WPA group cipher (0x%x) from " MACSTR, data.group_cipher,
                    MAC2STR(sm->addr));
        return WPA_INVALID_GROUP;
    }

    unsigned akm = data.key_mgmt & auth->conf.wpa_key_mgmt;
    if (!akm) {
        debug_print(MSG_DEBUG, "Invalid WPA key mgmt (0x%x) from " MACSTR, data.key_mgmt,
                    MAC2STR(sm->addr));
        return WPA_INVALID_AKMP;
    }
    // One AKM is kept out of the overlap: SHA-256 variants before the others, and 802.1X before
    // PSK within each kind. An overlap of PSK and PSK-SHA256 gives AKM_PSK_SHA256.
    if (akm & AKM_IEEE8021X_SHA256)
        sm->wpa_key_mgmt = AKM_IEEE8021X_SHA256;
    else if (akm & AKM_PSK_SHA256)
        sm->wpa_key_mgmt = AKM_PSK_SHA256;
    else if (akm & AKM_IEEE8021X)
        sm->wpa_key_mgmt = AKM_IEEE8021X;
    else
        sm->wpa_key_mgmt = AKM_PSK;

    unsigned ciphers = data.pairwise_cipher & (rsn ? auth->conf.rsn_pairwise : auth->conf.wpa_pairwise);
    if (!ciphers) {
        debug_print(MSG_DEBUG, "Invalid %s pairwise cipher (0x%x) from " MACSTR, rsn ? "RSN" : "WPA",
                    data.pairwise_cipher, MAC2STR(sm->addr));
        return WPA_INVALID_PAIRWISE;
    }

    if (auth->conf.ieee80211w == 2) {
        if (!(data.capabilities & RSN_CAP_MFPC)) {
            debug_print(MSG_DEBUG, "Management frame protection required, but client did not enable it");
            return WPA_MGMT_FRAME_PROTECTION_VIOLATION;
        }
        // Tests the overlap, not the final choice: TKIP refuses the station even when CCMP is
        // shared too.
        if (ciphers & CIPHER_TKIP) {
            debug_print(MSG_DEBUG, "Management frame protection cannot use TKIP");
            return WPA_MGMT_FRAME_PROTECTION_VIOLATION;
        }
        if (data.mgmt_group_cipher != CIPHER_AES_128_CMAC) {
            debug_print(MSG_DEBUG, "Unsupported management group cipher %d", int(data.mgmt_group_cipher));
            return WPA_INVALID_MGMT_GROUP_CIPHER;
        }
    }
    // In mode 1 the station's own capability decides; in mode 2 a station without it has already
    // been turned away.
    sm->mgmt_frame_prot = auth->conf.ieee80211w != 0 && (data.capabilities & RSN_CAP_MFPC);

    sm->pairwise = (ciphers & CIPHER_CCMP) ? CIPHER_CCMP : CIPHER_TKIP;
    sm->wpa = proto;

    // Cleared first so that an entry from an earlier association does not survive when no PMKID
    // matches now.
    sm->pmksa = nullptr;
    // The PMKIDs lie back to back, so entry i starts at i * PMKID_LEN. The first one cached for
    // this station wins.
    for (size_t i = 0; i < data.num_pmkid && data.pmkid; i++) {
        const uint8_t *pmkid = data.pmkid + i * PMKID_LEN;
        debug_hexdump(MSG_DEBUG, "RSN IE: STA PMKID", {pmkid, PMKID_LEN});
        pmksa_entry *e = pmksa_get(auth->pmksa, sm->addr, pmkid);
        if (e) {
            sm->pmksa = e;
            auth_logger(auth, sm->addr, AUTH_LOG_DEBUG, "PMKID found from PMKSA cache eap_type=%d vlan_id=%d",
                        e->eap_type, e->vlan_id);
            break;
        }
    }

    // Reuses the buffer when the new IE fits the recorded length. That length follows the last IE,
    // not the allocation: after IEs of 30 and then 22 octets, one of 26 allocates again.
    if (!sm->wpa_ie || sm->wpa_ie_len < len) {
        auto *copy = static_cast<uint8_t *>(std::malloc(len));
        if (!copy)
            return WPA_ALLOC_FAIL;
        std::free(sm->wpa_ie);
        sm->wpa_ie = copy;
    }
    std::memcpy(sm->wpa_ie, ie, len);
    sm->wpa_ie_len = len;
    return WPA_IE_OK;
}

// A null station counts as one without protection.
bool sta_uses_mfp(const key_sm *sm) { return sm && sm->mgmt_frame_prot; }

