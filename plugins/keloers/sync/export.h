/*
 * The other direction: a parsed policy file as directory entries, and
 * entries as LDIF. Each element of a list is written back as policy text
 * that the language reads as the same element, so that the directory,
 * rendered again, decides as the file did.
 */
#ifndef KELOERS_SYNC_EXPORT_H
#define KELOERS_SYNC_EXPORT_H

#include <string>
#include <vector>

#include "plugins/keloers/sync/entries.h"

/*
 * The entries of the policy in the global parse tree (aliases, Defaults
 * lines, rules: one entry per run of commands that share run-as lists,
 * tags and window), keloOrder rising in steps of 10 in file order.
 */
std::vector<policy_entry> export_tree(const std::string &base);

/* The entries as LDIF records below base, for ldapadd. */
std::string entries_ldif(const std::vector<policy_entry> &entries);

/* One list element as policy text; in_binding: inside a Defaults binding. */
struct member;
std::string member_policy_text(const struct member *m, bool in_binding);

#endif
