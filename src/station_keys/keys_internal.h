// The supplicant key machine's record and the helpers its files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/common.h"
#include "station_keys/station_keys.h"

inline constexpr size_t SUPP_PTK_MAX = PTK_LEN_TKIP;
inline constexpr size_t SUPP_GTK_MAX = 32;
inline constexpr size_t SUPP_IGTK_LEN = 16;
inline constexpr size_t SUPP_SSID_MAX = 32;

struct peerkey_entry; // one PeerKey handshake

// PeerKey frames are handed over through this table; without one (the
// default) they are dropped. Each takes the machine, the sender and the
// checked view.
struct peerkey_hooks {
    // The handshake with this peer, or nullptr.
    peerkey_entry *(*find)(supp_sm *sm, const uint8_t *src);
    // The peer's replay, Ack and stage rules in place of the AP's; 0 when
    // the frame may go on to its MIC.
    int (*check_rx)(supp_sm *sm, peerkey_entry *peer, const eapol_key_view &v);
    // SMK messages (Key Type clear, SMK bit set).
    void (*rx_smk)(supp_sm *sm, const uint8_t *src, const eapol_key_view &v, std::span<const uint8_t> key_data);
    // The peer's MIC rule in place of the PTK's; 0 when it verifies.
    int (*verify_mic)(supp_sm *sm, peerkey_entry *peer, const eapol_key_view &v);
    // Pairwise frames of the STK handshake.
    void (*rx_stk)(supp_sm *sm, peerkey_entry *peer, const eapol_key_view &v, std::span<const uint8_t> key_data);
    // Frees every handshake.
    void (*deinit)(supp_sm *sm);
};
extern const peerkey_hooks supp_peerkey_hooks; // peerkey.cpp

// A PTK as laid out by derive_ptk: KCK, KEK, TK (TKIP: then the two
// Michael keys, transmit first after the station's swap).
struct supp_ptk {
    uint8_t bytes[SUPP_PTK_MAX];
    size_t len;
    const uint8_t *kck() const { return bytes; }
    const uint8_t *kek() const { return bytes + WPA_KCK_LEN; }
    std::span<const uint8_t> tk() const {
        if (len < WPA_KCK_LEN + WPA_KEK_LEN)
            return {};
        return {bytes + WPA_KCK_LEN + WPA_KEK_LEN, len - WPA_KCK_LEN - WPA_KEK_LEN};
    }
};

// What is in the driver now. A key equal to the one recorded is never
// installed again: reinstalling resets its receive counter, which lets old
// frames be replayed.
struct supp_installed {
    bool ptk;
    uint8_t tk[WPA_TK_TKIP_LEN];
    size_t tk_len;
    struct {
        bool set;
        size_t len;
        uint8_t key[SUPP_GTK_MAX];
    } gtk[4];
    struct {
        bool set;
        uint16_t id;
        uint8_t key[SUPP_IGTK_LEN];
    } igtk[2]; // by the low bit of the key ID (4 and 5 in turn)
};

struct supp_sm {
    supplicant_callbacks cb;

    uint8_t pmk[PMK_LEN];
    size_t pmk_len; // 0 = none

    supp_ptk ptk, tptk;
    bool ptk_set, tptk_set;
    uint8_t snonce[WPA_NONCE_LEN];
    bool renew_snonce;
    uint8_t anonce[WPA_NONCE_LEN];
    uint8_t rx_replay_counter[EAPOL_KEY_REPLAY_LEN];
    bool rx_replay_counter_set;
    uint8_t request_counter[EAPOL_KEY_REPLAY_LEN];

    uint8_t own_addr[6];
    uint8_t bssid[6];

    unsigned proto, pairwise_cipher, group_cipher, key_mgmt, mgmt_group_cipher;
    int rsn_enabled;
    int mfp;
    unsigned pmk_lifetime, pmk_reauth_threshold, sa_timeout;

    // Network in use.
    void *network_ctx;
    int peerkey_enabled;
    unsigned allowed_pairwise_cipher;
    uint8_t ssid[SUPP_SSID_MAX];
    size_t ssid_len;
    int wpa_ptk_rekey;

    char ifname[100];
    char bridge_ifname[16];
    int fast_reauth;

    // Own IE and the AP's IEs from its Beacon/Probe Response (malloc'ed).
    uint8_t *assoc_wpa_ie;
    size_t assoc_wpa_ie_len;
    uint8_t *ap_wpa_ie;
    size_t ap_wpa_ie_len;
    uint8_t *ap_rsn_ie;
    size_t ap_rsn_ie_len;

    supp_installed installed;
    const peerkey_hooks *peerkey;
    peerkey_entry *peerkeys; // newest first
    supp_counters counters;
};

// Messages on the interface's channel.
#define SUPP_MSG(sm, level, ...) wpa_msg((sm)->cb.msg_ctx, (level), __VA_ARGS__)

// handshake.cpp
void supp_rx_4way_msg1(supp_sm *sm, const uint8_t *src, const eapol_key_view &v, std::span<const uint8_t> key_data);
void supp_rx_4way_msg3(supp_sm *sm, const uint8_t *src, const eapol_key_view &v, std::span<const uint8_t> key_data);
void supp_rx_group_msg1(supp_sm *sm, const uint8_t *src, const eapol_key_view &v,
                        std::span<const uint8_t> key_data);
// Sends a built frame (MIC computed here when the MIC bit is set); 0 or -1.
int send_supp_eapol_key(supp_sm *sm, const uint8_t *kck, int ver, const uint8_t *dest, uint16_t proto,
                        std::span<uint8_t> frame);
// The 2/4 and 4/4 answers, also the STK handshake's (its nonce, Key Data
// and key); 0 or -1.
int supp_send_msg2(supp_sm *sm, const uint8_t *dst, const eapol_key_view &v, int ver, const uint8_t *nonce,
                   std::span<const uint8_t> key_data, const supp_ptk &ptk);
int supp_send_msg4(supp_sm *sm, const uint8_t *dst, const eapol_key_view &v, int ver, const supp_ptk &ptk);
void supp_cancel_timers(supp_sm *sm);
void supp_forget_installed(supp_sm *sm);

// ie.cpp
void supp_free_ies(supp_sm *sm);
