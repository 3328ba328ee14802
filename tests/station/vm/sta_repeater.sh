# A repeater: tessaly on the second radio keeps the corvane of the first
# radio informed (-H). That access point is told "DOWN" when tessaly starts
# and while it has no connection, and "RELOAD channel=6 sec_chan=0 hw_mode=1
# ieee80211n=0" when tessaly has joined an upstream access point on channel
# 6 (the third radio); its BSS then comes back on channel 6 although its file
# says channel 1. Then the upstream access point goes away and comes back.
need_binary
CTRL=/run/corvane
AP_LOG=$CV_OUT/rep.log
STA_LOG=$CV_OUT/sta.log

# The commands the access point received, one per line, from the text
# dumps of its control socket ("RX ctrl_iface - hexdump_ascii(len=N):" and
# lines of 16 octets whose text starts at column 56). It runs with -K: its
# dumps of received commands go through the key-hiding dump.
ap_commands() {
    awk '/RX ctrl_iface - hexdump_ascii\(len=[0-9]+\):$/ {
             n = $0; sub(/.*len=/, "", n); sub(/\).*/, "", n); left = n + 0; cmd = ""; next }
         left > 0 && /^    / {
             k = left < 16 ? left : 16; cmd = cmd substr($0, 56, k); left -= k
             if (left == 0) print cmd }' "$AP_LOG"
}
channel_of() { iw dev "$1" info | sed -n 's/.*channel \([0-9]*\) .*/\1/p'; }

vm_radios 3
capture_start
cat >/tmp/up.conf <<EOC
interface=$WLAN2
driver=nl80211
ssid=cv-upstream
hw_mode=g
channel=6
$(ap_conf_extra)
EOC
cat >/tmp/rep.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=cv-repeater
hw_mode=g
channel=1
ctrl_interface=$CTRL
$(ap_conf_extra)
EOC
cat >/tmp/sta.conf <<EOC
network={
    ssid="cv-upstream"
    key_mgmt=NONE
}
EOC

bg up "$CV_BIN" -d /tmp/up.conf
bg rep "$CV_BIN" -dd -K /tmp/rep.conf
repeater_on() { [ "$(channel_of "$WLAN0")" = "$1" ] && iw dev "$WLAN0" info | grep -q 'type AP'; }
ups_up() { iw dev "$WLAN2" info | grep -q 'type AP' && [ -S "$CTRL/$WLAN0" ]; }
check "both access points up" wait_for 20 ups_up || exit 1
check "the repeater's BSS starts on channel 1" wait_for 10 repeater_on 1
UP_ADDR=$(cat "/sys/class/net/$WLAN2/address")
RELOAD="RELOAD channel=6 sec_chan=0 hw_mode=1 ieee80211n=0"
reloads() { ap_commands | grep -cx "$RELOAD"; }
got_reload() { [ "$(reloads)" -gt "$1" ]; }
first_is_down() { [ "$(ap_commands | head -1)" = DOWN ]; }
down_before_reload() {
    ap_commands | awk -v r="$RELOAD" '$0 == r { print prev; exit } { prev = $0 }' | grep -qx DOWN
}
last_is_down() { [ "$(ap_commands | tail -1)" = DOWN ]; }

t0=$(cv_now)
bg sta "$CV_TESSALY" -Dnl80211 -i "$WLAN1" -c /tmp/sta.conf -H "$CTRL/$WLAN0" -dd
if ! check "tessaly joins the upstream access point" wait_for 60 grep -q \
    "CTRL-EVENT-CONNECTED - Connection to $UP_ADDR completed" "$STA_LOG"; then
    tail -30 "$STA_LOG"
    exit 1
fi
log "start to COMPLETED: $(awk -v a="$t0" -v b="$(cv_now)" 'BEGIN{printf "%.2f", b - a}') s"
check "the access point received RELOAD for channel 6" wait_for 10 got_reload 0
ap_commands | sed 's/^/    received: /'
check "the first command was DOWN, at tessaly's start" first_is_down
check "DOWN while associating, just before the RELOAD" down_before_reload
check "its BSS came back on channel 6" wait_for 20 repeater_on 6
check "the reload was not the file's: it still says channel 1" grep -qx "channel=1" /tmp/rep.conf
check "the access point moved the radio" grep -q "nl80211: Set freq 2437" "$AP_LOG"
check "and did not fail the reload" not grep -q -e "Could not set channel" -e "Failed to read new configuration" "$AP_LOG"
check "tessaly saw no failed announcement" not grep -q "Failed to .* corvane" "$STA_LOG"

# The upstream access point goes away: DOWN again, and RELOAD on its return.
n=$(reloads)
stop up
check "losing the upstream access point sends DOWN" wait_for 20 last_is_down
bg up2 "$CV_BIN" -d /tmp/up.conf
check "a new RELOAD when tessaly is connected again" wait_for 60 got_reload "$n"
check "the BSS is on channel 6 again" wait_for 20 repeater_on 6
sleep 1
capture_stop

stop sta
stop rep
check "tessaly exits cleanly" not grep -q "ELOOP: remaining" "$STA_LOG"
