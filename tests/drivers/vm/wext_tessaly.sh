# tessaly over the wireless-extensions back-end: on a simulated radio moved
# into a namespace of its own it detects cfg80211, scans and joins an open
# and a WPA2-PSK corvane BSS (COMPLETED, a ping across); the driver lists
# "wext,nl80211" and "nl80211,wext" start the first name that starts.
#
# Skipped while tessaly cannot add an interface.

need_binary
IP=/bin/ip
[ -x "$IP" ] || IP=ip
NSX="$IP netns exec cvsta"
SSID=cv-wext
PASS=correct-horse-battery


ap_start() { # NAME [extra config lines]
    _name=$1; shift
    {
        printf 'interface=%s\ndriver=nl80211\nssid=%s\nhw_mode=g\nchannel=6\n' "$WLAN0" "$SSID"
        for l in "$@"; do echo "$l"; done
    } >/tmp/ap.conf
    bg "$_name" "$CV_BIN" -d /tmp/ap.conf
    check "$_name: access point up" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || return 1
    # The link-local address comes a moment after the interface is up.
    wait_for 10 sh -c "$IP -6 addr show dev $WLAN0 | grep -q 'inet6 fe80::'"
    ap_ll=$($IP -6 addr show dev "$WLAN0" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)
}

# join NAME DRIVERS NETWORK-LINES...: tessaly with that driver list until
# COMPLETED and a ping across; leaves it running as NAME.
join() {
    _name=$1 _drivers=$2; shift 2
    {
        echo "ctrl_interface=/var/run/tessaly"
        echo "network={"
        echo "    ssid=\"$SSID\""
        for l in "$@"; do echo "    $l"; done
        echo "}"
    } >/tmp/sta.conf
    bg "$_name" $NSX "$CV_TESSALY" -D"$_drivers" -i "$WLAN1" -c /tmp/sta.conf -dd
    _log=$CV_OUT/$_name.log
    check "$_name: COMPLETED" wait_for 60 sta_completed "/var/run/tessaly/$WLAN1" $NSX || return 1
    check "$_name: the kernel shows the link" \
        sh -c "$NSX iw dev $WLAN1 link | grep -q 'SSID: $SSID'"
    check "$_name: a ping crosses it" wait_for 30 $NSX ping6 -c 1 -W 2 "$ap_ll%$WLAN1"
}

vm_radios 2
$IP netns add cvsta
iw phy "$PHY1" set netns name cvsta
$NSX $IP link set lo up

ap_start ap-open || exit 1

join sta-open wext key_mgmt=NONE || exit 1
L=$CV_OUT/sta-open.log
check "cfg80211-based driver detected" grep -q 'WEXT: cfg80211-based driver detected' "$L"
check "scan results read through SIOCGIWSCAN" grep -q 'Received [0-9]* bytes of scan results ([1-9]' "$L"
stop sta-open

join sta-list1 wext,nl80211 key_mgmt=NONE
check "wext,nl80211: wext started" grep -q 'WEXT: cfg80211-based driver detected' "$CV_OUT/sta-list1.log"
stop sta-list1
join sta-list2 nl80211,wext key_mgmt=NONE
check "nl80211,wext: nl80211 started, wext never tried" \
    not grep -q 'WEXT:' "$CV_OUT/sta-list2.log"
stop sta-list2
stop ap-open

ap_start ap-wpa2 wpa=2 "wpa_passphrase=$PASS" wpa_key_mgmt=WPA-PSK rsn_pairwise=CCMP || exit 1
join sta-wpa2 wext "psk=\"$PASS\"" key_mgmt=WPA-PSK proto=RSN pairwise=CCMP group=CCMP
L=$CV_OUT/sta-wpa2.log
check "connected over wext after the 4-way handshake" \
    grep -q 'CTRL-EVENT-CONNECTED - Connection to' "$L"
# The compatibility layer reports no 4-way offload (enc_capa without 0x10):
# the station runs the handshake itself and installs the keys by
# SIOCSIWENCODEEXT.
check "no 4-way offload: the station ran the handshake" sh -c \
    "grep -q 'capabilities: key_mgmt 0xf enc 0xf flags 0x0' $L && grep -q 'WPA: Sending EAPOL-Key 4/4' $L"
check "PTK and GTK went in through SIOCSIWENCODEEXT" sh -c \
    "grep -q 'wpa_driver_wext_set_key: alg=3 key_idx=0 set_tx=1 seq_len=6 key_len=16' $L && grep -q 'wpa_driver_wext_set_key: alg=3 key_idx=[1-3] set_tx=0 seq_len=6 key_len=16' $L"
check "the access point authorized the station" \
    sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"
stop sta-wpa2
stop ap-wpa2
$IP netns del cvsta
