// The EAPOL-Key view, its Key Data, the KDEs read from it and the MIC check.
#include "common/common.h"
#include "runtime/runtime.h"

namespace {

// Takes the input through the EAPOL-Key parsers in stages, from the message to its Key Data to the
// KDE set, and stops at the first stage that gives no result. inside traps if a non-empty view
// handed back by a stage reaches outside the input.
void inside(std::span<const uint8_t> v, const uint8_t *data, size_t size) {
    if (!v.empty() && (v.data() < data || v.data() + v.size() > data + size))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        debug_level = MSG_ERROR + 1;
        return true;
    }();
    (void)quiet;
    auto msg = parse_eapol_key({data, size});
    if (!msg)
        return 0;
    inside(msg->frame, data, size);
    inside(msg->mic(), data, size);
    // Frame and trailing octets must account for the whole input: a 100-octet frame in 120 octets
    // leaves 20 trailing.
    if (msg->frame.size() + msg->trailing != size)
        __builtin_trap();
    static const uint8_t kck[16] = {1};
    (void)eapol_key_mic_valid(msg->frame, kck);
    auto key_data = msg->key_data();
    if (!key_data)
        return 0;
    inside(*key_data, data, size);
    auto kde = parse_kde(*key_data);
    if (!kde)
        return 0;
    if (auto g = kde_gtk(*kde))
        inside(g->key, data, size);
    if (auto i = kde_igtk(*kde))
        inside(i->key, data, size);
    (void)kde_smk(*kde);
    (void)kde_lifetime(*kde);
    (void)kde_error(*kde);
    return 0;
}
