// Minimal control-socket client for the VM scenarios:
//   ctrl_client <socket path> <command> [timeout_s]
//     prints the reply of one command.
//   ctrl_client <socket path> --wait <event prefix> [timeout_s] [command...]
//     attaches as a monitor, runs the optional commands, prints every event
//     until one whose text (after "<N>") starts with the prefix; exit 0 when
//     seen, 1 on timeout.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "support/ctrl_client.h"

namespace {

bool matches(const std::string &ev, const char *prefix) {
    size_t gt = ev.find('>');
    return ev[0] == '<' && gt != std::string::npos && ev.compare(gt + 1, strlen(prefix), prefix) == 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <socket> <command> | --wait <prefix> [timeout] [commands...]\n", argv[0]);
        return 2;
    }
    char local_path[108];
    snprintf(local_path, sizeof(local_path), "/tmp/cv_ctrl_client_%d", getpid());
    ctrl_client c(local_path, argv[1]);
    if (!c.ok()) {
        perror("bind");
        return 2;
    }

    if (strcmp(argv[2], "--wait") != 0) {
        int timeout = argc > 3 ? atoi(argv[3]) : 5;
        std::string r = c.request(argv[2], timeout * 1000);
        if (r.empty())
            return 1;
        fwrite(r.data(), 1, r.size(), stdout);
        return 0;
    }
    if (argc < 4)
        return 2;
    const char *prefix = argv[3];
    int timeout = argc > 4 ? atoi(argv[4]) : 30;
    if (c.request("ATTACH", 5000) != "OK\n") {
        fprintf(stderr, "ATTACH failed\n");
        return 1;
    }
    printf("ATTACHED\n");
    fflush(stdout);
    for (int i = 5; i < argc; i++) {
        std::string r = c.request(argv[i], 5000);
        printf("%s -> %s", argv[i], r.c_str());
    }
    // Events that came before the replies count too.
    bool seen = false;
    for (const auto &ev : c.events()) {
        printf("%s\n", ev.c_str());
        seen = seen || matches(ev, prefix);
    }
    fflush(stdout);
    if (seen)
        return 0;
    for (int waited = 0; waited < timeout * 10; waited++) {
        std::string r;
        if (!c.recv_one(100, &r))
            continue;
        printf("%s\n", r.c_str());
        fflush(stdout);
        if (matches(r, prefix))
            return 0;
    }
    return 1;
}
