// Wireless-extensions back-end for the station: every operation is an ioctl
// on a datagram socket, and the kernel's events arrive in IFLA_WIRELESS
// attributes of rtnetlink link messages (wext_events.cpp).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/common.h"
#include "drivers/wext_priv.h"

// Drives a station interface through wireless-extension ioctls, which do_ioctl sends for the
// configured interface. wext_init opens the ioctl socket and the netlink handle, then
// wext_finish_init brings the interface up, reads its capabilities and leaves any old network.
// wext_associate writes the connection parameters one by one, in an order that depends on whether
// cfg80211 is underneath. wext_scan starts a scan and arms a timer that announces results even if
// the driver does not. The state shared by these calls lives in wext_drv, which wext_deinit tears
// down.
wext_ioctl_fn wext_ioctl_hook = nullptr;

namespace {

constexpr size_t SSID_MAX_LEN = 32;
// Larger than iw_range may need to be, so that a kernel with a longer structure can still answer.
constexpr size_t RANGE_BUF_LEN = 1068;
// Kernels whose range answer ends before enc_capa predate WPA support.
constexpr size_t RANGE_MIN_LEN = offsetof(iw_range, enc_capa) + sizeof(uint32_t);
constexpr size_t SCAN_BUF_START = 4096;
constexpr size_t SCAN_BUF_MAX = 65535; // the length field is 16 bits
// Enough to reach the maximum: 4096, 8192, 16384, 32768 and then 65535 octets.
constexpr int SCAN_ATTEMPTS = 5;
// Seconds until wext_scan_timeout runs. Where the driver reports the end of a scan, the timer is
// only a fallback and may wait longer.
constexpr int SCAN_TIMEOUT_FIRST = 10;
constexpr int SCAN_TIMEOUT_WITH_EVENTS = 30;
constexpr size_t SEQ_MAX_LEN = 8;
constexpr size_t PMKID_LEN = 16;

// The second half pins the structure layout: 564 octets lie before enc_capa, and the field adds 4.
static_assert(RANGE_BUF_LEN >= sizeof(iw_range) && RANGE_MIN_LEN == 568);

// Fills in the interface name, so callers prepare only the request's payload. It copies the full
// IFNAME_SIZE octets of drv->ifname. Callers read errno after a negative result, so a hook has to
// set it as ioctl does.
int do_ioctl(wext_drv *drv, unsigned long req, iwreq *iwr) {
    memcpy(iwr->ifr_name, drv->ifname, IFNAME_SIZE);
    if (wext_ioctl_hook)
        return wext_ioctl_hook(drv->ioctl_sock.get(), req, iwr);
    return ioctl(drv->ioctl_sock.get(), req, iwr);
}

// A null address becomes all zeros, which wext_set_bssid uses to drop a fixed access point.
void set_sockaddr(sockaddr *sa, const uint8_t *addr) {
    sa->sa_family = ARPHRD_ETHER;
    if (addr)
        memcpy(sa->sa_data, addr, 6);
    else
        memset(sa->sa_data, 0, 6);
}

// Leaves mode untouched on failure, so the caller must not read it then.
int wext_get_mode(wext_drv *drv, uint32_t *mode) {
    iwreq iwr{};
    if (do_ioctl(drv, SIOCGIWMODE, &iwr) < 0)
        return -1;
    *mode = iwr.u.mode;
    return 0;
}

int wext_set_bssid(wext_drv *drv, const uint8_t *addr) {
    iwreq iwr{};
    set_sockaddr(&iwr.u.ap_addr, addr);
    if (do_ioctl(drv, SIOCSIWAP, &iwr) < 0) {
        perror("ioctl[SIOCSIWAP]");
        return -1;
    }
    return 0;
}

// Mode 0 is infrastructure, and every other value becomes ad hoc. The change is tried directly
// first; only a busy driver leads to taking the interface down, which interrupts traffic.
int wext_set_mode(wext_drv *drv, int mode) {
    uint32_t want = mode == 0 ? IW_MODE_INFRA : IW_MODE_ADHOC;
    iwreq iwr{};
    iwr.u.mode = want;
    if (do_ioctl(drv, SIOCSIWMODE, &iwr) == 0)
        return 0;
    if (errno != EBUSY) {
        perror("ioctl[SIOCSIWMODE]");
        return -1;
    }
    // Some drivers change the mode only while the interface is down.
    uint32_t cur;
    if (wext_get_mode(drv, &cur) < 0) {
        perror("ioctl[SIOCGIWMODE]");
        return -1;
    }
    // Busy, but already in the wanted mode: the interface can stay up.
    if (cur == want)
        return 0;
    int ret = -1;
    if (set_iface_up(drv->ioctl_sock.get(), drv->ifname, 0) == 0) {
        ret = 0;
        iwr = iwreq{};
        iwr.u.mode = want;
        if (do_ioctl(drv, SIOCSIWMODE, &iwr) < 0) {
            perror("ioctl[SIOCSIWMODE]");
            ret = -1;
        }
        // Runs whether or not the second attempt worked, so that a refused mode does not leave the
        // interface down.
        set_iface_up(drv->ioctl_sock.get(), drv->ifname, 1);
    }
    return ret;
}

// Takes MHz and sends mantissa and exponent, the value being m * 10^e Hz. For 2412 this is
// 241200000 * 10, or 2.412 GHz; in plain Hz that number would not fit the signed 32-bit mantissa.
int wext_set_freq(wext_drv *drv, int freq) {
    iwreq iwr{};
    iwr.u.freq.m = freq * 100000;
    iwr.u.freq.e = 1;
    if (do_ioctl(drv, SIOCSIWFREQ, &iwr) < 0) {
        perror("ioctl[SIOCSIWFREQ]");
        return -1;
    }
    return 0;
}

// Asks the driver to send a deauthentication or disassociation, as cmd says. It does not clear the
// SSID or BSSID, which is why its callers follow it with wext_disconnect.
int wext_mlme(wext_drv *drv, const uint8_t *addr, int cmd, int reason) {
    iw_mlme mlme{};
    mlme.cmd = uint16_t(cmd);
    mlme.reason_code = uint16_t(reason);
    set_sockaddr(&mlme.addr, addr);
    iwreq iwr{};
    iwr.u.data.pointer = &mlme;
    iwr.u.data.length = sizeof(mlme);
    if (do_ioctl(drv, SIOCSIWMLME, &iwr) < 0) {
        perror("ioctl[SIOCSIWMLME]");
        return -1;
    }
    return 0;
}

// One request serves add, remove and flush. Null arguments leave zeros in the structure, as for a
// flush, which concerns no single entry.
int wext_pmksa(wext_drv *drv, uint32_t cmd, const uint8_t *bssid, const uint8_t *pmkid) {
    iw_pmksa pmksa{};
    pmksa.cmd = cmd;
    set_sockaddr(&pmksa.bssid, bssid);
    if (pmkid)
        memcpy(pmksa.pmkid, pmkid, PMKID_LEN);
    iwreq iwr{};
    iwr.u.data.pointer = &pmksa;
    iwr.u.data.length = sizeof(pmksa);
    if (do_ioctl(drv, SIOCSIWPMKSA, &iwr) < 0) {
        // A driver without a PMKSA cache is not worth an error message, but the caller still gets
        // -1.
        if (errno != EOPNOTSUPP)
            perror("ioctl[SIOCSIWPMKSA]");
        return -1;
    }
    return 0;
}

// Makes the driver leave its network and stay out of it. Failures are only logged, since the
// callers have nothing better to do with them.
void wext_disconnect(wext_drv *drv) {
    uint32_t mode;
    if (wext_get_mode(drv, &mode) < 0) {
        perror("ioctl[SIOCGIWMODE]");
        // With the mode unknown, infrastructure is assumed, so that the disconnect is still
        // attempted.
        mode = IW_MODE_INFRA;
    }
    // The steps below apply to infrastructure mode; an ad hoc interface is left alone.
    if (mode != IW_MODE_INFRA)
        return;
    if (wext_set_bssid(drv, nullptr) < 0)
        debug_print(MSG_DEBUG, "WEXT: Failed to clear BSSID selection on disconnect");
    if (drv->cfg80211) {
        // cfg80211 takes an empty SSID as "leave the network".
        if (wext_set_ssid(drv, {}) < 0)
            debug_print(MSG_DEBUG, "WEXT: Failed to clear SSID on disconnect");
        return;
    }
    // Other drivers keep trying to join while an SSID is set: give them one
    // that matches nothing.
    uint8_t ssid[SSID_MAX_LEN];
    // Fills all 32 octets, so that a match with a real network is practically impossible.
    for (uint8_t &b : ssid)
        b = uint8_t(rand() & 0xff);
    if (wext_set_ssid(drv, ssid) < 0)
        debug_print(MSG_DEBUG, "WEXT: Failed to set bogus SSID to disconnect");
}

} // namespace

// Fills drv->capa from the kernel's range answer. If the ioctl fails or the answer is too old,
// has_capability is not set and wext_get_capa reports failure.
void wext_get_range(wext_drv *drv) {
    // Zeroed, so that fields beyond a short answer read as 0, and aligned because the kernel fills
    // it as an iw_range.
    alignas(iw_range) uint8_t buf[RANGE_BUF_LEN] = {};
    iwreq iwr{};
    iwr.u.data.pointer = buf;
    iwr.u.data.length = sizeof(buf);
    if (do_ioctl(drv, SIOCGIWRANGE, &iwr) < 0) {
        perror("ioctl[SIOCGIWRANGE]");
        return;
    }
    iw_range range;
    memcpy(&range, buf, sizeof(range));
    // Stored before the age check, because wext_get_scan_results passes it to the parser for old
    // kernels too.
    drv->max_level = range.max_qual.level;
    // Both tests are needed: the length shows that enc_capa was really filled in, the version that
    // the driver was built with extensions that define it.
    if (iwr.u.data.length < RANGE_MIN_LEN || range.we_version_compiled < 18) {
        debug_print(MSG_DEBUG, "SIOCGIWRANGE: too old (short) data - assuming WPA is not supported");
        return;
    }
    debug_print(MSG_DEBUG, "SIOCGIWRANGE: WE(compiled)=%d WE(source)=%d enc_capa=0x%x",
                range.we_version_compiled, range.we_version_source, range.enc_capa);
    drv->has_capability = 1;
    drv->we_version_compiled = range.we_version_compiled;
    driver_capa &c = drv->capa;
    // WEP and the three authentication algorithms are assumed for any driver that gets this far;
    // WPA, TKIP and CCMP are added only when enc_capa announces them.
    c.enc = DRV_CAPA_ENC_WEP40 | DRV_CAPA_ENC_WEP104;
    c.auth = AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY | AUTH_ALG_LEAP;
    // Matches wext_scan, which sends no more than the first SSID.
    c.max_scan_ssids = 1;
    if (range.enc_capa & IW_ENC_CAPA_WPA)
        c.key_mgmt |= DRV_CAPA_KEY_MGMT_WPA | DRV_CAPA_KEY_MGMT_WPA_PSK;
    if (range.enc_capa & IW_ENC_CAPA_WPA2)
        c.key_mgmt |= DRV_CAPA_KEY_MGMT_WPA2 | DRV_CAPA_KEY_MGMT_WPA2_PSK;
    if (range.enc_capa & IW_ENC_CAPA_CIPHER_TKIP)
        c.enc |= DRV_CAPA_ENC_TKIP;
    if (range.enc_capa & IW_ENC_CAPA_CIPHER_CCMP)
        c.enc |= DRV_CAPA_ENC_CCMP;
    // wext_associate hands the PSK to the driver only when this flag is set.
    if (range.enc_capa & IW_ENC_CAPA_4WAY_HANDSHAKE)
        c.flags |= DRV_FLAG_4WAY_HANDSHAKE;
    debug_print(MSG_DEBUG, "  capabilities: key_mgmt 0x%x enc 0x%x flags 0x%x", c.key_mgmt, c.enc,
                c.flags);
}

namespace {

// Reads the name of the radio behind the interface from sysfs. If the file cannot be opened,
// phyname stays as it was and initialisation goes on.
void read_phyname(wext_drv *drv) {
    char path[128];
    snprintf(path, sizeof(path), "/sys/class/net/%s/phy80211/name", drv->ifname);
    FILE *f = fopen(path, "r");
    if (!f) {
        debug_print(MSG_DEBUG, "Could not open file %s: %s", path, strerror(errno));
        return;
    }
    // Reads one octet less than the buffer holds, to leave room for the terminator set below.
    size_t n = fread(drv->phyname, 1, sizeof(drv->phyname) - 1, f);
    if (n == 0 && ferror(f))
        debug_print(MSG_DEBUG, "Could not read file %s: %s", path, strerror(errno));
    fclose(f);
    drv->phyname[n] = '\0';
    // sysfs ends the value with a newline, which must not become part of the name.
    if (char *nl = strchr(drv->phyname, '\n'))
        *nl = '\0';
    debug_print(MSG_DEBUG, "wext: interface %s phy: %s", drv->ifname, drv->phyname);
}

// Some drivers send wireless events from a companion device, so for wlan0 the index of wifi0 is
// stored as well. Both prefixes have four letters, so the new name fits wherever the old one did.
void find_alternative_ifindex(wext_drv *drv) {
    if (strncmp(drv->ifname, "wlan", 4) != 0)
        return;
    char alt[IFNAME_SIZE];
    snprintf(alt, sizeof(alt), "wifi%s", drv->ifname + 4);
    unsigned idx = if_nametoindex(alt);
    if (idx == 0)
        return;
    drv->ifindex2 = int(idx);
    debug_print(MSG_DEBUG, "Added alternative ifindex %d (%s) for wireless events", drv->ifindex2,
                alt);
}

// IW_AUTH_CIPHER_* for an association cipher.
uint32_t cipher_to_iw(assoc_cipher c) {
    switch (c) {
    case assoc_cipher::none:
        return IW_AUTH_CIPHER_NONE;
    case assoc_cipher::wep40:
        return IW_AUTH_CIPHER_WEP40;
    case assoc_cipher::tkip:
        return IW_AUTH_CIPHER_TKIP;
    case assoc_cipher::ccmp:
        return IW_AUTH_CIPHER_CCMP;
    case assoc_cipher::wep104:
        return IW_AUTH_CIPHER_WEP104;
    }
    // Reached only for a value outside the enumerators listed above.
    return 0;
}

// Both 802.1X variants map to the same kernel value; wext_associate tells them apart again when it
// decides about unencrypted EAPOL frames.
uint32_t key_mgmt_to_iw(assoc_key_mgmt k) {
    switch (k) {
    case assoc_key_mgmt::ieee8021x:
    case assoc_key_mgmt::ieee8021x_no_wpa:
        return IW_AUTH_KEY_MGMT_802_1X;
    case assoc_key_mgmt::psk:
        return IW_AUTH_KEY_MGMT_PSK;
    default:
        return 0;
    }
}

// Sets the elements that the driver adds to its association request. A null pointer with length 0
// removes those of an earlier association.
int set_gen_ie(wext_drv *drv, const uint8_t *ie, size_t len) {
    iwreq iwr{};
    iwr.u.data.pointer = const_cast<uint8_t *>(ie);
    iwr.u.data.length = uint16_t(len);
    if (do_ioctl(drv, SIOCSIWGENIE, &iwr) < 0) {
        perror("ioctl[SIOCSIWGENIE]");
        return -1;
    }
    return 0;
}

// Chooses the authentication algorithm through the old key ioctl, for drivers without the newer
// parameter. use_crypt must already hold the value for this association, since without encryption
// the request just disables keys.
int set_auth_alg_fallback(wext_drv *drv, unsigned auth_alg) {
    iwreq iwr{};
    if (drv->use_crypt) {
        if (auth_alg & AUTH_ALG_OPEN_SYSTEM)
            iwr.u.encoding.flags |= IW_ENCODE_OPEN;
        if (auth_alg & AUTH_ALG_SHARED_KEY)
            iwr.u.encoding.flags |= IW_ENCODE_RESTRICTED;
    } else {
        iwr.u.encoding.flags = IW_ENCODE_DISABLED;
    }
    iwr.u.encoding.pointer = nullptr;
    iwr.u.encoding.length = 0;
    if (do_ioctl(drv, SIOCSIWENCODE, &iwr) < 0) {
        perror("ioctl[SIOCSIWENCODE]");
        return -1;
    }
    return 0;
}

// The extended-key request: the iw_encode_ext header followed by the key.
struct encode_ext_buf {
    malloc_ptr<iw_encode_ext> ext;
    size_t len;
};

// Builds the request for a key, or for the PMK in wext_associate. seq may have at most SEQ_MAX_LEN
// octets, which set_key_ext checks beforehand. When memory runs out ext is null, and callers must
// test for that.
encode_ext_buf build_encode_ext(uint16_t alg, const uint8_t *addr, int set_tx,
                                std::span<const uint8_t> seq, std::span<const uint8_t> key) {
    size_t len = sizeof(iw_encode_ext) + key.size();
    encode_ext_buf b{malloc_ptr<iw_encode_ext>(static_cast<iw_encode_ext *>(os_zero_alloc(len))), len};
    if (!b.ext)
        return b;
    iw_encode_ext *ext = b.ext.get();
    // No address means a group key, as does the broadcast address; the request then carries
    // broadcast.
    if (!addr || is_broadcast_ether_addr(addr))
        ext->ext_flags |= IW_ENCODE_EXT_GROUP_KEY;
    if (set_tx)
        ext->ext_flags |= IW_ENCODE_EXT_SET_TX_KEY;
    static constexpr uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    set_sockaddr(&ext->addr, addr ? addr : bcast);
    if (!key.empty())
        memcpy(ext->key, key.data(), key.size());
    ext->key_len = uint16_t(key.size());
    ext->alg = alg;
    if (!seq.empty()) {
        // Without this flag the kernel has no sign that rx_seq holds a counter, so an empty seq
        // leaves it off.
        ext->ext_flags |= IW_ENCODE_EXT_RX_SEQ_VALID;
        memcpy(ext->rx_seq, seq.data(), seq.size());
    }
    return b;
}

// 0, -1, or -2 when the kernel lacks SIOCSIWENCODEEXT (errno kept).
int set_key_ext(wext_drv *drv, wpa_alg alg, const uint8_t *addr, int key_idx, int set_tx,
                std::span<const uint8_t> seq, std::span<const uint8_t> key) {
    if (seq.size() > SEQ_MAX_LEN) {
        debug_print(MSG_DEBUG, "%s: Invalid seq_len %lu", "wpa_driver_wext_set_key_ext",
                    static_cast<unsigned long>(seq.size()));
        return -1;
    }
    uint16_t iw_alg;
    switch (alg) {
    case wpa_alg::none:
        iw_alg = IW_ENCODE_ALG_NONE;
        break;
    case wpa_alg::wep:
        iw_alg = IW_ENCODE_ALG_WEP;
        break;
    case wpa_alg::tkip:
        iw_alg = IW_ENCODE_ALG_TKIP;
        break;
    case wpa_alg::ccmp:
        iw_alg = IW_ENCODE_ALG_CCMP;
        break;
    // IGTK is the management frame key, and AES-CMAC the algorithm it is used with.
    case wpa_alg::igtk:
        iw_alg = IW_ENCODE_ALG_AES_CMAC;
        break;
    case wpa_alg::pmk:
        iw_alg = IW_ENCODE_ALG_PMK;
        break;
    default:
        debug_print(MSG_DEBUG, "%s: Unknown algorithm %d", "wpa_driver_wext_set_key_ext",
                    int(alg));
        return -1;
    }
    encode_ext_buf b = build_encode_ext(iw_alg, addr, set_tx, seq, key);
    if (!b.ext)
        return -1;
    iwreq iwr{};
    // Wireless extensions count keys from 1, with 0 meaning the current key, so key_idx 0 is sent
    // as 1.
    iwr.u.encoding.flags = uint16_t(((key_idx + 1) & IW_ENCODE_INDEX) | IW_ENCODE_TEMP);
    if (alg == wpa_alg::none)
        iwr.u.encoding.flags |= IW_ENCODE_DISABLED;
    iwr.u.encoding.pointer = b.ext.get();
    iwr.u.encoding.length = uint16_t(b.len);
    if (do_ioctl(drv, SIOCSIWENCODEEXT, &iwr) < 0) {
        // Saved because perror may change errno, and wext_set_key reads it to choose its fallback.
        int err = errno;
        int ret = (err == EOPNOTSUPP || err == ENODEV) ? -2 : -1;
        perror("ioctl[SIOCSIWENCODEEXT]");
        errno = err;
        return ret;
    }
    return 0;
}

// Returns a wext_drv that the caller passes back as priv and releases through wext_deinit, or null
// on failure. ctx is kept unchanged and handed to the event handler.
void *wext_init(void *ctx, const char *ifname) {
    auto *drv = new (std::nothrow) wext_drv{};
    if (!drv)
        return nullptr;
    // Refused before any path or ioctl is built from it.
    if (ifname_copy(drv->ifname, ifname) < 0) {
        debug_print(MSG_ERROR, "WEXT: Invalid interface name '%s'", ifname ? ifname : "");
        delete drv;
        return nullptr;
    }
    drv->ctx = ctx;

    char path[128];
    snprintf(path, sizeof(path), "/sys/class/net/%s/phy80211", drv->ifname);
    // The phy80211 entry exists only for cfg80211 drivers. This must be known before
    // wext_finish_init, whose disconnect step depends on it.
    if (access(path, F_OK) == 0) {
        debug_print(MSG_DEBUG, "WEXT: cfg80211-based driver detected");
        drv->cfg80211 = 1;
        read_phyname(drv);
    }

    drv->ioctl_sock.reset(socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!drv->ioctl_sock) {
        perror("socket(PF_INET,SOCK_DGRAM)");
        delete drv;
        return nullptr;
    }
    // Link messages arrive with drv as their context, so drv must outlive the netlink handle.
    netlink_config cfg{drv, wext_event_newlink, wext_event_dellink};
    drv->netlink.reset(netlink_open(&cfg));
    if (!drv->netlink || wext_finish_init(drv) < 0) {
        delete drv;
        return nullptr;
    }
    // Turns WPA support on for as long as this back-end holds the interface; wext_deinit turns it
    // off again.
    wext_set_auth_param(drv, IW_AUTH_WPA_ENABLED, 1);
    return drv;
}

// Undoes the setup while the handles it needs are still open: the operational state goes out
// before the netlink handle is closed, and the interface goes down before the ioctl socket is
// released with drv.
void wext_deinit(void *priv) {
    auto *drv = static_cast<wext_drv *>(priv);
    if (!drv)
        return;
    wext_set_auth_param(drv, IW_AUTH_WPA_ENABLED, 0);
    eloop_cancel_timeouts(wext_scan_timeout, drv, ELOOP_ANY_CTX);
    // Leaves the network as the driver would otherwise keep trying to join it.
    wext_disconnect(drv);
    netlink_send_oper_ifla(drv->netlink.get(), drv->ifindex, IF_LINKMODE_DEFAULT_VALUE,
                           IF_OPER_UP_VALUE);
    drv->netlink.reset();
    if (drv->ioctl_sock)
        set_iface_up(drv->ioctl_sock.get(), drv->ifname, 0);
    wext_drv_free(drv);
}

int wext_get_bssid(void *priv, uint8_t *bssid) {
    auto *drv = static_cast<wext_drv *>(priv);
    iwreq iwr{};
    if (do_ioctl(drv, SIOCGIWAP, &iwr) < 0) {
        perror("ioctl[SIOCGIWAP]");
        // Gives the caller an all-zero address on failure instead of leaving the buffer undefined.
        memset(bssid, 0, 6);
        return -1;
    }
    memcpy(bssid, iwr.u.ap_addr.sa_data, 6);
    return 0;
}

// Returns the SSID length, or -1. ssid must have room for 32 octets and gets no terminator.
int wext_get_ssid(void *priv, uint8_t *ssid) {
    auto *drv = static_cast<wext_drv *>(priv);
    uint8_t buf[SSID_MAX_LEN + 1] = {};
    iwreq iwr{};
    iwr.u.essid.pointer = buf;
    iwr.u.essid.length = SSID_MAX_LEN;
    if (do_ioctl(drv, SIOCGIWESSID, &iwr) < 0) {
        perror("ioctl[SIOCGIWESSID]");
        return -1;
    }
    // Caps the reported length, so that a driver answering more than 32 cannot push the copy past
    // either buffer.
    size_t len = iwr.u.essid.length > SSID_MAX_LEN ? SSID_MAX_LEN : iwr.u.essid.length;
    // Kernels before version 21 count the terminating zero; a zero length
    // has no last octet to look at.
    if (len > 0 && buf[len - 1] == '\0' && drv->we_version_compiled < 21)
        len--;
    memcpy(ssid, buf, len);
    return int(len);
}

// Tries the extended key ioctl first and falls back to the old one where the driver lacks it. The
// fallback is limited to clearing keys and to WEP, since the old request has no field to name
// another algorithm.
int wext_set_key(const char *, void *priv, wpa_alg alg, const uint8_t *addr, int key_idx,
                 int set_tx, std::span<const uint8_t> seq, std::span<const uint8_t> key) {
    auto *drv = static_cast<wext_drv *>(priv);
    debug_print(MSG_DEBUG, "%s: alg=%d key_idx=%d set_tx=%d seq_len=%lu key_len=%lu",
                "wpa_driver_wext_set_key", int(alg), key_idx, set_tx,
                static_cast<unsigned long>(seq.size()), static_cast<unsigned long>(key.size()));
    int ret = set_key_ext(drv, alg, addr, key_idx, set_tx, seq, key);
    if (ret == 0)
        return 0;
    int err = errno;
    if (ret == -2 && (err == EOPNOTSUPP || err == ENODEV) &&
        (alg == wpa_alg::none || alg == wpa_alg::wep)) {
        debug_print(MSG_DEBUG, "Driver did not support SIOCSIWENCODEEXT, trying SIOCSIWENCODE");
        iwreq iwr{};
        iwr.u.encoding.flags = uint16_t(((key_idx + 1) & IW_ENCODE_INDEX) | IW_ENCODE_TEMP);
        if (alg == wpa_alg::none)
            iwr.u.encoding.flags |= IW_ENCODE_DISABLED;
        iwr.u.encoding.pointer = const_cast<uint8_t *>(key.data());
        iwr.u.encoding.length = uint16_t(key.size());
        ret = 0;
        if (do_ioctl(drv, SIOCSIWENCODE, &iwr) < 0) {
            perror("ioctl[SIOCSIWENCODE]");
            ret = -1;
        }
        // The first request stored the key; this one has an index but no key, which selects that
        // key for transmission.
        if (set_tx && alg == wpa_alg::wep) {
            iwr = iwreq{};
            iwr.u.encoding.flags = uint16_t(((key_idx + 1) & IW_ENCODE_INDEX) | IW_ENCODE_TEMP);
            if (do_ioctl(drv, SIOCSIWENCODE, &iwr) < 0) {
                perror("ioctl[SIOCSIWENCODE] (set_tx)");
                ret = -1;
            }
        }
        return ret;
    }
    debug_print(MSG_DEBUG, "Driver did not support SIOCSIWENCODEEXT");
    return ret;
}

int wext_set_countermeasures(void *priv, int enabled) {
    return wext_set_auth_param(static_cast<wext_drv *>(priv), IW_AUTH_TKIP_COUNTERMEASURES,
                               uint32_t(enabled));
}

// Returns the result of the frame request, but disconnects even if that failed, so that the driver
// does not rejoin on its own.
int wext_deauthenticate(void *priv, const uint8_t *addr, int reason) {
    auto *drv = static_cast<wext_drv *>(priv);
    debug_print(MSG_DEBUG, "%s", "wpa_driver_wext_deauthenticate");
    int ret = wext_mlme(drv, addr, IW_MLME_DEAUTH, reason);
    wext_disconnect(drv);
    return ret;
}

int wext_disassociate(void *priv, const uint8_t *addr, int reason) {
    auto *drv = static_cast<wext_drv *>(priv);
    debug_print(MSG_DEBUG, "%s", "wpa_driver_wext_disassociate");
    int ret = wext_mlme(drv, addr, IW_MLME_DISASSOC, reason);
    wext_disconnect(drv);
    return ret;
}

// Writes the whole connection setup. A failed step marks the result as -1 but does not stop the
// rest, because drivers support different subsets and may still connect. For most parameters an
// unsupported one (-2) counts as failed too.
int wext_associate(void *priv, const assoc_params *params) {
    auto *drv = static_cast<wext_drv *>(priv);
    int ret = 0;
    debug_print(MSG_DEBUG, "%s", "wpa_driver_wext_associate");

    // cfg80211 joins as soon as the SSID is set: clear it until the rest is
    // configured.
    if (drv->cfg80211 && wext_set_ssid(drv, {}) < 0)
        ret = -1;

    debug_print(MSG_DEBUG, "%s", "wpa_driver_wext_set_drop_unencrypted");
    // Has to be set before set_auth_alg_fallback runs, which reads it to choose between key flags
    // and no encryption.
    drv->use_crypt = params->drop_unencrypted;
    if (wext_set_auth_param(drv, IW_AUTH_DROP_UNENCRYPTED, uint32_t(params->drop_unencrypted)) < 0)
        ret = -1;

    // Open system is the default when the caller names no algorithm. The bits go to the kernel
    // unmapped, so the AUTH_ALG_ values must equal its IW_AUTH_ALG_ ones.
    unsigned algs = params->auth_alg;
    if (algs == 0)
        algs = AUTH_ALG_OPEN_SYSTEM;
    int r = wext_set_auth_param(drv, IW_AUTH_80211_AUTH_ALG, algs);
    drv->auth_alg_fallback = r == -2;
    if (r == -1) // -2: the SIOCSIWENCODE fallback below decides
        ret = -1;

    if (wext_set_mode(drv, int(params->mode)) < 0)
        ret = -1;
    if (drv->auth_alg_fallback) {
        debug_print(MSG_DEBUG,
                    "WEXT: Driver did not support SIOCSIWAUTH for AUTH_ALG, trying SIOCSIWENCODE");
        if (set_auth_alg_fallback(drv, algs) < 0)
            ret = -1;
    }
    // Drops an access point fixed by an earlier association. A requested one is set further down,
    // next to the SSID.
    if (!params->bssid && wext_set_bssid(drv, nullptr) < 0)
        ret = -1;
    if (set_gen_ie(drv, params->wpa_ie, params->wpa_ie ? params->wpa_ie_len : 0) < 0)
        ret = -1;

    uint32_t version = IW_AUTH_WPA_VERSION_DISABLED;
    if (params->wpa_ie && params->wpa_ie_len > 0)
        version = params->wpa_ie[0] == EID_RSN ? IW_AUTH_WPA_VERSION_WPA2
                                                      : IW_AUTH_WPA_VERSION_WPA;
    if (wext_set_auth_param(drv, IW_AUTH_WPA_VERSION, version) < 0)
        ret = -1;
    if (wext_set_auth_param(drv, IW_AUTH_CIPHER_PAIRWISE, cipher_to_iw(params->pairwise_suite)) < 0)
        ret = -1;
    if (wext_set_auth_param(drv, IW_AUTH_CIPHER_GROUP, cipher_to_iw(params->group_suite)) < 0)
        ret = -1;
    if (wext_set_auth_param(drv, IW_AUTH_KEY_MGMT, key_mgmt_to_iw(params->key_mgmt_suite)) < 0)
        ret = -1;

    // False only when both ciphers and the key management are none and there is no WPA element. A
    // static WEP network with a wep104 group cipher therefore counts as private.
    bool privacy = !(params->pairwise_suite == assoc_cipher::none &&
                     params->group_suite == assoc_cipher::none &&
                     params->key_mgmt_suite == assoc_key_mgmt::none &&
                     !(params->wpa_ie && params->wpa_ie_len > 0));
    if (wext_set_auth_param(drv, IW_AUTH_PRIVACY_INVOKED, privacy) < 0)
        ret = -1;

    debug_print(MSG_DEBUG, "%s", "wpa_driver_wext_set_psk");
    // With the handshake done in the driver, the PSK is handed over as a 32-octet PMK; otherwise
    // it is not sent at all.
    if ((drv->capa.flags & DRV_FLAG_4WAY_HANDSHAKE) && params->psk) {
        encode_ext_buf b = build_encode_ext(IW_ENCODE_ALG_PMK, nullptr, 0, {}, {params->psk, 32});
        iwreq iwr{};
        iwr.u.encoding.pointer = b.ext.get();
        iwr.u.encoding.length = uint16_t(b.len);
        // The allocation is tested first, so no request with a null pointer goes to the kernel.
        if (!b.ext || do_ioctl(drv, SIOCSIWENCODEEXT, &iwr) < 0) {
            perror("ioctl[SIOCSIWENCODEEXT] PMK");
            ret = -1;
        }
    }

    // With WPA key management, EAPOL frames are encrypted once keys are set, so plain ones are
    // refused. 802.1X without WPA does not protect them and must let them through.
    bool eapol_protected = params->key_mgmt_suite == assoc_key_mgmt::ieee8021x ||
                           params->key_mgmt_suite == assoc_key_mgmt::psk;
    if (wext_set_auth_param(drv, IW_AUTH_RX_UNENCRYPTED_EAPOL, eapol_protected ? 0 : 1) < 0)
        ret = -1;
    if (wext_set_auth_param(drv, IW_AUTH_MFP, uint32_t(params->mgmt_frame_protection)) < 0)
        ret = -1;
    if (params->freq && wext_set_freq(drv, params->freq) < 0)
        ret = -1;

    // A null SSID gives an empty span, whatever ssid_len says.
    std::span<const uint8_t> ssid{params->ssid, params->ssid ? params->ssid_len : 0};
    if (!drv->cfg80211) {
        if (wext_set_ssid(drv, ssid) < 0)
            ret = -1;
        if (params->bssid && wext_set_bssid(drv, params->bssid) < 0)
            ret = -1;
    } else {
        // cfg80211 starts the connection on the SSID: it goes last.
        if (params->bssid && wext_set_bssid(drv, params->bssid) < 0)
            ret = -1;
        if (wext_set_ssid(drv, ssid) < 0)
            ret = -1;
    }
    return ret;
}

int wext_add_pmkid(void *priv, const uint8_t *bssid, const uint8_t *pmkid) {
    return wext_pmksa(static_cast<wext_drv *>(priv), IW_PMKSA_ADD, bssid, pmkid);
}

int wext_remove_pmkid(void *priv, const uint8_t *bssid, const uint8_t *pmkid) {
    return wext_pmksa(static_cast<wext_drv *>(priv), IW_PMKSA_REMOVE, bssid, pmkid);
}

int wext_flush_pmkid(void *priv) {
    return wext_pmksa(static_cast<wext_drv *>(priv), IW_PMKSA_FLUSH, nullptr, nullptr);
}

// Fails until wext_get_range has seen a usable answer, leaving capa unwritten.
int wext_get_capa(void *priv, driver_capa *capa) {
    auto *drv = static_cast<wext_drv *>(priv);
    if (!drv->has_capability)
        return -1;
    *capa = drv->capa;
    return 0;
}

// Marks the link as up once traffic may flow, or dormant while it may not, as during key
// negotiation.
int wext_set_operstate(void *priv, int state) {
    auto *drv = static_cast<wext_drv *>(priv);
    debug_print(MSG_DEBUG, "%s: operstate %d->%d (%s)", "wpa_driver_wext_set_operstate",
                drv->operstate, state, state ? "UP" : "DORMANT");
    drv->operstate = state;
    return netlink_send_oper_ifla(drv->netlink.get(), drv->ifindex, -1,
                                  state ? IF_OPER_UP_VALUE : IF_OPER_DORMANT_VALUE);
}

// Starts a scan for the first requested SSID, or for all networks when it is absent or empty. The
// time-out is armed even if the request fails, so the caller sees a results event in either case.
int wext_scan(void *priv, const scan_params *params) {
    auto *drv = static_cast<wext_drv *>(priv);
    const uint8_t *ssid = params->num_ssids ? params->ssids[0].ssid : nullptr;
    size_t ssid_len = ssid ? params->ssids[0].ssid_len : 0;
    if (ssid_len > SSID_MAX_LEN) {
        debug_print(MSG_DEBUG, "%s: too long SSID (%lu)", "wpa_driver_wext_scan",
                    static_cast<unsigned long>(ssid_len));
        return -1;
    }
    iw_scan_req req{};
    iwreq iwr{};
    // Without an SSID the request stays empty, which asks for a scan not limited to one network.
    if (ssid_len > 0) {
        static constexpr uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        set_sockaddr(&req.bssid, bcast);
        req.essid_len = uint8_t(ssid_len);
        memcpy(req.essid, ssid, ssid_len);
        iwr.u.data.pointer = &req;
        iwr.u.data.length = sizeof(req);
        iwr.u.data.flags = IW_SCAN_THIS_ESSID;
    }
    int ret = 0;
    if (do_ioctl(drv, SIOCSIWSCAN, &iwr) < 0) {
        perror("ioctl[SIOCSIWSCAN]");
        ret = -1;
    }
    // Not every driver reports the end of a scan; the time-out reads the
    // results in any case.
    int timeout = drv->scan_complete_events ? SCAN_TIMEOUT_WITH_EVENTS : SCAN_TIMEOUT_FIRST;
    // Removes the timer of an earlier scan, so at most one is pending per driver. The handler gets
    // drv->ctx as its second argument, which it needs to send the event.
    eloop_cancel_timeouts(wext_scan_timeout, drv, ELOOP_ANY_CTX);
    eloop_add_timeout(unsigned(timeout), 0, wext_scan_timeout, drv, drv->ctx);
    debug_print(MSG_DEBUG, "Scan requested (ret=%d) - scan timeout %d seconds", ret, timeout);
    return ret;
}

// Fetches the results into a buffer that grows while the kernel answers E2BIG, then has them
// parsed. Returns null when memory runs out or the ioctl fails for another reason.
scan_results *wext_get_scan_results(void *priv) {
    auto *drv = static_cast<wext_drv *>(priv);
    size_t size = SCAN_BUF_START;
    malloc_ptr<uint8_t> buf;
    iwreq iwr{};
    for (int attempt = 1;; attempt++) {
        buf.reset(static_cast<uint8_t *>(malloc(size)));
        if (!buf)
            return nullptr;
        iwr = iwreq{};
        iwr.u.data.pointer = buf.get();
        iwr.u.data.length = uint16_t(size);
        if (do_ioctl(drv, SIOCGIWSCAN, &iwr) == 0)
            break;
        if (errno == E2BIG && attempt < SCAN_ATTEMPTS) {
            // Capped below 65536, which would become 0 in the 16-bit length field.
            size = size * 2 > SCAN_BUF_MAX ? SCAN_BUF_MAX : size * 2;
            debug_print(MSG_DEBUG, "Scan results did not fit - trying larger buffer (%lu bytes)",
                        static_cast<unsigned long>(size));
            continue;
        }
        perror("ioctl[SIOCGIWSCAN]");
        return nullptr;
    }
    // The parser trusts this length, so one beyond the buffer must not reach it.
    if (iwr.u.data.length > size)
        return nullptr;
    return wext_parse_scan_results({buf.get(), iwr.u.data.length}, drv->we_version_compiled,
                                   drv->max_level, *drv->layout);
}

const char *wext_get_radio_name(void *priv) { return static_cast<wext_drv *>(priv)->phyname; }

} // namespace

// Sets one IW_AUTH_ parameter. -2 means the driver lacks the ioctl or the parameter, which
// wext_associate uses to choose its fallback; -1 is any other failure.
int wext_set_auth_param(wext_drv *drv, int idx, uint32_t value) {
    iwreq iwr{};
    iwr.u.param.flags = uint16_t(idx & IW_AUTH_INDEX);
    iwr.u.param.value = int32_t(value);
    if (do_ioctl(drv, SIOCSIWAUTH, &iwr) < 0) {
        if (errno == EOPNOTSUPP)
            return -2;
        debug_print(MSG_DEBUG, "WEXT: SIOCSIWAUTH(param %d value 0x%x) failed: %s)", idx, value,
                    strerror(errno));
        return -1;
    }
    return 0;
}

// An empty span clears the SSID, with flag and length both 0. More than 32 octets are refused
// before any copy.
int wext_set_ssid(wext_drv *drv, std::span<const uint8_t> ssid) {
    if (ssid.size() > SSID_MAX_LEN)
        return -1;
    // The extra zero octet is there for old kernels: a 32-octet SSID is sent to them with length
    // 33, still inside the buffer.
    uint8_t buf[SSID_MAX_LEN + 1] = {};
    if (!ssid.empty())
        memcpy(buf, ssid.data(), ssid.size());
    iwreq iwr{};
    iwr.u.essid.flags = ssid.empty() ? 0 : 1;
    iwr.u.essid.pointer = buf;
    // Kernels up to version 20 count a terminating zero in the length.
    iwr.u.essid.length = uint16_t(ssid.size());
    if (!ssid.empty() && drv->we_version_compiled <= 20)
        iwr.u.essid.length++;
    if (do_ioctl(drv, SIOCSIWESSID, &iwr) < 0) {
        perror("ioctl[SIOCSIWESSID]");
        return -1;
    }
    return 0;
}

// Brings the interface into a known idle state. Only a failure to set it up is fatal; the other
// steps may fail on drivers that lack them.
int wext_finish_init(wext_drv *drv) {
    if (set_iface_up(drv->ioctl_sock.get(), drv->ifname, 1) < 0) {
        debug_print(MSG_ERROR, "WEXT: Could not set interface '%s' UP", drv->ifname);
        return -1;
    }
    wext_pmksa(drv, IW_PMKSA_FLUSH, nullptr, nullptr);
    if (wext_set_mode(drv, 0) < 0)
        debug_print(MSG_DEBUG, "Could not configure driver to use managed mode");
    // Comes before the disconnect, because wext_set_ssid needs we_version_compiled to get the SSID
    // length right.
    wext_get_range(drv);
    wext_disconnect(drv);
    // Needed by the netlink message below, which names the interface by index.
    drv->ifindex = int(if_nametoindex(drv->ifname));
    find_alternative_ifindex(drv);
    netlink_send_oper_ifla(drv->netlink.get(), drv->ifindex, IF_LINKMODE_DORMANT_VALUE,
                           IF_OPER_DORMANT_VALUE);
    return 0;
}

void wext_scan_timeout(void *eloop_ctx, void *timeout_ctx) {
    (void)eloop_ctx;
    debug_print(MSG_DEBUG, "Scan timeout - try to get results");
    // Only announces that results may be ready; the receiver fetches them through
    // get_scan_results. timeout_ctx is the drv->ctx that wext_scan passed in.
    driver_event_emit(timeout_ctx, driver_event::EVENT_SCAN_RESULTS, nullptr);
}

void wext_drv_free(wext_drv *drv) {
    if (!drv)
        return;
    // A timer left pending would still report scan results to ctx after the driver is gone.
    eloop_cancel_timeouts(wext_scan_timeout, drv, ELOOP_ANY_CTX);
    delete drv;
}

// Apart from deinit, these functions do not check priv for null, so callers must pass what init
// returned.
const driver_ops wext_driver_ops = {
    .name = "wext",
    .desc = "Linux wireless extensions (generic)",
    .get_bssid = wext_get_bssid,
    .get_ssid = wext_get_ssid,
    .set_key = wext_set_key,
    .init = wext_init,
    .deinit = wext_deinit,
    .set_countermeasures = wext_set_countermeasures,
    .deauthenticate = wext_deauthenticate,
    .disassociate = wext_disassociate,
    .associate = wext_associate,
    .add_pmkid = wext_add_pmkid,
    .remove_pmkid = wext_remove_pmkid,
    .flush_pmkid = wext_flush_pmkid,
    .get_capa = wext_get_capa,
    .set_operstate = wext_set_operstate,
    .get_scan_results = wext_get_scan_results,
    .scan = wext_scan,
    .get_radio_name = wext_get_radio_name,
};
