/*
 * Authentication for the policy plugin: whether the caller proved who he
 * is (a valid time stamp, or a password checked through PAM), the lecture,
 * the PAM account check, and the target's PAM session around the command.
 *
 * The policy decides whether a request must authenticate and whose
 * password proves it; this module only asks. Nothing here ends the process
 * or lets an exception out: every failure is an outcome the policy logs
 * and turns into a refusal. Prompts and messages go through the front
 * end's conversation and printf services only.
 */
#ifndef KELOERS_AUTH_AUTH_H
#define KELOERS_AUTH_AUTH_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "include/kelo_plugin.h"

/* What the Defaults say about authentication, read once per request. */
struct auth_options {
    std::string passprompt = "Password:"; /* with %u %U %h %H %p %% */
    bool passprompt_override = false;     /* ours in place of every PAM prompt */
    unsigned int passwd_tries = 3;
    double passwd_timeout = 5.0; /* minutes; 0 or less: none */
    std::string badpass_message = "Sorry, try again.";
    bool insults = false;
    bool pwfeedback = false;      /* one "*" per character typed */
    bool visiblepw = false;       /* may prompt without a terminal */
    bool long_otp_prompt = false; /* a module's own prompt on a line of its own */
    int lecture = 1;              /* never 0, once 1, always 2 */
    std::string lecture_file;     /* empty: the built-in text */
    std::string timestampdir;
    std::string timestampowner;     /* empty: root */
    double timestamp_timeout = 5.0; /* minutes; 0: always ask; negative: no expiry */
    bool tty_tickets = true;
};

/* Who asks, as whom, and whose password proves it. */
struct auth_request {
    std::string user; /* the caller's login name */
    uid_t uid = 0;
    std::string account; /* whose password is asked for */
    uid_t account_uid = 0;
    std::string target;          /* the user the command runs as */
    std::string tty;             /* the caller's terminal ("/dev/pts/3"), or empty */
    std::string host;            /* the full host name */
    std::string prompt;          /* the caller's -p prompt, or empty */
    bool need_password = true;   /* false: only the account check and the session */
    bool ignore_ticket = false;  /* -k with a command: ask even with a valid record */
    bool noninteractive = false; /* -n: fail instead of prompting */
    bool update_ticket = true;   /* record a success (kelo -v, an authenticated run) */
};

/* The front end's services, as the plugin received them at open. */
struct auth_io {
    kelo_conv_t conv = nullptr;
    kelo_printf_t print = nullptr;
    std::string progname = "kelo";
    std::string pam_service; /* empty: this build's (tests choose their own) */
    /*
     * After each wrong password, with the count so far, before PAM's delay
     * and the next prompt: the attempts are on record before the caller
     * can end the request (SIGKILL included). False when the attempt could
     * not be put on record: no further password is asked for then.
     */
    std::function<bool(unsigned int)> bad_try;
};

enum class auth_status { ok, refused, error };

struct auth_outcome {
    auth_status status = auth_status::error;
    std::string reason;         /* for the log; empty on success */
    unsigned int bad_tries = 0; /* wrong passwords typed */
    bool used_ticket = false;   /* a time stamp spared the prompt */
};

/*
 * Proves the request: a valid time stamp or a password, then the PAM
 * account check; on success the PAM handle stays open for the session
 * and its user becomes the target. The caller has been told why on
 * failure; the outcome says it again for the log.
 */
auth_outcome auth_check(const auth_request &req, const auth_options &opts, const auth_io &io);

/*
 * In the command's process, before its ids change: the target's PAM
 * credentials and session, and the session's variables added to env (a
 * null-terminated vector with room for `room` more entries) where keep()
 * allows them and env does not set them already. 1 to go on, else 0.
 */
using auth_env_filter = bool (*)(const char *name_value);
int auth_begin_session(char **env, size_t room, auth_env_filter keep);

/* The entries a vector must hold free for auth_begin_session. */
constexpr size_t auth_env_room = 64;

/* After the command: closes the session and ends the PAM handle, if any. */
void auth_end_session(void);

/* Ends the PAM handle without a session (validate, a refused request). */
void auth_finish(void);

/* -k (remove false): no record of the user is honoured again; -K: they go. */
void auth_invalidate(const std::string &user, const auth_options &opts, bool remove,
                     const auth_io &io);

/* The PAM service this build uses. */
const char *auth_pam_service(void);

#endif
