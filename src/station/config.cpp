// The station configuration in memory (networks, priority groups, blobs)
// and the file reader with the checks made when a network block closes.
#include "common/common.h"
#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "station/config.h"
#include "station/config_internal.h"

namespace {

// Parses a configuration file line by line into one sta_config, which owns its networks, blobs and
// strings, and offers the calls that later change it. config_read hands each network or blob block
// to its own reader, which consumes lines up to the closing brace, and passes other lines to
// process_global. Networks sit on one owning list in file order; priority_groups is a second view
// of the same blocks and has to be rebuilt when the list changes. Errors are counted while reading
// goes on, and a single one makes the whole read fail.
constexpr char BLOB_PREFIX[] = "blob-base64-";
constexpr size_t BLOB_PREFIX_LEN = sizeof(BLOB_PREFIX) - 1;

void wipe(void *p, size_t len) {
    // Writes through a volatile pointer, because the compiler may drop plain stores to memory that
    // is about to be freed.
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < len; i++)
        v[i] = 0;
}

void free_secret_text(char *s) {
    if (s)
        wipe(s, strlen(s));
    free(s);
}

// Copes with a half-built blob whose name or data is still null, as the error paths of read_blob
// and config_set_blob need.
void blob_free(named_blob *b) {
    if (!b)
        return;
    free(b->name);
    if (b->data)
        wipe(b->data, b->len);
    free(b->data);
    free(b);
}

// Puts the blob at the head, dropping one of the same name.
void blob_insert(sta_config *conf, named_blob *blob) {
    config_remove_blob(conf, blob->name);
    blob->next = conf->blobs;
    conf->blobs = blob;
}

// Groups are sorted by falling priority, and blocks of equal priority are chained through pnext in
// order of arrival. With groups 5 and 1, a block of priority 3 passes 5, stops at 1 and is
// inserted at index 1, moving 1 to index 2. If realloc fails the old array is untouched and the
// block is in no group.
int priority_add(sta_config *conf, network_block *b) {
    b->pnext = nullptr;
    size_t i = 0;
    for (; i < conf->num_prio; i++) {
        network_block *head = conf->priority_groups[i];
        if (head->priority == b->priority) {
            while (head->pnext)
                head = head->pnext;
            head->pnext = b;
            return 0;
        }
        if (head->priority < b->priority)
            break;
    }
    auto *groups = static_cast<network_block **>(
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
        realloc(conf->priority_groups, (conf->num_prio + 1) * sizeof(network_block *)));
    if (!groups)
        return -1;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
    memmove(groups + i + 1, groups + i, (conf->num_prio - i) * sizeof(network_block *));
    groups[i] = b;
    conf->priority_groups = groups;
    conf->num_prio++;
    return 0;
}

void log_priority_groups(const sta_config *conf) {
    for (size_t i = 0; i < conf->num_prio; i++) {
        const network_block *b = conf->priority_groups[i];
        debug_print(MSG_DEBUG, "Priority group %d", b->priority);
        for (; b; b = b->pnext)
            debug_print(MSG_DEBUG, "   id=%d ssid='%s'", b->id,
                        b->ssid ? ssid_printable(b->ssid, b->ssid_len) : "");
    }
}

// --- reading ----------------------------------------------------------------

struct reader {
    FILE *f;
    int line = 0;
    int errors = 0;
    // The pointer from next() aims into this buffer and goes stale at the following call, so text
    // that must last has to be copied.
    char buf[CONFIG_LINE_MAX + 1];

    // Next significant line, cleaned in place; nothing at end of file.
    char *next() {
        while (fgets(buf, sizeof(buf), f)) {
            line++;
            if (char *pos = config_clean_line(buf))
                return pos;
        }
        return nullptr;
    }

    // Each call also raises the count that makes config_read discard the configuration at the end.
    void error(const char *fmt, ...) CV_PRINTF(2, 3) {
        va_list ap;
        va_start(ap, fmt);
        debug_vprint(MSG_ERROR, fmt, ap);
        va_end(ap);
        errors++;
    }
};

// The checks made when a block closes; the number of errors they found.
int close_network_block(network_block *b, int line, bool saw_passphrase, bool saw_hex_psk) {
    int errors = 0;
    // Two psk lines of different kinds in one block leave it unclear which
    // key was meant.
    if ((b->passphrase && b->psk_set) || (saw_passphrase && saw_hex_psk)) {
        debug_print(MSG_ERROR, "Line %d: both PSK and passphrase configured.", line);
        errors++;
    }
    // Has to follow the conflict check above: update_psk sets psk_set, which would make any
    // passphrase look like a second key.
    if (b->passphrase)
        update_psk(b);
    if ((b->key_mgmt & KEY_MGMT_PSK_KINDS) && !b->psk_set) {
        debug_print(MSG_ERROR, "Line %d: WPA-PSK accepted for key management, but no PSK configured.",
                    line);
        errors++;
    }
    // This is repaired and not counted as an error. With pairwise set to TKIP alone and the
    // default group ciphers, the group is left with TKIP, WEP104 and WEP40.
    if ((b->group_cipher & CIPHER_CCMP) && !(b->pairwise_cipher & (CIPHER_CCMP | CIPHER_NONE))) {
        debug_print(MSG_DEBUG,
                    "Line %d: removed CCMP from group cipher list since it was not allowed for "
                    "pairwise cipher",
                    line);
        b->group_cipher &= ~CIPHER_CCMP;
    }
    return errors;
}

// After a bad line it keeps reading up to the closing brace, so further errors are logged too and
// the caller resumes behind the block. The defaults are set before the lines are read, so a line
// in the file overrides them. With any error the block is freed and null returned.
network_block *read_network(reader &r, int id) {
    debug_print(MSG_MSGDUMP, "Line: %d - start of a new network block", r.line);
    auto *b = static_cast<network_block *>(calloc(1, sizeof(network_block)));
    if (!b)
        return nullptr;
    b->id = id;
    network_set_defaults(b);
    int errors = 0;
    bool end = false, saw_passphrase = false, saw_hex_psk = false;
    while (char *pos = r.next()) {
        if (strcmp(pos, "}") == 0) {
            end = true;
            break;
        }
        char *eq = strchr(pos, '=');
        if (!eq) {
            debug_print(MSG_ERROR, "Line %d: Invalid SSID line '%s'.", r.line, pos);
            errors++;
            continue;
        }
        *eq = '\0';
        const char *value = eq + 1;
        // The quotation error prints the value only for keys that are not secret, since the
        // message ends up in the log.
        if (value[0] == '"' && !strchr(value + 1, '"')) {
            debug_print(MSG_ERROR, "Line %d: invalid quotation '%s=%s'.", r.line, pos,
                        network_key_is_secret(pos) ? KEY_DATA_REMOVED : value);
            errors++;
            continue;
        }
        if (network_set(b, pos, value, r.line) < 0) {
            errors++;
        } else if (strcmp(pos, "psk") == 0) {
            if (value[0] == '"')
                saw_passphrase = true;
            else
                saw_hex_psk = true;
        }
    }
    if (!end) {
        debug_print(MSG_ERROR, "Line %d: network block was not terminated properly.", r.line);
        errors++;
    }
    // Runs even after earlier errors, so that one read reports all the problems of a block.
    errors += close_network_block(b, r.line, saw_passphrase, saw_hex_psk);
    if (errors) {
        network_free(b);
        return nullptr;
    }
    return b;
}

// The lines up to "}" as one base64 text, decoded. Nothing on error (the
// caller reports the blob as failed).
named_blob *read_blob(reader &r, const char *name) {
    debug_print(MSG_MSGDUMP, "Line: %d - start of a new named blob '%s'", r.line, name);
    char *text = nullptr;
    size_t len = 0, size = 0;
    bool end = false, oom = false;
    while (char *pos = r.next()) {
        if (strcmp(pos, "}") == 0) {
            end = true;
            break;
        }
        size_t n = strlen(pos);
        // Out of memory, the remaining lines are still consumed, or they would be parsed as global
        // settings.
        if (oom)
            continue;
        // The extra 1 is for the terminating NUL. With lines of 76 characters the size goes from 0
        // to 77, then to 154 as 153 are needed, then to 308 as 229 are needed.
        if (len + n + 1 > size) {
            size_t nsize = std::max(2 * size, len + n + 1);
            auto *t = static_cast<char *>(realloc(text, nsize));
            if (!t) {
                oom = true;
                continue;
            }
            text = t;
            size = nsize;
        }
        memcpy(text + len, pos, n);
        len += n;
        text[len] = '\0';
    }
    named_blob *blob = nullptr;
    if (!end)
        debug_print(MSG_ERROR, "Line %d: blob was not terminated properly", r.line);
    else if (oom)
        debug_print(MSG_ERROR, "Line %d: not enough memory for blob", r.line);
    else if (text) {
        size_t dlen = 0;
        uint8_t *data = base64_decode_text(text, len, &dlen);
        blob = data ? static_cast<named_blob *>(calloc(1, sizeof(named_blob))) : nullptr;
        // From here the blob owns data, so a failed strdup releases both through blob_free. The
        // else branch covers a failed decode or calloc, where data is null or still on its own.
        if (blob) {
            blob->name = strdup(name);
            blob->data = data;
            blob->len = dlen;
            if (!blob->name) {
                blob_free(blob);
                blob = nullptr;
            }
        } else {
            free(data);
        }
    }
    free(text);
    return blob;
}

} // namespace

// --- the configuration ------------------------------------------------------

sta_config *config_alloc_empty(const char *ctrl_interface, const char *driver_param) {
    // Zeroed memory lets config_free run on a partly filled configuration, as it does below when a
    // strdup fails.
    auto *c = static_cast<sta_config *>(calloc(1, sizeof(sta_config)));
    if (!c)
        return nullptr;
    c->eapol_version = 1;
    c->ap_scan = 1;
    c->fast_reauth = 1;
    c->bss_max_count = 200;
    c->bss_expiration_age = 180;
    c->bss_expiration_scan_count = 2;
    c->max_num_sta = 128;
    c->access_network_type = 15;
    if ((ctrl_interface && !(c->ctrl_interface = strdup(ctrl_interface))) ||
        (driver_param && !(c->driver_param = strdup(driver_param)))) {
        config_free(c);
        return nullptr;
    }
    return c;
}

void config_free(sta_config *c) {
    if (!c)
        return;
    for (network_block *b = c->networks, *next; b; b = next) {
        next = b->next;
        network_free(b);
    }
    // Only the array is freed here; the blocks it pointed to went with the networks list.
    free(c->priority_groups);
    for (named_blob *b = c->blobs, *next; b; b = next) {
        next = b->next;
        blob_free(b);
    }
    for (char *s : {c->ctrl_interface, c->ctrl_interface_group, c->opensc_engine_path,
                    c->pkcs11_engine_path, c->pkcs11_module_path, c->driver_param, c->home_realm,
                    c->home_username, c->home_ca_cert, c->home_imsi, c->home_milenage})
        free(s);
    free_secret_text(c->home_password);
    free(c);
}

// Returns a configuration only if the file opened and no error was counted; otherwise everything
// built so far is freed. Reading goes on after an error so that the log shows all of them.
sta_config *config_read(const char *path) {
    sta_config *conf = config_alloc_empty(nullptr, nullptr);
    if (!conf)
        return nullptr;
    debug_print(MSG_DEBUG, "Reading configuration file '%s'", path);
    reader r;
    r.f = fopen(path, "r");
    if (!r.f) {
        config_free(conf);
        return nullptr;
    }
    int opened = 0;
    network_block *tail = nullptr;
    while (char *pos = r.next()) {
        if (strcmp(pos, "network={") == 0) {
            // The id is the block's position among the opened blocks, failed ones included.
            network_block *b = read_network(r, opened++);
            if (!b) {
                r.error("Line %d: failed to parse network block.", r.line);
                continue;
            }
            if (tail)
                tail->next = b;
            else
                conf->networks = b;
            tail = b;
            // The block is already on the networks list, so after a failure here config_free still
            // finds and releases it.
            if (priority_add(conf, b) < 0)
                r.error("Line %d: failed to add network block to priority list.", r.line);
        } else if (strncmp(pos, BLOB_PREFIX, BLOB_PREFIX_LEN) == 0) {
            char *name = pos + BLOB_PREFIX_LEN;
            char *eq = strchr(name, '=');
            if (!eq) {
                r.error("Line %d: no blob name terminator", r.line);
                continue;
            }
            *eq = '\0';
            // read_blob calls next(), which overwrites the buffer that name points into, and the
            // name is needed after that for the blob and the error message.
            char name_copy[CONFIG_LINE_MAX + 1];
            memcpy(name_copy, name, strlen(name) + 1); // the line buffer is reused
            named_blob *blob = read_blob(r, name_copy);
            if (!blob) {
                r.error("Line %d: failed to read blob %s", r.line, name_copy);
                continue;
            }
            blob_insert(conf, blob);
        } else if (process_global(conf, pos, r.line) < 0) {
            r.error("Line %d: Invalid configuration line '%s'.", r.line,
                    global_line_is_secret(pos) ? KEY_DATA_REMOVED : pos);
        }
    }
    fclose(r.f);
    conf->next_network_id = opened;
    log_priority_groups(conf);
    if (r.errors) {
        config_free(conf);
        return nullptr;
    }
    return conf;
}

// --- network blocks ---------------------------------------------------------

void network_set_defaults(network_block *b) {
    b->proto = PROTO_WPA | PROTO_RSN;
    b->key_mgmt = AKM_PSK | AKM_IEEE8021X;
    b->pairwise_cipher = CIPHER_CCMP | CIPHER_TKIP;
    b->group_cipher = CIPHER_CCMP | CIPHER_TKIP | CIPHER_WEP104 | CIPHER_WEP40;
}

// The caller must have unlinked the block. The key in psk lies inside the struct, so wiping the
// struct clears it; this comes after the frees because it also erases the pointers.
void network_free(network_block *b) {
    if (!b)
        return;
    free(b->ssid);
    free_secret_text(b->passphrase);
    free(b->id_str);
    free(b->scan_freq);
    free(b->bgscan);
    free(b->freq_list);
    wipe(b, sizeof(*b));
    free(b);
}

// The new block gets an id above every id in the list and not below next_network_id: with ids 0, 1
// and 2 handed out and 2 removed, the next is max(2, 3) = 3. The block is zeroed, and
// network_set_defaults is not applied here.
network_block *network_add(sta_config *conf) {
    int id = -1;
    network_block *tail = nullptr;
    for (network_block *b = conf->networks; b; b = b->next) {
        id = std::max(id, b->id);
        tail = b;
    }
    auto *b = static_cast<network_block *>(calloc(1, sizeof(network_block)));
    if (!b)
        return nullptr;
    // A client may still hold the id of a removed block.
    b->id = std::max(id + 1, conf->next_network_id);
    conf->next_network_id = b->id + 1;
    if (tail)
        tail->next = b;
    else
        conf->networks = b;
    if (rebuild_priority_groups(conf) < 0) {
        // Takes the block off the list again and frees it; the id it had is not handed out again.
        network_remove(conf, b->id);
        return nullptr;
    }
    return b;
}

network_block *network_find(const sta_config *conf, int id) {
    for (network_block *b = conf->networks; b; b = b->next)
        if (b->id == id)
            return b;
    return nullptr;
}

// link points at the pointer that leads to the block, so the first block needs no special case.
// The block is unlinked before the rebuild, which would otherwise put it back into a group.
int network_remove(sta_config *conf, int id) {
    network_block **link = &conf->networks;
    while (*link && (*link)->id != id)
        link = &(*link)->next;
    network_block *b = *link;
    if (!b)
        return -1;
    *link = b->next;
    // Rebuilding can only fail to allocate; with no groups at all nothing
    // points at the freed block.
    if (rebuild_priority_groups(conf) < 0) {
        free(conf->priority_groups);
        conf->priority_groups = nullptr;
        conf->num_prio = 0;
    }
    network_free(b);
    return 0;
}

// Starts from nothing and walks the networks list, so blocks of equal priority end up in list
// order. On failure the groups hold only the blocks added so far, and the caller has to deal with
// that.
int rebuild_priority_groups(sta_config *conf) {
    free(conf->priority_groups);
    conf->priority_groups = nullptr;
    conf->num_prio = 0;
    for (network_block *b = conf->networks; b; b = b->next)
        if (priority_add(conf, b) < 0)
            return -1;
    return 0;
}

// The SSID is the salt of the derivation, so the key has to be computed again when either the SSID
// or the passphrase changes. With 4096 rounds of PBKDF2 the call is slow on purpose. Without a
// passphrase a directly set psk stays as it is.
void update_psk(network_block *b) {
    if (!b->passphrase)
        return;
    static const uint8_t no_ssid[1] = {};
    derive_pbkdf2_sha1(b->passphrase, b->ssid ? b->ssid : no_ssid, b->ssid ? b->ssid_len : 0, 4096,
                       b->psk, PSK_LEN);
    b->psk_set = 1;
    debug_hexdump_key(MSG_MSGDUMP, "PSK (from passphrase)", {b->psk, PSK_LEN});
}

// --- named blobs ------------------------------------------------------------

int config_set_blob(sta_config *conf, const char *name, std::span<const uint8_t> data) {
    if (!name || data.empty())
        return -1; // an empty blob would not read back
    char line[CONFIG_LINE_MAX + 1];
    // Builds the opening line as it would stand in a file and refuses a name that would not
    // survive reading: one too long for the line buffer, or one with an equals sign, where
    // config_read ends the name.
    int n = snprintf(line, sizeof(line), "%s%s={", BLOB_PREFIX, name);
    if (n < 0 || size_t(n) >= sizeof(line) || strchr(name, '=') || !config_line_reads_back(line, 0))
        return -1;
    auto *blob = static_cast<named_blob *>(calloc(1, sizeof(named_blob)));
    if (!blob)
        return -1;
    blob->name = strdup(name);
    blob->data = static_cast<uint8_t *>(malloc(data.size()));
    if (!blob->name || !blob->data) {
        blob_free(blob);
        return -1;
    }
    memcpy(blob->data, data.data(), data.size());
    blob->len = data.size();
    // An existing blob of this name is replaced only now, so every earlier failure leaves it in
    // place.
    blob_insert(conf, blob);
    return 0;
}

// The result still belongs to conf and dangles once a blob of that name is set again or removed.
const named_blob *config_get_blob(const sta_config *conf, const char *name) {
    for (const named_blob *b = conf->blobs; b; b = b->next)
        if (strcmp(b->name, name) == 0)
            return b;
    return nullptr;
}

// Returns straight after the free, since the loop step would read the link inside the freed blob.
// Names are unique, because blob_insert removes a namesake first.
int config_remove_blob(sta_config *conf, const char *name) {
    for (named_blob **link = &conf->blobs; *link; link = &(*link)->next) {
        if (strcmp((*link)->name, name) == 0) {
            named_blob *b = *link;
            *link = b->next;
            blob_free(b);
            return 0;
        }
    }
    return -1;
}
