# Load: 32 stations (one iwd managing 32 simulated radios) join one WPA2-PSK
# BSS of corvane at once. Every one must be authorized; the scenario prints
# the time until the last one was, the daemon's CPU time per join and its
# resident memory per station, as a benchmark.
need_binary
N=${CV_SCENARIO_LOAD_STATIONS:-32}
SSID=cv-load
PASS=load-passphrase-1   # its PSK is below

vm_radios $((N + 1))
cat >/tmp/load.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PASS
CONF
# No quarantine: resident memory follows what the daemon holds.
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0 \
bg ap "$CV_BIN" -t /tmp/load.conf
AP_PID=$(pid_of ap)
check "corvane beacons" wait_for 30 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1

# iwd knows the network with its PSK (PBKDF2 of the passphrase and the
# SSID), so 32 stations do not each derive it in the guest while their
# handshakes run, and joins only when told to.
mkdir -p /var/lib/iwd
printf '[Security]\nPreSharedKey=%s\n[Settings]\nAutoConnect=false\n' \
    d3dd9a37aef79ad8881c218c02589a2cb024b49a7b37c8731439e4e515bcabe2 >"/var/lib/iwd/$SSID.psk"
STA_PHYS=$(echo "$PHYS" | cut -d' ' -f2-)
check "iwd on the bus, managing $N radios" iwd_start $STA_PHYS || exit 1
iwd_devices() { [ "$(iwc device list | grep -c ' phy[0-9]')" -ge "$N" ]; }
check "iwd reports $N devices" wait_for 60 iwd_devices || exit 1
STAS=
for p in $STA_PHYS; do STAS="$STAS $(dev_of "$p")"; done
# Each station must have the network in its scan results before the
# simultaneous start.
all_see() {
    for s in $STAS; do
        iwc station "$s" get-networks | grep -q " $SSID " && continue
        iwc station "$s" scan >/dev/null
        return 1
    done
}
check "every station sees $SSID" wait_for 120 all_see || exit 1

# CPU time in nanoseconds (the scheduler's own count, finer than ticks).
cpu_ns() { awk '{print $1}' "/proc/$AP_PID/schedstat"; }
# From the page tables, not the lagging VmRSS/RssAnon counters.
rss_kib() { awk '/^Rss:/ {print $2}' "/proc/$AP_PID/smaps_rollup"; }
# What the daemon allocated: anonymous resident memory (heap, stacks).
anon_kib() { awk '/^Anonymous:/ {print $2}' "/proc/$AP_PID/smaps_rollup"; }
authorized_count() { iw dev "$WLAN0" station dump | grep -c 'authorized:.*yes'; }
all_authorized() {
    _c=$(authorized_count)
    [ "$_c" -ge "$N" ] && return 0
    echo "$_c of $N authorized"
    return 1
}

check "no station joined before the start" test "$(authorized_count)" = 0 || exit 1
grep -E '^(Name|Vm|Rss)' "/proc/$AP_PID/status" | tr '\n' ' ' | sed 's/^/before: /'; echo
rss0=$(rss_kib) anon0=$(anon_kib) cpu0=$(cpu_ns) t0=$(cv_now)
pids= _i=0
for s in $STAS; do
    _i=$((_i + 1))
    timeout "$(tf 60)" iwctl station "$s" connect "$SSID" >/dev/null 2>&1 &
    eval "PID_$_i=$!"
    pids="$pids $!"
done
# A station that did not get in (the access point sent it away after its
# handshake retries ran out, or iwd gave up waiting for a frame: the -O0
# sanitizer build of the daemon, 32 joins at once, all under emulation)
# tries again once iwd has given up on it, as any client would; the retries
# are counted and reported. The loop stays light (the guest's two CPUs
# carry iwd, corvane and the radios): a count every 0.2 s, the retry round
# every 2 s.
RETRIES=0
retry_dropped() {
    _i=0
    for s in $STAS; do
        _i=$((_i + 1))
        eval "_p=\$PID_$_i"
        kill -0 "$_p" 2>/dev/null && continue
        iw dev "$WLAN0" station get "$(cat "/sys/class/net/$s/address")" 2>/dev/null |
            grep -q 'authorized:.*yes' && continue
        iwc station "$s" show | grep -q 'State *connect' && continue
        RETRIES=$((RETRIES + 1))
        log "$s did not get in; joining again"
        timeout "$(tf 60)" iwctl station "$s" connect "$SSID" >/dev/null 2>&1 &
        eval "PID_$_i=$!"
        pids="$pids $!"
    done
}
limit=$(tf 180) n=0 got=0
while :; do
    got=$(authorized_count)
    [ "$got" -ge "$N" ] && break
    awk -v a="$t0" -v b="$(cv_now)" -v l="$limit" 'BEGIN{exit !(b - a >= l)}' && break
    n=$((n + 1))
    [ $((n % 10)) = 0 ] && retry_dropped
    sleep 0.2
done
t1=$(cv_now) cpu1=$(cpu_ns) rss1=$(rss_kib) anon1=$(anon_kib)
grep -E '^(Name|Vm|Rss)' "/proc/$AP_PID/status" | tr '\n' ' ' | sed 's/^/after: /'; echo
check "all $N stations authorized within ${limit}s ($got)" test "$got" -ge "$N"
wait $pids
got=$(authorized_count)
secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b - a}')
cpu_ms=$(awk -v a="$cpu0" -v b="$cpu1" -v n="$N" 'BEGIN{printf "%.2f", (b - a) / 1e6 / n}')
rss_per=$(awk -v a="$anon0" -v b="$anon1" -v n="$N" 'BEGIN{printf "%.1f", (b - a) / n}')
build=release; grep -q __asan_init "$CV_BIN" && build=asan
log "$got of $N authorized, the last after ${secs}s"
echo "BENCH: load stations=$N authorized=$got retries=$RETRIES build=$build last_authorized_s=$secs cpu_ms_per_join=$cpu_ms rss_kib_before=$rss0 rss_kib_after=$rss1 anon_kib_before=$anon0 anon_kib_after=$anon1 anon_kib_per_station=$rss_per"
check "iwd reports every station connected" sh -c \
    "for s in $STAS; do timeout $(tf 20) iwctl station \$s show | grep -q 'State *connected' || { echo \"\$s not connected\"; exit 1; }; done"
stop iwd
check "every station gone from the access point after iwd ends" wait_for 30 sh -c "! iw dev $WLAN0 station dump | grep -q Station"
stop ap
check "no sanitizer report" not grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Undefined|Leak)' "$CV_OUT/ap.log"
