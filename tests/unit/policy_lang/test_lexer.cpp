/*
 * Checks how policy text is split into tokens, without looking at the grammar. toks runs a text
 * through the lexer and folds the result into one line, which is compared with an expected string.
 * Most inputs are rows of a table; two more tests build their input with an explicit length
 * because it contains a NUL byte. Many rows show that the same characters give different tokens
 * depending on what came before them.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/policy_lang/policy_test.h"

namespace
{

/* The token stream of text on one line, tokens separated by " | ". */
std::string toks(const std::string &text)
{
    // lex_text puts one token on a line, so "ALL" and "EOL" on two lines become "ALL | EOL". The
    // separator is added only once out holds something, and a text without tokens gives an empty
    // string.
    std::istringstream in(lex_text(text));
    std::string line, out;
    while (std::getline(in, line))
        out += (out.empty() ? "" : " | ") + line;
    return out;
}

struct lex_case {
    const char *name;
    // A C string, so the input ends at its first NUL; text with a NUL inside cannot be a row here.
    const char *in;
    // A token's text is in double quotes, with a second quoted string for a command's arguments.
    // Single characters are in single quotes, and ERROR stands where the lexer could not accept
    // the input.
    const char *tokens;
};

const lex_case lex_cases[] = {
    {"command with arguments", "root ALL = /bin/ls -l  /tmp\n",
     "WORD \"root\" | ALL | '=' | COMMAND \"/bin/ls\" \"-l /tmp\" | EOL"},
    {"directory takes no arguments", "u ALL = /usr/bin/\n",
     "WORD \"u\" | ALL | '=' | COMMAND \"/usr/bin/\" | EOL"},
    {"escaped comma joins, escaped star stays", "u ALL = /bin/echo a\\,b\\*\n",
     "WORD \"u\" | ALL | '=' | COMMAND \"/bin/echo\" \"a,b\\\\*\" | EOL"},
    {"equals inside an argument", "u ALL = /bin/echo a=b\n",
     "WORD \"u\" | ALL | '=' | COMMAND \"/bin/echo\" \"a=b\" | EOL"},
    {"equals ends the arguments", "u ALL = /bin/echo a = b\n",
     "WORD \"u\" | ALL | '=' | COMMAND \"/bin/echo\" \"a\" | '=' | WORD \"b\" | EOL"},
    {"comment after arguments", "u ALL = /bin/echo hi # note\n",
     "WORD \"u\" | ALL | '=' | COMMAND \"/bin/echo\" \"hi\" | EOL"},
    {"escaped blank in a path", "u ALL = /bin/my\\ prog x\n",
     "WORD \"u\" | ALL | '=' | COMMAND \"/bin/my prog\" \"x\" | EOL"},
    {"keloedit with file arguments", "u ALL = keloedit /etc/*\n",
     "WORD \"u\" | ALL | '=' | COMMAND \"keloedit\" \"/etc/*\" | EOL"},
    {"continued arguments", "u ALL = /bin/ls a \\\n   b\n",
     "WORD \"u\" | ALL | '=' | COMMAND \"/bin/ls\" \"a b\" | EOL"},
    {"defaults binding and negation", "Defaults:alice,bob !lecture\n",
     "DEFAULTS_USER | WORD \"alice\" | ',' | WORD \"bob\" | '!' | DEFVAR \"lecture\" | EOL"},
    {"negated binding member", "Defaults:!alice x\n",
     "DEFAULTS_USER | '!' | WORD \"alice\" | DEFVAR \"x\" | EOL"},
    {"quoted list value", "Defaults env_keep += \"A B\"\n",
     "DEFAULTS | DEFVAR \"env_keep\" | '+' | WORD \"A B\" | EOL"},
    {"defaults values and operators", "Defaults a=1, b-=x,c\n",
     "DEFAULTS | DEFVAR \"a\" | '=' | WORD \"1\" | ',' | DEFVAR \"b\" | '-' | WORD \"x\" | ',' | "
     "DEFVAR \"c\" | EOL"},
    {"command binding", "Defaults!/bin/ls x\n",
     "DEFAULTS_CMND | COMMAND \"/bin/ls\" | DEFVAR \"x\" | EOL"},
    {"host and runas bindings", "Defaults@web1 x\nDefaults>root y\n",
     "DEFAULTS_HOST | WORD \"web1\" | DEFVAR \"x\" | EOL | DEFAULTS_RUNAS | WORD \"root\" | "
     "DEFVAR \"y\" | EOL"},
    {"binding needs a name", "Defaults:\n", "DEFAULTS | ':' | EOL"},
    {"leading blank before Defaults", " Defaults x\n", "DEFAULTS | DEFVAR \"x\" | EOL"},
    {"Defaults after a word is a word", "a Defaults\n", "WORD \"a\" | WORD \"Defaults\" | EOL"},
    {"Defaults on a continuation line", "u ALL = \\\nDefaults x\n",
     "WORD \"u\" | ALL | '=' | ERROR | WORD \"x\" | EOL"},
    {"quoted group in a user list", "\"%keloadm\" ALL = ALL\n",
     "USERGROUP \"%keloadm\" | ALL | '=' | ALL | EOL"},
    {"quoted group in a binding is a word", "Defaults:\"%keloadm\" x\n",
     "DEFAULTS_USER | WORD \"%keloadm\" | DEFVAR \"x\" | EOL"},
    {"quoted bare group", "\"%:\" ALL\n", "ERROR | ALL | EOL"},
    {"empty quoted string", "u ALL = \"\"\n", "WORD \"u\" | ALL | '=' | ERROR | EOL"},
    {"quoted escaped quote", "\"a\\\"b\" x\n", "WORD \"a\\\"b\" | WORD \"x\" | EOL"},
    {"newline inside quotes", "\"ab\ncd\" x\n", "ERROR | WORD \"abcd\" | WORD \"x\" | EOL"},
    {"double negation vanishes", "!!ALL\n", "ALL | EOL"},
    {"triple negation", "!!!ALL\n", "'!' | ALL | EOL"},
    {"ids", "#12 #-1\n", "WORD \"#12\" | WORD \"#-1\" | EOL"},
    {"id followed by text", "#1x\n", "WORD \"#1\" | WORD \"x\" | EOL"},
    {"comment", "# 12\n", "EOL"},
    {"lone hash-minus", "#-\n", "ERROR | WORD \"-\" | EOL"},
    {"include without a path is a comment", "#include x\n", "EOL"},
    {"ipv4 with mask", "10.0.0.0/8 10.0.0.0/255.0.0.0\n",
     "NTWKADDR \"10.0.0.0/8\" | NTWKADDR \"10.0.0.0/255.0.0.0\" | EOL"},
    {"ipv4 with a bad prefix", "10.0.0.0/33\n", "WORD \"10.0.0.0/33\" | EOL"},
    {"ipv6", "::1 fe80::1/64\n", "NTWKADDR \"::1\" | NTWKADDR \"fe80::1/64\" | EOL"},
    {"ipv6 with two double colons", "1::2::3\n", "ERROR | EOL"},
    {"all, alias, word", "ALL FOO_1 Foo\n", "ALL | ALIAS \"FOO_1\" | WORD \"Foo\" | EOL"},
    {"netgroup and groups", "+ng %g %:g %#10 + %\n",
     "NETGROUP \"+ng\" | USERGROUP \"%g\" | USERGROUP \"%:g\" | USERGROUP \"%#10\" | ERROR | "
     "ERROR | EOL"},
    {"tags",
     "NOPASSWD: PASSWD : NOEXEC:EXEC: SETENV: NOSETENV: LOG_INPUT: NOLOG_INPUT: "
     "LOG_OUTPUT: NOLOG_OUTPUT:\n",
     "NOPASSWD | PASSWD | NOEXEC | EXEC | SETENV | NOSETENV | LOG_INPUT | NOLOG_INPUT | "
     "LOG_OUTPUT | NOLOG_OUTPUT | EOL"},
    {"alias keywords", "Host_Alias\nCmnd_Alias\n User_Alias\nRunas_Alias\n",
     "HOSTALIAS | EOL | CMNDALIAS | EOL | USERALIAS | EOL | RUNASALIAS | EOL"},
    {"runas brackets", "u h = (r : g) ALL\n",
     "WORD \"u\" | WORD \"h\" | '=' | '(' | WORD \"r\" | ':' | WORD \"g\" | ')' | ALL | EOL"},
    {"escaped word text", "a\\,b\\x41\n", "WORD \"a,bA\" | EOL"},
    /* A last line without its newline ends as if it had one. */
    {"end of file after a command", "u ALL = /bin/ls",
     "WORD \"u\" | ALL | '=' | COMMAND \"/bin/ls\" | EOL"},
    {"end of file after a Defaults value", "Defaults x", "DEFAULTS | DEFVAR \"x\" | EOL"},
    {"end of file after ALL", "u ALL = ALL", "WORD \"u\" | ALL | '=' | ALL | EOL"},
    {"end of file after an include directive", "#include /nonexistent/kelo-lexer", ""},
    {"end of file after a comment", "u ALL = ALL # x", "WORD \"u\" | ALL | '=' | ALL | EOL"},
    {"end of file in quotes", "\"abc", "ERROR | ERROR"},
    {"newline in quotes, then end of file", "\"abc\n", "ERROR | ERROR"},
    {"stray characters", "u ALL = ) >\n", "WORD \"u\" | ALL | '=' | ')' | ERROR | EOL"},
};

} // namespace

TEST(Lexer, TokenTable)
{
    // Each row starts from a fresh text, and a mismatch is reported by name without stopping the
    // rest of the table.
    for (const auto &c : lex_cases)
        EXPECT_EQ(toks(c.in), c.tokens) << c.name;
}

// The length 10 is needed because a plain literal would end at the NUL, after "ab". It counts the
// NUL and the final newline: two letters, NUL, two letters, a blank, ALL and the newline.
TEST(Lexer, NulInsideAWordIsPartOfIt)
{
    /* The token carries the bytes up to the NUL; what follows is not split off. */
    EXPECT_EQ(toks(std::string("ab\0cd ALL\n", 10)), "WORD \"ab\" | ALL | EOL");
}

// The nine bytes are a quote, NUL, a, backslash, b, a quote, a blank, x and a newline. The first
// piece has visible length 0 because of its leading NUL, so the second is written from the start,
// over the "a". The token is then a backslash and b, which the dump shows with the backslash
// doubled.
TEST(Lexer, QuotedStringStartingWithNulIsExtendedNotReplaced)
{
    /*
     * Collected in two pieces; the first leaves an empty string, which the
     * second continues (after its visible length) rather than leaking.
     */
    EXPECT_EQ(toks(std::string("\"\0a\\b\" x\n", 9)), "WORD \"\\\\b\" | WORD \"x\" | EOL");
}
