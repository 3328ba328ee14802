# Join/leave soak of tessaly against one corvane with two BSSes on one
# radio, an open one and a WPA2-PSK one, in alternating cycles, all driven
# through the station's control socket (SELECT_NETWORK, then DISCONNECT).
# A cycle completes when the station reports CTRL-EVENT-CONNECTED to the
# right BSS and that BSS reports AP-STA-CONNECTED for it, and after leaving
# the BSS reports AP-STA-DISCONNECTED, the kernel's table no longer holds
# the station and the station is DISCONNECTED. The sanitizers of both daemons must stay silent, no station may
# be left in the access point's table at the end, and the resident memory
# of each daemon after the last cycle must be within 64 KiB of what it was
# after the first (after one warm-up join of each kind).
#
# CV_SCENARIO_SOAK_CYCLES sets the count (default 100; the full soak is
# 1000).
need_binary
CTRL=/opt/cv/bin/ctrl_client
CYCLES=${CV_SCENARIO_SOAK_CYCLES:-100}
OPEN=cv-stasoak-open
WPA2=cv-stasoak-wpa2
PASS=soak-passphrase-2
APDIR=/run/corvane-sta_soak
STADIR=/var/run/tessaly

vm_radios 2
rm -rf "$APDIR"; mkdir -p "$APDIR" "$STADIR"
cat >/tmp/ap.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$OPEN
hw_mode=g
channel=1
ctrl_interface=$APDIR
$(ap_conf_extra)
bss=${WLAN0}_1
ssid=$WPA2
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PASS
ctrl_interface=$APDIR
CONF
# Without transparent huge pages: the kernel's background collapse of
# partly used 2 MiB areas (the sanitizer's stack store, a heap arena) into
# huge pages adds megabytes of resident memory at a random moment, which
# is the kernel's doing, not what a daemon holds.
THP=/sys/kernel/mm/transparent_hugepage/enabled
thp_was=$(sed 's/.*\[\(.*\)\].*/\1/' "$THP" 2>/dev/null)
[ -n "$thp_was" ] && echo never >"$THP"
# No quarantine: freed blocks are reused at once, so resident memory
# follows what the daemons hold, not what the sanitizer keeps back.
SAN="ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0 UBSAN_OPTIONS=print_stacktrace=1"
bg ap env $SAN "$CV_BIN" -d -t /tmp/ap.conf
check "corvane beacons on both BSSes" wait_for 30 sh -c \
    "iw dev $WLAN0 info | grep -q 'type AP' && iw dev ${WLAN0}_1 info | grep -q 'type AP'" ||
    { tail -30 "$CV_OUT/ap.log"; exit 1; }
AP_PID=$(pid_of ap)
BSS_OPEN=$WLAN0 BSS_WPA2=${WLAN0}_1
ADDR_OPEN=$(cat "/sys/class/net/$BSS_OPEN/address")
ADDR_WPA2=$(cat "/sys/class/net/$BSS_WPA2/address")

# Both networks known and disabled: the cycles choose one at a time.
cat >/tmp/sta.conf <<CONF
ctrl_interface=$STADIR
network={
	ssid="$OPEN"
	key_mgmt=NONE
	disabled=1
}
network={
	ssid="$WPA2"
	key_mgmt=WPA-PSK
	proto=RSN
	pairwise=CCMP
	psk="$PASS"
	disabled=1
}
CONF
bg sta env $SAN "$CV_TESSALY" -t -Dnl80211 -i "$WLAN1" -c /tmp/sta.conf
S=$STADIR/$WLAN1
check "tessaly's control socket" wait_for 20 test -S "$S" || { tail -30 "$CV_OUT/sta.log"; exit 1; }
STA_PID=$(pid_of sta)
STA_ADDR=$(cat "/sys/class/net/$WLAN1/address")

# Monitors on the three control sockets for the whole run: every event
# lands in its log, which the cycles count in.
bg mon-sta "$CTRL" "$S" --wait NO-SUCH-EVENT 10000000
bg mon-open "$CTRL" "$APDIR/$BSS_OPEN" --wait NO-SUCH-EVENT 10000000
bg mon-wpa2 "$CTRL" "$APDIR/$BSS_WPA2" --wait NO-SUCH-EVENT 10000000
attached() { for m in sta open wpa2; do grep -q '^ATTACHED' "$CV_OUT/mon-$m.log" || return 1; done; }
check "monitors attached to tessaly and to both BSSes" wait_for 20 attached || exit 1

sees_both() {
    $CTRL "$S" SCAN_RESULTS >/tmp/results
    grep -q "	$OPEN\$" /tmp/results && grep -q "	$WPA2\$" /tmp/results && return 0
    $CTRL "$S" SCAN >/dev/null
    return 1
}
check "tessaly has both BSSes in its scan results" wait_for 60 sees_both || exit 1

# count NAME TEXT: how many events of monitor NAME hold TEXT.
count() { grep -c -F -- "$2" "$CV_OUT/mon-$1.log"; }
# more NAME TEXT N: monitor NAME has more than N such events.
more() { [ "$(count "$1" "$2")" -gt "$3" ]; }
known() { iw dev "$1" station get "$STA_ADDR" >/dev/null 2>&1; }
disconnected() { $CTRL "$S" STATUS | grep -q '^wpa_state=DISCONNECTED$'; }
cmd() { _r=$($CTRL "$S" "$1") && [ "$_r" = OK ] || { echo "$1: '$_r'"; return 1; }; }

# cycle ID BSS-IFACE BSSID MONITOR: one join and leave; prints why when it
# does not complete.
cycle() {
    _c=$(count sta "CTRL-EVENT-CONNECTED - Connection to $3")
    _ac=$(count "$4" "AP-STA-CONNECTED $STA_ADDR")
    _ad=$(count "$4" "AP-STA-DISCONNECTED $STA_ADDR")
    cmd "SELECT_NETWORK $1" || return 1
    wait_for 30 more sta "CTRL-EVENT-CONNECTED - Connection to $3" "$_c" >/dev/null ||
        { echo "$4: no CTRL-EVENT-CONNECTED; $($CTRL "$S" STATUS | grep wpa_state)"; return 1; }
    wait_for 10 more "$4" "AP-STA-CONNECTED $STA_ADDR" "$_ac" >/dev/null ||
        { echo "$4: no AP-STA-CONNECTED"; return 1; }
    cmd DISCONNECT || return 1
    wait_for 20 more "$4" "AP-STA-DISCONNECTED $STA_ADDR" "$_ad" >/dev/null ||
        { echo "$4: no AP-STA-DISCONNECTED"; return 1; }
    wait_for 10 not known "$2" >/dev/null || { echo "$4: the kernel still knows the station"; return 1; }
    # A disconnection the station asked for itself raises no event.
    wait_for 10 disconnected >/dev/null || { echo "$4: $($CTRL "$S" STATUS | grep wpa_state)"; return 1; }
}
cycle_open() { cycle 0 "$BSS_OPEN" "$ADDR_OPEN" open; }
cycle_wpa2() { cycle 1 "$BSS_WPA2" "$ADDR_WPA2" wpa2; }

# Resident memory from the page tables (smaps_rollup): the kernel's VmRSS
# counts each thread's page faults in batches and may lag by up to 64
# pages a counter, more than the limit.
rss_kib() { awk '/^Rss:/ {print $2}' "/proc/$1/smaps_rollup"; }
# rss_parts PID: all of it and the part that is the process's own
# (anonymous: heap, stacks, the sanitizer's bookkeeping).
rss_parts() { awk '/^(Rss|Anonymous):/ {printf "%s%s %s", s, $1, $2; s = ", "} END {print " KiB"}' "/proc/$1/smaps_rollup"; }
# The mappings of both daemons after the first cycle and after the last,
# so a growth can be traced to the mapping that grew.
maps() { cp "/proc/$STA_PID/smaps" "$CV_OUT/sta-smaps-$1"; cp "/proc/$AP_PID/smaps" "$CV_OUT/ap-smaps-$1"; }

# Warm-up, not counted: the access point sets up its group key state on
# the first WPA2 station; the soak measures the steady state after that.
warm_up() { cycle_open && cycle_wpa2; }
check "warm-up: a join and leave of each kind" warm_up || exit 1

failed=0 t0=$(cv_now) i=1
while [ "$i" -le "$CYCLES" ]; do
    if [ $((i % 2)) = 1 ]; then kind=open; else kind=wpa2; fi
    if ! out=$(cycle_$kind 2>&1); then
        failed=$((failed + 1))
        log "cycle $i ($kind) did not complete: $out"
        # A clean slate for the next cycle.
        $CTRL "$S" DISCONNECT >/dev/null
        sleep 1
    fi
    if [ "$i" = 1 ]; then sta_first=$(rss_kib "$STA_PID") ap_first=$(rss_kib "$AP_PID"); maps first; fi
    if [ "$i" = 2 ]; then sta_second=$(rss_kib "$STA_PID") ap_second=$(rss_kib "$AP_PID"); fi
    case $i in 1|10|*00) log "cycle $i: RSS tessaly $(rss_parts "$STA_PID"), corvane $(rss_parts "$AP_PID")" ;; esac
    i=$((i + 1))
done
sta_last=$(rss_kib "$STA_PID") ap_last=$(rss_kib "$AP_PID"); maps last
secs=$(awk -v a="$t0" -v b="$(cv_now)" 'BEGIN{printf "%.1f", b - a}')
log "$CYCLES cycles in ${secs}s; RSS tessaly $sta_first/$sta_second/$sta_last KiB, corvane $ap_first/$ap_second/$ap_last KiB (after the first/second/last)"
echo "BENCH: sta_soak cycles=$CYCLES failed=$failed seconds=$secs per_cycle_s=$(awk -v s="$secs" -v n="$CYCLES" 'BEGIN{printf "%.2f", s / n}') tessaly_rss_first_kib=$sta_first tessaly_rss_last_kib=$sta_last tessaly_growth_kib=$((sta_last - sta_first)) corvane_rss_first_kib=$ap_first corvane_rss_last_kib=$ap_last corvane_growth_kib=$((ap_last - ap_first))"

check "every one of $CYCLES join/leave cycles completed" test "$failed" = 0
# within A B: the two sizes differ by at most 64 KiB.
within() { [ $(($2 - $1)) -le 64 ] && [ $(($1 - $2)) -le 64 ]; }
check "tessaly's RSS after the last cycle within 64 KiB of the first ($sta_first -> $sta_last KiB)" \
    within "$sta_first" "$sta_last"
check "corvane's RSS after the last cycle within 64 KiB of the first ($ap_first -> $ap_last KiB)" \
    within "$ap_first" "$ap_last"
# no_station BSS: the BSS answers and its station table is empty.
no_station() {
    $CTRL "$APDIR/$1" PING | grep -q PONG || { echo "$1 does not answer"; return 1; }
    _t=$($CTRL "$APDIR/$1" STA_FIRST)
    [ -z "$_t" ] || { echo "$1 still holds: $_t"; return 1; }
}
both_empty() { no_station "$BSS_OPEN" && no_station "$BSS_WPA2"; }
check "the access point's table is empty on both BSSes" both_empty
check "and so is the kernel's" sh -c \
    "! iw dev $BSS_OPEN station dump | grep -q Station && ! iw dev $BSS_WPA2 station dump | grep -q Station"
stop mon-sta; stop mon-open; stop mon-wpa2
stop sta
check "tessaly ended on SIGTERM" grep -q 'CTRL-EVENT-TERMINATING - signal 15 received' "$CV_OUT/sta.log"
stop ap
# Teardown sends away and names every station still in the table.
check "no station removed at teardown" not grep '^Removing station ' "$CV_OUT/ap.log"
for p in sta ap; do
    check "$p ended cleanly" not grep -q 'remaining\|Terminated\|Killed' "$CV_OUT/$p.log"
    check "no sanitizer report from $p" not grep -E \
        'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Undefined|Leak)' "$CV_OUT/$p.log"
done
[ -n "$thp_was" ] && echo "$thp_was" >"$THP"
