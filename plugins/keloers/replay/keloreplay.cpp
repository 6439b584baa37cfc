/*
 * keloreplay: replays a recorded session with its timing, or with -l lists
 * the sessions that match a search expression.
 *
 * It runs with the caller's own rights (it is not set-user-id): what it may
 * read is what the caller may read. What it guards against is a session's
 * files: hostile timing lines, truncated or damaged streams and command
 * lines full of escape sequences must neither hang it, nor leave the
 * terminal in raw mode, nor reach the terminal as control sequences
 * (other than the replayed output itself).
 */
#include <cerrno>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/iolog/iolog_verify.h"
#include "plugins/keloers/replay/cast_export.h"
#include "plugins/keloers/replay/fleet.h"
#include "plugins/keloers/replay/list_sessions.h"
#include "plugins/keloers/replay/replay.h"
#include "plugins/keloers/replay/visible.h"

namespace
{
/* stdout, stderr and ttyout */
constexpr unsigned default_filter = 0x16;
/* Sessions do not record the terminal's size; an export states this one unless told. */
constexpr unsigned default_width = 80, default_height = 24;
/* The largest size a terminal can have (struct winsize holds it in 16 bits). */
constexpr unsigned long max_size = 65535;

int signal_pipe_w = -1;

void handler(int signo)
{
    int saved = errno;
    unsigned char c = static_cast<unsigned char>(signo);
    ssize_t n = write(signal_pipe_w, &c, 1);
    (void)n;
    errno = saved;
}

void print_usage(FILE *fp)
{
    std::fprintf(fp, _("usage: %s [-hk] [-d directory] [-m max_wait] [-s speed_factor] ID\n"),
                 getprogname());
    std::fprintf(fp, _("usage: %s [-h] [-d directory] -l [search expression]\n"), getprogname());
}

[[noreturn]] void usage()
{
    print_usage(stderr);
    std::exit(1);
}

[[noreturn]] void help()
{
    std::printf(_("%s - replay kelo session logs\n\n"), getprogname());
    print_usage(stdout);
    std::fputs(_("\nOptions:\n"
                 "  -d directory     specify directory for session logs\n"
                 "  -f filter        specify which I/O type to display\n"
                 "  -h               display help message and exit\n"
                 "  -k               keep the terminal modes the session left set\n"
                 "  -l [expression]  list available session IDs that match expression\n"
                 "  -m max_wait      max number of seconds to wait between events\n"
                 "  -s speed_factor  speed up or slow down output\n"
                 "  -V               display version information and exit"),
               stdout);
    std::putchar('\n');
    std::fputs(_("\nSearch expressions are made of the terms user NAME, runas NAME, group NAME,\n"
                 "tty TTY, cwd DIRECTORY, command REGEX, fromdate DATE and todate DATE.\n"
                 "Terms written one after another, or joined by \"and\", must all match;\n"
                 "\"or\" separates alternatives, so \"and\" binds tighter than \"or\":\n"
                 "\"user alice or user bob\" lists the sessions of both. \"!\" negates the\n"
                 "term after it, and \"(\" and \")\" group terms.\n"),
               stdout);
    std::fputs(_("\nA replay ends by putting back the terminal modes the session changed\n"
                 "(alternate screen, mouse tracking, hidden cursor, keypad ...), unless -k\n"
                 "keeps them, and by discarding what the terminal answered to the session's\n"
                 "queries, so that no answer reaches the shell as typed input.\n"),
               stdout);
    std::fputs(_("\nWith -c, the sessions' chain of seals is verified instead: every session\n"
                 "changed, truncated or removed since it was sealed is named, and the exit\n"
                 "status is 1 if there is one.\n"),
               stdout);
    std::fputs(_("\nWith -D conninfo, the sessions are those of the central store of a fleet\n"
                 "(a PostgreSQL connection string for libpq, which also reads its PG*\n"
                 "environment variables; it may hold a password, which is never shown, but\n"
                 "other users see the command line: prefer ~/.pgpass or PGPASSFILE): -l\n"
                 "lists them, with \"host NAME\" among the terms, as HOST/ID; HOST/ID\n"
                 "replays one (or -e exports it), naming the chunks missing in the store;\n"
                 "-c checks the chains of seals the hosts shipped, and with -d also this\n"
                 "host's sessions in that directory against what it shipped.\n"),
               stdout);
    std::fputs(_("\nWith -e file, the session is written to file (\"-\" for standard output)\n"
                 "as an asciicast v2 recording instead of being replayed, at once: its\n"
                 "output as \"o\" events, typed input (when it was logged) as \"i\" events,\n"
                 "at the times of the replay (-f, -m and -s apply). Bytes that are not\n"
                 "UTF-8 become U+FFFD. -g COLSxROWS gives the terminal size the recording\n"
                 "states, 80x24 unless told: sessions do not record it.\n"),
               stdout);
    std::exit(0);
}

/* A number for -m or -s: all of it, finite, in range. */
bool parse_number(const char *arg, double *out)
{
    char *end;
    errno = 0;
    double v = std::strtod(arg, &end);
    if (end == arg || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

/* -g: "COLSxROWS", each from 1 to the largest size a terminal has. */
bool parse_size(const char *arg, unsigned *width, unsigned *height)
{
    unsigned long v[2];
    const char *p = arg;
    for (int i = 0; i < 2; i++) {
        if (*p < '0' || *p > '9') return false;
        v[i] = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            v[i] = v[i] * 10 + static_cast<unsigned long>(*p - '0');
            if (v[i] > max_size) return false;
        }
        if (v[i] == 0 || *p != (i == 0 ? 'x' : '\0')) return false;
        p++;
    }
    *width = static_cast<unsigned>(v[0]);
    *height = static_cast<unsigned>(v[1]);
    return true;
}

unsigned parse_filter(char *arg)
{
    unsigned filter = 0;
    char *save = nullptr;
    for (char *word = strtok_r(arg, ",", &save); word != nullptr;
         word = strtok_r(nullptr, ",", &save)) {
        if (std::strcmp(word, "stdout") == 0)
            filter |= 1u << IOFD_STDOUT;
        else if (std::strcmp(word, "stderr") == 0)
            filter |= 1u << IOFD_STDERR;
        else if (std::strcmp(word, "ttyout") == 0)
            filter |= 1u << IOFD_TTYOUT;
        else
            errorx(1, _("invalid filter option: %s"), word);
    }
    return filter;
}

/* -c: names every session the chain of seals shows was tampered with. */
int verify_sessions(const char *session_dir)
{
    iolog_verify_result res;
    std::string why;
    if (!iolog_verify(session_dir, res, why)) errorx(1, "%s", visible(why).c_str());
    std::size_t problems = 0;
    for (const iolog_finding &f : res.findings) {
        put_visible(f.id, stdout);
        std::fputs(": ", stdout);
        put_visible(f.what, stdout);
        std::putchar('\n');
        problems += f.tampered;
    }
    std::printf(_("%zu sealed sessions verified, %zu not sealed, %zu problems\n"), res.sealed,
                res.unsealed, problems);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) error(1, _("writing to standard output"));
    return problems == 0 ? 0 : 1;
}

void catch_signals()
{
    unique_fd r, w;
    if (!make_pipe(r, w, O_NONBLOCK)) error(1, "pipe");
    replay_signal_fd = r.release();
    signal_pipe_w = w.release();

    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    /* a second signal while the first is handled ends the program at once */
    sa.sa_flags = SA_RESETHAND;
    sa.sa_handler = handler;
    /* SIGPIPE too: a reader that goes away must not leave the terminal raw */
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(signo, &sa, nullptr);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = SIG_IGN;
    sigaction(SIGTSTP, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
} // namespace

/* Restores the terminal; with a signal, ends the program by that signal. */
void cleanup(int signo)
{
    replay_restore_terminal(true);
    export_cleanup();
    if (signo == 0) return;
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_DFL;
    sigaction(signo, &sa, nullptr);
    kill(getpid(), signo);
    /* not reached unless the signal cannot end us */
    _exit(128 + signo);
}

int main(int argc, char *argv[])
{
    setprogname(argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "keloreplay");
    std::setlocale(LC_ALL, "");
    const char *decimal_point = localeconv()->decimal_point;
    kelo_bind_textdomain("keloers");

    replay_options opts = {};
    opts.session_dir = _PATH_KELO_IO_LOGDIR;
    opts.replay_filter = default_filter;
    opts.speed = 1.0;
    opts.max_wait = 0.0;
    opts.decimal_point = decimal_point;
    bool listonly = false, verify = false, sized = false, dir_given = false;
    std::string conninfo;
    bool central = false;
    export_options eo = {nullptr, default_width, default_height};

    /* "+": words after the options are left alone, "-3 days" among them */
    int ch;
    while ((ch = getopt(argc, argv, "+cd:D:e:f:g:hklm:s:V")) != -1) {
        switch (ch) {
        case 'c':
            verify = true;
            break;
        case 'd':
            opts.session_dir = optarg;
            dir_given = true;
            break;
        case 'D':
            /* Kept here, and blanked in the argument vector that ps shows from now on. */
            conninfo = optarg;
            std::memset(optarg, 'x', std::strlen(optarg));
            central = true;
            break;
        case 'e':
            eo.output = optarg;
            break;
        case 'f':
            opts.replay_filter = parse_filter(optarg);
            break;
        case 'g':
            if (!parse_size(optarg, &eo.width, &eo.height))
                errorx(1, _("invalid terminal size: %s"), optarg);
            sized = true;
            break;
        case 'h':
            help();
        case 'k':
            opts.keep_modes = true;
            break;
        case 'l':
            listonly = true;
            break;
        case 'm':
            if (!parse_number(optarg, &opts.max_wait) || opts.max_wait < 0)
                errorx(1, _("invalid max wait: %s"), optarg);
            break;
        case 's':
            if (!parse_number(optarg, &opts.speed) || opts.speed <= 0)
                errorx(1, _("invalid speed factor: %s"), optarg);
            break;
        case 'V':
            std::printf(_("%s version %s\n"), getprogname(), PACKAGE_VERSION);
            std::exit(0);
        default:
            usage();
        }
    }
    argc -= optind;
    argv += optind;

    if (sized && eo.output == nullptr) usage();
    const char *store = central ? conninfo.c_str() : nullptr;
    if (verify) {
        if (listonly || eo.output != nullptr || argc != 0) usage();
        if (store != nullptr)
            std::exit(fleet_verify(store, dir_given ? opts.session_dir : nullptr));
        std::exit(verify_sessions(opts.session_dir));
    }
    if (central && dir_given) usage();
    if (eo.output != nullptr) {
        if (listonly || argc != 1) usage();
        if (store != nullptr) std::exit(fleet_export_session(opts, eo, store, argv[0]));
        std::exit(export_session(opts, eo, argv[0]));
    }
    if (listonly) {
        if (store != nullptr) std::exit(fleet_list_sessions(argv, store));
        std::exit(list_sessions(argv, opts.session_dir));
    }
    if (argc != 1) usage();

    catch_signals();
    if (store != nullptr) std::exit(fleet_replay_session(opts, store, argv[0]));
    std::exit(replay_session(opts, argv[0]));
}
