/*
 * What the authentication tests share: a scripted stand-in for the front
 * end's conversation, scratch directories, real users with passwords, and
 * PAM service files of the tests' own.
 */
#ifndef AUTH_TEST_SUPPORT_H
#define AUTH_TEST_SUPPORT_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "include/kelo_plugin.h"

namespace auth_test
{

struct conv_message {
    int type;
    int timeout;
    std::string text;
};

/*
 * The conversation kelo would lend: every message is recorded, and each
 * prompt takes the next scripted reply (nullopt: the prompt fails, as
 * after a time-out). Running out of replies fails too.
 */
class conversation
{
  public:
    conversation();
    ~conversation();
    void reply(std::optional<std::string> r) { replies_.push_back(std::move(r)); }
    const std::vector<conv_message> &messages() const { return messages_; }
    std::vector<std::string> prompts() const;
    /* All CONV_ERROR and CONV_INFO texts, concatenated. */
    std::string output() const;
    void clear() { messages_.clear(); }
    static kelo_conv_t function();

  private:
    static int converse(int n, const struct kelo_conv_message msgs[],
                        struct kelo_conv_reply replies[]);
    std::vector<std::optional<std::string>> replies_;
    size_t next_ = 0;
    std::vector<conv_message> messages_;
};

class scratch_dir
{
  public:
    scratch_dir();
    ~scratch_dir();
    const std::string &path() const { return path_; }
    std::string sub(const std::string &rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

/* A real user with a password, removed again with its home. */
class test_user
{
  public:
    explicit test_user(const std::string &password);
    ~test_user();
    test_user(const test_user &) = delete;
    test_user &operator=(const test_user &) = delete;
    const std::string &name() const { return name_; }
    uid_t uid() const { return uid_; }

  private:
    std::string name_;
    uid_t uid_ = 0;
};

/* /etc/pam.d/<unique name> holding text while alive. */
class pam_service
{
  public:
    explicit pam_service(const std::string &text);
    ~pam_service();
    const std::string &name() const { return name_; }

  private:
    std::string name_;
};

/* Runs argv; its exit status. */
int run(const std::vector<std::string> &argv, const std::string &input = "");
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644);

} // namespace auth_test

#endif
