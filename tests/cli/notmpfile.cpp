// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into the program under test: opening with O_TMPFILE fails with EOPNOTSUPP, as on a file
// system without unnamed files, so that the named temporary file is used. Every other open works.

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);

// O_TMPFILE is more than one bit on Linux and contains O_DIRECTORY. Comparing against the whole
// mask keeps a plain open of a folder with O_DIRECTORY from being taken for an unnamed file.
bool unnamed(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE;
}

// Callers pass a mode only with O_CREAT or O_TMPFILE, and reading an argument that was not passed
// is undefined. For open(path, O_RDONLY) this gives 0, which the real function ignores.
mode_t modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || unnamed(flags) ? mode_t(va_arg(args, int)) : 0;
}

// Fails as a system call does, with errno set and -1 returned, so the caller can take its fallback
// path.
int refused()
{
    errno = EOPNOTSUPP;
    return -1;
}

} // namespace

// RTLD_NEXT finds the next definition after this library, so the call reaches the real function
// and not this one again. The static keeps the address after the first call.
#define VESK_NOTMPFILE_OPEN(name)                                                                            \
    extern "C" int name(const char *path, int flags, ...)                                                    \
    {                                                                                                        \
        static OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, #name));                              \
        va_list args;                                                                                        \
        va_start(args, flags);                                                                               \
        const mode_t mode = modeOf(flags, args);                                                             \
        va_end(args);                                                                                        \
        return unnamed(flags) ? refused() : real(path, flags, mode);                                         \
    }
// The same for the variants that take a folder descriptor, which is handed on untouched.
#define VESK_NOTMPFILE_OPENAT(name)                                                                          \
    extern "C" int name(int dir, const char *path, int flags, ...)                                           \
    {                                                                                                        \
        static OpenAtFn real = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, #name));                          \
        va_list args;                                                                                        \
        va_start(args, flags);                                                                               \
        const mode_t mode = modeOf(flags, args);                                                             \
        va_end(args);                                                                                        \
        return unnamed(flags) ? refused() : real(dir, path, flags, mode);                                    \
    }

// The 64 names are symbols of their own: a program built for large files may call those, and would
// pass by a wrapper of the plain names.
VESK_NOTMPFILE_OPEN(open)
VESK_NOTMPFILE_OPEN(open64)
VESK_NOTMPFILE_OPENAT(openat)
VESK_NOTMPFILE_OPENAT(openat64)
