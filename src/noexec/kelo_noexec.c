/*
 * kelo_noexec.so: preloaded into a command that must not start other
 * programs. Every exec-family function of the C library fails with
 * EACCES, and the constructor installs a system-call filter (after
 * setting no_new_privs) so that execve and execveat fail with EACCES
 * however they are reached: through libc internals, a raw syscall, or a
 * statically linked helper that inherits the filter.
 *
 * The command itself is already running when this library is loaded, so
 * the ban takes away the right to execute from here on, not the command.
 * If the filter cannot be installed the command is stopped rather than
 * left running without the ban it was promised.
 *
 * kelo does not rely on this library being loaded (the loader ignores it
 * for static and set-user-id programs): before executing the command it
 * installs a filter of its own that lets that one execve through and no
 * other. Where the library is loaded it adds a filter without that
 * exception and exec functions that fail at once, without a child.
 *
 * Self-contained on purpose: it is loaded into arbitrary programs.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NOEXEC_API __attribute__((visibility("default")))

#define DENY (SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA))
#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
/* Jump to the deny statement, which sits `to_deny` statements ahead. */
#define DENY_IF(nr, to_deny) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), (to_deny), 0)
#define RET(v) BPF_STMT(BPF_RET | BPF_K, (v))

#if defined(__x86_64__)
/* A 64-bit process can also enter through the i386 and x32 tables. */
#define X32_BIT 0x40000000U
static struct sock_filter filter[] = {
    LOAD(arch),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 7),
    LOAD(nr),
    DENY_IF(59, 4),            /* execve */
    DENY_IF(322, 3),           /* execveat */
    DENY_IF(X32_BIT | 520, 2), /* x32 execve */
    DENY_IF(X32_BIT | 545, 1), /* x32 execveat */
    RET(SECCOMP_RET_ALLOW),
    RET(DENY),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 5),
    LOAD(nr),
    DENY_IF(11, 2),  /* i386 execve */
    DENY_IF(358, 1), /* i386 execveat */
    RET(SECCOMP_RET_ALLOW),
    RET(DENY),
    /* No other table exists for an x86-64 process; refuse to guess. */
    RET(SECCOMP_RET_KILL_PROCESS),
};
#elif defined(__aarch64__)
static struct sock_filter filter[] = {
    LOAD(arch),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 0, 5),
    LOAD(nr),
    DENY_IF(__NR_execve, 2),
    DENY_IF(__NR_execveat, 1),
    RET(SECCOMP_RET_ALLOW),
    RET(DENY),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 0, 5),
    LOAD(nr),
    DENY_IF(11, 2),  /* arm execve */
    DENY_IF(387, 1), /* arm execveat */
    RET(SECCOMP_RET_ALLOW),
    RET(DENY),
    RET(SECCOMP_RET_KILL_PROCESS),
};
#else
#error "kelo_noexec: no system-call filter for this architecture"
#endif

static void fail(const char *what)
{
    const char *err = strerror(errno);
    static const char prefix[] = "kelo_noexec: unable to ban program execution: ";
    (void)!write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
    (void)!write(STDERR_FILENO, what, strlen(what));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, err, strlen(err));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(126);
}

__attribute__((constructor)) static void noexec_install_filter(void)
{
    struct sock_fprog prog = {
        .len = (unsigned short)(sizeof(filter) / sizeof(filter[0])),
        .filter = filter,
    };
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) fail("seccomp");
}

static int refuse(void)
{
    errno = EACCES;
    return -1;
}

NOEXEC_API int execve(const char *path, char *const argv[], char *const envp[])
{
    (void)path, (void)argv, (void)envp;
    return refuse();
}

NOEXEC_API int execv(const char *path, char *const argv[])
{
    (void)path, (void)argv;
    return refuse();
}

NOEXEC_API int execvp(const char *file, char *const argv[])
{
    (void)file, (void)argv;
    return refuse();
}

NOEXEC_API int execvpe(const char *file, char *const argv[], char *const envp[])
{
    (void)file, (void)argv, (void)envp;
    return refuse();
}

NOEXEC_API int execl(const char *path, const char *arg, ...)
{
    (void)path, (void)arg;
    return refuse();
}

NOEXEC_API int execle(const char *path, const char *arg, ...)
{
    (void)path, (void)arg;
    return refuse();
}

NOEXEC_API int execlp(const char *file, const char *arg, ...)
{
    (void)file, (void)arg;
    return refuse();
}

NOEXEC_API int fexecve(int fd, char *const argv[], char *const envp[])
{
    (void)fd, (void)argv, (void)envp;
    return refuse();
}

NOEXEC_API int execveat(int dirfd, const char *path, char *const argv[], char *const envp[],
                        int flags)
{
    (void)dirfd, (void)path, (void)argv, (void)envp, (void)flags;
    return refuse();
}

NOEXEC_API int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                           const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    (void)pid, (void)path, (void)actions, (void)attr, (void)argv, (void)envp;
    return EACCES;
}

NOEXEC_API int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                            const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    (void)pid, (void)file, (void)actions, (void)attr, (void)argv, (void)envp;
    return EACCES;
}

/* system(NULL) asks whether a shell is available: none is. */
NOEXEC_API int system(const char *command)
{
    if (command == NULL) return 0;
    return refuse();
}

NOEXEC_API FILE *popen(const char *command, const char *type)
{
    (void)command, (void)type;
    errno = EACCES;
    return NULL;
}
