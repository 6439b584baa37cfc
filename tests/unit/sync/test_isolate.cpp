/*
 * libldap's own configuration never applies to keloers-sync: not
 * ldap.conf, not LDAPCONF, LDAPRC, ~/.ldaprc or ./ldaprc, not the LDAP*
 * variables. Each case runs in a child, since libldap reads all of that
 * at its first use in a process; the same child without ldap_isolate
 * shows that the files would have applied.
 */
#include <gtest/gtest.h>

#include <ldap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugins/keloers/sync/dirsync.h"

namespace
{

/* In a child: the size limit and the CA file a new handle starts with, as exit code bits. */
int child_limits(bool isolate)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (isolate) ldap_isolate();
        LDAP *ld = nullptr;
        if (ldap_initialize(&ld, "ldapi:///") != LDAP_SUCCESS) _exit(100);
        int limit = -1;
        ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &limit);
        int timelimit = -1;
        ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &timelimit);
        char *ca = nullptr;
        ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &ca);
        int bits = (limit == 7 ? 1 : 0) | (timelimit == 9 ? 2 : 0) | (ca != nullptr ? 4 : 0);
        _exit(bits);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SyncIsolate, LibldapConfigurationNeverApplies)
{
    char dir[] = "/tmp/sync_isolate.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    auto write = [](const std::string &path, const char *text) {
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(text, fp);
        fclose(fp);
    };
    write(d + "/ldap.conf", "SIZELIMIT 7\nTLS_CACERT /nonexistent/ca.pem\n");
    write(d + "/.ldaprc", "TIMELIMIT 9\n");
    write(d + "/myrc", "TIMELIMIT 9\n");
    setenv("LDAPCONF", (d + "/ldap.conf").c_str(), 1);
    setenv("HOME", dir, 1);

    EXPECT_EQ(child_limits(false), 7) << "the control case: the files should apply";
    EXPECT_EQ(child_limits(true), 0);

    unsetenv("LDAPCONF");
    setenv("LDAPRC", "myrc", 1);
    ASSERT_EQ(chdir(dir), 0);
    setenv("LDAPSIZELIMIT", "7", 1);
    EXPECT_EQ(child_limits(false) & 3, 3) << "the control case: the variables should apply";
    EXPECT_EQ(child_limits(true), 0);

    unsetenv("LDAPRC");
    unsetenv("LDAPSIZELIMIT");
    ASSERT_EQ(chdir("/"), 0);
    for (const char *f : {"/ldap.conf", "/.ldaprc", "/myrc"})
        unlink((d + f).c_str());
    rmdir(dir);
}

} // namespace
