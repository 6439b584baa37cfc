/*
 * The contract between kelo and the shared objects it loads: the tables of
 * entry points a policy or I/O plugin exports, the interface version, the
 * conversation records and the two services kelo lends to plugins.
 *
 * Plain C99 so that plugin authors can build against it from C or C++.
 * All string vectors are null-terminated arrays; settings, user_info,
 * command_info and user_env hold "key=value" strings, env_add holds
 * "VAR=value" strings. The vectors kelo passes stay valid until the process
 * ends; the vectors a plugin returns must stay valid until the command has
 * been executed (kelo neither copies nor frees them).
 *
 * Result convention of the entry points: 1 success, 0 refusal, -1 error,
 * -2 usage error.
 *
 * Keys of the command_info a policy's check_policy returns: "command="
 * (the program's path), "execfd=" (see below), "runas_uid=",
 * "runas_euid=", "runas_gid=", "runas_egid=", "runas_groups=", "cwd=",
 * "chroot=", "umask=", "nice=", "timeout=", "closefrom=",
 * "preserve_groups=", "noexec=", "noexec_file=", "use_pty=", "set_utmp=",
 * "utmp_user=", "keloedit=", "login_class=", "selinux_role=",
 * "selinux_type="; kelo ignores any other key.
 *
 * "execfd=N": the number (from 3 up) of a descriptor the plugin
 * opened on the file it approved, in kelo's own process (O_PATH is
 * enough; close-on-exec is expected), kept open until the plugin's close.
 * kelo then executes that descriptor (execveat with AT_EMPTY_PATH, a #!
 * script with N kept open for its interpreter to read as /dev/fd/N), not
 * the path of "command=", which only names it; no name is resolved again
 * between the policy's decision and the exec. Without "execfd=" (or with a
 * value that is not such a number) kelo executes "command=" by its path,
 * and a caller who can re-point that path in between can change what runs.
 */
#ifndef KELO_PLUGIN_H
#define KELO_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Major number in the upper 16 bits, minor in the lower 16. */
#define PLUGIN_API_MKVERSION(major, minor)                                                         \
    ((((unsigned int)(major)) << 16) | (((unsigned int)(minor)) & 0xffffU))
#define PLUGIN_API_VERSION_GET_MAJOR(v) (((unsigned int)(v)) >> 16)
#define PLUGIN_API_VERSION_GET_MINOR(v) (((unsigned int)(v)) & 0xffffU)

#define PLUGIN_API_VERSION_MAJOR 1
#define PLUGIN_API_VERSION_MINOR 1
/* The version kelo speaks; any plugin of major number 1 is accepted. */
#define PLUGIN_API_VERSION 0x10001U
/* An I/O plugin declaring exactly this version uses io_plugin_1_0. */
#define PLUGIN_API_VERSION_1_0 0x10000U

#define PLUGIN_TYPE_POLICY 1
#define PLUGIN_TYPE_IO 2

/* Conversation message kinds live in the low 8 bits of msg_type. */
#define CONV_PROMPT_SILENT 0x0001  /* read a reply with echo off */
#define CONV_PROMPT_VISIBLE 0x0002 /* read a reply with echo on */
#define CONV_ERROR 0x0003          /* print msg on standard error */
#define CONV_INFO 0x0004           /* print msg on standard output */
#define CONV_PROMPT_MASKED 0x0005  /* read a reply, echoing "*" per character */
#define CONV_MSG_MASK 0x00ff
/* With a prompt: read the reply even without a terminal. */
#define CONV_ALLOW_NO_TTY 0x1000

struct kelo_conv_message {
    int msg_type;
    int timeout;     /* seconds; 0 means none */
    const char *msg; /* may be null */
};

/*
 * A prompt's reply is allocated by kelo and owned by the plugin, which
 * should overwrite it with zeros before freeing it.
 */
struct kelo_conv_reply {
    char *reply;
};

/* Returns 0 when every message was handled, -1 otherwise. */
typedef int (*kelo_conv_t)(int num_msgs, const struct kelo_conv_message msgs[],
                           struct kelo_conv_reply replies[]);

/*
 * Prints on standard error for exactly CONV_ERROR and on standard output
 * for exactly CONV_INFO; returns the number of characters written, or -1
 * with errno set to EINVAL for any other msg_type.
 */
typedef int (*kelo_printf_t)(int msg_type, const char *fmt, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((__format__(__printf__, 2, 3)))
#endif
    ;

struct passwd;

/* The head every table starts with. */
struct generic_plugin {
    unsigned int type;
    unsigned int version;
};

struct policy_plugin {
    unsigned int type;
    unsigned int version;
    int (*open)(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                char *const settings[], char *const user_info[], char *const user_env[]);
    /* (wait status, 0) after the command ended, or (0, errno value). */
    void (*close)(int exit_status, int error);
    int (*show_version)(int verbose);
    int (*check_policy)(int argc, char *const argv[], char *env_add[], char **command_info_out[],
                        char **argv_out[], char **user_env_out[]);
    /* The entries below are optional and may be null. */
    int (*list)(int argc, char *const argv[], int verbose, const char *list_user);
    int (*validate)(void);
    void (*invalidate)(int remove);
    /* Called in the child before the command's credentials are applied. */
    int (*init_session)(struct passwd *pwd);
};

struct io_plugin {
    unsigned int type;
    unsigned int version;
    int (*open)(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                char *const settings[], char *const user_info[], char *const command_info[],
                int argc, char *const argv[], char *const user_env[]);
    void (*close)(int exit_status, int error);
    int (*show_version)(int verbose);
    /*
     * Optional. buf holds len bytes, not NUL-terminated. Non-zero accepts
     * the chunk; 0 rejects it and ends the command.
     */
    int (*log_ttyin)(const char *buf, unsigned int len);
    int (*log_ttyout)(const char *buf, unsigned int len);
    int (*log_stdin)(const char *buf, unsigned int len);
    int (*log_stdout)(const char *buf, unsigned int len);
    int (*log_stderr)(const char *buf, unsigned int len);
};

/* Interface 1.0: as io_plugin, but open receives no command_info. */
struct io_plugin_1_0 {
    unsigned int type;
    unsigned int version;
    int (*open)(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                char *const settings[], char *const user_info[], int argc, char *const argv[],
                char *const user_env[]);
    void (*close)(int exit_status, int error);
    int (*show_version)(int verbose);
    int (*log_ttyin)(const char *buf, unsigned int len);
    int (*log_ttyout)(const char *buf, unsigned int len);
    int (*log_stdin)(const char *buf, unsigned int len);
    int (*log_stdout)(const char *buf, unsigned int len);
    int (*log_stderr)(const char *buf, unsigned int len);
};

#ifdef __cplusplus
}
#endif

#endif /* KELO_PLUGIN_H */
