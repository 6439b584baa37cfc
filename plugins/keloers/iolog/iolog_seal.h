/*
 * The seal of a session and the chain of seals: what the I/O plugin writes
 * when a session ends and what the verifier checks.
 *
 * When a session ends, its "log" file gains a last line, the seal:
 *
 *   seal 1 prev=ID prev_sha256=HEX log=N stdin=N:HEX stdout=N:HEX
 *          stderr=N:HEX ttyin=N:HEX ttyout=N:HEX timing=N:HEX sha256=HEX
 *
 * (one line; fields separated by one space). N is a file's size in bytes
 * and HEX its SHA-256 in lower-case hexadecimal, for the six files of the
 * session as they are stored (compressed or not); log=N is the size of the
 * "log" file before the seal line. prev and prev_sha256 name the session
 * sealed before this one in the same session directory ("-" and 64 zeros
 * for the first). The last field is
 *
 *   SHA-256( the first N bytes of "log"  ||  the seal line up to and
 *            including "sha256=" )
 *
 * so it covers the description, every file's digest and the predecessor's
 * seal. The session directory's "chain" file holds the newest seal:
 * "ID HEX\n". Identifiers are written with every byte outside "!" to "~",
 * and "%", as "%XX", and "-" alone as "%2D", so that they are one word.
 *
 * What this proves: a session changed, truncated or removed after it was
 * sealed no longer matches its own seal, its successor's prev_sha256, or
 * the chain file, and the verifier names it. What it does not prove: root
 * can rewrite a whole chain consistently, and the newest sessions together
 * with the chain file can be cut back without a trace on this machine.
 * Copying the chain file's line off the machine (to a log host, a ticket,
 * paper) from time to time is what makes such a rewrite visible: an older
 * copied head must still be a seal of the chain. A session that never
 * ended cleanly (killed by SIGKILL, power lost) has no seal and is
 * reported as unsealed, not verified.
 *
 * Nothing here prints or ends the process.
 */
#ifndef KELOERS_IOLOG_SEAL_H
#define KELOERS_IOLOG_SEAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sha2.h>

#include "plugins/keloers/iolog/iolog.h"

/* Names of the two files of a session directory beside the sessions. */
inline constexpr const char iolog_chain_name[] = "chain";
inline constexpr const char iolog_seq_name[] = "seq";

inline constexpr std::size_t IOLOG_SHA256_HEX = 64;

/* An incremental SHA-256 (libmd's). */
class iolog_sha256
{
  public:
    iolog_sha256() noexcept;
    iolog_sha256(const iolog_sha256 &) = delete;
    iolog_sha256 &operator=(const iolog_sha256 &) = delete;

    /* False once the digest was taken (then update does nothing). */
    bool ok() const noexcept { return ok_; }
    void update(const void *data, std::size_t len) noexcept;
    /* The digest in hexadecimal; empty on failure. The object is spent. */
    std::string hex() noexcept;

  private:
    SHA2_CTX ctx_{};
    bool ok_ = true;
};

/* Size and digest of one stored file. */
struct iolog_file_seal {
    std::uint64_t size = 0;
    std::string sha256;
};

struct iolog_seal {
    std::string prev_id; /* empty for the first session of a chain */
    std::string prev_sha256;
    std::uint64_t log_size = 0;
    std::array<iolog_file_seal, IOFD_MAX> files; /* in io_fnames order */
    std::string sha256;
};

/* The seal line up to and including "sha256=" (no digest, no newline). */
bool iolog_seal_prefix(const iolog_seal &seal, std::string &out) noexcept;

/* The digest the last field holds: over log_text's first log_size bytes and prefix. */
std::string iolog_seal_digest(std::string_view log_prefix, std::string_view seal_prefix) noexcept;

/*
 * Parses a seal line (without its newline). On success prefix_len is the
 * length of the part the digest covers. False for anything else.
 */
bool iolog_seal_parse(std::string_view line, iolog_seal &seal, std::size_t *prefix_len) noexcept;

/*
 * Finds the seal in the text of a "log" file: the last line, ending in a
 * newline, that starts with "seal ". Returns its offset, or npos.
 */
std::size_t iolog_seal_find(std::string_view log_text) noexcept;

/* Size and SHA-256 of what fd holds from offset 0; false with errno. */
bool iolog_file_digest(int fd, iolog_file_seal &out) noexcept;

/*
 * While a session runs, its "log" carries a write lock of the recording
 * kelo's open file description, taken before the file shows under that
 * name; it goes with that kelo however it ends. It tells a running session
 * from one that only looks like it (a planted directory, a session whose
 * kelo died). Nobody waits for it: the verifier only asks, so a kelo its
 * caller stopped holds up no one by it.
 */
bool iolog_mark_running(int log_fd) noexcept;
/* True when another open file description holds the lock on log_fd's file. */
bool iolog_is_running(int log_fd) noexcept;

/* The one-word form of an identifier, and back (false for any other word). */
std::string iolog_id_encode(std::string_view id);
bool iolog_id_decode(std::string_view word, std::string &id);

/* The chain file's line, "ID HEX\n", and back (false for anything else). */
std::string iolog_chain_format(std::string_view id, std::string_view sha256);
bool iolog_chain_parse(std::string_view text, std::string &id, std::string &sha256);

#endif
