// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into the program under test: read() on the file named by FAILREAD_PATH fails with EIO
// once FAILREAD_AFTER bytes of it have been read, as a failing disk or a dropped network mount
// does. Every other descriptor reads normally.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

using ReadFn = ssize_t (*)(int, void *, size_t);

long long g_done = 0;

bool isTarget(int fd)
{
    const char *path = std::getenv("FAILREAD_PATH");
    if (!path)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strcmp(target, path) == 0;
}

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    static ReadFn real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    if (!isTarget(fd))
        return real(fd, buf, count);
    const long long after = std::atoll(std::getenv("FAILREAD_AFTER") ? std::getenv("FAILREAD_AFTER") : "0");
    if (g_done >= after) {
        errno = EIO;
        return -1;
    }
    if (count > size_t(after - g_done))
        count = size_t(after - g_done);
    const ssize_t n = real(fd, buf, count);
    if (n > 0)
        g_done += n;
    return n;
}
