// The station's control commands: one table per socket from command word to
// handler, the handlers, and the texts of status, scan listings and BSS
// entries. A reply never runs past its buffer: listings end with the last
// whole line that fits.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "station/config_internal.h"
#include "station/ctrl_iface.h"
#include "station/hooks.h"
#include "station/keys_link.h"
#include "station/station_internal.h"

namespace {

// Appends to the reply buffer. Whatever does not fit is not written, and
// every later append fails too, so a caller that stops at the first failure
// (or rolls back to a mark) leaves only whole items.
struct reply_writer {
    char *buf;
    size_t size;
    // Stays at or below size, which keeps the subtraction size - len in put and hex from wrapping
    // round.
    size_t len = 0;
    // Set by the first append that does not fit and left set by back_to, so a rolled-back item
    // cannot be followed by a shorter one that happens to fit. run clears it before writing a
    // fixed answer.
    bool full = false;

    bool add(const char *fmt, ...) CV_PRINTF(2, 3);
    // Writes the whole text or none of it, with no terminating zero. A text that exactly fills the
    // remaining space still fits.
    bool put(std::string_view s) {
        if (full || s.size() > size - len) {
            full = true;
            return false;
        }
        memcpy(buf + len, s.data(), s.size());
        len += s.size();
        return true;
    }
    // Writes two lower-case digits per byte, so 3 bytes need 6 free characters. The room is
    // checked once up front, which is why the loop can store without testing.
    bool hex(std::span<const uint8_t> data) {
        static constexpr char digits[] = "0123456789abcdef";
        if (full || data.size() * 2 > size - len) {
            full = true;
            return false;
        }
        for (uint8_t o : data) {
            buf[len++] = digits[o >> 4];
            buf[len++] = digits[o & 0xf];
        }
        return true;
    }
    // Drops what was written since mark (an item that did not fit whole).
    void back_to(size_t mark) { len = mark; }
};

// Formats one item and hands it to put. An item may be at most 511 characters long; a longer one
// counts as not fitting, whatever room the reply has left, and sets full as well.
bool reply_writer::add(const char *fmt, ...) {
    if (full)
        return false;
    // vsnprintf needs room for its terminating zero, which the reply does
    // not carry: format into a scratch line when the buffer is nearly full.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof(line)) {
        full = true;
        return false;
    }
    return put({line, size_t(n)});
}

// What a handler works on. iface is null for commands from the global socket, so a handler listed
// in global_commands must confine itself to global and out.
struct request {
    sta_iface *iface;
    sta_global *global;
    reply_writer out;
};

// A handler answers reply_ok ("OK\n"), reply_fail ("FAIL\n") or reply_text
// (what it wrote into out, possibly nothing).
constexpr int reply_ok = 0;
constexpr int reply_fail = -1;
constexpr int reply_text = 1;
using handler = int (*)(request &r, const char *arg);

// An exact command must equal the word. A prefix command must begin with it, and the rest becomes
// the handler's argument.
enum class match { exact, prefix };

// One row of a command table. Prefix words carry their separator, such as the blank in "SET ", so
// the handler's argument starts right after it. For exact rows the argument is an empty string.
struct command {
    std::string_view word;
    match how;
    handler fn;
};

// Answers with a fixed text. As the result is reply_text, run sends the words as they stand, which
// is how "FAIL-BUSY" gets out instead of the plain failure.
int text(request &r, std::string_view s) {
    r.out.put(s);
    return reply_text;
}

// A whole decimal number and nothing else.
bool parse_int(const char *s, int *out) {
    // strtol would skip a leading blank and would turn an empty string into 0 with nothing left
    // over, so both are refused before it runs.
    if (!*s || *s == ' ')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    // The int limits are tested separately because long can be wider than int, and a value between
    // the two ranges sets no errno.
    if (errno || *end || v < INT_MIN || v > INT_MAX)
        return false;
    *out = int(v);
    return true;
}

// "id rest": the id before the first blank; *rest after it.
bool parse_id_and_rest(const char *arg, int *id, const char **rest) {
    const char *blank = strchr(arg, ' ');
    // Eleven characters hold the longest int, "-2147483648", and num has room for them and the
    // terminator. An empty id is refused too. For "3 ssid x" the id is 3 and rest points at "ssid
    // x"; rest may also be empty.
    if (!blank || blank == arg || size_t(blank - arg) > 11)
        return false;
    char num[12];
    memcpy(num, arg, size_t(blank - arg));
    num[blank - arg] = '\0';
    if (!parse_int(num, id))
        return false;
    *rest = blank + 1;
    return true;
}

// Looks the id up in the interface's configuration and logs a miss, so callers need only turn null
// into a failure.
network_block *find_network(request &r, int id) {
    network_block *n = network_find(r.iface->conf, id);
    if (!n)
        debug_print(MSG_DEBUG, "CTRL_IFACE: Could not find network id=%d", id);
    return n;
}

// --- texts -------------------------------------------------------------------

bool add_joined(reply_writer &w, bool &first, const char *word) {
    // Puts a "+" before each word but the first. The caller sets first to true at the start of
    // each list.
    bool ok = w.add("%s%s", first ? "" : "+", word);
    first = false;
    return ok;
}

// "[WPA-PSK-CCMP]", "[WPA2-EAP+PSK-TKIP+CCMP-preauth]", "[WPA-?]".
void add_ie_flags(reply_writer &w, const char *proto, std::span<const uint8_t> ie) {
    // Results of the appends are not looked at in this function. After one fails the later ones
    // fail too, and the caller finds out from its own last append or from full, then rolls the
    // item back.
    w.add("[%s-", proto);
    rsn_ie_info info{};
    if (parse_wpa_or_rsn_ie(ie.data(), ie.size(), &info) < 0) {
        w.put("?]");
        return;
    }
    // The order of these rows is the order of the names in the flag. An element with PSK and both
    // TKIP and CCMP, shown as WPA2, gives "[WPA2-PSK-TKIP+CCMP]".
    static constexpr struct {
        unsigned bit;
        const char *name;
    } akms[] = {{AKM_IEEE8021X, "EAP"},
                {AKM_PSK, "PSK"},
                {AKM_WPA_NONE, "None"},
                {AKM_IEEE8021X_SHA256, "EAP-SHA256"},
                {AKM_PSK_SHA256, "PSK-SHA256"}},
      ciphers[] = {{CIPHER_NONE, "NONE"},
                   {CIPHER_WEP40, "WEP40"},
                   {CIPHER_WEP104, "WEP104"},
                   {CIPHER_TKIP, "TKIP"},
                   {CIPHER_CCMP, "CCMP"}};
    // The key management names come first, then a dash and the pairwise ciphers. first is set
    // again between the lists, or the cipher list would begin with a "+".
    bool first = true;
    for (const auto &a : akms)
        if (info.key_mgmt & a.bit)
            add_joined(w, first, a.name);
    w.put("-");
    first = true;
    for (const auto &c : ciphers)
        if (info.pairwise_cipher & c.bit)
            add_joined(w, first, c.name);
    if (info.capabilities & RSN_CAP_PREAUTH)
        w.put("-preauth");
    w.put("]");
}

constexpr uint32_t p2p_ie_type = suite_selector(OUI_WFA, 9);

void add_bss_flags(reply_writer &w, const bss_entry *bss) {
    auto wpa = bss_get_vendor_ie(bss, WPA_OUI_TYPE);
    auto rsn = bss_get_ie(bss, EID_RSN);
    if (!wpa.empty())
        add_ie_flags(w, "WPA", wpa);
    if (!rsn.empty())
        add_ie_flags(w, "WPA2", rsn);
    // Privacy without a WPA or RSN element is reported as WEP. With either element present the bit
    // adds nothing, since the element already tells the ciphers.
    if (wpa.empty() && rsn.empty() && (bss->caps & CAPAB_PRIVACY))
        w.put("[WEP]");
    if (bss->caps & CAPAB_IBSS)
        w.put("[IBSS]");
    if (bss->caps & CAPAB_ESS)
        w.put("[ESS]");
    if (!bss_get_vendor_ie(bss, p2p_ie_type).empty())
        w.put("[P2P]");
}

// Gives an empty string for a null or zero-length SSID, so callers can always format the result
// with %s.
const char *printable_ssid(const uint8_t *ssid, size_t len) {
    return ssid && len ? ssid_printable(ssid, len) : "";
}

// Writes an entry as consecutive parts: the fixed fields, the elements, the flags and the SSID.
// Each part is kept whole or rolled back to its mark, and the first that does not fit ends the
// reply. The result is reply_text even then, so a client has to cope with absent fields.
int bss_text(request &r, const bss_entry *bss) {
    // A missing entry is answered with an empty reply, not with FAIL, and this lets cmd_bss pass
    // its lookup results straight in.
    if (!bss)
        return reply_text; // empty: no such entry
    reply_writer &w = r.out;
    // Fields end where the buffer does: a long element list cuts the
    // reply before "ie=", never inside a line.
    size_t mark = w.len;
    if (!w.add("id=%u\nbssid=" MACSTR "\nfreq=%d\nbeacon_int=%d\ncapabilities=0x%04x\nqual=%d\n"
               "noise=%d\nlevel=%d\ntsf=%016llu\n",
               bss->id, MAC2STR(bss->bssid), bss->freq, bss->beacon_int, bss->caps, bss->qual,
               bss->noise, bss->level, static_cast<unsigned long long>(bss->tsf))) {
        w.back_to(mark);
        return reply_text;
    }
    mark = w.len;
    // The && chain stops at the first failed append. A list of 300 bytes needs 604 characters
    // here: "ie=", 600 digits and the line feed.
    if (!(w.put("ie=") && w.hex(bss_ies(bss)) && w.put("\n"))) {
        w.back_to(mark);
        return reply_text;
    }
    mark = w.len;
    w.put("flags=");
    add_bss_flags(w, bss);
    // This one check covers the whole flags line, because an earlier append that failed would make
    // this one fail as well.
    if (!w.put("\n")) {
        w.back_to(mark);
        return reply_text;
    }
    mark = w.len;
    if (!w.add("ssid=%s\n", printable_ssid(bss->ssid, bss->ssid_len)))
        w.back_to(mark);
    return reply_text;
}

// Indexed by the network's mode, which cmd_status checks against the array bounds first; a mode
// outside them gets no line.
const char *const mode_names[] = {"station", "IBSS", "AP", "P2P GO", "P2P GO - group formation"};

// Builds the status from the interface, its current network and the driver. The link lines need at
// least the ASSOCIATED state, so this comparison relies on the order of the wpa_state values. The
// state and own address are added in every state. Appends are not checked, and a line that does
// not fit ends the text.
int cmd_status(request &r, const char *) {
    sta_iface *i = r.iface;
    reply_writer &w = r.out;
    if (i->state >= wpa_state::ASSOCIATED) {
        w.add("bssid=" MACSTR "\n", MAC2STR(i->bssid));
        if (network_block *n = i->current_network) {
            const uint8_t *ssid = n->ssid;
            size_t ssid_len = n->ssid_len;
            uint8_t drv_ssid[SSID_MAX_LEN];
            // The network block may carry no SSID of its own, and then the driver is asked for the
            // one in use, if it offers that call.
            if ((!ssid || !ssid_len) && i->driver->get_ssid) {
                int res = i->driver->get_ssid(i->drv_priv, drv_ssid);
                ssid = drv_ssid;
                // A negative result or a length beyond drv_ssid is taken as no SSID, so the
                // printing below stays inside the buffer.
                ssid_len = res > 0 && size_t(res) <= sizeof(drv_ssid) ? size_t(res) : 0;
            }
            w.add("ssid=%s\nid=%d\n", printable_ssid(ssid, ssid_len), n->id);
            if (n->id_str)
                w.add("id_str=%s\n", n->id_str);
            if (n->mode >= 0 && size_t(n->mode) < std::size(mode_names))
                w.add("mode=%s\n", mode_names[n->mode]);
        }
        // The key state machine's own status lines.
        char keys[128];
        // The text is appended as a single item, so the lines in it appear together or not at all.
        if (keys_get_status(i, keys, sizeof(keys)) > 0)
            w.put(keys);
    }
    w.add("wpa_state=%s\n", wpa_state_name(i->state));
    char ip[64];
    // The address line is left out when there is no packet socket or it knows no address.
    if (i->l2 && l2_packet_get_ip_addr(i->l2, ip, sizeof(ip)) == 0)
        w.add("ip_address=%s\n", ip);
    w.add("address=" MACSTR "\n", MAC2STR(i->own_addr));
    return reply_text;
}

// --- interface commands --------------------------------------------------------

int cmd_ping(request &r, const char *) { return text(r, "PONG\n"); }

int cmd_relog(request &, const char *) { return debug_reopen_file() < 0 ? reply_fail : reply_ok; }

int cmd_note(request &, const char *arg) {
    debug_print(MSG_INFO, "NOTE: %s", arg);
    return reply_ok;
}

int cmd_fail(request &, const char *) { return reply_fail; }
int cmd_ok(request &, const char *) { return reply_ok; }

// Negative numbers are refused before the conversion, which would otherwise turn -1 into a very
// large unsigned value.
int set_key_param(request &r, keys_param param, const char *value) {
    int v;
    if (!parse_int(value, &v) || v < 0)
        return reply_fail;
    return keys_set_param(r.iface, param, unsigned(v)) < 0 ? reply_fail : reply_ok;
}

// Splits "name value" at the first blank, so the value may hold blanks itself. The names handled
// here are compared without regard to case and go to the key state machine, the interface or the
// driver. What remains goes to process_global, where case counts, and a success there is followed
// by applying the changed settings.
int cmd_set(request &r, const char *arg) {
    const char *blank = strchr(arg, ' ');
    if (!blank)
        return reply_fail;
    const size_t name_len = size_t(blank - arg);
    // The name buffer holds 63 characters and the terminator. A longer name is refused, since a
    // cut one could match another setting.
    if (name_len >= 64)
        return reply_fail;
    char name[64];
    memcpy(name, arg, name_len);
    name[name_len] = '\0';
    const char *value = blank + 1;
    // The process_global form: "name=value".
    char line[STA_CTRL_MAX_CMD + 2];
    // The blank is replaced by '=', so the line is as long as the argument. STA_CTRL_MAX_CMD
    // bounds the commands on this socket, and the buffer is larger than that.
    snprintf(line, sizeof(line), "%s=%s", name, value);
    // Settled before the print below, because that print must already know whether to withhold the
    // value.
    const bool secret = global_line_is_secret(line);
    debug_print(MSG_DEBUG, "CTRL_IFACE SET '%s'='%s'", name, secret ? KEY_DATA_REMOVED : value);

    static constexpr const char *eapol_timers[] = {"EAPOL::heldPeriod", "EAPOL::authPeriod",
                                                   "EAPOL::startPeriod", "EAPOL::maxStart"};
    for (const char *t : eapol_timers)
        if (strcasecmp(name, t) == 0)
            return reply_ok; // no EAP peer here to give them to
    if (strcasecmp(name, "dot11RSNAConfigPMKLifetime") == 0)
        return set_key_param(r, keys_param::pmk_lifetime, value);
    if (strcasecmp(name, "dot11RSNAConfigPMKReauthThreshold") == 0)
        return set_key_param(r, keys_param::pmk_reauth_threshold, value);
    if (strcasecmp(name, "dot11RSNAConfigSATimeout") == 0)
        return set_key_param(r, keys_param::sa_timeout, value);
    // atoi is used here, so text that is not a number is accepted and stored as 0.
    if (strcasecmp(name, "wps_fragment_size") == 0) {
        r.iface->wps_fragment_size = atoi(value);
        return reply_ok;
    }
    if (strcasecmp(name, "ampdu") == 0) {
        const driver_ops *d = r.iface->driver;
        // A driver without set_ampdu is answered with FAIL, the same as one that refuses the
        // value.
        return d->set_ampdu && d->set_ampdu(r.iface->drv_priv, atoi(value)) >= 0 ? reply_ok
                                                                                 : reply_fail;
    }
    // The line number -1 marks a control command, for which process_global does not log an unknown
    // name.
    int res = process_global(r.iface->conf, line, -1);
    if (secret)
        explicit_bzero(line, sizeof(line));
    if (res < 0)
        return reply_fail;
    // Reached after a successful parse alone. process_global has merely stored the value and
    // collected the change bits in changed_parameters.
    apply_config_changes(r.iface);
    return reply_ok;
}

int cmd_get(request &r, const char *arg) {
    if (strcmp(arg, "version") == 0)
        return text(r, "2.0-devel");
    return reply_fail;
}

// Clears disconnected, so it also ends a pause begun by DISCONNECT, and asks for a scan at once.
// It does this whether or not the station is connected; RECONNECT differs there.
int cmd_reassociate(request &r, const char *) {
    sta_iface *i = r.iface;
    if (i->state == wpa_state::INTERFACE_DISABLED)
        return reply_fail;
    i->disconnected = 0;
    i->reassociate = 1;
    req_scan(i, 0, 0);
    return reply_ok;
}

int cmd_reconnect(request &r, const char *) {
    sta_iface *i = r.iface;
    if (i->state == wpa_state::INTERFACE_DISABLED)
        return reply_fail;
    // When DISCONNECT has not been used there is nothing to resume, and the command answers OK
    // without disturbing the current link.
    if (i->disconnected) {
        i->disconnected = 0;
        i->reassociate = 1;
        req_scan(i, 0, 0);
    }
    return reply_ok;
}

int cmd_stkstart(request &r, const char *arg) {
    uint8_t peer[6];
    if (parse_mac_address(arg, peer) < 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE STKSTART: invalid address '%s'", arg);
        return reply_fail;
    }
    debug_print(MSG_DEBUG, "CTRL_IFACE STKSTART " MACSTR, MAC2STR(peer));
    return keys_stk_start(r.iface, peer) < 0 ? reply_fail : reply_ok;
}

int cmd_ctrl_rsp(request &, const char *) {
    debug_print(MSG_DEBUG, "CTRL_IFACE: 802.1X not included");
    return reply_fail;
}

int cmd_reconfigure(request &r, const char *) {
    return reload_configuration(r.iface) < 0 ? reply_fail : reply_ok;
}

// Asks the event loop to stop and returns normally, so run still puts "OK" into the reply.
int cmd_terminate(request &, const char *) {
    eloop_stop();
    return reply_ok;
}

int cmd_bssid(request &r, const char *arg) {
    int id;
    const char *addr;
    if (!parse_id_and_rest(arg, &id, &addr))
        return reply_fail;
    debug_print(MSG_DEBUG, "CTRL_IFACE: id=%d bssid='%s'", id, addr);
    uint8_t bssid[6];
    if (parse_mac_address(addr, bssid) < 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: invalid BSSID '%s'", addr);
        return reply_fail;
    }
    network_block *n = network_find(r.iface->conf, id);
    if (!n) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: Could not find SSID id=%d to update", id);
        return reply_fail;
    }
    memcpy(n->bssid, bssid, 6);
    // The all-zero address removes the restriction: after "BSSID 0 00:00:00:00:00:00" bssid_set is
    // false and LIST_NETWORKS shows "any" for network 0.
    n->bssid_set = !is_zero_ether_addr(bssid);
    return reply_ok;
}

// Serves both BLACKLIST rows of the table. Without an argument it lists the addresses, "clear"
// empties the list, and anything else must be an address to add.
int cmd_blacklist(request &r, const char *arg) {
    sta_iface *i = r.iface;
    if (!*arg) {
        for (const blacklist_entry *e = i->blacklist; e; e = e->next)
            if (!r.out.add(MACSTR "\n", MAC2STR(e->bssid)))
                break;
        return reply_text;
    }
    if (strcmp(arg, "clear") == 0) {
        blacklist_clear(i);
        return reply_ok;
    }
    uint8_t bssid[6];
    if (parse_mac_address(arg, bssid) < 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: invalid BSSID '%s'", arg);
        return reply_fail;
    }
    debug_print(MSG_DEBUG, "CTRL_IFACE: BLACKLIST bssid='%s'", arg);
    // Twice: selection skips an entry counted at least two times.
    for (int k = 0; k < 2; k++)
        if (blacklist_add(i, bssid) < 0)
            return reply_fail;
    return reply_ok;
}

// The position in the array is the numeric debug level, so DEBUG is level 2. Reordering the names
// would change what LOG_LEVEL sets.
const char *const level_names[] = {"EXCESSIVE", "MSGDUMP", "DEBUG", "INFO", "WARNING", "ERROR"};

// With no argument it reports the level and timestamp setting. Otherwise it takes a level name in
// either case and an optional number: "debug 1" sets debug_level to 2 and debug_timestamp to 1,
// while "debug" alone leaves the timestamp setting untouched.
int cmd_log_level(request &r, const char *arg) {
    if (!*arg) {
        const char *name =
            debug_level >= 0 && size_t(debug_level) < std::size(level_names) ? level_names[debug_level] : "?";
        r.out.add("Current level: %s\nTimestamp: %d\n", name, debug_timestamp);
        return reply_text;
    }
    char word[16];
    const char *blank = strchr(arg, ' ');
    size_t n = blank ? size_t(blank - arg) : strlen(arg);
    if (n >= sizeof(word))
        return reply_fail;
    memcpy(word, arg, n);
    word[n] = '\0';
    int level = -1;
    for (size_t l = 0; l < std::size(level_names); l++)
        if (strcasecmp(word, level_names[l]) == 0)
            level = int(l);
    int ts = 0;
    // Both parts are checked before either variable is assigned, so a bad number after a good
    // level name changes nothing.
    if (level < 0 || (blank && !parse_int(blank + 1, &ts)))
        return reply_fail;
    debug_level = level;
    if (blank)
        debug_timestamp = ts;
    return reply_ok;
}

int cmd_list_networks(request &r, const char *) {
    reply_writer &w = r.out;
    if (!w.put("network id / ssid / bssid / flags\n"))
        return reply_text;
    for (const network_block *n = r.iface->conf->networks; n; n = n->next) {
        const size_t mark = w.len;
        w.add("%d\t%s", n->id, printable_ssid(n->ssid, n->ssid_len));
        if (n->bssid_set)
            w.add("\t" MACSTR, MAC2STR(n->bssid));
        else
            w.put("\tany");
        // A block with disabled equal to 2 gets two flags, "[DISABLED][P2P-PERSISTENT]", and one
        // with 1 gets the first alone.
        w.add("\t%s%s%s\n", n == r.iface->current_network ? "[CURRENT]" : "",
              n->disabled == 1 || n->disabled == 2 ? "[DISABLED]" : "", n->disabled == 2 ? "[P2P-PERSISTENT]" : "");
        // One look at full after the row is enough, because a failure in an earlier column is
        // still recorded. The partial row is taken back and the listing ends.
        if (w.full) {
            w.back_to(mark);
            break;
        }
    }
    return reply_text;
}

int cmd_disconnect(request &r, const char *) {
    // Both flags are set before the deauthentication, so whatever runs as a result of it already
    // finds the station marked as disconnected on request.
    r.iface->reassociate = 0;
    r.iface->disconnected = 1;
    supplicant_deauthenticate(r.iface, REASON_DEAUTH_LEAVING);
    return reply_ok;
}

int cmd_scan(request &r, const char *) {
    sta_iface *i = r.iface;
    if (i->state == wpa_state::INTERFACE_DISABLED)
        return reply_fail;
    const wpa_state s = i->state;
    // A new scan is accepted only between connection steps. In the states from authentication
    // through the key exchange, or while a scan is running, the client gets "FAIL-BUSY" and has to
    // ask again.
    if (!i->scanning && (s == wpa_state::DISCONNECTED || s == wpa_state::INACTIVE ||
                         s == wpa_state::SCANNING || s == wpa_state::COMPLETED)) {
        i->scan_req = 2;
        req_scan(i, 0, 0);
        return reply_ok;
    }
    debug_print(MSG_DEBUG, "Ongoing scan action - reject new request");
    return text(r, "FAIL-BUSY\n");
}

int cmd_scan_results(request &r, const char *) {
    reply_writer &w = r.out;
    if (!w.put("bssid / frequency / signal level / flags / ssid\n"))
        return reply_text;
    for (const bss_entry *b = r.iface->bss.id_head; b; b = b->id_next) {
        // Leaves out P2P entries whose SSID is exactly the seven characters "DIRECT-". A longer
        // name such as "DIRECT-ab" is listed.
        if (!bss_get_vendor_ie(b, p2p_ie_type).empty() && b->ssid_len == 7 &&
            memcmp(b->ssid, "DIRECT-", 7) == 0)
            continue;
        const size_t mark = w.len;
        w.add(MACSTR "\t%d\t%d\t", MAC2STR(b->bssid), b->freq, b->level);
        add_bss_flags(w, b);
        w.add("\t%s\n", printable_ssid(b->ssid, b->ssid_len));
        if (w.full) {
            w.back_to(mark);
            break;
        }
    }
    return reply_text;
}

// The network an "id" / "any" / "all" argument names. *all is set for the
// word; nullptr and reply_fail in *res when there is no such network.
network_block *network_arg(request &r, const char *arg, const char *word, const char *cmd,
                           bool *all, int *res) {
    *all = false;
    *res = reply_ok;
    // Null together with reply_ok stands for the whole set. Callers therefore have to test *res,
    // as a null result by itself does not mean failure.
    if (strcmp(arg, word) == 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: %s %s", cmd, word);
        *all = true;
        return nullptr;
    }
    int id;
    if (!parse_int(arg, &id)) {
        *res = reply_fail;
        return nullptr;
    }
    debug_print(MSG_DEBUG, "CTRL_IFACE: %s id=%d", cmd, id);
    network_block *n = find_network(r, id);
    if (!n) {
        *res = reply_fail;
        return nullptr;
    }
    // Blocks with disabled equal to 2 cannot be selected, enabled or disabled through these
    // commands. The "any" and "all" words return before this test.
    if (n->disabled == 2) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: Cannot use %s with persistent P2P group", cmd);
        *res = reply_fail;
        return nullptr;
    }
    return n;
}

int cmd_select_network(request &r, const char *arg) {
    bool any;
    int res;
    network_block *n = network_arg(r, arg, "any", "SELECT_NETWORK", &any, &res);
    if (res == reply_fail)
        return res;
    // n is null here exactly when the argument was "any", and select_network receives that null as
    // the request for no particular network.
    select_network(r.iface, n);
    return reply_ok;
}

int cmd_enable_network(request &r, const char *arg) {
    bool all;
    int res;
    network_block *n = network_arg(r, arg, "all", "ENABLE_NETWORK", &all, &res);
    if (res == reply_fail)
        return res;
    // As with selection, null stands for the word, here "all"; an unknown id has already returned.
    enable_network(r.iface, n);
    return reply_ok;
}

int cmd_disable_network(request &r, const char *arg) {
    bool all;
    int res;
    network_block *n = network_arg(r, arg, "all", "DISABLE_NETWORK", &all, &res);
    if (res == reply_fail)
        return res;
    disable_network(r.iface, n);
    return reply_ok;
}

// Creates a block and answers with its id, which the client then uses in SET_NETWORK and the other
// commands. The block is marked disabled, so the client can fill it in before sending
// ENABLE_NETWORK or SELECT_NETWORK.
int cmd_add_network(request &r, const char *) {
    debug_print(MSG_DEBUG, "CTRL_IFACE: ADD_NETWORK");
    network_block *n = network_add(r.iface->conf);
    if (!n)
        return reply_fail;
    notify_network_added(r.iface, n);
    n->disabled = 1;
    network_set_defaults(n);
    r.out.add("%d\n", n->id);
    return reply_text;
}

// Both forms go through station_remove_network. The "all" form keeps removing the head of the list
// until it is empty, and gives up at the first failure, since the same head would otherwise be
// tried without end.
int cmd_remove_network(request &r, const char *arg) {
    sta_iface *i = r.iface;
    if (strcmp(arg, "all") == 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: REMOVE_NETWORK all");
        // station_remove_network clears every pointer the interface holds to
        // the block before it is freed.
        while (i->conf->networks)
            if (station_remove_network(i, i->conf->networks->id) < 0)
                return reply_fail;
        return reply_ok;
    }
    int id;
    if (!parse_int(arg, &id))
        return reply_fail;
    debug_print(MSG_DEBUG, "CTRL_IFACE: REMOVE_NETWORK id=%d", id);
    if (!find_network(r, id))
        return reply_fail;
    return station_remove_network(i, id) < 0 ? reply_fail : reply_ok;
}

// Splits "id name value" at the first two blanks, so the value may contain blanks: in '0 ssid "my
// net"' the value is '"my net"' with its quotes. After the field is set, a new priority rebuilds
// the priority groups, and a new ssid or psk may lead to deriving the key.
int cmd_set_network(request &r, const char *arg) {
    int id;
    const char *rest;
    if (!parse_id_and_rest(arg, &id, &rest))
        return reply_fail;
    const char *blank = strchr(rest, ' ');
    if (!blank || blank == rest || size_t(blank - rest) >= 64)
        return reply_fail;
    char name[64];
    memcpy(name, rest, size_t(blank - rest));
    name[blank - rest] = '\0';
    const char *value = blank + 1;
    debug_print(MSG_DEBUG, "CTRL_IFACE: SET_NETWORK id=%d name='%s'", id, name);
    // The value may be a key, so it goes through the dump variant for keys, and the plain print
    // before it has the name alone.
    debug_hexdump_ascii_key(MSG_DEBUG, "CTRL_IFACE: value",
                            {reinterpret_cast<const uint8_t *>(value), strlen(value)});
    network_block *n = find_network(r, id);
    if (!n)
        return reply_fail;
    if (network_set(n, name, value, 0) < 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: Failed to set network variable '%s'", name);
        return reply_fail;
    }
    // A passphrase needs the SSID as salt: derive once both are known.
    const bool passphrase_set = strcmp(name, "psk") == 0 && value[0] == '"' && n->ssid;
    // The two conditions make the order of commands irrelevant. With ssid sent first, the quoted
    // psk triggers update_psk; with psk first, the later ssid does. A psk without a leading quote
    // is no passphrase and needs no derivation.
    const bool salt_set = strcmp(name, "ssid") == 0 && n->passphrase;
    if (passphrase_set || salt_set)
        update_psk(n);
    else if (strcmp(name, "priority") == 0)
        rebuild_priority_groups(r.iface->conf);
    return reply_ok;
}

int cmd_get_network(request &r, const char *arg) {
    int id;
    const char *name;
    if (!parse_id_and_rest(arg, &id, &name))
        return reply_fail;
    debug_print(MSG_DEBUG, "CTRL_IFACE: GET_NETWORK id=%d name='%s'", id, name);
    network_block *n = find_network(r, id);
    if (!n)
        return reply_fail;
    // Never the key itself: key fields read back as "*".
    char *value = network_get_no_key(n, name);
    if (!value) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: Failed to get network variable '%s'", name);
        return reply_fail;
    }
    // A value cut short would read as another value.
    const bool fits = r.out.put(value);
    free(value);
    // On reply_fail run discards what is in the buffer and writes "FAIL", so the client never gets
    // a shortened value.
    return fits ? reply_text : reply_fail;
}

// Needs a configuration file name and update_config set in the running configuration. config_write
// replaces the file only once the new text is complete, so a failure reported here leaves the old
// file.
int cmd_save_config(request &r, const char *) {
    sta_iface *i = r.iface;
    if (!i->confname)
        return reply_fail;
    if (!i->conf->update_config) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: SAVE_CONFIG - Not allowed to update configuration "
                               "(update_config=0)");
        return reply_fail;
    }
    if (config_write(i->confname, i->conf) < 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE: SAVE_CONFIG - Failed to update configuration");
        return reply_fail;
    }
    debug_print(MSG_DEBUG, "CTRL_IFACE: SAVE_CONFIG - Configuration updated");
    return reply_ok;
}

// One capability list: the words whose condition holds, blank-separated.
struct cap_word {
    // The predicate decides from the driver's capabilities whether the word belongs in the reply.
    // The order of rows in each list below is the order of the words sent.
    const char *word;
    bool (*has)(const driver_capa &c);
};

// Used for two words: it admits "NONE" as a pairwise cipher and "WPA-NONE" as key management.
constexpr unsigned capa_key_mgmt_wpa_none = 0x10;

constexpr cap_word pairwise_words[] = {
    {"CCMP", [](const driver_capa &c) { return (c.enc & DRV_CAPA_ENC_CCMP) != 0; }},
    {"TKIP", [](const driver_capa &c) { return (c.enc & DRV_CAPA_ENC_TKIP) != 0; }},
    {"NONE", [](const driver_capa &c) { return (c.key_mgmt & capa_key_mgmt_wpa_none) != 0; }},
};
constexpr cap_word group_words[] = {
    {"CCMP", [](const driver_capa &c) { return (c.enc & DRV_CAPA_ENC_CCMP) != 0; }},
    {"TKIP", [](const driver_capa &c) { return (c.enc & DRV_CAPA_ENC_TKIP) != 0; }},
    {"WEP104", [](const driver_capa &c) { return (c.enc & DRV_CAPA_ENC_WEP104) != 0; }},
    {"WEP40", [](const driver_capa &c) { return (c.enc & DRV_CAPA_ENC_WEP40) != 0; }},
};
// "NONE" and "IEEE8021X" depend on no capability bit and are part of each answer the driver's data
// leads to.
constexpr cap_word key_mgmt_words[] = {
    {"NONE", [](const driver_capa &) { return true; }},
    {"IEEE8021X", [](const driver_capa &) { return true; }},
    {"WPA-EAP",
     [](const driver_capa &c) { return (c.key_mgmt & (DRV_CAPA_KEY_MGMT_WPA | DRV_CAPA_KEY_MGMT_WPA2)) != 0; }},
    {"WPA-PSK",
     [](const driver_capa &c) {
         return (c.key_mgmt & (DRV_CAPA_KEY_MGMT_WPA_PSK | DRV_CAPA_KEY_MGMT_WPA2_PSK)) != 0;
     }},
    {"WPA-NONE", [](const driver_capa &c) { return (c.key_mgmt & capa_key_mgmt_wpa_none) != 0; }},
};
// A protocol counts as supported when the driver has either its 802.1X or its pre-shared key form.
constexpr cap_word proto_words[] = {
    {"RSN",
     [](const driver_capa &c) {
         return (c.key_mgmt & (DRV_CAPA_KEY_MGMT_WPA2 | DRV_CAPA_KEY_MGMT_WPA2_PSK)) != 0;
     }},
    {"WPA",
     [](const driver_capa &c) {
         return (c.key_mgmt & (DRV_CAPA_KEY_MGMT_WPA | DRV_CAPA_KEY_MGMT_WPA_PSK)) != 0;
     }},
};
constexpr cap_word auth_alg_words[] = {
    {"OPEN", [](const driver_capa &c) { return (c.auth & AUTH_ALG_OPEN_SYSTEM) != 0; }},
    {"SHARED", [](const driver_capa &c) { return (c.auth & AUTH_ALG_SHARED_KEY) != 0; }},
    {"LEAP", [](const driver_capa &c) { return (c.auth & AUTH_ALG_LEAP) != 0; }},
};

struct cap_field {
    std::string_view name;
    std::span<const cap_word> words;
    // Sent when the driver cannot report its capabilities and the client did not ask for "strict".
    const char *without_capa;
};

constexpr cap_field cap_fields[] = {
    {"pairwise", pairwise_words, "CCMP TKIP NONE"},
    {"group", group_words, "CCMP TKIP WEP104 WEP40"},
    {"key_mgmt", key_mgmt_words, "WPA-PSK WPA-EAP IEEE8021X WPA-NONE NONE"},
    {"proto", proto_words, "RSN WPA"},
    {"auth_alg", auth_alg_words, "OPEN SHARED LEAP"},
};

// Takes a field name and an optional "strict". With driver data, the words whose predicate holds
// are joined by blanks: a driver with CCMP and TKIP but without the WPA-None bit answers
// "pairwise" with "CCMP TKIP". An unknown field fails.
int cmd_get_capability(request &r, const char *arg) {
    const char *blank = strchr(arg, ' ');
    const size_t n = blank ? size_t(blank - arg) : strlen(arg);
    if (n > 29)
        return reply_fail;
    char field[30];
    memcpy(field, arg, n);
    field[n] = '\0';
    bool strict = false;
    if (blank) {
        if (strcmp(blank + 1, "strict") != 0)
            return reply_fail;
        strict = true;
    }
    debug_print(MSG_DEBUG, "CTRL_IFACE: GET_CAPABILITY '%s' %s", field, strict ? "strict" : "");
    if (strcmp(field, "eap") == 0)
        return reply_text; // no EAP methods on this side
    for (const cap_field &f : cap_fields) {
        if (f.name != field)
            continue;
        driver_capa capa{};
        const driver_ops *d = r.iface->driver;
        if (!d->get_capa || d->get_capa(r.iface->drv_priv, &capa) < 0) {
            // A strict client gets an empty reply instead of the assumed list, and so can tell
            // that the driver reported nothing.
            if (!strict)
                r.out.put(f.without_capa);
            return reply_text;
        }
        bool first = true;
        for (const cap_word &word : f.words) {
            if (!word.has(capa))
                continue;
            r.out.add("%s%s", first ? "" : " ", word.word);
            first = false;
        }
        return reply_text;
    }
    debug_print(MSG_DEBUG, "CTRL_IFACE: Unknown GET_CAPABILITY field '%s'", field);
    return reply_fail;
}

int cmd_ap_scan(request &r, const char *arg) {
    int v;
    if (!parse_int(arg, &v))
        return reply_fail;
    return set_ap_scan(r.iface, v) < 0 ? reply_fail : reply_ok;
}

int cmd_scan_interval(request &r, const char *arg) {
    int v;
    if (!parse_int(arg, &v) || v < 0)
        return reply_fail;
    // Zero is accepted; negative numbers were refused above.
    r.iface->scan_interval = v;
    return reply_ok;
}

// Both sockets list the interfaces.
void list_driver_interfaces(sta_global *g, reply_writer &w) {
    // Lists the interfaces of one driver. A driver that needs a global context but has none yet
    // gets a temporary one, and own records that it must be released at the end. A context passed
    // in belongs to the caller and is left alone.
    auto list_one = [&w](const driver_ops *ops, void *global_priv) {
        bool own = false;
        if (!global_priv && ops->global_init) {
            global_priv = ops->global_init();
            if (!global_priv)
                return;
            own = true;
        }
        driver_iface_info *list = ops->get_interfaces(global_priv);
        for (const driver_iface_info *e = list; e; e = e->next) {
            const size_t mark = w.len;
            // After a row that does not fit, full stays set, so the drivers that follow add
            // nothing and the listing ends with a whole row.
            if (!w.add("%s\t%s\t%s\n", e->drv_name ? e->drv_name : ops->name, e->ifname ? e->ifname : "",
                       e->desc ? e->desc : "")) {
                w.back_to(mark);
                break;
            }
        }
        // The list belongs to this function, so it is freed on both ways out of the loop, and
        // before the context it was obtained from goes away.
        driver_iface_info_free(list);
        if (own && ops->global_deinit)
            ops->global_deinit(global_priv);
    };
    // The registry ends with a null entry. drv_global may have fewer entries than the registry, so
    // an index past drv_count passes null and leaves list_one to make a context.
    for (size_t i = 0; driver_registry[i]; i++)
        if (driver_registry[i]->get_interfaces)
            list_one(driver_registry[i], i < g->drv_count ? g->drv_global[i] : nullptr);
    // Tables outside the registry (tests), each once.
    for (sta_iface *i = g->ifaces; i; i = i->next) {
        const driver_ops *ops = i->driver_override;
        if (!ops || !ops->get_interfaces)
            continue;
        // Looks through the interfaces before this one for the same table. With overrides A, B, A
        // the third interface is skipped, so A is listed once.
        bool seen = false;
        for (sta_iface *j = g->ifaces; j != i; j = j->next)
            seen |= j->driver_override == ops;
        if (!seen)
            list_one(ops, i->own_global_drv_priv);
    }
}

void list_interfaces(sta_global *g, reply_writer &w) {
    for (sta_iface *i = g->ifaces; i; i = i->next)
        if (!w.add("%s\n", i->ifname))
            break;
}

int cmd_interface_list(request &r, const char *) {
    list_driver_interfaces(r.global, r.out);
    return reply_text;
}

int cmd_interfaces(request &r, const char *) {
    list_interfaces(r.global, r.out);
    return reply_text;
}

// Tries the forms in turn: FIRST, an id, the entry after an id, an address, and last a plain
// number. "ID-5" looks for the entry whose id is 5, whereas "5" asks bss_get_nth for a position. A
// form that finds nothing, or a malformed number, gives an empty reply.
int cmd_bss(request &r, const char *arg) {
    sta_iface *i = r.iface;
    int n;
    if (strcmp(arg, "FIRST") == 0)
        return bss_text(r, i->bss.upd_head);
    if (strncmp(arg, "ID-", 3) == 0)
        return bss_text(r, parse_int(arg + 3, &n) && n >= 0 ? bss_get_id(i, unsigned(n)) : nullptr);
    if (strncmp(arg, "NEXT-", 5) == 0) {
        if (!parse_int(arg + 5, &n) || n < 0)
            return reply_text;
        const bss_entry *b = bss_get_id(i, unsigned(n));
        return bss_text(r, b ? b->id_next : nullptr);
    }
    uint8_t bssid[6];
    if (parse_mac_address(arg, bssid) == 0)
        return bss_text(r, bss_get_bssid(i, bssid));
    return bss_text(r, parse_int(arg, &n) && n >= 0 ? bss_get_nth(i, size_t(n)) : nullptr);
}

int cmd_suspend(request &r, const char *) {
    station_suspend(r.global);
    return reply_ok;
}

int cmd_resume(request &r, const char *) {
    station_resume(r.global);
    return reply_ok;
}

// Removes the keys from the driver and the key state machine without telling the access point.
// Driver calls that are absent are skipped, and the answer is OK regardless of what the present
// ones return.
int cmd_drop_sa(request &r, const char *) {
    sta_iface *i = r.iface;
    const driver_ops *d = i->driver;
    debug_print(MSG_DEBUG, "Dropping SA without deauthentication");
    if (d->set_key) {
        // Key indexes 0 to 5 are cleared without a peer address; the call after the loop clears
        // index 0 for the current access point, the pairwise key.
        for (int k = 0; k < 6; k++)
            d->set_key(i->ifname, i->drv_priv, wpa_alg::none, nullptr, k, 0, {}, {});
        d->set_key(i->ifname, i->drv_priv, wpa_alg::none, i->bssid, 0, 0, {}, {});
    }
    if (d->mlme_set_protection)
        d->mlme_set_protection(i->drv_priv, i->bssid, 0 /* none */, 1 /* pairwise */);
    keys_drop_sa(i);
    return reply_ok;
}

// Moves to an access point that is already in the BSS table, using the current network's settings.
// No scan is started here, so a target not yet seen fails, as does a station with no current
// network.
int cmd_roam(request &r, const char *arg) {
    sta_iface *i = r.iface;
    uint8_t bssid[6];
    if (parse_mac_address(arg, bssid) < 0) {
        debug_print(MSG_DEBUG, "CTRL_IFACE ROAM: invalid address '%s'", arg);
        return reply_fail;
    }
    debug_print(MSG_DEBUG, "CTRL_IFACE ROAM " MACSTR, MAC2STR(bssid));
    bss_entry *bss = bss_get_bssid(i, bssid);
    if (!bss) {
        debug_print(MSG_DEBUG, "CTRL_IFACE ROAM: Target AP not found from BSS table");
        return reply_fail;
    }
    if (!i->current_network) {
        debug_print(MSG_DEBUG, "CTRL_IFACE ROAM: No network configuration known for the target AP");
        return reply_fail;
    }
    // Set before connect_selected is called, which marks the connection as wanted even if the
    // station is on the same network already.
    i->reassociate = 1;
    connect_selected(i, bss, i->current_network);
    return reply_ok;
}

int cmd_sta_autoconnect(request &r, const char *arg) {
    // Inverted: "0" turns automatic reconnection off and other numbers turn it on. Text that is
    // not a number reads as 0 and so turns it off.
    r.iface->auto_reconnect_disabled = atoi(arg) == 0;
    return reply_ok;
}

int cmd_bss_expire_age(request &r, const char *arg) {
    int v;
    if (!parse_int(arg, &v) || v < 0)
        return reply_fail;
    return bss_set_expiration_age(r.iface, unsigned(v)) < 0 ? reply_fail : reply_ok;
}

int cmd_bss_expire_count(request &r, const char *arg) {
    int v;
    if (!parse_int(arg, &v) || v < 0)
        return reply_fail;
    return bss_set_expiration_count(r.iface, unsigned(v)) < 0 ? reply_fail : reply_ok;
}

int cmd_signal_poll(request &r, const char *) {
    const driver_ops *d = r.iface->driver;
    signal_info si{};
    if (!d->signal_poll || d->signal_poll(r.iface->drv_priv, &si) < 0)
        return reply_fail;
    // The rate is divided by 1000 with the remainder dropped, so 54000 is shown as 54 and 6500 as
    // 6.
    r.out.add("RSSI=%d\nLINKSPEED=%d\nNOISE=%d\nFREQUENCY=%u\n", si.current_signal, si.current_txrate / 1000,
              si.current_noise, si.frequency);
    return reply_text;
}

// Matched in this order; the first row that matches runs.
constexpr command iface_commands[] = {
    {"PING", match::exact, cmd_ping},
    {"RELOG", match::exact, cmd_relog},
    {"NOTE ", match::prefix, cmd_note},
    {"STATUS", match::exact, cmd_status},
    {"STATUS-VERBOSE", match::exact, cmd_status},
    {"PMKSA", match::exact, cmd_fail}, // no PMKSA cache on this side
    {"SET ", match::prefix, cmd_set},
    {"GET ", match::prefix, cmd_get},
    {"LOGON", match::exact, cmd_ok},
    {"LOGOFF", match::exact, cmd_ok},
    {"REASSOCIATE", match::exact, cmd_reassociate},
    {"RECONNECT", match::exact, cmd_reconnect},
    {"STKSTART ", match::prefix, cmd_stkstart},
    {"CTRL-RSP-", match::prefix, cmd_ctrl_rsp},
    {"RECONFIGURE", match::exact, cmd_reconfigure},
    {"TERMINATE", match::exact, cmd_terminate},
    {"BSSID ", match::prefix, cmd_bssid},
    {"BLACKLIST", match::exact, cmd_blacklist},
    {"BLACKLIST ", match::prefix, cmd_blacklist},
    {"LOG_LEVEL", match::exact, cmd_log_level},
    {"LOG_LEVEL ", match::prefix, cmd_log_level},
    {"LIST_NETWORKS", match::exact, cmd_list_networks},
    {"DISCONNECT", match::exact, cmd_disconnect},
    {"SCAN", match::exact, cmd_scan},
    {"SCAN_RESULTS", match::exact, cmd_scan_results},
    {"SELECT_NETWORK ", match::prefix, cmd_select_network},
    {"ENABLE_NETWORK ", match::prefix, cmd_enable_network},
    {"DISABLE_NETWORK ", match::prefix, cmd_disable_network},
    {"ADD_NETWORK", match::exact, cmd_add_network},
    {"REMOVE_NETWORK ", match::prefix, cmd_remove_network},
    {"SET_NETWORK ", match::prefix, cmd_set_network},
    {"GET_NETWORK ", match::prefix, cmd_get_network},
    {"SAVE_CONFIG", match::exact, cmd_save_config},
    {"GET_CAPABILITY ", match::prefix, cmd_get_capability},
    {"AP_SCAN ", match::prefix, cmd_ap_scan},
    {"SCAN_INTERVAL ", match::prefix, cmd_scan_interval},
    {"INTERFACE_LIST", match::exact, cmd_interface_list},
    {"INTERFACES", match::exact, cmd_interfaces},
    {"BSS ", match::prefix, cmd_bss},
    {"SUSPEND", match::exact, cmd_suspend},
    {"RESUME", match::exact, cmd_resume},
    {"DROP_SA", match::exact, cmd_drop_sa},
    {"ROAM ", match::prefix, cmd_roam},
    {"STA_AUTOCONNECT ", match::prefix, cmd_sta_autoconnect},
    {"BSS_EXPIRE_AGE ", match::prefix, cmd_bss_expire_age},
    {"BSS_EXPIRE_COUNT ", match::prefix, cmd_bss_expire_count},
    {"SIGNAL_POLL", match::exact, cmd_signal_poll},
};

// --- global commands -------------------------------------------------------------

// "ifname\tconfname\tdriver\tctrl_interface\tdriver_param\tbridge_ifname",
// trailing fields optional, empty ones absent.
int cmd_interface_add(request &r, const char *arg) {
    debug_print(MSG_DEBUG, "CTRL_IFACE GLOBAL INTERFACE_ADD '%s'", arg);
    char buf[STA_GLOBAL_CTRL_MAX_CMD + 1];
    // The argument is cut up in place, so it needs a copy, and the length test makes the strcpy
    // below fit.
    if (strlen(arg) >= sizeof(buf))
        return reply_fail;
    strcpy(buf, arg);
    const char *fields[6] = {};
    char *pos = buf;
    // Ends each field at its tab and stops when the text or the six slots run out. "wlan1", two
    // tabs and "nl80211" give the interface name, a null second field and the driver; the
    // remaining three stay null.
    for (size_t f = 0; f < std::size(fields) && pos; f++) {
        char *tab = strchr(pos, '\t');
        if (tab)
            *tab = '\0';
        fields[f] = *pos ? pos : nullptr;
        pos = tab ? tab + 1 : nullptr;
    }
    // The members point into buf, so they are valid just until this function returns.
    tessaly_iface_params p{};
    p.ifname = fields[0];
    p.confname = fields[1];
    p.driver = fields[2];
    p.ctrl_interface = fields[3];
    p.driver_param = fields[4];
    p.bridge_ifname = fields[5];
    // A name is required, and one that is already in use is refused.
    if (!p.ifname || get_iface(r.global, p.ifname))
        return reply_fail;
    return station_add_iface_ops(r.global, &p, r.global->driver_override) ? reply_ok : reply_fail;
}

int cmd_interface_remove(request &r, const char *arg) {
    debug_print(MSG_DEBUG, "CTRL_IFACE GLOBAL INTERFACE_REMOVE '%s'", arg);
    sta_iface *i = get_iface(r.global, arg);
    return i && remove_interface(r.global, i) == 0 ? reply_ok : reply_fail;
}

// The handlers shared with the interface socket are those that work without r.iface, which is null
// here.
constexpr command global_commands[] = {
    {"PING", match::exact, cmd_ping},
    {"INTERFACE_ADD ", match::prefix, cmd_interface_add},
    {"INTERFACE_REMOVE ", match::prefix, cmd_interface_remove},
    {"INTERFACE_LIST", match::exact, cmd_interface_list},
    {"INTERFACES", match::exact, cmd_interfaces},
    {"TERMINATE", match::exact, cmd_terminate},
    {"SUSPEND", match::exact, cmd_suspend},
    {"RESUME", match::exact, cmd_resume},
};

// Finds the first matching row, calls its handler and turns the result into the reply. Returns the
// number of characters written, which is the length of the datagram.
size_t run(std::span<const command> table, request &r, const char *cmd) {
    std::string_view t(cmd);
    for (const command &c : table) {
        // Because prefix words end in their separator, "SET_NETWORK 0 ..." does not match the "SET
        // " row, and "SCAN_RESULTS" does not match the exact word "SCAN".
        if (c.how == match::exact ? t != c.word : !t.starts_with(c.word))
            continue;
        switch (c.fn(r, cmd + c.word.size())) {
        case reply_ok:
            // A handler may have written something before returning a status. Dropping it and
            // clearing full makes the fixed answer the whole reply.
            r.out.len = 0;
            r.out.full = false;
            r.out.put("OK\n");
            break;
        case reply_fail:
            r.out.len = 0;
            r.out.full = false;
            r.out.put("FAIL\n");
            break;
        default:
            break;
        }
        return r.out.len;
    }
    r.out.put("UNKNOWN COMMAND\n");
    return r.out.len;
}

// Commands whose text may hold a secret: a network's key, or a global
// setting that is one.
bool carries_secret(const char *cmd) {
    // These commands are treated as secret whatever they hold, since the value can be a key or a
    // credential and is not examined here.
    if (strncmp(cmd, "CTRL-RSP-", 9) == 0 || strncmp(cmd, "SET_NETWORK ", 12) == 0)
        return true;
    if (strncmp(cmd, "SET ", 4) != 0)
        return false;
    // A working copy, because the blank has to become '=' for the lookup: "SET home_password x" is
    // tested as "home_password=x". It may hold the secret, so it is wiped before returning.
    char line[STA_CTRL_MAX_CMD + 2];
    snprintf(line, sizeof(line), "%s", cmd + 4);
    if (char *blank = strchr(line, ' '))
        *blank = '=';
    bool secret = global_line_is_secret(line);
    explicit_bzero(line, sizeof(line));
    return secret;
}

} // namespace

size_t process_ctrl_command(sta_iface *iface, const char *cmd, char *reply, size_t reply_size) {
    const std::span<const uint8_t> raw{reinterpret_cast<const uint8_t *>(cmd), strlen(cmd)};
    // PING gets the most verbose level, which keeps a client that polls often from filling the
    // ordinary debug log. The secret test must come before the plain dump.
    if (strcmp(cmd, "PING") == 0)
        debug_hexdump_ascii(MSG_EXCESSIVE, "RX ctrl_iface", raw);
    else if (carries_secret(cmd))
        debug_hexdump_ascii_key(MSG_DEBUG, "RX ctrl_iface", raw);
    else
        debug_hexdump_ascii(MSG_DEBUG, "RX ctrl_iface", raw);
    request r{iface, iface->global, {reply, reply_size}};
    return run(iface_commands, r, cmd);
}

size_t process_global_ctrl_command(sta_global *g, const char *cmd, char *reply, size_t reply_size) {
    debug_hexdump_ascii(strcmp(cmd, "PING") == 0 ? MSG_EXCESSIVE : MSG_DEBUG, "RX global ctrl_iface",
                        {reinterpret_cast<const uint8_t *>(cmd), strlen(cmd)});
    // No interface belongs to this socket, hence the null; the handlers reach interfaces through
    // the global list.
    request r{nullptr, g, {reply, reply_size}};
    return run(global_commands, r, cmd);
}
