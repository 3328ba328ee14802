// The commands of both daemons' control sockets as the client offers them
// for completion and help, and the building of one datagram from the
// client's command-line words.
#include <strings.h>

#include <cstring>

#include "cli/cli.h"

namespace {
// Supplies the command table and the text handling around it: lookup by full name, completion by
// prefix, joining words into one datagram, and classing the reply. Lookup and completion scan the
// same table but filter differently, one on any shared flag and the other on shared socket flags
// only. Building a datagram starts with a lookup, because the entry found decides both the
// spelling sent and the separator between arguments. The functions keep no state, and the pointers
// they return refer to the static table, so callers must not free them.
constexpr unsigned AP = CLI_AP, STA = CLI_STATION, GLB = CLI_GLOBAL, ALL = CLI_ANY, OWN = CLI_BUILTIN;
constexpr unsigned AP_STA = CLI_AP | CLI_STATION;
} // namespace

// Order matters beyond help: completion returns names in this order, and the line editor takes the
// spelling of the first candidate. Names must be written exactly as the daemon expects them, since
// this spelling replaces what the user typed. A command of both tessaly sockets needs both flags
// in one entry, or it is not found on the other socket.
const cli_command cli_commands[] = {
    // Both daemons.
    {"PING", "", "check that the daemon answers", ALL, ' '},
    {"RELOG", "", "reopen the debug file", AP_STA, ' '},
    {"ATTACH", "", "receive events on this connection", AP_STA, ' '},
    {"DETACH", "", "stop receiving events", AP_STA, ' '},
    {"LEVEL", "<level>", "lowest level of the events received", AP_STA, ' '},
    {"SET", "<name> <value>", "set a variable", AP_STA, ' '},
    {"GET", "<name>", "read a variable (version)", AP_STA, ' '},
    // corvane.
    {"DOWN", "", "stop the access point's beaconing", AP, ' '},
    {"RELOAD", "<name>=<value> ...", "reload with channel=, sec_chan=, hwmode=, ieee80211n=, ht_capab=", AP, ' '},
    {"GET_CONFIG", "", "show the BSS's settings", AP, ' '},
    {"STA_FIRST", "", "show the first station of the table", AP, ' '},
    {"STA_NEXT", "<addr>", "show the station after <addr>", AP, ' '},
    {"STA", "<addr>", "show one station", AP, ' '},
    {"NEW_STA", "<addr>", "add a station as newly associated", AP, ' '},
    {"DEAUTHENTICATE", "<addr> [test=<n>]", "deauthenticate a station", AP, ' '},
    {"DISASSOCIATE", "<addr> [test=<n>]", "disassociate a station", AP, ' '},
    {"SA_QUERY", "<addr>", "send an SA Query Request", AP, ' '},
    {"ESS_DISASSOC", "<addr> <url>", "announce imminent ESS disassociation", AP, ' '},
    // tessaly, per interface.
    {"STATUS", "", "show the connection state", STA, ' '},
    {"STATUS-VERBOSE", "", "show the connection state", STA, ' '},
    {"NOTE", "<text>", "write a note into the daemon's log", STA, ' '},
    {"PMKSA", "", "show the PMKSA cache", STA, ' '},
    {"LOGON", "", "IEEE 802.1X logon", STA, ' '},
    {"LOGOFF", "", "IEEE 802.1X logoff", STA, ' '},
    {"REASSOCIATE", "", "associate again", STA, ' '},
    {"RECONNECT", "", "connect again after DISCONNECT", STA, ' '},
    {"DISCONNECT", "", "disconnect and stay disconnected", STA, ' '},
    {"STKSTART", "<addr>", "start a PeerKey handshake", STA, ' '},
    {"RECONFIGURE", "", "read the configuration file again", STA, ' '},
    {"BSSID", "<id> <bssid>", "fix the BSSID of a network", STA, ' '},
    {"BLACKLIST", "[clear | <bssid>]", "show, clear or extend the blacklist", STA, ' '},
    {"LOG_LEVEL", "[<level> [<timestamp>]]", "show or set the debug level", STA, ' '},
    {"LIST_NETWORKS", "", "list the configured networks", STA, ' '},
    {"SCAN", "", "request a scan", STA, ' '},
    {"SCAN_RESULTS", "", "show the BSSes found", STA, ' '},
    {"BSS", "<FIRST | ID-<n> | NEXT-<n> | bssid | index>", "show one BSS", STA, ' '},
    {"SELECT_NETWORK", "<id | any>", "use this network only", STA, ' '},
    {"ENABLE_NETWORK", "<id | all>", "enable a network", STA, ' '},
    {"DISABLE_NETWORK", "<id | all>", "disable a network", STA, ' '},
    {"ADD_NETWORK", "", "add a network (answers its id)", STA, ' '},
    {"REMOVE_NETWORK", "<id | all>", "remove a network", STA, ' '},
    {"SET_NETWORK", "<id> <name> <value>", "set a variable of a network", STA, ' '},
    {"GET_NETWORK", "<id> <name>", "read a variable of a network", STA, ' '},
    {"SAVE_CONFIG", "", "write the configuration file", STA, ' '},
    {"GET_CAPABILITY", "<field> [strict]", "pairwise, group, key_mgmt, proto, auth_alg or eap", STA, ' '},
    {"AP_SCAN", "<0 | 1 | 2>", "set ap_scan", STA, ' '},
    {"SCAN_INTERVAL", "<seconds>", "set the scan interval", STA, ' '},
    {"ROAM", "<bssid>", "roam to a BSS of the current network", STA, ' '},
    {"STA_AUTOCONNECT", "<0 | 1>", "reconnect on its own after a disconnection", STA, ' '},
    {"BSS_EXPIRE_AGE", "<seconds>", "age at which BSS entries expire", STA, ' '},
    {"BSS_EXPIRE_COUNT", "<count>", "scans after which BSS entries expire", STA, ' '},
    {"SIGNAL_POLL", "", "show signal, link speed, noise and frequency", STA, ' '},
    {"DROP_SA", "", "drop the keys without deauthenticating", STA, ' '},
    // tessaly, per interface and global.
    {"INTERFACE_LIST", "", "interfaces the drivers offer", STA | GLB, ' '},
    {"INTERFACES", "", "interfaces the daemon runs on", STA | GLB, ' '},
    {"TERMINATE", "", "stop the daemon", STA | GLB, ' '},
    {"SUSPEND", "", "tell the daemon the system suspends", STA | GLB, ' '},
    {"RESUME", "", "tell the daemon the system resumed", STA | GLB, ' '},
    // tessaly, global.
    {"INTERFACE_ADD", "<ifname> [<conf> <driver> <ctrl_interface> <driver_param> <bridge>]",
     "add an interface (fields separated by tabs)", GLB, '\t'},
    {"INTERFACE_REMOVE", "<ifname>", "remove an interface", GLB, ' '},
    // The client's own.
    {"help", "[<command>]", "show the commands, or one command", OWN | ALL, ' '},
    {"stations", "", "show every station of the access point", OWN | AP, ' '},
    {"interface", "[<ifname>]", "list the sockets, or switch to another one", OWN | ALL, ' '},
    {"quit", "", "leave", OWN | ALL, ' '},
    {"exit", "", "leave", OWN | ALL, ' '},
};
const size_t cli_command_count = sizeof(cli_commands) / sizeof(cli_commands[0]);

// The length test makes this a full match and not a prefix match: "sta" with len 3 finds STA but
// not STA_FIRST. It also lets word point into a longer line, as no more than len characters of it
// are read.
const cli_command *cli_find_command(const char *word, size_t len, unsigned where) {
    for (const cli_command &c : cli_commands)
        if ((c.where & where) && strlen(c.name) == len && strncasecmp(c.name, word, len) == 0)
            return &c;
    return nullptr;
}

// With len 0 the comparison accepts each name, so an empty prefix yields all commands offered in
// `where`. For "sta" on the AP socket the result is STA_FIRST, STA_NEXT, STA and stations, so 4.
size_t cli_complete(const char *prefix, size_t len, unsigned where, const char **out, size_t max) {
    size_t n = 0;
    for (const cli_command &c : cli_commands) {
        if (!cli_offered(c, where) || strncasecmp(c.name, prefix, len) != 0)
            continue;
        // Counting goes on past max, so the return value can exceed the number of entries stored;
        // a caller must clamp it before reading out.
        if (n < max)
            out[n] = c.name;
        n++;
    }
    return n;
}

// Nothing is truncated: text that does not fit gives -1, and buf may then hold an unterminated
// part that must not be sent. On the global socket, interface_add wlan0 x.conf becomes
// "INTERFACE_ADD wlan0", a tab and "x.conf".
int cli_build_command(char *buf, size_t size, const char *const *words, size_t count, unsigned where) {
    if (size == 0 || count == 0)
        return -1;
    // The lookup depends on `where`: a command that this socket does not know goes out as typed,
    // joined by blanks, and the daemon gets to judge it.
    const cli_command *c = cli_find_command(words[0], strlen(words[0]), where);
    const char sep = c ? c->separator : ' ';
    size_t pos = 0;
    for (size_t i = 0; i < count; i++) {
        const char *w = i == 0 && c ? c->name : words[i];
        const size_t n = strlen(w);
        // Using >= keeps one octet for the terminator: "PING" needs size 5, and size 4 fails. The
        // test counts the separator too, so both writes below stay inside buf.
        if (pos + (i ? 1 : 0) + n >= size)
            return -1;
        // An empty argument still gets its separator, so tab-separated fields keep their
        // positions: wlan0, an empty word and a driver give two tabs in a row.
        if (i)
            buf[pos++] = i == 1 ? ' ' : sep; // the name always ends at a blank
        memcpy(buf + pos, w, n);
        pos += n;
    }
    buf[pos] = '\0';
    // The terminator is not part of the returned length.
    return int(pos);
}

// Each length is tested before its memcmp, so the reply needs no terminator and a short one such
// as "FAI" counts as no failure. Only the start is compared, with case, so longer replies
// beginning with FAIL also match.
bool cli_reply_failed(const char *reply, size_t len) {
    return (len >= 4 && memcmp(reply, "FAIL", 4) == 0) ||
           (len >= 15 && memcmp(reply, "UNKNOWN COMMAND", 15) == 0);
}
