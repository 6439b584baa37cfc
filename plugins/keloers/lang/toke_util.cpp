/*
 * Token text: unescaping matched text into the value the parser receives.
 * These are the only lexer helpers that may fail for lack of memory; they
 * report it through yyerror and the lexer then ends the input.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/gettext.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/lang/gram.h"

static size_t arg_len;  /* length of the argument string being collected */
static size_t arg_size; /* its allocated size, grown in steps of 64 */

static bool nomem(void)
{
    yyerror(_("unable to allocate memory"));
    return false;
}

static int hexdigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    return (tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

/* s points at a backslash followed by "x" and two hexadecimal digits. */
int hexchar(const char *s)
{
    return hexdigit(s[2]) * 16 + hexdigit(s[3]);
}

static bool ishex(char c)
{
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}

/*
 * Unescapes src onto the first olen bytes of old (null: a new string) and
 * makes the result the string of yylval.
 */
static bool unescape_onto(char *old, size_t olen, const char *src, size_t len)
{
    char *dst = static_cast<char *>(realloc(old, olen + len + 1));
    if (dst == nullptr) return nomem();
    yylval.string = dst;
    dst += olen;

    /* A backslash escapes the byte after it; "\xHH" is a byte in hex. */
    while (len > 0) {
        /*
         * Most text has no backslash at all: copy up to the next one in one
         * go. Tokens are mostly short, where a plain loop beats the call.
         */
        size_t plain = 0;
        if (len < 64) {
            while (plain < len && src[plain] != '\\')
                plain++;
        } else {
            const auto *bs = static_cast<const char *>(std::memchr(src, '\\', len));
            plain = bs != nullptr ? static_cast<size_t>(bs - src) : len;
        }
        std::memcpy(dst, src, plain);
        dst += plain;
        src += plain;
        len -= plain;
        if (len == 0) break;
        if (*src == '\\' && len > 1) {
            if (src[1] == 'x' && len >= 4 && ishex(src[2]) && ishex(src[3])) {
                *dst++ = static_cast<char>(hexchar(src));
                src += 4;
                len -= 4;
            } else {
                *dst++ = src[1];
                src += 2;
                len -= 2;
            }
        } else {
            *dst++ = *src++;
            len--;
        }
    }
    *dst = '\0';
    return true;
}

/* With olen 0 the previous string of yylval belongs to whoever took it. */
bool fill_txt(const char *src, size_t len, size_t olen)
{
    return unescape_onto(olen == 0 ? nullptr : yylval.string, olen, src, len);
}

/*
 * The string being collected may already exist yet be empty (it began with
 * a NUL byte), so it is extended, never replaced.
 */
bool append(const char *src, size_t len)
{
    char *old = yylval.string;
    return unescape_onto(old, old != nullptr ? strlen(old) : 0, src, len);
}

static bool cmnd_escapable(char c)
{
    return c != '\0' && strchr(",:= \t#", c) != nullptr;
}

bool fill_cmnd(const char *src, size_t len)
{
    arg_len = arg_size = 0;

    char *dst = static_cast<char *>(malloc(len + 1));
    if (dst == nullptr) {
        yylval.command.cmnd = yylval.command.args = nullptr;
        return nomem();
    }
    yylval.command.cmnd = dst;
    yylval.command.args = nullptr;

    for (size_t i = 0; i < len; i++) {
        if (src[i] == '\\' && i + 1 < len && cmnd_escapable(src[i + 1])) i++;
        *dst++ = src[i];
    }
    *dst = '\0';
    return true;
}

bool fill_args(const char *s, size_t len, bool addspace)
{
    char *args = yylval.command.args;
    size_t new_len;

    if (args == nullptr) {
        /* A new argument string: nothing is held, whatever the counts say. */
        addspace = false;
        arg_len = arg_size = 0;
        new_len = len;
    } else {
        new_len = arg_len + len + (addspace ? 1 : 0);
    }

    if (new_len >= arg_size) {
        while (new_len >= arg_size)
            arg_size += 64;
        char *p = static_cast<char *>(realloc(args, arg_size));
        if (p == nullptr) {
            free(args);
            yylval.command.args = nullptr;
            return nomem();
        }
        yylval.command.args = args = p;
    }

    char *p = args + arg_len;
    if (addspace) *p++ = ' ';
    /* Text with a NUL byte in it would not join the argument string whole. */
    size_t room = arg_size - static_cast<size_t>(p - args);
    size_t n = strnlen(s, len);
    memcpy(p, s, n < room ? n : room - 1);
    p[n < room ? n : room - 1] = '\0';
    if (n != len) {
        yyerror(_("fill_args: buffer overflow"));
        return false;
    }
    arg_len = new_len;
    return true;
}

/* At most one "::" in the address and one in its mask. */
bool ipv6_valid(const char *s)
{
    int nmatch = 0;

    for (; *s != '\0'; s++) {
        if (s[0] == ':' && s[1] == ':') {
            if (++nmatch > 1) return false;
        }
        if (*s == '/') nmatch = 0;
    }
    return true;
}
