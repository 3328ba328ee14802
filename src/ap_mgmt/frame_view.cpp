// Parses a received management frame once into a typed view. Handlers read
// only the view, so no handler indexes the raw octets itself.
#include "ap_mgmt/mgmt_internal.h"

namespace {

// Fixed fields after the 24-octet header, by subtype (IEEE 802.11 8.3.3).
struct fixed_row {
    uint8_t subtype;
    uint8_t len;
};
constexpr fixed_row fixed_table[] = {
    {STYPE_ASSOC_REQ, 4},     // capability, listen interval
    {STYPE_ASSOC_RESP, 6},    // capability, status, AID
    {STYPE_REASSOC_REQ, 10},  // capability, listen interval, current AP
    {STYPE_REASSOC_RESP, 6},  // capability, status, AID
    {STYPE_PROBE_REQ, 0},     // elements only
    {STYPE_PROBE_RESP, 12},   // timestamp, beacon interval, capability
    {STYPE_BEACON, 12},       // timestamp, beacon interval, capability
    {STYPE_DISASSOC, 2},      // reason
    {STYPE_AUTH, 6},          // algorithm, transaction, status
    {STYPE_DEAUTH, 2},        // reason
    {STYPE_ACTION, 1},        // category
};

} // namespace

size_t mgmt_fixed_len(unsigned subtype) {
    for (const auto &r : fixed_table)
        if (r.subtype == subtype)
            return r.len;
    return 0;
}

bool mgmt_parse(std::span<const uint8_t> frame, mgmt_view *v) {
    *v = mgmt_view{};
    v->raw = frame;
    byte_reader r(frame);
    auto fc = r.le16();
    if (!fc || !r.skip(2))
        return false;
    auto da = r.bytes(6), sa = r.bytes(6), bssid = r.bytes(6);
    if (!da || !sa || !bssid || !r.skip(2))
        return false;
    v->fc = *fc;
    v->subtype = fc_subtype(*fc);
    v->protected_frame = (*fc & FC_ISWEP) != 0;
    v->da = da->data();
    v->sa = sa->data();
    v->bssid = bssid->data();
    if (r.remaining() < mgmt_fixed_len(v->subtype))
        return true;
    v->fixed_ok = true;
    switch (v->subtype) {
    case STYPE_ASSOC_REQ:
    case STYPE_REASSOC_REQ:
        v->capab = *r.le16();
        v->listen_interval = *r.le16();
        if (v->subtype == STYPE_REASSOC_REQ)
            v->current_ap = r.bytes(6)->data();
        break;
    case STYPE_ASSOC_RESP:
    case STYPE_REASSOC_RESP:
        v->capab = *r.le16();
        v->status = *r.le16();
        v->aid = *r.le16();
        break;
    case STYPE_PROBE_RESP:
    case STYPE_BEACON:
        r.skip(8);
        v->beacon_int = *r.le16();
        v->capab = *r.le16();
        break;
    case STYPE_DISASSOC:
    case STYPE_DEAUTH:
        v->reason = *r.le16();
        break;
    case STYPE_AUTH:
        v->auth_alg = *r.le16();
        v->auth_transaction = *r.le16();
        v->status = *r.le16();
        break;
    case STYPE_ACTION:
        v->action = r.rest();
        v->category = v->action[0];
        r.skip(r.remaining());
        break;
    default:
        break;
    }
    v->ies = r.rest();
    return true;
}
