/*
 * Computes with OpenSSL, and a small RC4, the values that tests compare with the product's own
 * crypto. hmac() is the base of both key expansions and of two of the three MICs, and ptk()
 * chooses the expansion and puts its input in order. The functions keep no state between calls and
 * return fresh vectors, except aes_unwrap, which fills its out argument, and rc4_skip, which works
 * in place.
 */
#include "support/oracle.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <utility>

namespace oracle {

bytes hmac(const EVP_MD *md, const bytes &key, const bytes &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(md, key.data(), int(key.size()), data.data(), data.size(), out, &len);
    return bytes(out, out + len);
}

bytes prf_sha1(const bytes &key, const std::string &label, const bytes &data, size_t len) {
    bytes out;
    // Each round yields 20 octets, so a 48-octet key takes three rounds and the last 12 octets are
    // cut off.
    for (uint8_t i = 0; out.size() < len; i++) {
        bytes in(label.begin(), label.end());
        in.push_back(0);
        in.insert(in.end(), data.begin(), data.end());
        in.push_back(i);
        bytes h = hmac(EVP_sha1(), key, in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

bytes kdf_sha256(const bytes &key, const std::string &label, const bytes &data, size_t len) {
    bytes out;
    for (uint16_t i = 1; out.size() < len; i++) {
        bytes in{uint8_t(i), uint8_t(i >> 8)};
        in.insert(in.end(), label.begin(), label.end());
        in.insert(in.end(), data.begin(), data.end());
        // The length goes in as bits, low octet first: 48 octets are 384 bits, written 80 01.
        in.push_back(uint8_t(len * 8));
        in.push_back(uint8_t((len * 8) >> 8));
        bytes h = hmac(EVP_sha256(), key, in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

bytes ptk(const bytes &pmk, const bytes &aa, const bytes &spa, const bytes &anonce, const bytes &snonce,
          size_t len, bool sha256) {
    bytes data;
    // Vectors compare octet by octet from the front, so both sides build the same input whichever
    // address or nonce is their own.
    const bytes &alo = std::min(aa, spa), &ahi = std::max(aa, spa);
    const bytes &nlo = std::min(anonce, snonce), &nhi = std::max(anonce, snonce);
    for (const bytes *b : {&alo, &ahi, &nlo, &nhi})
        data.insert(data.end(), b->begin(), b->end());
    return sha256 ? kdf_sha256(pmk, "Pairwise key expansion", data, len)
                  : prf_sha1(pmk, "Pairwise key expansion", data, len);
}

bytes pbkdf2_psk(const std::string &passphrase, const std::string &ssid) {
    bytes out(32);
    PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), int(passphrase.size()),
                           reinterpret_cast<const unsigned char *>(ssid.data()), int(ssid.size()), 4096, 32,
                           out.data());
    return out;
}

bytes cmac(const bytes &key, const bytes &data) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    unsigned char out[16];
    size_t len = 0;
    EVP_MAC_final(ctx, out, &len, sizeof(out));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return bytes(out, out + len);
}

bytes aes_wrap(const bytes &kek, const bytes &plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr);
    // Wrapping adds 8 octets; the buffer has room to spare and is cut to the real length below.
    // The input must be a multiple of 8 octets, at least 16.
    bytes out(plain.size() + 16);
    int len = 0, fin = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    out.resize(size_t(len + fin));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

bool aes_unwrap(const bytes &kek, const bytes &in, bytes &out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Each step runs only if the one before succeeded, and the integrity check decides the result.
    // On failure out need not be empty, so callers must look at the return value; unwrap() turns
    // failure into an empty vector.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr) == 1;
    out.assign(in.size(), 0);
    int len = 0, fin = 0;
    ok = ok && EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), int(in.size())) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
    out.resize(size_t(len + fin));
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bytes unwrap(const bytes &kek, const bytes &wrapped) {
    bytes out;
    if (!aes_unwrap(kek, wrapped, out))
        return {};
    return out;
}

// The usual key schedule, then one keystream octet per turn. The first skip octets only advance
// the state, so data[0] meets octet number skip. The key must not be empty, since its size is a
// divisor. Encrypting and decrypting are the same operation.
void rc4_skip(const bytes &key, size_t skip, uint8_t *data, size_t len) {
    uint8_t S[256];
    for (int i = 0; i < 256; i++)
        S[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + S[i] + key[size_t(i) % key.size()]) & 0xff;
        std::swap(S[i], S[j]);
    }
    int i = 0, j = 0;
    for (size_t k = 0; k < skip + len; k++) {
        i = (i + 1) & 0xff;
        j = (j + S[i]) & 0xff;
        std::swap(S[i], S[j]);
        uint8_t ks = S[(S[i] + S[j]) & 0xff];
        if (k >= skip)
            data[k - skip] ^= ks;
    }
}

bytes mic(int ver, const bytes &kck, const bytes &frame) {
    bytes m;
    if (ver == 1)
        m = hmac(EVP_md5(), kck, frame);
    else if (ver == 2)
        m = hmac(EVP_sha1(), kck, frame);
    else
        m = cmac(kck, frame);
    // Cuts the 20 octets of HMAC-SHA1 to the 16 of the MIC field; MD5 and CMAC already give 16.
    m.resize(16);
    return m;
}

} // namespace oracle
