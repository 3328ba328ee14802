# tshark derives the keys from the passphrase and SSID by itself: the
# handshake and the data decrypt only if tessaly and corvane agreed.
wpa_keys KEYS correct-horse-battery cv-sta-wpa2
wpa_keys WRONG wrong-passphrase cv-sta-wpa2
check "GTK in message 3 readable with the passphrase" \
    test -n "$(pcap_fields air.pcap 'wlan_rsna_eapol.keydes.msgnr == 3' wlan.rsn.ie.gtk_kde.gtk -- "${KEYS[@]}")"
ping_frames='wlan.fc.protected == 1 && icmpv6.type == 129'
check "echo replies from the access point decrypt" at_least 5 pcap_count air.pcap "$ping_frames" "${KEYS[@]}"
check "and not with a wrong passphrase" test "$(pcap_count air.pcap "$ping_frames" "${WRONG[@]}")" = 0
# The rekeys run inside the encrypted link: tshark reads them only with the
# keys it derived itself, two rekeys of two messages each.
check "group key messages on the air" \
    at_least 4 pcap_count air.pcap 'eapol && wlan_rsna_eapol.keydes.key_info.key_type == 0' "${KEYS[@]}"
