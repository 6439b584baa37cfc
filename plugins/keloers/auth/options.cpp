/*
 * Copies the Defaults in force into one auth_options value, which later changes to the table do
 * not reach.
 */
#include "plugins/keloers/auth/options.h"

#include "plugins/keloers/lang/defaults.h"

namespace
{

std::string str_or_empty(int row)
{
    // Building a std::string from a null pointer is undefined, so an unset string becomes empty;
    // lecture_text() takes that as the built-in text.
    const char *s = def_str(row);
    return s != nullptr ? s : "";
}

} // namespace

auth_options auth_options_from_defaults(void)
{
    auth_options o;
    o.passprompt = str_or_empty(I_PASSPROMPT);
    o.passprompt_override = def_flag(I_PASSPROMPT_OVERRIDE) != 0;
    o.passwd_tries = static_cast<unsigned int>(def_ival(I_PASSWD_TRIES));
    o.passwd_timeout = def_fval(I_PASSWD_TIMEOUT);
    o.badpass_message = str_or_empty(I_BADPASS_MESSAGE);
    o.insults = def_flag(I_INSULTS) != 0;
    o.pwfeedback = def_flag(I_PWFEEDBACK) != 0;
    o.visiblepw = def_flag(I_VISIBLEPW) != 0;
    o.long_otp_prompt = def_flag(I_LONG_OTP_PROMPT) != 0;
    // Copied as a number: the table's values must keep matching the 0 and 1 that show_lecture()
    // tests.
    o.lecture = static_cast<int>(def_tval(I_LECTURE));
    o.lecture_file = str_or_empty(I_LECTURE_FILE);
    o.timestampdir = str_or_empty(I_TIMESTAMPDIR);
    o.timestampowner = str_or_empty(I_TIMESTAMPOWNER);
    o.timestamp_timeout = def_fval(I_TIMESTAMP_TIMEOUT);
    o.tty_tickets = def_flag(I_TTY_TICKETS) != 0;
    return o;
}
