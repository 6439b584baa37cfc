/*
 * What the plugin is told about one command, read from the vectors its
 * open entry receives. The policy plugin adds these keys to the command
 * information (the front end ignores them):
 *
 *   log_input=true, log_output=true     what to record (absent: not that)
 *   iolog_dir=, iolog_file=             the path templates, unexpanded
 *   iolog_compress=true|false           gzip the files (default true)
 *   runas_user=NAME, runas_group=NAME   the target user, and the group
 *                                       when one was selected
 *   iolog_required=true|false           see below (default true)
 *
 * iolog_required says what happens when the session cannot be recorded:
 * true refuses the command when the log cannot be created and ends it when
 * writing fails; false lets it go on unlogged. Either way the failure is
 * reported once to the caller and to syslog, and what was written before
 * it stays readable.
 */
#ifndef KELOERS_IO_CONF_H
#define KELOERS_IO_CONF_H

#include <string>

#include "plugins/keloers/io/io_expand.h"
#include "plugins/keloers/policy/iolog_keys.h"
#include "plugins/keloers/iolog/iolog.h"

/*
 * The key the policy plugin's header does not name yet; the others are in
 * plugins/keloers/policy/iolog_keys.h. Each with its "=".
 */
inline constexpr const char io_key_required[] = "iolog_required=";

inline constexpr const char io_default_file[] = "%{seq}";

struct io_conf {
    bool log_input = false;
    bool log_output = false;
    bool compress = true;
    bool required = true;
    std::string iolog_dir;
    std::string iolog_file;
    std::string progname; /* for messages */
    io_escapes esc;       /* the start time is filled in when the session opens */
    log_info info;        /* the "log" file's fields, made safe for its layout */
};

/* Reads conf from open's vectors (any of them may be null). */
void io_conf_read(io_conf &conf, char *const settings[], char *const user_info[],
                  char *const command_info[], int argc, char *const argv[]);

/* text with control characters (and colons when colon is set) as "\ooo". */
std::string io_log_safe(std::string_view text, bool colon);

#endif
