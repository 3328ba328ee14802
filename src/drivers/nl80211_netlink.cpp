/*
 * Builds generic-netlink requests, splits received messages into command and attributes, and runs
 * blocking exchanges with the kernel over libnl. A request grows in nl_builder, leaves it through
 * finish() and is consumed by send_and_recv(), whose callbacks report through one exchange record
 * on its stack. The lookups at the end use these pieces: a family id comes from a handle's cache,
 * a multicast group id from a fresh query to the controller.
 */
#include "drivers/nl80211_netlink.h"

#include <cerrno>
#include <cstring>

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "runtime/runtime.h"

namespace nl80211 {

nl_builder::nl_builder(int family, uint8_t cmd, int flags, size_t payload_hint) {
    // Frames, beacons and element lists can exceed the default page-sized message.
    size_t size = 4096 + payload_hint;
    // The message does not grow as attributes are added; one that no longer fits makes the append
    // fail. A payload_hint of 2000 gives 6096 octets, which also have to hold the headers.
    msg_.reset(nlmsg_alloc_size(size));
    if (!msg_)
        return;
    // Port and sequence number stay 0 here; nl_send_auto_complete() fills them in when the request
    // is sent.
    if (!genlmsg_put(msg_.get(), 0, 0, family, 0, flags, cmd, 0))
        ok_ = false;
}

nl_builder &nl_builder::put(int id, const void *d, size_t len) {
    if (!ok())
        return *this;
    if (nla_put(msg_.get(), id, int(len), d) < 0)
        ok_ = false;
    return *this;
}

nl_builder &nl_builder::string(int id, const char *s) { return put(id, s, std::strlen(s) + 1); }

nl_builder &nl_builder::nest_begin(int id) {
    if (!ok())
        return *this;
    // nests_ has 8 slots, so a ninth open level fails the builder instead of writing past the
    // array.
    if (depth_ >= int(std::size(nests_))) {
        ok_ = false;
        return *this;
    }
    nlattr *n = nla_nest_start(msg_.get(), id);
    if (!n)
        ok_ = false;
    else
        nests_[depth_++] = n;
    return *this;
}

nl_builder &nl_builder::nest_end() {
    if (!ok())
        return *this;
    if (depth_ == 0) {
        ok_ = false;
        return *this;
    }
    // Closing sets the nest's length from what was appended since its start, so the innermost nest
    // must be closed first.
    nla_nest_end(msg_.get(), nests_[--depth_]);
    return *this;
}

nl_msg_ptr nl_builder::finish() {
    // A nest still open has no final length yet, so such a message is withheld. Moving msg_ out
    // also leaves the builder not ok(): a second finish() returns null.
    if (!ok() || depth_ != 0)
        return nullptr;
    return std::move(msg_);
}

std::optional<genl_message> genl_message_from(bytes whole) {
    if (whole.size() < NLMSG_HDRLEN + GENL_HDRLEN)
        return std::nullopt;
    nlmsghdr nlh;
    // Copied out because the octets may not be aligned for an nlmsghdr.
    std::memcpy(&nlh, whole.data(), sizeof(nlh));
    // The lower bound keeps the subtraction below from wrapping, the upper one keeps attrs inside
    // the buffer. With nlmsg_len 36 in a 40-octet buffer, attrs is the 16 octets from offset 20.
    if (nlh.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN || nlh.nlmsg_len > whole.size())
        return std::nullopt;
    genl_message m;
    m.nl_type = nlh.nlmsg_type;
    m.cmd = whole[NLMSG_HDRLEN];
    m.attrs = whole.subspan(NLMSG_HDRLEN + GENL_HDRLEN, nlh.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN);
    return m;
}

std::optional<genl_message> genl_message_from(nl_msg *msg) {
    nlmsghdr *h = nlmsg_hdr(msg);
    // The view is as long as the header claims, so only the minimum length can fail here. The
    // attributes point into msg, which must outlive them.
    return genl_message_from(bytes(reinterpret_cast<const uint8_t *>(h), h->nlmsg_len));
}

bytes request_attrs(nl_msg *msg) {
    auto m = genl_message_from(msg);
    return m ? m->attrs : bytes{};
}

uint8_t request_cmd(nl_msg *msg) {
    auto m = genl_message_from(msg);
    return m ? m->cmd : 0;
}

uint16_t request_flags(nl_msg *msg) { return nlmsg_hdr(msg)->nlmsg_flags; }

std::optional<nl_handle> handle_create(nl_cb *cb, const char *name, bool want_cache) {
    nl_handle h;
    // libnl asserts on a missing callback set; without one there is no kernel to talk to.
    if (cb)
        h.sock.reset(nl_socket_alloc_cb(cb));
    if (!h.sock) {
        debug_print(MSG_ERROR, "nl80211: Failed to allocate netlink callbacks (%s)", name);
        return std::nullopt;
    }
    if (genl_connect(h.sock.get())) {
        debug_print(MSG_ERROR, "nl80211: Failed to connect to generic netlink (%s)", name);
        return std::nullopt;
    }
    if (want_cache) {
        nl_cache *c = nullptr;
        // Filling the cache queries the kernel, so the socket has to be connected first.
        if (genl_ctrl_alloc_cache(h.sock.get(), &c) < 0) {
            debug_print(MSG_ERROR, "nl80211: Failed to allocate generic netlink cache (%s)", name);
            return std::nullopt;
        }
        h.cache.reset(c);
    }
    return h;
}

namespace {

// State of one exchange: err is 1 while the answer is pending, 0 on success and a negative errno
// on failure.
struct exchange {
    int err;
    reply_handler handler;
    void *arg;
};

int on_error(sockaddr_nl *, nlmsgerr *e, void *arg) {
    static_cast<exchange *>(arg)->err = e->error;
    return NL_SKIP;
}

int on_finish(nl_msg *, void *arg) {
    static_cast<exchange *>(arg)->err = 0;
    return NL_SKIP;
}

int on_ack(nl_msg *, void *arg) {
    static_cast<exchange *>(arg)->err = 0;
    return NL_STOP;
}

int on_valid(nl_msg *msg, void *arg) {
    auto *x = static_cast<exchange *>(arg);
    auto m = genl_message_from(msg);
    if (!m)
        return NL_SKIP;
    return x->handler(*m, x->arg);
}

} // namespace

int send_and_recv(nl_sock *sock, nl_cb *cb, nl_msg_ptr msg, reply_handler h, void *arg) {
    if (!msg)
        return -ENOBUFS;
    // The handlers set below point at a local variable, so they go into a clone and the caller's
    // callback set stays unchanged.
    nl_cb_ptr c(nl_cb_clone(cb));
    if (!c)
        return -ENOMEM;
    if (nl_send_auto_complete(sock, msg.get()) < 0)
        return -ECOMM;
    exchange x{1, h, arg};
    nl_cb_err(c.get(), NL_CB_CUSTOM, on_error, &x);
    nl_cb_set(c.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &x);
    nl_cb_set(c.get(), NL_CB_ACK, NL_CB_CUSTOM, on_ack, &x);
    if (h)
        nl_cb_set(c.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &x);
    while (x.err > 0) {
        // A socket that stops delivering would otherwise spin here forever.
        if (nl_recvmsgs(sock, c.get()) < 0 && x.err > 0) {
            x.err = -EIO;
            break;
        }
    }
    return x.err;
}

int family_id(const nl_handle &h, const char *name) {
    if (!h.cache)
        return -1;
    genl_family *f = genl_ctrl_search_by_name(h.cache.get(), name);
    if (!f)
        return -1;
    int id = genl_family_get_id(f);
    // The search returned a counted reference, which is given back once the id has been read.
    genl_family_put(f);
    return id;
}

namespace {
struct mcast_entry {
    std::optional<bytes> name;
    std::optional<uint32_t> id;
};
constexpr std::array mcast_entry_rules{
    attr<&mcast_entry::name>(CTRL_ATTR_MCAST_GRP_NAME, presence::required),
    attr<&mcast_entry::id>(CTRL_ATTR_MCAST_GRP_ID, presence::required),
};
struct family_reply {
    std::optional<nested> groups;
};
constexpr std::array family_rules{
    attr<&family_reply::groups>(CTRL_ATTR_MCAST_GROUPS),
};
} // namespace

int mcast_group_from_reply(bytes attrs, const char *group) {
    family_reply r;
    if (!parse_attrs(attrs, family_rules, r) || !r.groups)
        return -ENOENT;
    size_t glen = std::strlen(group);
    int found = -ENOENT;
    for_each_attr(r.groups->data, [&](const nl_attr &a) {
        mcast_entry e;
        // The first match wins; later entries are skipped, as are those without both name and id.
        if (found >= 0 || !parse_attrs(a.data, mcast_entry_rules, e))
            return;
        // The kernel sends the name with its NUL; compare the text before it.
        bytes n = *e.name;
        // For the group "scan" the kernel sends 5 octets; strnlen() gives 4, equal to glen.
        size_t nlen = strnlen(reinterpret_cast<const char *>(n.data()), n.size());
        if (nlen == glen && std::memcmp(n.data(), group, glen) == 0)
            found = int(*e.id);
    });
    return found;
}

int mcast_group_id(nl_sock *sock, nl_cb *cb, const char *family, const char *group) {
    int ctrl = genl_ctrl_resolve(sock, "nlctrl");
    if (ctrl < 0)
        return -ENOENT;
    auto msg = nl_builder(ctrl, CTRL_CMD_GETFAMILY).string(CTRL_ATTR_FAMILY_NAME, family).finish();
    int id = -ENOENT;
    int ret = send_and_recv_fn(sock, cb, std::move(msg),
                               [&](const genl_message &m) { id = mcast_group_from_reply(m.attrs, group); });
    // An exchange error takes precedence; after a successful exchange id is still -ENOENT if no
    // reply named the group.
    return ret == 0 ? id : ret;
}

} // namespace nl80211
