# Two independent peers over WPA2-PSK on the simulated air: iwd as access
# point on the first radio and as station on the second, the third left to
# the code under test. The host side decrypts the capture with tshark.

SSID=cv-wpa2
PASS=correct-horse-battery

vm_radios 3
idx2=$(cat "/sys/class/net/$WLAN2/ifindex")
capture_start
check "iwd on the bus, managing the first two radios" iwd_start "$PHY0" "$PHY1" || exit 1
check "iwd reports both devices" wait_for 10 sh -c \
    "[ \$(iwctl device list | grep -c -E '($PHY0|$PHY1) ') = 2 ]" || exit 1
# iwd creates its own interfaces on the radios it manages.
AP=$(dev_of "$PHY0") STA=$(dev_of "$PHY1")
log "access point $AP, station $STA"

check "access point started" sh -c "iwctl device $AP set-property Mode ap &&
    iwctl ap $AP start $SSID $PASS" || exit 1
check "station sees the network" wait_for 30 sh -c \
    "iwctl station $STA scan; sleep $(tf 1); iwctl station $STA get-networks | grep -q ' $SSID '"
check "station connects" sh -c "iwctl --passphrase $PASS station $STA connect $SSID"
check "station in state connected" wait_for 20 sh -c "iwctl station $STA show | grep -q 'State *connected'"
check "access point has the station authorized" wait_for 10 sh -c \
    "iw dev $AP station dump | grep -q 'authorized:.*yes'"

# Data both ways over link-local IPv6 gives the capture protected frames to decrypt.
ap_ll=$(ip -6 addr show dev "$AP" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)
check "station reaches the access point through the encrypted link" \
    wait_for 20 ping6 -c 1 -W 2 "$ap_ll%$STA"
# Same interface, same index, and iwd added nothing (it adds a P2P device on
# the radios it manages).
untouched() {
    [ "$(dev_of "$PHY2")" = "$WLAN2" ] && [ "$(cat "/sys/class/net/$WLAN2/ifindex")" = "$idx2" ] &&
        [ "$(iw dev | awk -v p="phy#${PHY2#phy}" '/^phy#/{c=$1} /Interface|Unnamed/{if(c==p)n++} END{print n}')" = 1 ]
}
check "radio left to the code under test is untouched" untouched
capture_stop
