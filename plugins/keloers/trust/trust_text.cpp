/*
 * Puts a trust_report into words and decides which refusals may be skipped: trust_why words the
 * fault, trust_text sets the place before it, and trust_passed_over judges the same report without
 * any text.
 */
#include "plugins/keloers/trust/trust_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/gettext.h"

std::string trust_why(const trust_report &r)
{
    char buf[128];
    switch (r.fault) {
    case trust_fault::owner:
        snprintf(buf, sizeof(buf), _("owned by uid %u, should be 0"), static_cast<unsigned>(r.uid));
        return buf;
    case trust_fault::writable:
        return _("writable by group or others");
    case trust_fault::not_regular:
        return _("not a regular file");
    case trust_fault::not_directory:
        return _("not a directory");
    case trust_fault::link:
        return _("is a symbolic link");
    case trust_fault::too_many_links:
        return strerror(ELOOP);
    case trust_fault::relative:
        return _("not an absolute path");
    case trust_fault::missing:
        return strerror(ENOENT);
    case trust_fault::none:
    case trust_fault::system:
        break;
    }
    // Only none and system get here; the text then comes from the error number in the report.
    return strerror(r.err);
}

std::string trust_text(const trust_report &r, const std::string &file)
{
    std::string text = file + ": ";
    // The directory is named only where it differs from file, as in "/etc/kelo.d/x: /etc: writable
    // by group or others".
    if (r.on_the_way && file != r.shown) text += std::string(r.shown) + ": ";
    text += trust_why(r);
    /* TRANSLATORS: added to a refusal found behind a link, so that the link itself is not blamed */
    if (r.linked) text += std::string(" ") + _("(through a symbolic link)");
    return text;
}

bool trust_passed_over(const trust_report &r)
{
    // A non-regular file reached without a link, or a fault on the way, still counts.
    return r.fault == trust_fault::missing ||
           (r.fault == trust_fault::not_regular && r.linked && !r.on_the_way);
}
