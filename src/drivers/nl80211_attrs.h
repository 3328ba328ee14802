// Typed, table-driven reading of netlink attributes from outside input.
// A reply or event is described by one table of rules (attribute id,
// whether it is required, destination field); the reader checks lengths
// against the field's type and never hands out a pointer past the end.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace nl80211 {

using bytes = std::span<const uint8_t>;

// One attribute as found in a message: type without the nested/byte-order
// flag bits, and its payload.
struct nl_attr {
    uint16_t type;
    bytes data;
};

// Walks an attribute stream; stops (and sets malformed) at the first
// header whose length does not fit what is left.
class nl_attr_iter {
public:
    explicit nl_attr_iter(bytes stream) : rest_(stream) {}
    std::optional<nl_attr> next() {
        if (rest_.size() < 4) {
            if (!rest_.empty())
                malformed_ = true;
            rest_ = {};
            return std::nullopt;
        }
        uint16_t len, type;
        std::memcpy(&len, rest_.data(), 2);
        std::memcpy(&type, rest_.data() + 2, 2);
        if (len < 4 || len > rest_.size()) {
            malformed_ = true;
            rest_ = {};
            return std::nullopt;
        }
        nl_attr a{uint16_t(type & 0x3fff), rest_.subspan(4, len - 4)};
        size_t aligned = (size_t(len) + 3) & ~size_t(3);
        rest_ = aligned >= rest_.size() ? bytes{} : rest_.subspan(aligned);
        return a;
    }
    bool malformed() const { return malformed_; }

private:
    bytes rest_;
    bool malformed_ = false;
};

// Calls fn(attr) for each attribute; answers false when the stream is malformed.
template <class F> bool for_each_attr(bytes stream, F &&fn) {
    nl_attr_iter it(stream);
    while (auto a = it.next())
        fn(*a);
    return !it.malformed();
}

// Scalar readers; callers have checked the length.
template <class T> T attr_scalar(bytes d) {
    T v;
    std::memcpy(&v, d.data(), sizeof(T));
    return v;
}

// A nested attribute keeps its payload as a stream to be read by another table.
struct nested {
    bytes data;
};
// A present-or-absent flag attribute.
struct flag {
    bool set = false;
};

template <class T> struct attr_traits;
template <> struct attr_traits<uint8_t> {
    static constexpr size_t min = 1;
    static uint8_t get(bytes d) { return d[0]; }
};
template <> struct attr_traits<uint16_t> {
    static constexpr size_t min = 2;
    static uint16_t get(bytes d) { return attr_scalar<uint16_t>(d); }
};
template <> struct attr_traits<uint32_t> {
    static constexpr size_t min = 4;
    static uint32_t get(bytes d) { return attr_scalar<uint32_t>(d); }
};
template <> struct attr_traits<int32_t> {
    static constexpr size_t min = 4;
    static int32_t get(bytes d) { return attr_scalar<int32_t>(d); }
};
template <> struct attr_traits<int8_t> {
    static constexpr size_t min = 1;
    static int8_t get(bytes d) { return int8_t(d[0]); }
};
template <> struct attr_traits<uint64_t> {
    static constexpr size_t min = 8;
    static uint64_t get(bytes d) { return attr_scalar<uint64_t>(d); }
};
template <> struct attr_traits<bytes> {
    static constexpr size_t min = 0;
    static bytes get(bytes d) { return d; }
};
template <> struct attr_traits<nested> {
    static constexpr size_t min = 0;
    static nested get(bytes d) { return {d}; }
};
template <> struct attr_traits<flag> {
    static constexpr size_t min = 0;
    static flag get(bytes) { return {true}; }
};
// Fixed-size octet strings (addresses, key counters) must match exactly.
template <size_t N> struct attr_traits<std::array<uint8_t, N>> {
    static constexpr size_t min = N;
    static constexpr bool exact = true;
    static std::array<uint8_t, N> get(bytes d) {
        std::array<uint8_t, N> a;
        std::memcpy(a.data(), d.data(), N);
        return a;
    }
};

template <class T> struct unwrap_optional {
    using type = T;
};
template <class T> struct unwrap_optional<std::optional<T>> {
    using type = T;
};

template <class T> constexpr bool traits_exact() {
    if constexpr (requires { attr_traits<T>::exact; })
        return attr_traits<T>::exact;
    else
        return false;
}

template <class C, class T> C member_class_of(T C::*);

// One row of a reply table.
template <class R> struct attr_rule {
    uint16_t id;
    bool required;
    size_t min_len;
    bool exact_len;
    void (*store)(R &, bytes);
};

enum class presence { optional, required };

template <auto M> void store_member(decltype(member_class_of(M)) &r, bytes d) {
    using F = std::remove_cvref_t<decltype(r.*M)>;
    using T = typename unwrap_optional<F>::type;
    r.*M = attr_traits<T>::get(d);
}

// attr<&reply::field>(NL80211_ATTR_X) describes one attribute by its
// destination; the expected length follows from the field's type.
template <auto M> constexpr auto attr(uint16_t id, presence p = presence::optional) {
    using R = decltype(member_class_of(M));
    using F = std::remove_cvref_t<decltype(std::declval<R &>().*M)>;
    using T = typename unwrap_optional<F>::type;
    return attr_rule<R>{id, p == presence::required, attr_traits<T>::min, traits_exact<T>(),
                        &store_member<M>};
}

enum class parse_error { none, malformed, bad_length, missing };

struct parse_result {
    parse_error error = parse_error::none;
    uint16_t attr = 0; // attribute that failed
    explicit operator bool() const { return error == parse_error::none; }
};

// Reads every attribute of the stream that the table names into out.
// On any error out is left as it was.
template <class R, size_t N>
parse_result parse_attrs(bytes stream, const std::array<attr_rule<R>, N> &rules, R &out) {
    static_assert(N <= 64, "one table holds at most 64 rules");
    R tmp = out;
    uint64_t seen = 0;
    parse_result res;
    nl_attr_iter it(stream);
    while (auto a = it.next()) {
        for (size_t i = 0; i < N; i++) {
            const auto &r = rules[i];
            if (r.id != a->type)
                continue;
            size_t len = a->data.size();
            if (len < r.min_len || (r.exact_len && len != r.min_len))
                return {parse_error::bad_length, a->type};
            r.store(tmp, a->data);
            seen |= uint64_t(1) << i;
        }
    }
    if (it.malformed())
        return {parse_error::malformed, 0};
    for (size_t i = 0; i < N; i++)
        if (rules[i].required && !(seen & (uint64_t(1) << i)))
            return {parse_error::missing, rules[i].id};
    out = tmp;
    return res;
}

} // namespace nl80211
