/*
 * Prompt texts. The expansion works on bytes: a name holding a "%" is
 * copied as it is and never expanded again, so no name can smuggle in
 * an escape.
 */
#include "plugins/keloers/auth/prompt.h"

#include <libintl.h>

namespace
{

std::string_view short_host(std::string_view host)
{
    return host.substr(0, host.find('.'));
}

/* Without the blanks a module may put after its colon. */
std::string_view trimmed(std::string_view s)
{
    const size_t end = s.find_last_not_of(" \t");
    return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

} // namespace

std::string expand_prompt(std::string_view fmt, const prompt_names &names)
{
    std::string out;
    out.reserve(fmt.size() + 32);
    for (size_t i = 0; i < fmt.size(); i++) {
        if (fmt[i] != '%' || i + 1 == fmt.size()) {
            out += fmt[i];
            continue;
        }
        switch (fmt[i + 1]) {
        case 'u':
            out += names.user;
            break;
        case 'U':
            out += names.target;
            break;
        case 'h':
            out += short_host(names.host);
            break;
        case 'H':
            out += names.host;
            break;
        case 'p':
            out += names.account;
            break;
        case '%':
            out += '%';
            break;
        default:
            out += '%';
            continue; /* the next character is copied as it is */
        }
        i++;
    }
    return out;
}

bool is_plain_password_prompt(std::string_view pam_prompt)
{
    const std::string_view text = trimmed(pam_prompt);
    /* The modules' prompt as the PAM library translates it, and untranslated. */
    return text == "Password:" || text == trimmed(dgettext("Linux-PAM", "Password: "));
}
