# Two tessaly stations of one corvane BSS with peerkey=1: STKSTART on the
# first runs the SMK handshake through the access point (M1 to M5) and sends
# STK 1/4 to the other station. The host half finds the PeerKey bit in the
# beacons and the five SMK messages in the capture, decrypted with the
# passphrase by tshark.
#
# The STK 4-Way Handshake is up to the access point's kernel: mac80211
# passes up EAPOL frames addressed to the access point (or the PAE group)
# and drops every other, so it does not forward STK 1/4 to the peer (seen
# on Debian 12's 6.1 and on 7.3). The scenario checks for that outcome, or,
# on a kernel that forwards it, for the whole STK handshake; either way both
# links to the access point carry on unharmed. The install itself is then
# asked for directly: a station's kernel holds pairwise keys only for
# stations it has an entry for, its access point alone, and answers ENOENT.
#
# Skipped while tessaly cannot complete a WPA2 join or has no STKSTART.
need_binary
CTRL=/opt/cv/bin/ctrl_client
SSID=cv-peerkey
PASS=correct-horse-battery
SOCKS=/var/run/tessaly

vm_radios 3
rm -rf /run/corvane-sta_peerkey; mkdir -p /run/corvane-sta_peerkey "$SOCKS"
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
peerkey=1
ctrl_interface=/run/corvane-sta_peerkey
$(ap_conf_extra)
CONF
capture_start
bg ap "$CV_BIN" -dd /tmp/ap.conf
check "corvane sets up the BSS with PeerKey" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" || exit 1
AP_ADDR=$(cat "/sys/class/net/$WLAN0/address")

printf 'ctrl_interface=%s\nnetwork={\n\tssid="%s"\n\tkey_mgmt=WPA-PSK\n\tproto=RSN\n\tpairwise=CCMP\n\tpsk="%s"\n\tpeerkey=1\n}\n' \
    "$SOCKS" "$SSID" "$PASS" >/tmp/sta.conf
bg sta1 "$CV_TESSALY" -Dnl80211 -i "$WLAN1" -c /tmp/sta.conf -dd
bg sta2 "$CV_TESSALY" -Dnl80211 -i "$WLAN2" -c /tmp/sta.conf -dd
S1=$CV_OUT/sta1.log
S2=$CV_OUT/sta2.log
connected="CTRL-EVENT-CONNECTED - Connection to $AP_ADDR completed"
check "both stations join" wait_for 60 sh -c "grep -q '$connected' $S1 && grep -q '$connected' $S2" || exit 1
STA1=$(cat "/sys/class/net/$WLAN1/address")
STA2=$(cat "/sys/class/net/$WLAN2/address")
ap_ll=$(ip -6 addr show dev "$WLAN0" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)

check "STKSTART is accepted" sh -c "[ \"\$($CTRL $SOCKS/$WLAN1 'STKSTART $STA2' 2>&1)\" = OK ]" || exit 1
check "initiator sends SMK M1" wait_for 10 grep -q "RSN: Sending EAPOL-Key SMK M1 Request (peer $STA2)" "$S1"
check "the access point relays it as SMK M2" wait_for 10 grep -q "Sending SMK M2" "$CV_OUT/ap.log"
check "the peer learns the initiator from SMK M2" wait_for 10 grep -q "RSN: SMK M2 - SMK initiator $STA1" "$S2"
check "and answers with SMK M3" grep -q "RSN: Sending EAPOL-Key SMK M3" "$S2"
check "the access point hands out the SMK" wait_for 10 sh -c \
    "grep -q 'Sending SMK M4' $CV_OUT/ap.log && grep -q 'Sending SMK M5' $CV_OUT/ap.log"
check "the peer takes SMK M4" wait_for 10 grep -q "RSN: Received SMK M4 (Initiator $STA1)" "$S2"
check "the initiator takes SMK M5 and starts the STK handshake" wait_for 10 sh -c \
    "grep -q 'RSN: Received SMK M5 (Peer $STA2)' $S1 && grep -q 'RSN: Sending EAPOL-Key STK 1/4 to $STA2' $S1"
printf '%s %s\n' "$STA1" "$STA2" >"$CV_OUT/stations"
if wait_for 5 grep -q "RSN: RX message 1 of STK 4-Way Handshake from $STA1" "$S2"; then
    log "the access point's kernel forwards STK 1/4"
    check "STK 2/4 reaches the initiator" wait_for 10 grep -q "RSN: RX message 2 of STK 4-Way Handshake from $STA2" "$S1"
    check "STK 3/4 reaches the peer" wait_for 10 grep -q "RSN: RX message 3 of STK 4-Way Handshake from $STA1" "$S2"
    check "STK 4/4 reaches the initiator" wait_for 10 grep -q "RSN: RX message 4 of STK 4-Way Handshake from $STA2" "$S1"
    grep -h "STK to the driver\|set_key.*$STA1\|set_key.*$STA2" "$S1" "$S2" >"$CV_OUT/stk_install.txt" || true
else
    log "the access point's kernel does not forward STK 1/4 to the peer"
    echo dropped >"$CV_OUT/stk_1_of_4"
    check "the initiator waits for STK 2/4, nothing sent after 1/4" \
        not grep -q "RSN: Sending EAPOL-Key STK 3/4" "$S1"
    check "the access point got no EAPOL frame for another station" \
        not grep -q "received EAPOL-Key .*Key Ack set" "$CV_OUT/ap.log"
fi
check "both stations stay connected" sh -c \
    "$CTRL $SOCKS/$WLAN1 STATUS | grep -q '^wpa_state=COMPLETED' && $CTRL $SOCKS/$WLAN2 STATUS | grep -q '^wpa_state=COMPLETED'"
check "and their links to the access point carry data" sh -c \
    "ping6 -c 1 -W 3 $ap_ll%$WLAN1 && ping6 -c 1 -W 3 $ap_ll%$WLAN2"
# The install itself, asked for directly while the link stands: a pairwise
# key for the other station's address on the initiator's interface.
/opt/cv/bin/stk_install_probe "$WLAN1" "$STA2" >"$CV_OUT/stk_install_probe.log" 2>&1
log "STK install for $STA2 on $WLAN1: $(grep RESULT "$CV_OUT/stk_install_probe.log")"
check "the kernel refuses it: no station entry for that address" \
    grep -q "RESULT set_key=-2$" "$CV_OUT/stk_install_probe.log"
stop sta1
stop sta2
stop ap
capture_stop
