/*
 * The front end's command line. Nothing here decides what may run: the
 * options become settings and a command vector for the policy plugin, and
 * only their combinations are checked. Every error ends the program with
 * the usage on standard error and status 1.
 */
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "common/alloc.h"
#include "compat/compat.h"
#include "common/gettext.h"
#include "src/kelo.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "common/lbuf.h"
#include "src/parse_args.h"

namespace
{

/* The settings every plugin receives, in this order, when they have a value. */
struct kelo_setting {
    // Sent to the plugin as the left-hand side of the setting.
    const char *name;
    // Null means the setting was never given, and build_settings leaves such an entry out. The
    // pointer is borrowed: it refers to a literal, to an argv string or to the address list, so
    // each of these must outlive the call to build_settings.
    const char *value;
};

// Each constant is an index into kelo_settings, so both lists must keep the same order. Inserting
// a name in one of them alone would send a value under its neighbour's name. NUM_SETTINGS stays
// last, because it sizes the table and bounds the loop in build_settings.
enum {
    ARG_BSDAUTH_TYPE,
    ARG_LOGIN_CLASS,
    ARG_DEBUG_LEVEL,
    ARG_PRESERVE_ENVIRONMENT,
    ARG_RUNAS_GROUP,
    ARG_SET_HOME,
    ARG_USER_SHELL,
    ARG_LOGIN_SHELL,
    ARG_IGNORE_TICKET,
    ARG_PROMPT,
    ARG_SELINUX_ROLE,
    ARG_SELINUX_TYPE,
    ARG_RUNAS_USER,
    ARG_PROGNAME,
    ARG_IMPLIED_SHELL,
    ARG_PRESERVE_GROUPS,
    ARG_NONINTERACTIVE,
    ARG_KELOEDIT,
    ARG_CLOSEFROM,
    ARG_NET_ADDRS,
    NUM_SETTINGS
};

/* clang-format off */
struct kelo_setting kelo_settings[NUM_SETTINGS + 1] = {
    {"bsdauth_type", nullptr},
    {"login_class", nullptr},
    {"debug_level", nullptr},
    {"preserve_environment", nullptr},
    {"runas_group", nullptr},
    {"set_home", nullptr},
    {"run_shell", nullptr},
    {"login_shell", nullptr},
    {"ignore_ticket", nullptr},
    {"prompt", nullptr},
    {"selinux_role", nullptr},
    {"selinux_type", nullptr},
    {"runas_user", nullptr},
    {"progname", nullptr},
    {"implied_shell", nullptr},
    {"preserve_groups", nullptr},
    {"noninteractive", nullptr},
    {"keloedit", nullptr},
    {"closefrom", nullptr},
    {"network_addrs", nullptr},
    {nullptr, nullptr},
};
/* clang-format on */

int usage_err(const char *buf)
{
    // Has the signature lbuf_init takes for its output function, as does usage_out; usage picks
    // one of the two by its fatal argument.
    return fputs(buf, stderr);
}

int usage_out(const char *buf)
{
    return fputs(buf, stdout);
}

// The name the program was started under selects edit mode without -e. It also changes the title
// in help, the lines usage prints and the conflict check for -h.
bool is_keloedit()
{
    return strcmp(getprogname(), "keloedit") == 0;
}

// Reached from parse_args only after the option combinations have passed, so a bad combination
// with -h gives the usage and status 1 instead.
[[noreturn]] void help()
{
    struct lbuf lbuf;
    // The indent of 16 is the width of the option column in the table below, so a wrapped
    // description continues under its own text.
    lbuf_init(&lbuf, usage_out, 16, nullptr, user_details.ts_cols);
    if (is_keloedit())
        lbuf_append(&lbuf, _("%s - edit files as another user\n\n"), getprogname());
    else
        lbuf_append(&lbuf, _("%s - execute a command as another user\n\n"), getprogname());
    lbuf_print(&lbuf);

    // With 0 the usage goes to standard output and the call returns, so the option list can follow
    // it.
    usage(0);

    // N_ only marks a text for translation; the lookup happens through _() in the loop below,
    // because a static table is filled once and cannot follow the locale. The column string is
    // itself the format, and its %s receives the translated text.
    static const struct {
        const char *column;
        const char *text;
    } entries[] = {
        {"  -a type       %s", N_("use specified BSD authentication type\n")},
        {"  -b            %s", N_("run command in the background\n")},
        {"  -C fd         %s", N_("close all file descriptors >= fd\n")},
        {"  -E            %s", N_("preserve user environment when executing command\n")},
        {"  -e            %s", N_("edit files instead of running a command\n")},
        {"  -g group      %s", N_("execute command as the specified group\n")},
        {"  -H            %s", N_("set HOME variable to target user's home dir.\n")},
        {"  -h            %s", N_("display help message and exit\n")},
        {"  -i [command]  %s", N_("run a login shell as target user\n")},
        {"  -K            %s", N_("remove timestamp file completely\n")},
        {"  -k            %s", N_("invalidate timestamp file\n")},
        {"  -l[l] command %s", N_("list user's available commands\n")},
        {"  -n            %s", N_("non-interactive mode, will not prompt user\n")},
        {"  -P            %s", N_("preserve group vector instead of setting to target's\n")},
        {"  -p prompt     %s", N_("use specified password prompt\n")},
        {"  -S            %s", N_("read password from standard input\n")},
        {"  -s [command]  %s", N_("run a shell as target user\n")},
        {"  -U user       %s", N_("when listing, list specified user's privileges\n")},
        {"  -u user       %s", N_("run command (or edit file) as specified user\n")},
        {"  -V            %s", N_("display version information and exit\n")},
        {"  -v            %s", N_("update user's timestamp without running a command\n")},
        {"  --            %s", N_("stop processing command line arguments\n")},
    };
    lbuf_append(&lbuf, _("\nOptions:\n"));
    for (const auto &entry : entries)
        lbuf_append(&lbuf, entry.column, _(entry.text));
    lbuf_print(&lbuf);
    lbuf_destroy(&lbuf);
    exit(0);
}

/* Characters a shell takes literally; every other one gets a backslash. */
bool shell_plain(unsigned char ch)
{
    // The ranges are spelled out rather than left to isalnum, so the result does not depend on the
    // locale. Bytes above 127 fall outside them and are escaped.
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
}

/* The arguments as one "-c" string for the caller's shell. */
char *shell_command_string(int argc, char *const argv[])
{
    // Counts each argument plus one separator. For "ls" and "a b" that is 3 + 4 = 7.
    size_t joined = 0;
    for (int i = 0; i < argc; i++)
        joined += strlen(argv[i]) + 1;
    char *cmnd = static_cast<char *>(emalloc2(joined + 1, 2));
    char *dst = cmnd;
    for (int i = 0; i < argc; i++) {
        for (const char *src = argv[i]; *src != '\0'; src++) {
            if (!shell_plain(static_cast<unsigned char>(*src))) *dst++ = '\\';
            *dst++ = *src;
        }
        *dst++ = ' ';
    }
    // Drops the separator after the last argument. The test keeps dst from moving before the
    // buffer when there were no arguments.
    if (dst != cmnd) dst--;
    *dst = '\0';
    return cmnd;
}

/*
 * A decimal number written with digits alone, from lo to hi. The option
 * argument reaches the plugins as written, so it must say exactly the
 * number that was checked: no sign, blank, suffix or wrap-around.
 */
bool number_in_range(const char *text, long lo, long hi)
{
    // strtol would skip leading blanks and accept a sign, so " 5" and "+5" must be refused here.
    // An empty string fails as well, since its terminator is not a digit.
    if (*text < '0' || *text > '9') return false;
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old value would reject
    // a good number.
    errno = 0;
    const long value = strtol(text, &end, 10);
    // The end test refuses "12x", where strtol stops at the x, and the errno test refuses a number
    // too large for long.
    return errno == 0 && *end == '\0' && value >= lo && value <= hi;
}

/*
 * -U names a user by name, or as -u does by "#" and a number, which the
 * policy resolves (the same strict parsing of ids as for -u).
 */
bool listable_user(const char *name)
{
    unsigned int id;
    if (name[0] == '#') return kelo_strtoid(name + 1, &id);
    return getpwnam(name) != nullptr;
}

// Packs the settings that have a value into a null-terminated vector, keeping the table's order.
// It reads the table once, so parse_args must make its last change to a setting before calling it.
char **build_settings()
{
    // Room for the case where every setting has a value, plus the closing null.
    char **settings = static_cast<char **>(emalloc2(NUM_SETTINGS + 1, sizeof(char *)));
    int j = 0;
    for (int i = 0; i < NUM_SETTINGS; i++) {
        if (kelo_settings[i].value == nullptr) continue;
        kelo_debug(9, "settings: %s=%s", kelo_settings[i].name, kelo_settings[i].value);
        settings[j] = fmt_string(kelo_settings[i].name, kelo_settings[i].value);
        if (settings[j] == nullptr) errorx(1, _("unable to allocate memory"));
        j++;
    }
    settings[j] = nullptr;
    return settings;
}

} // namespace

// Returns when fatal is 0, which help relies on; otherwise it exits with status 1. Callers in
// parse_args pass 1 and continue as if the call does not come back.
void usage(int fatal)
{
    // The edit line must stay last and begin with " -e": for keloedit, usage picks it by position
    // and skips those three characters.
    static const char *const lines[] = {
        " [-D level] -h | -K | -k | -V",
        " -v [-AknS] [-D level] [-g groupname|#gid] [-p prompt] [-u user name|#uid]",
        " -l[l] [-AknS] [-D level] [-g groupname|#gid] [-p prompt] [-U user name] [-u user "
        "name|#uid] [-g groupname|#gid] [command]",
        " [-AbEHknPS] [-C fd] [-D level] [-g groupname|#gid] [-p prompt] [-u user name|#uid] "
        "[-g groupname|#gid] [VAR=value] [-i|-s] [<command>]",
        " -e [-AknS] [-C fd] [-D level] [-g groupname|#gid] [-p prompt] [-u user name|#uid] "
        "file ...",
    };
    constexpr size_t nlines = sizeof(lines) / sizeof(lines[0]);

    struct lbuf lbuf;
    /* Continued lines start under the first option, however long "usage: " is translated. */
    int indent = snprintf(nullptr, 0, _("usage: %s%s"), getprogname(), "") + 1;
    // snprintf returns a negative value on failure, which leaves indent at 1 or less. The fallback
    // is the untranslated width: for the name "kelo", 4 + 8 = 12, the same as the 11 characters of
    // "usage: kelo" plus one.
    if (indent <= 1) indent = static_cast<int>(strlen(getprogname())) + 8;
    lbuf_init(&lbuf, fatal ? usage_err : usage_out, indent, nullptr, user_details.ts_cols);
    if (is_keloedit()) {
        /* Only the edit line, without its leading " -e". */
        lbuf_append(&lbuf, _("usage: %s%s"), getprogname(), lines[nlines - 1] + 3);
        lbuf_print(&lbuf);
    } else {
        // Printing after each append gives every form its own "usage:" line.
        for (const char *line : lines) {
            lbuf_append(&lbuf, _("usage: %s%s"), getprogname(), line);
            lbuf_print(&lbuf);
        }
    }
    lbuf_destroy(&lbuf);
    if (fatal) exit(1);
}

void usage_excl(int fatal)
{
    warningx(_("Only one of the -e, -h, -i, -K, -l, -s, -v or -V options may be specified"));
    usage(fatal);
}

namespace
{

/* One parse: the action, the mode flags and the flags the action allows, the assignments. */
struct parse_state {
    int mode = 0;
    int flags = 0;
    int valid_flags =
        FLAG_BACKGROUND | FLAG_SHELL | FLAG_LOGIN_SHELL | FLAG_PRESERVE_ENV | FLAG_NONINTERACTIVE;
    char **env_add = nullptr;
    int nenv = 0;
    int env_size = 32;
};

/* Options that set their setting to "true", and a mode flag with some. */
struct flag_option {
    int letter;
    int setting;
    int flag;
};
constexpr flag_option flag_options[] = {
    {'E', ARG_PRESERVE_ENVIRONMENT, FLAG_PRESERVE_ENV},
    {'H', ARG_SET_HOME, 0},
    {'i', ARG_LOGIN_SHELL, FLAG_LOGIN_SHELL},
    {'k', ARG_IGNORE_TICKET, 0},
    {'n', ARG_NONINTERACTIVE, FLAG_NONINTERACTIVE},
    {'P', ARG_PRESERVE_GROUPS, 0},
    {'s', ARG_USER_SHELL, FLAG_SHELL},
};

/* Options that choose the action; only one of them may be given (-l may be doubled). */
struct action_option {
    int letter;
    int action;
    int valid_flags;
    int setting; /* set to "true", or -1 */
};
constexpr action_option action_options[] = {
    {'e', ACTION_EDIT, FLAG_NONINTERACTIVE, ARG_KELOEDIT},
    {'h', ACTION_HELP, 0, -1},
    {'K', ACTION_REMOVE, 0, ARG_IGNORE_TICKET},
    {'V', ACTION_VERSION, 0, -1},
    {'v', ACTION_VALIDATE, FLAG_NONINTERACTIVE, -1},
};

void choose_action(parse_state &st, const action_option &a)
{
    if (a.setting != -1) kelo_settings[a.setting].value = "true";
    /* keloedit is in edit mode from the start and may still ask for help. */
    const bool excused = a.action == ACTION_HELP && is_keloedit();
    if (st.mode && st.mode != a.action && !excused) usage_excl(1);
    st.mode = a.action;
    st.valid_flags = a.valid_flags;
}

/* One option letter and its argument; every error ends the program. */
void apply_option(parse_state &st, int ch, char *arg)
{
    for (const auto &f : flag_options) {
        if (f.letter == ch) {
            kelo_settings[f.setting].value = "true";
            st.flags |= f.flag;
            return;
        }
    }
    for (const auto &a : action_options) {
        if (a.letter == ch) {
            choose_action(st, a);
            return;
        }
    }
    switch (ch) {
    case 'A':
        tgetpass_flags |= PROMPT_ASKPASS;
        break;
    case 'b':
        st.flags |= FLAG_BACKGROUND;
        break;
    case 'C':
        /* The command details take a closefrom below INT_MAX only. */
        if (!number_in_range(arg, 3, INT_MAX - 1)) {
            warningx(_("the argument to -C must be a number greater than or equal to 3"));
            usage(1);
        }
        kelo_settings[ARG_CLOSEFROM].value = arg;
        break;
    case 'D':
        if (!number_in_range(arg, 1, 9)) {
            warningx(_("the argument to -D must be between 1 and 9 inclusive"));
            usage(1);
        }
        debug_level = atoi(arg);
        kelo_settings[ARG_DEBUG_LEVEL].value = arg;
        break;
    case 'g':
        runas_group = arg;
        kelo_settings[ARG_RUNAS_GROUP].value = arg;
        break;
    case 'l':
        if (st.mode == ACTION_LIST) {
            st.flags |= FLAG_LONG_LIST;
            break;
        }
        if (st.mode) usage_excl(1);
        st.mode = ACTION_LIST;
        st.valid_flags = FLAG_NONINTERACTIVE | FLAG_LONG_LIST;
        break;
    case 'p':
        kelo_settings[ARG_PROMPT].value = arg;
        break;
    case 'S':
        tgetpass_flags |= PROMPT_STDIN;
        break;
    case 'U':
        if (!listable_user(arg)) errorx(1, _("unknown user: %s"), arg);
        list_user = arg;
        break;
    case 'u':
        runas_user = arg;
        kelo_settings[ARG_RUNAS_USER].value = arg;
        break;
    default:
        /* -a, -c, -r, -t and unknown letters */
        usage(1);
    }
}

/*
 * The options and the VAR=value assignments before the command; returns
 * the index of the first argument that is neither.
 */
int scan_options(parse_state &st, int argc, char *argv[])
{
    st.env_add = static_cast<char **>(emalloc2(static_cast<size_t>(st.env_size), sizeof(char *)));
    /* An unknown option or a missing argument gets the usage alone, under our name. */
    opterr = 0;
    for (;;) {
        const int ch = getopt(argc, argv, "+Aa:bC:c:D:Eeg:HhiKklnPp:r:Sst:U:u:Vv");
        if (ch != -1) {
            apply_option(st, ch, optarg);
            continue;
        }
        /* VAR=value before the command; options may follow it. */
        const bool after_dashes = optind > 1 && strcmp(argv[optind - 1], "--") == 0;
        if (optind < argc && !after_dashes && argv[optind][0] != '/' &&
            strchr(argv[optind], '=') != nullptr) {
            if (st.nenv == st.env_size - 2) {
                st.env_size *= 2;
                st.env_add = static_cast<char **>(
                    erealloc3(st.env_add, static_cast<size_t>(st.env_size), sizeof(char *)));
            }
            st.env_add[st.nenv++] = argv[optind++];
            continue;
        }
        break;
    }
    st.env_add[st.nenv] = nullptr;
    return optind;
}

/* The action when no option chose one, and the combinations that are refused. */
void check_modes(parse_state &st, int argc)
{
    if (!st.mode) {
        if (kelo_settings[ARG_IGNORE_TICKET].value != nullptr && argc == 0) {
            st.mode = ACTION_INVALIDATE;
            kelo_settings[ARG_IGNORE_TICKET].value = nullptr;
            st.valid_flags = 0;
        }
        if (!st.mode) st.mode = ACTION_RUN;
    }
    if (argc > 0 && st.mode == ACTION_LIST) st.mode = ACTION_CHECK;

    if (st.flags & FLAG_LOGIN_SHELL) {
        if (st.flags & FLAG_SHELL) {
            warningx(_("you may not specify both the `-i' and `-s' options"));
            usage(1);
        }
        if (st.flags & FLAG_PRESERVE_ENV) {
            warningx(_("you may not specify both the `-i' and `-E' options"));
            usage(1);
        }
        st.flags |= FLAG_SHELL;
    }
    if ((st.flags & st.valid_flags) != st.flags) usage(1);
    if (st.mode == ACTION_EDIT && ((st.flags & FLAG_PRESERVE_ENV) || st.nenv != 0)) {
        if (st.flags & FLAG_PRESERVE_ENV) warningx(_("the `-E' option is not valid in edit mode"));
        if (st.nenv != 0) warningx(_("you may not specify environment variables in edit mode"));
        usage(1);
    }
    if ((runas_user != nullptr || runas_group != nullptr) && st.mode != ACTION_RUN &&
        st.mode != ACTION_EDIT && st.mode != ACTION_VALIDATE && st.mode != ACTION_CHECK) {
        usage(1);
    }
    if (list_user != nullptr && st.mode != ACTION_LIST && st.mode != ACTION_CHECK) {
        warningx(_("the `-U' option may only be used with the `-l' option"));
        usage(1);
    }
    if ((tgetpass_flags & PROMPT_STDIN) && (tgetpass_flags & PROMPT_ASKPASS)) {
        warningx(_("the `-A' and `-S' options may not be used together"));
        usage(1);
    }
    if ((argc == 0 && st.mode == ACTION_EDIT) ||
        (argc > 0 && st.mode != ACTION_RUN && st.mode != ACTION_EDIT && st.mode != ACTION_CHECK)) {
        usage(1);
    }
    if (argc == 0 && st.mode == ACTION_RUN && !(st.flags & FLAG_SHELL)) {
        st.flags |= FLAG_SHELL | FLAG_IMPLIED_SHELL;
        kelo_settings[ARG_IMPLIED_SHELL].value = "true";
    }
}

/* A shell in place of the arguments: alone, or with "-c" and them quoted. */
char **shell_vector(int *argc, char *argv[])
{
    char **av = static_cast<char **>(emalloc2(4, sizeof(char *)));
    av[0] = user_details.shell;
    if (*argc == 0) {
        av[1] = nullptr;
        *argc = 1;
    } else {
        av[1] = const_cast<char *>("-c");
        av[2] = shell_command_string(*argc, argv);
        av[3] = nullptr;
        *argc = 3;
    }
    return av;
}

/* "keloedit" in front of the files, as the policy expects. */
char **edit_vector(int *argc, char *argv[])
{
    char **av = static_cast<char **>(emalloc2(static_cast<size_t>(*argc) + 2, sizeof(char *)));
    av[0] = const_cast<char *>("keloedit");
    memcpy(av + 1, argv, (static_cast<size_t>(*argc) + 1) * sizeof(char *));
    (*argc)++;
    return av;
}

} // namespace

int parse_args(int argc, char *argv[], int *nargc, char ***nargv, char ***settingsp,
               char ***env_addp)
{
    parse_state st;
    kelo_settings[ARG_PROGNAME].value = getprogname();
    if (is_keloedit()) {
        st.mode = ACTION_EDIT;
        kelo_settings[ARG_KELOEDIT].value = "true";
    }

    char *addrs = nullptr;
    if (get_net_ifs(&addrs) > 0) kelo_settings[ARG_NET_ADDRS].value = addrs;

    /* An empty argument vector has no program name to skip and no options. */
    if (argc < 1) {
        argc = 1;
        static char *no_args[] = {nullptr, nullptr};
        argv = no_args;
    }

    const int first = scan_options(st, argc, argv);
    argc -= first;
    argv += first;

    check_modes(st, argc);
    if (st.mode == ACTION_HELP) help();
    if (st.mode == ACTION_RUN && (st.flags & FLAG_SHELL)) argv = shell_vector(&argc, argv);
    *settingsp = build_settings();
    if (st.mode == ACTION_EDIT) argv = edit_vector(&argc, argv);

    *nargc = argc;
    *nargv = argv;
    *env_addp = st.env_add;
    return st.mode | st.flags;
}
