# The nl80211 back-end against the kernel's wireless stack: the capability
# probe and hardware modes of the simulated radios, then an access point on
# the first radio (mode switch, monitor interface, a hand-built beacon that
# the second radio finds by scanning, a station with its keys, frames sent
# through the monitor) and the teardown that undoes it all.
#
# Needs the test program nl80211_vm_probe in the image (rig --extra).

PROBE=/opt/cv/bin/nl80211_vm_probe
[ -x "$PROBE" ] || PROBE=$(find / -xdev -type f -name 'nl80211_vm_probe*' 2>/dev/null | head -1)
[ -n "$PROBE" ] || skip "nl80211_vm_probe not in the image (rig --extra)"

vm_radios 2
iw reg set US
sleep 0.3

# --- capability probe and hardware modes, station side --------------------
"$PROBE" wiphy "$WLAN0" >"$CV_OUT/wiphy.log" 2>&1
check "probe on $WLAN0 ran to its end" grep -q '^DONE' "$CV_OUT/wiphy.log"
check "radio name is the phy" grep -q "^RADIO $PHY0\$" "$CV_OUT/wiphy.log"
capa_flags=$(sed -n 's/^CAPA rc=0 flags=\(0x[0-9a-f]*\).*/\1/p' "$CV_OUT/wiphy.log")
check "AP mode, station SME and the always-set flags reported ($capa_flags)" \
    sh -c "[ -n '$capa_flags' ] && [ \$(( $capa_flags & 0x34060 )) = \$(( 0x34060 )) ]"
check "802.11g band with channels 1 to 13 (and 14 listed)" \
    sh -c "grep -q '^CHAN mode=1 chan=1 freq=2412 ' $CV_OUT/wiphy.log && grep -q '^CHAN mode=1 chan=13 freq=2472 ' $CV_OUT/wiphy.log"
check "802.11a band with channel 36" grep -q '^CHAN mode=2 chan=36 freq=5180 ' "$CV_OUT/wiphy.log"
check "802.11g rates from 1 to 54 Mbit/s" grep -q '^RATES mode=1 10 20 55 110 60 90 120 180 240 360 480 540$' "$CV_OUT/wiphy.log"
check "802.11b mode added from the 802.11g band" grep -q '^RATES mode=0 10 20 55 110$' "$CV_OUT/wiphy.log"
check "HT40 marked from the regulatory rules on channel 6" \
    sh -c "grep '^CHAN mode=1 chan=6 ' $CV_OUT/wiphy.log | grep -q 'flag=0x70'"
for r in get_bssid=-1 get_ssid=-1 deinit_ap=-1 set_country=0 cancel_remain_on_channel_none=-1 \
         remain_on_channel=0 send_action_station=0; do
    check "station side: ${r%=*} answered ${r#*=}" grep -q "^RESULT $r\$" "$CV_OUT/wiphy.log"
done
check "country hint reached the kernel" sh -c "iw reg get | grep -q 'country DE'"
check "remain-on-channel started and ended on 2412 MHz" sh -c \
    "grep -q '^EVENT REMAIN_ON_CHANNEL freq=2412 duration=200' $CV_OUT/wiphy.log &&
     grep -q '^EVENT CANCEL_REMAIN_ON_CHANNEL freq=2412' $CV_OUT/wiphy.log"
check "TX status of the off-channel Action frame, matched by its cookie" \
    grep -q '^EVENT TX_STATUS type=0 stype=13 ack=0' "$CV_OUT/wiphy.log"
check "station start left $WLAN0 managed" sh -c "iw dev $WLAN0 info | grep -q 'type managed'"

# --- access point -----------------------------------------------------------
# A stale interface under the monitor's name: the driver removes and re-creates it.
iw dev "$WLAN0" interface add "mon.$WLAN0" type monitor
STA=02:00:00:00:99:01
bg ap "$PROBE" ap "$WLAN0" cv-nl80211 2437 "$STA"
if ! check "AP started" wait_for 30 grep -q '^READY' "$CV_OUT/ap.log"; then
    running ap && { echo "probe still running:"; cat "/proc/$(pid_of ap)/stack" "/proc/$(pid_of ap)/wchan" 2>&1; }
    exit 1
fi
check "stale monitor interface re-created" grep -q "Try to remove and re-create mon.$WLAN0" "$CV_OUT/ap.log"
for op in set_freq set_rts set_tx_queue_params set_beacon set_beacon_update sta_add sta_add_again \
          sta_set_flags set_key_pairwise set_key_group get_seqnum get_seqnum_pairwise delete_missing_key read_sta_driver_data \
          sta_remove_missing sta_deauth send_eapol send_action if_add set_beacon_bss2 sta_add_wds set_wds_sta; do
    check "$op answered 0" grep -q "^RESULT $op=0\$" "$CV_OUT/ap.log"
done
check "no key at an index never set" grep -q '^RESULT get_seqnum_unset=-2$' "$CV_OUT/ap.log"
check "get_inact_sec answers seconds" grep -q '^RESULT get_inact_sec=[0-9]' "$CV_OUT/ap.log"
check "$WLAN0 in AP mode" sh -c "iw dev $WLAN0 info | grep -q 'type AP'"
check "monitor interface mon.$WLAN0 exists" sh -c "iw dev mon.$WLAN0 info | grep -q 'type monitor'"

check "second BSS cvbss1 in AP mode" sh -c "iw dev cvbss1 info | grep -q 'type AP'"
STA2=02:00:00:00:99:00
check "4-address station interface $WLAN0.sta2 exists" sh -c "iw dev $WLAN0.sta2 info | grep -q 'type AP/VLAN'"
check "the second station is bound to it" sh -c "iw dev $WLAN0.sta2 station dump | grep -q '^Station $STA2'"

ip link set "$WLAN1" up
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")
check "scan on $WLAN1 finds the beacon on 2437 MHz" \
    wait_for 30 sh -c "iw dev $WLAN1 scan freq 2437 >/dev/null; iw dev $WLAN1 scan dump | grep -A14 '^BSS $AP_ADDR' | grep -q 'freq: 2437' &&
                       iw dev $WLAN1 scan dump | grep -A20 '^BSS $AP_ADDR' | grep -q 'SSID: cv-nl80211'"
check "ERP element of the tail is on the air" \
    sh -c "iw dev $WLAN1 scan dump | grep -A30 '^BSS $AP_ADDR' | grep -q 'ERP'"
check "scan finds the second BSS with its own address" \
    wait_for 30 sh -c "iw dev $WLAN1 scan freq 2437 >/dev/null; iw dev $WLAN1 scan dump | grep -A20 '^BSS 02:00:00:00:00:10' | grep -q 'SSID: cv-nl80211-2'"
iw dev "$WLAN0" station dump >"$CV_OUT/stations.txt" 2>&1
check "station added with sta_add in the station dump" grep -q "^Station $STA" "$CV_OUT/stations.txt"
check "station authorized by sta_set_flags" grep -q 'authorized:[[:space:]]*yes' "$CV_OUT/stations.txt"
check "Probe Requests from $WLAN1 arrive through the monitor" \
    grep -q "EVENT RX_MGMT stype=4 .*sa=$(cat /sys/class/net/$WLAN1/address)" "$CV_OUT/ap.log"
check "Deauthentication sent through the monitor reports TX status" \
    grep -q 'EVENT TX_STATUS type=0 stype=12 ' "$CV_OUT/ap.log"
check "EAPOL data frame reports TX status" grep -q 'EVENT TX_STATUS type=2 stype=0 ' "$CV_OUT/ap.log"
check "QoS Null poll reports TX status" grep -q 'EVENT TX_STATUS type=2 stype=12 ' "$CV_OUT/ap.log"
check "Action frame sent in AP mode reports TX status" grep -q 'EVENT TX_STATUS type=0 stype=13 ' "$CV_OUT/ap.log"

stop ap
check "AP torn down" grep -q '^DONE' "$CV_OUT/ap.log"
check "$WLAN0 back in station mode" sh -c "iw dev $WLAN0 info | grep -q 'type managed'"
check "monitor interface removed" not ip link show "mon.$WLAN0"
check "no station left" sh -c "[ -z \"\$(iw dev $WLAN0 station dump)\" ]"
check "4-address interface and second BSS removed" \
    sh -c "grep -q '^RESULT set_wds_sta_off=0' $CV_OUT/ap.log && grep -q '^RESULT if_remove=0' $CV_OUT/ap.log &&
           ! ip link show $WLAN0.sta2 2>/dev/null && ! ip link show cvbss1 2>/dev/null"

# --- access point in a bridge ------------------------------------------------
# The driver creates the bridge and puts the radio's interface in it. An
# EAPOL frame that reaches the bridge from its wired side is not a
# station's and must not come up as one.
# iproute2's ip: busybox's does not name a veth peer.
IP=/bin/ip
[ -x "$IP" ] || IP=ip
check "veth pair for the wired side" $IP link add cvveth0 type veth peer name cvveth1
bg apbr "$PROBE" ap "$WLAN0" cv-bridged 2437 "$STA" cvbr0
check "bridged AP started" wait_for 30 grep -q '^READY' "$CV_OUT/apbr.log" || exit 1
check "bridge cvbr0 created with $WLAN0 in it" \
    sh -c "[ \"\$(basename \$(readlink /sys/class/net/$WLAN0/brport/bridge))\" = cvbr0 ]"
$IP link set cvveth0 master cvbr0
$IP link set cvveth0 up
$IP link set cvveth1 up
$IP link set cvbr0 up
bg brcap tcpdump -Z root -i cvbr0 -n -l -e ether proto 0x888e
wait_for 10 grep -q "listening on" "$CV_OUT/brcap.log"
BR_ADDR=$(cat /sys/class/net/cvbr0/address)
check "EAPOL-Start sent from the wired side" "$PROBE" send-eapol cvveth1 "$BR_ADDR"
check "it reached the bridge" wait_for 10 grep -q 'EAPOL' "$CV_OUT/brcap.log"
sleep 0.5
check "and was not taken as a station's frame" not grep -q 'EVENT EAPOL_RX' "$CV_OUT/apbr.log"
stop brcap
stop apbr
check "bridged AP torn down" grep -q '^DONE' "$CV_OUT/apbr.log"
check "the bridge it created is gone" not ip link show cvbr0
$IP link del cvveth0 2>/dev/null

# --- a mode change the kernel keeps refusing ----------------------------------
# An interface that someone else put into a bridge cannot become a station
# again (the kernel answers EBUSY): teardown retries ten times with the
# interface down, 100 ms apart, then gives up.
bg apbusy "$PROBE" ap "$WLAN0" cv-busy 2437 "$STA"
check "third AP started" wait_for 30 grep -q '^READY' "$CV_OUT/apbusy.log" || exit 1
$IP link add cvbr1 type bridge
$IP link set "$WLAN0" master cvbr1
stop apbusy
check "teardown ended" grep -q '^DONE' "$CV_OUT/apbusy.log"
check "station mode refused with EBUSY: one try and ten retries" \
    sh -c "[ \$(grep -c 'Failed to set interface [0-9]* to mode 2: -16' $CV_OUT/apbusy.log) = 11 ]"
check "the failure is reported" grep -q 'Interface mode change to 2 from 3 failed' "$CV_OUT/apbusy.log"
$IP link set "$WLAN0" nomaster
$IP link del cvbr1
iw dev "$WLAN0" set type managed
