/*
 * Builds nl80211 netlink requests and decodes the kernel's replies into the driver's own
 * structures. The builders keep no state: they pick a command, append attributes and hand back the
 * finished message, using absent attributes to mean "not requested". The parsers feed a raw
 * attribute stream through constexpr rule tables and descend into nests with further tables, so
 * length and presence checks sit in the tables. Capability data goes from parse_wiphy_info to
 * apply_wiphy_info. Hardware modes are a pipeline over one mode_list: parse_wiphy_bands fills it,
 * apply_reg_rules adds HT40 marks, add_11b_mode derives an extra mode from the marked channels,
 * and modes_to_array copies the result into C arrays.
 */
#include "drivers/nl80211_cmds.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <linux/nl80211.h>

#include "runtime/runtime.h"

namespace nl80211 {

namespace {

// Puts a type number under the 00-0F-AC OUI, so suite(4) is 0x000FAC04. Cipher and AKM selectors
// share this number space: SUITE_WEP40 and AKM_8021X are both 0x000FAC01, and only the attribute
// that carries the value tells them apart.
constexpr uint32_t suite(uint8_t type) { return 0x000FAC00u | type; }
constexpr uint32_t SUITE_WEP40 = suite(1), SUITE_TKIP = suite(2), SUITE_CCMP = suite(4),
                   SUITE_WEP104 = suite(5), SUITE_BIP = suite(6);
constexpr uint32_t AKM_8021X = suite(1), AKM_PSK = suite(2);

const uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A null address answers false, so the key builders can tell three cases apart: no address, the
// broadcast address and a single peer.
bool is_broadcast(const uint8_t *a) { return a && std::memcmp(a, broadcast_addr, 6) == 0; }

} // namespace

nl_msg_ptr build_get_wiphy(int fam, int ifindex) {
    return nl_builder(fam, NL80211_CMD_GET_WIPHY).u32(NL80211_ATTR_IFINDEX, ifindex).finish();
}

nl_msg_ptr build_set_interface(int fam, int ifindex, uint32_t iftype) {
    return nl_builder(fam, NL80211_CMD_SET_INTERFACE)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u32(NL80211_ATTR_IFTYPE, iftype)
        .finish();
}

// With lift false, only the rates in the ofdm list stay allowed in the 2.4 GHz band. With lift
// true the band nest is still sent but left empty, which names no legacy restriction and so undoes
// an earlier mask.
nl_msg_ptr build_set_tx_bitrate_mask(int fam, int ifindex, bool lift) {
    static const uint8_t ofdm[] = {12, 18, 24, 36, 48, 72, 96, 108};
    nl_builder b(fam, NL80211_CMD_SET_TX_BITRATE_MASK);
    b.u32(NL80211_ATTR_IFINDEX, ifindex).nest_begin(NL80211_ATTR_TX_RATES).nest_begin(NL80211_BAND_2GHZ);
    if (!lift)
        b.data(NL80211_TXRATE_LEGACY, ofdm);
    return b.nest_end().nest_end().finish();
}

// Monitor interfaces get the cooked-frames flag and no 4-address setting, even if wds is non-zero;
// for the other types wds is sent only when it is non-zero.
nl_msg_ptr build_new_interface(int fam, int ifindex, const char *name, uint32_t iftype, int wds) {
    nl_builder b(fam, NL80211_CMD_NEW_INTERFACE);
    b.u32(NL80211_ATTR_IFINDEX, ifindex).string(NL80211_ATTR_IFNAME, name).u32(NL80211_ATTR_IFTYPE, iftype);
    if (iftype == NL80211_IFTYPE_MONITOR)
        b.nest_begin(NL80211_ATTR_MNTR_FLAGS).flag(NL80211_MNTR_FLAG_COOK_FRAMES).nest_end();
    else if (wds)
        b.u8(NL80211_ATTR_4ADDR, uint8_t(wds));
    return b.finish();
}

nl_msg_ptr build_del_interface(int fam, int ifindex) {
    return nl_builder(fam, NL80211_CMD_DEL_INTERFACE).u32(NL80211_ATTR_IFINDEX, ifindex).finish();
}

nl_msg_ptr build_get_reg(int fam) { return nl_builder(fam, NL80211_CMD_GET_REG).finish(); }

nl_msg_ptr build_req_set_reg(int fam, const char *alpha2) {
    // The second character is read only if the first is not the terminator, so an empty string is
    // not read past its end. Longer input is cut to two characters, and cc always ends in a zero.
    // alpha2 itself must not be null.
    char cc[3] = {alpha2[0], alpha2[0] ? alpha2[1] : '\0', '\0'};
    return nl_builder(fam, NL80211_CMD_REQ_SET_REG).string(NL80211_ATTR_REG_ALPHA2, cc).finish();
}

nl_msg_ptr build_get_station(int fam, int ifindex, const uint8_t *mac) {
    return nl_builder(fam, NL80211_CMD_GET_STATION)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .mac(NL80211_ATTR_MAC, mac)
        .finish();
}

// Asks for a dump, which the kernel answers with a series of messages, one survey entry in each.
// parse_survey_noise is then run on a message and picks out the wanted frequency.
nl_msg_ptr build_get_survey(int fam, int ifindex) {
    return nl_builder(fam, NL80211_CMD_GET_SURVEY, NLM_F_DUMP).u32(NL80211_ATTR_IFINDEX, ifindex).finish();
}

nl_msg_ptr build_register_frame(int fam, int ifindex, uint16_t type, bytes match) {
    return nl_builder(fam, NL80211_CMD_REGISTER_FRAME)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u16(NL80211_ATTR_FRAME_TYPE, type)
        .data(NL80211_ATTR_FRAME_MATCH, match)
        .finish();
}

// Optional settings are sent only when non-zero or true, so freq 0 and wait_ms 0 mean that the
// kernel gets no frequency or duration at all, not a value of zero. The frame length is given to
// the builder up front because the payload can far outweigh the other attributes.
nl_msg_ptr build_frame(int fam, const frame_request &r) {
    nl_builder b(fam, NL80211_CMD_FRAME, 0, r.frame.size());
    b.u32(NL80211_ATTR_IFINDEX, r.ifindex);
    if (r.freq)
        b.u32(NL80211_ATTR_WIPHY_FREQ, r.freq);
    if (r.wait_ms)
        b.u32(NL80211_ATTR_DURATION, r.wait_ms);
    if (r.offchannel_ok)
        b.flag(NL80211_ATTR_OFFCHANNEL_TX_OK);
    if (r.no_cck)
        b.flag(NL80211_ATTR_TX_NO_CCK_RATE);
    if (r.no_ack)
        b.flag(NL80211_ATTR_DONT_WAIT_FOR_ACK);
    return b.data(NL80211_ATTR_FRAME, r.frame).finish();
}

nl_msg_ptr build_unexpected_frame(int fam, int ifindex) {
    return nl_builder(fam, NL80211_CMD_UNEXPECTED_FRAME).u32(NL80211_ATTR_IFINDEX, ifindex).finish();
}

nl_msg_ptr build_probe_client(int fam, int ifindex, const uint8_t *mac) {
    return nl_builder(fam, NL80211_CMD_PROBE_CLIENT)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .mac(NL80211_ATTR_MAC, mac)
        .finish();
}

// The cookie must be the one the kernel returned for the frame being waited on; parse_cookie
// extracts it from such a reply.
nl_msg_ptr build_frame_wait_cancel(int fam, int ifindex, uint64_t cookie) {
    return nl_builder(fam, NL80211_CMD_FRAME_WAIT_CANCEL)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u64(NL80211_ATTR_COOKIE, cookie)
        .finish();
}

nl_msg_ptr build_remain_on_channel(int fam, int ifindex, unsigned freq, unsigned duration) {
    return nl_builder(fam, NL80211_CMD_REMAIN_ON_CHANNEL)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u32(NL80211_ATTR_WIPHY_FREQ, freq)
        .u32(NL80211_ATTR_DURATION, duration)
        .finish();
}

// Takes the cookie from the reply to the matching remain-on-channel request, since the kernel
// identifies the running period by it and not by frequency.
nl_msg_ptr build_cancel_remain_on_channel(int fam, int ifindex, uint64_t cookie) {
    return nl_builder(fam, NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u64(NL80211_ATTR_COOKIE, cookie)
        .finish();
}

// Serves both the first start and later changes of the beacon: update only switches the command,
// and the attributes are the same, so p must be filled in completely each time.
nl_msg_ptr build_beacon(int fam, bool update, int ifindex, const beacon_params &p) {
    // Maps a null buffer to an empty span, so the size sum below can treat absent element buffers
    // as zero bytes.
    auto buf = [](const wpabuf *w) { return w ? wpabuf_span(w) : bytes{}; };
    size_t hint = p.head_len + p.tail_len + buf(p.beacon_ies).size() + buf(p.proberesp_ies).size() +
                  buf(p.assocresp_ies).size();
    nl_builder b(fam, update ? NL80211_CMD_SET_BEACON : NL80211_CMD_NEW_BEACON, 0, hint);
    b.data(NL80211_ATTR_BEACON_HEAD, {p.head, p.head_len})
        .data(NL80211_ATTR_BEACON_TAIL, {p.tail, p.tail_len})
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u32(NL80211_ATTR_BEACON_INTERVAL, uint32_t(p.beacon_int))
        .u32(NL80211_ATTR_DTIM_PERIOD, uint32_t(p.dtim_period))
        .data(NL80211_ATTR_SSID, {p.ssid, p.ssid_len});
    // There is no default case: a value outside the three modes sends no hidden-SSID attribute.
    switch (p.hide_ssid) {
    case hide_ssid_mode::no:
        b.u32(NL80211_ATTR_HIDDEN_SSID, NL80211_HIDDEN_SSID_NOT_IN_USE);
        break;
    case hide_ssid_mode::zero_len:
        b.u32(NL80211_ATTR_HIDDEN_SSID, NL80211_HIDDEN_SSID_ZERO_LEN);
        break;
    case hide_ssid_mode::zero_contents:
        b.u32(NL80211_ATTR_HIDDEN_SSID, NL80211_HIDDEN_SSID_ZERO_CONTENTS);
        break;
    }
    if (p.privacy)
        b.flag(NL80211_ATTR_PRIVACY);
    // The authentication type is named only when the choice is restricted. Both bits set leaves
    // the attribute out, so either algorithm is acceptable; shared key alone selects shared key;
    // open alone, or neither bit, selects open system.
    unsigned both = AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY;
    if ((p.auth_algs & both) != both)
        b.u32(NL80211_ATTR_AUTH_TYPE, (p.auth_algs & AUTH_ALG_SHARED_KEY) ? NL80211_AUTHTYPE_SHARED_KEY
                                                                          : NL80211_AUTHTYPE_OPEN_SYSTEM);
    // Translates the driver's version bits to the kernel's. RSN with WPA gives both kernel bits,
    // either one alone gives its own bit, and with neither the attribute is omitted because ver
    // stays 0.
    uint32_t ver = 0;
    if (p.wpa_version & DRV_WPA_VERSION_RSN)
        ver = NL80211_WPA_VERSION_2 | ((p.wpa_version & DRV_WPA_VERSION_WPA) ? NL80211_WPA_VERSION_1 : 0);
    else if (p.wpa_version & DRV_WPA_VERSION_WPA)
        ver = NL80211_WPA_VERSION_1;
    if (ver)
        b.u32(NL80211_ATTR_WPA_VERSIONS, ver);

    // One slot for each suite tested below. A further AKM needs a larger array as well as another
    // test, or the write runs past the end.
    uint32_t akm[2];
    size_t n = 0;
    if (p.key_mgmt_suites & DRV_BEACON_AKM_IEEE8021X)
        akm[n++] = AKM_8021X;
    if (p.key_mgmt_suites & DRV_BEACON_AKM_PSK)
        akm[n++] = AKM_PSK;
    if (n)
        b.data(NL80211_ATTR_AKM_SUITES, {reinterpret_cast<const uint8_t *>(akm), n * 4});

    // Again one slot per cipher tested, filled from CCMP down to WEP40. n is reused, so it has to
    // be reset first, or the AKM count would shift the entries. The attribute length is in bytes:
    // two ciphers give 8.
    uint32_t pw[4];
    n = 0;
    if (p.pairwise_ciphers & DRV_BEACON_CIPHER_CCMP)
        pw[n++] = SUITE_CCMP;
    if (p.pairwise_ciphers & DRV_BEACON_CIPHER_TKIP)
        pw[n++] = SUITE_TKIP;
    if (p.pairwise_ciphers & DRV_BEACON_CIPHER_WEP104)
        pw[n++] = SUITE_WEP104;
    if (p.pairwise_ciphers & DRV_BEACON_CIPHER_WEP40)
        pw[n++] = SUITE_WEP40;
    if (n)
        b.data(NL80211_ATTR_CIPHER_SUITES_PAIRWISE, {reinterpret_cast<const uint8_t *>(pw), n * 4});

    // Compares the whole value, not single bits, because there can be only one group cipher. Zero
    // or a combination of bits reaches default and sends no group cipher.
    switch (p.group_cipher) {
    case DRV_BEACON_CIPHER_WEP40:
        b.u32(NL80211_ATTR_CIPHER_SUITE_GROUP, SUITE_WEP40);
        break;
    case DRV_BEACON_CIPHER_WEP104:
        b.u32(NL80211_ATTR_CIPHER_SUITE_GROUP, SUITE_WEP104);
        break;
    case DRV_BEACON_CIPHER_TKIP:
        b.u32(NL80211_ATTR_CIPHER_SUITE_GROUP, SUITE_TKIP);
        break;
    case DRV_BEACON_CIPHER_CCMP:
        b.u32(NL80211_ATTR_CIPHER_SUITE_GROUP, SUITE_CCMP);
        break;
    default:
        break;
    }
    // These tests look at the pointer, not the length: a null buffer leaves its attribute out,
    // while a buffer that exists but is empty still reaches the builder.
    if (p.beacon_ies)
        b.data(NL80211_ATTR_IE, buf(p.beacon_ies));
    if (p.proberesp_ies)
        b.data(NL80211_ATTR_IE_PROBE_RESP, buf(p.proberesp_ies));
    if (p.assocresp_ies)
        b.data(NL80211_ATTR_IE_ASSOC_RESP, buf(p.assocresp_ies));
    return b.finish();
}

nl_msg_ptr build_del_beacon(int fam, int ifindex) {
    return nl_builder(fam, NL80211_CMD_DEL_BEACON).u32(NL80211_ATTR_IFINDEX, ifindex).finish();
}

nl_msg_ptr build_set_bss_isolate(int fam, int ifindex, int isolate) {
    return nl_builder(fam, NL80211_CMD_SET_BSS)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u8(NL80211_ATTR_AP_ISOLATE, uint8_t(isolate))
        .finish();
}

// A negative argument means "leave this setting alone" and its attribute is left out. Zero is a
// real value and is sent, for example to turn CTS protection off.
nl_msg_ptr build_set_bss_params(int fam, int ifindex, int cts, int preamble, int slot, int ht_opmode) {
    nl_builder b(fam, NL80211_CMD_SET_BSS);
    if (cts >= 0)
        b.u8(NL80211_ATTR_BSS_CTS_PROT, uint8_t(cts));
    if (preamble >= 0)
        b.u8(NL80211_ATTR_BSS_SHORT_PREAMBLE, uint8_t(preamble));
    if (slot >= 0)
        b.u8(NL80211_ATTR_BSS_SHORT_SLOT_TIME, uint8_t(slot));
    if (ht_opmode >= 0)
        b.u16(NL80211_ATTR_BSS_HT_OPMODE, uint16_t(ht_opmode));
    return b.u32(NL80211_ATTR_IFINDEX, ifindex).finish();
}

// Converts a list in units of 100 kbps, ended by a negative entry, to the 500 kbps units that
// nl80211 uses: 10, 20, 55, 110 become 2, 4, 11, 22. A null list yields an empty rate set, and
// entries after the 32nd are dropped.
nl_msg_ptr build_set_bss_basic_rates(int fam, int ifindex, const int *basic_rates) {
    uint8_t rates[32];
    size_t n = 0;
    for (size_t i = 0; basic_rates && basic_rates[i] >= 0 && n < sizeof(rates); i++)
        rates[n++] = uint8_t(basic_rates[i] / 5);
    return nl_builder(fam, NL80211_CMD_SET_BSS)
        .data(NL80211_ATTR_BSS_BASIC_RATES, {rates, n})
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .finish();
}

// WEP is the one algorithm whose suite depends on the key: 5 bytes is WEP40 and any other length
// is taken as WEP104. A result of 0 means there is no suite for the algorithm, which build_key
// turns into a null message.
uint32_t key_cipher_suite(wpa_alg alg, size_t key_len) {
    switch (alg) {
    case wpa_alg::wep:
        return key_len == 5 ? SUITE_WEP40 : SUITE_WEP104;
    case wpa_alg::tkip:
        return SUITE_TKIP;
    case wpa_alg::ccmp:
        return SUITE_CCMP;
    case wpa_alg::igtk:
        return SUITE_BIP;
    default:
        return 0;
    }
}

// Installs a key, or deletes one when alg is none. A delete carries no key data or cipher but
// still goes through the address handling below, so it must name the same address and index as the
// key it removes. Callers must be ready for a null result when the algorithm has no cipher suite.
nl_msg_ptr build_key(int fam, const key_request &r) {
    bool del = r.alg == wpa_alg::none;
    nl_builder b(fam, del ? NL80211_CMD_DEL_KEY : NL80211_CMD_NEW_KEY);
    if (!del) {
        uint32_t cipher = key_cipher_suite(r.alg, r.key.size());
        if (!cipher)
            return nullptr;
        b.data(NL80211_ATTR_KEY_DATA, r.key).u32(NL80211_ATTR_KEY_CIPHER, cipher);
    }
    if (!r.seq.empty())
        b.data(NL80211_ATTR_KEY_SEQ, r.seq);
    // The broadcast address is not sent as a MAC: it marks the key as a multicast default instead.
    // A null address adds neither, and any other address names the peer that owns the key.
    if (is_broadcast(r.addr)) {
        b.nest_begin(NL80211_ATTR_KEY_DEFAULT_TYPES).flag(NL80211_KEY_DEFAULT_TYPE_MULTICAST).nest_end();
    } else if (r.addr) {
        b.mac(NL80211_ATTR_MAC, r.addr);
        // A group key bound to a peer: the receive GTK of an RSN IBSS peer.
        if (r.alg != wpa_alg::wep && r.key_idx && !r.set_tx)
            b.u32(NL80211_ATTR_KEY_TYPE, NL80211_KEYTYPE_GROUP);
    }
    return b.u8(NL80211_ATTR_KEY_IDX, uint8_t(r.key_idx)).u32(NL80211_ATTR_IFINDEX, r.ifindex).finish();
}

// Chooses which installed key index is the default and carries no key material, so the key itself
// has to be set with build_key first. IGTKs protect management frames and so use a separate
// default flag.
nl_msg_ptr build_set_default_key(int fam, const key_request &r) {
    nl_builder b(fam, NL80211_CMD_SET_KEY);
    b.u8(NL80211_ATTR_KEY_IDX, uint8_t(r.key_idx)).u32(NL80211_ATTR_IFINDEX, r.ifindex);
    b.flag(r.alg == wpa_alg::igtk ? NL80211_ATTR_KEY_DEFAULT_MGMT : NL80211_ATTR_KEY_DEFAULT);
    // Without an address no default type is given. With one, broadcast limits the default to
    // multicast traffic and any other address to unicast; the address itself is not sent.
    if (r.addr)
        b.nest_begin(NL80211_ATTR_KEY_DEFAULT_TYPES)
            .flag(is_broadcast(r.addr) ? NL80211_KEY_DEFAULT_TYPE_MULTICAST : NL80211_KEY_DEFAULT_TYPE_UNICAST)
            .nest_end();
    return b.finish();
}

// Without an address the MAC is left out and the request refers to a key that is not tied to a
// peer. parse_key_seq reads the counter from the reply.
nl_msg_ptr build_get_key(int fam, int ifindex, const uint8_t *addr, int key_idx) {
    nl_builder b(fam, NL80211_CMD_GET_KEY);
    if (addr)
        b.mac(NL80211_ATTR_MAC, addr);
    return b.u8(NL80211_ATTR_KEY_IDX, uint8_t(key_idx)).u32(NL80211_ATTR_IFINDEX, ifindex).finish();
}

// A null mac leaves out the MAC attribute, which nl80211 takes as a request to remove all stations
// on the interface. Do not pass null for a peer that merely could not be found.
nl_msg_ptr build_del_station(int fam, int ifindex, const uint8_t *mac) {
    nl_builder b(fam, NL80211_CMD_DEL_STATION);
    b.u32(NL80211_ATTR_IFINDEX, ifindex);
    if (mac)
        b.mac(NL80211_ATTR_MAC, mac);
    return b.finish();
}

// The driver flags are masks, but the kernel enumerators are bit numbers, hence the shifts.
// AUTHORIZED (1) with MFP (4) gives 0x12. Bits with no mapping here are dropped silently.
uint32_t sta_flags_to_kernel(uint32_t f) {
    uint32_t k = 0;
    if (f & DRV_STA_AUTHORIZED)
        k |= 1u << NL80211_STA_FLAG_AUTHORIZED;
    if (f & DRV_STA_WMM)
        k |= 1u << NL80211_STA_FLAG_WME;
    if (f & DRV_STA_SHORT_PREAMBLE)
        k |= 1u << NL80211_STA_FLAG_SHORT_PREAMBLE;
    if (f & DRV_STA_MFP)
        k |= 1u << NL80211_STA_FLAG_MFP;
    if (f & DRV_STA_TDLS_PEER)
        k |= 1u << NL80211_STA_FLAG_TDLS_PEER;
    return k;
}

namespace {
// Appends the mask/set pair: a flag in mask is changed to its value in set, and a flag outside
// mask keeps its current state in the kernel.
nl_builder &sta_flags2(nl_builder &b, uint32_t mask, uint32_t set) {
    nl80211_sta_flag_update u{mask, set};
    return b.data(NL80211_ATTR_STA_FLAGS2, {reinterpret_cast<const uint8_t *>(&u), sizeof(u)});
}
} // namespace

// Adds a station, or changes an existing one when p.set is true. A change omits the AID and listen
// interval, which are given only when the station is created.
nl_msg_ptr build_sta_add(int fam, int ifindex, const sta_add_params &p) {
    nl_builder b(fam, p.set ? NL80211_CMD_SET_STATION : NL80211_CMD_NEW_STATION);
    b.u32(NL80211_ATTR_IFINDEX, ifindex)
        .mac(NL80211_ATTR_MAC, p.addr)
        .data(NL80211_ATTR_STA_SUPPORTED_RATES, {p.supp_rates, p.supp_rates_len});
    if (!p.set)
        b.u16(NL80211_ATTR_STA_AID, p.aid).u16(NL80211_ATTR_STA_LISTEN_INTERVAL, p.listen_interval);
    // The length is fixed at 26 bytes, the size of the 802.11 HT capabilities element body, so a
    // non-null pointer must refer to at least that many readable bytes.
    if (p.ht_capabilities)
        b.data(NL80211_ATTR_HT_CAPABILITY, {p.ht_capabilities, 26});
    uint32_t k = sta_flags_to_kernel(p.flags);
    // Mask and value are equal, so this can only switch flags on; a flag missing from p.flags is
    // not mentioned and is not cleared on an existing station.
    sta_flags2(b, k, k);
    return b.finish();
}

// Sends the state in two forms: a flag nest with the full set from total_flags, and a mask/set
// pair with only the change from flags_or and flags_and. The caller has to keep the two
// consistent.
nl_msg_ptr build_sta_set_flags(int fam, int ifindex, const uint8_t *addr, uint32_t total_flags,
                               uint32_t flags_or, uint32_t flags_and) {
    nl_builder b(fam, NL80211_CMD_SET_STATION);
    b.u32(NL80211_ATTR_IFINDEX, ifindex).mac(NL80211_ATTR_MAC, addr).nest_begin(NL80211_ATTR_STA_FLAGS);
    // Must list the same pairs as sta_flags_to_kernel, or the two forms of the state would
    // disagree. Here the enumerators are used as attribute ids inside the nest, so they are not
    // shifted.
    static constexpr std::pair<uint32_t, int> map[] = {
        {DRV_STA_AUTHORIZED, NL80211_STA_FLAG_AUTHORIZED},
        {DRV_STA_WMM, NL80211_STA_FLAG_WME},
        {DRV_STA_SHORT_PREAMBLE, NL80211_STA_FLAG_SHORT_PREAMBLE},
        {DRV_STA_MFP, NL80211_STA_FLAG_MFP},
        {DRV_STA_TDLS_PEER, NL80211_STA_FLAG_TDLS_PEER},
    };
    for (auto [drv, kern] : map)
        if (total_flags & drv)
            b.flag(kern);
    b.nest_end();
    // A flag is touched if it is to be set or is missing from flags_and. Setting AUTHORIZED with
    // flags_or = AUTHORIZED and flags_and = ~0 gives mask 2, set 2; clearing it with flags_or = 0
    // and flags_and = ~AUTHORIZED gives mask 2, set 0. Other mapped flags stay out of the mask.
    sta_flags2(b, sta_flags_to_kernel(~flags_and | flags_or), sta_flags_to_kernel(flags_or));
    return b.finish();
}

nl_msg_ptr build_set_sta_vlan(int fam, int ifindex, const uint8_t *addr, int vlan_ifindex) {
    return nl_builder(fam, NL80211_CMD_SET_STATION)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .mac(NL80211_ATTR_MAC, addr)
        .u32(NL80211_ATTR_STA_VLAN, vlan_ifindex)
        .finish();
}

nl_msg_ptr build_set_wiphy_freq(int fam, int ifindex, const freq_params &f) {
    nl_builder b(fam, NL80211_CMD_SET_WIPHY);
    b.u32(NL80211_ATTR_IFINDEX, ifindex).u32(NL80211_ATTR_WIPHY_FREQ, f.freq);
    // Without HT the channel type is omitted altogether. With HT, an offset of -1 puts the
    // secondary channel below, 1 puts it above, and any other value means plain 20 MHz.
    if (f.ht_enabled) {
        uint32_t t = f.sec_channel_offset == -1  ? NL80211_CHAN_HT40MINUS
                     : f.sec_channel_offset == 1 ? NL80211_CHAN_HT40PLUS
                                                 : NL80211_CHAN_HT20;
        b.u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, t);
    }
    return b.finish();
}

nl_msg_ptr build_set_wiphy_rts(int fam, int ifindex, int rts) {
    // nl80211 uses all ones for "RTS off". A threshold of 2347 or more is mapped to that, and -1
    // converts to the same value by itself; 2346 is still sent as a real threshold.
    uint32_t v = rts >= 2347 ? uint32_t(-1) : uint32_t(rts);
    return nl_builder(fam, NL80211_CMD_SET_WIPHY)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u32(NL80211_ATTR_WIPHY_RTS_THRESHOLD, v)
        .finish();
}

nl_msg_ptr build_set_wiphy_frag(int fam, int ifindex, int frag) {
    // The same all-ones convention turns fragmentation off, but the limit is one lower than for
    // RTS: 2346 already counts as off and 2345 is the largest threshold sent.
    uint32_t v = frag >= 2346 ? uint32_t(-1) : uint32_t(frag);
    return nl_builder(fam, NL80211_CMD_SET_WIPHY)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u32(NL80211_ATTR_WIPHY_FRAG_THRESHOLD, v)
        .finish();
}

nl_msg_ptr build_set_wiphy_txq(int fam, int ifindex, int queue, int aifs, int cw_min, int cw_max,
                               int burst_time) {
    nl_builder b(fam, NL80211_CMD_SET_WIPHY);
    // Two nests are needed because the attribute holds a list of queue entries. The 1 is just the
    // id of the single entry in that list; both nests are closed at the end.
    b.u32(NL80211_ATTR_IFINDEX, ifindex).nest_begin(NL80211_ATTR_WIPHY_TXQ_PARAMS).nest_begin(1);
    if (queue >= 0 && queue <= 3)
        b.u8(NL80211_TXQ_ATTR_QUEUE, uint8_t(queue));
    b.u16(NL80211_TXQ_ATTR_TXOP, txop_from_burst_time(burst_time))
        .u16(NL80211_TXQ_ATTR_CWMIN, uint16_t(cw_min))
        .u16(NL80211_TXQ_ATTR_CWMAX, uint16_t(cw_max))
        .u8(NL80211_TXQ_ATTR_AIFS, uint8_t(aifs));
    return b.nest_end().nest_end().finish();
}

// ---------------------------------------------------------------------------
// Capability probe
// ---------------------------------------------------------------------------

namespace {

// Optional members tell an absent attribute from one that is zero. The nested members only refer
// to bytes of the message, so the message has to outlive this struct.
struct wiphy_reply {
    std::optional<uint8_t> max_scan_ssids, max_sched_scan_ssids, max_match_sets;
    std::optional<nested> iftypes, combinations, commands;
    flag offchan, roam, tdls, tdls_ext;
    std::optional<uint32_t> max_roc;
};
constexpr std::array wiphy_rules{
    attr<&wiphy_reply::max_scan_ssids>(NL80211_ATTR_MAX_NUM_SCAN_SSIDS),
    attr<&wiphy_reply::max_sched_scan_ssids>(NL80211_ATTR_MAX_NUM_SCHED_SCAN_SSIDS),
    attr<&wiphy_reply::max_match_sets>(NL80211_ATTR_MAX_MATCH_SETS),
    attr<&wiphy_reply::iftypes>(NL80211_ATTR_SUPPORTED_IFTYPES),
    attr<&wiphy_reply::combinations>(NL80211_ATTR_INTERFACE_COMBINATIONS),
    attr<&wiphy_reply::commands>(NL80211_ATTR_SUPPORTED_COMMANDS),
    attr<&wiphy_reply::offchan>(NL80211_ATTR_OFFCHANNEL_TX_OK),
    attr<&wiphy_reply::roam>(NL80211_ATTR_ROAM_SUPPORT),
    attr<&wiphy_reply::tdls>(NL80211_ATTR_TDLS_SUPPORT),
    attr<&wiphy_reply::tdls_ext>(NL80211_ATTR_TDLS_EXTERNAL_SETUP),
    attr<&wiphy_reply::max_roc>(NL80211_ATTR_MAX_REMAIN_ON_CHANNEL_DURATION),
};

struct comb_reply {
    std::optional<nested> limits;
    std::optional<uint32_t> maxnum, num_channels;
};
// All three are required, so a combination lacking any of them is passed over as incomplete. Only
// limits is read afterwards; the other two serve as presence checks.
constexpr std::array comb_rules{
    attr<&comb_reply::limits>(NL80211_IFACE_COMB_LIMITS, presence::required),
    attr<&comb_reply::maxnum>(NL80211_IFACE_COMB_MAXNUM, presence::required),
    attr<&comb_reply::num_channels>(NL80211_IFACE_COMB_NUM_CHANNELS, presence::required),
};

struct limit_reply {
    std::optional<uint32_t> max;
    std::optional<nested> types;
};
// The types nest is required because it is dereferenced without a test after parsing. The maximum
// is optional, as its value is not used.
constexpr std::array limit_rules{
    attr<&limit_reply::max>(NL80211_IFACE_LIMIT_MAX),
    attr<&limit_reply::types>(NL80211_IFACE_LIMIT_TYPES, presence::required),
};

} // namespace

// Fails only when the top-level stream is malformed or one of its known attributes is too short.
// The result is gathered in a local and assigned at the end, so out is untouched on failure.
// Errors inside the nests are tolerated: a bad entry is skipped, and a nest that breaks off keeps
// what was read before the break.
bool parse_wiphy_info(bytes attrs, wiphy_info &out) {
    wiphy_reply r;
    if (!parse_attrs(attrs, wiphy_rules, r))
        return false;
    wiphy_info w;
    w.max_scan_ssids = r.max_scan_ssids.value_or(0);
    w.max_sched_scan_ssids = r.max_sched_scan_ssids.value_or(0);
    w.max_match_sets = r.max_match_sets.value_or(0);
    // In this nest the attribute id itself is the interface type and the payload is not looked at.
    if (r.iftypes)
        for_each_attr(r.iftypes->data, [&](const nl_attr &a) {
            if (a.type == NL80211_IFTYPE_AP)
                w.ap_supported = true;
            else if (a.type == NL80211_IFTYPE_P2P_CLIENT)
                w.p2p_client_supported = true;
            else if (a.type == NL80211_IFTYPE_P2P_GO)
                w.p2p_go_supported = true;
        });
    if (r.combinations)
        for_each_attr(r.combinations->data, [&](const nl_attr &c) {
            comb_reply cr;
            if (!parse_attrs(c.data, comb_rules, cr))
                return;
            // Reset for each combination, because station and P2P support count as concurrent only
            // if one combination lists both. They may come from different limits: one with STATION
            // and another with P2P_CLIENT and P2P_GO sets p2p_concurrent.
            bool sta = false, p2p = false;
            for_each_attr(cr.limits->data, [&](const nl_attr &l) {
                limit_reply lr;
                if (!parse_attrs(l.data, limit_rules, lr))
                    return;
                for_each_attr(lr.types->data, [&](const nl_attr &t) {
                    if (t.type == NL80211_IFTYPE_STATION)
                        sta = true;
                    if (t.type == NL80211_IFTYPE_P2P_CLIENT || t.type == NL80211_IFTYPE_P2P_GO)
                        p2p = true;
                });
            });
            if (sta && p2p)
                w.p2p_concurrent = true;
        });
    // Unlike the interface types, the command number is in the payload and the id is ignored, so
    // the length has to be checked here before attr_scalar reads four bytes.
    if (r.commands)
        for_each_attr(r.commands->data, [&](const nl_attr &a) {
            if (a.data.size() < 4)
                return;
            uint32_t cmd = attr_scalar<uint32_t>(a.data);
            if (cmd == NL80211_CMD_AUTHENTICATE)
                w.auth_supported = true;
            else if (cmd == NL80211_CMD_CONNECT)
                w.connect_supported = true;
            else if (cmd == NL80211_CMD_START_SCHED_SCAN)
                w.sched_scan_supported = true;
        });
    w.offchan_tx = r.offchan.set;
    w.roam_support = r.roam.set;
    w.tdls = r.tdls.set;
    w.tdls_external_setup = r.tdls_ext.set;
    // If the driver gives no duration, the default from wiphy_info stays in place.
    if (r.max_roc)
        w.max_remain_on_chan = *r.max_roc;
    out = w;
    return true;
}

// Flags are only added to capa.flags, never cleared, so the caller's earlier flags survive. On -1
// the limits and any flags handled before the failing check have already been written, so capa
// should not be used as a complete result then.
int apply_wiphy_info(const wiphy_info &w, driver_capa &capa) {
    capa.max_scan_ssids = w.max_scan_ssids;
    capa.max_sched_scan_ssids = w.max_sched_scan_ssids;
    capa.max_match_sets = w.max_match_sets;
    capa.sched_scan_supported = w.sched_scan_supported;
    capa.max_remain_on_chan = w.max_remain_on_chan;
    if (w.ap_supported)
        capa.flags |= DRV_FLAG_AP;
    if (w.offchan_tx) {
        debug_print(MSG_DEBUG, "nl80211: Using driver-based off-channel TX");
        capa.flags |= DRV_FLAG_OFFCHANNEL_TX;
    }
    if (w.roam_support) {
        debug_print(MSG_DEBUG, "nl80211: Using driver-based roaming");
        capa.flags |= DRV_FLAG_BSS_SELECTION;
    }
    // Separate authentication commands take priority and select DRV_FLAG_SME. Without them the
    // connect command is enough, with no flag set; a driver with neither cannot join a network,
    // and this is the only failure.
    if (w.auth_supported) {
        capa.flags |= DRV_FLAG_SME;
    } else if (!w.connect_supported) {
        debug_print(MSG_INFO, "nl80211: Driver does not support authentication/association or connect commands");
        return -1;
    }
    if (w.p2p_client_supported && w.p2p_go_supported)
        capa.flags |= DRV_FLAG_P2P_CAPABLE;
    if (w.p2p_concurrent) {
        debug_print(MSG_DEBUG, "nl80211: Use separate P2P group interface (driver advertised support)");
        capa.flags |= DRV_FLAG_P2P_CONCURRENT | DRV_FLAG_P2P_DEDICATED_INTERFACE;
    }
    if (w.tdls) {
        debug_print(MSG_DEBUG, "nl80211: TDLS supported");
        capa.flags |= DRV_FLAG_TDLS_SUPPORT;
        if (w.tdls_external_setup) {
            debug_print(MSG_DEBUG, "nl80211: TDLS external setup");
            capa.flags |= DRV_FLAG_TDLS_EXTERNAL_SETUP;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Hardware modes and regulatory marking
// ---------------------------------------------------------------------------

namespace {

// mcs_set is a plain byte range and not a fixed-size array: a fixed array would demand an exact
// length, and one odd MCS set would then make the whole band fail to parse.
struct band_reply {
    std::optional<nested> freqs, rates;
    std::optional<bytes> mcs_set;
    std::optional<uint16_t> ht_capa;
    std::optional<uint8_t> ampdu_factor, ampdu_density;
};
constexpr std::array band_rules{
    attr<&band_reply::freqs>(NL80211_BAND_ATTR_FREQS),
    attr<&band_reply::rates>(NL80211_BAND_ATTR_RATES),
    attr<&band_reply::mcs_set>(NL80211_BAND_ATTR_HT_MCS_SET),
    attr<&band_reply::ht_capa>(NL80211_BAND_ATTR_HT_CAPA),
    attr<&band_reply::ampdu_factor>(NL80211_BAND_ATTR_HT_AMPDU_FACTOR),
    attr<&band_reply::ampdu_density>(NL80211_BAND_ATTR_HT_AMPDU_DENSITY),
};

struct freq_reply {
    std::optional<uint32_t> freq;
    flag disabled, passive, no_ibss, radar;
    std::optional<uint32_t> max_tx_power;
};
// Only the frequency is required, as a channel means nothing without it. The others are
// restrictions whose absence means "not restricted".
constexpr std::array freq_rules{
    attr<&freq_reply::freq>(NL80211_FREQUENCY_ATTR_FREQ, presence::required),
    attr<&freq_reply::disabled>(NL80211_FREQUENCY_ATTR_DISABLED),
    attr<&freq_reply::passive>(NL80211_FREQUENCY_ATTR_NO_IR),
    attr<&freq_reply::no_ibss>(__NL80211_FREQUENCY_ATTR_NO_IBSS),
    attr<&freq_reply::radar>(NL80211_FREQUENCY_ATTR_RADAR),
    attr<&freq_reply::max_tx_power>(NL80211_FREQUENCY_ATTR_MAX_TX_POWER),
};

struct rate_reply {
    std::optional<uint32_t> rate;
};
constexpr std::array rate_rules{
    attr<&rate_reply::rate>(NL80211_BITRATE_ATTR_RATE, presence::required),
};

struct bands_reply {
    std::optional<nested> bands;
};
constexpr std::array bands_rules{attr<&bands_reply::bands>(NL80211_ATTR_WIPHY_BANDS)};

} // namespace

// Works in MHz with integer division: 5180 / 5 - 1000 = 36 and (2412 - 2407) / 5 = 1. Channel 14
// lies off the 5 MHz grid, where the formula would give 15 for 2484, so it is handled before it.
int channel_from_freq(int freq) {
    if (freq >= 4000)
        return freq / 5 - 1000;
    if (freq == 2484)
        return 14;
    return (freq - 2407) / 5;
}

// Appends one mode per readable band. A message without bands succeeds and adds nothing, and a
// band, channel or rate that does not parse is skipped. False means a bad top-level stream, a
// broken band list or lack of memory; in the last two cases modes may already hold some entries.
bool parse_wiphy_bands(bytes attrs, mode_list &modes) {
    bands_reply br;
    if (!parse_attrs(attrs, bands_rules, br))
        return false;
    if (!br.bands)
        return true;
    // Shared by all the lambdas below and cleared by the first failed push_back. The form "room &&
    // push_back" then stops further appends, and the loss is reported once at the end, since the
    // callbacks cannot stop the iteration.
    bool room = true;
    bool ok = for_each_attr(br.bands->data, [&](const nl_attr &band) {
        band_reply b;
        if (!parse_attrs(band.data, band_rules, b))
            return;
        mode_info m;
        m.ht_capab = b.ht_capa.value_or(0);
        if (b.mcs_set && b.mcs_set->size() >= 16)
            std::memcpy(m.mcs_set, b.mcs_set->data(), 16);
        // Packs both values into one byte: the factor in the low two bits, the density above them.
        // Factor 3 and density 5 give 3 | (5 << 2) = 0x17.
        m.a_mpdu_params = uint8_t((b.ampdu_factor.value_or(0) & 0x03) | (b.ampdu_density.value_or(0) << 2));
        if (b.freqs)
            for_each_attr(b.freqs->data, [&](const nl_attr &f) {
                freq_reply fr;
                if (!parse_attrs(f.data, freq_rules, fr))
                    return;
                hw_channel c{};
                c.freq = short(*fr.freq);
                c.chan = short(channel_from_freq(int(*fr.freq)));
                if (fr.disabled.set)
                    c.flag |= CHAN_DISABLED;
                if (fr.passive.set)
                    c.flag |= CHAN_PASSIVE_SCAN;
                if (fr.no_ibss.set)
                    c.flag |= CHAN_NO_IBSS;
                if (fr.radar.set)
                    c.flag |= CHAN_RADAR;
                // The kernel reports power in units of 0.01 dBm, so 2000 becomes 20. A disabled
                // channel keeps the 0 from its initialisation.
                if (fr.max_tx_power && !fr.disabled.set)
                    c.max_tx_power = uint8_t(*fr.max_tx_power / 100);
                room = room && m.channels.push_back(c);
            });
        // Has to come after the channels are read and before the rates: the first channel decides
        // the band, and the rate loop relies on the mode to tell 802.11b from 802.11g. A band
        // without channels counts as 2.4 GHz.
        m.mode = !m.channels.empty() && m.channels[0].freq >= 4000 ? hw_mode_type::ieee80211a
                                                                   : hw_mode_type::ieee80211b;
        if (b.rates)
            for_each_attr(b.rates->data, [&](const nl_attr &r) {
                rate_reply rr;
                if (!parse_attrs(r.data, rate_rules, rr))
                    return;
                room = room && m.rates.push_back(int(*rr.rate));
                // Rates are in units of 100 kbps. 802.11b stops at 110, so a rate over 200 on a
                // 2.4 GHz band proves 802.11g; with 10, 20, 55, 110 alone the mode stays 802.11b.
                if (m.mode == hw_mode_type::ieee80211b && *rr.rate > 200)
                    m.mode = hw_mode_type::ieee80211g;
            });
        room = room && modes.push_back(std::move(m));
    });
    if (!room)
        debug_print(MSG_ERROR, "nl80211: No memory for the hardware modes");
    return ok && room;
}

namespace {
struct reg_reply {
    std::optional<bytes> alpha2;
    std::optional<nested> rules;
};
constexpr std::array reg_rules{
    attr<&reg_reply::alpha2>(NL80211_ATTR_REG_ALPHA2),
    attr<&reg_reply::rules>(NL80211_ATTR_REG_RULES),
};
struct rule_reply {
    std::optional<uint32_t> start, end, max_bw;
};
// A rule needs both edges and its bandwidth to be of use, so one lacking any of them is skipped by
// both passes.
constexpr std::array rule_rules{
    attr<&rule_reply::start>(NL80211_ATTR_FREQ_RANGE_START, presence::required),
    attr<&rule_reply::end>(NL80211_ATTR_FREQ_RANGE_END, presence::required),
    attr<&rule_reply::max_bw>(NL80211_ATTR_FREQ_RANGE_MAX_BW, presence::required),
};
} // namespace

// Marks which channels may use HT40 and on which side the secondary channel may lie. Run it after
// parse_wiphy_bands, as it changes the channels already in modes. Flags are only added, so running
// it on a list that is already marked does not remove old marks. It returns true once the rules
// were found, even if no channel gained a flag.
bool apply_reg_rules(bytes attrs, mode_list &modes) {
    reg_reply r;
    if (!parse_attrs(attrs, reg_rules, r) || !r.alpha2 || !r.rules) {
        debug_print(MSG_DEBUG, "nl80211: No regulatory information available");
        return false;
    }
    char cc[3] = {};
    // Copies at most two bytes into a zeroed three-byte array, so the text is terminated whatever
    // length the attribute has.
    std::memcpy(cc, r.alpha2->data(), std::min<size_t>(2, r.alpha2->size()));
    debug_print(MSG_DEBUG, "nl80211: Regulatory information - country=%s", cc);
    auto inside = [](int lo, int hi, uint32_t start, uint32_t end) {
        return uint32_t(lo) >= start && uint32_t(hi) <= end;
    };
    for_each_attr(r.rules->data, [&](const nl_attr &a) {
        rule_reply rr;
        if (!parse_attrs(a.data, rule_rules, rr))
            return;
        // The kernel gives these values in kHz, while the channel frequencies are in MHz.
        uint32_t start = *rr.start / 1000, end = *rr.end / 1000, bw = *rr.max_bw / 1000;
        debug_print(MSG_DEBUG, "nl80211: %u-%u @ %u MHz", start, end, bw);
        // First pass: only rules that allow 40 MHz can grant CHAN_HT40, and only to modes whose
        // ht_capab has bit 0x0002. The channel's own 20 MHz, centre minus 10 to plus 10, must fit
        // inside the rule.
        if (bw < 40)
            return;
        for (auto &m : modes) {
            if (!(m.ht_capab & 0x0002))
                continue;
            for (auto &c : m.channels)
                if (inside(c.freq - 10, c.freq + 10, start, end))
                    c.flag |= CHAN_HT40;
        }
    });
    // Second pass, kept apart because it needs the CHAN_HT40 marks from all rules: the secondary
    // channel may fall under a different rule than the primary, possibly an earlier one. That is
    // also why 20 MHz of bandwidth is enough here.
    for_each_attr(r.rules->data, [&](const nl_attr &a) {
        rule_reply rr;
        if (!parse_attrs(a.data, rule_rules, rr))
            return;
        uint32_t start = *rr.start / 1000, end = *rr.end / 1000, bw = *rr.max_bw / 1000;
        if (bw < 20)
            return;
        for (auto &m : modes)
            for (auto &c : m.channels) {
                if (!(c.flag & CHAN_HT40))
                    continue;
                // The secondary channel is the 20 MHz block next to the primary. For a rule of
                // 2402-2482, channel 1 at 2412 needs 2382-2402 below, which is outside, and
                // 2422-2442 above, which fits, so it gets only CHAN_HT40PLUS.
                if (inside(c.freq - 30, c.freq - 10, start, end))
                    c.flag |= CHAN_HT40MINUS;
                if (inside(c.freq + 10, c.freq + 30, start, end))
                    c.flag |= CHAN_HT40PLUS;
            }
    });
    return true;
}

// Returns true without adding anything if an 802.11b mode exists or there is no 802.11g mode to
// copy from; false means only lack of memory. The channels are copied with their current flags, so
// call this after apply_reg_rules if the copy should carry the HT40 marks.
bool add_11b_mode(mode_list &modes) {
    const mode_info *g = nullptr;
    for (const auto &m : modes) {
        if (m.mode == hw_mode_type::ieee80211b)
            return true;
        if (m.mode == hw_mode_type::ieee80211g && !g)
            g = &m;
    }
    if (!g)
        return true;
    // Filled completely before the push_back below, because growing modes may move its elements
    // and leave g dangling. The HT fields are not copied from the 802.11g mode.
    mode_info b;
    b.mode = hw_mode_type::ieee80211b;
    bool room = b.channels.append(g->channels.span());
    // Keeps just the four 802.11b rates, 1, 2, 5.5 and 11 Mbps, in units of 100 kbps.
    for (int r : g->rates)
        if ((r == 10 || r == 20 || r == 55 || r == 110) && b.rates.size() < 4)
            room = room && b.rates.push_back(r);
    if (!room || !modes.push_back(std::move(b))) {
        debug_print(MSG_ERROR, "nl80211: No memory for the 802.11b mode");
        return false;
    }
    debug_print(MSG_DEBUG, "nl80211: Added 802.11b mode based on 802.11g information");
    return true;
}

// Returns an array that the caller owns and releases with hw_modes_free, passing the number of
// modes. Null stands for both an empty list and a failed allocation, so check modes.empty() to
// tell them apart.
hw_mode *modes_to_array(const mode_list &modes) {
    if (modes.empty())
        return nullptr;
    auto *out = static_cast<hw_mode *>(std::calloc(modes.size(), sizeof(hw_mode)));
    if (!out)
        return nullptr;
    for (size_t i = 0; i < modes.size(); i++) {
        const auto &m = modes[i];
        hw_mode &h = out[i];
        h.mode = m.mode;
        h.flags = 1;
        h.ht_capab = m.ht_capab;
        std::memcpy(h.mcs_set, m.mcs_set, 16);
        h.a_mpdu_params = m.a_mpdu_params;
        // The extra element stays zero after calloc and so ends the list; it also keeps the
        // request above zero bytes, for which calloc might return null and look like a failure.
        h.channels = static_cast<hw_channel *>(std::calloc(m.channels.size() + 1, sizeof(hw_channel)));
        h.rates = static_cast<int *>(std::calloc(m.rates.size() + 1, sizeof(int)));
        if (!h.channels || !h.rates) {
            // Counts the current entry too, since one of its two arrays may have been allocated.
            // The entry was zeroed by calloc, so the other pointer is null and its counts are
            // still 0.
            hw_modes_free(out, i + 1);
            return nullptr;
        }
        std::copy(m.channels.begin(), m.channels.end(), h.channels);
        std::copy(m.rates.begin(), m.rates.end(), h.rates);
        h.num_channels = int(m.channels.size());
        h.num_rates = int(m.rates.size());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Station statistics, survey, cookies, key counters
// ---------------------------------------------------------------------------

namespace {
// The statistics sit one level down, so this outer table only finds the nest that sta_rules then
// reads.
struct sta_top {
    std::optional<nested> info;
};
constexpr std::array sta_top_rules{attr<&sta_top::info>(NL80211_ATTR_STA_INFO)};
struct sta_reply {
    std::optional<uint32_t> inactive, rx_bytes, tx_bytes, rx_packets, tx_packets;
    std::optional<int8_t> signal;
    std::optional<nested> tx_rate;
};
constexpr std::array sta_rules{
    attr<&sta_reply::inactive>(NL80211_STA_INFO_INACTIVE_TIME),
    attr<&sta_reply::rx_bytes>(NL80211_STA_INFO_RX_BYTES),
    attr<&sta_reply::tx_bytes>(NL80211_STA_INFO_TX_BYTES),
    attr<&sta_reply::rx_packets>(NL80211_STA_INFO_RX_PACKETS),
    attr<&sta_reply::tx_packets>(NL80211_STA_INFO_TX_PACKETS),
    attr<&sta_reply::signal>(NL80211_STA_INFO_SIGNAL),
    attr<&sta_reply::tx_rate>(NL80211_STA_INFO_TX_BITRATE),
};
struct rate_info_reply {
    std::optional<uint16_t> bitrate;
};
constexpr std::array rate_info_rules{attr<&rate_info_reply::bitrate>(NL80211_RATE_INFO_BITRATE)};

struct survey_top {
    std::optional<nested> info;
};
constexpr std::array survey_top_rules{attr<&survey_top::info>(NL80211_ATTR_SURVEY_INFO)};
struct survey_reply {
    std::optional<uint32_t> freq;
    std::optional<int8_t> noise;
};
constexpr std::array survey_rules{
    attr<&survey_reply::freq>(NL80211_SURVEY_INFO_FREQUENCY),
    attr<&survey_reply::noise>(NL80211_SURVEY_INFO_NOISE),
};

struct cookie_reply {
    std::optional<uint64_t> cookie;
};
// Required, so a successful parse guarantees that the cookie is present.
constexpr std::array cookie_rules{attr<&cookie_reply::cookie>(NL80211_ATTR_COOKIE, presence::required)};

struct key_reply {
    std::optional<bytes> seq;
};
constexpr std::array key_rules{attr<&key_reply::seq>(NL80211_ATTR_KEY_SEQ, presence::required)};
} // namespace

// Returns 0, or -1 if the statistics nest is missing or does not parse, in which case out is
// unchanged. Counters that the driver does not report stay empty in out instead of reading as
// zero.
int parse_station_info(bytes attrs, station_info &out) {
    sta_top t;
    if (!parse_attrs(attrs, sta_top_rules, t) || !t.info) {
        debug_print(MSG_DEBUG, "sta stats missing!");
        return -1;
    }
    sta_reply s;
    if (!parse_attrs(t.info->data, sta_rules, s)) {
        debug_print(MSG_DEBUG, "failed to parse nested attributes!");
        return -1;
    }
    station_info r;
    r.inactive_msec = s.inactive;
    r.rx_bytes = s.rx_bytes;
    r.tx_bytes = s.tx_bytes;
    r.rx_packets = s.rx_packets;
    r.tx_packets = s.tx_packets;
    r.signal = s.signal;
    // Without a rate nest tx_bitrate keeps its initial value. With a nest it gets a number, and 0
    // also covers a nest that has no bitrate attribute.
    if (s.tx_rate) {
        rate_info_reply ri;
        // A rate nest that does not parse reports a rate of 0.
        r.tx_bitrate = parse_attrs(s.tx_rate->data, rate_info_rules, ri) ? ri.bitrate.value_or(0) : 0;
    }
    out = r;
    return 0;
}

// Handles one message of a survey dump. An entry for another frequency gives nullopt just like an
// error does, so the caller should go on to the next message instead of giving up.
std::optional<int> parse_survey_noise(bytes attrs, unsigned freq) {
    survey_top t;
    if (!parse_attrs(attrs, survey_top_rules, t) || !t.info) {
        debug_print(MSG_DEBUG, "nl80211: survey data missing!");
        return std::nullopt;
    }
    survey_reply s;
    if (!parse_attrs(t.info->data, survey_rules, s)) {
        debug_print(MSG_DEBUG, "nl80211: failed to parse nested attributes!");
        return std::nullopt;
    }
    // Both attributes are optional in the table, so they are tested before being dereferenced. The
    // noise is a signed byte: 0xA1 reads as -95.
    if (!s.freq || *s.freq != freq || !s.noise)
        return std::nullopt;
    return int(*s.noise);
}

std::optional<uint64_t> parse_cookie(bytes attrs) {
    cookie_reply c;
    if (!parse_attrs(attrs, cookie_rules, c))
        return std::nullopt;
    return c.cookie;
}

// seq6 must have room for 6 bytes and is left alone on failure. A shorter counter is padded with
// zeros at the end, so 05 01 becomes 05 01 00 00 00 00, and a longer one is cut to its first 6
// bytes.
bool parse_key_seq(bytes attrs, uint8_t *seq6) {
    key_reply k;
    if (!parse_attrs(attrs, key_rules, k))
        return false;
    std::memset(seq6, 0, 6);
    std::memcpy(seq6, k.seq->data(), std::min<size_t>(6, k.seq->size()));
    return true;
}

} // namespace nl80211
