# cvctl walks the access point's station table over nl80211: the kernel's
# own station joins an open network, and what STA answers (address, flags,
# AID, rates, the counters) agrees with the kernel's station record read by
# iw just before and just after it.

need_binary
CLI=/opt/cv/bin/cvctl
[ -x "$CLI" ] || skip "cvctl not shipped (--extra)"
CTRL=/run/corvane

vm_radios 2
cat >/tmp/ap.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=cv-walk
hw_mode=g
channel=6
ctrl_interface=$CTRL
EOC
bg corvane "$CV_BIN" -d /tmp/ap.conf
check "access point up in AP mode" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1
check "cvctl finds the socket without being told" wait_for 10 sh -c "$CLI PING | grep -qx PONG" || exit 1
check "an empty table has no first station" sh -c "[ -z \"\$($CLI STA_FIRST)\" ]"

ip link set "$WLAN1" up
check "the second radio finds the network" \
    wait_for 20 sh -c "iw dev $WLAN1 scan freq 2437 >/dev/null; iw dev $WLAN1 scan dump | grep -q 'SSID: cv-walk'"
iw dev "$WLAN1" connect cv-walk 2437
check "the kernel's station associates" wait_for 20 sh -c "iw dev $WLAN1 link | grep -q 'Connected to'" || exit 1
check "the access point authorized it" \
    wait_for 10 sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'" || exit 1
STA_ADDR=$(cat "/sys/class/net/$WLAN1/address")
# Frames from the station, so the counters are not all zero (its
# link-local address needs its duplicate detection done first).
check "the kernel counts frames from the station" wait_for 20 sh -c \
    "ping6 -c 1 -W 1 -I $WLAN1 ff02::1 >/dev/null 2>&1; \
     iw dev $WLAN0 station get $STA_ADDR | grep -q 'rx packets:[[:space:]]*[1-9]'"

iw dev "$WLAN0" station get "$STA_ADDR" >/tmp/iw.before
"$CLI" -i "$WLAN0" STA "$STA_ADDR" >/tmp/sta
iw dev "$WLAN0" station get "$STA_ADDR" >/tmp/iw.after
cat /tmp/sta

field() { sed -n "s/^$1=//p" /tmp/sta; }
iw_field() { sed -n "s/^[[:space:]]*$2:[[:space:]]*\([0-9]*\).*/\1/p" "$1"; }
# between KEY IWNAME: the kernel's count before <= ours <= the count after.
between() {
    _ours=$(field "$1"); _lo=$(iw_field /tmp/iw.before "$2"); _hi=$(iw_field /tmp/iw.after "$2")
    echo "$1: iw $_lo <= $_ours <= $_hi"
    [ -n "$_ours" ] && [ -n "$_lo" ] && [ "$_lo" -le "$_ours" ] && [ "$_ours" -le "$_hi" ]
}
is() { [ "$(field "$1")" = "$2" ]; }
positive() { _v=$(field "$1"); [ -n "$_v" ] && [ "$_v" -gt 0 ]; }
check "the reply names the station" is addr "$STA_ADDR"
check "authenticated, associated, authorized" sh -c "sed -n 's/^flags=//p' /tmp/sta | grep -q '^\[AUTH\]\[ASSOC\]\[AUTHORIZED\]'"
check "the first station gets AID 1" is aid 1
check "the station's rates from its Association Request" not is supported_rates ""
check "a listen interval" positive listen_interval
check "rx packets as the kernel counts them" between rx_packets "rx packets"
check "tx packets as the kernel counts them" between tx_packets "tx packets"
check "rx bytes as the kernel counts them" between rx_bytes "rx bytes"
check "tx bytes as the kernel counts them" between tx_bytes "tx bytes"
check "frames were counted" positive rx_packets
check "an inactivity time" not is inactive_msec ""
check "the walk: the station first, then the end" sh -c \
    "$CLI STA_FIRST | grep -qx 'addr=$STA_ADDR' && [ -z \"\$($CLI STA_NEXT $STA_ADDR)\" ]"
check "deauthenticate through the client" sh -c "$CLI deauthenticate $STA_ADDR | grep -qx OK"
check "the kernel's station is told" wait_for 10 sh -c "! iw dev $WLAN1 link | grep -q 'Connected to'"
stop corvane
