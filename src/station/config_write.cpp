// Writing the station configuration back (SAVE_CONFIG). The new text goes
// to a temporary file beside the old one, which is replaced by a rename
// only once everything is on disk: the file holds PSKs, so it keeps its
// mode, and a crash part-way leaves the old file whole.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/runtime.h"
#include "station/config.h"
#include "station/config_internal.h"

namespace {

// Oldest blob first, so that reading the file back (which puts each blob
// at the head) gives the same list and the same text on the next write.
int write_blobs(FILE *f, const named_blob *b) {
    if (!b)
        return 0;
    if (write_blobs(f, b->next) < 0)
        return -1;
    char *text = base64_encode_text(b->data, b->len, nullptr);
    if (!text)
        return -1;
    fprintf(f, "\nblob-base64-%s={\n%s}\n", b->name, text);
    free(text);
    return 0;
}

void sync_folder(const char *file) {
    char *copy = strdup(file);
    if (!copy)
        return;
    int fd = open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    free(copy);
}

} // namespace

int config_write(const char *path, const sta_config *conf) {
    debug_print(MSG_DEBUG, "Writing configuration file '%s'", path);
    // Replace what a symbolic link points at, not the link.
    char *target = realpath(path, nullptr);
    const char *dest = target ? target : path;
    struct stat st;
    bool existed = stat(dest, &st) == 0;
    mode_t mode = existed ? (st.st_mode & 07777) : 0600;

    size_t tlen = strlen(dest) + sizeof(".XXXXXX");
    auto *tmp = static_cast<char *>(malloc(tlen));
    int fd = -1;
    if (tmp) {
        snprintf(tmp, tlen, "%s.XXXXXX", dest);
        fd = mkostemp(tmp, O_CLOEXEC);
    }
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        debug_print(MSG_DEBUG, "Failed to open '%s' for writing", path);
        if (fd >= 0) {
            close(fd);
            unlink(tmp);
        }
        free(tmp);
        free(target);
        return -1;
    }
    fchmod(fd, mode);
    if (existed && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) < 0)
        debug_print(MSG_DEBUG, "Could not keep the owner of '%s': %s", path, strerror(errno));

    bool ok = global_write_all(f, conf) == 0;
    for (const network_block *b = conf->networks; ok && b; b = b->next) {
        fputs("\nnetwork={\n", f);
        ok = network_write_fields(f, b) == 0;
        fputs("}\n", f);
    }
    bool blobs_ok = ok && write_blobs(f, conf->blobs) == 0;
    ok = blobs_ok && fflush(f) == 0 && !ferror(f) && fsync(fd) == 0;
    ok = (fclose(f) == 0) && ok;
    if (ok && rename(tmp, dest) == 0) {
        sync_folder(dest);
        debug_print(MSG_DEBUG, "Configuration file '%s' written %ssuccessfully", path, "");
        free(tmp);
        free(target);
        return 0;
    }
    unlink(tmp);
    free(tmp);
    free(target);
    if (!blobs_ok)
        debug_print(MSG_DEBUG, "Configuration file '%s' written %ssuccessfully", path, "un");
    else
        debug_print(MSG_ERROR, "Failed to write configuration file '%s': %s", path, strerror(errno));
    return -1;
}
