/*
 * The replica file: written whole into a root-owned directory and put in
 * place by rename, so that kelo reads either the old file or the new one,
 * never a part; its time of modification is when it was last known to be
 * current, which is how kelo tells its age.
 */
#ifndef KELOERS_SYNC_REPLICA_H
#define KELOERS_SYNC_REPLICA_H

#include <string>

/* The replica's text now, or false when there is none (or it cannot be read). */
bool read_replica(const std::string &path, std::string *text);

/*
 * Writes text to a new file beside path (a name with a ".", which
 * #includedir skips), syncs it, renames it over path and syncs the
 * directory. The directory must pass kelo's trust check (root's and
 * writable by nobody else, and so every directory on the way); it is made
 * (0755) when missing. The file is root's, mode 0440.
 */
bool install_replica(const std::string &path, const std::string &text, std::string *error);

/* Marks the replica current: its modification time becomes now. */
bool touch_replica(const std::string &path, std::string *error);

#endif
