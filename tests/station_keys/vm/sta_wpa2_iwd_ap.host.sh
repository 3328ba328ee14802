wpa_keys KEYS correct-horse-battery cv-iwd-ap
ping_frames='wlan.fc.protected == 1 && icmpv6.type == 129'
check "echo replies from iwd's access point decrypt" at_least 5 pcap_count air.pcap "$ping_frames" "${KEYS[@]}"
check "two 4-Way Handshakes on the air (the rekey)" at_least 4 pcap_count air.pcap 'wlan_rsna_eapol.keydes.msgnr == 3'
