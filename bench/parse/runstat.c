/*
 * Runs a command once and prints its wall time in seconds and its peak
 * resident set in KiB: "runstat: SECONDS KIB".
 *
 * The benchmark starts commands through this small program rather than
 * from Python because Linux carries the resident set of the process that
 * forked over into the peak of the program it executes: started from the
 * interpreter, every command would seem to need at least its ~15 MB.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    struct timespec t0, t1;
    struct rusage ru;
    int status;

    if (argc < 2) {
        fprintf(stderr, "usage: runstat command [arg ...]\n");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    if (wait4(pid, &status, 0, &ru) == -1) {
        perror("wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    fprintf(stderr, "runstat: %.6f %ld\n",
            (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9,
            ru.ru_maxrss);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
