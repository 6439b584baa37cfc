/*
 * The guard of both plugin tables: whatever an entry point's work throws,
 * a fatal error of the library among it, becomes the entry point's result
 * for a failure, and the process goes on. An entry point of the I/O table
 * may run before any of the policy table's (kelo loads it beside another
 * policy plugin): the guard itself makes the library's fatal errors throw.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "common/kelo_error.h"
#include "plugins/keloers/plugin/guarded.h"

namespace
{

struct seen {
    int calls = 0;
    plugin_failure why = plugin_failure::internal;
};

int fail_with(seen *s, plugin_failure why)
{
    s->calls++;
    s->why = why;
    return 7;
}

TEST(Guarded, WhatIsThrownBecomesTheFailuresResult)
{
    const struct {
        const char *what;
        int (*work)();
        plugin_failure why;
    } cases[] = {
        {"a fatal error of the library",
         [] {
             errorx(1, "%s", "guarded test: a fatal error");
             return 1;
         },
         plugin_failure::fatal},
        {"an allocation", []() -> int { throw std::bad_alloc(); }, plugin_failure::no_memory},
        {"anything else", []() -> int { throw std::runtime_error("odd"); },
         plugin_failure::internal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* As in a process where no open of the plugin has run yet. */
        set_fatal_handler(nullptr);
        seen s;
        EXPECT_EQ(guarded(-1, c.work, [&](plugin_failure why) { return fail_with(&s, why); }), 7);
        EXPECT_EQ(s.calls, 1);
        EXPECT_EQ(s.why, c.why);
    }
}

TEST(Guarded, TheWorksResultWhenNothingIsThrown)
{
    seen s;
    EXPECT_EQ(guarded(
                  -1, [] { return 0; }, [&](plugin_failure why) { return fail_with(&s, why); }),
              0);
    EXPECT_EQ(s.calls, 0);
}

TEST(Guarded, TheRefusalWhenSayingWhyFailsToo)
{
    EXPECT_EQ(guarded(
                  -1, []() -> int { throw std::bad_alloc(); },
                  [](plugin_failure) -> int { throw std::bad_alloc(); }),
              -1);
}

} // namespace
