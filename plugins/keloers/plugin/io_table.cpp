/*
 * The I/O table of keloers.so, the I/O plugin's entries from
 * plugins/keloers/io.
 */
#include "include/kelo_plugin.h"
#include "plugins/keloers/io/io_entry.h"

extern "C" {
__attribute__((visibility("default"))) struct io_plugin keloers_io = {
    PLUGIN_TYPE_IO,          PLUGIN_API_VERSION,    keloers_io_open,       keloers_io_close,
    keloers_io_show_version, keloers_io_log_ttyin,  keloers_io_log_ttyout, keloers_io_log_stdin,
    keloers_io_log_stdout,   keloers_io_log_stderr,
};
}
