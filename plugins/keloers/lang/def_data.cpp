/*
 * The rows of the option table, in their fixed order: code refers to an
 * option by its row number (the I_ constants of defaults.h), and stored
 * policy files refer to it by name, so neither may change. Values start
 * zeroed; init_defaults sets the documented defaults.
 */
#include "plugins/keloers/lang/defaults.h"

#include "common/gettext.h"

namespace
{

// Defines the option table and the word lists its tuple rows point to. set_default finds a row by
// name and picks a storing function from the kind in its type, and that function writes the row's
// last member; the def_ macros then read that member by row number. A new row needs its I_
// constant at the same place in enum def_row. The array size turns a surplus row into a compile
// error, but a forgotten one just leaves a second zeroed row at the end. Descriptions serve
// dump_defaults as printf formats, so a conversion must fit the kind's member.
const struct def_values lecture_vals[] = {
    {"never", never},
    {"once", once},
    {"always", always},
    {nullptr, never},
};

// store_tuple compares a policy's word with these names exactly, case included, and stores the
// number beside the first match: "any" gives 3, while "Any" runs on to the null name and is
// refused, leaving the old value in place. Both store_tuple and dump_defaults stop at the null
// name before looking at its number, so the never in that last entry is filler and not a fallback.
// Without that entry both loops would run past the end of the array. init_defaults looks its own
// default, "any", up here too, and does not check the result, so that word has to stay in the
// list.
const struct def_values listpw_vals[] = {
    {"never", never}, {"any", any}, {"all", all}, {"always", always}, {nullptr, never},
};

// These numbers start at 5, so a zeroed row holds never (0), which matches no name here.
// init_defaults therefore has to store "text" (5) after it clears the table, or readers would find
// a format that is none of the three. The row has no DEF_BOOLEAN flag, so set_default refuses
// log_format without a value, whether plain or negated; "json" stores 6, and an unlisted word such
// as "xml" is refused with a warning and leaves the stored format alone. A further format needs a
// number in enum def_tuple as well as an entry above the null name.
const struct def_values log_format_vals[] = {
    {"text", log_text},
    {"json", log_json},
    {"both", log_both},
    {nullptr, log_text},
};

// Holds the same four words as listpw_vals but is kept as its own list, so either option can gain
// a word without the other accepting it. The order of the entries has no bearing on strictness:
// the meaning lies in the enum number, so "all" stores 4 although it stands second. Each number
// should appear once, because dump_defaults turns a stored number back into the first name that
// carries it. init_defaults looks up "all" here, where listpw starts with "any", so the two
// options begin with the values 4 and 3.
const struct def_values verifypw_vals[] = {
    {"never", never}, {"all", all}, {"any", any}, {"always", always}, {nullptr, never},
};

} // namespace

/* One row per line, in row order, so that a row number can be read off. */
// clang-format off
struct kelo_defs_types kelo_defs_table[NUM_DEFAULTS + 1] = {
    {"syslog", DEF_LOGFAC | DEF_BOOLEAN, N_("Syslog facility if syslog is being used for logging: %s"), nullptr, nullptr, {}},
    {"syslog_goodpri", DEF_LOGPRI, N_("Syslog priority to use when user authenticates successfully: %s"), nullptr, nullptr, {}},
    {"syslog_badpri", DEF_LOGPRI, N_("Syslog priority to use when user authenticates unsuccessfully: %s"), nullptr, nullptr, {}},
    {"long_otp_prompt", DEF_FLAG, N_("Put OTP prompt on its own line"), nullptr, nullptr, {}},
    {"ignore_dot", DEF_FLAG, N_("Ignore '.' in $PATH"), nullptr, nullptr, {}},
    {"mail_always", DEF_FLAG, N_("Always send mail when kelo is run"), nullptr, nullptr, {}},
    {"mail_badpass", DEF_FLAG, N_("Send mail if user authentication fails"), nullptr, nullptr, {}},
    {"mail_no_user", DEF_FLAG, N_("Send mail if the user is not in keloers"), nullptr, nullptr, {}},
    {"mail_no_host", DEF_FLAG, N_("Send mail if the user is not in keloers for this host"), nullptr, nullptr, {}},
    {"mail_no_perms", DEF_FLAG, N_("Send mail if the user is not allowed to run a command"), nullptr, nullptr, {}},
    {"tty_tickets", DEF_FLAG, N_("Use a separate timestamp for each user/tty combo"), nullptr, nullptr, {}},
    {"lecture", DEF_TUPLE | DEF_BOOLEAN, N_("Lecture user the first time they run kelo"), lecture_vals, nullptr, {}},
    {"lecture_file", DEF_STRING | DEF_BOOLEAN | DEF_PATH, N_("File containing the kelo lecture: %s"), nullptr, nullptr, {}},
    {"authenticate", DEF_FLAG, N_("Require users to authenticate by default"), nullptr, nullptr, {}},
    {"root_kelo", DEF_FLAG, N_("Root may run kelo"), nullptr, nullptr, {}},
    {"log_host", DEF_FLAG, N_("Log the hostname in the (non-syslog) log file"), nullptr, nullptr, {}},
    {"log_year", DEF_FLAG, N_("Log the year in the (non-syslog) log file"), nullptr, nullptr, {}},
    {"shell_noargs", DEF_FLAG, N_("If kelo is invoked with no arguments, start a shell"), nullptr, nullptr, {}},
    {"set_home", DEF_FLAG, N_("Set $HOME to the target user when starting a shell with -s"), nullptr, nullptr, {}},
    {"always_set_home", DEF_FLAG, N_("Always set $HOME to the target user's home directory"), nullptr, nullptr, {}},
    {"path_info", DEF_FLAG, N_("Allow some information gathering to give useful error messages"), nullptr, nullptr, {}},
    {"fqdn", DEF_FLAG, N_("Require fully-qualified hostnames in the keloers file"), nullptr, nullptr, {}},
    {"insults", DEF_FLAG, N_("Insult the user when they enter an incorrect password"), nullptr, nullptr, {}},
    {"requiretty", DEF_FLAG, N_("Only allow the user to run kelo if they have a tty"), nullptr, nullptr, {}},
    {"env_editor", DEF_FLAG, N_("Vikelo will honor the EDITOR environment variable"), nullptr, nullptr, {}},
    {"rootpw", DEF_FLAG, N_("Prompt for root's password, not the users's"), nullptr, nullptr, {}},
    {"runaspw", DEF_FLAG, N_("Prompt for the runas_default user's password, not the users's"), nullptr, nullptr, {}},
    {"targetpw", DEF_FLAG, N_("Prompt for the target user's password, not the users's"), nullptr, nullptr, {}},
    {"use_loginclass", DEF_FLAG, N_("Apply defaults in the target user's login class if there is one"), nullptr, nullptr, {}},
    {"set_logname", DEF_FLAG, N_("Set the LOGNAME and USER environment variables"), nullptr, nullptr, {}},
    {"stay_setuid", DEF_FLAG, N_("Only set the effective uid to the target user, not the real uid"), nullptr, nullptr, {}},
    {"preserve_groups", DEF_FLAG, N_("Don't initialize the group vector to that of the target user"), nullptr, nullptr, {}},
    {"loglinelen", DEF_UINT | DEF_BOOLEAN, N_("Length at which to wrap log file lines (0 for no wrap): %d"), nullptr, nullptr, {}},
    {"timestamp_timeout", DEF_FLOAT | DEF_BOOLEAN, N_("Authentication timestamp timeout: %.1f minutes"), nullptr, nullptr, {}},
    {"passwd_timeout", DEF_FLOAT | DEF_BOOLEAN, N_("Password prompt timeout: %.1f minutes"), nullptr, nullptr, {}},
    {"passwd_tries", DEF_UINT, N_("Number of tries to enter a password: %d"), nullptr, nullptr, {}},
    {"umask", DEF_MODE | DEF_BOOLEAN, N_("Umask to use or 0777 to use user's: 0%o"), nullptr, nullptr, {}},
    {"logfile", DEF_STRING | DEF_BOOLEAN | DEF_PATH, N_("Path to log file: %s"), nullptr, nullptr, {}},
    {"mailerpath", DEF_STRING | DEF_BOOLEAN | DEF_PATH, N_("Path to mail program: %s"), nullptr, nullptr, {}},
    {"mailerflags", DEF_STRING | DEF_BOOLEAN, N_("Flags for mail program: %s"), nullptr, nullptr, {}},
    {"mailto", DEF_STRING | DEF_BOOLEAN, N_("Address to send mail to: %s"), nullptr, nullptr, {}},
    {"mailfrom", DEF_STRING | DEF_BOOLEAN, N_("Address to send mail from: %s"), nullptr, nullptr, {}},
    {"mailsub", DEF_STRING, N_("Subject line for mail messages: %s"), nullptr, nullptr, {}},
    {"badpass_message", DEF_STRING, N_("Incorrect password message: %s"), nullptr, nullptr, {}},
    {"timestampdir", DEF_STRING | DEF_PATH, N_("Path to authentication timestamp dir: %s"), nullptr, nullptr, {}},
    {"timestampowner", DEF_STRING, N_("Owner of the authentication timestamp dir: %s"), nullptr, nullptr, {}},
    {"exempt_group", DEF_STRING | DEF_BOOLEAN, N_("Users in this group are exempt from password and PATH requirements: %s"), nullptr, nullptr, {}},
    {"passprompt", DEF_STRING, N_("Default password prompt: %s"), nullptr, nullptr, {}},
    {"passprompt_override", DEF_FLAG, N_("If set, passprompt will override system prompt in all cases."), nullptr, nullptr, {}},
    {"runas_default", DEF_STRING, N_("Default user to run commands as: %s"), nullptr, nullptr, {}},
    {"secure_path", DEF_STRING | DEF_BOOLEAN, N_("Value to override user's $PATH with: %s"), nullptr, nullptr, {}},
    {"editor", DEF_STRING | DEF_PATH, N_("Path to the editor for use by vikelo: %s"), nullptr, nullptr, {}},
    {"listpw", DEF_TUPLE | DEF_BOOLEAN, N_("When to require a password for 'list' pseudocommand: %s"), listpw_vals, nullptr, {}},
    {"verifypw", DEF_TUPLE | DEF_BOOLEAN, N_("When to require a password for 'verify' pseudocommand: %s"), verifypw_vals, nullptr, {}},
    {"noexec", DEF_FLAG, N_("Preload the dummy exec functions contained in 'noexec_file'"), nullptr, nullptr, {}},
    {"noexec_file", DEF_STRING | DEF_PATH, N_("File containing dummy exec functions: %s"), nullptr, nullptr, {}},
    {"ignore_local_keloers", DEF_FLAG, N_("If LDAP directory is up, do we ignore local keloers file"), nullptr, nullptr, {}},
    {"closefrom", DEF_INT, N_("File descriptors >= %d will be closed before executing a command"), nullptr, nullptr, {}},
    {"closefrom_override", DEF_FLAG, N_("If set, users may override the value of `closefrom' with the -C option"), nullptr, nullptr, {}},
    {"setenv", DEF_FLAG, N_("Allow users to set arbitrary environment variables"), nullptr, nullptr, {}},
    {"env_reset", DEF_FLAG, N_("Reset the environment to a default set of variables"), nullptr, nullptr, {}},
    {"env_check", DEF_LIST | DEF_BOOLEAN, N_("Environment variables to check for sanity:"), nullptr, nullptr, {}},
    {"env_delete", DEF_LIST | DEF_BOOLEAN, N_("Environment variables to remove:"), nullptr, nullptr, {}},
    {"env_keep", DEF_LIST | DEF_BOOLEAN, N_("Environment variables to preserve:"), nullptr, nullptr, {}},
    {"role", DEF_STRING, N_("SELinux role to use in the new security context: %s"), nullptr, nullptr, {}},
    {"type", DEF_STRING, N_("SELinux type to use in the new security context: %s"), nullptr, nullptr, {}},
    {"env_file", DEF_STRING | DEF_BOOLEAN | DEF_PATH, N_("Path to the kelo-specific environment file: %s"), nullptr, nullptr, {}},
    {"keloers_locale", DEF_STRING, N_("Locale to use while parsing keloers: %s"), nullptr, nullptr, {}},
    {"visiblepw", DEF_FLAG, N_("Allow kelo to prompt for a password even if it would be visisble"), nullptr, nullptr, {}},
    {"pwfeedback", DEF_FLAG, N_("Provide visual feedback at the password prompt when there is user input"), nullptr, nullptr, {}},
    {"fast_glob", DEF_FLAG, N_("Use faster globbing that is less accurate but does not access the filesystem"), nullptr, nullptr, {}},
    {"umask_override", DEF_FLAG, N_("The umask specified in keloers will override the user's, even if it is more permissive"), nullptr, nullptr, {}},
    {"log_input", DEF_FLAG, N_("Log user's input for the command being run"), nullptr, nullptr, {}},
    {"log_output", DEF_FLAG, N_("Log the output of the command being run"), nullptr, nullptr, {}},
    {"compress_io", DEF_FLAG, N_("Compress I/O logs using zlib"), nullptr, nullptr, {}},
    {"use_pty", DEF_FLAG, N_("Always run commands in a pseudo-tty"), nullptr, nullptr, {}},
    {"group_plugin", DEF_STRING, N_("Plugin for non-Unix group support"), nullptr, nullptr, {}},
    {"iolog_dir", DEF_STRING | DEF_PATH, N_("Directory in which to store input/output logs"), nullptr, nullptr, {}},
    {"iolog_file", DEF_STRING, N_("File in which to store the input/output log"), nullptr, nullptr, {}},
    {"set_utmp", DEF_FLAG, N_("Add an entry to the utmp/utmpx file when allocating a pty"), nullptr, nullptr, {}},
    {"utmp_runas", DEF_FLAG, N_("Set the user in utmp to the runas user, not the invoking user"), nullptr, nullptr, {}},
    {"replica_max_age", DEF_FLOAT | DEF_BOOLEAN, N_("Age beyond which a replica of the directory's rules no longer allows what only it allows (0 for no limit): %.1f minutes"), nullptr, nullptr, {}},
    {"log_format", DEF_TUPLE, N_("Format of the records sent to syslog: %s"), log_format_vals, nullptr, {}},
    {"log_stream", DEF_FLAG, N_("Send the recorded sessions' streams to syslog as events"), nullptr, nullptr, {}},
    {"log_socket", DEF_STRING | DEF_PATH, N_("Stream socket of the local syslog daemon for events: %s"), nullptr, nullptr, {}},
    {nullptr, 0, nullptr, nullptr, nullptr, {}},
};
// clang-format on
