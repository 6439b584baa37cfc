/*
 * The first lines of a replica of the directory's rules (written by
 * keloers-sync): how kelo tells a replica from other included files, and
 * where its rules came from. The file's modification time is when it was
 * last known to be current.
 */
#ifndef KELOERS_LANG_REPLICA_HEADER_H
#define KELOERS_LANG_REPLICA_HEADER_H

#define REPLICA_MARK "# keloers-sync replica: the directory's rules; do not edit"
#define REPLICA_SOURCE "# source: "

#endif
