// VLAN interfaces of a BSS through the running core: the VLAN file's fixed
// interfaces over the BSS's life, per-VLAN interfaces made from the
// wildcard for stations the accept list puts on a VLAN, their user counts
// across joins, re-associations, VLAN changes and departures, and the WEP
// keys installed on them.
#include "ap/ap_core_fixture.h"
#include "ap/vlan.h"

namespace {

using namespace apcore;

// Brings up a BSS with a VLAN file and an accept list on the fake driver, moves stations in and
// out, and judges the outcome by the recorded driver calls and the VLAN list of the configuration.
// join() injects management frames, so the VLAN comes from the accept list and is not set by hand.
// names() and bound_to() read a call log that grows until clear_calls(), so the expected name
// lists are cumulative; entry() shows the present list and user counts. A test that frees the
// interface itself must also null iface, which otherwise points at freed memory.
const uint8_t STA_C[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x77};

struct vlan_core : ap_core_test {
    // An open BSS with the given VLAN file, dynamic VLANs on, and an accept
    // list putting STA_A and STA_B on VLAN 7 (STA_C stays untagged).
    int up(const std::string &vlan_file, const std::string &extra = "") {
        // Both files must exist before the bring-up, whose configuration names them by path. The
        // VLAN file stays in dir_ as vlans, and a test below uses it again with another accept
        // list.
        std::string vlans = write_file("vlans", vlan_file);
        std::string acl = write_file("accept", mac(STA_A) + " 7\n" + mac(STA_B) + " 7\n" + mac(STA_C) + "\n");
        return bring_up("ssid=v\ndynamic_vlan=1\nvlan_file=" + vlans + "\naccept_mac_file=" + acl + "\n" + extra);
    }

    // Authentication, association and the acknowledged response: the
    // station is then in the driver and bound to its VLAN.
    void join(const uint8_t *sta) {
        const uint8_t *b = bss()->own_addr;
        bytes auth = mgmt_hdr(0xb0, b, sta, b);
        // Three little-endian 16-bit fields: algorithm 0 (open system), transaction 1, status 0.
        auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
        rx_mgmt(auth);
        bytes req = mgmt_hdr(0x00, b, sta, b);
        req.insert(req.end(), {0x21, 0x00, 0x0a, 0x00});
        put_elem(req, 0, {'v'});
        put_elem(req, 1, RATES_11B);
        // Taken after the authentication exchange, so the last send_mlme from this index on is the
        // association response.
        size_t before = fake_driver_state().calls.size();
        rx_mgmt(req);
        const fake_call *resp = nullptr;
        for (size_t i = before; i < fake_driver_state().calls.size(); i++)
            if (fake_driver_state().calls[i].op == "send_mlme")
                resp = &fake_driver_state().calls[i];
        ASSERT_NE(nullptr, resp);
        // A copy, because injecting the status can add to the log that resp points into while the
        // event still refers to these octets.
        bytes frame = resp->data;
        driver_event_data d{};
        d.tx_status.type = 0;
        d.tx_status.stype = STYPE_ASSOC_RESP;
        d.tx_status.data = frame.data();
        d.tx_status.data_len = frame.size();
        d.tx_status.ack = 1;
        inject(driver_event::EVENT_TX_STATUS, d);
        ASSERT_TRUE(station_find(bss(), sta) && (station_find(bss(), sta)->flags & STA_ASSOC));
    }
    void leave(const uint8_t *sta) { station_free(bss(), station_find(bss(), sta)); }

    std::vector<std::string> names(const std::string &op, driver_if_type type) const {
        std::vector<std::string> v;
        for (const fake_call *c : calls(op))
            if (c->args.size() && c->args[0] == int(type))
                v.push_back(c->text);
        return v;
    }
    // Searches from the newest call back, so a station bound twice reports its latest interface;
    // empty means the log holds no binding for it.
    std::string bound_to(const uint8_t *sta) const {
        for (auto it = fake_driver_state().calls.rbegin(); it != fake_driver_state().calls.rend(); ++it)
            if (it->op == "set_sta_vlan" && it->addr == bytes(sta, sta + 6))
                return it->text;
        return "";
    }
    const vlan_entry *entry(int id) const {
        for (const vlan_entry *v = iface->bss[0]->conf->vlan; v; v = v->next)
            if (v->vlan_id == id)
                return v;
        return nullptr;
    }
};

using strs = std::vector<std::string>;

TEST_F(vlan_core, fixed_interfaces_live_as_long_as_the_bss) {
    ASSERT_EQ(0, up("3 vl3\n*\tvlan#\n5\tvl5\n"));
    EXPECT_EQ((strs{"vl3", "vl5"}), names("if_add", driver_if_type::ap_vlan)) << "the wildcard makes none at start";
    for (const fake_call *c : calls("if_add"))
        EXPECT_EQ(mac(bss()->own_addr), mac(c->addr.data())) << "VLAN interfaces carry the BSS's address";
    EXPECT_TRUE(names("if_remove", driver_if_type::ap_vlan).empty());

    // A station on a fixed VLAN neither counts as a user nor takes the interface away when it leaves.
    std::string acl = write_file("accept2", mac(STA_A) + " 5\n");
    // The radio is started twice in this test; clearing the log drops the adds and removes of the
    // first run, so the lists below cover the second alone.
    interface_deinit_free(iface);
    iface = nullptr;
    clear_calls();
    ASSERT_EQ(0, bring_up("ssid=v\ndynamic_vlan=1\nvlan_file=" + dir_ + "/vlans\naccept_mac_file=" + acl + "\n"));
    join(STA_A);
    EXPECT_EQ("vl5", bound_to(STA_A));
    EXPECT_EQ(0, entry(5)->users);
    leave(STA_A);
    EXPECT_TRUE(names("if_remove", driver_if_type::ap_vlan).empty());

    interface_deinit_free(iface);
    iface = nullptr;
    EXPECT_EQ((strs{"vl3", "vl5"}), names("if_remove", driver_if_type::ap_vlan));
}

TEST_F(vlan_core, a_fixed_interface_that_cannot_be_made_fails_the_setup) {
    fake_driver_state().results["if_add"] = -1;
    log_capture log(MSG_DEBUG);
    EXPECT_NE(0, up("3 vl3\n"));
    EXPECT_TRUE(log.has("VLAN: Could not add VLAN vl3: ")) << log.text();
    EXPECT_TRUE(log.has("VLAN initialization failed.")) << log.text();
}

TEST_F(vlan_core, dynamic_interface_is_shared_and_removed_with_its_last_user) {
    ASSERT_EQ(0, up("*\tvlan#\n"));
    EXPECT_TRUE(names("if_add", driver_if_type::ap_vlan).empty());

    join(STA_A);
    EXPECT_EQ((strs{"vlan7"}), names("if_add", driver_if_type::ap_vlan));
    EXPECT_EQ("vlan7", bound_to(STA_A));
    join(STA_B);
    EXPECT_EQ(1u, names("if_add", driver_if_type::ap_vlan).size()) << "the second station reuses vlan7";
    EXPECT_EQ("vlan7", bound_to(STA_B));
    EXPECT_EQ(2, entry(7)->users);
    join(STA_C);
    EXPECT_EQ("", bound_to(STA_C)) << "an untagged station is never moved off the BSS interface";

    // A second association of a bound station takes no second user.
    join(STA_A);
    EXPECT_EQ(2, entry(7)->users);

    leave(STA_A);
    EXPECT_TRUE(names("if_remove", driver_if_type::ap_vlan).empty());
    leave(STA_B);
    EXPECT_EQ((strs{"vlan7"}), names("if_remove", driver_if_type::ap_vlan));
    EXPECT_EQ(nullptr, entry(7)) << "a removed interface leaves no entry a later station would bind to";

    // The next station on VLAN 7 gets a fresh interface.
    join(STA_A);
    // The log still holds the first creation, so a second vlan7 proves that the interface was made
    // anew.
    EXPECT_EQ((strs{"vlan7", "vlan7"}), names("if_add", driver_if_type::ap_vlan));
    EXPECT_EQ(1, entry(7)->users);
    // Teardown frees the station and with it the interface.
    interface_deinit_free(iface);
    iface = nullptr;
    EXPECT_EQ((strs{"vlan7", "vlan7"}), names("if_remove", driver_if_type::ap_vlan));
}

TEST_F(vlan_core, moving_a_station_to_another_vlan_releases_the_old_one) {
    ASSERT_EQ(0, up("*\tvlan#\n"));
    join(STA_A);
    sta_entry *sta = station_find(bss(), STA_A);
    sta->vlan_id = 9;
    // vlan_id already holds the new VLAN, so the old one has to be passed along: VLAN 7 drops from
    // one user to none and its interface goes, while VLAN 9 starts with one.
    ASSERT_EQ(0, station_bind_vlan(bss(), sta, 7));
    EXPECT_EQ("vlan9", bound_to(STA_A));
    EXPECT_EQ((strs{"vlan7"}), names("if_remove", driver_if_type::ap_vlan));
    EXPECT_EQ(nullptr, entry(7));
    EXPECT_EQ(1, entry(9)->users);
    leave(STA_A);
    EXPECT_EQ((strs{"vlan7", "vlan9"}), names("if_remove", driver_if_type::ap_vlan));
}

TEST_F(vlan_core, dynamic_entries_from_the_wildcard) {
    ASSERT_EQ(0, up("*\tpre#post\n* nohash\n5 vl5\n"));
    // Both pointers are taken now, while the list is in file order; entries made later go to its
    // head and change what conf->vlan points to.
    const vlan_entry *wild = iface->bss[0]->conf->vlan;
    const vlan_entry *nohash = wild->next;
    // Usable ids run from 1 to 4094, so 0 and 4095 are refused. A wildcard without # has no place
    // for the id, and entry(5) is no wildcard at all; neither makes an entry or a driver call.
    struct row {
        const vlan_entry *from;
        int id;
        const char *name; // null: no entry
    } rows[] = {
        {wild, 10, "pre10post"}, {wild, 4094, "pre4094post"}, {wild, 0, nullptr},
        {wild, 4095, nullptr},   {nohash, 7, nullptr},        {entry(5), 11, nullptr},
    };
    for (const row &r : rows) {
        clear_calls();
        vlan_entry *v = vlan_add_dynamic(bss(), r.from, r.id);
        SCOPED_TRACE(r.id);
        if (!r.name) {
            EXPECT_EQ(nullptr, v);
            EXPECT_EQ(0u, count("if_add"));
            continue;
        }
        ASSERT_NE(nullptr, v);
        EXPECT_STREQ(r.name, v->ifname);
        EXPECT_EQ(v, iface->bss[0]->conf->vlan) << "new entries go to the head";
        EXPECT_EQ(1, v->users);
    }
    // A name longer than an interface name is cut.
    vlan_entry longname{};
    longname.vlan_id = AP_VLAN_ID_WILDCARD;
    snprintf(longname.ifname, sizeof(longname.ifname), "abcdefghijklmn#");
    vlan_entry *v = vlan_add_dynamic(bss(), &longname, 1234);
    ASSERT_NE(nullptr, v);
    // Fourteen letters plus 1234 would be 18 characters; 16 are kept, so the id loses its last two
    // digits.
    EXPECT_STREQ("abcdefghijklmn12", v->ifname);

    log_capture log(MSG_DEBUG);
    // 0 and 4095 are turned away without a log line naming the function; 33 below is in range and
    // returns 1 because no entry has it.
    EXPECT_EQ(1, vlan_remove_dynamic(bss(), 0));
    EXPECT_EQ(1, vlan_remove_dynamic(bss(), 4095));
    EXPECT_FALSE(log.has("vlan_remove_dynamic")) << log.text();
    EXPECT_EQ(1, vlan_remove_dynamic(bss(), 33)) << "no such VLAN";
    // pre10post was created above with one user, so the first removal succeeds and takes the entry
    // away, and the second finds none.
    EXPECT_EQ(0, vlan_remove_dynamic(bss(), 10));
    EXPECT_EQ(1, vlan_remove_dynamic(bss(), 10)) << "its only user is gone";
}

TEST_F(vlan_core, creation_failure_of_a_dynamic_interface_fails_the_binding) {
    ASSERT_EQ(0, up("*\tvlan#\n"));
    fake_driver_state().results["if_add"] = -1;
    // Added straight to the table instead of through join(), so that the result of
    // station_bind_vlan() can be checked; the 0 passed to it means there is no earlier VLAN to
    // release.
    sta_entry *sta = station_add(bss(), STA_A);
    sta->vlan_id = 7;
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(-1, station_bind_vlan(bss(), sta, 0));
    EXPECT_TRUE(log.has("could not add dynamic VLAN interface for vlan_id=7"));
    EXPECT_EQ(nullptr, entry(7));
    EXPECT_EQ(0u, count("set_sta_vlan"));
}

TEST_F(vlan_core, static_wep_keys_go_onto_a_dynamic_interface) {
    ASSERT_EQ(0, up("*\tvlan#\n", "wep_default_key=1\nwep_key0=\"abcde\"\nwep_key1=0102030405\n"));
    clear_calls();
    join(STA_A);
    std::vector<const fake_call *> keys;
    for (const fake_call *c : calls("set_key"))
        if (c->text == "vlan7")
            keys.push_back(c);
    ASSERT_EQ(2u, keys.size());
    // set_key arguments: algorithm, key index, set_tx.
    EXPECT_EQ(int(wpa_alg::wep), keys[0]->args[0]);
    EXPECT_TRUE(keys[0]->addr.empty());
    // Key 1 is the default key, so it alone is set for transmission: index 0 comes with set_tx 0,
    // index 1 with set_tx 1.
    EXPECT_EQ((std::vector<int>{0, 0}), (std::vector<int>{keys[0]->args[1], keys[0]->args[2]}));
    EXPECT_EQ((std::vector<int>{1, 1}), (std::vector<int>{keys[1]->args[1], keys[1]->args[2]}));
    EXPECT_EQ((bytes{1, 2, 3, 4, 5}), keys[1]->data);

    fake_driver_state().results["set_key"] = -1;
    log_capture log(MSG_DEBUG);
    EXPECT_EQ(-1, vlan_setup_wep_dynamic(bss(), bss()->conf, "vlan7"));
    EXPECT_TRUE(log.has("VLAN: Could not set WEP encryption for dynamic VLAN"));
    // Without an interface name the result is 0 even though set_key is still made to fail.
    EXPECT_EQ(0, vlan_setup_wep_dynamic(bss(), bss()->conf, nullptr));
}

} // namespace
