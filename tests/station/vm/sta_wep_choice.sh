# tessaly in a namespace of its own on the second radio: it joins a
# static-WEP corvane BSS and a ping crosses the encrypted link; then, with
# two open BSSes of one SSID on the first and third radios, one offering
# only 802.11b rates and one 802.11g rates at the same signal, it picks the
# one with the higher rate, as the result order says, and the kernel agrees.
need_binary
IP=/bin/ip
[ -x "$IP" ] || IP=ip
NSX="$IP netns exec cvsta"

vm_radios 3
$IP netns add cvsta
iw phy "$PHY1" set netns name cvsta
$NSX $IP link set lo up
AP0=$(cat "/sys/class/net/$WLAN0/address")
AP2=$(cat "/sys/class/net/$WLAN2/address")

# --- static WEP ----------------------------------------------------------------
cat >/tmp/wep.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=cv-wep
hw_mode=g
channel=1
auth_algs=1
wep_default_key=0
wep_key0="cvwep"
EOC
bg ap "$CV_BIN" -d /tmp/wep.conf
check "WEP access point up" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1
ip addr add 192.0.2.1/24 dev "$WLAN0"
cat >/tmp/sta-wep.conf <<EOC
network={
    ssid="cv-wep"
    key_mgmt=NONE
    wep_key0="cvwep"
}
EOC
bg sta $NSX "$CV_TESSALY" -Dnl80211 -i "$WLAN1" -c /tmp/sta-wep.conf -dd -t
check "static WEP: CTRL-EVENT-CONNECTED" wait_for 60 grep -q \
    "CTRL-EVENT-CONNECTED - Connection to $AP0 completed (auth) \[id=0 id_str=\]" "$CV_OUT/sta.log" ||
    { tail -30 "$CV_OUT/sta.log"; exit 1; }
check "the WEP key went to the kernel" grep -q "alg=1 addr=(nil) key_idx=0 set_tx=1" "$CV_OUT/sta.log"
$NSX $IP addr add 192.0.2.2/24 dev "$WLAN1"
check "a ping crosses the WEP link" wait_for 20 $NSX ping -c 1 -W 2 192.0.2.1
check "iw dev link agrees" sh -c "$NSX iw dev $WLAN1 link | grep -q 'Connected to $AP0'"
stop sta
stop ap
ip addr flush dev "$WLAN0"

# --- two BSSes of one SSID -------------------------------------------------------
for r in 0 2; do
    if [ $r = 0 ]; then dev=$WLAN0 mode=b ch=1; else dev=$WLAN2 mode=g ch=11; fi
    cat >/tmp/ap$r.conf <<EOC
interface=$dev
driver=nl80211
ssid=cv-two
hw_mode=$mode
channel=$ch
EOC
    bg ap$r "$CV_BIN" -d /tmp/ap$r.conf
    check "access point $r up (802.11$mode, channel $ch)" wait_for 20 sh -c \
        "iw dev $dev info | grep -q 'type AP'" || exit 1
done
# A scan can miss a BSS that answers late; the kernel keeps what earlier
# scans saw (one entry per BSSID reaches the station: the flush drops the
# first radio's old WEP BSS), so the first results hold both once iw saw them.
$NSX $IP link set "$WLAN1" up
check "iw on the station's radio sees both BSSes" wait_for 60 sh -c \
    "$NSX iw dev $WLAN1 scan flush >/dev/null 2>&1; [ \$($NSX iw dev $WLAN1 scan dump | grep -c 'SSID: cv-two') -ge 2 ]" || exit 1
cat >/tmp/sta-two.conf <<EOC
network={
    ssid="cv-two"
    key_mgmt=NONE
}
EOC
bg sta2 $NSX "$CV_TESSALY" -Dnl80211 -i "$WLAN1" -c /tmp/sta-two.conf -ddd -t
check "both BSSes seen in one scan" wait_for 60 sh -c \
    "grep -q 'BSS: Add new id [0-9]* BSSID $AP0 SSID .cv-two' $CV_OUT/sta2.log &&
     grep -q 'BSS: Add new id [0-9]* BSSID $AP2 SSID .cv-two' $CV_OUT/sta2.log" ||
    { tail -40 "$CV_OUT/sta2.log"; exit 1; }
check "the 802.11g BSS is chosen" wait_for 60 grep -q \
    "CTRL-EVENT-CONNECTED - Connection to $AP2 completed" "$CV_OUT/sta2.log" ||
    grep -E 'selected BSS|CONNECTED|^[0-9.]*: [0-9]: ' "$CV_OUT/sta2.log"
check "it ranked first in the sorted results" sh -c \
    "grep -A1 'Selecting BSS from priority group' $CV_OUT/sta2.log | grep -q '0: $AP2'"
check "iw dev link agrees" sh -c "$NSX iw dev $WLAN1 link | grep -q 'Connected to $AP2'"
stop sta2
$IP netns del cvsta
