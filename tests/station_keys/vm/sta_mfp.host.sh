check "the forged Deauthentication is on the air unprotected" at_least 1 pcap_count air.pcap \
    'wlan.fc.type_subtype == 0x000c && wlan.fc.protected == 0 && wlan.fixed.reason_code == 7'
check "SA Query frames on the air, protected" at_least 2 pcap_count air.pcap \
    'wlan.fc.type_subtype == 0x000d && wlan.fc.protected == 1'
