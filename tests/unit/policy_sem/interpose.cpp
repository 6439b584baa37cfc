/*
 * Takes the place of the C library's user and group look-ups in the program it is linked into. A
 * call is counted under "function:key" in one shared map, changed if a test has asked for that,
 * and otherwise passed on to the real function. The maps are plain globals that nothing here
 * clears, so counts and aliases set by one test are still there for the next one in the same
 * process.
 */
#include "tests/unit/policy_sem/interpose.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>

namespace interpose
{
std::map<std::string, int> calls;
std::map<std::string, std::string> pwnam_alias;
std::map<std::string, std::string> grnam_alias;
std::map<std::string, bool> no_groups;
std::map<std::string, int> many_groups;

int count(const std::string &fn, const std::string &key)
{
    // Uses find, as operator[] would add an entry for a call that never came.
    auto it = calls.find(fn + ":" + key);
    return it == calls.end() ? 0 : it->second;
}
} // namespace interpose

namespace
{
template <typename F> F real(const char *name)
{
    // RTLD_NEXT starts the search after this object; otherwise the wrapper could find itself and
    // recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" struct passwd *getpwnam(const char *name)
{
    static auto fn = real<struct passwd *(*)(const char *)>("getpwnam");
    // Counted under the name asked for, before an alias replaces it.
    interpose::calls[std::string("getpwnam:") + name]++;
    auto it = interpose::pwnam_alias.find(name);
    return fn(it != interpose::pwnam_alias.end() ? it->second.c_str() : name);
}

extern "C" struct passwd *getpwuid(uid_t uid)
{
    static auto fn = real<struct passwd *(*)(uid_t)>("getpwuid");
    interpose::calls["getpwuid:" + std::to_string(uid)]++;
    return fn(uid);
}

extern "C" struct group *getgrnam(const char *name)
{
    static auto fn = real<struct group *(*)(const char *)>("getgrnam");
    interpose::calls[std::string("getgrnam:") + name]++;
    auto it = interpose::grnam_alias.find(name);
    return fn(it != interpose::grnam_alias.end() ? it->second.c_str() : name);
}

extern "C" struct group *getgrgid(gid_t gid)
{
    static auto fn = real<struct group *(*)(gid_t)>("getgrgid");
    interpose::calls["getgrgid:" + std::to_string(gid)]++;
    return fn(gid);
}

extern "C" int getgrouplist(const char *user, gid_t group, gid_t *groups, int *ngroups)
{
    static auto fn = real<int (*)(const char *, gid_t, gid_t *, int *)>("getgrouplist");
    interpose::calls[std::string("getgrouplist:") + user]++;
    // Presence in the map is what counts; the bool stored there is not read.
    if (interpose::no_groups.count(user) != 0) {
        *ngroups = 0;
        return 0;
    }
    if (auto it = interpose::many_groups.find(user); it != interpose::many_groups.end()) {
        /* As glibc: what fits is filled in, and the count says how many there are. */
        const int n = it->second;
        for (int i = 0; i < n && i < *ngroups; i++)
            groups[i] = i == 0 ? group : static_cast<gid_t>(70000 + i);
        // Compared before *ngroups is overwritten: with 3 groups and room for 2, two are filled
        // in, *ngroups becomes 3 and -1 is returned.
        const bool fits = n <= *ngroups;
        *ngroups = n;
        return fits ? n : -1;
    }
    return fn(user, group, groups, ngroups);
}
