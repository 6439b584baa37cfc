/*
 * The directory: connecting (TLS, or a local ldapi:// socket), binding
 * as the read-only service account, and content synchronisation
 * (refreshOnly once, or refreshAndPersist to follow changes), all through
 * libldap.
 *
 * libldap takes its configuration from this program alone: ldap_isolate
 * must run before any other libldap call, so that neither ldap.conf,
 * LDAPCONF, LDAPRC, ~/.ldaprc, ./ldaprc nor any LDAP* variable applies.
 */
#ifndef KELOERS_SYNC_DIRSYNC_H
#define KELOERS_SYNC_DIRSYNC_H

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plugins/keloers/sync/conf.h"
#include "plugins/keloers/sync/entries.h"

typedef struct ldap LDAP;

void ldap_isolate(void);

/*
 * The first server of the configuration, from index first on, that
 * accepts a TLS connection and the bind; *uri names it. False with one
 * message per server tried in *error.
 */
bool dir_connect(const sync_conf &conf, const std::string &password, size_t first, LDAP **ld,
                 size_t *index, std::string *error);
void dir_close(LDAP *ld);

/* What a synchronisation hands over: the whole content when a refresh ends, then each change. */
struct dir_events {
    std::function<void(std::map<std::string, dir_entry> &&content)> refreshed;
    std::function<void(const std::string &uuid, dir_entry &&entry)> changed;
    std::function<void(const std::string &uuid)> deleted;
    /* The server answered a probe: what was received is still all there is. */
    std::function<void()> alive;
    /* Called between polls with the time left; returning false ends the session. */
    std::function<bool()> idle;
};

/*
 * Runs one synchronisation on ld: a refresh, and with persist the changes
 * after it, until the server ends it, the connection fails, a probe goes
 * unanswered, or idle returns false. wait(seconds) waits for the server's
 * socket or something of the caller's (a signal) and is given the socket.
 * The result says why it ended ("" when idle ended it, or a refreshOnly
 * refresh completed).
 */
std::string dir_sync(LDAP *ld, const sync_conf &conf, bool persist, const dir_events &events,
                     const std::function<void(int fd, int ms)> &wait);

#endif
