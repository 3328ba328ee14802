// Hex strings for test tables and failure messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Octets of a hex string; anything that is not a hex digit separates.
std::vector<uint8_t> unhex(std::string_view s);
std::string tohex(const uint8_t *p, size_t n);
inline std::string tohex(const std::vector<uint8_t> &v) { return tohex(v.data(), v.size()); }
inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
