# tshark derives PTK and GTK from the passphrase and the handshake it saw:
# the unicast pings and the group-addressed ones sent on vlan7 decrypt only
# if corvane keyed the VLAN's group correctly.
SSID=cv-vlan-wpa2
PASS=correct-horse-battery
wpa_keys KEYS "$PASS" "$SSID"
check "EAPOL-Key messages 1 to 4 of 4 on the air, in order" \
    test "$(eapol_messages air.pcap | cut -c1-7)" = "1 2 3 4"
check "unicast echo requests decrypt" at_least 1 pcap_count air.pcap \
    'wlan.fc.protected == 1 && icmpv6.type == 128 && !(ipv6.dst == ff02::1)' "${KEYS[@]}"
check "group-addressed echo requests to all nodes decrypt" at_least 1 pcap_count air.pcap \
    'wlan.fc.protected == 1 && icmpv6.type == 128 && ipv6.dst == ff02::1' "${KEYS[@]}"
