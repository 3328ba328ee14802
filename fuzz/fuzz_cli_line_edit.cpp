// Octets from a terminal into cvctl's line editor: escape sequences cut
// anywhere, completion and history, lines longer than the buffer. The
// line, cursor and history must stay consistent whatever arrives.
#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "cli/cli.h"

namespace {

int null_fd() {
    static int fd = open("/dev/null", O_WRONLY);
    return fd;
}

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    line_editor ed;
    ed.out_fd = null_fd();
    ed.complete = [](void *, const char *prefix, size_t len, const char **out, size_t max) {
        return cli_complete(prefix, len, CLI_ANY | CLI_BUILTIN, out, max);
    };
    ed.takes_args = [](void *, const char *name) {
        const cli_command *c = cli_find_command(name, strlen(name), CLI_ANY | CLI_BUILTIN);
        return c && c->args[0] == '<';
    };
    for (size_t i = 0; i < size; i++) {
        const edit_result r = editor_feed(&ed, data[i]);
        check(ed.pos <= ed.len && ed.len <= CLI_LINE_MAX && ed.buf[ed.len] == '\0' && strlen(ed.buf) == ed.len);
        check(ed.count <= CLI_HISTORY_MAX && ed.browse <= ed.count);
        if (r == edit_result::line) {
            editor_history_add(&ed, ed.buf);
            editor_reset(&ed);
        } else if (r == edit_result::eof) {
            editor_reset(&ed);
        }
    }
    return 0;
}
