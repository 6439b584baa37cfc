/*
 * What the directory's content becomes on this host: rendered, checked
 * alone and then in the host's whole policy (policy_check.h), and
 * installed as the replica when it passes; otherwise the last good
 * replica stays and the reason is logged (standard error).
 */
#ifndef KELOERS_SYNC_KEEPER_H
#define KELOERS_SYNC_KEEPER_H

#include <ctime>
#include <map>
#include <string>

#include "plugins/keloers/sync/conf.h"
#include "plugins/keloers/sync/entries.h"

class replica_keeper
{
  public:
    explicit replica_keeper(const sync_conf &conf);

    /* Where the content comes from, for the replica's header. */
    void set_source(const std::string &source) { source_ = source; }

    /* The content as a replica, installed when it changed; true when the replica is current. */
    bool apply(const std::map<std::string, dir_entry> &content, time_t now);

    /*
     * The server is there and nothing changed: the replica is still current,
     * unless the directory's content is one that was refused. Then the
     * replica is the last good one, and it ages.
     */
    void touch();

    /* Whether a window opened or closed since the last rendering. */
    bool window_passed(time_t now) const { return next_change_ != -1 && now >= next_change_; }

    /*
     * Whether to apply the same content again: it was refused for the
     * host's policy, whose files may have changed since, and a probe
     * interval has passed.
     */
    bool retry_due(time_t now) const
    {
        return refused_in_policy_ != -1 && now - refused_in_policy_ >= conf_.probe_interval;
    }

  private:
    bool render_and_install(const std::map<std::string, dir_entry> &content, time_t now);

    const sync_conf &conf_;
    std::string source_;
    size_t last_rules_ = 0;
    time_t next_change_ = -1;
    time_t refused_in_policy_ = -1; /* when the host's policy last refused the content */
    bool current_ = false;
    bool said_unread_ = false;
};

#endif
