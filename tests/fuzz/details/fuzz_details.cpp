/*
 * Fuzzes the reading of the policy's command-information vector. The input
 * is the vector itself, its entries separated by NUL bytes, as a hostile
 * or broken policy plugin could answer. Whatever it holds, the record that
 * comes out must be one the execution code can rely on: only known flag
 * bits, a group count that matches the groups read, numbers inside their
 * fields' ranges, and strings that point into the vector's own entries.
 */
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/alloc.h"
#include "src/kelo.h"
#include "tests/fuzz/support/fuzz_support.h"

const char *noexec_path;

namespace
{

constexpr int known_flags = DETAIL_SET_UID | DETAIL_SET_EUID | DETAIL_SET_GID | DETAIL_SET_EGID |
                            DETAIL_PRESERVE_GROUPS | DETAIL_NOEXEC | DETAIL_SET_PRIORITY |
                            DETAIL_SET_UMASK | DETAIL_SET_TIMEOUT | DETAIL_EDIT | DETAIL_USE_PTY |
                            DETAIL_SET_UTMP;

[[noreturn]] void fail(const char *what)
{
    fuzz_fail("fuzz_details", what);
}

/* A non-empty string inside one of the entries, after its "key=". */
void check_string(const char *s, const std::vector<char *> &info)
{
    if (s == nullptr) return;
    if (*s == '\0') fail("empty string taken");
    for (const char *entry : info) {
        if (entry != nullptr && s > entry && s <= entry + strlen(entry)) {
            if (s[-1] != '=') fail("string does not follow a key");
            return;
        }
    }
    fail("string outside the vector");
}

/* The most groups the last "runas_groups=" entry can hold. */
size_t groups_written(const std::vector<char *> &info)
{
    size_t most = 0;
    for (const char *entry : info) {
        if (entry == nullptr || strncmp(entry, "runas_groups=", 13) != 0 || entry[13] == '\0')
            continue;
        most = 1;
        for (const char *cp = entry + 13; *cp != '\0'; cp++)
            most += *cp == ',';
    }
    return most;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Each entry in its own allocation, so that reading past one is caught. */
    std::vector<char *> info;
    for_each_piece(data, size, '\0', [&info](std::string_view entry) {
        info.push_back(estrndup(entry.data(), entry.size()));
    });
    info.push_back(nullptr);

    static const char compiled_in[] = "/usr/local/libexec/kelo_noexec.so";
    noexec_path = compiled_in;
    struct command_details details;
    command_info_to_details(info.data(), &details);

    if ((details.flags & ~known_flags) != 0) fail("unknown flag bit");
    if (!(details.flags & DETAIL_SET_EUID) && details.euid != details.uid)
        fail("euid not defaulted to uid");
    if (details.ngroups < 0 || static_cast<size_t>(details.ngroups) > groups_written(info))
        fail("group count");
    if (details.ngroups > 0 && details.groups == nullptr) fail("groups missing");
    if ((details.flags & DETAIL_SET_TIMEOUT) && details.timeout < 0) fail("negative timeout");
    if (!(details.flags & DETAIL_SET_TIMEOUT) && details.timeout != 0) fail("timeout not set");
    if (!(details.flags & DETAIL_SET_PRIORITY) && details.priority != 0) fail("priority not set");
    if (details.closefrom == INT_MIN || details.closefrom == INT_MAX) fail("closefrom bound");
    /* The caller's descriptors 0 to 2 are never taken for the policy's file. */
    if (details.execfd != -1 && (details.execfd <= 2 || details.execfd == INT_MAX))
        fail("execfd bound");
    for (const char *s : {details.command, details.cwd, details.login_class, details.chroot,
                          details.selinux_role, details.selinux_type, details.utmp_user})
        check_string(s, info);
    if (noexec_path != compiled_in) {
        /* May be empty: the value is taken unchanged. */
        bool inside = false;
        for (const char *entry : info)
            inside = inside || (entry != nullptr && strncmp(entry, "noexec_file=", 12) == 0 &&
                                noexec_path == entry + 12);
        if (!inside) fail("noexec_path outside the vector");
    }
    /* Every counted group lies inside the allocation. */
    volatile gid_t sink = 0;
    for (int i = 0; i < details.ngroups; i++)
        sink = sink + details.groups[i];

    efree(details.groups);
    noexec_path = compiled_in;
    for (char *entry : info)
        efree(entry);
    return 0;
}
