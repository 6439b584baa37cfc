/*
 * Session files: what is on the disk decodes at every sync point, a
 * failure cuts back to one, and the digest is the file's.
 */
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/keloers/io/io_sink.h"
#include "tests/unit/io/scratch.h"

namespace
{

// O_EXCL makes this fail if the name already exists, so a test starts from a file that it made
// itself and that is empty.
unique_fd create(const std::string &path)
{
    return open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
}

/* Text that compresses, with some noise so that deflate emits real blocks. */
std::string output(std::size_t n, unsigned seed)
{
    // The generator is seeded by the caller, so the same n and seed give the same text on a later
    // run.
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < n)
        out += "line " + std::to_string(rng() % 100000) + " of the command's output\n";
    // The loop stops at or past n, so the last line is cut to return exactly n bytes.
    out.resize(n);
    return out;
}

// Decodes the first len bytes from a separate copy, so the file the sink still holds open is left
// as it is.
std::string prefix_of(const std::string &path, std::size_t len, const std::string &copy)
{
    write_file(copy, read_file(path).substr(0, len));
    return read_stream(copy);
}

std::string file_sha(const std::string &path)
{
    unique_fd fd = open_fd(path.c_str(), O_RDONLY);
    iolog_file_seal f;
    return iolog_file_digest(fd.get(), f) ? f.sha256 : "";
}
} // namespace

TEST(IoSink, EverySyncPointDecodes)
{
    scratch s;
    io_sink sink;
    sink.open(create(s / "ttyout"), 1);
    std::string sent;
    for (unsigned i = 0; i < 40; i++) {
        // Sizes run from 1000 to 30999 bytes without a pattern: i = 3 gives 24757, i = 4 wraps
        // round to 2676.
        std::string chunk = output(1000 + i * 7919 % 30000, i);
        ASSERT_TRUE(sink.write(chunk.data(), chunk.size()));
        sent += chunk;
        // Apart from the first, a sync point closes three chunks. The last one falls at i = 39, so
        // finish() below has no pending data to write.
        if (i % 3 == 0) {
            ASSERT_TRUE(sink.sync());
            ASSERT_EQ(prefix_of(s / "ttyout", sink.size(), s / "copy"), sent) << i;
        }
    }
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(read_stream(s / "ttyout"), sent);
    EXPECT_EQ(sink.digest(), file_sha(s / "ttyout"));
    EXPECT_EQ(sink.size(), read_file(s / "ttyout").size());
}

TEST(IoSink, AFileReadToItsEndIsCompleteAtEverySyncPoint)
{
    scratch s;
    io_sink timing, stream;
    // The third argument is what sets the two sinks apart: with it a sync point also ends the gzip
    // data, without it the file stays open-ended until finish().
    timing.open(create(s / "timing"), 1, true);
    stream.open(create(s / "ttyout"), 1);
    std::string sent;
    for (unsigned i = 0; i < 5; i++) {
        std::string rec = "4 0.000100000 " + std::to_string(i) + "\n";
        ASSERT_TRUE(timing.write(rec.data(), rec.size()));
        ASSERT_TRUE(stream.write(rec.data(), rec.size()));
        sent += rec;
        ASSERT_TRUE(timing.sync());
        ASSERT_TRUE(stream.sync());
        EXPECT_TRUE(gzip_complete(s / "timing")) << i;
        EXPECT_EQ(read_stream(s / "timing"), sent);
        /* A sync point alone decodes, but the reader sees the cut. */
        EXPECT_FALSE(gzip_complete(s / "ttyout")) << i;
    }
    // The last sync already completed the file, so finish() must add no bytes to it.
    const std::uint64_t before = timing.size();
    ASSERT_TRUE(timing.finish());
    EXPECT_EQ(timing.size(), before) << "no empty member at the end";
    ASSERT_TRUE(stream.finish());
    EXPECT_TRUE(gzip_complete(s / "ttyout"));
}

TEST(IoSink, RollbackCutsToTheLastSyncPoint)
{
    scratch s;
    io_sink sink;
    sink.open(create(s / "stdout"), 1);
    std::string kept = output(5000, 1), lost = output(3 << 20, 2);
    ASSERT_TRUE(sink.write(kept.data(), kept.size()));
    ASSERT_TRUE(sink.sync());
    const std::uint64_t synced = sink.size();
    /* Enough that deflate writes part of it out before any sync point. */
    ASSERT_TRUE(sink.write(lost.data(), lost.size()));
    // Checks the premise: unless unsynced bytes have reached the disk, rollback() would have
    // nothing to cut and the test would prove nothing.
    ASSERT_GT(read_file(s / "stdout").size(), synced);
    sink.rollback();
    EXPECT_EQ(read_file(s / "stdout").size(), synced);
    EXPECT_EQ(read_stream(s / "stdout"), kept);
    // A rolled back sink takes no more data, so nothing can follow the point it was cut to.
    EXPECT_FALSE(sink.write("x", 1));
}

TEST(IoSink, PlainAndUnusedFiles)
{
    scratch s;
    io_sink plain, unused;
    // Level 0 stores the bytes as they come, without a gzip wrapper, so the file can be compared
    // with the input directly.
    plain.open(create(s / "stdin"), 0);
    unused.open(create(s / "stderr"), 1);
    ASSERT_TRUE(plain.write("abc", 3));
    EXPECT_EQ(read_file(s / "stdin"), "abc") << "plain bytes are in the file at once";
    ASSERT_TRUE(plain.write("def", 3));
    ASSERT_TRUE(plain.finish());
    // Neither sync() nor finish() may write so much as a gzip header here, and the digest is then
    // that of zero bytes.
    ASSERT_TRUE(unused.sync());
    ASSERT_TRUE(unused.finish());
    EXPECT_EQ(read_file(s / "stdin"), "abcdef");
    EXPECT_EQ(plain.digest(), file_sha(s / "stdin"));
    EXPECT_EQ(read_file(s / "stderr"), "") << "a stream that got nothing stays empty";
    EXPECT_EQ(unused.digest(), file_sha(s / "stderr"));
}
