/*
 * A minimal plugin built with strict C99 flags: proves the plugin header
 * stands alone, is warning-free in C, and fixes the table layout that
 * plugins built elsewhere rely on.
 */
#include <stddef.h>

#include "include/kelo_plugin.h"

/* C99 has no static assertions; a negative array size stops the build. */
#define LAYOUT_CHECK(name, cond) typedef char layout_##name[(cond) ? 1 : -1]

/* The major number sits in the upper 16 bits and the minor in the lower 16, so 0x10001 is version
   1.1. */
LAYOUT_CHECK(api_version, PLUGIN_API_VERSION == 0x10001U);
LAYOUT_CHECK(api_1_0, PLUGIN_API_VERSION_1_0 == 0x10000U);
LAYOUT_CHECK(mkversion, PLUGIN_API_MKVERSION(PLUGIN_API_VERSION_MAJOR, PLUGIN_API_VERSION_MINOR) ==
                            PLUGIN_API_VERSION);
/* Major and minor differ in 0x10005, so accessors that were swapped would give 5 and 1 and stop
   the build. */
LAYOUT_CHECK(major, PLUGIN_API_VERSION_GET_MAJOR(0x10005U) == 1);
LAYOUT_CHECK(minor, PLUGIN_API_VERSION_GET_MINOR(0x10005U) == 5);
/* Type and version fill the first 8 bytes, which lets a loader read them before it knows which
   table it holds. */
LAYOUT_CHECK(head, sizeof(struct generic_plugin) == 8);
LAYOUT_CHECK(policy_open, offsetof(struct policy_plugin, open) == 8);
LAYOUT_CHECK(io_open, offsetof(struct io_plugin, open) == 8);
/* Three pointers, open, close and show_version, come before check_policy: with 8-byte pointers its
   offset is 8 + 24 = 32. */
LAYOUT_CHECK(policy_check,
             offsetof(struct policy_plugin, check_policy) == 8 + 3 * sizeof(void (*)(void)));
LAYOUT_CHECK(policy_size, sizeof(struct policy_plugin) == 8 + 8 * sizeof(void (*)(void)));
/* Equal size and an equal offset for log_stderr keep the 1.0 table's log entries where the current
   one has them; the open entries differ in their parameters. */
LAYOUT_CHECK(io_same_shape, sizeof(struct io_plugin) == sizeof(struct io_plugin_1_0));
LAYOUT_CHECK(io_log,
             offsetof(struct io_plugin, log_stderr) == offsetof(struct io_plugin_1_0, log_stderr));
/* Built plugins carry these as plain numbers, so changing one would alter the meaning of messages
   they already send. */
LAYOUT_CHECK(kinds, CONV_PROMPT_SILENT == 1 && CONV_PROMPT_VISIBLE == 2 && CONV_ERROR == 3 &&
                        CONV_INFO == 4 && CONV_PROMPT_MASKED == 5 && CONV_ALLOW_NO_TTY == 0x1000);

/* Set by check_open and read by check_show_version; both are null until an open has run. */
static kelo_conv_t saved_conv;
static kelo_printf_t saved_printf;

/* Only the major number decides: version 0x10005 gives 1, while 0x20000 gives -1. The functions
   are saved in either case. */
static int check_open(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                      char *const settings[], char *const user_info[], char *const user_env[])
{
    (void)settings;
    (void)user_info;
    (void)user_env;
    saved_conv = conversation;
    saved_printf = plugin_printf;
    return PLUGIN_API_VERSION_GET_MAJOR(version) == PLUGIN_API_VERSION_MAJOR ? 1 : -1;
}

static void check_close(int exit_status, int error)
{
    (void)exit_status;
    (void)error;
}

/* Uses the conversation function when verbose and the printf function otherwise, falling back to
   printf if no conversation was saved. With neither saved it reports success without printing. */
static int check_show_version(int verbose)
{
    struct kelo_conv_message msg;
    struct kelo_conv_reply reply;

    msg.msg_type = CONV_INFO;
    msg.timeout = 0;
    msg.msg = "header check\n";
    /* Cleared first so that the conversation function is not handed an indeterminate pointer. */
    reply.reply = NULL;
    /* The conversation function returns 0 for success, so the comparison turns that into this
       entry's 1. */
    if (verbose && saved_conv != NULL) return saved_conv(1, &msg, &reply) == 0;
    return saved_printf != NULL ? saved_printf(CONV_INFO, "%s %d\n", "version", 1) >= 0 : 1;
}

static int check_check_policy(int argc, char *const argv[], char *env_add[],
                              char **command_info_out[], char **argv_out[], char **user_env_out[])
{
    /* Static because the caller reads the vector after this function has returned. */
    static char *info[] = {"command=/bin/true", NULL};
    (void)argc;
    (void)env_add;
    *command_info_out = info;
    *argv_out = (char **)argv;
    *user_env_out = env_add;
    return 1;
}

/* A null buffer is accepted only with length 0, so (NULL, 0) gives 1 and (NULL, 5) gives 0. */
static int check_log(const char *buf, unsigned int len)
{
    return buf != NULL || len == 0;
}

static int check_io_open(unsigned int version, kelo_conv_t conversation,
                         kelo_printf_t plugin_printf, char *const settings[],
                         char *const user_info[], char *const command_info[], int argc,
                         char *const argv[], char *const user_env[])
{
    (void)command_info;
    (void)argc;
    (void)argv;
    return check_open(version, conversation, plugin_printf, settings, user_info, user_env);
}

/* The 1.0 form of open has no command_info parameter, so it needs its own function; sharing
   check_io_open would shift every argument after user_info. */
static int check_io_open_1_0(unsigned int version, kelo_conv_t conversation,
                             kelo_printf_t plugin_printf, char *const settings[],
                             char *const user_info[], int argc, char *const argv[],
                             char *const user_env[])
{
    (void)argc;
    (void)argv;
    return check_open(version, conversation, plugin_printf, settings, user_info, user_env);
}

struct policy_plugin header_check_policy = {PLUGIN_TYPE_POLICY,
                                            PLUGIN_API_VERSION,
                                            check_open,
                                            check_close,
                                            check_show_version,
                                            check_check_policy,
                                            NULL,
                                            NULL,
                                            NULL,
                                            NULL};

/* Fills the first two log entries and leaves the last three null; the 1.0 table below does the
   reverse, so between them each log entry is type-checked once. */
struct io_plugin header_check_io = {
    PLUGIN_TYPE_IO, PLUGIN_API_VERSION, check_io_open, check_close, check_show_version,
    check_log,      check_log,          NULL,          NULL,        NULL};

struct io_plugin_1_0 header_check_io_1_0 = {PLUGIN_TYPE_IO,
                                            PLUGIN_API_VERSION_1_0,
                                            check_io_open_1_0,
                                            check_close,
                                            check_show_version,
                                            NULL,
                                            NULL,
                                            check_log,
                                            check_log,
                                            check_log};
