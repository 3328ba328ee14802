// base64 decoding of arbitrary text, and encode-then-decode round trips.
#include "runtime/runtime.h"

#include <cstdlib>
#include <cstring>

// Decodes the raw input, where a null result is fine because free accepts it, then encodes the
// same octets and aborts unless the text ends at its reported length and decodes back to the
// identical input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t out_len = 0;
    uint8_t *dec = base64_decode_text(reinterpret_cast<const char *>(data), size, &out_len);
    free(dec);

    if (size == 0)
        return 0;
    size_t txt_len = 0;
    char *txt = base64_encode_text(data, size, &txt_len);
    if (!txt)
        abort();
    if (strlen(txt) != txt_len)
        abort();
    uint8_t *back = base64_decode_text(txt, txt_len, &out_len);
    if (!back || out_len != size || memcmp(back, data, size) != 0)
        abort();
    free(back);
    free(txt);
    return 0;
}
