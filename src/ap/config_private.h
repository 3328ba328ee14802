// Helpers shared by the configuration reader and its side-file readers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ap/config.h"

// Decimal conversion as the C library's atoi (leading blanks and a sign,
// stops at the first non-digit, no digits reads 0), without its undefined
// behaviour on overflow.
inline int cfg_atoi(const char *s) { return int(strtol(s, nullptr, 10)); }

// Reads one line of at most size - 1 characters (a longer line comes back
// in pieces) and removes the first newline. False at end of file.
inline bool cfg_read_line(FILE *f, char *buf, size_t size) {
    if (!fgets(buf, int(size), f))
        return false;
    if (char *nl = strchr(buf, '\n'))
        *nl = '\0';
    return true;
}

// Owns a stdio stream.
struct file_closer {
    void operator()(FILE *f) const {
        if (f)
            fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Secret material is wiped before its memory goes back to the allocator.
inline void cfg_free_secret(void *p, size_t len) {
    if (!p)
        return;
    explicit_bzero(p, len);
    free(p);
}
inline void cfg_free_secret_str(char *s) {
    if (s)
        cfg_free_secret(s, strlen(s));
}

void psk_list_free(psk_entry *list);
void vlan_list_free(vlan_entry *list);
