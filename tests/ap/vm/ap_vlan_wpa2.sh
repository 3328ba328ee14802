# A WPA2-PSK BSS whose accept list puts one of two iwd stations on VLAN 7:
# that station runs its handshakes on the per-VLAN interface made from the
# wildcard, which gets a group key machine of its own; the other stays on
# the BSS interface and VLAN 0's group. An all-nodes ping sent on each
# interface is answered by its own station only: the two groups' keys are
# installed where they belong and the VLANs are kept apart. The host side
# decrypts the traffic with the passphrase alone.
need_binary

SSID=cv-vlan-wpa2
PASS=correct-horse-battery
vm_radios 3
mkdir -p /var/lib/iwd
A_ADDR=$(cat "/sys/class/net/$WLAN1/address")
printf '*\tvlan#\n' >/tmp/vlans
printf '%s 7\n' "$A_ADDR" >/tmp/accept
cat >/tmp/vlan-wpa2.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PASS
macaddr_acl=0
accept_mac_file=/tmp/accept
dynamic_vlan=1
vlan_file=/tmp/vlans
$(ap_conf_extra)
CONF
capture_start
bg ap "$CV_BIN" -dd /tmp/vlan-wpa2.conf
check "corvane sets up the BSS" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" ||
    { cat "$CV_OUT/ap.log"; exit 1; }

check "iwd on the bus, managing two radios" iwd_start "$PHY1" "$PHY2" || exit 1
connect() {
    check "$1 sees the network" wait_for 40 sh -c \
        "timeout 20 iwctl station $1 scan; sleep 1; timeout 20 iwctl station $1 get-networks | grep -q ' $SSID '"
    check "$1 connects" wait_for 60 sh -c \
        "timeout 20 iwctl station $1 show | grep -q 'State *connected' && exit 0
         timeout 25 iwctl --passphrase $PASS station $1 connect $SSID
         sleep 1; timeout 20 iwctl station $1 show | grep -q 'State *connected'"
}
check "iwd reports both devices" wait_for 15 sh -c \
    "timeout 20 iwctl device list | grep -q '$PHY1' && timeout 20 iwctl device list | grep -q '$PHY2'" || exit 1
A=$(dev_of "$PHY1")
B=$(dev_of "$PHY2")
check "both stations have interfaces" test -n "$A" -a -n "$B" || exit 1
connect "$A"
connect "$B"
B_ADDR=$(cat "/sys/class/net/$B/address")
check "kernel lists the first station on vlan7, authorized" sh -c \
    "iw dev vlan7 station dump | grep -q 'Station $A_ADDR' && iw dev vlan7 station dump | grep -q 'authorized:.*yes'"
check "and the second on $WLAN0, authorized" sh -c \
    "iw dev $WLAN0 station dump | grep -q 'Station $B_ADDR' && iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"
check "VLAN 7 has a group key machine of its own" \
    grep -q "WPA: group state machine entering state SETKEYSDONE (VLAN-ID 7)" "$CV_OUT/ap.log"
check "no key failed to install" not grep -q -i "failed to set\|could not set.*key" "$CV_OUT/ap.log"

ll() { ip -6 addr show dev "$1" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1; }
ap_ll=$(ll vlan7)
a_ll=$(ll "$A")
b_ll=$(ll "$B")
check "link-local addresses on vlan7 and both stations" test -n "$ap_ll" -a -n "$a_ll" -a -n "$b_ll"
check "first station reaches vlan7 over the encrypted link" wait_for 30 ping6 -c 1 -W 2 "$ap_ll%$A"
rx_before=$(cat /sys/class/net/vlan7/statistics/rx_packets)
check "its frames arrive on vlan7" sh -c "ping6 -c 1 -W 2 $ap_ll%$A >/dev/null &&
    test \$(cat /sys/class/net/vlan7/statistics/rx_packets) -gt $rx_before"
ping6 -c 3 -W 2 ff02::1%vlan7 >/tmp/all7 2>&1
ping6 -c 3 -W 2 "ff02::1%$WLAN0" >/tmp/all0 2>&1
check "an all-nodes ping on vlan7 is answered by the first station" grep -q "from $a_ll" /tmp/all7
check "and not by the second" not grep -q "from $b_ll" /tmp/all7
check "an all-nodes ping on $WLAN0 is answered by the second station" grep -q "from $b_ll" /tmp/all0
check "and not by the first" not grep -q "from $a_ll" /tmp/all0

iwc station "$A" disconnect >/dev/null
check "vlan7 removed when its station left" wait_for 20 not ip link show vlan7
check "the second station stays connected" sh -c "timeout 20 iwctl station $B show | grep -q 'State *connected'"
stop iwd
stop ap
capture_stop
