// The access point's control commands: one table from command word to
// handler, and the handlers.
#include <cstring>
#include <new>
#include <string_view>

#include "ap/config.h"
#include "ap/ctrl_iface.h"
#include "ap_base/ap_base.h"
#include "ap_mgmt/ap_mgmt.h"
#include "common/common.h"

namespace {

// Lives on the stack of ctrl_iface_process for the length of one command, so its pointers are
// borrowed and a handler must not keep them.
struct request {
    ap_bss *bss;
    const sockaddr_un *from;
    socklen_t fromlen;
    char *reply;
    size_t reply_size;
};

// A handler answers with the length of the text it wrote into the reply,
// reply_ok for "OK\n", reply_fail for "FAIL\n" or reply_empty for an
// empty datagram.
constexpr int reply_ok = 0;
constexpr int reply_fail = -1;
// A length of zero is the same number as reply_ok, so a handler that wants to send nothing has to
// return this value instead of 0.
constexpr int reply_empty = -2;
using handler = int (*)(request &r, const char *arg);

enum class match { exact, prefix };

// For prefix rows, word carries its closing blank (RELOG is the exception), so "STA " does not
// catch "STA_NEXT ..." and the argument starts right behind it. An exact row compares the whole
// command, so "PING" followed by a blank is not a PING.
struct command {
    std::string_view word;
    match how;
    handler fn;
};

constexpr uint16_t reason_prev_auth_not_valid = 2;
// Twelve hex digits and five colons, 12 + 5 = 17.
constexpr size_t mac_text_len = 17;

// Cuts the text at reply_size and adds no terminator, so the returned length alone bounds the
// reply. With a 3-byte buffer "PONG\n" becomes "PON" and 3 is returned.
int copy_reply(request &r, std::string_view text) {
    size_t n = text.size() < r.reply_size ? text.size() : r.reply_size;
    memcpy(r.reply, text.data(), n);
    return int(n);
}

ctrl_sender sender(const request &r) { return {r.from, r.fromlen}; }

int cmd_ping(request &r, const char *) { return copy_reply(r, "PONG\n"); }

int cmd_relog(request &, const char *) {
    debug_reopen_file();
    return reply_ok;
}

int cmd_down(request &r, const char *) {
    if (r.bss->driver && r.bss->driver->stop_ap)
        r.bss->driver->stop_ap(r.bss->drv_priv);
    return reply_ok;
}

// Has the signature of iface->read_config so that cmd_reload can put it in that place. The
// overrides change the freshly read configuration before the caller gets it; a null from the
// parser is passed on.
ap_config *read_config_with_overrides(ap_iface *iface, const char *fname) {
    ap_config *conf = config_read_file(fname);
    if (conf)
        ctrl_iface_apply_overrides(conf, iface->reload_overrides);
    return conf;
}

int cmd_reload(request &r, const char *arg) {
    ap_iface *iface = r.bss->iface;
    if (!iface || !iface->reload_config)
        return reply_fail;
    // The reader is swapped for this one call and put back whatever the result, so a reload
    // started elsewhere reads the file without overrides. reload_overrides points into the command
    // text, which does not outlive the command, hence the reset to null.
    auto saved = iface->read_config;
    iface->reload_overrides = arg;
    iface->read_config = read_config_with_overrides;
    int res = iface->reload_config(iface);
    iface->read_config = saved;
    iface->reload_overrides = nullptr;
    return res < 0 ? reply_fail : reply_ok;
}

int cmd_attach(request &r, const char *) {
    return ctrl_server_attach(r.bss->ctrl, sender(r)) < 0 ? reply_fail : reply_ok;
}

int cmd_detach(request &r, const char *) {
    return ctrl_server_detach(r.bss->ctrl, sender(r)) < 0 ? reply_fail : reply_ok;
}

int cmd_level(request &r, const char *arg) {
    debug_print(MSG_DEBUG, "CTRL_IFACE LEVEL %s", arg);
    return ctrl_server_set_level(r.bss->ctrl, sender(r), atoi(arg)) < 0 ? reply_fail : reply_ok;
}

int cmd_new_sta(request &r, const char *arg) {
    debug_print(MSG_DEBUG, "CTRL_IFACE NEW_STA %s", arg);
    uint8_t addr[6];
    if (parse_mac_address(arg, addr) < 0)
        return reply_fail;
    // A station already in the table counts as success, and new_assoc_sta is not called for it
    // again.
    if (station_find(r.bss, addr))
        return reply_ok;
    debug_print(MSG_DEBUG, "Add new STA " MACSTR " based on ctrl_iface notification", MAC2STR(addr));
    sta_entry *sta = station_add(r.bss, addr);
    if (!sta)
        return reply_fail;
    if (r.bss->new_assoc_sta)
        r.bss->new_assoc_sta(r.bss, sta, 0);
    return reply_ok;
}

// The 26-octet Deauthentication or Disassociation that " test=" sends raw,
// with the caller's choice of encryption.
int send_test_frame(ap_bss *bss, const uint8_t *addr, uint8_t subtype_fc, const char *test) {
    if (!bss->driver || !bss->driver->send_frame)
        return reply_fail;
    // Frame control and duration take 4 octets, three addresses 18, sequence control and reason 4,
    // which makes 26. The BSS's own address goes in twice, as transmitter and as BSSID.
    uint8_t frame[26];
    byte_writer w(frame);
    w.u8(subtype_fc).u8(0).le16(0); // frame control, duration
    w.bytes({addr, 6}).bytes(bss->own_addr).bytes(bss->own_addr);
    w.le16(0).le16(reason_prev_auth_not_valid); // sequence control, reason
    int encrypt = atoi(test);
    return bss->driver->send_frame(bss->drv_priv, w.written(), encrypt) < 0 ? reply_fail : reply_ok;
}

// Deauthentication and disassociation differ only in their name, frame
// subtype, driver call and station-table step.
int leave(request &r, const char *arg, bool deauth) {
    debug_print(MSG_DEBUG, "CTRL_IFACE %s %s", deauth ? "DEAUTHENTICATE" : "DISASSOCIATE", arg);
    uint8_t addr[6];
    if (parse_mac_address(arg, addr) < 0)
        return reply_fail;
    // A test frame goes straight to the driver and returns here, so the station table stays as it
    // was. The upper four bits of 0xc0 and 0xa0 are the subtypes 12, deauthentication, and 10,
    // disassociation; test + 6 skips the six characters of " test=".
    if (const char *test = strstr(arg, " test="))
        return send_test_frame(r.bss, addr, deauth ? 0xc0 : 0xa0, test + 6);
    // The driver call comes before the table lookup, so it is made for a station the table does
    // not know as well.
    if (deauth)
        ap_drv_sta_deauth(r.bss, addr, reason_prev_auth_not_valid);
    else
        ap_drv_sta_disassoc(r.bss, addr, reason_prev_auth_not_valid);
    // Only an address missing from the table reaches the 0xff check, which looks at the first
    // octet alone. The broadcast address therefore empties the whole table.
    if (sta_entry *sta = station_find(r.bss, addr)) {
        if (deauth)
            station_deauthenticate(r.bss, sta, reason_prev_auth_not_valid);
        else
            station_disassociate(r.bss, sta, reason_prev_auth_not_valid);
    } else if (addr[0] == 0xff) {
        station_free_all(r.bss);
    }
    return reply_ok;
}

int cmd_deauthenticate(request &r, const char *arg) { return leave(r, arg, true); }

int cmd_disassociate(request &r, const char *arg) { return leave(r, arg, false); }

int cmd_sa_query(request &r, const char *arg) {
    debug_print(MSG_DEBUG, "CTRL_IFACE SA_QUERY %s", arg);
    uint8_t addr[6];
    if (parse_mac_address(arg, addr) < 0)
        return reply_fail;
    // The transaction identifier ties a response to its request, so it is drawn fresh for each
    // query, and nothing is sent when no random bytes are to be had.
    uint8_t trans_id[2];
    if (os_get_random(trans_id, sizeof(trans_id)) < 0)
        return reply_fail;
    ieee802_11_send_sa_query_req(r.bss, addr, trans_id);
    return reply_ok;
}

// The argument is an address, one blank and a URL. With 17 characters of address the blank sits at
// index 17 and the URL starts at 18.
int cmd_ess_disassoc(request &r, const char *arg) {
    uint8_t addr[6];
    if (parse_mac_address(arg, addr) < 0 || strlen(arg) <= mac_text_len || arg[mac_text_len] != ' ')
        return reply_fail;
    const char *url = arg + mac_text_len + 1;
    size_t url_len = strlen(url);
    if (url_len >= 256)
        return reply_fail;
    // The header takes 24 octets, the fields from category to validity interval 7 and the URL
    // length 1, together 32. The length is a single octet, so 255 is the longest URL, and the
    // check above also keeps the copy inside this buffer.
    uint8_t frame[32 + 255];
    byte_writer w(frame);
    w.le16(fc_build(FC_TYPE_MGMT, STYPE_ACTION)).le16(0); // duration
    w.bytes({addr, 6}).bytes(r.bss->own_addr).bytes(r.bss->own_addr).le16(0);
    w.u8(10);   // WNM
    w.u8(7);    // BSS Transition Management Request
    w.u8(1);    // dialog token
    w.u8(0x10); // ESS disassociation imminent
    w.le16(0).u8(0); // disassociation timer, validity interval
    w.u8(uint8_t(url_len)).bytes({reinterpret_cast<const uint8_t *>(url), url_len});
    if (ap_drv_send_mlme(r.bss, w.written()) < 0) {
        debug_print(MSG_DEBUG, "Failed to send BSS Transition Management Request frame");
        return reply_fail;
    }
    return reply_ok;
}

// Appends one item; false (and nothing written) when it does not fit.
bool append(request &r, size_t &pos, const char *fmt, ...) CV_PRINTF(3, 4);
// pos moves only on success. vsnprintf needs room for its terminator as well: with 10 bytes left,
// an item of 9 characters fits and one of 10 is refused.
bool append(request &r, size_t &pos, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(r.reply + pos, r.reply_size - pos, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= r.reply_size - pos) {
        // vsnprintf may have left a cut item behind; ending the text at the old pos takes it off
        // again.
        r.reply[pos] = '\0';
        return false;
    }
    pos += size_t(n);
    return true;
}

bool append_ciphers(request &r, size_t &pos, const char *name, int ciphers) {
    return append(r, pos, "%s=%s%s\n", name, (ciphers & int(CIPHER_CCMP)) ? "CCMP " : "",
                  (ciphers & int(CIPHER_TKIP)) ? "TKIP " : "");
}

// A later line that does not fit ends the answer early, and the whole lines before it are still
// returned, unlike station_text, which then fails.
int cmd_get_config(request &r, const char *) {
    const ap_bss_config *conf = r.bss->conf;
    size_t pos = 0;
    if (!conf)
        return reply_fail;
    if (!append(r, pos, "bssid=" MACSTR "\nssid=%s\n", MAC2STR(r.bss->own_addr), conf->ssid))
        return int(pos);
    if (conf->wpa) {
        unsigned akm = unsigned(conf->wpa_key_mgmt);
        if (akm && !append(r, pos, "key_mgmt=%s%s%s%s\n", (akm & AKM_PSK) ? "WPA-PSK " : "",
                           (akm & AKM_IEEE8021X) ? "WPA-EAP " : "", (akm & AKM_PSK_SHA256) ? "WPA-PSK-SHA256 " : "",
                           (akm & AKM_IEEE8021X_SHA256) ? "WPA-EAP-SHA256 " : ""))
            return int(pos);
        if (conf->group_cipher == int(CIPHER_CCMP) && !append(r, pos, "group_cipher=CCMP\n"))
            return int(pos);
        if (conf->group_cipher == int(CIPHER_TKIP) && !append(r, pos, "group_cipher=TKIP\n"))
            return int(pos);
    }
    // The bit of value 2 in wpa stands for RSN and the bit of value 1 for the older WPA, so wpa=3
    // prints both lines as long as both cipher masks are non-zero.
    if ((conf->wpa & 2) && conf->rsn_pairwise && !append_ciphers(r, pos, "rsn_pairwise_cipher", conf->rsn_pairwise))
        return int(pos);
    if ((conf->wpa & 1) && conf->wpa_pairwise && !append_ciphers(r, pos, "wpa_pairwise_cipher", conf->wpa_pairwise))
        return int(pos);
    return int(pos);
}

int cmd_set(request &, const char *arg) {
    const char *blank = strchr(arg, ' ');
    if (!blank)
        return reply_fail;
    debug_print(MSG_DEBUG, "CTRL_IFACE SET '%.*s'='%s'", int(blank - arg), arg, blank + 1);
    return reply_fail;
}

int cmd_get(request &r, const char *arg) {
    debug_print(MSG_DEBUG, "CTRL_IFACE GET '%s'", arg);
    if (strcmp(arg, "version") == 0)
        return copy_reply(r, "2.0-devel");
    return reply_fail;
}

// Labels of the station flags: the state dump's, in its order, with HT too.
struct flag_label {
    uint32_t bit;
    const char *label;
};
constexpr flag_label sta_flag_labels[] = {
    {STA_AUTH, "[AUTH]"},
    {STA_ASSOC, "[ASSOC]"},
    {STA_PS, "[PS]"},
    {STA_TIM, "[TIM]"},
    {STA_PERM, "[PERM]"},
    {STA_AUTHORIZED, "[AUTHORIZED]"},
    {STA_PENDING_POLL, "[PENDING_POLL]"},
    {STA_SHORT_PREAMBLE, "[SHORT_PREAMBLE]"},
    {STA_PREAUTH, "[PREAUTH]"},
    {STA_WMM, "[WMM]"},
    {STA_MFP, "[MFP]"},
    {STA_HT, "[HT]"},
    {STA_WPS, "[WPS]"},
    {STA_MAYBE_WPS, "[MAYBE_WPS]"},
    {STA_WDS, "[WDS]"},
    {STA_NONERP, "[NonERP]"},
    {STA_WPS2, "[WPS2]"},
};

// One station as key=value lines; the driver's counters only when it
// reports them. A station that does not fit whole is not answered at all.
int station_text(request &r, sta_entry *sta) {
    // Once an append fails, ok stays false and the remaining steps are skipped. ctrl_iface_process
    // then writes "FAIL\n" over the partial text.
    size_t pos = 0;
    bool ok = append(r, pos, "addr=" MACSTR "\nflags=", MAC2STR(sta->addr));
    for (const flag_label &f : sta_flag_labels)
        if (ok && (sta->flags & f.bit))
            ok = append(r, pos, "%s", f.label);
    ok = ok && append(r, pos, "\naid=%u\ncapability=0x%04x\nlisten_interval=%u\nsupported_rates=", sta->aid,
                      sta->capability, sta->listen_interval);
    // Both bounds are needed: the stored length and the capacity of the array. The first rate has
    // no leading blank, so the octets 2, 4 and 11 print as "02 04 0b".
    for (size_t i = 0; ok && i < sta->supported_rates_len && i < STA_SUPP_RATES_MAX; i++)
        ok = append(r, pos, i ? " %02x" : "%02x", sta->supported_rates[i]);
    ok = ok && append(r, pos, "\n");
    sta_driver_data data{};
    if (ok && ap_drv_read_sta_data(r.bss, &data, sta->addr) == 0)
        ok = append(r, pos, "inactive_msec=%lu\nrx_packets=%lu\ntx_packets=%lu\nrx_bytes=%lu\ntx_bytes=%lu\n",
                    data.inactive_msec, data.rx_packets, data.tx_packets, data.rx_bytes, data.tx_bytes);
    return ok ? int(pos) : reply_fail;
}

sta_entry *first_station(ap_bss *bss) { return bss->sta ? bss->sta->list : nullptr; }

// The walk answers an empty reply past the last station; an address that
// is not in the table fails.
int cmd_sta_first(request &r, const char *) {
    sta_entry *sta = first_station(r.bss);
    return sta ? station_text(r, sta) : reply_empty;
}

int cmd_sta(request &r, const char *arg) {
    uint8_t addr[6];
    if (parse_mac_address(arg, addr) < 0 || strlen(arg) != mac_text_len)
        return reply_fail;
    sta_entry *sta = station_find(r.bss, addr);
    return sta ? station_text(r, sta) : reply_fail;
}

// The client names the station it saw last, so no cursor is kept between commands. If that station
// has left the table meanwhile, the lookup fails and the client has to begin again with STA_FIRST.
int cmd_sta_next(request &r, const char *arg) {
    uint8_t addr[6];
    if (parse_mac_address(arg, addr) < 0 || strlen(arg) != mac_text_len)
        return reply_fail;
    sta_entry *sta = station_find(r.bss, addr);
    if (!sta)
        return reply_fail;
    return sta->next ? station_text(r, sta->next) : reply_empty;
}

// Matched in this order; the first row that matches runs.
constexpr command commands[] = {
    {"PING", match::exact, cmd_ping},
    {"RELOG", match::prefix, cmd_relog},
    {"DOWN", match::exact, cmd_down},
    {"RELOAD ", match::prefix, cmd_reload},
    {"ATTACH", match::exact, cmd_attach},
    {"DETACH", match::exact, cmd_detach},
    {"LEVEL ", match::prefix, cmd_level},
    {"NEW_STA ", match::prefix, cmd_new_sta},
    {"DEAUTHENTICATE ", match::prefix, cmd_deauthenticate},
    {"DISASSOCIATE ", match::prefix, cmd_disassociate},
    {"SA_QUERY ", match::prefix, cmd_sa_query},
    {"ESS_DISASSOC ", match::prefix, cmd_ess_disassoc},
    {"GET_CONFIG", match::exact, cmd_get_config},
    {"SET ", match::prefix, cmd_set},
    {"GET ", match::prefix, cmd_get},
    // Additions: walking the station table.
    {"STA_FIRST", match::exact, cmd_sta_first},
    {"STA_NEXT ", match::prefix, cmd_sta_next},
    {"STA ", match::prefix, cmd_sta},
};

} // namespace

// cmd must be NUL-terminated, since handlers get a pointer to its tail and read it as a C string.
// "LEVEL 3" matches the row "LEVEL " and hands over "3"; an exact row hands over an empty string.
// The return value is the number of reply bytes, 0 for an empty datagram.
size_t ctrl_iface_process(ap_bss *bss, const char *cmd, const sockaddr_un *from, socklen_t fromlen,
                          char *reply, size_t reply_size) {
    request r{bss, from, fromlen, reply, reply_size};
    std::string_view text(cmd);
    for (const command &c : commands) {
        bool hit = c.how == match::exact ? text == c.word : text.starts_with(c.word);
        if (!hit)
            continue;
        int res = c.fn(r, cmd + c.word.size());
        // The negative codes have to be sorted out before the cast below, which would turn them
        // into huge lengths.
        if (res == reply_fail)
            return size_t(copy_reply(r, "FAIL\n"));
        if (res == reply_ok)
            return size_t(copy_reply(r, "OK\n"));
        if (res == reply_empty)
            return 0;
        return size_t(res);
    }
    return size_t(copy_reply(r, "UNKNOWN COMMAND\n"));
}

namespace {
// Only the modes the radio code knows; any other number would index past
// its tables.
bool valid_hw_mode(int v) { return v >= int(hw_mode_type::ieee80211b) && v <= int(hw_mode_type::ieee80211a); }
} // namespace

// Works through blank-separated key=value tokens from left to right and changes conf in place. A
// token with an unknown key, or a mode outside the valid range, ends the loop: earlier tokens stay
// applied and later ones are not read.
void ctrl_iface_apply_overrides(ap_config *conf, const char *overrides) {
    if (!conf || !overrides)
        return;
    const char *p = overrides;
    while (*p) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        const char *end = strchr(p, ' ');
        std::string_view tok(p, end ? size_t(end - p) : strlen(p));
        // Looks for the key in the current token only, but returns a pointer into the full string.
        // In "channel=6 ieee80211n=1" the first token is "channel=6", the pointer stands at "6
        // ieee80211n=1" and atoi reads 6.
        auto value = [&](std::string_view key) -> const char * {
            return tok.starts_with(key) ? p + key.size() : nullptr;
        };
        // atoi stops at the blank that ends the token.
        const char *v;
        // The mask narrows whatever ht_capab holds at that moment, so the order of tokens counts:
        // ht_capab=6 followed by ht_capab_mask=2 leaves 2, while the mask first and then
        // ht_capab=6 leaves 6.
        if ((v = value("channel=")))
            conf->channel = uint8_t(atoi(v));
        else if ((v = value("ht_capab_mask=")))
            conf->ht_capab &= atoi(v);
        else if ((v = value("ht_capab=")))
            conf->ht_capab = uint16_t(atoi(v));
        else if ((v = value("sec_chan=")))
            conf->secondary_channel = atoi(v);
        else if (((v = value("hwmode=")) || (v = value("hw_mode="))) && valid_hw_mode(atoi(v)))
            conf->hw_mode = hw_mode_type(atoi(v));
        else if ((v = value("ieee80211n=")))
            conf->ieee80211n = atoi(v);
        else
            break;
        p += tok.size();
    }
}
