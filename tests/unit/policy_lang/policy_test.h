/*
 * Helpers for the policy-language tests: a scratch directory that removes
 * itself, and parsing or lexing of text through a real file in it.
 */
#ifndef POLICY_TEST_H
#define POLICY_TEST_H

#include <string>

#include "tests/tools/keloers_dump.h"

class ScratchDir
{
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    /* Writes text to path()/name (creating directories) and returns the full path. */
    std::string write(const std::string &name, const std::string &text) const;
    std::string mkdir(const std::string &name) const;

  private:
    std::string path_;
};

struct parsed {
    std::string tree;   /* dump_tree() */
    std::string status; /* dump_status() */
    dump_result r;
};

/* Parses text from a real file, quietly; the tree stays until the next parse. */
parsed parse_text(const std::string &text);
parsed parse_path(const std::string &path);
/* The token stream of text, one token a line. */
std::string lex_text(const std::string &text);

#endif
