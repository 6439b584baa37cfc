/*
 * Opens and reads the files of one recorded session. The constructor checks the id and leaves the
 * directory path in path_, the shared prefix to which file() appends one name at a time.
 * Descriptors go through open_as into zlib streams kept by index, and next_record reads from the
 * timing stream, which must be open by then; read_log reads straight from its own descriptor.
 * Failures are fatal, apart from a file that open_if_present finds missing.
 */
#include "plugins/keloers/replay/session_files.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
#include "plugins/keloers/replay/replay.h"
#include "common/visible.h"

namespace
{
// errno is set by hand, since no system call failed. A short id is shown as its directories,
// "000001" as 00/00/01.
[[noreturn]] void path_too_long(const char *session_dir, const char *id)
{
    errno = ENAMETOOLONG;
    if (iolog_is_short_id(id))
        error(1, "%s/%.2s/%.2s/%.2s/timing", visible(session_dir).c_str(), id, id + 2, id + 4);
    error(1, "%s/%s/timing", visible(session_dir).c_str(), visible(id).c_str());
}

/* O_NONBLOCK: a fifo planted in a session cannot hang the open. */
unique_fd open_regular(const char *name)
{
    unique_fd fd = open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat sb;
    if (fd && fstat(fd.get(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        // Closing comes first because it may overwrite errno.
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}
} // namespace

session_files::session_files(const char *session_dir, const char *id)
{
    if (!iolog_id_is_safe(id))
        errorx(1, _("invalid session ID \"%s\": it must name a session below %s"),
               visible(id).c_str(), visible(session_dir).c_str());
    /* "/timing" is as long as the longest name: when it fits, all do */
    int len = iolog_session_path(path_, sizeof path_, session_dir, id);
    if (len == -1 || iolog_file_path(path_, sizeof path_, static_cast<std::size_t>(len),
                                     io_fnames[IOFD_TIMING]) == -1)
        path_too_long(session_dir, id);
    len_ = static_cast<std::size_t>(len);

    /* Said as such, rather than as the first of its files that is missing. */
    struct stat sb;
    // path_ already ends in the timing file's name here, so the directory is cut out by length.
    // Other stat errors are left for the later opens to report.
    if (stat(std::string(path_, len_).c_str(), &sb) != 0 && (errno == ENOENT || errno == ENOTDIR))
        errorx(1, _("there is no session %s in %s"), visible(id).c_str(),
               visible(session_dir).c_str());
}

// The pointer is into path_ and holds until the next call, which overwrites the name. The result
// needs no check because the constructor made sure that the longest name fits.
const char *session_files::file(const char *name)
{
    iolog_file_path(path_, sizeof path_, len_, name);
    return path_;
}

// Takes over fd. A failed gzdopen does not close it, so that is done here, with errno kept for the
// message.
void session_files::open_as(int index, int fd)
{
    gzFile f = gzdopen(fd, "rb");
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
        error(1, _("unable to open %s"), visible(file(io_fnames[index])).c_str());
    }
    // Must precede the first read, when zlib allocates its buffers.
    gzbuffer(f, 64 * 1024);
    streams_[index].reset(f); /* gzclose closes fd */
}

void session_files::open(int index)
{
    const char *name = file(io_fnames[index]);
    unique_fd fd = open_regular(name);
    if (!fd) error(1, _("unable to open %s"), visible(name).c_str());
    open_as(index, fd.release());
}

bool session_files::open_if_present(int index)
{
    const char *name = file(io_fnames[index]);
    unique_fd fd = open_regular(name);
    // Just a missing file is tolerated; one that exists but is not a regular file is still fatal.
    if (!fd && errno == ENOENT) return false;
    if (!fd) error(1, _("unable to open %s"), visible(name).c_str());
    open_as(index, fd.release());
    return true;
}

// Tells a system error, a zlib error and a short file apart by gzerror's code; Z_OK means that
// zlib has no complaint and the data ended too early. A message such as "<fd:7>: incorrect data
// check" is printed from "incorrect" on.
void session_files::fatal_read(int index)
{
    gzFile f = streams_[index].get();
    const char *name = file(io_fnames[index]);
    int code = Z_OK;
    const char *msg = f != nullptr ? gzerror(f, &code) : nullptr;
    /* zlib names the descriptor ("<fd:7>: ..."); the message names the file instead */
    if (msg != nullptr && std::strncmp(msg, "<fd:", 4) == 0 && std::strstr(msg, ": ") != nullptr)
        msg = std::strstr(msg, ": ") + 2;
    replay_restore_terminal(false);
    if (code == Z_ERRNO) error(1, _("unable to read %s"), visible(name).c_str());
    if (code != Z_OK && msg != nullptr && *msg != '\0')
        errorx(1, _("unable to read %s: %s"), visible(name).c_str(), msg);
    errorx(1, _("unable to read %s: %s"), visible(name).c_str(), _("unexpected end of file"));
}

bool session_files::next_record(const char *decimal_point, timing_record &rec)
{
    gzFile timing = stream(IOFD_TIMING);
    char line[IOLOG_TIMING_LINE_MAX + 1];
    if (gzgets(timing, line, sizeof line) == nullptr) {
        // gzgets returns null both at the end and on an error; Z_OK marks the normal end.
        int code;
        gzerror(timing, &code);
        if (code != Z_OK) fatal_read(IOFD_TIMING);
        return false;
    }
    std::size_t n = std::strlen(line);
    // A last line without a newline is accepted if it parses; one that fills the buffer without a
    // newline is too long and refused.
    bool complete = n > 0 && line[n - 1] == '\n';
    if ((!complete && n == sizeof line - 1) ||
        !parse_timing(line, decimal_point, &rec.index, &rec.delay, &rec.nbytes)) {
        if (complete) line[n - 1] = '\0';
        replay_restore_terminal(false);
        errorx(1, _("invalid timing file line: %s"), visible(line).c_str());
    }
    return true;
}

// replay_session calls this before the terminal goes raw, so unlike next_record it restores
// nothing ahead of a fatal message.
log_info session_files::read_log()
{
    const char *name = file(iolog_log_name);
    unique_fd fd = open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) error(1, _("unable to open %s"), visible(name).c_str());
    log_info log;
    int rc = iolog_read_log(fd.get(), log);
    if (rc == -1) error(1, _("unable to read %s"), visible(name).c_str());
    if (rc == static_cast<int>(log_status::short_file))
        errorx(1, _("invalid log file %s"), visible(name).c_str());
    /* a bad first line leaves the start time unknown: 0 */
    if (rc != static_cast<int>(log_status::ok)) log.tstamp = 0;
    return log;
}
