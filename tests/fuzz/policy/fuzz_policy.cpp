/*
 * Parses the input as a policy file, walks the tree and tears it down;
 * then parses it again through a sink that consumes every statement and
 * alias (as the editor's check-only mode does), which must reach the same
 * verdict. "#include" of a path under "/inc/" opens the input itself
 * again, so the fuzzer reaches nested includes; other paths do not open.
 * Only the first few such opens of a parse succeed: an input including
 * itself would otherwise nest to the lexer's depth limit each time, some
 * 35 ms an input, and leave the fuzzer a hundred inputs a second (the
 * limit itself has unit tests).
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "tests/tools/keloers_dump.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/lang/hooks.h"

void cleanup(int) {}

static const uint8_t *input;
static size_t input_size;
static int includes_left;

static FILE *open_input(void)
{
    if (input_size == 0) return fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t *>(input), input_size, "r");
}

FILE *open_keloers(const char *path, bool, bool *keepopen)
{
    *keepopen = false;
    if (strncmp(path, "/inc/", 5) == 0 && includes_left-- > 0) return open_input();
    errno = ENOENT;
    return nullptr;
}

int open_keloers_dir(const char *)
{
    errno = ENOENT;
    return -1;
}

FILE *open_keloers_at(int, const char *, const char *, bool *keepopen)
{
    *keepopen = false;
    errno = ENOENT;
    return nullptr;
}

static std::set<std::pair<std::string, int>> sunk_aliases;

static bool take_statement(const struct userspec *)
{
    return true;
}

static bool take_defaults(const struct defaults *)
{
    return true;
}

static enum sink_alias take_alias(const char *name, int type, const struct member *)
{
    return sunk_aliases.emplace(name, type).second ? SINK_ALIAS_TAKEN : SINK_ALIAS_DUPLICATE;
}

static const struct parse_sink consume_all = {take_statement, take_defaults, take_alias};

/* yyparse's result, parse_error and errorlineno of one parse of the input. */
static int parse_once(bool sunk, bool *error, int *line)
{
    init_parser("/inc/main", true);
    includes_left = 4;
    FILE *fp = open_input();
    if (fp == nullptr) return -1;
    parse_sink = sunk ? &consume_all : nullptr;
    sunk_aliases.clear();
    yyin = fp;
    int rc = yyparse();
    if (rc == 1 && !parse_error) __builtin_trap(); /* abandoned without saying why */
    *error = parse_error;
    *line = errorlineno;
    std::string tree = dump_tree();
    if (sunk && !tree.empty()) __builtin_trap(); /* everything went to the sink */
    parse_sink = nullptr;
    init_parser(nullptr, true);
    fclose(fp);
    return rc;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char shost[] = "web1";
    kelo_user.shost = shost;
    input = data;
    input_size = size;

    bool error, sunk_error;
    int line, sunk_line;
    int rc = parse_once(false, &error, &line);
    if (rc == -1) return 0;
    int sunk_rc = parse_once(true, &sunk_error, &sunk_line);
    if (sunk_rc != rc || sunk_error != error || sunk_line != line) __builtin_trap();
    return 0;
}
