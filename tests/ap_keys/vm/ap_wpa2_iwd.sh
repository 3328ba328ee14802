# iwd, an independent station, joins a WPA2-PSK BSS of corvane: the 4-Way
# and Group Key Handshakes on the air, traffic over the encrypted link, a
# GTK rekey under traffic, and a wrong passphrase that never authorizes.
need_binary
CTRL=$(command -v ctrl_client) || skip "ctrl_client not in the image (rig --extra)"

SSID=cv-wpa2
PASS=correct-horse-battery
vm_radios 2
mkdir -p /run/corvane /var/lib/iwd
cat >/tmp/wpa2.conf <<CONF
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
ctrl_interface=/run/corvane
$(ap_conf_extra)
CONF
capture_start
bg ap "$CV_BIN" -d /tmp/wpa2.conf
check "corvane sets up the WPA2 BSS" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" ||
    { cat "$CV_OUT/ap.log"; exit 1; }
check_ap_path "$CV_OUT/ap.log"
bg mon "$CTRL" "/run/corvane/$WLAN0" --wait AP-STA-CONNECTED "$(tf 90)"
check "monitor attached" wait_for 10 grep -q ATTACHED "$CV_OUT/mon.log"

check "iwd on the bus, managing the second radio" iwd_start "$PHY1" || exit 1
check "iwd reports its device" wait_for 15 sh -c "timeout $(tf 20) iwctl device list | grep -q '$PHY1'" || exit 1
STA=$(dev_of "$PHY1")
STA_ADDR=$(cat "/sys/class/net/$STA/address")
log "station $STA ($STA_ADDR)"

check "station sees the network" wait_for 40 sh -c \
    "timeout $(tf 20) iwctl station $STA scan; sleep $(tf 1); timeout $(tf 20) iwctl station $STA get-networks | grep -q ' $SSID '"
t0=$(cv_now)
check "station connects" wait_for 60 sh -c \
    "timeout $(tf 20) iwctl station $STA show | grep -q 'State *connected' && exit 0
     timeout $(tf 25) iwctl --passphrase $PASS station $STA connect $SSID
     sleep $(tf 1); timeout $(tf 20) iwctl station $STA show | grep -q 'State *connected'"
log "join time: $(awk -v a="$t0" -v b="$(cv_now)" 'BEGIN{printf "%.2f", b - a}') s"
check "monitor received AP-STA-CONNECTED $STA_ADDR" wait_for 10 grep -q "^<3>AP-STA-CONNECTED $STA_ADDR" "$CV_OUT/mon.log"
check "kernel has the station authorized" sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"

ap_ll=$(ip -6 addr show dev "$WLAN0" | sed -n 's|.*inet6 \(fe80::[^/]*\)/.*|\1|p' | head -1)
check "station reaches the access point through the encrypted link" wait_for 30 ping6 -c 1 -W 2 "$ap_ll%$STA"
# The group key changes every 8 seconds; traffic must survive two rekeys.
sleep 17
check "a group rekey ran" grep -q "rekeying GTK" "$CV_OUT/ap.log"
check "ping still goes through after the rekeys" wait_for 10 ping6 -c 3 -W 2 "$ap_ll%$STA"
check "station still connected" sh -c "timeout $(tf 20) iwctl station $STA show | grep -q 'State *connected'"
iwc station "$STA" disconnect >/dev/null
check "disconnect reported" wait_for 15 sh -c "grep -q 'AP-STA-DISCONNECTED $STA_ADDR' $CV_OUT/ap.log"

# A wrong passphrase: the access point sees a bad MIC and never authorizes.
# iwd may still hold stale scan results right after the disconnect: scan and
# try again until the access point has seen an attempt.
rm -f /var/lib/iwd/$SSID.psk
check "failed MIC logged by the access point" wait_for 90 sh -c \
    "grep -q 'invalid MIC in msg 2/4' $CV_OUT/ap.log && exit 0
     timeout $(tf 20) iwctl station $STA scan; sleep $(tf 2)
     timeout $(tf 25) iwctl --passphrase wrong-passphrase-123 station $STA connect $SSID
     grep -q 'invalid MIC in msg 2/4' $CV_OUT/ap.log"
check "station not authorized" not sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"
stop iwd
stop ap
capture_stop
