/*
 * Small string, boolean, group-list and catalogue helpers.
 */
#ifndef KELO_KELO_UTIL_H
#define KELO_KELO_UTIL_H

#include <sys/types.h>

#include <locale.h>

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
 * The number of a "#" user or group id (the text after the "#"), parsed
 * strictly; false if it is none. The same for every program and plugin,
 * so that "-u #id" and "-U #id" accept exactly the same ids.
 */
bool kelo_strtoid(const char *s, unsigned int *out);

/*
 * setgroups, except that a list longer than the kernel accepts is cut to
 * the first _SC_NGROUPS_MAX groups instead of failing. 0 or -1 and errno.
 */
int kelo_setgroups(int ngids, const gid_t *gids);

/*
 * Binds domain "kelo" (which the shared library's own messages use in
 * every program) and `domain` to the compiled-in LOCALEDIR and, when
 * `current`, makes `domain` current. Call after setlocale. A plugin
 * leaves the current domain alone: it is the host's.
 */
void kelo_bind_textdomain(const char *domain, bool current = true);

/*
 * While one lives, the thread's messages are those of the C locale:
 * translated messages, strerror and the texts of libraries (PAM) come out
 * as their sources write them. For what is logged, which must read (and
 * match an administrator's patterns) the same whoever caused it and
 * whatever language that caller chose.
 */
class untranslated_messages
{
  public:
    untranslated_messages();
    ~untranslated_messages();
    untranslated_messages(const untranslated_messages &) = delete;
    untranslated_messages &operator=(const untranslated_messages &) = delete;

  private:
    locale_t saved_;
};

/* What text() returns in the C locale's messages; text must have no other effect. */
template <typename F> auto untranslated(F &&text)
{
    untranslated_messages scope;
    return text();
}

#endif
