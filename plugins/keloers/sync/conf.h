/*
 * keloers-sync's own configuration: "key value" lines. It is the only
 * configuration the program takes; libldap's files and variables are
 * kept out (see dirsync.h).
 */
#ifndef KELOERS_SYNC_CONF_H
#define KELOERS_SYNC_CONF_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct sync_conf {
    std::vector<std::string> uris; /* tried in this order */
    std::string base, binddn, bindpw_file, ca_file, cert_file, key_file, replica;
    /* The host's main policy, which the replica is checked in: kelo's own unless given. */
    std::string policy;
    size_t max_entries = 50000;    /* more entries than this are refused as a whole */
    size_t max_value_size = 16384; /* bytes of one value or DN */
    unsigned timeout = 15;         /* seconds a server may take to answer */
    unsigned probe_interval = 30;  /* seconds between liveness probes while following */
    unsigned backoff_max = 30;     /* the longest wait between two rounds of the servers */
};

/*
 * Parses the text of a configuration file. False with *error ("line N:
 * why") at the first line that is not a known key with a valid value, or
 * when a required key is missing.
 */
bool parse_sync_conf(std::string_view text, sync_conf *conf, std::string *error);

/*
 * Reads path, which must be a regular file owned by root that nobody
 * else may write, and parses it.
 */
bool load_sync_conf(const char *path, sync_conf *conf, std::string *error);

/*
 * The service account's password: the first line of path, a regular file
 * owned by root that nobody else may read or write.
 */
bool read_password(const std::string &path, std::string *password, std::string *error);

#endif
