# On the air: the repeater's beacons on channel 1 before tessaly connected
# and on channel 6 after the reload, read by tshark from radiotap and from
# the DS Parameter Set.
beacon='wlan.fc.type_subtype == 0x0008 && wlan.ssid == "cv-repeater"'
check "repeater beacons on channel 1 (2412 MHz)" at_least 1 pcap_count air.pcap \
    "$beacon && wlan.ds.current_channel == 1 && wlan_radio.frequency == 2412"
check "repeater beacons on channel 6 (2437 MHz)" at_least 1 pcap_count air.pcap \
    "$beacon && wlan.ds.current_channel == 6 && wlan_radio.frequency == 2437"
check "upstream beacons on channel 6" at_least 1 pcap_count air.pcap \
    'wlan.fc.type_subtype == 0x0008 && wlan.ssid == "cv-upstream" && wlan.ds.current_channel == 6'
