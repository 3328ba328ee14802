# The nl80211 back-end's station operations against the kernel, before the
# station core exists: nl80211_sta_probe drives them on the second radio,
# moved into a network namespace of its own, toward corvane on the first
# radio (an open BSS): capabilities, a scan with an SSID and its results,
# authenticate and associate through the own SME with their events, a ping
# across, leaving with the access point seeing it, the driver-SME path
# (CONNECT / DISCONNECT), and an access point that goes away.
#
# Needs the test program nl80211_sta_probe in the image (rig --extra).

need_binary
PROBE=/opt/cv/bin/nl80211_sta_probe
[ -x "$PROBE" ] || skip "nl80211_sta_probe not in the image (rig --extra)"
IP=/bin/ip
[ -x "$IP" ] || IP=ip
SSID=corvane
LOG=$CV_OUT/sta.log

vm_radios 2
iw reg set US
cat >/tmp/ap.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
EOC
capture_start
bg corvane "$CV_BIN" -d /tmp/ap.conf
check "access point up in AP mode" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")

$IP netns add cvsta
check "second radio moved into its own namespace" \
    sh -c "iw phy $PHY1 set netns name cvsta && $IP netns exec cvsta $IP link show $WLAN1 >/dev/null" || exit 1
in_sta() { $IP netns exec cvsta "$@"; }
STA_ADDR=$(in_sta cat "/sys/class/net/$WLAN1/address")

bg sta $IP netns exec cvsta "$PROBE" "$WLAN1" "$SSID" 2437
if ! check "station authenticated and associated" wait_for 60 grep -q '^LINKED ' "$LOG"; then
    grep -E '^(RESULT|EVENT|TIMEOUT|BSS|CAPA|FAIL|DONE)' "$LOG"
    $IP netns del cvsta
    exit 1
fi

capa=$(sed -n 's/^CAPA rc=0 flags=\(0x[0-9a-f]*\).*/\1/p' "$LOG")
check "capability probe: own SME flag set ($capa)" sh -c "[ -n '$capa' ] && [ \$(( $capa & 0x20 )) = 32 ]"
check "scan with an SSID requested" grep -q '^RESULT scan_1_ssids=0$' "$LOG"
check "scan results event" grep -q '^EVENT EVENT_SCAN_RESULTS aborted=0' "$LOG"
check "results list $AP_ADDR on 2437 MHz with its elements and signal in dBm" \
    sh -c "grep '^BSS $AP_ADDR freq=2437 ' $LOG | grep 'ssid=$SSID\$' | grep -v ' ies=0 ' | grep -q 'level=-[0-9]'"
check "its flags: signal in dBm, quality unknown" \
    sh -c "f=\$(grep '^BSS $AP_ADDR ' $LOG | head -1 | sed 's/.*flags=\(0x[0-9a-f]*\).*/\1/'); [ \$(( f & 0x9 )) = 9 ]"
check "a scan with more SSIDs than the driver takes still goes through" \
    grep -q '^RESULT scan_[0-9]*_ssids=0$' "$LOG"
check "not one scan request refused" not grep -q '^RESULT scan_.*=-' "$LOG"
check "EVENT_AUTH from the access point, status 0" grep -q "^EVENT EVENT_AUTH peer=$AP_ADDR auth_type=0 status=0" "$LOG"
check "EVENT_ASSOC on 2437 MHz" grep -q '^EVENT EVENT_ASSOC freq=2437' "$LOG"
check "port opened" grep -q '^RESULT set_supp_port=0$' "$LOG"
check "get_bssid answers while associated" grep -q '^RESULT get_bssid=0$' "$LOG"
check "iw agrees: connected to $AP_ADDR" sh -c "$IP netns exec cvsta iw dev $WLAN1 link | grep -q 'Connected to $AP_ADDR'"
check "the access point has the station" wait_for 10 sh -c "iw dev $WLAN0 station dump | grep -q '^Station $STA_ADDR'"
ap_ll=$(ip -6 addr show dev "$WLAN0" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)
check "a ping crosses the link" wait_for 20 $IP netns exec cvsta ping6 -c 1 -W 2 "$ap_ll%$WLAN1"

kill -USR1 "$(pid_of sta)"
check "deauthenticate answered 0" wait_for 10 grep -q '^RESULT deauthenticate=0$' "$LOG"
check "the access point saw the station leave" \
    wait_for 10 grep -q "AP-STA-DISCONNECTED $STA_ADDR" "$CV_OUT/corvane.log"
check "CONNECT refuses an SSID of 33 octets" wait_for 10 grep -q '^RESULT connect_long_ssid=-1$' "$LOG"
check "CONNECT through the driver's SME" wait_for 10 grep -q '^RESULT connect=0$' "$LOG"
check "its notification gives EVENT_ASSOC with the request elements and the frequency" \
    wait_for 10 sh -c "sed -n '/^DRIVER-SME/,/^OWN-SME/p' $LOG | grep '^EVENT EVENT_ASSOC freq=2437' | grep -vq 'req_ies=0\$'"
check "disconnect answered 0" wait_for 10 grep -q '^RESULT disconnect=0$' "$LOG"
check "DISCONNECT gives EVENT_DISASSOC" \
    wait_for 10 sh -c "sed -n '/^RESULT disconnect=/,/^OWN-SME/p' $LOG | grep -q '^EVENT EVENT_DISASSOC reason=3'"

if check "linked a second time" wait_for 30 grep -q '^LINKED2 ' "$LOG"; then
    stop corvane
    check "the access point going away ends the association" wait_for 70 grep -q '^DONE status=0' "$LOG"
    check "with EVENT_DEAUTH or EVENT_DISASSOC after the second link" \
        sh -c "sed -n '/^LINKED2/,\$p' $LOG | grep -q '^EVENT EVENT_\(DEAUTH\|DISASSOC\)'"
fi
check "no wait of the probe ran out" not grep '^TIMEOUT' "$LOG"
stop sta
stop corvane
capture_stop
$IP netns del cvsta
