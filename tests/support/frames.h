// Builders of the 802.11 frames tests feed in.
#pragma once

#include <cstdint>
#include <vector>

// A management frame header: frame control fc0 fc1, duration 0, the three
// addresses, sequence control 0.
std::vector<uint8_t> mgmt_hdr(uint8_t fc0, const uint8_t *da, const uint8_t *sa, const uint8_t *bssid,
                              uint8_t fc1 = 0);
// Appends an element: id, length, body.
void put_elem(std::vector<uint8_t> &f, uint8_t id, const std::vector<uint8_t> &body);
