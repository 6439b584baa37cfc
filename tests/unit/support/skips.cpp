/*
 * Listens to GoogleTest to tell real skips from set-ups that failed. OnTestStart ends the process
 * if the program's or the suite's set-up has failed; otherwise OnTestEnd gathers skipped tests in
 * skips_, and OnTestProgramEnd prints them. The listener is installed by a static initialiser,
 * before main runs.
 */
#include "tests/unit/support/skips.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelo_unit
{

namespace
{

class skip_reporter : public testing::EmptyTestEventListener
{
    struct skip {
        std::string name, reason;
    };
    std::vector<skip> skips_;

    void OnTestStart(const testing::TestInfo &info) override
    {
        const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
        const testing::TestSuite *suite = unit.current_test_suite();
        // Ad hoc results hold the failures recorded outside a test's body, such as those of an
        // environment or of SetUpTestSuite.
        if (!unit.ad_hoc_test_result().Failed() &&
            (suite == nullptr || !suite->ad_hoc_test_result().Failed()))
            return;
        std::printf("[  FAILED  ] %s.%s: the set-up of its suite failed (above)\n",
                    info.test_suite_name(), info.name());
        // _Exit does not flush the stdio buffers, so without this the message could be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }

    void OnTestEnd(const testing::TestInfo &info) override
    {
        const testing::TestResult *r = info.result();
        if (!r->Skipped()) return;
        std::string reason;
        // A test can record several parts; the messages of the skipped ones are joined into one
        // reason.
        for (int i = 0; i < r->total_part_count(); i++) {
            const testing::TestPartResult &part = r->GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr) reason += part.message();
        }
        skips_.push_back({std::string(info.test_suite_name()) + "." + info.name(), reason});
    }

    void OnTestProgramEnd(const testing::UnitTest &unit) override
    {
        /* A failed set-up or tear-down of a suite or of the program fails the run. */
        if (!unit.Passed()) return;
        for (const skip &s : skips_) {
            std::string line = s.reason.empty() ? "no reason given" : s.reason;
            // A reason of several lines must still give one output line for each skip.
            for (char &c : line)
                if (c == '\n') c = ' ';
            std::printf("kelo-skip: %s: %s\n", s.name.c_str(), line.c_str());
        }
        std::fflush(stdout);
    }
};

} // namespace

void report_skips()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    // The listener list takes ownership and deletes the object.
    testing::UnitTest::GetInstance()->listeners().Append(new skip_reporter);
}

namespace
{
/* Every binary linking this file has the listener, whatever its main does. */
const bool installed_at_start = (report_skips(), true);
} // namespace

} // namespace kelo_unit
