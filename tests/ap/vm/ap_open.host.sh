# Beacon fields as tshark reads them from the air.
beacon='wlan.fc.type_subtype == 0x0008 && wlan.ssid == "cv-open"'
check "beacons of cv-open on channel 6" at_least 1 pcap_count air.pcap "$beacon && wlan.ds.current_channel == 6"
check "beacon interval 100 TU" at_least 1 pcap_count air.pcap "$beacon && wlan.fixed.beacon == 100"
check "open BSS: privacy bit clear" at_least 1 pcap_count air.pcap "$beacon && wlan.fixed.capabilities.privacy == 0"
check "ESS bit set" at_least 1 pcap_count air.pcap "$beacon && wlan.fixed.capabilities.ess == 1"
check "supported rates include 1 Mbit/s basic" at_least 1 pcap_count air.pcap "$beacon && wlan.supported_rates == 0x82"
