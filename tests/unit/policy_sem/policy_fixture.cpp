/*
 * Builds what the policy tests work on: parse-tree members from short descriptions, real system
 * accounts, and files in a scratch directory. The account methods run the system's own tools as
 * child processes through run, with a retry loop around it for locked files, and note each name
 * they create so that the destructor can remove it. Failures while setting up are thrown as
 * exceptions, while the destructors ignore theirs.
 */
#include "tests/unit/policy_sem/policy_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "plugins/keloers/lang/alias.h"
#include "tests/unit/support/accounts.h"
#include "common/alloc.h"

extern char **environ;

namespace policy_test
{

namespace
{

// A command keeps its path and arguments in a kelo_command of its own, passed through the name
// pointer by a cast, so the type decides how name is to be read. ALL has no text and keeps a null
// name.
struct member *make_member(const elem &e)
{
    char *name = nullptr;
    if (e.type == COMMAND) {
        auto *c = static_cast<struct kelo_command *>(emalloc(sizeof(struct kelo_command)));
        c->cmnd = estrdup(e.name);
        c->args = estrdup(e.args);
        name = reinterpret_cast<char *>(c);
    } else if (e.type != ALL) {
        name = estrdup(e.name);
    }
    struct member *m = new_member(name, e.type);
    m->negated = e.negated ? 1 : 0;
    return m;
}

} // namespace

struct member *chain(const std::vector<elem> &elems)
{
    // The first member stands for the whole chain, so an empty vector gives a null pointer.
    struct member *first = nullptr;
    for (const elem &e : elems) {
        struct member *m = make_member(e);
        if (first == nullptr)
            first = m;
        else
            list_append(first, m);
    }
    return first;
}

list::list(const std::vector<elem> &elems)
{
    // With no elements there is no chain to convert, and head_ stays as its initialiser left it.
    if (struct member *c = chain(elems); c != nullptr) list2tq(&head_, c);
}

list::~list()
{
    free_members(&head_);
}

void define_alias(const char *name, int kind, const std::vector<elem> &elems)
{
    // alias_add reports failure by returning a message; throwing it ends the test at once instead
    // of letting it go on without the alias.
    if (const char *msg = alias_add(estrdup(name), kind, chain(elems)); msg != nullptr)
        throw std::runtime_error(msg);
}

int run(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // The argument array must end in a null pointer, and args[0] must exist, so argv may not be
    // empty.
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A result of -1 means there was no exit status: the program could not be started, waiting
    // failed, or a signal ended it.
    if (rc != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/*
 * The account tools exit 1 (password file) or 10 (group file) when they
 * cannot lock the file another test's useradd is holding: wait for it.
 */
static int run_accounts_tool(const std::vector<std::string> &argv)
{
    int rc = -1;
    // Up to 200 tries 50 ms apart, so about ten seconds of waiting before the last status is
    // returned as it is.
    for (int attempt = 0; attempt < 200; attempt++) {
        rc = run(argv);
        if (rc != 1 && rc != 10) break;
        usleep(50 * 1000);
    }
    return rc;
}

/* This process's id and a random part: a name a crashed run left behind is never met again. */
accounts::accounts() : tag_(kelo_unit::unique_name("")) {}

accounts::~accounts()
{
    // Users go before groups and the newest first. Exit statuses are ignored, which also covers a
    // group that drop_group has already removed, as its name stays in groups_.
    for (auto it = users_.rbegin(); it != users_.rend(); ++it)
        run_accounts_tool({"userdel", *it});
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it)
        run_accounts_tool({"groupdel", "-f", *it});
}

std::string accounts::group(const std::string &stem, gid_t gid)
{
    std::string name = stem + tag_;
    /* An explicit gid may be taken by a concurrent test: try the next few. */
    for (int attempt = 0;; attempt++) {
        std::vector<std::string> argv = {"groupadd"};
        // Starting from gid 90000, the tries run from 90000 to 90050 before the exception. The
        // status does not say here that the number was taken, so any failure moves on to the next
        // one.
        if (gid != 0)
            argv.insert(argv.end(), {"-g", std::to_string(gid + static_cast<gid_t>(attempt))});
        argv.push_back(name);
        if (run_accounts_tool(argv) == 0) break;
        if (gid == 0 || attempt == 50) throw std::runtime_error("groupadd " + name + " failed");
    }
    groups_.push_back(name);
    return name;
}

std::string accounts::user(const std::string &stem, const std::string &primary,
                           const std::vector<std::string> &groups, const char *shell)
{
    std::string name = stem + tag_;
    // A group made here is recorded in groups_ like any other, so it is removed with the rest.
    std::string pgroup = primary.empty() ? group(stem + "g") : primary;
    std::vector<std::string> argv = {"useradd",      "--badname", "-M",  "-N", "-d",
                                     "/nonexistent", "-s",        shell, "-g", pgroup};
    if (!groups.empty()) {
        std::string list;
        for (const auto &g : groups)
            list += (list.empty() ? "" : ",") + g;
        argv.insert(argv.end(), {"-G", list});
    }
    argv.push_back(name);
    if (run_accounts_tool(argv) != 0) throw std::runtime_error("useradd " + name + " failed");
    users_.push_back(name);
    return name;
}

void accounts::drop_group(const std::string &name)
{
    run_accounts_tool({"groupdel", "-f", name});
}

scratch_dir::scratch_dir()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/policy_sem.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

scratch_dir::~scratch_dir()
{
    std::error_code ec;
    // The overload with an error code does not throw, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

std::string scratch_dir::mkdir(const std::string &rel)
{
    std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(p);
    return p;
}

std::string scratch_dir::executable(const std::string &rel)
{
    std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) throw std::runtime_error("cannot create " + p);
    static const char script[] = "#!/bin/sh\nexit 0\n";
    if (write(fd, script, sizeof(script) - 1) < 0) {
        close(fd);
        throw std::runtime_error("cannot write " + p);
    }
    // Closed before the path is handed out, since Linux refuses to execute a file that is still
    // open for writing.
    close(fd);
    return p;
}

std::string scratch_dir::symlink(const std::string &rel, const std::string &target)
{
    std::string p = path_ + "/" + rel;
    // The target need not exist, and a relative one is resolved from the link's own directory, not
    // from the current one.
    std::filesystem::create_symlink(target, p);
    return p;
}

} // namespace policy_test
