// HT capability check against the hardware and the 20/40 MHz decision:
// the HT40 channel-pair rule and the neighbour scan that may move or refuse
// the secondary channel before the radio starts.
#include "ap_mgmt/mgmt_internal.h"

namespace {

constexpr uint16_t HT_CAP_HT40 = 0x0002;
constexpr uint16_t HT_CAP_SMPS = 0x000c;
constexpr uint16_t HT_CAP_RX_STBC = 0x0300;

struct ht_bit {
    uint16_t mask;
    const char *name;
    // How want and have are compared: plain is a yes-or-no bit, smps a field whose full-mask value
    // is accepted on any hardware, and rx_stbc a number that must not exceed the hardware's.
    enum { plain, smps, rx_stbc } kind;
};
constexpr ht_bit ht_bits[] = {
    {0x0001, "[LDPC]", ht_bit::plain},          {HT_CAP_HT40, "[HT40*]", ht_bit::plain},
    {HT_CAP_SMPS, "[SMPS-*]", ht_bit::smps},    {0x0010, "[GF]", ht_bit::plain},
    {0x0020, "[SHORT-GI-20]", ht_bit::plain},   {0x0040, "[SHORT-GI-40]", ht_bit::plain},
    {0x0080, "[TX-STBC]", ht_bit::plain},       {HT_CAP_RX_STBC, "[RX-STBC*]", ht_bit::rx_stbc},
    {0x0400, "[DELAYED-BA]", ht_bit::plain},    {0x0800, "[MAX-AMSDU-7935]", ht_bit::plain},
    {0x1000, "[DSSS_CCK-40]", ht_bit::plain},   {0x2000, "[PSMP]", ht_bit::plain},
    {0x8000, "[LSIG-TXOP-PROT]", ht_bit::plain},
};

// Lower channel of each permitted pair. Primary 40 with secondary below gives 36 as the lower one
// and passes; primary 40 with secondary above gives 40, which is not listed, and is refused.
constexpr int ht40_lower_5ghz[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157, 184, 192};

ap_bss *first_bss(ap_iface *iface) { return iface && iface->num_bss ? iface->bss[0] : nullptr; }

bool channel_enabled(const hw_mode *mode, int chan) {
    for (int i = 0; i < mode->num_channels; i++)
        if (mode->channels[i].chan == chan && !(mode->channels[i].flag & CHAN_DISABLED))
            return true;
    return false;
}

// No secondary channel means plain 20 MHz and passes at once. Otherwise the secondary must be
// enabled in the current mode, and in the 5 GHz band the pair must also be listed in
// ht40_lower_5ghz.
bool ht40_pair_allowed(ap_iface *iface) {
    ap_config *conf = iface->conf;
    hw_select *hw = iface->hw;
    if (!conf->secondary_channel)
        return true;
    if (!hw || !hw->current_mode)
        return false;
    // secondary_channel is a direction, 1 for above and -1 for below, and 20 MHz is four channel
    // numbers: 36 with 1 gives 40.
    int pri = conf->channel, sec = pri + 4 * conf->secondary_channel;
    debug_print(MSG_DEBUG, "HT40: control channel: %d  secondary channel: %d", pri, sec);
    if (!channel_enabled(hw->current_mode, sec)) {
        debug_print(MSG_ERROR, "HT40 secondary channel %d not allowed", sec);
        return false;
    }
    if (hw->current_mode->mode == hw_mode_type::ieee80211a) {
        int lower = conf->secondary_channel > 0 ? pri : sec;
        bool ok = false;
        for (int c : ht40_lower_5ghz)
            ok |= c == lower;
        if (!ok) {
            debug_print(MSG_ERROR, "HT40 channel pair (%d, %d) not allowed", pri, conf->secondary_channel);
            return false;
        }
    }
    return true;
}

// Primary and secondary channel of a neighbour from its HT Operation element.
void neighbour_channels(const scan_result *r, int *pri, int *sec) {
    *pri = *sec = 0;
    auto ies = scan_result_ies(r);
    elem_set e;
    parse_elements(ies.data(), ies.size(), &e, 0);
    // Both results stay 0 when there is no usable HT Operation element, so callers test sec to
    // find out whether the neighbour runs 40 MHz.
    if (!e.ht_operation || e.ht_operation_len < HT_OPER_LEN)
        return;
    *pri = e.ht_operation[0];
    if (!(e.ht_operation[1] & 0x04))
        return;
    // The low two bits give the side of the secondary channel. On primary 40, an octet of 0x05
    // yields 44 and 0x07 yields 36; other values leave sec at 0.
    switch (e.ht_operation[1] & 0x03) {
    case 1:
        *sec = *pri + 4;
        break;
    case 3:
        *sec = *pri - 4;
        break;
    default:
        break;
    }
}

// Reverses the roles within the same 40 MHz: channel 36 with 1 becomes 40 with -1. The channel
// must be changed first, while the old sign is still there.
void swap_pri_sec(ap_config *conf) {
    conf->channel += 4 * conf->secondary_channel;
    conf->secondary_channel = -conf->secondary_channel;
}

// Adjusts the order of the pair and does not refuse it, hence the constant true. It may change
// conf->channel, so the primary channel after the scan can differ from the configured one.
bool check_5ghz(ap_iface *iface, const scan_results *res) {
    ap_config *conf = iface->conf;
    int pri_freq = hw_get_freq(iface, conf->channel);
    int sec_freq = pri_freq + 20 * conf->secondary_channel;
    int pri_bss = 0, sec_bss = 0;
    for (size_t i = 0; i < res->num; i++) {
        pri_bss += res->res[i]->freq == pri_freq;
        sec_bss += res->res[i]->freq == sec_freq;
    }
    // When others use our secondary frequency and none our primary, swapping puts our primary on
    // theirs and leaves our secondary free of Beacons.
    if (sec_bss && !pri_bss) {
        debug_print(MSG_INFO, "Switch own primary and secondary channel to get secondary channel with no Beacons "
                              "from other BSSes");
        swap_pri_sec(conf);
    }
    // Read again from conf because the swap above may have exchanged the two.
    int pri = conf->channel, sec = pri + 4 * conf->secondary_channel;
    bool match = false;
    for (size_t i = 0; i < res->num && !match; i++) {
        int bp, bs;
        neighbour_channels(res->res[i], &bp, &bs);
        match = bs && bp == pri && bs == sec;
    }
    // A neighbour with exactly our pair settles the order. Failing that, the first one using the
    // reverse order makes us adopt it; the break keeps a second such neighbour from swapping back.
    if (!match) {
        for (size_t i = 0; i < res->num; i++) {
            int bp, bs;
            neighbour_channels(res->res[i], &bp, &bs);
            if (bs && bp == sec && bs == pri) {
                debug_print(MSG_INFO, "Switch own primary and secondary channel due to BSS overlap with " MACSTR,
                            MAC2STR(res->res[i]->bssid));
                swap_pri_sec(conf);
                break;
            }
        }
    }
    return true;
}

bool check_24ghz(ap_iface *iface, const scan_results *res) {
    ap_config *conf = iface->conf;
    int pri_freq = hw_get_freq(iface, conf->channel);
    int sec_freq = pri_freq + 20 * conf->secondary_channel;
    // Channel 6 with the secondary above has 2437 and 2457 MHz, so the centre is 2447 and the
    // affected range 2422 to 2472 MHz.
    int centre = (pri_freq + sec_freq) / 2;
    int lo = centre - 25, hi = centre + 25;
    debug_print(MSG_DEBUG, "40 MHz affected channel range: [%d,%d] MHz", lo, hi);
    for (size_t i = 0; i < res->num; i++) {
        const scan_result *r = res->res[i];
        int bp, bs;
        neighbour_channels(r, &bp, &bs);
        int pri = r->freq, sec = pri;
        if (bs)
            sec = pri + (bs > bp ? 20 : -20);
        // A neighbour is ignored only if both of its channels lie outside the range; without a
        // secondary, sec equals pri and the two tests coincide.
        if ((pri < lo || pri > hi) && (sec < lo || sec > hi))
            continue;
        debug_print(MSG_DEBUG, "Neighboring BSS: " MACSTR " freq=%d pri=%d sec=%d", MAC2STR(r->bssid), r->freq, bp,
                    bs);
        // A 40 MHz neighbour in range must use our very pair in the same order, or 40 MHz is
        // refused. Neighbours on 20 MHz are logged but do not block it, and no swap is tried as in
        // check_5ghz.
        if (bs && (pri != pri_freq || sec != sec_freq)) {
            debug_print(MSG_DEBUG, "40 MHz pri/sec mismatch with BSS " MACSTR " <%d,%d> (chan=%d%c) vs. <%d,%d>",
                        MAC2STR(r->bssid), pri, sec, bp, sec > pri ? '+' : '-', pri_freq, sec_freq);
            return false;
        }
    }
    return true;
}

void finish_setup(ap_iface *iface, int err) {
    if (iface->complete_setup)
        iface->complete_setup(iface, err);
}

void ht40_scan_done(ap_iface *iface) {
    // Cleared first, so that results of a later scan do not run this check again. Each path below
    // ends in finish_setup, since the setup waits for it.
    iface->scan_cb = nullptr;
    ap_bss *bss = first_bss(iface);
    scan_results *res = bss ? ap_drv_get_scan_results(bss) : nullptr;
    hw_select *hw = iface->hw;
    if (!res || !hw || !hw->current_mode) {
        scan_results_free(res);
        finish_setup(iface, -1);
        return;
    }
    ap_config *conf = iface->conf;
    bool allowed =
        hw->current_mode->mode == hw_mode_type::ieee80211a ? check_5ghz(iface, res) : check_24ghz(iface, res);
    scan_results_free(res);
    if (!allowed) {
        debug_print(MSG_INFO, "20/40 MHz operation not permitted on channel pri=%d sec=%d based on overlapping BSSes",
                    conf->channel, conf->channel + 4 * conf->secondary_channel);
        // A refusal is not an error: the interface falls back to 20 MHz. With no secondary
        // channel, ht40_pair_allowed passes and the setup completes with 0.
        conf->secondary_channel = 0;
        conf->ht_capab &= ~HT_CAP_HT40;
    }
    finish_setup(iface, ht40_pair_allowed(iface) ? 0 : -1);
}

} // namespace

// Returns 0 when the setup can go on at once, -1 on failure, and 1 when a scan was started; in
// that last case ht40_scan_done reports the outcome through complete_setup.
int corvane_check_ht40(ap_iface *iface) {
    ap_config *conf = iface ? iface->conf : nullptr;
    if (!conf || !conf->ieee80211n)
        return 0;
    hw_select *hw = iface->hw;
    if (!hw || !hw->current_mode)
        return -1;
    uint16_t want = uint16_t(conf->ht_capab), have = hw->current_mode->ht_capab;
    for (const ht_bit &b : ht_bits) {
        bool bad = false;
        switch (b.kind) {
        case ht_bit::plain:
            bad = (want & b.mask) && !(have & b.mask);
            break;
        case ht_bit::smps:
            bad = (want & b.mask) != (have & b.mask) && (want & b.mask) != HT_CAP_SMPS;
            break;
        case ht_bit::rx_stbc:
            // Both values are masked in place, so they compare like the counts they hold: wanting
            // 0x0200 with 0x0100 available fails, while 0x0100 with 0x0300 passes.
            bad = (want & b.mask) > (have & b.mask);
            break;
        }
        if (bad) {
            debug_print(MSG_ERROR, "Driver does not support configured HT capability %s", b.name);
            return -1;
        }
    }
    if (!conf->secondary_channel)
        return ht40_pair_allowed(iface) ? 0 : -1;
    debug_print(MSG_DEBUG, "Scan for neighboring BSSes prior to enabling 40 MHz channel");
    ap_bss *bss = first_bss(iface);
    scan_params params{};
    // Only neighbours in the own band count. Scanning every band a radio
    // has (6 GHz included) can outlast the driver's scan time-out, and the
    // check would then run on an empty result.
    const hw_mode *mode = hw->current_mode;
    // The extra zeroed entry ends the list even if all channels are enabled.
    int *freqs = static_cast<int *>(os_zero_alloc(sizeof(int) * (size_t(mode->num_channels) + 1)));
    if (freqs) {
        int n = 0;
        for (int i = 0; i < mode->num_channels; i++)
            if (!(mode->channels[i].flag & CHAN_DISABLED))
                freqs[n++] = mode->channels[i].freq;
        params.freqs = n ? freqs : nullptr;
    }
    // A driver without the operation cannot scan.
    int ret = bss && bss->driver && bss->driver->scan ? bss->driver->scan(bss->drv_priv, &params) : -1;
    free(freqs);
    if (ret < 0) {
        debug_print(MSG_ERROR, "Failed to request a scan of neighboring BSSes");
        return -1;
    }
    // Set only after the driver accepted the request, so a failed start leaves no callback behind.
    iface->scan_cb = ht40_scan_done;
    return 1;
}
