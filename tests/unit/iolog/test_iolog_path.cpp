/*
 * Names and identifier forms of a session.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "plugins/keloers/iolog/iolog.h"

namespace
{
// Returns the path, or "error " and the errno value, so one comparison covers both outcomes. A
// size below that of buf tests the length limit.
std::string session_path(const char *dir, const char *id, std::size_t size = IOLOG_PATH_MAX)
{
    char buf[IOLOG_PATH_MAX];
    int n = iolog_session_path(buf, size, dir, id);
    if (n < 0) return "error " + std::to_string(errno);
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buf));
    return buf;
}
} // namespace

TEST(IologPath, NamesInIndexOrder)
{
    // The order matters because a timing record stores the index and not the name: 4 stands for
    // ttyout. The log file has no index and is kept out of the table.
    const char *want[] = {"/stdin", "/stdout", "/stderr", "/ttyin", "/ttyout", "/timing"};
    for (int i = 0; i < IOFD_MAX; i++)
        EXPECT_STREQ(io_fnames[i], want[i]) << i;
    EXPECT_STREQ(iolog_log_name, "/log");
}

TEST(IologPath, IdentifierForms)
{
    // Six letters or digits are split into pairs; other identifiers are appended to the directory
    // as written.
    struct {
        const char *id;
        const char *path;
    } cases[] = {
        {"0000a1", "/d/00/00/a1"},
        {"00A1b2", "/d/00/A1/b2"},
        {"000/a1", "/d/000/a1"},   /* six characters, not all letters or digits */
        {"0000a", "/d/0000a"},     /* five */
        {"0000a12", "/d/0000a12"}, /* seven */
        {"archive/old", "/d/archive/old"},
        {"a..b", "/d/a..b"}, /* not a ".." component */
        {"/abs", "/d//abs"}, /* still below the directory */
    };
    for (const auto &c : cases)
        EXPECT_EQ(session_path("/d", c.id), c.path) << c.id;
}

TEST(IologPath, RefusesWhatLeavesTheDirectory)
{
    const std::string einval = "error " + std::to_string(EINVAL);
    // A ".." component is refused wherever it stands, even in "a/../b", which would resolve to a
    // place below the directory.
    for (const char *id : {"..", "../x", "x/..", "a/../b", "a/b/../../..", ""})
        EXPECT_EQ(session_path("/d", id), einval) << id;
    // The length is given because a plain literal would end at the NUL, as it would for the system
    // calls that later take the path.
    EXPECT_FALSE(iolog_id_is_safe(std::string_view("a\0b", 3)));
    EXPECT_TRUE(iolog_id_is_safe("..."));
    EXPECT_TRUE(iolog_id_is_safe("x/.../y"));
}

TEST(IologPath, TooLongPaths)
{
    const std::string toolong = "error " + std::to_string(ENAMETOOLONG);
    /* "/d/00/00/a1" is 11 characters: 12 bytes fit, 11 do not. */
    EXPECT_EQ(session_path("/d", "0000a1", 12), "/d/00/00/a1");
    EXPECT_EQ(session_path("/d", "0000a1", 11), toolong);
    EXPECT_EQ(session_path("/d", "0000a1", 0), toolong);

    // The first 11 characters are the session's directory, and the file name is written over what
    // follows: 11 + 7 = 18 for "/timing", 11 + 4 = 15 for "/log".
    char buf[20] = "/d/00/00/a1/ttyout";
    EXPECT_EQ(iolog_file_path(buf, sizeof buf, 11, "/timing"), 18);
    EXPECT_STREQ(buf, "/d/00/00/a1/timing");
    EXPECT_EQ(iolog_file_path(buf, sizeof buf, 11, "/log"), 15);
    EXPECT_STREQ(buf, "/d/00/00/a1/log");
    errno = 0;
    // The 18 characters need a 19th byte for the terminating NUL.
    EXPECT_EQ(iolog_file_path(buf, 18, 11, "/timing"), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(IologPath, IdAndPathRoundTrip)
{
    char path[IOLOG_ID_PATH_LEN + 1];
    char id[IOLOG_ID_LEN + 1];
    ASSERT_TRUE(iolog_id_to_path("00003f", path));
    EXPECT_STREQ(path, "00/00/3f");
    ASSERT_TRUE(iolog_path_to_id(path, id));
    EXPECT_STREQ(id, "00003f");
    // Accepted is just two characters, slash, two, slash, two. These are too short, too long, or
    // have a wrong character in one of the places.
    for (const char *rel :
         {"00/00/3", "00/00/3f/", "00/00-3f", "0/000/3f", "00/0./3f", "archive/old"})
        EXPECT_FALSE(iolog_path_to_id(rel, id)) << rel;
    EXPECT_FALSE(iolog_id_to_path("000/a1", path));
}
