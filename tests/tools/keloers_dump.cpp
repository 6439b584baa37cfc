/*
 * keloers_dump: prints the tokens (-t) or the parse tree of a policy file
 * in a stable text form. A developer tool; not installed.
 *
 *   keloers_dump [-t] [-l] [-n] [-q] [-H shost] file
 *
 * -n parses only and prints just the outcome (for benchmarks), -l prefixes each token with file and
 * line, -q suppresses the parser's error messages, -H sets the short host name that "%h" expands
 * to.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "compat/compat.h"
#include "tests/tools/keloers_dump.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"

void cleanup(int) {}

int main(int argc, char *argv[])
{
    bool tokens = false, lines = false, quiet = false, parse_only = false;
    int ch;

    setprogname(argv[0]);
    while ((ch = getopt(argc, argv, "tlnqH:")) != -1) {
        switch (ch) {
        case 't':
            tokens = true;
            break;
        case 'l':
            lines = true;
            break;
        case 'n':
            parse_only = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'H':
            kelo_user.shost = optarg;
            break;
        default:
            fprintf(stderr, "usage: %s [-t] [-l] [-n] [-q] [-H shost] file\n", getprogname());
            return 2;
        }
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "usage: %s [-t] [-l] [-n] [-q] [-H shost] file\n", getprogname());
        return 2;
    }
    const char *path = argv[optind];

    if (tokens) {
        init_parser(path, quiet);
        FILE *fp = fopen(path, "r");
        if (fp == nullptr) {
            perror(path);
            return 1;
        }
        yyin = fp;
        std::string out = dump_tokens(lines);
        fwrite(out.data(), 1, out.size(), stdout);
        init_parser(nullptr, true);
        fclose(fp);
        return 0;
    }

    struct dump_result r = dump_parse_file(path, quiet);
    if (r.result == -1) {
        perror(path);
        return 1;
    }
    std::string out = (parse_only ? std::string() : dump_tree()) + dump_status(r);
    fwrite(out.data(), 1, out.size(), stdout);
    /* A parse-only run ends like the editor does, leaving the tree to exit. */
    if (!parse_only) init_parser(nullptr, true);
    return r.result != 0 || r.parse_error ? 1 : 0;
}
