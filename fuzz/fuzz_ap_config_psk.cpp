// The WPA PSK file reader and the PSK lookup over the list it builds.
#include "fuzz_ap_config_util.h"
#include "ap/config_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_ap::quiet_debug();
    static const std::string path = fuzz_ap::input_file("psk");
    if (!fuzz_ap::write_input(path, data, size))
        return 0;
    ap_bss_config bss{};
    memcpy(bss.ssid, "fuzz", 5);
    bss.ssid_len = 4;
    config_read_psk_file(&bss, path.c_str());
    for (const psk_entry *e = bss.wpa_psk; e; e = e->next) {
        const uint8_t *found = nullptr;
        // Walking the candidates for an entry's own address reaches it.
        do
            found = find_psk(&bss, e->addr, found);
        while (found && found != e->psk);
        if (!found)
            abort();
    }
    psk_list_free(bss.wpa_psk);
    return 0;
}
