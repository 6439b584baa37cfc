/*
 * The keloers policy plugin driven in-process through its entry points, as
 * kelo drives it: a policy of real, root-owned files in a scratch
 * directory, a PAM service of the test's own that admits every account but
 * accepts no password (a request that must authenticate is refused), and
 * kelo's printf replaced by one that keeps what the plugin says. Log lines
 * go to a log file in the scratch directory. The tests run as root.
 */
#ifndef POLICY_PLUGIN_SESSION_H
#define POLICY_PLUGIN_SESSION_H

#include <string>
#include <vector>

namespace plugin_test
{

class plugin_session
{
  public:
    plugin_session();
    ~plugin_session();
    plugin_session(const plugin_session &) = delete;
    plugin_session &operator=(const plugin_session &) = delete;

    const std::string &dir() const { return dir_; }
    /* dir()/name with text, mode 0644, creating directories; the full path. */
    std::string write(const std::string &name, const std::string &text) const;
    /* The main policy file, dir()/keloers. */
    std::string policy_path() const { return dir_ + "/keloers"; }
    /* The log file the policy's "logfile" should name. */
    std::string log_path() const { return dir_ + "/log"; }

    /*
     * Opens the plugin for the caller as kelo would (settings such as
     * "runas_user=bob" are added to progname; user_info entries replace
     * the defaults of a root caller in "/" on host "testhost").
     */
    int open(const std::vector<std::string> &settings = {},
             const std::vector<std::string> &user_info = {});
    int check(const std::vector<std::string> &argv);
    int list(const std::vector<std::string> &argv, int longer, const char *user = nullptr);
    void close();

    /* Everything the plugin printed since the last call, errors and information alike. */
    std::string take_output();
    /* The lines of the log file so far. */
    std::vector<std::string> log_lines() const;
    /* The value of one field ("RULE", "USER", ...) of a log line, or "" when it has none. */
    static std::string field(const std::string &line, const std::string &name);

  private:
    std::string dir_;
    std::string pam_service_;
    std::vector<std::string> strings_; /* what the vectors handed to the plugin point into */
    bool opened_ = false;
};

} // namespace plugin_test

#endif
