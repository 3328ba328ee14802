// RSN pre-authentication of the daemon over a veth pair of its own: the
// interface is opened, a short frame is refused without more ado, and an
// EAPOL-Start from the distribution system is answered on the interface it
// came in on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "netns_fixture.h"
#include "netns/raw_frames.h"

namespace {

// Has to equal the address SetUp gives cvap0, because the test's frames are sent to it and the
// replies are expected to come from it.
const uint8_t AP_MAC[6] = {0x02, 0, 0, 0, 0x01, 0x00};
// Appears in the expected log lines as 02:00:00:00:02:05, so both have to change together.
const uint8_t STA_MAC[6] = {0x02, 0, 0, 0, 0x02, 0x05};

// Gives an empty string while the log does not exist yet, which a poll treats like a log that
// lacks its line.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool wait_for(const std::function<bool()> &cond, int ms = 5000) {
    for (int i = 0; i < ms / 20; i++) {
        if (cond())
            return true;
        usleep(20000);
    }
    return cond();
}

// The lines of text after the first one holding marker.
std::string after(const std::string &text, const std::string &marker) {
    // Only the first occurrence counts. For "a\nb x\nc\n" and marker "x" the result is "c\n". It
    // is empty when the marker is missing and also when its line has no newline yet.
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return "";
    size_t eol = text.find('\n', at);
    return eol == std::string::npos ? "" : text.substr(eol + 1);
}

// pid stays 0 and dir empty until SetUp gets that far, and TearDown tests each of them before
// using it.
struct ap_preauth : ::testing::Test {
    std::unique_ptr<netns> ns;
    std::string dir, log;
    const char *bin = getenv("CV_BINARY");
    int pid = 0;

    void SetUp() override {
        if (!netns::unavailable().empty())
            GTEST_SKIP() << netns::unavailable();
        ASSERT_NE(nullptr, bin);
        ns = std::make_unique<netns>();
        ASSERT_TRUE(ns->ok());
        ASSERT_EQ(0, ns->ip("link add cvap0 address 02:00:00:00:01:00 type veth peer name cvpeer0"));
        ASSERT_EQ(0, ns->ip("link add veth2 type veth peer name veth2p"));
        // A veth end has carrier only while its peer is up too, so all four ends are raised.
        for (const char *l : {"cvap0", "cvpeer0", "veth2", "veth2p"})
            ASSERT_EQ(0, ns->ip(std::string("link set ") + l + " up"));
        char tmpl[] = "/tmp/cv-preauth-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        log = dir + "/ap.log";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the daemon starts.
        std::ofstream(dir + "/ap.conf") << "interface=cvap0\ndriver=wired\nssid=preauth\nwpa=2\n"
                                           "wpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n"
                                           "wpa_passphrase=preauth-test-passphrase\n"
                                           "rsn_preauth=1\nrsn_preauth_interfaces=veth2\n";
        pid = atoi(sh_out("ASAN_OPTIONS=detect_leaks=1 ip netns exec " + ns->name() + " " + bin + " -d " + dir +
                          "/ap.conf >" + log + " 2>&1 & echo $!")
                       .c_str());
        ASSERT_GT(pid, 1);
        // Frames sent before the daemon has opened veth2 would be lost, so the test waits for this
        // log line.
        ASSERT_TRUE(wait_for([&] { return read_file(log).find("RSN pre-auth interface 'veth2'") != std::string::npos; }))
            << read_file(log);
    }
    void TearDown() override {
        if (pid > 1) {
            kill(pid, SIGTERM);
            EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; })) << "daemon did not stop";
            // Leak detection reports at exit, so the log is read only after the process has gone.
            std::string out = read_file(log);
            EXPECT_EQ(std::string::npos, out.find("LeakSanitizer")) << out;
            EXPECT_EQ(std::string::npos, out.find("AddressSanitizer")) << out;
        }
        if (!dir.empty())
            sh("rm -rf " + dir);
    }
};

TEST_F(ap_preauth, a_short_frame_is_refused_and_an_eapol_start_is_answered_on_its_interface) {
    // The lambda returns a string: empty for success, otherwise the text of what went wrong,
    // compared after the call.
    std::string res = ns->run([&] {
        raw_peer ds("veth2p");
        raw_peer wired("cvpeer0");
        CHILD_CHECK(ds.ok() && wired.ok(), "peer sockets");
        // Drains what has queued up so far, so later reads hold only newer frames.
        ds.received();
        wired.received();

        // Ethernet header and three octets: one short of an 802.1X header.
        CHILD_CHECK(ds.send(eth_frame(AP_MAC, STA_MAC, 0x88c7, {2, 1, 0})), "send short");
        // The logged length counts the Ethernet header: 14 + 3 = 17.
        CHILD_CHECK(wait_for([&] {
                        return read_file(log).find("RSN: too short pre-auth packet (len=17)") != std::string::npos;
                    }),
                    read_file(log));
        // Leaves time for an unwanted reply or a further log line, as the next two checks are
        // about things that must not happen.
        usleep(200000);
        std::string rest = after(read_file(log), "RSN: receive pre-auth packet from interface 'veth2'");
        CHILD_CHECK(rest == "RSN: too short pre-auth packet (len=17)\n", "after the receive line: " + rest);
        CHILD_CHECK(of_type(ds.received(), 0x88c7).empty(), "a reply to the short frame");

        // Version 2, type 1 (Start) and a body length of 0 make a complete four-octet header.
        CHILD_CHECK(ds.send(eth_frame(AP_MAC, STA_MAC, 0x88c7, {2, 1, 0, 0})), "send EAPOL-Start");
        std::vector<bytes> replies;
        // received() empties the socket queue, so each round's frames are kept in replies.
        CHILD_CHECK(wait_for([&] {
                        auto got = of_type(ds.received(), 0x88c7);
                        replies.insert(replies.end(), got.begin(), got.end());
                        return !replies.empty();
                    }),
                    "no reply on veth2:\n" + read_file(log));
        const bytes &f = replies[0];
        // 14 octets of Ethernet, 4 of 802.1X and 5 of EAP make 23, so index 22 below is in range.
        CHILD_CHECK(f.size() >= 14 + 4 + 5, hex(f));
        CHILD_CHECK(!memcmp(f.data(), STA_MAC, 6) && !memcmp(f.data() + 6, AP_MAC, 6), "addresses: " + hex(f));
        // 802.1X EAP-Packet holding an EAP-Request/Identity.
        CHILD_CHECK(f[15] == 0 && f[18] == 1 && f[22] == 1, "not a Request/Identity: " + hex(f));
        // The identity finds no user: EAP-Failure, on the same interface.
        uint8_t id = f[19];
        // The EAP length 10 is 4 header octets, 1 type octet and 5 letters; the 802.1X body length
        // is the same 10. The identifier repeats the request's.
        CHILD_CHECK(ds.send(eth_frame(AP_MAC, STA_MAC, 0x88c7, {2, 0, 0, 10, 2, id, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'})),
                    "send Response/Identity");
        // Ends the life of the frame f refers to; id was copied before.
        replies.clear();
        CHILD_CHECK(wait_for([&] {
                        auto got = of_type(ds.received(), 0x88c7);
                        replies.insert(replies.end(), got.begin(), got.end());
                        return !replies.empty();
                    }),
                    "no answer to the identity:\n" + read_file(log));
        // An EAP-Failure has no type octet, so 14 + 4 + 4 = 22 is enough. Code 4 is Failure.
        CHILD_CHECK(replies[0].size() >= 22 && replies[0][18] == 4 && replies[0][19] == id,
                    "not an EAP-Failure: " + hex(replies[0]));
        CHILD_CHECK(wait_for([&] {
                        return read_file(log).find("RSN: Removing pre-authentication STA entry for 02:00:00:00:02:05") !=
                               std::string::npos;
                    }),
                    read_file(log));
        // Covers the whole exchange, since this socket was last drained before the first frame was
        // sent.
        auto on_wired = wired.received();
        CHILD_CHECK(of_type(on_wired, 0x88c7).empty() && of_type(on_wired, 0x888e).empty(),
                    "a reply left on the wired port");
        return std::string();
    });
    EXPECT_EQ("", res);
    std::string out = read_file(log);
    EXPECT_NE(std::string::npos, out.find("CTRL-EVENT-EAP-STARTED 02:00:00:00:02:05")) << out;
    EXPECT_NE(std::string::npos, out.find("pre-authentication failed")) << out;
}

} // namespace
