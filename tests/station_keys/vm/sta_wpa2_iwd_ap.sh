# tessaly joins a WPA2-PSK access point run by iwd (an independent peer):
# CTRL-EVENT-CONNECTED, a ping, and a PTK rekey started by the access
# point survived (iwd's AP rekeys the pairwise key; it has no group rekey
# setting). A wrong passphrase fails the 4-Way Handshake and never
# completes. The host half decrypts the capture with the passphrase.
need_binary
CTRL=/opt/cv/bin/ctrl_client
SSID=cv-iwd-ap
PASS=correct-horse-battery

vm_radios 2
mkdir -p /var/lib/iwd/ap /var/run/tessaly
printf '[General]\nRekeyTimeout=10\n[Security]\nPassphrase=%s\n' "$PASS" >"/var/lib/iwd/ap/$SSID.ap"
check "iwd on the bus, managing the first radio" iwd_start "$PHY0" || exit 1
check "iwd reports its device" wait_for 15 sh -c "timeout 20 iwctl device list | grep -q '$PHY0'" || exit 1
AP=$(dev_of "$PHY0")
capture_start
iwc device "$AP" set-property Mode ap >/dev/null
check "iwd starts the access point" wait_for 20 sh -c \
    "timeout 20 iwctl ap $AP start-profile $SSID >/dev/null; iw dev $AP info | grep -q 'type AP'" || exit 1
AP_ADDR=$(cat "/sys/class/net/$AP/address")
ap_ll=$(ip -6 addr show dev "$AP" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)

sta_psk_start sta "$SSID" "$PASS"
L=$CV_OUT/sta.log
check "CTRL-EVENT-CONNECTED" wait_for 60 grep -q "CTRL-EVENT-CONNECTED - Connection to $AP_ADDR completed" "$L" || exit 1
check "the station is COMPLETED" sta_completed "/var/run/tessaly/$WLAN1"
check "a ping crosses the encrypted link" wait_for 30 ping6 -c 1 -W 2 "$ap_ll%$WLAN1"
ping6 -i 0.5 -w 14 "$ap_ll%$WLAN1" >"$CV_OUT/ping.log" 2>&1
check "the access point rekeyed the PTK" sh -c "test \$(grep -c 'WPA: RX message 3 of 4-Way Handshake' $L) -ge 2"
check "pings went through the rekey" grep -q ' 0% packet loss\| [0-9]% packet loss' "$CV_OUT/ping.log"
check "still COMPLETED" sta_completed "/var/run/tessaly/$WLAN1"
stop sta

sta_psk_start sta-wrong "$SSID" wrong-passphrase-123
W=$CV_OUT/sta-wrong.log
check "wrong passphrase: the handshake fails" \
    wait_for 60 grep -q "WPA: 4-Way Handshake failed - pre-shared key may be incorrect" "$W"
check "and the BSS is blacklisted" wait_for 10 grep -q "into blacklist\|blacklist count incremented" "$W"
sleep 5
check "never COMPLETED" not grep -q "CTRL-EVENT-CONNECTED\|-> COMPLETED" "$W"
stop sta-wrong
capture_stop
