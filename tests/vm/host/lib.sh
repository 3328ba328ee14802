# Helpers for host-side checks (SCENARIO.host.sh), sourced by the rig after
# the VM has powered off. The working directory and $CV_OUT are the
# scenario's output folder; a check script fails when any check failed.

cv_host_fails=0

check() {
  local desc=$1 out rc=0
  shift
  out=$("$@" 2>&1) || rc=$?
  if ((rc == 0)); then
    echo "PASS: $desc"
  else
    echo "FAIL: $desc (status $rc)"
    [[ -n $out ]] && printf '%s\n' "$out" | sed 's/^/    /'
    cv_host_fails=$((cv_host_fails + 1))
  fi
  return 0
}

not() { ! "$@"; }

cv_host_end() {
  echo "host checks: $cv_host_fails failed"
  ((cv_host_fails == 0))
}

# wpa_keys ARRAY PASSPHRASE SSID: sets ARRAY to tshark options that decrypt
# WPA2-PSK traffic, tshark deriving the keys from the passphrase and SSID on
# its own. ':' and '%' in either must be written %3a and %25.
wpa_keys() {
  local -n _keys=$1
  _keys=(-o wlan.enable_decryption:TRUE -o "uat:80211_keys:\"wpa-pwd\",\"$2:$3\"")
}

# pcap_fields PCAP FILTER FIELD... [-- TSHARK_OPTS...]: one line per matching
# frame, the fields tab-separated.
pcap_fields() {
  local pcap=$1 filter=$2 fields=() opts=()
  shift 2
  while (($#)) && [[ $1 != -- ]]; do fields+=(-e "$1"); shift; done
  [[ ${1:-} == -- ]] && { shift; opts=("$@"); }
  tshark -n -r "$pcap" "${opts[@]}" -Y "$filter" -T fields "${fields[@]}" 2>/dev/null
}

# pcap_count PCAP FILTER [TSHARK_OPTS...]: number of matching frames.
pcap_count() {
  local pcap=$1 filter=$2
  shift 2
  tshark -n -r "$pcap" "$@" -Y "$filter" 2>/dev/null | grep -c .
}

# at_least N CMD...: CMD prints a number that must be N or more.
at_least() {
  local n=$1 v
  shift
  v=$("$@")
  echo "got ${v:-nothing}, want at least $n"
  [[ $v =~ ^[0-9]+$ ]] && ((v >= n))
}

# eapol_messages PCAP [TSHARK_OPTS...]: the 4-way handshake message numbers
# in capture order, e.g. "1 2 3 4"; a retransmission right after its
# original counts once.
eapol_messages() {
  local pcap=$1
  shift
  pcap_fields "$pcap" eapol wlan_rsna_eapol.keydes.msgnr -- "$@" | uniq | tr '\n' ' ' | sed 's/ $//'
}
