// SPDX-License-Identifier: LGPL-2.1-or-later
// peakrss OUT PROGRAM ARGS...: runs the program and writes its peak resident memory in KiB (its
// own and that of the children it waited for) to the file OUT; exits with its status. A child of
// a large process starts with that process's pages counted, so the measuring parent must be small.

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 125;
    const pid_t pid = fork();
    if (pid < 0)
        return 125;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(126);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        return 125;
    if (FILE *f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%ld\n", ru.ru_maxrss);
        std::fclose(f);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
