/*
 * The stream a caller hands the parser before init_parser is the one read,
 * not standard input, including when the previous parse stopped inside an
 * included file.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tools/keloers_dump.h"
#include "plugins/keloers/lang/parse.h"
#include "tests/unit/policy_lang/policy_test.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/lang/gram.h"

namespace
{

std::string rule(const std::string &user)
{
    return "userspec [WORD(\"" + user +
           "\")]\n  privilege [ALL]\n"
           "    cmndspec ([] : []) {setenv=implied} ALL\n";
}

/* Standard input reads a rule of its own for as long as the fixture lives. */
class ParserInput : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_stdin_ = dup(STDIN_FILENO);
        ASSERT_GE(saved_stdin_, 0);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const char text[] = "fromstdin ALL = ALL\n";
        ASSERT_EQ(write(p[1], text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
        close(p[1]);
        ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
        close(p[0]);
        clearerr(stdin);
    }
    void TearDown() override
    {
        init_parser(nullptr, true);
        yyin = nullptr;
        if (fp_ != nullptr) fclose(fp_);
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
        clearerr(stdin);
    }
    FILE *open(const std::string &path)
    {
        fp_ = fopen(path.c_str(), "r");
        return fp_;
    }
    ScratchDir dir;

  private:
    int saved_stdin_ = -1;
    FILE *fp_ = nullptr;
};

} // namespace

/* The editor's order: open the file, make it the input, then init_parser. */
TEST_F(ParserInput, StreamSetBeforeInitParserIsTheOneParsed)
{
    std::string path = dir.write("keloers", "fromfile ALL = ALL\n");
    FILE *fp = open(path);
    ASSERT_NE(fp, nullptr);
    yyin = fp;
    init_parser(path.c_str(), true);
    EXPECT_EQ(yyin, fp);
    EXPECT_EQ(yyparse(), 0);
    EXPECT_FALSE(parse_error);
    EXPECT_EQ(dump_tree(), rule("fromfile"));
}

TEST_F(ParserInput, MainStreamSurvivesAParseLeftInsideAnInclude)
{
    std::string inc = dir.write("inc", "inner ALL = ALL\n");
    std::string path = dir.write("keloers", "#include " + inc + "\nlater ALL = ALL\n");
    FILE *fp = open(path);
    ASSERT_NE(fp, nullptr);
    yyin = fp;
    init_parser(path.c_str(), true);

    /* Read up to the first token of the included file and stop there. */
    int tok;
    do {
        tok = yylex();
        ASSERT_NE(tok, 0);
        if (tok == WORD) free(yylval.string);
    } while (strcmp(keloers, path.c_str()) == 0);

    init_parser(path.c_str(), true);
    EXPECT_EQ(yyin, fp);
    rewind(fp);
    EXPECT_EQ(yyparse(), 0);
    EXPECT_FALSE(parse_error);
    EXPECT_EQ(dump_tree(), rule("inner") + rule("later"));
}
