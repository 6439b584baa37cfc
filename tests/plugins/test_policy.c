/*
 * The recording test policy plugin. Every entry point appends one record of
 * its arguments to the log named in the control file (TEST_POLICY_CTL) and
 * answers what the control file says; see README.md for the keys.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pwd.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "include/kelo_plugin.h"
#include "tests/plugins/testlib.h"

#ifndef TEST_POLICY_CTL
#error TEST_POLICY_CTL must name the control file
#endif

/* This and the variables below are filled by policy_open and read by the later entries. Until then
   they are null: nothing is recorded and the answers are the defaults. */
static struct ctl ctl;
static const char *log_path;
static kelo_conv_t conversation;
static kelo_printf_t plugin_printf;
/* This and user_env keep only the caller's pointers. The vectors must therefore outlive
   policy_open, as policy_check_policy still reads them. */
static char *const *settings;
static char *const *user_env;

/* Finds "name=value" in the settings and returns a pointer to the value inside the caller's
   string, or NULL when there is none or nothing was opened. The first match wins, unlike in
   ctl_get, where the last does. */
static const char *setting(const char *name)
{
    size_t len = strlen(name);
    for (size_t i = 0; settings != NULL && settings[i] != NULL; i++) {
        /* The "=" test keeps a name from matching a longer one that merely starts with it. */
        if (strncmp(settings[i], name, len) == 0 && settings[i][len] == '=')
            return settings[i] + len + 1;
    }
    return NULL;
}

/* The printf and conversation requests the control file lists for ENTRY. */
static void run_hooks(const char *entry)
{
    char key[64];
    size_t pos = 0;
    const char *spec;

    snprintf(key, sizeof(key), "printf.%s", entry);
    /* One call and one record for each "printf.ENTRY=TYPE:TEXT" line, in file order. "0x10:hi"
       gives type 16 and text "hi"; without a colon the text is empty. */
    while ((spec = ctl_next(&ctl, key, &pos)) != NULL) {
        char *end;
        int type = (int)strtol(spec, &end, 0);
        const char *text = *end == ':' ? end + 1 : "";
        struct rec r;
        /* Cleared first so that a value left by an earlier call is not taken for this one's, and
           saved right after the call, before the record functions can change it. */
        errno = 0;
        /* -2 is recorded when the host gave no printf function. */
        int result = plugin_printf != NULL ? plugin_printf(type, "%s", text) : -2;
        int err = errno;
        rec_begin(&r, "printf");
        rec_str(&r, "entry", entry);
        rec_int(&r, "type", type);
        rec_int(&r, "result", result);
        rec_int(&r, "errno", result < 0 ? err : 0);
        rec_write(&r, log_path);
    }

    snprintf(key, sizeof(key), "conv.%s", entry);
    /* Counted first because all "conv.ENTRY" lines go to the host as the messages of a single
       call, not one by one as with printf. */
    size_t n = ctl_count(&ctl, key);
    /* With no line for this entry the conversation function is not called at all, and no "conv"
       record appears. */
    if (n == 0) return;
    struct kelo_conv_message *msgs = calloc(n, sizeof(*msgs));
    /* Zeroed, so a reply the host leaves unset stays NULL: it is recorded as "replies!" and
       skipped when freeing. */
    struct kelo_conv_reply *replies = calloc(n, sizeof(*replies));
    char **texts = calloc(n, sizeof(*texts));
    if (msgs == NULL || replies == NULL || texts == NULL) abort();
    pos = 0;
    for (size_t i = 0; i < n; i++) {
        char *end;
        spec = ctl_next(&ctl, key, &pos);
        /* The form is TYPE[:TIMEOUT[:TEXT]]. "2:30:Name?" gives type 2, timeout 30 and text
           "Name?"; plain "2" gives timeout 0 and a NULL text. The second strtol moves end on, so
           the last test looks at the colon after the timeout. */
        msgs[i].msg_type = (int)strtol(spec, &end, 0);
        msgs[i].timeout = *end == ':' ? (int)strtol(end + 1, &end, 0) : 0;
        msgs[i].msg = *end == ':' ? end + 1 : NULL;
    }
    int result = conversation != NULL ? conversation((int)n, msgs, replies) : -2;
    struct rec r;
    rec_begin(&r, "conv");
    rec_str(&r, "entry", entry);
    rec_int(&r, "n", (long long)n);
    rec_int(&r, "result", result);
    for (size_t i = 0; i < n; i++)
        texts[i] = replies[i].reply;
    /* texts only borrows the reply pointers, to give rec_vecn the plain string vector it takes.
       The record has to be written before the replies are wiped below. */
    rec_vecn(&r, "replies", texts, (int)n);
    rec_write(&r, log_path);
    /* The replies belong to the plugin and are freed whatever the call returned. They may hold
       passwords, so they are wiped first, with explicit_bzero because the compiler may drop a
       plain memset before free. */
    for (size_t i = 0; i < n; i++) {
        if (replies[i].reply != NULL) {
            explicit_bzero(replies[i].reply, strlen(replies[i].reply));
            free(replies[i].reply);
        }
    }
    free(texts);
    free(replies);
    free(msgs);
}

/* Looks up "result.ENTRY" in the control file; 1 when it is not set. */
static int result_of(const char *entry)
{
    return (int)ctl_long(&ctl, "result", entry, 1);
}

/* Loads the control file anew at each open. The globals have to be set before run_hooks, which
   uses the saved functions, and the record is written first so that "open" stands in the log ahead
   of the "printf" and "conv" records it causes. The other entries keep the same order. */
static int policy_open(unsigned int version, kelo_conv_t conv, kelo_printf_t pprintf,
                       char *const settings_in[], char *const user_info[],
                       char *const user_env_in[])
{
    struct rec r;

    ctl_load(&ctl, TEST_POLICY_CTL);
    log_path = ctl_get(&ctl, "log");
    conversation = conv;
    plugin_printf = pprintf;
    settings = settings_in;
    user_env = user_env_in;

    rec_begin(&r, "open");
    rec_int(&r, "version", version);
    rec_vec(&r, "settings", settings_in);
    rec_vec(&r, "user_info", user_info);
    rec_vec(&r, "user_env", user_env_in);
    rec_write(&r, log_path);
    run_hooks("open");
    return result_of("open");
}

/* Runs no hooks and has no answer to give, so the record is its only effect. */
static void policy_close(int exit_status, int error)
{
    struct rec r;
    rec_begin(&r, "close");
    rec_int(&r, "exit_status", exit_status);
    rec_int(&r, "error", error);
    rec_write(&r, log_path);
}

static int policy_show_version(int verbose)
{
    struct rec r;
    rec_begin(&r, "show_version");
    rec_int(&r, "verbose", verbose);
    rec_write(&r, log_path);
    /* NULL if show_version comes without an earlier open. */
    if (plugin_printf != NULL) plugin_printf(CONV_INFO, "Test policy plugin version %s\n", "1.0");
    run_hooks("show_version");
    return result_of("show_version");
}

/* The target of -u and -g, or root. */
static void target_ids(uid_t *uid, gid_t *gid)
{
    const char *user = setting("runas_user");
    const char *group = setting("runas_group");
    struct passwd *pw = NULL;

    *uid = 0;
    *gid = 0;
    /* "#1000" is taken as a number and needs no passwd entry. The gid is then the user's primary
       group, or the same number as the uid when there is no entry: "#4242" without one gives uid
       4242 and gid 4242. */
    if (user != NULL && user[0] == '#') {
        *uid = (uid_t)strtoul(user + 1, NULL, 10);
        pw = getpwuid(*uid);
        *gid = pw != NULL ? pw->pw_gid : (gid_t)*uid;
    } else if (user != NULL && (pw = getpwnam(user)) != NULL) {
        *uid = pw->pw_uid;
        *gid = pw->pw_gid;
    }
    /* After the user, so that an explicit group replaces the user's primary one. Given alone it
       changes only the gid and leaves the uid at 0. */
    if (group != NULL && group[0] == '#') {
        *gid = (gid_t)strtoul(group + 1, NULL, 10);
    } else if (group != NULL) {
        struct group *gr = getgrnam(group);
        if (gr != NULL) *gid = gr->gr_gid;
    }
}

/* argv[0] as a path: as given when it holds a "/", else searched in PATH. */
static void resolve_command(const char *name, char *out, size_t size)
{
    const char *path = "/usr/local/bin:/usr/bin:/bin";
    /* The result if nothing is found: the name comes back unchanged. */
    snprintf(out, size, "%s", name);
    if (strchr(name, '/') != NULL) return;
    /* The last PATH in the user's environment wins; the built-in list serves only when there is
       none. */
    for (size_t i = 0; user_env != NULL && user_env[i] != NULL; i++) {
        if (strncmp(user_env[i], "PATH=", 5) == 0) path = user_env[i] + 5;
    }
    while (*path != '\0') {
        size_t len = strcspn(path, ":");
        char candidate[4096];
        snprintf(candidate, sizeof(candidate), "%.*s/%s", (int)len, path, name);
        /* An empty element, as in "/bin::/usr/bin", is skipped and not taken for the current
           directory. */
        if (len > 0 && access(candidate, X_OK) == 0) {
            snprintf(out, size, "%s", candidate);
            return;
        }
        /* Steps over the colon only if there is one. In "/a:/b" the first step is 2 + 1 to "/b",
           the second 2 + 0 to the terminator, which ends the loop. */
        path += len + (path[len] == ':');
    }
}

static int policy_check_policy(int argc, char *const argv[], char *env_add[],
                               char **command_info_out[], char **argv_out[], char **user_env_out[])
{
    /* Static because the caller gets the arrays inside and uses them after the return. A new call
       allocates fresh arrays and leaves the old ones alone, so vectors handed out earlier stay
       valid. */
    static struct vec info, args, env;
    const char *value;
    size_t pos;
    struct rec r;
    bool edit = setting("keloedit") != NULL;

    rec_begin(&r, "check_policy");
    rec_int(&r, "argc", argc);
    rec_vecn(&r, "argv", argv, argc);
    rec_vec(&r, "env_add", env_add);
    rec_write(&r, log_path);
    run_hooks("check_policy");

    vec_init(&args);
    pos = 0;
    /* "argv_out" lines replace the whole vector. Otherwise an edit request for /etc/hosts becomes
       the editor, "--", "/etc/hosts", and a plain command is passed on as it came. */
    if (ctl_count(&ctl, "argv_out") > 0) {
        while ((value = ctl_next(&ctl, "argv_out", &pos)) != NULL)
            vec_push(&args, value);
    } else if (edit) {
        vec_push(&args, (value = ctl_get(&ctl, "editor")) != NULL ? value : "/usr/bin/vi");
        vec_push(&args, "--");
        for (int i = 0; i < argc; i++)
            vec_push(&args, argv[i]);
    } else {
        for (int i = 0; i < argc; i++)
            vec_push(&args, argv[i]);
    }

    /* Must come after args is complete, since the command path is derived from args.v[0], which
       may be the editor or an "argv_out" value and not the caller's argv[0]. */
    vec_init(&info);
    pos = 0;
    /* "command_info" lines replace the whole list, and "command_info_add" is then ignored; it only
       extends the default list. */
    if (ctl_count(&ctl, "command_info") > 0) {
        while ((value = ctl_next(&ctl, "command_info", &pos)) != NULL)
            vec_push(&info, value);
    } else {
        char command[4096];
        uid_t uid;
        gid_t gid;
        target_ids(&uid, &gid);
        resolve_command(args.n > 0 ? args.v[0] : "", command, sizeof(command));
        vec_pushf(&info, "command=%s", command);
        vec_pushf(&info, "runas_uid=%u", (unsigned int)uid);
        vec_pushf(&info, "runas_gid=%u", (unsigned int)gid);
        if (edit) vec_push(&info, "keloedit=true");
        pos = 0;
        while ((value = ctl_next(&ctl, "command_info_add", &pos)) != NULL)
            vec_push(&info, value);
    }

    vec_init(&env);
    pos = 0;
    if (ctl_count(&ctl, "user_env_out") > 0) {
        while ((value = ctl_next(&ctl, "user_env_out", &pos)) != NULL)
            vec_push(&env, value);
    } else {
        /* The default is the user's environment followed by the caller's additions. Duplicate
           names are not merged: both entries are passed back. */
        for (size_t i = 0; user_env != NULL && user_env[i] != NULL; i++)
            vec_push(&env, user_env[i]);
        for (size_t i = 0; env_add != NULL && env_add[i] != NULL; i++)
            vec_push(&env, env_add[i]);
    }

    *command_info_out = ctl_long(&ctl, NULL, "null_command_info", 0) ? NULL : info.v;
    *argv_out = ctl_long(&ctl, NULL, "null_argv_out", 0) ? NULL : args.v;
    *user_env_out = ctl_long(&ctl, NULL, "null_user_env_out", 0) ? NULL : env.v;

    /* The vectors are handed out whatever the result is. The record shows them as returned, so
       "null_argv_out=1" appears as "argv_out#!". */
    int result = result_of("check_policy");
    rec_begin(&r, "check_policy_result");
    rec_int(&r, "result", result);
    rec_vec(&r, "command_info", *command_info_out);
    rec_vec(&r, "argv_out", *argv_out);
    rec_vec(&r, "user_env_out", *user_env_out);
    rec_write(&r, log_path);
    return result;
}

static int policy_list(int argc, char *const argv[], int verbose, const char *list_user)
{
    struct rec r;
    rec_begin(&r, "list");
    rec_int(&r, "argc", argc);
    /* A null argv is recorded as "argv#!" and a null list_user as "list_user!", which keeps both
       apart from empty values. */
    rec_vecn(&r, "argv", argv, argc);
    rec_int(&r, "verbose", verbose);
    rec_str(&r, "list_user", list_user);
    rec_write(&r, log_path);
    run_hooks("list");
    return result_of("list");
}

static int policy_validate(void)
{
    struct rec r;
    rec_begin(&r, "validate");
    rec_write(&r, log_path);
    run_hooks("validate");
    return result_of("validate");
}

/* There is no result to return, but the hooks still run. */
static void policy_invalidate(int remove)
{
    struct rec r;
    rec_begin(&r, "invalidate");
    rec_int(&r, "remove", remove);
    rec_write(&r, log_path);
    run_hooks("invalidate");
}

static int policy_init_session(struct passwd *pwd)
{
    struct rec r;
    rec_begin(&r, "init_session");
    if (pwd != NULL) {
        rec_str(&r, "pw_name", pwd->pw_name);
        rec_int(&r, "pw_uid", pwd->pw_uid);
        rec_int(&r, "pw_gid", pwd->pw_gid);
    } else {
        /* "pw_name!" without pw_uid and pw_gid in the record means that the host passed no passwd
           entry. */
        rec_str(&r, "pw_name", NULL);
    }
    rec_write(&r, log_path);
    run_hooks("init_session");
    return result_of("init_session");
}

/* Filled by position, so the entries must follow the order of struct policy_plugin. The tables
   below share these functions and the globals above. */
struct policy_plugin test_policy = {PLUGIN_TYPE_POLICY, PLUGIN_API_VERSION,  policy_open,
                                    policy_close,       policy_show_version, policy_check_policy,
                                    policy_list,        policy_validate,     policy_invalidate,
                                    policy_init_session};

/* The same plugin without any of the optional entries. */
struct policy_plugin test_policy_minimal = {PLUGIN_TYPE_POLICY,
                                            PLUGIN_API_VERSION,
                                            policy_open,
                                            policy_close,
                                            policy_show_version,
                                            policy_check_policy,
                                            NULL,
                                            NULL,
                                            NULL,
                                            NULL};

/* A newer minor version must be accepted and used like this one. */
struct policy_plugin test_policy_1_5 = {
    PLUGIN_TYPE_POLICY,  PLUGIN_API_MKVERSION(1, 5), policy_open, policy_close,
    policy_show_version, policy_check_policy,        policy_list, policy_validate,
    policy_invalidate,   policy_init_session};
