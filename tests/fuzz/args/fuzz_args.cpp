/*
 * Fuzzes the front end's command line. The first input byte is the
 * terminal width the usage and help texts wrap at; the rest is the
 * argument vector, its strings separated by NUL bytes (argv[0], the
 * program name, first; an empty rest is argc 0).
 *
 * parse_args ends the process on every usage error and for -h. The harness
 * is linked with exit wrapped (-Wl,--wrap=exit): while a parse runs, exit
 * jumps back here instead, so that one process can try every input. That
 * is sound because the code on those paths holds nothing that needs a
 * destructor. The unit is compiled into this file, so that its settings
 * table can be cleared between parses and its own allocations counted:
 * by design they are kept for the life of the process, and here they are
 * given back after each parse (a parse that ends in exit included), so the
 * leak checker sees only what the unit loses by itself.
 *
 * A parse that returns must leave outputs the main flow can use: a
 * terminated argument vector, environment assignments that are
 * assignments, settings in table order, and for a shell a "-c" string
 * that quotes every argument so that it reads back unchanged.
 */
#include <sys/types.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "common/lbuf.h"
#include "compat/compat.h"
#include "src/kelo.h"
#include "src/parse_args.h"
#include "tests/fuzz/support/fuzz_support.h"

const char *list_user, *runas_user, *runas_group;
int tgetpass_flags;

/* The host's addresses are not input; a fixed list keeps the setting in play. */
int get_net_ifs(char **addrinfo)
{
    static char addrs[] = "192.0.2.10/255.255.255.0 198.51.100.7/255.255.0.0";
    *addrinfo = addrs;
    return 2;
}

namespace
{

jmp_buf *exit_target;

/* What the unit allocated itself and has not given back. */
std::vector<void *> *unit_blocks;

void *counted_emalloc2(size_t nmemb, size_t size)
{
    void *p = emalloc2(nmemb, size);
    unit_blocks->push_back(p);
    return p;
}

void *counted_erealloc3(void *old, size_t nmemb, size_t size)
{
    void *p = erealloc3(old, nmemb, size);
    for (void *&b : *unit_blocks)
        if (b == old) b = p;
    return p;
}

/* Known accounts only: -U is decided here without asking the system. */
struct passwd *known_user(const char *name)
{
    static struct passwd root = {
        const_cast<char *>("root"),  const_cast<char *>("x"),      0, 0, const_cast<char *>("root"),
        const_cast<char *>("/root"), const_cast<char *>("/bin/sh")};
    return strcmp(name, "root") == 0 ? &root : nullptr;
}

} // namespace

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (exit_target != nullptr) longjmp(*exit_target, 1);
    __real_exit(status);
}

/* The unit itself, with its allocations counted and -U answered above. */
#define emalloc2 counted_emalloc2
#define erealloc3 counted_erealloc3
#define getpwnam known_user
#include "src/parse_args.cpp"
#undef emalloc2
#undef erealloc3
#undef getpwnam

namespace
{

[[noreturn]] void fail(const char *what)
{
    fuzz_fail("fuzz_args", what);
}

/* The arguments back from a "-c" string: split at unescaped blanks, unescaped. */
std::vector<std::string> read_back(const char *cmnd)
{
    std::vector<std::string> args(1);
    for (const char *cp = cmnd; *cp != '\0'; cp++) {
        if (*cp == '\\') {
            if (*++cp == '\0') fail("command string ends in a backslash");
            args.back() += *cp;
        } else if (*cp == ' ') {
            args.emplace_back();
        } else if (shell_plain(static_cast<unsigned char>(*cp))) {
            args.back() += *cp;
        } else {
            fail("unquoted special character in the command string");
        }
    }
    return args;
}

void check_settings(char **settings)
{
    int next = 0;
    for (char **s = settings; *s != nullptr; s++) {
        const char *eq = strchr(*s, '=');
        if (eq == nullptr) fail("setting without '='");
        int row = next;
        while (row < NUM_SETTINGS &&
               (strncmp(*s, kelo_settings[row].name, static_cast<size_t>(eq - *s)) != 0 ||
                kelo_settings[row].name[eq - *s] != '\0'))
            row++;
        if (row == NUM_SETTINGS) fail("setting out of order or unknown");
        if (kelo_settings[row].value == nullptr || strcmp(eq + 1, kelo_settings[row].value) != 0)
            fail("setting does not carry its value");
        next = row + 1;
    }
}

void check_result(int mode, int argc, char **argv, int nargc, char **nargv, char **settings,
                  char **env_add)
{
    const int action = mode & ACTION_MASK;
    switch (action) {
    case ACTION_RUN:
    case ACTION_EDIT:
    case ACTION_VALIDATE:
    case ACTION_INVALIDATE:
    case ACTION_REMOVE:
    case ACTION_VERSION:
    case ACTION_LIST:
    case ACTION_CHECK:
        break;
    default:
        fail("no single action");
    }
    if (nargc < 0 || nargv == nullptr || nargv[nargc] != nullptr) fail("argument vector");
    for (char **e = env_add; *e != nullptr; e++)
        if ((*e)[0] == '/' || strchr(*e, '=') == nullptr) fail("assignment that is none");
    check_settings(settings);

    if (action == ACTION_EDIT && (nargc < 2 || strcmp(nargv[0], "keloedit") != 0))
        fail("edit vector");
    if (action == ACTION_RUN && (mode & FLAG_SHELL)) {
        if (nargv[0] != user_details.shell) fail("shell vector");
        if (nargc == 3) {
            if (strcmp(nargv[1], "-c") != 0) fail("shell vector");
            /* The command's arguments are the last ones of the input vector. */
            std::vector<std::string> back = read_back(nargv[2]);
            if (back.size() > static_cast<size_t>(argc)) fail("more arguments read back");
            char **orig = argv + argc - back.size();
            for (size_t i = 0; i < back.size(); i++)
                if (back[i] != orig[i]) fail("argument changed by quoting");
        } else if (nargc != 1) {
            fail("shell vector");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::vector<char *> argv;
    for_each_piece(data + 1, size - 1, '\0', [&argv](std::string_view arg) {
        argv.push_back(estrndup(arg.data(), arg.size()));
    });
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    /* parse_args may reorder nothing, but keep the originals for the checks. */
    std::vector<char *> orig(argv);

    static char shell[] = "/bin/sh";
    user_details = {};
    user_details.shell = shell;
    user_details.ts_cols = data[0];
    debug_level = 0;
    list_user = runas_user = runas_group = nullptr;
    tgetpass_flags = 0;
    for (kelo_setting &s : kelo_settings)
        s.value = nullptr;
    setprogname(argc > 0 ? argv[0] : "kelo");
    optind = 0; /* a fresh scan: glibc also forgets where it was inside a word */

    std::vector<void *> blocks;
    unit_blocks = &blocks;
    jmp_buf here;
    int nargc = 0;
    char **nargv = nullptr, **settings = nullptr, **env_add = nullptr;
    if (setjmp(here) == 0) {
        exit_target = &here;
        int mode = parse_args(argc, argv.data(), &nargc, &nargv, &settings, &env_add);
        exit_target = nullptr;
        check_result(mode, argc, orig.data(), nargc, nargv, settings, env_add);
        for (char **s = settings; *s != nullptr; s++)
            free(*s);
    }
    exit_target = nullptr;
    fflush(stdout);
    fflush(stderr);

    for (void *b : blocks)
        efree(b);
    unit_blocks = nullptr;
    setprogname("kelo");
    for (char *a : orig)
        efree(a);
    return 0;
}
