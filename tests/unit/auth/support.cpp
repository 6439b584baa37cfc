#include "tests/unit/auth/support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>

void cleanup(int) {}

namespace auth_test
{

namespace
{

conversation *current;
std::atomic<unsigned int> serial;

/*
 * The process (whose end remove_stale_services looks for), a random part
 * (a name a crashed run left behind is never met again) and a count.
 */
std::string unique(const char *stem)
{
    static const std::string run =
        std::to_string(getpid()) + "x" + std::to_string(std::random_device{}() % 10000);
    return std::string(stem) + run + "n" + std::to_string(serial++);
}

/* The account tools lock /etc/passwd; a concurrent test may hold it. */
int run_locked_tool(const std::vector<std::string> &argv, const std::string &input = "")
{
    int rc = -1;
    // Every non-zero status is retried, not just a held lock, so a lasting failure costs 200
    // pauses of 50 ms, about ten seconds, before the last status is returned.
    for (int attempt = 0; attempt < 200; attempt++) {
        rc = run(argv, input);
        if (rc == 0) return 0;
        usleep(50000);
    }
    return rc;
}

} // namespace

conversation::conversation()
{
    current = this;
}

conversation::~conversation()
{
    current = nullptr;
}

kelo_conv_t conversation::function()
{
    return &conversation::converse;
}

int conversation::converse(int n, const struct kelo_conv_message msgs[],
                           struct kelo_conv_reply replies[])
{
    conversation *c = current;
    for (int i = 0; i < n; i++) {
        const int kind = msgs[i].msg_type & CONV_MSG_MASK;
        // Recorded before a reply is sought, so a prompt that goes on to fail still appears in
        // prompts().
        c->messages_.push_back(
            {msgs[i].msg_type, msgs[i].timeout, msgs[i].msg != nullptr ? msgs[i].msg : ""});
        if (kind == CONV_ERROR || kind == CONV_INFO) continue;
        if (c->next_ >= c->replies_.size() || !c->replies_[c->next_].has_value()) {
            // Moves past a scripted nullopt, so the next prompt takes the entry after it.
            c->next_++;
            // Drops the replies already made in this call. Slot i and those of plain messages were
            // not written here, so the caller must pass them in as null.
            for (int j = i; j >= 0; j--) {
                free(replies[j].reply);
                replies[j].reply = nullptr;
            }
            return -1;
        }
        replies[i].reply = strdup(c->replies_[c->next_++]->c_str());
    }
    return 0;
}

std::vector<std::string> conversation::prompts() const
{
    std::vector<std::string> out;
    for (const auto &m : messages_) {
        const int kind = m.type & CONV_MSG_MASK;
        if (kind != CONV_ERROR && kind != CONV_INFO) out.push_back(m.text);
    }
    return out;
}

std::string conversation::output() const
{
    std::string out;
    for (const auto &m : messages_) {
        const int kind = m.type & CONV_MSG_MASK;
        if (kind == CONV_ERROR || kind == CONV_INFO) out += m.text;
    }
    return out;
}

scratch_dir::scratch_dir()
{
    /*
     * Below /run, which only root may change: the time-stamp store and the
     * lecture file are used only when every directory above them is root's.
     */
    std::string tmpl = geteuid() == 0 ? "/run/kelo-auth-test-XXXXXX" : "/tmp/kelo-auth-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

scratch_dir::~scratch_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

test_user::test_user(const std::string &password)
{
    name_ = unique("kta");
    if (run_locked_tool({"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", "-U", name_}) != 0)
        throw std::runtime_error("useradd " + name_ + " failed");
    if (run_locked_tool({"chpasswd"}, name_ + ":" + password + "\n") != 0) {
        // A constructor that throws gets no destructor call, so the account is removed here.
        run_locked_tool({"userdel", name_});
        throw std::runtime_error("chpasswd failed");
    }
    struct passwd *pw = getpwnam(name_.c_str());
    if (pw == nullptr) throw std::runtime_error("no passwd entry for " + name_);
    uid_ = pw->pw_uid;
}

test_user::~test_user()
{
    run_locked_tool({"userdel", name_});
}

/* A test that crashed cannot remove its file: the next one does, once its process is gone. */
void remove_stale_services()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/etc/pam.d", ec)) {
        const std::string name = e.path().filename();
        if (!name.starts_with("kelo-unit-")) continue;
        // The prefix is 10 characters long: kelo-unit-812x3 yields 812.
        const std::string pid = name.substr(10, name.find('x') - 10);
        if (!pid.empty() && access(("/proc/" + pid).c_str(), F_OK) != 0)
            std::filesystem::remove(e.path(), ec);
    }
}

pam_service::pam_service(const std::string &text)
{
    remove_stale_services();
    name_ = unique("kelo-unit-");
    write_file("/etc/pam.d/" + name_, text);
}

pam_service::~pam_service()
{
    unlink(("/etc/pam.d/" + name_).c_str());
}

int run(const std::vector<std::string> &argv, const std::string &input)
{
    int in[2];
    if (pipe(in) == -1) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        // Were the child to keep this write end, its own standard input would never reach end of
        // file.
        close(in[1]);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Ends the child's input. A tool that reads to the end, such as chpasswd, would otherwise
    // wait, and waitpid() with it.
    close(in[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path) << text;
    // The umask trims the mode of a newly created file, so the wanted one is set outright.
    chmod(path.c_str(), mode);
}

} // namespace auth_test
