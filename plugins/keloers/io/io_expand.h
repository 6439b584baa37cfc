/*
 * The escapes of "iolog_dir" and "iolog_file": from the policy's template
 * and what is known about the session to a path below the log directory.
 *
 *   %{seq}          the session's sequence number, "00/00/01" (iolog_file only)
 *   %{user}         the invoking user        %{group}        the invoking user's group
 *   %{runas_user}   the user the command runs as
 *   %{runas_group}  the group it runs as     %{hostname}     the host name
 *   %{command}      the command's base name
 *   any other %     as strftime(3) reads it, at the session's start time
 *
 * Values come from the caller, the policy and the databases, so each is
 * made safe before it goes into a path: "/" and control characters become
 * "_", and a value of "." or ".." becomes "_" or "__". The template itself
 * is the administrator's. The result is then checked as a whole: no "." or
 * ".." component, no control character, no component longer than a file
 * name may be; empty components are dropped.
 */
#ifndef KELOERS_IO_EXPAND_H
#define KELOERS_IO_EXPAND_H

#include <ctime>
#include <string>
#include <string_view>

struct io_escapes {
    std::string user;
    std::string group;
    std::string runas_user;
    std::string runas_group;
    std::string hostname;
    std::string command;
    std::string seq; /* "00/00/01"; empty until allocated */
    struct tm when {
    };
};

/* True when tmpl holds a %{seq} escape. */
bool io_wants_seq(std::string_view tmpl);

/*
 * Expands tmpl into out. An absolute template gives an absolute path, a
 * relative one a relative path. False with a message in why for an unknown
 * or unterminated escape, %{seq} without a sequence number, and a result
 * that fails the checks above or is empty.
 */
bool io_expand(std::string_view tmpl, const io_escapes &esc, std::string &out, std::string &why);

#endif
