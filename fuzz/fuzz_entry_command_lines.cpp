// Both command lines through the real entry: the first octet picks the
// personality (even: corvane, odd: tessaly), the rest is the argument
// vector, arguments separated by zero octets. Each runs in a scratch
// directory of its own where no configuration file exists, so that no daemon ever
// starts; arguments naming other directories, and the station options that
// would start one without a file (interfaces, the global socket, daemonizing,
// waiting for a monitor), are left out.
#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "entry/entry.h"
#include "runtime/runtime.h"

namespace {

char scratch[] = "/tmp/fuzz_entry_XXXXXX";
int null_fd = -1, saved_err = -1, home_fd = -1;

bool setup() {
    if (!mkdtemp(scratch))
        return false;
    home_fd = open(".", O_RDONLY | O_DIRECTORY);
    null_fd = open("/dev/null", O_WRONLY);
    saved_err = dup(2);
    // Reports of the sanitizers still reach the real standard error.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(saved_err)));
    atexit([] {
        std::string cmd = std::string("rm -rf '") + scratch + "'";
        (void)!system(cmd.c_str());
    });
    return null_fd >= 0 && saved_err >= 0 && home_fd >= 0;
}

void empty_scratch() {
    DIR *d = opendir(".");
    if (!d)
        return;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            unlink(e->d_name);
    closedir(d);
}

bool station_allowed(const std::string &a) {
    if (a.size() < 2 || a[0] != '-')
        return true;
    return a.find_first_of("igCDNWBH") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    const bool station = data[0] & 1;
    std::vector<std::string> args{station ? "tessaly" : "corvane"};
    std::string cur;
    for (size_t i = 1; i <= size; i++) {
        if (i < size && data[i] != 0) {
            cur.push_back(char(data[i]));
            continue;
        }
        if (cur.find('/') == std::string::npos && (!station || station_allowed(cur)) && args.size() < 16)
            args.push_back(cur);
        cur.clear();
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // A process parses its command line once; here getopt's state from
    // the last input (a position inside an argument of that input) must go.
    {
        char self[] = "fuzz";
        char *reset[] = {self, nullptr};
        optind = 0;
        (void)getopt(1, reset, "");
    }
    debug_level = MSG_INFO;
    debug_show_keys = 0;
    debug_timestamp = 0;
    FILE *sink = fdopen(dup(null_fd), "w");
    debug_set_output(sink);
    fflush(stdout);
    fflush(stderr);
    int out = dup(1);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Relative paths of the arguments land in the scratch directory; the
    // fuzzer's own paths are relative to where it was started.
    if (chdir(scratch) == 0) {
        personality_dispatch(int(args.size()), argv.data());
        empty_scratch();
    }
    if (fchdir(home_fd) != 0)
        abort();
    fflush(stdout);
    fflush(stderr);
    dup2(out, 1);
    dup2(saved_err, 2);
    close(out);
    debug_set_output(nullptr);
    if (sink)
        fclose(sink);
    return 0;
}
