/*
 * Seal lines, the chain file's line and the digests behind them.
 */
#include <cerrno>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "plugins/keloers/iolog/iolog_seal.h"

namespace
{
// A string with the shape of a digest, made of one repeated character so that a mixed-up field is
// easy to see.
std::string hex_of(char c)
{
    return std::string(IOLOG_SHA256_HEX, c);
}

// The files differ from one another, so a swap would show: index 3, ttyin, has size 3000 and a
// digest of all '3'.
iolog_seal sample()
{
    iolog_seal s;
    s.prev_id = "00000A";
    s.prev_sha256 = hex_of('a');
    s.log_size = 61;
    for (int i = 0; i < IOFD_MAX; i++) {
        s.files[i].size = static_cast<std::uint64_t>(i) * 1000;
        s.files[i].sha256 = hex_of(static_cast<char>('0' + i));
    }
    s.sha256 = hex_of('f');
    return s;
}
} // namespace

TEST(IologSeal, Sha256OfKnownText)
{
    /* The test vector of the standard. */
    EXPECT_EQ(iolog_seal_digest("ab", "c"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IologSeal, LineRoundTrip)
{
    iolog_seal s = sample();
    std::string prefix;
    // The prefix ends right behind "sha256=", and appending the digest completes the line. The
    // parser returns that same length in covered, which tells a caller which bytes come before the
    // digest.
    ASSERT_TRUE(iolog_seal_prefix(s, prefix));
    // rfind() with position 0 tests whether the line starts with this text.
    EXPECT_EQ(prefix.rfind("seal 1 prev=00000A prev_sha256=" + hex_of('a') + " log=61 stdin=0:", 0),
              0u);
    EXPECT_EQ(prefix.substr(prefix.size() - 7), "sha256=");
    std::string line = prefix + s.sha256;

    iolog_seal back;
    std::size_t covered = 0;
    ASSERT_TRUE(iolog_seal_parse(line, back, &covered));
    EXPECT_EQ(covered, prefix.size());
    EXPECT_EQ(back.prev_id, s.prev_id);
    EXPECT_EQ(back.prev_sha256, s.prev_sha256);
    EXPECT_EQ(back.log_size, 61u);
    for (int i = 0; i < IOFD_MAX; i++) {
        EXPECT_EQ(back.files[i].size, s.files[i].size) << i;
        EXPECT_EQ(back.files[i].sha256, s.files[i].sha256) << i;
    }
    EXPECT_EQ(back.sha256, s.sha256);

    /* The first of a chain has no predecessor. */
    s.prev_id.clear();
    ASSERT_TRUE(iolog_seal_prefix(s, prefix));
    EXPECT_NE(prefix.find(" prev=- prev_sha256=" + hex_of('0') + " "), std::string::npos);
    ASSERT_TRUE(iolog_seal_parse(prefix + s.sha256, back, &covered));
    EXPECT_EQ(back.prev_id, "");
}

TEST(IologSeal, DamagedLinesAreRefused)
{
    std::string prefix;
    ASSERT_TRUE(iolog_seal_prefix(sample(), prefix));
    const std::string good = prefix + hex_of('f');
    // Swaps the first match in a copy of the good line. The text to replace must occur there, as
    // replace() throws when find() comes back with npos.
    auto with = [&](const std::string &from, const std::string &to) {
        std::string l = good;
        l.replace(l.find(from), from.size(), to);
        return l;
    };
    // Each entry departs from the good line in one respect. A value has a single accepted
    // spelling, hence the refusal of "061" and of upper-case digests, which would otherwise read
    // as the same seal.
    const std::string cases[] = {
        good.substr(0, good.size() - 1), /* digest one short */
        good + " extra",                 /* trailing field */
        good + " ",                      /* trailing space */
        with("seal 1", "seal 2"),        /* unknown version */
        with("log=61", "log=061"),       /* not the canonical number */
        with("log=61", "log=-1"),        /* negative */
        with("log=61", "log=99999999999999999999"),
        with(" stdout=", " stdot="), /* misnamed file */
        with("ttyin=3000:", "ttyin=3000;"),
        with("prev=00000A", "prev=%zz"), /* bad escape */
        with("prev=00000A", "prev=%4"),  /* cut escape */
        with(hex_of('a'), hex_of('A')),  /* upper-case digest */
        with(" timing=", "  timing="),   /* two spaces */
        /* a first session naming a predecessor's seal */
        with("prev=00000A prev_sha256=" + hex_of('a'), "prev=- prev_sha256=" + hex_of('a')),
    };
    for (const auto &line : cases) {
        iolog_seal s;
        std::size_t covered;
        EXPECT_FALSE(iolog_seal_parse(line, s, &covered)) << line;
    }
}

TEST(IologSeal, FindsTheLastSealLine)
{
    EXPECT_EQ(iolog_seal_find("1:a:b::t\n/\ncmd\n"), std::string_view::npos);
    // The result is the offset of the seal's first byte: 9 + 2 + 4 = 15. In the next check the
    // third line, the command, itself looks like a seal, and the later one at 9 + 2 + 9 = 20 wins.
    EXPECT_EQ(iolog_seal_find("1:a:b::t\n/\ncmd\nseal 1 x\n"), 15u);
    EXPECT_EQ(iolog_seal_find("1:a:b::t\n/\nseal 1 a\nseal 1 b\n"), 20u);
    /* A seal cut before its newline is no seal. */
    EXPECT_EQ(iolog_seal_find("1:a:b::t\n/\ncmd\nseal 1 x"), std::string_view::npos);
}

TEST(IologSeal, IdentifiersBecomeOneWord)
{
    // Spaces, percent signs and control characters are escaped to keep the identifier one word. A
    // lone "-" is escaped too, because in a seal it means that there is no predecessor; within a
    // longer name it stays.
    struct {
        const char *id, *word;
    } cases[] = {
        {"00/00/01", "00/00/01"}, {"a b", "a%20b"},       {"50%", "50%25"}, {"-", "%2D"},
        {"x-y", "x-y"},           {"t\n\x7f", "t%0a%7f"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(iolog_id_encode(c.id), c.word) << c.id;
        std::string back;
        ASSERT_TRUE(iolog_id_decode(c.word, back)) << c.word;
        EXPECT_EQ(back, c.id);
    }
    std::string id;
    // Decoding takes nothing the encoder would not write: "%41" is a letter that needs no escape,
    // "%0A" has the wrong case, and the hyphen in "x%2D" does not stand alone.
    for (const char *bad : {"", "a b", "%", "%2", "%g0", "\x80", "%41", "%0A", "x%2D"})
        EXPECT_FALSE(iolog_id_decode(bad, id)) << bad;
}

TEST(IologSeal, ChainLine)
{
    EXPECT_EQ(iolog_chain_format("a b", hex_of('1')), "a%20b " + hex_of('1') + "\n");
    std::string id, sha;
    ASSERT_TRUE(iolog_chain_parse("000001 " + hex_of('2') + "\n", id, sha));
    EXPECT_EQ(id, "000001");
    EXPECT_EQ(sha, hex_of('2'));
    // In turn: no newline, a space behind the digest, an empty identifier, no digest, and nothing
    // at all. Requiring the newline lets a line that was cut short be told from a whole one.
    const std::string bad_lines[] = {"000001 " + hex_of('2'), "000001 " + hex_of('2') + " \n",
                                     " " + hex_of('2') + "\n", "000001\n", "\n"};
    for (const auto &bad : bad_lines)
        EXPECT_FALSE(iolog_chain_parse(bad, id, sha)) << bad;
}

TEST(IologSeal, FileDigestReadsFromTheStart)
{
    char path[] = "/tmp/iolog-seal-XXXXXX";
    unique_fd fd(mkstemp(path));
    ASSERT_TRUE(fd.valid());
    unlink(path);
    ASSERT_EQ(write(fd.get(), "abc", 3), 3);
    iolog_file_seal f;
    // The write left the offset at 3. Reading on from there would give size 0 and the digest of
    // nothing.
    ASSERT_TRUE(iolog_file_digest(fd.get(), f));
    EXPECT_EQ(f.size, 3u);
    EXPECT_EQ(f.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
