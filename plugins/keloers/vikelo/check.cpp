/*
 * Check-only mode: parse one file (and what it includes), check its
 * aliases, print a verdict, and in strict mode check its owner and mode.
 * Errors are reported with their file and line, included files too. The
 * policy kelo reads must also pass kelo's trust check, every file of it.
 */
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/trust/trust_text.h"
#include "plugins/keloers/vikelo/alias_check.h"
#include "plugins/keloers/vikelo/vikelo.h"

namespace
{
/*
 * The file to check, for reading; non-blocking until it is known to be a
 * regular file, so that a FIFO cannot hang the check. Exits 1 when it
 * cannot be read.
 */
FILE *open_checked(const char *path, bool quiet)
{
    unique_fd fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat sb;
    if (fd && fstat(fd.get(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        /* A directory opens, but reading it would end the scanner. */
        if (S_ISDIR(sb.st_mode)) {
            errno = EISDIR;
        } else {
            if (!quiet) warningx(_("%s is not a regular file"), path);
            exit(1);
        }
        fd.reset();
    }
    int fl = fd ? fcntl(fd.get(), F_GETFL) : -1;
    FILE *fp = nullptr;
    if (fl != -1 && fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) == 0) fp = fdopen(fd.get(), "r");
    if (fp == nullptr) {
        if (!quiet) warning(_("unable to open %s"), path);
        exit(1);
    }
    (void)fd.release(); /* the stream has it now */
    return fp;
}

// errorfile owns its string, so the old one is freed before the copy is made; file must therefore
// not be errorfile itself. A line of -1 means the place is unknown.
void set_error(const char *file, int line)
{
    parse_error = true;
    efree(errorfile);
    errorfile = estrdup(file);
    errorlineno = line;
}
} // namespace

int check_syntax(const char *keloers_path, bool quiet, bool strict)
{
    bool from_stdin = keloers_path[0] == '-' && keloers_path[1] == '\0';
    FILE *fp = stdin;
    const char *name = keloers_path;
    bool untrusted = false;

    if (from_stdin) {
        name = "stdin";
    } else {
        fp = open_checked(keloers_path, quiet);
        check_trust = is_kelos_policy(keloers_path);
    }

    init_parser(name, quiet);
    if (check_trust) {
        trust_report r;
        const unique_fd trusted = trust_open_file(keloers_path, r);
        if (!trusted && !quiet) warningx("%s", trust_text(r, keloers_path).c_str());
        untrusted = !trusted || !kelo_reads(keloers_path, fileno(fp), trusted);
    }
    alias_refs_begin(true);
    yyrestart(fp);
    if (yyparse() != 0 && !parse_error) {
        if (!quiet) warningx(_("failed to parse %s file, unknown error"), name);
        set_error(name, -1);
    }
    alias_refs_end();
    if (untrusted && !parse_error) set_error(name, -1);
    if (!parse_error) {
        struct alias_error_place place;
        if (check_aliases(strict, quiet, &place) != 0)
            set_error(place.file.empty() ? name : place.file.c_str(), place.line);
    }

    int result = parse_error ? 1 : 0;
    if (!quiet) {
        if (!parse_error)
            printf(_("%s: parsed OK\n"), name);
        else if (errorlineno != -1)
            printf(_("parse error in %s near line %d\n"), errorfile, errorlineno);
        else
            printf(_("parse error in %s\n"), errorfile);
        fflush(stdout);
    }

    struct stat sb;
    if (strict && !from_stdin && fstat(fileno(fp), &sb) == 0) {
        if (sb.st_uid != KELOERS_UID || sb.st_gid != KELOERS_GID) {
            result = 1;
            if (!quiet)
                fprintf(stderr, _("%s: wrong owner (uid, gid) should be (%d, %d)\n"), name,
                        KELOERS_UID, KELOERS_GID);
        }
        if ((sb.st_mode & 07777) != KELOERS_MODE) {
            result = 1;
            if (!quiet)
                fprintf(stderr, _("%s: bad permissions, should be mode 0%o\n"), name, KELOERS_MODE);
        }
    }
    if (!from_stdin) fclose(fp);
    yyin = nullptr;
    return result;
}
