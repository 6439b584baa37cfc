/*
 * Text from a session's files shown on the auditor's terminal: the
 * command line, the terminal and directory names, a bad timing line, the
 * names met while walking the session directory. A recorded text may hold
 * escape sequences that would reprogram that terminal, so control
 * characters are shown as \ooo instead: C0 and DEL always, and the C1
 * controls (0x80-0x9f), which a terminal may obey as ESC sequences. In a
 * UTF-8 locale C1 is U+0080-U+009F (each of its two bytes escaped) and a
 * raw byte 0x80-0x9f that is not part of a valid character; other valid
 * characters pass unchanged. In any other locale every byte 0x80-0x9f is
 * escaped. (Replayed output is the exception: showing it as recorded is
 * the point.)
 */
#ifndef KELOERS_REPLAY_VISIBLE_H
#define KELOERS_REPLAY_VISIBLE_H

#include <cstdio>
#include <string>
#include <string_view>

/*
 * s with every control character written as a backslash and three octal
 * digits, each of its bytes: C0 (below 0x20), DEL, a C1 byte (0x80-0x9f)
 * that is not part of a longer UTF-8 character, and U+0080 to U+009F in
 * UTF-8 (a terminal takes 0x9b, raw or as U+009B, for CSI). Other bytes,
 * UTF-8 or not, stay as they are.
 */
std::string visible(std::string_view s);

/* visible(s) to fp without building a string when there is nothing to change. */
void put_visible(std::string_view s, FILE *fp);

/*
 * put_visible for a field of the listing line ("TTY=... ; CWD=... ;"):
 * its separator ";" is escaped too, so that a field cannot fake the
 * fields after it.
 */
void put_visible_field(std::string_view s, FILE *fp);

#endif
