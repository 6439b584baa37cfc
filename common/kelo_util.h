/*
 * Small string, boolean, group-list and catalogue helpers.
 */
#ifndef KELO_KELO_UTIL_H
#define KELO_KELO_UTIL_H

#include <sys/types.h>

/*
 * A new string  var "=" val  (malloc'd, release with efree). Unlike the
 * allocator it returns null when memory is exhausted: callers report
 * "unable to allocate memory" themselves.
 */
char *fmt_string(const char *var, const char *val);

/*
 * 1 for "yes", "true", "on", "1"; 0 for "no", "false", "off", "0"; -1 for
 * anything else (including null). Words compare without regard to case.
 */
int atobool(const char *str);

/*
 * setgroups, except that a list longer than the kernel accepts is cut to
 * the first _SC_NGROUPS_MAX groups instead of failing. 0 or -1 and errno.
 */
int kelo_setgroups(int ngids, const gid_t *gids);

/*
 * Binds domain "kelo" (which the shared library's own messages use in
 * every program) and `domain` to the compiled-in LOCALEDIR and makes
 * `domain` current. Call after setlocale.
 */
void kelo_bind_textdomain(const char *domain);

#endif
