/*
 * vikelo: edits the policy file and every file it includes through locked
 * private copies, parses them with the full language, and installs them
 * only when they are accepted. With -c it only checks.
 *
 *   vikelo [-chqsV] [-f keloers]
 *
 * Editing runs as root on root's files. A caller without root changes
 * nothing: without -f the program stops before touching any file, since an
 * installed policy must belong to root; -c still checks any file the
 * caller can read, and -f edits a file the caller may write, keeping its
 * owner and mode.
 */
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/vikelo/signals.h"
#include "plugins/keloers/vikelo/vikelo.h"

namespace
{
[[noreturn]] void usage(int fatal)
{
    fprintf(fatal ? stderr : stdout, _("usage: %s [-chqsV] [-f keloers]\n"), getprogname());
    if (fatal) exit(1);
    exit(0);
}

[[noreturn]] void help(void)
{
    printf(_("%s - safely edit the keloers file\n\n"), getprogname());
    printf(_("usage: %s [-chqsV] [-f keloers]\n"), getprogname());
    puts(_("\nOptions:\n"
           "  -c          check-only mode\n"
           "  -f keloers  specify keloers file location\n"
           "  -h          display help message and exit\n"
           "  -q          less verbose (quiet) syntax error messages\n"
           "  -s          strict syntax checking\n"
           "  -V          display version information and exit"));
    exit(0);
}

void get_hostname(void)
{
    char buf[257];
    if (gethostname(buf, sizeof(buf) - 1) != 0) {
        kelo_user.host = kelo_user.shost = estrdup("localhost");
        return;
    }
    buf[sizeof(buf) - 1] = '\0';
    kelo_user.host = estrdup(buf);
    char *dot = strchr(buf, '.');
    if (dot != nullptr) {
        *dot = '\0';
        kelo_user.shost = estrdup(buf);
    } else {
        kelo_user.shost = kelo_user.host;
    }
}

int vikelo_printf(int msg_type, const char *fmt, ...)
{
    FILE *fp;
    switch (msg_type) {
    case CONV_INFO:
        fp = stdout;
        break;
    case CONV_ERROR:
        fp = stderr;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(fp, fmt, ap);
    va_end(ap);
    return 0;
}

/* The first pass: every file to edit, the ones after the first after a prompt. */
void edit_all(const editor_choice &editor)
{
    bool first = true;
    for (keloersfile &sp : keloerslist) {
        if (!sp.doedit) continue;
        if (!first) press_return(sp.path.c_str());
        first = false;
        edit_keloers(&sp, editor, -1);
        check_signals();
    }
}
} // namespace

int main(int argc, char *argv[])
{
    const char *path = _PATH_KELOERS;
    bool checkonly = false, quiet = false, strict = false, oldperms = false;
    int ch;

    setprogname(argc > 0 && argv[0] != nullptr ? argv[0] : "vikelo");
    setlocale(LC_ALL, "");
    kelo_bind_textdomain("keloers");
    if (argc < 1) usage(1);

    while ((ch = getopt(argc, argv, "Vcf:sqh")) != -1) {
        switch (ch) {
        case 'V':
            printf(_("%s version %s\n"), getprogname(), PACKAGE_VERSION);
            printf(_("%s grammar version %d\n"), getprogname(), GRAMMAR_VERSION);
            exit(0);
        case 'c':
            checkonly = true;
            break;
        case 'f':
            path = optarg;
            oldperms = true;
            break;
        case 'h':
            help();
        case 's':
            strict = true;
            break;
        case 'q':
            quiet = true;
            break;
        default:
            usage(1);
        }
    }
    if (optind != argc) usage(1);

    kelo_printf = vikelo_printf;
    raise_open_files_limit();
    /*
     * Keeping the user and group databases open pays only for the matching
     * of the edit cycle; a check looks up the caller alone.
     */
    if (!checkonly) {
        kelo_setpwent();
        kelo_setgrent();
    }
    kelo_user.cmnd = const_cast<char *>("");
    if ((kelo_user.pw = kelo_getpwuid(getuid())) == nullptr)
        errorx(1, _("you do not exist in the %s database"), "passwd");
    get_hostname();
    init_defaults();

    if (checkonly) {
        check_only = true;
        exit(check_syntax(path, quiet, strict));
    }
    if (geteuid() != 0 && !oldperms)
        errorx(1, _("only root can edit %s; use -c to check it"), path);

    setup_signals();
    FILE *fp = open_keloers(path, true, nullptr);
    if (fp == nullptr) {
        cleanup(0);
        exit(1); /* open_keloers has said why */
    }
    /* This parse only reads the Defaults and finds the included files; its errors come later. */
    init_parser(path, false);
    yyrestart(fp);
    (void)yyparse();
    /* The stream only reads the live file; the file stays open and locked for the edit. */
    fclose(fp);
    yyin = nullptr;
    (void)update_defaults(BIND_GENERIC | BIND_HOST | BIND_USER);
    check_signals();

    editor_choice editor;
    get_editor(editor);
    edit_all(editor);
    reparse_keloers(editor, strict, quiet);

    for (keloersfile &sp : keloerslist) {
        check_signals();
        if (sp.modified) {
            (void)install_keloers(&sp, oldperms);
        } else if (!sp.tpath.empty()) {
            (void)unlink(sp.tpath.c_str());
            sp.tpath.clear();
        }
    }
    exit(0);
}
