// The plugin header included from C++ with strict flags: the front end's
// own conversation and printf functions must convert to the header's types.
#include "include/kelo_plugin.h"

#include <cstdarg>
#include <cstdio>
#include <type_traits>

namespace
{

int conv(int, const kelo_conv_message[], kelo_conv_reply[])
{
    return 0;
}

__attribute__((format(printf, 2, 3))) int print(int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    return n;
}

} // namespace

static_assert(std::is_standard_layout_v<policy_plugin>);
static_assert(std::is_trivially_copyable_v<io_plugin>);
static_assert(sizeof(kelo_conv_message) == 16);

int main()
{
    const kelo_conv_t c = conv;
    const kelo_printf_t p = print;
    kelo_conv_message msg{CONV_INFO, 0, nullptr};
    kelo_conv_reply reply{nullptr};
    return c(1, &msg, &reply) == 0 && p(CONV_INFO, "%s", "") == 0 ? 0 : 1;
}
