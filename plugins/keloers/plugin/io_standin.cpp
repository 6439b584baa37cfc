/*
 * Stands in for the keloers I/O plugin until it is built: its open
 * declines, so kelo drops it and runs the command without it.
 */
#include "include/kelo_plugin.h"

namespace
{

int standin_open(unsigned int, kelo_conv_t, kelo_printf_t, char *const[], char *const[],
                 char *const[], int, char *const[], char *const[])
{
    return 0;
}

void standin_close(int, int) {}

int standin_show_version(int)
{
    return 1;
}

} // namespace

extern "C" {
__attribute__((visibility("default"))) struct io_plugin keloers_io = {
    PLUGIN_TYPE_IO,
    PLUGIN_API_VERSION,
    standin_open,
    standin_close,
    standin_show_version,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
}
