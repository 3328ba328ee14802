# A static-WEP BSS joined by the kernel's connect logic, before and after a
# SIGHUP reload; then two BSSes on one radio with their BSSID mask.
need_binary
CTRL=$(command -v ctrl_client) || skip "ctrl_client not in the image (rig --extra)"

vm_radios 2
STA_ADDR=$(cat "/sys/class/net/$WLAN1/address")
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")
unshare -n sleep 100000 &
NSPID=$!
sleep 0.2
iw phy "$PHY1" set netns "$NSPID"
S="nsenter -t $NSPID -n"
$S ip link set "$WLAN1" up
$S ip addr add 192.0.2.2/24 dev "$WLAN1"

mkdir -p /run/corvane
cat >/tmp/wep.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=cv-wep
hw_mode=g
channel=1
auth_algs=1
wep_default_key=0
wep_key0="cvwep"
ctrl_interface=/run/corvane
$(ap_conf_extra)
CONF

join_and_ping() {
    $S iw dev "$WLAN1" disconnect >/dev/null 2>&1
    check "$1: scan finds cv-wep with privacy at 2412 MHz" wait_for 30 sh -c \
        "$S iw dev $WLAN1 scan | awk '/^BSS/{f=0} /freq: 2412/{f=1} f && /Privacy/{p=1} f && /SSID: cv-wep/{s=1} END{exit !(p && s)}'"
    check "$1: iw connect with the WEP key" sh -c "$S iw dev $WLAN1 connect cv-wep keys 0:cvwep"
    check "$1: link up" wait_for 20 sh -c "$S iw dev $WLAN1 link | grep -q 'Connected to'"
    check "$1: IPv4 ping over WEP" wait_for 20 $S ping -c 1 -W 2 192.0.2.1
}

bg ap "$CV_BIN" -d /tmp/wep.conf
check "corvane sets up the WEP BSS" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" ||
    { cat "$CV_OUT/ap.log"; exit 1; }
check_ap_path "$CV_OUT/ap.log"
ip addr add 192.0.2.1/24 dev "$WLAN0"
join_and_ping "first start"

kill -HUP "$(pid_of ap)"
check "reload logged" wait_for 10 grep -q "Reconfigured interface $WLAN0" "$CV_OUT/ap.log"
join_and_ping "after reload"
stop ap

cat >/tmp/multi.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=cv-one
hw_mode=g
channel=11
$(ap_conf_extra)
bss=${WLAN0}_1
ssid=cv-two
CONF
bg ap2 "$CV_BIN" -d /tmp/multi.conf
check "two BSSes set up" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap2.log" ||
    { cat "$CV_OUT/ap2.log"; exit 1; }
check "BSSID mask of two BSSes is one bit" grep -q "BSS count 2, BSSID mask ff:ff:ff:ff:ff:fe (1 bits)" "$CV_OUT/ap2.log"
check "second BSS interface in AP mode" sh -c "iw dev ${WLAN0}_1 info | grep -q 'type AP'"
second=$(printf '%s:%02x' "${AP_ADDR%:*}" $((0x${AP_ADDR##*:} + 1)))
check "second BSS has the next address $second" sh -c "iw dev ${WLAN0}_1 info | grep -q 'addr $second'"
check "both SSIDs on 2462 MHz" wait_for 30 sh -c \
    "$S iw dev $WLAN1 scan > /tmp/scan2; grep -q 'SSID: cv-one' /tmp/scan2 && grep -q 'SSID: cv-two' /tmp/scan2 && grep -q 'freq: 2462' /tmp/scan2"
# Frames of the second BSS arrive on, and leave from, its own interface.
$S iw dev "$WLAN1" disconnect >/dev/null 2>&1
check "a station joins the second BSS" sh -c "$S iw dev $WLAN1 connect cv-two 2462"
check "its link is to the second BSS's address" wait_for 20 sh -c "$S iw dev $WLAN1 link | grep -q 'Connected to $second'"
check "the second BSS's interface has it authorized" \
    wait_for 10 sh -c "iw dev ${WLAN0}_1 station dump | grep -q 'authorized:.*yes'"
stop ap2
check "second BSS interface removed" not sh -c "iw dev | grep -q '${WLAN0}_1'"
