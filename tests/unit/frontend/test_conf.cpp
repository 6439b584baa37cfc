/*
 * The configuration file reader: which "Plugin" and "Path" lines count,
 * the defaults when none does, and the refusal of a file that someone
 * other than root could have written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tests/unit/frontend/child.h"
#include "tests/unit/support/trusted_dir.h"
#include "src/kelo_conf.h"
#include "common/kelo_config.h"

namespace
{

/*
 * Where the scratch configuration files go: every directory above a
 * configuration file must be root's alone, which the build tree need not be.
 */
const kelo_unit::trusted_dir &scratch()
{
    // Built on the first call and kept until the process ends, so the tests share one directory.
    static const kelo_unit::trusted_dir dir("kelo-conf-unit");
    return dir;
}

/* A scratch configuration file, removed at the end of the test. */
struct conf_file {
    std::string path;
    // Mode and owner are set through the open descriptor after the text is written. The defaults,
    // 0644 and uid 0, describe a file the reader accepts, and the refusal cases change one of the
    // two.
    explicit conf_file(const std::string &text, mode_t mode = 0644, uid_t owner = 0)
    {
        // mkstemp overwrites the six X characters in place, so the name has to be a writable
        // string and is only final after the call.
        std::string name = scratch() / "kelo-conf-XXXXXX";
        int fd = mkstemp(name.data());
        EXPECT_NE(fd, -1);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // mkstemp creates the file with mode 0600. Unlike the mode given to open, fchmod is not
        // cut down by the umask, so a case that asks for 0664 really gets its group write bit.
        EXPECT_EQ(fchmod(fd, mode), 0);
        // Only root can give a file away. For another user the file stays the caller's, which is
        // enough for parse_text because it opens the file itself. The group is left as it is.
        if (geteuid() == 0) {
            EXPECT_EQ(fchown(fd, owner, static_cast<gid_t>(-1)), 0);
        }
        close(fd);
        path = name;
    }
    // The result is ignored on purpose: a test may have renamed the file away, and then nothing is
    // left under this name.
    ~conf_file() { unlink(path.c_str()); }
};

/* One line per plugin ("symbol path"), then the two paths. */
std::string describe(struct plugin_info_list *list)
{
    std::string s;
    // The list is walked in its own order, so the expected texts also fix the order in which
    // plugins are kept.
    for (struct plugin_info *p = list->first; p != nullptr; p = p->next)
        s += std::string(p->symbol_name) + " " + p->path + "\n";
    // askpass_path may be null, which is shown as "(none)". noexec_path is added unchecked and so
    // must point to a string.
    s += std::string("askpass ") + (askpass_path ? askpass_path : "(none)") + "\n";
    s += std::string("noexec ") + noexec_path + "\n";
    return s;
}

// Parses in a child because the paths are global: a Path line from one case would otherwise still
// be set in the next. The result ends in two newlines, one from describe and one from put_line.
std::string parse_text(const std::string &text)
{
    conf_file f(text);
    child_result r = run_in_child([&](int fd) {
        FILE *fp = fopen(f.path.c_str(), "r");
        struct plugin_info_list list = {nullptr, nullptr};
        kelo_parse_conf(fp, &list);
        fclose(fp);
        put_line(fd, describe(&list));
    });
    EXPECT_EQ(r.err, "");
    return r.data;
}

// Has to stand above the table: objects in one source file are initialised in the order they are
// defined, and the table's strings are built from this one.
const std::string NOEXEC_DEFAULT = std::string("noexec ") + _PATH_KELO_NOEXEC + "\n";

// The expected text is what describe returns, without the newline that put_line adds.
struct conf_case {
    std::string text;
    std::string expected;
};

// kelo_parse_conf adds no default plugins, so a text without a valid Plugin line gives only the
// two paths. In the last case "# " and 2045 x's make 2047 characters, so a reader that took 2047
// at a time would begin its next piece exactly at "Plugin evil".
const conf_case cases[] = {
    {"", "askpass (none)\n" + NOEXEC_DEFAULT},
    {"Plugin keloers_policy keloers.so\nPlugin io_log /abs/io.so ignored words\n",
     "keloers_policy keloers.so\nio_log /abs/io.so\naskpass (none)\n" + NOEXEC_DEFAULT},
    {"plugin a a.so\nPLUGIN b b.so\n", "a a.so\nb b.so\naskpass (none)\n" + NOEXEC_DEFAULT},
    {"  # a comment\n\n\t Plugin\tpol\t pol.so   # trailing comment\n",
     "pol pol.so\naskpass (none)\n" + NOEXEC_DEFAULT},
    {"Plugin lonely\nPlugin\nunknown words here\nPluginx\n", "askpass (none)\n" + NOEXEC_DEFAULT},
    {"Path askpass /usr/bin/ask1\nPATH ASKPASS /usr/bin/ask2\npath noexec /lib/ne.so\n",
     "askpass /usr/bin/ask2\nnoexec /lib/ne.so\n"},
    {"Path unknown /x\nPath askpass\nPath\n", "askpass (none)\n" + NOEXEC_DEFAULT},
    {"Path askpass /a#b\n", "askpass /a\n" + NOEXEC_DEFAULT},
    /* A line longer than the line buffer is cut; its tail is not a line of its own. */
    {std::string(3000, 'x') + " Plugin a b\n", "askpass (none)\n" + NOEXEC_DEFAULT},
    {"# " + std::string(2045, 'x') + "Plugin evil /tmp/evil.so\n",
     "askpass (none)\n" + NOEXEC_DEFAULT},
};

TEST(Conf, WhichLinesCount)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_text(c.text), c.expected + "\n");
    }
}

// Goes in by path rather than by stream, so the checks on the file and the default plugins take
// part, which parse_text bypasses. Anything on standard error fails the test.
std::string read_conf(const std::string &path)
{
    child_result r =
        run_in_child([&](int fd) { put_line(fd, describe(kelo_read_conf(path.c_str()))); });
    EXPECT_EQ(r.err, "");
    return r.data;
}

const std::string DEFAULTS = "keloers_policy keloers.so\nkeloers_io keloers.so\n";

// A missing file is no error: read_conf also requires that nothing was printed.
TEST(Conf, MissingFileGivesTheDefaultPlugins)
{
    EXPECT_EQ(read_conf("/nonexistent/kelo.conf"),
              DEFAULTS + "askpass (none)\n" + NOEXEC_DEFAULT + "\n");
}

// A Plugin line with a single word does not count as naming a plugin, so both defaults are added,
// while the askpass path from the same file stays.
TEST(Conf, FileWithoutPluginLinesKeepsItsPathsAndGetsTheDefaults)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    conf_file f("Path askpass /usr/local/bin/ask\nPlugin only-one-word\n");
    EXPECT_EQ(read_conf(f.path), DEFAULTS + "askpass /usr/local/bin/ask\n" + NOEXEC_DEFAULT + "\n");
}

// One named plugin is enough to drop both defaults, the policy included; the two lists are not
// merged.
TEST(Conf, OnlyNamedPluginsWhenThereAreAny)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    conf_file f("Plugin my_io io.so\n");
    EXPECT_EQ(read_conf(f.path), "my_io io.so\naskpass (none)\n" + NOEXEC_DEFAULT + "\n");
}

TEST(Conf, FileOthersCouldWriteIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another owner";
    struct refusal {
        mode_t mode;
        uid_t owner;
        // The text that follows the file's path on standard error, compared byte for byte, with
        // its leading space and newline.
        const char *message;
    } refusals[] = {
        {0664, 0, " must be only be writable by owner\n"},
        {0646, 0, " must be only be writable by owner\n"},
        {0644, 65534, " must be owned by uid 0\n"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.message);
        /* Its lines must not be applied: the noexec library is preloaded into commands. */
        conf_file f("Path noexec /tmp/evil.so\nPlugin p /tmp/evil.so\n", r.mode, r.owner);
        child_result c = run_in_child([&](int fd) {
            struct plugin_container policy = {};
            struct plugin_container_list io = {nullptr, nullptr};
            bool ok = kelo_load_plugins(f.path.c_str(), &policy, &io);
            put_line(fd, ok ? "loaded" : "refused");
            // Printed after the refusal to show that the Path line left no trace: the value must
            // still be the built-in one.
            put_line(fd, noexec_path);
        });
        EXPECT_EQ(c.data, std::string("refused\n") + _PATH_KELO_NOEXEC + "\n");
        EXPECT_EQ(c.err, "kelo: " + f.path + r.message);
    }
}

TEST(Conf, AConfigurationThatIsNotAWholeRegularFileIsNotReplacedByTheDefaults)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
    std::string dir_name = scratch() / "kelo-conf-dir-XXXXXX";
    char *dir = dir_name.data();
    ASSERT_NE(nullptr, mkdtemp(dir));
    // mkdtemp gives 0700. With 0755 nobody but the owner can write here, so the refusal can only
    // come from its not being a regular file.
    ASSERT_EQ(0, chmod(dir, 0755));
    std::string writable_name = scratch() / "kelo-conf-open-XXXXXX";
    char *writable = writable_name.data();
    ASSERT_NE(nullptr, mkdtemp(writable));
    ASSERT_EQ(0, chmod(writable, 0777));
    conf_file inside("Plugin p p.so\n");
    const std::string moved = std::string(writable) + "/kelo.conf";
    // The file keeps root as owner and its mode 0644 across the rename, so the only thing wrong
    // with it is the directory it now lies in.
    ASSERT_EQ(0, rename(inside.path.c_str(), moved.c_str()));
    const struct {
        std::string path;
        std::string err;
    } broken[] = {
        {dir, "kelo: " + std::string(dir) + ": not a regular file\n"},
        /* Every read of our own memory at offset 0 fails: a read error part-way. */
        {"/proc/self/mem", "kelo: /proc/self/mem: Input/output error\n"},
        {moved, "kelo: " + std::string(writable) + " must be only be writable by owner\n"},
    };
    for (const auto &c : broken) {
        SCOPED_TRACE(c.path);
        child_result r = run_in_child([&](int fd) {
            struct plugin_container policy = {};
            struct plugin_container_list io = {nullptr, nullptr};
            // "loaded" here would mean that the defaults had stepped in, which is meant for a
            // missing file only.
            put_line(fd, kelo_load_plugins(c.path.c_str(), &policy, &io) ? "loaded" : "refused");
        });
        EXPECT_EQ(r.data, "refused\n");
        EXPECT_EQ(r.err, c.err);
    }
    // The file goes first, since rmdir removes only empty directories. The destructor of conf_file
    // knows just the old name and cannot do this.
    unlink(moved.c_str());
    rmdir(writable);
    rmdir(dir);
}

} // namespace
