/*
 * Checks the two builders behind an event record: event_uuid for identifiers, and event_frame,
 * which wraps JSON text in a syslog header and puts the message length in front. Fixed times and
 * arguments make the framed text predictable, so it can be compared byte by byte.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "plugins/keloers/events/event_record.h"

namespace
{
TEST(EventUuid, IsARandomVersionFourUuid)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string id;
        ASSERT_TRUE(event_uuid(id));
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k : {8u, 13u, 18u, 23u})
            EXPECT_EQ(id[k], '-');
        // In the 8-4-4-4-12 layout this digit is the version, and digit 19 carries the variant:
        // its top bits are 10, which leaves 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(EventRecord, IsOneOctetCountedRfc5424Message)
{
    const struct timespec when = {1799999999, 123456789};
    std::string rec;
    // The priority is facility 4 times 8 plus severity 5, so 37. The nanoseconds are cut, not
    // rounded, to six digits.
    ASSERT_TRUE(event_frame(rec, 4 << 3 | 5, when, "web1.example", "kelo", 42, R"({"a":1})"));
    const std::string msg = "<37>1 2027-01-15T07:59:59.123456Z web1.example kelo 42 - - "
                            "@cee:{\"a\":1}";
    EXPECT_EQ(rec, std::to_string(msg.size()) + " " + msg);
}

TEST(EventRecord, AHostThatIsNoHeaderWordIsSentAsDash)
{
    const struct timespec when = {0, 0};
    for (const char *host : {"", "two words", "new\nline", "caf\xc3\xa9"}) {
        std::string rec;
        ASSERT_TRUE(event_frame(rec, 13, when, host, "kelo", 1, "{}"));
        EXPECT_NE(rec.find("Z - kelo 1 - - @cee:{}"), std::string::npos) << rec;
    }
}

TEST(EventRecord, ARecordPastTheBoundIsNotMade)
{
    const struct timespec when = {0, 0};
    std::string rec = "unchanged";
    // The JSON alone fills the bound, so any header exceeds it.
    const std::string json(event_record_max, 'x');
    errno = 0;
    EXPECT_FALSE(event_frame(rec, 13, when, "h", "kelo", 1, json));
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(rec, "unchanged");
    /* Just below the bound it is made, and is exactly as long as it says. */
    const std::string fits(event_record_max - 100, 'x');
    ASSERT_TRUE(event_frame(rec, 13, when, "h", "kelo", 1, fits));
    EXPECT_LE(rec.size(), event_record_max);
    const std::size_t space = rec.find(' ');
    // The count covers neither its own digits nor the space after them.
    EXPECT_EQ(std::stoul(rec.substr(0, space)), rec.size() - space - 1);
}
} // namespace
