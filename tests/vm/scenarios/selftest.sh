# The rig itself against the real kernel: radios appear with their bands,
# the regulatory database loads, a beacon crosses the simulated air and reach
# the capture, and each call of vm_radios gives a fresh set.

vm_radios 2
check "two radios" test "$(iw phy | grep -c '^Wiphy ')" = 2
check "both interfaces start in station mode" test "$(iw dev | grep -c 'type managed')" = 2
check "2.4 GHz channel 1 and 5 GHz channel 36 offered" \
    sh -c "iw phy $PHY0 info | grep -q ' 2412\(\.0\)\? MHz' && iw phy $PHY0 info | grep -q ' 5180\(\.0\)\? MHz'"
check "the interface maps to its radio" test "$(phy_of "$WLAN1")" = "$PHY1"
check "regulatory database accepted" sh -c 'iw reg set DE && sleep 0.5 && iw reg get | grep -q "country DE"'

capture_start
# A beacon built by hand, started through nl80211 by iw: no daemon answers,
# the kernel and the simulated air alone carry it to the second radio.
mac=$(tr -d : <"/sys/class/net/$WLAN0/address")
ssid=$(printf cv-selftest | od -An -tx1 | tr -d ' \n')
head=80000000ffffffffffff${mac}${mac}0000  # beacon header, broadcast
head=${head}00000000000000006400  # timestamp, interval 100 TU
head=${head}0104000b${ssid}  # capability ESS + short slot, SSID
head=${head}010882848b960c121824030106  # rates, DS parameter channel 6
check "AP mode with a hand-built beacon on channel 6" sh -c \
    "iw dev $WLAN0 set type __ap && ip link set $WLAN0 up && iw dev $WLAN0 ap start cv-selftest 2437 100 2 head $head"
ip link set "$WLAN1" up
check "a scan on the second radio finds it on 2437 MHz" \
    wait_for 20 sh -c "iw dev $WLAN1 scan freq 2437 | grep -A12 '^BSS $(cat /sys/class/net/$WLAN0/address)' | grep -q 'freq: 2437' &&
                       iw dev $WLAN1 scan dump | grep -q 'SSID: cv-selftest'"
capture_stop
check "capture written" test -s "$CV_OUT/air.pcap"

vm_radios 3
check "vm_radios gives a fresh set" sh -c \
    "[ $RADIOS = 3 ] && [ \$(ls /sys/class/ieee80211 | wc -l) = 3 ] && [ \$(iw dev | grep -c 'type AP') = 0 ]"

if [ "$CV_HAVE_BINARY" = 1 ]; then
    check "the project binary's libraries resolve" /lib64/ld-linux-x86-64.so.2 --list "$CV_BIN"
    check "the binary runs here and answers to the name tessaly" sh -c "$CV_TESSALY -v | grep -q '^tessaly v'"
fi
