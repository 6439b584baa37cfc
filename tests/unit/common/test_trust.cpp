/*
 * The trust check: a table of small trees (owners, modes, links, "..",
 * FIFOs, missing names) and what each operation must answer for them, and
 * a race that flips a directory on the way between a trusted and an
 * untrusted one while the same name is opened in a loop.
 *
 * The trees are built below /run, a directory only root may change, so
 * that the walk from "/" finds nothing wrong above them; they need root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/trust.h"

namespace
{

namespace fs = std::filesystem;

// The one owner besides root in these trees. It plays the untrusted user, or the designated owner
// where a case passes it as such.
constexpr uid_t other = 65534;

/* One entry of a tree: a file, a directory, a link or a FIFO. */
struct node {
    // Selects the call in build that makes the entry; mode and uid are not applied to a link.
    char kind; /* 'f', 'd', 'l', 'p' */
    std::string path;
    mode_t mode = 0;
    uid_t uid = 0;
    std::string target = {}; /* what a link says */
};

node F(std::string p, mode_t mode = 0644, uid_t uid = 0)
{
    return {'f', std::move(p), mode, uid};
}
node D(std::string p, mode_t mode = 0755, uid_t uid = 0)
{
    return {'d', std::move(p), mode, uid};
}
node L(std::string p, std::string target)
{
    return {'l', std::move(p), 0, 0, std::move(target)};
}
// Owned by root and closed to others, so that only its kind can make it fail.
node P(std::string p)
{
    return {'p', std::move(p), 0600, 0};
}

const char *fault_name(trust_fault f)
{
    // Has no default label, so a compiler that checks switches over enums can point out a fault
    // added without a name here. The "?" after the switch is for a value outside the enum.
    switch (f) {
    case trust_fault::none:
        return "none";
    case trust_fault::owner:
        return "owner";
    case trust_fault::writable:
        return "writable";
    case trust_fault::not_regular:
        return "not_regular";
    case trust_fault::not_directory:
        return "not_directory";
    case trust_fault::link:
        return "link";
    case trust_fault::too_many_links:
        return "too_many_links";
    case trust_fault::relative:
        return "relative";
    case trust_fault::missing:
        return "missing";
    case trust_fault::system:
        return "system";
    }
    return "?";
}

// Gives each test an empty directory of its own below /run, with its path in base and a descriptor
// in basefd. Tests fill it through build and turn what an operation returned into one line of text
// through outcome.
class Trust : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip here returns from SetUp and the test body is not run, but TearDown still is, with
        // base empty.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to own the trees";
        char tmpl[] = "/run/kelo-trust-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl)) << "no scratch directory under /run";
        base = tmpl;
        trust_report r;
        // The empty directory must pass the check first; otherwise a fault above the tree would
        // show up as a wrong answer in the cases.
        ASSERT_TRUE(trust_open_dir(base.c_str(), r).valid())
            << base << " itself fails: " << fault_name(r.fault) << " at " << r.shown;
        basefd = unique_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(basefd.valid());
    }
    void TearDown() override
    {
        // base is set only once mkdtemp has succeeded, so an empty one means there is nothing to
        // remove.
        if (!base.empty()) fs::remove_all(base);
    }

    // Makes the entries in the order given, so a directory must stand before what lies in it. The
    // ASSERT macros return from this function only; a caller that must not go on with half a tree
    // has to look at HasFatalFailure().
    void build(const std::vector<node> &tree)
    {
        for (const node &n : tree) {
            const std::string p = base + "/" + n.path;
            switch (n.kind) {
            case 'f': {
                const unique_fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
                ASSERT_TRUE(fd.valid()) << p;
                // The five bytes let AFileThatFailsIsNotTruncated tell an untouched file from an
                // emptied one.
                ASSERT_EQ(5, write(fd.get(), "data\n", 5));
                break;
            }
            case 'd':
                ASSERT_EQ(0, mkdir(p.c_str(), 0700)) << p;
                break;
            case 'l':
                ASSERT_EQ(0, symlink(n.target.c_str(), p.c_str())) << p;
                // Skips the chown and chmod below, which follow links: they would change the
                // target instead, or fail on a dangling link such as "l" to "gone".
                continue;
            case 'p':
                ASSERT_EQ(0, mkfifo(p.c_str(), 0600)) << p;
                break;
            }
            ASSERT_EQ(0, chown(p.c_str(), n.uid, 0)) << p;
            // Set explicitly because the umask cuts the mode given at creation. With a umask of
            // 022, a directory made with 0777 would end as 0755 and no longer be one that others
            // may write.
            ASSERT_EQ(0, chmod(p.c_str(), n.mode)) << p;
        }
    }

    /* What a result says: "ok <inode's path>" or "<fault> <shown>[ (on the way)]". */
    std::string outcome(const unique_fd &fd, const trust_report &r)
    {
        // A valid descriptor must come with a report free of faults. The answer then names the
        // object really held, found by its inode, not the path that was asked for: opening "l", a
        // link to "f", gives "ok f".
        if (fd.valid()) {
            EXPECT_EQ(trust_fault::none, r.fault);
            return "ok " + which(fd.get());
        }
        std::string shown = r.shown;
        // Cuts the scratch directory off, whose name differs from run to run: base + "/d/f"
        // becomes "d/f", while a path outside the tree, such as "/tmp", stays whole.
        if (shown.compare(0, base.size() + 1, base + "/") == 0) shown.erase(0, base.size() + 1);
        return std::string(fault_name(r.fault)) + " " + shown +
               (r.on_the_way ? " (on the way)" : "");
    }

    /* The path of the tree (or the system file) whose inode fd holds. */
    std::string which(int fd)
    {
        struct stat got;
        EXPECT_EQ(0, fstat(fd, &got));
        // The iterator does not descend through links to directories, and lstat gives a link's own
        // inode, so the match is the real entry and never a link that leads to it.
        for (const auto &e : fs::recursive_directory_iterator(base)) {
            struct stat sb;
            if (lstat(e.path().c_str(), &sb) == 0 && sb.st_ino == got.st_ino &&
                sb.st_dev == got.st_dev)
                return e.path().string().substr(base.size() + 1);
        }
        // Tried only after the tree; these are the targets outside it that the cases link to and
        // expect to open.
        for (const char *sys : {"/etc/passwd", "/etc"}) {
            struct stat sb;
            if (stat(sys, &sb) == 0 && sb.st_ino == got.st_ino && sb.st_dev == got.st_dev)
                return sys;
        }
        return "elsewhere";
    }

    std::string base;
    unique_fd basefd;
};

/* The operations the callers use, each given a path relative to the tree (or absolute). */
enum class op { file, dir, file_at, append, make_dir };

struct trust_case {
    const char *name;
    std::vector<node> tree;
    op what;
    // Taken relative to base unless it starts with "/" or "."; for file_at it is the name of an
    // entry in the tree's directory "d".
    std::string path;
    // The exact text outcome must return, for example "owner d (on the way)".
    std::string want;
    // The uid handed to the operation as designated owner; append takes none and ignores it.
    uid_t owner = 0;
};

/* clang-format off */
std::vector<trust_case> cases()
{
    // A fault on the way is shown with the directory the walk really reached: "d/f" with "d" a
    // link to "open" gives "writable open (on the way)". A fault at the end is shown with the name
    // asked for: "l" linking to "bad" gives "owner l". The designated owner counts for the last
    // object only; with other designated, a file of that user is accepted, but a directory of that
    // user on the way to it is still refused. A sticky bit does not excuse a world-writable
    // directory on the way.
    return {
        {"a root file", {F("f")}, op::file, "f", "ok f"},
        {"another user's file", {F("f", 0644, other)}, op::file, "f", "owner f"},
        {"a group-writable file", {F("f", 0664)}, op::file, "f", "writable f"},
        {"a world-writable file", {F("f", 0646)}, op::file, "f", "writable f"},
        {"the designated owner's file", {F("f", 0644, other)}, op::file, "f", "ok f", other},
        {"the designated owner's directory on the way",
         {D("d", 0755, other), F("d/f", 0644, other)}, op::file, "d/f", "owner d (on the way)",
         other},
        {"another user's directory on the way", {D("d", 0755, other), F("d/f")}, op::file,
         "d/f", "owner d (on the way)"},
        {"a group-writable directory on the way", {D("d", 0775), F("d/f")}, op::file, "d/f",
         "writable d (on the way)"},
        {"a sticky world-writable directory on the way", {D("d", 01777), F("d/f")}, op::file,
         "d/f", "writable d (on the way)"},
        {"a link to a root file", {F("f"), L("l", "f")}, op::file, "l", "ok f"},
        {"a link to another user's file", {F("bad", 0644, other), L("l", "bad")}, op::file, "l",
         "owner l"},
        {"a link in a directory others may write, to a root file",
         {F("f"), D("open", 0777), L("open/l", "../f")}, op::file, "open/l",
         "writable open (on the way)"},
        {"an absolute link into /tmp", {L("l", "/tmp")}, op::file, "l/x",
         "writable /tmp (on the way)"},
        {"an absolute link to a system file", {L("l", "/etc/passwd")}, op::file, "l",
         "ok /etc/passwd"},
        {"two links to each other", {L("a", "b"), L("b", "a")}, op::file, "a", "too_many_links a"},
        {"a link to itself", {L("loop", "loop")}, op::file, "loop", "too_many_links loop"},
        {"a dangling link", {L("l", "gone")}, op::file, "l", "missing l"},
        {"\"..\" out of a root directory", {D("d"), F("f")}, op::file, "d/../f", "ok f"},
        {"\"..\" out of a directory others may write", {D("open", 0777), F("f")}, op::file,
         "open/../f", "writable open (on the way)"},
        {"a directory replaced by a link to one others may write",
         {D("open", 0777), F("open/f"), L("d", "open")}, op::file, "d/f",
         "writable open (on the way)"},
        {"a directory replaced by a link to a root one", {D("real"), F("real/f"), L("d", "real")},
         op::file, "d/f", "ok real/f"},
        {"a FIFO", {P("p")}, op::file, "p", "not_regular p"},
        {"a device", {}, op::file, "/dev/null", "not_regular /dev/null"},
        {"a missing file", {}, op::file, "nope", "missing nope"},
        {"a missing directory on the way", {}, op::file, "nodir/f", "missing nodir/f"},
        {"a file on the way", {F("f")}, op::file, "f/x", "not_directory f/x"},
        {"a directory where a file is wanted", {D("d")}, op::file, "d", "not_regular d"},
        {"a relative path", {}, op::file, "./etc/passwd", "relative ./etc/passwd"},
        {"a root directory", {D("d")}, op::dir, "d", "ok d"},
        {"another user's directory", {D("d", 0700, other)}, op::dir, "d", "owner d"},
        {"a group-writable directory", {D("d", 0770)}, op::dir, "d", "writable d"},
        {"a link to a root directory", {D("real"), L("d", "real")}, op::dir, "d", "ok real"},
        {"a link to another user's directory", {D("theirs", 0755, other), L("d", "theirs")},
         op::dir, "d", "owner d"},
        {"a file where a directory is wanted", {F("f")}, op::dir, "f", "not_directory f"},
        {"an entry of a trusted directory", {D("d"), F("d/f")}, op::file_at, "f", "ok d/f"},
        {"an entry that links to another user's file",
         {D("d"), F("bad", 0644, other), L("d/l", "../bad")}, op::file_at, "l", "owner d/l"},
        {"an entry that links into a directory others may write",
         {D("d"), D("open", 0777), F("open/f"), L("d/l", "../open/f")}, op::file_at, "l",
         "writable open (on the way)"},
        {"an entry that links to a system file", {D("d"), L("d/l", "/etc/passwd")}, op::file_at,
         "l", "ok /etc/passwd"},
        {"an entry that is a FIFO", {D("d"), P("d/p")}, op::file_at, "p", "not_regular d/p"},
        {"a new log", {}, op::append, "log", "ok log"},
        {"an existing log", {F("log", 0600)}, op::append, "log", "ok log"},
        {"another user's log", {F("log", 0600, other)}, op::append, "log", "owner log"},
        {"a group-writable log", {F("log", 0660)}, op::append, "log", "writable log"},
        {"a log that is a link to a root file", {F("f", 0600), L("log", "f")}, op::append, "log",
         "link log"},
        {"a log that is a FIFO", {P("log")}, op::append, "log", "not_regular log"},
        {"a log in a directory others may write", {D("open", 0777)}, op::append, "open/log",
         "writable open (on the way)"},
        {"a log behind a linked directory", {D("d"), L("dl", "d")}, op::append, "dl/log",
         "ok d/log"},
        {"a new store", {}, op::make_dir, "a/b/store", "ok a/b/store"},
        {"a store that is a link to a root directory", {D("real"), L("store", "real")},
         op::make_dir, "store", "link store"},
        {"another user's store", {D("store", 0700, other)}, op::make_dir, "store", "owner store"},
        {"the designated owner's store", {D("store", 0700, other)}, op::make_dir, "store",
         "ok store", other},
        {"a group-writable store", {D("store", 0770)}, op::make_dir, "store", "writable store"},
        {"a store in a directory others may write", {D("open", 0777)}, op::make_dir,
         "open/store", "writable open (on the way)"},
    };
}
/* clang-format on */

TEST_F(Trust, EachTreeGetsItsAnswer)
{
    for (const trust_case &c : cases()) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so that no entry of the case before can
        // collide with or change the answer of this one.
        fs::remove_all(base);
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        // The old descriptor still refers to the directory just removed, so it is opened again.
        basefd = unique_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        build(c.tree);
        // A failed ASSERT inside build ends only build; without this line the case would run on an
        // incomplete tree.
        if (HasFatalFailure()) return;

        /* Paths starting with "/" or "." are given as they are. */
        const std::string abs = c.path[0] == '/' || c.path[0] == '.' ? c.path : base + "/" + c.path;
        trust_report r;
        unique_fd fd;
        switch (c.what) {
        case op::file:
            fd = trust_open_file(abs.c_str(), r, c.owner);
            break;
        case op::dir:
            fd = trust_open_dir(abs.c_str(), r, c.owner);
            break;
        case op::file_at: {
            const std::string d = base + "/d";
            // A plain open, without the trust check: the caller is meant to hold a directory
            // already found good, and only the entry below it is on trial. Its path is passed
            // along for the report, which is why the answers read "d/l" and not "l".
            const unique_fd dir(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            fd = trust_open_file_at(dir.get(), d.c_str(), c.path.c_str(), r, c.owner);
            break;
        }
        case op::append:
            fd = trust_append(abs.c_str(), 0600, r);
            break;
        case op::make_dir:
            // The first mode is for parents that have to be made, the second for the last
            // directory.
            fd = trust_make_dir(abs.c_str(), 0755, 0700, r, c.owner);
            break;
        }
        EXPECT_EQ(c.want, outcome(fd, r));
    }
}

TEST_F(Trust, WhatIsMadeIsRootsAloneWhateverTheUmask)
{
    // This umask strips every permission bit from what is created, so the modes expected below can
    // come only from being set explicitly afterwards.
    const mode_t saved = umask(0777);
    trust_report r;
    bool created = false;
    // Neither "a" nor "a/b" exists yet. The designated owner gets the store alone; the table below
    // expects the parents to stay root's.
    const unique_fd store =
        trust_make_dir((base + "/a/b/store").c_str(), 0755, 0700, r, other, &created);
    ASSERT_TRUE(store.valid()) << fault_name(r.fault) << " " << r.shown;
    EXPECT_TRUE(created);
    const unique_fd log = trust_append((base + "/a/log").c_str(), 0600, r);
    ASSERT_TRUE(log.valid()) << fault_name(r.fault) << " " << r.shown;
    bool made = false;
    // Works from the store's descriptor rather than its path, and demands that the name be new.
    const unique_fd rec = trust_open_at(store.get(), "rec", "rec", O_WRONLY, trust_create::always,
                                        0600, r, other, &made);
    ASSERT_TRUE(rec.valid()) << fault_name(r.fault) << " " << r.shown;
    EXPECT_TRUE(made);
    // Put back before the results are looked at; lstat is not affected by it.
    umask(saved);

    const struct {
        std::string path;
        mode_t mode;
        uid_t uid;
    } want[] = {{"a", 0755, 0},
                {"a/b", 0755, 0},
                {"a/b/store", 0700, other},
                {"a/b/store/rec", 0600, other},
                {"a/log", 0600, 0}};
    for (const auto &w : want) {
        struct stat sb;
        ASSERT_EQ(0, lstat((base + "/" + w.path).c_str(), &sb)) << w.path;
        // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of
        // those would be noticed too.
        EXPECT_EQ(w.mode, sb.st_mode & 07777) << w.path;
        EXPECT_EQ(w.uid, sb.st_uid) << w.path;
        // The group is root's even where the owner is not.
        EXPECT_EQ(0u, sb.st_gid) << w.path;
    }
    /* A second exclusive creation of the same name is refused; opening what is there is not. */
    EXPECT_FALSE(
        trust_open_at(store.get(), "rec", "rec", O_WRONLY, trust_create::always, 0600, r, other)
            .valid());
    EXPECT_TRUE(trust_open_at(store.get(), "rec", "rec", O_RDONLY, trust_create::never, 0, r, other)
                    .valid());
}

TEST_F(Trust, AFileThatFailsIsNotTruncated)
{
    build({F("theirs", 0644, other)});
    trust_report r;
    // O_TRUNC in the opening call itself would empty the file before its owner could be looked at,
    // so the truncation has to wait until the check has passed.
    const unique_fd fd = trust_open_at(basefd.get(), "theirs", "theirs", O_WRONLY | O_TRUNC,
                                       trust_create::never, 0, r);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(trust_fault::owner, r.fault);
    // The report also carries the uid that was found, not just the kind of fault.
    EXPECT_EQ(other, r.uid);
    EXPECT_EQ(5, fs::file_size(base + "/theirs"));
}

TEST_F(Trust, ALinkFollowedIsSaid)
{
    build({F("bad", 0644, other), L("l", "bad"), F("good"), L("g", "good")});
    trust_report r;
    // The last name is the link and the fault lies in the file it leads to, so linked is set while
    // on_the_way is not.
    EXPECT_FALSE(trust_open_file((base + "/l").c_str(), r).valid());
    EXPECT_TRUE(r.linked);
    EXPECT_FALSE(r.on_the_way);
    EXPECT_TRUE(trust_open_file((base + "/g").c_str(), r).valid());
    EXPECT_FALSE(trust_open_file((base + "/bad").c_str(), r).valid());
    // The report is the one used above, where linked was true; a call must therefore clear what an
    // earlier one left in it.
    EXPECT_FALSE(r.linked);
}

/*
 * While one thread swaps a trusted directory and one others may write
 * under the name on the way, as fast as it can, the other opens the file
 * below that name: every open that succeeds must have the trusted file.
 */
void race(const std::string &base, bool by_link)
{
    const std::string good = base + "/good", evil = base + "/evil", d = base + "/d";
    ASSERT_EQ(0, mkdir(good.c_str(), 0755));
    ASSERT_EQ(0, mkdir(evil.c_str(), 0777));
    // The umask may have taken the write bits from the mkdir above; without them this directory
    // would pass as trusted and nothing would be refused.
    ASSERT_EQ(0, chmod(evil.c_str(), 0777));
    // Both files are made alike and belong to root, so the files themselves give no ground for
    // refusal; only the directory above tells them apart.
    for (const std::string &dir : {good, evil}) {
        const unique_fd fd(open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(fd.valid());
    }
    struct stat want;
    // Taken before the directory gets its new name; a rename leaves the inode of the file in it as
    // it was.
    ASSERT_EQ(0, stat((good + "/f").c_str(), &want));
    if (by_link)
        ASSERT_EQ(0, symlink("good", d.c_str()));
    else
        ASSERT_EQ(0, rename(good.c_str(), d.c_str()));

    // Only a signal to stop, with no other data handed over through it, so relaxed loads are
    // enough.
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        bool flipped = false;
        const std::string tmp = base + "/tmp-link";
        while (!stop.load(std::memory_order_relaxed)) {
            if (by_link) {
                (void)unlink(tmp.c_str());
                // symlink cannot replace an existing name, so the new link is made aside and
                // renamed over d in one step. The name d thus exists at every moment, and no open
                // fails merely because it is gone. The first round points it to "evil", as it
                // starts at "good".
                if (symlink(flipped ? "good" : "evil", tmp.c_str()) == 0)
                    (void)rename(tmp.c_str(), d.c_str());
            } else {
                (void)renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, evil.c_str(), RENAME_EXCHANGE);
            }
            flipped = !flipped;
        }
    });
    int opened = 0, refused = 0, wrong = 0;
    // No ASSERT is used in this loop: it would return with the flipper still running, and
    // destroying a joinable std::thread ends the process.
    for (int i = 0; i < 20000; i++) {
        trust_report r;
        const unique_fd fd = trust_open_file((d + "/f").c_str(), r);
        if (!fd.valid()) {
            refused++;
            continue;
        }
        struct stat got;
        // An fstat that fails counts as wrong too. The inode alone is enough here, as both files
        // lie in the same scratch directory.
        if (fstat(fd.get(), &got) != 0 || got.st_ino != want.st_ino) wrong++;
        opened++;
    }
    stop = true;
    // The thread uses this function's locals by reference, so it must have ended before they go
    // out of scope.
    flipper.join();
    EXPECT_EQ(0, wrong) << "opened the file below the directory others may write";
    // Zero wrong opens prove something only if the loop met both states, so each must have been
    // seen at least once.
    EXPECT_GT(opened, 0) << "the trusted state was never seen";
    EXPECT_GT(refused, 0) << "the untrusted state was never seen";
    ::testing::Test::RecordProperty("opened", opened);
    ::testing::Test::RecordProperty("refused", refused);
}

TEST_F(Trust, ADirectorySwappedOnTheWayNeverLetsTheUntrustedFileThrough)
{
    // Here d is a real directory, exchanged with the other one.
    race(base, false);
}

TEST_F(Trust, ALinkFlippedOnTheWayNeverLetsTheUntrustedFileThrough)
{
    // Here d is a link that changes its target, while both directories keep their names.
    race(base, true);
}

} // namespace
