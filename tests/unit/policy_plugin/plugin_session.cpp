#include "tests/unit/policy_plugin/plugin_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "include/kelo_plugin.h"
#include "plugins/keloers/policy/entry.h"
#include "plugins/keloers/policy/policy.h"

namespace plugin_test
{
namespace
{

std::string printed;

int keep_printf(int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    printed += text;
    free(text);
    return n;
}

/* No request of these tests asks for a password: a prompt fails. */
int no_conversation(int num_msgs, const struct kelo_conv_message[],
                    struct kelo_conv_reply replies[])
{
    for (int i = 0; i < num_msgs; i++)
        replies[i].reply = nullptr;
    return -1;
}

std::vector<char *> vec(const std::vector<std::string> &strings)
{
    std::vector<char *> v;
    for (const std::string &s : strings)
        v.push_back(const_cast<char *>(s.c_str()));
    v.push_back(nullptr);
    return v;
}

/* A service file left by a test that crashed goes once its process is gone. */
void remove_stale_services()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/etc/pam.d", ec)) {
        const std::string name = e.path().filename();
        if (!name.starts_with("kelo-unit-plugin-")) continue;
        const std::string pid = name.substr(17);
        if (!pid.empty() && access(("/proc/" + pid).c_str(), F_OK) != 0)
            std::filesystem::remove(e.path(), ec);
    }
}

} // namespace

plugin_session::plugin_session()
{
    /* Below /run, which only root may change: the policy is read only when every directory above it
     * is root's. */
    char tmpl[] = "/run/kelo-policy-plugin-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chmod(tmpl, 0755) != 0)
        throw std::runtime_error("no scratch directory");
    dir_ = tmpl;
    remove_stale_services();
    pam_service_ = "kelo-unit-plugin-" + std::to_string(getpid());
    /* No password is ever accepted: a request that needs one is refused. */
    std::ofstream("/etc/pam.d/" + pam_service_) << "auth requisite pam_deny.so\n"
                                                   "account required pam_permit.so\n"
                                                   "session required pam_permit.so\n";
    policy_config.keloers_path = policy_path();
    policy_config.pam_service = pam_service_;
}

plugin_session::~plugin_session()
{
    close();
    unlink(("/etc/pam.d/" + pam_service_).c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string plugin_session::write(const std::string &name, const std::string &text) const
{
    std::filesystem::path path = dir_ + "/" + name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    chmod(path.c_str(), 0644);
    return path;
}

int plugin_session::open(const std::vector<std::string> &settings,
                         const std::vector<std::string> &user_info)
{
    close();
    policy = policy_state{};
    std::vector<std::string> s = {"progname=kelo"};
    s.insert(s.end(), settings.begin(), settings.end());
    std::vector<std::string> info = {"user=root", "uid=0", "euid=0", "gid=0",
                                     "egid=0",    "cwd=/", "tty=",   "host=testhost"};
    for (const std::string &entry : user_info) {
        const std::string key = entry.substr(0, entry.find('=') + 1);
        std::erase_if(info, [&](const std::string &e) { return e.starts_with(key); });
        info.push_back(entry);
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=dumb"};
    std::vector<char *> sv = vec(s), iv = vec(info), ev = vec(env);
    opened_ = true;
    return keloers_open(PLUGIN_API_VERSION, no_conversation, keep_printf, sv.data(), iv.data(),
                        ev.data());
}

int plugin_session::check(const std::vector<std::string> &argv)
{
    std::vector<char *> av = vec(argv);
    char *no_env[] = {nullptr};
    char **info = nullptr, **argv_out = nullptr, **env_out = nullptr;
    return keloers_check_policy(static_cast<int>(argv.size()), av.data(), no_env, &info, &argv_out,
                                &env_out);
}

int plugin_session::list(const std::vector<std::string> &argv, int longer, const char *user)
{
    std::vector<char *> av = vec(argv);
    return keloers_list(static_cast<int>(argv.size()), argv.empty() ? nullptr : av.data(), longer,
                        user);
}

void plugin_session::close()
{
    if (opened_) keloers_close(0, 0);
    opened_ = false;
}

std::string plugin_session::take_output()
{
    std::string out;
    out.swap(printed);
    return out;
}

std::vector<std::string> plugin_session::log_lines() const
{
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string plugin_session::field(const std::string &line, const std::string &name)
{
    const std::string key = " ; " + name + "=";
    size_t start = line.find(key);
    if (start == std::string::npos) return "";
    start += key.size();
    size_t end = line.find(" ; ", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace plugin_test
