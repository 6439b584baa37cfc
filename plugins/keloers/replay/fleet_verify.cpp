/*
 * keloreplay -D -c: what the chains of seals the hosts shipped prove.
 *
 * Every session end carries its seal, and its seal names the seal before
 * it (the chain of its log directory on its host). In the store, then, the
 * sealed sessions of one host and directory must form one chain: each
 * seal followed by at most one other, and each session's predecessor in
 * the store, but for the first one shipped. Centrally this finds a host
 * that rewrote or cut back its history and then went on recording: the
 * next session follows a seal that another stored session follows too
 * (a fork), or one the store never received (a gap). A host that changed
 * its history and recorded nothing since cannot be seen from here.
 *
 * On the host itself (-d, the session directory to compare), every session
 * it shipped must still be there with the seal it shipped: a session that
 * is gone, or whose seal differs, is named, so a rewrite or a cut is seen
 * even when nothing came after it. Sessions not shipped yet are not
 * findings. What neither proves: events a host never sent (sessions
 * recorded with log_format text) are not in the store to compare.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/iolog/iolog_seal.h"
#include "plugins/keloers/replay/fleet.h"
#include "plugins/keloers/replay/fleet_store.h"
#include "plugins/keloers/replay/visible.h"

namespace
{
struct shipped {
    std::string id, seal, prev_id, prev_seal;
};

struct chain_key {
    std::string host, dir;
    bool operator<(const chain_key &o) const
    {
        return host != o.host ? host < o.host : dir < o.dir;
    }
};

std::size_t problems = 0;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    const int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0) return fmt;
    std::string out(text, static_cast<std::size_t>(n));
    std::free(text);
    return out;
}

void finding(const std::string &host, const std::string &what)
{
    put_visible(host, stdout);
    std::fputs(": ", stdout);
    std::fputs(what.c_str(), stdout);
    std::putchar('\n');
    problems++;
}

/* One host's chain of one directory, in the order the ends arrived. */
void check_chain(const chain_key &k, const std::vector<shipped> &chain)
{
    std::map<std::string, std::size_t> by_seal;
    std::map<std::string, std::vector<std::size_t>> followers;
    for (std::size_t i = 0; i < chain.size(); i++) {
        by_seal.emplace(chain[i].seal, i);
        followers[chain[i].prev_seal].push_back(i);
    }
    for (const auto &[prev, next] : followers) {
        if (next.size() < 2) continue;
        std::string ids;
        for (std::size_t i : next)
            ids += (ids.empty() ? "" : ", ") + visible(chain[i].id);
        if (by_seal.count(prev) != 0)
            finding(k.host,
                    format(_("history changed: %s all follow %s (%s)"), ids.c_str(),
                           visible(chain[by_seal[prev]].id).c_str(), visible(k.dir).c_str()));
        else
            finding(k.host, format(_("history changed: %s all follow a seal not in the store (%s)"),
                                   ids.c_str(), visible(k.dir).c_str()));
    }
    bool first = true;
    for (const shipped &s : chain) {
        if (by_seal.count(s.prev_seal) != 0) continue;
        if (first) {
            first = false; /* the first session shipped follows what came before shipping */
            continue;
        }
        finding(k.host,
                format(_("history shrank or changed: %s follows %s, whose seal the store "
                         "never received (%s)"),
                       visible(s.id).c_str(), visible(s.prev_id.empty() ? "-" : s.prev_id).c_str(),
                       visible(k.dir).c_str()));
    }
}

/* The seal a local session's "log" file holds now, or empty with why. */
std::string local_seal(const char *dir, const std::string &id, std::string &why)
{
    char path[IOLOG_PATH_MAX];
    const int len = iolog_session_path(path, sizeof path, dir, id);
    if (len < 0 ||
        iolog_file_path(path, sizeof path, static_cast<std::size_t>(len), iolog_log_name) < 0) {
        why = _("its path does not fit");
        return "";
    }
    unique_fd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        why = _("removed here since it was shipped");
        return "";
    }
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0 && text.size() < (8u << 20);)
        text.append(buf, static_cast<std::size_t>(n));
    const std::size_t at = iolog_seal_find(text);
    iolog_seal seal;
    std::size_t prefix = 0;
    if (at == std::string::npos ||
        !iolog_seal_parse(std::string_view(text).substr(at, text.find('\n', at) - at), seal,
                          &prefix)) {
        why = _("its seal is gone here");
        return "";
    }
    return seal.sha256;
}
} // namespace

int fleet_verify(const char *conninfo, const char *local_dir)
{
    fleet_store store(conninfo);
    std::string sql = "SELECT host, coalesce(dir, ''::bytea), coalesce(local_id, ''::bytea), "
                      "coalesce(seal, ''), coalesce(prev_id, ''::bytea), coalesce(prev_seal, '') "
                      "FROM kelo.sessions WHERE ended AND sealed";
    std::vector<fleet_param> params;
    std::string me;
    if (local_dir != nullptr) {
        char host[256];
        if (gethostname(host, sizeof host) != 0) error(1, "gethostname");
        host[sizeof host - 1] = '\0';
        me = host;
        sql += " AND host = $1::bytea AND dir = $2::bytea";
        params = {{me, true}, {local_dir, true}};
    }
    sql += " ORDER BY host, dir, end_received, local_id";
    std::map<chain_key, std::vector<shipped>> chains;
    std::size_t sealed = 0;
    store.each_row(sql, params, [&](const PGresult *r) {
        chains[{std::string(fleet_bytes(r, 0, 0)), std::string(fleet_bytes(r, 0, 1))}].push_back(
            {std::string(fleet_bytes(r, 0, 2)), std::string(fleet_bytes(r, 0, 3)),
             std::string(fleet_bytes(r, 0, 4)), std::string(fleet_bytes(r, 0, 5))});
        sealed++;
    });
    for (const auto &[k, chain] : chains) {
        check_chain(k, chain);
        if (local_dir == nullptr) continue;
        for (const shipped &s : chain) {
            std::string why;
            const std::string now = local_seal(local_dir, s.id, why);
            if (now.empty())
                finding(k.host, visible(s.id) + ": " + why);
            else if (now != s.seal)
                finding(k.host, visible(s.id) + ": " + _("changed here since it was shipped"));
        }
    }
    std::printf(_("%zu hosts, %zu sealed sessions in the central store checked, %zu problems\n"),
                chains.size(), sealed, problems);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) error(1, _("writing to standard output"));
    return problems == 0 ? 0 : 1;
}
