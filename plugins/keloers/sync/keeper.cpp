/*
 * The replica's keeper. Nothing reaches the replica that has not been
 * rendered, parsed back and found to say exactly what the entries say,
 * and then read with the host's policy as kelo will read it and found
 * sound there: content that would break the host's policy would make kelo
 * refuse every request on the host. Content that would leave no rule at
 * all where the replica has some is refused too (a directory emptied by
 * mistake, or a server restored from an empty backup, would otherwise
 * take every grant of the fleet away).
 */
#include "plugins/keloers/sync/keeper.h"

#include <cstdio>
#include <vector>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "compat/compat.h"
#include "plugins/keloers/sync/policy_check.h"
#include "plugins/keloers/sync/render.h"
#include "plugins/keloers/sync/replica.h"

namespace
{

/* Statements in a replica that are rules: not comments, Defaults or aliases. */
size_t rules_in(const std::string &text)
{
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty() || line[0] == '#' || line.rfind("Defaults", 0) == 0) continue;
        if (line.find("_Alias ") != std::string::npos && line.find("_Alias ") < 6) continue;
        n++;
    }
    return n;
}

} // namespace

replica_keeper::replica_keeper(const sync_conf &conf) : conf_(conf)
{
    std::string text;
    if (read_replica(conf_.replica, &text)) last_rules_ = rules_in(text);
}

bool replica_keeper::apply(const std::map<std::string, dir_entry> &content, time_t now)
{
    current_ = render_and_install(content, now);
    return current_;
}

void replica_keeper::touch()
{
    if (!current_) return;
    std::string e;
    if (!touch_replica(conf_.replica, &e)) warningx("%s", e.c_str());
}

bool replica_keeper::render_and_install(const std::map<std::string, dir_entry> &content, time_t now)
{
    refused_in_policy_ = -1;
    std::vector<policy_entry> entries;
    std::string why;
    entry_limits limits{conf_.max_entries, conf_.max_value_size};
    render_options opts;
    opts.source = source_;
    opts.now = now;
    opts.drop_expired = true;
    opts.label = conf_.replica;
    render_result r;
    if (!read_entries(content, limits, &entries, &why) ||
        !render_policy(std::move(entries), opts, &r, &why)) {
        warningx(_("keeping the last good replica: %s"), why.c_str());
        next_change_ = -1;
        return false;
    }
    next_change_ = r.next_change;
    if (r.rules == 0 && last_rules_ > 0) {
        warningx(_("keeping the last good replica: the directory holds no rule, the replica %zu"),
                 last_rules_);
        return false;
    }
    std::string current;
    if (read_replica(conf_.replica, &current) && current == r.text) {
        std::string e;
        if (!touch_replica(conf_.replica, &e)) warningx("%s", e.c_str());
        return true;
    }
    bool read = false;
    if (!check_in_policy(conf_.policy, conf_.replica, r.text, &read, &why)) {
        warningx(_("keeping the last good replica: %s"), why.c_str());
        refused_in_policy_ = now;
        return false;
    }
    if (!read && !said_unread_) {
        warningx(_("%s does not read %s: the directory's rules decide nothing on this host"),
                 conf_.policy.c_str(), conf_.replica.c_str());
        said_unread_ = true;
    }
    if (!install_replica(conf_.replica, r.text, &why)) {
        warningx(_("cannot install the replica: %s"), why.c_str());
        return false;
    }
    last_rules_ = r.rules;
    fprintf(stderr, _("%s: installed %s: %zu rules from %s\n"), getprogname(),
            conf_.replica.c_str(), r.rules_written, source_.c_str());
    return true;
}
