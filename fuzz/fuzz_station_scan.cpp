// Scan results from the air through the station: ordering, the BSS table
// (add, update with changed elements, expiry) and network selection with
// its association attempt. The input is a run of results, each a 10-octet
// header (BSSID tail, frequency pick, level, noise, qual, capability bits,
// flags) and a length-prefixed block of elements; the same results are
// delivered twice so that updates of existing entries are reached.
#include "fuzz_station_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sta_iface *iface = fuzz_station::add_iface(size && (data[0] & 1));
    if (!iface)
        return 0;
    static const int freqs[] = {2412, 2437, 5180, 0};
    byte_reader r({data, size});
    r.skip(1);
    for (int n = 0; n < 32 && r.remaining() >= 11; n++) {
        auto head = r.bytes(10);
        uint8_t len = *r.u8();
        auto ies = r.bytes(len);
        if (!ies)
            ies = r.bytes(r.remaining());
        const uint8_t *h = head->data();
        scan_result res{};
        uint8_t bssid[6] = {0x02, 0, 0, 0, h[0], h[1]};
        memcpy(res.bssid, bssid, 6);
        res.freq = freqs[h[2] & 3];
        res.level = int8_t(h[3]);
        res.noise = int8_t(h[4]);
        res.qual = h[5];
        res.caps = get_le16(h + 6);
        res.flags = h[8] & 0x0f;
        res.age = h[9];
        fake_driver_add_scan_result(res, {ies->begin(), ies->end()}, {ies->begin(), ies->end()});
    }
    for (int round = 0; round < 2; round++) {
        driver_event_emit(iface, driver_event::EVENT_SCAN_RESULTS, nullptr);
        // Every entry an association points at must be in the table.
        if (iface->current_bss && !bss_get_id(iface, iface->current_bss->id))
            abort();
        if (round == 0 && !fake_driver_state().scan.empty())
            fake_driver_state().scan.pop_back();
    }
    for (bss_entry *b = iface->bss.id_head; b; b = b->id_next)
        if (b->ssid_len > SSID_MAX_LEN)
            abort();
    fuzz_station::done(iface);
    return 0;
}
