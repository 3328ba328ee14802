# The unit file must still say what the scenario rebuilt.
unit=$CV_RIG_DIR/../../doc/systemd/corvane@.service
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z ' 'a-z,' | sed 's/cap_//g')
check "unit's capabilities are the ones the daemon ran with" test "CapabilityBoundingSet=$caps" = "$(sed -n 1p rebuilt)"
check "unit's ExecStart is the command the daemon ran with" grep -qxF "$(sed -n 2p rebuilt)" "$unit"
check "unit has no PrivateTmp=, as rebuilt" not grep -q '^PrivateTmp=' "$unit"
for k in ProtectSystem=strict PrivateDevices=yes ProtectKernelTunables=yes \
         RuntimeDirectory=corvane StateDirectory=corvane NoNewPrivileges=yes Type=forking; do
  check "unit has $k, as rebuilt" grep -qx "$k" "$unit"
done
