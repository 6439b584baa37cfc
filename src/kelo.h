/*
 * The front end's shared records: who is calling (user_details), what
 * the policy approved and how to run it (command_details), and how it
 * ended (command_status), plus the entry points the front end's units
 * call across file boundaries. Unit-private declarations live beside
 * their units.
 */
#ifndef KELO_KELO_H
#define KELO_KELO_H

#include <sys/types.h>
#include <sys/resource.h>
#include <pwd.h>
#include <cstdint>

#include "include/kelo_plugin.h"

/* The action lives in the low 16 bits of kelo_mode, the flags above. */
#define ACTION_MASK 0xffff
#define ACTION_RUN 0x1
#define ACTION_EDIT 0x2
#define ACTION_VALIDATE 0x4
#define ACTION_INVALIDATE 0x8
#define ACTION_REMOVE 0x10
#define ACTION_VERSION 0x20
#define ACTION_HELP 0x40
#define ACTION_LIST 0x80
#define ACTION_CHECK 0x100
#define FLAG_BACKGROUND 0x10000
#define FLAG_SHELL 0x20000
#define FLAG_LOGIN_SHELL 0x40000
#define FLAG_IMPLIED_SHELL 0x80000
#define FLAG_PRESERVE_ENV 0x400000
#define FLAG_NONINTERACTIVE 0x800000
#define FLAG_LONG_LIST 0x1000000

struct user_details {
    int32_t uid;
    int32_t euid;
    int32_t gid;
    int32_t egid;
    const char *username;
    const char *cwd;
    const char *tty;
    const char *host;
    char *shell;
    gid_t *groups;
    int ngroups;
    int ts_cols;
    int ts_lines;
};

#define DETAIL_SET_UID 0x0001
#define DETAIL_SET_EUID 0x0002
#define DETAIL_SET_GID 0x0004
#define DETAIL_SET_EGID 0x0008
#define DETAIL_PRESERVE_GROUPS 0x0010
#define DETAIL_NOEXEC 0x0020
#define DETAIL_SET_PRIORITY 0x0040
#define DETAIL_SET_UMASK 0x0080
#define DETAIL_SET_TIMEOUT 0x0100
#define DETAIL_EDIT 0x0200
#define DETAIL_BACKGROUND 0x0400
#define DETAIL_USE_PTY 0x1000
#define DETAIL_SET_UTMP 0x2000

struct command_details {
    int32_t uid;
    int32_t euid;
    int32_t gid;
    int32_t egid;
    uint32_t umask;
    int priority;
    int timeout;
    int ngroups;
    int closefrom;
    int flags;
    gid_t *groups;
    const char *command;
    const char *cwd;
    const char *login_class;
    const char *chroot;
    const char *selinux_role;
    const char *selinux_type;
    const char *utmp_user;
    char *const *argv;
    char *const *envp;
    /* The policy's "noexec_file=", which replaces the configured noexec_path; may be empty. */
    const char *noexec_file;
    /*
     * The policy's "execfd=": the descriptor of the file it approved, which
     * is executed in place of `command` (then only the command's name);
     * -1 when the policy sent none, and `command` is executed by name.
     */
    int execfd;
};

/* One 8-byte message on the back channel, host byte order. */
#define CS_NONE 0
#define CS_ERRNO 1
#define CS_WAIT 2
#define CS_SIGNAL 3

struct command_status {
    int32_t type;
    int32_t val;
};
static_assert(sizeof(struct command_status) == 8, "the back channel carries 8-byte records");

/* Pseudo-signals the front end sends the monitor after it was resumed. */
#define RESUME_FG (-2)
#define RESUME_BG (-3)

/*
 * One loaded plugin. The list links come first so that the generic list
 * operations of list.h work on it; u is the plugin's own table, seen
 * through its common head or as the table its type names.
 */
struct plugin_container {
    struct plugin_container *prev;
    struct plugin_container *next;
    const char *name;
    void *handle;
    union {
        struct generic_plugin *generic;
        struct policy_plugin *policy;
        struct io_plugin *io;
        struct io_plugin_1_0 *io_1_0;
    } u;
};

/* Tail queue of loaded I/O plugins, in configuration order. */
struct plugin_container_list {
    struct plugin_container *first;
    struct plugin_container *last;
};

/* Process-wide state, each described where it is defined (kelo.cpp, kelo_conf.cpp). */
extern struct user_details user_details;
extern int debug_level;
extern const char *list_user, *runas_user, *runas_group;
extern const char *askpass_path;
extern const char *noexec_path;
extern int tgetpass_flags;
extern struct plugin_container policy_plugin;
extern struct plugin_container_list io_plugins;
/* The I/O plugins are open for a command whose end they have not been told (kelo.cpp). */
extern bool io_awaiting_close;
/* The policy approved a command whose end its close has not been told yet (kelo.cpp). */
extern bool policy_awaiting_close;

/* Main flow and plugin wrappers. */
int run_command(struct command_details *details);
int policy_init_session(struct passwd *pwd);
void kelo_debug(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/*
 * Start-up: lifts the limits that could cut the front end or a command off
 * mid-file (exec_prepare.cpp); a command run with the caller's own
 * credentials gets the caller's values back.
 */
void lift_limits(void);
/*
 * Once a session is to be recorded, before the command starts: refuses
 * (a fatal error) when a limit the front end could not lift could end
 * it, or fail one of its writes, before the record is whole and sealed.
 */
void refuse_unrecordable_limits(void);

/* The policy's answer as command_details. */
void command_info_to_details(char *const info[], struct command_details *details);

/* Running the command. */
int kelo_execve(struct command_details *details, struct command_status *cstat);

/* Editing through private copies; returns the exit status like run_command. */
int kelo_edit(struct command_details *details);

/* Conversation and passwords. */
/* tgetpass flags; tgetpass_flags holds the caller's PROMPT_STDIN and PROMPT_ASKPASS. */
#define PROMPT_ECHO 0x01
#define PROMPT_STDIN 0x02
#define PROMPT_ASKPASS 0x04
#define PROMPT_MASK 0x08
#define PROMPT_NO_TTY_OK 0x10
int kelo_conversation(int num_msgs, const struct kelo_conv_message msgs[],
                      struct kelo_conv_reply replies[]);
int _kelo_printf(int msg_type, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/*
 * Counts the errors plugins print (CONV_ERROR) from the moment it is
 * cleared: once the command has started, an error a plugin reports is a
 * record it could not make or finish, which kelo's exit status must show.
 */
extern unsigned int plugin_errors_said;
char *tgetpass(const char *prompt, int timeout, int flags);
/*
 * A signal that ends the process and came during a prompt is acted upon
 * only here, once the policy plugin has returned: a request refused because
 * its prompt was interrupted is logged, with its failed attempts, before
 * the signal ends kelo.
 */
void release_prompt_signals(void);
bool tty_present(void);

/* Terminal size and login records. */
void get_ttysize(int *rows, int *cols);
bool utmp_login(const char *from_line, const char *to_line, const char *user);
bool utmp_logout(const char *line, int status);

#endif
