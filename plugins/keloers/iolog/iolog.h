/*
 * The layout of a recorded session, shared by the writer (the I/O plugin)
 * and the reader (keloreplay), so that both agree byte for byte.
 *
 * A session is a directory below the session directory ("/var/log/kelo-io"
 * unless told otherwise), named by an identifier in one of two forms:
 *
 *   - six letters or digits, "00A1b2": the directory "00/A1/b2" below the
 *     session directory (the form a sequence number produces);
 *   - anything else: a path relative to the session directory ("a/b").
 *
 * Neither form may leave the session directory: an identifier with a ".."
 * component is refused (iolog_id_is_safe). It holds:
 *
 *   "/stdin" "/stdout" "/stderr" "/ttyin" "/ttyout"   the five streams,
 *                      raw bytes, each plain or gzip-compressed; a writer
 *                      creates all five, empty for a stream it does not
 *                      log (the reader opens stdout, stderr and ttyout by
 *                      default, and a missing one is an error);
 *   "/timing"          one record per chunk, in the order the chunks
 *                      happened, plain or gzip-compressed (see below);
 *   "/log"             the description, always plain text, three lines:
 *       1. start time (decimal seconds since the epoch) ":" invoking user
 *          ":" run-as user ":" run-as group (may be empty) ":" terminal;
 *          the terminal is the rest of the line and may hold colons;
 *       2. the working directory;
 *       3. the command line as it was run.
 *     Readers ignore any further lines.
 *
 * A timing record is one line of at most 2047 characters:
 *   stream index (0-5), one separator, white space, the delay since the
 *   previous chunk as  seconds "." fraction  (the reader also accepts the
 *   locale's decimal point; the point itself is required), white space,
 *   the chunk's byte count, and anything up to the newline, ignored.
 * The chunk's bytes are the next byte-count bytes of that stream's file.
 * The reader waits for every record and copies only the bytes of the
 * streams it replays; a record for index 5 (the timing file itself) is
 * only waited for, never copied, so a writer may use it as a marker.
 *
 * Nothing here prints, allocates through the never-failing allocator or
 * ends the process: errors come back to the caller as false or -1 with
 * errno set, so that a plugin can turn them into a refusal.
 */
#ifndef KELOERS_IOLOG_H
#define KELOERS_IOLOG_H

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

/* Stream indexes, the index column of the timing records. */
enum iolog_index {
    IOFD_STDIN = 0,
    IOFD_STDOUT = 1,
    IOFD_STDERR = 2,
    IOFD_TTYIN = 3,
    IOFD_TTYOUT = 4,
    IOFD_TIMING = 5,
    IOFD_MAX = 6,
};

/* File names in index order, each with its leading "/". */
extern const char *const io_fnames[IOFD_MAX];
/* The description file's name, with its leading "/". */
inline constexpr const char iolog_log_name[] = "/log";

/* Size of every path buffer of the layout, the NUL included. */
inline constexpr std::size_t IOLOG_PATH_MAX = 1024;
/* A timing line holds at most this many characters, its newline included. */
inline constexpr std::size_t IOLOG_TIMING_LINE_MAX = 2047;
/* Length of the six-character identifier and of its path "xx/yy/zz". */
inline constexpr std::size_t IOLOG_ID_LEN = 6;
inline constexpr std::size_t IOLOG_ID_PATH_LEN = 8;

/* True when id is exactly six ASCII letters or digits. */
bool iolog_is_short_id(std::string_view id) noexcept;

/*
 * True when id names something inside the session directory: not empty,
 * no NUL and no ".." component. ("a/../b" is refused even though it would
 * land inside: what it names is not what it says.)
 */
bool iolog_id_is_safe(std::string_view id) noexcept;

/*
 * The session directory of id below dir, written to buf (size bytes):
 * "dir/xx/yy/zz" for the six-character form, "dir/id" otherwise. Returns
 * the length, or -1 with errno ENAMETOOLONG when it does not fit, EINVAL
 * when id is not iolog_id_is_safe.
 */
int iolog_session_path(char *buf, std::size_t size, const char *dir, std::string_view id) noexcept;

/*
 * Replaces what follows the first len bytes of buf with name (one of
 * io_fnames or iolog_log_name). Returns the new length, or -1 with errno
 * ENAMETOOLONG when it does not fit in size bytes.
 */
int iolog_file_path(char *buf, std::size_t size, std::size_t len, const char *name) noexcept;

/* "xx/yy/zz" for a six-character id into out (9 bytes); false if not one. */
bool iolog_id_to_path(std::string_view id, char out[IOLOG_ID_PATH_LEN + 1]) noexcept;

/*
 * The inverse: when rel is exactly "xx/yy/zz" of letters and digits, its
 * six characters into out (7 bytes) and true; false otherwise.
 */
bool iolog_path_to_id(std::string_view rel, char out[IOLOG_ID_LEN + 1]) noexcept;

/* A parsed "log" file. */
struct log_info {
    std::string cwd;
    std::string user;
    std::string runas_user;
    std::string runas_group; /* may be empty */
    std::string tty;
    std::string cmd;
    time_t tstamp = 0;
};

enum class log_status {
    ok,
    short_file, /* fewer than three lines */
    bad_line,   /* no start time (or 0), or fewer than four colons */
};

/*
 * Parses the first three lines of a "log" file's text (newlines are not
 * kept; a third line without a newline at the end of the text counts).
 * The fields are filled as far as they were read; cmd and cwd are set also
 * when the first line is bad. Allocation failure: bad_line, errno ENOMEM.
 */
log_status iolog_parse_log(std::string_view text, log_info &info) noexcept;

/*
 * Reads what iolog_parse_log needs from fd (from its current offset, up
 * to the third newline or the end) and parses it. -1 with errno on a read
 * error (EFBIG beyond 1 MiB without three lines); else the status.
 */
int iolog_read_log(int fd, log_info &info) noexcept;

/*
 * The three lines of info, each ending in a newline, into out. False with
 * errno EINVAL when a field would change the layout (a newline anywhere, a
 * colon in user, runas_user or runas_group, a negative time), ENOMEM when
 * out cannot grow.
 */
bool iolog_format_log(const log_info &info, std::string &out) noexcept;

/* iolog_format_log, written completely to fd. False with errno. */
bool iolog_write_log(int fd, const log_info &info) noexcept;

/*
 * One timing record, "index seconds.nanoseconds nbytes\n" with nine
 * fraction digits and a "." whatever the locale, into buf. Returns the
 * length, or -1 with errno EINVAL (index above 5, negative delay or whole
 * seconds above 2147483647) or ERANGE (size too small; 64 always
 * suffices).
 */
int iolog_format_timing(char *buf, std::size_t size, int index, const struct timespec &delay,
                        std::size_t nbytes) noexcept;

/*
 * Parses one timing record (its newline may be there or not). The delay's
 * point is "." or decimal_point (the locale's, may be null). Fraction
 * digits beyond the ninth are read and ignored. Returns false for a line
 * that is not a record; the outputs are then unspecified.
 */
bool parse_timing(const char *line, const char *decimal_point, int *index, struct timespec *delay,
                  std::size_t *nbytes) noexcept;

#endif
