#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <libintl.h>

#include "common/alloc.h"
#include "common/kelo_config.h"
#include "common/kelo_util.h"

namespace
{

TEST(Textdomain, BindsTheLibraryDomainBesideTheProgramOne)
{
    kelo_bind_textdomain("keloers");
    EXPECT_STREQ(textdomain(nullptr), "keloers");
    EXPECT_STREQ(bindtextdomain("kelo", nullptr), LOCALEDIR);
    EXPECT_STREQ(bindtextdomain("keloers", nullptr), LOCALEDIR);
    textdomain("messages");
}

/* The compiled catalogue of the build tree is used as installed; the
 * library's messages come from "kelo" whichever domain is current. */
TEST(TextdomainDeathTest, LibraryMessagesAreTranslatedInDomainKelo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "de", 1);
            setlocale(LC_ALL, "C.UTF-8");
            bindtextdomain("kelo", KELO_TEST_LOCALEDIR);
            textdomain("keloers");
            emalloc2(size_t{1} << 32, size_t{1} << 32);
        },
        testing::ExitedWithCode(1), "^kelo: interner Fehler, Überlauf in emalloc2\\(\\)\n");
}

} // namespace
