# Join/leave soak of one corvane with two BSSes on one radio: an open BSS
# joined by the kernel's own connect logic on the second radio, and a
# WPA2-PSK BSS joined by iwd on the third, in alternating cycles. Every
# cycle must complete (station authorized by the access point, then gone
# from it), the sanitizers must stay silent, the station table must be
# empty at the end, and the daemon's resident memory after the last cycle
# must be within 64 KiB of what it was after the first (after one warm-up
# join of each kind).
#
# CV_SCENARIO_SOAK_CYCLES sets the count (default 100; the full soak is
# 1000).
need_binary
CYCLES=${CV_SCENARIO_SOAK_CYCLES:-100}
OPEN=cv-soak-open
WPA2=cv-soak-wpa2
PASS=soak-passphrase-1

vm_radios 3
mkdir -p /var/lib/iwd
cat >/tmp/soak.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$OPEN
hw_mode=g
channel=1
bss=${WLAN0}_1
ssid=$WPA2
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PASS
CONF
# No quarantine: freed blocks are reused at once, so resident memory
# follows what the daemon holds, not what the sanitizer keeps back.
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0 \
UBSAN_OPTIONS=print_stacktrace=1 bg ap "$CV_BIN" -d -t /tmp/soak.conf
check "corvane sets up both BSSes" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" ||
    { tail -30 "$CV_OUT/ap.log"; exit 1; }
AP_PID=$(pid_of ap)
BSS_OPEN=$WLAN0 BSS_WPA2=${WLAN0}_1

# The kernel's station on radio 1; iwd on radio 2 knows the WPA2 network.
KSTA=$WLAN1
KSTA_ADDR=$(cat "/sys/class/net/$KSTA/address")
ip link set "$KSTA" up
check "iwd on the third radio" iwd_start "$PHY2" || exit 1
iwd_has_device() { iwc device list | grep -q "$PHY2"; }
check "iwd reports its device" wait_for 15 iwd_has_device || exit 1
ISTA=$(dev_of "$PHY2")
ISTA_ADDR=$(cat "/sys/class/net/$ISTA/address")
both_see() {
    iw dev "$KSTA" scan freq 2412 | grep -q "SSID: $OPEN" &&
        { iwc station "$ISTA" scan; sleep 1; iwc station "$ISTA" get-networks | grep -q " $WPA2 "; }
}
check "both stations see their networks" wait_for 40 both_see || exit 1

# Resident memory from the page tables: VmRSS counts page faults in batches
# and may lag by more than the limit.
rss_kib() { awk '/^Rss:/ {print $2}' "/proc/$AP_PID/smaps_rollup"; }
authorized() { iw dev "$1" station get "$2" 2>/dev/null | grep -q 'authorized:.*yes'; }
known() { iw dev "$1" station get "$2" >/dev/null 2>&1; }

ksta_linked() { iw dev "$KSTA" link | grep -q 'Connected to'; }
ista_connected() { iwc station "$ISTA" show | grep -q 'State *connected'; }

# One cycle: join until both the station and the access point say so
# (authorized), leave, the access point forgets the station. Prints why
# when it does not complete.
cycle_open() {
    iw dev "$KSTA" connect "$OPEN" 2412 >/dev/null 2>&1
    wait_for 20 authorized "$BSS_OPEN" "$KSTA_ADDR" >/dev/null ||
        { echo "open: $KSTA_ADDR not authorized; station: $(iw dev "$KSTA" link | head -1)"; return 1; }
    wait_for 10 ksta_linked >/dev/null || { echo "open: station reports no link"; return 1; }
    iw dev "$KSTA" disconnect >/dev/null 2>&1
    wait_for 20 not known "$BSS_OPEN" "$KSTA_ADDR" >/dev/null ||
        { echo "open: $KSTA_ADDR still known after leaving"; return 1; }
}
cycle_wpa2() {
    iwc --passphrase "$PASS" station "$ISTA" connect "$WPA2" >/dev/null
    wait_for 30 authorized "$BSS_WPA2" "$ISTA_ADDR" >/dev/null || {
        echo "wpa2: $ISTA_ADDR not authorized; iwd: $(iwc station "$ISTA" show | grep -E 'State' | tr -s ' ')"
        return 1
    }
    # iwd leaves without a word (no Deauthentication) while it still
    # completes its side of the join.
    wait_for 10 ista_connected >/dev/null || { echo "wpa2: iwd does not report the connection"; return 1; }
    iwc station "$ISTA" disconnect >/dev/null
    wait_for 20 not known "$BSS_WPA2" "$ISTA_ADDR" >/dev/null ||
        { echo "wpa2: $ISTA_ADDR still known after leaving"; return 1; }
}

# Warm-up, not counted: after its first join to a network it did not know
# (passphrase from the agent, profile saved) iwd at times leaves without
# sending a Deauthentication, so the access point keeps the station until it
# joins again; and the access point sets up its group key state on the
# first WPA2 station. The soak measures the steady state after that.
warm_up() {
    cycle_open || { echo "(warm-up, open, again)"; cycle_open; } || return 1
    for _try in 1 2 3; do
        cycle_wpa2 && return 0
        echo "(warm-up, WPA2, again)"
    done
    return 1
}
check "warm-up: a join and leave of each kind, no station left" warm_up || exit 1

failed=0 t0=$(cv_now) i=1 rss_first= rss_pair=
while [ "$i" -le "$CYCLES" ]; do
    if [ $((i % 2)) = 1 ]; then kind=open; else kind=wpa2; fi
    if ! out=$(cycle_$kind 2>&1); then
        failed=$((failed + 1))
        log "cycle $i ($kind) did not complete: $out"
        # Leave a clean slate for the next cycle.
        iw dev "$KSTA" disconnect >/dev/null 2>&1
        iwc station "$ISTA" disconnect >/dev/null 2>&1
        sleep 1
    fi
    [ "$i" = 1 ] && rss_first=$(rss_kib)
    [ "$i" = 2 ] && rss_pair=$(rss_kib)
    case $i in 10|100|500) log "cycle $i: RSS $(rss_kib) KiB" ;; esac
    i=$((i + 1))
done
rss_last=$(rss_kib)
secs=$(awk -v a="$t0" -v b="$(cv_now)" 'BEGIN{printf "%.1f", b - a}')
log "$CYCLES cycles in ${secs}s; RSS after the first $rss_first KiB, after the second $rss_pair KiB, after the last $rss_last KiB"
echo "BENCH: soak cycles=$CYCLES failed=$failed seconds=$secs per_cycle_s=$(awk -v s="$secs" -v n="$CYCLES" 'BEGIN{printf "%.2f", s / n}') rss_first_kib=$rss_first rss_second_kib=$rss_pair rss_last_kib=$rss_last growth_kib=$((rss_last - rss_first))"

check "every one of $CYCLES join/leave cycles completed" test "$failed" = 0
check "no station left in the kernel's tables of either BSS" sh -c \
    "! iw dev $BSS_OPEN station dump | grep -q Station && ! iw dev $BSS_WPA2 station dump | grep -q Station"
check "RSS after the last cycle within 64 KiB of the first ($rss_first -> $rss_last KiB)" \
    test $((rss_last - rss_first)) -le 64 -a $((rss_first - rss_last)) -le 64
stop iwd
stop ap
# Teardown sends away and names every station still in the table.
check "station table empty at the end" not grep '^Removing station ' "$CV_OUT/ap.log"
check "corvane ended cleanly" not grep -q 'remaining\|Terminated\|Killed' "$CV_OUT/ap.log"
check "no sanitizer report" not grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Undefined|Leak)' "$CV_OUT/ap.log"
