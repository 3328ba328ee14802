# corvane under the restrictions of its systemd unit (doc/systemd/
# corvane@.service), as far as they can be rebuilt without systemd: only the
# unit's capabilities (bounding set), no new privileges, a read-only file
# system but for the runtime and state folders (/tmp read-only too, not
# private: control clients keep their own sockets there), a /dev with the
# pseudo devices only, read-only /sys and /proc/sys. It runs the unit's
# ExecStart and must then behave as the unit expects: go to the background
# with its PID file once the radio is up, let a station join, reload on
# SIGHUP, save its entropy file and remove the PID file when stopped. The
# host side checks that the unit still says what this scenario rebuilt.
need_binary
SANDBOX=$(command -v sandbox_exec) || skip "sandbox_exec not in the image (rig --extra)"
# As in the unit.
CAPS=net_admin,net_raw,chown
echo "CapabilityBoundingSet=$CAPS" >"$CV_OUT/rebuilt"

vm_radios 2
IF=$WLAN0
mkdir -p /etc/corvane /run/corvane /var/lib/corvane
cat >"/etc/corvane/$IF.conf" <<CONF
interface=$IF
driver=nl80211
ssid=cv-unit
hw_mode=g
channel=6
ctrl_interface=/run/corvane
ctrl_interface_group=0
CONF
# The unit's ExecStart with %i = the interface.
EXEC="$CV_BIN -B -P /run/corvane/$IF.pid -e /var/lib/corvane/$IF.entropy /etc/corvane/$IF.conf"
echo "ExecStart=$EXEC" | sed "s|$CV_BIN|@CV_SBINDIR@/corvane|; s|/etc/|@CV_SYSCONFDIR@/|; s|$IF|%i|g" >>"$CV_OUT/rebuilt"

cat >/tmp/sandbox.sh <<SH
set -e
mount --make-rprivate /
# ProtectSystem=strict with RuntimeDirectory= and StateDirectory=: the
# mounts of this namespace read-only, the two folders writable again (a
# bind mount starts with its source's flags).
mount -o remount,bind,ro /
mount -o remount,bind,ro /run
for d in /run/corvane /var/lib/corvane; do mount --bind \$d \$d; mount -o remount,bind,rw \$d; done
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
# Type=forking: the starting process ends once the daemon is up.
check "the unit's command starts and returns" timeout "$(tf 60)" unshare -m sh /tmp/sandbox.sh || exit 1
check "PID file written" wait_for 10 test -s "/run/corvane/$IF.pid" || exit 1
PID=$(cat "/run/corvane/$IF.pid")
check "the daemon runs in the background" kill -0 "$PID"
check "it kept only the unit's capabilities" sh -c \
    "grep -q '^CapBnd:.*0000000000003001$' /proc/$PID/status || { grep Cap /proc/$PID/status; exit 1; }"
check "the radio is an access point" sh -c "iw dev $IF info | grep -q 'type AP'"
check "the control socket is there" test -S "/run/corvane/$IF"
# Its replies go to the client's own socket in /tmp.
check "it answers on its control socket" sh -c \
    "[ \"\$(/opt/cv/bin/ctrl_client /run/corvane/$IF PING)\" = PONG ]"

ip link set "$WLAN1" up
scan_finds() { iw dev "$WLAN1" scan freq 2437 2>/dev/null | grep -q "SSID: $1"; }
check "a station finds cv-unit" wait_for 30 scan_finds cv-unit
iw dev "$WLAN1" connect cv-unit 2437
joined() { iw dev "$IF" station dump | grep -q 'authorized:.*yes'; }
check "a station joins" wait_for 20 joined
iw dev "$WLAN1" disconnect

sed -i 's/^ssid=cv-unit$/ssid=cv-unit-reloaded/' "/etc/corvane/$IF.conf"
kill -HUP "$PID"
check "SIGHUP reloads the configuration (new SSID on the air)" wait_for 30 scan_finds cv-unit-reloaded
check "still the same process" kill -0 "$PID"

kill -TERM "$PID"
check "SIGTERM ends it" wait_for 10 not kill -0 "$PID"
check "PID file removed" not test -e "/run/corvane/$IF.pid"
check "entropy file saved in the state folder" sh -c "test \$(wc -c <'/var/lib/corvane/$IF.entropy') = 21"
