# The wireless-extensions back-end against cfg80211's compatibility layer:
# corvane runs an open access point on radio 0; the test program
# wext_probe drives the back-end on radio 1, moved into a network namespace
# of its own: start, capabilities, scan, an open association announced by
# the link events, the kernel's view of the link, a ping across, and the
# disassociation.
#
# Needs the binary and the test program wext_probe in the image.

need_binary
PROBE=/opt/cv/bin/wext_probe
[ -x "$PROBE" ] || skip "wext_probe not in the image (rig --extra)"
IP=/bin/ip
[ -x "$IP" ] || IP=ip
SSID=cv-wext
NSX="$IP netns exec cvwext"

vm_radios 2
cat >/tmp/ap.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
EOC
bg corvane "$CV_BIN" -d /tmp/ap.conf
check "access point up" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")
STA_ADDR=$(cat "/sys/class/net/$WLAN1/address")

check "namespace for the station" $IP netns add cvwext || exit 1
check "radio 1 moved into it" iw phy "$PHY1" set netns name cvwext || exit 1
$NSX $IP link set lo up

# --- a name the kernel cannot hold, and an interface that is not there ------
check "init refuses a 16-character name before any ioctl" \
    sh -c "$NSX $PROBE init-fail wlan0123456789ab >$CV_OUT/longname.log 2>&1; grep -q '^RESULT init=null fds_left=0' $CV_OUT/longname.log"
check "and says why" grep -q "WEXT: Invalid interface name 'wlan0123456789ab'" "$CV_OUT/longname.log"
check "init on a missing interface answers null and closes what it opened" \
    sh -c "$NSX $PROBE init-fail cvnosuch0 >$CV_OUT/missing.log 2>&1; grep -q '^RESULT init=null fds_left=0' $CV_OUT/missing.log"
check "because it could not bring the interface up" \
    grep -q "WEXT: Could not set interface 'cvnosuch0' UP" "$CV_OUT/missing.log"

# --- the open association ---------------------------------------------------
bg probe $NSX "$PROBE" "$WLAN1" "$SSID"
if ! check "probe associated" wait_for 90 grep -q '^READY' "$CV_OUT/probe.log"; then
    tail -40 "$CV_OUT/probe.log"
    exit 1
fi
L=$CV_OUT/probe.log
check "cfg80211-based driver detected" grep -q '^WEXT: cfg80211-based driver detected' "$L"
check "radio name is the phy" grep -q "^RADIO $PHY1\$" "$L"
check "range query: version 22 and WPA/WPA2 with TKIP and CCMP" \
    sh -c "grep -q '^SIOCGIWRANGE: WE(compiled)=22 ' $L && grep -q '^CAPA rc=0 key_mgmt=0xf enc=0xf auth=0x7 flags=0x0 max_scan_ssids=1' $L"
check "link set dormant at start" grep -q '^netlink: Operstate: linkmode=1, operstate=5' "$L"
check "scan completion came as a link event" grep -q '^EVENT SCAN_RESULTS ctx=ok' "$L"
check "scan results list the access point on 2437 MHz with its SSID" \
    grep -q "^BSS $AP_ADDR freq=2437 caps=0x0001 .* ssid=$SSID ies " "$L"
ssid_hex=$(printf '%s' "$SSID" | od -An -tx1 | tr -d ' \n')
check "its elements begin with the SSID element from the beacon" \
    grep -q "^BSS $AP_ADDR .* ies 00$(printf '%02x' ${#SSID})$ssid_hex" "$L"
check "and carry the supported rates" \
    sh -c "grep '^BSS $AP_ADDR' $L | grep -q ' ies .*0108'"
check "association announced by EVENT_ASSOC" grep -q '^EVENT ASSOC ctx=ok' "$L"
check "association elements reported first" grep -q '^EVENT ASSOCINFO ctx=ok req_ies=[1-9]' "$L"
check "get_bssid names the access point" grep -q "^RESULT get_bssid=0 $AP_ADDR" "$L"
check "get_ssid names the network" grep -q "^RESULT get_ssid=${#SSID} $SSID\$" "$L"
check "the kernel agrees (iw link)" \
    sh -c "$NSX iw dev $WLAN1 link | grep -q 'Connected to $AP_ADDR' && $NSX iw dev $WLAN1 link | grep -q 'SSID: $SSID'"
check "the access point has the station" \
    wait_for 10 sh -c "iw dev $WLAN0 station dump | grep -q '^Station $STA_ADDR'"
check "operational state up" wait_for 10 sh -c "$NSX cat /sys/class/net/$WLAN1/operstate | grep -q up"
ap_ll=$($IP -6 addr show dev "$WLAN0" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)
check "a ping crosses the link" wait_for 30 $NSX ping6 -c 1 -W 2 "$ap_ll%$WLAN1"

kill -USR1 "$(pid_of probe)"
check "probe ran to its end" wait_for 20 grep -q '^DONE rc=0' "$L"
check "disassociation announced by EVENT_DISASSOC" grep -q '^EVENT DISASSOC ctx=ok' "$L"
check "the kernel shows no link" sh -c "$NSX iw dev $WLAN1 link | grep -q 'Not connected'"
check "teardown left the link mode default and the interface down" \
    sh -c "grep -q '^netlink: Operstate: linkmode=0, operstate=6' $L && ! $NSX $IP link show $WLAN1 | grep -q ',UP'"
# What the compatibility layer refuses (recorded for the notes).
grep -E '^IOCTL .*rc=-1|^RESULT ' "$L" | sort | uniq -c
stop probe
stop corvane
$IP netns del cvwext
