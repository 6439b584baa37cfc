/*
 * File names and the two identifier forms of a session.
 */
#include "plugins/keloers/iolog/iolog.h"

#include <cerrno>
#include <cstring>

// The order must match iolog_index. The seal lines also take their keys and key order from this
// table, so a change here changes that format too.
const char *const io_fnames[IOFD_MAX] = {"/stdin", "/stdout", "/stderr",
                                         "/ttyin", "/ttyout", "/timing"};

namespace
{
/* Locale-independent: the identifier's alphabet is fixed. */
bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool all_alnum(std::string_view s)
{
    for (char c : s)
        if (!is_alnum(c)) return false;
    return true;
}

/* Appends s to buf at *len; false (nothing appended) when the NUL would not fit. */
bool append(char *buf, std::size_t size, std::size_t *len, std::string_view s)
{
    // The first test keeps size - *len from wrapping. The >= reserves the NUL: a 9-byte buffer
    // takes the 8 characters of "00/A1/b2" but not 9.
    if (*len >= size || s.size() >= size - *len) return false;
    std::memcpy(buf + *len, s.data(), s.size());
    *len += s.size();
    buf[*len] = '\0';
    return true;
}
} // namespace

bool iolog_is_short_id(std::string_view id) noexcept
{
    return id.size() == IOLOG_ID_LEN && all_alnum(id);
}

bool iolog_id_is_safe(std::string_view id) noexcept
{
    if (id.empty() || id.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The <= also visits the empty component after a final "/". After the last component start is
    // size + 1, which ends the loop.
    while (start <= id.size()) {
        std::size_t end = id.find('/', start);
        if (end == std::string_view::npos) end = id.size();
        // Compares whole components, so "a/.." is refused while "..." and "..a" pass.
        if (id.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool iolog_id_to_path(std::string_view id, char out[IOLOG_ID_PATH_LEN + 1]) noexcept
{
    if (!iolog_is_short_id(id)) return false;
    const char path[] = {id[0], id[1], '/', id[2], id[3], '/', id[4], id[5], '\0'};
    // Copies the NUL as well; out is written only on success.
    std::memcpy(out, path, sizeof path);
    return true;
}

bool iolog_path_to_id(std::string_view rel, char out[IOLOG_ID_LEN + 1]) noexcept
{
    // The length is tested first, since the indexes that follow need all eight characters.
    if (rel.size() != IOLOG_ID_PATH_LEN || rel[2] != '/' || rel[5] != '/') return false;
    const char id[] = {rel[0], rel[1], rel[3], rel[4], rel[6], rel[7], '\0'};
    // Checking the six picked characters also refuses a "/" in any place other than the two tested
    // above.
    if (!iolog_is_short_id(std::string_view(id, IOLOG_ID_LEN))) return false;
    std::memcpy(out, id, sizeof id);
    return true;
}

int iolog_session_path(char *buf, std::size_t size, const char *dir, std::string_view id) noexcept
{
    if (!iolog_id_is_safe(id)) {
        errno = EINVAL;
        return -1;
    }
    char short_path[IOLOG_ID_PATH_LEN + 1];
    std::string_view rel = id;
    // rel now views short_path, which is declared outside this branch so that it outlives the
    // appends below.
    if (iolog_id_to_path(id, short_path)) rel = short_path;
    std::size_t len = 0;
    if (size > 0) buf[0] = '\0';
    // A piece that does not fit is not written at all, so on ENAMETOOLONG buf holds the pieces
    // that did fit, NUL-terminated.
    if (!append(buf, size, &len, dir) || !append(buf, size, &len, "/") ||
        !append(buf, size, &len, rel)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return static_cast<int>(len);
}

int iolog_file_path(char *buf, std::size_t size, std::size_t len, const char *name) noexcept
{
    // len is a copy, so a caller can keep the directory's length and reuse one buffer for each
    // name in turn. On failure buf is unchanged.
    if (len >= size || !append(buf, size, &len, name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return static_cast<int>(len);
}
