/*
 * The guard around every entry point of keloers.so's two tables, the
 * policy plugin's and the I/O plugin's. Inside a program the library's
 * fatal errors (the allocator's, the error family's) end the process; a
 * plugin must never end kelo, whose own clean-up (terminal modes, login
 * records) has to run. While an entry point works they throw plugin_fatal
 * instead, and guarded() turns whatever was thrown into the entry point's
 * result for a failure. No exception leaves through the C interface.
 */
#ifndef KELOERS_PLUGIN_GUARDED_H
#define KELOERS_PLUGIN_GUARDED_H

#include <new>

#include "common/kelo_error.h"

/* What the library's fatal errors throw inside the plugins; they said why before. */
struct plugin_fatal {
    int status;
};

[[noreturn]] inline void throw_plugin_fatal(int status)
{
    throw plugin_fatal{status};
}

/* Why an entry point's work did not finish. */
enum class plugin_failure {
    fatal,     /* a fatal error of the library, which has printed why */
    no_memory, /* an allocation failed */
    internal,  /* anything else was thrown */
};

/*
 * The result of work() (an int), or, when it threw, of failed(why), which
 * says why and marks what can no longer be trusted; refusal when failed
 * throws as well.
 */
template <typename Work, typename Failed>
int guarded(int refusal, Work &&work, Failed &&failed) noexcept
{
    set_fatal_handler(throw_plugin_fatal);
    plugin_failure why = plugin_failure::internal;
    try {
        return work();
    } catch (const plugin_fatal &) {
        why = plugin_failure::fatal;
    } catch (const std::bad_alloc &) {
        why = plugin_failure::no_memory;
    } catch (...) {
        why = plugin_failure::internal;
    }
    try {
        return failed(why);
    } catch (...) {
        return refusal;
    }
}

#endif
