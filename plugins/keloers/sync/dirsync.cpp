/*
 * libldap's content synchronisation API (ldap_sync_poll) parses the
 * server's messages; the search itself is started here rather than with
 * ldap_sync_init, which waits for the end of the refresh without a limit
 * and would hang on a server that stops answering. Every wait here is
 * bounded by the configured timeout.
 */
#include "plugins/keloers/sync/dirsync.h"

#include <ldap.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/gettext.h"

namespace
{

// Upper bound of 64 MiB for one incoming message, which open_one sets on the connection once it is
// ready for the search.
constexpr ber_len_t MAX_MESSAGE = 64 * 1024 * 1024;

// Joins the standard text for rc with the diagnostic message held in ld, if there is one, as "text
// (diagnostic)". The option returns an allocated string, which has to be released with
// ldap_memfree.
std::string ldap_problem(LDAP *ld, int rc)
{
    std::string s = ldap_err2string(rc);
    char *diag = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
        diag != nullptr) {
        if (*diag != '\0') s += std::string(" (") + diag + ")";
        ldap_memfree(diag);
    }
    return s;
}

/*
 * libldap reports a failed TLS handshake as a server it cannot contact.
 * Whether the server's port answers tells the two apart, so that a wrong
 * CA (or a server without TLS) is named as such.
 */
std::string connect_problem(const std::string &uri, const sync_conf &conf)
{
    LDAPURLDesc *lud = nullptr;
    // An empty result means that nothing could be found out, as with a URI that names no host; the
    // callers then keep libldap's own message.
    if (ldap_url_parse(uri.c_str(), &lud) != LDAP_URL_SUCCESS || lud == nullptr) return "";
    std::string host = lud->lud_host != nullptr ? lud->lud_host : "";
    std::string port = std::to_string(lud->lud_port != 0              ? lud->lud_port
                                      : uri.rfind("ldaps://", 0) == 0 ? 636
                                                                      : 389);
    ldap_free_urldesc(lud);
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return "";
    bool answered = false;
    // Stops at the first address that accepts a connection. Each address may take the full
    // timeout, so with a timeout of 15 and two silent addresses this lasts about 30 seconds.
    for (struct addrinfo *ai = res; ai != nullptr && !answered; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof(err);
            // The socket does not block, so POLLOUT only says that the connection attempt is over,
            // whether it succeeded or not; SO_ERROR tells which. A refused connection becomes
            // writable too, but with err set.
            answered = poll(&p, 1, static_cast<int>(conf.timeout) * 1000) == 1 &&
                       getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        close(fd);
    }
    freeaddrinfo(res);
    if (!answered) return _("the server does not answer");
    return std::string(
               _("the TLS handshake failed: the server's certificate is not one the CA in ")) +
           conf.ca_file + _(" vouches for, or the server speaks no TLS");
}

bool set(LDAP *ld, int option, const void *value, std::string *error)
{
    if (ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS) return true;
    *error = _("libldap refused an option");
    return false;
}

LDAP *open_one(const sync_conf &conf, const std::string &uri, const std::string &password,
               std::string *error)
{
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, uri.c_str());
    if (rc != LDAP_SUCCESS) {
        *error = ldap_err2string(rc);
        return nullptr;
    }
    const int v3 = LDAP_VERSION3;
    struct timeval tv = {static_cast<time_t>(conf.timeout), 0};
    const int idle = static_cast<int>(conf.timeout), probes = 3, interval = 2;
    // The && chain stops at the first refused option and keeps its error. The two timeouts bound
    // connecting and the synchronous calls. Keepalive covers an idle connection: with a timeout of
    // 15, the first probe goes out after 15 seconds of silence, and three unanswered ones, 2
    // seconds apart, end it after about 21.
    bool ok = set(ld, LDAP_OPT_PROTOCOL_VERSION, &v3, error) &&
              set(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF, error) &&
              set(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv, error) &&
              set(ld, LDAP_OPT_TIMEOUT, &tv, error) &&
              set(ld, LDAP_OPT_X_KEEPALIVE_IDLE, &idle, error) &&
              set(ld, LDAP_OPT_X_KEEPALIVE_PROBES, &probes, error) &&
              set(ld, LDAP_OPT_X_KEEPALIVE_INTERVAL, &interval, error);
    const bool local = uri.rfind("ldapi://", 0) == 0;
    if (ok && !local) {
        /* The server must prove itself with a certificate of the configured CA. */
        const int demand = LDAP_OPT_X_TLS_DEMAND, min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2, zero = 0;
        // LDAP_OPT_X_TLS_NEWCTX must come last: it builds this handle's TLS context from the
        // options set before it, and those set afterwards would not be part of it.
        ok = set(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, error) &&
             set(ld, LDAP_OPT_X_TLS_CACERTFILE, conf.ca_file.c_str(), error) &&
             set(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min, error) &&
             (conf.cert_file.empty() ||
              (set(ld, LDAP_OPT_X_TLS_CERTFILE, conf.cert_file.c_str(), error) &&
               set(ld, LDAP_OPT_X_TLS_KEYFILE, conf.key_file.c_str(), error))) &&
             set(ld, LDAP_OPT_X_TLS_NEWCTX, &zero, error);
        if (ok && uri.rfind("ldap://", 0) == 0 &&
            (rc = ldap_start_tls_s(ld, nullptr, nullptr)) != LDAP_SUCCESS) {
            std::string why = ldap_problem(ld, rc);
            if (rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN) {
                std::string c = connect_problem(uri, conf);
                if (!c.empty()) why = c;
            }
            *error = std::string(_("StartTLS failed: ")) + why;
            ok = false;
        }
    }
    if (ok && !conf.binddn.empty()) {
        struct berval cred = {password.size(), const_cast<char *>(password.data())};
        rc = ldap_sasl_bind_s(ld, conf.binddn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                              nullptr);
        if (rc != LDAP_SUCCESS) {
            std::string why = ldap_problem(ld, rc);
            // A local socket has no host or port to try, so connect_problem is asked only for the
            // other schemes.
            if (!local && (rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN)) {
                std::string c = connect_problem(uri, conf);
                if (!c.empty()) why = c;
            }
            *error = std::string(_("cannot bind as ")) + conf.binddn + ": " + why;
            ok = false;
        }
    }
    if (ok) {
        Sockbuf *sb = nullptr;
        ber_len_t max = MAX_MESSAGE;
        if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb != nullptr)
            (void)ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
        return ld;
    }
    // Despite its name, ldap_unbind_ext_s also frees the handle, so it is needed even when no bind
    // took place.
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return nullptr;
}

/* The entry of a search message, its values kept only while they are within the limit. */
dir_entry read_message(LDAP *ld, LDAPMessage *msg, const sync_conf &conf)
{
    dir_entry e;
    if (char *dn = ldap_get_dn(ld, msg); dn != nullptr) {
        e.dn = dn;
        ldap_memfree(dn);
    }
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, msg, &ber); a != nullptr;
         a = ldap_next_attribute(ld, msg, ber)) {
        std::string name = a;
        ldap_memfree(a);
        // Attribute names are case-insensitive in LDAP, so they are stored in lower case to give
        // one key per attribute. Asking for the values by the changed name still works for the
        // same reason.
        for (char &c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        struct berval **vals = ldap_get_values_len(ld, msg, name.c_str());
        std::vector<std::string> &to = e.attrs[name];
        for (size_t i = 0; vals != nullptr && vals[i] != nullptr; i++) {
            // A value of exactly max_value_size bytes is kept. The loop goes on after a bad value,
            // so when several are found, e.problem names the last one.
            if (vals[i]->bv_len > conf.max_value_size) {
                e.problem = name + _(" has a value longer than max_value_size allows");
                continue;
            }
            to.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
            /* An entry that can never be used is kept as its DN and the reason only. */
            if (name != "objectclass" && unsafe_text(to.back()))
                e.problem = name + _(" has a control character or invalid UTF-8");
        }
        ldap_value_free_len(vals);
    }
    // The second argument is 0 because the buffer belongs to the message; only the BerElement
    // itself is freed.
    if (ber != nullptr) ber_free(ber, 0);
    if (!e.problem.empty()) e.attrs.clear();
    return e;
}

// What the callbacks below share with dir_sync, which owns it on its stack and hands it to them
// through ls_private. refreshing goes from true to false once and decides whether an entry is
// collected in fresh or reported at once. progress is reset before polling and set by each
// callback, so it tells whether a message was handled. ended stops the loop, with why left empty
// when the search finished as wanted.
struct sync_state {
    LDAP *ld = nullptr;
    const sync_conf *conf = nullptr;
    const dir_events *events = nullptr;
    bool persist = false;
    bool refreshing = true;
    bool progress = false;
    bool ended = false;
    std::string why;
    std::map<std::string, dir_entry> fresh, old;
};

sync_state *state_of(ldap_sync_t *ls)
{
    return static_cast<sync_state *>(ls->ls_private);
}

// Entries are keyed by the server's UUID, not by DN, so a renamed entry keeps its key. The key
// holds raw bytes that may include NUL, hence the explicit length. During the refresh, entries
// only collect in fresh, so the receiver gets the content as a whole; afterwards each change is
// passed on by itself. An entry without a UUID is skipped but still counts as progress.
int on_entry(ldap_sync_t *ls, LDAPMessage *msg, struct berval *uuid, ldap_sync_refresh_t phase)
{
    sync_state *st = state_of(ls);
    st->progress = true;
    if (uuid == nullptr) return LDAP_SUCCESS;
    std::string key(uuid->bv_val, uuid->bv_len);
    if (st->refreshing) {
        if (phase == LDAP_SYNC_CAPI_DELETE) {
            st->fresh.erase(key);
        } else if (phase == LDAP_SYNC_CAPI_PRESENT) {
            if (auto it = st->old.find(key); it != st->old.end()) st->fresh[key] = it->second;
        } else {
            st->fresh[key] = read_message(st->ld, msg, *st->conf);
        }
        return LDAP_SUCCESS;
    }
    if (phase == LDAP_SYNC_CAPI_DELETE)
        st->events->deleted(key);
    else if (phase != LDAP_SYNC_CAPI_PRESENT)
        st->events->changed(key, read_message(st->ld, msg, *st->conf));
    return LDAP_SUCCESS;
}

// Hands over the collected content once; further calls return at the first test. The flag is
// cleared before the event, so later messages are reported singly. fresh is cleared after the move
// because a moved-from map has no guaranteed content.
void refresh_done(sync_state *st)
{
    if (!st->refreshing) return;
    st->refreshing = false;
    st->old.clear();
    st->events->refreshed(std::move(st->fresh));
    st->fresh.clear();
}

// Handles messages that carry a whole set of UUIDs, in an array ended by a null bv_val.
// LDAP_SYNC_CAPI_DONE is looked at after the loop, so that UUIDs in the same message are applied
// before the content is handed over.
int on_intermediate(ldap_sync_t *ls, LDAPMessage *, BerVarray uuids, ldap_sync_refresh_t phase)
{
    sync_state *st = state_of(ls);
    st->progress = true;
    for (size_t i = 0; uuids != nullptr && uuids[i].bv_val != nullptr; i++) {
        std::string key(uuids[i].bv_val, uuids[i].bv_len);
        if (phase == LDAP_SYNC_CAPI_DELETES_IDSET) {
            if (st->refreshing)
                st->fresh.erase(key);
            else
                st->events->deleted(key);
        } else if (phase == LDAP_SYNC_CAPI_PRESENTS_IDSET && st->refreshing) {
            if (auto it = st->old.find(key); it != st->old.end()) st->fresh[key] = it->second;
        }
    }
    if (phase == LDAP_SYNC_CAPI_DONE) refresh_done(st);
    return LDAP_SUCCESS;
}

// A result is the wanted end only for a search without persist, where it also completes the
// refresh. A persistent search should stay open, so there even LDAP_SUCCESS is recorded in why as
// an end by the server.
int on_result(ldap_sync_t *ls, LDAPMessage *msg, int)
{
    sync_state *st = state_of(ls);
    st->progress = true;
    int rc = LDAP_SUCCESS;
    char *text = nullptr;
    (void)ldap_parse_result(st->ld, msg, &rc, nullptr, &text, nullptr, nullptr, 0);
    if (rc == LDAP_SUCCESS && !st->persist) {
        refresh_done(st);
    } else {
        st->why = std::string(_("the server ended the search: ")) + ldap_err2string(rc) +
                  (text != nullptr && *text != '\0' ? std::string(" (") + text + ")" : "");
    }
    if (text != nullptr) ldap_memfree(text);
    st->ended = true;
    return LDAP_SUCCESS;
}

// References are not followed, in line with LDAP_OPT_REFERRALS being off in open_one, but they
// show that the server is still sending.
int on_reference(ldap_sync_t *ls, LDAPMessage *)
{
    state_of(ls)->progress = true;
    return LDAP_SUCCESS;
}

// Seconds as a double, from a clock that does not jump when the system time is set, so intervals
// and deadlines stay right.
double monotonic()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

// Has to run before any other use of libldap. It changes the environment of the whole process,
// which is not safe while other threads read it, so it belongs at the start of the program.
void ldap_isolate(void)
{
    /* libldap reads its files and variables once, at its first use, unless this is set. */
    setenv("LDAPNOINIT", "1", 1);
    unsetenv("LDAPCONF");
    unsetenv("LDAPRC");
}

// Tries each server once, starting at first and wrapping round: with three URIs and first = 2 the
// order is 2, 0, 1. The failures are joined with "; " in *error, which may therefore hold text
// even when a later server is reached. On success *index names the server used and *ld belongs to
// the caller.
bool dir_connect(const sync_conf &conf, const std::string &password, size_t first, LDAP **ld,
                 size_t *index, std::string *error)
{
    error->clear();
    for (size_t k = 0; k < conf.uris.size(); k++) {
        size_t i = (first + k) % conf.uris.size();
        std::string why;
        if (LDAP *l = open_one(conf, conf.uris[i], password, &why); l != nullptr) {
            *ld = l;
            *index = i;
            return true;
        }
        *error += (error->empty() ? "" : "; ") + conf.uris[i] + ": " + why;
    }
    return false;
}

void dir_close(LDAP *ld)
{
    if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

namespace
{

/* Starts the search of a content synchronisation without a cookie: the whole content, then changes.
 */
std::string start_search(LDAP *ld, const sync_conf &conf, bool persist, int *msgid)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    struct berval value = {0, nullptr};
    // "{e}" encodes a sequence holding just the mode; the optional cookie is left out.
    // ber_flatten2 with 0 does not copy, so value points into ber, which must not be freed before
    // ldap_search_ext has built the request.
    if (ber == nullptr ||
        ber_printf(ber, "{e}", persist ? LDAP_SYNC_REFRESH_AND_PERSIST : LDAP_SYNC_REFRESH_ONLY) ==
            -1 ||
        ber_flatten2(ber, &value, 0) == -1) {
        if (ber != nullptr) ber_free(ber, 1);
        return _("cannot encode the synchronisation request");
    }
    // The 1 marks the control as critical: a server that does not support it must refuse the
    // search instead of running an ordinary one.
    LDAPControl control = {const_cast<char *>(LDAP_CONTROL_SYNC), value, 1};
    LDAPControl *controls[] = {&control, nullptr};
    std::vector<char *> attrs;
    for (const char *const *a = entry_attributes; *a != nullptr; a++)
        attrs.push_back(const_cast<char *>(*a));
    attrs.push_back(nullptr);
    const char *filter =
        "(|(objectClass=keloRule)(objectClass=keloDefaults)(objectClass=keloAlias))";
    // Only sends the request and stores its id in *msgid; the answers are collected by
    // ldap_sync_poll in dir_sync.
    int rc = ldap_search_ext(ld, conf.base.c_str(), LDAP_SCOPE_SUBTREE, filter, attrs.data(), 0,
                             controls, nullptr, nullptr, LDAP_NO_LIMIT, msgid);
    ber_free(ber, 1);
    if (rc != LDAP_SUCCESS)
        return std::string(_("cannot start the search: ")) + ldap_problem(ld, rc);
    return "";
}

/* A server that keeps the search open but no longer answers is found by a WhoAmI probe. */
class prober
{
  public:
    // The first probe is due one interval after construction. dir_sync calls step only once the
    // refresh is over, so after a refresh longer than probe_interval the first call sends a probe
    // at once.
    prober(LDAP *ld, const sync_conf &conf)
        : ld_(ld), conf_(conf), next_(monotonic() + conf.probe_interval)
    {
    }

    /* Sends a probe when one is due and takes its answer; false with *why when it failed. */
    bool step(double now, const dir_events &events, std::string *why)
    {
        // An id_ of -1 means that no probe is under way, so there is at most one at a time. With
        // an interval of 30 and a timeout of 15, a probe sent at 100 must be answered by 115; if
        // the answer is seen at 102, the next is due at 132.
        if (id_ == -1 && now >= next_) {
            if (ldap_extended_operation(ld_, LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, &id_) !=
                LDAP_SUCCESS) {
                *why = std::string(_("connection lost: ")) + ldap_problem(ld_, LDAP_SERVER_DOWN);
                return false;
            }
            deadline_ = now + conf_.timeout;
        }
        if (id_ == -1) return true;
        LDAPMessage *res = nullptr;
        struct timeval zero = {0, 0};
        // Asks for this id only and does not wait, so messages of the search stay queued for
        // ldap_sync_poll. The result code is not examined: a server that refuses WhoAmI has still
        // shown that it is alive.
        int got = ldap_result(ld_, id_, LDAP_MSG_ALL, &zero, &res);
        if (res != nullptr) ldap_msgfree(res);
        if (got > 0) {
            id_ = -1;
            next_ = now + conf_.probe_interval;
            events.alive();
        } else if (got < 0 || now > deadline_) {
            *why = _("the server did not answer a probe in time");
            return false;
        }
        return true;
    }

  private:
    LDAP *ld_;
    const sync_conf &conf_;
    double next_;
    int id_ = -1;
    double deadline_ = 0;
};

} // namespace

// Runs until the search ends, the connection fails or events.idle() returns false. An empty result
// means a completed refresh without persist or a stop asked for by idle(); otherwise it is the
// reason. ld stays open and remains the caller's to close.
std::string dir_sync(LDAP *ld, const sync_conf &conf, bool persist, const dir_events &events,
                     const std::function<void(int fd, int ms)> &wait)
{
    sync_state st;
    st.ld = ld;
    st.conf = &conf;
    st.events = &events;
    st.persist = persist;
    ldap_sync_t ls;
    ldap_sync_initialize(&ls);
    ls.ls_ld = ld;
    ls.ls_timeout = 0; /* every poll returns at once; the waiting is done below */
    ls.ls_private = &st;
    ls.ls_search_entry = on_entry;
    ls.ls_search_reference = on_reference;
    ls.ls_intermediate = on_intermediate;
    ls.ls_search_result = on_result;
    std::string why = start_search(ld, conf, persist, &ls.ls_msgid);
    if (!why.empty()) return why;
    ls.ls_refreshPhase = LDAP_SYNC_CAPI_NONE;

    int fd = -1;
    (void)ldap_get_option(ld, LDAP_OPT_DESC, &fd);
    Sockbuf *sb = nullptr;
    (void)ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb);

    double last_heard = monotonic();
    prober probe(ld, conf);
    /*
     * How long to wait for the socket: libldap may hold a message it has
     * read until the next poll, so shortly after any message the next
     * poll comes soon whether or not the socket has more.
     */
    int wait_ms = 1000;
    for (;;) {
        st.progress = false;
        int rc = ldap_sync_poll(&ls);
        /*
         * A poll that read a message from the socket may leave it queued
         * inside libldap and return without it: a second one takes it.
         */
        if (rc == LDAP_SUCCESS && !st.progress && !st.ended) rc = ldap_sync_poll(&ls);
        if (rc != LDAP_SUCCESS) {
            why = std::string(_("connection lost: ")) + ldap_problem(ld, rc);
            break;
        }
        // Must come before the test of progress: on_result sets both flags, and the loop would
        // otherwise poll again for a search that is over.
        if (st.ended) {
            why = st.why;
            break;
        }
        const double now = monotonic();
        if (st.progress) {
            last_heard = now;
            // While messages arrive the loop polls again without waiting. Once they stop, the
            // waits grow from 10 ms through 20, 40 and so on to 640 and then stay at 1000.
            wait_ms = 10;
            continue;
        }
        // Bytes already read into the TLS or buffer layer do not make the socket readable, so
        // waiting on fd could leave them lying there.
        if (sb != nullptr && ber_sockbuf_ctrl(sb, LBER_SB_OPT_DATA_READY, nullptr) > 0) continue;
        // The time counts from the last message, not from the start, so a long refresh may go on
        // as long as the server keeps sending. After the refresh silence is normal, and the prober
        // takes over.
        if (st.refreshing && now - last_heard > conf.timeout) {
            why = _("the server stopped answering during the refresh");
            break;
        }
        if (!st.refreshing && (!probe.step(now, events, &why) || !events.idle())) break;
        wait(fd, wait_ms);
        wait_ms = std::min(wait_ms * 2, 1000);
    }
    // Tells the server to drop a search that may still be open, so that ld does not go on
    // receiving its messages. The outcome is ignored, as the connection may be gone.
    ldap_abandon_ext(ld, ls.ls_msgid, nullptr, nullptr);
    // ldap_sync_destroy would unbind ls_ld, which belongs to the caller, so it is detached first.
    // The 0 keeps it from freeing ls itself, which is on the stack.
    ls.ls_ld = nullptr;
    ls.ls_base = ls.ls_filter = nullptr;
    ls.ls_attrs = nullptr;
    ldap_sync_destroy(&ls, 0);
    return why;
}
