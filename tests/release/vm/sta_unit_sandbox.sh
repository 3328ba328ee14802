# tessaly under the restrictions of its systemd unit (doc/systemd/
# tessaly@.service), rebuilt without systemd as for corvane's unit
# (unit_sandbox.sh): only the unit's capabilities, no new privileges, a
# read-only file system but for the runtime and state folders and the
# configuration folder (/tmp read-only too, not private: control clients
# keep their own sockets there), a /dev with the pseudo devices only,
# read-only /sys and /proc/sys. It runs the unit's ExecStart with the
# shipped example configuration (only its network name and passphrase
# changed) and must behave as the unit expects: stay in the foreground as
# the unit's main process (Type=exec), join a WPA2-PSK BSS of corvane,
# reload on SIGHUP, write its configuration on SAVE_CONFIG, and on SIGTERM
# end with status 0, save its entropy file and remove its control socket.
# The host side checks that the unit and the example still say what this
# scenario rebuilt.
need_binary
SANDBOX=$(command -v sandbox_exec) || skip "sandbox_exec not in the image (rig --extra)"
CTRL=/opt/cv/bin/ctrl_client
# As in the unit.
CAPS=net_admin,net_raw,chown
echo "CapabilityBoundingSet=$CAPS" >"$CV_OUT/rebuilt"
SSID=cv-unit-sta
SSID2=cv-unit-sta-reloaded
PASS=unit-sta-passphrase

vm_radios 2
rm -rf /run/corvane-sta_unit; mkdir -p /run/corvane-sta_unit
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
ctrl_interface=/run/corvane-sta_unit
$(ap_conf_extra)
bss=${WLAN0}_1
ssid=$SSID2
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PASS
ctrl_interface=/run/corvane-sta_unit
CONF
bg ap "$CV_BIN" /tmp/ap.conf
check "corvane beacons on both BSSes" wait_for 30 sh -c \
    "iw dev $WLAN0 info | grep -q 'type AP' && iw dev ${WLAN0}_1 info | grep -q 'type AP'" || exit 1
ADDR1=$(cat "/sys/class/net/$WLAN0/address")
ADDR2=$(cat "/sys/class/net/${WLAN0}_1/address")

IF=$WLAN1
mkdir -p /etc/tessaly /run/tessaly /var/lib/tessaly
# The shipped example (doc/examples/tessaly.conf) with this network's name
# and passphrase; the host side compares the two.
cat >"/etc/tessaly/$IF.conf" <<CONF
# Example configuration of one tessaly station interface. Copy it to
# /etc/tessaly/IFNAME.conf and start tessaly@IFNAME. See tessaly.conf(5).

# Control socket directory of this interface.
ctrl_interface=/run/tessaly

# Let the control command SAVE_CONFIG write changes back to this file.
update_config=0

# A WPA2-PSK network. Put your network's name and passphrase (8 to 63
# characters, in double quotes) in place of these.
network={
	ssid="$SSID"
	key_mgmt=WPA-PSK
	proto=RSN
	pairwise=CCMP
	psk="$PASS"
	priority=1
}

# An open network, tried after the one above.
#network={
#	ssid="example-open"
#	key_mgmt=NONE
#}
CONF
cp "/etc/tessaly/$IF.conf" "$CV_OUT/example-used.conf"
# The unit's ExecStart with %i = the interface.
EXEC="$CV_TESSALY -i $IF -c /etc/tessaly/$IF.conf -D nl80211,wext -e /var/lib/tessaly/$IF.entropy"
echo "ExecStart=$EXEC" | sed "s|$CV_TESSALY|@CV_SBINDIR@/tessaly|; s|/etc/|@CV_SYSCONFDIR@/|; s|$IF|%i|g" >>"$CV_OUT/rebuilt"

cat >/tmp/sandbox.sh <<SH
set -e
mount --make-rprivate /
# ProtectSystem=strict with RuntimeDirectory=, StateDirectory= and
# ReadWritePaths= for the configuration folder: the mounts of this
# namespace read-only, those three writable again (a bind mount starts
# with its source's flags).
mount -o remount,bind,ro /
mount -o remount,bind,ro /run
for d in /run/tessaly /var/lib/tessaly /etc/tessaly; do mount --bind \$d \$d; mount -o remount,bind,rw \$d; done
# /tmp stays shared but read-only, as ProtectSystem=strict leaves it
# without PrivateTmp=; then PrivateDevices=, ProtectKernelTunables=.
mount -o remount,bind,ro /tmp
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/random c 1 8; mknod -m 666 /dev/urandom c 1 9
mount -o remount,bind,ro /sys
mount --bind /proc/sys /proc/sys; mount -o remount,bind,ro /proc/sys
exec $SANDBOX $CAPS $EXEC
SH
# Type=exec: the process started is the service; unshare and the shell
# exec into the daemon, so the background job is it.
bg sta unshare -m sh /tmp/sandbox.sh
PID=$(pid_of sta)
S=/run/tessaly/$IF
check "the control socket appears in the runtime folder" wait_for 20 test -S "$S" ||
    { tail -20 "$CV_OUT/sta.log"; exit 1; }
check "the unit's main process is tessaly itself, in the foreground" sh -c \
    "tr '\\0' ' ' </proc/$PID/cmdline | grep -q '^$CV_TESSALY -i $IF '"
check "it kept only the unit's capabilities" sh -c \
    "grep -q '^CapBnd:.*0000000000003001$' /proc/$PID/status || { grep Cap /proc/$PID/status; exit 1; }"
check "it runs with no new privileges" grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$PID/status"
for m in / /tmp; do
    check "$m is read-only for it" sh -c "grep -q ' / $m ro[, ]' /proc/$PID/mountinfo"
done
# Its replies go to the client's own socket in /tmp.
check "it answers on its control socket" sh -c "[ \"\$($CTRL $S PING)\" = PONG ]"

connected_to() { grep -q "CTRL-EVENT-CONNECTED - Connection to $1 completed" "$CV_OUT/sta.log"; }
completed() { $CTRL "$S" STATUS | grep -q '^wpa_state=COMPLETED$'; }
check "it joins $SSID (WPA2-PSK)" wait_for 60 connected_to "$ADDR1" || { tail -20 "$CV_OUT/sta.log"; exit 1; }
check "and is COMPLETED" completed
check "the access point authorized it" sh -c "iw dev $WLAN0 station dump | grep -q 'authorized:.*yes'"

# SIGHUP (the unit's ExecReload) reads the file again: another network,
# and update_config=1 for the SAVE_CONFIG below.
sed -i "s/^	ssid=\"$SSID\"\$/	ssid=\"$SSID2\"/; s/^update_config=0\$/update_config=1/" "/etc/tessaly/$IF.conf"
kill -HUP "$PID"
check "SIGHUP reloads the configuration (joins $SSID2)" wait_for 60 connected_to "$ADDR2"
check "still the same process" kill -0 "$PID"
check "it left $SSID" wait_for 20 not sh -c "iw dev $WLAN0 station dump | grep -q Station"
# The configuration folder is writable to the daemon alone.
ino=$(stat -c %i "/etc/tessaly/$IF.conf")
check "SAVE_CONFIG writes the file" sh -c "[ \"\$($CTRL $S SAVE_CONFIG)\" = OK ]"
check "the file is a new one, written by tessaly, naming $SSID2" sh -c \
    "[ \$(stat -c %i /etc/tessaly/$IF.conf) != $ino ] && grep -q 'ssid=\"$SSID2\"' /etc/tessaly/$IF.conf"

# The scenario's own child: ended once it is a zombie.
ended() { ! kill -0 "$PID" 2>/dev/null || grep -q '^State:[[:space:]]*Z' "/proc/$PID/status"; }
kill -TERM "$PID"
check "SIGTERM ends it" wait_for 10 ended
wait "$PID"; status=$?
rm -f "$CV_RUN/sta.pid"
check "with status 0, so the unit's Restart=on-failure leaves it stopped ($status)" test "$status" = 0
check "it said so" grep -q 'CTRL-EVENT-TERMINATING - signal 15 received' "$CV_OUT/sta.log"
check "control socket removed" not test -e "$S"
check "entropy file saved in the state folder" sh -c "test \$(wc -c <'/var/lib/tessaly/$IF.entropy') = 21"
check "no sanitizer report" not grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Undefined|Leak)' "$CV_OUT/sta.log"
stop ap
