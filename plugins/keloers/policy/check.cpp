/*
 * check_policy: resolve the command, find the entry of the policy that
 * decides it (the last one that matches), then the options and the
 * environment, and hand kelo back how to run it.
 *
 * Security invariants:
 *  - the rules are matched against the absolute path that will be
 *    executed, resolved along "secure_path" when it applies (and then the
 *    command's PATH is "secure_path" too), never along a PATH in which
 *    "." was searched before the system's directories;
 *  - the command is opened once, when it is looked up, and that descriptor
 *    is both what the rules match (its status) and what kelo executes
 *    (execfd=): the name is never resolved again, so a caller who
 *    re-points it (a link, a directory on the way, a file renamed over it)
 *    after the look-up changes neither the decision nor what runs;
 *  - every refusal is decided before anything is handed back, and is
 *    logged with its reason; a refusal is never turned into a permission
 *    by a later step.
 */
#include <sys/stat.h>

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/gettext.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/find_path.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/policy/log_event.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

std::vector<char *> argv_storage;

const char *target_name(void)
{
    return kelo_user._runas_pw != nullptr ? kelo_user._runas_pw->pw_name : "?";
}

/* "user" or "user:group" as the caller asked, for messages. */
std::string target_text(const policy_decision &d)
{
    return d.runas_group.empty() ? d.runas_user : d.runas_user + ":" + d.runas_group;
}

/* Which of the three refusals applies: not in the file, not on this host, not this command. */
mail_event classify_refusal(const struct rule_match &m)
{
    if (!m.reach.user) return mail_event::no_user;
    return m.reach.host ? mail_event::no_perms : mail_event::no_host;
}

int refuse(const policy_decision &d, const char *reason, mail_event event = mail_event::none)
{
    log_denied(d, reason, event);
    return 0;
}

/* A request the rules do not allow, refused with the message and the reason that fit it. */
int refuse_unallowed(const policy_decision &d)
{
    if (d.rule.stale) {
        say_error(_("%s: the directory's rules on this host are older than replica_max_age allows; "
                    "they allow nothing alone.\n"),
                  getprogname());
        return refuse(d, "directory replica too old");
    }
    mail_event event = classify_refusal(d.rule);
    const char *reason = event == mail_event::no_user   ? "user NOT in keloers"
                         : event == mail_event::no_host ? "user NOT authorized on host"
                                                        : "command not allowed";
    if (event == mail_event::no_user)
        say_error(_("%s is not in the keloers file.  This incident will be reported.\n"),
                  policy.caller.user.c_str());
    else if (event == mail_event::no_host)
        say_error(_("%s is not allowed to run %s on %s.  This incident will be reported.\n"),
                  policy.caller.user.c_str(), getprogname(), kelo_user.host);
    else
        say_error(_("Sorry, user %s is not allowed to execute '%s%s%s' as %s on %s.\n"),
                  policy.caller.user.c_str(), d.matched.c_str(), d.args.empty() ? "" : " ",
                  kelo_user.cmnd_args != nullptr ? kelo_user.cmnd_args : "", target_text(d).c_str(),
                  kelo_user.host);
    return refuse(d, reason, event);
}

/*
 * The first editor of the "editor" option that can be found: the option
 * is a list of paths separated by ":". With none found, the whole list,
 * so that the caller is told what was looked for.
 */
std::string listed_editor(void)
{
    const char *list = def_str(I_EDITOR);
    if (list == nullptr) return "/usr/bin/vi";
    for (std::string_view rest = list;;) {
        const size_t colon = rest.find(':');
        const std::string entry(rest.substr(0, colon));
        const std::string name = entry.substr(0, entry.find_first_of(" \t"));
        std::string found;
        if (!name.empty() && resolve_command(name.c_str(), &found) == resolved::found) return entry;
        if (colon == std::string_view::npos) return list;
        rest.remove_prefix(colon + 1);
    }
}

/* The editor the caller chose, split into words; false after saying why. */
bool caller_editor(std::vector<std::string> *words, std::string *path)
{
    const char *editor = caller_getenv("VISUAL");
    if (editor == nullptr || *editor == '\0') editor = caller_getenv("EDITOR");
    std::string listed;
    if (editor == nullptr || *editor == '\0') {
        listed = listed_editor();
        editor = listed.c_str();
    }
    for (const char *cp = editor; *cp != '\0';) {
        cp += strspn(cp, " \t");
        size_t len = strcspn(cp, " \t");
        if (len > 0) words->emplace_back(cp, len);
        cp += len;
    }
    for (const std::string &w : *words) {
        if (w == "--") {
            say_error(_("%s: the editor \"%s\" may not contain \"--\"\n"), getprogname(), editor);
            return false;
        }
    }
    if (words->empty() || resolve_command((*words)[0].c_str(), path) != resolved::found) {
        say_error(_("%s: unable to find the editor \"%s\"\n"), getprogname(), editor);
        return false;
    }
    return true;
}

/*
 * The command and what the rules are matched against, opened as
 * policy.command_fd with *sb its status; 1 to go on, else the result.
 */
int describe_command(int argc, char *const argv[], policy_decision *d, struct stat *sb)
{
    for (int i = 1; i < argc; i++)
        d->args.emplace_back(argv[i]);
    if (policy.settings.keloedit) {
        d->matched = "keloedit";
        /* Whatever the rules say: the policy is changed with vikelo, which checks it first. */
        if (const std::string file = edited_policy_file(d->args); !file.empty()) {
            say_error(_("%s: %s: editing the policy with keloedit is not allowed; use vikelo\n"),
                      getprogname(), file.c_str());
            return refuse(*d, "editing the policy with keloedit");
        }
        return 1;
    }
    /* A login shell is the target's own shell, whatever the caller's is. */
    const char *name = argv[0];
    if (policy.settings.login_shell && kelo_user._runas_pw != nullptr &&
        kelo_user._runas_pw->pw_shell != nullptr && *kelo_user._runas_pw->pw_shell != '\0')
        name = kelo_user._runas_pw->pw_shell;
    switch (resolve_command(name, &d->matched, &policy.command_fd, sb)) {
    case resolved::found:
        return 1;
    case resolved::only_dot:
        say_error(_("%s: ignoring `%s' found in '.'\nUse `%s ./%s' if this is the `%s' you wish "
                    "to run.\n"),
                  getprogname(), name, getprogname(), name, name);
        d->matched = name;
        return refuse(*d, "command in current directory");
    case resolved::missing:
        d->matched = name;
        if (def_flag(I_PATH_INFO)) {
            say_error(_("%s: %s: command not found\n"), getprogname(), name);
            return refuse(*d, "command not found");
        }
        /* Without path_info a missing command is answered like a forbidden one. */
        return -1;
    }
    return 0;
}

} // namespace

/* The command's environment as handed to kelo; init_session adds to it in place. */
std::vector<char *> env_storage;

resolved resolve_command(const char *name, std::string *out, unique_fd *fd, struct stat *sb)
{
    const char *path = secure_path();
    if (path == nullptr) path = caller_getenv("PATH");
    const char *found = nullptr;
    struct stat own;
    unique_fd opened;
    switch (find_path(name, &found, sb != nullptr ? sb : &own, path, def_flag(I_IGNORE_DOT) != 0,
                      fd != nullptr ? &opened : nullptr)) {
    case LOOKUP_FOUND:
        break;
    case LOOKUP_ONLY_DOT:
        return resolved::only_dot;
    default:
        return resolved::missing;
    }
    if (found[0] == '/') {
        *out = found;
    } else {
        /*
         * A relative directory of PATH: the command is named from the
         * caller's directory (it was opened from there, which is ours).
         */
        if (policy.caller.cwd.empty() || policy.caller.cwd[0] != '/') return resolved::missing;
        *out = policy.caller.cwd + "/" + (strncmp(found, "./", 2) == 0 ? found + 2 : found);
    }
    if (fd != nullptr) *fd = std::move(opened);
    return resolved::found;
}

const std::string &command_name(const policy_decision &d)
{
    return d.certified.empty() ? d.matched : d.certified;
}

int policy_check(int argc, char *const argv[], char *env_add[], char **command_info_out[],
                 char **argv_out[], char **user_env_out[])
{
    if (!policy.broken.empty()) {
        say_error("%s: %s\n", getprogname(), policy.broken.c_str());
        log_problem(policy.broken);
        return -1;
    }
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return -2;
    new_decision_id();
    /* "kelo" alone starts a shell only where the policy says so. */
    if (policy.settings.implied_shell && !def_flag(I_SHELL_NOARGS)) return -2;
    begin_request();

    policy_decision d;
    d.runas_user = policy.settings.runas_user;
    d.runas_group = policy.settings.runas_group;
    std::string error, logged;
    if (!request_target(requested_runas_user(), requested_runas_group(), &error, &logged)) {
        say_error("%s: %s\n", getprogname(), error.c_str());
        d.matched = argv[0];
        return refuse(d, logged.c_str());
    }
    d.runas_user = target_name();
    if (kelo_user._runas_gr != nullptr) d.runas_group = kelo_user._runas_gr->gr_name;

    policy.command_fd.reset();
    struct stat sb;
    int rc = describe_command(argc, argv, &d, &sb);
    bool missing = rc == -1;
    if (rc == 0) return 0;
    const bool opened = policy.command_fd.valid();
    request_command(missing ? std::string() : d.matched, d.args, opened ? &sb : nullptr);

    /*
     * A replica of the directory that has not been confirmed current for
     * longer than "replica_max_age" allows no more than the rest of the
     * policy does (the decision passes over what it alone allows); its
     * refusals stand.
     */
    if (!missing)
        d.rule = evaluate_request();
    else
        d.rule.reach = rules_reach();
    /*
     * The path of the rule that allowed the file (before the command-bound
     * Defaults below match it again): what kelo and the log name it by.
     */
    if (d.rule.verdict == MATCH_ALLOW && opened && kelo_user.cmnd_safe != nullptr &&
        kelo_user.cmnd_safe[0] == '/')
        d.certified = kelo_user.cmnd_safe;
    apply_defaults(BIND_RUNAS | BIND_CMND);

    if (d.rule.verdict != MATCH_ALLOW) return refuse_unallowed(d);
    apply_tags(&d);

    std::string reason;
    if (!check_options(d, &reason)) return refuse(d, reason.c_str());
    auth_outcome auth;
    if (!authenticate(auth_needed(d), &auth, &d)) {
        log_auth_failure(&d, auth);
        return 0;
    }

    std::vector<std::string> env;
    if (!build_environment(d, env_add, &env)) return refuse(d, "environment variables not allowed");

    if (policy.settings.keloedit) {
        std::vector<std::string> words;
        if (!caller_editor(&words, &d.command)) return refuse(d, "no usable editor");
        d.argv = words;
        d.argv.emplace_back("--");
        d.argv.insert(d.argv.end(), d.args.begin(), d.args.end());
    } else {
        /* Named by the rule's path; executed by the descriptor the rule matched. */
        d.command = command_name(d);
        d.execfd = policy.command_fd.get();
        d.argv.assign(argv, argv + argc);
        if (policy.settings.login_shell) {
            /* A login shell is told so by the "-" in front of its name. */
            std::string base = d.command.substr(d.command.rfind('/') + 1);
            d.argv[0] = "-" + base;
        }
    }

    /* What kelo is handed must outlive this call: it is executed later. */
    static std::vector<std::string> argv_strings, env_strings;
    argv_strings = d.argv;
    env_strings = std::move(env);
    *command_info_out = build_command_info(d);
    *argv_out = string_vector(argv_strings, &argv_storage);
    /* Room for what the target's PAM session adds in init_session. */
    *user_env_out = string_vector(env_strings, &env_storage, auth_env_room);
    /* A command whose decision cannot be recorded (logfile, or its event) does not run. */
    return log_allowed(d) ? 1 : 0;
}
