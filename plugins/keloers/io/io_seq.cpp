/*
 * The "seq" file and the numbered session directories. The number is
 * decided by the exclusive creation of the directory, never by the file:
 * whatever the file says (stale, damaged, written by two sessions at once
 * in either order) can only cost a retry, not a shared directory.
 */
#include "plugins/keloers/io/io_seq.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "common/gettext.h"
#include "plugins/keloers/io/io_files.h"
#include "plugins/keloers/iolog/iolog_seal.h"

namespace
{
/* Six digits and a newline. */
constexpr std::size_t seq_len = 7;
/* Numbers tried before giving up: far more than sessions starting at once. */
constexpr int max_tries = 4096;
/* The session path a template gives for this number shows where the numbers live. */
constexpr unsigned long probe_seq = 1;

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

/* The two-digit directory names below fd, largest first. */
std::vector<int> pairs_below(int fd)
{
    std::vector<int> out;
    unique_fd dup = dup_fd(fd);
    DIR *d = dup ? fdopendir(dup.get()) : nullptr;
    if (d == nullptr) return out;
    (void)dup.release(); /* closedir closes it */
    while (const struct dirent *e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() != 2 || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
        const int hi = digit_value(name[0]), lo = digit_value(name[1]);
        if (hi >= 0 && lo >= 0) out.push_back(hi * 36 + lo);
    }
    closedir(d);
    std::sort(out.rbegin(), out.rend());
    return out;
}

unique_fd open_pair(int fd, int pair)
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const char name[3] = {digits[pair / 36], digits[pair % 36], '\0'};
    return openat_fd(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

/* The largest number below fd, level levels of pairs deep; -1 for none. */
long largest(int fd, int level)
{
    for (int pair : pairs_below(fd)) {
        if (level == 1) return pair;
        unique_fd sub = open_pair(fd, pair);
        if (!sub) continue;
        long below = largest(sub.get(), level - 1);
        if (below < 0) continue;
        long scale = level == 2 ? 36 * 36 : 36 * 36 * 36 * 36;
        return pair * scale + below;
    }
    return -1;
}

/*
 * The directory below dirfd that holds the numbered tree, when the
 * template puts the number last ("%{seq}", "%{user}/%{seq}"); else empty.
 */
unique_fd numbers_home(int dirfd, const io_seq_namer &name)
{
    std::string rel, why;
    const std::string tail = io_seq_path(probe_seq);
    if (!name(probe_seq, rel, why) || !rel.ends_with(tail)) return unique_fd();
    std::string lead = rel.substr(0, rel.size() - tail.size());
    if (!lead.empty() && lead.back() != '/') return unique_fd();
    unique_fd fd = dup_fd(dirfd);
    for (std::size_t start = 0; fd && start < lead.size();) {
        std::size_t end = lead.find('/', start);
        const std::string comp = lead.substr(start, end - start);
        start = end + 1;
        if (!comp.empty())
            fd = openat_fd(fd.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
    return fd;
}

/* The last number the file gives out, -1 when it is damaged (or unreadable). */
long read_hint(int fd)
{
    char buf[seq_len + 1];
    ssize_t n;
    do {
        n = pread(fd, buf, sizeof buf, 0);
    } while (n == -1 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) > seq_len) return -1;
    return io_seq_parse(std::string_view(buf, static_cast<std::size_t>(n)));
}

/* Best-effort: a hint that is not written only costs the next session a look around. */
void write_hint(int fd, unsigned long seq)
{
    char out[seq_len];
    io_seq_digits(seq, out);
    out[6] = '\n';
    if (pwrite(fd, out, seq_len, 0) == static_cast<ssize_t>(seq_len) &&
        ftruncate(fd, seq_len) != 0) {
        /* A longer file than the number stays damaged, and is read as such. */
    }
}

unsigned long after(unsigned long seq)
{
    return seq >= io_seq_max ? 1 : seq + 1;
}
} // namespace

// Digits are filled from the right, the lowest one first, so short numbers get leading zeros: 37
// leaves 1, then 37 / 36 = 1 leaves 1, and out holds "000011". Above io_seq_max the higher digits
// would be dropped silently.
void io_seq_digits(unsigned long seq, char out[6])
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 5; i >= 0; i--) {
        out[i] = digits[seq % 36];
        seq /= 36;
    }
}

// Pairs of digits become two directory levels and the session's own name, so 37 gives "00/00/11".
std::string io_seq_path(unsigned long seq)
{
    char d[6];
    io_seq_digits(seq, d);
    return std::string{d[0], d[1], '/', d[2], d[3], '/', d[4], d[5]};
}

// Only one trailing newline is dropped, and the length is checked before any digit is read, so v
// never goes past six digits. "00000Z" and a newline give 35; lower-case letters are refused.
long io_seq_parse(std::string_view text)
{
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() > seq_len - 1) return -1;
    long v = 0;
    for (char c : text) {
        int d = digit_value(c);
        if (d < 0) return -1;
        v = v * 36 + d;
    }
    return v;
}

unsigned long io_seq_scan(int fd)
{
    const long found = largest(fd, 3);
    return found < 0 ? 0 : static_cast<unsigned long>(found);
}

unique_fd io_make_numbered_dir(int dirfd, const std::string &dir, const io_seq_namer &name,
                               std::string &rel, unsigned long *seq, std::string &why)
{
    const std::string path = dir + "/" + iolog_seq_name;
    unique_fd hint = io_open_private(dirfd, iolog_seq_name, path, why);
    if (!hint) return hint;
    const long last = read_hint(hint.get());
    unique_fd home;
    bool looked = false;
    unsigned long next = 0;
    if (last >= 0) {
        next = after(static_cast<unsigned long>(last));
    } else {
        home = numbers_home(dirfd, name);
        next = after(home ? io_seq_scan(home.get()) : 0);
        looked = true;
    }
    /* Past the directories' own answer, numbers are tried one after another, then further apart. */
    unsigned long step = 1;
    for (int tries = 0; tries < max_tries; tries++) {
        if (!name(next, rel, why)) return unique_fd();
        unique_fd fd = io_make_session_dir(dirfd, rel, why, false);
        if (fd) {
            write_hint(hint.get(), next);
            *seq = next;
            return fd;
        }
        if (errno != EEXIST) return fd;
        if (!looked) {
            home = numbers_home(dirfd, name);
            looked = true;
        }
        if (home) {
            next = after(std::max(next, io_seq_scan(home.get())));
        } else {
            if (tries >= 64 && step < io_seq_max / 4) step *= 2;
            next = (next - 1 + step) % io_seq_max + 1;
        }
    }
    why = path + ": " + _("no session number is free");
    return unique_fd();
}
