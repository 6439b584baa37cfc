#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <string>

#include "common/alloc.h"
#include "common/gettext.h"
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

/* What is logged reads as the sources write it, whatever the caller's language. */
TEST(Textdomain, UntranslatedGivesTheOriginalForTheLog)
{
    setenv("LANGUAGE", "de", 1);
    setlocale(LC_ALL, "C.UTF-8");
    bindtextdomain("kelo", KELO_TEST_LOCALEDIR);
    const std::string shown = U_("unable to allocate memory");
    const std::string logged =
        untranslated([] { return std::string(U_("unable to allocate memory")); });
    const std::string err = untranslated([] { return std::string(std::strerror(ENOENT)); });
    /* and the caller's language again afterwards */
    const std::string again = U_("unable to allocate memory");
    unsetenv("LANGUAGE");
    setlocale(LC_ALL, "C");
    bindtextdomain("kelo", LOCALEDIR);

    EXPECT_EQ(shown, "Speicher kann nicht zugewiesen werden");
    EXPECT_EQ(logged, "unable to allocate memory");
    EXPECT_EQ(err, "No such file or directory");
    EXPECT_EQ(again, shown);
}

} // namespace
