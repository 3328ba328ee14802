# Data frames from a station the access point never saw: a plain monitor
# interface on the second radio injects them to the BSS. The kernel reports
# them to corvane (through frame registration or its monitor interface,
# whichever path runs) and corvane sends that station away (host side: a
# Deauthentication with reason 7 on the air).
need_binary
INJECT=$(command -v inject_frame) || skip "inject_frame not in the image (rig --extra)"

vm_radios 2
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")
FAKE=02:00:00:00:77:01
ip link set "$WLAN1" down
check "plain monitor interface on the second radio" iw dev "$WLAN1" interface add cvinj type monitor || exit 1
ip link set cvinj up
iw dev cvinj set freq 2412

cat >/tmp/unknown.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=cv-unknown
hw_mode=g
channel=1
$(ap_conf_extra)
CONF
capture_start
bg ap "$CV_BIN" -d /tmp/unknown.conf
check "corvane sets up the interface" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" ||
    { cat "$CV_OUT/ap.log"; exit 1; }
check_ap_path "$CV_OUT/ap.log"

# Data, To DS, from FAKE to the BSS, with an LLC/SNAP header and a few octets.
hexmac() { echo "$1" | tr -d ':'; }
frame="08010000$(hexmac "$AP_ADDR")$(hexmac "$FAKE")$(hexmac "$AP_ADDR")0000aaaa030000000800450000140000"
check "data frames injected" "$INJECT" cvinj "$frame" 5
check "corvane was told of the unknown station" \
    wait_for 10 grep -q "Data/PS-poll frame from not associated STA $FAKE" "$CV_OUT/ap.log"
sleep 0.5
stop ap
capture_stop
