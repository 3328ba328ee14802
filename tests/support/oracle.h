// OpenSSL as the independent oracle: the IEEE 802.11 PRF and KDF, the PTK,
// the passphrase's PSK, HMAC, AES-CMAC, AES key wrap, RC4 and the EAPOL-Key
// MIC.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

using bytes = std::vector<uint8_t>;

bytes hmac(const EVP_MD *md, const bytes &key, const bytes &data);
// IEEE 802.11 PRF-n with HMAC-SHA1: label, a zero octet, data, counter.
bytes prf_sha1(const bytes &key, const std::string &label, const bytes &data, size_t len);
// IEEE 802.11 KDF with HMAC-SHA256: counter (LE16), label, data, bits (LE16).
bytes kdf_sha256(const bytes &key, const std::string &label, const bytes &data, size_t len);
// The PTK of IEEE 802.11: PRF or KDF over Min/Max of addresses and nonces.
bytes ptk(const bytes &pmk, const bytes &aa, const bytes &spa, const bytes &anonce, const bytes &snonce,
          size_t len, bool sha256);
// PBKDF2-SHA1 of a passphrase with the SSID, 4096 rounds: the 32-octet PSK.
bytes pbkdf2_psk(const std::string &passphrase, const std::string &ssid);
bytes cmac(const bytes &key, const bytes &data);
bytes aes_wrap(const bytes &kek, const bytes &plain);
bool aes_unwrap(const bytes &kek, const bytes &in, bytes &out);
// RFC 3394 unwrap; empty when the integrity check fails.
bytes unwrap(const bytes &kek, const bytes &wrapped);
// RC4 is not in OpenSSL's default provider; it is short enough to write.
void rc4_skip(const bytes &key, size_t skip, uint8_t *data, size_t len);
// The EAPOL-Key MIC of a frame whose MIC field is zero, by descriptor version.
bytes mic(int ver, const bytes &kck, const bytes &frame);

} // namespace oracle
