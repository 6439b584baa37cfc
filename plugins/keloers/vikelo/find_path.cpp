/*
 * Executable look-up for the editor's choice of editor.
 */
#include "plugins/keloers/vikelo/find_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/gettext.h"
#include "common/kelo_error.h"

namespace
{
/* The last path built or tested; what find_path hands out points here. */
char command[1024];

[[noreturn]] void too_long(const char *name)
{
    errorx(1, _("%s: %s"), name, strerror(ENAMETOOLONG));
}

/* dir "/" name into command; false when it does not fit. */
bool build(std::string_view dir, const char *sep, const char *name)
{
    // dir is a slice of the search path with no NUL after it, so its length is passed as the
    // precision.
    int len = snprintf(command, sizeof(command), "%.*s%s%s", static_cast<int>(dir.size()),
                       dir.data(), sep, name);
    // snprintf returns the length it needed: 1023 fits with its NUL, 1024 does not.
    return len >= 0 && static_cast<size_t>(len) < sizeof(command);
}
} // namespace

// Any one execute bit is enough, whoever it is for. *sbp is filled only on success.
const char *kelo_goodpath(const char *path, struct stat *sbp)
{
    struct stat sb;

    if (path == nullptr || *path == '\0') return nullptr;
    if (stat(path, &sb) != 0) return nullptr;
    if (!S_ISREG(sb.st_mode) || (sb.st_mode & 0111) == 0) {
        errno = EACCES;
        return nullptr;
    }
    if (sbp != nullptr) *sbp = sb;
    return path;
}

// *outfile is set only on LOOKUP_FOUND and points into the static buffer, so a caller must copy it
// before the next call.
int find_path(const char *infile, const char **outfile, struct stat *sbp, const char *path,
              bool ignore_dot)
{
    // Stops an overlong name here, so the copy below cannot be truncated.
    if (strlen(infile) >= sizeof(command)) too_long(infile);

    if (strchr(infile, '/') != nullptr) {
        snprintf(command, sizeof(command), "%s", infile);
        if (kelo_goodpath(command, sbp) == nullptr) return LOOKUP_MISSING;
        *outfile = command;
        return LOOKUP_FOUND;
    }
    if (path == nullptr) return LOOKUP_MISSING;

    bool checkdot = false, found = false;
    std::string_view rest(path);
    for (;;) {
        size_t colon = rest.find(':');
        // Without a colon the count is npos and the slice is all that remains: "/bin::/sbin"
        // yields "/bin", "" and "/sbin".
        std::string_view dir = rest.substr(0, colon);
        if (dir.empty() || dir == ".") {
            // The current directory is only noted here and tried after the other elements,
            // wherever it stands in the path.
            checkdot = true;
        } else {
            if (!build(dir, "/", infile)) too_long(infile);
            if (kelo_goodpath(command, sbp) != nullptr) {
                found = true;
                break;
            }
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }

    if (!found && checkdot) {
        if (!build(".", "/", infile)) too_long(infile);
        if (kelo_goodpath(command, sbp) != nullptr) {
            // The file exists, but only in the current directory: a result distinct from
            // LOOKUP_MISSING, with *outfile left alone.
            if (ignore_dot) return LOOKUP_ONLY_DOT;
            found = true;
        }
    }
    if (!found) return LOOKUP_MISSING;
    *outfile = command;
    return LOOKUP_FOUND;
}
