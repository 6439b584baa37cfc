/*
 * From what the server sent to entries the renderer may use. The checks
 * are on bytes and shapes only: whether a value is a valid element of
 * the policy language is decided by the language itself, when the
 * rendered policy is parsed (render.cpp).
 */
#include "plugins/keloers/sync/entries.h"

#include <algorithm>
#include <cstring>

#include "common/gettext.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/timewin.h"

// The list ends with a nullptr and carries no count, so a new name goes before that. The names
// here are in mixed case, but dir_entry holds attribute names in lower case, so the reader below
// looks up keloUser as "kelouser".
const char *const entry_attributes[] = {
    "objectClass",    "keloOrder",     "keloUser",      "keloHost",      "keloRunAsUser",
    "keloRunAsGroup", "keloCommand",   "keloTag",       "keloStartTime", "keloEndTime",
    "keloOption",     "keloAliasName", "keloAliasKind", "keloMember",    nullptr};

namespace
{

/* Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one. */
size_t utf8_length(const std::string &s, size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    unsigned cp;
    // ASCII has length 1 here, control characters included, so callers test for those themselves.
    if (c < 0x80) return 1;
    // The lead byte gives the length n, the smallest code point that needs that length, and the
    // first payload bits. For e2 82 ac, n is 3 and cp goes from 0x02 through 0x82 to 0x20ac. A
    // stray continuation byte matches none of the cases.
    if ((c & 0xe0) == 0xc0)
        n = 2, min = 0x80, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0)
        n = 3, min = 0x800, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0)
        n = 4, min = 0x10000, cp = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the string is invalid; the loop below relies on this to
    // stay within s.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3f);
    }
    // The minimum refuses overlong forms: c0 af decodes to 0x2f, which is below 0x80. Surrogates
    // and values above 0x10ffff are not UTF-8 either.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    /* The C1 controls in their UTF-8 form. */
    if (cp >= 0x80 && cp <= 0x9f) return 0;
    return n;
}

// The name must be in lower case. The result points into e, so it lasts no longer than the entry;
// it is null when the attribute is absent.
const std::vector<std::string> *attr(const dir_entry &e, const char *name)
{
    auto it = e.attrs.find(name);
    return it == e.attrs.end() ? nullptr : &it->second;
}

/*
 * The values of an ordered attribute in their order: a leading "{n}" (which
 * slapd keeps for X-ORDERED attributes) gives the place and is removed;
 * values without one follow, in the order the server sent them.
 */
std::vector<std::string> ordered(const std::vector<std::string> &values)
{
    std::vector<std::pair<unsigned long long, std::string>> keyed;
    for (const std::string &v : values) {
        // Values without a number keep the largest key and so sort last: "b", "{1}c", "{0}a" come
        // out as a, c, b.
        unsigned long long idx = ~0ULL;
        std::string text = v;
        if (v.size() > 2 && v[0] == '{') {
            size_t close = v.find('}');
            // One to nine digits must stand between the braces, so stoull can neither throw nor
            // overflow. Anything else, such as "{}" or "{x}y", stays part of the text.
            if (close != std::string::npos && close > 1 && close <= 10 &&
                std::all_of(v.begin() + 1, v.begin() + static_cast<long>(close),
                            [](char c) { return c >= '0' && c <= '9'; })) {
                idx = std::stoull(v.substr(1, close - 1));
                text = v.substr(close + 1);
            }
        }
        keyed.emplace_back(idx, std::move(text));
    }
    // The sort must be stable, or values with equal keys, among them all those without a number,
    // would lose the order they were sent in.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto &k : keyed)
        out.push_back(std::move(k.second));
    return out;
}

bool parse_order(const std::string &s, long long *out)
{
    // For an empty string s[0] is the terminating NUL, so i is 0 and the size test refuses it, as
    // it refuses a lone "-". The limit of 18 characters, sign included, keeps stoll within the
    // range of long long.
    size_t i = s[0] == '-' ? 1 : 0;
    if (s.size() == i || s.size() > 18) return false;
    for (size_t k = i; k < s.size(); k++)
        if (s[k] < '0' || s[k] > '9') return false;
    *out = std::stoll(s);
    return true;
}

// A tag and the value it gives one field of policy_entry. Two opposite tags share a field with the
// values 1 and 0, which lets rule() notice when both are written.
struct tag_name {
    const char *name;
    int policy_entry::*field;
    int value;
};
const tag_name tag_names[] = {
    {"NOPASSWD", &policy_entry::nopasswd, 1},     {"PASSWD", &policy_entry::nopasswd, 0},
    {"NOEXEC", &policy_entry::noexec, 1},         {"EXEC", &policy_entry::noexec, 0},
    {"SETENV", &policy_entry::setenv, 1},         {"NOSETENV", &policy_entry::setenv, 0},
    {"LOG_INPUT", &policy_entry::log_input, 1},   {"NOLOG_INPUT", &policy_entry::log_input, 0},
    {"LOG_OUTPUT", &policy_entry::log_output, 1}, {"NOLOG_OUTPUT", &policy_entry::log_output, 0},
};

// Fills one policy_entry from one dir_entry. read_all calls one of rule, defaults and alias, which
// fetch their values through list and single; the first failure sets *error and its false is
// passed straight up. The policy_entry must be new, because the checks take -1 and 0 in its fields
// to mean "not set yet". The entry, the result and the error string must outlive the reader.
class reader
{
  public:
    reader(const dir_entry &e, policy_entry *out, std::string *error)
        : e_(e), out_(out), error_(error)
    {
    }

    // Returns false so that a check can end with "return fail(...)". Only the DN is escaped here:
    // text from the server that goes into why must be escaped by the caller, as rule() does for an
    // unknown tag.
    bool fail(const std::string &why)
    {
        *error_ = escaped_text(e_.dn) + ": " + why;
        return false;
    }

    /* The values of name (ordered when it is a list), at least min of them. */
    bool list(const char *name, size_t min, std::vector<std::string> *to)
    {
        const std::vector<std::string> *v = attr(e_, name);
        if (v == nullptr || v->empty()) {
            // With min 0, an absent attribute leaves *to untouched, which is an empty list in a
            // new policy_entry.
            if (min == 0) return true;
            return fail(std::string(_("missing attribute ")) + name);
        }
        *to = ordered(*v);
        // This comes after the "{n}" is removed, so a value of just "{5}" is refused as empty too.
        for (const std::string &s : *to)
            if (s.empty()) return fail(std::string(_("an empty value of ")) + name);
        return true;
    }

    // Unlike list, this takes the value as sent, without removing a "{n}", and refuses a second
    // value because nothing says which one should count. An absent optional attribute leaves *to
    // untouched.
    bool single(const char *name, bool required, std::string *to)
    {
        const std::vector<std::string> *v = attr(e_, name);
        if (v == nullptr || v->empty()) {
            if (!required) return true;
            return fail(std::string(_("missing attribute ")) + name);
        }
        if (v->size() != 1) return fail(std::string(_("more than one value of ")) + name);
        *to = (*v)[0];
        return true;
    }

    bool order()
    {
        std::string s;
        if (!single("keloorder", true, &s)) return false;
        if (!parse_order(s, &out_->order)) return fail(_("keloOrder is not an integer"));
        return true;
    }

    bool when(const char *name, bool round_up, time_t *to)
    {
        std::string s;
        if (!single(name, false, &s)) return false;
        if (s.empty()) return true;
        if (!generalized_time_parse(s, round_up, to))
            return fail(std::string(name) + _(" is not a time from 1970 to 9999"));
        return true;
    }

    bool rule()
    {
        // Users, hosts and commands need at least one value each; the run-as lists may be absent
        // and then stay empty.
        if (!order() || !list("kelouser", 1, &out_->users) || !list("kelohost", 1, &out_->hosts) ||
            !list("kelocommand", 1, &out_->commands) ||
            !list("kelorunasuser", 0, &out_->runas_users) ||
            !list("kelorunasgroup", 0, &out_->runas_groups))
            return false;
        std::vector<std::string> tags;
        if (!list("kelotag", 0, &tags)) return false;
        for (const std::string &t : tags) {
            const tag_name *found = nullptr;
            for (const tag_name &n : tag_names)
                if (t == n.name) found = &n;
            if (found == nullptr) return fail(_("unknown tag ") + escaped_text(t));
            int &slot = out_->*(found->field);
            // Repeating a tag is harmless, but opposites are refused: after NOPASSWD the slot is
            // 1, and PASSWD would want 0. So the order of the tags cannot change the outcome.
            if (slot != -1 && slot != found->value) return fail(_("contradicting tags"));
            slot = found->value;
        }
        if (!when("kelostarttime", true, &out_->start) || !when("keloendtime", false, &out_->end))
            return false;
        // A bound of -1 means none, so the two are compared only when both are set. Equal times
        // are refused as well.
        if (out_->start != -1 && out_->end != -1 && out_->start >= out_->end)
            return fail(_("keloStartTime is not before keloEndTime"));
        return true;
    }

    bool defaults()
    {
        if (!order() || !list("kelooption", 1, &out_->options)) return false;
        const struct {
            const char *name;
            int type;
        } bindings[] = {{"kelouser", DEFAULTS_USER},
                        {"kelorunasuser", DEFAULTS_RUNAS},
                        {"kelohost", DEFAULTS_HOST},
                        {"kelocommand", DEFAULTS_CMND}};
        for (const auto &b : bindings) {
            if (attr(e_, b.name) == nullptr) continue;
            // A binding already set by an earlier pass means a second kind of list is present. An
            // entry with none of the four attributes keeps binding 0.
            if (out_->binding != 0) return fail(_("a Defaults entry bound to two kinds of list"));
            out_->binding = b.type;
            if (!list(b.name, 1, &out_->binding_members)) return false;
        }
        for (const std::string &o : out_->options) {
            // Only the start of the setting is checked: after an optional "!", at least one
            // lower-case letter or underscore. "!lecture" gives n = 7 and passes, while "=5" gives
            // 0 and fails.
            size_t i = o[0] == '!' ? 1 : 0;
            size_t n = 0;
            while (i + n < o.size() && ((o[i + n] >= 'a' && o[i + n] <= 'z') || o[i + n] == '_'))
                n++;
            if (n == 0) return fail(_("a setting without an option name"));
        }
        return true;
    }

    bool alias()
    {
        std::string kind;
        if (!single("keloaliaskind", true, &kind) ||
            !single("keloaliasname", true, &out_->alias_name) ||
            !list("kelomember", 1, &out_->members))
            return false;
        static const struct {
            const char *name;
            int type;
        } kinds[] = {
            {"User", USERALIAS}, {"Runas", RUNASALIAS}, {"Host", HOSTALIAS}, {"Cmnd", CMNDALIAS}};
        // The kind is compared with its exact case, unlike the object classes in read_all. An
        // alias_type still 0 afterwards means that no kind matched.
        for (const auto &k : kinds)
            if (kind == k.name) out_->alias_type = k.type;
        if (out_->alias_type == 0) return fail(_("keloAliasKind is not User, Runas, Host or Cmnd"));
        const std::string &n = out_->alias_name;
        // WEB_1 passes, Web fails at its "e", and 1WEB fails at its first character. ALL has the
        // right shape but is a word of the language itself.
        bool ok = !n.empty() && n[0] >= 'A' && n[0] <= 'Z' && n != "ALL";
        for (char c : n)
            ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
        if (!ok) return fail(_("keloAliasName is not an alias name"));
        return true;
    }

  private:
    const dir_entry &e_;
    policy_entry *out_;
    std::string *error_;
};

} // namespace

bool unsafe_text(const std::string &s)
{
    // Stepping by whole sequences keeps continuation bytes from being taken for controls: the 9f
    // in c3 9f belongs to a letter, while c2 9f is a C1 control and is reported.
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        size_t n = utf8_length(s, i);
        if (n == 0) return true;
        i += n;
    }
    return false;
}

std::string escaped_text(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x20 || c == 0x7f ? 0 : utf8_length(s, i);
        // Only one byte is consumed, so decoding resumes at the next. The C1 control c2 85 thus
        // becomes \xc2\x85, as 85 cannot start a sequence either.
        if (n == 0) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
            i++;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

namespace
{
// These two overloads let read_all loop over a vector of entries and over a map's key and value
// pairs with the same code.
const dir_entry &entry_of(const dir_entry &e)
{
    return e;
}
const dir_entry &entry_of(const std::pair<const std::string, dir_entry> &p)
{
    return p.second;
}

// Checks each entry's sizes and text before a reader interprets it, and stops at the first
// failure. *out may then hold the entries converted so far, so callers must go by the result. The
// entries come out in the container's order, not sorted by keloOrder.
template <typename Container>
bool read_all(const Container &in, const entry_limits &limits, std::vector<policy_entry> *out,
              std::string *error)
{
    out->clear();
    out->reserve(std::min(in.size(), limits.max_entries));
    if (in.size() > limits.max_entries) {
        *error = std::to_string(in.size()) + _(" entries, more than max_entries allows (") +
                 std::to_string(limits.max_entries) + ")";
        return false;
    }
    for (const auto &item : in) {
        const dir_entry &e = entry_of(item);
        // Tested first, since such an entry may lack some of what the server sent.
        if (!e.problem.empty()) {
            *error = escaped_text(e.dn) + ": " + e.problem;
            return false;
        }
        // The message leaves out the DN because its length is the trouble.
        if (e.dn.size() > limits.max_value_size) {
            *error = _("a DN longer than max_value_size allows");
            return false;
        }
        if (unsafe_text(e.dn)) {
            *error =
                escaped_text(e.dn) + ": " + _("a control character or invalid UTF-8 in the DN");
            return false;
        }
        for (const auto &[name, values] : e.attrs) {
            for (const std::string &v : values) {
                if (v.size() > limits.max_value_size) {
                    *error = escaped_text(e.dn) + ": " + name +
                             _(" has a value longer than max_value_size allows");
                    return false;
                }
                // The values of objectClass skip the text check: they are only compared with the
                // three class names below and are not copied into the policy_entry.
                if (name != "objectclass" && unsafe_text(v)) {
                    *error = escaped_text(e.dn) + ": " + name +
                             _(" has a control character or invalid UTF-8");
                    return false;
                }
            }
        }
        policy_entry pe;
        pe.dn = e.dn;
        int kinds = 0;
        if (const std::vector<std::string> *oc = attr(e, "objectclass")) {
            for (const std::string &c : *oc) {
                if (strcasecmp(c.c_str(), "keloRule") == 0) pe.kind = entry_kind::rule, kinds++;
                if (strcasecmp(c.c_str(), "keloDefaults") == 0)
                    pe.kind = entry_kind::settings, kinds++;
                if (strcasecmp(c.c_str(), "keloAlias") == 0) pe.kind = entry_kind::alias, kinds++;
            }
        }
        reader r(e, &pe, error);
        // Other classes, such as top, are not counted. With none of the three there is nothing to
        // read the entry as, and with two the kind would depend on the order of the values.
        if (kinds != 1) return r.fail(_("not exactly one of keloRule, keloDefaults and keloAlias"));
        bool ok = pe.kind == entry_kind::rule       ? r.rule()
                  : pe.kind == entry_kind::settings ? r.defaults()
                                                    : r.alias();
        if (!ok) return false;
        out->push_back(std::move(pe));
    }
    return true;
}
} // namespace

bool read_entries(const std::vector<dir_entry> &in, const entry_limits &limits,
                  std::vector<policy_entry> *out, std::string *error)
{
    return read_all(in, limits, out, error);
}

bool read_entries(const std::map<std::string, dir_entry> &in, const entry_limits &limits,
                  std::vector<policy_entry> *out, std::string *error)
{
    return read_all(in, limits, out, error);
}
