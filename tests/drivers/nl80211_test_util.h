// Shared helpers of the nl80211 tests: requests are decoded with libnl's own
// attribute parser, so a fault in this driver's reader cannot hide one in
// its builders.
#pragma once

#include "support/hex.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>

#include "drivers/nl80211_netlink.h"
#include "runtime/runtime.h"

namespace nl80211_test {

using blob = std::vector<uint8_t>;

struct decoded {
    uint8_t cmd = 0;
    uint16_t flags = 0;
    std::map<int, blob> attrs;
    bool has(int id) const { return attrs.count(id) != 0; }
    const blob &at(int id) const { return attrs.at(id); }
    uint32_t u32(int id) const {
        uint32_t v = 0;
        std::memcpy(&v, at(id).data(), 4);
        return v;
    }
    uint16_t u16(int id) const {
        uint16_t v = 0;
        std::memcpy(&v, at(id).data(), 2);
        return v;
    }
    uint8_t u8(int id) const { return at(id).at(0); }
};

inline std::map<int, blob> decode_nest(const blob &b) {
    std::map<int, blob> out;
    nlattr *a;
    int rem;
    auto *head = reinterpret_cast<nlattr *>(const_cast<uint8_t *>(b.data()));
    nla_for_each_attr(a, head, int(b.size()), rem) {
        auto *p = static_cast<uint8_t *>(nla_data(a));
        out[nla_type(a)] = blob(p, p + nla_len(a));
    }
    return out;
}

inline decoded decode(const nl80211::nl_msg_ptr &msg) {
    decoded d;
    EXPECT_TRUE(msg);
    if (!msg)
        return d;
    nlmsghdr *h = nlmsg_hdr(msg.get());
    auto *g = static_cast<genlmsghdr *>(nlmsg_data(h));
    d.cmd = g->cmd;
    d.flags = h->nlmsg_flags;
    nlattr *tb[NL80211_ATTR_MAX + 1];
    EXPECT_EQ(genlmsg_parse(h, 0, tb, NL80211_ATTR_MAX, nullptr), 0);
    for (int i = 0; i <= NL80211_ATTR_MAX; i++)
        if (tb[i]) {
            auto *p = static_cast<uint8_t *>(nla_data(tb[i]));
            d.attrs[i] = blob(p, p + nla_len(tb[i]));
        }
    return d;
}

// The attribute stream of a message built in memory, as a parser sees a reply.
inline blob attrs_of(const nl80211::nl_msg_ptr &msg) {
    auto s = nl80211::request_attrs(msg.get());
    return blob(s.begin(), s.end());
}

inline blob hex(const std::string &h) {
    auto v = unhex(h);
    return blob(v.begin(), v.end());
}

// Arrays of u32 in netlink attributes are in the host's byte order.
inline blob u32s(std::initializer_list<uint32_t> v) {
    blob b(v.size() * 4);
    size_t i = 0;
    for (uint32_t x : v)
        std::memcpy(b.data() + 4 * i++, &x, 4);
    return b;
}

inline blob u16s(std::initializer_list<uint16_t> v) {
    blob b(v.size() * 2);
    size_t i = 0;
    for (uint16_t x : v)
        std::memcpy(b.data() + 2 * i++, &x, 2);
    return b;
}

// The elements of an array the driver built, to compare with a table.
template <class T> std::vector<T> elements(const fallible_vector<T> &v) { return {v.begin(), v.end()}; }
inline blob octets(const wpabuf_ptr &b) {
    auto s = wpabuf_span(b.get());
    return {s.begin(), s.end()};
}

} // namespace nl80211_test
