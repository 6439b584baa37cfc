/*
 * The smallest permitting policies. permit_policy, for benchmarks: every
 * command runs, as the -u target (name or #uid) or as root, with the
 * caller's environment; no files, no logging, no prompts, so that what is
 * measured is kelo itself. demo_policy: the same, but only for "id".
 */
#define _POSIX_C_SOURCE 200809L
#include <sys/types.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "include/kelo_plugin.h"

/* Borrowed from the caller by permit_open and not copied, so the vectors must still be valid when
   permit_check_policy reads them. Both policies in this object share these variables. */
static char *const *settings;
static char *const *user_env;
static kelo_printf_t plugin_printf;

static int permit_open(unsigned int version, kelo_conv_t conv, kelo_printf_t pprintf,
                       char *const settings_in[], char *const user_info[],
                       char *const user_env_in[])
{
    (void)version;
    (void)conv;
    (void)user_info;
    settings = settings_in;
    user_env = user_env_in;
    plugin_printf = pprintf;
    return 1;
}

static void permit_close(int exit_status, int error)
{
    (void)exit_status;
    (void)error;
}

static int permit_show_version(int verbose)
{
    (void)verbose;
    if (plugin_printf != NULL) plugin_printf(CONV_INFO, "Permitting policy plugin version 1.0\n");
    return 1;
}

/* kelo keeps the vectors a plugin returns; they are ours to allocate. */
static char **copy_vector(char *const *vec, int n)
{
    /* A negative n asks for the entries to be counted up to the null terminator; a null vector
       counts as empty. */
    if (n < 0)
        for (n = 0; vec != NULL && vec[n] != NULL; n++)
            continue;
    /* The extra element, zeroed by calloc, is the terminator. Only the array is new: the strings
       stay shared with the source vector. */
    char **copy = calloc((size_t)n + 1, sizeof(char *));
    if (copy == NULL) abort();
    for (int i = 0; i < n; i++)
        copy[i] = vec[i];
    return copy;
}

static int permit_check_policy(int argc, char *const argv[], char *env_add[],
                               char **command_info_out[], char **argv_out[], char **user_env_out[])
{
    /* The command information points into these static buffers, so it outlives the call but is
       overwritten by the next one. */
    static char command[4096], uid[32], gid[32];
    static char *info[4];
    struct passwd *pw = NULL;
    const char *target = NULL;

    (void)env_add;
    if (argc < 1) return 0;
    /* The loop does not stop at a match, so the last runas_user entry wins; 11 is the length of
       the prefix. */
    for (size_t i = 0; settings != NULL && settings[i] != NULL; i++) {
        if (strncmp(settings[i], "runas_user=", 11) == 0) target = settings[i] + 11;
    }
    /* No target means uid 0, "#1000" looks up uid 1000, and anything else is a name. Even a
       numeric target needs a password entry, because the group id is taken from it; without one
       the command is refused. */
    if (target == NULL)
        pw = getpwuid(0);
    else if (target[0] == '#')
        pw = getpwuid((uid_t)strtoul(target + 1, NULL, 10));
    else
        pw = getpwnam(target);
    if (pw == NULL) return 0;
    /* A name with a slash is used as given. A bare "ls" becomes /usr/bin/ls if that is executable,
       else /bin/ls without a further check; PATH is not consulted. The argument vector keeps the
       name as typed. */
    if (strchr(argv[0], '/') != NULL)
        snprintf(command, sizeof(command), "%s", argv[0]);
    else if (snprintf(command, sizeof(command), "/usr/bin/%s", argv[0]) > 0 &&
             access(command, X_OK) != 0)
        snprintf(command, sizeof(command), "/bin/%s", argv[0]);
    snprintf(uid, sizeof(uid), "runas_uid=%u", (unsigned int)pw->pw_uid);
    snprintf(gid, sizeof(gid), "runas_gid=%u", (unsigned int)pw->pw_gid);
    /* Large enough for the 8-byte prefix, the longest command of 4095 bytes and the terminator,
       4104 in all. */
    static char command_entry[4200];
    snprintf(command_entry, sizeof(command_entry), "command=%s", command);
    info[0] = command_entry;
    info[1] = uid;
    info[2] = gid;
    info[3] = NULL;
    *command_info_out = info;
    *argv_out = copy_vector(argv, argc);
    *user_env_out = copy_vector(user_env, -1);
    return 1;
}

static int permit_list(int argc, char *const argv[], int verbose, const char *list_user)
{
    (void)argc;
    (void)argv;
    (void)verbose;
    (void)list_user;
    return 1;
}

static int permit_validate(void)
{
    return 1;
}

static void permit_invalidate(int remove)
{
    (void)remove;
}

struct policy_plugin permit_policy = {PLUGIN_TYPE_POLICY,  PLUGIN_API_VERSION,
                                      permit_open,         permit_close,
                                      permit_show_version, permit_check_policy,
                                      permit_list,         permit_validate,
                                      permit_invalidate,   NULL};

/* Compares the whole word, so "id" and "/usr/bin/id" pass while "/bin/id" is refused. Arguments
   after the first are not looked at. */
static int demo_check_policy(int argc, char *const argv[], char *env_add[],
                             char **command_info_out[], char **argv_out[], char **user_env_out[])
{
    if (argc < 1 || (strcmp(argv[0], "id") != 0 && strcmp(argv[0], "/usr/bin/id") != 0)) {
        if (plugin_printf != NULL)
            plugin_printf(CONV_ERROR, "demo policy: only \"id\" may be run\n");
        return 0;
    }
    /* From here the target user, path and environment are settled exactly as for permit_policy. */
    return permit_check_policy(argc, argv, env_add, command_info_out, argv_out, user_env_out);
}

static int demo_show_version(int verbose)
{
    (void)verbose;
    if (plugin_printf != NULL) plugin_printf(CONV_INFO, "Demo policy plugin version 1.0\n");
    return 1;
}

/* Differs from permit_policy only in its check and version entries; it relies on permit_open to
   fill the shared variables. */
struct policy_plugin demo_policy = {
    PLUGIN_TYPE_POLICY, PLUGIN_API_VERSION, permit_open,     permit_close,      demo_show_version,
    demo_check_policy,  permit_list,        permit_validate, permit_invalidate, NULL};
