# The access point over the nl80211 back-end with real peers: the kernel's
# own station joins an open network (iw connect), then iwd joins a
# WPA2-PSK network and passes data; the host side decrypts the capture with
# tshark from the passphrase alone. Management frames and EAPOL travel
# through the monitor interface and the EAPOL socket.

need_binary
SSID=cv-wpa2
PASS=correct-horse-battery

ap_conf() {
    cat >/tmp/ap.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=$1
hw_mode=g
channel=6
$(ap_conf_extra)
EOC
}

# --- open network, the kernel's station ------------------------------------
vm_radios 2
ap_conf cv-open
bg corvane-open "$CV_BIN" -d /tmp/ap.conf
check "access point up in AP mode" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1
check_ap_path "$CV_OUT/corvane-open.log"
ip link set "$WLAN1" up
check "the second radio finds it on channel 6" \
    wait_for 20 sh -c "iw dev $WLAN1 scan freq 2437 >/dev/null; iw dev $WLAN1 scan dump | grep -q 'SSID: cv-open'"
iw dev "$WLAN1" connect cv-open 2437
check "the kernel's station associates" wait_for 20 sh -c "iw dev $WLAN1 link | grep -q 'Connected to'"
check "the access point added it, authorized" \
    wait_for 10 sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"
stop corvane-open
check "after the access point ends: station mode, no monitor interface" \
    sh -c "iw dev $WLAN0 info | grep -q 'type managed' && ! ip link show mon.$WLAN0 2>/dev/null"

# --- WPA2-PSK, iwd as station ------------------------------------------------
vm_radios 2
ap_conf "$SSID"
cat >>/tmp/ap.conf <<EOC
wpa=2
wpa_passphrase=$PASS
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
EOC
capture_start
bg corvane-wpa2 "$CV_BIN" -d /tmp/ap.conf
check "WPA2 access point up" wait_for 20 sh -c "iw dev $WLAN0 info | grep -q 'type AP'" || exit 1
check "iwd on the second radio only" iwd_start "$PHY1" || exit 1
# iwd replaces the radio's interface with one of its own: wait for it.
check "iwd reports its device" wait_for 15 sh -c "timeout $(tf 20) iwctl device list | grep -q '$PHY1'" || exit 1
STA=$(dev_of "$PHY1")
check "iwd sees the network" wait_for 30 sh -c \
    "timeout $(tf 20) iwctl station $STA scan; sleep $(tf 1); timeout $(tf 20) iwctl station $STA get-networks | grep -q ' $SSID '"
check "iwd connects" wait_for 60 sh -c \
    "timeout $(tf 20) iwctl station $STA show | grep -q 'State *connected' && exit 0
     timeout $(tf 25) iwctl --passphrase $PASS station $STA connect $SSID
     sleep $(tf 1); timeout $(tf 20) iwctl station $STA show | grep -q 'State *connected'"
check "iwd completes the handshake" wait_for 20 sh -c "timeout $(tf 20) iwctl station $STA show | grep -q 'State *connected'"
check "the access point authorized the station" \
    wait_for 10 sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"
ap_ll=$(ip -6 addr show dev "$WLAN0" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)
check "data crosses the encrypted link" wait_for 20 ping6 -c 1 -W 2 "$ap_ll%$STA"
capture_stop
stop corvane-wpa2
