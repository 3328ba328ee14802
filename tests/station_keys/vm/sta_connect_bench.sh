# Benchmark: connect time from the connect request to COMPLETED, with the
# network already scanned, for tessaly and for iwd's station against the
# same corvane WPA2-PSK access point, alternating, several rounds in one
# boot. Prints both medians (the first round left out) and their ratio;
# the target is tessaly's median at most iwd's.
need_binary
CTRL=/opt/cv/bin/ctrl_client
SSID=cv-bench
PASS=correct-horse-battery
ROUNDS=${CV_BENCH_ROUNDS:-6}

vm_radios 3
rm -rf /run/corvane-sta_connect_bench; mkdir -p /run/corvane-sta_connect_bench /var/run/tessaly /var/lib/iwd
cat >/tmp/ap.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PASS
ctrl_interface=/run/corvane-sta_connect_bench
CONF
bg ap "$CV_BIN" /tmp/ap.conf
check "corvane up" wait_for 30 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1

# tessaly with the network disabled until the timed request.
printf 'ctrl_interface=/var/run/tessaly\nnetwork={\n\tssid="%s"\n\tkey_mgmt=WPA-PSK\n\tpsk="%s"\n\tdisabled=1\n}\n' \
    "$SSID" "$PASS" >/tmp/sta.conf
bg sta "$CV_TESSALY" -Dnl80211 -i "$WLAN1" -c /tmp/sta.conf
S="/var/run/tessaly/$WLAN1"
check "tessaly's control socket" wait_for 20 test -S "$S" || exit 1
check "tessaly has the network in its scan results" wait_for 30 sh -c \
    "$CTRL $S --wait CTRL-EVENT-SCAN-RESULTS 10 SCAN >/dev/null; $CTRL $S SCAN_RESULTS | grep -q '$SSID'" || exit 1

printf '[Security]\nPassphrase=%s\n' "$PASS" >"/var/lib/iwd/$SSID.psk"
check "iwd on the bus, managing the third radio" iwd_start "$PHY2" || exit 1
check "iwd reports its device" wait_for 15 sh -c "timeout 20 iwctl device list | grep -q '$PHY2'" || exit 1
IWD_STA=$(dev_of "$PHY2")
check "iwd has the network in its scan results" wait_for 40 sh -c \
    "timeout 20 iwctl station $IWD_STA scan >/dev/null; sleep 1; timeout 20 iwctl station $IWD_STA get-networks | grep -q ' $SSID '" || exit 1

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b - a}'; }
median() { sort -n | awk '{v[NR]=$1} END{if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }
: >"$CV_OUT/tessaly.times"
: >"$CV_OUT/iwd.times"
i=1
while [ "$i" -le "$ROUNDS" ]; do
    t0=$(cv_now)
    if ! "$CTRL" "$S" --wait CTRL-EVENT-CONNECTED 30 "SELECT_NETWORK 0" >"$CV_OUT/round$i.tessaly" 2>&1; then
        check "round $i: tessaly connects" false
        exit 1
    fi
    t1=$(cv_now)
    [ "$i" -gt 1 ] && elapsed "$t0" "$t1" >>"$CV_OUT/tessaly.times" && echo >>"$CV_OUT/tessaly.times"
    log "round $i: tessaly $(elapsed "$t0" "$t1") s"
    "$CTRL" "$S" "DISABLE_NETWORK 0" >/dev/null
    wait_for 10 sh -c "$CTRL $S STATUS | grep -q '^wpa_state=\(DISCONNECTED\|INACTIVE\|SCANNING\)'"

    t0=$(cv_now)
    iwc station "$IWD_STA" connect "$SSID" >/dev/null
    wait_for 30 sh -c "timeout 20 iwctl station $IWD_STA show | grep -q 'State *connected'" ||
        { check "round $i: iwd connects" false; exit 1; }
    t1=$(cv_now)
    [ "$i" -gt 1 ] && elapsed "$t0" "$t1" >>"$CV_OUT/iwd.times" && echo >>"$CV_OUT/iwd.times"
    log "round $i: iwd $(elapsed "$t0" "$t1") s"
    iwc station "$IWD_STA" disconnect >/dev/null
    wait_for 10 sh -c "timeout 20 iwctl station $IWD_STA show | grep -q 'State *disconnected'"
    i=$((i + 1))
done
ours=$(grep . "$CV_OUT/tessaly.times" | median)
theirs=$(grep . "$CV_OUT/iwd.times" | median)
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "%.2f", a / b}')
log "connect time, median of rounds 2-$ROUNDS: tessaly $ours s, iwd $theirs s, ratio $ratio"
echo "BENCH connect_time tessaly=$ours iwd=$theirs ratio=$ratio" >"$CV_OUT/bench.txt"
check "tessaly connects at most as slowly as iwd (ratio $ratio)" awk -v r="$ratio" 'BEGIN{exit !(r <= 1.0)}'
stop sta
stop iwd
stop ap
