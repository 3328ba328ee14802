# tessaly on the second radio, in a namespace of its own so that traffic
# crosses the simulated air, joins an open corvane BSS on the first radio:
# the connection event names the access point, a ping crosses, the
# kernel's view of the link agrees; the access point going away gives the
# disconnection event and a new scan; a reload (SIGHUP) connects again.
# Prints the time from start to COMPLETED and from the reload to COMPLETED.
need_binary
IP=/bin/ip
[ -x "$IP" ] || IP=ip
NSX="$IP netns exec cvsta"
LOG=$CV_OUT/sta.log
since() { awk -v a="$1" -v b="$(cv_now)" 'BEGIN{printf "%.2f", b - a}'; }

vm_radios 2
cat >/tmp/ap.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=corvane
hw_mode=g
channel=6
EOC
bg ap "$CV_BIN" -d /tmp/ap.conf
check "access point up" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")
ip addr add 192.0.2.1/24 dev "$WLAN0"

$IP netns add cvsta
iw phy "$PHY1" set netns name cvsta
$NSX $IP link set lo up
cat >/tmp/sta.conf <<EOC
network={
    ssid="corvane"
    key_mgmt=NONE
}
EOC
t0=$(cv_now)
bg sta $NSX "$CV_TESSALY" -Dnl80211 -i "$WLAN1" -c /tmp/sta.conf -dd -t
if ! check "CTRL-EVENT-CONNECTED names the access point" wait_for 60 grep -q \
    "CTRL-EVENT-CONNECTED - Connection to $AP_ADDR completed (auth) \[id=0 id_str=\]" "$LOG"; then
    tail -40 "$LOG"
    $IP netns del cvsta
    exit 1
fi
log "start to COMPLETED: $(since "$t0") s"
check "state reached COMPLETED" grep -q "State: ASSOCIATED -> COMPLETED" "$LOG"
check "associated through the own SME" grep -q "SME: Trying to authenticate with $AP_ADDR" "$LOG"
check "iw dev link agrees" sh -c "$NSX iw dev $WLAN1 link | grep -q 'Connected to $AP_ADDR' &&
    $NSX iw dev $WLAN1 link | grep -q 'SSID: corvane'"
$NSX $IP addr add 192.0.2.2/24 dev "$WLAN1"
check "a ping crosses the air" wait_for 20 $NSX ping -c 1 -W 2 192.0.2.1

# A reload drops the connection and connects again to the known network.
n=$(grep -c "CTRL-EVENT-CONNECTED" "$LOG")
t1=$(cv_now)
kill -HUP "$(pid_of sta)"
check "reload connects again" wait_for 30 sh -c \
    "[ \$(grep -c 'CTRL-EVENT-CONNECTED - Connection to $AP_ADDR' $LOG) -gt $n ]"
log "reload to COMPLETED: $(since "$t1") s"
check "reload was logged" grep -q "Reconfiguration completed" "$LOG"

# Once the channel is known too (scan_freq), the connection needs one
# channel's scan: the connect-time figure without the full scan.
sed -i 's/^}$/    scan_freq=2437\n}/' /tmp/sta.conf
n=$(grep -c "CTRL-EVENT-CONNECTED" "$LOG")
t1=$(cv_now)
kill -HUP "$(pid_of sta)"
check "reload with the channel known connects again" wait_for 30 sh -c \
    "[ \$(grep -c 'CTRL-EVENT-CONNECTED - Connection to $AP_ADDR' $LOG) -gt $n ]"
log "reload to COMPLETED, channel known: $(since "$t1") s"

# The access point goes away.
stop ap
check "CTRL-EVENT-DISCONNECTED names it" wait_for 20 grep -q \
    "CTRL-EVENT-DISCONNECTED bssid=$AP_ADDR reason=" "$LOG"
m=$(grep -c "Starting AP scan" "$LOG")
check "a new scan follows" wait_for 10 sh -c "[ \$(grep -c 'Starting AP scan' $LOG) -gt $m ]"
check "iw dev link agrees" sh -c "$NSX iw dev $WLAN1 link | grep -q 'Not connected'"

# It comes back: the station finds it again by itself.
bg ap2 "$CV_BIN" -d /tmp/ap.conf
check "joins the access point when it returns" wait_for 60 sh -c \
    "[ \$(grep -c 'CTRL-EVENT-CONNECTED - Connection to $AP_ADDR' $LOG) -gt $((n + 1)) ]"

kill -TERM "$(pid_of sta)"
check "CTRL-EVENT-TERMINATING on SIGTERM" wait_for 10 grep -q \
    "CTRL-EVENT-TERMINATING - signal 15 received" "$LOG"
p=$(pid_of sta)
check "tessaly exits" wait_for 20 sh -c "[ ! -e /proc/$p ] || grep -q '^State:.*Z' /proc/$p/status"
check "no timer or socket left at exit" not grep -q "ELOOP: remaining" "$LOG"
check "left the radio in station mode, not connected" sh -c \
    "$NSX iw dev $WLAN1 info | grep -q 'type managed' && $NSX iw dev $WLAN1 link | grep -q 'Not connected'"
$IP netns del cvsta
