/* The main of every unit test binary that has none of its own. */
#include <gtest/gtest.h>

#include "tests/unit/support/skips.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    kelo_unit::report_skips();
    return RUN_ALL_TESTS();
}
