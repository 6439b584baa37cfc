/*
 * Installing the replica. Every step is on descriptors: the directory is
 * opened once without following a link and checked, the new file is made
 * in it with O_EXCL, and rename and fsync go through the same directory
 * descriptor, so nothing can be swapped in between.
 */
#include "plugins/keloers/sync/replica.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/trust.h"
#include "common/unique_fd.h"
#include "plugins/keloers/trust/trust_text.h"

namespace
{

void split(const std::string &path, std::string *dir, std::string *name)
{
    size_t slash = path.rfind('/');
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

/*
 * The replica's directory, made when missing, as kelo's trust check wants
 * it: root's and writable by nobody else, and so every directory on the
 * way. A replica kelo would refuse would make it refuse every request.
 */
unique_fd open_dir(const std::string &dir, std::string *error)
{
    trust_report r;
    unique_fd fd = trust_make_dir(dir.c_str(), 0, 0755, r);
    if (!fd)
        *error = trust_text(r, dir) + ": " +
                 _("the replica's directory must be root's and writable by nobody else, and so "
                   "every directory on the way");
    return fd;
}

bool write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool read_replica(const std::string &path, std::string *text)
{
    unique_fd fd = open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat sb;
    if (!fd || fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
    }
}

bool install_replica(const std::string &path, const std::string &text, std::string *error)
{
    std::string dir, name;
    split(path, &dir, &name);
    unique_fd dfd = open_dir(dir, error);
    if (!dfd) return false;

    unsigned char rnd[6];
    if (getrandom(rnd, sizeof(rnd), 0) != sizeof(rnd)) {
        *error = std::string("getrandom: ") + strerror(errno);
        return false;
    }
    char suffix[16];
    snprintf(suffix, sizeof(suffix), "%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3],
             rnd[4], rnd[5]);
    std::string tmp = "." + name + "." + suffix;
    unique_fd fd =
        openat_fd(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0400);
    if (!fd) {
        *error = dir + "/" + tmp + ": " + strerror(errno);
        return false;
    }
    bool ok = fchown(fd.get(), 0, 0) == 0 && fchmod(fd.get(), 0440) == 0 &&
              write_all(fd.get(), text) && fsync(fd.get()) == 0;
    int e = errno;
    if (fd.close() != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        (void)unlinkat(dfd.get(), tmp.c_str(), 0);
        *error = path + ": " + strerror(e);
        return false;
    }
    if (fsync(dfd.get()) != 0) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool touch_replica(const std::string &path, std::string *error)
{
    unique_fd fd = open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd || futimens(fd.get(), nullptr) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}
