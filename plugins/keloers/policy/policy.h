/*
 * The keloers policy plugin: what kelo told it at open, what the policy
 * decided for this request, and the units that share them. The entry
 * points (entry.cpp) are the only way in; every other function may fail
 * through the library's fatal errors, which the entry points turn into a
 * refusal (plugins/keloers/plugin/guarded.h).
 */
#ifndef KELOERS_POLICY_POLICY_H
#define KELOERS_POLICY_POLICY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "include/kelo_plugin.h"
#include "plugins/keloers/auth/auth.h"
#include "plugins/keloers/lang/lookup.h"
#include "plugins/keloers/lang/rule_walk.h"

/* What kelo said at open: the settings and the caller. */
struct policy_settings {
    std::string runas_user, runas_group, prompt, progname, closefrom, network_addrs;
    /* -u and -g were given (an empty name names nobody; it is not the default). */
    bool runas_user_given = false, runas_group_given = false;
    int debug_level = 0;
    bool preserve_environment = false, set_home = false, run_shell = false, login_shell = false,
         ignore_ticket = false, implied_shell = false, preserve_groups = false,
         noninteractive = false, keloedit = false;
};

struct policy_caller {
    std::string user, cwd, tty, host;
    uid_t uid = 0, euid = 0;
    gid_t gid = 0, egid = 0;
    std::vector<gid_t> groups;
    int lines = 24, cols = 80;
    std::vector<std::string> env; /* the caller's environment, as kelo passed it */
};

/* One request as the policy decided it. */
struct policy_decision {
    std::string command;           /* what runs (the editor in edit mode) */
    std::string matched;           /* what the rules were matched against */
    std::string certified;         /* the path the allowing rule names it by, if it does */
    int execfd = -1;               /* the command's descriptor handed to kelo, or -1 */
    std::vector<std::string> argv; /* the vector the command is executed with */
    std::vector<std::string> args; /* the caller's arguments (files in edit mode) */
    struct rule_match rule;
    std::string runas_user, runas_group; /* names of the target */
    std::string reason;                  /* why it was refused, for the log */
    bool setenv = false, noexec = false, nopasswd = false, log_input = false, log_output = false;
};

struct policy_state {
    kelo_conv_t conv = nullptr;
    kelo_printf_t print = nullptr;
    policy_settings settings;
    policy_caller caller;
    struct passwd *pw = nullptr; /* the caller's record (a reference kelo_user holds) */
    std::string broken;          /* why nothing may be decided: a bad or unsafe policy */
    /*
     * The command of this request, opened once when it was looked up; the
     * rules match it and kelo executes it (execfd=). Open until close.
     */
    unique_fd command_fd;
    bool use_pty_explicit = false;
    bool use_pty_negated = false;
};

extern policy_state policy;

/*
 * What the plugin was built to use: its policy file, and the PAM service
 * that proves requests (empty: the build's). Nothing kelo or the caller
 * passes reaches them; only the plugin's own tests point them elsewhere,
 * before the plugin is opened.
 */
struct plugin_config {
    std::string keloers_path;
    std::string pam_service;
};
extern plugin_config policy_config;

/* Vectors and policy file (open.cpp). */
bool parse_settings(char *const settings[], policy_settings *out, std::string *error);
bool parse_user_info(char *const user_info[], policy_caller *out, std::string *error);
/* The target user and group as kelo passed them, for request_target: null when not given. */
const char *requested_runas_user(void);
const char *requested_runas_group(void);
/* A replica of the directory's rules that the policy includes (open.cpp). */
struct replica_info {
    std::string path, source;
    time_t mtime = 0; /* when keloers-sync last found it current */
};
const std::vector<replica_info> &policy_replicas(void);
/* Whether rules from file come from a replica older than "replica_max_age" allows. */
bool replica_too_old(const char *file, time_t now);

/* Parses the policy file; false with policy.broken set. */
bool load_policy(void);
/* Resets the request to the caller with the Defaults of host and user applied. */
void begin_request(void);
/* The same for another user (-U), whose rules the file is read again for; false if broken. */
bool parse_for(struct passwd *pw);
void begin_request_for(struct passwd *pw);
/* The Defaults bound to what (BIND_*) apply, and whether one of them names "use_pty" is noted. */
void apply_defaults(int what);

/*
 * The first of the files keloedit was asked for that is part of the policy
 * (policy_files.cpp): the main file, an included one, or one in an include
 * directory; empty when there is none.
 */
std::string edited_policy_file(const std::vector<std::string> &files);

/* The decision (check.cpp) and what it hands back to kelo (command_info.cpp). */
int policy_check(int argc, char *const argv[], char *env_add[], char **command_info_out[],
                 char **argv_out[], char **user_env_out[]);
/*
 * How a command name resolved: found (in *out, absolute), missing, or only
 * in ".". With fd, the file found is opened once and checked on the
 * descriptor (*fd, *sb its status): see kelo_goodfd.
 */
enum class resolved { found, missing, only_dot };
resolved resolve_command(const char *name, std::string *out, unique_fd *fd = nullptr,
                         struct stat *sb = nullptr);
/* The name logs and listings give the command: the allowing rule's path, else what matched. */
const std::string &command_name(const policy_decision &d);
/* The tags of the deciding entry with the Defaults filled in. */
void apply_tags(policy_decision *d);
/* Options that change how the command runs; false after saying why. */
bool check_options(const policy_decision &d, std::string *reason);
char **build_command_info(const policy_decision &d);
/* The strings as a null-terminated vector, followed by `spare` more null entries. */
char **string_vector(const std::vector<std::string> &strings, std::vector<char *> *storage,
                     size_t spare = 0);

/* The environment (env.cpp). */
bool build_environment(const policy_decision &d, char *const env_add[],
                       std::vector<std::string> *out);
/* The caller's value of a variable, or null. */
const char *caller_getenv(const char *name);
/* Whether NAME=value would reach the command under the rules of the last build_environment. */
bool env_admits(const char *name_value);
/* The command's environment vector handed to kelo (check.cpp), with auth_env_room spare. */
extern std::vector<char *> env_storage;

/* Listing (list.cpp). */
int policy_list(int argc, char *const argv[], int longer, const char *list_user);
std::string why_text(const policy_decision &d);

/* Authentication (auth.cpp): the one place that decides. */
/* Whether the caller is a member of "exempt_group". */
bool exempt(void);
/* The PATH commands are looked up in and get: "secure_path", or null when it does not apply. */
const char *secure_path(void);

enum class auth_whom { nobody, caller, root, runas_default, target };
auth_whom auth_needed(const policy_decision &d);
auth_whom auth_needed_for_list(bool validate);
/*
 * Proves the request (a time stamp or a password of whom, and the PAM
 * account check); true to go on, false after telling the caller why, with
 * the outcome for the log. On success the PAM transaction stays open for
 * the target's session (init_session) until close or auth_finish. d, the
 * request (null for -l and -v), names it in the log lines of its wrong
 * passwords, logged as they are typed.
 */
bool authenticate(auth_whom whom, auth_outcome *out, const policy_decision *d = nullptr);
/* -k (remove false) and -K: the caller's time stamps. */
void forget_credentials(bool remove);

/* Logging and mail (log.cpp, mail.cpp). */
enum class mail_event { none, no_user, no_host, no_perms, bad_pass };
/*
 * False when the decision could not reach "logfile", or its event could not
 * be handed over (the caller has been told): the command is refused.
 */
bool log_allowed(const policy_decision &d);
void log_denied(const policy_decision &d, const std::string &reason, mail_event event);
void log_problem(const std::string &message);
/*
 * The command last allowed could not be run after all (err: why): kelo
 * failed after the decision was logged. Logged as a failure beside it,
 * so that no line says "allowed" alone for a command that never started.
 */
void log_not_run(int err);
/* A failed authentication, of a command (d) or of -v and -l (null). */
void log_auth_failure(const policy_decision *d, const auth_outcome &out);
/* The wrong passwords of a request so far, while it goes on to another prompt. */
bool log_bad_tries(const policy_decision *d, unsigned int bad);
std::string log_line(const policy_decision *d, const std::string &reason);
void send_mail(const std::string &line);

/* Messages to the caller through kelo's printf. */
void say_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
