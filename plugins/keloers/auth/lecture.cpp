/*
 * The lecture file is the administrator's (a Defaults value): it is read
 * as root, so only when it passes the trust check (common/trust.h) -
 * otherwise whoever could change it, or a name on its way, would have
 * root read any file to the caller - and only its first 64 KiB, so a huge
 * file named by mistake cannot flood the prompt. A device or a FIFO is
 * never opened.
 */
#include "plugins/keloers/auth/lecture.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/gettext.h"
#include "common/trust.h"
#include "common/unique_fd.h"
#include "plugins/keloers/auth/auth.h"
#include "plugins/keloers/auth/text.h"
#include "plugins/keloers/auth/timestamp.h"
#include "plugins/keloers/trust/trust_text.h"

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

/* False, with why set unless the file is simply not there, when the built-in text is shown. */
bool read_lecture(const std::string &path, std::string *out, std::string *why)
{
    trust_report r;
    unique_fd fd = trust_open_file(path.c_str(), r);
    if (!fd) {
        if (r.fault != trust_fault::missing) *why = trust_text(r, path);
        return false;
    }
    out->clear();
    char buf[4096];
    while (out->size() < lecture_max) {
        const ssize_t n = read(fd.get(), buf, std::min(sizeof(buf), lecture_max - out->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = path + ": " + strerror(errno);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    /* The conversation prints text, which ends at the first NUL. */
    out->resize(std::min(out->size(), out->find('\0')));
    return true;
}

} // namespace

std::string lecture_text(const std::string &lecture_file, std::string *why)
{
    std::string text, ignored;
    if (!lecture_file.empty() && read_lecture(lecture_file, &text, why ? why : &ignored))
        return text;
    return builtin_lecture();
}

bool show_lecture(const auth_options &opts, const ts_store &store, const std::string &user,
                  const auth_io &io)
{
    if (opts.lecture == 0 || io.conv == nullptr) return true;
    if (opts.lecture == 1 && store.lectured(user)) return true;

    std::string why;
    const std::string text = lecture_text(opts.lecture_file, &why);
    if (!why.empty()) {
        const std::string line =
            io.progname + ": " + strprintf(_("%s: lecture_file ignored"), why.c_str()) + "\n";
        struct kelo_conv_message msg = {CONV_ERROR, 0, line.c_str()};
        struct kelo_conv_reply reply = {nullptr};
        (void)io.conv(1, &msg, &reply);
    }
    struct kelo_conv_message msg = {CONV_ERROR, 0, text.c_str()};
    struct kelo_conv_reply reply = {nullptr};
    (void)io.conv(1, &msg, &reply);
    /* A store that is not used was said to be so already. */
    return opts.lecture != 1 || !store.usable() || store.set_lectured(user);
}
