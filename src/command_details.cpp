/*
 * Turns the policy's command-information vector into command_details.
 *
 * The vector comes from a plugin: nothing in it is trusted to be well
 * formed. A number is taken only when the whole value converts without
 * overflow and lies in the field's range; anything else is skipped and
 * the field keeps its default, so a malformed answer means "not set".
 * (Ids wider than 32 bits keep their low bits; should that ever produce
 * the "unchanged" id -1, exec_setup notices that the switch did not
 * happen.)
 *
 * "execfd=" is taken only from 3 up: descriptors 0 to 2 are the caller's
 * (kelo made sure they were open before any plugin was loaded), and a
 * policy's own descriptor is never one of them, so a 0, 1 or 2 there
 * would execute what the caller passed in.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "common/alloc.h"
#include "src/kelo.h"
#include "common/kelo_util.h"

namespace
{

/* A signed value whose text is wholly consumed and does not overflow long. */
bool parse_long(const char *value, long *out)
{
    if (*value == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(value, &end, 0);
    if (*end != '\0') return false;
    if ((v == LONG_MAX || v == LONG_MIN) && errno == ERANGE) return false;
    *out = v;
    return true;
}

/*
 * An unsigned value ending at `stop` (or at the end of the text); *endp
 * is left just past the digits.
 */
bool parse_ulong_until(const char *value, int base, char stop, unsigned long *out,
                       const char **endp)
{
    if (*value == '\0' || *value == stop) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(value, &end, base);
    *endp = end;
    if (*end != '\0' && *end != stop) return false;
    if (end == value) return false;
    if (v == ULONG_MAX && errno == ERANGE) return false;
    *out = v;
    return true;
}

bool parse_ulong(const char *value, int base, unsigned long *out)
{
    const char *end = nullptr;
    return parse_ulong_until(value, base, '\0', out, &end);
}

/* Signed values strictly inside the int range. */
bool parse_int_inside(const char *value, int *out)
{
    long v = 0;
    if (!parse_long(value, &v) || v <= INT_MIN || v >= INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

void parse_groups(const char *value, struct command_details *details)
{
    if (*value == '\0') return;
    efree(details->groups);
    details->groups = nullptr;
    details->ngroups = 0;
    size_t count = 1;
    for (const char *cp = value; *cp != '\0'; cp++) {
        if (*cp == ',') count++;
    }
    details->groups = static_cast<gid_t *>(emalloc2(count, sizeof(gid_t)));
    int n = 0;
    const char *cp = value;
    for (;;) {
        unsigned long gid = 0;
        const char *end = nullptr;
        if (!parse_ulong_until(cp, 0, ',', &gid, &end)) break;
        details->groups[n++] = static_cast<gid_t>(gid);
        if (*end == '\0') break;
        cp = end + 1;
    }
    details->ngroups = n;
}

enum class conv {
    string,
    closefrom,
    execfd,
    nice,
    timeout,
    uid,
    euid,
    gid,
    egid,
    umask,
    groups,
    flag,
    noexec_file
};

struct key_spec {
    std::string_view key; /* with the "=" */
    conv how;
    const char *command_details::*field; /* for conv::string */
    int flag;                            /* for conv::flag */
};

constexpr key_spec keys[] = {
    {"chroot=", conv::string, &command_details::chroot, 0},
    {"closefrom=", conv::closefrom, nullptr, 0},
    {"command=", conv::string, &command_details::command, 0},
    {"cwd=", conv::string, &command_details::cwd, 0},
    {"execfd=", conv::execfd, nullptr, 0},
    {"keloedit=", conv::flag, nullptr, DETAIL_EDIT},
    {"login_class=", conv::string, &command_details::login_class, 0},
    {"nice=", conv::nice, nullptr, 0},
    {"noexec=", conv::flag, nullptr, DETAIL_NOEXEC},
    {"noexec_file=", conv::noexec_file, nullptr, 0},
    {"preserve_groups=", conv::flag, nullptr, DETAIL_PRESERVE_GROUPS},
    {"runas_egid=", conv::egid, nullptr, 0},
    {"runas_euid=", conv::euid, nullptr, 0},
    {"runas_gid=", conv::gid, nullptr, 0},
    {"runas_groups=", conv::groups, nullptr, 0},
    {"runas_uid=", conv::uid, nullptr, 0},
    {"selinux_role=", conv::string, &command_details::selinux_role, 0},
    {"selinux_type=", conv::string, &command_details::selinux_type, 0},
    {"set_utmp=", conv::flag, nullptr, DETAIL_SET_UTMP},
    {"timeout=", conv::timeout, nullptr, 0},
    {"umask=", conv::umask, nullptr, 0},
    {"use_pty=", conv::flag, nullptr, DETAIL_USE_PTY},
    {"utmp_user=", conv::string, &command_details::utmp_user, 0},
};

/* Ids wider than 32 bits keep their low 32 bits; a policy never sends them. */
bool parse_id(const char *value, int32_t *field)
{
    unsigned long v = 0;
    if (!parse_ulong(value, 0, &v)) return false;
    *field = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

void apply(const key_spec &k, const char *value, struct command_details *d)
{
    unsigned long uv = 0;
    switch (k.how) {
    case conv::string:
        if (*value != '\0') d->*k.field = value;
        break;
    case conv::closefrom:
        parse_int_inside(value, &d->closefrom);
        break;
    case conv::execfd: {
        int fd = -1;
        if (parse_int_inside(value, &fd) && fd > STDERR_FILENO) d->execfd = fd;
        break;
    }
    case conv::nice:
        if (parse_int_inside(value, &d->priority)) d->flags |= DETAIL_SET_PRIORITY;
        break;
    case conv::timeout: {
        long v = 0;
        if (parse_long(value, &v) && v >= 0 && v <= INT_MAX) {
            d->timeout = static_cast<int>(v);
            d->flags |= DETAIL_SET_TIMEOUT;
        }
        break;
    }
    case conv::uid:
        if (parse_id(value, &d->uid)) d->flags |= DETAIL_SET_UID;
        break;
    case conv::euid:
        if (parse_id(value, &d->euid)) d->flags |= DETAIL_SET_EUID;
        break;
    case conv::gid:
        if (parse_id(value, &d->gid)) d->flags |= DETAIL_SET_GID;
        break;
    case conv::egid:
        if (parse_id(value, &d->egid)) d->flags |= DETAIL_SET_EGID;
        break;
    case conv::umask:
        if (parse_ulong(value, 8, &uv)) {
            d->umask = static_cast<uint32_t>(uv);
            d->flags |= DETAIL_SET_UMASK;
        }
        break;
    case conv::groups:
        parse_groups(value, d);
        break;
    case conv::flag:
        if (atobool(value) == 1) d->flags |= k.flag;
        break;
    case conv::noexec_file:
        d->noexec_file = value;
        break;
    }
}

} // namespace

void command_info_to_details(char *const info[], struct command_details *details)
{
    *details = {};
    details->closefrom = -1;
    details->execfd = -1;

    for (size_t i = 0; info != nullptr && info[i] != nullptr; i++) {
        const std::string_view entry(info[i]);
        kelo_debug(9, "command info: %s", info[i]);
        for (const key_spec &k : keys) {
            if (entry.starts_with(k.key)) {
                apply(k, info[i] + k.key.size(), details);
                break;
            }
        }
    }

    if (!(details->flags & DETAIL_SET_EUID)) details->euid = details->uid;
}
