# An HT access point with a 40 MHz channel on the nl80211 back-end: it
# scans for neighbouring BSSes before it starts, its beacons announce the
# secondary channel above the primary, and iwd links at an HT40 rate.

need_binary
SSID=corvane-ht40

vm_radios 2
iw reg set US
cat >/tmp/ap.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=1
ieee80211n=1
wmm_enabled=1
ht_capab=[HT40+][SHORT-GI-20]
EOC
capture_start
bg corvane "$CV_BIN" -d /tmp/ap.conf
LOG=$CV_OUT/corvane.log
if ! check "the neighbour scan ended with results" wait_for 30 grep -q 'nl80211: Received scan results' "$LOG"; then
    tail -30 "$LOG"
    exit 1
fi
check "it scanned for neighbours before starting" \
    sh -c "grep -n 'Scan for neighboring BSSes prior to enabling 40 MHz channel' $LOG | head -1 | grep -q ."
check "the scan was requested from the kernel" grep -q 'Scan requested (ret=0)' "$LOG"
check "the kernel reported the scan done before the driver's time-out" \
    sh -c "grep -q 'nl80211: New scan results available' $LOG && ! grep -q 'Scan timeout - try to get results' $LOG"
check "no scan failure" not grep -q 'Failed to request a scan of neighboring BSSes' "$LOG"
check "HT40 access point up in AP mode" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1
check "40 MHz kept" not grep -q '20/40 MHz operation not permitted' "$LOG"
check "the radio runs 40 MHz wide around 2422 MHz" \
    wait_for 10 sh -c "iw dev $WLAN0 info | grep -q 'width: 40 MHz, center1: 2422 MHz'"

check "iwd on the second radio only" iwd_start "$PHY1" || exit 1
check "iwd reports its device" wait_for 15 sh -c "timeout 20 iwctl device list | grep -q '$PHY1'" || exit 1
STA=$(dev_of "$PHY1")
check "iwd sees the network" wait_for 30 sh -c \
    "timeout 20 iwctl station $STA scan; sleep 1; timeout 20 iwctl station $STA get-networks | grep -q ' $SSID '"
check "iwd connects" wait_for 60 sh -c \
    "timeout 20 iwctl station $STA show | grep -q 'State *connected' && exit 0
     timeout 25 iwctl station $STA connect $SSID
     sleep 1; timeout 20 iwctl station $STA show | grep -q 'State *connected'"
ap_ll=$(ip -6 addr show dev "$WLAN0" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)
check "data crosses the link" wait_for 20 ping6 -c 3 -W 2 "$ap_ll%$STA"
iw dev "$STA" station dump >"$CV_OUT/sta_dump.txt" 2>&1
iw dev "$WLAN0" station dump >"$CV_OUT/ap_dump.txt" 2>&1
# Rate control picks each direction's rate on its own and may leave one of
# them at a 20 MHz rate: the link is HT40 when a 40 MHz rate crosses it.
check "an HT40 rate is in use on the link" grep -q 'bitrate:.*MCS.*40MHz' "$CV_OUT/sta_dump.txt"
check "and the access point sees it too" grep -q 'bitrate:.*MCS.*40MHz' "$CV_OUT/ap_dump.txt"
capture_stop
stop corvane
