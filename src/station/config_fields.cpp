// The network keys of the station configuration: one table, each row with
// its parser and writer, so the file reader, the file writer and the
// control interface share one definition of every key. Also the line
// cleaning that the reader and the checks of written values share.
#include <cerrno>
#include <climits>

#include "common/common.h"
#include "runtime/runtime.h"
#include "station/config.h"
#include "station/config_internal.h"

// --- text helpers shared with the global keys -------------------------------

char *config_dup_text(const char *s) { return s ? strdup(s) : nullptr; }

// The caller owns the result and releases it with free(), or with config_free_secret() when it
// holds key material.
char *config_format_text(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    // On failure vasprintf leaves the pointer undefined, so it is set back to null and callers
    // only have to test for null.
    if (vasprintf(&out, fmt, ap) < 0)
        out = nullptr;
    va_end(ap);
    return out;
}

// Overwrites the text up to its NUL before releasing it. It accepts null, so callers can pass an
// unset field directly. Binary data that may contain zero octets has to go through wipe_free,
// which takes a length.
void config_free_secret(char *s) {
    if (!s)
        return;
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead just
    // before free().
    volatile char *v = s;
    for (size_t i = 0; s[i]; i++)
        v[i] = 0;
    free(s);
}

namespace {

// --- string values -----------------------------------------------------------

bool printable(const uint8_t *data, size_t len) {
    // An empty range counts as printable, so a string of length 0 is written as a pair of quotes
    // and not as an empty hex value.
    for (size_t i = 0; i < len; i++)
        if (data[i] < 0x20 || data[i] > 0x7e)
            return false;
    return true;
}

// Octets as the file holds a string: quoted when printable, else hex.
char *write_string(const uint8_t *data, size_t len) {
    // Null means unset and yields nothing, while non-null data of length 0 yields "". This keeps
    // an absent SSID apart from one that is present but empty.
    if (!data)
        return nullptr;
    if (printable(data, len)) {
        // Three extra bytes hold the two quotes and the NUL. Quotes inside the data are not
        // escaped: parse_string looks only at the first and last characters, so a"b is written as
        // "a"b" and reads back unchanged.
        auto *out = static_cast<char *>(malloc(len + 3));
        if (!out)
            return nullptr;
        out[0] = '"';
        memcpy(out + 1, data, len);
        out[len + 1] = '"';
        out[len + 2] = '\0';
        return out;
    }
    auto *out = static_cast<char *>(malloc(2 * len + 1));
    if (!out)
        return nullptr;
    format_hex(out, 2 * len + 1, data, len);
    return out;
}

// Must stay in step with write_string, because parse_text uses it to predict the length of the
// written line. Five printable octets take 7 characters with their quotes; five octets with one
// unprintable among them take 10 hex digits.
size_t written_string_len(const uint8_t *data, size_t len) {
    return printable(data, len) ? len + 2 : 2 * len;
}

// Octets of a string value ("text" or an even number of hex digits), NUL
// terminated; nothing when the value is neither.
uint8_t *parse_string(const char *value, size_t *len) {
    size_t vlen = strlen(value);
    uint8_t *out;
    if (value[0] == '"') {
        // A lone quote is both the first and the last character, so the length test is needed to
        // reject it before 2 is subtracted.
        if (vlen < 2 || value[vlen - 1] != '"')
            return nullptr;
        *len = vlen - 2;
        out = static_cast<uint8_t *>(malloc(*len + 1));
        if (!out)
            return nullptr;
        memcpy(out, value + 1, *len);
    } else {
        // Two digits make one octet, so an odd count cannot be a hex string. Unquoted text is
        // taken as hex, which means plain words must be quoted.
        if (vlen % 2)
            return nullptr;
        *len = vlen / 2;
        out = static_cast<uint8_t *>(malloc(*len + 1));
        if (!out)
            return nullptr;
        if (hex_to_bytes(value, out, *len)) {
            free(out);
            return nullptr;
        }
    }
    // The extra byte is not counted in *len. It lets parse_text keep the buffer as a C string
    // without another copy.
    out[*len] = '\0';
    return out;
}

// The counterpart of config_free_secret for octets of known length, which may include zeros. Null
// is accepted.
void wipe_free(void *p, size_t len) {
    if (!p)
        return;
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < len; i++)
        v[i] = 0;
    free(p);
}


// --- network keys -----------------------------------------------------------

struct word_bit {
    const char *word;
    unsigned bit;
};

// WPA2 shares its bit with RSN and stands after it, so both words parse alike but write_bits,
// taking the first match, writes RSN.
constexpr word_bit proto_words[] = {{"WPA", PROTO_WPA}, {"RSN", PROTO_RSN}, {"WPA2", PROTO_RSN}};
constexpr word_bit key_mgmt_words[] = {
    {"WPA-PSK", AKM_PSK},          {"WPA-EAP", AKM_IEEE8021X},
    {"IEEE8021X", AKM_IEEE8021X_NO_WPA}, {"NONE", AKM_NONE},
    {"WPA-NONE", AKM_WPA_NONE},    {"WPA-PSK-SHA256", AKM_PSK_SHA256},
    {"WPA-EAP-SHA256", AKM_IEEE8021X_SHA256},
};
constexpr word_bit cipher_words[] = {{"CCMP", CIPHER_CCMP},
                                     {"TKIP", CIPHER_TKIP},
                                     {"WEP104", CIPHER_WEP104},
                                     {"WEP40", CIPHER_WEP40},
                                     {"NONE", CIPHER_NONE}};
constexpr word_bit auth_alg_words[] = {{"OPEN", 0x1}, {"SHARED", 0x2}, {"LEAP", 0x4}};

// These masks narrow the shared cipher_words table for each key: a pairwise list may not name a
// WEP cipher, and a group list may not name NONE.
constexpr unsigned PAIRWISE_ALLOWED = CIPHER_NONE | CIPHER_TKIP | CIPHER_CCMP;
constexpr unsigned GROUP_ALLOWED = CIPHER_WEP40 | CIPHER_WEP104 | CIPHER_TKIP | CIPHER_CCMP;

// Consulted only when a block is written to the file. network_get ignores it, so a key marked
// never can still be read through the control interface.
enum class saved : uint8_t {
    always,      // the writer decides (it yields nothing for an unset value)
    nonzero,     // only a non-zero int or bit set
    not_default, // only a bit set other than the default
    never,
};

struct network_field;
using net_parse_fn = int (*)(const network_field &f, network_block *b, int line, const char *value);
using net_write_fn = char *(*)(const network_field &f, const network_block *b);

// One row of the key table. Rows share a few parse and write functions, and the member pointers
// tell those functions which field of the block to use. A row sets only the pointers its own
// functions need and leaves the others null, so pairing a function with the wrong kind of row
// would dereference a null member pointer.
struct network_field {
    const char *name;
    net_parse_fn parse;
    net_write_fn write;
    saved save = saved::always;
    bool key_data = false;
    int network_block::*num = nullptr;       // int keys
    unsigned network_block::*bits = nullptr; // bit-set keys
    std::span<const word_bit> words = {};    // their words, in writing order
    unsigned def = 0;                        // default bit set
    unsigned allowed = 0;                    // cipher bits allowed (0: any)
    char *network_block::*text = nullptr;    // C-string keys
    int *network_block::*freqs = nullptr;    // frequency lists
    long min = 0, max = 0;
    bool has_min = false, has_max = false;
    int index = 0; // WEP key index
};

// Error messages that quote a value pass it through here, so that a mistyped key does not end up
// in the log.
const char *shown(const network_field &f, const char *value) {
    return f.key_data ? KEY_DATA_REMOVED : value;
}

// Matches only the bare word. With quotes, "NULL" is an ordinary four-letter string.
bool is_null_word(const char *value) { return strcmp(value, "NULL") == 0; }

// The common part of string keys: NULL, the string form and the length
// bounds. 1 when the field is to be cleared, 0 with *out set, -1 on error.
int read_string_value(const network_field &f, int line, const char *value, uint8_t **out,
                      size_t *len) {
    // This path leaves *out untouched. parse_ssid and parse_text rely on that: they start with a
    // null pointer and store it to clear the field.
    if (is_null_word(value)) {
        debug_print(MSG_DEBUG, "Unset configuration string '%s'", f.name);
        return 1;
    }
    *out = parse_string(value, len);
    if (!*out) {
        debug_print(MSG_ERROR, "Line %d: failed to parse %s '%s'.", line, f.name, shown(f, value));
        return -1;
    }
    // The bound counts decoded octets, not characters of the value: an SSID of 32 octets may
    // arrive as 64 hex digits.
    if (f.has_max && *len > size_t(f.max)) {
        debug_print(MSG_ERROR, "Line %d: too long %s (len=%lu max_len=%ld)", line, f.name,
                    static_cast<unsigned long>(*len), f.max);
        wipe_free(*out, *len);
        return -1;
    }
    if (f.key_data)
        debug_hexdump_ascii_key(MSG_MSGDUMP, f.name, {*out, *len});
    else
        debug_hexdump_ascii(MSG_MSGDUMP, f.name, {*out, *len});
    return 0;
}

// The old SSID is released only after the new value has parsed, so a bad value leaves the block as
// it was. NULL stores a null pointer, which means any SSID; "" stores a non-null pointer with
// length 0.
int parse_ssid(const network_field &f, network_block *b, int line, const char *value) {
    uint8_t *s = nullptr;
    size_t len = 0;
    int r = read_string_value(f, line, value, &s, &len);
    if (r < 0)
        return -1;
    free(b->ssid);
    b->ssid = s;
    b->ssid_len = r ? 0 : len;
    return 0;
}

char *write_ssid(const network_field &, const network_block *b) {
    return write_string(b->ssid, b->ssid_len);
}

// A C-string key: a value whose octets hold a NUL would lose its tail.
int parse_text(const network_field &f, network_block *b, int line, const char *value) {
    uint8_t *s = nullptr;
    size_t len = 0;
    int r = read_string_value(f, line, value, &s, &len);
    if (r < 0)
        return -1;
    // Hex input can carry zero octets. For example 610062 decodes to a, NUL, b, and strlen in
    // write_text would later see only the a.
    if (r == 0 && memchr(s, 0, len)) {
        debug_print(MSG_ERROR, "Line %d: failed to parse %s '%s'.", line, f.name, value);
        free(s);
        return -1;
    }
    // A saved value must fit on one line of the file.
    if (r == 0 && f.save != saved::never &&
        1 + strlen(f.name) + 1 + written_string_len(s, len) + 1 > CONFIG_LINE_MAX) {
        // The sum in the condition counts the leading tab, the name, the equals sign, the written
        // value and the line feed. For id_str that is 9 characters besides the value, so 246
        // remain: 244 printable characters in quotes, or 123 octets in hex.
        debug_print(MSG_ERROR, "Line %d: too long %s for one line of the configuration file", line,
                    f.name);
        free(s);
        return -1;
    }
    // Ownership of the buffer from parse_string passes to the block here. After NULL, s is null
    // and the field becomes unset.
    free(b->*f.text);
    b->*f.text = reinterpret_cast<char *>(s);
    return 0;
}

char *write_text(const network_field &f, const network_block *b) {
    const char *s = b->*f.text;
    return s ? write_string(reinterpret_cast<const uint8_t *>(s), strlen(s)) : nullptr;
}

// Unlike the string parsers, this one changes the field even when it fails: an out-of-range value
// is replaced by the nearest bound and -1 is still returned. With a maximum of 2, the value 7
// stores 2 and reports an error.
int parse_int(const network_field &f, network_block *b, int line, const char *value) {
    int v = config_atoi(value);
    b->*f.num = v;
    debug_print(MSG_MSGDUMP, "%s=%d (0x%x)", f.name, v, static_cast<unsigned>(v));
    if (f.has_min && v < f.min) {
        debug_print(MSG_ERROR, "Line %d: too small %s (value=%d min_value=%ld)", line, f.name, v, f.min);
        b->*f.num = int(f.min);
        return -1;
    }
    if (f.has_max && v > f.max) {
        debug_print(MSG_ERROR, "Line %d: too large %s (value=%d max_value=%ld)", line, f.name, v, f.max);
        b->*f.num = int(f.max);
        return -1;
    }
    return 0;
}

char *write_int(const network_field &f, const network_block *b) { return config_format_text("%d", b->*f.num); }

int parse_bssid(const network_field &, network_block *b, int line, const char *value) {
    // An empty value, a pair of quotes and the word any all lift the restriction. Only the flag is
    // cleared; the old octets stay in bssid, so readers must test bssid_set first.
    if (!*value || strcmp(value, "\"\"") == 0 || strcmp(value, "any") == 0) {
        b->bssid_set = 0;
        debug_print(MSG_MSGDUMP, "BSSID any");
        return 0;
    }
    if (parse_mac_address(value, b->bssid)) {
        debug_print(MSG_ERROR, "Line %d: Invalid BSSID '%s'.", line, value);
        return -1;
    }
    b->bssid_set = 1;
    debug_hexdump(MSG_MSGDUMP, "BSSID", {b->bssid, 6});
    return 0;
}

char *write_bssid(const network_field &, const network_block *b) {
    return b->bssid_set ? config_format_text(MACSTR, MAC2STR(b->bssid)) : nullptr;
}

// Accepts a quoted passphrase or exactly 64 hex digits, the quote deciding which. At most one
// source stays in force: a new passphrase marks the stored PSK as not set, and a raw PSK drops the
// passphrase.
int parse_psk(const network_field &f, network_block *b, int line, const char *value) {
    if (value[0] == '"') {
        const char *start = value + 1;
        // Searching for the last quote lets the passphrase itself contain quotes: "ab"cdefgh"
        // gives the nine characters ab"cdefgh.
        const char *end = strrchr(start, '"');
        size_t len = end ? size_t(end - start) : strlen(start);
        if (len < PASSPHRASE_MIN_LEN || len > PASSPHRASE_MAX_LEN) {
            debug_print(MSG_ERROR, "Line %d: Invalid passphrase length %lu (expected: 8..63) '%s'.", line,
                        static_cast<unsigned long>(len), shown(f, value));
            return -1;
        }
        // IEEE 802.11 passphrases are ASCII 32..126; anything else could
        // not be written back into the file either.
        if (!printable(reinterpret_cast<const uint8_t *>(start), len)) {
            // The value is left out of this message altogether, since it is a secret and may hold
            // characters unfit for a log.
            debug_print(MSG_ERROR, "Line %d: Invalid passphrase character (expected: 0x20..0x7e).", line);
            return -1;
        }
        debug_hexdump_ascii_key(MSG_MSGDUMP, "PSK (ASCII passphrase)",
                                {reinterpret_cast<const uint8_t *>(start), len});
        // Setting the same passphrase again keeps psk_set as it is, so a PSK already derived from
        // it need not go through the slow PBKDF2 step again.
        if (b->passphrase && strlen(b->passphrase) == len && memcmp(b->passphrase, start, len) == 0)
            return 0;
        char *p = strndup(start, len);
        if (!p)
            return -1;
        config_free_secret(b->passphrase);
        b->passphrase = p;
        // The stored PSK belonged to the previous passphrase or to a raw key. Left marked as set,
        // it would be taken for the PSK of the new passphrase; update_psk is what derives the new
        // one.
        b->psk_set = 0;
        return 0;
    }
    // Decoding into a local buffer keeps the block's current PSK intact when the digits turn out
    // to be bad.
    uint8_t psk[PSK_LEN];
    if (strlen(value) != 2 * PSK_LEN || hex_to_bytes(value, psk, PSK_LEN)) {
        debug_print(MSG_ERROR, "Line %d: Invalid PSK '%s'.", line, shown(f, value));
        return -1;
    }
    memcpy(b->psk, psk, PSK_LEN);
    b->psk_set = 1;
    // write_psk prefers the passphrase, so one left behind would be written to the file in place
    // of the PSK just set.
    config_free_secret(b->passphrase);
    b->passphrase = nullptr;
    debug_hexdump_key(MSG_MSGDUMP, "PSK", {b->psk, PSK_LEN});
    return 0;
}

char *write_psk(const network_field &, const network_block *b) {
    // The passphrase wins over the PSK, so the file keeps what the user entered and not the key
    // derived from it. The quotes can be added without a check because parse_psk admits only
    // printable characters.
    if (b->passphrase)
        return config_format_text("\"%s\"", b->passphrase);
    if (!b->psk_set)
        return nullptr;
    auto *out = static_cast<char *>(malloc(2 * PSK_LEN + 1));
    if (out)
        format_hex(out, 2 * PSK_LEN + 1, b->psk, PSK_LEN);
    return out;
}

// Calls fn(word) for each blank-separated word of value; fn returns false
// to stop.
template <class F> void for_each_word(const char *value, F fn) {
    const char *pos = value;
    while (*pos) {
        while (*pos == ' ' || *pos == '\t')
            pos++;
        if (!*pos)
            break;
        size_t n = strcspn(pos, " \t");
        char word[CONFIG_LINE_MAX + 1];
        // A word longer than 255 characters is cut to fit the buffer. The advance of pos below
        // measures the word again, so the cut-off tail is skipped and not taken for another word.
        n = std::min(n, sizeof(word) - 1);
        memcpy(word, pos, n);
        word[n] = '\0';
        pos += strcspn(pos, " \t");
        if (!fn(word))
            break;
    }
}

// Zero means unknown word, so no table entry may have a bit value of 0. The comparison is
// case-sensitive.
unsigned word_bit_of(std::span<const word_bit> words, const char *w) {
    for (const auto &wb : words)
        if (strcmp(wb.word, w) == 0)
            return wb.bit;
    return 0;
}

// proto, key_mgmt, auth_alg: every bad word is reported, the good ones kept.
int parse_word_list(const network_field &f, network_block *b, int line, const char *value) {
    unsigned val = 0;
    int errors = 0;
    for_each_word(value, [&](const char *w) {
        unsigned bit = word_bit_of(f.words, w);
        if (!bit) {
            debug_print(MSG_ERROR, "Line %d: invalid %s '%s'", line, f.name, w);
            errors++;
        }
        val |= bit;
        return true;
    });
    // Catches an empty list as well as one where no word was known; in the second case this adds
    // to the errors already reported for each word.
    if (!val) {
        debug_print(MSG_ERROR, "Line %d: no %s values configured.", line, f.name);
        errors++;
    }
    debug_print(MSG_MSGDUMP, "%s: 0x%x", f.name, val);
    // Stored even when errors were counted, so after a failure the field holds the good words, or
    // 0 if there were none.
    b->*f.bits = val;
    return errors ? -1 : 0;
}

// pairwise, group: the first bad word ends the list and nothing is stored.
int parse_cipher_list(const network_field &f, network_block *b, int line, const char *value) {
    unsigned val = 0;
    bool bad = false;
    for_each_word(value, [&](const char *w) {
        unsigned bit = word_bit_of(f.words, w);
        if (!bit) {
            debug_print(MSG_ERROR, "Line %d: invalid cipher '%s'.", line, w);
            bad = true;
            return false;
        }
        val |= bit;
        return true;
    });
    if (bad)
        return -1;
    if (!val) {
        debug_print(MSG_ERROR, "Line %d: no cipher values configured.", line);
        return -1;
    }
    // Runs once the whole list is known, so the message shows all disallowed bits together. For
    // pairwise, "CCMP WEP40" fails here with only the WEP40 bit printed, and the field keeps its
    // old value.
    if (val & ~f.allowed) {
        debug_print(MSG_ERROR, "Line %d: not allowed %s cipher (0x%x).", line, f.name, val & ~f.allowed);
        return -1;
    }
    debug_print(MSG_MSGDUMP, "%s: 0x%x", f.name, val);
    b->*f.bits = val;
    return 0;
}

char *write_bits(const network_field &f, const network_block *b) {
    unsigned val = b->*f.bits, done = 0;
    // The longest possible text is all seven key_mgmt words: 63 characters plus 6 blanks, 69 in
    // all. Recheck this size when adding words, since len grows by what snprintf wanted to write,
    // not by what fitted.
    char buf[128];
    size_t len = 0;
    buf[0] = '\0';
    for (const auto &wb : f.words) {
        // Skipping bits already written keeps aliases from appearing twice: a set with both
        // protocols comes out as "WPA RSN", without WPA2.
        if (!(val & wb.bit) || (done & wb.bit))
            continue;
        done |= wb.bit;
        len += size_t(snprintf(buf + len, sizeof(buf) - len, "%s%s", len ? " " : "", wb.word));
    }
    return len ? strdup(buf) : nullptr;
}

// Builds a new zero-terminated list and swaps it in only on success. A value without any words
// still succeeds and stores a list holding just the terminator, which write_freqs treats as unset.
int parse_freqs(const network_field &f, network_block *b, int, const char *value) {
    size_t used = 0, size = 10;
    auto *list = static_cast<int *>(malloc(size * sizeof(int)));
    if (!list)
        return -1;
    bool failed = false;
    for_each_word(value, [&](const char *w) {
        int freq = config_atoi(w);
        // Zero is the terminator of the stored list and cannot be an entry, so the first word that
        // converts to 0 ends the list. The frequencies before it are kept and this is not an
        // error.
        if (freq == 0)
            return false;
        // One slot is kept free for the terminator: with size 10, the tenth frequency arrives when
        // used is 9 and doubles the array to 20 first.
        if (used + 1 >= size) {
            auto *n = static_cast<int *>(realloc(list, 2 * size * sizeof(int)));
            if (!n) {
                // Returning false only stops the walk, as a zero word does too. The flag tells the
                // two apart, so that running out of memory discards the list.
                failed = true;
                return false;
            }
            list = n;
            size *= 2;
        }
        list[used++] = freq;
        return true;
    });
    if (failed) {
        free(list);
        return -1;
    }
    list[used] = 0;
    free(b->*f.freqs);
    b->*f.freqs = list;
    return 0;
}

char *write_freqs(const network_field &f, const network_block *b) {
    const int *list = b->*f.freqs;
    if (!list || !list[0])
        return nullptr;
    size_t n = 0;
    while (list[n])
        n++;
    // Twelve characters per entry cover the longest int, -2147483648 with its 11 characters, and a
    // separating blank; the last byte is for the NUL.
    size_t size = n * 12 + 1;
    auto *out = static_cast<char *>(malloc(size));
    if (!out)
        return nullptr;
    size_t len = 0;
    for (size_t i = 0; i < n; i++)
        len += size_t(snprintf(out + len, size - len, "%s%d", i ? " " : "", list[i]));
    return out;
}

int parse_wep_key(const network_field &f, network_block *b, int line, const char *value) {
    int idx = f.index;
    // Clears the octets as well as the length, so no old key material stays in the block.
    if (is_null_word(value)) {
        debug_print(MSG_DEBUG, "Unset configuration string '%s'", f.name);
        memset(b->wep_key[idx], 0, WEP_KEY_MAX_LEN);
        b->wep_key_len[idx] = 0;
        return 0;
    }
    size_t len = 0;
    uint8_t *key = parse_string(value, &len);
    if (!key) {
        debug_print(MSG_ERROR, "Line %d: Invalid WEP key %d '%s'.", line, idx, shown(f, value));
        return -1;
    }
    if (len > WEP_KEY_MAX_LEN) {
        debug_print(MSG_ERROR, "Line %d: Too long WEP key %d '%s'.", line, idx, shown(f, value));
        wipe_free(key, len);
        return -1;
    }
    // Zeroing the whole slot first removes the tail of a longer old key: a 5-octet key replacing a
    // 13-octet one would otherwise leave 8 octets behind.
    memset(b->wep_key[idx], 0, WEP_KEY_MAX_LEN);
    memcpy(b->wep_key[idx], key, len);
    b->wep_key_len[idx] = len;
    // The decoded copy is wiped as well as freed, since the block now has its own copy.
    wipe_free(key, len);
    debug_hexdump_key(MSG_MSGDUMP, f.name, {b->wep_key[idx], len});
    return 0;
}

char *write_wep_key(const network_field &f, const network_block *b) {
    size_t len = b->wep_key_len[f.index];
    // Length 0 is the mark of an unset key, so a key given as "" is stored but writes nothing.
    return len ? write_string(b->wep_key[f.index], len) : nullptr;
}

// This and the builders below fill in one kind of row each, matching the parser and writer with
// the member pointer they use. They are constexpr, so the table is built at compile time.
constexpr network_field int_key(const char *name, int network_block::*num, saved save) {
    network_field f{name, parse_int, write_int, save};
    f.num = num;
    return f;
}
constexpr network_field int_key_max(const char *name, int network_block::*num, long max, saved save) {
    network_field f = int_key(name, num, save);
    f.max = max;
    f.has_max = true;
    return f;
}
constexpr network_field list_key(const char *name, net_parse_fn parse, unsigned network_block::*bits,
                                 std::span<const word_bit> words, saved save, unsigned def,
                                 unsigned allowed = 0) {
    network_field f{name, parse, write_bits, save};
    f.bits = bits;
    f.words = words;
    f.def = def;
    f.allowed = allowed;
    return f;
}
constexpr network_field text_key(const char *name, char *network_block::*text, saved save) {
    network_field f{name, parse_text, write_text, save};
    f.text = text;
    return f;
}
constexpr network_field freq_key(const char *name, int *network_block::*freqs) {
    // Frequency lists are never saved to the file, but can still be set and read back by key.
    network_field f{name, parse_freqs, write_freqs, saved::never};
    f.freqs = freqs;
    return f;
}
constexpr network_field wep_key(const char *name, int index) {
    // The final true marks the row as key data, which masks its value in messages and in
    // network_get_no_key and has its written text wiped.
    network_field f{name, parse_wep_key, write_wep_key, saved::always, true};
    f.index = index;
    return f;
}
constexpr network_field ssid_key() {
    network_field f{"ssid", parse_ssid, write_ssid};
    f.max = SSID_MAX_LEN;
    f.has_max = true;
    return f;
}
constexpr network_field wep_tx_keyidx_key() {
    // Only keys 0..3 exist; a larger index would select no key at all.
    network_field f = int_key_max("wep_tx_keyidx", &network_block::wep_tx_keyidx, NUM_WEP_KEYS - 1,
                                  saved::nonzero);
    // min is already 0 by default, so switching the check on is enough to refuse negative indexes.
    f.has_min = true;
    return f;
}

using nb = network_block;
constexpr network_field network_fields[] = {
    ssid_key(),
    int_key_max("scan_ssid", &nb::scan_ssid, 1, saved::nonzero),
    {"bssid", parse_bssid, write_bssid},
    {"psk", parse_psk, write_psk, saved::always, true},
    list_key("proto", parse_word_list, &nb::proto, proto_words, saved::not_default, PROTO_WPA | PROTO_RSN),
    list_key("key_mgmt", parse_word_list, &nb::key_mgmt, key_mgmt_words, saved::not_default,
             AKM_PSK | AKM_IEEE8021X),
    list_key("pairwise", parse_cipher_list, &nb::pairwise_cipher, cipher_words, saved::not_default,
             CIPHER_CCMP | CIPHER_TKIP, PAIRWISE_ALLOWED),
    list_key("group", parse_cipher_list, &nb::group_cipher, cipher_words, saved::not_default,
             CIPHER_CCMP | CIPHER_TKIP | CIPHER_WEP104 | CIPHER_WEP40, GROUP_ALLOWED),
    list_key("auth_alg", parse_word_list, &nb::auth_alg, auth_alg_words, saved::nonzero, 0),
    freq_key("scan_freq", &nb::scan_freq),
    freq_key("freq_list", &nb::freq_list),
    wep_key("wep_key0", 0),
    wep_key("wep_key1", 1),
    wep_key("wep_key2", 2),
    wep_key("wep_key3", 3),
    wep_tx_keyidx_key(),
    int_key("priority", &nb::priority, saved::nonzero),
    int_key_max("mode", &nb::mode, 4, saved::nonzero),
    int_key_max("proactive_key_caching", &nb::proactive_key_caching, 1, saved::nonzero),
    int_key_max("disabled", &nb::disabled, 2, saved::nonzero),
    text_key("id_str", &nb::id_str, saved::always),
    int_key_max("ieee80211w", &nb::ieee80211w, 2, saved::nonzero),
    int_key_max("peerkey", &nb::peerkey, 1, saved::nonzero),
    int_key_max("mixed_cell", &nb::mixed_cell, 1, saved::never),
    int_key_max("frequency", &nb::frequency, 10000, saved::never),
    int_key("wpa_ptk_rekey", &nb::wpa_ptk_rekey, saved::never),
    text_key("bgscan", &nb::bgscan, saved::never),
};
// A reminder to update dependent places when a key is added or removed. A key that should be saved
// must also be named in network_file_order, or it never reaches the file. The 21 names there are
// the keys not marked never; the other six are left out.
static_assert(std::size(network_fields) == 27);

// The order of the keys in a written network block.
constexpr const char *network_file_order[] = {
    "ssid",     "scan_ssid", "bssid",    "psk",      "proto",         "key_mgmt",
    "pairwise", "group",     "auth_alg", "wep_key0", "wep_key1",      "wep_key2",
    "wep_key3", "wep_tx_keyidx", "priority", "mode", "proactive_key_caching", "disabled",
    "peerkey",  "ieee80211w", "id_str",
};

// Names must match exactly, including case. Null means an unknown key, which callers have to
// handle.
const network_field *find_network_field(const char *key) {
    for (const auto &f : network_fields)
        if (strcmp(f.name, key) == 0)
            return &f;
    return nullptr;
}

bool network_field_saved(const network_field &f, const network_block *b) {
    switch (f.save) {
    case saved::always:
        return true;
    case saved::nonzero:
        // A row saved as nonzero must have either num or bits set; bits is used when num is null.
        return f.num ? b->*f.num != 0 : b->*f.bits != 0;
    case saved::not_default:
        // Compares the whole set, so a subset of the default is saved too: proto with only RSN is
        // written, while WPA and RSN together are not.
        return b->*f.bits != f.def;
    case saved::never:
        return false;
    }
    return false;
}

} // namespace

// --- shared with the reader and writer --------------------------------------

char *config_clean_line(char *buf) {
    // The result points into buf, so it lives only as long as buf and must not be freed on its
    // own. Null means there is nothing to process: a blank line or a comment.
    char *pos = buf;
    while (*pos == ' ' || *pos == '\t' || *pos == '\r')
        pos++;
    if (*pos == '#' || *pos == '\0')
        return nullptr;
    // A "#" inside a quoted value is part of it; after the last quote it
    // starts a comment.
    char *quote = strrchr(pos, '"');
    // For ssid="a#b" # home the last quote is the one after b, so the search finds only the second
    // # and the line becomes ssid="a#b" once trimmed.
    if (char *hash = strchr(quote ? quote : pos, '#'))
        *hash = '\0';
    size_t len = strlen(pos);
    while (len && (pos[len - 1] == ' ' || pos[len - 1] == '\t' || pos[len - 1] == '\n' ||
                   pos[len - 1] == '\r'))
        pos[--len] = '\0';
    return len ? pos : nullptr;
}

// Tells whether a line would survive being written and read again, by running the reader's own
// cleaning on a copy and comparing. An unquoted value such as x #y fails because the cleaning cuts
// it at the #. The indent counts the characters written before the line.
bool config_line_reads_back(const char *line, size_t indent) {
    size_t len = strlen(line);
    // The 1 is for the line feed. This test also bounds the copy below: len is at most 254, so the
    // text and its NUL fit the 256-byte buffer.
    if (indent + len + 1 > CONFIG_LINE_MAX)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<unsigned char>(line[i]);
        // A line feed inside the text would split it into two lines of the file, so control
        // characters are refused. Octets from 0x80 up are let through.
        if (ch < 0x20 || ch == 0x7f)
            return false;
    }
    char buf[CONFIG_LINE_MAX + 1];
    memcpy(buf, line, len + 1);
    const char *clean = config_clean_line(buf);
    return clean && strcmp(clean, line) == 0;
}

// An unknown key gives false, so a caller that needs to tell it from a plain key must check for it
// separately.
bool network_key_is_secret(const char *key) {
    const network_field *f = find_network_field(key);
    return f && f->key_data;
}
int network_write_fields(FILE *out, const network_block *b) {
    for (const char *key : network_file_order) {
        const network_field *f = find_network_field(key);
        if (!f || !network_field_saved(*f, b))
            continue;
        // Rows marked always reach this point even when unset; their writer then returns null and
        // no line is written.
        char *value = f->write(*f, b);
        if (value && *value)
            fprintf(out, "\t%s=%s\n", f->name, value);
        // The text of a key field is a second copy of the secret on the heap, so it is wiped
        // before release.
        if (value && f->key_data)
            config_free_secret(value);
        else
            free(value);
    }
    // The stream's error flag stays set once a write fails, so one test after the loop covers the
    // fields above. Data still buffered can fail later, so the caller must also check the flush or
    // close.
    return ferror(out) ? -1 : 0;
}

// --- network keys, public ---------------------------------------------------

int network_set(network_block *block, const char *key, const char *value, int line) {
    if (!block || !key || !value)
        return -1;
    const network_field *f = find_network_field(key);
    if (!f) {
        if (line)
            debug_print(MSG_ERROR, "Line %d: unknown network field '%s'.", line, key);
        return -1;
    }
    // What a failed parse leaves behind depends on the key: integers hold the nearest bound and
    // word lists their good words, while string, PSK and cipher keys keep their old value.
    if (f->parse(*f, block, line, value) < 0) {
        if (line)
            debug_print(MSG_ERROR, "Line %d: failed to parse %s '%s'.", line, key, shown(*f, value));
        return -1;
    }
    return 0;
}

char *network_get(const network_block *block, const char *key) {
    const network_field *f = block && key ? find_network_field(key) : nullptr;
    if (!f)
        return nullptr;
    char *value = f->write(*f, block);
    // Callers get either null or a non-empty string, never an empty one to check for.
    if (value && !*value) {
        free(value);
        return nullptr;
    }
    return value;
}

char *network_get_no_key(const network_block *block, const char *key) {
    const network_field *f = block && key ? find_network_field(key) : nullptr;
    if (!f)
        return nullptr;
    if (!f->key_data)
        return network_get(block, key);
    // The real value is produced only to learn whether one is set, then wiped. An unset key gives
    // null and a set one gives "*", so a client can tell them apart without seeing the key.
    char *value = f->write(*f, block);
    bool has_value = value && *value;
    config_free_secret(value);
    if (!has_value)
        return nullptr;
    debug_print(MSG_DEBUG, "Do not allow key_data field to be exposed");
    return strdup("*");
}
