/*
 * Seal lines, the chain file's line and SHA-256 digests. Parsers read text
 * from files anyone with root may have edited: every field is checked for
 * its exact form, so a damaged seal is reported as damaged, never read
 * half.
 */
#include "plugins/keloers/iolog/iolog_seal.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace
{
const char hexdigits[] = "0123456789abcdef";
// Stands in the prev_sha256 field of a seal that has no predecessor, so the field count stays the
// same.
const std::string zero_hash(IOLOG_SHA256_HEX, '0');

/* Stream names of the seal, io_fnames without the "/". */
std::string_view file_key(int index)
{
    return std::string_view(io_fnames[index] + 1);
}

// Lower case only, so a digest has a single spelling and can be compared as text.
bool is_hex_digest(std::string_view s)
{
    if (s.size() != IOLOG_SHA256_HEX) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool parse_u64(std::string_view s, std::uint64_t *v)
{
    // The largest 64-bit value has 20 digits. "0" passes but "007" does not, so each number has
    // one spelling.
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
    // from_chars reports a 20-digit value that is too large, and stopping before the end of s
    // means a stray character.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc() && end == s.data() + s.size();
}

/* Splits off the next space-separated word of *rest. */
std::string_view next_word(std::string_view *rest)
{
    // Two spaces in a row give an empty word, which the callers then refuse; after the last word
    // *rest is empty.
    std::size_t sp = rest->find(' ');
    std::string_view word = rest->substr(0, sp);
    rest->remove_prefix(sp == std::string_view::npos ? rest->size() : sp + 1);
    return word;
}

/* "key=value" with the expected key: the value, or false. */
bool keyed(std::string_view word, std::string_view key, std::string_view *value)
{
    // The length test comes first because it keeps word[key.size()] in range. "log=" passes with
    // an empty value, left to the value's own parser.
    if (word.size() <= key.size() || word.substr(0, key.size()) != key || word[key.size()] != '=')
        return false;
    *value = word.substr(key.size() + 1);
    return true;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

iolog_sha256::iolog_sha256() noexcept
{
    SHA256Init(&ctx_);
}

void iolog_sha256::update(const void *data, std::size_t len) noexcept
{
    // An empty string_view may hold a null pointer, so nothing is passed on for zero bytes.
    if (ok_ && len > 0) SHA256Update(&ctx_, static_cast<const std::uint8_t *>(data), len);
}

std::string iolog_sha256::hex() noexcept
{
    std::string out;
    if (!ok_) return out;
    // Finalizing uses up the context, so this works once: later update() calls do nothing and a
    // second hex() returns an empty string.
    ok_ = false;
    std::uint8_t md[SHA256_DIGEST_LENGTH];
    SHA256Final(md, &ctx_);
    try {
        for (const std::uint8_t byte : md) {
            out += hexdigits[byte >> 4];
            out += hexdigits[byte & 0xf];
        }
    } catch (const std::bad_alloc &) {
        // A partly built digest is dropped; callers see only 64 digits or nothing.
        out.clear();
    }
    return out;
}

// Makes any identifier one printable word: "a b" becomes "a%20b" and "%" becomes "%25". A lone "-"
// is escaped because the seal uses it for "no predecessor".
std::string iolog_id_encode(std::string_view id)
{
    if (id == "-") return "%2D";
    std::string out;
    for (unsigned char c : id) {
        if (c > ' ' && c <= '~' && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hexdigits[c >> 4];
            out += hexdigits[c & 0xf];
        }
    }
    return out;
}

bool iolog_id_decode(std::string_view word, std::string &id)
{
    id.clear();
    for (std::size_t i = 0; i < word.size(); i++) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        if (c <= ' ' || c > '~') return false;
        if (c != '%') {
            id += static_cast<char>(c);
            continue;
        }
        // Both digits must be there: with i at 0, "%4" gives 2 >= 2 and is refused, while "%41"
        // gives 2 >= 3 and goes on.
        if (i + 2 >= word.size()) return false;
        int hi = hexval(word[i + 1]), lo = hexval(word[i + 2]);
        if (hi < 0 || lo < 0) return false;
        id += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    /* One identifier, one word: "%41" for "A" is not a way to write it. */
    return !id.empty() && iolog_id_encode(id) == word;
}

// Builds the seal line up to and including "sha256=", the part its own digest covers. The field
// order must match iolog_seal_parse(). On failure out may hold a partial line.
bool iolog_seal_prefix(const iolog_seal &seal, std::string &out) noexcept
{
    try {
        out = "seal 1 prev=";
        out += seal.prev_id.empty() ? std::string("-") : iolog_id_encode(seal.prev_id);
        out += " prev_sha256=";
        out += seal.prev_id.empty() ? zero_hash : seal.prev_sha256;
        out += " log=" + std::to_string(seal.log_size);
        for (int i = 0; i < IOFD_MAX; i++) {
            out += ' ';
            out += file_key(i);
            out += '=' + std::to_string(seal.files[i].size) + ':' + seal.files[i].sha256;
        }
        out += " sha256=";
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// Hashes the two texts as one run with no separator, so both must be cut at the same bytes when
// sealing and when checking. Empty when memory runs out.
std::string iolog_seal_digest(std::string_view log_prefix, std::string_view seal_prefix) noexcept
{
    iolog_sha256 sha;
    sha.update(log_prefix.data(), log_prefix.size());
    sha.update(seal_prefix.data(), seal_prefix.size());
    return sha.hex();
}

// Fields are stored as they are read, so after false seal may be half filled and must not be used.
// errno is set only when memory runs out.
bool iolog_seal_parse(std::string_view line, iolog_seal &seal, std::size_t *prefix_len) noexcept
{
    try {
        std::string_view rest = line, v;
        if (next_word(&rest) != "seal" || next_word(&rest) != "1") return false;
        if (!keyed(next_word(&rest), "prev", &v)) return false;
        if (v == "-") {
            seal.prev_id.clear();
        } else if (!iolog_id_decode(v, seal.prev_id)) {
            return false;
        }
        if (!keyed(next_word(&rest), "prev_sha256", &v) || !is_hex_digest(v)) return false;
        /* The first of a chain has no predecessor's seal to name. */
        if (seal.prev_id.empty() && v != zero_hash) return false;
        seal.prev_sha256.assign(v);
        if (!keyed(next_word(&rest), "log", &v) || !parse_u64(v, &seal.log_size)) return false;
        for (int i = 0; i < IOFD_MAX; i++) {
            if (!keyed(next_word(&rest), file_key(i), &v)) return false;
            std::size_t colon = v.find(':');
            if (colon == std::string_view::npos ||
                !parse_u64(v.substr(0, colon), &seal.files[i].size) ||
                !is_hex_digest(v.substr(colon + 1)))
                return false;
            seal.files[i].sha256.assign(v.substr(colon + 1));
        }
        /* The rest of the line is the digest, nothing after it. */
        std::size_t digest_at = line.size() - rest.size() + 7;
        // A valid rest is 7 + 64 = 71 characters, so digest_at is line.size() - 64 and the prefix
        // ends just after "sha256=", as iolog_seal_prefix() writes it. A trailing newline in line
        // would fail here.
        if (!keyed(rest, "sha256", &v) || !is_hex_digest(v)) return false;
        seal.sha256.assign(v);
        *prefix_len = digest_at;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// Returns the offset of the last complete line that starts with "seal ", or npos. A final line
// without its newline is not considered.
std::size_t iolog_seal_find(std::string_view log_text) noexcept
{
    std::size_t found = std::string_view::npos, pos = 0;
    while (pos < log_text.size()) {
        std::size_t nl = log_text.find('\n', pos);
        if (nl == std::string_view::npos) break;
        if (log_text.substr(pos, 5) == "seal ") found = pos;
        pos = nl + 1;
    }
    return found;
}

bool iolog_file_digest(int fd, iolog_file_seal &out) noexcept
{
    iolog_sha256 sha;
    unsigned char buf[65536];
    std::uint64_t size = 0;
    for (;;) {
        // Reading by position starts at byte 0 and leaves the descriptor's own offset alone; size
        // is both the next position and the count of bytes hashed.
        ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(size));
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) return false;
        if (n == 0) break;
        sha.update(buf, static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    std::string hex = sha.hex();
    if (hex.empty()) {
        errno = ENOMEM;
        return false;
    }
    try {
        // out changes only once everything has succeeded, so a failed call leaves the old pair
        // intact.
        out.sha256 = std::move(hex);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    out.size = size;
    return true;
}

std::string iolog_chain_format(std::string_view id, std::string_view sha256)
{
    return iolog_id_encode(id) + ' ' + std::string(sha256) + '\n';
}

bool iolog_chain_parse(std::string_view text, std::string &id, std::string &sha256)
{
    if (text.empty() || text.back() != '\n') return false;
    text.remove_suffix(1);
    std::size_t sp = text.find(' ');
    // An encoded identifier holds no space, so the first one is the divider. The remainder must be
    // exactly one digest, which also rules out a second line.
    if (sp == std::string_view::npos || !is_hex_digest(text.substr(sp + 1))) return false;
    if (!iolog_id_decode(text.substr(0, sp), id)) return false;
    sha256.assign(text.substr(sp + 1));
    return true;
}

namespace
{
struct flock whole_file(short type)
{
    // Zeroed start and length cover the file from its first byte to its end, however far it grows;
    // open file description locks also need l_pid to be 0.
    struct flock lk {
    };
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    return lk;
}
} // namespace

// The lock belongs to the open file description: it lasts until every duplicate of log_fd is
// closed, forked copies included, and closing another descriptor of the file does not drop it. It
// does not wait if another holder exists.
bool iolog_mark_running(int log_fd) noexcept
{
    struct flock lk = whole_file(F_WRLCK);
    return fcntl(log_fd, F_OFD_SETLK, &lk) == 0;
}

bool iolog_is_running(int log_fd) noexcept
{
    struct flock lk = whole_file(F_WRLCK);
    // The query takes no lock: the kernel puts F_UNLCK in lk when nothing conflicts. A lock held
    // through this same open file description does not conflict, so ask through a separately
    // opened one.
    return fcntl(log_fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
}
