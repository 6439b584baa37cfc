/*
 * Code that runs in the front end's children between fork and exec: the
 * direct-mode command child and the executable fallback for files the
 * kernel will not run.
 *
 * Invariant: nothing here allocates from the heap, throws or touches
 * stdio on the success path; the descriptors the child inherited from the
 * event loop are closed and the signal dispositions are back to the
 * defaults before exec_setup runs any policy code.
 */
#include <sys/mman.h>
#include <sys/socket.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <paths.h>
#include <unistd.h>

#include "src/exec.h"
#include "src/exec_ban.h"

/* Under the execution ban only the slot's address may be executed (exec_ban.cpp). */
static int slot_execve(const char *path, char *const argv[], char *const envp[])
{
    const char *slot = exec_slot_path(path);
    return slot != nullptr ? execve(slot, argv, envp) : -1;
}

int my_execve(const char *path, char *const argv[], char *const envp[])
{
    slot_execve(path, argv, envp);
    if (errno != ENOEXEC) return -1;

    /*
     * Not a format the kernel knows: run it as a shell script, as a shell
     * would. The vector is mapped rather than allocated so this stays safe
     * to call after fork.
     */
    size_t argc = 0;
    while (argv[argc] != nullptr)
        argc++;
    const size_t tail = argc > 0 ? argc : 1; /* old argv[1..argc], or just the null */
    const size_t size = (tail + 2) * sizeof(char *);
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return -1;
    auto **nargv = static_cast<char **>(mem);
    nargv[0] = const_cast<char *>("sh");
    nargv[1] = const_cast<char *>(path);
    if (argc > 0)
        memcpy(nargv + 2, argv + 1, argc * sizeof(char *));
    else
        nargv[2] = nullptr;
    slot_execve(_PATH_BSHELL, nargv, envp);
    const int saved_errno = errno;
    munmap(mem, size);
    errno = saved_errno;
    return -1;
}

void closefrom_except(int lowfd, int keep)
{
    if (keep < lowfd) {
        closefrom(lowfd);
        return;
    }
    if (keep > lowfd)
        (void)close_range(static_cast<unsigned int>(lowfd), static_cast<unsigned int>(keep - 1), 0);
    closefrom(keep + 1);
}

void exec_cmnd(struct command_details *details, int sv[2])
{
    close(sv[0]);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    (void)fcntl(sv[1], F_SETFD, FD_CLOEXEC);
    restore_signals();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (exec_setup(details, nullptr, -1)) {
        /*
         * The back channel is close-on-exec and must survive until then:
         * it is how an execution failure reaches the front end.
         */
        if (details->closefrom >= 0) closefrom_except(details->closefrom, sv[1]);
        my_execve(details->command, details->argv, details->envp);
    }
    struct command_status cstat = {CS_ERRNO, errno};
    ssize_t ignored = send(sv[1], &cstat, sizeof(cstat), 0);
    (void)ignored;
    _exit(1);
}
