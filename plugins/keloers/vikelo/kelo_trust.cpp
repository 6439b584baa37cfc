/*
 * Check-only mode on the policy kelo reads: the file, each file it
 * includes and each include directory must pass the trust check that the
 * policy plugin applies (common/trust.h), so that the verdict fails
 * exactly where kelo would refuse the policy. Each refusal is reported as
 * an error of the including file's directive, naming the file and what
 * is wrong, and the check goes on without the refused file, so that one
 * run lists every refusal. The check is made before the file is opened
 * for the parse (a missing include is then not created first), and the
 * two opens are compared: what was checked is what is read.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/trust.h"
#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/trust/trust_text.h"
#include "plugins/keloers/vikelo/vikelo.h"

bool check_trust = false;

namespace
{
bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

/* The directory part of path, whose last name is name. */
std::string dir_of(const char *path, const char *name)
{
    return std::string(path, strlen(path) - std::min(strlen(path), strlen(name) + 1));
}
} // namespace

bool is_kelos_policy(const char *path)
{
    if (strcmp(path, _PATH_KELOERS) == 0) return true;
    struct stat a, b;
    return stat(path, &a) == 0 && stat(_PATH_KELOERS, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool kelo_reads(const char *path, int fd, const unique_fd &trusted)
{
    if (same_file(fd, trusted.get())) return true;
    char msg[PATH_MAX + 64];
    snprintf(msg, sizeof(msg), _("%s: replaced while it was checked"), path);
    yyerror(msg);
    return false;
}

FILE *kelo_refuses(const trust_report &r, const char *path)
{
    /* A missing include is the lexer's to report, as kelo's does. */
    if (r.fault == trust_fault::missing) {
        errno = ENOENT;
        return nullptr;
    }
    yyerror(trust_text(r, path).c_str());
    FILE *nothing = fopen("/dev/null", "re");
    if (nothing == nullptr) errno = EPERM;
    return nothing;
}

int open_keloers_dir(const char *path)
{
    if (!check_trust) return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    trust_report r;
    unique_fd fd = trust_open_dir(path, r);
    if (!fd && r.fault != trust_fault::missing) yyerror(trust_text(r, path).c_str());
    /* Said, or not there: either way the directive is passed over and the check goes on. */
    if (!fd) errno = ENOENT;
    return fd.release();
}

FILE *open_keloers_at(int dirfd, const char *name, const char *path, bool *keepopen)
{
    struct stat sb;
    if (!check_trust && (fstatat(dirfd, name, &sb, 0) != 0 || !S_ISREG(sb.st_mode))) {
        /* Editing: a link to no file, or to what is no regular file, is passed over. */
        errno = ENOENT;
        return nullptr;
    }
    if (check_trust) {
        trust_report r;
        const unique_fd fd = trust_open_file_at(dirfd, dir_of(path, name).c_str(), name, r);
        if (!fd) {
            if (!trust_passed_over(r)) yyerror(trust_text(r, path).c_str());
            errno = ENOENT;
            return nullptr;
        }
    }
    return open_keloers(path, false, keepopen);
}
