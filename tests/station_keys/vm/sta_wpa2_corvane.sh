# tessaly joins a WPA2-PSK BSS of corvane: CTRL-EVENT-CONNECTED, a ping
# across the encrypted link, group rekeys survived under traffic; then with
# a wrong passphrase the 4-Way Handshake fails, the BSS is blacklisted and
# COMPLETED is never reached. The host half decrypts the capture with the
# passphrase, so the keys are checked by a program that is not ours.
need_binary
CTRL=/opt/cv/bin/ctrl_client
SSID=cv-sta-wpa2
PASS=correct-horse-battery

vm_radios 2
rm -rf /run/corvane-sta_wpa2_corvane; mkdir -p /run/corvane-sta_wpa2_corvane /var/run/tessaly
cat >/tmp/ap.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PASS
wpa_group_rekey=8
ctrl_interface=/run/corvane-sta_wpa2_corvane
CONF
capture_start
bg ap "$CV_BIN" -dd /tmp/ap.conf
check "corvane sets up the WPA2 BSS" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" || exit 1
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")
ap_ll=$(ip -6 addr show dev "$WLAN0" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)

sta_psk_start sta "$SSID" "$PASS" proto=RSN pairwise=CCMP
L=$CV_OUT/sta.log
check "CTRL-EVENT-CONNECTED" wait_for 60 grep -q "CTRL-EVENT-CONNECTED - Connection to $AP_ADDR completed" "$L" || exit 1
check "through 4WAY_HANDSHAKE and GROUP_HANDSHAKE" sh -c \
    "grep -q 'State: ASSOCIATED -> 4WAY_HANDSHAKE' $L && grep -q 'State: 4WAY_HANDSHAKE -> GROUP_HANDSHAKE' $L"
check "the station is COMPLETED" sta_completed "/var/run/tessaly/$WLAN1"
check "the access point authorized the station" sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"
check "a ping crosses the encrypted link" wait_for 30 ping6 -c 1 -W 2 "$ap_ll%$WLAN1"
# The group key changes every 8 seconds: two rekeys under traffic.
ping6 -i 0.5 -w 18 "$ap_ll%$WLAN1" >"$CV_OUT/ping.log" 2>&1
check "two group rekeys completed" sh -c "test \$(grep -c 'WPA: Group rekeying completed' $L) -ge 2"
check "no renegotiation for a rekey" test "$(grep -c 'WPA: Key negotiation completed' "$L")" = 1
check "pings went through the rekeys" grep -q ' 0% packet loss\| [0-9]% packet loss' "$CV_OUT/ping.log"
check "still COMPLETED" sta_completed "/var/run/tessaly/$WLAN1"
stop sta

sta_psk_start sta-wrong "$SSID" wrong-passphrase-123 proto=RSN pairwise=CCMP
W=$CV_OUT/sta-wrong.log
check "wrong passphrase: the handshake fails" \
    wait_for 60 grep -q "WPA: 4-Way Handshake failed - pre-shared key may be incorrect" "$W"
check "and the BSS is blacklisted" wait_for 10 grep -q "into blacklist\|blacklist count incremented" "$W"
sleep 5
check "never COMPLETED" not grep -q "CTRL-EVENT-CONNECTED\|-> COMPLETED" "$W"
check "the access point saw the bad MIC" grep -q "invalid MIC in msg 2/4" "$CV_OUT/ap.log"
stop sta-wrong
stop ap
capture_stop
