/*
 * The I/O plugin's entry points, in the shapes of the I/O table
 * (include/kelo_plugin.h); keloers.so puts them in its "keloers_io"
 * table. None of them throws or ends the process.
 */
#ifndef KELOERS_IO_ENTRY_H
#define KELOERS_IO_ENTRY_H

#include "include/kelo_plugin.h"

int keloers_io_open(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                    char *const settings[], char *const user_info[], char *const command_info[],
                    int argc, char *const argv[], char *const user_env[]) noexcept;
void keloers_io_close(int exit_status, int error) noexcept;
int keloers_io_show_version(int verbose) noexcept;
int keloers_io_log_ttyin(const char *buf, unsigned int len) noexcept;
int keloers_io_log_ttyout(const char *buf, unsigned int len) noexcept;
int keloers_io_log_stdin(const char *buf, unsigned int len) noexcept;
int keloers_io_log_stdout(const char *buf, unsigned int len) noexcept;
int keloers_io_log_stderr(const char *buf, unsigned int len) noexcept;

#endif
