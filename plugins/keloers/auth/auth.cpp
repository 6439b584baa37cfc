/*
 * One request's authentication: a valid time stamp or a password through
 * PAM, the account check, and the target's session.
 *
 * Invariants: the answer is "ok" only after PAM said success for the
 * password (or a record that passed every check of timestamp.h stood in
 * for it) and for the account; every other path refuses, and the caller
 * has been told why. A record is written only after such a success. The
 * PAM transaction of the request lives from the check to the end of the
 * command, so that the process that opened the session's account is the
 * one that closes it.
 */
#include "plugins/keloers/auth/auth.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "common/gettext.h"
#include "common/kelo_util.h"
#include "plugins/keloers/auth/insults.h"
#include "plugins/keloers/auth/lecture.h"
#include "plugins/keloers/auth/pam.h"
#include "plugins/keloers/auth/prompt.h"
#include "plugins/keloers/auth/text.h"
#include "plugins/keloers/auth/timestamp.h"

#ifndef KELO_PAM_SERVICE
#define KELO_PAM_SERVICE "kelo"
#endif

namespace
{

/* The transaction between auth_check and the end of the command. */
struct auth_state {
    auth_io io;
    pam_talk talk;
    pam_session pam;
};
auth_state state;

/* A line for the caller on standard error, as "kelo: text". */
void tell(const auth_io &io, const std::string &text, bool prefixed = true)
{
    if (io.conv == nullptr) return;
    const std::string line = (prefixed ? io.progname + ": " : std::string()) + text + "\n";
    struct kelo_conv_message m = {CONV_ERROR, 0, line.c_str()};
    struct kelo_conv_reply r = {nullptr};
    (void)io.conv(1, &m, &r);
}

/*
 * A refusal: told to the caller in the caller's language, and kept for the
 * log as the sources write it (text() is called once more for that, in the
 * C locale), so that the log reads the same whatever language was chosen.
 */
template <typename Text>
auth_outcome refuse(const auth_io &io, Text text, unsigned int bad = 0,
                    auth_status status = auth_status::refused)
{
    tell(io, text());
    auth_outcome out;
    out.status = status;
    out.reason = untranslated(text);
    out.bad_tries = bad;
    return out;
}

/* The refusal of a PAM call that set up the transaction. */
auto pam_init_failure(int rc)
{
    return [rc] {
        return strprintf(_("unable to initialize PAM: %s"), state.pam.strerror(rc).c_str());
    };
}

int timeout_seconds(double minutes)
{
    if (!(minutes > 0)) return 0;
    const double secs = std::ceil(minutes * 60);
    return secs > 86400.0 * 365 ? 86400 * 365 : static_cast<int>(secs);
}

/* The owner the directory may have besides root: a name or "#uid". */
uid_t timestamp_owner(const std::string &name, const auth_io &io)
{
    if (name.empty()) return 0;
    if (name[0] == '#') {
        unsigned long uid = 0;
        const char *first = name.c_str() + 1, *last = name.c_str() + name.size();
        const auto r = std::from_chars(first, last, uid);
        if (r.ec == std::errc() && r.ptr == last && first != last && uid < static_cast<uid_t>(-1))
            return static_cast<uid_t>(uid);
    } else {
        struct passwd pwbuf, *pw = nullptr;
        std::vector<char> buf(4096);
        if (getpwnam_r(name.c_str(), &pwbuf, buf.data(), buf.size(), &pw) == 0 && pw != nullptr)
            return pw->pw_uid;
    }
    tell(io, strprintf(_("timestampowner %s is not a known user: using root"), name.c_str()));
    return 0;
}

/* The password loop: up to passwd_tries prompts; ok, or the refusal. */
auth_outcome ask_password(const auth_options &opts, const auth_io &io)
{
    const unsigned int tries = opts.passwd_tries > 0 ? opts.passwd_tries : 1;
    unsigned int bad = 0;
    for (;;) {
        state.talk.failed = state.talk.timed_out = false;
        const unsigned int asked = state.talk.prompts;
        /* A wrong password is on record before PAM's delay, not after it. */
        bool told = false, unrecorded = false;
        state.talk.on_failure = [&] {
            if (state.talk.failed || state.talk.prompts == asked || !io.bad_try) return;
            unrecorded = !io.bad_try(bad + 1);
            told = true;
        };
        const int rc = state.pam.authenticate();
        state.talk.on_failure = nullptr;
        if (rc == PAM_SUCCESS) {
            auth_outcome out;
            out.status = auth_status::ok;
            out.bad_tries = bad;
            return out;
        }
        if (state.talk.failed) {
            const bool timed_out = state.talk.timed_out;
            return refuse(
                io,
                [timed_out, bad] {
                    std::string why =
                        timed_out ? _("timed out reading password") : _("no password was provided");
                    if (bad > 0)
                        why += strprintf(P_("; %u incorrect password attempt",
                                            "; %u incorrect password attempts", bad),
                                         bad);
                    return why;
                },
                bad);
        }
        /* A module that refuses without asking would refuse the next try too. */
        const bool wrong_password = state.talk.prompts != asked;
        if (wrong_password &&
            (rc == PAM_AUTH_ERR || rc == PAM_USER_UNKNOWN || rc == PAM_MAXTRIES)) {
            bad++;
            if (io.bad_try && !told) unrecorded = !io.bad_try(bad);
            /* A guess that leaves no record is the last one this request gets. */
            if (bad < tries && rc != PAM_MAXTRIES && !unrecorded) {
                tell(io, opts.insults ? random_insult() : opts.badpass_message, false);
                continue;
            }
            return refuse(
                io,
                [bad] {
                    return strprintf(
                        P_("%u incorrect password attempt", "%u incorrect password attempts", bad),
                        bad);
                },
                bad);
        }
        /* A refusal of the modules, or a failure of the system (a module missing or broken). */
        const bool refused = rc == PAM_AUTH_ERR || rc == PAM_PERM_DENIED ||
                             rc == PAM_USER_UNKNOWN || rc == PAM_MAXTRIES ||
                             rc == PAM_CRED_INSUFFICIENT;
        return refuse(
            io,
            [rc] {
                return strprintf(_("PAM authentication error: %s"), state.pam.strerror(rc).c_str());
            },
            bad, refused ? auth_status::refused : auth_status::error);
    }
}

/* pam_acct_mgmt, and a password change where the account demands one. */
bool account_ok(const auth_request &req, const auth_io &io, auth_outcome *out)
{
    int rc = state.pam.account();
    if (rc == PAM_NEW_AUTHTOK_REQD) {
        if (req.noninteractive) {
            *out = refuse(io, [] { return _("the password has expired and must be changed"); });
            return false;
        }
        rc = state.pam.change_expired_authtok();
        if (rc != PAM_SUCCESS) {
            *out = refuse(io, [rc] {
                return strprintf(_("unable to change the expired password: %s"),
                                 state.pam.strerror(rc).c_str());
            });
            return false;
        }
        return true;
    }
    if (rc == PAM_SUCCESS) return true;
    const std::string &who = req.need_password ? req.account : req.user;
    *out = refuse(io, [rc, &who] {
        return strprintf(_("account validation failure for %s: %s"), who.c_str(),
                         state.pam.strerror(rc).c_str());
    });
    return false;
}

auth_outcome check(const auth_request &req, const auth_options &opts, const auth_io &io)
{
    state.pam.end(PAM_SUCCESS);
    state.io = io;
    state.talk = pam_talk{};
    state.talk.conv = io.conv;
    const prompt_names names = {req.user, req.target, req.host, req.account};
    state.talk.passprompt = expand_prompt(req.prompt.empty() ? opts.passprompt : req.prompt, names);
    /* A prompt the caller asked for with -p replaces every module's. */
    state.talk.override = opts.passprompt_override || !req.prompt.empty();
    state.talk.feedback = opts.pwfeedback;
    state.talk.visible_ok = opts.visiblepw;
    state.talk.long_otp = opts.long_otp_prompt;
    state.talk.timeout = timeout_seconds(opts.passwd_timeout);
    if (io.conv == nullptr)
        return refuse(
            io, [] { return _("no conversation function"); }, 0, auth_status::error);

    const std::string &pam_user = req.need_password ? req.account : req.user;
    const char *service = io.pam_service.empty() ? auth_pam_service() : io.pam_service.c_str();
    int rc = state.pam.start(service, pam_user, &state.talk);
    if (rc != PAM_SUCCESS)
        return refuse(
            io,
            [rc] {
                return strprintf(_("unable to initialize PAM: %s"), pam_strerror(nullptr, rc));
            },
            0, auth_status::error);
    if ((rc = state.pam.set_item(PAM_RUSER, req.user)) != PAM_SUCCESS ||
        (rc = state.pam.set_item(PAM_TTY, req.tty)) != PAM_SUCCESS ||
        (rc = state.pam.set_item(PAM_RHOST, req.host)) != PAM_SUCCESS) {
        auth_outcome out = refuse(io, pam_init_failure(rc), 0, auth_status::error);
        state.pam.end(rc);
        return out;
    }

    auth_outcome out;
    out.status = auth_status::ok;
    ts_store store;
    ts_binding binding;
    bool bound = false;
    if (req.need_password) {
        std::string why;
        if ((opts.timestamp_timeout != 0 || opts.lecture == 1) &&
            !store.open(opts.timestampdir, timestamp_owner(opts.timestampowner, io), &why))
            tell(io, why + _(": time stamps are ignored"));
        bound = ts_current_binding(opts.tty_tickets, &binding);
        if (!req.ignore_ticket && bound &&
            store.honoured(req.user, req.uid, req.account_uid, binding, opts.timestamp_timeout)) {
            out.used_ticket = true;
        } else if (req.noninteractive) {
            out = refuse(io, [] { return _("a password is required"); });
        } else {
            if (!show_lecture(opts, store, req.user, io))
                tell(io, strprintf(_("unable to record that the lecture was shown: %s"),
                                   strerror(errno)));
            out = ask_password(opts, io);
        }
    }
    if (out.status == auth_status::ok) (void)account_ok(req, io, &out);
    if (out.status != auth_status::ok) {
        state.pam.end(PAM_AUTH_ERR);
        return out;
    }

    /* A time stamp that cannot be written is not fatal: the password is only asked again. */
    if (req.need_password && req.update_ticket && !req.ignore_ticket && bound &&
        opts.timestamp_timeout != 0 && store.usable() &&
        !store.update(req.user, req.uid, req.account_uid, binding))
        tell(io, strprintf(_("unable to record the time stamp: %s"), strerror(errno)));

    /* The session and its credentials are the target's. */
    if ((rc = state.pam.set_item(PAM_USER, req.target)) != PAM_SUCCESS) {
        out = refuse(io, pam_init_failure(rc), 0, auth_status::error);
        state.pam.end(rc);
    }
    return out;
}

bool valid_env_entry(std::string_view nv)
{
    const size_t eq = nv.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    for (const char c : nv.substr(0, eq)) {
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

bool env_has(char *const *env, std::string_view nv)
{
    const std::string_view name = nv.substr(0, nv.find('=') + 1);
    for (char *const *p = env; *p != nullptr; p++) {
        if (std::string_view(*p).starts_with(name)) return true;
    }
    return false;
}

int begin_session(char **env, size_t room, auth_env_filter keep)
{
    if (!state.pam.active()) return 1;
    const auth_io &io = state.io;
    int rc = state.pam.setcred(PAM_ESTABLISH_CRED);
    if (rc != PAM_SUCCESS) {
        tell(io,
             strprintf(_("unable to establish credentials: %s"), state.pam.strerror(rc).c_str()));
        return 0;
    }
    rc = state.pam.open_session();
    if (rc != PAM_SUCCESS) {
        tell(io, strprintf(_("unable to open a session: %s"), state.pam.strerror(rc).c_str()));
        return 0;
    }
    if (env == nullptr) return 1;

    size_t n = 0;
    while (env[n] != nullptr)
        n++;
    size_t added = 0;
    for (const std::string &nv : state.pam.environment()) {
        if (!valid_env_entry(nv) || env_has(env, nv) || (keep != nullptr && !keep(nv.c_str())))
            continue;
        if (added == room) {
            tell(io, _("too many variables in the PAM environment: the rest are dropped"));
            break;
        }
        /* The command's process executes next: this copy lives as long as it. */
        char *copy = strdup(nv.c_str());
        if (copy == nullptr) return 0;
        env[n + added++] = copy;
        env[n + added] = nullptr;
    }
    return 1;
}

} // namespace

const char *auth_pam_service(void)
{
    return KELO_PAM_SERVICE;
}

auth_outcome auth_check(const auth_request &req, const auth_options &opts, const auth_io &io)
{
    try {
        return check(req, opts, io);
    } catch (...) {
        state.pam.end(PAM_BUF_ERR);
        auth_outcome out;
        out.status = auth_status::error;
        out.reason = "unable to allocate memory";
        return out;
    }
}

int auth_begin_session(char **env, size_t room, auth_env_filter keep)
{
    try {
        return begin_session(env, room, keep);
    } catch (...) {
        return 0;
    }
}

void auth_end_session(void)
{
    if (!state.pam.active()) return;
    (void)state.pam.close_session();
    (void)state.pam.setcred(PAM_DELETE_CRED);
    state.pam.end(PAM_SUCCESS);
}

void auth_finish(void)
{
    state.pam.end(PAM_SUCCESS);
}

void auth_invalidate(const std::string &user, const auth_options &opts, bool remove,
                     const auth_io &io)
{
    try {
        ts_store store;
        std::string why;
        if (!store.open(opts.timestampdir, timestamp_owner(opts.timestampowner, io), &why)) {
            tell(io, why);
            return;
        }
        if (!store.invalidate(user, remove))
            tell(io, strprintf(remove ? _("unable to remove the time stamps: %s")
                                      : _("unable to invalidate the time stamps: %s"),
                               strerror(errno)));
    } catch (...) {
        /* Nothing was changed that a later run could trust. */
    }
}
