/*
 * The start time is field 22 of /proc/<pid>/stat, counted after the
 * command name, which is in parentheses and may hold anything, spaces and
 * parentheses too: the fields start after its last ")".
 */
#include "plugins/keloers/iolog/iolog_recorder.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace
{

bool read_small(const char *path, std::string &out)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return false;
    char buf[1024];
    ssize_t n;
    out.clear();
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 64 * 1024) break;
    }
    return n >= 0;
}

/* Field 22 of a stat line, the start time. */
bool start_time(const std::string &stat, std::string &out)
{
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::size_t at = close + 1;
    /* Fields 3 to 22 follow the name: the 20th of them is the start time. */
    for (int field = 3; field <= 22; field++) {
        while (at < stat.size() && stat[at] == ' ')
            at++;
        const std::size_t end = stat.find(' ', at);
        if (at >= stat.size()) return false;
        if (field == 22) {
            out = stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
            return !out.empty();
        }
        if (end == std::string::npos) return false;
        at = end;
    }
    return false;
}

bool boot_id(std::string &out)
{
    if (!read_small("/proc/sys/kernel/random/boot_id", out)) return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return !out.empty() && out.find(' ') == std::string::npos;
}

} // namespace

bool iolog_recorder_of(pid_t pid, std::string &out)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    std::string stat, started, boot;
    if (!read_small(path, stat) || !start_time(stat, started) || !boot_id(boot)) {
        if (errno == 0) errno = EINVAL;
        return false;
    }
    out = std::to_string(pid) + " " + started + " " + boot + "\n";
    return true;
}

bool iolog_recorder_line(std::string &out)
{
    return iolog_recorder_of(getpid(), out);
}

bool iolog_recorder_alive(std::string_view text)
{
    const std::size_t space = text.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 10) return false;
    long pid = 0;
    for (const char c : text.substr(0, space)) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) return false;
    std::string now;
    return iolog_recorder_of(static_cast<pid_t>(pid), now) && now == text;
}
