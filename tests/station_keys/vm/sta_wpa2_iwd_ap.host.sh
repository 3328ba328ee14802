wpa_keys KEYS correct-horse-battery cv-iwd-ap
ping_frames='wlan.fc.protected == 1 && icmpv6.type == 129'
check "echo replies from iwd's access point decrypt" at_least 5 pcap_count air.pcap "$ping_frames" "${KEYS[@]}"
# The rekey's handshake travels under the first PTK: tshark reads its
# message 3/4 only with the keys it derived from the passphrase.
check "two 4-Way Handshakes on the air (the rekey)" \
    at_least 2 pcap_count air.pcap 'wlan_rsna_eapol.keydes.msgnr == 3' "${KEYS[@]}"
check "and the second one encrypted" \
    test "$(pcap_count air.pcap 'wlan_rsna_eapol.keydes.msgnr == 3')" = 1
