/*
 * Plugin tables that leave every entry kelo does not verify at load time
 * null: open, close and show_version included. kelo must skip a missing
 * close or show_version and take a missing open for a successful one.
 *
 * sparse_policy has only check_policy, which permits argv[0] as the
 * caller's own uid and gid (without open it learns nothing else);
 * sparse_io and sparse_io_1_0 have only log_stdout, which announces each
 * chunk on standard error so that a test sees the plugin was kept.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "include/kelo_plugin.h"

static int sparse_check_policy(int argc, char *const argv[], char *env_add[],
                               char **command_info_out[], char **argv_out[], char **user_env_out[])
{
    static char *command_info[4];
    static char *user_env[] = {"PATH=/usr/bin:/bin", NULL};
    (void)env_add;
    if (argc < 1 || argv[0] == NULL || argv[0][0] != '/') return 0;

    char *command = NULL, *uid = NULL, *gid = NULL;
    if (asprintf(&command, "command=%s", argv[0]) < 0 ||
        asprintf(&uid, "runas_uid=%u", (unsigned int)getuid()) < 0 ||
        asprintf(&gid, "runas_gid=%u", (unsigned int)getgid()) < 0)
        return -1;
    command_info[0] = command;
    command_info[1] = uid;
    command_info[2] = gid;
    command_info[3] = NULL;
    /* kelo keeps the returned vectors; ours to allocate, never freed. */
    char **args = calloc((size_t)argc + 1, sizeof(char *));
    if (args == NULL) return -1;
    for (int i = 0; i < argc; i++)
        args[i] = argv[i];
    *command_info_out = command_info;
    *argv_out = args;
    *user_env_out = user_env;
    return 1;
}

static int sparse_log_stdout(const char *buf, unsigned int len)
{
    (void)buf;
    fprintf(stderr, "sparse_io: stdout %u bytes\n", len);
    return 1;
}

struct policy_plugin sparse_policy = {
    .type = PLUGIN_TYPE_POLICY,
    .version = PLUGIN_API_VERSION,
    .check_policy = sparse_check_policy,
};

struct io_plugin sparse_io = {
    .type = PLUGIN_TYPE_IO,
    .version = PLUGIN_API_VERSION,
    .log_stdout = sparse_log_stdout,
};

struct io_plugin_1_0 sparse_io_1_0 = {
    .type = PLUGIN_TYPE_IO,
    .version = PLUGIN_API_VERSION_1_0,
    .log_stdout = sparse_log_stdout,
};
