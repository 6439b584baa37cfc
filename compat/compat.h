/*
 * What glibc lacks. Only the program-name pair for now.
 */
#ifndef KELO_COMPAT_H
#define KELO_COMPAT_H

/* Remembers the part of name after its last '/'; the string is not copied. */
void setprogname(const char *name);
/* The name given to setprogname, else "kelo". Never null. */
const char *getprogname(void);

#endif
