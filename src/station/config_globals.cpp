// The global keys of the station configuration: one table, each row with
// its parser and writer, shared by the file reader, the file writer and the
// control interface's SET.
#include <climits>

#include "runtime/runtime.h"
#include "station/config.h"
#include "station/config_internal.h"

namespace {

// --- global keys table ----------------------------------------------------

enum class gsaved : uint8_t { if_set, if_not_default, never };

// Declared ahead because the parser and writer types take the row itself, which lets one function
// serve many keys by reading the target member and limits from it.
struct global_field;
using glob_parse_fn = int (*)(const global_field &f, sta_config *c, int line, const char *value);
using glob_write_fn = char *(*)(const global_field &f, const sta_config *c);

// One row of the table. Integer rows set exactly one of num and unum, text rows set text, and rows
// with their own parser and writer leave all three null because those functions name their field
// directly.
struct global_field {
    const char *name;
    glob_parse_fn parse;
    glob_write_fn write;
    gsaved save = gsaved::never;
    int sta_config::*num = nullptr;
    unsigned sta_config::*unum = nullptr;
    char *sta_config::*text = nullptr;
    int def = 0;
    long min = 0, max = 0;
    bool has_min = false, has_max = false;
    unsigned changed = 0;
    bool secret = false;
};

// Stores a copy of the value in the row's text member. The new copy is made before the old one is
// released, so a failed allocation returns -1 with the old value still in place.
int parse_global_text(const global_field &f, sta_config *c, int, const char *value) {
    // A saved value must read back from the file as it was set.
    if (f.save != gsaved::never) {
        // The check covers the whole "name=value" line, since that is what the writer prints and
        // what the reader's line rules apply to. Keys that are never saved skip it.
        char *written = config_format_text("%s=%s", f.name, value);
        bool ok = written && config_line_reads_back(written, 0);
        free(written);
        if (!ok) {
            debug_print(MSG_ERROR, "%s: value cannot be saved in the configuration file", f.name);
            return -1;
        }
    }
    char *s = strdup(value);
    if (!s)
        return -1;
    if (f.secret)
        config_free_secret(c->*f.text);
    else
        free(c->*f.text);
    c->*f.text = s;
    debug_print(MSG_DEBUG, "%s='%s'", f.name, f.secret ? KEY_DATA_REMOVED : s);
    return 0;
}

char *write_global_text(const global_field &f, const sta_config *c) { return config_dup_text(c->*f.text); }

// Reads with atoi rules, so trailing text is ignored and a value without digits counts as 0. A
// value outside the row's limits is replaced by the nearer limit, which is stored although -1 is
// returned: "eapol_version=5" leaves 2 in the field and reports failure.
int parse_global_int(const global_field &f, sta_config *c, int line, const char *value) {
    int v = config_atoi(value);
    int stored = v;
    int r = 0;
    if (f.has_min && v < f.min) {
        debug_print(MSG_ERROR, "Line %d: too small %s (value=%d min_value=%ld)", line, f.name, v, f.min);
        stored = int(f.min);
        r = -1;
    } else if (f.has_max && v > f.max) {
        debug_print(MSG_ERROR, "Line %d: too large %s (value=%d max_value=%ld)", line, f.name, v, f.max);
        stored = int(f.max);
        r = -1;
    }
    if (f.num)
        c->*f.num = stored;
    else
        c->*f.unum = unsigned(stored);
    if (!r)
        debug_print(MSG_DEBUG, "%s=%d", f.name, v);
    return r;
}

char *write_global_int(const global_field &f, const sta_config *c) {
    return f.num ? config_format_text("%d", c->*f.num) : config_format_text("%u", c->*f.unum);
}

// Accepts the key without storing anything, so a file that has it loads without an unknown-field
// error.
int parse_load_dynamic_eap(const global_field &, sta_config *, int, const char *value) {
    debug_print(MSG_DEBUG, "load_dynamic_eap=%s", value);
    return 0;
}

char *write_nothing(const global_field &, const sta_config *) { return nullptr; }

// Takes the first two characters and ignores the rest, so "USA" stores 'U' and 'S'. The fields are
// assigned after the checks, so a refused value leaves the old country.
int parse_country(const global_field &, sta_config *c, int, const char *value) {
    if (!value[0] || !value[1]) {
        debug_print(MSG_DEBUG, "Invalid country set");
        return -1;
    }
    // Built from the two characters that will be stored, so the read-back test judges the line
    // that a later save prints, not the longer input.
    char written[] = {'c', 'o', 'u', 'n', 't', 'r', 'y', '=', value[0], value[1], '\0'};
    if (!config_line_reads_back(written, 0)) {
        debug_print(MSG_ERROR, "country: value cannot be saved in the configuration file");
        return -1;
    }
    c->country[0] = value[0];
    c->country[1] = value[1];
    debug_print(MSG_DEBUG, "country='%c%c'", c->country[0], c->country[1]);
    return 0;
}

// A zero in either character means unset, and the null result makes global_write_all leave the
// line out.
char *write_country(const global_field &, const sta_config *c) {
    if (!c->country[0] || !c->country[1])
        return nullptr;
    return config_format_text("%c%c", c->country[0], c->country[1]);
}

int parse_hessid(const global_field &, sta_config *c, int line, const char *value) {
    if (parse_mac_address(value, c->hessid)) {
        debug_print(MSG_ERROR, "Line %d: Invalid hessid '%s'", line, value);
        return -1;
    }
    return 0;
}

char *write_hessid(const global_field &, const sta_config *c) {
    return config_format_text(MACSTR, MAC2STR(c->hessid));
}

constexpr global_field gtext(const char *name, char *sta_config::*text, gsaved save,
                             bool secret = false) {
    global_field f{name, parse_global_text, write_global_text, save};
    f.text = text;
    f.secret = secret;
    return f;
}
constexpr global_field gint(const char *name, int sta_config::*num, int def, gsaved save) {
    global_field f{name, parse_global_int, write_global_int, save};
    f.num = num;
    f.def = def;
    return f;
}
constexpr global_field guint(const char *name, unsigned sta_config::*unum, int def, gsaved save) {
    global_field f{name, parse_global_int, write_global_int, save};
    f.unum = unum;
    f.def = def;
    return f;
}
// Works on a copy and returns it, so limits nest around a builder: with_max(with_min(row, 1), 2)
// admits 1 and 2.
template <class F> constexpr F with_max(F f, long max) {
    f.max = max;
    f.has_max = true;
    return f;
}
constexpr global_field with_min(global_field f, long min) {
    f.min = min;
    f.has_min = true;
    return f;
}
constexpr global_field country_key() {
    global_field f{"country", parse_country, write_country, gsaved::if_set};
    f.changed = CFG_CHANGED_COUNTRY;
    return f;
}

using sc = sta_config;
// Row order is the order of the lines that global_write_all prints. Text rows that may be saved
// are written when set, number rows when they differ from the default given in the row.
constexpr global_field global_fields[] = {
    gtext("ctrl_interface", &sc::ctrl_interface, gsaved::if_set),
    gtext("ctrl_interface_group", &sc::ctrl_interface_group, gsaved::if_set),
    with_max(with_min(gint("eapol_version", &sc::eapol_version, 1, gsaved::if_not_default), 1), 2),
    gint("ap_scan", &sc::ap_scan, 1, gsaved::if_not_default),
    gint("fast_reauth", &sc::fast_reauth, 1, gsaved::if_not_default),
    gtext("opensc_engine_path", &sc::opensc_engine_path, gsaved::if_set),
    gtext("pkcs11_engine_path", &sc::pkcs11_engine_path, gsaved::if_set),
    gtext("pkcs11_module_path", &sc::pkcs11_module_path, gsaved::if_set),
    gtext("driver_param", &sc::driver_param, gsaved::if_set),
    gint("dot11RSNAConfigPMKLifetime", &sc::dot11RSNAConfigPMKLifetime, 0, gsaved::if_not_default),
    gint("dot11RSNAConfigPMKReauthThreshold", &sc::dot11RSNAConfigPMKReauthThreshold, 0,
         gsaved::if_not_default),
    gint("dot11RSNAConfigSATimeout", &sc::dot11RSNAConfigSATimeout, 0, gsaved::if_not_default),
    gint("update_config", &sc::update_config, 0, gsaved::if_not_default),
    {"load_dynamic_eap", parse_load_dynamic_eap, write_nothing},
    country_key(),
    guint("bss_max_count", &sc::bss_max_count, 200, gsaved::if_not_default),
    guint("bss_expiration_age", &sc::bss_expiration_age, 180, gsaved::if_not_default),
    guint("bss_expiration_scan_count", &sc::bss_expiration_scan_count, 2, gsaved::if_not_default),
    with_max(gint("filter_ssids", &sc::filter_ssids, 0, gsaved::if_not_default), 1),
    guint("max_num_sta", &sc::max_num_sta, 128, gsaved::if_not_default),
    with_max(guint("disassoc_low_ack", &sc::disassoc_low_ack, 0, gsaved::if_not_default), 1),
    gtext("home_realm", &sc::home_realm, gsaved::never),
    gtext("home_username", &sc::home_username, gsaved::never),
    gtext("home_password", &sc::home_password, gsaved::never, true),
    gtext("home_ca_cert", &sc::home_ca_cert, gsaved::never),
    gtext("home_imsi", &sc::home_imsi, gsaved::never),
    gtext("home_milenage", &sc::home_milenage, gsaved::never),
    with_max(gint("interworking", &sc::interworking, 0, gsaved::never), 1),
    {"hessid", parse_hessid, write_hessid},
    with_max(gint("access_network_type", &sc::access_network_type, 15, gsaved::never), 15),
};
// Adding or removing a row means changing this count too, or the build stops here.
static_assert(std::size(global_fields) == 30);

const global_field *find_global_field(const char *name) {
    for (const auto &f : global_fields)
        if (strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

bool global_field_saved(const global_field &f, const sta_config *c) {
    switch (f.save) {
    case gsaved::if_set:
        return true; // the writer yields nothing for an unset value
    case gsaved::if_not_default:
        return f.num ? c->*f.num != f.def : c->*f.unum != unsigned(f.def);
    case gsaved::never:
        return false;
    }
    return false;
}

} // namespace

// The '=' must follow the name directly, so callers have to pass the "name=value" form;
// "home_password x" with a blank is not recognised.
bool global_line_is_secret(const char *line_text) {
    for (const auto &f : global_fields) {
        size_t n = strlen(f.name);
        if (f.secret && strncmp(line_text, f.name, n) == 0 && line_text[n] == '=')
            return true;
    }
    return false;
}

// Stream errors stick to the FILE, so one ferror after the loop covers the prints before it.
// Output still buffered can fail later, which config_write checks with fflush.
int global_write_all(FILE *out, const sta_config *c) {
    for (const auto &f : global_fields) {
        if (!global_field_saved(f, c))
            continue;
        char *value = f.write(f, c);
        if (value)
            fprintf(out, "%s=%s\n", f.name, value);
        free(value);
    }
    return ferror(out) ? -1 : 0;
}

// --- global keys, public ----------------------------------------------------

int process_global(sta_config *conf, const char *line_text, int line) {
    for (const auto &f : global_fields) {
        size_t n = strlen(f.name);
        // The '=' test keeps one name from matching as the start of another: for
        // "ctrl_interface_group=x" the "ctrl_interface" row matches 14 characters but finds '_'
        // next and is passed over.
        if (strncmp(line_text, f.name, n) != 0 || line_text[n] != '=')
            continue;
        int r = f.parse(f, conf, line, line_text + n + 1);
        conf->changed_parameters |= f.changed;
        if (r < 0) {
            // The raw line would carry the secret into the log, so for such rows the name alone is
            // printed.
            if (f.secret)
                debug_print(MSG_ERROR, "Line %d: failed to parse '%s=%s'.", line, f.name,
                            KEY_DATA_REMOVED);
            else
                debug_print(MSG_ERROR, "Line %d: failed to parse '%s'.", line, line_text);
            return -1;
        }
        return 0;
    }
    // SET passes -1 as the line, so an unknown name from the control interface fails without this
    // message.
    if (line >= 0)
        debug_print(MSG_ERROR, "Line %d: unknown global field '%s'.", line, line_text);
    return -1;
}

// Returns a new string that the caller frees, or null for an unknown name or an unset text. The
// save policy plays no part, so keys never written to the file can be read here. Secrets come back
// as "*" after their real copy is wiped.
char *global_get(const sta_config *conf, const char *name) {
    const global_field *f = conf && name ? find_global_field(name) : nullptr;
    if (!f)
        return nullptr;
    char *value = f->write(*f, conf);
    if (f->secret && value) {
        config_free_secret(value);
        return strdup("*");
    }
    return value;
}
