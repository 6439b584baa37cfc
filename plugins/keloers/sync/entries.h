/*
 * The directory's entries, as the server sends them and as the policy
 * reads them. Everything here comes from the network and is hostile
 * until read_entries has checked it: sizes, control characters, the
 * shape of each kind of entry.
 */
#ifndef KELOERS_SYNC_ENTRIES_H
#define KELOERS_SYNC_ENTRIES_H

#include <ctime>
#include <map>
#include <string>
#include <vector>

/* One entry as received: its DN and its attributes (names in lower case). */
struct dir_entry {
    std::string dn;
    std::map<std::string, std::vector<std::string>> attrs;
    std::string problem; /* set when it could not even be kept (a value too large) */
};

enum class entry_kind { rule, settings, alias };

/* One entry as the policy sees it; list values in their order, each one element as written. */
struct policy_entry {
    std::string dn;
    entry_kind kind = entry_kind::rule;
    long long order = 0;
    std::vector<std::string> users, hosts, runas_users, runas_groups, commands;
    /* rule: the tags, each of the five pairs -1 (not written), 0 or 1 */
    int nopasswd = -1, noexec = -1, setenv = -1, log_input = -1, log_output = -1;
    time_t start = -1, end = -1; /* the window, -1 where unbounded */
    /* defaults: the settings and what they are bound to (0: nothing, else a Defaults token) */
    std::vector<std::string> options;
    int binding = 0;
    std::vector<std::string> binding_members;
    /* alias */
    int alias_type = 0; /* USERALIAS, RUNASALIAS, HOSTALIAS or CMNDALIAS */
    std::string alias_name;
    std::vector<std::string> members;
};

struct entry_limits {
    size_t max_entries = 50000;
    size_t max_value_size = 16384;
};

/* The attributes keloers-sync asks the server for. */
extern const char *const entry_attributes[];

/*
 * Checks and converts the entries. False with *error naming the first
 * entry that is not a well-formed rule, Defaults entry or alias (or the
 * count when there are too many): then nothing of the content may be used.
 */
bool read_entries(const std::vector<dir_entry> &in, const entry_limits &limits,
                  std::vector<policy_entry> *out, std::string *error);
/* The same for the content as the synchronisation keeps it (by entryUUID). */
bool read_entries(const std::map<std::string, dir_entry> &in, const entry_limits &limits,
                  std::vector<policy_entry> *out, std::string *error);

/* Whether s holds a C0 or C1 control character, DEL, or is not UTF-8. */
bool unsafe_text(const std::string &s);

/* s with every control character and invalid byte written as \xNN, for a log line. */
std::string escaped_text(const std::string &s);

#endif
