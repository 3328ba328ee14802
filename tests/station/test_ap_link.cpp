// The coupling to a local access point (-H) against a stand-in for its
// control socket that answers each command after an event datagram: the
// commands of each state change, the channel of the joined BSS, and an
// access point that is not there.
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core_fixture.h"
#include "station/ap_link.h"

namespace {

// A datagram socket at path that records each command and answers it with
// an unsolicited event first, as a busy access point would, then "OK\n".
class fake_ap {
public:
    explicit fake_ap(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_ap() {
        stop_ = true;
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> l(m_);
        return commands_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m_);
        commands_.clear();
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            char buf[512];
            sockaddr_un from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                continue;
            {
                std::lock_guard<std::mutex> l(m_);
                commands_.emplace_back(buf, size_t(n));
            }
            auto *to = reinterpret_cast<sockaddr *>(&from);
            const char event[] = "<3>AP-STA-CONNECTED 02:00:00:00:00:77";
            sendto(fd_, event, sizeof(event) - 1, 0, to, len);
            sendto(fd_, "OK\n", 3, 0, to, len);
        }
    }
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

using strings = std::vector<std::string>;

TEST(ap_link, channel_of_a_frequency) {
    const struct {
        int freq, channel, hw_mode;
    } rows[] = {
        {2412, 1, 1}, {2437, 6, 1}, {2472, 13, 1}, {2484, 14, 1}, {5180, 36, 2},
        {5825, 165, 2}, {5000, 0, 2}, {4920, 184, 2}, {4980, 196, 2},
    };
    for (const auto &r : rows) {
        const ap_link_channel_info c = ap_link_channel(r.freq);
        EXPECT_EQ(c.channel, r.channel) << r.freq;
        EXPECT_EQ(c.hw_mode, r.hw_mode) << r.freq;
    }
}

class station_ap_link : public station_core {
protected:
    sta_iface *add_coupled(const std::string &conf_text, const std::string &ap_path) {
        fake_driver_state().capa.flags = DRV_FLAG_SME;
        fake_driver_state().capa.max_scan_ssids = 4;
        const std::string path = dir_ + "/sta.conf";
        FILE *f = fopen(path.c_str(), "w");
        fputs(conf_text.c_str(), f);
        fclose(f);
        tessaly_iface_params ip{};
        ip.ifname = "wlan0";
        ip.confname = path.c_str();
        ip.ap_ctrl_path = ap_path.c_str();
        return station_add_iface_ops(global_, &ip, &ops_);
    }
    // One scan with the BSS, authentication and association through the
    // SME: ASSOCIATING, ASSOCIATED, COMPLETED.
    void join(sta_iface *i, const bytes &bssid, int freq, const bytes &extra_ies) {
        run_ms(150);
        add_result(bssid, freq, -40, cat({ssid_ie("cv-open"), rates_ie({0x82, 0x84, 0x0b, 0x16}), extra_ies}));
        scan_done(i);
        auth_response(i, bssid, WLAN_AUTH_OPEN, STATUS_SUCCESS);
        associated(i, bssid);
        ASSERT_EQ(i->state, wpa_state::COMPLETED);
    }
};

TEST_F(station_ap_link, down_at_start_and_on_each_loss_reload_on_the_joined_channel) {
    fake_ap ap(dir_ + "/ap");
    sta_iface *i = add_coupled(OPEN_NET, dir_ + "/ap");
    ASSERT_TRUE(i);
    EXPECT_EQ(ap.commands(), strings{"DOWN"});
    // The event was skipped and the reply taken: nothing is left over to be
    // read as the reply of the next request.
    pollfd p{i->ap->conn.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0);
    ap.clear();
    join(i, AP1, 2437, {});
    EXPECT_EQ(ap.commands(), (strings{"DOWN", "DOWN", "RELOAD channel=6 sec_chan=0 hw_mode=1 ieee80211n=0"}))
        << "ASSOCIATING, ASSOCIATED, COMPLETED";

    // Losing the access point: down again; the next join on 5 GHz with HT.
    ap.clear();
    driver_event_data d{};
    d.disassoc_info.addr = AP1.data();
    d.disassoc_info.reason_code = 3;
    inject(driver_event::EVENT_DEAUTH, &d, i);
    EXPECT_EQ(ap.commands(), strings{"DOWN"});
    ap.clear();
    fake_driver_state().scan.clear();
    bytes ht(26, 0);
    ht[0] = 0x2c; // HT Capabilities Info 0x012c, little-endian
    ht[1] = 0x01;
    join(i, AP2, 5180, elem(EID_HT_CAP, ht));
    const strings got = ap.commands();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "RELOAD channel=36 sec_chan=0 hw_mode=2 ieee80211n=1");

    // A connection that completes again without being lost (a rekey) is no
    // new connection: nothing is sent.
    ap.clear();
    set_state(i, wpa_state::GROUP_HANDSHAKE);
    set_state(i, wpa_state::COMPLETED);
    EXPECT_TRUE(ap.commands().empty());

    // Removal closes the connection and its local socket.
    const std::string local = i->ap->conn.local;
    remove_interface(global_, i);
    struct stat st{};
    EXPECT_NE(stat(local.c_str(), &st), 0);
}

TEST_F(station_ap_link, nothing_listening_at_the_path_keeps_the_interface_out) {
    EXPECT_EQ(add_coupled(OPEN_NET, dir_ + "/no-ap"), nullptr);
    EXPECT_TRUE(logged("\nFailed to connect to corvane\n"));
    EXPECT_TRUE(logged("Failed to add interface wlan0"));
    EXPECT_EQ(global_->ifaces, nullptr);
    // A path too long for a socket address is refused the same way.
    EXPECT_EQ(add_coupled(OPEN_NET, dir_ + "/" + std::string(110, 'p')), nullptr);
}

TEST_F(station_ap_link, uncoupled_interface_sends_nothing) {
    fake_ap ap(dir_ + "/ap");
    sta_iface *i = add(OPEN_NET, DRV_FLAG_SME);
    ASSERT_TRUE(i);
    run_ms(150);
    add_result(AP1, 2437, -40, cat({ssid_ie("cv-open"), rates_ie({0x82, 0x84, 0x0b, 0x16})}));
    scan_done(i);
    auth_response(i, AP1, WLAN_AUTH_OPEN, STATUS_SUCCESS);
    associated(i, AP1);
    EXPECT_EQ(i->ap, nullptr);
    EXPECT_TRUE(ap.commands().empty());
}

} // namespace
