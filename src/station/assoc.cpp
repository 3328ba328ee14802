// Starting an association: suites against the AP's IEs, static WEP and
// WPA-None keys, the request to the driver and the authentication time-out;
// the inverse operations; select, enable and disable network.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "station/keys_link.h"
#include "station/station_internal.h"

namespace {

// Turns a chosen network, with or without a scan result, into an association request, and tears
// connections down again. The request path settles suites and keys first, clears old keys,
// installs static ones, calls the driver and then arms a time-out. That time-out blacklists the
// AP, disconnects and asks for a new scan. Selecting, enabling and disabling networks edit the
// configuration's disabled flags and trigger scans or disconnections. The state shared by these
// steps lives in the interface: current network and BSS, pending BSSID, chosen suites and the
// flags for cleared keys and reassociation.
const uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void auth_timeout(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    // bssid is still zero when the driver has not reported an association, and then the address
    // being tried is the one to blame. It is copied because the disconnection below works on the
    // interface's connection state.
    const uint8_t *addr = is_zero_ether_addr(iface->bssid) ? iface->pending_bssid : iface->bssid;
    uint8_t bssid[6];
    memcpy(bssid, addr, 6);
    sta_msg(iface, MSG_INFO, "Authentication with " MACSTR " timed out.", MAC2STR(bssid));
    // An AP that stays silent after a 2/4 with a bad MIC never sends the
    // disconnection that would carry this hint.
    if (iface->state == wpa_state::FOUR_WAY_HANDSHAKE && (iface->key_mgmt & KEY_MGMT_PSK_KINDS))
        sta_msg(iface, MSG_INFO, "WPA: 4-Way Handshake failed - pre-shared key may be incorrect");
    blacklist_add(iface, bssid);
    keys_notify_disassoc(iface);
    supplicant_disassociate(iface, REASON_DEAUTH_LEAVING);
    // Set after the disconnection so that the scan requested next leads to a new attempt.
    iface->reassociate = 1;
    req_scan(iface, 1, 0);
}

struct chosen_ie {
    std::span<const uint8_t> ie;
    rsn_ie_info info;
    unsigned proto;
};

// With a BSS: the RSN IE when the network allows RSN and every suite kind
// intersects, else the WPA IE likewise.
bool choose_bss_ie(const bss_entry *bss, const network_block *n, chosen_ie *out) {
    std::span<const uint8_t> rsn = bss_get_ie(bss, EID_RSN);
    std::span<const uint8_t> wpa = bss_get_vendor_ie(bss, WPA_OUI_TYPE);
    rsn_ie_info info{};
    // One shared bit is needed in each of the three masks. An RSN IE offering only CCMP therefore
    // fails for a network limited to TKIP, and the WPA IE gets its turn.
    auto suites_match = [n](const rsn_ie_info &i) {
        return (i.group_cipher & n->group_cipher) && (i.pairwise_cipher & n->pairwise_cipher) &&
               (i.key_mgmt & n->key_mgmt);
    };
    if (!rsn.empty() && (n->proto & PROTO_RSN) &&
        wpa_parse_wpa_ie_rsn(rsn.data(), rsn.size(), &info) == 0 && suites_match(info)) {
        debug_print(MSG_DEBUG, "RSN: using IEEE 802.11i/D9.0");
        *out = {rsn, info, PROTO_RSN};
        return true;
    }
    // A rejected RSN IE may have filled info already; clearing it keeps those values out of the
    // WPA result.
    info = {};
    if (!wpa.empty() && (n->proto & PROTO_WPA) &&
        wpa_parse_wpa_ie_wpa(wpa.data(), wpa.size(), &info) == 0 && suites_match(info)) {
        debug_print(MSG_DEBUG, "WPA: using IEEE 802.11i/D3.0");
        *out = {wpa, info, PROTO_WPA};
        return true;
    }
    debug_print(MSG_WARNING, "WPA: Failed to select WPA/RSN");
    return false;
}

// A selected network that the BSS table already holds is looked for again
// on its channels only: a scan of every channel takes seconds and the AP
// was just seen. If it has moved, that scan finds nothing and the next one
// covers every channel again.
void scan_known_channels(sta_iface *iface, const network_block *n) {
    if (!n->ssid || !n->ssid_len)
        return;
    int freqs[11] = {};
    // k stops at 10, one below the array size, so a free slot remains even when ten different
    // channels were found.
    size_t k = 0;
    for (const bss_entry *b = iface->bss.upd_head; b && k < 10; b = b->upd_next) {
        if (b->freq <= 0 || b->ssid_len != n->ssid_len || memcmp(b->ssid, n->ssid, n->ssid_len) != 0 ||
            (n->bssid_set && memcmp(b->bssid, n->bssid, 6) != 0))
            continue;
        // Several APs of one network often share a channel. Two on 2412 and one on 5180 give the
        // list 2412, 5180, and the channel is scanned once.
        bool dup = false;
        for (size_t j = 0; j < k; j++)
            dup = dup || freqs[j] == b->freq;
        if (!dup)
            freqs[k++] = b->freq;
    }
    if (!k)
        return;
    // calloc with one extra element leaves a zero behind the last frequency as the end mark. The
    // interface owns the list from here on, so the previous one is freed first.
    auto *list = static_cast<int *>(calloc(k + 1, sizeof(int)));
    if (!list)
        return;
    memcpy(list, freqs, k * sizeof(int));
    free(iface->next_scan_freqs);
    iface->next_scan_freqs = list;
    debug_print(MSG_DEBUG, "Scan for the selected network on the %zu channel(s) it was seen on", k);
}

// Suites in order of preference, with the name the choice is logged by
// (kept in the table: a pointer per entry would cost a relocation each).
struct suite_choice {
    unsigned bit;
    char name[20];
};
constexpr suite_choice group_order[] = {
    {CIPHER_CCMP, "CCMP"}, {CIPHER_TKIP, "TKIP"}, {CIPHER_WEP104, "WEP104"}, {CIPHER_WEP40, "WEP40"}};
constexpr suite_choice pairwise_order[] = {{CIPHER_CCMP, "CCMP"}, {CIPHER_TKIP, "TKIP"}, {CIPHER_NONE, "NONE"}};
constexpr suite_choice akm_order[] = {
    {AKM_IEEE8021X_SHA256, "802.1X with SHA256"},
    {AKM_PSK_SHA256, "PSK with SHA256"},
    {AKM_IEEE8021X, "802.1X"},
    {AKM_PSK, "WPA-PSK"},
    {AKM_WPA_NONE, "WPA-NONE"},
};

// The most preferred suite of order in sel, logged as what ("GTK", "PTK",
// "KEY_MGMT"); 0 when sel holds none of them.
unsigned choose_suite(unsigned sel, std::span<const suite_choice> order, const char *what) {
    for (const suite_choice &c : order)
        if (sel & c.bit) {
            debug_print(MSG_DEBUG, "WPA: using %s %s", what, c.name);
            return c.bit;
        }
    return 0;
}

} // namespace

// Expects a single suite bit. A mask with several bits matches no case and falls through to TKIP,
// so the choice must be made before calling this.
int cipher_to_assoc(unsigned cipher) {
    switch (cipher) {
    case CIPHER_NONE:
        return int(assoc_cipher::none);
    case CIPHER_WEP40:
        return int(assoc_cipher::wep40);
    case CIPHER_WEP104:
        return int(assoc_cipher::wep104);
    case CIPHER_CCMP:
        return int(assoc_cipher::ccmp);
    default:
        return int(assoc_cipher::tkip);
    }
}

int key_mgmt_to_assoc(unsigned key_mgmt) {
    switch (key_mgmt) {
    case AKM_IEEE8021X:
        return int(assoc_key_mgmt::ieee8021x);
    case AKM_PSK:
        return int(assoc_key_mgmt::psk);
    case AKM_NONE:
        return int(assoc_key_mgmt::none);
    case AKM_IEEE8021X_NO_WPA:
        return int(assoc_key_mgmt::ieee8021x_no_wpa);
    case AKM_WPA_NONE:
        return int(assoc_key_mgmt::wpa_none);
    // These two bits have no named constant here and select the fast-transition variants of 802.1X
    // and PSK.
    case 0x20:
        return int(assoc_key_mgmt::ft_ieee8021x);
    case 0x40:
        return int(assoc_key_mgmt::ft_psk);
    case AKM_IEEE8021X_SHA256:
        return int(assoc_key_mgmt::ieee8021x_sha256);
    case AKM_PSK_SHA256:
        return int(assoc_key_mgmt::psk_sha256);
    case KEY_MGMT_WPS:
        return int(assoc_key_mgmt::wps);
    default:
        return int(assoc_key_mgmt::psk);
    }
}

// Being capable of management frame protection is enough; requiring it is not needed. A missing
// BSS, a missing RSN IE and one that cannot be parsed all count as no support.
bool bss_advertises_mfp(const bss_entry *bss) {
    if (!bss)
        return false;
    std::span<const uint8_t> rsn = bss_get_ie(bss, EID_RSN);
    rsn_ie_info info{};
    return !rsn.empty() && wpa_parse_wpa_ie_rsn(rsn.data(), rsn.size(), &info) == 0 &&
           (info.capabilities & (RSN_CAP_MFPC | RSN_CAP_MFPR));
}

void zero_bssid(sta_iface *iface) {
    if (is_zero_ether_addr(iface->bssid))
        return;
    memset(iface->bssid, 0, 6);
    notify_bssid_changed(iface);
}

// The key code is given the network even when it is unchanged, since its settings may have been
// edited. The notification is sent last, and only for a real change, so listeners see the new
// network in place.
void make_network_current(sta_iface *iface, network_block *network) {
    bool changed = iface->current_network != network;
    iface->current_network = network;
    keys_set_config(iface, network);
    if (changed)
        notify_network_changed(iface);
}

// Picks one group, pairwise and key management suite, stores them in the interface and the key
// code, writes the own IE to ie and loads the PMK. On entry *ie_len is the capacity of ie, on
// success the caller uses it as the length written. A return of -1 can leave part of the new
// suites stored, so the caller must abandon the attempt.
int set_suites(sta_iface *iface, bss_entry *bss, network_block *n, uint8_t *ie, size_t *ie_len) {
    rsn_ie_info ap{};
    unsigned proto;
    std::span<const uint8_t> bss_wpa, bss_rsn;
    if (bss) {
        chosen_ie c{};
        if (!choose_bss_ie(bss, n, &c))
            return -1;
        ap = c.info;
        proto = c.proto;
        bss_wpa = bss_get_vendor_ie(bss, WPA_OUI_TYPE);
        bss_rsn = bss_get_ie(bss, EID_RSN);
    } else {
        // Without a BSS the suites come from the IE the driver used in its association request, if
        // there is one. That choice is already made, so it can only be checked against the
        // network's masks and rejected, not changed.
        proto = (n->proto & PROTO_RSN) ? PROTO_RSN : PROTO_WPA;
        rsn_ie_info own{};
        bool use_own = false;
        int r = keys_parse_own_ie(iface, &own);
        if (r == 0) {
            debug_print(MSG_DEBUG, "WPA: Using WPA IE from AssocReq to set cipher suites");
            use_own = true;
            if (!(own.group_cipher & n->group_cipher)) {
                debug_print(MSG_INFO,
                            "WPA: Driver used disabled group cipher 0x%x (mask 0x%x) - reject",
                            own.group_cipher, n->group_cipher);
                return -1;
            }
            if (!(own.pairwise_cipher & n->pairwise_cipher)) {
                debug_print(MSG_INFO,
                            "WPA: Driver used disabled pairwise cipher 0x%x (mask 0x%x) - reject",
                            own.pairwise_cipher, n->pairwise_cipher);
                return -1;
            }
            if (!(own.key_mgmt & n->key_mgmt)) {
                debug_print(MSG_INFO,
                            "WPA: Driver used disabled key management 0x%x (mask 0x%x) - reject",
                            own.key_mgmt, n->key_mgmt);
                return -1;
            }
            if (n->ieee80211w == 2 && !(own.capabilities & RSN_CAP_MFPC)) {
                debug_print(MSG_INFO, "WPA: Driver associated with an AP that does not support "
                                      "management frame protection - reject");
                return -1;
            }
            ap = own;
            proto = own.proto;
        } else if (r == -2) {
            debug_print(MSG_DEBUG, "WPA: Failed to parse WPA IE from association info");
        }
        // With no usable IE from the driver, the network's own masks stand in for the AP's. The
        // intersections below then yield the network's most preferred suites.
        if (!use_own) {
            ap.group_cipher = n->group_cipher;
            ap.pairwise_cipher = n->pairwise_cipher;
            ap.key_mgmt = n->key_mgmt;
            ap.mgmt_group_cipher = n->ieee80211w ? CIPHER_AES_128_CMAC : 0;
            debug_print(MSG_DEBUG, "WPA: Set cipher suites based on configuration");
        }
    }
    debug_print(MSG_DEBUG, "WPA: Selected cipher suites: group %d pairwise %d key_mgmt %d proto %d",
                ap.group_cipher, ap.pairwise_cipher, ap.key_mgmt, proto);
    if (n->ieee80211w)
        debug_print(MSG_DEBUG, "WPA: Selected mgmt group cipher %d", ap.mgmt_group_cipher);
    keys_set_param(iface, keys_param::proto, proto);
    keys_set_param(iface, keys_param::rsn_enabled, (n->proto & PROTO_RSN) ? 1 : 0);
    // The key code gets both IEs of the BSS, not just the chosen one. Without a BSS the spans are
    // empty and clear what was stored, unless the AP's IEs came with the association info: those
    // are kept.
    if (bss || !iface->ap_ies_from_associnfo) {
        if (keys_set_ap_wpa_ie(iface, bss_wpa) < 0 || keys_set_ap_rsn_ie(iface, bss_rsn) < 0)
            return -1;
    }

    const unsigned group = choose_suite(ap.group_cipher & n->group_cipher, group_order, "GTK");
    if (!group) {
        debug_print(MSG_WARNING, "WPA: Failed to select group cipher");
        return -1;
    }
    iface->group_cipher = group;
    const unsigned pairwise = choose_suite(ap.pairwise_cipher & n->pairwise_cipher, pairwise_order, "PTK");
    if (!pairwise) {
        debug_print(MSG_WARNING, "WPA: Failed to select pairwise cipher");
        return -1;
    }
    iface->pairwise_cipher = pairwise;
    const unsigned akm = choose_suite(ap.key_mgmt & n->key_mgmt, akm_order, "KEY_MGMT");
    if (!akm) {
        debug_print(MSG_WARNING, "WPA: Failed to select authenticated key management type");
        return -1;
    }
    iface->key_mgmt = akm;
    // Management frame protection needs three things together: the network asks for it, the AP
    // announces the capability, and the AP offers the AES-128-CMAC group cipher.
    if (n->ieee80211w && (ap.capabilities & RSN_CAP_MFPC) &&
        (ap.mgmt_group_cipher & CIPHER_AES_128_CMAC)) {
        iface->mgmt_group_cipher = CIPHER_AES_128_CMAC;
        debug_print(MSG_DEBUG, "WPA: using MGMT group cipher AES-128-CMAC");
    } else {
        iface->mgmt_group_cipher = 0;
        debug_print(MSG_DEBUG, "WPA: not using MGMT group cipher");
    }
    iface->wpa_proto = proto;
    keys_set_param(iface, keys_param::key_mgmt, iface->key_mgmt);
    keys_set_param(iface, keys_param::pairwise, iface->pairwise_cipher);
    keys_set_param(iface, keys_param::group, iface->group_cipher);
    keys_set_param(iface, keys_param::mgmt_group, iface->mgmt_group_cipher);
    keys_set_param(iface, keys_param::mfp, unsigned(n->ieee80211w));

    // Comes after the parameters above, so that the suites just chosen are in place when the IE is
    // generated.
    if (keys_set_own_ie_default(iface, ie, ie_len) < 0) {
        debug_print(MSG_WARNING, "WPA: Failed to generate WPA IE");
        return -1;
    }

    if (n->key_mgmt & KEY_MGMT_PSK_KINDS) {
        // A PSK depends on passphrase and SSID. A network configured by BSSID alone has no SSID to
        // derive it from in advance, so the derivation waits until a BSS supplies one. It runs
        // 4096 PBKDF2 rounds on each association.
        bool derive = bss && n->bssid_set && !n->ssid && n->passphrase;
        // The handshake never runs without a PMK: a PSK network whose PSK
        // is unknown is not associated at all.
        if ((iface->key_mgmt & KEY_MGMT_PSK_KINDS) && !derive && !n->psk_set) {
            debug_print(MSG_WARNING, "WPA: No PSK configured for the network");
            keys_set_pmk_from_cache(iface);
            return -1;
        }
        if (derive) {
            uint8_t psk[PSK_LEN];
            pbkdf2_sha1(n->passphrase, bss->ssid, bss->ssid_len, 4096, psk, sizeof(psk));
            debug_hexdump_key(MSG_MSGDUMP, "PSK (from passphrase)", psk);
            keys_set_pmk(iface, psk, sizeof(psk));
            memset(psk, 0, sizeof(psk));
        } else {
            keys_set_pmk(iface, n->psk, PSK_LEN);
        }
    } else {
        keys_set_pmk_from_cache(iface);
    }
    return 0;
}

// Used when no WPA suites apply. WPS comes before plain 802.1X, which comes before no key
// management, when a network allows several. The empty IEs remove what an earlier WPA association
// left in the key code.
void set_non_wpa_policy(sta_iface *iface, network_block *n) {
    if (n->key_mgmt & KEY_MGMT_WPS)
        iface->key_mgmt = KEY_MGMT_WPS;
    else if (n->key_mgmt & AKM_IEEE8021X_NO_WPA)
        iface->key_mgmt = AKM_IEEE8021X_NO_WPA;
    else
        iface->key_mgmt = AKM_NONE;
    keys_set_ap_wpa_ie(iface, {});
    keys_set_ap_rsn_ie(iface, {});
    keys_set_own_ie(iface, {});
    iface->pairwise_cipher = iface->group_cipher = CIPHER_NONE;
    iface->mgmt_group_cipher = 0;
    for (int i = 0; i < NUM_WEP_KEYS; i++) {
        if (!n->wep_key_len[i])
            continue;
        // The first configured key decides for all of them. A 5-byte key is 40 bits long and means
        // WEP40; anything longer, such as 13 bytes or 104 bits, is treated as WEP104.
        unsigned c = n->wep_key_len[i] > 5 ? CIPHER_WEP104 : CIPHER_WEP40;
        iface->pairwise_cipher = iface->group_cipher = c;
        break;
    }
    keys_set_param(iface, keys_param::rsn_enabled, 0);
    keys_set_param(iface, keys_param::key_mgmt, iface->key_mgmt);
    keys_set_param(iface, keys_param::pairwise, iface->pairwise_cipher);
    keys_set_param(iface, keys_param::group, iface->group_cipher);
    keys_set_param(iface, keys_param::mgmt_group, iface->mgmt_group_cipher);
}

// Returns whether the network has a WEP key at all, even when the driver offers no set_key. The
// caller uses this to decide about dropping unencrypted frames. Clearing keys_cleared makes the
// next clear_keys remove the keys again.
int set_wep_keys(sta_iface *iface, network_block *n) {
    int set = 0;
    for (int i = 0; i < NUM_WEP_KEYS; i++) {
        if (!n->wep_key_len[i])
            continue;
        set = 1;
        if (iface->driver->set_key)
            iface->driver->set_key(iface->ifname, iface->drv_priv, wpa_alg::wep, nullptr, i,
                                   i == n->wep_tx_keyidx, {},
                                   {n->wep_key[i], n->wep_key_len[i]});
    }
    if (set)
        iface->keys_cleared = 0;
    return set;
}

// WPA-None has no handshake: the PSK itself serves as the group key of an ad-hoc network. The
// group cipher must have been chosen before, because it sets the key's length and layout.
int set_wpa_none_key(sta_iface *iface, network_block *n) {
    if (n->mode != int(assoc_mode::ibss)) {
        debug_print(MSG_INFO, "WPA: Invalid mode %d (not IBSS/ad-hoc) for WPA-None", n->mode);
        return -1;
    }
    if (!n->psk_set) {
        debug_print(MSG_INFO, "WPA: No PSK configured for WPA-None");
        return -1;
    }
    uint8_t key[32];
    size_t len;
    wpa_alg alg;
    switch (iface->group_cipher) {
    case CIPHER_TKIP:
        // Authenticator TX MIC key and supplicant TX MIC key change places.
        memcpy(key, n->psk, 16);
        memcpy(key + 16, n->psk + 24, 8);
        memcpy(key + 24, n->psk + 16, 8);
        len = 32;
        alg = wpa_alg::tkip;
        break;
    case CIPHER_CCMP:
        memcpy(key, n->psk, 16);
        len = 16;
        alg = wpa_alg::ccmp;
        break;
    default:
        debug_print(MSG_INFO, "WPA: Invalid group cipher %d for WPA-None", iface->group_cipher);
        return -1;
    }
    static const uint8_t seq[6] = {};
    int r = iface->driver->set_key ? iface->driver->set_key(iface->ifname, iface->drv_priv, alg,
                                                            broadcast_addr, 0, 1, std::span<const uint8_t>(seq), {key, len})
                                   : -1;
    memset(key, 0, sizeof(key));
    if (r == 0)
        iface->keys_cleared = 0;
    return r;
}

// Does nothing if keys_cleared says that no key was set since the last clearing. Otherwise it
// removes key indexes 0 to 5 and, given an address, that peer's pairwise key and protection as
// well.
void clear_keys(sta_iface *iface, const uint8_t *addr) {
    if (iface->keys_cleared) {
        debug_print(MSG_DEBUG, "No keys have been configured - skip key clearing");
        return;
    }
    const driver_ops *d = iface->driver;
    if (d->set_key) {
        for (int i = 0; i < 6; i++)
            d->set_key(iface->ifname, iface->drv_priv, wpa_alg::none, nullptr, i, 0, {}, {});
        if (addr)
            d->set_key(iface->ifname, iface->drv_priv, wpa_alg::none, addr, 0, 0, {}, {});
    }
    if (addr && d->mlme_set_protection)
        d->mlme_set_protection(iface->drv_priv, addr, 0 /* none */, 1 /* pairwise */);
    iface->keys_cleared = 1;
}

// Common end of disassociation and deauthentication. The network and BSS pointers and the key
// code's configuration are reset before the notification, so listeners find no network. The local
// copy of the old pointer tells whether there was one to report.
void clear_connection(sta_iface *iface, const uint8_t *addr) {
    clear_keys(iface, addr);
    mark_disassoc(iface);
    network_block *old = iface->current_network;
    iface->current_network = nullptr;
    iface->current_bss = nullptr;
    keys_set_config(iface, nullptr);
    if (old)
        notify_network_changed(iface);
    cancel_auth_timeout(iface);
}

void supplicant_disassociate(sta_iface *iface, int reason) {
    // Filled only if a BSSID is set, which have records. Working on a copy keeps the address
    // usable for clearing keys, whatever happens to iface->bssid along the way. Without a BSSID
    // the driver is not called, but the connection state is still cleared.
    uint8_t addr[6];
    bool have = !is_zero_ether_addr(iface->bssid);
    if (have) {
        memcpy(addr, iface->bssid, 6);
        if (iface->driver->disassociate)
            iface->driver->disassociate(iface->drv_priv, addr, reason);
    }
    clear_connection(iface, have ? addr : nullptr);
}

void supplicant_deauthenticate(sta_iface *iface, int reason) {
    uint8_t addr[6];
    bool have = !is_zero_ether_addr(iface->bssid);
    if (have) {
        memcpy(addr, iface->bssid, 6);
        if (iface->driver->deauthenticate)
            iface->driver->deauthenticate(iface->drv_priv, addr, reason);
    }
    clear_connection(iface, have ? addr : nullptr);
}

void req_auth_timeout(sta_iface *iface, int sec, int usec) {
    if (network_is_wired(iface))
        return;
    debug_print(MSG_DEBUG, "Setting authentication timeout: %d sec %d usec", sec, usec);
    // Replaces a pending time-out, so one at most is running per interface. The event loop is
    // called directly because cancel_auth_timeout would also take the AP off the blacklist.
    eloop_cancel_timeouts(auth_timeout, iface, nullptr);
    eloop_add_timeout(unsigned(sec), unsigned(usec), auth_timeout, iface, nullptr);
}

// Besides stopping the timer this removes the current BSSID from the blacklist. It is therefore
// more than a timer function, and calling it has an effect even when no time-out is pending.
void cancel_auth_timeout(sta_iface *iface) {
    debug_print(MSG_DEBUG, "Cancelling authentication timeout");
    eloop_cancel_timeouts(auth_timeout, iface, nullptr);
    blacklist_del(iface, iface->bssid);
}

// The order matters: suites are settled first because keys, IE and driver parameters derive from
// them, and old keys are cleared before static ones are installed. If the suites fail, this
// returns before touching installed keys or the driver, but scans are cancelled and reassociate is
// reset by then.
void start_association(sta_iface *iface, bss_entry *bss, network_block *n) {
    const driver_ops *d = iface->driver;
    sta_config *conf = iface->conf;
    if (n->mode == 2 || n->mode == 3 || n->mode == 4) {
        debug_print(MSG_ERROR, "AP mode support not included in the build");
        return;
    }
    // Drivers that leave authentication to the station take another path for infrastructure
    // networks; nothing below runs for them.
    if ((iface->drv_flags & DRV_FLAG_SME) && n->mode == 0) {
        sme_authenticate(iface, bss, n);
        return;
    }
    iface->reassociate = 0;
    // If the driver picks the AP, a BSS from the scan still supplies SSID and IEs, but its address
    // and frequency are withheld from the request. The pending BSSID stays zero since the final AP
    // is not known yet.
    bool driver_selects = conf->ap_scan == 2 || (iface->drv_flags & DRV_FLAG_BSS_SELECTION);
    if (bss && !driver_selects) {
        sta_msg(iface, MSG_INFO, "Trying to associate with " MACSTR " (SSID='%s' freq=%d MHz)",
                MAC2STR(bss->bssid), ssid_printable(bss->ssid, bss->ssid_len), bss->freq);
        zero_bssid(iface);
        memcpy(iface->pending_bssid, bss->bssid, 6);
    } else {
        sta_msg(iface, MSG_INFO, "Trying to associate with SSID '%s'",
                ssid_printable(n->ssid, n->ssid ? n->ssid_len : 0));
        memset(iface->pending_bssid, 0, 6);
    }
    cancel_sched_scan(iface);
    cancel_scan(iface);
    keys_set_own_ie(iface, {});

    unsigned auth_alg = AUTH_ALG_OPEN_SYSTEM;
    debug_print(MSG_DEBUG, "Automatic auth_alg selection: 0x%x", auth_alg);
    if (n->auth_alg) {
        auth_alg = n->auth_alg;
        debug_print(MSG_DEBUG, "Overriding auth_alg selection: 0x%x", auth_alg);
    }

    uint8_t ie[SME_IE_MAX];
    size_t ie_len = 0;
    // Three cases follow. A BSS with a WPA or RSN IE is matched against the network. A WPA network
    // without such an IE at hand goes by the driver's IE or the configuration. Everything else
    // gets open, WEP, plain 802.1X or WPS settings and no IE.
    if (bss && (!bss_get_vendor_ie(bss, WPA_OUI_TYPE).empty() || !bss_get_ie(bss, EID_RSN).empty()) &&
        (n->key_mgmt & KEY_MGMT_WPA_KINDS)) {
        ie_len = sizeof(ie);
        if (set_suites(iface, bss, n, ie, &ie_len) < 0) {
            debug_print(MSG_WARNING, "WPA: Failed to set WPA key management and encryption suites");
            return;
        }
    } else if (n->key_mgmt & KEY_MGMT_WPA_OR_NONE) {
        ie_len = sizeof(ie);
        if (set_suites(iface, nullptr, n, ie, &ie_len) < 0) {
            debug_print(MSG_WARNING, "WPA: Failed to set WPA key management and encryption suites "
                                     "(no scan results)");
            return;
        }
    } else {
        set_non_wpa_policy(iface, n);
        ie_len = 0;
        iface->wpa_proto = 0;
    }

    clear_keys(iface, bss ? bss->bssid : nullptr);
    // Unencrypted frames are dropped by default. An open network without WEP keys must accept
    // them, which the zero from set_wep_keys arranges, and so must WPS.
    int drop_unencrypted = 1;
    int wep_keys_set = 0;
    if (iface->key_mgmt == AKM_NONE) {
        wep_keys_set = set_wep_keys(iface, n);
        drop_unencrypted = wep_keys_set;
    } else if (iface->key_mgmt == AKM_IEEE8021X_NO_WPA) {
        wep_keys_set = set_wep_keys(iface, n);
    } else if (iface->key_mgmt == KEY_MGMT_WPS) {
        drop_unencrypted = 0;
    } else if (iface->key_mgmt == AKM_WPA_NONE) {
        set_wpa_none_key(iface, n);
    }

    set_state(iface, wpa_state::ASSOCIATING);

    // Several members are pointers into ie, the BSS and the network rather than copies. The buffer
    // ie lives on this stack frame, so the IE pointer is valid only until this function returns.
    assoc_params p{};
    if (bss) {
        p.ssid = bss->ssid;
        p.ssid_len = bss->ssid_len;
        if (!driver_selects) {
            p.bssid = bss->bssid;
            p.freq = bss->freq;
        }
    } else {
        p.ssid = n->ssid;
        p.ssid_len = n->ssid ? n->ssid_len : 0;
    }
    // An ad-hoc network that found no BSS to join needs a channel to start on; a frequency taken
    // from a BSS has priority.
    if (n->mode == int(assoc_mode::ibss) && n->frequency > 0 && p.freq == 0)
        p.freq = n->frequency;
    p.wpa_ie = ie_len ? ie : nullptr;
    p.wpa_ie_len = ie_len;
    p.wpa_proto = iface->wpa_proto;
    p.pairwise_suite = assoc_cipher(cipher_to_assoc(iface->pairwise_cipher));
    p.group_suite = assoc_cipher(cipher_to_assoc(iface->group_cipher));
    p.key_mgmt_suite = assoc_key_mgmt(key_mgmt_to_assoc(iface->key_mgmt));
    p.auth_alg = auth_alg;
    p.mode = assoc_mode(n->mode);
    for (int i = 0; i < NUM_WEP_KEYS; i++) {
        if (n->wep_key_len[i]) {
            p.wep_key[i] = n->wep_key[i];
            p.wep_key_len[i] = n->wep_key_len[i];
        }
    }
    p.wep_tx_keyidx = n->wep_tx_keyidx;
    // A driver that runs the 4-way handshake itself needs the secret, so passphrase and PSK are
    // passed for the PSK kinds only.
    if ((iface->drv_flags & DRV_FLAG_4WAY_HANDSHAKE) &&
        (p.key_mgmt_suite == assoc_key_mgmt::psk || p.key_mgmt_suite == assoc_key_mgmt::ft_psk)) {
        p.passphrase = n->passphrase;
        if (n->psk_set)
            p.psk = n->psk;
    }
    p.drop_unencrypted = drop_unencrypted;
    p.mgmt_frame_protection = mfp_mode(n->ieee80211w);
    // Optional protection becomes required once the AP is known to support it, so the association
    // cannot fall back to unprotected management frames.
    if (n->ieee80211w && bss_advertises_mfp(bss)) {
        debug_print(MSG_DEBUG, "WPA: Selected AP supports MFP: require MFP");
        p.mgmt_frame_protection = mfp_mode::required;
    }
    p.uapsd = -1;

    int ret = d->associate ? d->associate(iface->drv_priv, &p) : 0;
    bool assoc_failed = false;
    if (ret < 0) {
        sta_msg(iface, MSG_INFO, "Association request to the driver failed");
        // With such drivers an error is final, so the failure is handled at once and no time-out
        // is armed. With others the error may not mean much: the attempt goes on, with a shorter
        // time-out.
        if (iface->drv_flags & DRV_FLAG_SANE_ERROR_CODES) {
            uint8_t pend[6];
            memcpy(pend, iface->pending_bssid, 6);
            connection_failed(iface, pend);
            memset(iface->pending_bssid, 0, 6);
            return;
        }
        assoc_failed = true;
    }

    // Without a handshake to wait for, the connection counts as complete right away. The key is
    // set a second time now that the association request has been made.
    if (iface->key_mgmt == AKM_WPA_NONE) {
        set_wpa_none_key(iface, n);
        cancel_auth_timeout(iface);
        set_state(iface, wpa_state::COMPLETED);
    } else {
        // With ap_scan 1 the wait is 10 seconds, or 20 for ad-hoc. It is 5 or 10 after a failed
        // request, and 60 in the other ap_scan modes.
        int timeout = 60;
        bool ibss = n->mode == int(assoc_mode::ibss);
        if (assoc_failed)
            timeout = ibss ? 10 : 5;
        else if (conf->ap_scan == 1)
            timeout = ibss ? 20 : 10;
        req_auth_timeout(iface, timeout, 0);
    }

    if (wep_keys_set && (iface->drv_flags & DRV_FLAG_SET_KEYS_AFTER_ASSOC))
        set_wep_keys(iface, n);

    iface->current_bss = bss;
    make_network_current(iface, n);
}

// A null network enables all of them. Otherwise the chosen one is enabled and the rest are
// disabled, except those marked 2, which these three functions leave alone. Leaving the old
// connection comes first, while current_network still names it.
void select_network(sta_iface *iface, network_block *network) {
    if (network && network != iface->current_network && iface->current_network)
        supplicant_disassociate(iface, REASON_DEAUTH_LEAVING);
    for (network_block *n = iface->conf->networks; n; n = n->next) {
        if (n->disabled == 2)
            continue;
        int was = n->disabled;
        n->disabled = (!network || n->id == network->id) ? 0 : 1;
        if (was != n->disabled)
            notify_network_enabled_changed(iface, n);
    }
    // The flags have been updated by now, so selecting the connected network still disables the
    // others but keeps the connection.
    if (network && network == iface->current_network) {
        debug_print(MSG_DEBUG, "Already associated with the selected network - do nothing");
        return;
    }
    iface->connect_without_scan = nullptr;
    iface->disconnected = 0;
    iface->reassociate = 1;
    if (network) {
        iface->select_from_last_scan = 1;
        // The channel list must be stored before the scan is requested below, as it is meant for
        // that next scan.
        scan_known_channels(iface, network);
    }
    req_scan(iface, 0, 0);
    notify_network_selected(iface, network);
}

void enable_network(sta_iface *iface, network_block *network) {
    if (network) {
        if (network->disabled == 0 || network->disabled == 2)
            return;
        // With a connection up, enabling one more network changes its flag but starts no scan, so
        // the connection is not disturbed.
        if (!iface->current_network) {
            iface->reassociate = 1;
            req_scan(iface, 0, 0);
        }
        network->disabled = 0;
        notify_network_enabled_changed(iface, network);
        return;
    }
    for (network_block *n = iface->conf->networks; n; n = n->next) {
        if (n->disabled == 2)
            continue;
        int was = n->disabled;
        n->disabled = 0;
        if (n == iface->current_network && was)
            iface->reassociate = 1;
        if (was)
            notify_network_enabled_changed(iface, n);
    }
    // Here the scan depends on reassociate, which may have been set earlier or by the loop, when
    // the current network was among those disabled.
    if (iface->reassociate)
        req_scan(iface, 0, 0);
}

void disable_network(sta_iface *iface, network_block *network) {
    if (network) {
        if (network->disabled == 2)
            return;
        // Ends the connection if it uses this network; disabling another one leaves it up.
        // Listeners are told only if the network was enabled before.
        if (network == iface->current_network)
            supplicant_disassociate(iface, REASON_DEAUTH_LEAVING);
        int was = network->disabled;
        network->disabled = 1;
        if (!was)
            notify_network_enabled_changed(iface, network);
        return;
    }
    for (network_block *n = iface->conf->networks; n; n = n->next) {
        if (n->disabled == 2)
            continue;
        int was = n->disabled;
        n->disabled = 1;
        if (!was)
            notify_network_enabled_changed(iface, n);
    }
    if (iface->current_network)
        supplicant_disassociate(iface, REASON_DEAUTH_LEAVING);
}
