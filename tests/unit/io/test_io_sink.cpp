/*
 * Session files: what is on the disk decodes at every sync point, a
 * failure cuts back to one, the digest is the file's, and room is taken
 * before data.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/keloers/io/io_sink.h"
#include "tests/unit/io/scratch.h"

namespace
{

// O_EXCL makes an existing file an error, so each sink starts on an empty one. The descriptor is
// write-only; the checks read through the path instead.
unique_fd create(const std::string &path)
{
    return open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
}

/* Text that compresses, with some noise so that deflate emits real blocks. */
std::string output(std::size_t n, unsigned seed)
{
    // The standard fixes mt19937's output for a given seed, so a failing case repeats exactly. The
    // final resize may cut the last line short.
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < n)
        out += "line " + std::to_string(rng() % 100000) + " of the command's output\n";
    out.resize(n);
    return out;
}

// Decodes only the first len raw bytes, by way of a copy: what a reader would find had the file
// ended there.
std::string prefix_of(const std::string &path, std::size_t len, const std::string &copy)
{
    write_file(copy, read_file(path).substr(0, len));
    return read_stream(copy);
}

// The digest computed afresh from the disk, to hold against the one the sink kept while writing.
// Empty if the file cannot be digested.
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
        // Sizes run from 1000 to 30999: i = 1 gives 1000 + 7919 = 8919, and i = 4 gives 1000 +
        // 31676 % 30000 = 2676.
        std::string chunk = output(1000 + i * 7919 % 30000, i);
        ASSERT_TRUE(sink.write(chunk.data(), chunk.size()));
        sent += chunk;
        // Up to two chunks wait between sync points, so a sync must bring out the data of several
        // writes and not just the last.
        if (i % 3 == 0) {
            ASSERT_TRUE(sink.sync());
            // size() right after sync() is the length up to which the file must decode to all that
            // was sent.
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
    // The third argument is the difference under test: with it each sync point ends the gzip data
    // completely, without it the data only decodes that far.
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
    const std::uint64_t before = timing.size();
    // The sync before already completed the file, so finish() must add nothing here, while the
    // other sink still needs it to become complete.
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
    // 5000 bytes to keep, then 3 MiB to lose.
    std::string kept = output(5000, 1), lost = output(3 << 20, 2);
    ASSERT_TRUE(sink.write(kept.data(), kept.size()));
    ASSERT_TRUE(sink.sync());
    const std::uint64_t synced = sink.size();
    /* Enough that deflate writes part of it out before any sync point. */
    ASSERT_TRUE(sink.write(lost.data(), lost.size()));
    // Without bytes beyond the sync point there would be nothing to cut, and the checks below
    // would prove nothing.
    ASSERT_GT(read_file(s / "stdout").size(), synced);
    sink.rollback();
    EXPECT_EQ(read_file(s / "stdout").size(), synced);
    EXPECT_EQ(read_stream(s / "stdout"), kept);
    // A sink that was rolled back takes no more data, so nothing can follow the cut.
    EXPECT_FALSE(sink.write("x", 1));
}

TEST(IoSink, PlainAndUnusedFiles)
{
    scratch s;
    io_sink plain, unused;
    plain.open(create(s / "stdin"), 0);
    unused.open(create(s / "stderr"), 1);
    ASSERT_TRUE(plain.write("abc", 3));
    // Read before any sync() or finish(), since plain data must not wait for either.
    EXPECT_EQ(read_file(s / "stdin"), "abc") << "plain bytes are in the file at once";
    ASSERT_TRUE(plain.write("def", 3));
    ASSERT_TRUE(plain.finish());
    // Neither a sync nor the end may write a gzip header or trailer when no data came.
    ASSERT_TRUE(unused.sync());
    ASSERT_TRUE(unused.finish());
    EXPECT_EQ(read_file(s / "stdin"), "abcdef");
    EXPECT_EQ(plain.digest(), file_sha(s / "stdin"));
    EXPECT_EQ(read_file(s / "stderr"), "") << "a stream that got nothing stays empty";
    EXPECT_EQ(unused.digest(), file_sha(s / "stderr"));
}

/*
 * Room is promised before data: under a file-size limit, reserve refuses
 * what would not fit, and everything it admitted is written whole, even
 * incompressible data through deflate and the end of the stream. The
 * process's own limit is set to the same size, so a promise broken would
 * show as a failed write.
 */
class IoSinkRoom : public testing::TestWithParam<int>
{
};

TEST_P(IoSinkRoom, RefusesWhatWouldNotFitAndWritesAllItTook)
{
    scratch s;
    constexpr std::uint64_t limit = 64 * 1024;
    io_sink sink;
    sink.open(create(s / "stdout"), GetParam());
    // The sink's own limit is what reserve() answers from; the process limit set below only
    // catches a promise it could not keep.
    sink.limit(limit);

    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
    struct rlimit saved, small;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    small = saved;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    std::mt19937 rng(7);
    std::string taken;
    bool refused = false;
    for (unsigned i = 0; i < 1000 && !refused; i++) {
        // Chunks of 500 to 4499 bytes; i = 5 gives 500 + 4885 % 4000 = 1385. Every second one is
        // overwritten with random bytes, which deflate cannot shrink.
        std::string chunk = output(500 + i * 977 % 4000, i);
        if (i % 2 == 0) {
            for (char &c : chunk)
                c = static_cast<char>(rng());
        }
        // reserve() comes before each write, and a refusal leaves EFBIG in errno, checked at once
        // before another call can change it.
        if (!sink.reserve(chunk.size())) {
            EXPECT_EQ(errno, EFBIG);
            refused = true;
            break;
        }
        EXPECT_TRUE(sink.write(chunk.data(), chunk.size())) << "admitted, so it fits";
        taken += chunk;
        // Syncing only every fifth chunk leaves data pending in between, so reserve() has to count
        // what was admitted but is not in the file yet.
        if (i % 5 == 4) {
            EXPECT_TRUE(sink.sync());
        }
    }
    EXPECT_TRUE(sink.sync()) << "what waited for the sync point fits too";
    // reserve(0) asks for room for the end of the stream alone. If it is refused, finish() is not
    // called, and the completeness check below is left out.
    const bool ends = sink.reserve(0) && sink.finish();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);

    EXPECT_TRUE(refused);
    EXPECT_LE(read_file(s / "stdout").size(), limit);
    // Guards against a sink that keeps its promise by refusing far too early: more than 32768
    // bytes must have been taken.
    EXPECT_GT(taken.size(), limit / 2);
    EXPECT_EQ(read_stream(s / "stdout"), taken);
    if (ends && GetParam() != 0) {
        EXPECT_TRUE(gzip_complete(s / "stdout"));
    }
}

TEST_P(IoSinkRoom, DiskSpaceIsTakenAheadAndGivenBackAtTheEnd)
{
    scratch s;
    io_sink sink;
    sink.open(create(s / "ttyout"), GetParam());
    const std::string chunk = output(3000, 3);
    ASSERT_TRUE(sink.reserve(chunk.size()));
    struct stat sb;
    ASSERT_EQ(stat((s / "ttyout").c_str(), &sb), 0);
    // The space is allocated but the length stays 0, so a reader does not see a tail of zeros.
    EXPECT_EQ(sb.st_size, 0);
    // st_blocks counts units of 512 bytes, so at least 512 of them must be held.
    EXPECT_GE(sb.st_blocks * 512, 256 * 1024) << "allocated beyond the end, before any write";
    ASSERT_TRUE(sink.write(chunk.data(), chunk.size()));
    ASSERT_TRUE(sink.sync());
    ASSERT_TRUE(sink.reserve(0));
    ASSERT_TRUE(sink.finish());
    ASSERT_EQ(stat((s / "ttyout").c_str(), &sb), 0);
    // The size rounded up to whole 4096-byte blocks: 3000 bytes give (3000 + 4095) / 4096 = 1
    // block, so 4096 bytes at most.
    EXPECT_LE(sb.st_blocks * 512, (sb.st_size + 4095) / 4096 * 4096) << "and given back";
    EXPECT_EQ(read_stream(s / "ttyout"), chunk);
}

// The parameter goes straight to open(): 0 writes plain bytes, 1 compresses.
INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, IoSinkRoom, ::testing::Values(0, 1),
                         [](const auto &p) { return p.param ? "gzip" : "plain"; });
