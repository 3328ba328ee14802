# Helpers for scenarios, sourced by the VM's init before each scenario runs
# (dash). A scenario fails when it exits non-zero or when any check
# failed; `skip` ends it with status 77.

CV_RUN=/run/cv
CV_BIN=/opt/cv/corvane
CV_TESSALY=/opt/cv/tessaly
export PATH=/opt/cv/bin:$PATH
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

cv_now() { cut -d' ' -f1 /proc/uptime; }

log() { echo "[$(cv_now)] $*"; }

cv_begin() {
    mkdir -p "$CV_RUN"
    : >"$CV_RUN/fails"
    trap cv_finish EXIT
    log "scenario $CV_SCENARIO"
}

cv_finish() {
    rc=$?
    trap - EXIT
    n=$(wc -l <"$CV_RUN/fails")
    if [ "$rc" = 0 ] && [ "$n" -gt 0 ]; then rc=1; fi
    [ "$rc" = 77 ] || log "scenario $CV_SCENARIO: $n check(s) failed, status $rc"
    exit $rc
}

# check DESC CMD [ARGS...]: runs CMD and logs PASS or FAIL, with the time it
# took and, on failure, its output. Returns CMD's status, so a scenario can
# stop early on a failed premise (`check ... || exit 1`). CMD's output is
# collected, so it must not leave a program holding it: start those with bg.
check() {
    _desc=$1; shift
    _t0=$(cv_now)
    _out=$("$@" 2>&1)
    _rc=$?
    _dt=$(awk -v a="$_t0" -v b="$(cv_now)" 'BEGIN{printf "%.1f", b - a}')
    if [ $_rc = 0 ]; then
        echo "PASS: $_desc [${_dt}s]"
    else
        echo "FAIL: $_desc (status $_rc) [${_dt}s]"
        [ -n "$_out" ] && printf '%s\n' "$_out" | sed 's/^/    /'
        echo "$_desc" >>"$CV_RUN/fails"
    fi
    return $_rc
}

# not CMD [ARGS...]: succeeds when CMD fails, for `check "..." not ...`.
not() { ! "$@"; }

# skip REASON: ends the scenario as skipped.
skip() { echo "SKIP: $*"; exit 77; }

# need_binary: skips unless the rig was given the project's binary.
need_binary() { [ "$CV_HAVE_BINARY" = 1 ] || skip "no project binary given (--binary)"; }

# --- time factor ------------------------------------------------------------
# The rig sets CV_TIME_FACTOR from the machine (accelerator, cores, load);
# every wait below is scaled by it. Scenarios scale their own limits with tf.

# tf SECS: SECS times the time factor, rounded up to whole seconds.
tf() { awk -v s="$1" -v f="${CV_TIME_FACTOR:-1}" 'BEGIN { v = s * f; i = int(v); if (v > i) i++; print i }'; }

# wait_for SECS CMD [ARGS...]: polls CMD until it succeeds; fails after SECS
# times the time factor, saying what it waited for and how CMD answered.
wait_for() {
    _want=$1; shift
    _limit=$(tf "$_want")
    _end=$(awk -v n="$(cv_now)" -v l="$_limit" 'BEGIN{print n + l}')
    while :; do
        "$@" >/dev/null 2>&1 && return 0
        awk -v n="$(cv_now)" -v e="$_end" 'BEGIN{exit !(n >= e)}' && break
        sleep 0.1
    done
    echo "timed out after ${_limit}s (${_want}s x time factor ${CV_TIME_FACTOR:-1}) waiting for: $*"
    echo "its last answer:"
    "$@"
    return 1
}

# --- radios -------------------------------------------------------------
# vm_radios N [PARAM=VALUE...]: a fresh set of N simulated radios. Sets
# RADIOS, PHYS and WLANS (lists in radio order), PHY0.., WLAN0.. and brings
# hwsim0, the monitor of the whole simulated air, up.
vm_radios() {
    _n=$1; shift
    rmmod mac80211_hwsim 2>/dev/null
    modprobe mac80211_hwsim radios="$_n" "$@" || { echo "ERROR: mac80211_hwsim did not load"; return 1; }
    wait_for 10 cv_have_radios "$_n" ||
        { echo "ERROR: $_n radios did not appear: $(ls /sys/class/ieee80211 | tr '\n' ' ')"; return 1; }
    RADIOS=$_n PHYS= WLANS=
    _i=0
    for _p in $(ls /sys/class/ieee80211 | sed 's/^phy//' | sort -n); do
        _p=phy$_p
        _d=$(ls "/sys/class/ieee80211/$_p/device/net" 2>/dev/null | head -1)
        PHYS="$PHYS $_p" WLANS="$WLANS $_d"
        eval "PHY$_i=$_p WLAN$_i=$_d"
        _i=$((_i + 1))
    done
    PHYS=${PHYS# } WLANS=${WLANS# }
    ip link set hwsim0 up
    log "radios: $PHYS ($WLANS)"
}

cv_have_radios() {
    [ "$(ls /sys/class/ieee80211 | wc -l)" -ge "$1" ] &&
        [ -d /sys/class/net/hwsim0 ] &&
        [ "$(ls /sys/class/ieee80211/*/device/net 2>/dev/null | grep -c .)" -ge "$1" ]
}

# phy_of DEV / dev_of PHY: map between a network interface and its radio.
phy_of() { basename "$(readlink "/sys/class/net/$1/phy80211")"; }
dev_of() { ls "/sys/class/ieee80211/$1/device/net" 2>/dev/null | head -1; }

# --- background programs --------------------------------------------------
# bg NAME CMD [ARGS...]: starts CMD with its output in $CV_OUT/NAME.log.
bg() {
    _name=$1; shift
    "$@" >"$CV_OUT/$_name.log" 2>&1 &
    echo $! >"$CV_RUN/$_name.pid"
}

pid_of() { cat "$CV_RUN/$1.pid" 2>/dev/null; }

running() { _p=$(pid_of "$1") && [ -n "$_p" ] && kill -0 "$_p" 2>/dev/null; }

# stop NAME [SIGNAL]: signals a program started by bg and waits for its end.
stop() {
    _p=$(pid_of "$1") || return 0
    kill -"${2:-TERM}" "$_p" 2>/dev/null
    wait_for 5 not kill -0 "$_p" >/dev/null || kill -KILL "$_p" 2>/dev/null
    wait "$_p" 2>/dev/null
    rm -f "$CV_RUN/$1.pid"
    return 0
}

# --- the station ------------------------------------------------------------
# sta_completed SOCKET [PREFIX...]: tessaly's interface behind SOCKET is
# COMPLETED; PREFIX runs the client elsewhere (e.g. ip netns exec NS).
sta_completed() {
    _sock=$1; shift
    "$@" /opt/cv/bin/ctrl_client "$_sock" STATUS | grep -q '^wpa_state=COMPLETED'
}

# sta_psk_start NAME SSID PSK [LINE...]: tessaly (as NAME) on the second
# radio for one WPA-PSK network, LINEs added to its block, until it tries to
# associate; the scenario ends when it never does.
sta_psk_start() {
    _name=$1 _ssid=$2 _psk=$3; shift 3
    {
        printf 'ctrl_interface=/var/run/tessaly\nnetwork={\n\tssid="%s"\n\tkey_mgmt=WPA-PSK\n' "$_ssid"
        for _l in "$@"; do printf '\t%s\n' "$_l"; done
        printf '\tpsk="%s"\n}\n' "$_psk"
    } >"/tmp/$_name.conf"
    bg "$_name" "$CV_TESSALY" -Dnl80211 -i "$WLAN1" -c "/tmp/$_name.conf" -dd
    check "$_name: tessaly tries to associate" wait_for 40 grep -q 'Trying to associate' "$CV_OUT/$_name.log" || exit 1
}

# --- captures -------------------------------------------------------------
# capture_start [NAME] [IFACE]: records IFACE (default hwsim0, every frame
# on the simulated air) into $CV_OUT/NAME.pcap (default air.pcap). tcpdump
# writes into memory in immediate mode, since it drops what is still in its
# ring when stopped; capture_stop (or the end of the scenario) moves the file.
capture_start() {
    _c=${1:-air}
    mkdir -p "$CV_RUN/cap"
    bg "cap-$_c" tcpdump -i "${2:-hwsim0}" --immediate-mode -U -n -s 4096 -B 8192 -Z root \
        -w "$CV_RUN/cap/$_c.pcap"
    wait_for 10 grep -q "listening on" "$CV_OUT/cap-$_c.log" >/dev/null ||
        { echo "ERROR: capture $_c did not start:"; cat "$CV_OUT/cap-$_c.log"; return 1; }
}

# capture_stop [NAME]: ends the capture and puts the file into $CV_OUT.
capture_stop() {
    _c=${1:-air}
    sleep 0.3
    stop "cap-$_c" INT
    mv "$CV_RUN/cap/$_c.pcap" "$CV_OUT/$_c.pcap"
}

# --- peers ----------------------------------------------------------------
dbus_start() {
    running dbus && return 0
    mkdir -p /run/dbus
    bg dbus dbus-daemon --config-file=/etc/cv/dbus.conf --nofork --nopidfile
    wait_for 10 test -S /run/dbus/system_bus_socket ||
        { echo "ERROR: no system bus socket; dbus-daemon said:"; tail -20 "$CV_OUT/dbus.log"; return 1; }
}

iwd_on_bus() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:net.connman.iwd | grep -q 'boolean true'
}

# iwd_start PHY...: iwd managing only the given radios, so the others stay
# for the code under test. Extra iwd options go in IWD_OPTS.
iwd_start() {
    dbus_start || return 1
    _phys=$(echo "$*" | tr ' ' ',')
    [ -f /etc/iwd/main.conf ] || printf '[General]\nEnableNetworkConfiguration=false\n' >/etc/iwd/main.conf
    bg iwd /usr/libexec/iwd -p "$_phys" $IWD_OPTS
    wait_for 10 iwd_on_bus || {
        echo "ERROR: iwd (radios $_phys) did not take its name on the bus;" \
            "$(running iwd && echo "iwd is running" || echo "iwd has exited"); its log:"
        tail -20 "$CV_OUT/iwd.log"
        return 1
    }
}

# iwc ARGS...: iwctl without colours or a terminal, and with a limit (20 s
# times the time factor) since it waits for iwd without end.
CV_ESC=$(printf '\033')
iwc() {
    timeout "$(tf 20)" iwctl "$@" >"$CV_RUN/iwc.out" 2>&1
    _rc=$?
    sed "s/$CV_ESC\[[0-9;]*m//g" "$CV_RUN/iwc.out"
    return $_rc
}

# --- access-point management path ------------------------------------------
# ap_conf_extra: configuration lines every access-point scenario adds, so a
# run can choose the management path (rig --env CV_AP_DRIVER_PARAM=...).
ap_conf_extra() {
    [ -n "$CV_AP_DRIVER_PARAM" ] && echo "driver_param=$CV_AP_DRIVER_PARAM"
    return 0
}

# check_ap_path LOG: the access point took the management path this run
# expects: frame registration when a driver parameter forces it or on the
# current kernel (which has no monitor interfaces), else the monitor.
check_ap_path() {
    case "$CV_AP_DRIVER_PARAM" in
        *use_monitor=0*) _want="nl80211 frame registration" ;;
        *) if [ "$CV_KERNEL" = current ]; then _want="nl80211 frame registration"
           else _want="the monitor interface"; fi ;;
    esac
    check "management frames through $_want" grep -q "management frames through $_want" "$1"
}
