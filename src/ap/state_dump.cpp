// The state dump written on SIGUSR1: one text file per BSS with every
// station, its flags and its 802.1X state.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ap/ap.h"
#include "ap_base/ap_base.h"
#include "ap_eap/ap_eap.h"
#include "ap_mgmt/ap_mgmt.h"
#include "runtime/runtime.h"

namespace {

// Labels in the order the dump prints them (the HT bit is not printed).
struct flag_label {
    // Tested against sta->flags with a bitwise and.
    uint32_t bit;
    const char *text;
};
constexpr flag_label flag_labels[] = {
    {STA_AUTH, "[AUTH]"},
    {STA_ASSOC, "[ASSOC]"},
    {STA_PS, "[PS]"},
    {STA_TIM, "[TIM]"},
    {STA_PERM, "[PERM]"},
    {STA_AUTHORIZED, "[AUTHORIZED]"},
    {STA_PENDING_POLL, "[PENDING_POLL"},
    {STA_SHORT_PREAMBLE, "[SHORT_PREAMBLE]"},
    {STA_PREAUTH, "[PREAUTH]"},
    {STA_WMM, "[WMM]"},
    {STA_MFP, "[MFP]"},
    {STA_WPS, "[WPS]"},
    {STA_MAYBE_WPS, "[MAYBE_WPS]"},
    {STA_WDS, "[WDS]"},
    {STA_NONERP, "[NonERP]"},
    {STA_WPS2, "[WPS2]"},
};

void dump_station(FILE *f, const sta_entry *sta) {
    fprintf(f, "\nSTA=" MACSTR "\n", MAC2STR(sta->addr));
    // The raw flags are printed as well, so a bit without a label still shows in the hex value.
    fprintf(f, "  AID=%d flags=0x%x ", sta->aid, sta->flags);
    for (const flag_label &l : flag_labels)
        if (sta->flags & l.bit)
            fputs(l.text, f);
    fprintf(f, "\n  capability=0x%x listen_interval=%d\n", sta->capability, sta->listen_interval);
    fputs("  supported_rates=", f);
    for (size_t i = 0; i < sta->supported_rates_len; i++)
        fprintf(f, "%02x ", sta->supported_rates[i]);
    fputc('\n', f);
    fprintf(f, "  timeout_next=%s\n", sta_timeout_name(sta->timeout_next));
    ieee8021x_dump_state(f, sta);
}

struct dump_ctx {
    // Carries the open stream through the untyped context pointer of station_for_each; dump_bss
    // keeps it on its stack for the length of that call.
    FILE *f;
};

int dump_one(ap_bss *, sta_entry *sta, void *ctx) {
    dump_station(static_cast<dump_ctx *>(ctx)->f, sta);
    return 0;
}

void dump_bss(ap_bss *bss) {
    const char *path = bss->conf->dump_file;
    if (!path) {
        debug_print(MSG_DEBUG, "Dump file not defined - ignoring dump request");
        return;
    }
    debug_print(MSG_DEBUG, "Dumping corvane state to '%s'", path);
    // Written beside the target with owner-only access and renamed over it,
    // so a reader never sees half a dump and the file is never anyone's but ours.
    size_t tmp_len = strlen(path) + 8;
    // The 8 extra bytes are the dot, six X characters and the terminator: a path of 12 characters
    // needs 20.
    malloc_ptr<char> tmp(static_cast<char *>(malloc(tmp_len)));
    if (!tmp) {
        debug_print(MSG_WARNING, "Could not open dump file '%s' for writing.", path);
        return;
    }
    snprintf(tmp.get(), tmp_len, "%s.XXXXXX", path);
    // mkostemp replaces the X characters in tmp with the name it chose, so tmp names the real file
    // from here on. It lies in the target's directory, which keeps the later rename within one
    // file system.
    int fd = mkostemp(tmp.get(), O_CLOEXEC);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        // When fdopen fails it leaves the descriptor open, so both it and the new file must be
        // removed by hand.
        if (fd >= 0) {
            close(fd);
            unlink(tmp.get());
        }
        debug_print(MSG_WARNING, "Could not open dump file '%s' for writing.", path);
        return;
    }

    time_t now = time(nullptr);
    char when[32];
    // ctime_r ends its text with a newline, which is why the header format below has none and the
    // fallback supplies one. It needs 26 bytes of the 32.
    if (!ctime_r(&now, when))
        snprintf(when, sizeof(when), "\n");
    fprintf(f, "corvane state dump - %s", when);
    // Without a selected hardware mode the counters are printed as 0.
    const hw_select *hw = bss->iface ? bss->iface->hw : nullptr;
    fprintf(f, "num_sta=%d num_sta_non_erp=%d num_sta_no_short_slot_time=%d\nnum_sta_no_short_preamble=%d\n",
            station_count(bss), hw ? hw->num_sta_non_erp : 0, hw ? hw->num_sta_no_short_slot_time : 0,
            hw ? hw->num_sta_no_short_preamble : 0);
    dump_ctx ctx{f};
    station_for_each(bss, dump_one, &ctx);

    // The error flag must be read before fclose ends the stream. fclose stands first in the next
    // expression so that it runs even after an error, and its result also covers data flushed only
    // then.
    bool ok = !ferror(f);
    ok = fclose(f) == 0 && ok;
    // After a write error the rename is skipped, so an earlier dump at the path stays as it was.
    if (!ok || rename(tmp.get(), path) != 0) {
        debug_print(MSG_WARNING, "Could not write dump file '%s': %s", path, strerror(errno));
        unlink(tmp.get());
    }
}

} // namespace

void corvane_state_dump(ap_iface *iface) {
    // A failed dump only logs and returns, so the remaining BSSs still get theirs.
    for (size_t i = 0; i < iface->num_bss; i++)
        if (iface->bss[i] && iface->bss[i]->conf)
            dump_bss(iface->bss[i]);
}
