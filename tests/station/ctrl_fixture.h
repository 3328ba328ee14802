// The station core with its control sockets open: a client bound in the
// scratch folder that sends one command per datagram and reads the exact
// reply, through the interface socket or the global one.
#pragma once

#include "core_fixture.h"
#include "station/ctrl_iface.h"
#include "station/hooks.h"
#include "support/ctrl_client.h"

class station_ctrl : public station_core {
protected:
    void SetUp() override {
        station_core::SetUp();
        // The fake driver sends EAPOL itself: the own address comes from it.
        fake_driver_state().mac_addr_answer = fake_driver_state().own_addr;
    }
    std::string run_dir() { return dir_ + "/run"; }
    std::string sock_path(const sta_iface *i) { return run_dir() + "/" + i->ifname; }
    std::string ctrl_line() { return "ctrl_interface=" + run_dir() + "\n"; }

    ctrl_client &client() {
        if (!client_) {
            client_ = std::make_unique<ctrl_client>(dir_ + "/client");
            EXPECT_TRUE(client_->ok());
        }
        return *client_;
    }
    // One command through the real sockets; the server reads it as the
    // event loop would.
    std::string ask(sta_iface *i, const std::string &cmd) {
        EXPECT_TRUE(i->ctrl && i->ctrl->srv);
        if (!i->ctrl || !i->ctrl->srv)
            return "<no socket>";
        EXPECT_TRUE(client().send_to(sock_path(i), cmd));
        ctrl_server *s = i->ctrl->srv;
        ctrl_server_receive(s->sock.get(), s, nullptr);
        return client().next();
    }
    std::string ask_global(const std::string &cmd) {
        ctrl_server *s = global_->global_ctrl->srv;
        EXPECT_TRUE(client().send_to(s->path, cmd));
        ctrl_server_receive(s->sock.get(), s, nullptr);
        return client().next();
    }

    void TearDown() override {
        client_.reset();
        station_core::TearDown();
    }

    std::unique_ptr<ctrl_client> client_;
};
