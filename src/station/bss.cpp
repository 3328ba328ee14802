// The table of BSSes seen: stable ids, updates from scan results with
// change detection, expiry by missed scans and by age.
#include <cstdlib>
#include <cstring>

#include "station/station_internal.h"

namespace {

// Keeps one heap record per BSSID and SSID pair on two lists: an update list with the least
// recently refreshed entry at its head, and an id list in order of creation. A scan cycle calls
// bss_update_start, then bss_add_or_update for each result, then bss_update_end; the shared
// update_idx tells which entries that cycle refreshed. A repeating timer also expires entries by
// age. Outside table teardown, removal goes through bss_remove, which frees the record, so a
// pointer from a lookup is good only until its entry is removed. Expiry spares entries that
// bss_in_use reports.
constexpr unsigned BSS_AGE_TIMER_SECS = 10;

// Where a neighbour is missing, the list head or tail takes the link instead, so the first, last
// or sole entry needs no separate case. The entry must be on the list: one with null links would
// reset both head and tail.
void upd_unlink(bss_table *t, bss_entry *b) {
    (b->upd_prev ? b->upd_prev->upd_next : t->upd_head) = b->upd_next;
    (b->upd_next ? b->upd_next->upd_prev : t->upd_tail) = b->upd_prev;
    b->upd_prev = b->upd_next = nullptr;
}
void upd_append(bss_table *t, bss_entry *b) {
    b->upd_prev = t->upd_tail;
    b->upd_next = nullptr;
    (t->upd_tail ? t->upd_tail->upd_next : t->upd_head) = b;
    t->upd_tail = b;
}
void id_unlink(bss_table *t, bss_entry *b) {
    (b->id_prev ? b->id_prev->id_next : t->id_head) = b->id_next;
    (b->id_next ? b->id_next->id_prev : t->id_tail) = b->id_prev;
    b->id_prev = b->id_next = nullptr;
}
// Updates never move an entry on this list, so the positions bss_get_nth counts shift only when an
// earlier entry is removed.
void id_append(bss_table *t, bss_entry *b) {
    b->id_prev = t->id_tail;
    b->id_next = nullptr;
    (t->id_tail ? t->id_tail->id_next : t->id_head) = b;
    t->id_tail = b;
}

// Back-dates the entry by the result's age, given in milliseconds. An age of 2500 is 2 s and
// 500000 us; a clock at 100 s and 200000 us first becomes 98 s and -300000 us, and the borrow
// turns that into 97 s and 700000 us.
void set_last_update(bss_entry *b, const scan_result *res) {
    os_time now{};
    os_now(&now);
    long age_us = long(res->age) * 1000;
    now.sec -= age_us / 1000000;
    now.usec -= age_us % 1000000;
    if (now.usec < 0) {
        now.sec--;
        now.usec += 1000000;
    }
    b->last_update = now;
}

// Header fields of a result; the elements are handled by the caller.
void copy_fields(bss_entry *b, const scan_result *res) {
    b->flags = res->flags;
    memcpy(b->bssid, res->bssid, 6);
    b->freq = res->freq;
    b->beacon_int = res->beacon_int;
    b->caps = res->caps;
    b->qual = res->qual;
    b->noise = res->noise;
    b->level = res->level;
    b->tsf = res->tsf;
    set_last_update(b, res);
    // Only a complete HT Capabilities element (26 octets) is read.
    std::span<const uint8_t> ht = ie_find(scan_result_ies(res), EID_HT_CAP);
    if (ht.size() >= 2 + 26)
        b->ht_capab_info = get_le16(ht.data() + 2);
}

// Copies the result's elements into the entry, growing its own buffer when
// needed. The record itself never moves; on failure the old IEs stay.
int copy_ies(bss_entry *b, const scan_result *res) {
    size_t need = res->ie_len + res->beacon_ie_len;
    if (need > b->ies_size) {
        // The old content is overwritten below, so none of it is carried over. ies_size is the
        // capacity and never shrinks; the two lengths say how much is filled.
        auto *n = static_cast<uint8_t *>(malloc(need));
        if (!n)
            return -1;
        free(b->ies);
        b->ies = n;
        b->ies_size = need;
    }
    // With no elements the buffer can still be null, which memcpy must not be given even for zero
    // octets.
    if (need)
        memcpy(b->ies, scan_result_ies(res).data(), need);
    b->ie_len = res->ie_len;
    b->beacon_ie_len = res->beacon_ie_len;
    return 0;
}

bool is_configured_ssid(const sta_iface *iface, const bss_entry *b) {
    for (const network_block *n = iface->conf->networks; n; n = n->next)
        if (n->ssid && n->ssid_len && n->ssid_len == b->ssid_len &&
            memcmp(n->ssid, b->ssid, b->ssid_len) == 0)
            return true;
    return false;
}

// Two passes from the least recently refreshed end: the first spares configured SSIDs, the second
// gives up that protection. If every entry is in use nothing is removed, and the table stays above
// bss_max_count.
void remove_oldest(sta_iface *iface) {
    for (bss_entry *b = iface->bss.upd_head; b; b = b->upd_next)
        if (!bss_in_use(iface, b) && !is_configured_ssid(iface, b)) {
            bss_remove(iface, b);
            return;
        }
    for (bss_entry *b = iface->bss.upd_head; b; b = b->upd_next)
        if (!bss_in_use(iface, b)) {
            bss_remove(iface, b);
            return;
        }
}

// Two empty spans are equal, so an element absent on both sides is no change; the empty test also
// keeps null pointers away from memcmp.
bool span_eq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}

// What changed between the stored entry and a new result; reported to
// observers, which have no receiver here.
unsigned detect_changes(const bss_entry *old, const scan_result *res) {
    enum : unsigned { FREQ = 1, LEVEL = 2, PRIVACY = 4, MODE = 8, IES = 16, WPA = 32, RSN = 64,
                      WPS = 128, RATES = 256 };
    unsigned c = 0;
    if (old->freq != res->freq)
        c |= FREQ;
    if (old->level != res->level)
        c |= LEVEL;
    if ((old->caps ^ res->caps) & CAPAB_PRIVACY)
        c |= PRIVACY;
    if ((old->caps ^ res->caps) & CAPAB_IBSS)
        c |= MODE;
    std::span<const uint8_t> oi = bss_ies(old), ni = scan_result_ies(res);
    if (span_eq(oi, ni))
        return c;
    c |= IES;
    if (!span_eq(ie_find_vendor(oi, WPA_OUI_TYPE), ie_find_vendor(ni, WPA_OUI_TYPE)))
        c |= WPA;
    if (!span_eq(ie_find(oi, EID_RSN), ie_find(ni, EID_RSN)))
        c |= RSN;
    constexpr uint32_t wps = suite_selector(OUI_MICROSOFT, WPS_OUI_TYPE);
    if (!span_eq(ie_find_vendor(oi, wps), ie_find_vendor(ni, wps)))
        c |= WPS;
    if (!span_eq(ie_find(oi, EID_SUPP_RATES), ie_find(ni, EID_SUPP_RATES)) ||
        !span_eq(ie_find(oi, EID_EXT_SUPP_RATES), ie_find(ni, EID_EXT_SUPP_RATES)))
        c |= RATES;
    return c;
}

// Registers itself again with the same handler and arguments that bss_table_init uses and
// bss_table_deinit cancels, so keep the three in step. The age limit is read on each run, so a new
// setting applies from the next one.
void age_timer(void *eloop_ctx, void *) {
    auto *iface = static_cast<sta_iface *>(eloop_ctx);
    bss_flush_by_age(iface, iface->conf->bss_expiration_age);
    eloop_add_timeout(BSS_AGE_TIMER_SECS, 0, age_timer, iface, nullptr);
}

} // namespace

// Overwrites the table without freeing anything, so it must not run while entries exist. If the
// timer can't be registered it returns -1 with created still set.
int bss_table_init(sta_iface *iface) {
    iface->bss = bss_table{};
    iface->bss.created = true;
    return eloop_add_timeout(BSS_AGE_TIMER_SECS, 0, age_timer, iface, nullptr) < 0 ? -1 : 0;
}

// The timer is cancelled before entries are freed. bss_flush_unused then removes idle entries with
// their usual events; the loop frees the rest without unlinking or events, which works because the
// whole table is reset afterwards.
void bss_table_deinit(sta_iface *iface) {
    if (!iface->bss.created)
        return;
    eloop_cancel_timeouts(age_timer, iface, nullptr);
    bss_flush_unused(iface);
    // Entries still in use go too: nothing outlives the table.
    iface->current_bss = nullptr;
    for (bss_entry *b = iface->bss.id_head, *next; b; b = next) {
        next = b->id_next;
        free(b->ies);
        free(b);
    }
    iface->bss = bss_table{};
}

// Must run before a scan's results are added: bss_update_end takes an entry with any other index
// as missed. Only equality is tested, so the counter may wrap.
void bss_update_start(sta_iface *iface) {
    iface->bss.update_idx++;
    debug_print(MSG_DEBUG, "BSS: Start scan result update %u", iface->bss.update_idx);
}

// A result with no SSID element or an overlong one is dropped before the table is touched. An SSID
// element of zero length is accepted and gives an entry with ssid_len 0.
void bss_add_or_update(sta_iface *iface, const scan_result *res) {
    std::span<const uint8_t> ies = scan_result_ies(res);
    std::span<const uint8_t> ssid = ie_find(ies, EID_SSID);
    if (ssid.empty()) {
        debug_print(MSG_DEBUG, "BSS: No SSID IE included for " MACSTR, MAC2STR(res->bssid));
        return;
    }
    if (ssid.size() - 2 > SSID_MAX_LEN) {
        debug_print(MSG_DEBUG, "BSS: Too long SSID IE included for " MACSTR, MAC2STR(res->bssid));
        return;
    }
    ssid = ssid.subspan(2);
    // Skips a P2P result whose SSID is just the seven octets DIRECT-; a longer name such as
    // DIRECT-ab is kept.
    constexpr uint32_t p2p = suite_selector(OUI_WFA, P2P_OUI_TYPE);
    if (!ie_find_vendor(ies, p2p).empty() && ssid.size() == 7 && memcmp(ssid.data(), "DIRECT-", 7) == 0)
        return;

    bss_entry *b = bss_get(iface, res->bssid, ssid.data(), ssid.size());
    // The comparison has to come before the copies, which overwrite the stored side.
    if (b) {
        (void)detect_changes(b, res);
        b->scan_miss_count = 0;
        b->last_update_idx = iface->bss.update_idx;
        copy_fields(b, res);
        copy_ies(b, res);
        upd_unlink(&iface->bss, b);
        upd_append(&iface->bss, b);
        return;
    }
    b = static_cast<bss_entry *>(calloc(1, sizeof(bss_entry)));
    if (!b)
        return;
    if (copy_ies(b, res) < 0) {
        free(b);
        return;
    }
    b->id = iface->bss.next_id++;
    b->last_update_idx = iface->bss.update_idx;
    copy_fields(b, res);
    memcpy(b->ssid, ssid.data(), ssid.size());
    b->ssid_len = ssid.size();
    upd_append(&iface->bss, b);
    id_append(&iface->bss, b);
    iface->bss.count++;
    debug_print(MSG_DEBUG, "BSS: Add new id %u BSSID " MACSTR " SSID '%s'", b->id, MAC2STR(b->bssid),
                ssid_printable(b->ssid, b->ssid_len));
    wpa_msg_ctrl(iface, MSG_INFO, "CTRL-EVENT-BSS-ADDED %u " MACSTR, b->id, MAC2STR(b->bssid));
    // The entry just added can itself be evicted, when the others are all in use or configured and
    // it is neither, so b must not be used after this.
    if (iface->bss.count > iface->conf->bss_max_count)
        remove_oldest(iface);
}

// Counts a miss only against idle entries the scan could have found, judged by its frequency and
// SSID lists; a missing or empty list restricts nothing. With bss_expiration_scan_count at 2, the
// first miss leaves the entry in place and the second in a row removes it.
void bss_update_end(sta_iface *iface, const scan_info_rec *info, int new_scan) {
    if (!new_scan)
        return;
    for (bss_entry *b = iface->bss.upd_head, *next; b; b = next) {
        next = b->upd_next;
        if (bss_in_use(iface, b))
            continue;
        if (info && info->freqs && info->num_freqs) {
            bool covered = false;
            for (size_t i = 0; i < info->num_freqs; i++)
                covered = covered || info->freqs[i] == b->freq;
            if (!covered)
                continue;
        }
        // A zero-length SSID in the request acts as a wildcard and covers every entry.
        if (info && info->num_ssids) {
            bool covered = false;
            for (size_t i = 0; i < info->num_ssids && i < SCAN_MAX_SSIDS; i++) {
                const scan_ssid &s = info->ssids[i];
                covered = covered || s.ssid_len == 0 ||
                          (s.ssid && s.ssid_len == b->ssid_len &&
                           memcmp(s.ssid, b->ssid, b->ssid_len) == 0);
            }
            if (!covered)
                continue;
        }
        if (b->last_update_idx != iface->bss.update_idx) {
            b->scan_miss_count++;
            if (b->scan_miss_count >= iface->conf->bss_expiration_scan_count) {
                debug_print(MSG_DEBUG, "BSS: Expire BSS %u due to no match in scan", b->id);
                bss_remove(iface, b);
            }
        }
    }
}

// Clears current_bss so that it can't point at freed memory. b is invalid on return, which is why
// the loops that call this and go on read the next pointer first.
void bss_remove(sta_iface *iface, bss_entry *b) {
    if (iface->current_bss == b)
        iface->current_bss = nullptr;
    upd_unlink(&iface->bss, b);
    id_unlink(&iface->bss, b);
    iface->bss.count--;
    debug_print(MSG_DEBUG, "BSS: Remove id %u BSSID " MACSTR " SSID '%s'", b->id, MAC2STR(b->bssid),
                ssid_printable(b->ssid, b->ssid_len));
    wpa_msg_ctrl(iface, MSG_INFO, "CTRL-EVENT-BSS-REMOVED %u " MACSTR, b->id, MAC2STR(b->bssid));
    free(b->ies);
    free(b);
}

// Stops at the first idle entry that is young enough, relying on the list order: those behind it
// were refreshed by later calls. Whole seconds are compared, so with age 180 a difference of 180
// keeps the entry and 181 removes it.
void bss_flush_by_age(sta_iface *iface, unsigned age) {
    os_time now{};
    os_now(&now);
    for (bss_entry *b = iface->bss.upd_head, *next; b; b = next) {
        next = b->upd_next;
        if (bss_in_use(iface, b))
            continue;
        if (now.sec - b->last_update.sec <= long(age))
            return;
        debug_print(MSG_DEBUG, "BSS: Expire BSS %u due to age", b->id);
        bss_remove(iface, b);
    }
}

void bss_flush_unused(sta_iface *iface) {
    for (bss_entry *b = iface->bss.upd_head, *next; b; b = next) {
        next = b->upd_next;
        if (!bss_in_use(iface, b))
            bss_remove(iface, b);
    }
}

// The last two tests go by BSSID alone, so every entry sharing that address is held, whatever its
// SSID.
bool bss_in_use(const sta_iface *iface, const bss_entry *b) {
    return b == iface->current_bss || memcmp(b->bssid, iface->bssid, 6) == 0 ||
           memcmp(b->bssid, iface->pending_bssid, 6) == 0;
}

// A ssid_len of 0 is no wildcard: it matches only entries with an empty SSID, and ssid is not read
// then.
bss_entry *bss_get(sta_iface *iface, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len) {
    for (bss_entry *b = iface->bss.upd_tail; b; b = b->upd_prev)
        if (memcmp(b->bssid, bssid, 6) == 0 && b->ssid_len == ssid_len &&
            (ssid_len == 0 || memcmp(b->ssid, ssid, ssid_len) == 0))
            return b;
    return nullptr;
}

// If several SSIDs share the BSSID, the search from the tail gives the entry refreshed last.
bss_entry *bss_get_bssid(sta_iface *iface, const uint8_t *bssid) {
    for (bss_entry *b = iface->bss.upd_tail; b; b = b->upd_prev)
        if (memcmp(b->bssid, bssid, 6) == 0)
            return b;
    return nullptr;
}

bss_entry *bss_get_id(sta_iface *iface, unsigned id) {
    for (bss_entry *b = iface->bss.id_head; b; b = b->id_next)
        if (b->id == id)
            return b;
    return nullptr;
}

bss_entry *bss_get_nth(sta_iface *iface, size_t n) {
    bss_entry *b = iface->bss.id_head;
    for (; b && n; n--)
        b = b->id_next;
    return b;
}

std::span<const uint8_t> bss_get_ie(const bss_entry *b, uint8_t eid) {
    return ie_find(bss_ies(b), eid);
}

std::span<const uint8_t> bss_get_vendor_ie(const bss_entry *b, uint32_t oui_type) {
    return ie_find_vendor(bss_ies(b), oui_type);
}

// Joins the payloads of all matching vendor elements, leaving out the four octets of OUI and type:
// bodies of 10 and 6 octets give 6 + 2 = 8. Returns null when nothing matches or allocation fails.
// A truncated element ends the walk, and what was gathered before it is still returned. The caller
// owns the buffer.
wpabuf *bss_get_vendor_ie_multi(const bss_entry *b, uint32_t oui_type) {
    wpabuf *buf = nullptr;
    byte_reader r(bss_ies(b));
    while (r.remaining() >= 2) {
        uint8_t id = *r.u8();
        uint8_t len = *r.u8();
        auto body = r.bytes(len);
        if (!body)
            break;
        if (id != EID_VENDOR_SPECIFIC || len < 4 || get_be32(body->data()) != oui_type)
            continue;
        // The size of the whole element block is an upper bound for the joined payloads, so the
        // buffer never has to grow.
        if (!buf && !(buf = wpabuf_new(bss_ies(b).size())))
            return nullptr;
        wpabuf_put_span(buf, body->subspan(4));
    }
    return buf;
}

// A refused value leaves the old setting in place. As the age check runs only every
// BSS_AGE_TIMER_SECS, an entry can outlive the limit by about one interval.
int bss_set_expiration_age(sta_iface *iface, unsigned age) {
    if (age < 10) {
        debug_print(MSG_ERROR, "Invalid bss expiration age %u", age);
        return -1;
    }
    debug_print(MSG_DEBUG, "Setting bss expiration age: %d sec", int(age));
    iface->conf->bss_expiration_age = age;
    return 0;
}

// The lowest accepted value, 1, drops an idle entry at its first counted miss.
int bss_set_expiration_count(sta_iface *iface, unsigned count) {
    if (count == 0) {
        debug_print(MSG_ERROR, "Invalid bss expiration count %u", count);
        return -1;
    }
    debug_print(MSG_DEBUG, "Setting bss expiration scan count: %u", count);
    iface->conf->bss_expiration_scan_count = count;
    return 0;
}
