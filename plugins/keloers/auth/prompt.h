/*
 * The password prompt: the caller's or the Defaults' text with its
 * escapes filled in, and the choice between it and a PAM module's own.
 */
#ifndef KELOERS_AUTH_PROMPT_H
#define KELOERS_AUTH_PROMPT_H

#include <string>
#include <string_view>

struct prompt_names {
    std::string_view user;    /* %u: the caller */
    std::string_view target;  /* %U: whom the command runs as */
    std::string_view host;    /* %H: the full host name; %h is its first label */
    std::string_view account; /* %p: whose password is asked for */
};

/* %u %U %h %H %p and %% expanded; any other % stays as written. */
std::string expand_prompt(std::string_view fmt, const prompt_names &names);

/* Whether a module's prompt is the plain "Password:" that ours replaces. */
bool is_plain_password_prompt(std::string_view pam_prompt);

#endif
