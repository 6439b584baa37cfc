/*
 * keloreplay -D CONNINFO: the sessions of a whole fleet, from the central
 * store that fleet/schema.sql makes (the role kelo_reader suffices).
 *
 *   -l [expression]  the listing, in the local listing's format with
 *                    "HOST=name ; " before "TTY=" and the identifier
 *                    HOST/ID, for every session whose start arrived;
 *   HOST/ID          replays that session (ID: its local identifier, or
 *                    its UUID) with the local replay's timing, speed and
 *                    keys; chunks missing in the store are named on
 *                    standard error before the replay starts, and skipped
 *                    with their time;
 *   -e file HOST/ID  exports it like a local one;
 *   -c [-d dir]      checks the chains of seals the hosts shipped.
 */
#ifndef KELOERS_REPLAY_FLEET_H
#define KELOERS_REPLAY_FLEET_H

#include "plugins/keloers/replay/cast_export.h"
#include "plugins/keloers/replay/replay.h"

int fleet_list_sessions(char *const *argv, const char *conninfo);
int fleet_replay_session(const replay_options &opts, const char *conninfo, const char *name);
int fleet_export_session(const replay_options &opts, const export_options &eo, const char *conninfo,
                         const char *name);
/* local_dir: null for the store alone, else this host's session directory to compare. */
int fleet_verify(const char *conninfo, const char *local_dir);

#endif
