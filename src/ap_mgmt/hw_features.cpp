// Hardware modes, channel selection, the rate table, and HT operation:
// the HT elements, the per-radio HT counters, the HT operation mode and the
// dynamic 20 MHz fallback after a legacy Beacon.
#include "ap_mgmt/mgmt_internal.h"

namespace {

// These masks select bits of the two-octet HT Capabilities Info field, both in the AP's own
// ht_capab and in what a station sends. RX STBC takes two bits because it holds a number of
// spatial streams, so it is tested for non-zero rather than compared with one value.
constexpr uint16_t HT_CAP_HT40 = 0x0002;
constexpr uint16_t HT_CAP_GF = 0x0010;
constexpr uint16_t HT_CAP_TX_STBC = 0x0080;
constexpr uint16_t HT_CAP_RX_STBC = 0x0300;

ap_bss *first_bss(ap_iface *iface) { return iface && iface->num_bss ? iface->bss[0] : nullptr; }

// Rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s and 240 is 24 Mbit/s. The -1 ends a list,
// because the arrays are handed on as bare pointers without a length.
const int default_basic_b[] = {10, 20, -1};
const int default_basic_g[] = {10, 20, 55, 110, -1};
const int default_basic_a[] = {60, 120, 240, -1};

const int *default_basic(hw_mode_type m) {
    switch (m) {
    case hw_mode_type::ieee80211b:
        return default_basic_b;
    case hw_mode_type::ieee80211g:
        return default_basic_g;
    default:
        return default_basic_a;
    }
}

// Gives every BSS the frequency again with the given secondary offset.
void reapply_channel(ap_iface *iface, int sec_offset) {
    // Beacons are rebuilt before the radio is retuned, and also when no mode is selected. The HT
    // Operation element depends on ht40_fallback, not on sec_offset, so callers change that flag
    // first; otherwise an element built during this call would announce a different width.
    hw_select *hw = iface->hw;
    update_beacons(iface);
    if (!hw || !hw->current_mode)
        return;
    ap_config *conf = iface->conf;
    freq_params f{};
    f.mode = int(conf->hw_mode);
    f.freq = hw_get_freq(iface, conf->channel);
    f.channel = conf->channel;
    f.ht_enabled = conf->ieee80211n;
    f.sec_channel_offset = sec_offset;
    for (size_t i = 0; i < iface->num_bss; i++)
        if (ap_drv_set_freq(iface->bss[i], &f) != 0)
            debug_print(MSG_ERROR, "Could not set channel for kernel driver");
}

} // namespace

// Allocates the radio state on first use, zeroed, so the counters start at 0 and no mode is
// selected. The iface owns it until hw_select_deinit. Null means no iface or a failed allocation.
hw_select *iface_hw(ap_iface *iface) {
    if (!iface)
        return nullptr;
    if (!iface->hw)
        iface->hw = static_cast<hw_select *>(calloc(1, sizeof(hw_select)));
    return iface->hw;
}

void hw_select_deinit(ap_iface *iface) {
    if (!iface || !iface->hw)
        return;
    // The timer has iface as its context and reads iface->hw, so it is cancelled before the state
    // goes away. current_mode needs no free of its own, since it points into modes.
    eloop_cancel_timeouts(ht40_fallback_timer, iface, ELOOP_ANY_CTX);
    ap_list_deinit(iface);
    hw_modes_free(iface->hw->modes, iface->hw->num_modes);
    free(iface->hw->rates);
    free(iface->hw);
    iface->hw = nullptr;
}

const char *hw_mode_text(int mode) {
    switch (mode) {
    case 0:
        return "IEEE 802.11b";
    case 1:
        return "IEEE 802.11g";
    case 2:
        return "IEEE 802.11a";
    default:
        return "UNKNOWN";
    }
}

bool corvane_hw_mode_selected(const ap_iface *iface) {
    return iface && iface->hw && iface->hw->current_mode;
}

// First step in setting up a radio: corvane_select_hw_mode picks from the table fetched here, and
// corvane_prepare_rates builds on that pick. The iface takes over the array the driver returns. If
// there is none, the result is -1 and a table from an earlier call stays in place.
int corvane_get_hw_features(ap_iface *iface) {
    ap_bss *bss = first_bss(iface);
    hw_select *hw = iface_hw(iface);
    if (!bss || !hw)
        return -1;
    uint16_t num = 0, flags = 0;
    hw_mode *modes = nullptr;
    if (bss->driver && bss->driver->get_hw_feature_data)
        modes = bss->driver->get_hw_feature_data(bss->drv_priv, &num, &flags);
    if (!modes) {
        corvane_logger(bss, nullptr, LOGGER_MODULE_IEEE80211, LOGGER_DEBUG,
                       "Fetching hardware channel/rate support not supported.");
        return -1;
    }
    hw_modes_free(hw->modes, hw->num_modes);
    hw->modes = modes;
    hw->num_modes = num;
    // The old value pointed into the array just freed, so a mode has to be selected again after a
    // successful fetch.
    hw->current_mode = nullptr;
    for (int m = 0; m < num; m++) {
        hw_mode &mode = modes[m];
        for (int c = 0; c < mode.num_channels; c++) {
            hw_channel &ch = mode.channels[c];
            // An AP may not start on passive-scan, no-IBSS or radar channels.
            if (ch.flag & (CHAN_PASSIVE_SCAN | CHAN_NO_IBSS | CHAN_RADAR))
                ch.flag |= CHAN_DISABLED;
            if (ch.flag & CHAN_DISABLED)
                continue;
            debug_print(MSG_MSGDUMP, "Allowed channel: mode=%d chan=%d freq=%d MHz max_tx_power=%d dBm",
                        int(mode.mode), ch.chan, ch.freq, ch.max_tx_power);
        }
    }
    return 0;
}

// Returns 0 with current_mode set, -2 without state, configuration or a matching mode, -3 for
// channel 0, and -4 for a channel that is absent, disabled or without a usable secondary.
// current_mode is cleared first and set last, so after a failed selection the functions that
// depend on it see no mode.
int corvane_select_hw_mode(ap_iface *iface) {
    hw_select *hw = iface ? iface->hw : nullptr;
    ap_config *conf = iface ? iface->conf : nullptr;
    ap_bss *bss = first_bss(iface);
    if (!hw || !conf)
        return -2;
    hw->current_mode = nullptr;
    hw_mode *mode = nullptr;
    for (int i = 0; i < hw->num_modes; i++)
        if (hw->modes[i].mode == conf->hw_mode) {
            mode = &hw->modes[i];
            break;
        }
    if (!mode) {
        debug_print(MSG_ERROR, "Hardware does not support configured mode");
        corvane_logger(bss, nullptr, LOGGER_MODULE_IEEE80211, LOGGER_WARNING,
                       "Hardware does not support configured mode (%d) (hw_mode in corvane.conf)",
                       int(conf->hw_mode));
        return -2;
    }
    bool ok = false;
    // The scan does not stop at the first entry with the right number: one matching entry that
    // passes the checks is enough, and an unusable duplicate is skipped.
    for (int i = 0; i < mode->num_channels; i++) {
        const hw_channel &ch = mode->channels[i];
        if (ch.chan != conf->channel)
            continue;
        if (ch.flag & CHAN_DISABLED) {
            debug_print(MSG_ERROR, "channel [%i] (%i) is disabled for use in AP mode, flags: 0x%x", ch.chan, ch.freq,
                        unsigned(ch.flag));
            continue;
        }
        if (conf->secondary_channel) {
            // The two halves of a 40 MHz channel are four channel numbers apart. Channel 36 with
            // secondary_channel 1 looks for 40, and channel 40 with -1 looks for 36. The secondary
            // must be enabled too, since HT40 transmits on both.
            int sec = ch.chan + 4 * conf->secondary_channel;
            bool found = false;
            for (int j = 0; j < mode->num_channels; j++)
                if (mode->channels[j].chan == sec && !(mode->channels[j].flag & CHAN_DISABLED))
                    found = true;
            if (!found) {
                corvane_logger(bss, nullptr, LOGGER_MODULE_IEEE80211, LOGGER_WARNING,
                               "Configured HT40 secondary channel (%d) not found from the channel list of current "
                               "mode (%d) %s",
                               sec, int(mode->mode), hw_mode_text(int(mode->mode)));
                continue;
            }
        }
        ok = true;
    }
    if (conf->channel == 0) {
        debug_print(MSG_ERROR, "Channel not configured (hw_mode/channel in corvane.conf)");
        return -3;
    }
    if (!ok) {
        corvane_logger(bss, nullptr, LOGGER_MODULE_IEEE80211, LOGGER_WARNING,
                       "Configured channel (%d) not found from the channel list of current mode (%d) %s",
                       conf->channel, int(mode->mode), hw_mode_text(int(mode->mode)));
        corvane_logger(bss, nullptr, LOGGER_MODULE_IEEE80211, LOGGER_WARNING,
                       "Hardware does not support configured channel");
        return -4;
    }
    hw->current_mode = mode;
    return 0;
}

int corvane_prepare_rates(ap_iface *iface) {
    hw_select *hw = iface ? iface->hw : nullptr;
    if (!hw || !hw->current_mode)
        return -1;
    ap_config *conf = iface->conf;
    const hw_mode *mode = hw->current_mode;
    const int *basic = conf->basic_rates ? conf->basic_rates : default_basic(mode->mode);
    ap_bss *bss = first_bss(iface);
    if (bss && bss->driver && bss->driver->set_rate_sets &&
        bss->driver->set_rate_sets(bss->drv_priv, conf->supported_rates, basic, int(mode->mode)) != 0)
        debug_print(MSG_ERROR, "Failed to update rate sets in kernel module");

    free(hw->rates);
    hw->rates = nullptr;
    hw->num_rates = 0;
    // The extra entry leaves a zeroed one after the last rate and keeps the request above zero
    // bytes for a mode without rates.
    hw->rates = static_cast<rate_entry *>(calloc(size_t(mode->num_rates) + 1, sizeof(rate_entry)));
    if (!hw->rates) {
        debug_print(MSG_ERROR, "Failed to allocate memory for rate table.");
        return -1;
    }
    int num_basic = 0;
    for (int i = 0; i < mode->num_rates; i++) {
        int rate = mode->rates[i];
        if (conf->supported_rates && !rate_in_list(conf->supported_rates, rate))
            continue;
        rate_entry &r = hw->rates[hw->num_rates];
        r.rate = rate;
        r.flags = rate_in_list(basic, rate) ? RATE_BASIC : 0;
        if (r.flags & RATE_BASIC)
            num_basic++;
        debug_print(MSG_DEBUG, "RATE[%d] rate=%d flags=0x%x", hw->num_rates, r.rate, unsigned(r.flags));
        hw->num_rates++;
    }
    // If supported_rates leaves 60 and 120 but the basic set holds just 240, the table has two
    // entries, num_basic is 0 and the call fails. A radio that requires HT is exempt, since its
    // stations have the MCS rates as well.
    if ((hw->num_rates == 0 || num_basic == 0) && !(conf->ieee80211n && conf->require_ht)) {
        debug_print(MSG_ERROR, "No rates remaining in supported/basic rate sets (%d,%d).", hw->num_rates, num_basic);
        return -1;
    }
    return 0;
}

// Returns the frequency in MHz, or 0 when no mode is selected or the mode lacks the channel.
// CHAN_DISABLED is not looked at, so a result above 0 does not mean the channel may be used.
int hw_get_freq(ap_iface *iface, int channel) {
    hw_select *hw = iface ? iface->hw : nullptr;
    if (!hw || !hw->current_mode)
        return 0;
    for (int i = 0; i < hw->current_mode->num_channels; i++)
        if (hw->current_mode->channels[i].chan == channel)
            return hw->current_mode->channels[i].freq;
    return 0;
}

// ---------------------------------------------------------------------------
// HT elements and counters
// ---------------------------------------------------------------------------

uint8_t *build_ht_capabilities_element(ap_bss *bss, uint8_t *pos, size_t room) {
    hw_select *hw = bss->iface ? bss->iface->hw : nullptr;
    // The element is written whole or not at all. Returning pos unchanged lets callers chain
    // builders without checking each one; the 2 is for the ID and length octets.
    if (!bss_ht_enabled(bss) || !hw || !hw->current_mode || room < 2 + HT_CAPAB_LEN)
        return pos;
    uint8_t *p = pos;
    *p++ = EID_HT_CAP;
    *p++ = HT_CAPAB_LEN;
    memset(p, 0, HT_CAPAB_LEN);
    put_le16(p, uint16_t(bss->iconf->ht_capab));
    p[2] = hw->current_mode->a_mpdu_params;
    memcpy(p + 3, hw->current_mode->mcs_set, 16);
    return p + HT_CAPAB_LEN;
}

uint8_t *build_ht_operation_element(ap_bss *bss, uint8_t *pos, size_t room) {
    if (!bss_ht_enabled(bss) || room < 2 + HT_OPER_LEN)
        return pos;
    hw_select *hw = bss->iface ? bss->iface->hw : nullptr;
    uint8_t *p = pos;
    *p++ = EID_HT_OPERATION;
    *p++ = HT_OPER_LEN;
    memset(p, 0, HT_OPER_LEN);
    p[0] = uint8_t(bss->iconf->channel);
    // During the fallback p[1] stays 0: no secondary channel and 20 MHz width. Otherwise 0x05 is
    // the any-width bit 4 plus 1 for above, and 0x07 is 4 plus 3 for below.
    if (!hw || !hw->ht40_fallback) {
        if (bss->iconf->secondary_channel > 0)
            p[1] = 0x05; // secondary above, any channel width
        else if (bss->iconf->secondary_channel < 0)
            p[1] = 0x07; // secondary below, any channel width
    }
    put_le16(p + 2, hw ? hw->ht_op_mode : 0);
    return p + HT_OPER_LEN;
}

int ht_operation_update(ap_iface *iface) {
    hw_select *hw = iface ? iface->hw : nullptr;
    if (!hw || !iface->conf || !iface->conf->ieee80211n)
        return 0;
    debug_print(MSG_DEBUG, "%s current operation mode=0x%X", "corvane_ht_operation_update", hw->ht_op_mode);
    int changes = 0;
    uint16_t m = hw->ht_op_mode;
    bool non_gf = hw->num_sta_ht_no_gf > 0;
    // The bit is flipped only when it differs from what the counters imply, so XOR gives the right
    // value and leaves the other bits alone. The count returned, 0 to 3, tells callers whether
    // beacons need a rebuild.
    if (non_gf != bool(m & HT_OPMODE_NON_GF_PRESENT)) {
        m ^= HT_OPMODE_NON_GF_PRESENT;
        changes++;
    }
    bool non_ht = hw->num_sta_no_ht > 0 || hw->olbc_ht;
    if (non_ht != bool(m & HT_OPMODE_NON_HT_PRESENT)) {
        m ^= HT_OPMODE_NON_HT_PRESENT;
        changes++;
    }
    // The first matching case wins, strongest protection first. One non-HT station and two 20 MHz
    // HT stations give 3; once num_sta_no_ht is 0 the same radio gives 2 if it has HT40, and
    // olbc_ht alone gives 1.
    uint16_t op;
    if (hw->num_sta_no_ht > 0)
        op = 3;
    else if ((iface->conf->ht_capab & HT_CAP_HT40) && hw->num_sta_ht_20mhz > 0)
        op = 2;
    else if (hw->olbc_ht)
        op = 1;
    else
        op = 0;
    if ((m & HT_OPMODE_OP_MASK) != op) {
        m = uint16_t((m & ~HT_OPMODE_OP_MASK) | op);
        changes++;
    }
    hw->ht_op_mode = m;
    debug_print(MSG_DEBUG, "%s new operation mode=0x%X changes=%d", "corvane_ht_operation_update", m, changes);
    return changes;
}

// Expects STA_HT and ht_capabilities to be up to date. The *_counted marks on the station make
// sure that a repeated association does not raise a radio counter twice.
void update_sta_ht(ap_bss *bss, sta_entry *sta) {
    ap_iface *iface = bss->iface;
    hw_select *hw = iface_hw(iface);
    if (!hw)
        return;
    if (sta->flags & STA_HT) {
        uint16_t info = get_le16(sta->ht_capabilities);
        debug_print(MSG_DEBUG, "HT: STA " MACSTR " HT Capabilities Info: 0x%04x", MAC2STR(sta->addr), info);
        if (!(info & HT_CAP_GF) && !sta->no_ht_gf_counted) {
            sta->no_ht_gf_counted = 1;
            hw->num_sta_ht_no_gf++;
            debug_print(MSG_DEBUG, "%s STA " MACSTR " - no greenfield, num of non-gf stations %d", "update_sta_ht",
                        MAC2STR(sta->addr), hw->num_sta_ht_no_gf);
        }
        if (!(info & HT_CAP_HT40) && !sta->ht_20mhz_counted) {
            sta->ht_20mhz_counted = 1;
            hw->num_sta_ht_20mhz++;
            debug_print(MSG_DEBUG, "%s STA " MACSTR " - 20 MHz HT, num of 20MHz HT STAs %d", "update_sta_ht",
                        MAC2STR(sta->addr), hw->num_sta_ht_20mhz);
        }
    } else if (!sta->no_ht_counted) {
        sta->no_ht_counted = 1;
        hw->num_sta_no_ht++;
        if (bss->iconf && bss->iconf->ieee80211n)
            debug_print(MSG_DEBUG, "%s STA " MACSTR " - no HT, num of non-HT stations %d", "update_sta_no_ht",
                        MAC2STR(sta->addr), hw->num_sta_no_ht);
    }
    if (ht_operation_update(iface) > 0)
        update_beacons(iface);
}

void sta_ht_capab_for_driver(ap_bss *bss, const uint8_t *sta_ht, uint8_t *out) {
    memcpy(out, sta_ht, HT_CAPAB_LEN);
    uint16_t own = uint16_t(bss->iconf ? bss->iconf->ht_capab : 0);
    // Features the AP lacks are masked out, but 0x038c keeps the station's STBC and SM power save
    // bits, which describe one direction or the station alone. STBC is then matched crosswise: the
    // station's TX needs our RX and the reverse. With own 0x0002 and a station sending 0x01ee, the
    // mask leaves 0x018e and the STBC steps leave 0x000e.
    uint16_t info = uint16_t(get_le16(sta_ht) & (own | 0x038c));
    if (!(own & HT_CAP_RX_STBC))
        info &= uint16_t(~HT_CAP_TX_STBC);
    if (!(own & HT_CAP_TX_STBC))
        info &= uint16_t(~HT_CAP_RX_STBC);
    put_le16(out, info);
}

// ---------------------------------------------------------------------------
// Dynamic 20 MHz fallback
// ---------------------------------------------------------------------------

void legacy_beacon_seen(ap_iface *iface) {
    if (!iface || !iface->conf || iface->conf->dynamic_ht40 == 0)
        return;
    hw_select *hw = iface_hw(iface);
    if (!hw)
        return;
    // The flag is set before the channel is applied again so that the HT Operation element already
    // drops the secondary channel. Later legacy Beacons skip this step.
    if (!hw->ht40_fallback) {
        hw->ht40_fallback = true;
        reapply_channel(iface, 0);
    }
    // legacy_seen doubles as the mark that a timer is pending, so a stream of Beacons does not add
    // one timer per frame; they just move last_legacy_beacon forward.
    if (!hw->legacy_seen)
        mgmt_add_timeout(iface, unsigned(iface->conf->dynamic_ht40), 0, ht40_fallback_timer, iface, nullptr);
    os_now(&hw->last_legacy_beacon);
    hw->legacy_seen = true;
}

void ht40_fallback_timer(void *eloop_ctx, void *) {
    auto *iface = static_cast<ap_iface *>(eloop_ctx);
    hw_select *hw = iface->hw;
    if (!hw)
        return;
    os_time now;
    os_now(&now);
    // With dynamic_ht40 at 30, a first Beacon at second 100 and the latest at 120, the timer fires
    // at 130, finds 30 + 120 - 130 = 20 seconds left and arms itself again for that long.
    long remaining = iface->conf->dynamic_ht40 + hw->last_legacy_beacon.sec - now.sec;
    if (remaining > 0) {
        mgmt_add_timeout(iface, unsigned(remaining), 0, ht40_fallback_timer, iface, nullptr);
        return;
    }
    // Both flags are cleared before the channel is restored, so the element offers the secondary
    // again and the next legacy Beacon starts a new fallback.
    hw->legacy_seen = false;
    hw->ht40_fallback = false;
    reapply_channel(iface, iface->conf->secondary_channel);
}
