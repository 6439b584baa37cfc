/*
 * The lecture file is the administrator's (a Defaults value): it is read
 * as root, but only when it is a regular file, and only its first 64 KiB,
 * so a device or a huge file named by mistake cannot hang or flood the
 * prompt.
 */
#include "plugins/keloers/auth/lecture.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/gettext.h"
#include "common/unique_fd.h"
#include "plugins/keloers/auth/auth.h"
#include "plugins/keloers/auth/timestamp.h"

namespace
{

constexpr size_t lecture_max = 64 * 1024;

const char *builtin_lecture(void)
{
    return _("\n"
             "You are about to run a command with the rights of another user, most\n"
             "often the superuser. Whatever it does, it does with those rights: a slip\n"
             "of the keyboard can damage the whole system, and every such command is\n"
             "written to the log. Think before you type, and type what you thought.\n"
             "\n");
}

bool read_lecture(const std::string &path, std::string *out)
{
    unique_fd fd = open_fd(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) == -1 || !S_ISREG(st.st_mode)) return false;
    out->clear();
    char buf[4096];
    while (out->size() < lecture_max) {
        const ssize_t n = read(fd.get(), buf, std::min(sizeof(buf), lecture_max - out->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    /* The conversation prints text, which ends at the first NUL. */
    out->resize(std::min(out->size(), out->find('\0')));
    return true;
}

} // namespace

std::string lecture_text(const std::string &lecture_file)
{
    std::string text;
    if (!lecture_file.empty() && read_lecture(lecture_file, &text)) return text;
    return builtin_lecture();
}

bool show_lecture(const auth_options &opts, const ts_store &store, const std::string &user,
                  const auth_io &io)
{
    if (opts.lecture == 0 || io.conv == nullptr) return true;
    if (opts.lecture == 1 && store.lectured(user)) return true;

    const std::string text = lecture_text(opts.lecture_file);
    struct kelo_conv_message msg = {CONV_ERROR, 0, text.c_str()};
    struct kelo_conv_reply reply = {nullptr};
    (void)io.conv(1, &msg, &reply);
    /* A store that is not used was said to be so already. */
    return opts.lecture != 1 || !store.usable() || store.set_lectured(user);
}
