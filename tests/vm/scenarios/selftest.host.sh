# The capture holds what a scan saw: the beacon built in the VM, with radiotap.
check "beacons of cv-selftest on the air" \
  at_least 1 pcap_count air.pcap 'wlan.fc.type_subtype == 0x0008 && wlan.ssid == "cv-selftest" && wlan.ds.current_channel == 6'
check "frames carry radiotap headers" at_least 1 pcap_count air.pcap radiotap
