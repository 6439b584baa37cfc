/*
 * The loop that parses the edited copies until they are accepted: a
 * syntax or alias error asks what to do, and "e" reopens the file at the
 * error. Include lines new in the edited text open their files for
 * editing too, and those are parsed before anything is installed.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <unistd.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/vikelo/alias_check.h"
#include "plugins/keloers/vikelo/signals.h"
#include "plugins/keloers/vikelo/vikelo.h"

namespace
{
/* One byte of standard input; EOF at its end or on an error. */
int read_char(void)
{
    for (;;) {
        wait_readable(STDIN_FILENO);
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? c : EOF;
    }
}

/* Parses every copy, the first file's from the start; sets parse_error on any problem. */
void parse_copies(bool strict, bool quiet)
{
    keloersfile &first = keloerslist.front();
    FILE *fp = fopen(first.tpath.c_str(), "r+e");
    if (fp == nullptr)
        errorx(1, _("unable to re-open temporary file (%s), %s unchanged."), first.tpath.c_str(),
               first.path.c_str());

    init_defaults();
    init_parser(first.path.c_str(), quiet);
    alias_refs_begin(false);
    yyrestart(fp);
    if (yyparse() != 0 && !parse_error) {
        warningx(_("unabled to parse temporary file (%s), unknown error"), first.tpath.c_str());
        parse_error = true;
        efree(errorfile);
        errorfile = estrdup(first.path.c_str());
    }
    alias_refs_end();
    fclose(fp);
    check_signals();

    if (!parse_error) {
        struct alias_error_place place;
        bool bad_defaults = !update_defaults(BIND_GENERIC | BIND_HOST | BIND_USER);
        bool bad_aliases = check_aliases(strict, quiet, &place) != 0;
        if (bad_defaults || bad_aliases) {
            parse_error = true;
            efree(errorfile);
            /* An alias error is reported at its rule; a Defaults error has no place. */
            errorfile = estrdup(bad_aliases ? place.file.c_str() : first.path.c_str());
            errorlineno = bad_aliases ? place.line : -1;
        }
    }
}
} // namespace

int whatnow(void)
{
    for (;;) {
        fputs(_("What now? "), stdout);
        fflush(stdout);
        int choice = read_char();
        for (int c = choice; c != '\n' && c != EOF;)
            c = read_char();
        switch (choice) {
        case EOF:
            return 'x';
        case 'e':
        case 'x':
        case 'Q':
            return choice;
        }
        puts(_("Options are:\n"
               "  (e)dit keloers file again\n"
               "  e(x)it without saving changes to keloers file\n"
               "  (Q)uit and save changes to keloers file (DANGER!)\n"));
    }
}

void reparse_keloers(const editor_choice &editor, bool strict, bool quiet)
{
    for (;;) {
        size_t known = keloerslist.size();
        parse_copies(strict, quiet);

        bool insisted = false;
        if (parse_error) {
            switch (whatnow()) {
            case 'Q':
                parse_error = false;
                insisted = true;
                break;
            case 'x':
                cleanup(0);
                exit(0);
            }
        }
        if (parse_error) {
            keloersfile *sp =
                errorfile != nullptr ? find_keloersfile(errorfile) : &keloerslist.front();
            if (sp == nullptr)
                errorx(1, _("internal error, unable to find %s in list!"),
                       keloers != nullptr ? keloers : "");
            edit_keloers(sp, editor, errorlineno);
        }

        /* Files the edited text includes for the first time; their errors are their own. */
        bool added = keloerslist.size() > known;
        for (auto it = std::next(keloerslist.begin(), static_cast<long>(known));
             it != keloerslist.end(); ++it) {
            press_return(it->path.c_str());
            bool here = errorfile != nullptr && it->path == errorfile;
            edit_keloers(&*it, editor, here ? errorlineno : -1);
        }
        check_signals();
        if (!parse_error && (!added || insisted)) return;
    }
}
