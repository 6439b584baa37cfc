/*
 * Mail about a decision, through "mailerpath" with "mailerflags", to
 * "mailto" from "mailfrom", with "mailsub" as the subject ("%h" is the
 * host). The mailer runs in a grandchild that kelo does not wait for, so
 * a slow or hung mailer never holds up the command.
 *
 * Security invariants: the mailer is started only when it is an
 * executable regular file; it runs with every id root's (so the caller
 * can neither signal nor trace it), in a session of its own without a
 * terminal, in "/" with umask 022 (nothing of the caller's: not the
 * directory, which the caller may control, nor the umask, which could make
 * what the mailer writes writable by all), a fixed environment, and no
 * descriptor of kelo's but the message on its standard input and
 * /dev/null for output.
 * Everything it needs is built before fork; the children only make
 * system calls.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <paths.h>
#include <unistd.h>

#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/find_path.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

/* A message must fit the pipe, so that writing it never waits for the mailer. */
constexpr size_t MAX_MESSAGE = 16 * 1024;

std::string subject(void)
{
    std::string s, sub = def_str(I_MAILSUB) != nullptr ? def_str(I_MAILSUB) : "";
    for (size_t i = 0; i < sub.size(); i++) {
        if (sub[i] == '%' && i + 1 < sub.size() && sub[i + 1] == 'h') {
            s += kelo_user.host != nullptr ? kelo_user.host : "";
            i++;
        } else if (sub[i] != '\n' && sub[i] != '\r') {
            s += sub[i];
        }
    }
    return s;
}

[[noreturn]] void run_mailer(const char *path, char *const argv[], char *const envp[],
                             const std::string &message)
{
    (void)setsid();
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP})
        (void)sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) _exit(1);
    if (chdir("/") != 0) _exit(1);
    /* What a root daemon writes is its own to change and readable by others, as usual. */
    (void)umask(022);
    /* Both are for the mailer: dup2 makes them its 0 to 2, closefrom closes the originals. */
    int fds[2];
    if (pipe(fds) != 0) _exit(1); // NOLINT(android-cloexec-pipe)
    if (write(fds[1], message.data(), message.size()) != static_cast<ssize_t>(message.size()))
        _exit(1);
    close(fds[1]);
    int null = open(_PATH_DEVNULL, O_RDWR); // NOLINT(android-cloexec-open)
    if (null < 0 || dup2(fds[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(1);
    closefrom(3);
    execve(path, argv, envp);
    _exit(127);
}

} // namespace

void send_mail(const std::string &line)
{
    const char *mailer = def_str(I_MAILERPATH), *to = def_str(I_MAILTO);
    if (mailer == nullptr || to == nullptr || kelo_goodpath(mailer, nullptr) == nullptr) return;

    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(date, sizeof(date), "%b %e %H:%M:%S", &tm);
    std::string message = std::string("To: ") + to + "\n";
    if (def_str(I_MAILFROM) != nullptr)
        message += std::string("From: ") + def_str(I_MAILFROM) + "\n";
    message += "Auto-Submitted: auto-generated\nSubject: " + subject() + "\n\n" +
               (kelo_user.host != nullptr ? kelo_user.host : "") + " : " + date + " : " +
               policy.caller.user + " : " + line + "\n";
    if (message.size() > MAX_MESSAGE) message.resize(MAX_MESSAGE);

    std::vector<std::string> words;
    const char *base = strrchr(mailer, '/');
    words.emplace_back(base != nullptr ? base + 1 : mailer);
    const char *flags = def_str(I_MAILERFLAGS) != nullptr ? def_str(I_MAILERFLAGS) : "";
    for (const char *cp = flags; *cp != '\0';) {
        cp += strspn(cp, " \t");
        size_t len = strcspn(cp, " \t");
        if (len > 0) words.emplace_back(cp, len);
        cp += len;
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    static char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", env_home[] = "HOME=/",
                env_logname[] = "LOGNAME=root", env_user[] = "USER=root",
                env_shell[] = "SHELL=/bin/sh";
    char *envp[] = {env_path, env_home, env_logname, env_user, env_shell, nullptr};
    std::string path = mailer;

    pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) run_mailer(path.c_str(), argv.data(), envp, message);
        _exit(0);
    }
    if (child > 0) {
        while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
        }
    }
}
