/*
 * Parses the input as a policy file, walks the tree and tears it down.
 * "#include" of a path under "/inc/" opens the input itself again, so the
 * fuzzer reaches nested includes and their limit; other paths do not open.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tests/tools/keloers_dump.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/lang/hooks.h"

void cleanup(int) {}

static const uint8_t *input;
static size_t input_size;

static FILE *open_input(void)
{
    if (input_size == 0) return fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t *>(input), input_size, "r");
}

FILE *open_keloers(const char *path, bool, bool *keepopen)
{
    *keepopen = false;
    if (strncmp(path, "/inc/", 5) == 0) return open_input();
    errno = ENOENT;
    return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char shost[] = "web1";
    kelo_user.shost = shost;
    input = data;
    input_size = size;

    init_parser("/inc/main", true);
    FILE *fp = open_input();
    if (fp == nullptr) return 0;
    yyin = fp;
    int rc = yyparse();
    if (rc == 1 && !parse_error) __builtin_trap(); /* abandoned without saying why */
    std::string tree = dump_tree();
    init_parser(nullptr, true);
    fclose(fp);
    return 0;
}
