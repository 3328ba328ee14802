// The client's line editor fed key by key as a terminal sends them, its
// completion over the real command table, and the building of datagrams
// from command-line words.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli.h"

namespace {

// What the terminal shows goes into a pipe the test reads.
struct editor_fixture {
    line_editor ed;
    int pipe_fd[2] = {-1, -1};
    unsigned where = CLI_AP | CLI_BUILTIN;
    editor_fixture() {
        EXPECT_EQ(pipe2(pipe_fd, O_NONBLOCK), 0);
        ed.out_fd = pipe_fd[1];
        ed.ctx = this;
        ed.complete = [](void *ctx, const char *prefix, size_t len, const char **out, size_t max) {
            return cli_complete(prefix, len, static_cast<editor_fixture *>(ctx)->where, out, max);
        };
        ed.takes_args = [](void *, const char *name) {
            const cli_command *c = cli_find_command(name, strlen(name), CLI_ANY | CLI_BUILTIN);
            return c && c->args[0] == '<';
        };
    }
    ~editor_fixture() {
        close(pipe_fd[0]);
        close(pipe_fd[1]);
    }
    edit_result type(const std::string &keys) {
        edit_result r = edit_result::more;
        for (char k : keys)
            r = editor_feed(&ed, uint8_t(k));
        return r;
    }
    std::string line() const { return std::string(ed.buf, ed.len); }
    std::string shown() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_fd[0], buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        return out;
    }
};

TEST(line_editor, editing_keys_change_the_line_where_the_cursor_is) {
    struct row {
        const char *keys;
        const char *line;
        size_t pos;
    };
    const row rows[] = {
        {"abc", "abc", 3},
        {"abc\x01X", "Xabc", 1},                 // Ctrl-A
        {"abc\x01\x05X", "abcX", 4},             // Ctrl-E
        {"abc\x1b[D\x1b[DX", "aXbc", 2},         // left twice
        {"abc\x1b[D\x1b[D\x1b[CX", "abXc", 3},   // and right
        {"abc\x02\x02\x06X", "abXc", 3},         // Ctrl-B, Ctrl-F
        {"ab\x1b[HX\x1b[FY", "XabY", 4},         // Home, End
        {"ab\x1b[1~X\x1b[4~Y", "XabY", 4},       // Home, End as vt220 keys
        {"ab\x1bOHX", "Xab", 1},                 // Home in application mode
        {"abc\x1b[D\x0b", "ab", 2},              // Ctrl-K
        {"abc\x1b[D\x15", "c", 0},               // Ctrl-U
        {"set ssid  \x17", "set ", 4},           // Ctrl-W over blanks and a word
        {"a b\x1b[D\x17", "b", 0},               // Ctrl-W before the cursor only
        {"abc\x7f", "ab", 2},                    // Backspace
        {"abc\x08", "ab", 2},                    // Ctrl-H
        {"abc\x1b[D\x1b[D\x1b[3~", "ac", 1},     // Delete
        {"abc\x1b[H\x04", "bc", 0},              // Ctrl-D deletes on a line
        {"abc\x03", "", 0},                      // Ctrl-C drops the line
        {"a\x1b[1;5CZ", "aZ", 2},                // modified arrows move too
        {"a\xc3\xa9\x1b[DX", "aX\xc3\xa9", 2},   // é is one column
        {"a\xc3\xa9\x7f", "a", 1},               // and goes in one Backspace
        {"\x1b[D\x7f\x1b[3~\x15", "", 0},        // nothing to do at the edges
    };
    for (const row &r : rows) {
        editor_fixture f;
        EXPECT_EQ(f.type(r.keys), edit_result::more) << r.keys;
        EXPECT_EQ(f.line(), r.line) << "keys: " << testing::PrintToString(std::string(r.keys));
        EXPECT_EQ(f.ed.pos, r.pos) << "keys: " << testing::PrintToString(std::string(r.keys));
    }
}

TEST(line_editor, enter_ends_a_line_and_ctrl_d_on_an_empty_one_ends_input) {
    editor_fixture f;
    EXPECT_EQ(f.type("PING\r"), edit_result::line);
    EXPECT_EQ(f.line(), "PING");
    editor_reset(&f.ed);
    EXPECT_EQ(f.type("\x04"), edit_result::eof);
    // The line is redrawn after the prompt with the cursor put back.
    editor_fixture g;
    g.ed.prompt = "wlan0> ";
    g.type("abc\x1b[D\x1b[D");
    const std::string out = g.shown();
    EXPECT_NE(out.rfind("\rwlan0> abc\x1b[K\x1b[2D"), std::string::npos) << testing::PrintToString(out);
}

TEST(line_editor, history_goes_back_and_forth_and_keeps_the_line_being_typed) {
    editor_fixture f;
    editor_history_add(&f.ed, "PING");
    editor_history_add(&f.ed, "GET_CONFIG");
    editor_history_add(&f.ed, "GET_CONFIG"); // a repeat is kept once
    editor_history_add(&f.ed, "   ");        // blank lines are not kept
    editor_reset(&f.ed);
    f.type("dra");
    f.type("\x1b[A");
    EXPECT_EQ(f.line(), "GET_CONFIG");
    f.type("\x1b[A");
    EXPECT_EQ(f.line(), "PING");
    f.type("\x1b[A");
    EXPECT_EQ(f.line(), "PING") << "the oldest entry stays";
    f.type("\x1b[B");
    EXPECT_EQ(f.line(), "GET_CONFIG");
    f.type("\x0e"); // Ctrl-N
    EXPECT_EQ(f.line(), "dra") << "back at the line being typed";
    f.type("\x10X"); // Ctrl-P, then edit the entry
    EXPECT_EQ(f.line(), "GET_CONFIGX");
    f.type("\x1b[A\x1b[B");
    EXPECT_EQ(f.line(), "GET_CONFIG") << "editing a shown entry does not change the history";

    for (int i = 0; i < int(CLI_HISTORY_MAX) + 5; i++)
        editor_history_add(&f.ed, ("cmd " + std::to_string(i)).c_str());
    ASSERT_EQ(f.ed.count, CLI_HISTORY_MAX);
    EXPECT_STREQ(f.ed.history[0], "cmd 5");
    EXPECT_STREQ(f.ed.history[CLI_HISTORY_MAX - 1], "cmd 104");
}

TEST(line_editor, tab_completes_command_names_of_the_daemon_in_its_spelling) {
    struct row {
        const char *keys;
        const char *line;
        unsigned where;
    };
    const row rows[] = {
        {"pi\t", "PING", CLI_AP},                   // no arguments: no blank
        {"new\t", "NEW_STA ", CLI_AP},              // arguments follow
        {"sta_f\t", "STA_FIRST", CLI_AP},
        {"st\t", "STA", CLI_AP | CLI_BUILTIN},      // what the candidates share
        {"stat\t", "STATUS", CLI_STATION},          // STATUS and STATUS-VERBOSE
        {"stat\t", "stations", CLI_AP | CLI_BUILTIN},
        {"get_co\t", "get_co", CLI_STATION},        // the station has no GET_CONFIG
        {"stati\t", "stati", CLI_STATION},          // the client's own: only where they work
        {"stati\t", "stations", CLI_AP},
        {"qu\t", "quit", CLI_GLOBAL},
        {"interface_a\t", "INTERFACE_ADD ", CLI_GLOBAL},
        {"zz\t", "zz", CLI_AP},
        {"NEW_STA 02\t", "NEW_STA 02", CLI_AP},     // only the command name
        {"  pi\t", "  PING", CLI_AP},
        {"pxyz\x1b[D\x1b[D\x1b[Di\t", "PING", CLI_AP}, // the whole word is replaced
    };
    for (const row &r : rows) {
        editor_fixture f;
        f.where = r.where;
        f.type(r.keys);
        EXPECT_EQ(f.line(), r.line) << "keys: " << testing::PrintToString(std::string(r.keys));
    }

    // Tab twice lists the candidates when they share nothing more.
    editor_fixture f;
    f.type("STA\t");
    EXPECT_EQ(f.shown().find("STA_FIRST"), std::string::npos);
    f.type("\t");
    EXPECT_NE(f.shown().find("\nSTA_FIRST  STA_NEXT  STA  stations\n"), std::string::npos);
    EXPECT_EQ(f.line(), "STA");
}

TEST(cli_commands, datagrams_are_built_from_command_line_words) {
    struct row {
        std::vector<const char *> words;
        unsigned where;
        const char *text;
    };
    const row rows[] = {
        {{"ping"}, CLI_ANY, "PING"},
        {{"new_sta", "02:00:00:00:00:01"}, CLI_ANY, "NEW_STA 02:00:00:00:00:01"},
        {{"level", "2"}, CLI_ANY, "LEVEL 2"},
        {{"SET_NETWORK", "0", "ssid", "\"my net\""}, CLI_ANY, "SET_NETWORK 0 ssid \"my net\""},
        {{"interface_add", "wlan0", "", "nl80211"}, CLI_GLOBAL, "INTERFACE_ADD wlan0\t\tnl80211"},
        {{"NoSuch", "a"}, CLI_ANY, "NoSuch a"},
        {{"status"}, CLI_AP, "status"}, // not a command of this daemon: as given
    };
    for (const row &r : rows) {
        char buf[128];
        const int n = cli_build_command(buf, sizeof(buf), r.words.data(), r.words.size(), r.where);
        ASSERT_GE(n, 0) << r.text;
        EXPECT_EQ(std::string(buf, size_t(n)), r.text);
    }
    const char *words[] = {"NOTE", "0123456789"};
    char small[15];
    EXPECT_EQ(cli_build_command(small, sizeof(small), words, 2, CLI_ANY), -1) << "no room for the zero";
    char fits[16];
    EXPECT_EQ(cli_build_command(fits, sizeof(fits), words, 2, CLI_ANY), 15);
}

TEST(cli_commands, refusals_are_told_apart_from_answers) {
    struct row {
        const char *reply;
        bool failed;
    };
    const row rows[] = {
        {"FAIL\n", true},    {"FAIL-BUSY\n", true}, {"UNKNOWN COMMAND\n", true}, {"OK\n", false},
        {"", false},         {"FAI", false},        {"PONG\n", false},           {"2.0-devel", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(cli_reply_failed(r.reply, strlen(r.reply)), r.failed) << r.reply;
}

} // namespace
