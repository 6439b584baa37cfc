/*
 * The PAM layer: one PAM transaction per request, whose conversation
 * talks to the caller through the front end's conversation function.
 */
#ifndef KELOERS_AUTH_PAM_H
#define KELOERS_AUTH_PAM_H

#include <security/pam_appl.h>

#include <functional>
#include <string>
#include <vector>

#include "include/kelo_plugin.h"

/* How a module's prompts reach the caller, and what became of them. */
struct pam_talk {
    kelo_conv_t conv = nullptr;
    std::string passprompt;  /* ours, expanded */
    bool override = false;   /* ours in place of every echo-off prompt */
    bool feedback = false;   /* masked: one "*" per character */
    bool visible_ok = false; /* may read a password without a terminal */
    bool long_otp = false;   /* a module's own prompt on a line of its own */
    int timeout = 0;         /* seconds per prompt, 0: none */

    /*
     * Called when the modules have failed the request, before their delay
     * (which this layer sleeps itself): what must be on record by then
     * cannot be lost to a kill during the delay, which would otherwise
     * tell a failure from a success unrecorded.
     */
    std::function<void()> on_failure;

    bool failed = false;    /* a reply could not be read */
    bool timed_out = false; /* ... because the time-out struck */
    unsigned int prompts = 0;
};

class pam_session
{
  public:
    pam_session() = default;
    ~pam_session();
    pam_session(const pam_session &) = delete;
    pam_session &operator=(const pam_session &) = delete;

    /* pam_start for user; talk must outlive the transaction. */
    int start(const char *service, const std::string &user, pam_talk *talk);
    bool active() const { return h_ != nullptr; }

    /* PAM_RUSER, PAM_TTY, PAM_RHOST, PAM_USER...; an empty value is not set. */
    int set_item(int item, const std::string &value);
    int authenticate();
    int account();
    int change_expired_authtok();
    int setcred(int flags);
    int open_session();
    int close_session();
    /* The transaction's environment, "NAME=value" each. */
    std::vector<std::string> environment() const;
    std::string strerror(int rc) const;

    /*
     * Ends the transaction. In a process that is about to execute the
     * command, forget() drops the handle instead: the modules' clean-up
     * belongs to the process that closes the session.
     */
    void end(int status);
    void forget() { h_ = nullptr; }

  private:
    pam_handle_t *h_ = nullptr;
    struct pam_conv conv_ = {nullptr, nullptr};
};

/* The conversation function handed to PAM (appdata: a pam_talk). */
extern "C" int kelo_pam_conv(int num_msg, const struct pam_message **msg,
                             struct pam_response **resp, void *appdata);

#endif
