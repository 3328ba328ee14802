// Runs a program with the restrictions a service unit puts on it, so a
// scenario can prove the daemon works under them:
//   sandbox_exec CAP[,CAP...] PROGRAM [ARGS...]
// keeps only the named capabilities (bounding, permitted, effective and
// inheritable sets), sets no_new_privs and executes PROGRAM.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct cap_name {
    const char *name;
    int cap;
};
constexpr cap_name names[] = {
    {"chown", CAP_CHOWN},       {"net_admin", CAP_NET_ADMIN},       {"net_raw", CAP_NET_RAW},
    {"net_bind_service", CAP_NET_BIND_SERVICE}, {"sys_admin", CAP_SYS_ADMIN}, {"dac_override", CAP_DAC_OVERRIDE},
};

int lookup(const char *n, size_t len) {
    for (const cap_name &c : names)
        if (strlen(c.name) == len && strncmp(c.name, n, len) == 0)
            return c.cap;
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: sandbox_exec CAP[,CAP...] PROGRAM [ARGS...]\n");
        return 2;
    }
    unsigned long long keep = 0;
    for (const char *p = argv[1]; *p;) {
        const char *e = strchr(p, ',');
        size_t len = e ? size_t(e - p) : strlen(p);
        int c = lookup(p, len);
        if (c < 0) {
            fprintf(stderr, "sandbox_exec: unknown capability '%.*s'\n", int(len), p);
            return 2;
        }
        keep |= 1ULL << c;
        p += len + (e ? 1 : 0);
    }
    for (int c = 0; c <= CAP_LAST_CAP; c++)
        if (!(keep & (1ULL << c)) && prctl(PR_CAPBSET_DROP, c, 0, 0, 0) < 0 && errno != EINVAL) {
            perror("sandbox_exec: PR_CAPBSET_DROP");
            return 1;
        }
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; i++) {
        auto bits = uint32_t(keep >> (32 * i));
        data[i].effective = data[i].permitted = data[i].inheritable = bits;
    }
    if (syscall(SYS_capset, &hdr, data) < 0) {
        perror("sandbox_exec: capset");
        return 1;
    }
    // Root regains every capability of the bounding set at exec; the sets
    // above cover the time until then.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
        perror("sandbox_exec: no_new_privs");
        return 1;
    }
    execv(argv[2], argv + 2);
    perror("sandbox_exec: exec");
    return 127;
}
