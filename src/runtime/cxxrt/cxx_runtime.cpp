// The few C++ runtime pieces the product uses, so that the release binary
// needs no C++ runtime library on the target (a router's flash holds the
// program, not a 2 MB library for nine symbols). Built with -fno-exceptions
// and -fno-threadsafe-statics, the code asks the runtime only for the
// allocation operators, std::nothrow and the helpers that the standard
// containers call where they would throw. Linked into the release
// executable only; tests and sanitizer builds use the toolchain's runtime.
#include <bits/functexcept.h>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void fatal(const char *what) {
    // Nothing is left to unwind to: say why and stop, as an uncaught
    // exception would.
    fprintf(stderr, "fatal: %s\n", what);
    abort();
}

void *allocate(std::size_t n) {
    void *p = malloc(n ? n : 1);
    if (!p)
        fatal("out of memory");
    return p;
}

// Types aligned beyond what malloc promises (16-octet AES state on 32-bit
// targets, whose malloc gives 8).
void *allocate_aligned(std::size_t n, std::align_val_t a) noexcept {
    void *p = nullptr;
    std::size_t align = static_cast<std::size_t>(a);
    if (align < sizeof(void *))
        align = sizeof(void *);
    if (posix_memalign(&p, align, n ? n : 1))
        return nullptr;
    return p;
}

} // namespace

namespace std {
const nothrow_t nothrow{};

void __throw_bad_alloc() { fatal("out of memory"); }
void __throw_bad_array_new_length() { fatal("bad array new length"); }
void __throw_length_error(const char *what) { fatal(what); }
} // namespace std

// A plain new never returns null; the nothrow forms do, and that is what
// the product uses where a failed allocation abandons one operation.
void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return malloc(n ? n : 1); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return malloc(n ? n : 1); }

void *operator new(std::size_t n, std::align_val_t a) {
    void *p = allocate_aligned(n, a);
    if (!p)
        fatal("out of memory");
    return p;
}
void *operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate_aligned(n, a);
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate_aligned(n, a);
}

void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, std::size_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
