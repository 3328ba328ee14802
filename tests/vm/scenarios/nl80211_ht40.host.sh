# Beacons of the HT40 access point: HT Operation with primary channel 1,
# the secondary channel above it and any channel width allowed.
beacons='wlan.fc.type_subtype == 8 && wlan.ssid == "corvane-ht40"'
check "beacons of the access point on the air" at_least 1 pcap_count air.pcap "$beacons"
check "every one carries HT Operation" \
    test "$(pcap_count air.pcap "$beacons && !wlan.ht.info.primarychannel")" = 0
check "primary channel 1, secondary above, 40 MHz allowed" \
    at_least 1 pcap_count air.pcap "$beacons && wlan.ht.info.primarychannel == 1 && wlan.ht.info.secchanoffset == 1 && wlan.ht.info.chanwidth == 1"
check "no beacon with the secondary channel below or none" \
    test "$(pcap_count air.pcap "$beacons && wlan.ht.info.secchanoffset != 1")" = 0
