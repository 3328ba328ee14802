// cvctl, the command-line client of both personalities' control sockets:
// the table of commands each daemon knows, and a small line editor for the
// interactive mode (raw terminal, history, completion of command names).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

// Which sockets know a command.
enum : unsigned {
    CLI_AP = 1u,       // corvane, per BSS
    CLI_STATION = 2u,  // tessaly, per interface
    CLI_GLOBAL = 4u,   // tessaly's global socket (-g)
    CLI_BUILTIN = 8u,  // handled by the client itself
    CLI_ANY = CLI_AP | CLI_STATION | CLI_GLOBAL,
};

struct cli_command {
    const char *name;
    const char *args; // argument synopsis, "" for none
    const char *help;
    // The sockets that know it; the client's own commands carry
    // CLI_BUILTIN and the sockets they make sense on.
    unsigned where;
    // Separator the client puts between the arguments given on its command
    // line (the global INTERFACE_ADD takes tab-separated fields).
    char separator;
};

// Every command, daemon commands first, in the order help lists them.
extern const cli_command cli_commands[];
extern const size_t cli_command_count;

// The command named `word` (first len characters, compared without regard
// to case) that one of the sockets in `where` knows; null when none does.
const cli_command *cli_find_command(const char *word, size_t len, unsigned where);

// Whether a command is offered (completion, help) to a user of the sockets
// in `where`: the client's own commands only where they make sense.
inline bool cli_offered(const cli_command &c, unsigned where) { return (c.where & where & CLI_ANY) != 0; }

// Names of the commands offered in `where` that start with the prefix
// (without regard to case), in table order; returns how many there are and
// stores up to max of them.
size_t cli_complete(const char *prefix, size_t len, unsigned where, const char **out, size_t max);

// Builds the datagram from the client's command-line words: the first word
// in the command's own spelling when it is a known command, the rest joined
// by its separator (a blank when unknown). The text is cut to fit; returns
// its length, or -1 when it does not fit.
int cli_build_command(char *buf, size_t size, const char *const *words, size_t count, unsigned where);

// Whether a reply means the daemon refused the command: "FAIL..." or
// "UNKNOWN COMMAND".
bool cli_reply_failed(const char *reply, size_t len);

// ---------------------------------------------------------------------------
// Line editor
// ---------------------------------------------------------------------------

inline constexpr size_t CLI_LINE_MAX = 4095;
inline constexpr size_t CLI_HISTORY_MAX = 100;

// Candidates for completing the first word of a line (see cli_complete).
using cli_complete_fn = size_t (*)(void *ctx, const char *prefix, size_t len, const char **out, size_t max);
// Whether a completed name takes arguments (then a blank follows it).
using cli_takes_args_fn = bool (*)(void *ctx, const char *name);

enum class edit_result : uint8_t {
    more,      // keep feeding
    line,      // a line is complete: line_editor::buf
    eof,       // Ctrl-D on an empty line
};

struct line_editor {
    int out_fd = 1;
    const char *prompt = "> ";
    char buf[CLI_LINE_MAX + 1] = {};
    size_t len = 0, pos = 0;
    // History, oldest first; `browse` is the entry shown, == count while
    // the new line is edited (kept in `draft`).
    char *history[CLI_HISTORY_MAX] = {};
    size_t count = 0, browse = 0;
    char draft[CLI_LINE_MAX + 1] = {};
    // Escape sequence being read: 0 none, 1 after ESC, 2 after ESC [ or
    // ESC O; parameter digits collected in `param`.
    int esc = 0;
    int param = 0;
    bool last_tab = false;
    cli_complete_fn complete = nullptr;
    cli_takes_args_fn takes_args = nullptr;
    void *ctx = nullptr;

    line_editor() = default;
    line_editor(const line_editor &) = delete;
    line_editor &operator=(const line_editor &) = delete;
    ~line_editor();
};

// Handles one octet typed at the terminal and redraws as needed.
edit_result editor_feed(line_editor *e, uint8_t c);
// Draws the prompt and the line with the cursor in place.
void editor_redraw(line_editor *e);
// Clears the line on the terminal, so other output can go there; redraw
// afterwards.
void editor_hide(line_editor *e);
// Adds a line to the history (not blank lines, not a repeat of the last
// one); the oldest entry goes when it is full.
void editor_history_add(line_editor *e, const char *line);
// Starts a new empty line (the history position goes back to the end).
void editor_reset(line_editor *e);
