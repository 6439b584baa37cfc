/*
 * What an approved request becomes: the tags with their Defaults, the
 * options that are checked before anything runs, and the command
 * information kelo executes from.
 *
 * Security invariants:
 *  - an option whose restriction this system cannot apply (an SELinux role
 *    or type, a login class, a group plugin) refuses the request rather
 *    than running the command without it;
 *  - the target's credentials are named in full (uid, gid and groups), so
 *    nothing of the caller's identity reaches the command unless the
 *    policy keeps it ("preserve_groups", "stay_setuid");
 *  - a command run as another user by a caller with a controlling terminal
 *    gets a pseudo-terminal unless the policy names "use_pty" itself;
 *    whether there is one is asked of the kernel, not of descriptors 0 to
 *    2, which the caller may have pointed anywhere.
 */
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <paths.h>
#include <pwd.h>

#include "common/gettext.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/policy/iolog_keys.h"
#include "plugins/keloers/policy/log_event.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

std::vector<std::string> info;
std::vector<char *> info_storage;

bool tag_on(int tag, int def)
{
    return tag == TAG_UNSET ? def != 0 : tag != 0;
}

void add(const char *key, const std::string &value)
{
    info.push_back(std::string(key) + value);
}

void add_id(const char *key, unsigned long id)
{
    add(key, std::to_string(id));
}

/* The -C value: a whole number of 3 or more that fits an int. */
bool parse_closefrom(const std::string &s, int *out)
{
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    errno = 0;
    char *ep;
    long v = strtol(s.c_str(), &ep, 10);
    if (*ep != '\0' || errno == ERANGE || v < 3 || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

/*
 * Whether kelo's process has a controlling terminal: whether "/dev/tty"
 * opens, as the pseudo-terminal relay will open it. The caller's
 * descriptors 0 to 2 say nothing about it: all three may be redirected
 * while the terminal stays reachable through /dev/tty.
 */
bool has_controlling_terminal()
{
    return static_cast<bool>(open_fd(_PATH_TTY, O_RDWR | O_NOCTTY | O_NONBLOCK));
}

} // namespace

void apply_tags(policy_decision *d)
{
    const struct cmndtag &t = d->rule.cs->tags;
    d->nopasswd = t.nopasswd == TAG_UNSET ? !def_flag(I_AUTHENTICATE) : t.nopasswd == 1;
    d->noexec = tag_on(t.noexec, def_flag(I_NOEXEC));
    d->setenv = t.setenv == IMPLIED_BY_ALL || tag_on(t.setenv, def_flag(I_SETENV));
    d->log_input = tag_on(t.log_input, def_flag(I_LOG_INPUT));
    d->log_output = tag_on(t.log_output, def_flag(I_LOG_OUTPUT));
}

bool check_options(const policy_decision &d, std::string *reason)
{
    const char *prog = getprogname();
    if (policy.caller.uid == 0 && !def_flag(I_ROOT_KELO)) {
        say_error(_("%s: the policy does not let root run %s\n"), prog, prog);
        *reason = "root may not run kelo";
        return false;
    }
    if (def_flag(I_REQUIRETTY) && policy.caller.tty.empty()) {
        say_error(_("%s: sorry, you must have a tty to run %s\n"), prog, prog);
        *reason = "no tty";
        return false;
    }
    const struct {
        bool set;
        const char *what;
    } unsupported[] = {
        {def_str(I_ROLE) != nullptr, "role"},
        {def_str(I_TYPE) != nullptr, "type"},
        {def_flag(I_USE_LOGINCLASS) != 0, "use_loginclass"},
        {def_str(I_GROUP_PLUGIN) != nullptr, "group_plugin"},
    };
    for (const auto &u : unsupported) {
        if (!u.set) continue;
        say_error(_("%s: the policy sets \"%s\", which this system cannot apply; refusing rather "
                    "than running the command without it\n"),
                  prog, u.what);
        *reason = std::string("unsupported option ") + u.what;
        return false;
    }
    if (policy.settings.preserve_environment && !d.setenv) {
        say_error(_("%s: sorry, you are not allowed to preserve the environment\n"), prog);
        *reason = "not allowed to preserve the environment";
        return false;
    }
    if (!policy.settings.closefrom.empty()) {
        int fd;
        if (!def_flag(I_CLOSEFROM_OVERRIDE)) {
            say_error(_("%s: you are not permitted to use the -C option\n"), prog);
            *reason = "-C not permitted";
            return false;
        }
        if (!parse_closefrom(policy.settings.closefrom, &fd)) {
            say_error(_("%s: invalid value for -C: %s\n"), prog, policy.settings.closefrom.c_str());
            *reason = "invalid -C value";
            return false;
        }
    }
    return true;
}

char **string_vector(const std::vector<std::string> &strings, std::vector<char *> *storage,
                     size_t spare)
{
    storage->clear();
    /* Reserved at once: the vector handed out must not move when the spare room is used. */
    storage->reserve(strings.size() + 1 + spare);
    for (const std::string &s : strings)
        storage->push_back(const_cast<char *>(s.c_str()));
    storage->resize(strings.size() + 1 + spare, nullptr);
    return storage->data();
}

char **build_command_info(const policy_decision &d)
{
    info.clear();
    const struct passwd *target = kelo_user._runas_pw;
    const struct group *group = kelo_user._runas_gr;
    const policy_caller &caller = policy.caller;
    gid_t gid = group != nullptr ? group->gr_gid : target->pw_gid;

    add("command=", d.command);
    if (d.execfd >= 0) add("execfd=", std::to_string(d.execfd));
    if (def_flag(I_STAY_SETUID)) {
        add_id("runas_uid=", caller.uid);
        add_id("runas_euid=", target->pw_uid);
    } else {
        add_id("runas_uid=", target->pw_uid);
    }
    add_id("runas_gid=", gid);
    add_id("runas_egid=", gid);

    if (def_flag(I_PRESERVE_GROUPS) || policy.settings.preserve_groups) {
        add("preserve_groups=", "true");
    } else {
        /* The group asked for first, then every group of the target. */
        std::string groups = std::to_string(gid);
        if (struct group_list *gl = get_group_list(const_cast<struct passwd *>(target))) {
            for (int i = 0; i < gl->ngids; i++)
                if (gl->gids[i] != gid) groups += "," + std::to_string(gl->gids[i]);
            grlist_delref(gl);
        } else if (target->pw_gid != gid) {
            groups += "," + std::to_string(target->pw_gid);
        }
        add("runas_groups=", groups);
    }

    if (policy.settings.login_shell && target->pw_dir != nullptr) add("cwd=", target->pw_dir);

    int closefrom = def_ival(I_CLOSEFROM) >= 3 ? def_ival(I_CLOSEFROM) : 3;
    if (!policy.settings.closefrom.empty()) closefrom = atoi(policy.settings.closefrom.c_str());
    add("closefrom=", std::to_string(closefrom));

    /* 0777 means the caller's own; otherwise the policy's adds to it unless it overrides it. */
    if (def_mode(I_UMASK) != 0777) {
        mode_t mask = def_mode(I_UMASK);
        if (!def_flag(I_UMASK_OVERRIDE)) {
            mode_t mine = umask(0);
            umask(mine);
            mask |= mine;
        }
        char buf[16];
        snprintf(buf, sizeof(buf), "0%o", static_cast<unsigned>(mask));
        add("umask=", buf);
    }
    if (d.noexec && !policy.settings.keloedit) {
        add("noexec=", "true");
        if (def_str(I_NOEXEC_FILE) != nullptr) add("noexec_file=", def_str(I_NOEXEC_FILE));
    }

    /*
     * A command run as another user must not hold the caller's terminal: it
     * could push input into the caller's shell (TIOCSTI) or keep the
     * terminal open after kelo exits. kelo starts such a command in a
     * session of its own when it runs it directly; a pseudo-terminal keeps
     * the terminal usable for it as well, so a run as someone else by a
     * caller with a controlling terminal gets one unless the policy names
     * "use_pty" itself.
     */
    bool logging = d.log_input || d.log_output;
    bool use_pty = def_flag(I_USE_PTY) || logging;
    if (!use_pty && !policy.use_pty_explicit && target->pw_uid != caller.uid &&
        !policy.settings.keloedit && has_controlling_terminal())
        use_pty = true;
    if (use_pty) {
        add("use_pty=", "true");
        if (def_flag(I_SET_UTMP)) {
            add("set_utmp=", "true");
            if (def_flag(I_UTMP_RUNAS)) add("utmp_user=", target->pw_name);
        }
    }
    if (policy.settings.keloedit) add("keloedit=", "true");

    if (logging) {
        if (d.log_input) add(IOLOG_KEY_LOG_INPUT, "true");
        if (d.log_output) add(IOLOG_KEY_LOG_OUTPUT, "true");
        add(IOLOG_KEY_DIR, def_str(I_IOLOG_DIR) != nullptr ? def_str(I_IOLOG_DIR) : "");
        add(IOLOG_KEY_FILE, def_str(I_IOLOG_FILE) != nullptr ? def_str(I_IOLOG_FILE) : "");
        add(IOLOG_KEY_COMPRESS, def_flag(I_COMPRESS_IO) ? "true" : "false");
        add(IOLOG_KEY_RUNAS_USER, target->pw_name);
        if (group != nullptr) add(IOLOG_KEY_RUNAS_GROUP, group->gr_name);
        if (events_wanted() && !decision_id().empty()) {
            add(IOLOG_KEY_EVENTS, def_str(I_LOG_SOCKET));
            add(IOLOG_KEY_DECISION, decision_id());
            if (def_flag(I_LOG_STREAM)) add(IOLOG_KEY_STREAM, "true");
        }
    }
    return string_vector(info, &info_storage);
}
