/*
 * Terminal size: the window size of standard error when it is a terminal,
 * else LINES and COLUMNS, else 24 by 80.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "src/kelo.h"

namespace
{

/* Points standard error somewhere else for the life of the object. */
class stderr_on
{
  public:
    // The original descriptor is duplicated before dup2 overwrites standard error, since after
    // that there would be no way back to it.
    explicit stderr_on(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
    ~stderr_on()
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    // A copy would hold the same saved descriptor, so two destructors would restore from it and
    // close it twice.
    stderr_on(const stderr_on &) = delete;
    stderr_on &operator=(const stderr_on &) = delete;

  private:
    int saved_;
};

// Null unsets the variable, which is a different case from setting it to an empty string.
void set_env(const char *name, const char *value)
{
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}

struct env_case {
    const char *lines;
    const char *columns;
    int rows;
    int cols;
};

class TtysizeFromEnvironment : public testing::TestWithParam<env_case>
{
};

TEST_P(TtysizeFromEnvironment, UsesPositiveDecimalsOrDefaults)
{
    const env_case &c = GetParam();
    // A regular file is not a terminal, so the window size query fails here even when the tests
    // are run from a terminal.
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    stderr_on redirect(fileno(file));
    set_env("LINES", c.lines);
    set_env("COLUMNS", c.columns);

    int rows = -1, cols = -1;
    get_ttysize(&rows, &cols);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(cols, c.cols);
    unsetenv("LINES");
    unsetenv("COLUMNS");
    fclose(file);
}

// Each variable falls back by itself: "40x" is refused as a whole and gives 24 rows, while the
// valid "100" beside it still gives 100 columns. Zero, negative, empty and overflowing values also
// count as unset.
INSTANTIATE_TEST_SUITE_P(Cases, TtysizeFromEnvironment,
                         testing::Values(env_case{nullptr, "132", 24, 132},
                                         env_case{"0", nullptr, 24, 80},
                                         env_case{"abc", "-5", 24, 80},
                                         env_case{"40x", "100", 24, 100}, env_case{"", "", 24, 80},
                                         env_case{"99999999999999", "7", 24, 7},
                                         env_case{"50", "200", 50, 200}));

TEST(Ttysize, TerminalOnStandardErrorWinsOverEnvironment)
{
    int master, slave;
    struct winsize ws = {};
    // The size differs from both the 10 by 10 in the environment and the 24 by 80 default, so the
    // result shows which source was used.
    ws.ws_row = 33;
    ws.ws_col = 101;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    stderr_on redirect(slave);
    setenv("LINES", "10", 1);
    setenv("COLUMNS", "10", 1);

    int rows = 0, cols = 0;
    get_ttysize(&rows, &cols);
    EXPECT_EQ(rows, 33);
    EXPECT_EQ(cols, 101);
    unsetenv("LINES");
    unsetenv("COLUMNS");
    close(slave);
    close(master);
}

TEST(Ttysize, TerminalWithZeroSizeFallsBackToEnvironment)
{
    int master, slave;
    // The zeroed size makes the terminal report 0 by 0, so LINES supplies 30 and the unset COLUMNS
    // leaves the default 80.
    struct winsize ws = {};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    stderr_on redirect(slave);
    setenv("LINES", "30", 1);
    unsetenv("COLUMNS");

    int rows = 0, cols = 0;
    get_ttysize(&rows, &cols);
    EXPECT_EQ(rows, 30);
    EXPECT_EQ(cols, 80);
    unsetenv("LINES");
    close(slave);
    close(master);
}

} // namespace
