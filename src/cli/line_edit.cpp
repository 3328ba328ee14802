// A one-line editor for a terminal in raw mode: cursor keys, history,
// Ctrl-A/E/K/U/W, and completion of the first word. Octets go in one at a
// time, so the editor never blocks and events can be printed between keys.
// Cursor movement counts UTF-8 sequences as one column each.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"

namespace {

// Turns single octets into edits of one line, held in a line_editor between calls. editor_feed
// first finishes a pending escape sequence, then maps the octet to a helper that changes buf, len
// and pos, and most keys end in a full redraw. The helpers keep pos <= len <= CLI_LINE_MAX and buf
// terminated, which the redraw and completion rely on. A finished line stays in buf for the
// caller, who must call editor_reset before feeding the next one and adds to the history
// separately.
constexpr uint8_t ctrl(char c) { return uint8_t(c & 0x1f); }
// Bounds the array on complete()'s stack; further candidates are neither listed nor used for the
// common prefix.
constexpr size_t max_candidates = 128;

bool continuation(uint8_t c) { return (c & 0xc0) == 0x80; }

// Continues after short writes and gives up on an error, so a failing terminal loses output but
// leaves the edit state intact.
void put(const line_editor *e, const char *s, size_t n) {
    while (n > 0) {
        const ssize_t w = write(e->out_fd, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= size_t(w);
    }
}
void put(const line_editor *e, const char *s) { put(e, s, strlen(s)); }

size_t columns(const char *s, size_t n) {
    size_t cols = 0;
    for (size_t i = 0; i < n; i++)
        cols += !continuation(uint8_t(s[i]));
    return cols;
}

// Steps back at least one octet, then on to the lead octet, so the cursor does not stop inside a
// UTF-8 sequence. At 0 it stays at 0.
size_t prev_char(const line_editor *e, size_t p) {
    while (p > 0 && continuation(uint8_t(e->buf[--p]))) {
    }
    return p;
}
size_t next_char(const line_editor *e, size_t p) {
    if (p < e->len)
        p++;
    while (p < e->len && continuation(uint8_t(e->buf[p])))
        p++;
    return p;
}

// Removes [from, to) and keeps the cursor on the same character if it was behind the gap: in
// "abcdef" with pos 5, erasing 1 to 3 leaves "adef" and pos 3. A cursor within the gap moves to
// from.
void erase(line_editor *e, size_t from, size_t to) {
    if (to <= from)
        return;
    memmove(e->buf + from, e->buf + to, e->len - to);
    e->len -= to - from;
    e->buf[e->len] = '\0';
    if (e->pos > to)
        e->pos -= to - from;
    else if (e->pos > from)
        e->pos = from;
}

// All or nothing: text that would pass the limit changes nothing. buf has one octet more than the
// limit, for the terminator.
bool insert(line_editor *e, const char *s, size_t n) {
    if (e->len + n > CLI_LINE_MAX)
        return false;
    memmove(e->buf + e->pos + n, e->buf + e->pos, e->len - e->pos);
    memcpy(e->buf + e->pos, s, n);
    e->len += n;
    e->pos += n;
    e->buf[e->len] = '\0';
    return true;
}

void load(line_editor *e, const char *text) {
    const size_t n = strnlen(text, CLI_LINE_MAX);
    memcpy(e->buf, text, n);
    e->buf[n] = '\0';
    e->len = e->pos = n;
}

void history_move(line_editor *e, bool older) {
    if (older) {
        if (e->browse == 0)
            return;
        // The draft is saved only when leaving the new line, and before load overwrites buf.
        // Changes made to a recalled entry are lost on the next move, as history itself is not
        // edited.
        if (e->browse == e->count)
            memcpy(e->draft, e->buf, e->len + 1);
        load(e, e->history[--e->browse]);
    } else {
        if (e->browse >= e->count)
            return;
        ++e->browse;
        load(e, e->browse == e->count ? e->draft : e->history[e->browse]);
    }
}

void list_candidates(line_editor *e, const char *const *names, size_t n) {
    put(e, "\n");
    for (size_t i = 0; i < n; i++) {
        if (i)
            put(e, "  ");
        put(e, names[i]);
    }
    put(e, "\n");
}

void complete(line_editor *e) {
    size_t start = 0;
    while (start < e->len && e->buf[start] == ' ')
        start++;
    // The pos test must come before memchr, whose length pos - start would otherwise wrap. Any
    // blank between start and the cursor means an argument is being typed, which is not completed.
    if (!e->complete || e->pos < start || memchr(e->buf + start, ' ', e->pos - start)) {
        put(e, "\a");
        return;
    }
    const char *names[max_candidates];
    size_t n = e->complete(e->ctx, e->buf + start, e->pos - start, names, max_candidates);
    if (n > max_candidates)
        n = max_candidates;
    if (n == 0) {
        put(e, "\a");
        return;
    }
    // What all candidates share, in the spelling of the first.
    size_t common = strlen(names[0]);
    // Shrinks the prefix candidate by candidate, ignoring case: STATUS, STATUS-VERBOSE and
    // STA_AUTOCONNECT go from 6 to 6 to 3, leaving "STA".
    for (size_t i = 1; i < n; i++) {
        size_t k = 0;
        while (k < common && names[i][k] && strncasecmp(names[0] + k, names[i] + k, 1) == 0)
            k++;
        common = k;
    }
    const size_t typed = e->pos - start;
    // Several candidates and nothing to add: the first Tab rings the bell, the second in a row
    // lists them. "stat" still grows to STATUS, but another Tab then finds 6 shared and 6 typed
    // and ends here.
    if (n > 1 && common <= typed) {
        if (e->last_tab)
            list_candidates(e, names, n);
        else
            put(e, "\a");
        return;
    }
    // Replace the whole word under the cursor with the completion.
    size_t end = e->pos;
    while (end < e->len && e->buf[end] != ' ')
        end++;
    erase(e, start, end);
    e->pos = start;
    insert(e, names[0], common);
    // The blank is left out when one already follows, as when completing a name in front of
    // existing arguments. At the end of the line buf[pos] is the terminator, so the read is valid.
    if (n == 1 && e->takes_args && e->takes_args(e->ctx, names[0]) && e->buf[e->pos] != ' ')
        insert(e, " ", 1);
}

// The final octet of an escape sequence: cursor keys and their kin.
void escape_final(line_editor *e, uint8_t c) {
    switch (c) {
    case 'A':
        history_move(e, true);
        break;
    case 'B':
        history_move(e, false);
        break;
    case 'C':
        e->pos = next_char(e, e->pos);
        break;
    case 'D':
        e->pos = prev_char(e, e->pos);
        break;
    case 'H':
        e->pos = 0;
        break;
    case 'F':
        e->pos = e->len;
        break;
    // Keys sent as a number and a tilde: 1 or 7 is Home, 4 or 8 End, 3 Delete. Other numbers do
    // nothing.
    case '~':
        if (e->param == 1 || e->param == 7)
            e->pos = 0;
        else if (e->param == 4 || e->param == 8)
            e->pos = e->len;
        else if (e->param == 3)
            erase(e, e->pos, next_char(e, e->pos));
        break;
    default:
        break;
    }
}

} // namespace

// The entries are strdup copies owned by the editor; the deleted copy operations keep two editors
// from freeing the same ones.
line_editor::~line_editor() {
    for (size_t i = 0; i < count; i++)
        free(history[i]);
}

void editor_redraw(line_editor *e) {
    char out[CLI_LINE_MAX + 256];
    int n = snprintf(out, sizeof(out), "\r%s%s\x1b[K", e->prompt, e->buf);
    if (n < 0)
        return;
    // snprintf returns the length it wanted, so a long prompt that was cut must be clamped to what
    // out really holds.
    size_t used = size_t(n) < sizeof(out) ? size_t(n) : sizeof(out) - 1;
    const size_t back = columns(e->buf + e->pos, e->len - e->pos);
    // Skipped for 0 because terminals take a count of 0 as 1 and would move the cursor left.
    if (back > 0) {
        n = snprintf(out + used, sizeof(out) - used, "\x1b[%zuD", back);
        if (n > 0)
            used += size_t(n) < sizeof(out) - used ? size_t(n) : 0;
    }
    put(e, out, used);
}

void editor_hide(line_editor *e) { put(e, "\r\x1b[K"); }

void editor_reset(line_editor *e) {
    e->len = e->pos = 0;
    e->buf[0] = '\0';
    e->browse = e->count;
    e->esc = 0;
    e->last_tab = false;
}

void editor_history_add(line_editor *e, const char *line) {
    if (strspn(line, " ") == strlen(line))
        return;
    if (e->count && strcmp(e->history[e->count - 1], line) == 0)
        return;
    // Copied before the oldest entry is dropped, so a failed allocation leaves the history whole.
    char *copy = strdup(line);
    if (!copy)
        return;
    if (e->count == CLI_HISTORY_MAX) {
        free(e->history[0]);
        memmove(e->history, e->history + 1, (CLI_HISTORY_MAX - 1) * sizeof(e->history[0]));
        e->count--;
    }
    e->history[e->count++] = copy;
    e->browse = e->count;
}

edit_result editor_feed(line_editor *e, uint8_t c) {
    if (e->esc == 1) {
        e->esc = (c == '[' || c == 'O') ? 2 : 0;
        e->param = 0;
        return edit_result::more;
    }
    if (e->esc == 2) {
        if (c >= '0' && c <= '9') {
            // Stops growth at four digits, so a long run of digits cannot overflow the int.
            if (e->param < 1000)
                e->param = e->param * 10 + (c - '0');
            return edit_result::more;
        }
        // Parameters are not kept apart: ESC [ 1 ; 5 C collects 15, and the final C still moves
        // right because letters ignore the number.
        if (c == ';')
            return edit_result::more;
        e->esc = 0;
        e->last_tab = false;
        escape_final(e, c);
        editor_redraw(e);
        return edit_result::more;
    }

    const bool tab = c == '\t';
    switch (c) {
    case '\r':
    case '\n':
        put(e, "\n");
        e->last_tab = false;
        return edit_result::line;
    case 0x1b:
        e->esc = 1;
        return edit_result::more;
    case '\t':
        complete(e);
        break;
    case ctrl('A'):
        e->pos = 0;
        break;
    case ctrl('E'):
        e->pos = e->len;
        break;
    case ctrl('B'):
        e->pos = prev_char(e, e->pos);
        break;
    case ctrl('F'):
        e->pos = next_char(e, e->pos);
        break;
    case ctrl('K'):
        erase(e, e->pos, e->len);
        break;
    case ctrl('U'):
        erase(e, 0, e->pos);
        break;
    // Skips blanks first, then the word: "set foo  " with the cursor at the end becomes "set ".
    case ctrl('W'): {
        size_t p = e->pos;
        while (p > 0 && e->buf[p - 1] == ' ')
            p--;
        while (p > 0 && e->buf[p - 1] != ' ')
            p--;
        erase(e, p, e->pos);
        break;
    }
    case ctrl('H'):
    case 0x7f:
        erase(e, prev_char(e, e->pos), e->pos);
        break;
    case ctrl('D'):
        if (e->len == 0) {
            put(e, "\n");
            return edit_result::eof;
        }
        erase(e, e->pos, next_char(e, e->pos));
        break;
    case ctrl('C'):
        put(e, "^C\n");
        editor_reset(e);
        break;
    case ctrl('L'):
        put(e, "\x1b[H\x1b[2J");
        break;
    case ctrl('P'):
        history_move(e, true);
        break;
    case ctrl('N'):
        history_move(e, false);
        break;
    default:
        // Octets from 0x80 up are accepted too, so a UTF-8 character enters one octet per call.
        if (c >= 0x20 && c != 0x7f) {
            const char ch = char(c);
            if (!insert(e, &ch, 1))
                put(e, "\a");
        }
        break;
    }
    // Set after the switch, so that complete() still sees whether the previous key was Tab.
    e->last_tab = tab;
    editor_redraw(e);
    return edit_result::more;
}
