/*
 * Text from a session's files shown on the auditor's terminal: the
 * command line, the terminal and directory names, a bad timing line. A
 * recorded command line may hold escape sequences that would reprogram
 * that terminal, so control characters are shown as \ooo instead.
 * (Replayed output is the exception: showing it as recorded is the point.)
 */
#ifndef KELOERS_REPLAY_VISIBLE_H
#define KELOERS_REPLAY_VISIBLE_H

#include <cstdio>
#include <string>
#include <string_view>

/* s with every byte below 0x20 and 0x7f written as a backslash and three octal digits. */
std::string visible(std::string_view s);

/* visible(s) to fp without building a string when there is nothing to change. */
void put_visible(std::string_view s, FILE *fp);

#endif
