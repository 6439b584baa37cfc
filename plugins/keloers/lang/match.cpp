/*
 * Rule matching: the meaning of every kind of list member.
 *
 * Invariant: matching never reports errors. Anything that cannot be
 * resolved (an unknown user, a path that cannot be stat'ed, a pattern that
 * does not expand) simply does not match, so a broken rule never grants.
 */
#include "plugins/keloers/lang/match.h"

#include <string>
#include <sys/stat.h>
#include <dirent.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fnmatch.h>
#include <glob.h>
#include <netdb.h>
#include <strings.h>

#include "plugins/keloers/lang/alias.h"
#include "common/alloc.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/hooks.h"

namespace
{

/* Stands in for an absent list. */
struct member_list empty = {nullptr, nullptr};

/* Turns a member's raw verdict into its list verdict. */
int apply_negation(int matched, const struct member *m)
{
    if (matched == MATCH_NONE) return MATCH_NONE;
    if (m->negated) return matched == MATCH_ALLOW ? MATCH_DENY : MATCH_ALLOW;
    return matched;
}

/* A "#" number, read as the cache reads it. */
bool parse_hash_id(const char *s, unsigned int *out)
{
    return *s == '#' && kelo_strtoid(s + 1, out);
}

bool has_meta(const char *s)
{
    return strpbrk(s, "\\?*[]") != nullptr;
}

void set_cmnd_safe(const char *path)
{
    efree(kelo_user.cmnd_safe);
    kelo_user.cmnd_safe = estrdup(path);
}

bool same_file(const struct stat &sb)
{
    return kelo_user.cmnd_stat == nullptr ||
           (kelo_user.cmnd_stat->st_dev == sb.st_dev && kelo_user.cmnd_stat->st_ino == sb.st_ino);
}

/*
 * A list of users against one user, last match first. The caller's own
 * lists name User_Aliases; the user part of a rule's run-as list names
 * Runas_Aliases, which stand for their members written in place (walking
 * them as a fresh run-as decision would drop users from "(ALIAS : group)"
 * that the same names written out would allow).
 */
static int userlist_walk(struct passwd *pw, struct member_list *list, int alias_type)
{
    struct member *m;
    tq_foreach_rev(list, m)
    {
        int matched = MATCH_NONE;
        switch (m->type) {
        case ALL:
            matched = MATCH_ALLOW;
            break;
        case NETGROUP:
            if (netgr_matches(m->name, nullptr, nullptr, pw->pw_name)) matched = MATCH_ALLOW;
            break;
        case USERGROUP:
            if (usergr_matches(m->name, pw->pw_name, pw)) matched = MATCH_ALLOW;
            break;
        case ALIAS:
            if (struct alias *a = alias_find(m->name, alias_type); a != nullptr) {
                matched = userlist_walk(pw, &a->members, alias_type);
                break;
            }
            [[fallthrough]];
        case WORD:
            if (userpw_matches(m->name, pw->pw_name, pw)) matched = MATCH_ALLOW;
            break;
        }
        if ((matched = apply_negation(matched, m)) != MATCH_NONE) return matched;
    }
    return MATCH_NONE;
}

int _userlist_matches(struct passwd *pw, struct member_list *list)
{
    return userlist_walk(pw, list, USERALIAS);
}

/* The user part of a rule's run-as list, against the target user. */
int runas_userlist_walk(struct member_list *list)
{
    return userlist_walk(kelo_user._runas_pw, list, RUNASALIAS);
}

/*
 * The group part of a rule's run-as list, against the target group.
 * A Runas_Alias named here stands for groups: its members are compared
 * with the target group by name or "#" number just like members written
 * in place (nested aliases likewise), never with the target user, so an
 * alias of user names cannot widen which groups may be chosen.
 */
int runas_grouplist_walk(struct member_list *list)
{
    struct group *target = kelo_user._runas_gr;
    struct member *m;
    tq_foreach_rev(list, m)
    {
        int matched = MATCH_NONE;
        switch (m->type) {
        case ALL:
            matched = MATCH_ALLOW;
            break;
        case ALIAS:
            if (struct alias *a = alias_find(m->name, RUNASALIAS); a != nullptr) {
                matched = runas_grouplist_walk(&a->members);
                break;
            }
            [[fallthrough]];
        case WORD:
            if (group_matches(m->name, target)) matched = MATCH_ALLOW;
            break;
        }
        if ((matched = apply_negation(matched, m)) != MATCH_NONE) return matched;
    }
    return MATCH_NONE;
}

int _runaslist_matches(struct member_list *user_list, struct member_list *group_list)
{
    struct passwd *target_pw = kelo_user._runas_pw;
    struct group *target_gr = kelo_user._runas_gr;
    int user_matched = MATCH_NONE;
    int group_matched = MATCH_NONE;

    if (target_pw != nullptr) {
        /*
         * A rule that names nobody lets the command run as the default
         * user only, and with that user's own group: it names no group,
         * so it cannot grant one.
         */
        if (tq_empty(user_list) && tq_empty(group_list)) {
            const char *runas_default = def_str(I_RUNAS_DEFAULT);
            bool user_ok = runas_default != nullptr &&
                           userpw_matches(runas_default, target_pw->pw_name, target_pw);
            bool group_ok = target_gr == nullptr || target_gr->gr_gid == target_pw->pw_gid;
            return user_ok && group_ok ? MATCH_ALLOW : MATCH_DENY;
        }
        user_matched = runas_userlist_walk(user_list);
    }

    if (target_gr != nullptr) {
        /* Changing only the group needs only the group part to agree. */
        if (user_matched == MATCH_NONE &&
            (target_pw == nullptr ||
             (kelo_user.name != nullptr && strcmp(target_pw->pw_name, kelo_user.name) == 0)))
            user_matched = MATCH_ALLOW;
        group_matched = runas_grouplist_walk(group_list);
        if (group_matched == MATCH_NONE && target_pw != nullptr &&
            target_pw->pw_gid == target_gr->gr_gid)
            group_matched = MATCH_ALLOW;
    }

    if (user_matched == MATCH_DENY || group_matched == MATCH_DENY) return MATCH_DENY;
    if (user_matched == group_matched || target_gr == nullptr) return user_matched;
    return MATCH_NONE;
}

int _hostlist_matches(struct member_list *list)
{
    struct member *m;
    tq_foreach_rev(list, m)
    {
        int matched = MATCH_NONE;
        switch (m->type) {
        case ALL:
            matched = MATCH_ALLOW;
            break;
        case NETGROUP:
            if (netgr_matches(m->name, kelo_user.host, kelo_user.shost, nullptr))
                matched = MATCH_ALLOW;
            break;
        case NTWKADDR:
            if (addr_matches(m->name)) matched = MATCH_ALLOW;
            break;
        case ALIAS:
            if (struct alias *a = alias_find(m->name, HOSTALIAS); a != nullptr) {
                matched = _hostlist_matches(&a->members);
                break;
            }
            [[fallthrough]];
        case WORD:
            if (hostname_matches(kelo_user.shost, kelo_user.host, m->name)) matched = MATCH_ALLOW;
            break;
        }
        if ((matched = apply_negation(matched, m)) != MATCH_NONE) return matched;
    }
    return MATCH_NONE;
}

int _cmndlist_matches(struct member_list *list);

/* One command member, in the current pass. */
int _cmnd_matches(struct member *m)
{
    int matched = MATCH_NONE;
    switch (m->type) {
    case ALL:
        matched = MATCH_ALLOW;
        break;
    case ALIAS:
        /* An unknown command alias names no command; it is not a path. */
        if (struct alias *a = alias_find(m->name, CMNDALIAS); a != nullptr)
            matched = _cmndlist_matches(&a->members);
        break;
    case COMMAND: {
        const struct kelo_command *c = member_command(m);
        if (command_matches(c->cmnd, c->args)) matched = MATCH_ALLOW;
        break;
    }
    }
    return apply_negation(matched, m);
}

int _cmndlist_matches(struct member_list *list)
{
    struct member *m;
    tq_foreach_rev(list, m)
    {
        if (int matched = _cmnd_matches(m); matched != MATCH_NONE) return matched;
    }
    return MATCH_NONE;
}

int command_args_match(const char *keloers_cmnd, const char *keloers_args)
{
    if (keloers_args == nullptr) return 1;
    if (strcmp(keloers_args, "\"\"") == 0) return kelo_user.cmnd_args == nullptr;
    /* For keloedit the arguments are file names: "*" must not cross "/". */
    int flags = strcmp(keloers_cmnd, "keloedit") == 0 ? FNM_PATHNAME : 0;
    const char *args = kelo_user.cmnd_args != nullptr ? kelo_user.cmnd_args : "";
    return fnmatch(keloers_args, args, flags) == 0;
}

/*
 * A directory rule: the user's command must be an entry of that name in
 * the directory, as reading it lists it: a directory that cannot be read
 * grants nothing, and only an entry spelt exactly like the command counts,
 * even where the file system would also find it under another spelling.
 * The entry, if listed, is reached by the same path as a stat of the name,
 * so that stat rejects the usual case without reading the directory.
 */
int command_matches_dir(const char *dir, size_t dlen)
{
    const char *base = kelo_user.cmnd_base;
    if (base == nullptr || *base == '\0' || strchr(base, '/') != nullptr) return 0;
    char buf[1024];
    size_t blen = strlen(base);
    if (dlen + blen >= sizeof(buf)) return 0;
    memcpy(buf, dir, dlen);
    memcpy(buf + dlen, base, blen + 1);
    struct stat sb;
    if (stat(buf, &sb) != 0 || !same_file(sb)) return 0;

    DIR *dirp = opendir(dir);
    if (dirp == nullptr) return 0;
    bool listed = false;
    while (const struct dirent *dent = readdir(dirp)) {
        if (strcmp(dent->d_name, base) == 0) {
            listed = true;
            break;
        }
    }
    closedir(dirp);
    if (!listed) return 0;
    set_cmnd_safe(buf);
    return 1;
}

int command_matches_normal(const char *path, const char *args)
{
    size_t dlen = strlen(path);
    if (dlen > 0 && path[dlen - 1] == '/') return command_matches_dir(path, dlen);

    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    if (kelo_user.cmnd_base == nullptr || strcmp(base, kelo_user.cmnd_base) != 0) return 0;
    struct stat sb;
    if (stat(path, &sb) != 0 || !same_file(sb)) return 0;
    if (!command_args_match(path, args)) return 0;
    set_cmnd_safe(path);
    return 1;
}

int command_matches_fnmatch(const char *pattern, const char *args)
{
    if (kelo_user.cmnd == nullptr || fnmatch(pattern, kelo_user.cmnd, FNM_PATHNAME) != 0) return 0;
    if (!command_args_match(pattern, args)) return 0;
    set_cmnd_safe(kelo_user.cmnd);
    return 1;
}

/*
 * A pattern rule, expanded against the file system. Patterns always start
 * with "/" here, so the "~" expansion never consults the caller's $HOME.
 */
int command_matches_glob(const char *pattern, const char *args)
{
    if (kelo_user.cmnd_base == nullptr || kelo_user.cmnd == nullptr) return 0;
    size_t plen = strlen(pattern);
    if (plen > 0 && pattern[plen - 1] != '/') {
        const char *base = strrchr(pattern, '/');
        base = base != nullptr ? base + 1 : pattern;
        if (!has_meta(base) && strcmp(base, kelo_user.cmnd_base) != 0) return 0;
    }

    glob_t gl;
    if (glob(pattern, GLOB_NOSORT | GLOB_BRACE | GLOB_TILDE | GLOB_MARK, nullptr, &gl) != 0 ||
        gl.gl_pathc == 0) {
        globfree(&gl);
        return 0;
    }
    /* The pattern's own expansion names the file, not the caller's way to it. */
    std::string found;
    for (size_t i = 0; i < gl.gl_pathc && found.empty(); i++) {
        const char *cp = gl.gl_pathv[i];
        size_t len = strlen(cp);
        if (len > 0 && cp[len - 1] == '/') {
            if (command_matches_dir(cp, len)) {
                globfree(&gl);
                return 1;
            }
            continue;
        }
        const char *base = strrchr(cp, '/');
        base = base != nullptr ? base + 1 : cp;
        if (strcmp(base, kelo_user.cmnd_base) != 0) continue;
        struct stat sb;
        if (stat(cp, &sb) == 0 && same_file(sb)) found = cp;
    }
    globfree(&gl);
    if (found.empty() || !command_args_match(pattern, args)) return 0;
    set_cmnd_safe(found.c_str());
    return 1;
}

} // namespace

int userlist_matches(struct passwd *pw, struct member_list *list)
{
    alias_seqno++;
    if (pw == nullptr) return MATCH_NONE;
    return _userlist_matches(pw, list != nullptr ? list : &empty);
}

int runaslist_matches(struct member_list *user_list, struct member_list *group_list)
{
    alias_seqno++;
    return _runaslist_matches(user_list != nullptr ? user_list : &empty,
                              group_list != nullptr ? group_list : &empty);
}

int hostlist_matches(struct member_list *list)
{
    alias_seqno++;
    return _hostlist_matches(list != nullptr ? list : &empty);
}

int cmndlist_matches(struct member_list *list)
{
    alias_seqno++;
    return _cmndlist_matches(list != nullptr ? list : &empty);
}

int cmnd_matches(struct member *m)
{
    alias_seqno++;
    return _cmnd_matches(m);
}

int command_matches(const char *keloers_cmnd, const char *keloers_args)
{
    if (keloers_cmnd[0] != '/') {
        if (strcmp(keloers_cmnd, "keloedit") != 0 || kelo_user.cmnd == nullptr ||
            strcmp(kelo_user.cmnd, "keloedit") != 0 ||
            !command_args_match(keloers_cmnd, keloers_args))
            return 0;
        set_cmnd_safe("keloedit");
        return 1;
    }
    if (has_meta(keloers_cmnd))
        return def_flag(I_FAST_GLOB) ? command_matches_fnmatch(keloers_cmnd, keloers_args)
                                     : command_matches_glob(keloers_cmnd, keloers_args);
    return command_matches_normal(keloers_cmnd, keloers_args);
}

int hostname_matches(const char *shost, const char *lhost, const char *pattern)
{
    const char *host = strchr(pattern, '.') != nullptr ? lhost : shost;
    if (host == nullptr) return 0;
    if (has_meta(pattern)) return fnmatch(pattern, host, FNM_CASEFOLD) == 0;
    return strcasecmp(host, pattern) == 0;
}

int userpw_matches(const char *keloers_user, const char *user, const struct passwd *pw)
{
    unsigned int uid;
    if (pw != nullptr && parse_hash_id(keloers_user, &uid) && uid == pw->pw_uid) return 1;
    return user != nullptr && strcmp(keloers_user, user) == 0;
}

int group_matches(const char *keloers_group, const struct group *gr)
{
    unsigned int gid;
    if (parse_hash_id(keloers_group, &gid) && gid == gr->gr_gid) return 1;
    return gr->gr_name != nullptr && strcmp(gr->gr_name, keloers_group) == 0;
}

int usergr_matches(const char *grp, const char *user, struct passwd *pw)
{
    if (*grp++ != '%') return 0;
    const bool plugin = def_str(I_GROUP_PLUGIN) != nullptr;
    if (*grp == ':' && plugin) return group_plugin_query(user, grp + 1, pw);

    struct passwd *looked_up = nullptr;
    if (pw == nullptr) {
        if (user == nullptr || (looked_up = kelo_getpwnam(user)) == nullptr) return 0;
        pw = looked_up;
    }
    int matched = user_in_group(pw, grp);
    if (!matched && plugin) matched = group_plugin_query(user, grp, pw);
    if (looked_up != nullptr) pw_delref(looked_up);
    return matched;
}

int netgr_matches(const char *netgr, const char *lhost, const char *shost, const char *user)
{
    if (*netgr++ != '+') return 0;
    if (innetgr(netgr, lhost, user, nullptr)) return 1;
    return shost != nullptr && (lhost == nullptr || strcmp(shost, lhost) != 0) &&
           innetgr(netgr, shost, user, nullptr);
}
