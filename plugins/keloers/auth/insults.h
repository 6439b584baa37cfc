/*
 * What "insults" prints after a wrong password in place of the
 * badpass_message.
 */
#ifndef KELOERS_AUTH_INSULTS_H
#define KELOERS_AUTH_INSULTS_H

#include <cstddef>

/* The number of insults and one of them by index (taken modulo the count). */
size_t insult_count(void);
const char *insult(size_t n);

/* One chosen at random. */
const char *random_insult(void);

#endif
