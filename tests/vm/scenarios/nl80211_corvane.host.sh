# tshark derives the keys from the passphrase and SSID by itself: the
# handshake the access point ran over the nl80211 back-end must be the
# standard one for these to hold.
SSID=cv-wpa2
PASS=correct-horse-battery
wpa_keys KEYS "$PASS" "$SSID"
wpa_keys WRONG wrong-passphrase "$SSID"

check "EAPOL-Key messages 1 to 4 of 4 on the air, in order" \
  test "$(eapol_messages air.pcap)" = "1 2 3 4"
check "GTK in message 3 readable with the passphrase" \
  test -n "$(pcap_fields air.pcap 'wlan_rsna_eapol.keydes.msgnr == 3' wlan.rsn.ie.gtk_kde.gtk -- "${KEYS[@]}")"
ping_frames='wlan.fc.protected == 1 && icmpv6.type == 128'
check "echo requests decrypt with the passphrase" at_least 1 pcap_count air.pcap "$ping_frames" "${KEYS[@]}"
check "and not with a wrong one" test "$(pcap_count air.pcap "$ping_frames" "${WRONG[@]}")" = 0
