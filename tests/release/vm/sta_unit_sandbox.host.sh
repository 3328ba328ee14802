# The unit file and the shipped example must still say what the scenario
# rebuilt and ran.
unit=$CV_RIG_DIR/../../doc/systemd/tessaly@.service
example=$CV_RIG_DIR/../../doc/examples/tessaly.conf
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z ' 'a-z,' | sed 's/cap_//g')
check "unit's capabilities are the ones the daemon ran with" test "CapabilityBoundingSet=$caps" = "$(sed -n 1p rebuilt)"
check "unit's ExecStart is the command the daemon ran with" grep -qxF "$(sed -n 2p rebuilt)" "$unit"
for k in Type=exec ProtectSystem=strict PrivateDevices=yes ProtectKernelTunables=yes \
         RuntimeDirectory=tessaly StateDirectory=tessaly ReadWritePaths=@CV_SYSCONFDIR@/tessaly \
         NoNewPrivileges=yes 'ExecReload=/bin/kill -HUP $MAINPID'; do
  check "unit has $k, as rebuilt" grep -qxF "$k" "$unit"
done
check "unit has no PrivateTmp=, as rebuilt" not grep -q '^PrivateTmp=' "$unit"
# Only the network's name and passphrase differ.
check "the configuration run is the shipped example" \
  diff <(sed 's/^\tssid="cv-unit-sta"$/\tssid="example"/; s/^\tpsk="unit-sta-passphrase"$/\tpsk="replace with the network'"'"'s passphrase"/' example-used.conf) "$example"
check "the example's control sockets are in the unit's runtime folder" grep -qx 'ctrl_interface=/run/tessaly' "$example"
