#include "drivers/nl80211_monitor.h"

#include <cstring>

#include "common/common.h"
#include "runtime/runtime.h"

namespace nl80211 {

namespace {

// Jump targets 255 and 254 stand for "accept" (last instruction) and
// "drop" (second-last); they are resolved before attaching.
constexpr uint8_t ACCEPT = 255, DROP = 254;

constexpr sock_filter filter_template[MONITOR_FILTER_LEN] = {
    {0x30, 0, 0, 2},            // A = radiotap length, low octet
    {0x07, 0, 0, 0},            // X = A
    {0x30, 0, 0, 3},            // A = high octet
    {0x64, 0, 0, 8},            // A <<= 8
    {0x4c, 0, 0, 0},            // A |= X
    {0x07, 0, 0, 0},            // X = radiotap length
    {0x50, 0, 0, 0},            // A = frame control octet 0
    {0x54, 0, 0, 0x0F},         // version and type
    {0x15, ACCEPT, 0, 0},       // management
    {0x48, 0, 0, 0},            // A = frame control, 16 bits
    {0x54, 0, 0, 0x0F03},       // version, type, To/From DS
    {0x15, ACCEPT, 0, 0x0801},  // data To DS only
    {0x50, 0, 0, 1},            // A = frame control octet 1
    {0x54, 0, 0, 3},            // To/From DS
    {0x15, ACCEPT, 0, 3},       // 4-address frame
    {0x50, 0, 0, 0},            // A = frame control octet 0
    {0x54, 0, 0, 0x80},         // QoS subtype bit
    {0x74, 0, 0, 6},            // 0 or 2
    {0x04, 0, 0, 24},           // + header length
    {0x0c, 0, 0, 0},            // + radiotap length
    {0x07, 0, 0, 0},            // X = start of the body
    {0x80, 0, 0, 0},            // A = packet length
    {0x1d, ACCEPT, 0, 0},       // no body
    {0x40, 0, 0, 0},            // A = body 0..3
    {0x15, 0, DROP, 0xAAAA0300},// LLC/SNAP
    {0x40, 0, 0, 4},            // A = body 4..7
    {0x15, ACCEPT, DROP, 0x0000888E}, // EAPOL
    {0x06, 0, 0, 0},            // drop
    {0x06, 0, 0, 0xFFFFFFFF},   // accept
};

} // namespace

std::array<sock_filter, MONITOR_FILTER_LEN> monitor_filter() {
    std::array<sock_filter, MONITOR_FILTER_LEN> f;
    constexpr size_t n = MONITOR_FILTER_LEN;
    for (size_t i = 0; i < n; i++) {
        f[i] = filter_template[i];
        if ((f[i].code & 0x07) != 0x05) // BPF_JMP class
            continue;
        auto fix8 = [&](uint8_t &t) {
            if (t == ACCEPT)
                t = uint8_t(n - 2 - i);
            else if (t == DROP)
                t = uint8_t(n - 3 - i);
        };
        fix8(f[i].jt);
        fix8(f[i].jf);
        if (f[i].k == ACCEPT)
            f[i].k = uint32_t(n - 2 - i);
        else if (f[i].k == DROP)
            f[i].k = uint32_t(n - 3 - i);
    }
    return f;
}

std::array<uint8_t, RADIOTAP_TX_HDR_LEN> radiotap_tx_header(bool encrypt) {
    // version 0, length 14; present: flags, RX flags, TX flags; flags:
    // fragment if required (0x08), plus WEP (0x04) for frames to be encrypted.
    return {0x00, 0x00, 0x0e, 0x00, 0x02, 0xc0, 0x00, 0x00,
            uint8_t(encrypt ? 0x0c : 0x08), 0x00, 0x00, 0x00, 0x00, 0x00};
}

namespace {
struct rt_field {
    uint8_t align, size;
};
// Alignment and size of the fields up to TX flags (bit 15); later fields
// follow them in the data and are never needed here.
constexpr rt_field rt_fields[16] = {
    {8, 8}, // TSFT
    {1, 1}, // FLAGS
    {1, 1}, // RATE
    {2, 4}, // CHANNEL
    {1, 2}, // FHSS
    {1, 1}, // DBM_ANTSIGNAL
    {1, 1}, // DBM_ANTNOISE
    {2, 2}, // LOCK_QUALITY
    {2, 2}, // TX_ATTENUATION
    {2, 2}, // DB_TX_ATTENUATION
    {1, 1}, // DBM_TX_POWER
    {1, 1}, // ANTENNA
    {1, 1}, // DB_ANTSIGNAL
    {1, 1}, // DB_ANTNOISE
    {2, 2}, // RX_FLAGS
    {2, 2}, // TX_FLAGS
};
constexpr int RT_FLAGS = 1, RT_RATE = 2, RT_DB_ANTSIGNAL = 12, RT_RX_FLAGS = 14, RT_TX_FLAGS = 15;
constexpr uint8_t RT_F_FCS = 0x10;
} // namespace

radiotap_status parse_radiotap(bytes packet, radiotap_info &out, int &err) {
    err = 0;
    if (packet.size() < 8 || packet[0] != 0)
        return radiotap_status::malformed;
    size_t len = get_le16(packet.data() + 2);
    if (len < 8 || len > packet.size())
        return radiotap_status::malformed;
    bytes hdr = packet.first(len);
    uint32_t present = get_le32(hdr.data() + 4);
    // Skip the extended bitmaps; field data starts after the last one.
    size_t pos = 8;
    for (uint32_t w = present; w & 0x80000000u;) {
        if (pos + 4 > len) {
            err = -22;
            return radiotap_status::iter_error;
        }
        w = get_le32(hdr.data() + pos);
        pos += 4;
    }
    radiotap_info r;
    r.len = len;
    for (int bit = 0; bit < 16; bit++) {
        if (!(present & (1u << bit)))
            continue;
        const rt_field &f = rt_fields[bit];
        pos = (pos + f.align - 1) & ~size_t(f.align - 1);
        if (pos + f.size > len) {
            err = -22;
            return radiotap_status::iter_error;
        }
        const uint8_t *p = hdr.data() + pos;
        switch (bit) {
        case RT_FLAGS:
            r.has_flags = true;
            r.flags = p[0];
            break;
        case RT_RATE:
            r.has_rate = true;
            r.rate = p[0];
            break;
        case RT_DB_ANTSIGNAL:
            r.has_signal = true;
            r.signal = int8_t(p[0]);
            break;
        case RT_RX_FLAGS:
            r.rx = true;
            break;
        case RT_TX_FLAGS:
            r.tx = true;
            r.tx_flags = get_le16(p);
            break;
        default:
            break;
        }
        pos += f.size;
    }
    out = r;
    return radiotap_status::ok;
}

monitor_frame classify_monitor_frame(bytes packet) {
    monitor_frame m;
    radiotap_info rt;
    int err = 0;
    switch (parse_radiotap(packet, rt, err)) {
    case radiotap_status::malformed:
        debug_print(MSG_DEBUG, "received invalid radiotap frame");
        m.why = "radiotap";
        return m;
    case radiotap_status::iter_error:
        debug_print(MSG_DEBUG, "received invalid radiotap frame (%d)\n", err);
        m.why = "radiotap";
        return m;
    case radiotap_status::ok:
        break;
    }
    bytes frame = packet.subspan(rt.len);
    if (rt.has_flags && (rt.flags & RT_F_FCS)) {
        if (frame.size() < 4) {
            m.why = "too short for its FCS";
            return m;
        }
        frame = frame.first(frame.size() - 4);
    }
    if (rt.rx && rt.tx) {
        m.why = "both RX and TX flags";
        return m;
    }
    m.frame = frame;
    if (rt.tx) {
        // Frame control, duration and address 1 are read from a TX status.
        if (frame.size() < 10) {
            m.why = "short TX status";
            return m;
        }
        m.kind = monitor_kind::tx_status;
        m.type = (frame[0] >> 2) & 3;
        m.stype = frame[0] >> 4;
        m.ack = !(rt.tx_flags & 0x0001);
        return m;
    }
    if (frame.empty()) {
        m.why = "empty frame";
        return m;
    }
    switch ((frame[0] >> 2) & 3) {
    case 0: { // management
        if (frame.size() < 24) {
            m.why = "short management frame";
            return m;
        }
        // Action frames carry at least their category.
        if ((frame[0] >> 4) == 13 && frame.size() < 25) {
            m.why = "short Action frame";
            return m;
        }
        m.kind = monitor_kind::rx_mgmt;
        m.datarate = rt.has_rate ? uint32_t(rt.rate) * 5 : 0;
        m.ssi_signal = rt.has_signal ? rt.signal : 0;
        return m;
    }
    case 1:
        debug_print(MSG_EXCESSIVE, "CTRL");
        m.why = "control frame";
        return m;
    case 2:
        if (frame.size() < 24) {
            m.why = "short data frame";
            return m;
        }
        m.kind = monitor_kind::rx_from_unknown;
        m.bssid = frame_bssid(frame.data(), frame.size());
        m.addr = frame.data() + 10;
        m.wds = (frame[1] & 0x03) == 0x03;
        return m;
    default:
        m.why = "reserved frame type";
        return m;
    }
}

std::array<uint8_t, 26> build_deauth_frame(bool disassoc, const uint8_t *da, const uint8_t *own,
                                           uint16_t reason) {
    std::array<uint8_t, 26> f{};
    f[0] = disassoc ? 0xa0 : 0xc0;
    std::memcpy(&f[4], da, 6);
    std::memcpy(&f[10], own, 6);
    std::memcpy(&f[16], own, 6);
    put_le16(&f[24], reason);
    return f;
}

bytes build_null_frame(std::array<uint8_t, 26> &out, bool qos, const uint8_t *da, const uint8_t *own) {
    out.fill(0);
    uint8_t *f = out.data();
    f[0] = qos ? 0xc8 : 0x48;
    f[1] = 0x02; // From DS
    std::memcpy(&f[4], da, 6);
    std::memcpy(&f[10], own, 6);
    std::memcpy(&f[16], own, 6);
    return {f, size_t(qos ? 26 : 24)};
}

namespace {
// A zeroed frame of len octets; null without memory for it.
wpabuf_ptr new_frame(size_t len, uint8_t **octets) {
    wpabuf_ptr b(wpabuf_new(len));
    if (!b) {
        debug_print(MSG_ERROR, "nl80211: No memory for a frame of %lu octets", static_cast<unsigned long>(len));
        return nullptr;
    }
    *octets = static_cast<uint8_t *>(wpabuf_append(b.get(), len));
    return b;
}
} // namespace

wpabuf_ptr build_eapol_frame(const uint8_t *da, const uint8_t *own, bytes eapol, bool encrypt, bool qos) {
    static const uint8_t llc[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e};
    size_t hdr = qos ? 26 : 24;
    uint8_t *f = nullptr;
    wpabuf_ptr b = new_frame(hdr + sizeof(llc) + eapol.size(), &f);
    if (!b)
        return nullptr;
    f[0] = qos ? 0x88 : 0x08;
    f[1] = encrypt ? 0x42 : 0x02; // From DS, Protected
    std::memcpy(&f[4], da, 6);
    std::memcpy(&f[10], own, 6);
    std::memcpy(&f[16], own, 6);
    if (qos)
        f[24] = 7; // QoS control: TID 7
    std::memcpy(&f[hdr], llc, sizeof(llc));
    if (!eapol.empty())
        std::memcpy(&f[hdr + sizeof(llc)], eapol.data(), eapol.size());
    return b;
}

wpabuf_ptr build_action_frame(const uint8_t *dst, const uint8_t *src, const uint8_t *bssid, bytes body) {
    uint8_t *f = nullptr;
    wpabuf_ptr b = new_frame(24 + body.size(), &f);
    if (!b)
        return nullptr;
    f[0] = 0xd0;
    std::memcpy(&f[4], dst, 6);
    std::memcpy(&f[10], src, 6);
    std::memcpy(&f[16], bssid, 6);
    if (!body.empty())
        std::memcpy(&f[24], body.data(), body.size());
    return b;
}

bool auth_frame_needs_encrypt(bytes frame) {
    // Authentication body: algorithm (2), transaction (2), status (2).
    if (frame.size() < 28)
        return false;
    return get_le16(&frame[24]) == 1 && get_le16(&frame[26]) == 3;
}

} // namespace nl80211
