# A setup that fails after the HT40 neighbour scan, in the callback that
# completes it: the daemon stops and exits with status 1, never 0.
need_binary
vm_radios 1
iw reg set US
cat >/tmp/late.conf <<EOC
interface=$WLAN0
driver=nl80211
ssid=cv-late
hw_mode=g
channel=1
ieee80211n=1
ht_capab=[HT40+]
ctrl_interface=/proc/cv-no-such-dir
$(ap_conf_extra)
EOC
timeout 90 "$CV_BIN" -d /tmp/late.conf >"$CV_OUT/late.log" 2>&1
rc=$?
log "corvane exited with status $rc"
check "the setup waited for the neighbour scan" \
    grep -q 'Interface initialization will be completed in a callback' "$CV_OUT/late.log"
check "the control interface failed in the completed setup" \
    grep -q 'Failed to setup control interface' "$CV_OUT/late.log"
check "exit status 1" test "$rc" -eq 1 || tail -20 "$CV_OUT/late.log"
