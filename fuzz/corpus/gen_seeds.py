#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets whose input has
structure: fuzz/corpus/<target>/<name>. Run by hand from the repository root
(python3 fuzz/corpus/gen_seeds.py) after a change of a harness's input
layout, and commit what it writes. Seeds of other targets in fuzz/corpus
(recorded kernel messages) are left alone."""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))

AP = bytes.fromhex("020000000001")      # the management harness's BSS
AP_EV = [bytes.fromhex("020000000000"), bytes.fromhex("020000000001")]  # driver-event radio
STA = bytes.fromhex("021122334455")
STA2 = bytes.fromhex("021122334466")
NEIGH = bytes.fromhex("027700000001")
BCAST = b"\xff" * 6


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def elem(eid, body):
    return bytes([eid, len(body)]) + body


def hdr(fc0, da, sa, bssid, fc1=0, seq=0):
    return bytes([fc0, fc1, 0, 0]) + da + sa + bssid + struct.pack("<H", seq << 4)


RATES = elem(1, bytes([0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24]))
EXT_RATES = elem(50, bytes([0x30, 0x48, 0x60, 0x6C]))
# HT Capabilities: 20/40, SGI-20, SMPS disabled, MCS 0-15.
HT_CAPAB = elem(45, struct.pack("<H", 0x002E) + b"\x17" + b"\xff\xff" + b"\x00" * 21)
HT_OPER = elem(61, bytes([6, 0x05]) + b"\x00" * 20)
WMM_INFO = elem(221, bytes.fromhex("0050f2020001") + b"\x00")
WPS = elem(221, bytes.fromhex("0050f204104a000110"))


def rsn(caps=0x0080, mgmt=None):
    """RSN element, CCMP/CCMP/PSK; the last octet is 0 so that the
    management harness's stand-in accepts it."""
    body = struct.pack("<H", 1) + bytes.fromhex("000fac04") + struct.pack("<H", 1) + bytes.fromhex("000fac04")
    body += struct.pack("<H", 1) + bytes.fromhex("000fac02") + struct.pack("<H", caps)
    if mgmt:
        body += struct.pack("<H", 0) + mgmt
    return elem(48, body)


def auth(sa=STA, bssid=AP, alg=0, trans=1, fc1=0, extra=b""):
    return hdr(0xB0, bssid, sa, bssid, fc1) + struct.pack("<HHH", alg, trans, 0) + extra


def assoc_req(ssid, ies, sa=STA, bssid=AP, reassoc=False, seq=1, capab=0x0431, listen=10):
    f = hdr(0x20 if reassoc else 0x00, bssid, sa, bssid, 0x08 if seq > 1 else 0, seq)
    f += struct.pack("<HH", capab, listen)
    if reassoc:
        f += bssid
    return f + elem(0, ssid) + ies


def assoc_resp(da=STA, bssid=AP, status=0, aid=1, reassoc=False):
    return hdr(0x30 if reassoc else 0x10, da, bssid, bssid) + struct.pack("<HHH", 0x0431, status, 0xC000 | aid) + RATES


def action(body, sa=STA, bssid=AP, protected=False):
    return hdr(0xD0, bssid, sa, bssid, 0x40 if protected else 0) + body


def tspec(mean=800000, nominal=1000, min_phy=6000000, surplus=0x2400, tid=0):
    t = bytearray(61)
    t[0:6] = bytes.fromhex("0050f2020201")
    t[6] = (tid << 1) | 0x60
    t[7] = 0x00
    struct.pack_into("<H", t, 9, nominal)
    struct.pack_into("<I", t, 37, mean)
    struct.pack_into("<I", t, 53, min_phy)
    struct.pack_into("<H", t, 57, surplus)
    return elem(221, bytes(t))


def beacon(bssid=NEIGH, ies=b""):
    return hdr(0x80, BCAST, bssid, bssid) + b"\x00" * 8 + struct.pack("<HH", 100, 0x0001) + elem(0, b"nb") + RATES + elem(3, b"\x06") + ies


def eapol_key(info, replay=1, nonce=b"\x11" * 32, data=b"", desc=2, mic=b"\x00" * 16):
    body = bytes([desc]) + struct.pack(">HH", info, 16) + struct.pack(">Q", replay) + nonce
    body += b"\x00" * 16 + b"\x00" * 8 + b"\x00" * 8 + mic + struct.pack(">H", len(data)) + data
    return bytes([2, 3]) + struct.pack(">H", len(body)) + body


def eapol(ptype, body=b"", version=2):
    return bytes([version, ptype]) + struct.pack(">H", len(body)) + body


# ---------------------------------------------------------------------------
# fuzz_ap_mgmt_frames: [radio][kind len body]...; kind % 5 picks the handler,
# and for a TX status (kind >> 3) & 15 is the subtype and kind >> 7 the ack.
# ---------------------------------------------------------------------------

def rec(kind, body):
    assert len(body) < 256, len(body)
    return bytes([kind, len(body)]) + body


def tx_kind(stype, ack):
    for low in range(8):
        k = (ack << 7) | (stype << 3) | low
        if k % 5 == 1:
            return k
    raise ValueError


def rx(frame):
    return rec(0, frame)


def txs(stype, ack, frame):
    return rec(tx_kind(stype, ack), frame)


def mgmt_seeds():
    t = "fuzz_ap_mgmt_frames"
    ssid = b"fuzz"
    open_ies = RATES + EXT_RATES + HT_CAPAB + WMM_INFO
    wpa_ies = RATES + EXT_RATES + rsn(0x0080)
    radios = {0: ("open", open_ies), 1: ("wep", RATES), 2: ("wpa2", wpa_ies)}
    for r, (name, ies) in radios.items():
        join = rx(auth()) + txs(11, 1, hdr(0xB0, STA, AP, AP) + struct.pack("<HHH", 0, 2, 0))
        join += rx(assoc_req(ssid, ies)) + txs(1, 1, assoc_resp())
        write(t, f"{name}_join", bytes([r]) + join)
        # The request repeated while its answer awaits the TX status.
        write(t, f"{name}_assoc_repeated", bytes([r]) + rx(auth()) + rx(assoc_req(ssid, ies)) +
              rx(assoc_req(ssid, ies, seq=2)) + txs(1, 1, assoc_resp()) + txs(1, 1, assoc_resp()))
        write(t, f"{name}_reassoc", bytes([r]) + join + rx(assoc_req(ssid, ies, reassoc=True, seq=3)) +
              txs(3, 1, assoc_resp(reassoc=True)))
        write(t, f"{name}_leave", bytes([r]) + join +
              rx(hdr(0xA0, AP, STA, AP) + struct.pack("<H", 8)) + rx(hdr(0xC0, AP, STA, AP) + struct.pack("<H", 3)) +
              rec(3, STA) + txs(12, 1, hdr(0xC0, STA, AP, AP) + struct.pack("<H", 2)))
        write(t, f"{name}_probe_and_beacon", bytes([r]) +
              rx(hdr(0x40, BCAST, STA, BCAST) + elem(0, b"") + RATES + HT_CAPAB) +
              rx(hdr(0x40, AP, STA, AP) + elem(0, ssid) + RATES) +
              rx(beacon()) + rx(beacon(ies=HT_CAPAB + HT_OPER)) + rec(4, b""))
        write(t, f"{name}_class3", bytes([r]) + rec(2, STA) + rec(0x82, STA2) + join + rec(2, STA))
    # WEP shared key: challenge request, then a protected answer.
    write(t, "wep_shared_key", bytes([1]) + rx(auth(alg=1, trans=1)) +
          rx(auth(alg=1, trans=3, fc1=0x40, extra=elem(16, b"\x00" * 128))))
    # WMM admission on the open BSS: an ADDTS that fits, one too large, a DELTS.
    join = bytes([0]) + rx(auth()) + rx(assoc_req(b"fuzz", open_ies)) + txs(1, 1, assoc_resp())
    write(t, "open_addts", join + rx(action(bytes([17, 0, 7, 0]) + tspec())) +
          rx(action(bytes([17, 0, 8, 0]) + tspec(mean=0xFFFFFFFF, nominal=400, min_phy=64000000, surplus=0x3000))) +
          rx(action(bytes([17, 2, 9, 0]) + tspec())))
    # Public Action and vendor Action frames, and a 20/40 coexistence report.
    write(t, "open_public_action", join + rx(action(bytes([4, 0, 0x01, 0x02]))) +
          rx(action(bytes([127]) + bytes.fromhex("0050f2") + b"\x01\x02")) +
          rx(action(bytes([4, 0]) + elem(72, b"\x01") + elem(73, b"\x00\x06"))))
    # SA Query on the MFP BSS: a request and a response from the station.
    wjoin = bytes([2]) + rx(auth()) + rx(assoc_req(b"fuzz", wpa_ies)) + txs(1, 1, assoc_resp())
    write(t, "wpa2_sa_query", wjoin + rx(action(bytes([8, 0, 0x12, 0x34]), protected=True)) +
          rx(action(bytes([8, 1, 0x12, 0x34]), protected=True)) +
          rx(assoc_req(b"fuzz", wpa_ies, seq=5)) + rx(action(bytes([8, 1, 0, 0]), protected=True)))
    write(t, "wpa2_wps_first", bytes([2]) + rx(auth()) + rx(assoc_req(b"fuzz", RATES + WPS + rsn(0x0080))) +
          txs(1, 1, assoc_resp()))
    write(t, "wpa2_no_rsn", bytes([2]) + rx(auth()) + rx(assoc_req(b"fuzz", RATES)) + txs(1, 0, assoc_resp(status=40)))


# ---------------------------------------------------------------------------
# fuzz_ap_driver_events: [kind len body]...; kind & 15 is the event, bit 4
# the BSS whose context reports it.
# ---------------------------------------------------------------------------

def ev(kind, body, bss=0):
    assert len(body) < 256, len(body)
    return bytes([kind | (bss << 4), len(body)]) + body


def events_seeds():
    t = "fuzz_ap_driver_events"
    wpa_ies = elem(0, b"fuzz") + RATES + rsn(0x0000)
    ap0, ap1 = AP_EV
    assoc = ev(0, STA + b"\x00" + wpa_ies)
    msg2 = eapol_key(0x010A, replay=1, data=rsn(0x0000))
    write(t, "assoc_and_eapol", assoc + ev(9, STA + msg2) + ev(7, STA + b"\x01" + eapol_key(0x008A)) +
          ev(7, STA + b"\x00" + eapol_key(0x13CA)) + ev(1, STA))
    write(t, "assoc_wps_and_reassoc", ev(0, STA + b"\x00" + elem(0, b"fuzz") + WPS + rsn(0x0000)) +
          ev(0, STA + b"\x01" + wpa_ies) + ev(2, STA))
    write(t, "open_bss_assoc", ev(0, STA2 + b"\x00" + elem(0, b"open") + RATES + WMM_INFO, bss=1) + ev(12, STA2, bss=1) +
          ev(13, STA2, bss=1) + ev(10, ap1 + STA2 + b"\x01", bss=1))
    write(t, "new_sta_group_addresses", ev(8, STA) + ev(8, BCAST) + ev(8, bytes.fromhex("01005e000001")) + ev(8, b"\x00" * 6) +
          ev(9, BCAST + eapol(1)))
    # Management frames routed by their BSSID, to each BSS and to both.
    write(t, "rx_mgmt_routing", ev(3, hdr(0xB0, ap0, STA, ap0) + struct.pack("<HHH", 0, 1, 0)) +
          ev(3, hdr(0xB0, ap1, STA2, ap1) + struct.pack("<HHH", 0, 1, 0)) +
          ev(3, hdr(0x40, BCAST, STA, BCAST) + elem(0, b"") + RATES) + ev(3, beacon(ies=HT_CAPAB + HT_OPER)) +
          ev(3, assoc_req(b"open", RATES + WMM_INFO, sa=STA2, bssid=ap1)) +
          ev(6, b"\x01\x01" + assoc_resp(da=STA2, bssid=ap1)))
    write(t, "rx_action_rebuilt", assoc + ev(4, ap0 + STA + ap0 + b"\x08" + b"\x00\x12\x34") +
          ev(4, ap1 + STA2 + ap1 + b"\x11" + b"\x00\x07\x00" + tspec()) + ev(4, BCAST + STA + BCAST + b"\x04\x00\x01") +
          ev(4, ap0 + STA + ap0 + b"\x7f" + bytes.fromhex("0050f2") + b"\x01"))
    write(t, "probe_requests", ev(5, STA + BCAST + BCAST + elem(0, b"") + RATES) +
          ev(5, STA + ap1 + ap1 + elem(0, b"open") + RATES + HT_CAPAB, bss=1))
    write(t, "mic_failures", assoc + ev(11, STA) + ev(11, STA))
    # HT Operation of neighbours read from scan results: an HT40 neighbour
    # on another pair, a 20 MHz one, a legacy one.
    scan = NEIGH + b"\x00" + bytes([len(HT_CAPAB + HT_OPER)]) + HT_CAPAB + HT_OPER
    scan += bytes.fromhex("027700000002") + b"\x05" + bytes([len(HT_OPER)]) + elem(61, bytes([6, 0x00]) + b"\x00" * 20)
    scan += bytes.fromhex("027700000003") + b"\x0a" + bytes([len(RATES)]) + RATES
    write(t, "ht40_scan_results", ev(14, scan) + ev(14, b""))


# ---------------------------------------------------------------------------
# Other targets
# ---------------------------------------------------------------------------

def ctrl_seeds():
    t = "fuzz_ap_ctrl_iface"
    cmds = ["PING", "MIB", "STA-FIRST", "STA-NEXT 02:11:22:33:44:55", "STA 02:11:22:33:44:55",
            "NEW_STA 02:11:22:33:44:55", "DEAUTHENTICATE 02:11:22:33:44:55 reason=3", "DISASSOCIATE 02:11:22:33:44:55",
            "SA_QUERY 02:11:22:33:44:55", "ATTACH", "LEVEL 3", "DETACH", "GET_CONFIG", "GET version",
            "RELOAD channel=6 sec_chan=0 hw_mode=1 ieee80211n=1", "DOWN", "STATUS", "INTERFACES"]
    write(t, "session", ("\n".join(cmds) + "\n").encode())
    write(t, "overlong", (("PING" + "x" * 300) + "\nPING\n").encode())


def config_seeds():
    wpa = ("interface=wlan0\ndriver=nl80211\nssid=corvane\nhw_mode=g\nchannel=6\nieee80211n=1\n"
           "ht_capab=[HT40+][SHORT-GI-20]\nwmm_enabled=1\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n"
           "wpa_passphrase=secret passphrase\nieee80211w=1\nwpa_group_rekey=600\ncountry_code=DE\nieee80211d=1\n"
           "ctrl_interface=/var/run/corvane\nmacaddr_acl=0\nbss=wlan0_1\nssid=second\nwep_key0=\"abcde\"\n"
           "wep_default_key=0\nauth_algs=3\n")
    dot1x = ("interface=eth0\ndriver=wired\nieee8021x=1\neapol_version=2\neap_reauth_period=3600\n"
             "use_pae_group_addr=1\nlogger_stdout=-1\nlogger_stdout_level=2\n")
    for t in ("fuzz_ap_config",):
        write(t, "wpa2_two_bss", wpa.encode())
        write(t, "wired_8021x", dot1x.encode())
    write("fuzz_station_config", "wpa_psk", b'ctrl_interface=/var/run/tessaly\nap_scan=1\nnetwork={\n\tssid="corvane"\n'
          b'\tkey_mgmt=WPA-PSK\n\tpsk="secret passphrase"\n\tproto=RSN\n\tpairwise=CCMP\n\tpriority=5\n}\n'
          b'network={\n\tssid="open"\n\tkey_mgmt=NONE\n\twep_key0="abcde"\n\twep_tx_keyidx=0\n}\n')


def element_seeds():
    gtk_kde = elem(221, bytes.fromhex("000fac01") + b"\x01\x00" + b"\x33" * 16)
    igtk_kde = elem(221, bytes.fromhex("000fac09") + b"\x04\x00" + b"\x00" * 6 + b"\x44" * 16)
    pmkid_kde = elem(221, bytes.fromhex("000fac04") + b"\x55" * 16)
    rsn_pmkid = elem(48, rsn(0x0080)[2:] + struct.pack("<H", 1) + b"\x66" * 16 + bytes.fromhex("000fac06"))
    wpa1 = elem(221, bytes.fromhex("0050f20101000050f20201000050f20201000050f202"))
    write("fuzz_common_elements", "assoc_ies", elem(0, b"fuzz") + RATES + EXT_RATES + HT_CAPAB + HT_OPER + WMM_INFO +
          rsn(0x0080) + wpa1 + WPS + elem(127, b"\x00\x00\x08"))
    write("fuzz_common_wpa_ie", "rsn_with_pmkid", rsn_pmkid)
    write("fuzz_common_wpa_ie", "wpa1", wpa1)
    write("fuzz_common_compare_rsn_ie", "rsn_pair", b"\x01" + rsn(0x0080) + rsn(0x0080))
    write("fuzz_ap_keys_kde", "gtk_igtk_rsn", rsn(0x0080) + gtk_kde + igtk_kde + pmkid_kde)
    write("fuzz_ap_keys_kde", "rsn_ie", rsn(0x0080))
    msg3 = eapol_key(0x13CA, replay=2, data=rsn(0x0080) + gtk_kde)
    write("fuzz_common_eapol_key", "msg3", msg3)
    write("fuzz_common_eapol_key", "msg2", eapol_key(0x010A, data=rsn(0x0080)))


def eapol_seeds():
    # [state][flags][frame]: the station answers 2/4, 4/4 and the group 2/2,
    # each with a correct MIC put on by the harness (flags bit 0).
    t = "fuzz_ap_keys_receive"
    write(t, "msg2", b"\x00\x01" + eapol_key(0x010A, replay=1, data=rsn(0x0000)))
    write(t, "msg4", b"\x01\x01" + eapol_key(0x030A, replay=2))
    write(t, "group2", b"\x02\x01" + eapol_key(0x0302, replay=3))
    write(t, "request", b"\x01\x01" + eapol_key(0x0B0A, replay=5))
    # [config][frame] for the 802.1X receive path.
    t = "fuzz_ap_eapol_rx"
    write(t, "start", b"\x01" + eapol(1))
    write(t, "logoff", b"\x01" + eapol(2))
    write(t, "eap_identity", b"\x01" + eapol(0, bytes([2, 1, 0, 9, 1]) + b"user"))
    write(t, "key_on_wpa", b"\x05" + eapol_key(0x010A, data=rsn(0x0000)))
    t = "fuzz_drivers_wired"
    eth = bytes.fromhex("0180c2000003") + STA + b"\x88\x8e"
    write(t, "eapol_start", eth + eapol(1))
    bootp = bytes([1, 1, 6, 0]) + b"\x00" * 24 + STA + b"\x00" * 10 + b"\x00" * 192 + bytes.fromhex("63825363") + b"\x35\x01\x01\xff"
    udp = struct.pack(">HHHH", 68, 67, 8 + len(bootp), 0) + bootp
    ip = bytes([0x45, 0]) + struct.pack(">H", 20 + len(udp)) + b"\x00" * 4 + bytes([64, 17]) + b"\x00\x00" + b"\x00" * 4 + b"\xff" * 4
    write(t, "dhcp_discover", b"\x01" + ip + udp)


def rta(t, data):
    a = struct.pack("<HH", 4 + len(data), t) + data
    return a + b"\x00" * (-len(a) % 4)


def link_msg(mtype, index, flags, attrs, family=0):
    body = struct.pack("<BBHiII", family, 0, 1, index, flags, 0xFFFFFFFF) + attrs
    return struct.pack("<IHHII", 16 + len(body), mtype, 0, 0, 0) + body


def link_seeds():
    t = "fuzz_nl80211_link_events"
    RTM_NEWLINK, RTM_DELLINK = 16, 17
    IFLA_IFNAME, IFLA_MASTER, IFLA_OPERSTATE, IFLA_WIRELESS = 3, 10, 16, 11
    IFF_UP, IFF_RUNNING, IFF_LOWER_UP, IFF_DORMANT = 0x1, 0x40, 0x10000, 0x20000
    name = rta(IFLA_IFNAME, b"wlan1\x00")
    up = link_msg(RTM_NEWLINK, 5, IFF_UP | IFF_RUNNING | IFF_LOWER_UP, name + rta(IFLA_OPERSTATE, b"\x06"))
    down = link_msg(RTM_NEWLINK, 5, 0, name + rta(IFLA_OPERSTATE, b"\x02"))
    lower = link_msg(RTM_NEWLINK, 5, IFF_UP | IFF_LOWER_UP, name)
    gone = link_msg(RTM_DELLINK, 5, 0, name)
    back = link_msg(RTM_NEWLINK, 9, IFF_UP, name)
    port = link_msg(RTM_NEWLINK, 7, IFF_UP, rta(IFLA_IFNAME, b"eth0\x00") + rta(IFLA_MASTER, struct.pack("<I", 3)), family=7)
    unport = link_msg(RTM_DELLINK, 7, 0, rta(IFLA_MASTER, struct.pack("<I", 3)), family=7)
    wireless = link_msg(RTM_NEWLINK, 5, IFF_UP, name + rta(IFLA_WIRELESS, b"\x08\x00\x01\x8b"))
    write(t, "station_down_up", b"\x00" + down + up + lower)
    write(t, "ap_down_up_dormant", b"\x01" + down + up + link_msg(RTM_NEWLINK, 5, IFF_UP | IFF_DORMANT, name))
    write(t, "removed_and_back", b"\x01" + gone + back)
    write(t, "removed_flag_back", b"\x81" + back + up)
    write(t, "bridge_port", b"\x01" + port + unport + wireless)


def command_line_seeds():
    t = "fuzz_entry_command_lines"
    args = lambda *a: b"\x00".join(x.encode() for x in a)
    write(t, "ap_options", b"\x00" + args("-dd", "-K", "-t", "-e", "entropy", "-P", "pid", "-f", "debug", "corvane.conf"))
    write(t, "ap_usage_version", b"\x00" + args("-x", "-v", "-vfoo", "-h"))
    write(t, "ap_two_files", b"\x00" + args("-B", "a.conf", "b.conf"))
    write(t, "station_options", b"\x01" + args("-dd", "-qq", "-K", "-t", "-s", "-u", "-c", "sta.conf", "-p", "x=1",
                                                 "-b", "br0", "-P", "pid", "-e", "entropy", "-o", "wext", "-O", "x"))
    write(t, "station_version_license", b"\x01" + args("-v", "-L", "-vx"))


def main():
    if len(sys.argv) > 1:
        print(__doc__)
        return
    mgmt_seeds()
    events_seeds()
    ctrl_seeds()
    config_seeds()
    element_seeds()
    eapol_seeds()
    link_seeds()
    command_line_seeds()


if __name__ == "__main__":
    main()
