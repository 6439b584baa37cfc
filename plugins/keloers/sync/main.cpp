/*
 * keloers-sync: keeps a host's copy of the directory's rules.
 *
 *   keloers-sync [-c FILE]              follow the directory in the foreground
 *   keloers-sync [-c FILE] --once       synchronise once; 0 when the replica is current
 *   keloers-sync [-c FILE] --policy     print the directory's rules as a policy file
 *   keloers-sync [-c FILE] --ldif FILE  print a policy file's rules as LDIF below base
 *
 * It runs as root from a service and is never set-user-id: kelo does not
 * start it, and only reads the file it writes, as it reads any include.
 * What the directory says becomes the replica only after the language
 * library has parsed the rendered text and found it to say exactly what
 * the entries say; anything else keeps the last good replica.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>

#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/sync/conf.h"
#include "plugins/keloers/sync/dirsync.h"
#include "plugins/keloers/sync/export.h"
#include "plugins/keloers/sync/keeper.h"
#include "plugins/keloers/sync/render.h"

namespace
{

int self_pipe[2] = {-1, -1};
volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    int saved = errno;
    stopping = 1;
    char c = 1;
    (void)!write(self_pipe[1], &c, 1);
    errno = saved;
}

void setup_signals()
{
    if (pipe2(self_pipe, O_CLOEXEC | O_NONBLOCK) != 0) error(1, "pipe");
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void wait_for(int fd, int ms)
{
    struct pollfd p[2] = {{self_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    (void)poll(p, fd >= 0 ? 2 : 1, ms);
    char buf[16];
    while (read(self_pipe[0], buf, sizeof(buf)) > 0) {
    }
}

/* The keeper, giving a large rendering's memory back to the system until the next one. */
class follower
{
  public:
    explicit follower(const sync_conf &conf) : keeper_(conf) {}

    bool apply(const std::map<std::string, dir_entry> &content)
    {
        bool current = keeper_.apply(content, time(nullptr));
        malloc_trim(0);
        return current;
    }

    void touch() { keeper_.touch(); }

    /*
     * Whether to apply the content again: a window passed, or the host's
     * policy refused it and may have changed since.
     */
    bool due() const
    {
        const time_t now = time(nullptr);
        return keeper_.window_passed(now) || keeper_.retry_due(now);
    }
    void set_source(const std::string &s) { keeper_.set_source(s); }

  private:
    replica_keeper keeper_;
};

double monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string source_of(const sync_conf &conf, size_t index)
{
    return conf.uris[index] + " " + conf.base;
}

bool password_of(const sync_conf &conf, std::string *pw)
{
    if (conf.binddn.empty()) return true;
    std::string why;
    if (read_password(conf.bindpw_file, pw, &why)) return true;
    warningx("%s", why.c_str());
    return false;
}

/* One refresh, for --once and --policy; false after saying why. */
bool fetch(const sync_conf &conf, std::map<std::string, dir_entry> *content, std::string *source)
{
    std::string pw, why;
    if (!password_of(conf, &pw)) return false;
    LDAP *ld = nullptr;
    size_t index = 0;
    if (!dir_connect(conf, pw, 0, &ld, &index, &why)) {
        warningx(_("no directory server could be used: %s"), why.c_str());
        return false;
    }
    bool got = false;
    dir_events ev;
    ev.refreshed = [&](std::map<std::string, dir_entry> &&c) {
        *content = std::move(c);
        got = true;
    };
    ev.changed = [](const std::string &, dir_entry &&) {};
    ev.deleted = [](const std::string &) {};
    ev.alive = [] {};
    ev.idle = [] { return stopping == 0; };
    why = dir_sync(ld, conf, false, ev, wait_for);
    dir_close(ld);
    if (!got) {
        warningx("%s: %s", conf.uris[index].c_str(), why.c_str());
        return false;
    }
    *source = source_of(conf, index);
    return true;
}

int run_once(const sync_conf &conf)
{
    std::map<std::string, dir_entry> content;
    std::string source;
    if (!fetch(conf, &content, &source)) return 1;
    follower f(conf);
    f.set_source(source);
    return f.apply(content) ? 0 : 1;
}

int print_policy(const sync_conf &conf)
{
    std::map<std::string, dir_entry> content;
    std::string source;
    if (!fetch(conf, &content, &source)) return 1;
    std::vector<policy_entry> entries;
    std::string why;
    render_options opts;
    opts.now = time(nullptr);
    render_result r;
    if (!read_entries(content, {conf.max_entries, conf.max_value_size}, &entries, &why) ||
        !render_policy(std::move(entries), opts, &r, &why)) {
        warningx("%s", why.c_str());
        return 1;
    }
    fputs(r.text.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

int print_ldif(const sync_conf &conf, const char *policy)
{
    FILE *fp = fopen(policy, "re");
    if (fp == nullptr) {
        warning("%s", policy);
        return 1;
    }
    init_defaults();
    init_parser(policy, false);
    yyin = fp;
    int rc = yyparse();
    init_lexer();
    fclose(fp);
    if (rc != 0 || parse_error) {
        warningx(_("parse error in %s near line %d"), errorfile != nullptr ? errorfile : policy,
                 errorlineno);
        return 1;
    }
    std::vector<policy_entry> entries = export_tree(conf.base);
    init_parser(nullptr, true);
    /* What the directory would render from them must read back as the same rules. */
    render_options opts;
    render_result r;
    std::string why;
    if (!render_policy(entries, opts, &r, &why)) {
        warningx(_("%s cannot be written for the directory: %s"), policy, why.c_str());
        return 1;
    }
    fputs(entries_ldif(entries).c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

int follow(const sync_conf &conf)
{
    follower f(conf);
    std::map<std::string, dir_entry> content;
    bool dirty = false, have = false;
    unsigned backoff = 1;
    while (stopping == 0) {
        std::string pw, why;
        LDAP *ld = nullptr;
        size_t index = 0;
        if (!password_of(conf, &pw) || !dir_connect(conf, pw, 0, &ld, &index, &why)) {
            if (!why.empty()) warningx(_("no directory server could be used: %s"), why.c_str());
            /* The replica stays as it is; its windows still close on time. */
            for (unsigned waited = 0; waited < backoff && stopping == 0; waited++) {
                wait_for(-1, 1000);
                if (have && f.due()) (void)f.apply(content);
            }
            backoff = std::min(backoff * 2, conf.backoff_max);
            continue;
        }
        backoff = 1;
        f.set_source(source_of(conf, index));
        fprintf(stderr, _("%s: following %s\n"), getprogname(), conf.uris[index].c_str());
        dir_events ev;
        /*
         * Changes come in bursts (one modification of many entries, a bulk
         * load): they are rendered once the burst pauses, or at the latest
         * a second after its first change, not once for every entry.
         */
        double first_change = 0, last_change = 0;
        auto changed = [&] {
            last_change = monotonic_seconds();
            if (!dirty) first_change = last_change;
            dirty = true;
        };
        ev.refreshed = [&](std::map<std::string, dir_entry> &&c) {
            content = std::move(c);
            have = true;
            changed();
            first_change = 0; /* the whole content: at once */
        };
        ev.changed = [&](const std::string &uuid, dir_entry &&e) {
            content[uuid] = std::move(e);
            changed();
        };
        ev.deleted = [&](const std::string &uuid) {
            content.erase(uuid);
            changed();
        };
        ev.alive = [&] {
            if (have && !dirty) f.touch();
        };
        ev.idle = [&] {
            const double now = monotonic_seconds();
            bool due = dirty && (now - last_change >= 0.02 || now - first_change >= 1.0);
            if (due || (have && !dirty && f.due())) {
                dirty = false;
                (void)f.apply(content);
            }
            return stopping == 0;
        };
        why = dir_sync(ld, conf, true, ev, wait_for);
        dir_close(ld);
        if (!why.empty()) warningx("%s: %s", conf.uris[index].c_str(), why.c_str());
    }
    return 0;
}

[[noreturn]] void usage()
{
    fprintf(stderr, _("usage: %s [-c file] [--once | --policy | --ldif policy-file]\n"),
            getprogname());
    exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
    /* Before anything can touch libldap. */
    ldap_isolate();
    setprogname(argc > 0 && argv[0] != nullptr ? argv[0] : "keloers-sync");
    kelo_bind_textdomain("keloers", true);

    std::string conf_path = _PATH_KELOERS_SYNC_CONF;
    enum { FOLLOW, ONCE, POLICY, LDIF } mode = FOLLOW;
    const char *policy = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-c" && i + 1 < argc)
            conf_path = argv[++i];
        else if (a == "--once" && mode == FOLLOW)
            mode = ONCE;
        else if (a == "--policy" && mode == FOLLOW)
            mode = POLICY;
        else if (a == "--ldif" && mode == FOLLOW && i + 1 < argc)
            mode = LDIF, policy = argv[++i];
        else
            usage();
    }
    sync_conf conf;
    std::string why;
    if (!load_sync_conf(conf_path.c_str(), &conf, &why)) errorx(1, "%s", why.c_str());
    setup_signals();
    switch (mode) {
    case ONCE:
        return run_once(conf);
    case POLICY:
        return print_policy(conf);
    case LDIF:
        return print_ldif(conf, policy);
    default:
        return follow(conf);
    }
}
