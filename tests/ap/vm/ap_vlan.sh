# VLAN interfaces of an open BSS. The VLAN file has a fixed interface and
# the wildcard vlan#; the accept list puts the first station on VLAN 7.
# Each station is the kernel's own connect logic in a namespace of its own.
# The kernel's per-interface station lists and a ping to an address that
# only the VLAN interface holds show where each station's traffic runs.
need_binary

vm_radios 3
A_ADDR=$(cat "/sys/class/net/$WLAN1/address")
B_ADDR=$(cat "/sys/class/net/$WLAN2/address")
unshare -n sleep 100000 &
NS_A=$!
unshare -n sleep 100000 &
NS_B=$!
sleep 0.2
iw phy "$PHY1" set netns "$NS_A"
iw phy "$PHY2" set netns "$NS_B"
A="nsenter -t $NS_A -n"
B="nsenter -t $NS_B -n"

printf '3\tcvfix3\n*\tvlan#\n' >/tmp/vlans
printf '%s 7\n' "$A_ADDR" >/tmp/accept
cat >/tmp/vlan.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=cv-vlan
hw_mode=g
channel=6
macaddr_acl=0
accept_mac_file=/tmp/accept
dynamic_vlan=1
vlan_file=/tmp/vlans
$(ap_conf_extra)
CONF

bg ap "$CV_BIN" -dd /tmp/vlan.conf
check "corvane sets up the BSS" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" ||
    { cat "$CV_OUT/ap.log"; exit 1; }
check_ap_path "$CV_OUT/ap.log"
check "fixed VLAN interface cvfix3 is an AP VLAN" sh -c "iw dev cvfix3 info | grep -q 'type AP/VLAN'"
check "the wildcard makes no interface at start" not ip link show vlan7

join() { # namespace prefix, interface
    $1 ip link set "$2" up
    check "$2 finds cv-vlan" wait_for 30 sh -c "$1 iw dev $2 scan | grep -q 'SSID: cv-vlan'"
    check "$2 connects" sh -c "$1 iw dev $2 connect cv-vlan"
    check "$2 reports the link" wait_for 20 sh -c "$1 iw dev $2 link | grep -q 'Connected to'"
}

join "$A" "$WLAN1"
check "VLAN 7 interface vlan7 made for the first station" wait_for 10 sh -c "iw dev vlan7 info | grep -q 'type AP/VLAN'"
check "log names the new interface" grep -q "added new dynamic VLAN interface 'vlan7'" "$CV_OUT/ap.log"
check "kernel lists the first station on vlan7" wait_for 10 sh -c "iw dev vlan7 station dump | grep -q 'Station $A_ADDR'"
check "and not on $WLAN0" not sh -c "iw dev $WLAN0 station dump | grep -q 'Station $A_ADDR'"

join "$B" "$WLAN2"
check "kernel lists the second station on $WLAN0" wait_for 10 sh -c "iw dev $WLAN0 station dump | grep -q 'Station $B_ADDR'"
check "and not on vlan7" not sh -c "iw dev vlan7 station dump | grep -q 'Station $B_ADDR'"

ip addr add 192.0.2.1/24 dev vlan7
ip addr add 198.51.100.1/24 dev "$WLAN0"
$A ip addr add 192.0.2.2/24 dev "$WLAN1"
$B ip addr add 198.51.100.2/24 dev "$WLAN2"
rx_before=$(cat /sys/class/net/vlan7/statistics/rx_packets)
check "first station pings the address only vlan7 holds" wait_for 20 $A ping -c 1 -W 2 192.0.2.1
check "its frames arrive on vlan7" test "$(cat /sys/class/net/vlan7/statistics/rx_packets)" -gt "$rx_before"
check "second station pings the address of $WLAN0" wait_for 20 $B ping -c 1 -W 2 198.51.100.1

$A iw dev "$WLAN1" disconnect
check "vlan7 removed when its station left" wait_for 20 not ip link show vlan7
check "log names the release" grep -q "vlan_remove_dynamic(vlan_id=7)" "$CV_OUT/ap.log"
check "second station still on $WLAN0" sh -c "iw dev $WLAN0 station dump | grep -q 'Station $B_ADDR'"
check "fixed interface stays while the BSS is up" ip link show cvfix3

stop ap
check "fixed VLAN interface gone after SIGTERM" not ip link show cvfix3
check "no VLAN interface left" not sh -c "iw dev | grep -q 'type AP/VLAN'"
