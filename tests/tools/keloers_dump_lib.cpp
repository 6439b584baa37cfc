/*
 * Stable text forms of tokens and parse trees. Strings are quoted with
 * C-style escapes so that blanks, quotes and control bytes stay visible.
 */
#include "tests/tools/keloers_dump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plugins/keloers/lang/alias.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/timewin.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/lang/gram.h"

// Builds strings from global lexer and parser state and leaves printing to the caller. There are
// two separate paths: dump_tokens drains yylex directly, while dump_parse_file runs yyparse and
// dump_tree then walks the userspecs, defaults and aliases it left behind. dump_tree must
// therefore run before init_parser is called again for another file or for cleanup. Both paths
// share dump_token for names and dump_quote for text, where a null pointer prints as a bare null
// and so differs from the quoted string "null".
std::string dump_quote(const char *s)
{
    if (s == nullptr) return "null";
    std::string out = "\"";
    for (; *s != '\0'; s++) {
        // Without the unsigned cast, a byte such as 0xe9 could be negative where char is signed,
        // and would print as \xffffffe9, cut short by buf, instead of \xe9.
        auto c = static_cast<unsigned char>(*s);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Indexed by token number minus COMMAND, so the order must follow the token numbers in gram.h from
// COMMAND to ERROR without gaps. A token added to the grammar in that range needs its name at the
// same place here.
static const char *const token_names[] = {
    "COMMAND",        "ALIAS",         "DEFVAR",     "NTWKADDR",      "NETGROUP",
    "USERGROUP",      "WORD",          "DEFAULTS",   "DEFAULTS_HOST", "DEFAULTS_USER",
    "DEFAULTS_RUNAS", "DEFAULTS_CMND", "NOPASSWD",   "PASSWD",        "NOEXEC",
    "EXEC",           "SETENV",        "NOSETENV",   "LOG_INPUT",     "NOLOG_INPUT",
    "LOG_OUTPUT",     "NOLOG_OUTPUT",  "ALL",        "EOL",           "HOSTALIAS",
    "CMNDALIAS",      "USERALIAS",     "RUNASALIAS", "ERROR",
};

std::string dump_token(int tok)
{
    if (tok >= COMMAND && tok <= ERROR) return token_names[tok - COMMAND];
    // Single-character tokens are their own character code, so 44 prints as ','. Anything outside
    // both ranges falls through to its number, for example token300 if no name covers it.
    if (tok > 0 && tok < 128) {
        std::string s = "'";
        s += static_cast<char>(tok);
        return s + "'";
    }
    return "token" + std::to_string(tok);
}

std::string dump_member(const struct member *m)
{
    std::string out = m->negated ? "!" : "";
    out += dump_token(m->type);
    if (m->type == ALL) return out;
    // A command member keeps its data in a kelo_command reached through member_command, so its
    // name must not be printed as a plain string. Arguments appear only when present, which keeps
    // "no arguments" distinct from an empty string.
    if (m->type == COMMAND) {
        const struct kelo_command *c = member_command(m);
        out += "(" + dump_quote(c->cmnd);
        if (c->args != nullptr) out += ", " + dump_quote(c->args);
        return out + ")";
    }
    return out + "(" + dump_quote(m->name) + ")";
}

static std::string dump_list(const struct member_list *list)
{
    std::string out = "[";
    for (const struct member *m = list->first; m != nullptr; m = m->next) {
        if (m != list->first) out += ", ";
        out += dump_member(m);
    }
    return out + "]";
}

std::string dump_tokens(bool with_lines)
{
    std::string out;
    int tok;
    while ((tok = yylex()) != 0) {
        if (with_lines) {
            /* The line the token stands on; an end of line has already been counted. */
            int line = last_token_eol ? kelolineno - 1 : kelolineno;
            out +=
                std::string(keloers != nullptr ? keloers : "-") + ":" + std::to_string(line) + ": ";
        }
        out += dump_token(tok);
        switch (tok) {
        case COMMAND:
            out += " " + dump_quote(yylval.command.cmnd);
            if (yylval.command.args != nullptr) out += " " + dump_quote(yylval.command.args);
            // No parser runs here to take over the strings in yylval, so each one is freed once
            // printed. args may be null, which free accepts.
            free(yylval.command.cmnd);
            free(yylval.command.args);
            break;
        case ALIAS:
        case DEFVAR:
        case NTWKADDR:
        case NETGROUP:
        case USERGROUP:
        case WORD:
            out += " " + dump_quote(yylval.string);
            free(yylval.string);
            break;
        default:
            break;
        }
        out += "\n";
    }
    return out;
}

static std::string dump_tags(const struct cmndtag &t)
{
    std::string out;
    // Unset tags are left out, while an explicit 0 is printed. With nopasswd 1, setenv implied and
    // the rest unset, the result is {nopasswd=1 setenv=implied}.
    auto one = [&out](const char *name, int v) {
        if (v == TAG_UNSET) return;
        if (!out.empty()) out += " ";
        out += name;
        out += v == IMPLIED_BY_ALL ? "=implied" : "=" + std::to_string(v);
    };
    one("nopasswd", t.nopasswd);
    one("noexec", t.noexec);
    one("setenv", t.setenv);
    one("log_input", t.log_input);
    one("log_output", t.log_output);
    return "{" + out + "}";
}

// True when both lists have the same first and last nodes, not merely equal contents. Two empty
// lists do not count as shared.
static bool shares(const struct member_list &a, const struct member_list &b)
{
    return a.first != nullptr && a.first == b.first && a.last == b.last;
}

static int dump_alias(void *v, void *cookie)
{
    const auto *a = static_cast<const struct alias *>(v);
    auto *out = static_cast<std::string *>(cookie);
    *out += "alias " + dump_token(a->type) + " " + dump_quote(a->name) + " = " +
            dump_list(&a->members) + "\n";
    return 0;
}

std::string dump_tree(void)
{
    std::string out;
    for (const struct userspec *us = userspecs.first; us != nullptr; us = us->next) {
        out += "userspec " + dump_list(&us->users) + "\n";
        for (const struct privilege *p = us->privileges.first; p != nullptr; p = p->next) {
            out += "  privilege " + dump_list(&p->hostlist) + "\n";
            const struct cmndspec *prev = nullptr;
            for (const struct cmndspec *cs = p->cmndlist.first; cs != nullptr; cs = cs->next) {
                out += "    cmndspec (" + dump_list(&cs->runasuserlist);
                if (prev != nullptr && shares(cs->runasuserlist, prev->runasuserlist)) out += "*";
                out += " : " + dump_list(&cs->runasgrouplist);
                if (prev != nullptr && shares(cs->runasgrouplist, prev->runasgrouplist)) out += "*";
                out += ") " + dump_tags(cs->tags) + " ";
                if (cs->window_start != TIME_UNSET)
                    out += "start=" + policy_time_format(cs->window_start) + " ";
                if (cs->window_end != TIME_UNSET)
                    out += "end=" + policy_time_format(cs->window_end) + " ";
                out += dump_member(cs->cmnd) + "\n";
                prev = cs;
            }
        }
    }
    const struct defaults *prev = nullptr;
    for (const struct defaults *d = defaults.first; d != nullptr; d = d->next) {
        out += "defaults " + dump_token(d->type) + " " + dump_list(&d->binding);
        if (prev != nullptr && shares(d->binding, prev->binding)) out += "*";
        out += " " + dump_quote(d->var) + " op=";
        out += d->op == '+' || d->op == '-' ? std::string(1, static_cast<char>(d->op))
                                            : std::to_string(d->op);
        out += " " + dump_quote(d->val) + "\n";
        prev = d;
    }
    if (aliases != nullptr) alias_apply(dump_alias, &out);
    return out;
}

struct dump_result dump_parse_file(const char *path, bool quiet)
{
    struct dump_result r {
    };
    init_parser(path, quiet);
    FILE *fp = fopen(path, "r");
    // The caller reports this failure with perror, so nothing that may change errno should be
    // added before the return.
    if (fp == nullptr) {
        r.result = -1;
        return r;
    }
    yyin = fp;
    r.result = yyparse();
    // A parse error is kept apart from yyparse's return value, since the two can differ; callers
    // check both.
    r.parse_error = parse_error;
    r.errorlineno = errorlineno;
    // Copied into a std::string so that the result does not depend on the parser's global pointer
    // afterwards.
    r.errorfile = errorfile != nullptr ? errorfile : "";
    /* The lexer may still hold a buffer on fp; drop it before closing. */
    init_lexer();
    fclose(fp);
    return r;
}

std::string dump_status(const struct dump_result &r)
{
    std::string out = "result=" + std::to_string(r.result);
    // The position is added whenever parse_error is set, even if result is 0, as in "result=0
    // error at policy:3".
    if (r.parse_error) out += " error at " + r.errorfile + ":" + std::to_string(r.errorlineno);
    return out + "\n";
}
