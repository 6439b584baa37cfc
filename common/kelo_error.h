/*
 * Diagnostics on standard error in the one format of all three programs:
 *   progname ": " message [": " strerror(errno)] "\n"
 * The message is formatted as given (callers pass a translated format) and
 * shown with its control characters escaped (common/visible.h); the
 * separators are looked up in text domain "kelo". error and errorx run the
 * program's cleanup(0) hook and exit with status; warning and warningx
 * return. The errno reported is the one at the moment of the call.
 */
#ifndef KELO_KELO_ERROR_H
#define KELO_KELO_ERROR_H

#include <cstdarg>

[[noreturn]] void error(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errorx(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warningx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* the formatter behind all four; a null fmt prints the program name only */
void _warning(int use_errno, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

/*
 * A host that must not end the process (a plugin inside kelo) installs a
 * handler that error and errorx call, after printing the message, in place
 * of cleanup and exit. It must not return (it throws, or longjmps); if it
 * does, the program ends as usual. Null restores the default.
 */
using kelo_fatal_handler = void (*)(int status);
void set_fatal_handler(kelo_fatal_handler handler);

/*
 * Supplied by every program (and every test binary): undoes what only that
 * program knows about (terminal modes, login records, temporary files).
 * The fatal functions call it with 0 just before exit; it is called at most
 * once per process from there, even if it fails fatally itself.
 */
void cleanup(int gotsignal);

#endif
