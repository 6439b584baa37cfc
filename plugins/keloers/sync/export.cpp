/*
 * Policy file to entries. The tree is read after inheritance (tags and
 * run-as lists as each command entry holds them), and every command entry
 * keeps its place: commands of one line become one entry while they
 * share run-as lists, tags and window, and a new entry otherwise, in
 * order, so the rendered rules are searched in the file's order.
 */
#include "plugins/keloers/sync/export.h"

#include <cstring>

#include "plugins/keloers/lang/alias.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/timewin.h"

namespace
{

/* A word as WORDTEXT, with what would make it another token escaped. */
std::string word_text(const char *name)
{
    // Escapes fall into two groups: characters that are escaped anywhere, and those that matter
    // only at the start of the word. "smith,j" becomes "smith\,j", and "Bob" becomes "\Bob", since
    // a leading capital could be read as an alias. The word keloedit gets a backslash before its
    // first letter, which keeps it apart from the command of that name.
    std::string s;
    for (const char *p = name; *p != '\0'; p++) {
        char c = *p;
        bool special = strchr("#>!=:,()\" \t\\", c) != nullptr;
        bool first = p == name && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   strchr("%+/", c) != nullptr || strcmp(name, "keloedit") == 0);
        if (special || first) s += '\\';
        s += c;
    }
    return s;
}

std::string path_text(const char *path)
{
    std::string s;
    // A backslash already in the path is copied as it stands, unlike in args_text and value_text,
    // which may double it.
    for (const char *p = path; *p != '\0'; p++) {
        if (strchr(",:= \t#", *p) != nullptr) s += '\\';
        s += *p;
    }
    return s;
}

/* The arguments as collected (blanks between pieces, "\*" kept) written so that they collect alike.
 */
std::string args_text(const char *args)
{
    std::string s;
    for (const char *p = args; *p != '\0'; p++) {
        if (*p == '\\' && p[1] != '\0' && strchr("*?[]!", p[1]) != nullptr) {
            s += *p++;
            s += *p;
            continue;
        }
        if (strchr(",:=\\ \t#", *p) != nullptr) s += '\\';
        s += *p;
    }
    return s;
}

std::string value_text(const char *v)
{
    std::string s;
    for (const char *p = v; *p != '\0'; p++) {
        if (strchr("#!=, \t\\\"", *p) != nullptr) s += '\\';
        s += *p;
    }
    return s;
}

// One text per member in list order, and an empty vector for an empty list. in_binding is handed
// on to member_policy_text.
std::vector<std::string> list_texts(const struct member_list *l, bool in_binding)
{
    std::vector<std::string> v;
    for (const struct member *m = l->first; m != nullptr; m = m->next)
        v.push_back(member_policy_text(m, in_binding));
    return v;
}

// Pads to at least four digits: "rule" and 7 give rule-0007. The buffer has room for the two
// prefixes in use even with the largest size_t.
std::string numbered(const char *what, size_t n)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%s-%04zu", what, n);
    return buf;
}

// Lists are compared by their policy text, so separate lists with the same elements in the same
// order are equal; a different order makes them differ.
bool same_lists(const struct member_list *a, const struct member_list *b)
{
    return list_texts(a, false) == list_texts(b, false);
}

// Decides whether two commands can share an entry, so everything that export_tree copies from a
// cmndspec except the command must be compared here. A field left out would give the later
// commands of a run the value of the first. For setenv, IMPLIED_BY_ALL counts as unset, since
// export_tree writes neither.
bool same_spec(const struct cmndspec *a, const struct cmndspec *b)
{
    auto tag = [](int v) { return v == IMPLIED_BY_ALL ? TAG_UNSET : v; };
    return same_lists(&a->runasuserlist, &b->runasuserlist) &&
           same_lists(&a->runasgrouplist, &b->runasgrouplist) &&
           a->tags.nopasswd == b->tags.nopasswd && a->tags.noexec == b->tags.noexec &&
           tag(a->tags.setenv) == tag(b->tags.setenv) && a->tags.log_input == b->tags.log_input &&
           a->tags.log_output == b->tags.log_output && a->window_start == b->window_start &&
           a->window_end == b->window_end;
}

// What export_alias needs besides the alias itself. Both pointers refer to objects of
// export_tree's caller or its own locals, so they hold only during the walk.
struct alias_walk {
    std::vector<policy_entry> *out;
    const std::string *base;
};

// Called through alias_apply, with an alias_walk as the cookie. The kind is part of the DN, so
// aliases of one name but different kinds stay apart: a host alias WEB becomes cn=alias-Host-WEB
// below the base. The order stays 0, and entries_ldif does not write it for aliases.
int export_alias(void *v, void *cookie)
{
    const auto *a = static_cast<const struct alias *>(v);
    auto *w = static_cast<alias_walk *>(cookie);
    policy_entry e;
    e.kind = entry_kind::alias;
    e.alias_type = a->type;
    e.alias_name = a->name;
    e.members = list_texts(&a->members, false);
    const char *kind = a->type == USERALIAS    ? "User"
                       : a->type == RUNASALIAS ? "Runas"
                       : a->type == HOSTALIAS  ? "Host"
                                               : "Cmnd";
    e.dn = std::string("cn=alias-") + kind + "-" + a->name + "," + *w->base;
    w->out->push_back(std::move(e));
    return 0;
}

/* LDIF's SAFE-STRING, or else base64. */
std::string ldif_line(const std::string &attr, const std::string &value)
{
    // A leading blank, colon or "<" would be taken as LDIF syntax, and a trailing blank is easily
    // lost, so such values go to base64, as do those with bytes outside printable ASCII.
    bool safe = !value.empty() && value[0] != ' ' && value[0] != ':' && value[0] != '<' &&
                value.back() != ' ';
    for (unsigned char c : value)
        safe = safe && c >= 0x20 && c < 0x7f;
    if (safe) return attr + ": " + value + "\n";
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b;
    size_t i = 0;
    for (; i + 2 < value.size(); i += 3) {
        // Three bytes make 24 bits, which are split into four indexes of 6 bits. The casts to
        // unsigned char keep bytes above 0x7f from being sign-extended into the other bits.
        unsigned n = static_cast<unsigned char>(value[i]) << 16 |
                     static_cast<unsigned char>(value[i + 1]) << 8 |
                     static_cast<unsigned char>(value[i + 2]);
        b += {tab[n >> 18], tab[(n >> 12) & 63], tab[(n >> 6) & 63], tab[n & 63]};
    }
    // One or two bytes are left over; the missing bits are zero and "=" fills the group up to four
    // characters. The bytes c3 a9 give the indexes 48, 58 and 36, hence "w6k=".
    if (i < value.size()) {
        unsigned n = static_cast<unsigned char>(value[i]) << 16;
        if (i + 1 < value.size()) n |= static_cast<unsigned char>(value[i + 1]) << 8;
        b += {tab[n >> 18], tab[(n >> 12) & 63]};
        b += i + 1 < value.size() ? tab[(n >> 6) & 63] : '=';
        b += '=';
    }
    return attr + ":: " + b + "\n";
}

// Several values get a "{n}" prefix counting from 0, which ordered() in entries.cpp uses to
// restore their order and then removes. A single value is written without one, and an empty list
// writes nothing.
void ldif_list(std::string *out, const char *attr, const std::vector<std::string> &values)
{
    for (size_t i = 0; i < values.size(); i++)
        *out +=
            ldif_line(attr, (values.size() > 1 ? "{" + std::to_string(i) + "}" : "") + values[i]);
}

} // namespace

// The negation comes first, then text that depends on the type. Alias and network names are copied
// as they are, while other words are escaped so that they are not read as another token.
std::string member_policy_text(const struct member *m, bool in_binding)
{
    std::string s = m->negated ? "!" : "";
    switch (m->type) {
    case ALL:
        return s + "ALL";
    case ALIAS:
        return s + m->name;
    case NTWKADDR:
        return s + m->name;
    case COMMAND: {
        const struct kelo_command *c = member_command(m);
        // The built-in keloedit must stay unescaped to be read as that command. Arguments are
        // added only outside a binding.
        s += strcmp(c->cmnd, "keloedit") == 0 ? std::string("keloedit") : path_text(c->cmnd);
        if (c->args != nullptr && !in_binding) s += " " + args_text(c->args);
        return s;
    }
    case NETGROUP:
        return s + "+" + word_text(m->name + 1);
    case USERGROUP: {
        // The leading "%" or "%:" marks a group and must stay bare, so only the name after it is
        // escaped: %:Staff becomes %:\Staff.
        const char *rest = m->name + 1;
        std::string head = "%";
        if (*rest == ':') head += ':', rest++;
        std::string w = word_text(rest);
        return s + head + w;
    }
    default:
        return s + word_text(m->name);
    }
}

// Aliases come first, then Defaults entries, then rules. One order counter runs through the last
// two: with three Defaults entries at 10, 20 and 30, the first rule gets 40. base is appended to
// each DN as it is, and the global parse tree is only read.
std::vector<policy_entry> export_tree(const std::string &base)
{
    std::vector<policy_entry> out;
    alias_walk w{&out, &base};
    alias_apply(export_alias, &w);

    long long order = 0;
    size_t ndefaults = 0, nrules = 0;
    for (const struct defaults *d = defaults.first; d != nullptr;) {
        policy_entry e;
        e.kind = entry_kind::settings;
        e.order = order += 10;
        e.dn = "cn=" + numbered("defaults", ++ndefaults) + "," + base;
        e.binding = d->type == DEFAULTS ? 0 : d->type;
        e.binding_members = list_texts(&d->binding, true);
        const struct member *first = d->binding.first;
        int type = d->type;
        // Settings that follow one another and share the very same binding list go into one entry;
        // the list is recognised by its first member's address, not by its text. Unbound settings
        // have no such member, so the last condition gives each its own entry. The loop advances d
        // itself, which is why the outer for has no step.
        do {
            std::string o = std::string(d->op == 0 ? "!" : "") + d->var;
            if (d->val != nullptr)
                o += std::string(d->op == '+'   ? "+="
                                 : d->op == '-' ? "-="
                                                : "=") +
                     value_text(d->val);
            e.options.push_back(o);
            d = d->next;
        } while (d != nullptr && d->type == type && d->binding.first == first && first != nullptr);
        out.push_back(std::move(e));
    }

    for (const struct userspec *us = userspecs.first; us != nullptr; us = us->next) {
        for (const struct privilege *p = us->privileges.first; p != nullptr; p = p->next) {
            for (const struct cmndspec *cs = p->cmndlist.first; cs != nullptr;) {
                policy_entry e;
                e.kind = entry_kind::rule;
                e.order = order += 10;
                e.dn = "cn=" + numbered("rule", ++nrules) + "," + base;
                e.users = list_texts(&us->users, false);
                e.hosts = list_texts(&p->hostlist, false);
                e.runas_users = list_texts(&cs->runasuserlist, false);
                e.runas_groups = list_texts(&cs->runasgrouplist, false);
                // Both "not written" and "implied by ALL" become -1, so that no tag is written out
                // for them.
                auto tag = [](int v) { return v == TAG_UNSET || v == IMPLIED_BY_ALL ? -1 : v; };
                e.nopasswd = tag(cs->tags.nopasswd);
                e.noexec = tag(cs->tags.noexec);
                e.setenv = tag(cs->tags.setenv);
                e.log_input = tag(cs->tags.log_input);
                e.log_output = tag(cs->tags.log_output);
                e.start = cs->window_start;
                e.end = cs->window_end;
                const struct cmndspec *first = cs;
                // Only neighbouring commands are joined, each compared with the first of the run.
                // With NOPASSWD on a and b, PASSWD on c and NOPASSWD again on d, the entries hold
                // a and b, then c, then d. Joining d to the first entry would move it ahead of c
                // in the search. cs ends up at the start of the next run.
                do {
                    e.commands.push_back(member_policy_text(cs->cmnd, false));
                    cs = cs->next;
                } while (cs != nullptr && same_spec(first, cs));
                out.push_back(std::move(e));
            }
        }
    }
    return out;
}

std::string entries_ldif(const std::vector<policy_entry> &entries)
{
    std::string out;
    for (const policy_entry &e : entries) {
        // Takes the name between "cn=" and the first comma, so DNs must have the form export_tree
        // gives them: "cn=rule-0001,..." has its comma at 12, and the 9 characters from 3 on are
        // "rule-0001".
        std::string cn = e.dn.substr(3, e.dn.find(',') - 3);
        out += ldif_line("dn", e.dn);
        switch (e.kind) {
        case entry_kind::alias: {
            out += "objectClass: keloAlias\n" + ldif_line("cn", cn);
            const char *kind = e.alias_type == USERALIAS    ? "User"
                               : e.alias_type == RUNASALIAS ? "Runas"
                               : e.alias_type == HOSTALIAS  ? "Host"
                                                            : "Cmnd";
            out += std::string("keloAliasKind: ") + kind + "\n" +
                   ldif_line("keloAliasName", e.alias_name);
            ldif_list(&out, "keloMember", e.members);
            break;
        }
        case entry_kind::settings: {
            out += "objectClass: keloDefaults\n" + ldif_line("cn", cn) +
                   "keloOrder: " + std::to_string(e.order) + "\n";
            // With binding 0 this falls through to keloCommand, but the test below then keeps it
            // from being used.
            const char *attr = e.binding == DEFAULTS_USER    ? "keloUser"
                               : e.binding == DEFAULTS_RUNAS ? "keloRunAsUser"
                               : e.binding == DEFAULTS_HOST  ? "keloHost"
                                                             : "keloCommand";
            if (e.binding != 0) ldif_list(&out, attr, e.binding_members);
            ldif_list(&out, "keloOption", e.options);
            break;
        }
        case entry_kind::rule: {
            out += "objectClass: keloRule\n" + ldif_line("cn", cn) +
                   "keloOrder: " + std::to_string(e.order) + "\n";
            ldif_list(&out, "keloUser", e.users);
            ldif_list(&out, "keloHost", e.hosts);
            ldif_list(&out, "keloRunAsUser", e.runas_users);
            ldif_list(&out, "keloRunAsGroup", e.runas_groups);
            // The reverse of tag_names in entries.cpp: 1 writes the first name, 0 the second and
            // -1 nothing. The two tables must agree, or a tag would be refused or change its
            // meaning when read back. Tags carry no "{n}", since their order has no effect.
            const struct {
                int v;
                const char *on, *off;
            } tags[] = {{e.nopasswd, "NOPASSWD", "PASSWD"},
                        {e.noexec, "NOEXEC", "EXEC"},
                        {e.setenv, "SETENV", "NOSETENV"},
                        {e.log_input, "LOG_INPUT", "NOLOG_INPUT"},
                        {e.log_output, "LOG_OUTPUT", "NOLOG_OUTPUT"}};
            for (const auto &t : tags)
                if (t.v != -1) out += std::string("keloTag: ") + (t.v == 1 ? t.on : t.off) + "\n";
            if (e.start != -1) out += "keloStartTime: " + policy_time_format(e.start) + "\n";
            if (e.end != -1) out += "keloEndTime: " + policy_time_format(e.end) + "\n";
            ldif_list(&out, "keloCommand", e.commands);
            break;
        }
        }
        // An empty line ends the record; without it the next dn would run into this entry.
        out += "\n";
    }
    return out;
}
