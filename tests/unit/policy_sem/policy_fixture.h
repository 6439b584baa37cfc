/*
 * Test fixtures for the policy semantics: parse-tree builders, real
 * accounts created for the duration of a test, and a scratch directory.
 */
#ifndef POLICY_SEM_FIXTURE_H
#define POLICY_SEM_FIXTURE_H

#include <sys/types.h>
#include <grp.h>
#include <pwd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "plugins/keloers/lang/parse.h"

namespace policy_test
{

/* One list element as it would be written: kind, text, negated. */
struct elem {
    int type;
    const char *name; /* for COMMAND: the path; ignored for ALL */
    bool negated = false;
    const char *args = nullptr; /* COMMAND only */
};

inline elem every(bool negated = false)
{
    return {ALL, nullptr, negated};
}
inline elem word(const char *n, bool negated = false)
{
    return {WORD, n, negated};
}
inline elem aliasref(const char *n, bool negated = false)
{
    return {ALIAS, n, negated};
}
inline elem cmnd(const char *path, const char *args = nullptr, bool negated = false)
{
    return {COMMAND, path, negated, args};
}

/* A list chain of members, as the grammar hands them to alias_add. */
struct member *chain(const std::vector<elem> &elems);
/* A list head owning its members (freed by the destructor). */
class list
{
  public:
    list(std::initializer_list<elem> elems) : list(std::vector<elem>(elems)) {}
    explicit list(const std::vector<elem> &elems);
    ~list();
    list(const list &) = delete;
    list &operator=(const list &) = delete;
    struct member_list *get() { return &head_; }

  private:
    struct member_list head_ {
    };
};

void define_alias(const char *name, int kind, const std::vector<elem> &elems);

/*
 * Real users and groups, removed again (users first) when the object goes
 * out of scope. Names are the given stem and a tag of this object's, made
 * of the process id and a random part.
 */
class accounts
{
  public:
    accounts();
    ~accounts();
    accounts(const accounts &) = delete;
    accounts &operator=(const accounts &) = delete;

    /*
     * A new group; its name is stem plus this process's tag. A gid of 0
     * lets groupadd choose; an explicit one above the range groupadd hands
     * out is never reused by a concurrent test after the group is dropped.
     */
    std::string group(const std::string &stem, gid_t gid = 0);
    /* A new user whose primary group is `primary` (its own new group when empty). */
    std::string user(const std::string &stem, const std::string &primary = "",
                     const std::vector<std::string> &groups = {}, const char *shell = "/bin/sh");
    /* Removes a group even when it is still some user's primary group. */
    void drop_group(const std::string &name);
    std::string tag() const { return tag_; }

  private:
    std::string tag_;
    std::vector<std::string> users_, groups_;
};

/* A private directory under /tmp, removed with everything in it. */
class scratch_dir
{
  public:
    scratch_dir();
    ~scratch_dir();
    const std::string &path() const { return path_; }
    /* Creates an executable file (and its directories) below the directory. */
    std::string executable(const std::string &rel);
    std::string symlink(const std::string &rel, const std::string &target);
    std::string mkdir(const std::string &rel);

  private:
    std::string path_;
};

/* Runs argv, returns the exit status; the output is discarded. */
int run(const std::vector<std::string> &argv);

} // namespace policy_test

#endif
