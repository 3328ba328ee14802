# Load: N tessaly processes, one per simulated radio, join one WPA2-PSK BSS
# of corvane at once. Every one must reach COMPLETED and be authorized by
# the access point; the scenario prints the time until the last one did,
# tessaly's CPU time per join and its resident memory per process, as a
# benchmark.
#
# CV_SCENARIO_STA_LOAD_STATIONS sets N (default 16).
need_binary
CTRL=/opt/cv/bin/ctrl_client
N=${CV_SCENARIO_STA_LOAD_STATIONS:-16}
SSID=cv-sta-load
# The PSK of passphrase sta-load-passphrase with this SSID, so that N
# stations do not each run PBKDF2 in the guest while the others join.
PSK=9a4be0c551a27708ac249bffc84f306692a764419cb56acd0cacffa50ed37866
STADIR=/var/run/tessaly

vm_radios $((N + 1))
mkdir -p "$STADIR"
cat >/tmp/ap.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_psk=$PSK
$(ap_conf_extra)
CONF
# Resident memory without the kernel's huge-page collapse (see sta_soak.sh)
# and without the sanitizer's quarantine: what the processes hold.
THP=/sys/kernel/mm/transparent_hugepage/enabled
thp_was=$(sed 's/.*\[\(.*\)\].*/\1/' "$THP" 2>/dev/null)
[ -n "$thp_was" ] && echo never >"$THP"
SAN="ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0 UBSAN_OPTIONS=print_stacktrace=1"
bg ap env $SAN "$CV_BIN" -t /tmp/ap.conf
AP_PID=$(pid_of ap)
check "corvane beacons" wait_for 30 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1

# Every station starts with the network disabled; each scans once by
# itself and waits.
printf 'ctrl_interface=%s\nnetwork={\n\tssid="%s"\n\tkey_mgmt=WPA-PSK\n\tproto=RSN\n\tpairwise=CCMP\n\tpsk=%s\n\tdisabled=1\n}\n' \
    "$STADIR" "$SSID" "$PSK" >/tmp/sta.conf
STAS=$(echo "$WLANS" | cut -d' ' -f2-)
k=0
for s in $STAS; do
    k=$((k + 1))
    bg "sta$k" env $SAN "$CV_TESSALY" -t -Dnl80211 -i "$s" -c /tmp/sta.conf
done
all_sockets() { for s in $STAS; do [ -S "$STADIR/$s" ] || return 1; done; }
check "$N control sockets" wait_for 60 all_sockets || exit 1
# A station whose first scan missed the BSS scans again.
all_see() {
    _r=0
    for s in $STAS; do
        $CTRL "$STADIR/$s" SCAN_RESULTS | grep -q "	$SSID\$" && continue
        $CTRL "$STADIR/$s" SCAN >/dev/null
        _r=1
    done
    return $_r
}
check "every station has $SSID in its scan results" wait_for 120 all_see || exit 1

authorized_count() { iw dev "$WLAN0" station dump | grep -c 'authorized:.*yes'; }
connected_count() { grep -l 'CTRL-EVENT-CONNECTED - Connection to' "$CV_OUT"/sta*.log 2>/dev/null | grep -c .; }
check "no station joined before the start" test "$(authorized_count)" = 0 || exit 1

# CPU time in nanoseconds (the scheduler's own count, finer than ticks),
# summed over every tessaly process.
cpu_ns() { for k in $(seq 1 "$N"); do awk '{print $1}' "/proc/$(pid_of "sta$k")/schedstat"; done | awk '{s += $1} END {printf "%.0f", s}'; }
ap_cpu_ns() { awk '{print $1}' "/proc/$AP_PID/schedstat"; }
cpu0=$(cpu_ns) apcpu0=$(ap_cpu_ns) t0=$(cv_now)
# One client per station, all in the background: the start is as close to
# at once as the guest's two CPUs allow.
pids=
for s in $STAS; do
    "$CTRL" "$STADIR/$s" "SELECT_NETWORK 0" >/dev/null &
    pids="$pids $!"
done
limit=$(tf 180)
while :; do
    got=$(connected_count)
    [ "$got" -ge "$N" ] && break
    awk -v a="$t0" -v b="$(cv_now)" -v l="$limit" 'BEGIN{exit !(b - a >= l)}' && break
    sleep 0.2
done
t1=$(cv_now) cpu1=$(cpu_ns) apcpu1=$(ap_cpu_ns)
wait $pids
check "all $N stations report CTRL-EVENT-CONNECTED within ${limit}s ($got)" test "$got" -ge "$N"
all_completed() {
    for s in $STAS; do
        $CTRL "$STADIR/$s" STATUS | grep -q '^wpa_state=COMPLETED$' || { echo "$s not COMPLETED"; return 1; }
    done
}
check "every station is COMPLETED" all_completed
check "the access point authorized all $N" wait_for 10 sh -c "[ \$(iw dev $WLAN0 station dump | grep -c 'authorized:.*yes') -ge $N ]"

# Resident memory of each process after its join: all of it, and the part
# that is its own (anonymous: heap and stacks), from the page tables (see
# sta_soak.sh).
rss_list=$(for k in $(seq 1 "$N"); do awk '/^Rss:/ {print $2}' "/proc/$(pid_of "sta$k")/smaps_rollup"; done)
anon_list=$(for k in $(seq 1 "$N"); do awk '/^Anonymous:/ {print $2}' "/proc/$(pid_of "sta$k")/smaps_rollup"; done)
mean() { awk '{s += $1} END {printf "%.0f", s / NR}'; }
max() { awk '$1 > m {m = $1} END {print m}'; }
# A join that did not get through at the first try (the kernel's
# authentication or association timed out while the access point was busy
# with the others, or a handshake failed) starts again with a new
# authentication, as a station does by itself.
attempts=$(cat "$CV_OUT"/sta*.log | grep -c 'SME: Trying to authenticate')
retries=$((attempts - N))
secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b - a}')
cpu_ms=$(awk -v a="$cpu0" -v b="$cpu1" -v n="$N" 'BEGIN{printf "%.2f", (b - a) / 1e6 / n}')
ap_cpu_ms=$(awk -v a="$apcpu0" -v b="$apcpu1" -v n="$N" 'BEGIN{printf "%.2f", (b - a) / 1e6 / n}')
build=release; grep -q __asan_init "$CV_BIN" && build=asan
log "$got of $N COMPLETED, the last after ${secs}s"
echo "BENCH: sta_load stations=$N completed=$got retries=$retries build=$build last_completed_s=$secs tessaly_cpu_ms_per_join=$cpu_ms corvane_cpu_ms_per_join=$ap_cpu_ms rss_kib_per_process=$(echo "$rss_list" | mean) rss_kib_max=$(echo "$rss_list" | max) anon_kib_per_process=$(echo "$anon_list" | mean) anon_kib_max=$(echo "$anon_list" | max)"

for k in $(seq 1 "$N"); do stop "sta$k"; done
check "every station gone from the access point after tessaly ends" wait_for 30 sh -c "! iw dev $WLAN0 station dump | grep -q Station"
stop ap
check "no sanitizer report" not grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Undefined|Leak)' "$CV_OUT"/ap.log "$CV_OUT"/sta*.log
[ -n "$thp_was" ] && echo "$thp_was" >"$THP"
