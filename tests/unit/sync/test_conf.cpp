/*
 * The configuration file: what it accepts, and the lines that must refuse
 * the whole file (the file is root's, but a mistake in it must not turn
 * into a connection the administrator did not ask for).
 */
#include <gtest/gtest.h>

#include <string>

#include "common/kelo_config.h"
#include "plugins/keloers/sync/conf.h"

namespace
{

// A complete text, accepted as it stands, to which tests append lines; its last newline makes the
// appended text a line of its own. It has network URIs and a binddn, so ca_file and bindpw_file
// must be there too.
const std::string good = "uri ldaps://ldap1.example.org/\n"
                         "uri ldap://ldap2.example.org/\n"
                         "base ou=kelo, dc=example, dc=org\n"
                         "binddn cn=sync,ou=services,dc=example,dc=org\n"
                         "bindpw_file /etc/keloers-sync.pw\n"
                         "ca_file /etc/ssl/ldap-ca.pem\n"
                         "replica /usr/local/etc/keloers.d/directory\n";

TEST(SyncConf, ReadsEveryKey)
{
    sync_conf c;
    std::string error;
    // The first line of good is indented here, and a tab parts timeout from its value: both are
    // accepted.
    ASSERT_TRUE(parse_sync_conf("# a comment\n\n  " + good +
                                    "max_entries 7\ntimeout\t3\n"
                                    "cert_file /h.pem\nkey_file /h.key\n",
                                &c, &error))
        << error;
    ASSERT_EQ(c.uris.size(), 2u);
    EXPECT_EQ(c.uris[1], "ldap://ldap2.example.org/");
    EXPECT_EQ(c.base, "ou=kelo, dc=example, dc=org");
    EXPECT_EQ(c.replica, "/usr/local/etc/keloers.d/directory");
    EXPECT_EQ(c.max_entries, 7u);
    EXPECT_EQ(c.timeout, 3u);
    EXPECT_EQ(c.key_file, "/h.key");
    // Without a policy line the built-in path stands.
    EXPECT_EQ(c.policy, _PATH_KELOERS);
    ASSERT_TRUE(parse_sync_conf(good + "policy /srv/test/keloers\n", &c, &error)) << error;
    EXPECT_EQ(c.policy, "/srv/test/keloers");
}

TEST(SyncConf, RefusesHostileLines)
{
    // Each row is added to good, so the added line alone causes the refusal; why is a piece of the
    // expected message. Some rows also fix which rule is reported first: good already has a
    // binddn, yet a second one with tabs in its value is refused for the control character, not as
    // given twice.
    const struct {
        std::string extra;
        const char *why;
    } cases[] = {
        {"uri http://evil/\n", "URI"},
        {"uri ldapx://x/\n", "URI"},
        {"uri ldaps://a/ ldaps://b/\n", "blanks"},
        {"frobnicate yes\n", "unknown key"},
        {"replica /other\n", "twice"},
        {"key_file relative.key\n", "absolute"},
        {"policy keloers\n", "absolute"},
        {"timeout 0\n", "positive"},
        {"timeout -1\n", "positive"},
        {"timeout 99999999999999\n", "positive"},
        {"max_entries 1e9\n", "positive"},
        {"timeout\n", "without a value"},
        {std::string("probe_interval 3\x01\n"), "control"},
        {std::string("probe_interval 3\x1b[2J\n"), "control"},
        {std::string("backoff_max 3\x7f\n"), "control"},
        /* found by the fuzzer: a tab inside a DN */
        {"binddn cn=a\t\tb\n", "control"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        sync_conf conf;
        std::string error;
        EXPECT_FALSE(parse_sync_conf(good + c.extra, &conf, &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        // A refused line is named by its place in the text; the next test does not ask for this,
        // as a missing key has no line.
        EXPECT_NE(error.find("line "), std::string::npos) << error;
    }
}

TEST(SyncConf, RefusesWhatIsMissingOrUnsafe)
{
    const struct {
        std::string text;
        const char *why;
    } cases[] = {
        {"base x\nreplica /r\n", "uri"},
        {"uri ldapi:///\nreplica /r\n", "base"},
        {"uri ldapi:///\nbase x\n", "replica"},
        /* A network connection needs the CA that vouches for the servers. */
        {"uri ldaps://a/\nbase x\nreplica /r\n", "ca_file"},
        {"uri ldapi:///\nbase x\nreplica /r\nbinddn cn=a\n", "bindpw_file"},
        {"uri ldapi:///\nbase x\nreplica /r\ncert_file /c\n", "key_file"},
        {"uri ldapi:///\nbase x\nreplica /r/\n", "file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sync_conf conf;
        std::string error;
        EXPECT_FALSE(parse_sync_conf(c.text, &conf, &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    sync_conf conf;
    std::string error;
    // The least that is accepted: the three keys whose absence is refused above.
    EXPECT_TRUE(parse_sync_conf("uri ldapi:///\nbase x\nreplica /r\n", &conf, &error)) << error;
}

// Needs root: the files belong to whoever runs the test, and are accepted only as root's.
TEST(SyncConf, FilesMustBeRoots)
{
    char dir[] = "/tmp/sync_conf.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string conf_path = std::string(dir) + "/conf", pw_path = std::string(dir) + "/pw";
    FILE *fp = fopen(conf_path.c_str(), "w");
    fputs(good.c_str(), fp);
    fclose(fp);
    fp = fopen(pw_path.c_str(), "w");
    // Only the first line is the password, without its newline.
    fputs("s3cret\nignored\n", fp);
    fclose(fp);

    sync_conf c;
    std::string error, pw;
    // Modes are set outright, so that the umask has no say. Others may read the configuration, but
    // its group may not write it; the password file's group may not even read it.
    chmod(conf_path.c_str(), 0644);
    chmod(pw_path.c_str(), 0600);
    EXPECT_TRUE(load_sync_conf(conf_path.c_str(), &c, &error)) << error;
    EXPECT_TRUE(read_password(pw_path, &pw, &error)) << error;
    EXPECT_EQ(pw, "s3cret");

    chmod(conf_path.c_str(), 0664);
    EXPECT_FALSE(load_sync_conf(conf_path.c_str(), &c, &error));
    EXPECT_NE(error.find("writable"), std::string::npos) << error;
    chmod(pw_path.c_str(), 0640);
    EXPECT_FALSE(read_password(pw_path, &pw, &error));
    EXPECT_NE(error.find("readable"), std::string::npos) << error;
    // Back to the accepted mode, so that the owner is the only thing left to refuse.
    chmod(pw_path.c_str(), 0600);
    ASSERT_EQ(chown(pw_path.c_str(), 1, 0), 0);
    EXPECT_FALSE(read_password(pw_path, &pw, &error));
    EXPECT_NE(error.find("root"), std::string::npos) << error;

    std::string link = std::string(dir) + "/link";
    ASSERT_EQ(symlink(conf_path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(load_sync_conf(link.c_str(), &c, &error));
    unlink(link.c_str());
    unlink(conf_path.c_str());
    unlink(pw_path.c_str());
    rmdir(dir);
}

} // namespace
