/*
 * Time stamps: the memory that a caller authenticated a short while ago.
 *
 * Layout: the time-stamp directory (root's or "timestampowner"'s, mode
 * 0700, never a symbolic link), one sub-directory per user (mode 0700),
 * and in it one file per record, named after what the record is bound to:
 *
 *   "global"          one record per user (tty_tickets off)
 *   "tty-<dev>"       the controlling terminal <dev> (tty_tickets on)
 *   "session-<sid>"   no controlling terminal: the session <sid>
 *
 * A terminal record is honoured only in the terminal session it was made
 * in: same controlling terminal, same session leader (process id and
 * start time), so a new login on a reused terminal starts afresh. Without
 * a controlling terminal a record is bound to the caller's session in the
 * same way: every program that the caller's shell starts (a subshell, a
 * script, a helper) runs in that session and is spared the prompt, while
 * a process elsewhere cannot join it (a process can leave its session for
 * a new one, never enter an existing one). Every record also holds the
 * boot it was made in, and its time on the boot-time clock, which counts
 * suspended time and is not moved by setting the wall clock; a record
 * from another boot or from the future counts as none.
 *
 * Records are written to a temporary file and renamed into place, so a
 * reader sees a whole record or the old one; they are read defensively
 * (regular file, owner, mode, exact size, version), and anything damaged
 * counts as no record.
 */
#ifndef KELOERS_AUTH_TIMESTAMP_H
#define KELOERS_AUTH_TIMESTAMP_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.h"

enum class ts_kind : uint16_t { global = 1, tty = 2, session = 3 };

struct ts_binding {
    ts_kind kind = ts_kind::global;
    uint64_t tty = 0;       /* the controlling terminal's device number */
    int32_t sid = 0;        /* the session id: its leader's process id */
    uint64_t sid_start = 0; /* the leader's start, in clock ticks after boot */
};

/* One record as stored; the file holds exactly this. */
struct ts_record {
    uint16_t version;
    uint16_t size;
    uint16_t kind;
    uint16_t flags;
    uint32_t uid;      /* the caller */
    uint32_t auth_uid; /* whose password was given */
    uint64_t tty;
    int32_t sid;
    uint32_t reserved;
    uint64_t sid_start;
    uint8_t boot_id[16];
    int64_t sec; /* boot-time clock at authentication */
    int64_t nsec;
};
static_assert(sizeof(ts_record) == 72, "the record's size is part of its format");

constexpr uint16_t ts_version = 1;
constexpr uint16_t ts_disabled = 0x0001; /* invalidated with -k */

/* What the calling process is bound to; false when that cannot be told. */
bool ts_current_binding(bool tty_tickets, ts_binding *out);
/* The file name of a binding's record. */
std::string ts_key(const ts_binding &b);
/* The running boot's identity. */
bool ts_boot_id(uint8_t out[16]);
/* A record of now, for this caller and binding. */
bool ts_fill(ts_record *rec, uid_t uid, uid_t auth_uid, const ts_binding &b);

class ts_store
{
  public:
    ts_store() = default;

    /*
     * Opens the directory, creating it (and what is missing above it) if
     * need be, and checks it. False, with *why set, when it must not be
     * used; the store then honours and writes nothing.
     */
    bool open(const std::string &path, uid_t owner, std::string *why);
    bool usable() const { return dir_.valid(); }

    /*
     * Whether user (uid) has a record for binding b, made with the
     * password of auth_uid, younger than timeout minutes (negative: of any
     * age; 0: never honoured).
     */
    bool honoured(const std::string &user, uid_t uid, uid_t auth_uid, const ts_binding &b,
                  double timeout) const;
    /*
     * Records now as the user's time of authentication for binding b. False
     * (errno set) when it could not be written whole; the old record, if
     * any, stays as it was.
     */
    bool update(const std::string &user, uid_t uid, uid_t auth_uid, const ts_binding &b) const;
    /* Writes a record as it is (for tests that plant one). */
    bool write_record(const std::string &user, const std::string &key, const ts_record &rec) const;
    /*
     * Every record of the user: disabled, or removed. False (errno set)
     * when a record could be neither, and so may still be honoured.
     */
    bool invalidate(const std::string &user, bool remove) const;

    bool lectured(const std::string &user) const;
    /* False (errno set) when the mark could not be made: the lecture comes again. */
    bool set_lectured(const std::string &user) const;

  private:
    unique_fd user_dir(const std::string &user, bool create) const;
    bool read_record(int udir, const std::string &key, ts_record *rec) const;

    unique_fd dir_;
    uid_t owner_ = 0;
};

/* Whether a user name can name a directory of its own. */
bool ts_user_ok(const std::string &user);

#endif
