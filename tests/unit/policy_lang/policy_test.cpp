/*
 * Runs policy text through the parser or the lexer and returns what came out as strings that tests
 * can compare. Text is first written to a file in a temporary directory, which is deleted on
 * return, so results must not refer to it. Parser and lexer keep their state in globals such as
 * yyin: set them up before dumping, and don't run two at once.
 */
#include "tests/unit/policy_lang/policy_test.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"

void cleanup(int) {}

ScratchDir::ScratchDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "policy_lang.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp() fills in the X's in place, so the name is final only now.
    path_ = tmpl;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // Gives the owner access again in case a test took it away, as removal would fail. The error
    // code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string &name, const std::string &text) const
{
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return p.string();
}

std::string ScratchDir::mkdir(const std::string &name) const
{
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p);
    return p.string();
}

parsed parse_path(const std::string &path)
{
    parsed p;
    // Parsing comes first, as the tree and status dumps describe its outcome.
    p.r = dump_parse_file(path.c_str(), true);
    p.tree = dump_tree();
    p.status = dump_status(p.r);
    return p;
}

parsed parse_text(const std::string &text)
{
    ScratchDir dir;
    return parse_path(dir.write("keloers", text));
}

std::string lex_text(const std::string &text)
{
    ScratchDir dir;
    std::string path = dir.write("keloers", text);
    init_parser(path.c_str(), true);
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return "cannot open";
    yyin = fp;
    std::string out = dump_tokens(false);
    // Resets the lexer while the stream it was reading is still open.
    init_lexer();
    fclose(fp);
    return out;
}
