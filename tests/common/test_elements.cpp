// Element parsing into elem_set, and the BSSID of a frame.
#include "common/common.h"
#include "support/hex.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Captures debug output at every level for one test.
class log_capture {
public:
    // Raises the global debug level as well as redirecting the output, so an empty capture shows
    // that nothing was logged, not that the level hid it. Two captures must not overlap, since
    // they share both globals.
    log_capture() {
        f_ = tmpfile();
        old_ = debug_level;
        debug_level = MSG_EXCESSIVE;
        debug_set_output(f_);
    }
    // The output is detached before the file is closed, so later debug calls cannot write to a
    // closed stream.
    ~log_capture() {
        debug_set_output(nullptr);
        debug_level = old_;
        fclose(f_);
    }
    std::string text() {
        // The flush brings buffered output into the file before the rewind. Reading to the end
        // leaves the position there, so later messages are appended and another call returns the
        // whole text again.
        fflush(f_);
        rewind(f_);
        std::string s;
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f_)) > 0)
            s.append(buf, n);
        return s;
    }

private:
    FILE *f_;
    int old_;
};

TEST(parse_elements, buffer_edges) {
    elem_set e;
    // Filled with ones so that any field the parser fails to clear shows up in the comparison with
    // a zeroed set. A null buffer of length 0 counts as a valid, empty list.
    std::memset(&e, 0xff, sizeof(e));
    EXPECT_EQ(PARSE_OK, parse_elements(nullptr, 0, &e, 1));
    elem_set zero{};
    EXPECT_EQ(0, memcmp(&zero, &e, sizeof(e))); // cleared first

    // PARSE_FAILED means the id and length framing is broken, PARSE_UNKNOWN that the framing holds
    // but an element was not recognised. The short vendor element has an OUI and no type octet, so
    // it is the second kind.
    struct {
        const char *what, *hex;
        parse_result expect;
    } cases[] = {
        {"one stray octet", "00", PARSE_FAILED},
        {"element then a stray octet", "000161 01", PARSE_FAILED},
        {"length past the end", "0005616263", PARSE_FAILED},
        {"zero-length SSID", "0000", PARSE_OK},
        {"unknown element id", "c80101", PARSE_UNKNOWN},
        {"short vendor element", "dd03 0050f2", PARSE_UNKNOWN},
    };
    for (const auto &c : cases) {
        auto b = unhex(c.hex);
        EXPECT_EQ(c.expect, parse_elements(b.data(), b.size(), &e, 0)) << c.what;
    }
}

TEST(parse_elements, failure_message_and_dump_only_when_asked) {
    auto b = unhex("0005616263");
    {
        // The block ends this capture before the next one starts. The last argument of
        // parse_elements is 0 here, which must keep a failed parse silent even at the highest
        // debug level.
        log_capture log;
        elem_set e;
        parse_elements(b.data(), b.size(), &e, 0);
        EXPECT_EQ("", log.text());
    }
    log_capture log;
    elem_set e;
    parse_elements(b.data(), b.size(), &e, 1);
    std::string t = log.text();
    // The SSID claims 5 octets and 3 are left after its id and length; the message reports both
    // numbers.
    EXPECT_NE(std::string::npos, t.find("IEEE 802.11 element parse failed (id=0 elen=5 left=3)")) << t;
    EXPECT_NE(std::string::npos, t.find("IEs")) << t;
}

TEST(parse_elements, slots_point_into_the_buffer) {
    // SSID, rates, DS, TIM, RSN, HT cap, ext rates, then a second SSID that
    // replaces the first.
    auto b = unhex("0003616263 010482848b96 030106 050400010000 30020100 2d1a" +
                   std::string(52, '0') + " 320124 000178");
    // Left uninitialised on purpose: parse_elements clears the set before it fills it.
    elem_set e;
    ASSERT_EQ(PARSE_OK, parse_elements(b.data(), b.size(), &e, 1));
    const uint8_t *base = b.data();
    // The buffer is 58 octets long and the second SSID's single octet is its last, at index 57.
    // The slots are pointers into the buffer, so it must outlive the set.
    EXPECT_EQ(base + b.size() - 1, e.ssid);
    EXPECT_EQ(1, e.ssid_len);
    EXPECT_EQ(base + 7, e.supp_rates);
    EXPECT_EQ(4, e.supp_rates_len);
    EXPECT_EQ(base + 13, e.ds_params);
    EXPECT_EQ(6, e.ds_params[0]);
    EXPECT_EQ(4, e.tim_len);
    // Lengths here cover the payload alone, without the id and length octets, unlike the whole
    // element that parse_kde returns as rsn_ie.
    EXPECT_EQ(2, e.rsn_ie_len);
    EXPECT_EQ(26, e.ht_capabilities_len);
    EXPECT_EQ(0x24, e.ext_supp_rates[0]);
    EXPECT_EQ(nullptr, e.wpa_ie);
}

TEST(parse_elements, vendor_elements) {
    struct {
        const char *what, *hex;
        // A pointer to member lets each row name the slot it should fill, so one loop can check
        // them all.
        const uint8_t *elem_set::*slot; // nullptr: counts as unrecognised
        const char *log;                // logged even without show-errors
    } cases[] = {
        {"WPA", "dd06 0050f201 0100", &elem_set::wpa_ie, nullptr},
        {"WMM information", "dd07 0050f202 000100", &elem_set::wmm, nullptr},
        {"WMM parameter", "dd07 0050f202 010100", &elem_set::wmm, nullptr},
        {"WMM TSPEC", "dd06 0050f202 0201", &elem_set::wmm_tspec, nullptr},
        {"WPS", "dd05 0050f204 10", &elem_set::wps_ie, nullptr},
        {"vendor HT capabilities", "dd05 00904c33 00", &elem_set::vendor_ht_cap, nullptr},
        {"P2P", "dd05 506f9a09 00", &elem_set::p2p, nullptr},
        {"short WMM", "dd04 0050f202", nullptr, "short WMM information element ignored (len=4)"},
        {"WMM subtype 3", "dd06 0050f202 0301", nullptr,
         "unknown WMM information element ignored (subtype=3 len=6)"},
        {"other Microsoft type", "dd05 0050f209 00", nullptr,
         "Unknown Microsoft information element ignored (type=9 len=5)"},
        {"other Broadcom type", "dd05 00904c34 00", nullptr,
         "Unknown Broadcom information element ignored (type=52 len=5)"},
        {"other WFA type", "dd05 506f9a0a 00", nullptr, "Unknown WFA information element ignored (type=10 len=5)"},
        {"other OUI", "dd05 00112233 00", nullptr,
         "unknown vendor specific information element ignored (vendor OUI 00:11:22 len=5)"},
    };
    for (const auto &c : cases) {
        auto b = unhex(c.hex);
        elem_set e;
        log_capture log;
        parse_result r = parse_elements(b.data(), b.size(), &e, 0);
        if (c.slot) {
            EXPECT_EQ(PARSE_OK, r) << c.what;
            EXPECT_EQ(b.data() + 2, e.*c.slot) << c.what; // payload starts with the OUI
        } else {
            EXPECT_EQ(PARSE_UNKNOWN, r) << c.what;
            // The messages print the type in decimal, so 34 in the Broadcom row's hex appears as
            // type=52.
            EXPECT_NE(std::string::npos, log.text().find(c.log)) << c.what << ": " << log.text();
        }
    }
}

TEST(parse_elements, link_id_needs_18_octets) {
    // 0x65 is the element id, and the lengths 0x11 and 0x12 are 17 and 18. The short one is
    // skipped without an error: the result stays PARSE_OK and the slot stays null.
    auto shortb = unhex("6511" + std::string(34, '0'));
    auto longb = unhex("6512" + std::string(36, '0'));
    elem_set e;
    EXPECT_EQ(PARSE_OK, parse_elements(shortb.data(), shortb.size(), &e, 0));
    EXPECT_EQ(nullptr, e.link_id);
    EXPECT_EQ(PARSE_OK, parse_elements(longb.data(), longb.size(), &e, 0));
    EXPECT_EQ(longb.data() + 2, e.link_id);
}

// Management and data frames need the full 24-octet header, even where the wanted address ends
// earlier: at 23 octets address 3 is complete and the answer is still none. A PS-Poll needs 16.
// For data frames the DS bits choose the address: to DS gives 1, even with from DS set, from DS
// alone gives 2, neither gives none.
TEST(frame_bssid, by_type_and_length) {
    // Addresses: 1 at 4, 2 at 10, 3 at 16.
    struct {
        const char *what;
        uint16_t fc;
        size_t len;
        int expect; // address number, 0 for none
    } cases[] = {
        {"too short for anything", fc_build(FC_TYPE_MGMT, STYPE_BEACON), 15, 0},
        {"management, address 3 cut", fc_build(FC_TYPE_MGMT, STYPE_AUTH), 21, 0},
        {"management, header incomplete", fc_build(FC_TYPE_MGMT, STYPE_AUTH), 23, 0},
        {"management", fc_build(FC_TYPE_MGMT, STYPE_AUTH), 24, 3},
        {"PS-Poll", fc_build(FC_TYPE_CTRL, STYPE_PSPOLL), 16, 1},
        {"other control frame", fc_build(FC_TYPE_CTRL, 11), 16, 0},
        {"data to DS", uint16_t(fc_build(FC_TYPE_DATA, STYPE_DATA) | FC_TODS), 24, 1},
        {"data to and from DS", uint16_t(fc_build(FC_TYPE_DATA, STYPE_DATA) | FC_TODS | FC_FROMDS), 30, 1},
        {"data from DS", uint16_t(fc_build(FC_TYPE_DATA, STYPE_DATA) | FC_FROMDS), 24, 2},
        {"data neither", fc_build(FC_TYPE_DATA, STYPE_DATA), 24, 0},
        {"data too short", uint16_t(fc_build(FC_TYPE_DATA, STYPE_DATA) | FC_TODS), 23, 0},
        {"reserved type", fc_build(3, 0), 24, 0},
    };
    for (const auto &c : cases) {
        // Exactly len octets on the heap so a read past them is caught.
        std::vector<uint8_t> f(c.len);
        for (size_t i = 0; i < c.len; i++)
            f[i] = uint8_t(i);
        // Written after the filler, over its first two octets, because Frame Control is
        // little-endian on the air.
        put_le16(f.data(), c.fc);
        const uint8_t *b = frame_bssid(f.data(), f.size());
        // Addresses are 6 octets each from offset 4, so address 3 is at 4 + 6 * 2 = 16. The check
        // compares pointers, so the result has to point into the frame itself and not at a copy.
        const uint8_t *want = c.expect ? f.data() + 4 + 6 * (c.expect - 1) : nullptr;
        EXPECT_EQ(want, b) << c.what;
    }
}

} // namespace
