/*
 * What kelo's main unit provides to the front-end units under a harness.
 * The debug trace is formatted at every level but printed nowhere, so
 * that its format and arguments are exercised without filling the log.
 */
#include <cstdarg>
#include <cstdio>

#include "src/kelo.h"

struct user_details user_details;
int debug_level = 9;

void kelo_debug(int level, const char *fmt, ...)
{
    if (level > debug_level) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
}

void cleanup(int) {}
