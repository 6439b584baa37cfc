/*
 * exec_setup and disable_execute, run as root in forked children against
 * users and groups that the fixture creates: the child applies the
 * details and reports what the kernel then holds.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "src/exec_child.h"
#include "src/kelo.h"
#include "common/kelo_config.h"
#include "tests/unit/details/stubs.h"
#include "tests/unit/support/accounts.h"
#include "tests/unit/support/trusted_dir.h"

namespace
{

// What the child reported, parsed back from text. A line that did not arrive leaves its member at
// the default given here, so exec_errno stays -1 unless the details asked for the ban.
struct outcome {
    bool ok = false;
    std::string err;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    std::vector<gid_t> groups;
    unsigned umask = 0;
    int nice = 0;
    std::string cwd;
    bool marker = false;
    int init_calls = 0;
    std::string init_user;
    std::vector<std::string> env;
    int exec_errno = -1; /* of an execve tried after a banned set-up */
};

// Reads to end of file and closes fd. The end comes only once no process holds the write end open,
// so the caller must have closed its own copy first.
std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The leading slash serves twice: appended to a directory it names the file to create, and used
// alone in the child it is found only if that directory has become the root.
const char marker_name[] = "/kelo-chroot-marker";

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter below compares this value before
// it looks at a number.
constexpr uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
#error "no audit architecture for this machine"
#endif

/* Applies d in a child after `before` has prepared that child. */
outcome run_setup(command_details d, const std::function<void()> &before = {})
{
    // res carries the child's report and err its standard error, kept apart so that messages can
    // be compared exactly.
    int res[2], err[2];
    if (pipe(res) != 0 || pipe(err) != 0) abort();
    const pid_t pid = fork();
    if (pid == -1) abort();
    if (pid == 0) {
        close(res[0]);
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        // Runs after the fork, so giving up root, changing directory or installing a filter
        // affects this child and not the test process.
        if (before) before();
        std::ostringstream o;
        child_plan plan;
        // The plan has to be filled from the details before exec_setup can apply it; the
        // environment printed below is also read from the plan.
        prepare_child(&d, &plan);
        o << "ok " << exec_setup(&plan) << '\n';
        // The state is gathered even when the set-up failed, which lets a test tell how far it got
        // before stopping.
        uid_t r, e, s;
        gid_t rg, eg, sg;
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        o << "uids " << r << ' ' << e << ' ' << s << '\n';
        o << "gids " << rg << ' ' << eg << ' ' << sg << '\n';
        // Room for 256 groups. With more, getgroups returns -1 and the loop lists none.
        gid_t gl[256];
        const int ng = getgroups(256, gl);
        o << "groups " << ng;
        for (int i = 0; i < ng; i++)
            o << ' ' << gl[i];
        o << '\n';
        // The mask can be read only by setting another, so this leaves it at 0. It is printed in
        // decimal and parsed in decimal: 027 travels as 23.
        const mode_t m = umask(0);
        o << "umask " << m << '\n';
        errno = 0;
        o << "nice " << getpriority(PRIO_PROCESS, 0) << '\n';
        char cwd[PATH_MAX];
        // The "?" keeps a word after the key when getcwd fails, so the parser does not take the
        // next key for the directory.
        o << "cwd " << (getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?") << '\n';
        o << "marker " << (access(marker_name, F_OK) == 0) << '\n';
        o << "init " << stub_init_session_calls << ' ' << stub_init_session_user << '\n';
        // A null envp is allowed and prints no lines.
        for (char *const *ep = plan.envp; ep != nullptr && *ep != nullptr; ep++)
            o << "env " << *ep << '\n';
        if (d.flags & DETAIL_NOEXEC) {
            /* Without the ban this child would become /bin/true and report nothing. */
            char *const args[] = {const_cast<char *>("true"), nullptr};
            // A raw call goes past the C library's exec functions, which a preloaded library could
            // replace, so a refusal here comes from the kernel. args + 1 points at the terminating
            // null and serves as an empty environment.
            syscall(SYS_execve, "/bin/true", args, args + 1);
            o << "exec_errno " << errno << '\n';
        }
        const std::string s_out = o.str();
        // The report goes out in one piece at the end; had the execve above succeeded, the text
        // still held in memory would be lost.
        if (write(res[1], s_out.data(), s_out.size()) < 0) _exit(2);
        // _exit skips the exit handlers and unflushed stream buffers that the child inherited from
        // the test program.
        _exit(0);
    }
    // The parent's copies of the write ends must go before reading, or read_all would wait for an
    // end of file that cannot come.
    close(res[1]);
    close(err[1]);
    outcome out;
    // The report is read to its end before the messages are, so what the child writes to standard
    // error must fit in the pipe's buffer meanwhile.
    const std::string text = read_all(res[0]);
    out.err = read_all(err[0]);
    int status = 0;
    // Reaped after both pipes are drained, so a child blocked on a full pipe can still finish.
    // Status 3 means that must() failed during preparation, and 2 that the report could not be
    // written.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::istringstream in(text);
    std::string key;
    // Each line is a key followed by its values, so lines may come in another order or be absent.
    while (in >> key) {
        if (key == "ok") {
            in >> out.ok;
        } else if (key == "uids") {
            in >> out.ruid >> out.euid >> out.suid;
        } else if (key == "gids") {
            in >> out.rgid >> out.egid >> out.sgid;
        } else if (key == "groups") {
            int n;
            in >> n;
            for (int i = 0; i < n; i++) {
                gid_t g;
                in >> g;
                out.groups.push_back(g);
            }
            // Sorted so that tests need not depend on the order in which the groups were listed.
            std::sort(out.groups.begin(), out.groups.end());
        } else if (key == "umask") {
            in >> out.umask;
        } else if (key == "nice") {
            in >> out.nice;
        } else if (key == "cwd") {
            in >> out.cwd;
        } else if (key == "marker") {
            in >> out.marker;
        } else if (key == "init") {
            in >> out.init_calls >> out.init_user;
        } else if (key == "exec_errno") {
            in >> out.exec_errno;
        } else if (key == "env") {
            // Extraction stops at white space, so the environment entries used in these tests must
            // contain none. The same goes for directory names.
            std::string v;
            in >> v;
            out.env.push_back(v);
        }
    }
    return out;
}

// For use in the child's preparation, where a failed test assertion would not reach the parent.
// The exit status 3 makes the check in run_setup fail instead.
void must(bool ok)
{
    if (!ok) _exit(3);
}

class ExecSetup : public ::testing::Test
{
  protected:
    // Shared by the whole suite, as creating accounts is slow and changes the system. u1 has ga as
    // its primary group and u2 has gb.
    static inline std::string ga_name, gb_name, u1_name, u2_name;
    static inline uid_t u1 = 0, u2 = 0;
    static inline gid_t ga = 0, gb = 0;
    static inline std::string scratch;
    /* The ban library as built, copied where kelo trusts it; noexec_path names the copy. */
    static inline kelo_unit::trusted_dir *libs = nullptr;
    // noexec_path holds a pointer into this string while the suite runs, so it must not be changed
    // until that pointer has been put back.
    static inline std::string ban_library;
    // The value noexec_path had before the suite; null means it has not been replaced and there is
    // nothing to restore.
    static inline const char *built_library = nullptr;

    /*
     * Every test needs the two users and their groups: when they cannot be
     * made, the suite fails (and so every test of it) rather than skip, and
     * what was made goes again.
     */
    static void SetUpTestSuite()
    {
        // Without root nothing is created, and SetUp then skips the tests one by one.
        if (geteuid() != 0) return;
        // A failed ASSERT returns from the function at once, so the clean-up sits in a destructor.
        // Setting done as the last step turns it off.
        struct undo_unless_done {
            bool done = false;
            ~undo_unless_done()
            {
                if (!done) remove_accounts();
            }
        } guard;
        ga_name = kelo_unit::unique_name("kesa");
        gb_name = kelo_unit::unique_name("kesb");
        u1_name = kelo_unit::unique_name("kesu");
        u2_name = kelo_unit::unique_name("kesv");
        // Groups come first because the useradd calls below name them as primary groups.
        ASSERT_EQ(0, make({"groupadd", ga_name}, "groupdel"));
        ASSERT_EQ(0, make({"groupadd", gb_name}, "groupdel"));
        ASSERT_EQ(0,
                  make({"useradd", "-M", "-N", "-g", ga_name, "-s", "/usr/sbin/nologin", u1_name},
                       "userdel"));
        ASSERT_EQ(0,
                  make({"useradd", "-M", "-N", "-g", gb_name, "-s", "/usr/sbin/nologin", u2_name},
                       "userdel"));
        /* Each look-up reuses the last one's record. */
        const struct passwd *pw = getpwnam(u1_name.c_str());
        ASSERT_NE(nullptr, pw);
        u1 = pw->pw_uid;
        ASSERT_NE(nullptr, pw = getpwnam(u2_name.c_str()));
        u2 = pw->pw_uid;
        const struct group *gr = getgrnam(ga_name.c_str());
        ASSERT_NE(nullptr, gr);
        ga = gr->gr_gid;
        ASSERT_NE(nullptr, gr = getgrnam(gb_name.c_str()));
        gb = gr->gr_gid;
        char tmpl[] = "/tmp/kelo-exec-setup.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        scratch = tmpl;
        // mkdtemp creates the directory with mode 0700; the test users must be able to pass
        // through it to reach the directories below.
        chmod(tmpl, 0755);
        libs = new kelo_unit::trusted_dir("kelo-exec-setup-lib");
        ban_library = *libs / "kelo_noexec.so";
        // Saved before the switch. The copy on the next line also still needs the old path, so
        // noexec_path changes last.
        built_library = noexec_path;
        ASSERT_EQ(0, system(("cp " + std::string(noexec_path) + " " + ban_library).c_str()));
        noexec_path = ban_library.c_str();
        guard.done = true;
    }

    static void TearDownTestSuite()
    {
        if (geteuid() != 0) return;
        if (!remove_accounts()) ADD_FAILURE() << "fixture teardown failed";
    }

    /* Runs a tool that makes an account; on success, undo (with the name) removes it. */
    static int make(const std::vector<std::string> &argv, const char *undo)
    {
        // argv must end with the account's name, since that is what is recorded for removal. A
        // failed call records nothing, so clean-up does not try to remove an account that was not
        // made here.
        const int rc = kelo_unit::account_tool(argv);
        if (rc == 0) made.push_back({undo, argv.back()});
        return rc;
    }

    // Serves both the normal teardown and a set-up that stopped half-way, so each part copes with
    // things that were not created.
    static bool remove_accounts()
    {
        bool ok = true;
        // In reverse order, because a group cannot be removed while it is still a user's primary
        // group. The tool call stands to the left of &&, so one failure does not keep the
        // remaining accounts from being removed.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            ok = kelo_unit::account_tool({it->first, it->second}) == 0 && ok;
        made.clear();
        if (!scratch.empty()) ok = system(("rm -rf " + scratch).c_str()) == 0 && ok;
        scratch.clear();
        // Put back before libs is deleted, so that noexec_path does not go on naming the suite's
        // copy.
        if (built_library != nullptr) noexec_path = built_library;
        delete libs;
        libs = nullptr;
        return ok;
    }

    // Pairs of removal tool and account name, in order of creation.
    static inline std::vector<std::pair<std::string, std::string>> made;

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        // 1 lets the session open. The child inherits these variables through the fork, so they
        // are set in the parent and the child's call count starts from 0.
        stub_init_session_result = 1;
        stub_init_session_calls = 0;
        stub_init_session_user.clear();
        user_details = {};
        user_details.cwd = "/";
    }

    /* The details of a command to run as u1 with group ga. */
    static command_details as_u1()
    {
        // Starting from zero leaves ngroups at 0, which clears the supplementary groups. A test
        // that wants the step left out sets -1 instead.
        command_details d{};
        d.uid = d.euid = static_cast<int32_t>(u1);
        d.gid = d.egid = static_cast<int32_t>(ga);
        d.flags = DETAIL_SET_UID | DETAIL_SET_EUID | DETAIL_SET_GID | DETAIL_SET_EGID;
        // The record is built by hand here, without the conversion that would supply this default.
        d.closefrom = -1;
        return d;
    }

    static std::string make_dir(const std::string &name, mode_t mode)
    {
        const std::string p = scratch + "/" + name;
        mkdir(p.c_str(), mode);
        // The mode given to mkdir is cut by the umask; chmod sets it exactly.
        chmod(p.c_str(), mode);
        return p;
    }

    /* A child that has already given up root for u2. */
    static void drop_to_u2()
    {
        // Groups, then gid, then uid: once setuid has given up root, the other two calls would be
        // refused.
        must(setgroups(0, nullptr) == 0);
        must(setgid(gb) == 0);
        must(setuid(u2) == 0);
    }
};

TEST_F(ExecSetup, AppliesIdsGroupsUmaskPriorityAndDirectory)
{
    const std::string dir = make_dir("work", 0755);
    // d.groups borrows this array, so it has to outlive the call to run_setup.
    gid_t groups[] = {ga, gb};
    command_details d = as_u1();
    d.groups = groups;
    d.ngroups = 2;
    d.umask = 027;
    d.priority = 7;
    d.cwd = dir.c_str();
    d.flags |= DETAIL_SET_UMASK | DETAIL_SET_PRIORITY;

    const outcome o = run_setup(d);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ("", o.err);
    EXPECT_EQ(u1, o.ruid);
    EXPECT_EQ(u1, o.euid);
    EXPECT_EQ(u1, o.suid);
    EXPECT_EQ(ga, o.rgid);
    EXPECT_EQ(ga, o.egid);
    EXPECT_EQ(ga, o.sgid);
    // Written smallest first to match the sorted report, since it is not known which group got the
    // lower id.
    EXPECT_EQ((std::vector<gid_t>{std::min(ga, gb), std::max(ga, gb)}), o.groups);
    EXPECT_EQ(027u, o.umask);
    EXPECT_EQ(7, o.nice);
    EXPECT_EQ(dir, o.cwd);
    EXPECT_EQ(1, o.init_calls);
    // The details hold just the number, so the name was looked up from the uid.
    EXPECT_EQ(u1_name, o.init_user);
}

TEST_F(ExecSetup, SeparateRealAndEffectiveIds)
{
    command_details d = as_u1();
    d.euid = static_cast<int32_t>(u2);
    // DETAIL_SET_GID is left out although d.gid still holds ga from as_u1. The real group must
    // then stay root's: the flag decides, not the value.
    d.flags = DETAIL_SET_UID | DETAIL_SET_EUID | DETAIL_SET_EGID;
    d.egid = static_cast<int32_t>(gb);

    const outcome o = run_setup(d);
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(u1, o.ruid);
    EXPECT_EQ(u2, o.euid);
    // setreuid copies the new effective id into the saved one, so the saved id is u2 and not u1.
    EXPECT_EQ(u2, o.suid);
    EXPECT_EQ(0u, o.rgid); /* only the effective group was asked for */
    EXPECT_EQ(gb, o.egid);
    /* The session is opened for the effective user. */
    EXPECT_EQ(u2_name, o.init_user);
}

TEST_F(ExecSetup, SupplementaryGroupsAreReplacedUnlessPreserved)
{
    command_details d = as_u1();
    // An empty list is still a list to apply: the group that the child starts with must go.
    d.ngroups = 0;
    const auto with_gb = [] { must(setgroups(1, &gb) == 0); };

    const outcome cleared = run_setup(d, with_gb);
    EXPECT_TRUE(cleared.ok) << cleared.err;
    EXPECT_TRUE(cleared.groups.empty());

    // The same details with just this flag added, so the flag alone accounts for the difference.
    d.flags |= DETAIL_PRESERVE_GROUPS;
    const outcome kept = run_setup(d, with_gb);
    EXPECT_TRUE(kept.ok) << kept.err;
    EXPECT_EQ(std::vector<gid_t>{gb}, kept.groups);
}

TEST_F(ExecSetup, ChrootIntoARealDirectoryThenChangesDirectoryInsideIt)
{
    const std::string root = make_dir("jail", 0755);
    make_dir("jail/inner", 0755);
    FILE *f = fopen((root + marker_name).c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);

    command_details d = as_u1();
    d.chroot = root.c_str();
    d.cwd = "/inner";
    user_details.cwd = "/inner"; /* with a chroot the caller's directory means nothing */
    const outcome o = run_setup(d);
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_TRUE(o.marker);
    // Both directories have the same name, which without a chroot would mean that the change is
    // skipped. After a chroot it must still take place.
    EXPECT_EQ("/inner", o.cwd);
    EXPECT_EQ(u1, o.ruid);
}

TEST_F(ExecSetup, CallersOwnDirectoryIsNotEnteredAgain)
{
    // Root owns the directory with mode 0700, so u1 cannot enter it, though a process already
    // inside may stay.
    const std::string dir = make_dir("private", 0700);
    command_details d = as_u1();
    d.cwd = dir.c_str();
    const auto enter = [dir] { must(chdir(dir.c_str()) == 0); };

    // The names match, so the set-up leaves the directory alone and succeeds although u1 could not
    // have entered it.
    user_details.cwd = dir.c_str();
    const outcome same = run_setup(d, enter);
    EXPECT_TRUE(same.ok) << same.err;
    EXPECT_EQ(dir, same.cwd);

    // Now the names differ and the change is attempted. "Permission denied" shows that it runs as
    // u1, after root has been given up.
    user_details.cwd = "/";
    const outcome other = run_setup(d, enter);
    EXPECT_FALSE(other.ok);
    EXPECT_EQ("kelo: unable to change directory to " + dir + ": Permission denied\n", other.err);
}

TEST_F(ExecSetup, RefusalOfTheSessionStopsSilently)
{
    // Both zero and a negative result count as refusal, and exec_setup adds no message of its own.
    for (int result : {0, -1}) {
        stub_init_session_result = result;
        const outcome o = run_setup(as_u1());
        EXPECT_FALSE(o.ok);
        EXPECT_EQ("", o.err);
        // Both real ids are still root's, so the session is opened before the ids change.
        EXPECT_EQ(0u, o.ruid);
        EXPECT_EQ(0u, o.rgid);
    }
}

TEST_F(ExecSetup, EachFailingStepIsReportedAndStopsTheSetUp)
{
    struct failure {
        const char *name;
        std::function<command_details()> details;
        // True runs the child as u2, so that the kernel refuses the step; false keeps root and
        // relies on a missing path instead.
        bool unprivileged;
        std::string message;
    };
    const std::string gbs = std::to_string(gb), u1s = std::to_string(u1);
    // Static so that the lambdas below can use it without a capture, and so that it outlives the
    // details pointing to it.
    static gid_t one_group[1];
    one_group[0] = ga;
    const std::vector<failure> cases = {
        {"egid",
         [] {
             command_details d{};
             d.egid = static_cast<int32_t>(ga);
             d.flags = DETAIL_SET_EGID;
             // -1 leaves the supplementary groups alone. Otherwise a child without root could fail
             // at that step instead of the one under test.
             d.ngroups = -1;
             return d;
         },
         true,
         "unable to set effective gid to runas gid " + std::to_string(ga) +
             ": Operation not permitted"},
        {"gid",
         [] {
             command_details d{};
             d.gid = static_cast<int32_t>(ga);
             d.flags = DETAIL_SET_GID;
             d.ngroups = -1;
             return d;
         },
         true,
         "unable to set gid to runas gid " + std::to_string(ga) + ": Operation not permitted"},
        {"groups",
         [] {
             command_details d{};
             d.ngroups = 1;
             d.groups = one_group;
             return d;
         },
         true, "unable to set supplementary group IDs: Operation not permitted"},
        {"priority",
         [] {
             command_details d{};
             d.ngroups = -1;
             // A negative value raises the priority, which needs privilege. setpriority reports
             // this as EACCES, hence "Permission denied" where the other steps give "Operation not
             // permitted".
             d.priority = -5;
             d.flags = DETAIL_SET_PRIORITY;
             return d;
         },
         true, "unable to set process priority: Permission denied"},
        {"uid",
         [] {
             command_details d{};
             d.ngroups = -1;
             // No uid flag is set, yet the switch is still expected to be tried and refused.
             d.uid = d.euid = static_cast<int32_t>(u1);
             return d;
         },
         true, "unable to change to runas uid (" + u1s + ", " + u1s + "): Operation not permitted"},
        {"chroot",
         [] {
             command_details d = as_u1();
             d.chroot = "/nonexistent-kelo-root";
             return d;
         },
         false, "unable to change root to /nonexistent-kelo-root: No such file or directory"},
        {"cwd",
         [] {
             command_details d = as_u1();
             d.cwd = "/nonexistent-kelo-dir";
             return d;
         },
         false, "unable to change directory to /nonexistent-kelo-dir: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        command_details d = c.details();
        // Serves as a progress mark: the report shows 077 only if the set-up got as far as the
        // umask. This presumes that the test program itself does not run with that mask.
        d.umask = 077;
        d.flags |= DETAIL_SET_UMASK;
        const outcome o = c.unprivileged ? run_setup(d, drop_to_u2) : run_setup(d);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ("kelo: " + c.message + "\n", o.err);
        /* The umask comes after groups and priority, before chroot and ids. */
        const bool umask_done = !c.unprivileged || std::string(c.name) == "uid";
        EXPECT_EQ(umask_done, o.umask == 077u);
        if (!c.unprivileged && std::string(c.name) == "chroot") {
            /* The user ids change only after the root directory. */
            EXPECT_EQ(0u, o.ruid);
            EXPECT_EQ(0u, o.euid);
        }
    }
}

TEST_F(ExecSetup, IdsThatDidNotTakeEffectFailTheSetUp)
{
    /* setreuid(-1, -1) "succeeds" and changes nothing: the command would run as root. */
    command_details d{};
    // To setreuid -1 means "leave as it is", so the return value alone cannot prove the switch.
    // The set-up has to compare the ids afterwards, and it reports a mismatch as EPERM. The
    // message shows -1 as the unsigned 4294967295.
    d.uid = d.euid = -1;
    d.flags = DETAIL_SET_UID | DETAIL_SET_EUID;
    const outcome o = run_setup(d);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(
        "kelo: unable to change to runas uid (4294967295, 4294967295): Operation not permitted\n",
        o.err);
}

/*
 * In the child: from here on setreuid "succeeds" and changes nothing, as
 * a kernel (or a security module) might that holds on to the saved id.
 */
void setreuid_changes_nothing()
{
    // The two numbers ending a jump are how many instructions to skip when equal and when not. A
    // foreign architecture falls through to the first ALLOW. On the native one that is skipped and
    // the call number loaded: setreuid goes on to the ERRNO line, another call skips it to the
    // last ALLOW. ERRNO with value 0 suppresses the call and returns 0, which looks like success.
    struct sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setreuid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog fprog = {static_cast<unsigned short>(std::size(prog)), prog};
    // Without no_new_privs, installing a filter needs privilege, so this has to run while the
    // child is still root.
    must(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0);
}

TEST_F(ExecSetup, ASavedRootUidAfterTheSwitchFailsTheSetUp)
{
    /*
     * The real and effective ids are the target's already; only the saved
     * one is still root's, and the switch leaves it so. The command could
     * take root back with a setuid(0) of its own.
     */
    command_details d{};
    d.uid = d.euid = static_cast<int32_t>(u1);
    d.flags = DETAIL_SET_UID | DETAIL_SET_EUID;
    // The child has no effective root by then, so applying a group list would fail before the uid
    // switch is reached.
    d.ngroups = -1;
    const outcome o = run_setup(d, [] {
        setreuid_changes_nothing();
        // After the filter, since this call gives up the effective root that installing it needs.
        // setresuid is another system call and is not affected by the filter.
        must(setresuid(u1, u1, 0) == 0);
    });
    // Checks the premise: if the saved id had changed, the failure expected below would prove
    // nothing about it.
    EXPECT_EQ(0u, o.suid) << "the filter did not hold the saved id";
    EXPECT_FALSE(o.ok);
    const std::string u1s = std::to_string(u1);
    EXPECT_EQ("kelo: unable to change to runas uid (" + u1s + ", " + u1s +
                  "): Operation not permitted\n",
              o.err);
}

TEST_F(ExecSetup, TheBanPreloadsTheLibraryInPlaceOfOtherPreloads)
{
    // The preload stands between two other entries, so the test sees both that it is removed and
    // that its neighbours keep their order.
    char a[] = "A=1", evil[] = "LD_PRELOAD=/tmp/evil.so", b[] = "B=2";
    char *envp[] = {a, evil, b, nullptr};
    command_details d = as_u1();
    d.envp = envp;
    d.flags |= DETAIL_NOEXEC;
    const outcome o = run_setup(d);
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ((std::vector<std::string>{"A=1", "B=2", std::string("LD_PRELOAD=") + noexec_path}),
              o.env);
    /* The kernel refuses the raw call too: the ban does not wait for the library. */
    EXPECT_EQ(EACCES, o.exec_errno);

    // Without the ban the environment must pass through unchanged, the caller's own preload
    // included.
    d.flags &= ~DETAIL_NOEXEC;
    const outcome without = run_setup(d);
    EXPECT_EQ((std::vector<std::string>{"A=1", "LD_PRELOAD=/tmp/evil.so", "B=2"}), without.env);
}

TEST_F(ExecSetup, ABanLibraryOnlyRootCouldHavePutThereOrNoCommand)
{
    /* Not below /tmp, which others may write: in a directory root's alone. */
    const kelo_unit::trusted_dir base("kelo-ban-test");
    const std::string dir = base / "libs", writable = base / "writable";
    mkdir(dir.c_str(), 0755);
    mkdir(writable.c_str(), 0755);
    // mkdir's mode is subject to the umask, so the write permission for others is set here.
    chmod(writable.c_str(), 0777);
    const std::string copy = dir + "/ban.so";
    ASSERT_EQ(0, system(("cp " + std::string(noexec_path) + " " + copy).c_str()));
    const std::string in_writable = writable + "/ban.so";
    ASSERT_EQ(0, system(("cp " + copy + " " + in_writable).c_str()));
    const std::string ban = "kelo: unable to ban program execution with ";
    // mode is applied to copy, whichever library the row names; an empty err means that the set-up
    // succeeds. The rows fail in turn for a group-writable file, a directory others may write, a
    // relative name and a missing file. For the directory, the message names the directory and not
    // the library in it.
    const struct {
        std::string lib;
        mode_t mode;
        std::string err;
    } cases[] = {
        {copy, 0644, ""},
        {copy, 0664, "kelo: " + copy + " must be only be writable by owner\n" + ban + copy + "\n"},
        {in_writable, 0644,
         "kelo: " + writable + " must be only be writable by owner\n" + ban + in_writable + "\n"},
        {"ban.so", 0644, "kelo: ban.so: not an absolute path\n" + ban + "ban.so\n"},
        {dir + "/none.so", 0644, ban + dir + "/none.so: No such file or directory\n"},
    };
    // The loop points noexec_path at strings that end with this function, so it must be put back.
    // Keep ASSERTs out of the loop: one that returned early would skip the restore.
    const char *saved = noexec_path;
    for (const auto &c : cases) {
        chmod(copy.c_str(), c.mode);
        noexec_path = c.lib.c_str();
        command_details d = as_u1();
        d.flags |= DETAIL_NOEXEC;
        const outcome o = run_setup(d);
        EXPECT_EQ(c.err.empty(), o.ok) << c.lib;
        EXPECT_EQ(c.err, o.err) << c.lib;
    }
    noexec_path = saved;
}

TEST(DisableExecute, KeepsEveryOtherEntryInOrderAcrossGrowth)
{
    std::vector<std::string> store;
    // Entries 50, 150 and 250 are preloads. Of 300 entries 297 remain, and the new preload makes
    // 298, which puts V299 at index 296 and the preload last.
    for (int i = 0; i < 300; i++)
        store.push_back(i % 100 == 50 ? "LD_PRELOAD=/x" + std::to_string(i)
                                      : "V" + std::to_string(i) + "=" + std::to_string(i));
    std::vector<char *> envp;
    // Pointers are taken once store is complete, because growing the vector would move its
    // strings.
    for (auto &s : store)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    char *const *out = preload_environment(envp.data(), noexec_path);
    std::vector<std::string> got;
    for (char *const *ep = out; *ep != nullptr; ep++)
        got.emplace_back(*ep);
    ASSERT_EQ(298u, got.size());
    EXPECT_EQ("V0=0", got.front());
    EXPECT_EQ("V299=299", got[296]);
    EXPECT_EQ(std::string("LD_PRELOAD=") + noexec_path, got.back());
    EXPECT_EQ(1, std::count_if(got.begin(), got.end(),
                               [](const std::string &s) { return s.starts_with("LD_PRELOAD="); }));

    // A null environment counts as an empty one: the result is still a terminated array, holding
    // just the preload.
    char *const *empty = preload_environment(nullptr, noexec_path);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(std::string("LD_PRELOAD=") + noexec_path, empty[0]);
    EXPECT_EQ(nullptr, empty[1]);
}

} // namespace

TEST(DisableExecute, ThePolicysLibraryThenTheConfigurationsThenTheInstalledOne)
{
    const char *saved = noexec_path;
    // A policy value that is not null wins over the configuration even when empty, so the third
    // row yields the installed library and not /conf/ban.so. An empty or null configured path also
    // ends at the installed one.
    const struct {
        const char *configured;
        const char *policy;
        const char *lib;
    } cases[] = {
        {"/conf/ban.so", nullptr, "/conf/ban.so"},
        {"/conf/ban.so", "/policy/ban.so", "/policy/ban.so"},
        {"/conf/ban.so", "", _PATH_KELO_NOEXEC}, /* an empty name would preload nothing */
        {"", nullptr, _PATH_KELO_NOEXEC},
        {nullptr, nullptr, _PATH_KELO_NOEXEC},
    };
    for (const auto &c : cases) {
        noexec_path = c.configured;
        command_details d{};
        d.noexec_file = c.policy;
        EXPECT_STREQ(c.lib, noexec_library(&d)) << (c.policy ? c.policy : "(none)");
    }
    // noexec_path is shared with the other tests in the program, so the value from the last row
    // must not stay behind.
    noexec_path = saved;
}
