// The monitor interface: its socket filter run by the kernel itself, the
// reading of radiotap frames, and the frames the driver builds.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "drivers/nl80211_monitor.h"
#include "drivers/nl80211_test_util.h"
#include "runtime/runtime.h"

using namespace nl80211;
using namespace nl80211_test;

namespace {

// Three different addresses, so a mix-up of header fields shows in the comparison.
const uint8_t A1[6] = {0x02, 0, 0, 0, 0, 1}, A2[6] = {0x02, 0, 0, 0, 0, 2}, A3[6] = {0x02, 0, 0, 0, 0, 3};

// Builds a 24-octet header: frame control at 0, addresses at 4, 10 and 16, with duration, sequence
// control and body left zero. In fc1, 0x01 is To DS and 0x02 From DS. The caller has to count a
// fourth address (6) or QoS control (2) as part of body.
blob hdr80211(uint8_t fc0, uint8_t fc1, size_t body = 0) {
    blob f(24 + body, 0);
    f[0] = fc0;
    f[1] = fc1;
    std::memcpy(&f[4], A1, 6);
    std::memcpy(&f[10], A2, 6);
    std::memcpy(&f[16], A3, 6);
    return f;
}

// Radiotap header with the given present bits and field bytes (already aligned).
blob radiotap(uint32_t present, blob fields) {
    // Version, padding and a two-octet length, which is filled in last because it covers the
    // fields too.
    blob h = {0, 0, 0, 0};
    // Radiotap is little-endian whatever the host, hence octet by octet.
    for (int i = 0; i < 4; i++)
        h.push_back(uint8_t(present >> (8 * i)));
    h.insert(h.end(), fields.begin(), fields.end());
    h[2] = uint8_t(h.size());
    h[3] = uint8_t(h.size() >> 8);
    return h;
}

blob cat(blob a, const blob &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// RX frame: flags, rate, DB_ANTSIGNAL, RX flags.
blob rx_rt(uint8_t flags = 0, uint8_t rate = 2, int8_t signal = -30) {
    // Fields follow in bit order. The three single octets take offsets 8 to 10, and the 16-bit RX
    // flags need an even offset, so the first 0 is padding and the flags lie at 12. The header is
    // 14 octets long.
    return radiotap((1u << 1) | (1u << 2) | (1u << 12) | (1u << 14),
                    {flags, rate, uint8_t(signal), 0, 0, 0});
}
// Bit 15, TX flags, marks the report on a frame sent from here; the lowest flag bit says that it
// was not acknowledged.
blob tx_rt(uint16_t txflags) { return radiotap(1u << 15, {uint8_t(txflags), uint8_t(txflags >> 8)}); }

} // namespace

TEST(nl80211_monitor, classifies_received_frames) {
    // The body is eight zeros, no real EAPOL: a To DS data frame is expected to be classified
    // without a look at its payload. Its length is 24 + 8 = 32.
    blob eapol_data = cat(hdr80211(0x08, 0x01, 8), {});
    struct row {
        const char *name;
        blob packet;
        monitor_kind kind;
        size_t frame_len;
    };
    // The expected length leaves out the radiotap header and, with flag 0x10, the four octets of
    // FCS: the Authentication row has 24 + 10 octets and keeps 30. An Action frame needs 25, one
    // more than the header, to hold its category.
    const row rows[] = {
        {"Probe Request", cat(rx_rt(), hdr80211(0x40, 0, 4)), monitor_kind::rx_mgmt, 28},
        {"Authentication with FCS", cat(rx_rt(0x10), hdr80211(0xb0, 0, 10)), monitor_kind::rx_mgmt, 30},
        {"Action with its category", cat(rx_rt(), hdr80211(0xd0, 0, 1)), monitor_kind::rx_mgmt, 25},
        {"Action without category", cat(rx_rt(), hdr80211(0xd0, 0, 0)), monitor_kind::drop, 0},
        {"management frame of 23 octets", cat(rx_rt(), blob(24 - 1, 0x00)),
         monitor_kind::drop, 0},
        {"data To DS", cat(rx_rt(), eapol_data), monitor_kind::rx_from_unknown, 32},
        {"short data", cat(rx_rt(), blob{0x08, 0x01, 0, 0}), monitor_kind::drop, 0},
        {"control frame", cat(rx_rt(), blob{0xd4, 0, 0, 0, 1, 2, 3, 4, 5, 6}), monitor_kind::drop, 0},
        {"reserved type", cat(rx_rt(), hdr80211(0x0c, 0)), monitor_kind::drop, 0},
        {"FCS flag with under four octets", cat(rx_rt(0x10), blob{0x40, 0, 0}), monitor_kind::drop, 0},
        {"empty frame", rx_rt(), monitor_kind::drop, 0},
        {"TX status, acknowledged", cat(tx_rt(0), hdr80211(0xc0, 0, 2)), monitor_kind::tx_status, 26},
        {"TX status of 9 octets", cat(tx_rt(0), blob(9, 0)), monitor_kind::drop, 0},
        {"both RX and TX flags", cat(radiotap((1u << 14) | (1u << 15), {0, 0, 0, 0}), hdr80211(0x40, 0)),
         monitor_kind::drop, 0},
        {"radiotap version 1", [] {
             blob p = cat(rx_rt(), hdr80211(0x40, 0));
             p[0] = 1;
             return p;
         }(), monitor_kind::drop, 0},
        {"radiotap length past the packet", [] {
             blob p = rx_rt();
             // Claims 200 octets where the packet has 14.
             p[2] = 200;
             return p;
         }(), monitor_kind::drop, 0},
        {"field past the radiotap length", radiotap((1u << 0) | (1u << 14), {0, 0, 0, 0}), monitor_kind::drop, 0},
        {"extended bitmap without its word", radiotap(0x80000000u, {}), monitor_kind::drop, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The result refers to the packet, which lives in rows for the whole loop.
        monitor_frame m = classify_monitor_frame(r.packet);
        EXPECT_EQ(int(m.kind), int(r.kind));
        // Length is compared for kept frames only; for a dropped one it carries no meaning.
        if (r.kind != monitor_kind::drop) {
            EXPECT_EQ(m.frame.size(), r.frame_len);
        }
    }
}

TEST(nl80211_monitor, record_fields) {
    // The packet is a temporary and gone after this statement, so only plain values may be read
    // from the result, not the octets it points to.
    auto mgmt = classify_monitor_frame(cat(rx_rt(0, 22, -55), hdr80211(0x40, 0)));
    EXPECT_EQ(mgmt.datarate, 110u); // 11 Mbit/s in 100 kbit/s units
    EXPECT_EQ(mgmt.ssi_signal, -55);

    auto ok = classify_monitor_frame(cat(tx_rt(0), hdr80211(0xc0, 0, 2)));
    EXPECT_TRUE(ok.ack);
    EXPECT_EQ(ok.type, 0);
    // From 0xc0: bits 2 and 3 give type 0, the upper four bits subtype 12. Likewise 0x88 below
    // gives type 2 and subtype 8, QoS data.
    EXPECT_EQ(ok.stype, 12);
    auto failed = classify_monitor_frame(cat(tx_rt(1), hdr80211(0x88, 0x02, 2)));
    EXPECT_FALSE(failed.ack);
    EXPECT_EQ(failed.type, 2);
    EXPECT_EQ(failed.stype, 8);

    // To DS: BSSID is address 1; 4-address frames carry the WDS mark.
    // The record points into the packet: keep it alive while reading.
    blob tods_pkt = cat(rx_rt(), hdr80211(0x08, 0x01));
    auto tods = classify_monitor_frame(tods_pkt);
    EXPECT_EQ(blob(tods.bssid, tods.bssid + 6), blob(A1, A1 + 6));
    EXPECT_EQ(blob(tods.addr, tods.addr + 6), blob(A2, A2 + 6));
    EXPECT_FALSE(tods.wds);
    // To DS and From DS both set means four addresses; the six extra octets are the room for the
    // last one.
    auto wds = classify_monitor_frame(cat(rx_rt(), hdr80211(0x08, 0x03, 6)));
    EXPECT_TRUE(wds.wds);

    // Fields after a TSFT are 8-aligned; an extended bitmap moves the data.
    blob tsft_rt = radiotap((1u << 0) | (1u << 1) | (1u << 2) | (1u << 14),
                            {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 12, 0, 0});
    // The TSFT fills offsets 8 to 15, which puts the flags (0x10, FCS present) at 16 and the rate
    // at 17: 12 units of 500 kbit/s are 60 units of 100. The four 0xff octets are the FCS.
    auto t = classify_monitor_frame(cat(tsft_rt, cat(hdr80211(0x50, 0), blob(4, 0xff))));
    EXPECT_EQ(int(t.kind), int(monitor_kind::rx_mgmt));
    EXPECT_EQ(t.frame.size(), 24u); // FCS taken off
    EXPECT_EQ(t.datarate, 60u);
    // Bit 31 announces a second bitmap, here the four zeros, so the rate lies at offset 12. A
    // reader that took the bitmap for data would find rate 0 and not 4.
    blob ext_rt = radiotap(0x80000000u | (1u << 2) | (1u << 14), {0, 0, 0, 0, 4, 0, 0, 0});
    auto e = classify_monitor_frame(cat(ext_rt, hdr80211(0x40, 0)));
    EXPECT_EQ(e.datarate, 20u);
}

TEST(nl80211_monitor, transmit_header_and_frames) {
    auto rt = radiotap_tx_header(false);
    // Length 14, then bitmap 0x0000c002: flags, RX flags and TX flags. Both kinds of flags
    // together are what the classifier drops, so a frame with this header read back from the
    // interface is not taken for received or for a status.
    EXPECT_EQ(blob(rt.begin(), rt.end()), hex("00000e00 02c00000 08 00 0000 0000"));
    // 0x08 asks for fragmentation, and the added 0x04 marks the frame for encryption.
    EXPECT_EQ(radiotap_tx_header(true)[8], 0x0c);

    auto deauth = build_deauth_frame(false, A1, A2, 3);
    // The second address serves as both sender and BSSID, and reason 3 is sent little-endian as 03
    // 00. With true, only the subtype changes, to Disassociation.
    EXPECT_EQ(blob(deauth.begin(), deauth.end()),
              hex("c0000000 020000000001 020000000002 020000000002 0000 0300"));
    EXPECT_EQ(build_deauth_frame(true, A1, A2, 8)[0], 0xa0);

    // Sized for the longer form: 24 octets of header plus two of QoS control. Each result is
    // compared before the next call reuses the buffer.
    std::array<uint8_t, 26> null_buf;
    auto null = build_null_frame(null_buf, false, A1, A2);
    EXPECT_EQ(blob(null.begin(), null.end()), hex("48020000 020000000001 020000000002 020000000002 0000"));
    null = build_null_frame(null_buf, true, A1, A2);
    EXPECT_EQ(blob(null.begin(), null.end()), hex("c8020000 020000000001 020000000002 020000000002 0000 0000"));

    const uint8_t eapol[] = {0x02, 0x03, 0x00, 0x00};
    // After the header come LLC/SNAP and EtherType 888e, then the payload unchanged.
    EXPECT_EQ(octets(build_eapol_frame(A1, A2, eapol, false, false)),
              hex("08020000 020000000001 020000000002 020000000002 0000 aaaa0300 0000888e 02030000"));
    // With both options, 88 is QoS data, 42 is From DS plus the Protected bit, and the QoS control
    // 07 00 selects TID 7. The payload stays in plain text; no cipher header is added here.
    EXPECT_EQ(octets(build_eapol_frame(A1, A2, eapol, true, true)),
              hex("88420000 020000000001 020000000002 020000000002 0000 0700 aaaa0300 0000888e 02030000"));

    // Here address 3 is passed separately, so it may differ from the sender.
    EXPECT_EQ(octets(build_action_frame(A1, A2, A3, blob{0x08, 0x01})),
              hex("d0000000 020000000001 020000000002 020000000003 0000 0801"));

    blob shared3 = hdr80211(0xb0, 0, 6);
    // The body starts with the algorithm at 24 (1 is Shared Key), then the transaction number at
    // 26. In that exchange only the third frame goes out encrypted; the last check below uses a
    // body that ends before the transaction number.
    shared3[24] = 1;
    shared3[26] = 3;
    EXPECT_TRUE(auth_frame_needs_encrypt(shared3));
    shared3[26] = 2;
    EXPECT_FALSE(auth_frame_needs_encrypt(shared3));
    EXPECT_FALSE(auth_frame_needs_encrypt(hdr80211(0xb0, 0, 2)));
}

TEST(nl80211_monitor, filter_jump_targets_resolved) {
    auto f = monitor_filter();
    // The fixed indexes below hold for exactly this length; a filter of another size needs them
    // worked out again.
    ASSERT_EQ(f.size(), 29u);
    // Instruction 8 jumps to the last one (accept), 24 falls to the second-last (drop).
    EXPECT_EQ(f[8].jt, 29 - 2 - 8);
    // Jump offsets count from the following instruction: 24 + 1 + 2 = 27, the drop. In the same
    // way 8 + 1 + 19 = 28, the accept.
    EXPECT_EQ(f[24].jf, 29 - 3 - 24);
    EXPECT_EQ(f[26].jt, 1);
    EXPECT_EQ(f[26].jf, 0);
    // A return value is the number of octets to keep: 0 discards the packet, the largest value
    // keeps it whole.
    EXPECT_EQ(f[27].k, 0u);
    EXPECT_EQ(f[28].k, 0xffffffffu);
}

// The kernel runs the filter: frames are sent on a loopback device of a
// private network namespace and read back through the filtered socket.
TEST(nl80211_monitor, kernel_filter_keeps_what_the_access_point_needs) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace and packet sockets";
    struct row {
        const char *name;
        blob frame;
        bool accepted;
    };
    // Despite its name only a To DS header; paired with the IP payload below it shows that To DS
    // data passes whatever it carries.
    blob eapol = hdr80211(0x08, 0x01);
    blob llc_eapol = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e, 0x02, 0x03};
    blob llc_ip = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00};
    blob qos_fromds = hdr80211(0x88, 0x02, 2);
    // Only From DS data is sorted by EtherType, which lies two octets later in QoS frames. A frame
    // too short to have one is expected to pass, so the filter has to look at the length first: a
    // BPF load past the end of a packet discards it.
    const row rows[] = {
        {"management", hdr80211(0x40, 0), true},
        {"data To DS", cat(eapol, llc_ip), true},
        {"4-address data", cat(hdr80211(0x08, 0x03, 6), llc_ip), true},
        {"From DS EAPOL", cat(hdr80211(0x08, 0x02), llc_eapol), true},
        {"QoS From DS EAPOL", cat(qos_fromds, llc_eapol), true},
        {"From DS IP", cat(hdr80211(0x08, 0x02), llc_ip), false},
        {"From DS without body", hdr80211(0x08, 0x02), true},
        {"QoS From DS IP", cat(qos_fromds, llc_ip), false},
        {"control", blob{0xd4, 0x00, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                         0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00},
         false},
    };
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The namespace change is left to a child, so the test process stays in its own network. The
    // verdict comes back as text through the pipe.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        auto report = [&](const char *s) {
            ssize_t w = write(pipefd[1], s, strlen(s));
            (void)w;
        };
        if (unshare(CLONE_NEWNET) != 0) {
            report("SKIP");
            // _exit, so the child does not run the test program's exit handlers or the remaining
            // tests.
            _exit(0);
        }
        int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ioctl(ctl, SIOCGIFFLAGS, &ifr);
        // Loopback in a new namespace starts out down and would carry nothing.
        ifr.ifr_flags |= IFF_UP;
        ioctl(ctl, SIOCSIFFLAGS, &ifr);
        int lo = int(if_nametoindex("lo"));
        int rx = socket(PF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        int tx = socket(PF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        auto filt = monitor_filter();
        // Attached before the first frame is sent, so no row can reach the socket unfiltered.
        sock_fprog prog{uint16_t(filt.size()), filt.data()};
        if (setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0) {
            report("FAIL attach");
            _exit(1);
        }
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = lo;
        ll.sll_protocol = htons(ETH_P_ALL);
        bind(rx, reinterpret_cast<sockaddr *>(&ll), sizeof(ll));
        // The receive loop ends by this timeout of 200 ms, so each of the nine rows takes at least
        // that long.
        timeval tv{0, 200000};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string out;
        auto rt = radiotap_tx_header(false);
        for (const row &r : rows) {
            blob pkt = cat(blob(rt.begin(), rt.end()), r.frame);
            sendto(tx, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof(ll));
            bool got = false;
            uint8_t buf[512];
            ssize_t n;
            // Reads on after a match: a packet socket on loopback can see a frame twice, going out
            // and coming in, and a leftover copy should not run into the next row.
            while ((n = recv(rx, buf, sizeof(buf), 0)) > 0)
                if (size_t(n) == pkt.size() && std::memcmp(buf, pkt.data(), pkt.size()) == 0)
                    got = true;
            // A dot for a row that behaved as expected, otherwise its name in brackets.
            out += (got == r.accepted) ? "." : std::string("[") + r.name + "]";
        }
        report(out.c_str());
        _exit(0);
    }
    // Without this the parent would itself hold the pipe open, and the read would hang if the
    // child ended without a report.
    close(pipefd[1]);
    char buf[1024] = {};
    ssize_t n = read(pipefd[0], buf, sizeof(buf) - 1);
    close(pipefd[0]);
    int st;
    waitpid(pid, &st, 0);
    // A failed read or a silent child gives an empty string, which does not equal the row of dots
    // and fails the test. The exit status is not consulted.
    std::string res(buf, n > 0 ? size_t(n) : 0);
    if (res == "SKIP")
        GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(res, std::string(std::size(rows), '.')) << "rows the filter got wrong are named";
}
