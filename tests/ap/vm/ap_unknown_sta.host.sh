# The Deauthentication as tshark reads it from the air.
check "Deauthentication to the unknown station, reason 7 (class 3 frame)" at_least 1 pcap_count air.pcap \
    'wlan.fc.type_subtype == 0x000c && wlan.da == 02:00:00:00:77:01 && wlan.fixed.reason_code == 7'
