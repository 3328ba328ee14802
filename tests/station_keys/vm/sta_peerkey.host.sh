# tshark decrypts the capture with the passphrase: the SMK messages the
# access point and the stations exchanged must be readable with the keys
# each station derived with the access point.
wpa_keys KEYS correct-horse-battery cv-peerkey
read -r STA1 STA2 <stations
check "beacons advertise PeerKey in the RSN Capabilities" \
    at_least 1 pcap_count air.pcap 'wlan.fc.type_subtype == 8 && wlan.rsn.capabilities.peerkey == 1'
smk='wlan_rsna_eapol.keydes.key_info & 0x2000'
check "SMK M1 from the initiator to the access point" \
    at_least 1 pcap_count air.pcap "$smk && wlan_rsna_eapol.keydes.key_info & 0x0800 && wlan.sa == $STA1" "${KEYS[@]}"
check "SMK M2 and M4 to the peer" \
    at_least 2 pcap_count air.pcap "$smk && wlan.da == $STA2 && wlan.fc.ds == 2" "${KEYS[@]}"
check "SMK M3 from the peer" at_least 1 pcap_count air.pcap "$smk && wlan.sa == $STA2" "${KEYS[@]}"
check "SMK M5 to the initiator" at_least 1 pcap_count air.pcap "$smk && wlan.da == $STA1 && wlan.fc.ds == 2" "${KEYS[@]}"
check "every SMK message travels encrypted" \
    test "$(pcap_count air.pcap "$smk && wlan.fc.protected == 0" "${KEYS[@]}")" = 0
stk1="wlan_rsna_eapol.keydes.key_info == 0x008a && wlan.sa == $STA1 && wlan.da == $STA2"
check "STK 1/4 leaves the initiator for the access point" \
    at_least 1 pcap_count air.pcap "$stk1 && wlan.fc.ds == 1" "${KEYS[@]}"
if [[ -f stk_1_of_4 ]]; then
    check "and is not forwarded to the peer" test "$(pcap_count air.pcap "$stk1 && wlan.fc.ds == 2" "${KEYS[@]}")" = 0
fi
