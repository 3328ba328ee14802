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
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int fd = -1;
char local_path[108];
sockaddr_un server{};

void cleanup() {
    if (fd >= 0)
        close(fd);
    unlink(local_path);
}

bool send_cmd(const char *cmd) {
    return sendto(fd, cmd, strlen(cmd), 0, reinterpret_cast<sockaddr *>(&server), sizeof(server)) >= 0;
}

// Next datagram within ms; empty string on timeout.
std::string recv_one(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return {};
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string{};
}

std::vector<std::string> early_events;

// Reply to a command; events that arrive first are kept for the wait.
std::string request(const char *cmd, int ms) {
    if (!send_cmd(cmd))
        return {};
    for (;;) {
        std::string r = recv_one(ms);
        if (r.empty() || r[0] != '<')
            return r;
        early_events.push_back(r);
    }
}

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
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    snprintf(local_path, sizeof(local_path), "/tmp/cv_ctrl_client_%d", getpid());
    snprintf(local.sun_path, sizeof(local.sun_path), "%s", local_path);
    unlink(local_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0) {
        perror("bind");
        return 2;
    }
    atexit(cleanup);
    server.sun_family = AF_UNIX;
    snprintf(server.sun_path, sizeof(server.sun_path), "%s", argv[1]);

    if (strcmp(argv[2], "--wait") != 0) {
        int timeout = argc > 3 ? atoi(argv[3]) : 5;
        std::string r = request(argv[2], timeout * 1000);
        if (r.empty())
            return 1;
        fwrite(r.data(), 1, r.size(), stdout);
        return 0;
    }
    if (argc < 4)
        return 2;
    const char *prefix = argv[3];
    int timeout = argc > 4 ? atoi(argv[4]) : 30;
    if (request("ATTACH", 5000) != "OK\n") {
        fprintf(stderr, "ATTACH failed\n");
        return 1;
    }
    printf("ATTACHED\n");
    fflush(stdout);
    for (int i = 5; i < argc; i++) {
        std::string r = request(argv[i], 5000);
        printf("%s -> %s", argv[i], r.c_str());
    }
    bool seen = false;
    for (const auto &ev : early_events) {
        printf("%s\n", ev.c_str());
        seen = seen || matches(ev, prefix);
    }
    fflush(stdout);
    if (seen)
        return 0;
    for (int waited = 0; waited < timeout * 10; waited++) {
        std::string r = recv_one(100);
        if (r.empty())
            continue;
        printf("%s\n", r.c_str());
        fflush(stdout);
        if (matches(r, prefix))
            return 0;
    }
    return 1;
}
