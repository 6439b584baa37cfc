/*
 * The process-wide state and hooks that kelo's main unit provides, so that
 * a unit can be linked on its own.
 */
#include <cstdarg>
#include <cstdio>

#include "compat/compat.h"
#include "src/kelo.h"

struct user_details user_details;
int debug_level;
const char *list_user, *runas_user, *runas_group;
int tgetpass_flags;

void kelo_debug(int level, const char *fmt, ...)
{
    if (level > debug_level) return;
    fprintf(stderr, "%s: ", getprogname());
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    putc('\n', stderr);
}

void cleanup(int) {}
