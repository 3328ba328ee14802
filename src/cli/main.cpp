// cvctl: the command line, the connection to one daemon's control socket
// (made again when the daemon restarts), and the four ways of running:
// one command from the arguments, the interactive editor, one command per
// line of standard input, and the event monitor.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/cli.h"
#include "common/ctrl_client.h"

namespace {

// usage_text repeats this string in its first line, so the two change together.
const char *const version_text = "cvctl v2.0-devel";
const char *const usage_text =
    "cvctl v2.0-devel\n"
    "Command-line client of the corvane and tessaly control sockets\n"
    "\n"
    "usage: cvctl [-hmv] [-p <directory>] [-i <interface>] [-g <socket>] [-t <seconds>]\n"
    "             [command [argument ...]]\n"
    "\n"
    "options:\n"
    "   -h   show this help text\n"
    "   -v   show the version\n"
    "   -p   directory of the control sockets (default: /run/corvane, then /run/tessaly)\n"
    "   -i   interface whose socket to use (default: the first socket in the directory)\n"
    "   -g   path of tessaly's global control socket, instead of -p and -i\n"
    "   -t   seconds to wait for a reply (default: 10)\n"
    "   -m   monitor: print events as they arrive, following restarts of the daemon\n"
    "        (an interface's socket: the global one sends no events)\n"
    "\n"
    "With a command, cvctl sends it, prints the reply and exits. Without one it\n"
    "reads commands from the terminal, with line editing, history and completion\n"
    "of command names (Tab), and prints events as they arrive; from a pipe or a\n"
    "file it reads one command per line. \"help\" lists the daemon's commands.\n"
    "\n"
    "exit status: 0 done, 1 the daemon answered FAIL or UNKNOWN COMMAND,\n"
    "2 no answer (no socket, or no reply in time), 3 bad command line\n";

constexpr const char *default_dirs[] = {"/run/corvane", "/run/tessaly"};
// The order of severity matters: run_lines keeps the largest status of all its lines, so no answer
// (2) outranks a refusal (1).
constexpr int exit_ok = 0, exit_refused = 1, exit_no_answer = 2, exit_usage = 3;
constexpr size_t reply_max = 8192;
// The terminator is counted: join_path and choose_socket take paths of at most 107 characters.
constexpr size_t path_max = 108;
// A station table holds at most this many stations (AIDs 1..2007).
constexpr int max_walk = 2008;

// The handlers do nothing but set this, which is all that is allowed to touch shared state in a
// signal handler; the loops test it between waits.
volatile sig_atomic_t stop_requested;
void on_signal(int) { stop_requested = 1; }

// What one run knows about its connection. path, attach and level describe the connection to make,
// so session_connect can rebuild it after a restart; where, lost and last_check describe the
// present one.
struct session {
    char path[path_max] = {}; // the daemon's socket
    char dir[path_max] = {};  // the directory it is in; empty with -g
    // Stays empty with -g; otherwise the socket's file name in dir, which is also the prompt.
    char ifname[64] = {};
    bool global = false;
    bool attach = false; // keep this connection attached
    // -1 means no LEVEL was accepted yet, and then session_connect leaves the daemon's own level
    // alone.
    int level = -1;      // monitor level to set again after reconnecting
    int timeout_ms = CTRL_REQUEST_TIMEOUT_MS;
    // 0 means not asked yet; session_connect clears it and personality fills it in.
    unsigned where = 0;  // the daemon's command set, once known
    bool lost = false;   // the user was told the connection is gone
    time_t last_check = 0;
    ctrl_conn conn;
    // Set only while a line is being edited on the terminal; say and set_prompt touch the editor
    // only then.
    line_editor *ed = nullptr;
    char prompt[80] = {};
};

// Output that may have to go around the line being edited.
void say(session *s, FILE *f, const char *text, size_t len) {
    // The edited line is taken off the screen first and drawn again last, so the text doesn't land
    // in the middle of it.
    if (s->ed)
        editor_hide(s->ed);
    fwrite(text, 1, len, f);
    // Ends the text with a newline unless it has one. An empty text therefore prints one blank
    // line, which walk_stations uses between stations.
    if (len == 0 || text[len - 1] != '\n')
        fputc('\n', f);
    fflush(f);
    if (s->ed)
        editor_redraw(s->ed);
}

void notice(session *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void notice(session *s, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had: for 600 characters only 511 are
    // in the buffer, so the length is cut to that.
    say(s, stderr, text, size_t(n) < sizeof(text) ? size_t(n) : sizeof(text) - 1);
}

// Handed to ctrl_conn_request as its event callback, with the session as context, so an event that
// arrives while a reply is awaited is still shown.
void print_event(void *ctx, const char *msg, size_t len) { say(static_cast<session *>(ctx), stdout, msg, len); }

bool is_socket(const char *path) {
    struct stat st{};
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool join_path(char *out, const char *dir, const char *name) {
    // snprintf returns the length needed, so a result of path_max or more means the path was cut;
    // false then keeps a shortened path from being used.
    const int n = snprintf(out, path_max, "%s/%s", dir, name);
    return n > 0 && size_t(n) < path_max;
}

// The socket names in a directory, sorted; how many (up to max).
size_t list_sockets(const char *dir, char (*names)[64], size_t max) {
    DIR *d = opendir(dir);
    if (!d)
        return 0;
    size_t n = 0;
    while (dirent *ent = readdir(d)) {
        char path[path_max];
        // Leaves out names that don't fit a 64-byte slot with their terminator, and anything that
        // isn't a socket, which also drops "." and "..". Once max names are held, the rest are
        // passed over in directory order, before any sorting.
        if (n == max || strlen(ent->d_name) >= sizeof(names[0]) || !join_path(path, dir, ent->d_name) ||
            !is_socket(path))
            continue;
        memcpy(names[n++], ent->d_name, strlen(ent->d_name) + 1);
    }
    closedir(d);
    // Sorts whole 64-byte rows; each holds a terminated name, so strcmp can compare them directly.
    qsort(names, n, sizeof(names[0]), [](const void *a, const void *b) {
        return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    });
    return n;
}

// The editor keeps only a pointer to the session's prompt buffer, so this is called again in
// run_interactive once the editor exists.
void set_prompt(session *s) {
    snprintf(s->prompt, sizeof(s->prompt), "%s> ", s->global ? "global" : s->ifname);
    if (s->ed)
        s->ed->prompt = s->prompt;
}

// Points the session at dir/ifname without looking whether a socket is there and without
// connecting. Returns -1 when the name or the whole path is too long.
int use_interface(session *s, const char *dir, const char *ifname) {
    if (strlen(ifname) >= sizeof(s->ifname) || !join_path(s->path, dir, ifname))
        return -1;
    snprintf(s->dir, sizeof(s->dir), "%s", dir);
    snprintf(s->ifname, sizeof(s->ifname), "%s", ifname);
    set_prompt(s);
    return 0;
}

// Picks the socket from -g, or -p and -i, or the first socket found.
int choose_socket(session *s, const char *dir, const char *ifname, const char *global) {
    if (global) {
        if (strlen(global) >= path_max)
            return -1;
        snprintf(s->path, sizeof(s->path), "%s", global);
        s->global = true;
        set_prompt(s);
        return 0;
    }
    // With both given the socket need not exist yet, so the monitor can wait for a daemon that
    // starts later. The searches below accept only a socket that is there now.
    if (dir && ifname)
        return use_interface(s, dir, ifname);
    // Without -p the default directories are tried in order, and the first one with a match wins.
    const char *const *dirs = dir ? &dir : default_dirs;
    const size_t ndirs = dir ? 1 : sizeof(default_dirs) / sizeof(default_dirs[0]);
    for (size_t i = 0; i < ndirs; i++) {
        char path[path_max];
        if (ifname) {
            if (join_path(path, dirs[i], ifname) && is_socket(path))
                return use_interface(s, dirs[i], ifname);
            continue;
        }
        char names[1][64];
        if (list_sockets(dirs[i], names, 1) == 1)
            return use_interface(s, dirs[i], names[0]);
    }
    return -1;
}

// Opens the socket at path and restores what the user had set up: attached for events, then the
// monitor level. The callers make sure that no connection is open. Returns -1 with errno set for
// report_no_answer.
int session_connect(session *s) {
    if (ctrl_conn_open(&s->conn, s->path) < 0)
        return -1;
    // The daemon now at this path may have another command set than the last one, so personality
    // has to ask again.
    s->where = 0;
    if (s->attach && ctrl_conn_attach(&s->conn, s->timeout_ms) != 0) {
        // A connection that should be attached but isn't would look healthy and never show an
        // event, so it is closed and counts as a failure. errno is set after the close, which
        // could change it.
        ctrl_conn_close(&s->conn);
        errno = ETIMEDOUT;
        return -1;
    }
    if (s->attach && s->level >= 0) {
        char cmd[32], reply[64];
        size_t len;
        const int n = snprintf(cmd, sizeof(cmd), "LEVEL %d", s->level);
        // The result is ignored: a daemon that refuses the level still leaves a usable connection.
        ctrl_conn_request(&s->conn, cmd, size_t(n), reply, sizeof(reply), &len, s->timeout_ms, print_event, s);
    }
    return 0;
}

// Once a second: notices a daemon that went away or was replaced, and
// connects again when its socket is back.
void session_check(session *s) {
    // The loops call this after every key and event; comparing whole seconds keeps the checks of
    // the socket to one a second.
    const time_t now = time(nullptr);
    if (now == s->last_check)
        return;
    s->last_check = now;
    if (ctrl_conn_is_open(&s->conn)) {
        if (ctrl_conn_peer_present(&s->conn))
            return;
        // After the close, control goes on to the connection attempt below, so a daemon already
        // back is reached in the same call.
        ctrl_conn_close(&s->conn);
        notice(s, "cvctl: connection to %s lost", s->path);
        s->lost = true;
    }
    // A failed attempt prints nothing and is made again in the next second.
    if (is_socket(s->path) && session_connect(s) == 0) {
        notice(s, "cvctl: %s %s", s->lost ? "reconnected to" : "connected to", s->path);
        s->lost = false;
    }
}

// One request; a daemon that restarted since the last one is connected to
// again and the command sent once more (a refused send never arrived).
int session_request(session *s, const char *cmd, size_t len, char *reply, size_t size, size_t *reply_len) {
    if (!ctrl_conn_is_open(&s->conn) && session_connect(s) < 0)
        return -1;
    int r = ctrl_conn_request(&s->conn, cmd, len, reply, size, reply_len, s->timeout_ms, print_event, s);
    // Only errors that mean the command was not delivered lead to a second try. A time-out (-2)
    // doesn't, because the daemon may have carried the command out already.
    if (r == -1 && (errno == ECONNREFUSED || errno == ENOTCONN)) {
        ctrl_conn_close(&s->conn);
        if (session_connect(s) < 0)
            return -1;
        r = ctrl_conn_request(&s->conn, cmd, len, reply, size, reply_len, s->timeout_ms, print_event, s);
    }
    return r;
}

// The command set of the daemon at the other end, asked once per
// connection: only the access point knows GET_CONFIG.
unsigned personality(session *s) {
    // The global socket is known from -g, so it is never asked.
    if (s->global)
        return CLI_GLOBAL;
    // When the request fails, where stays 0: the caller gets CLI_ANY this time and the question is
    // put again next time. Any reply other than UNKNOWN COMMAND counts as the access point.
    if (!s->where) {
        char reply[reply_max];
        size_t len = 0;
        if (session_request(s, "GET_CONFIG", 10, reply, sizeof(reply), &len) == 0)
            s->where = strcmp(reply, "UNKNOWN COMMAND\n") == 0 ? CLI_STATION : CLI_AP;
    }
    return s->where ? s->where : CLI_ANY;
}

// The editor's completion callback. The first call on a connection sends GET_CONFIG through
// personality and so may wait for a reply.
size_t complete_name(void *ctx, const char *prefix, size_t len, const char **out, size_t max) {
    return cli_complete(prefix, len, personality(static_cast<session *>(ctx)), out, max);
}

// Tells the editor whether a command needs an argument: only when its argument text starts with
// '<'. Unknown names count as needing none.
bool takes_args(void *, const char *name) {
    const cli_command *c = cli_find_command(name, strlen(name), CLI_ANY | CLI_BUILTIN);
    return c && c->args[0] == '<';
}

// For -1 the message is made from errno, so this has to be called before anything else can change
// it.
int report_no_answer(session *s, int r) {
    if (r == -2)
        notice(s, "cvctl: no answer from %s", s->path);
    else
        notice(s, "cvctl: cannot reach %s: %s", s->path, strerror(errno));
    return exit_no_answer;
}

// Sends one command, prints its reply and turns it into an exit status. cmd must be terminated as
// well as measured, since it is compared as a string below.
int send_command(session *s, const char *cmd, size_t len) {
    char reply[reply_max];
    size_t rlen = 0;
    const int r = session_request(s, cmd, len, reply, sizeof(reply), &rlen);
    if (r < 0)
        return report_no_answer(s, r);
    if (rlen)
        say(s, stdout, reply, rlen);
    const bool failed = cli_reply_failed(reply, rlen);
    // Remember what must survive a reconnection.
    if (!failed && strcmp(cmd, "ATTACH") == 0)
        s->attach = true;
    else if (!failed && strcmp(cmd, "DETACH") == 0)
        s->attach = false;
    else if (!failed && strncmp(cmd, "LEVEL ", 6) == 0)
        s->level = atoi(cmd + 6);
    // A refused ATTACH, DETACH or LEVEL has changed nothing above. An accepted "LEVEL 3" leaves
    // level at 3, and session_connect sends it again after a restart if the session is attached.
    return failed ? exit_refused : exit_ok;
}

// Prints every station of the access point's table, one block each.
int walk_stations(session *s) {
    char cmd[32] = "STA_FIRST";
    // 2007 stations take 2007 requests and the empty reply that ends the list is the 2008th, so a
    // full table ends normally; the bound also stops a walk that never gets an empty reply.
    for (int i = 0; i < max_walk; i++) {
        char reply[reply_max];
        size_t len = 0;
        const int r = session_request(s, cmd, strlen(cmd), reply, sizeof(reply), &len);
        if (r < 0)
            return report_no_answer(s, r);
        // An empty reply marks the end of the table, or an empty table on the first request.
        if (len == 0)
            return exit_ok;
        if (cli_reply_failed(reply, len)) {
            say(s, stdout, reply, len);
            return exit_refused;
        }
        if (i)
            say(s, stdout, "", 0);
        say(s, stdout, reply, len);
        // The next request needs the address from this reply: "addr=" is 5 characters and the
        // address 17 (12 hex digits, 5 colons), 22 together. Without them the walk can't go on.
        if (strncmp(reply, "addr=", 5) != 0 || len < 22)
            return exit_refused;
        // Copies just the 17 address characters, so the rest of the reply stays out. With the 9 of
        // "STA_NEXT " and the terminator that is 27 of the 32 bytes.
        snprintf(cmd, sizeof(cmd), "STA_NEXT %.17s", reply + 5);
    }
    return exit_ok;
}

// Lists the commands offered by the daemon at the other end, or only the one named in arg,
// ignoring case. An empty arg selects all of them.
int show_help(session *s, const char *arg) {
    const unsigned where = personality(s);
    char line[256];
    for (size_t i = 0; i < cli_command_count; i++) {
        const cli_command &c = cli_commands[i];
        if (!cli_offered(c, where) || (arg[0] && strcasecmp(arg, c.name) != 0))
            continue;
        int n = snprintf(line, sizeof(line), "  %-16s %-26s %s", c.name, c.args, c.help);
        if (n > 0)
            say(s, stdout, line, size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1);
    }
    return exit_ok;
}

// Without an argument lists the sockets in the session's directory, with " *" after the current
// one; with one, moves the session to that interface. The global socket has no siblings, so only
// its path is shown.
int switch_interface(session *s, const char *arg) {
    if (s->global) {
        say(s, stdout, s->path, strlen(s->path));
        return exit_ok;
    }
    if (!arg[0]) {
        char names[64][64];
        const size_t n = list_sockets(s->dir, names, 64);
        for (size_t i = 0; i < n; i++) {
            char line[80];
            int len = snprintf(line, sizeof(line), "%s%s", names[i], strcmp(names[i], s->ifname) ? "" : " *");
            say(s, stdout, line, size_t(len));
        }
        return exit_ok;
    }
    // use_interface writes into s->dir from its dir argument, and snprintf must not have source
    // and target overlap, hence the copy.
    char dir[path_max];
    snprintf(dir, sizeof(dir), "%s", s->dir);
    if (use_interface(s, dir, arg) < 0) {
        notice(s, "cvctl: bad interface name '%s'", arg);
        return exit_refused;
    }
    // The session already holds the new path here, so the old connection must go before
    // session_connect opens the new one. If that fails the new path stays, and session_check goes
    // on trying it in interactive use.
    ctrl_conn_close(&s->conn);
    if (session_connect(s) < 0)
        return report_no_answer(s, -1);
    notice(s, "cvctl: connected to %s", s->path);
    return exit_ok;
}

// A line typed or read: the client's own commands, else the daemon's with
// the command name in its own spelling. Sets *quit for quit and exit.
int run_line(session *s, char *line, bool *quit) {
    while (*line == ' ' || *line == '\t')
        line++;
    // Trailing blanks and the line end are cut in the caller's buffer, so line must be writable.
    // Carriage returns go too, which lets files with CRLF line ends work.
    size_t n = strlen(line);
    while (n && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    if (n == 0)
        return exit_ok;
    const size_t wlen = strcspn(line, " ");
    // Skips the one space after the command word; without arguments it points at the terminator,
    // so rest is an empty string and never null.
    const char *rest = line[wlen] ? line + wlen + 1 : line + wlen;
    const cli_command *c = cli_find_command(line, wlen, CLI_ANY | CLI_BUILTIN);
    if (c && (c->where & CLI_BUILTIN)) {
        if (!strcmp(c->name, "quit") || !strcmp(c->name, "exit")) {
            *quit = true;
            return exit_ok;
        }
        if (!strcmp(c->name, "help"))
            return show_help(s, rest);
        if (!strcmp(c->name, "stations"))
            return walk_stations(s);
        return switch_interface(s, rest);
    }
    char cmd[CLI_LINE_MAX + 1];
    if (c) {
        // The command's name as the daemon spells it; arguments as typed,
        // except that a tab-separated command gets tabs between them.
        int len = snprintf(cmd, sizeof(cmd), "%s%s%s", c->name, line[wlen] ? " " : "", rest);
        if (len < 0 || size_t(len) >= sizeof(cmd))
            return exit_refused;
        // The copy starts after the name and its space, so only the blanks between arguments
        // change: with a tab separator "NAME a b" becomes "NAME a<tab>b".
        if (c->separator != ' ' && line[wlen])
            for (char *p = cmd + strlen(c->name) + 1; *p; p++)
                if (*p == ' ')
                    *p = c->separator;
        // send_command recognises ATTACH, DETACH and LEVEL by exact spelling, so it gets the
        // rewritten name and not what was typed.
        return send_command(s, cmd, size_t(len));
    }
    // A name not in the table is sent as typed, so the daemon decides about commands this client
    // doesn't know.
    return send_command(s, line, n);
}

void catch_signals() {
    // The flags stay zero, without SA_RESTART, so a signal makes a blocked read in fgets fail and
    // run_lines can end.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Writing to a closed pipe then returns an error instead of killing the process; run_monitor
    // relies on it when it checks fflush.
    signal(SIGPIPE, SIG_IGN);
}

// Runs the terminal in raw mode around one loop that waits for keys and events together. Every way
// out of the loop is a break or its condition, so the terminal settings are always put back at the
// end.
int run_interactive(session *s) {
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    // Enter arrives as a carriage return, unchanged, and Ctrl-S and Ctrl-Q reach the editor
    // instead of stopping the output.
    raw.c_iflag &= ~tcflag_t(ICRNL | IXON | INLCR | IGNCR);
    // Turns off line buffering, echo and the signal keys: Ctrl-C comes in as a byte for the
    // editor, while SIGINT sent from elsewhere still sets stop_requested. Output processing stays
    // on, so a plain newline still returns to the left edge.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);

    line_editor ed;
    ed.out_fd = STDOUT_FILENO;
    ed.complete = complete_name;
    ed.takes_args = takes_args;
    ed.ctx = s;
    s->ed = &ed;
    set_prompt(s);
    editor_redraw(&ed);

    bool quit = false;
    while (!quit && !stop_requested) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {s->conn.fd, POLLIN, 0}};
        // Waits at most a second so that session_check runs even when nothing happens. The
        // socket's entry is left out while there is no connection.
        const int r = poll(p, ctrl_conn_is_open(&s->conn) ? 2 : 1, 1000);
        if (r < 0 && errno != EINTR)
            break;
        // A hang-up is taken as readable as well: read then returns 0 or an error and the loop
        // ends, instead of poll reporting it again and again.
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP))) {
            uint8_t in[256];
            const ssize_t got = read(STDIN_FILENO, in, sizeof(in));
            if (got <= 0)
                break;
            // One read may bring several lines, for instance when text is pasted; each is run in
            // turn, and what follows a quit is dropped.
            for (ssize_t i = 0; i < got && !quit; i++) {
                const edit_result e = editor_feed(&ed, in[i]);
                if (e == edit_result::eof) {
                    quit = true;
                } else if (e == edit_result::line) {
                    char line[CLI_LINE_MAX + 1];
                    // The editor's buffer is about to be reset and run_line changes its argument,
                    // so the line is copied first, terminator included.
                    memcpy(line, ed.buf, ed.len + 1);
                    editor_history_add(&ed, line);
                    editor_reset(&ed);
                    s->ed = nullptr; // the prompt comes back after the answer
                    run_line(s, line, &quit);
                    s->ed = &ed;
                    if (!quit)
                        editor_redraw(&ed);
                }
            }
        }
        // A command run above may have closed or replaced the connection since poll, so it is
        // tested again. The receive waits 0 ms, so an outdated revents can't hold up the loop.
        if (r > 0 && ctrl_conn_is_open(&s->conn) && (p[1].revents & POLLIN)) {
            char msg[reply_max];
            size_t len = 0;
            // Anything but an event is a reply that came too late.
            if (ctrl_conn_receive(&s->conn, msg, sizeof(msg), &len, 0) == 1 && len && msg[0] == '<')
                print_event(s, msg, len);
        }
        session_check(s);
    }
    // ed is a local of this function, so the session must not keep pointing at it.
    s->ed = nullptr;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return exit_ok;
}

// Runs each line of standard input and returns the worst status seen; one failed line doesn't stop
// the others.
int run_lines(session *s) {
    int status = exit_ok;
    // Room for a full line, its newline and the terminator.
    char line[CLI_LINE_MAX + 2];
    bool quit = false;
    while (!quit && !stop_requested && fgets(line, sizeof(line), stdin)) {
        const int r = run_line(s, line, &quit);
        if (r > status)
            status = r;
    }
    return status;
}

// Prints events until a signal comes or the output fails. attach is set before the first
// connection, so each later one made by session_check is attached too.
int run_monitor(session *s) {
    s->attach = true;
    if (session_connect(s) < 0)
        notice(s, "cvctl: waiting for %s", s->path);
    else
        notice(s, "cvctl: connected to %s", s->path);
    s->last_check = time(nullptr);
    while (!stop_requested) {
        if (!ctrl_conn_is_open(&s->conn)) {
            // With no socket to wait on, poll without descriptors serves as a one-second sleep
            // that a signal cuts short.
            poll(nullptr, 0, 1000);
            session_check(s);
            continue;
        }
        char msg[reply_max];
        size_t len = 0;
        const int r = ctrl_conn_receive(&s->conn, msg, sizeof(msg), &len, 1000);
        // EINTR isn't a lost connection: it falls through, and the loop condition looks at
        // stop_requested.
        if (r < 0 && errno != EINTR) {
            ctrl_conn_close(&s->conn);
            notice(s, "cvctl: connection to %s lost", s->path);
            s->lost = true;
            continue;
        }
        if (r == 1 && len && msg[0] == '<') {
            fwrite(msg, 1, len, stdout);
            fputc('\n', stdout);
            if (fflush(stdout) != 0)
                break; // nobody reads our output any more
        }
        session_check(s);
    }
    return exit_ok;
}

} // namespace

int main(int argc, char **argv) {
    const char *dir = nullptr, *ifname = nullptr, *global = nullptr;
    bool monitor = false;
    int timeout_s = CTRL_REQUEST_TIMEOUT_MS / 1000;
    int opt;
    // The leading '+' ends option parsing at the first word that isn't an option, so arguments of
    // the command that start with '-' are left alone.
    while ((opt = getopt(argc, argv, "+hvmp:i:g:t:")) != -1) {
        switch (opt) {
        case 'h':
            fputs(usage_text, stdout);
            return exit_ok;
        case 'v':
            printf("%s\n", version_text);
            return exit_ok;
        case 'm':
            monitor = true;
            break;
        case 'p':
            dir = optarg;
            break;
        case 'i':
            ifname = optarg;
            break;
        case 'g':
            global = optarg;
            break;
        case 't': {
            char *end;
            const long v = strtol(optarg, &end, 10);
            // An empty argument gives 0 and is refused by v <= 0. The limit of 3600 s also keeps
            // the product in milliseconds, 3,600,000, within an int.
            if (*end || v <= 0 || v > 3600) {
                fprintf(stderr, "cvctl: bad time-out '%s'\n", optarg);
                return exit_usage;
            }
            timeout_s = int(v);
            break;
        }
        default:
            fputs(usage_text, stderr);
            return exit_usage;
        }
    }
    session s;
    s.timeout_ms = timeout_s * 1000;
    if (choose_socket(&s, dir, ifname, global) < 0) {
        if (dir || ifname)
            fprintf(stderr, "cvctl: no control socket%s%s in %s\n", ifname ? " " : "", ifname ? ifname : "",
                    dir ? dir : "/run/corvane or /run/tessaly");
        else
            fprintf(stderr, "cvctl: no control socket found in /run/corvane or /run/tessaly (see -p, -i, -g)\n");
        return exit_no_answer;
    }
    catch_signals();

    if (monitor && s.global) {
        // It has no ATTACH: waiting for events there would wait forever.
        fprintf(stderr, "cvctl: the global socket sends no events; monitor an interface's socket (-p, -i)\n");
        return exit_usage;
    }
    if (monitor)
        return run_monitor(&s);
    if (optind < argc) {
        char cmd[CLI_LINE_MAX + 1];
        const cli_command *c = cli_find_command(argv[optind], strlen(argv[optind]), CLI_BUILTIN);
        // The client's own commands go through run_line like a typed line; any connection they
        // need is made on their first request.
        if (c) {
            char line[CLI_LINE_MAX + 1];
            if (cli_build_command(line, sizeof(line), argv + optind, size_t(argc - optind), CLI_BUILTIN) < 0)
                return exit_usage;
            bool quit = false;
            return run_line(&s, line, &quit);
        }
        const int len = cli_build_command(cmd, sizeof(cmd), argv + optind, size_t(argc - optind), CLI_ANY);
        if (len < 0) {
            fprintf(stderr, "cvctl: command too long\n");
            return exit_usage;
        }
        return send_command(&s, cmd, size_t(len));
    }
    const char *term = getenv("TERM");
    // Line editing needs a terminal on both sides that can move the cursor; all else, a "dumb"
    // terminal included, is read line by line.
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && !(term && strcmp(term, "dumb") == 0)) {
        s.attach = !s.global; // events come on the interfaces' sockets only
        if (session_connect(&s) < 0)
            return report_no_answer(&s, -1);
        printf("%s: %s\n", version_text, s.path);
        fflush(stdout);
        const int r = run_interactive(&s);
        // attach is read again because the user may have sent DETACH, and the connection may be
        // gone by now.
        if (s.attach && ctrl_conn_is_open(&s.conn))
            ctrl_conn_detach(&s.conn, 1000);
        return r;
    }
    return run_lines(&s);
}
