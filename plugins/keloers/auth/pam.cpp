/*
 * PAM through the front end's conversation.
 *
 * Invariants: a reply is handed to PAM only as the front end allocated it
 * (PAM overwrites and frees it); when any prompt of a call fails, every
 * reply of that call is zeroed and freed before PAM hears of the failure.
 * No exception leaves the conversation function, which libpam calls.
 */
#include "plugins/keloers/auth/pam.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/alloc.h"
#include "common/gettext.h"
#include "plugins/keloers/auth/prompt.h"
#include "plugins/keloers/auth/text.h"

namespace
{

double monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void scrub(struct pam_response *resp, int n)
{
    for (int i = 0; i < n; i++) {
        if (resp[i].resp != nullptr) {
            zero_bytes(resp[i].resp, strlen(resp[i].resp));
            free(resp[i].resp);
        }
    }
    free(resp);
}

/* A text line for the caller, with the line end modules leave out. */
int say(kelo_conv_t conv, int type, const char *text)
{
    std::string line = text != nullptr ? text : "";
    if (line.empty() || line.back() != '\n') line += '\n';
    struct kelo_conv_message m = {type, 0, line.c_str()};
    struct kelo_conv_reply r = {nullptr};
    return conv(1, &m, &r);
}

/* What the caller sees for a module's echo-off prompt. */
std::string password_prompt(const pam_talk &talk, const char *pam_prompt)
{
    const char *theirs = pam_prompt != nullptr ? pam_prompt : "";
    if (talk.override || is_plain_password_prompt(theirs)) return talk.passprompt;
    if (talk.long_otp) return std::string(theirs) + "\n";
    return theirs;
}

char *ask(pam_talk *talk, int msg_style, const char *text)
{
    struct kelo_conv_message m = {CONV_PROMPT_VISIBLE, talk->timeout, text};
    std::string shown;
    if (msg_style == PAM_PROMPT_ECHO_OFF) {
        m.msg_type = talk->feedback ? CONV_PROMPT_MASKED : CONV_PROMPT_SILENT;
        if (talk->visible_ok) m.msg_type |= CONV_ALLOW_NO_TTY;
        shown = password_prompt(*talk, text);
        m.msg = shown.c_str();
    }
    struct kelo_conv_reply r = {nullptr};
    talk->prompts++;
    const double started = monotonic_now();
    if (talk->conv(1, &m, &r) != 0 || r.reply == nullptr) {
        talk->failed = true;
        /* The front end says only that nothing was read; the clock tells why. */
        talk->timed_out = talk->timeout > 0 && monotonic_now() - started >= talk->timeout - 0.5;
        return nullptr;
    }
    return r.reply;
}

int converse(int num_msg, const struct pam_message **msg, struct pam_response **resp,
             pam_talk *talk)
{
    if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto *replies =
        static_cast<struct pam_response *>(calloc(static_cast<size_t>(num_msg), sizeof(**resp)));
    if (replies == nullptr) return PAM_BUF_ERR;

    try {
        for (int i = 0; i < num_msg; i++) {
            /* Linux-PAM passes an array of pointers to messages. */
            const struct pam_message *m = msg[i];
            switch (m->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON:
                replies[i].resp = ask(talk, m->msg_style, m->msg);
                if (replies[i].resp == nullptr) {
                    scrub(replies, num_msg);
                    return PAM_CONV_ERR;
                }
                break;
            case PAM_ERROR_MSG:
                (void)say(talk->conv, CONV_ERROR, m->msg);
                break;
            case PAM_TEXT_INFO:
                (void)say(talk->conv, CONV_INFO, m->msg);
                break;
            default:
                scrub(replies, num_msg);
                return PAM_CONV_ERR;
            }
        }
    } catch (...) {
        /* A text could not be allocated: nothing read so far may stay behind. */
        scrub(replies, num_msg);
        return PAM_BUF_ERR;
    }
    *resp = replies;
    return PAM_SUCCESS;
}

} // namespace

extern "C" int kelo_pam_conv(int num_msg, const struct pam_message **msg,
                             struct pam_response **resp, void *appdata)
{
    auto *talk = static_cast<pam_talk *>(appdata);
    if (talk == nullptr || talk->conv == nullptr || msg == nullptr || resp == nullptr)
        return PAM_CONV_ERR;
    return converse(num_msg, msg, resp, talk);
}

namespace
{
/* PAM's delay after a failure, taken over so that the failure is told of first. */
void failure_delay(int retval, unsigned int usec, void *appdata)
{
    if (retval == PAM_SUCCESS) return;
    auto *talk = static_cast<pam_talk *>(appdata);
    if (talk != nullptr && talk->on_failure) talk->on_failure();
    struct timespec left = {static_cast<time_t>(usec / 1000000),
                            static_cast<long>(usec % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
} // namespace

pam_session::~pam_session()
{
    end(PAM_SUCCESS);
}

int pam_session::start(const char *service, const std::string &user, pam_talk *talk)
{
    end(PAM_SUCCESS);
    conv_.conv = kelo_pam_conv;
    conv_.appdata_ptr = talk;
    int rc = pam_start(service, user.c_str(), &conv_, &h_);
    if (rc == PAM_SUCCESS)
        rc = pam_set_item(h_, PAM_FAIL_DELAY, reinterpret_cast<const void *>(&failure_delay));
    if (rc != PAM_SUCCESS) {
        /* pam_start may leave a handle behind that only pam_end frees. */
        if (h_ != nullptr) pam_end(h_, rc);
        h_ = nullptr;
    }
    return rc;
}

int pam_session::set_item(int item, const std::string &value)
{
    if (h_ == nullptr) return PAM_SYSTEM_ERR;
    if (value.empty()) return PAM_SUCCESS;
    return pam_set_item(h_, item, value.c_str());
}

int pam_session::authenticate()
{
    return h_ != nullptr ? pam_authenticate(h_, 0) : PAM_SYSTEM_ERR;
}

int pam_session::account()
{
    return h_ != nullptr ? pam_acct_mgmt(h_, 0) : PAM_SYSTEM_ERR;
}

int pam_session::change_expired_authtok()
{
    return h_ != nullptr ? pam_chauthtok(h_, PAM_CHANGE_EXPIRED_AUTHTOK) : PAM_SYSTEM_ERR;
}

int pam_session::setcred(int flags)
{
    return h_ != nullptr ? pam_setcred(h_, flags) : PAM_SYSTEM_ERR;
}

int pam_session::open_session()
{
    return h_ != nullptr ? pam_open_session(h_, 0) : PAM_SYSTEM_ERR;
}

int pam_session::close_session()
{
    return h_ != nullptr ? pam_close_session(h_, 0) : PAM_SYSTEM_ERR;
}

std::vector<std::string> pam_session::environment() const
{
    std::vector<std::string> out;
    if (h_ == nullptr) return out;
    char **list = pam_getenvlist(h_);
    if (list == nullptr) return out;
    for (char **p = list; *p != nullptr; p++) {
        out.emplace_back(*p);
        free(*p);
    }
    free(list);
    return out;
}

std::string pam_session::strerror(int rc) const
{
    const char *text = pam_strerror(h_, rc);
    return text != nullptr ? text : strprintf(_("PAM error %d"), rc);
}

void pam_session::end(int status)
{
    if (h_ != nullptr) pam_end(h_, status);
    h_ = nullptr;
}
