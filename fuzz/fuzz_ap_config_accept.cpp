// The accept_mac_file reader, through the configuration reader, and the
// access decision over the list it builds.
#include "fuzz_ap_config_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_ap::fuzz_mac_list("accept", data, size);
}
