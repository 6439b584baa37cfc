/*
 * Formatting messages into strings: translated formats are printf
 * formats, and a message may be built before it is known where it goes.
 */
#ifndef KELOERS_AUTH_TEXT_H
#define KELOERS_AUTH_TEXT_H

#include <string>

std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
