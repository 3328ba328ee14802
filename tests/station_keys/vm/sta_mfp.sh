# Management frame protection on the air: ieee80211w=2 on corvane and on
# tessaly. An unprotected Deauthentication forged from a monitor interface
# does not end the association: tessaly starts an SA Query, the access point
# answers it, and the station stays COMPLETED.
need_binary
CTRL=/opt/cv/bin/ctrl_client
INJECT=/opt/cv/bin/inject_frame
SSID=cv-sta-mfp
PASS=correct-horse-battery

vm_radios 3
rm -rf /run/corvane-sta_mfp; mkdir -p /run/corvane-sta_mfp /var/run/tessaly
cat >/tmp/ap.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK-SHA256
rsn_pairwise=CCMP
wpa_passphrase=$PASS
ieee80211w=2
ctrl_interface=/run/corvane-sta_mfp
CONF
capture_start
bg ap "$CV_BIN" -dd /tmp/ap.conf
check "corvane sets up the MFP BSS" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" || exit 1
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")
STA_ADDR=$(cat "/sys/class/net/$WLAN1/address")

printf 'ctrl_interface=/var/run/tessaly\nnetwork={\n\tssid="%s"\n\tkey_mgmt=WPA-PSK-SHA256\n\tproto=RSN\n\tieee80211w=2\n\tpsk="%s"\n}\n' \
    "$SSID" "$PASS" >/tmp/sta.conf
bg sta "$CV_TESSALY" -Dnl80211 -i "$WLAN1" -c /tmp/sta.conf -dd
L=$CV_OUT/sta.log
check "CTRL-EVENT-CONNECTED" wait_for 60 grep -q "CTRL-EVENT-CONNECTED - Connection to $AP_ADDR completed" "$L" || exit 1
check "IGTK installed" grep -q "WPA: IGTK keyid" "$L"

# A monitor on the third radio, on the BSS's channel, forges the AP's
# Deauthentication (reason 7, class 3 frame from a nonassociated station).
iw phy "$PHY2" interface add cvmon type monitor
ip link set cvmon up
iw dev cvmon set channel 6
hex() { echo "$1" | tr -d ':'; }
DEAUTH=c0000000$(hex "$STA_ADDR")$(hex "$AP_ADDR")$(hex "$AP_ADDR")00000700
check "forged Deauthentication sent" "$INJECT" cvmon "$DEAUTH"
check "tessaly drops it and asks the AP" wait_for 10 grep -q \
    "SME: Unprotected disconnect dropped - possible AP/STA state mismatch - trigger SA Query" "$L"
check "the access point answers the SA Query" wait_for 10 grep -q \
    "IEEE 802.11: Sending SA Query Response to $STA_ADDR" "$CV_OUT/ap.log"
sleep 3 # past the 1000 TU the procedure may last
check "no SA Query time-out" not grep -q "SME: SA Query timed out" "$L"
check "still COMPLETED" sta_completed "/var/run/tessaly/$WLAN1"
check "still associated in the kernel" sh -c "iw dev $WLAN1 link | grep -q 'Connected to'"
stop sta
stop ap
capture_stop
