/*
 * Plugins for the relay benchmark only. The policy runs the command as the
 * invoking user (no privilege is ever granted) on a pseudo-terminal; the
 * I/O plugin accepts every chunk and counts its bytes, which is what a
 * logging plugin costs the relay before it writes anything anywhere.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/kelo_plugin.h"

/* Two independent plugin tables are built here. On the policy side the open call turns the
   caller's ids into ready-made strings and remembers the environment pointer, and the check call
   assembles its answer from them, so open has to succeed before check. What check hands out points
   into static storage, which keeps it valid after the return but lets the next check overwrite it.
   The I/O side shares nothing with the policy and sends its data callbacks to one counter. */
static char *const *bench_env;
static char uid_entry[64], euid_entry[64], gid_entry[64], egid_entry[64];
static char command_entry[1100], use_pty_entry[] = "use_pty=true";
static char *argv_copy[256];
/* Six entries and the closing NULL take seven of the eight slots; policy_check fills them without
   a bound test, so grow the array along with the list. */
static char *command_info[8];

/* The result points into the matching entry and is not a copy, so it lives only as long as info
   does. A NULL vector counts as empty. */
static const char *info_value(char *const info[], const char *key)
{
    const size_t len = strlen(key);
    for (; info != NULL && *info != NULL; info++) {
        /* The '=' has to follow the key directly: "uid" finds "uid=1000" and yields "1000", but
           passes over "uidx=1". */
        if (strncmp(*info, key, len) == 0 && (*info)[len] == '=') return *info + len + 1;
    }
    return NULL;
}

static int policy_open(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                       char *const settings[], char *const user_info[], char *const user_env[])
{
    (void)version, (void)conversation, (void)plugin_printf, (void)settings;
    const char *uid = info_value(user_info, "uid");
    const char *gid = info_value(user_info, "gid");
    /* Both ids are needed before any entry is written, so a failed open leaves the static strings
       untouched. */
    if (uid == NULL || gid == NULL) return -1;
    snprintf(uid_entry, sizeof(uid_entry), "runas_uid=%s", uid);
    snprintf(euid_entry, sizeof(euid_entry), "runas_euid=%s", uid);
    snprintf(gid_entry, sizeof(gid_entry), "runas_gid=%s", gid);
    snprintf(egid_entry, sizeof(egid_entry), "runas_egid=%s", gid);
    /* Only the pointer is kept, so the vector has to stay valid until policy_check has copied its
       pointers. */
    bench_env = user_env;
    return 1;
}

static void policy_close(int exit_status, int error)
{
    (void)exit_status, (void)error;
}
static int policy_version(int verbose)
{
    (void)verbose;
    return 1;
}

static int policy_check(int argc, char *const argv[], char *env_add[], char **info_out[],
                        char **argv_out[], char **env_out[])
{
    (void)env_add;
    /* No search path is consulted: "/bin/ls" is accepted, "ls" gets 0. The argc test comes first
       because argv[0] may not be there otherwise. */
    if (argc < 1 || argv[0][0] != '/') return 0;
    snprintf(command_entry, sizeof(command_entry), "command=%s", argv[0]);
    int n = 0;
    command_info[n++] = command_entry;
    command_info[n++] = uid_entry;
    command_info[n++] = euid_entry;
    command_info[n++] = gid_entry;
    command_info[n++] = egid_entry;
    command_info[n++] = use_pty_entry;
    command_info[n] = NULL;
    *info_out = command_info;
    /* The tables want writable vectors; hand over copies of the pointers. */
    static char *env_copy[4096];
    int i;
    /* Stopping at 255 keeps the last of the 256 slots for the NULL; later arguments are dropped. */
    for (i = 0; i < argc && i < 255; i++)
        argv_copy[i] = argv[i];
    argv_copy[i] = NULL;
    for (i = 0; bench_env != NULL && bench_env[i] != NULL && i < 4095; i++)
        env_copy[i] = bench_env[i];
    env_copy[i] = NULL;
    *argv_out = argv_copy;
    *env_out = env_copy;
    return 1;
}

/* The initialisers are positional and have to follow the member order of struct policy_plugin.
   Default visibility keeps the symbol exported even when the build hides others. */
__attribute__((visibility("default"))) struct policy_plugin bench_policy = {PLUGIN_TYPE_POLICY,
                                                                            PLUGIN_API_VERSION,
                                                                            policy_open,
                                                                            policy_close,
                                                                            policy_version,
                                                                            policy_check,
                                                                            NULL,
                                                                            NULL,
                                                                            NULL,
                                                                            NULL};

static unsigned long long counted;

static int io_open(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                   char *const settings[], char *const user_info[], char *const command_info_in[],
                   int argc, char *const argv[], char *const user_env[])
{
    (void)version, (void)conversation, (void)plugin_printf, (void)settings, (void)user_info;
    (void)command_info_in, (void)argc, (void)argv, (void)user_env;
    return 1;
}

static void io_close(int exit_status, int error)
{
    (void)exit_status, (void)error;
}
static int io_version(int verbose)
{
    (void)verbose;
    return 1;
}
static int io_count(const char *buf, unsigned int len)
{
    (void)buf;
    counted += len;
    return 1;
}

/* One function fills all five data slots, so bytes from every stream add up in the same total. */
__attribute__((visibility("default"))) struct io_plugin bench_io = {
    PLUGIN_TYPE_IO, PLUGIN_API_VERSION, io_open,  io_close, io_version,
    io_count,       io_count,           io_count, io_count, io_count};
