// The access-point configuration file: line syntax, the key table and the
// handlers for keys whose values are more than a plain integer.
#include <climits>
#include <grp.h>

#include "ap/config.h"
#include "ap/config_private.h"
#include "common/common.h"
#include "drivers/driver.h"

namespace {

// The state handed to a key handler. conf stays fixed for the whole load, while bss is the target
// of per-BSS keys and moves whenever parse_bss adds an entry. key and value point into the line
// buffer of config_read_file, which the next line overwrites, so a handler must copy whatever it
// wants to keep.
struct line_ctx {
    ap_config *conf;
    ap_bss_config *bss; // the current BSS
    int line;
    const char *key;
    const char *value;
};

// Declared ahead because key_fn takes a key_row by reference, while key_row itself stores a
// key_fn.
struct key_row;
// 0 on success, -1 when the line counts as an error.
using key_fn = int (*)(const key_row &row, line_ctx &c);

// Apart from K_PREFIX, which find_key reads, these flags are read by set_int and do nothing on a
// row with its own handler. The cuts to 8 or 16 bits come before the range check. K_STORE_BAD and
// K_UNCOUNTED are independent: macaddr_acl uses both, so an out-of-range value is reported, kept,
// and does not fail the load.
enum : unsigned {
    K_STORE_BAD = 0x01, // an out-of-range value is kept (the line still counts)
    K_UNCOUNTED = 0x02, // an out-of-range value is only reported
    K_NONZERO = 0x04,   // the only bad value is 0
    K_U8 = 0x08,        // value cut to 8 bits
    K_U16 = 0x10,       // value cut to 16 bits
    K_PREFIX = 0x20,    // the name is a prefix of a key family
};

using ifname_buf = char[AP_IFNAME_MAX + 1];

// One configuration key: its text, its handler, the integer field it sets
// (radio or BSS) with default and range, or a string field.
struct key_row {
    const char *name;
    key_fn fn;
    // At most one of radio and bss is set. Besides telling int_field where to write, a non-null
    // pointer makes config_defaults or bss_defaults apply def, even when fn is a special handler.
    int ap_config::*radio = nullptr;
    int ap_bss_config::*bss = nullptr;
    // Assigned directly, without the range check, so a default may lie outside min..max.
    // rts_threshold starts at -1 although a line may only set 0..2347 without an error.
    int def = 0;
    int min = INT_MIN;
    int max = INT_MAX;
    unsigned flags = 0;
    // Must be non-null on a set_int row whose range or K_NONZERO can reject a value. A format may
    // use fewer than the three arguments, since printf ignores extra ones, but it must take them
    // in this order.
    const char *bad = nullptr; // printf format with (line, value, max)
    char *ap_bss_config::*str = nullptr;
    ifname_buf ap_bss_config::*ifname = nullptr;
};

// The row must have radio or bss set; with neither, this would go through a null member pointer.
// Handlers such as parse_pairwise use it so that one function can serve several keys.
int &int_field(const key_row &r, line_ctx &c) {
    return r.radio ? c.conf->*r.radio : c.bss->*r.bss;
}

// dst must have room for AP_IFNAME_MAX + 1 bytes. A longer name is cut to AP_IFNAME_MAX characters
// without an error, and the result is always terminated.
void copy_ifname(char *dst, const char *src) {
    size_t n = strnlen(src, AP_IFNAME_MAX);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// --- generic handlers --------------------------------------------------

int set_int(const key_row &r, line_ctx &c) {
    int v = cfg_atoi(c.value);
    if (r.flags & K_U8)
        v = uint8_t(v);
    if (r.flags & K_U16)
        v = uint16_t(v);
    // K_NONZERO replaces the range test altogether, so min and max have no effect on such a row.
    // For auth_algs a negative number passes and only 0 is refused.
    bool bad = (r.flags & K_NONZERO) ? v == 0 : (v < r.min || v > r.max);
    if (!bad) {
        int_field(r, c) = v;
        return 0;
    }
    debug_print(MSG_ERROR, r.bad, c.line, v, r.max);
    if (r.flags & K_STORE_BAD)
        int_field(r, c) = v;
    return (r.flags & K_UNCOUNTED) ? 0 : -1;
}

int set_string(const key_row &r, line_ctx &c) {
    // The copy is made before the old string is freed, so a failed allocation leaves the field
    // valid. A repeated key replaces the earlier string without leaking it.
    char *s = strdup(c.value);
    if (!s) {
        debug_print(MSG_ERROR, "Line %d: allocation failed", c.line);
        return -1;
    }
    free(c.bss->*r.str);
    c.bss->*r.str = s;
    return 0;
}

int set_ifname(const key_row &r, line_ctx &c) {
    copy_ifname(c.bss->*r.ifname, c.value);
    return 0;
}

// --- radio keys --------------------------------------------------------

int parse_interface(const key_row &, line_ctx &c) {
    // Writes to the first BSS, not to c.bss, so an interface line names bss[0] even when it comes
    // after a bss line.
    copy_ifname(c.conf->bss[0].iface, c.value);
    return 0;
}

int parse_driver(const key_row &, line_ctx &c) {
    // Replaces the default that config_read_file took from the registry. An unknown name leaves
    // the pointer null, but the -1 makes the load fail, so such a configuration is not returned.
    c.conf->driver = driver_find(c.value);
    if (!c.conf->driver) {
        debug_print(MSG_ERROR, "Line %d: invalid/unknown driver '%s'", c.line, c.value);
        return -1;
    }
    return 0;
}

int parse_driver_param(const key_row &, line_ctx &c) {
    char *s = strdup(c.value);
    if (!s) {
        debug_print(MSG_ERROR, "Line %d: allocation failed", c.line);
        return -1;
    }
    free(c.conf->driver_param);
    c.conf->driver_param = s;
    return 0;
}

int parse_country_code(const key_row &, line_ctx &c) {
    // Two letters are needed for the Country element; a shorter value
    // would leave the second one empty.
    if (strnlen(c.value, 2) < 2) {
        debug_print(MSG_ERROR, "Line %d: invalid country_code '%s'", c.line, c.value);
        return -1;
    }
    c.conf->country_code[0] = c.value[0];
    c.conf->country_code[1] = c.value[1];
    // The third octet of the 802.11 country string says which environment the rules cover; a blank
    // means both indoor and outdoor. Characters of the value past the second are ignored.
    c.conf->country_code[2] = ' ';
    return 0;
}

// hw_mode is an enum, not an int, so it cannot be an integer row in the table. For the same reason
// config_defaults sets its default by hand.
int parse_hw_mode(const key_row &, line_ctx &c) {
    if (strcmp(c.value, "a") == 0)
        c.conf->hw_mode = hw_mode_type::ieee80211a;
    else if (strcmp(c.value, "b") == 0)
        c.conf->hw_mode = hw_mode_type::ieee80211b;
    else if (strcmp(c.value, "g") == 0)
        c.conf->hw_mode = hw_mode_type::ieee80211g;
    else {
        debug_print(MSG_ERROR, "Line %d: unknown hw_mode '%s'", c.line, c.value);
        return -1;
    }
    return 0;
}

// Builds a malloc'd array ended by -1 and replaces *list only once it is complete. For "10 20 55"
// there are two blanks, so count is 3, four ints are allocated and the result is {10, 20, 55, -1}.
// An empty value still yields one entry before the -1.
int parse_rate_list(int **list, line_ctx &c) {
    // Split at single blanks: a doubled or trailing blank gives a rate 0.
    size_t count = 1;
    for (const char *p = c.value; *p; p++)
        if (*p == ' ')
            count++;
    // One slot more than the number of rates, for the closing -1.
    int *rates = static_cast<int *>(malloc((count + 1) * sizeof(int)));
    char *text = strdup(c.value);
    // Either allocation may have failed; free accepts null, so both are released without telling
    // the cases apart.
    if (!rates || !text) {
        free(rates);
        free(text);
        debug_print(MSG_ERROR, "Line %d: invalid rate list", c.line);
        return -1;
    }
    size_t n = 0;
    for (char *p = text;;) {
        char *sp = strchr(p, ' ');
        // The blank is overwritten to end the current number, which is why the loop works on a
        // copy and not on c.value. A null sp marks the last number, and the loop ends after
        // storing it.
        if (sp)
            *sp = '\0';
        rates[n++] = cfg_atoi(p);
        if (!sp)
            break;
        p = sp + 1;
    }
    rates[n] = -1;
    free(text);
    free(*list);
    *list = rates;
    return 0;
}

int parse_supported_rates(const key_row &, line_ctx &c) {
    return parse_rate_list(&c.conf->supported_rates, c);
}

int parse_basic_rates(const key_row &, line_ctx &c) {
    return parse_rate_list(&c.conf->basic_rates, c);
}

int parse_dynamic_ht40(const key_row &, line_ctx &c) {
    int v = cfg_atoi(c.value);
    // The value 1 acts as a plain switch and is stored as 1500; any other number is stored as
    // given, so 0 stays 0 and 250 stays 250.
    c.conf->dynamic_ht40 = v == 1 ? 1500 : v;
    return 0;
}

// One capability token and its effect on ht_capab: the clear bits are removed first, then the set
// bits are added. A token that picks one value of a multi-bit field needs a clear mask, or bits
// from an earlier choice would remain.
struct ht_token {
    const char *text;
    int clear;
    int set;
    int secondary; // 0: leave the secondary channel alone
};

// Searched in this order, so "[HT40+]" wins over "[HT40-]".
constexpr ht_token ht_tokens[] = {
    {"[LDPC]", 0, 0x0001, 0},
    {"[HT40-]", 0, 0x0002, -1},
    {"[HT40+]", 0, 0x0002, 1},
    {"[SMPS-STATIC]", 0x000c, 0, 0},
    {"[SMPS-DYNAMIC]", 0x000c, 0x0004, 0},
    {"[GF]", 0, 0x0010, 0},
    {"[SHORT-GI-20]", 0, 0x0020, 0},
    {"[SHORT-GI-40]", 0, 0x0040, 0},
    {"[TX-STBC]", 0, 0x0080, 0},
    {"[RX-STBC1]", 0x0300, 0x0100, 0},
    {"[RX-STBC12]", 0x0300, 0x0200, 0},
    {"[RX-STBC123]", 0, 0x0300, 0},
    {"[DELAYED-BA]", 0, 0x0400, 0},
    {"[MAX-AMSDU-7935]", 0, 0x0800, 0},
    {"[DSSS_CCK-40]", 0, 0x1000, 0},
    {"[PSMP]", 0, 0x2000, 0},
    {"[LSIG-TXOP-PROT]", 0, 0x8000, 0},
};

// Searches the whole value once per table row, so the table order and not the order in the file
// decides conflicts. The brackets are part of each token, which keeps "[RX-STBC1]" from matching
// inside "[RX-STBC12]".
int parse_ht_capab(const key_row &, line_ctx &c) {
    for (const ht_token &t : ht_tokens) {
        if (!strstr(c.value, t.text))
            continue;
        // Works on the current bits, which start at the table default 0x000c, so a second ht_capab
        // line adds to the first. "[SMPS-DYNAMIC]" turns 0x000c into 0x0004, and "[SMPS-STATIC]"
        // turns it into 0.
        c.conf->ht_capab = (c.conf->ht_capab & ~t.clear) | t.set;
        if (t.secondary)
            c.conf->secondary_channel = t.secondary;
    }
    return 0;
}

// Accepts the contention windows of the form 2^n - 1 from 1 to 1023: 1, 3, 7, 15 and so on. The
// step cw * 2 + 1 goes from one to the next, so 15 passes and 16 does not.
bool valid_cw(int v) {
    for (int cw = 1; cw <= 1023; cw = cw * 2 + 1)
        if (v == cw)
            return true;
    return false;
}

int tx_queue_error(line_ctx &c) {
    debug_print(MSG_ERROR, "Line %d: invalid TX queue item", c.line);
    return -1;
}

// Serves the whole tx_queue_ family. The key is taken apart after the prefix: in
// tx_queue_data2_cwmin the queue index is 2 and the field is cwmin. Values are stored before they
// are checked; that does not reach the caller, since a bad one returns -1 and the load is
// discarded.
int parse_tx_queue(const key_row &r, line_ctx &c) {
    const char *name = c.key + strlen(r.name);
    // Names of queues that are no longer configurable, data4 to data9 among them, are accepted
    // with a notice, so a file that has them still loads. This test must come before the next one,
    // which would count them as errors.
    if (strncmp(name, "after_beacon_", 13) == 0 || strncmp(name, "beacon_", 7) == 0 ||
        (strncmp(name, "data", 4) == 0 && name[4] >= '4' && name[4] <= '9' && name[5] == '_')) {
        debug_print(MSG_INFO, "DEPRECATED: '%s' not used", c.key);
        return 0;
    }
    // name[4] is read only after "data" has matched, and name[5] only after a digit was found, so
    // a short key such as tx_queue_data ends the test at its terminator. The digit limit also
    // keeps the index below within 0..3.
    if (strncmp(name, "data", 4) != 0 || name[4] < '0' || name[4] > '3' || name[5] != '_') {
        debug_print(MSG_ERROR, "Unknown tx_queue name '%s'", name);
        return tx_queue_error(c);
    }
    tx_queue_params &q = c.conf->tx_queue[name[4] - '0'];
    const char *field = name + 6;
    int v = cfg_atoi(c.value);
    if (strcmp(field, "aifs") == 0) {
        q.aifs = v;
        if (v < 0 || v > 255) {
            debug_print(MSG_ERROR, "Invalid AIFS value %d", v);
            return tx_queue_error(c);
        }
    } else if (strcmp(field, "cwmin") == 0) {
        q.cwmin = v;
        if (!valid_cw(v)) {
            debug_print(MSG_ERROR, "Invalid cwMin value %d", v);
            return tx_queue_error(c);
        }
    } else if (strcmp(field, "cwmax") == 0) {
        q.cwmax = v;
        if (!valid_cw(v)) {
            debug_print(MSG_ERROR, "Invalid cwMax value %d", v);
            return tx_queue_error(c);
        }
    } else if (strcmp(field, "burst") == 0) {
        // Tenths of a millisecond; wraps like the int it is kept in.
        unsigned tenths = unsigned(v) * 10u;
        // Uses one digit after the first dot and ignores the rest. If cfg_atoi gives 1 for "1.5",
        // tenths is 10 + 5 = 15; "1.57" gives the same.
        if (const char *dot = strchr(c.value, '.'); dot && dot[1] >= '0' && dot[1] <= '9')
            tenths += unsigned(dot[1] - '0');
        q.burst = int(tenths);
    } else {
        debug_print(MSG_ERROR, "Unknown tx_queue field '%s'", field);
        return tx_queue_error(c);
    }
    return 0;
}

int wmm_error(line_ctx &c) {
    debug_print(MSG_ERROR, "Line %d: invalid WMM ac item", c.line);
    return -1;
}

// Serves both the wmm_ac_ and wme_ac_ rows, which is why the prefix length is taken from the row.
// For wmm_ac_vi_cwmin the category index is 2 and the field is cwmin. Unlike parse_tx_queue, it
// stores a value only after the range check.
int parse_wmm_ac(const key_row &r, line_ctx &c) {
    // The order fixes the index into wmm_ac_params and must match default_wmm_ac.
    static constexpr const char *ac_names[AP_NUM_WMM_AC] = {"be_", "bk_", "vi_", "vo_"};
    const char *name = c.key + strlen(r.name);
    int ac = -1;
    for (int i = 0; i < AP_NUM_WMM_AC; i++)
        if (strncmp(name, ac_names[i], 3) == 0)
            ac = i;
    if (ac < 0) {
        debug_print(MSG_ERROR, "Unknown WMM name '%s'", name);
        return wmm_error(c);
    }
    wmm_ac_param &p = c.conf->wmm_ac_params[ac];
    const char *field = name + 3;
    int v = cfg_atoi(c.value);
    struct wmm_field {
        const char *name;
        int wmm_ac_param::*member;
        int min, max;
        const char *bad;
    };
    // The cwmin and cwmax limits here are for exponents, as WMM encodes them: 4 stands for a
    // window of 2^4 - 1 = 15. The tx_queue_ keys take the window itself, so the two ranges must
    // not be merged.
    static constexpr wmm_field fields[] = {
        {"aifs", &wmm_ac_param::aifs, 1, 255, "Invalid AIFS value %d"},
        {"cwmin", &wmm_ac_param::cwmin, 0, 12, "Invalid cwMin value %d"},
        {"cwmax", &wmm_ac_param::cwmax, 0, 12, "Invalid cwMax value %d"},
        {"txop_limit", &wmm_ac_param::txop_limit, 0, 0xffff, "Invalid txop value %d"},
        {"acm", &wmm_ac_param::acm, 0, 1, "Invalid acm value %d"},
    };
    for (const wmm_field &f : fields) {
        if (strcmp(field, f.name) != 0)
            continue;
        if (v < f.min || v > f.max) {
            debug_print(MSG_ERROR, f.bad, v);
            return wmm_error(c);
        }
        p.*f.member = v;
        return 0;
    }
    debug_print(MSG_ERROR, "Unknown wmm_ac_ field '%s'", field);
    return wmm_error(c);
}

// --- BSS keys ----------------------------------------------------------

void bss_defaults(ap_bss_config *bss);

// Starts a new BSS and makes it current, so the BSS keys on later lines apply to it until the next
// bss line. BSS keys ahead of the first bss line go to the entry made by config_defaults.
int parse_bss(const key_row &, line_ctx &c) {
    if (!*c.value) {
        debug_print(MSG_ERROR, "Line %d: invalid bss item", c.line);
        return -1;
    }
    ap_config *conf = c.conf;
    // realloc may move the whole array, so no pointer to an entry may be kept across this call;
    // conf->bss, last_bss and c.bss are all set again below. On failure the old array is still
    // valid and still owned by conf.
    auto *grown = static_cast<ap_bss_config *>(
        realloc(conf->bss, (conf->num_bss + 1) * sizeof(ap_bss_config)));
    if (!grown) {
        debug_print(MSG_ERROR, "Failed to allocate memory for multi-BSS entry");
        debug_print(MSG_ERROR, "Line %d: invalid bss item", c.line);
        return -1;
    }
    conf->bss = grown;
    ap_bss_config *bss = &conf->bss[conf->num_bss];
    // The bytes realloc adds are not initialised. They must be cleared before num_bss grows,
    // because config_free walks num_bss entries and frees the pointers in them.
    bss_defaults(bss);
    copy_ifname(bss->iface, c.value);
    copy_ifname(bss->vlan_prefix, c.value);
    conf->num_bss++;
    conf->last_bss = bss;
    c.bss = bss;
    return 0;
}

int parse_ssid(const key_row &, line_ctx &c) {
    size_t len = strlen(c.value);
    // The limit keeps the copy below, which includes the terminator, within AP_SSID_MAX + 1 bytes.
    // ssid_set records that the file gave a name, separately from its content.
    if (len < 1 || len > AP_SSID_MAX) {
        debug_print(MSG_ERROR, "Line %d: invalid SSID '%s'", c.line, c.value);
        return -1;
    }
    memcpy(c.bss->ssid, c.value, len + 1);
    c.bss->ssid_len = len;
    c.bss->ssid_set = 1;
    return 0;
}

int parse_accept_mac_file(const key_row &, line_ctx &c) {
    if (config_read_mac_list(c.value, &c.bss->accept_mac, &c.bss->num_accept_mac) < 0) {
        debug_print(MSG_ERROR, "Line %d: Failed to read accept_mac_file '%s'", c.line, c.value);
        return -1;
    }
    return 0;
}

int parse_deny_mac_file(const key_row &, line_ctx &c) {
    if (config_read_mac_list(c.value, &c.bss->deny_mac, &c.bss->num_deny_mac) < 0) {
        debug_print(MSG_ERROR, "Line %d: Failed to read deny_mac_file '%s'", c.line, c.value);
        return -1;
    }
    return 0;
}

int parse_eapol_version(const key_row &, line_ctx &c) {
    int v = cfg_atoi(c.value);
    c.bss->eapol_version = v;
    if (v < 1 || v > 2) {
        debug_print(MSG_ERROR, "Line %d: invalid EAPOL version (%d): '%s'.", c.line, v, c.value);
        return -1;
    }
    debug_print(MSG_DEBUG, "eapol_version=%d", v);
    return 0;
}

// Stores the text with an explicit length, because it may hold a zero octet and strlen would then
// stop too early.
int parse_eap_message(const key_row &, line_ctx &c) {
    size_t len = strlen(c.value);
    auto *text = static_cast<uint8_t *>(malloc(len + 1));
    if (!text) {
        debug_print(MSG_ERROR, "Line %d: Failed to allocate memory for eap_req_id_text", c.line);
        return -1;
    }
    memcpy(text, c.value, len + 1);
    // The two characters \0 stand for one zero octet (the first pair only).
    if (char *esc = strstr(reinterpret_cast<char *>(text), "\\0")) {
        *esc = '\0';
        // Closes the gap left when two characters become one octet, and moves the terminator too.
        // For hi\0there, len is 9 and the pair starts at 2, so 9 - 4 + 1 = 6 bytes move and len
        // becomes 8.
        memmove(esc + 1, esc + 2, len - size_t(esc + 2 - reinterpret_cast<char *>(text)) + 1);
        len--;
    }
    free(c.bss->eap_message);
    c.bss->eap_message = text;
    c.bss->eap_message_len = len;
    return 0;
}

// The length is in octets, from 0 to 13; 13 octets are the 104 secret bits of the longer WEP key.
// The field is written before the check, but an invalid value also fails the load.
int parse_wep_key_len_broadcast(const key_row &, line_ctx &c) {
    int v = cfg_atoi(c.value);
    c.bss->wep_key_len_broadcast = v;
    if (v < 0 || v > 13) {
        debug_print(MSG_ERROR, "Line %d: invalid WEP key len %lu (= %lu bits)", c.line,
                    static_cast<unsigned long>(v), static_cast<unsigned long>(v) * 8);
        return -1;
    }
    return 0;
}

int parse_wep_key_len_unicast(const key_row &, line_ctx &c) {
    int v = cfg_atoi(c.value);
    c.bss->wep_key_len_unicast = v;
    if (v < 0 || v > 13) {
        debug_print(MSG_ERROR, "Line %d: invalid WEP key len %d (= %d bits)", c.line, v,
                    int(unsigned(v) * 8));
        return -1;
    }
    return 0;
}

int parse_own_ip_addr(const key_row &, line_ctx &c) {
    if (parse_ip_address(c.value, &c.bss->own_ip_addr) < 0) {
        debug_print(MSG_ERROR, "Line %d: invalid IP address '%s'", c.line, c.value);
        return -1;
    }
    return 0;
}

int parse_wpa_passphrase(const key_row &, line_ctx &c) {
    size_t len = strlen(c.value);
    // WPA defines a passphrase as 8 to 63 characters; a 64-digit hex key belongs in wpa_psk
    // instead. The message gives only the length, since the value is a secret.
    if (len < 8 || len > 63) {
        debug_print(MSG_ERROR, "Line %d: invalid WPA passphrase length %d (expected 8..63)",
                    c.line, int(len));
        return -1;
    }
    char *s = strdup(c.value);
    if (!s) {
        debug_print(MSG_ERROR, "Line %d: allocation failed", c.line);
        return -1;
    }
    cfg_free_secret_str(c.bss->wpa_passphrase);
    c.bss->wpa_passphrase = s;
    return 0;
}

// Decodes into a local buffer first, so a bad value leaves an existing entry untouched. The buffer
// is wiped on each way out. A repeated wpa_psk line overwrites the key in the same entry and does
// not add a second one.
int parse_wpa_psk(const key_row &, line_ctx &c) {
    uint8_t psk[AP_PMK_LEN];
    // The value is a secret: the message leaves it out.
    if (strlen(c.value) != 2 * AP_PMK_LEN || hex_to_bytes(c.value, psk, sizeof(psk)) < 0) {
        debug_print(MSG_ERROR, "Line %d: Invalid PSK.", c.line);
        debug_hexdump_ascii_key(MSG_DEBUG, "Invalid PSK",
                                {reinterpret_cast<const uint8_t *>(c.value), strlen(c.value)});
        explicit_bzero(psk, sizeof(psk));
        return -1;
    }
    // While parsing, the list holds at most this one entry.
    psk_entry *e = c.bss->wpa_psk;
    if (!e) {
        e = static_cast<psk_entry *>(calloc(1, sizeof(*e)));
        if (!e) {
            debug_print(MSG_ERROR, "Line %d: allocation failed", c.line);
            explicit_bzero(psk, sizeof(psk));
            return -1;
        }
        c.bss->wpa_psk = e;
    }
    // The key from the main file is not tied to one station address.
    e->any_station = 1;
    memcpy(e->psk, psk, sizeof(psk));
    explicit_bzero(psk, sizeof(psk));
    return 0;
}

// Blank- or tab-separated tokens looked up in a table; -1 on a bad token,
// 0 when there is none, else the OR of the token values.
struct token_bit {
    const char *text;
    unsigned bit;
};

// bad is written only when -1 is returned, so callers may read it only then. An unknown token
// longer than the buffer is cut to fit. The table values must leave the sign bit clear, or a valid
// result would look like the error value.
template <size_t N>
int parse_tokens(const token_bit (&table)[N], const char *value, char *bad, size_t bad_size) {
    int val = 0;
    const char *p = value;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        size_t len = strcspn(p, " \t");
        bool found = false;
        for (const token_bit &t : table) {
            // The length must match as well as the text; with strncmp over a table entry's own
            // length, "WPA-PSK" would also match the start of "WPA-PSK-SHA256".
            if (strlen(t.text) == len && strncmp(p, t.text, len) == 0) {
                val |= int(t.bit);
                found = true;
                break;
            }
        }
        if (!found) {
            size_t n = len < bad_size - 1 ? len : bad_size - 1;
            memcpy(bad, p, n);
            bad[n] = '\0';
            return -1;
        }
        p += len;
    }
    return val;
}

constexpr token_bit key_mgmt_tokens[] = {
    {"WPA-PSK", AKM_PSK},
    {"WPA-EAP", AKM_IEEE8021X},
    {"WPA-PSK-SHA256", AKM_PSK_SHA256},
    {"WPA-EAP-SHA256", AKM_IEEE8021X_SHA256},
};

constexpr token_bit cipher_tokens[] = {
    {"CCMP", CIPHER_CCMP}, {"TKIP", CIPHER_TKIP}, {"WEP104", CIPHER_WEP104},
    {"WEP40", CIPHER_WEP40}, {"NONE", CIPHER_NONE},
};

int parse_key_mgmt(const key_row &r, line_ctx &c) {
    char bad[256];
    int v = parse_tokens(key_mgmt_tokens, c.value, bad, sizeof(bad));
    // The result replaces the field, so the default is not merged in: with "WPA-EAP" the default
    // AKM_PSK is gone. To have both, a line must list both tokens.
    int_field(r, c) = v;
    if (v < 0) {
        debug_print(MSG_ERROR, "Line %d: invalid key_mgmt '%s'", c.line, bad);
        return -1;
    }
    if (v == 0) {
        debug_print(MSG_ERROR, "Line %d: no key_mgmt values configured.", c.line);
        return -1;
    }
    return 0;
}

// Shared by wpa_pairwise and rsn_pairwise; int_field picks the field from the row.
int parse_pairwise(const key_row &r, line_ctx &c) {
    char bad[256];
    int v = parse_tokens(cipher_tokens, c.value, bad, sizeof(bad));
    int_field(r, c) = v;
    if (v < 0) {
        debug_print(MSG_ERROR, "Line %d: invalid cipher '%s'.", c.line, bad);
        return -1;
    }
    if (v == 0) {
        debug_print(MSG_ERROR, "Line %d: no cipher values configured.", c.line);
        return -1;
    }
    // The table knows NONE and the WEP ciphers, so they parse as valid names and are then refused
    // here with a message of their own. One such token spoils the whole list, even next to CCMP.
    if (v & int(CIPHER_NONE | CIPHER_WEP40 | CIPHER_WEP104)) {
        debug_print(MSG_ERROR, "Line %d: unsupported pairwise cipher suite '%s'", c.line, c.value);
        return -1;
    }
    return 0;
}

int parse_ctrl_interface_group(const key_row &, line_ctx &c) {
    // The name lookup comes first, so a group whose name is made of digits wins over the same
    // number. The gid is copied out at once because getgrnam returns storage that a later call may
    // overwrite.
    if (const group *g = getgrnam(c.value)) {
        c.bss->ctrl_interface_group = int(g->gr_gid);
        c.bss->ctrl_interface_group_set = 1;
        debug_print(MSG_DEBUG, "ctrl_interface_group=%d (from group name '%s')",
                    c.bss->ctrl_interface_group, c.value);
        return 0;
    }
    char *end;
    long gid = strtol(c.value, &end, 10);
    // Refuses an empty value, trailing text such as "10x", negative numbers and ids that do not
    // fit the int field.
    if (end == c.value || *end || gid < 0 || gid > INT_MAX) {
        debug_print(MSG_DEBUG, "Line %d: Invalid group '%s'", c.line, c.value);
        return -1;
    }
    c.bss->ctrl_interface_group = int(gid);
    c.bss->ctrl_interface_group_set = 1;
    debug_print(MSG_DEBUG, "ctrl_interface_group=%d", c.bss->ctrl_interface_group);
    return 0;
}

int parse_wep_default_key(const key_row &, line_ctx &c) {
    // The cast makes a negative number large, for example -1 becomes 255, so the single upper
    // check below covers both ends.
    int v = uint8_t(cfg_atoi(c.value));
    if (v > 3) {
        debug_print(MSG_ERROR, "Invalid wep_default_key index %d", v);
        return -1;
    }
    c.bss->wep.default_key = v;
    return 0;
}

// A WEP key is 5 or 13 octets, quoted as text or given in hex.
int parse_wep_key(const key_row &, line_ctx &c) {
    // The rows for this handler are exactly wep_key0 to wep_key3, so the character at offset 7 is
    // a digit and idx lies in 0..3.
    int idx = c.key[7] - '0';
    wep_key_set &w = c.bss->wep;
    const char *v = c.value;
    size_t len = strlen(v);
    uint8_t buf[13];
    size_t klen = 0;
    bool ok;
    if (v[0] == '"') {
        ok = len >= 2 && v[len - 1] == '"';
        klen = ok ? len - 2 : 0;
        ok = ok && (klen == 5 || klen == 13);
        if (ok)
            memcpy(buf, v + 1, klen);
    } else {
        klen = len / 2;
        // The length is checked before hex_to_bytes runs, which keeps the output within the 13
        // bytes of buf. 10 hex digits give 5 octets and 26 give 13.
        ok = len % 2 == 0 && (klen == 5 || klen == 13) && hex_to_bytes(v, buf, klen) == 0;
    }
    // A second line for the same index is an error, not a replacement as with string keys. This
    // also means keys_set counts distinct indexes.
    if (ok && w.key[idx])
        ok = false; // the index already holds a key
    // A refused value and a failed allocation both end with a null key and share one error path,
    // which wipes buf. The message names the key and leaves out the secret value.
    uint8_t *key = ok ? static_cast<uint8_t *>(malloc(klen)) : nullptr;
    if (!key) {
        explicit_bzero(buf, sizeof(buf));
        debug_print(MSG_ERROR, "Line %d: invalid WEP key '%s'", c.line, c.key);
        return -1;
    }
    memcpy(key, buf, klen);
    explicit_bzero(buf, sizeof(buf));
    w.key[idx] = key;
    w.len[idx] = klen;
    w.keys_set++;
    return 0;
}

int parse_vlan_file(const key_row &, line_ctx &c) {
    if (config_read_vlan_file(c.bss, c.value) < 0) {
        debug_print(MSG_ERROR, "Line %d: failed to read VLAN file '%s'", c.line, c.value);
        return -1;
    }
    return 0;
}

int parse_bssid(const key_row &, line_ctx &c) {
    if (parse_mac_address(c.value, c.bss->bssid) < 0) {
        debug_print(MSG_ERROR, "Line %d: invalid bssid item", c.line);
        return -1;
    }
    return 0;
}

// One instance per flag, so each key switches its own bit in the shared tdls field and leaves the
// others as they are. The value 0 clears the bit again.
template <int bit> int parse_tdls_bit(const key_row &, line_ctx &c) {
    if (cfg_atoi(c.value))
        c.bss->tdls |= bit;
    else
        c.bss->tdls &= ~bit;
    return 0;
}

int parse_time_zone(const key_row &, line_ctx &c) {
    size_t len = strlen(c.value);
    if (len < 4 || len > 255) {
        debug_print(MSG_DEBUG, "Line %d: invalid time_zone", c.line);
        return -1;
    }
    char *s = strdup(c.value);
    if (!s) {
        debug_print(MSG_ERROR, "Line %d: allocation failed", c.line);
        return -1;
    }
    free(c.bss->time_zone);
    c.bss->time_zone = s;
    return 0;
}

// Accepted and ignored, so a file that still has this key loads.
int parse_debug(const key_row &, line_ctx &c) {
    debug_print(MSG_DEBUG, "Line %d: DEPRECATED: 'debug' configuration variable is not used anymore",
                c.line);
    return 0;
}

// --- the table ---------------------------------------------------------

constexpr key_row radio_int(const char *name, int ap_config::*f, int def, int min = INT_MIN,
                            int max = INT_MAX, unsigned flags = 0, const char *bad = nullptr) {
    return {.name = name, .fn = set_int, .radio = f, .def = def, .min = min, .max = max,
            .flags = flags, .bad = bad};
}
constexpr key_row bss_int(const char *name, int ap_bss_config::*f, int def, int min = INT_MIN,
                          int max = INT_MAX, unsigned flags = 0, const char *bad = nullptr) {
    return {.name = name, .fn = set_int, .bss = f, .def = def, .min = min, .max = max,
            .flags = flags, .bad = bad};
}
constexpr key_row radio_fn(const char *name, key_fn fn, int ap_config::*f = nullptr, int def = 0,
                           unsigned flags = 0) {
    return {.name = name, .fn = fn, .radio = f, .def = def, .flags = flags};
}
constexpr key_row bss_fn(const char *name, key_fn fn, int ap_bss_config::*f = nullptr,
                         int def = 0) {
    return {.name = name, .fn = fn, .bss = f, .def = def};
}
constexpr key_row bss_str(const char *name, char *ap_bss_config::*f) {
    return {.name = name, .fn = set_string, .str = f};
}
constexpr key_row bss_ifname(const char *name, ifname_buf ap_bss_config::*f) {
    return {.name = name, .fn = set_ifname, .ifname = f};
}

using C = ap_config;
using B = ap_bss_config;

// Drives both parsing and defaults, so a plain integer key needs just one row here. Rows that
// share a field, such as wmm_enabled and wme_enabled, must have the same default, because the
// later row is applied last. A key that owns memory also needs a line in bss_free_contents or
// config_free.
constexpr key_row config_keys[] = {
    // Radio keys.
    radio_fn("interface", parse_interface),
    radio_fn("driver", parse_driver),
    radio_fn("driver_param", parse_driver_param),
    radio_fn("country_code", parse_country_code),
    radio_int("ieee80211d", &C::ieee80211d, 0),
    radio_fn("hw_mode", parse_hw_mode),
    radio_int("channel", &C::channel, 0, INT_MIN, INT_MAX, K_U8),
    radio_int("beacon_int", &C::beacon_int, 100, 15, 65535, 0,
              "Line %d: invalid beacon_int %d (expected 15..65535)"),
    radio_int("rts_threshold", &C::rts_threshold, -1, 0, 2347, K_STORE_BAD,
              "Line %d: invalid rts_threshold %d"),
    radio_int("fragm_threshold", &C::fragm_threshold, -1, 256, 2346, K_STORE_BAD,
              "Line %d: invalid fragm_threshold %d"),
    radio_int("send_probe_response", &C::send_probe_response, 1, 0, 1, K_UNCOUNTED,
              "Line %d: invalid send_probe_response %d (expected 0 or 1)"),
    radio_fn("supported_rates", parse_supported_rates),
    radio_fn("basic_rates", parse_basic_rates),
    radio_int("preamble", &C::preamble, 0),
    radio_int("ap_table_max_size", &C::ap_table_max_size, 0),
    radio_int("ap_table_expiration_time", &C::ap_table_expiration_time, 0),
    radio_fn("tx_queue_", parse_tx_queue, nullptr, 0, K_PREFIX),
    radio_fn("wmm_ac_", parse_wmm_ac, nullptr, 0, K_PREFIX),
    radio_fn("wme_ac_", parse_wmm_ac, nullptr, 0, K_PREFIX),
    radio_int("noscan", &C::noscan, 0),
    radio_int("ieee80211n", &C::ieee80211n, 0),
    radio_fn("ht_capab", parse_ht_capab, &C::ht_capab, 0x000c),
    radio_fn("dynamic_ht40", parse_dynamic_ht40, &C::dynamic_ht40, 0),
    radio_int("require_ht", &C::require_ht, 0),

    // BSS keys.
    bss_fn("bss", parse_bss),
    bss_ifname("bridge", &B::bridge),
    bss_ifname("wds_bridge", &B::wds_bridge),
    bss_int("logger_syslog", &B::logger_syslog, -1),
    bss_int("logger_syslog_level", &B::logger_syslog_level, 2),
    bss_int("logger_stdout", &B::logger_stdout, -1),
    bss_int("logger_stdout_level", &B::logger_stdout_level, 2),
    bss_str("dump_file", &B::dump_file),
    bss_fn("ssid", parse_ssid),
    bss_int("macaddr_acl", &B::macaddr_acl, MACADDR_ACL_ACCEPT_UNLESS_DENIED, INT_MIN, 2,
            K_STORE_BAD | K_UNCOUNTED, "Line %d: unknown macaddr_acl %d"),
    bss_fn("accept_mac_file", parse_accept_mac_file),
    bss_fn("deny_mac_file", parse_deny_mac_file),
    bss_int("wds_sta", &B::wds_sta, 0),
    bss_int("ap_isolate", &B::ap_isolate, 0),
    bss_int("ap_max_inactivity", &B::ap_max_inactivity, 300),
    bss_int("ieee8021x", &B::ieee8021x, 0),
    bss_fn("eapol_version", parse_eapol_version, &B::eapol_version, 2),
    bss_fn("eap_message", parse_eap_message),
    bss_fn("wep_key_len_broadcast", parse_wep_key_len_broadcast, &B::wep_key_len_broadcast, 0),
    bss_fn("wep_key_len_unicast", parse_wep_key_len_unicast, &B::wep_key_len_unicast, 0),
    bss_int("wep_rekey_period", &B::wep_rekey_period, 300, 0, INT_MAX, K_STORE_BAD,
            "Line %d: invalid period %d"),
    bss_int("eap_reauth_period", &B::eap_reauth_period, 3600, 0, INT_MAX, K_STORE_BAD,
            "Line %d: invalid period %d"),
    bss_int("eapol_key_index_workaround", &B::eapol_key_index_workaround, 0),
    bss_fn("own_ip_addr", parse_own_ip_addr),
    bss_str("nas_identifier", &B::nas_identifier),
    bss_int("auth_algs", &B::auth_algs, AUTH_ALG_OPEN_SYSTEM | AUTH_ALG_SHARED_KEY, INT_MIN,
            INT_MAX, K_NONZERO, "Line %d: no authentication algorithms allowed"),
    bss_int("max_num_sta", &B::max_num_sta, AP_MAX_STA_COUNT, 0, AP_MAX_STA_COUNT, K_STORE_BAD,
            "Line %d: Invalid max_num_sta=%d; allowed range 0..%d"),
    bss_int("wpa", &B::wpa, 0),
    bss_int("wpa_group_rekey", &B::wpa_group_rekey, 600),
    bss_int("wpa_strict_rekey", &B::wpa_strict_rekey, 0),
    bss_int("wpa_gmk_rekey", &B::wpa_gmk_rekey, 86400),
    bss_int("wpa_ptk_rekey", &B::wpa_ptk_rekey, 0),
    bss_fn("wpa_passphrase", parse_wpa_passphrase),
    bss_fn("wpa_psk", parse_wpa_psk),
    bss_str("wpa_psk_file", &B::wpa_psk_file),
    bss_fn("wpa_key_mgmt", parse_key_mgmt, &B::wpa_key_mgmt, int(AKM_PSK)),
    bss_fn("wpa_pairwise", parse_pairwise, &B::wpa_pairwise, int(CIPHER_TKIP)),
    bss_fn("rsn_pairwise", parse_pairwise, &B::rsn_pairwise, 0),
    bss_int("rsn_preauth", &B::rsn_preauth, 0),
    bss_str("rsn_preauth_interfaces", &B::rsn_preauth_interfaces),
    bss_int("peerkey", &B::peerkey, 0),
    bss_str("ctrl_interface", &B::ctrl_interface),
    bss_fn("ctrl_interface_group", parse_ctrl_interface_group),
    bss_str("test_socket", &B::test_socket),
    bss_int("use_pae_group_addr", &B::use_pae_group_addr, 0),
    bss_int("dtim_period", &B::dtim_period, 2, 1, 255, K_STORE_BAD,
            "Line %d: invalid dtim_period %d"),
    bss_int("ignore_broadcast_ssid", &B::ignore_broadcast_ssid, 0),
    bss_fn("wep_default_key", parse_wep_default_key),
    bss_fn("wep_key0", parse_wep_key),
    bss_fn("wep_key1", parse_wep_key),
    bss_fn("wep_key2", parse_wep_key),
    bss_fn("wep_key3", parse_wep_key),
    bss_int("dynamic_vlan", &B::dynamic_vlan, 0),
    bss_fn("vlan_file", parse_vlan_file),
    bss_int("wmm_enabled", &B::wmm_enabled, -1),
    bss_int("wme_enabled", &B::wmm_enabled, -1),
    bss_int("uapsd_advertisement_enabled", &B::uapsd_advertisement_enabled, 0),
    bss_fn("bssid", parse_bssid),
    bss_int("ieee80211w", &B::ieee80211w, 0),
    bss_int("assoc_sa_query_max_timeout", &B::assoc_sa_query_max_timeout, 1000, INT_MIN, INT_MAX,
            K_NONZERO, "Line %d: invalid assoc_sa_query_max_timeout"),
    bss_int("assoc_sa_query_retry_timeout", &B::assoc_sa_query_retry_timeout, 201, INT_MIN,
            INT_MAX, K_NONZERO, "Line %d: invalid assoc_sa_query_retry_timeout"),
    bss_int("max_listen_interval", &B::max_listen_interval, 65535, INT_MIN, INT_MAX, K_U16),
    bss_int("disable_pmksa_caching", &B::disable_pmksa_caching, 0),
    bss_int("okc", &B::okc, 0),
    bss_int("disassoc_low_ack", &B::disassoc_low_ack, 0),
    bss_fn("tdls_prohibit", parse_tdls_bit<TDLS_PROHIBIT>),
    bss_fn("tdls_prohibit_chan_switch", parse_tdls_bit<TDLS_PROHIBIT_CHAN_SWITCH>),
    bss_int("time_advertisement", &B::time_advertisement, 0),
    bss_fn("time_zone", parse_time_zone),
    bss_fn("debug", parse_debug),
};

// Returns the first matching row. Other names must match exactly, while a K_PREFIX row takes every
// key that starts with its name and leaves it to the handler to refuse an unknown rest. A full key
// sharing such a prefix would have to stand before that row.
const key_row *find_key(const char *key) {
    for (const key_row &r : config_keys) {
        bool match = (r.flags & K_PREFIX) ? strncmp(key, r.name, strlen(r.name)) == 0
                                          : strcmp(key, r.name) == 0;
        if (match)
            return &r;
    }
    return nullptr;
}

// Must run on raw memory, not on an entry in use: the memset would drop its owned pointers without
// freeing them. The zeroed pointers let set_string and bss_free_contents call free on fields that
// no line has set.
void bss_defaults(ap_bss_config *bss) {
    memset(bss, 0, sizeof(*bss));
    for (const key_row &r : config_keys)
        if (r.bss)
            bss->*r.bss = r.def;
    bss->broadcast_key_index_min = 1;
    bss->broadcast_key_index_max = 2;
}

constexpr tx_queue_params default_tx_queue[AP_NUM_TX_QUEUES] = {
    {1, 3, 7, 15}, {1, 7, 15, 30}, {3, 15, 63, 0}, {7, 15, 1023, 0}};

// cwmin, cwmax, aifs, txop_limit, acm for BE, BK, VI, VO.
constexpr wmm_ac_param default_wmm_ac[AP_NUM_WMM_AC] = {
    {4, 10, 3, 0, 0}, {4, 10, 7, 0, 0}, {3, 4, 2, 93, 1}, {2, 3, 2, 46, 1}};

// Returns a configuration with one BSS, so bss[0] exists before the first line is read;
// parse_interface and the initial c.bss depend on that. On failure nothing stays allocated.
ap_config *config_defaults() {
    auto *conf = static_cast<ap_config *>(calloc(1, sizeof(ap_config)));
    auto *bss = static_cast<ap_bss_config *>(calloc(1, sizeof(ap_bss_config)));
    if (!conf || !bss) {
        free(conf);
        free(bss);
        debug_print(MSG_ERROR, "Failed to allocate memory for configuration data.");
        return nullptr;
    }
    // Rows without an integer field are skipped; what they set stays zero from calloc unless it is
    // filled in below.
    for (const key_row &r : config_keys)
        if (r.radio)
            conf->*r.radio = r.def;
    conf->hw_mode = hw_mode_type::ieee80211b;
    memcpy(conf->tx_queue, default_tx_queue, sizeof(default_tx_queue));
    memcpy(conf->wmm_ac_params, default_wmm_ac, sizeof(default_wmm_ac));
    bss_defaults(bss);
    conf->bss = bss;
    conf->num_bss = 1;
    conf->last_bss = bss;
    return conf;
}

// Frees what an entry points to but not the entry itself, which is part of the conf->bss array.
// Pointers that were never set are null.
void bss_free_contents(ap_bss_config *bss) {
    free(bss->dump_file);
    free(bss->accept_mac);
    free(bss->deny_mac);
    free(bss->eap_message);
    free(bss->nas_identifier);
    cfg_free_secret_str(bss->wpa_passphrase);
    psk_list_free(bss->wpa_psk);
    free(bss->wpa_psk_file);
    free(bss->rsn_preauth_interfaces);
    free(bss->ctrl_interface);
    free(bss->test_socket);
    // The stored length is passed along because a WEP key is raw octets without a terminator.
    for (int i = 0; i < 4; i++)
        cfg_free_secret(bss->wep.key[i], bss->wep.len[i]);
    vlan_list_free(bss->vlan);
    free(bss->time_zone);
}

} // namespace

void config_free(ap_config *conf) {
    if (!conf)
        return;
    // The contents must go before the array that holds the pointers to them. conf->driver is not
    // freed, since it comes from the driver registry and is not owned here.
    for (size_t i = 0; i < conf->num_bss; i++)
        bss_free_contents(&conf->bss[i]);
    free(conf->bss);
    free(conf->supported_rates);
    free(conf->basic_rates);
    free(conf->driver_param);
    free(conf);
}

// Returns a configuration the caller must release with config_free, or null if the file cannot be
// opened, setup fails or any error is counted. A bad line does not stop the loop, so one run
// reports the problems of the whole file.
ap_config *config_read_file(const char *path) {
    file_ptr f(fopen(path, "r"));
    if (!f) {
        debug_print(MSG_ERROR, "Could not open configuration file '%s' for reading.", path);
        return nullptr;
    }
    ap_config *conf = config_defaults();
    if (!conf)
        return nullptr;
    // The first registered driver is the default until a driver line picks another. A null first
    // slot means there is none to use.
    conf->driver = driver_registry[0];
    if (!conf->driver) {
        debug_print(MSG_ERROR, "No driver wrappers registered!");
        config_free(conf);
        return nullptr;
    }

    line_ctx c{conf, conf->bss, 0, nullptr, nullptr};
    int errors = 0;
    char buf[256];
    while (cfg_read_line(f.get(), buf, sizeof(buf))) {
        // Counted before the skip below, so comments and empty lines are included in the numbers
        // shown in messages.
        c.line++;
        // '#' starts a comment only as the first character; later in a line it belongs to the key
        // or the value.
        if (buf[0] == '#' || buf[0] == '\0')
            continue;
        // Splits at the first '=', so a value may itself contain '=', as a passphrase might.
        char *eq = strchr(buf, '=');
        if (!eq) {
            debug_print(MSG_ERROR, "Line %d: invalid line '%s'", c.line, buf);
            errors++;
            continue;
        }
        *eq = '\0';
        c.key = buf;
        c.value = eq + 1;
        const key_row *row = find_key(c.key);
        if (!row) {
            debug_print(MSG_ERROR, "Line %d: unknown configuration item '%s'", c.line, c.key);
            errors++;
            continue;
        }
        // The handler may change c.bss, which is how a bss line affects the lines after it.
        if (row->fn(*row, c) < 0)
            errors++;
    }
    // The line buffer may have held a passphrase or a key.
    explicit_bzero(buf, sizeof(buf));

    // Runs after the last line, since keys may come in any order, and before check_config, which
    // then sees the derived values. Both run even when lines have failed, so they must cope with
    // values that a handler stored and then refused.
    derive_bss_settings(conf);
    errors += check_config(conf);
    if (errors) {
        debug_print(MSG_ERROR, "%d errors found in configuration file '%s'", errors, path);
        config_free(conf);
        return nullptr;
    }
    return conf;
}
