// Pairwise key derivation, PMKID and the EAPOL-Key MIC.
#include "common/common.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"

#include <cstring>

// Derives the pairwise transient key, the PMKID and the EAPOL-Key MIC by preparing inputs for
// keyed hash functions and fitting their output to the sizes the protocol uses. The functions
// share no state, and the caller supplies the output buffers.
int derive_ptk(const uint8_t *pmk, size_t pmk_len, const char *label, const uint8_t *addr1,
               const uint8_t *addr2, const uint8_t *nonce1, const uint8_t *nonce2, uint8_t *ptk,
               size_t ptk_len, int use_sha256) {
    // Min(AA, SPA) || Max(AA, SPA) || Min(ANonce, SNonce) || Max(ANonce, SNonce)
    uint8_t data[2 * 6 + 2 * WPA_NONCE_LEN];
    // Sorting lets both ends derive the same key whichever address and nonce they pass first.
    // Addresses and nonces are ordered separately, so the lower address may belong to the side
    // with the higher nonce.
    bool a_low = std::memcmp(addr1, addr2, 6) < 0;
    std::memcpy(data, a_low ? addr1 : addr2, 6);
    std::memcpy(data + 6, a_low ? addr2 : addr1, 6);
    bool n_low = std::memcmp(nonce1, nonce2, WPA_NONCE_LEN) < 0;
    std::memcpy(data + 12, n_low ? nonce1 : nonce2, WPA_NONCE_LEN);
    std::memcpy(data + 12 + WPA_NONCE_LEN, n_low ? nonce2 : nonce1, WPA_NONCE_LEN);

    int ret = use_sha256 ? kdf_sha256(pmk, pmk_len, label, data, sizeof(data), ptk, ptk_len)
                         : prf_sha1(pmk, pmk_len, label, data, sizeof(data), ptk, ptk_len);

    debug_print(MSG_DEBUG, "WPA: PTK derivation - A1=" MACSTR " A2=" MACSTR, MAC2STR(addr1),
                MAC2STR(addr2));
    debug_hexdump(MSG_DEBUG, "WPA: Nonce1", {nonce1, WPA_NONCE_LEN});
    debug_hexdump(MSG_DEBUG, "WPA: Nonce2", {nonce2, WPA_NONCE_LEN});
    debug_hexdump_key(MSG_DEBUG, "WPA: PMK", {pmk, pmk_len});
    debug_hexdump_key(MSG_DEBUG, "WPA: PTK", {ptk, ptk_len});
    return ret;
}

void compute_pmkid(const uint8_t *pmk, size_t pmk_len, const uint8_t *aa, const uint8_t *spa,
                   uint8_t *pmkid, int use_sha256) {
    static constexpr char title[] = "PMK Name";
    const uint8_t *addr[3] = {reinterpret_cast<const uint8_t *>(title), aa, spa};
    // The terminating NUL is left out, so 8 title octets are hashed, then 6 and 6. The addresses
    // are not sorted here: aa must come first.
    const size_t len[3] = {sizeof(title) - 1, 6, 6};
    // Sized for the larger digest; SHA-1 fills 20 of the 32 octets, and the PMKID is the leading
    // part of either.
    uint8_t hash[SHA256_MAC_LEN];
    if (use_sha256)
        hmac_sha256_v(pmk, pmk_len, 3, addr, len, hash);
    else
        hmac_sha1_v(pmk, pmk_len, 3, addr, len, hash);
    std::memcpy(pmkid, hash, PMKID_LEN);
}

// Writes 16 octets to mic and returns 0 on success. An unknown descriptor version gives -1 with
// mic untouched.
int compute_key_mic(const uint8_t *kck, int ver, const uint8_t *buf, size_t len, uint8_t *mic) {
    switch (ver) {
    case KEY_DESC_HMAC_MD5_RC4:
        return hmac_md5_one(kck, WPA_KCK_LEN, buf, len, mic);
    case KEY_DESC_HMAC_SHA1_AES: {
        // SHA-1 yields 20 octets, so it goes through a local buffer to keep the last four from
        // running past the 16-octet MIC.
        uint8_t hash[SHA1_MAC_LEN];
        if (hmac_sha1_one(kck, WPA_KCK_LEN, buf, len, hash))
            return -1;
        std::memcpy(mic, hash, 16);
        return 0;
    }
    case KEY_DESC_AES_128_CMAC:
        return aes_cmac(kck, buf, len, mic);
    default:
        return -1;
    }
}
