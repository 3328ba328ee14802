/*
 * Appends raw octets to vectors for test frames: a 24-octet header, then elements, whose one-octet
 * length allows bodies of up to 255 octets.
 */
#include "support/frames.h"

std::vector<uint8_t> mgmt_hdr(uint8_t fc0, const uint8_t *da, const uint8_t *sa, const uint8_t *bssid,
                              uint8_t fc1) {
    std::vector<uint8_t> f{fc0, fc1, 0, 0};
    f.insert(f.end(), da, da + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.push_back(0);
    f.push_back(0);
    return f;
}

void put_elem(std::vector<uint8_t> &f, uint8_t id, const std::vector<uint8_t> &body) {
    f.push_back(id);
    f.push_back(uint8_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
}
