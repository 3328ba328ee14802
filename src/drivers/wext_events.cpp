// Wireless-extensions event streams: scan results read with SIOCGIWSCAN and
// the events the kernel sends in IFLA_WIRELESS attributes of link messages,
// and the link-message handlers of the back-end.
//
// Every event is checked against the bytes left before any of its fields is
// read; an event whose length runs past its buffer ends the walk. The kernel
// writes these structures in host byte order.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>

#include "common/common.h"
#include "drivers/wext_priv.h"

// Turns wireless-extensions records into scan results and driver events. An iw_walker cuts a
// buffer into records, and ev_fixed and ev_point find the fields in each by a wext_stream_layout.
// For scans, scan_event gathers records into one current scan_entry, which is flushed when the
// next access point address arrives and once more after the walk. For link messages, each_attr
// hands wireless attributes to wext_wireless_event, which emits driver events; association
// elements wait in the wext_drv until an address event passes them on or drops them. The link
// handlers also keep if_disabled and if_removed, so that up and down are reported only on a change
// and an interface that returns under its own name is picked up again.
const wext_stream_layout wext_native_layout = {IW_EV_LCP_LEN, IW_EV_POINT_OFF,
                                               sizeof(iw_point)};
// Data follows the four header octets at once, and a point is laid out as with 32-bit pointers:
// four octets of pointer, then length and flags, eight in all. The native layout on a 64-bit
// machine has 8, 8 and 16 instead, because the union after the header is aligned to eight.
const wext_stream_layout wext_packed_layout = {IW_EV_LCP_PK_LEN, 4, 8};

namespace {

constexpr size_t EV_HDR_LEN = IW_EV_LCP_PK_LEN; // length and command
constexpr size_t SOCKADDR_DATA_OFF = 2;          // sa_data after sa_family
constexpr size_t IW_FREQ_LEN = 8;                // s32 m, s16 e, u8 i, u8 flags
constexpr size_t IW_QUALITY_LEN = 4;
constexpr size_t IW_PARAM_LEN = 8; // s32 value, u8 fixed, u8 disabled, u16 flags
constexpr size_t MIC_FAILURE_LEN = 28; // u32 flags, sockaddr src, u8 tsc[8]
constexpr size_t PMKID_CAND_LEN = 24;  // u32 flags, s32 index, sockaddr bssid
// interface_status writes its terminator at index 99 at the latest, so the ifname field of the
// event data must hold at least 100 octets.
constexpr size_t IFNAME_EVENT_MAX = 99;

// The parsers pick fields out by fixed offsets instead of casting, so a structure of another size
// must stop the build.
static_assert(sizeof(iw_freq) == IW_FREQ_LEN && sizeof(iw_quality) == IW_QUALITY_LEN &&
              sizeof(iw_param) == IW_PARAM_LEN && sizeof(iw_michaelmicfailure) == MIC_FAILURE_LEN &&
              sizeof(iw_pmkid_cand) == PMKID_CAND_LEN);

// Copied with memcpy because event fields may lie at addresses that are not aligned for their
// type.
uint16_t host16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}
uint32_t host32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The span is a view into the walked buffer and owns nothing, so a record must not outlive that
// buffer.
struct iw_record {
    uint16_t cmd;
    std::span<const uint8_t> ev; // the whole event, header included
};

// Walks the events of one stream.
class iw_walker {
public:
    explicit iw_walker(std::span<const uint8_t> d) : d_(d) {}
    std::optional<iw_record> next() {
        // pos_ never passes the end, since next() advances it only by a length already checked
        // against left; the subtraction therefore cannot wrap.
        size_t left = d_.size() - pos_;
        if (left < EV_HDR_LEN)
            return std::nullopt;
        uint16_t len = host16(d_.data() + pos_);
        uint16_t cmd = host16(d_.data() + pos_ + 2);
        // The length counts the header too. A length of zero would leave pos_ where it is and loop
        // forever, and one of exactly four carries no data; both end the walk.
        if (len <= EV_HDR_LEN)
            return std::nullopt;
        if (len > left) {
            debug_print(MSG_DEBUG, "WEXT: Event cmd=0x%x len=%u runs past the end (%lu left)", cmd,
                        len, static_cast<unsigned long>(left));
            return std::nullopt;
        }
        iw_record r{cmd, d_.subspan(pos_, len)};
        pos_ += len;
        return r;
    }

private:
    std::span<const uint8_t> d_;
    size_t pos_ = 0;
};

// The fixed part of an event, when the event holds n octets of it.
std::optional<std::span<const uint8_t>> ev_fixed(const iw_record &r, const wext_stream_layout &l,
                                                 size_t n) {
    // The first test keeps the subtraction from wrapping: in the native 64-bit layout a record of
    // five octets is longer than its header fields but shorter than lcp_len.
    if (r.ev.size() < l.lcp_len || r.ev.size() - l.lcp_len < n)
        return std::nullopt;
    return r.ev.subspan(l.lcp_len, n);
}

struct iw_point_view {
    uint16_t flags;
    std::span<const uint8_t> payload;
};

enum class point_status { ok, short_header, overflow };

// The payload of a point event; overflow when its length runs past the event.
point_status ev_point(const iw_record &r, const wext_stream_layout &l, int we_version,
                      iw_point_view *out) {
    // Up to version 18 the stream includes the pointer member of iw_point, and later versions
    // leave it out. With the packed layout, version 19 has the length at 4 and the payload at 8,
    // while version 18 has them at 8 and 12.
    size_t len_off = we_version > 18 ? l.lcp_len : l.lcp_len + l.point_off;
    size_t data_off = we_version > 18 ? l.lcp_len + l.point_size - l.point_off
                                      : l.lcp_len + l.point_size;
    if (r.ev.size() < len_off + 4)
        return point_status::short_header;
    uint16_t length = host16(r.ev.data() + len_off);
    // Set before the overflow check, so a caller that needs just the flags can use them when
    // overflow is returned; the payload is left untouched in that case.
    out->flags = host16(r.ev.data() + len_off + 2);
    // data_off is compared first so that the subtraction cannot wrap when the event ends before
    // its payload would begin.
    if (data_off > r.ev.size() || length > r.ev.size() - data_off)
        return point_status::overflow;
    out->payload = r.ev.subspan(data_off, length);
    return point_status::ok;
}

// The text of a custom event as a terminated string (malloc); null when
// nothing could be allocated.
malloc_ptr<char> payload_text(std::span<const uint8_t> p) {
    malloc_ptr<char> t(static_cast<char *>(malloc(p.size() + 1)));
    if (t) {
        // An empty span may have a null data pointer, which memcpy must not be given. The result
        // is then an empty string, not null.
        if (!p.empty())
            memcpy(t.get(), p.data(), p.size());
        t.get()[p.size()] = '\0';
    }
    return t;
}

// Walks id, length and body triples. An element whose body is cut short ends the search with
// false, even if its id is the one wanted, so scan_add_entry then treats it as absent.
bool elem_present(std::span<const uint8_t> ies, uint8_t id) {
    byte_reader r(ies);
    while (r.remaining() >= 2) {
        uint8_t eid = *r.u8();
        uint8_t elen = *r.u8();
        if (!r.skip(elen))
            return false;
        if (eid == id)
            return true;
    }
    return false;
}

bool buf_append(wpabuf_ptr &b, std::span<const uint8_t> d) {
    if (d.empty())
        return true;
    // wpabuf_grow may replace the buffer, so ownership is given up for the call and whatever
    // pointer comes back is taken again, on failure as well. Data is appended only when the growth
    // succeeded.
    wpabuf *raw = b.release();
    int ret = wpabuf_grow(&raw, d.size());
    if (ret == 0)
        wpabuf_put_span(raw, d);
    b.reset(raw);
    return ret == 0;
}

// Hex text of even, non-zero length into a new buffer.
malloc_ptr<uint8_t> decode_hex(const char *txt, size_t digits) {
    if (digits == 0 || digits % 2)
        return nullptr;
    malloc_ptr<uint8_t> out(static_cast<uint8_t *>(malloc(digits / 2)));
    // A character that is not a hex digit discards the whole buffer, so callers never see partly
    // decoded data. Null thus stands for empty, odd, badly formed or unallocatable input alike.
    if (out && hex_to_bytes(txt, out.get(), digits / 2) < 0)
        out.reset();
    return out;
}

// Counts the hex digits at p and stops at the first other character; the text must be terminated,
// since the terminator is what ends the run at the latest.
size_t hex_run(const char *p) {
    size_t n = 0;
    while (hex_digit_value(p[n]) >= 0)
        n++;
    return n;
}

// ---------------------------------------------------------------------------
// Scan results
// ---------------------------------------------------------------------------

struct scan_entry {
    // Set once an address event has opened the entry. scan_event drops other events while it is
    // false, and scan_finish_entry adds nothing.
    bool active = false;
    scan_result hdr = {};
    uint8_t ssid[32] = {};
    size_t ssid_len = 0;
    // Highest rate seen so far in units of 500 kbit/s, so 54 Mbit/s is held as 108; zero means
    // that no rate was reported.
    int maxrate = 0;
    wpabuf_ptr ie;
};

// State of one parse. res->num counts the entries in use and cap the slots allocated, so cap is
// never below num; cur collects the access point being read.
struct scan_parse {
    const wext_stream_layout &layout;
    int we_version;
    int max_level;
    scan_results *res;
    size_t cap = 0;
    scan_entry cur;
};

// Builds the element list for one result: an SSID and a rates element made from separate events
// are put in front when the driver's own elements lack them. If any allocation fails, this entry
// is dropped and those already stored stay.
void scan_add_entry(scan_parse &p) {
    scan_entry &e = p.cur;
    std::span<const uint8_t> ies;
    if (e.ie)
        ies = wpabuf_span(e.ie.get());
    bool need_ssid = !elem_present(ies, EID_SSID);
    bool need_rates = !elem_present(ies, EID_SUPP_RATES) &&
                      !elem_present(ies, EID_EXT_SUPP_RATES) && e.maxrate != 0;
    // Must match the writes below exactly: two octets of id and length plus the SSID, three for
    // the single rate, then the elements received. A missing SSID element is added even when no
    // name is known, with length zero.
    size_t len = (need_ssid ? 2 + e.ssid_len : 0) + (need_rates ? 3 : 0) + ies.size();
    wpabuf_ptr all(wpabuf_new(len));
    if (!all)
        return;
    if (need_ssid) {
        wpabuf_put_u8(all.get(), EID_SSID);
        wpabuf_put_u8(all.get(), uint8_t(e.ssid_len));
        wpabuf_put_span(all.get(), {e.ssid, e.ssid_len});
    }
    if (need_rates) {
        // One octet in units of 500 kbit/s; the top bit would mark it basic.
        wpabuf_put_u8(all.get(), EID_SUPP_RATES);
        wpabuf_put_u8(all.get(), 1);
        wpabuf_put_u8(all.get(), uint8_t(e.maxrate > 0x7f ? 0x7f : e.maxrate));
    }
    wpabuf_put_span(all.get(), ies);

    scan_result *r = scan_result_alloc(wpabuf_span(all.get()), {});
    if (!r)
        return;
    // The assignment below overwrites the whole header with the collected one, whose ie_len was
    // never filled in, so the allocated length is saved and put back.
    size_t ie_len = r->ie_len;
    *r = e.hdr;
    r->ie_len = ie_len;
    r->beacon_ie_len = 0;
    if (p.res->num == p.cap) {
        // The pointer array doubles when full: 8 slots, then 16, then 32.
        size_t ncap = p.cap ? p.cap * 2 : 8;
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
        auto **n = static_cast<scan_result **>(realloc(p.res->res, ncap * sizeof(scan_result *)));
        // A failed realloc leaves the old array valid, so only the new result is freed and the
        // list stays usable.
        if (!n) {
            free(r);
            return;
        }
        p.res->res = n;
        p.cap = ncap;
    }
    p.res->res[p.res->num++] = r;
}

// Runs before each new access point and once after the last event. Resetting cur keeps elements,
// rates and flags of one access point from leaking into the next.
void scan_finish_entry(scan_parse &p) {
    if (p.cur.active)
        scan_add_entry(p);
    p.cur = scan_entry{};
}

// The value is m times ten to the power e in Hz, or a bare channel number when e is 0; the result
// is in MHz. Channel 6 gives 2407 + 30 = 2437. The caller must pass all eight octets.
void scan_freq(scan_parse &p, std::span<const uint8_t> f) {
    int32_t m = int32_t(host32(f.data()));
    int16_t e = int16_t(host16(f.data() + 4));
    scan_result &r = p.cur.hdr;
    // Drivers may send both a frequency and a channel number; a value with exponent zero does not
    // replace a frequency already found.
    if (e == 0 && r.freq != 0)
        return;
    if (e == 0 && m >= 1 && m <= 13) {
        r.freq = 2407 + 5 * m;
        return;
    }
    if (e == 0 && m == 14) {
        r.freq = 2484;
        return;
    }
    // With an exponent of 7 the divisor would reach zero and the division below would trap.
    if (e > 6) {
        debug_print(MSG_DEBUG,
                    "Invalid freq in scan results (BSSID=" MACSTR " m=%d e=%d)",
                    MAC2STR(r.bssid), m, e);
        return;
    }
    // Dividing by 10^(6-e) turns the value into MHz: m=241200000 with e=1 gives 241200000 / 100000
    // = 2412, and m=2412 with e=6 divides by 1.
    int divi = 1000000;
    for (int i = 0; i < e; i++)
        divi /= 10;
    r.freq = m / divi;
}

void scan_qual(scan_parse &p, std::span<const uint8_t> q) {
    scan_result &r = p.cur.hdr;
    r.qual = q[0];
    r.level = q[1];
    r.noise = q[2];
    uint8_t updated = q[3];
    if (updated & IW_QUAL_QUAL_INVALID)
        r.flags |= SCAN_QUAL_INVALID;
    if (updated & IW_QUAL_LEVEL_INVALID)
        r.flags |= SCAN_LEVEL_INVALID;
    if (updated & IW_QUAL_NOISE_INVALID)
        r.flags |= SCAN_NOISE_INVALID;
    if (updated & IW_QUAL_DBM)
        r.flags |= SCAN_LEVEL_DBM;
    // The octets hold signed dBm values if the driver says so, or if the level lies above the
    // maximum it announced for relative values. Those above 63 are then the negative ones: 200
    // becomes -56. The noise follows the same decision as the level.
    if ((updated & IW_QUAL_DBM) || (r.level != 0 && r.level > p.max_level)) {
        if (r.level > 63)
            r.level -= 256;
        if (r.noise > 63)
            r.noise -= 256;
    }
}

void scan_custom(scan_parse &p, std::span<const uint8_t> payload) {
    if (payload.size() < 5)
        return;
    malloc_ptr<char> txt = payload_text(payload);
    if (!txt)
        return;
    const char *t = txt.get();
    size_t n = payload.size();
    if (n >= 8 && (strncmp(t, "wpa_ie=", 7) == 0 || strncmp(t, "rsn_ie=", 7) == 0)) {
        // Stops at an embedded zero octet, so padding after the text is not counted as digits.
        size_t digits = strnlen(t + 7, n - 7);
        malloc_ptr<uint8_t> ie = decode_hex(t + 7, digits);
        if (ie)
            buf_append(p.cur.ie, {ie.get(), digits / 2});
    } else if (strncmp(t, "tsf=", 4) == 0) {
        size_t digits = strnlen(t + 4, n - 4);
        // Exactly 16 digits fill the eight octets of bin, which are read as a big-endian number:
        // 0000000000000100 gives 256.
        if (digits != 16) {
            debug_print(MSG_INFO, "Invalid TSF length (%d)", int(digits));
            return;
        }
        uint8_t bin[8];
        if (hex_to_bytes(t + 4, bin, sizeof(bin)) < 0) {
            debug_print(MSG_DEBUG, "WEXT: Invalid TSF value");
            return;
        }
        p.cur.hdr.tsf += get_be64(bin);
    }
}

void scan_event(scan_parse &p, const iw_record &rec) {
    const wext_stream_layout &l = p.layout;
    iw_point_view pt{};
    switch (rec.cmd) {
    case SIOCGIWAP: {
        auto a = ev_fixed(rec, l, SOCKADDR_DATA_OFF + 6);
        if (!a)
            return;
        // The address opens a new entry, so the previous one is stored first. Nothing is flushed
        // when the address event itself is too short.
        scan_finish_entry(p);
        p.cur.active = true;
        memcpy(p.cur.hdr.bssid, a->data() + SOCKADDR_DATA_OFF, 6);
        return;
    }
    default:
        break;
    }
    // Events ahead of the first address belong to no access point and are ignored.
    if (!p.cur.active)
        return;
    switch (rec.cmd) {
    case SIOCGIWMODE: {
        auto m = ev_fixed(rec, l, 4);
        if (!m)
            return;
        uint32_t mode = host32(m->data());
        if (mode == IW_MODE_ADHOC)
            p.cur.hdr.caps |= CAPAB_IBSS;
        else if (mode == IW_MODE_MASTER || mode == IW_MODE_INFRA)
            p.cur.hdr.caps |= CAPAB_ESS;
        return;
    }
    case SIOCGIWESSID:
        if (ev_point(rec, l, p.we_version, &pt) != point_status::ok || pt.flags == 0)
            return;
        // A name longer than 32 octets is ignored rather than cut, leaving the entry without one.
        if (!pt.payload.empty() && pt.payload.size() <= sizeof(p.cur.ssid)) {
            memcpy(p.cur.ssid, pt.payload.data(), pt.payload.size());
            p.cur.ssid_len = pt.payload.size();
        }
        return;
    case SIOCGIWFREQ:
        if (auto f = ev_fixed(rec, l, IW_FREQ_LEN))
            scan_freq(p, *f);
        return;
    case IWEVQUAL:
        if (auto q = ev_fixed(rec, l, IW_QUALITY_LEN))
            scan_qual(p, *q);
        return;
    case SIOCGIWENCODE:
        // Only the flags matter here, and ev_point has already set them when it reports overflow,
        // so just a missing header is refused.
        if (ev_point(rec, l, p.we_version, &pt) == point_status::short_header)
            return;
        if (!(pt.flags & IW_ENCODE_DISABLED))
            p.cur.hdr.caps |= CAPAB_PRIVACY;
        return;
    case SIOCGIWRATE: {
        // One event holds a list of iw_param values after the header.
        if (rec.ev.size() < l.lcp_len)
            return;
        byte_reader r(rec.ev.subspan(l.lcp_len));
        // The kernel splits long rate lists over several events.
        while (auto v = r.bytes(IW_PARAM_LEN)) {
            // iw_param carries bit/s: 11000000 becomes 22. Taking the maximum makes the order of
            // values and of events irrelevant.
            int32_t rate = int32_t(host32(v->data())) / 500000;
            if (rate > p.cur.maxrate)
                p.cur.maxrate = rate;
        }
        return;
    }
    case IWEVGENIE: {
        point_status st = ev_point(rec, l, p.we_version, &pt);
        if (st == point_status::overflow) {
            debug_print(MSG_INFO, "IWEVGENIE overflow");
            return;
        }
        // Elements accumulate over several events, and those decoded from custom text go to the
        // same buffer in order of arrival.
        if (st == point_status::ok)
            buf_append(p.cur.ie, pt.payload);
        return;
    }
    case IWEVCUSTOM:
        if (ev_point(rec, l, p.we_version, &pt) == point_status::ok)
            scan_custom(p, pt.payload);
        return;
    default:
        return;
    }
}

// ---------------------------------------------------------------------------
// Wireless events in link messages
// ---------------------------------------------------------------------------

void emit(wext_drv *drv, driver_event code, const driver_event_data *d = nullptr) {
    driver_event_emit(drv->ctx, code, d);
}

// Handles text notifications of drivers by prefix; text that matches none is only logged. Pointers
// placed in the event data refer to local buffers and are valid only during the emit call.
void event_custom(wext_drv *drv, const char *custom) {
    debug_print(MSG_MSGDUMP, "WEXT: Custom wireless event: '%s'", custom);
    driver_event_data data{};
    if (strncmp(custom, "MLME-MICHAELMICFAILURE.indication", 33) == 0) {
        data.michael_mic_failure.unicast = strstr(custom, " unicast ") != nullptr;
        emit(drv, driver_event::EVENT_MICHAEL_MIC_FAILURE, &data);
    } else if (strncmp(custom, "ASSOCINFO(ReqIEs=", 17) == 0) {
        const char *spos = custom + 17;
        size_t digits = hex_run(spos);
        malloc_ptr<uint8_t> req = decode_hex(spos, digits);
        if (!req)
            return;
        data.assoc_info.req_ies = req.get();
        data.assoc_info.req_ies_len = digits / 2;
        spos += digits;
        // Declared outside the block so that the decoded response is still alive when the event is
        // emitted.
        malloc_ptr<uint8_t> resp;
        if (strncmp(spos, " RespIEs=", 9) == 0) {
            spos += 9;
            size_t rdigits = hex_run(spos);
            resp = decode_hex(spos, rdigits);
            // A response part that is present but does not decode drops the whole event, while one
            // that is absent still lets the request elements through.
            if (!resp)
                return;
            data.assoc_info.resp_ies = resp.get();
            data.assoc_info.resp_ies_len = rdigits / 2;
        }
        emit(drv, driver_event::EVENT_ASSOCINFO, &data);
    } else if (strncmp(custom, "STKSTART.request=", 17) == 0) {
        if (parse_mac_address(custom + 17, data.stkstart.peer) < 0) {
            debug_print(MSG_DEBUG, "WEXT: unrecognized STKSTART.request '%s'", custom + 17);
            return;
        }
        emit(drv, driver_event::EVENT_STKSTART, &data);
    }
}

void event_new_ap(wext_drv *drv, const uint8_t *addr) {
    static constexpr uint8_t bogus[6] = {0x44, 0x44, 0x44, 0x44, 0x44, 0x44};
    debug_print(MSG_DEBUG, "Wireless event: new AP: " MACSTR, MAC2STR(addr));
    // Taken out of the context first: the handler may call back into the
    // back-end, which must not see them again.
    malloc_ptr<uint8_t> req = std::move(drv->assoc_req_ies);
    malloc_ptr<uint8_t> resp = std::move(drv->assoc_resp_ies);
    size_t req_len = drv->assoc_req_ies_len, resp_len = drv->assoc_resp_ies_len;
    drv->assoc_req_ies_len = drv->assoc_resp_ies_len = 0;
    // An address of all zeros or all 0x44 means that the association is gone. The elements taken
    // above are then freed on return, so they cannot be attributed to a later association.
    if (is_zero_ether_addr(addr) || memcmp(addr, bogus, 6) == 0) {
        emit(drv, driver_event::EVENT_DISASSOC);
        return;
    }
    if (req || resp) {
        driver_event_data data{};
        data.assoc_info.req_ies = req.get();
        data.assoc_info.req_ies_len = req_len;
        data.assoc_info.resp_ies = resp.get();
        data.assoc_info.resp_ies_len = resp_len;
        // Sent ahead of EVENT_ASSOC so that the handler already has the elements when it learns of
        // the association.
        emit(drv, driver_event::EVENT_ASSOCINFO, &data);
    }
    emit(drv, driver_event::EVENT_ASSOC);
}

// Replaces what dst held. The length is cleared first and set only after the copy, so a null
// pointer goes with length zero on empty input or failed allocation.
void store_ies(malloc_ptr<uint8_t> &dst, size_t &dst_len, std::span<const uint8_t> ies) {
    dst.reset();
    dst_len = 0;
    if (ies.empty())
        return;
    dst.reset(static_cast<uint8_t *>(malloc(ies.size())));
    if (!dst)
        return;
    memcpy(dst.get(), ies.data(), ies.size());
    dst_len = ies.size();
}

// Also decides which events wireless_event_one parses as points: a null name means that no payload
// is extracted, so a new case there that reads pt needs an entry here.
const char *point_event_name(uint16_t cmd) {
    switch (cmd) {
    case IWEVCUSTOM:
        return "IWEVCUSTOM";
    case IWEVMICHAELMICFAILURE:
        return "IWEVMICHAELMICFAILURE";
    case IWEVASSOCREQIE:
        return "IWEVASSOCREQIE";
    case IWEVASSOCRESPIE:
        return "IWEVASSOCRESPIE";
    case IWEVPMKIDCAND:
        return "IWEVPMKIDCAND";
    default:
        return nullptr;
    }
}

// false ends the walk.
bool wireless_event_one(wext_drv *drv, const iw_record &rec) {
    const wext_stream_layout &l = *drv->layout;
    debug_print(MSG_DEBUG, "Wireless event: cmd=0x%x len=%d", rec.cmd, int(rec.ev.size()));

    iw_point_view pt{};
    if (const char *name = point_event_name(rec.cmd)) {
        if (ev_point(rec, l, drv->we_version_compiled, &pt) != point_status::ok) {
            debug_print(MSG_DEBUG, "WEXT: Invalid %s length", name);
            return false;
        }
    }
    driver_event_data data{};
    switch (rec.cmd) {
    case SIOCGIWAP:
        if (auto a = ev_fixed(rec, l, SOCKADDR_DATA_OFF + 6))
            event_new_ap(drv, a->data() + SOCKADDR_DATA_OFF);
        break;
    case IWEVCUSTOM:
        if (malloc_ptr<char> txt = payload_text(pt.payload))
            event_custom(drv, txt.get());
        break;
    case IWEVMICHAELMICFAILURE: {
        if (pt.payload.size() < MIC_FAILURE_LEN)
            break;
        uint32_t flags = host32(pt.payload.data());
        // The source follows four octets of flags and the two of sa_family, so it starts at offset
        // 6. It points into the message and is valid only while the event is being handled.
        const uint8_t *src = pt.payload.data() + 4 + SOCKADDR_DATA_OFF;
        debug_print(MSG_DEBUG, "Michael MIC failure wireless event: flags=0x%x src_addr=" MACSTR,
                    flags, MAC2STR(src));
        data.michael_mic_failure.unicast = !(flags & IW_MICFAILURE_GROUP);
        data.michael_mic_failure.src = src;
        emit(drv, driver_event::EVENT_MICHAEL_MIC_FAILURE, &data);
        break;
    }
    case IWEVASSOCREQIE:
        debug_hexdump(MSG_DEBUG, "AssocReq IE wireless event", pt.payload);
        store_ies(drv->assoc_req_ies, drv->assoc_req_ies_len, pt.payload);
        break;
    case IWEVASSOCRESPIE:
        debug_hexdump(MSG_DEBUG, "AssocResp IE wireless event", pt.payload);
        store_ies(drv->assoc_resp_ies, drv->assoc_resp_ies_len, pt.payload);
        break;
    case IWEVPMKIDCAND: {
        if (pt.payload.size() < PMKID_CAND_LEN)
            break;
        uint32_t flags = host32(pt.payload.data());
        int32_t index = int32_t(host32(pt.payload.data() + 4));
        // Four octets of flags, four of index and two of sa_family put the address at offset 10.
        const uint8_t *bssid = pt.payload.data() + 8 + SOCKADDR_DATA_OFF;
        debug_print(MSG_DEBUG,
                    "PMKID candidate wireless event: flags=0x%x index=%d bssid=" MACSTR, flags,
                    index, MAC2STR(bssid));
        memcpy(data.pmkid_candidate.bssid, bssid, 6);
        data.pmkid_candidate.index = index;
        data.pmkid_candidate.preauth = (flags & IW_PMKID_CAND_PREAUTH) != 0;
        emit(drv, driver_event::EVENT_PMKID_CANDIDATE, &data);
        break;
    }
    case SIOCGIWSCAN:
        // Remembers that this driver announces the end of a scan by itself. The pending scan
        // timeout is cancelled before the results are announced, so it does not fire for the scan
        // that has just ended.
        drv->scan_complete_events = 1;
        eloop_cancel_timeouts(wext_scan_timeout, drv, ELOOP_ANY_CTX);
        emit(drv, driver_event::EVENT_SCAN_RESULTS);
        break;
    default:
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Link messages
// ---------------------------------------------------------------------------

// Calls fn(type, payload) for each attribute in turn; a malformed one ends
// the run.
template <class F> void each_attr(std::span<const uint8_t> attrs, F fn) {
    byte_reader r(attrs);
    while (r.remaining() >= 4) {
        auto hdr = r.rest();
        uint16_t len = host16(hdr.data());
        uint16_t type = host16(hdr.data() + 2);
        if (len < 4 || len > r.remaining())
            return;
        fn(type, hdr.subspan(4, len - 4));
        // Attributes start at multiples of four, so a length of 9 advances by 12. The last one may
        // come without its padding, hence the limit to what remains.
        r.skip(std::min<size_t>((size_t(len) + 3) & ~size_t{3}, r.remaining()));
    }
}

// Reports an added or removed interface by name, whichever interface it is. if_removed changes
// only for the driver's own name, and wext_event_newlink relies on it to recognise the interface
// when it returns under another index.
void interface_status(wext_drv *drv, std::span<const uint8_t> name, bool del) {
    driver_event_data data{};
    size_t n = 0;
    while (n < name.size() && n < IFNAME_EVENT_MAX && name[n])
        n++;
    memcpy(data.interface_status.ifname, name.data(), n);
    data.interface_status.ifname[n] = '\0';
    debug_print(MSG_DEBUG, "RTM_%sLINK, IFLA_IFNAME: Interface '%s' %s", del ? "DEL" : "NEW",
                data.interface_status.ifname, del ? "removed" : "added");
    if (strcmp(drv->ifname, data.interface_status.ifname) == 0)
        drv->if_removed = del ? 1 : 0;
    data.interface_status.ievent = del ? driver_event_data::interface_status::EVENT_INTERFACE_REMOVED
                                       : driver_event_data::interface_status::EVENT_INTERFACE_ADDED;
    emit(drv, driver_event::EVENT_INTERFACE_STATUS, &data);
}

bool own_ifname(wext_drv *drv, std::span<const uint8_t> attrs) {
    auto name = netlink_attr_find(attrs, IFLA_IFNAME);
    if (!name)
        return false;
    size_t n = strnlen(drv->ifname, IFNAME_SIZE);
    // The name must end right after the match, by its size or by a zero octet; otherwise wlan0
    // would also match wlan01.
    return name->size() >= n && memcmp(name->data(), drv->ifname, n) == 0 &&
           (name->size() == n || (*name)[n] == 0);
}

} // namespace

// The caller owns the returned list. Null means that the list itself could not be allocated; a
// damaged stream yields the entries read up to the damage.
scan_results *wext_parse_scan_results(std::span<const uint8_t> data, int we_version, int max_level,
                                      const wext_stream_layout &layout) {
    auto *res = static_cast<scan_results *>(os_zero_alloc(sizeof(scan_results)));
    if (!res)
        return nullptr;
    scan_parse p{layout, we_version, max_level, res, 0, {}};
    iw_walker w(data);
    while (auto rec = w.next())
        scan_event(p, *rec);
    // No further address event follows the last access point, so it has to be flushed here.
    scan_finish_entry(p);
    debug_print(MSG_DEBUG, "Received %lu bytes of scan results (%lu BSSes)",
                static_cast<unsigned long>(data.size()), static_cast<unsigned long>(res->num));
    return res;
}

// An invalid point event ends the walk, but events already emitted from the same buffer stand.
void wext_wireless_event(wext_drv *drv, std::span<const uint8_t> data) {
    iw_walker w(data);
    while (auto rec = w.next())
        if (!wireless_event_one(drv, *rec))
            return;
}

void wext_event_newlink(void *ctx, const ifinfomsg *ifi, std::span<const uint8_t> attrs) {
    auto *drv = static_cast<wext_drv *>(ctx);
    if (ifi->ifi_index != drv->ifindex && ifi->ifi_index != drv->ifindex2) {
        // A foreign index is accepted only while the own interface is marked removed and the
        // message carries its name. The name attribute handled at the end of this function then
        // clears if_removed.
        if (!drv->if_removed || !own_ifname(drv, attrs)) {
            debug_print(MSG_DEBUG, "Ignore event for foreign ifindex %d", ifi->ifi_index);
            return;
        }
        drv->ifindex = int(if_nametoindex(drv->ifname));
        debug_print(MSG_DEBUG, "WEXT: Update ifindex for a removed interface");
        wext_finish_init(drv);
    }

    // Used only for the log line below; the decision to send the state again rests on
    // drv->operstate, the value kept in the context.
    int operstate = -1;
    if (auto o = netlink_attr_find(attrs, IFLA_OPERSTATE); o && !o->empty())
        operstate = (*o)[0];
    unsigned flags = ifi->ifi_flags;
    debug_print(MSG_DEBUG, "RTM_NEWLINK: operstate=%d ifi_flags=0x%x (%s%s%s%s)", operstate, flags,
                (flags & IFF_UP) ? "[UP]" : "", (flags & IFF_RUNNING) ? "[RUNNING]" : "",
                (flags & IFF_LOWER_UP) ? "[LOWER_UP]" : "", (flags & IFF_DORMANT) ? "[DORMANT]" : "");

    // if_disabled remembers the last reported state, so repeated link messages with the same
    // IFF_UP flag emit nothing.
    if (!drv->if_disabled && !(flags & IFF_UP)) {
        debug_print(MSG_DEBUG, "WEXT: Interface down");
        drv->if_disabled = 1;
        emit(drv, driver_event::EVENT_INTERFACE_DISABLED);
    }
    if (drv->if_disabled && (flags & IFF_UP)) {
        debug_print(MSG_DEBUG, "WEXT: Interface up");
        drv->if_disabled = 0;
        emit(drv, driver_event::EVENT_INTERFACE_ENABLED);
    }
    // The kernel leaves a link it once saw dormant dormant after the
    // carrier came back: tell it again that the link is up.
    if (drv->operstate == 1 &&
        (flags & (IFF_LOWER_UP | IFF_DORMANT | IFF_RUNNING)) == IFF_LOWER_UP)
        netlink_send_oper_ifla(drv->netlink.get(), drv->ifindex, -1, IF_OPER_UP_VALUE);

    // Runs after the index and the up or down state have been brought up to date, so handlers of
    // wireless events see the current values.
    each_attr(attrs, [drv](uint16_t type, std::span<const uint8_t> payload) {
        if (type == IFLA_WIRELESS)
            wext_wireless_event(drv, payload);
        else if (type == IFLA_IFNAME)
            interface_status(drv, payload, false);
    });
}

// The index is not looked at: a removal is matched by name alone, in interface_status.
void wext_event_dellink(void *ctx, const ifinfomsg *, std::span<const uint8_t> attrs) {
    auto *drv = static_cast<wext_drv *>(ctx);
    each_attr(attrs, [drv](uint16_t type, std::span<const uint8_t> payload) {
        if (type == IFLA_IFNAME)
            interface_status(drv, payload, true);
    });
}
