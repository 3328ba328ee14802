# tshark derives the keys from the passphrase and SSID by itself: the
# handshake and the data frames decrypt only if corvane did it right.
SSID=cv-wpa2
PASS=correct-horse-battery
wpa_keys KEYS "$PASS" "$SSID"
wpa_keys WRONG wrong-passphrase "$SSID"
check "EAPOL-Key messages 1 to 4 of 4 on the air, in order" \
    test "$(eapol_messages air.pcap | cut -c1-7)" = "1 2 3 4"
check "GTK in message 3 readable with the passphrase" \
  test -n "$(pcap_fields air.pcap 'wlan_rsna_eapol.keydes.msgnr == 3' wlan.rsn.ie.gtk_kde.gtk -- "${KEYS[@]}")"
ping_frames='wlan.fc.protected == 1 && icmpv6.type == 128'
check "echo requests decrypt with the passphrase" at_least 1 pcap_count air.pcap "$ping_frames" "${KEYS[@]}"
check "and not with a wrong one" test "$(pcap_count air.pcap "$ping_frames" "${WRONG[@]}")" = 0
beacon='wlan.fc.type_subtype == 0x0008 && wlan.ssid == "cv-wpa2"'
check "beacon carries an RSN element with CCMP and PSK" at_least 1 pcap_count air.pcap \
    "$beacon && wlan.rsn.pcs.type == 4 && wlan.rsn.akms.type == 2"
check "beacon privacy bit set" at_least 1 pcap_count air.pcap "$beacon && wlan.fixed.capabilities.privacy == 1"
