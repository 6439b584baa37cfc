/*
 * Expanding the log path templates. Only the template's own text reaches
 * strftime: a value such as a user name holding "%" is copied, never
 * interpreted.
 */
#include "plugins/keloers/io/io_expand.h"

#include <climits>
#include <cstring>

#include "common/gettext.h"

namespace
{
/* Longest strftime result of one literal run of the template. */
constexpr std::size_t strftime_max = 1024;

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

std::string safe_value(std::string_view v)
{
    if (v == ".") return "_";
    if (v == "..") return "__";
    std::string out(v);
    for (char &c : out)
        if (c == '/' || is_control(static_cast<unsigned char>(c))) c = '_';
    return out;
}

/* The literal run through strftime; false when it is too long. */
bool append_time(std::string_view run, const struct tm &when, std::string &out)
{
    if (run.find('%') == std::string_view::npos) {
        out += run;
        return true;
    }
    /* A trailing character tells an empty result from an overlong one. */
    std::string fmt(run);
    fmt += 'x';
    char buf[strftime_max + 2];
    /* The format is the administrator's template, never a value. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::size_t n = strftime(buf, sizeof buf, fmt.c_str(), &when);
#pragma GCC diagnostic pop
    if (n == 0) return false;
    out.append(buf, n - 1);
    return true;
}

const std::string *value_of(std::string_view name, const io_escapes &esc)
{
    struct {
        const char *name;
        const std::string io_escapes::*member;
    } const table[] = {
        {"user", &io_escapes::user},
        {"group", &io_escapes::group},
        {"runas_user", &io_escapes::runas_user},
        {"runas_group", &io_escapes::runas_group},
        {"hostname", &io_escapes::hostname},
        {"command", &io_escapes::command},
    };
    for (const auto &row : table)
        if (name == row.name) return &(esc.*row.member);
    return nullptr;
}

/* Drops empty components and refuses the ones that would not name a plain directory. */
bool normalize(const std::string &raw, std::string &out, std::string &why)
{
    out.clear();
    if (!raw.empty() && raw[0] == '/') out += '/';
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string::npos) end = raw.size();
        std::string_view comp(raw.data() + start, end - start);
        start = end + 1;
        if (comp.empty()) continue;
        if (comp == "." || comp == "..") {
            why = _("a path component would be \".\" or \"..\"");
            return false;
        }
        if (comp.size() > NAME_MAX) {
            why = _("a path component would be too long");
            return false;
        }
        for (char c : comp) {
            if (is_control(static_cast<unsigned char>(c))) {
                why = _("the path would hold a control character");
                return false;
            }
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += comp;
    }
    if (out.empty() || out == "/") {
        why = _("the path would be empty");
        return false;
    }
    return true;
}
} // namespace

bool io_wants_seq(std::string_view tmpl)
{
    for (std::size_t i = 0; i + 1 < tmpl.size(); i++) {
        if (tmpl[i] != '%') continue;
        if (tmpl.substr(i, 6) == "%{seq}") return true;
        i++; /* "%%" and other escapes: the next character is taken */
    }
    return false;
}

bool io_expand(std::string_view tmpl, const io_escapes &esc, std::string &out, std::string &why)
{
    std::string raw, run;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl[i] != '%' || i + 1 >= tmpl.size() || tmpl[i + 1] != '{') {
            /*
             * "%%" stays whole so that strftime turns it into "%"; a "%"
             * that ends the template is a plain character.
             */
            if (tmpl[i] != '%') {
                run += tmpl[i++];
            } else if (i + 1 < tmpl.size()) {
                run += tmpl.substr(i, 2);
                i += 2;
            } else {
                run += "%%";
                i++;
            }
            continue;
        }
        std::size_t close = tmpl.find('}', i);
        if (close == std::string_view::npos) {
            why = _("unterminated escape in the log path");
            return false;
        }
        std::string_view name = tmpl.substr(i + 2, close - i - 2);
        if (!append_time(run, esc.when, raw)) {
            why = _("the log path would be too long");
            return false;
        }
        run.clear();
        if (name == "seq") {
            if (esc.seq.empty()) {
                why = _("%{seq} is only allowed in iolog_file");
                return false;
            }
            raw += esc.seq;
        } else if (const std::string *v = value_of(name, esc)) {
            raw += safe_value(*v);
        } else {
            why = _("unknown escape %{") + std::string(name) + "}";
            return false;
        }
        i = close + 1;
    }
    if (!append_time(run, esc.when, raw)) {
        why = _("the log path would be too long");
        return false;
    }
    return normalize(raw, out, why);
}
