# An open BSS of corvane on the first radio; the kernel's own connect logic
# on the second radio (in a namespace of its own, so that data really
# crosses the simulated air) associates, passes traffic and is sent away
# through the control socket.
need_binary
CTRL=$(command -v ctrl_client) || skip "ctrl_client not in the image (rig --extra)"

vm_radios 2
STA_ADDR=$(cat "/sys/class/net/$WLAN1/address")
# busybox has no "ip netns": a sleeping process holds the station's namespace.
unshare -n sleep 100000 &
NSPID=$!
sleep 0.2
iw phy "$PHY1" set netns "$NSPID"
S="nsenter -t $NSPID -n"

mkdir -p /run/corvane
cat >/tmp/open.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=cv-open
hw_mode=g
channel=6
ctrl_interface=/run/corvane
$(ap_conf_extra)
CONF
capture_start
t0=$(cv_now)
bg ap "$CV_BIN" -d /tmp/open.conf
check "corvane sets up the interface" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" ||
    { cat "$CV_OUT/ap.log"; exit 1; }
log "start to setup done: $(awk -v a="$t0" -v b="$(cv_now)" 'BEGIN{printf "%.2f", b - a}') s"
check_ap_path "$CV_OUT/ap.log"
check "control socket answers PING" sh -c "$CTRL /run/corvane/$WLAN0 PING | grep -qx PONG"
bg mon "$CTRL" "/run/corvane/$WLAN0" --wait AP-STA-CONNECTED "$(tf 60)"
check "monitor attached" wait_for 10 grep -q ATTACHED "$CV_OUT/mon.log"

$S ip link set "$WLAN1" up
check "scan on the second radio finds cv-open at 2437 MHz" wait_for 30 sh -c \
    "$S iw dev $WLAN1 scan | awk '/^BSS/{f=0} /freq: 2437/{f=1} f && /SSID: cv-open/{ok=1} END{exit !ok}'"
t1=$(cv_now)
check "iw connect associates" sh -c "$S iw dev $WLAN1 connect cv-open"
check "station reports the link" wait_for 20 sh -c "$S iw dev $WLAN1 link | grep -q 'Connected to'"
log "association by iw connect: $(awk -v a="$t1" -v b="$(cv_now)" 'BEGIN{printf "%.2f", b - a}') s"
check "monitor received AP-STA-CONNECTED $STA_ADDR" wait_for 10 grep -q "^<3>AP-STA-CONNECTED $STA_ADDR" "$CV_OUT/mon.log"
check "kernel station entry authorized" sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"

ip addr add 192.0.2.1/24 dev "$WLAN0"
$S ip addr add 192.0.2.2/24 dev "$WLAN1"
check "IPv4 ping across the two radios" wait_for 20 $S ping -c 1 -W 2 192.0.2.1

bg mon2 "$CTRL" "/run/corvane/$WLAN0" --wait AP-STA-DISCONNECTED "$(tf 30)" "DEAUTHENTICATE $STA_ADDR"
check "DEAUTHENTICATE ends with AP-STA-DISCONNECTED" wait_for 30 grep -q "^<3>AP-STA-DISCONNECTED $STA_ADDR" "$CV_OUT/mon2.log"
check "station lost the link" wait_for 10 sh -c "$S iw dev $WLAN1 link | grep -q 'Not connected'"

stop ap
check "corvane left the radio in station mode" sh -c "iw dev $WLAN0 info | grep -q 'type managed'"
check "monitor interface removed" not sh -c "iw dev | grep -q 'mon.$WLAN0'"
capture_stop
