// Growable octet buffer for frames, EAP packets and key data.
#include "runtime/runtime.h"

// Keeps octets in a zeroed heap block whose header records capacity and fill level, with the data
// right behind the header or in a separate ext_data block. Writers reserve space through one
// append function, which aborts on overflow, so room must be made with the grow function
// beforehand. Growing may move the buffer, hence its pointer to the caller's pointer.
wpabuf *wpabuf_new(size_t len) {
    auto *buf = static_cast<wpabuf *>(calloc(1, sizeof(wpabuf) + len));
    if (!buf)
        return nullptr;
    buf->size = len;
    return buf;
}

int wpabuf_grow(wpabuf **bufp, size_t add_len) {
    wpabuf *buf = *bufp;
    if (!buf) {
        *bufp = wpabuf_new(add_len);
        return *bufp ? 0 : -1;
    }
    // Keeps both the new size and the header added to it from wrapping around.
    if (add_len > SIZE_MAX - buf->used - sizeof(wpabuf))
        return -1;
    if (buf->used + add_len <= buf->size)
        return 0;
    size_t new_size = buf->used + add_len;
    if (buf->ext_data) {
        auto *n = static_cast<uint8_t *>(realloc(buf->ext_data, new_size));
        if (!n)
            return -1;
        memset(n + buf->size, 0, new_size - buf->size);
        buf->ext_data = n;
    } else {
        auto *n = static_cast<wpabuf *>(realloc(buf, sizeof(wpabuf) + new_size));
        if (!n)
            return -1;
        // realloc leaves the added tail undefined; zeroing it matches the calloc of a new buffer.
        memset(reinterpret_cast<uint8_t *>(n + 1) + n->size, 0, new_size - n->size);
        buf = n;
        *bufp = n;
    }
    buf->size = new_size;
    return 0;
}

void *wpabuf_append(wpabuf *buf, size_t len) {
    void *tmp = wpabuf_head(buf) + buf->used;
    buf->used += len;
    // The second test catches a length so large that used wrapped around.
    if (buf->used > buf->size || buf->used < len) {
        debug_print(MSG_ERROR, "wpabuf %p (size=%lu used=%lu) overflow len=%lu", static_cast<void *>(buf),
                    static_cast<unsigned long>(buf->size), static_cast<unsigned long>(buf->used),
                    static_cast<unsigned long>(len));
        abort();
    }
    return tmp;
}

void wpabuf_append_data(wpabuf *buf, const void *data, size_t len) {
    if (data)
        memcpy(wpabuf_append(buf, len), data, len);
}

wpabuf *wpabuf_clone(const wpabuf *buf) {
    return wpabuf_from_data(wpabuf_head(buf), wpabuf_len(buf));
}

// Null data gives an empty buffer with room for len bytes.
wpabuf *wpabuf_from_data(const void *data, size_t len) {
    wpabuf *buf = wpabuf_new(len);
    if (buf)
        wpabuf_append_data(buf, data, len);
    return buf;
}

void wpabuf_release(wpabuf *buf) {
    if (!buf)
        return;
    free(buf->ext_data);
    free(buf);
}

void wpabuf_put_be16(wpabuf *buf, uint16_t v) { put_be16(static_cast<uint8_t *>(wpabuf_append(buf, 2)), v); }
void wpabuf_put_le16(wpabuf *buf, uint16_t v) { put_le16(static_cast<uint8_t *>(wpabuf_append(buf, 2)), v); }
void wpabuf_put_be32(wpabuf *buf, uint32_t v) { put_be32(static_cast<uint8_t *>(wpabuf_append(buf, 4)), v); }
