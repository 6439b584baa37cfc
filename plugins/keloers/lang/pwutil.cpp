/*
 * Reference-counted cache of the user and group databases.
 *
 * Invariant: an entry is one allocation (head, record, strings, key), and
 * is freed only when its reference count reaches zero. The trees own one
 * reference each; every non-null record handed to a caller carries one
 * more. Negative entries (a null record) are never handed out, so they
 * carry only the tree's reference and die with the tree.
 */
#include "plugins/keloers/lang/pwutil.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <vector>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/redblack.h"

namespace
{

/* The record always sits right behind its head. */
struct cache_item_pw {
    cache_item cache;
    passwd pw;
};
struct cache_item_gr {
    cache_item cache;
    group gr;
};
struct cache_item_grlist {
    cache_item cache;
    group_list grlist;
};

rbtree *pwcache_byuid;
rbtree *pwcache_byname;
rbtree *grcache_bygid;
rbtree *grcache_byname;
rbtree *grlist_cache;

int cmp_pwuid(const void *v1, const void *v2)
{
    auto *a = static_cast<const cache_item *>(v1);
    auto *b = static_cast<const cache_item *>(v2);
    auto x = static_cast<int32_t>(a->k.uid), y = static_cast<int32_t>(b->k.uid);
    return (x > y) - (x < y);
}

int cmp_grgid(const void *v1, const void *v2)
{
    auto *a = static_cast<const cache_item *>(v1);
    auto *b = static_cast<const cache_item *>(v2);
    auto x = static_cast<int32_t>(a->k.gid), y = static_cast<int32_t>(b->k.gid);
    return (x > y) - (x < y);
}

int cmp_pwnam(const void *v1, const void *v2)
{
    auto *a = static_cast<const cache_item *>(v1);
    auto *b = static_cast<const cache_item *>(v2);
    return strcmp(a->k.name, b->k.name);
}

cache_item *pw_head(passwd *pw)
{
    return reinterpret_cast<cache_item *>(reinterpret_cast<char *>(pw) -
                                          offsetof(cache_item_pw, pw));
}
cache_item *gr_head(group *gr)
{
    return reinterpret_cast<cache_item *>(reinterpret_cast<char *>(gr) -
                                          offsetof(cache_item_gr, gr));
}
cache_item *grlist_head(group_list *gl)
{
    return reinterpret_cast<cache_item *>(reinterpret_cast<char *>(gl) -
                                          offsetof(cache_item_grlist, grlist));
}

void delref_item(void *v)
{
    auto *item = static_cast<cache_item *>(v);
    if (--item->refcnt == 0) efree(item);
}

/* Copies s to *cp and advances *cp past its terminator. */
char *copy_str(char *&cp, const char *s)
{
    size_t len = strlen(s) + 1;
    char *dst = static_cast<char *>(memcpy(cp, s, len));
    cp += len;
    return dst;
}

size_t str_size(const char *s)
{
    return s != nullptr ? strlen(s) + 1 : 0;
}

/* A copy of a user record, keyed by uid (name null) or by the given name. */
cache_item *make_pwitem(const passwd *pw, const char *name)
{
    const char *shell =
        (pw->pw_shell != nullptr && *pw->pw_shell != '\0') ? pw->pw_shell : "/bin/sh";
    size_t total = sizeof(cache_item_pw) + str_size(pw->pw_name) + str_size(pw->pw_passwd) +
                   str_size(pw->pw_gecos) + str_size(pw->pw_dir) + str_size(shell) + str_size(name);

    auto *pwitem = static_cast<cache_item_pw *>(emalloc(total));
    memset(&pwitem->cache, 0, sizeof(pwitem->cache));
    pwitem->pw = *pw;
    char *cp = reinterpret_cast<char *>(pwitem + 1);
    if (pw->pw_name != nullptr) pwitem->pw.pw_name = copy_str(cp, pw->pw_name);
    if (pw->pw_passwd != nullptr) pwitem->pw.pw_passwd = copy_str(cp, pw->pw_passwd);
    if (pw->pw_gecos != nullptr) pwitem->pw.pw_gecos = copy_str(cp, pw->pw_gecos);
    if (pw->pw_dir != nullptr) pwitem->pw.pw_dir = copy_str(cp, pw->pw_dir);
    pwitem->pw.pw_shell = copy_str(cp, shell);
    if (name != nullptr)
        pwitem->cache.k.name = copy_str(cp, name);
    else
        pwitem->cache.k.uid = pw->pw_uid;
    pwitem->cache.d.pw = &pwitem->pw;
    pwitem->cache.refcnt = 1;
    return &pwitem->cache;
}

/* A copy of a group record with its member array, keyed by gid or name. */
cache_item *make_gritem(const group *gr, const char *name)
{
    size_t nmem = 0;
    size_t total =
        sizeof(cache_item_gr) + str_size(gr->gr_passwd) + str_size(gr->gr_name) + str_size(name);
    if (gr->gr_mem != nullptr) {
        for (; gr->gr_mem[nmem] != nullptr; nmem++)
            total += strlen(gr->gr_mem[nmem]) + 1;
        total += (nmem + 1) * sizeof(char *);
    }

    auto *gritem = static_cast<cache_item_gr *>(emalloc(total));
    memset(&gritem->cache, 0, sizeof(gritem->cache));
    gritem->gr = *gr;
    char *cp = reinterpret_cast<char *>(gritem + 1);
    if (gr->gr_mem != nullptr) {
        auto **mem = reinterpret_cast<char **>(cp);
        cp += (nmem + 1) * sizeof(char *);
        for (size_t i = 0; i < nmem; i++)
            mem[i] = copy_str(cp, gr->gr_mem[i]);
        mem[nmem] = nullptr;
        gritem->gr.gr_mem = mem;
    }
    if (gr->gr_passwd != nullptr) gritem->gr.gr_passwd = copy_str(cp, gr->gr_passwd);
    if (gr->gr_name != nullptr) gritem->gr.gr_name = copy_str(cp, gr->gr_name);
    if (name != nullptr)
        gritem->cache.k.name = copy_str(cp, name);
    else
        gritem->cache.k.gid = gr->gr_gid;
    gritem->cache.d.gr = &gritem->gr;
    gritem->cache.refcnt = 1;
    return &gritem->cache;
}

/* A negative entry: only the key, the name (if any) right behind the head. */
cache_item *make_negative(const char *name)
{
    auto *item = static_cast<cache_item *>(emalloc(sizeof(cache_item) + str_size(name)));
    memset(item, 0, sizeof(*item));
    if (name != nullptr) {
        char *cp = reinterpret_cast<char *>(item + 1);
        item->k.name = copy_str(cp, name);
    }
    item->refcnt = 1;
    return item;
}

/*
 * The groups of a user in one allocation. The group names are looked up
 * (through the cache) before the entry is sized, so nothing has to move
 * once pointers into the entry exist.
 */
cache_item *make_grlist_item(const char *user, const gid_t *gids, int ngids)
{
    size_t n = ngids > 0 ? static_cast<size_t>(ngids) : 0;
    std::vector<group *> grs(n);
    size_t names = 0;
    for (size_t i = 0; i < n; i++) {
        grs[i] = kelo_getgrgid(gids[i]);
        if (grs[i] != nullptr && grs[i]->gr_name == nullptr) {
            gr_delref(grs[i]);
            grs[i] = nullptr;
        }
        if (grs[i] != nullptr) names += strlen(grs[i]->gr_name) + 1;
    }

    size_t total = sizeof(cache_item_grlist) + n * sizeof(char *) + n * sizeof(gid_t) +
                   strlen(user) + 1 + names;
    auto *glitem = static_cast<cache_item_grlist *>(emalloc(total));
    memset(glitem, 0, sizeof(*glitem));
    group_list *gl = &glitem->grlist;
    gl->groups = reinterpret_cast<char **>(glitem + 1);
    gl->gids = reinterpret_cast<gid_t *>(gl->groups + n);
    char *cp = reinterpret_cast<char *>(gl->gids + n);
    glitem->cache.k.name = copy_str(cp, user);
    glitem->cache.d.grlist = gl;
    glitem->cache.refcnt = 1;

    for (size_t i = 0; i < n; i++)
        gl->gids[i] = gids[i];
    gl->ngids = static_cast<int>(n);
    for (size_t i = 0; i < n; i++) {
        if (grs[i] == nullptr) continue;
        gl->groups[gl->ngroups++] = copy_str(cp, grs[i]->gr_name);
        gr_delref(grs[i]);
    }
    return &glitem->cache;
}

/* Negative entries stay with their tree; only real records get a holder. */
template <typename Rec> Rec *hand_out(cache_item *item, Rec *rec)
{
    if (rec != nullptr) item->refcnt++;
    return rec;
}

void ensure_pw_trees()
{
    if (pwcache_byuid == nullptr) pwcache_byuid = rbcreate(cmp_pwuid);
    if (pwcache_byname == nullptr) pwcache_byname = rbcreate(cmp_pwnam);
}

void ensure_gr_trees()
{
    if (grcache_bygid == nullptr) grcache_bygid = rbcreate(cmp_grgid);
    if (grcache_byname == nullptr) grcache_byname = rbcreate(cmp_pwnam);
    if (grlist_cache == nullptr) grlist_cache = rbcreate(cmp_pwnam);
}

/* Puts a made-up entry in its tree, pushing out whatever had the key. */
void replace_item(rbtree *tree, cache_item *item)
{
    rbnode *node = rbinsert(tree, item);
    if (node != nullptr) {
        delref_item(node->data);
        node->data = item;
    }
}

} // namespace

void pw_delref_item(void *item)
{
    delref_item(item);
}
void gr_delref_item(void *item)
{
    delref_item(item);
}
void grlist_delref_item(void *item)
{
    delref_item(item);
}

void pw_addref(struct passwd *pw)
{
    pw_head(pw)->refcnt++;
}
void pw_delref(struct passwd *pw)
{
    delref_item(pw_head(pw));
}
void gr_addref(struct group *gr)
{
    gr_head(gr)->refcnt++;
}
void gr_delref(struct group *gr)
{
    delref_item(gr_head(gr));
}
void grlist_addref(struct group_list *grlist)
{
    grlist_head(grlist)->refcnt++;
}
void grlist_delref(struct group_list *grlist)
{
    delref_item(grlist_head(grlist));
}

struct passwd *kelo_getpwuid(uid_t uid)
{
    ensure_pw_trees();
    cache_item key{};
    key.k.uid = uid;
    if (rbnode *node = rbfind(pwcache_byuid, &key); node != nullptr) {
        auto *item = static_cast<cache_item *>(node->data);
        return hand_out(item, item->d.pw);
    }

    cache_item *item;
    if (passwd *pw = getpwuid(uid); pw != nullptr) {
        item = make_pwitem(pw, nullptr);
        if (rbinsert(pwcache_byuid, item) != nullptr)
            errorx(1, _("unable to cache uid %u (%s), already exists"), static_cast<unsigned>(uid),
                   item->d.pw->pw_name);
    } else {
        item = make_negative(nullptr);
        item->k.uid = uid;
        if (rbinsert(pwcache_byuid, item) != nullptr)
            errorx(1, _("unable to cache uid %u, already exists"), static_cast<unsigned>(uid));
    }
    return hand_out(item, item->d.pw);
}

struct passwd *kelo_getpwnam(const char *name)
{
    ensure_pw_trees();
    cache_item key{};
    key.k.name = const_cast<char *>(name);
    if (rbnode *node = rbfind(pwcache_byname, &key); node != nullptr) {
        auto *item = static_cast<cache_item *>(node->data);
        return hand_out(item, item->d.pw);
    }

    passwd *pw = getpwnam(name);
    cache_item *item = pw != nullptr ? make_pwitem(pw, name) : make_negative(name);
    if (rbinsert(pwcache_byname, item) != nullptr)
        errorx(1, _("unable to cache user %s, already exists"), name);
    return hand_out(item, item->d.pw);
}

/*
 * A user known only by number ("#1234"). It replaces whatever the caches
 * held for that uid and that name, so later look-ups see the made-up
 * record; an earlier holder of the replaced record keeps its copy.
 */
struct passwd *kelo_fakepwnam(const char *user, gid_t gid)
{
    ensure_pw_trees();
    unsigned int uid;
    if (!kelo_strtoid(user + (*user != '\0'), &uid)) errorx(1, _("%s: invalid user ID"), user);

    cache_item *item = nullptr;
    for (int i = 0; i < 2; i++) {
        size_t namelen = strlen(user) + 1;
        size_t total = sizeof(cache_item_pw) + namelen + sizeof("*") + sizeof("") + sizeof("/") +
                       sizeof("/bin/sh");
        auto *pwitem = static_cast<cache_item_pw *>(emalloc(total));
        memset(pwitem, 0, sizeof(*pwitem));
        pwitem->pw.pw_uid = uid;
        pwitem->pw.pw_gid = gid;
        char *cp = reinterpret_cast<char *>(pwitem + 1);
        pwitem->pw.pw_name = copy_str(cp, user);
        pwitem->pw.pw_passwd = copy_str(cp, "*");
        pwitem->pw.pw_gecos = copy_str(cp, "");
        pwitem->pw.pw_dir = copy_str(cp, "/");
        pwitem->pw.pw_shell = copy_str(cp, "/bin/sh");
        pwitem->cache.d.pw = &pwitem->pw;
        pwitem->cache.refcnt = 1;
        item = &pwitem->cache;
        if (i == 0) {
            item->k.uid = uid;
            replace_item(pwcache_byuid, item);
        } else {
            item->k.name = pwitem->pw.pw_name;
            replace_item(pwcache_byname, item);
        }
    }
    return hand_out(item, item->d.pw);
}

void kelo_setpwent(void)
{
    setpwent();
    ensure_pw_trees();
}

void kelo_freepwcache(void)
{
    if (pwcache_byuid != nullptr) {
        rbdestroy(pwcache_byuid, pw_delref_item);
        pwcache_byuid = nullptr;
    }
    if (pwcache_byname != nullptr) {
        rbdestroy(pwcache_byname, pw_delref_item);
        pwcache_byname = nullptr;
    }
}

void kelo_endpwent(void)
{
    endpwent();
    kelo_freepwcache();
}

struct group *kelo_getgrgid(gid_t gid)
{
    ensure_gr_trees();
    cache_item key{};
    key.k.gid = gid;
    if (rbnode *node = rbfind(grcache_bygid, &key); node != nullptr) {
        auto *item = static_cast<cache_item *>(node->data);
        return hand_out(item, item->d.gr);
    }

    cache_item *item;
    if (group *gr = getgrgid(gid); gr != nullptr) {
        item = make_gritem(gr, nullptr);
        if (rbinsert(grcache_bygid, item) != nullptr)
            errorx(1, _("unable to cache gid %u (%s), already exists"), static_cast<unsigned>(gid),
                   item->d.gr->gr_name);
    } else {
        item = make_negative(nullptr);
        item->k.gid = gid;
        if (rbinsert(grcache_bygid, item) != nullptr)
            errorx(1, _("unable to cache gid %u, already exists"), static_cast<unsigned>(gid));
    }
    return hand_out(item, item->d.gr);
}

struct group *kelo_getgrnam(const char *name)
{
    ensure_gr_trees();
    cache_item key{};
    key.k.name = const_cast<char *>(name);
    if (rbnode *node = rbfind(grcache_byname, &key); node != nullptr) {
        auto *item = static_cast<cache_item *>(node->data);
        return hand_out(item, item->d.gr);
    }

    group *gr = getgrnam(name);
    cache_item *item = gr != nullptr ? make_gritem(gr, name) : make_negative(name);
    if (rbinsert(grcache_byname, item) != nullptr)
        errorx(1, _("unable to cache group %s, already exists"), name);
    return hand_out(item, item->d.gr);
}

/* A group known only by number ("#55"); replaces cached entries as above. */
struct group *kelo_fakegrnam(const char *grp)
{
    ensure_gr_trees();
    unsigned int gid;
    if (!kelo_strtoid(grp + (*grp != '\0'), &gid)) errorx(1, _("%s: invalid group ID"), grp);

    cache_item *item = nullptr;
    for (int i = 0; i < 2; i++) {
        auto *gritem =
            static_cast<cache_item_gr *>(emalloc(sizeof(cache_item_gr) + strlen(grp) + 1));
        memset(gritem, 0, sizeof(*gritem));
        gritem->gr.gr_gid = gid;
        char *cp = reinterpret_cast<char *>(gritem + 1);
        gritem->gr.gr_name = copy_str(cp, grp);
        gritem->cache.d.gr = &gritem->gr;
        gritem->cache.refcnt = 1;
        item = &gritem->cache;
        if (i == 0) {
            item->k.gid = gid;
            replace_item(grcache_bygid, item);
        } else {
            item->k.name = gritem->gr.gr_name;
            replace_item(grcache_byname, item);
        }
    }
    return hand_out(item, item->d.gr);
}

void kelo_setgrent(void)
{
    setgrent();
    ensure_gr_trees();
}

void kelo_freegrcache(void)
{
    if (grcache_bygid != nullptr) {
        rbdestroy(grcache_bygid, gr_delref_item);
        grcache_bygid = nullptr;
    }
    if (grcache_byname != nullptr) {
        rbdestroy(grcache_byname, gr_delref_item);
        grcache_byname = nullptr;
    }
    if (grlist_cache != nullptr) {
        rbdestroy(grlist_cache, grlist_delref_item);
        grlist_cache = nullptr;
    }
}

void kelo_endgrent(void)
{
    endgrent();
    kelo_freegrcache();
}

struct group_list *get_group_list(struct passwd *pw)
{
    ensure_gr_trees();
    cache_item key{};
    key.k.name = pw->pw_name;
    if (rbnode *node = rbfind(grlist_cache, &key); node != nullptr) {
        auto *item = static_cast<cache_item *>(node->data);
        return hand_out(item, item->d.grlist);
    }

    /*
     * Room for the groups most users have; getgrouplist says how many there
     * are when they do not fit, and is asked once more with that room. (Room
     * for the system's maximum, 65536 groups on Linux, would be half a
     * megabyte to clear and fault in on every request.)
     */
    int ngids = 64;
    std::vector<gid_t> gids(static_cast<size_t>(ngids));
    if (getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &ngids) == -1) {
        if (ngids <= static_cast<int>(gids.size())) return nullptr;
        /* Room to spare, should the database grow between the two calls. */
        ngids = ngids < INT_MAX / 2 ? ngids * 2 : ngids;
        gids.assign(static_cast<size_t>(ngids), 0);
        if (getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &ngids) == -1) return nullptr;
    }

    cache_item *item =
        ngids > 0 ? make_grlist_item(pw->pw_name, gids.data(), ngids) : make_negative(pw->pw_name);
    if (rbinsert(grlist_cache, item) != nullptr)
        errorx(1, _("unable to cache group list for %s, already exists"), pw->pw_name);
    return hand_out(item, item->d.grlist);
}

void set_group_list(const char *user, gid_t *gids, int ngids)
{
    ensure_gr_trees();
    cache_item key{};
    key.k.name = const_cast<char *>(user);
    if (rbfind(grlist_cache, &key) != nullptr) return;
    cache_item *item = make_grlist_item(user, gids, ngids);
    if (rbinsert(grlist_cache, item) != nullptr)
        errorx(1, "unable to cache group list for %s, already exists", user);
}

/* Whether the user's groups or primary group carry the name, by cmp. */
static bool name_in_groups(struct passwd *pw, const group_list *grlist, const char *grp,
                           int (*cmp)(const char *, const char *))
{
    for (int i = 0; i < grlist->ngroups; i++)
        if (cmp(grp, grlist->groups[i]) == 0) return true;
    bool matched = false;
    if (group *gr = kelo_getgrgid(pw->pw_gid); gr != nullptr) {
        matched = gr->gr_name != nullptr && cmp(grp, gr->gr_name) == 0;
        gr_delref(gr);
    }
    return matched;
}

/*
 * Group names compare without regard to case, so "%Keloadm" still means
 * keloadm; but where a group of exactly that name exists, only that group
 * is meant, so that a member of "ops" is never taken for one of "OPS".
 */
int user_in_group(struct passwd *pw, const char *grp)
{
    group_list *grlist = get_group_list(pw);
    if (grlist == nullptr) return 0;

    bool matched = false;
    unsigned int gid;
    if (*grp == '#' && kelo_strtoid(grp + 1, &gid)) {
        matched = gid == pw->pw_gid;
        for (int i = 0; !matched && i < grlist->ngids; i++)
            matched = grlist->gids[i] == gid;
    }
    if (!matched) matched = name_in_groups(pw, grlist, grp, strcmp);
    if (!matched) {
        /* A database that ignores case itself may answer with another spelling. */
        group *exact = kelo_getgrnam(grp);
        bool exists =
            exact != nullptr && exact->gr_name != nullptr && strcmp(exact->gr_name, grp) == 0;
        if (exact != nullptr) gr_delref(exact);
        if (!exists) matched = name_in_groups(pw, grlist, grp, strcasecmp);
    }
    grlist_delref(grlist);
    return matched ? 1 : 0;
}
