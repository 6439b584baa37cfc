/*
 * The two services lent to plugins: the conversation, which prints
 * messages and reads replies, and the printf hook.
 *
 * Invariant: a reply is a private copy the plugin owns; the prompt's own
 * buffer is zeroed as soon as it has been copied, and on failure every
 * reply already handed out is zeroed and freed again.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "common/visible.h"
#include "src/kelo.h"

namespace
{

int prompt_flags(int msg_type)
{
    int flags = tgetpass_flags;
    switch (msg_type & CONV_MSG_MASK) {
    case CONV_PROMPT_VISIBLE:
    case CONV_PROMPT_MASKED:
        /* Only a plain visible prompt echoes; with any flag it is masked. */
        flags |= msg_type == CONV_PROMPT_VISIBLE ? PROMPT_ECHO : PROMPT_MASK;
        break;
    default:
        break;
    }
    if (msg_type & CONV_ALLOW_NO_TTY) flags |= PROMPT_NO_TTY_OK;
    return flags;
}

void scrub_reply(struct kelo_conv_reply *reply)
{
    if (reply->reply != nullptr) {
        zero_bytes(reply->reply, strlen(reply->reply));
        efree(reply->reply);
        reply->reply = nullptr;
    }
}

} // namespace

int kelo_conversation(int num_msgs, const struct kelo_conv_message msgs[],
                      struct kelo_conv_reply replies[])
{
    for (int n = 0; n < num_msgs; n++) {
        const struct kelo_conv_message *msg = &msgs[n];
        switch (msg->msg_type & CONV_MSG_MASK) {
        case CONV_ERROR:
            if (msg->msg != nullptr) fputs(msg->msg, stderr);
            break;
        case CONV_INFO:
            if (msg->msg != nullptr) fputs(msg->msg, stdout);
            break;
        case CONV_PROMPT_SILENT:
        case CONV_PROMPT_VISIBLE:
        case CONV_PROMPT_MASKED: {
            char *pass = tgetpass(msg->msg, msg->timeout, prompt_flags(msg->msg_type));
            if (pass != nullptr) {
                replies[n].reply = estrdup(pass);
                zero_bytes(pass, strlen(pass));
                break;
            }
            [[fallthrough]];
        }
        default:
            for (; n >= 0; n--)
                scrub_reply(&replies[n]);
            return -1;
        }
    }
    return 0;
}

unsigned int plugin_errors_said;

int _kelo_printf(int msg_type, const char *fmt, ...)
{
    FILE *fp;
    switch (msg_type) {
    case CONV_ERROR:
        fp = stderr;
        plugin_errors_said++;
        break;
    case CONV_INFO:
        fp = stdout;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    /* A plugin's messages quote policy text and name files: shown escaped. */
    va_list ap;
    va_start(ap, fmt);
    const int len = vprint_visible_lines(fp, fmt, ap);
    va_end(ap);
    return len;
}
