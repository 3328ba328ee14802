// Generic-netlink plumbing of the nl80211 back-end: owners for the libnl
// objects, the message builder, handles, family and multicast-group
// resolution and the request/reply exchange.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include "drivers/nl80211_attrs.h"

namespace nl80211 {

struct nl_sock_deleter {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
struct nl_msg_deleter {
    void operator()(nl_msg *m) const { nlmsg_free(m); }
};
struct nl_cb_deleter {
    void operator()(nl_cb *c) const { nl_cb_put(c); }
};
struct nl_cache_deleter {
    void operator()(nl_cache *c) const { nl_cache_free(c); }
};
using nl_sock_ptr = std::unique_ptr<nl_sock, nl_sock_deleter>;
using nl_msg_ptr = std::unique_ptr<nl_msg, nl_msg_deleter>;
using nl_cb_ptr = std::unique_ptr<nl_cb, nl_cb_deleter>;
using nl_cache_ptr = std::unique_ptr<nl_cache, nl_cache_deleter>;

// Builds one generic-netlink request. Any failed append poisons the
// builder, and finish() then yields nothing: the caller answers -ENOBUFS
// without sending a half-built request.
class nl_builder {
public:
    nl_builder(int family, uint8_t cmd, int flags = 0, size_t payload_hint = 0);
    nl_builder &u8(int id, uint8_t v) { return put(id, &v, 1); }
    nl_builder &u16(int id, uint16_t v) { return put(id, &v, 2); }
    nl_builder &u32(int id, uint32_t v) { return put(id, &v, 4); }
    nl_builder &s32(int id, int32_t v) { return put(id, &v, 4); }
    nl_builder &u64(int id, uint64_t v) { return put(id, &v, 8); }
    nl_builder &flag(int id) { return put(id, nullptr, 0); }
    nl_builder &data(int id, bytes d) { return put(id, d.data(), d.size()); }
    nl_builder &mac(int id, const uint8_t *addr) { return put(id, addr, 6); }
    // Text with its terminating NUL, as the kernel expects for names.
    nl_builder &string(int id, const char *s);
    nl_builder &nest_begin(int id);
    nl_builder &nest_end();
    bool ok() const { return msg_ && ok_; }
    nl_msg_ptr finish();

private:
    nl_builder &put(int id, const void *d, size_t len);
    nl_msg_ptr msg_;
    bool ok_ = true;
    nlattr *nests_[8] = {};
    int depth_ = 0;
};

// A received generic-netlink message: its command and attribute stream.
struct genl_message {
    uint8_t cmd = 0;
    uint16_t nl_type = 0;
    bytes attrs;
};
// Splits one complete netlink message (header included) into the parts
// above; nothing when the lengths do not add up.
std::optional<genl_message> genl_message_from(bytes whole);
std::optional<genl_message> genl_message_from(nl_msg *msg);
// The attribute stream of a request built in memory (for logging and tests).
bytes request_attrs(nl_msg *msg);
uint8_t request_cmd(nl_msg *msg);
uint16_t request_flags(nl_msg *msg);

// A generic-netlink socket; the command handle also keeps the controller cache.
struct nl_handle {
    nl_sock_ptr sock;
    nl_cache_ptr cache;
    explicit operator bool() const { return bool(sock); }
    int fd() const { return sock ? nl_socket_get_fd(sock.get()) : -1; }
};
// Allocates and connects a handle with the given callback set; with
// want_cache also fills the controller cache. Logs at ERROR naming the handle.
std::optional<nl_handle> handle_create(nl_cb *cb, const char *name, bool want_cache);

// Reply handler: called for every valid message of the exchange.
using reply_handler = int (*)(const genl_message &m, void *arg);

// Sends msg on sock and receives until the kernel's ACK, error or the end
// of a dump. 0 or the negative errno from the kernel.
int send_and_recv(nl_sock *sock, nl_cb *cb, nl_msg_ptr msg, reply_handler h, void *arg);

template <class F> int send_and_recv_fn(nl_sock *sock, nl_cb *cb, nl_msg_ptr msg, F &&fn) {
    return send_and_recv(
        sock, cb, std::move(msg),
        [](const genl_message &m, void *a) -> int {
            (*static_cast<std::remove_reference_t<F> *>(a))(m);
            return NL_SKIP;
        },
        &fn);
}

// Id of a family by name from the handle's controller cache, or -1.
int family_id(const nl_handle &h, const char *name);

// Finds the id of a multicast group of a family from the controller's
// get-family reply: the id, -ENOENT when absent.
int mcast_group_from_reply(bytes attrs, const char *group);
// Asks the kernel's controller for the group id: id, -ENOENT or the exchange error.
int mcast_group_id(nl_sock *sock, nl_cb *cb, const char *family, const char *group);

} // namespace nl80211
