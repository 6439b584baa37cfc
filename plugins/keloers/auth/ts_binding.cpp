/*
 * What a time-stamp record is bound to, read from the kernel about this
 * very process: its controlling terminal and session come from
 * /proc/self, never from the terminal path the front end was told or a
 * descriptor the caller handed in, so that a terminal opened from another
 * session cannot borrow the record of the session that owns it.
 */
#include "plugins/keloers/auth/timestamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/unique_fd.h"

namespace
{

/* A small /proc file, whole; empty on failure. */
std::string read_small(const char *path)
{
    unique_fd fd = open_fd(path, O_RDONLY);
    if (!fd) return {};
    char buf[1024];
    std::string out;
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 8192) return {};
    }
    return out;
}

/*
 * Fields 3 onwards of a process's stat line, as numbers by field number.
 * The command name (field 2) may hold blanks and parentheses, so the
 * fields start after its last ')'.
 */
struct proc_stat {
    long long session = 0;
    unsigned long long tty_nr = 0;
    unsigned long long starttime = 0;
};

bool read_stat(const char *path, proc_stat *out)
{
    const std::string line = read_small(path);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) return false;
    std::string_view rest(line);
    rest.remove_prefix(paren + 1);
    int field = 2;
    bool have_start = false;
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        field++;
        const char *first = word.data(), *last = word.data() + word.size();
        std::from_chars_result r{};
        switch (field) {
        case 6:
            r = std::from_chars(first, last, out->session);
            break;
        case 7:
            r = std::from_chars(first, last, out->tty_nr);
            break;
        case 22:
            r = std::from_chars(first, last, out->starttime);
            have_start = true;
            break;
        default:
            continue;
        }
        if (r.ec != std::errc() || r.ptr != last) return false;
        if (have_start) return true;
    }
    return false;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool ts_current_binding(bool tty_tickets, ts_binding *out)
{
    *out = ts_binding{};
    if (!tty_tickets) {
        out->kind = ts_kind::global;
        return true;
    }
    proc_stat self;
    if (!read_stat("/proc/self/stat", &self)) return false;
    /* Zero when the leader is outside our process-id namespace. */
    if (self.session <= 0 || self.session != getsid(0)) return false;

    proc_stat leader;
    const std::string path = "/proc/" + std::to_string(self.session) + "/stat";
    if (!read_stat(path.c_str(), &leader) || leader.session != self.session) return false;

    out->kind = self.tty_nr != 0 ? ts_kind::tty : ts_kind::session;
    out->tty = self.tty_nr;
    out->sid = static_cast<int32_t>(self.session);
    out->sid_start = leader.starttime;
    return true;
}

std::string ts_key(const ts_binding &b)
{
    switch (b.kind) {
    case ts_kind::tty:
        return "tty-" + std::to_string(b.tty);
    case ts_kind::session:
        return "session-" + std::to_string(b.sid);
    case ts_kind::global:
        break;
    }
    return "global";
}

bool ts_boot_id(uint8_t out[16])
{
    const std::string text = read_small("/proc/sys/kernel/random/boot_id");
    size_t n = 0;
    int high = -1;
    for (const char c : text) {
        if (c == '-' || c == '\n') continue;
        const int d = hex_digit(c);
        if (d < 0 || n == 16) return false;
        if (high < 0) {
            high = d;
        } else {
            out[n++] = static_cast<uint8_t>(high << 4 | d);
            high = -1;
        }
    }
    return n == 16 && high < 0;
}

bool ts_fill(ts_record *rec, uid_t uid, uid_t auth_uid, const ts_binding &b)
{
    memset(rec, 0, sizeof(*rec));
    rec->version = ts_version;
    rec->size = sizeof(ts_record);
    rec->kind = static_cast<uint16_t>(b.kind);
    rec->uid = uid;
    rec->auth_uid = auth_uid;
    rec->tty = b.tty;
    rec->sid = b.sid;
    rec->sid_start = b.sid_start;
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) == -1 || !ts_boot_id(rec->boot_id)) return false;
    rec->sec = now.tv_sec;
    rec->nsec = now.tv_nsec;
    return true;
}
