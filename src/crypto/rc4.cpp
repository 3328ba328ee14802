// RC4 keystream XOR with a skip count (EAPOL-Key version 1 skips 256).
#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

int rc4_skip_xor(const uint8_t *key, size_t key_len, size_t skip, uint8_t *data, size_t data_len) {
    if (!key_len)
        return -1;
    uint8_t s[256];
    for (int i = 0; i < 256; i++)
        s[i] = uint8_t(i);
    uint8_t j = 0;
    for (size_t i = 0, k = 0; i < 256; i++) {
        j = uint8_t(j + s[i] + key[k]);
        if (++k >= key_len)
            k = 0;
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    uint8_t i = 0;
    j = 0;
    auto next = [&]() {
        i++;
        j = uint8_t(j + s[i]);
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        return s[uint8_t(s[i] + s[j])];
    };
    for (size_t n = 0; n < skip; n++)
        next();
    for (size_t n = 0; n < data_len; n++)
        data[n] ^= next();
    crypto_detail::secure_wipe(s, sizeof(s));
    return 0;
}
