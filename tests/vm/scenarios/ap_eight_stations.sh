# Eight iwd stations join a WPA2-PSK BSS of corvane at once, ten times over.
# Late answers make stations repeat their Association Requests; every
# station must still end authorized in every round, with one association
# and one handshake each.
need_binary
SSID=cv-eight
PASS=eight-stations-at-once
N=8
ROUNDS=${CV_EIGHT_ROUNDS:-10}
vm_radios $((N + 1))
mkdir -p /var/lib/iwd
printf '[Security]\nPassphrase=%s\n' "$PASS" >/var/lib/iwd/$SSID.psk
cat >/tmp/eight.conf <<CONF
interface=$WLAN0
driver=nl80211
ssid=$SSID
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PASS
$(ap_conf_extra)
CONF
bg ap "$CV_BIN" -d /tmp/eight.conf
check "corvane sets up the BSS" wait_for 30 grep -q "Setup of interface done" "$CV_OUT/ap.log" ||
    { tail -30 "$CV_OUT/ap.log"; exit 1; }
STA_PHYS=$(echo "$PHYS" | cut -d' ' -f2-)
check "iwd on the bus, managing the other eight radios" iwd_start $STA_PHYS || exit 1
STAS=
for p in $STA_PHYS; do
    check "iwd reports $p" wait_for 30 sh -c "timeout 20 iwctl device list | grep -q '$p'" || exit 1
    STAS="$STAS $(dev_of "$p")"
done
log "stations:$STAS"
for s in $STAS; do
    check "$s sees the network" wait_for 60 sh -c \
        "timeout 20 iwctl station $s get-networks | grep -q ' $SSID ' && exit 0
         timeout 20 iwctl station $s scan; sleep 2
         timeout 20 iwctl station $s get-networks | grep -q ' $SSID '" || exit 1
done

authorized() { iw dev "$WLAN0" station dump | grep -c 'authorized:.*yes'; }
connected() {
    _n=0
    for _s in $STAS; do
        timeout 20 iwctl station "$_s" show | grep -q 'State *connected' && _n=$((_n + 1))
    done
    [ "$_n" -eq "$N" ]
}
t_all=$(cv_now)
fails=0
for round in $(seq 1 "$ROUNDS"); do
    t0=$(cv_now)
    : >"$CV_RUN/connect.out"
    pids=
    for s in $STAS; do
        timeout 60 iwctl station "$s" connect "$SSID" >>"$CV_RUN/connect.out" 2>&1 &
        pids="$pids $!"
    done
    wait $pids
    if check "round $round: all $N stations authorized by the access point" wait_for 120 sh -c \
        "[ \$(iw dev $WLAN0 station dump | grep -c 'authorized:.*yes') -eq $N ]" &&
        check "round $round: all $N stations report connected" wait_for 60 connected; then
        log "round $round: joined in $(awk -v a="$t0" -v b="$(cv_now)" 'BEGIN{printf "%.1f", b - a}') s"
    else
        fails=$((fails + 1))
        cat "$CV_RUN/connect.out"
        iw dev "$WLAN0" station dump | grep -E '^Station|authorized'
    fi
    pids=
    for s in $STAS; do
        timeout 20 iwctl station "$s" disconnect >/dev/null 2>&1 &
        pids="$pids $!"
    done
    wait $pids
    check "round $round: the access point's table empties" wait_for 60 sh -c \
        "[ -z \"\$(iw dev $WLAN0 station dump)\" ]"
done
log "$ROUNDS rounds in $(awk -v a="$t_all" -v b="$(cv_now)" 'BEGIN{printf "%.1f", b - a}') s"
log "repeated requests answered again: $(grep -c 'association request from .* - answering it again' "$CV_OUT/ap.log")"
log "repeated answers acknowledged: $(grep -c 'repeated association response acknowledged' "$CV_OUT/ap.log")"
# A station that finished its handshake is never set back: no new
# handshake, no disconnect by the authenticator, while it stays connected.
# (A station whose association timed out on its side before the late answer
# arrived is given up by the authenticator after its retries; that is no
# fault of the access point and iwd simply joins again.)
awk '
    /AP-STA-CONNECTED /    { for (i = 1; i <= NF; i++) if ($i == "AP-STA-CONNECTED") up[$(i + 1)] = 1 }
    /AP-STA-DISCONNECTED / { for (i = 1; i <= NF; i++) if ($i == "AP-STA-DISCONNECTED") up[$(i + 1)] = 0 }
    / WPA: start authentication/ { if (up[$3]) { print "handshake restarted for connected " $3; bad++ } }
    /requests disconnect: STA / { for (i = 1; i <= NF; i++) if ($i == "STA") m = $(i + 1);
                                  if (up[m]) { print "connected " m " disconnected by the authenticator"; bad++ }
                                  else given++ }
    END { printf "handshakes given up before completion: %d\n", given; exit bad > 0 }
' "$CV_OUT/ap.log" >"$CV_RUN/setback.out"
setback=$?
cat "$CV_RUN/setback.out"
check "no connected station had its handshake restarted or was dropped" test "$setback" -eq 0
check "every round authorized every station" test "$fails" -eq 0
stop iwd
stop ap
