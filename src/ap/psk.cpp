// The pre-shared keys of a BSS: the passphrase or configured PSK, the
// per-station WPA PSK file, and the lookup for a station.
#include "ap/config.h"
#include "ap/config_private.h"
#include "crypto/crypto.h"

namespace {

// Pre-shared keys from the passphrase and from the PSK file end up in one linked list,
// conf->wpa_psk. setup_wpa_psk drives this: it derives the passphrase entry first, then has
// config_read_psk_file add one entry per usable line, and marks the configuration ready at the
// end. Entries hold key material, so they are released through cfg_free_secret once a key may have
// been written.
constexpr int pbkdf2_iterations = 4096;

int psk_from_passphrase(const ap_bss_config *bss, const char *passphrase, uint8_t *psk) {
    // The SSID is the salt, so it must be set before this runs, and the same passphrase gives
    // another key under another SSID. Its stored length is used, not a terminator.
    return pbkdf2_sha1(passphrase, reinterpret_cast<const uint8_t *>(bss->ssid), bss->ssid_len,
                       pbkdf2_iterations, psk, AP_PMK_LEN);
}

// One line of a PSK file: address, one separator, then the key text.
int parse_psk_line(ap_bss_config *bss, const char *buf, int line, const char *path) {
    uint8_t addr[6];
    if (parse_mac_address(buf, addr) < 0) {
        // Only the address field is shown: the rest of the line is a key.
        debug_print(MSG_ERROR, "Invalid MAC address '%.17s' on line %d in '%s'", buf, line, path);
        return -1;
    }
    auto *e = static_cast<psk_entry *>(calloc(1, sizeof(psk_entry)));
    if (!e) {
        debug_print(MSG_ERROR, "WPA PSK allocation failed");
        return -1;
    }
    // An all-zero address in the file stands for every station; e->addr then stays zero from
    // calloc.
    if (is_zero_ether_addr(addr))
        e->any_station = 1;
    else
        memcpy(e->addr, addr, 6);

    size_t len = strlen(buf);
    // The address takes 17 characters and the separator one, so the key starts at offset 18. A
    // bare address has length 17 and stops here; this also keeps buf + 18 inside the string.
    if (len < 18) {
        debug_print(MSG_ERROR, "No PSK on line %d in '%s'", line, path);
        free(e);
        return -1;
    }
    const char *key = buf + 18;
    size_t klen = len - 18;
    int ok;
    // Exactly 64 characters are tried as hex, and 8 to 63 as a passphrase. Text of 64 characters
    // that is not hex matches neither and is refused. A 30-character line leaves klen 12, a
    // passphrase.
    if (klen == 2 * AP_PMK_LEN && hex_to_bytes(key, e->psk, AP_PMK_LEN) == 0)
        ok = 1;
    else if (klen >= 8 && klen <= 63)
        ok = psk_from_passphrase(bss, key, e->psk) == 0;
    else
        ok = 0;
    if (!ok) {
        // The key text is a secret: the message leaves it out.
        debug_print(MSG_ERROR, "Invalid PSK on line %d in '%s'", line, path);
        debug_hexdump_ascii_key(MSG_DEBUG, "Invalid PSK",
                                {reinterpret_cast<const uint8_t *>(key), klen});
        cfg_free_secret(e, sizeof(*e));
        return -1;
    }
    // Entries go in at the head, so later lines of the file come before earlier ones, and all of
    // them before the passphrase entry.
    e->next = bss->wpa_psk;
    bss->wpa_psk = e;
    return 0;
}

} // namespace

void psk_list_free(psk_entry *list) {
    while (list) {
        psk_entry *next = list->next;
        cfg_free_secret(list, sizeof(*list));
        list = next;
    }
}

int config_read_psk_file(ap_bss_config *bss, const char *path) {
    file_ptr f(fopen(path, "r"));
    if (!f) {
        debug_print(MSG_ERROR, "WPA PSK file '%s' not found.", path);
        return -1;
    }
    int ret = 0;
    int line = 0;
    char buf[128];
    while (cfg_read_line(f.get(), buf, sizeof(buf))) {
        line++;
        if (buf[0] == '#' || buf[0] == '\0')
            continue;
        if (parse_psk_line(bss, buf, line, path) < 0) {
            // Reading stops at the first bad line, but entries already added stay on the list for
            // psk_list_free.
            ret = -1;
            break;
        }
    }
    // The last line read may still hold a key; explicit_bzero is not optimised away as a plain
    // memset could be.
    explicit_bzero(buf, sizeof(buf));
    return ret;
}

int setup_wpa_psk(ap_bss_config *conf) {
    // Keys are derived once per configuration, never per handshake.
    if (conf->wpa_psk_ready)
        return 0;
    if (conf->wpa_passphrase) {
        if (conf->wpa_psk) {
            debug_print(MSG_DEBUG, "Using pre-configured WPA PSK instead of passphrase");
        } else {
            debug_print(MSG_DEBUG, "Deriving WPA PSK based on passphrase");
            auto *e = static_cast<psk_entry *>(calloc(1, sizeof(psk_entry)));
            if (!e) {
                debug_print(MSG_ERROR, "Unable to alloc space for PSK");
                return -1;
            }
            e->any_station = 1;
            debug_hexdump_ascii(MSG_DEBUG, "SSID",
                                {reinterpret_cast<const uint8_t *>(conf->ssid), conf->ssid_len});
            debug_hexdump_ascii_key(
                MSG_DEBUG, "PSK (ASCII passphrase)",
                {reinterpret_cast<const uint8_t *>(conf->wpa_passphrase), strlen(conf->wpa_passphrase)});
            if (psk_from_passphrase(conf, conf->wpa_passphrase, e->psk) < 0) {
                debug_print(MSG_ERROR, "Unable to derive PSK from passphrase");
                cfg_free_secret(e, sizeof(*e));
                return -1;
            }
            debug_hexdump_key(MSG_DEBUG, "PSK (from passphrase)", e->psk);
            conf->wpa_psk = e;
        }
    }
    if (conf->wpa_psk_file && config_read_psk_file(conf, conf->wpa_psk_file) < 0)
        return -1;
    // Set only after every step has succeeded, so a failed call does not make the next one return
    // early.
    conf->wpa_psk_ready = 1;
    return 0;
}
