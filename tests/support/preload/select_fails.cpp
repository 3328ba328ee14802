// Preloaded into a daemon under test: every select() fails as it would
// with a descriptor closed behind the loop's back.
#include <cerrno>
#include <sys/select.h>

extern "C" int select(int, fd_set *, fd_set *, fd_set *, timeval *) {
    errno = EBADF;
    return -1;
}
