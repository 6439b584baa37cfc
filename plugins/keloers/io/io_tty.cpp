/*
 * Finding the relay's pseudo-terminal master and reading its modes.
 */
#include "plugins/keloers/io/io_tty.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cstdlib>
#include <dirent.h>
#include <new>
#include <termios.h>

namespace
{
/* The multiplexer every Linux pseudo-terminal master is opened through. */
constexpr unsigned int ptmx_major = 5, ptmx_minor = 2;

/* The pty number of fd when it is a pseudo-terminal master. */
bool master_number(int fd, unsigned int *n)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISCHR(sb.st_mode) || major(sb.st_rdev) != ptmx_major ||
        minor(sb.st_rdev) != ptmx_minor)
        return false;
    return ioctl(fd, TIOCGPTN, n) == 0;
}

/* Calls fn for every open descriptor of this process; false when they cannot be listed. */
template <typename F> bool each_fd(F fn)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return false;
    const int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        char *end;
        long fd = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || end == e->d_name || fd == own) continue;
        fn(static_cast<int>(fd));
    }
    closedir(d);
    return true;
}
} // namespace

void io_tty_watch::note_inherited() noexcept
{
    try {
        each_fd([this](int fd) {
            unsigned int n;
            if (master_number(fd, &n)) inherited_.emplace_back(fd, n);
        });
    } catch (const std::bad_alloc &) {
        /* Without the list no master can be trusted: the state stays unknown. */
        inherited_.clear();
        searched_ = true;
    }
}

bool io_tty_watch::find_master() noexcept
{
    int found = -1, count = 0;
    bool listed = each_fd([&](int fd) {
        unsigned int n;
        if (!master_number(fd, &n)) return;
        for (const auto &[ifd, in] : inherited_)
            if (ifd == fd && in == n) return;
        found = fd;
        count++;
    });
    master_ = listed && count == 1 ? found : -1;
    return master_ != -1;
}

io_tty_watch::state io_tty_watch::input_state() noexcept
{
    if (!searched_) {
        searched_ = true;
        find_master();
    }
    unsigned int n;
    struct termios tio;
    if (master_ == -1 || !master_number(master_, &n) || tcgetattr(master_, &tio) != 0)
        return unknown;
    return !(tio.c_lflag & ECHO) && (tio.c_lflag & ICANON) ? secret : typed;
}
