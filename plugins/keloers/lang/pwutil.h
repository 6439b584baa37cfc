/*
 * Reference-counted cache of the user and group databases.
 *
 * Every look-up goes to the platform at most once per key, misses
 * included: a key the database does not know is remembered as a negative
 * entry. Each entry is a single allocation holding the head, the record
 * and every string the record points to, so a record handed out stays
 * valid, whatever happens to the caches, until its holder releases it.
 */
#ifndef KELOERS_PWUTIL_H
#define KELOERS_PWUTIL_H

#include <sys/types.h>
#include <grp.h>
#include <pwd.h>

#include "common/kelo_util.h" /* kelo_strtoid */

/* The groups of one user: every id, and the names of those that resolve. */
struct group_list {
    char **groups;
    gid_t *gids;
    int ngroups;
    int ngids;
};

/*
 * Head of every cached entry; the record sits right behind it in the same
 * allocation, so the head is found again from the record's address.
 */
struct cache_item {
    unsigned int refcnt;
    union {
        uid_t uid;
        gid_t gid;
        char *name;
    } k;
    union {
        struct passwd *pw;
        struct group *gr;
        struct group_list *grlist;
    } d;
};

void kelo_setpwent(void);
void kelo_endpwent(void);
void kelo_freepwcache(void);
struct passwd *kelo_getpwuid(uid_t uid);
struct passwd *kelo_getpwnam(const char *name);
struct passwd *kelo_fakepwnam(const char *user, gid_t gid);
void pw_addref(struct passwd *pw);
void pw_delref(struct passwd *pw);
void pw_delref_item(void *item);

void kelo_setgrent(void);
void kelo_endgrent(void);
void kelo_freegrcache(void);
struct group *kelo_getgrgid(gid_t gid);
struct group *kelo_getgrnam(const char *name);
struct group *kelo_fakegrnam(const char *group);
void gr_addref(struct group *gr);
void gr_delref(struct group *gr);
void gr_delref_item(void *item);

struct group_list *get_group_list(struct passwd *pw);
void set_group_list(const char *user, gid_t *gids, int ngids);
void grlist_addref(struct group_list *grlist);
void grlist_delref(struct group_list *grlist);
void grlist_delref_item(void *item);

int user_in_group(struct passwd *pw, const char *group);

#endif
