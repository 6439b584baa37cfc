/*
 * Plugin tables kelo must refuse to load, each wrong in exactly one way:
 * an unknown type, a foreign major version (policy and I/O), a policy
 * without check_policy. The entry points only report that they ran, which
 * would be a fault: none of them should ever be called.
 */
#include <stdio.h>

#include "include/kelo_plugin.h"

/* Also the tail of b_io_open, so both kinds of table report an open in the same words. It returns
   1, as a working plugin's open does, rather than adding a failure of its own. */
static int b_open(unsigned int version, kelo_conv_t conv, kelo_printf_t pprintf,
                  char *const settings[], char *const user_info[], char *const user_env[])
{
    (void)version;
    (void)conv;
    (void)settings;
    (void)user_info;
    (void)user_env;
    /* The printf function comes from the caller and is tested first, since a null one would crash
       here. */
    if (pprintf != NULL) pprintf(CONV_ERROR, "broken plugin: open was called\n");
    return 1;
}

/* An I/O plugin's open takes the command information and argument vector as well; they are dropped
   and the rest goes on to b_open. */
static int b_io_open(unsigned int version, kelo_conv_t conv, kelo_printf_t pprintf,
                     char *const settings[], char *const user_info[], char *const command_info[],
                     int argc, char *const argv[], char *const user_env[])
{
    (void)command_info;
    (void)argc;
    (void)argv;
    return b_open(version, conv, pprintf, settings, user_info, user_env);
}

/* Writes straight to stderr, because b_open does not save the printf function it was given. */
static void b_close(int exit_status, int error)
{
    (void)exit_status;
    (void)error;
    fputs("broken plugin: close was called\n", stderr);
}

static int b_show_version(int verbose)
{
    (void)verbose;
    fputs("broken plugin: show_version was called\n", stderr);
    return 1;
}

/* Returns 0, which permits nothing, and leaves the output vectors unset. */
static int b_check_policy(int argc, char *const argv[], char *env_add[], char **command_info_out[],
                          char **argv_out[], char **user_env_out[])
{
    (void)argc;
    (void)argv;
    (void)env_add;
    (void)command_info_out;
    (void)argv_out;
    (void)user_env_out;
    fputs("broken plugin: check_policy was called\n", stderr);
    return 0;
}

/* Type 3 is the single fault here: version and check_policy are in order, so a refusal can only
   come from the type. */
struct policy_plugin broken_type = {
    3, PLUGIN_API_VERSION, b_open, b_close, b_show_version, b_check_policy, NULL, NULL, NULL, NULL};

/* Major 2 against the header's major 1, with the type and the required entries in order. */
struct policy_plugin broken_major = {PLUGIN_TYPE_POLICY,
                                     PLUGIN_API_MKVERSION(2, 0),
                                     b_open,
                                     b_close,
                                     b_show_version,
                                     b_check_policy,
                                     NULL,
                                     NULL,
                                     NULL,
                                     NULL};

/* The I/O case takes a major below the header's, 0 with minor 9, so the two tables cover both a
   newer and an older major. */
struct io_plugin broken_io_major = {PLUGIN_TYPE_IO, PLUGIN_API_MKVERSION(0, 9),
                                    b_io_open,      b_close,
                                    b_show_version, NULL,
                                    NULL,           NULL,
                                    NULL,           NULL};

/* The sixth entry, check_policy, is null, while type and version are right. */
struct policy_plugin broken_no_check = {PLUGIN_TYPE_POLICY,
                                        PLUGIN_API_VERSION,
                                        b_open,
                                        b_close,
                                        b_show_version,
                                        NULL,
                                        NULL,
                                        NULL,
                                        NULL,
                                        NULL};
