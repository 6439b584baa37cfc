/*
 * The replica in the policy kelo reads. A replica that is sound alone can
 * still break the host's policy: an alias the host defines too, a
 * Defaults entry kelo rejects, a statement a file before it left open.
 * kelo then refuses every request on that host. So before a replica is
 * installed, the whole policy is read as kelo will read it, with the new
 * text in the replica's place, and checked as "vikelo -c -s" checks it.
 *
 * The host's aliases and the directory's share one name space per kind:
 * an alias the directory defines must not be defined anywhere else in
 * the host's policy. The directory's rules name only the directory's
 * aliases (render.h checks that alone); the host's rules may name the
 * directory's, and then this check keeps them defined.
 */
#ifndef KELOERS_SYNC_POLICY_CHECK_H
#define KELOERS_SYNC_POLICY_CHECK_H

#include <cstdio>
#include <string>

/*
 * Reads policy as kelo reads it: the file and every file and include
 * directory it names, each through kelo's trust check, and candidate
 * wherever the replica (its path) would be read, also before there is
 * one. Then checks what vikelo -c -s checks: it parses, every file passes
 * the trust check, every alias a rule uses is defined and free of cycles;
 * besides, every Defaults entry is a setting kelo accepts, and no alias is
 * defined twice. The replica's directory must pass the trust check too
 * (it is made, 0755, when missing).
 *
 * True when the policy passes; *reads_replica then says whether it reads
 * the replica at all. False with *error saying what is wrong and where
 * (a file and line), naming the directory's entry (its DN, from the
 * "# dn:" comment before the line) where the fault is in the candidate;
 * the parser's own messages have gone to standard error.
 */
bool check_in_policy(const std::string &policy, const std::string &replica,
                     const std::string &candidate, bool *reads_replica, std::string *error);

/* The DN the rendered text names for its line, or "" (the "# dn:" comment before it). */
std::string dn_at_line(const std::string &text, int line);

/*
 * What the program's hooks (hooks.cpp) answer while check_in_policy runs,
 * which they ask with policy_check_running: as kelo's policy plugin
 * opens files, except the replica.
 */
bool policy_check_running(void);
FILE *policy_check_open(const char *path, bool *keepopen);
int policy_check_open_dir(const char *path);
FILE *policy_check_open_at(int dirfd, const char *name, const char *path, bool *keepopen);

#endif
