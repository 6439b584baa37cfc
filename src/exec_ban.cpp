/*
 * The execution ban's system-call filter, installed from the front end's
 * own child between fork and exec.
 *
 * A filter lives on across execve, so it has to let exactly one exec
 * through, the one that starts the command, and no other. A filter cannot
 * count; what tells that one call apart is its path argument: the address
 * of a slot mapped at a random place just for it. Our own exec passes
 * that address; after the exec the slot is gone with our address space,
 * and the command would have to map memory at a 64-bit address it cannot
 * learn (reading a process's filter takes CAP_SYS_ADMIN and a ptrace stop)
 * to pass it again. The one exec is the form the command is started by:
 * execveat of a descriptor (the slot holding the empty path, with
 * AT_EMPTY_PATH) when the policy handed one over, else execve of the
 * path in the slot. Every other execve and execveat fails with EACCES,
 * calls through the 32-bit tables included.
 *
 * Security invariant: a command run with the ban can execute nothing,
 * whether or not the loader preloads the ban library. The library (see
 * noexec/) adds, where it is loaded, a second filter without any exception
 * and C-library exec functions that fail before the kernel is asked, so
 * that system, popen and posix_spawn fail at once instead of starting a
 * child whose execve is then refused.
 */
#include "src/exec_ban.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the filter compares the path argument's low half first");

namespace
{

/* The one path address the filter lets execve through, once installed; null before. */
char *slot;

/* The system-call numbers the filter looks at, native and compat. */
struct exec_calls {
    uint32_t arch;
    uint32_t execve;
    uint32_t others[3]; /* also refused: execveat, and the x32 forms on x86-64 */
    uint32_t compat_arch;
    uint32_t compat_execve;
    uint32_t compat_execveat;
};

#if defined(__x86_64__)
constexpr uint32_t x32_bit = 0x40000000U;
constexpr exec_calls calls = {AUDIT_ARCH_X86_64, 59, {322, x32_bit | 520, x32_bit | 545},
                              AUDIT_ARCH_I386,   11, 358};
#elif defined(__aarch64__)
constexpr exec_calls calls = {AUDIT_ARCH_AARCH64, 221, {281, 281, 281}, AUDIT_ARCH_ARM, 11, 387};
#else
#error "no execution-ban filter for this architecture"
#endif

constexpr uint32_t deny = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);

constexpr sock_filter load(uint32_t offset)
{
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
/* Skips on_true statements when equal, else on_false ones. */
constexpr sock_filter if_equal(uint32_t value, uint8_t on_true, uint8_t on_false)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, on_true, on_false);
}
constexpr sock_filter ret(uint32_t value)
{
    return BPF_STMT(BPF_RET | BPF_K, value);
}

constexpr uint32_t arch_at = offsetof(seccomp_data, arch);
constexpr uint32_t nr_at = offsetof(seccomp_data, nr);
/* The low half of a system call's argument n (the high half follows it). */
constexpr uint32_t arg_at(unsigned n)
{
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + n * sizeof(uint64_t));
}

} // namespace

bool install_exec_filter(bool by_descriptor)
{
    /* A random page, and a random place in it, for the slot. */
    uint64_t rnd[2];
    if (getrandom(rnd, sizeof(rnd), 0) != static_cast<ssize_t>(sizeof(rnd))) return false;
    constexpr size_t spread = 4096;
    constexpr uint64_t page_mask = ~uint64_t{0xffff};
    const uint64_t hint = ((rnd[0] & ((uint64_t{1} << 46) - 1)) | (uint64_t{1} << 32)) & page_mask;
    void *mem = mmap(reinterpret_cast<void *>(hint), spread + PATH_MAX, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    char *at = static_cast<char *>(mem) + rnd[1] % spread;
    const uint64_t addr = reinterpret_cast<uintptr_t>(at);
    const auto lo = static_cast<uint32_t>(addr), hi = static_cast<uint32_t>(addr >> 32);

    /*
     * The one exec: execveat(fd, slot, argv, envp, AT_EMPTY_PATH), whose
     * path is its second argument, or execve(slot, argv, envp). The flags
     * are an int: only their low half counts (masked to nothing for
     * execve, which has none).
     */
    const uint32_t one_exec = by_descriptor ? calls.others[0] : calls.execve;
    const uint32_t slot_at = by_descriptor ? arg_at(1) : arg_at(0);
    const uint32_t flags_mask = by_descriptor ? 0xffffffffU : 0;
    const uint32_t flags = by_descriptor ? AT_EMPTY_PATH : 0;

    /* Offsets count the statements skipped: a target is one past the jump plus the offset. */
    sock_filter prog[] = {
        /* 0 */ load(arch_at),
        /* 1 */ if_equal(calls.arch, 0, 16),
        /* 2 */ load(nr_at),
        /* 3 */ if_equal(one_exec, 5, 0),
        /* 4 */ if_equal(calls.execve, 12, 0),
        /* 5 */ if_equal(calls.others[0], 11, 0),
        /* 6 */ if_equal(calls.others[1], 10, 0),
        /* 7 */ if_equal(calls.others[2], 9, 0),
        /* 8 */ ret(SECCOMP_RET_ALLOW),
        /* 9: the one exec, only from the slot */ load(slot_at),
        /* 10 */ if_equal(lo, 0, 6),
        /* 11 */ load(slot_at + 4),
        /* 12 */ if_equal(hi, 0, 4),
        /* 13 */ load(arg_at(4)),
        /* 14 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, flags_mask),
        /* 15 */ if_equal(flags, 0, 1),
        /* 16 */ ret(SECCOMP_RET_ALLOW),
        /* 17 */ ret(deny),
        /* 18: the compat table */ if_equal(calls.compat_arch, 0, 5),
        /* 19 */ load(nr_at),
        /* 20 */ if_equal(calls.compat_execve, 2, 0),
        /* 21 */ if_equal(calls.compat_execveat, 1, 0),
        /* 22 */ ret(SECCOMP_RET_ALLOW),
        /* 23 */ ret(deny),
        /* 24: no other table exists for this process; refuse to guess */
        ret(SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog fprog = {static_cast<unsigned short>(sizeof(prog) / sizeof(prog[0])), prog};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        const int serrno = errno;
        munmap(mem, spread + PATH_MAX);
        errno = serrno;
        return false;
    }
    slot = at;
    return true;
}

const char *exec_slot_path(const char *path)
{
    if (slot == nullptr) return path;
    const size_t len = strlen(path);
    if (len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(slot, path, len + 1);
    return slot;
}
