/*
 * The invoking terminal's size, for the plugins' "lines=" and "cols=".
 */
#include <sys/ioctl.h>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "src/kelo.h"

namespace
{

/* A positive decimal from the environment, else the fallback. */
int env_size(const char *name, int fallback)
{
    const char *value = getenv(name);
    if (value == nullptr) return fallback;
    const char *end = value + strlen(value);
    int n = 0;
    auto [ptr, ec] = std::from_chars(value, end, n);
    if (ec != std::errc() || ptr != end || ptr == value || n < 1) return fallback;
    return n;
}

} // namespace

void get_ttysize(int *rows, int *cols)
{
    struct winsize wsize;

    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &wsize) == 0 && wsize.ws_row != 0 && wsize.ws_col != 0) {
        *rows = wsize.ws_row;
        *cols = wsize.ws_col;
        return;
    }
    *rows = env_size("LINES", 24);
    *cols = env_size("COLUMNS", 80);
}
