/*
 * Fuzzes the reading of a session's "log" file, as keloreplay lists and
 * replays it: any bytes. The descriptor reader and the text parser must
 * agree; a file read as good has fields that the writer could have
 * written, and writing them gives a file that reads back the same; every
 * field shown on the auditor's terminal shows no control character.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/visible.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace
{

[[noreturn]] void fail(const char *what, std::string_view text = {})
{
    fuzz_fail("fuzz_log", what, text);
}

bool same(const log_info &a, const log_info &b)
{
    return a.tstamp == b.tstamp && a.user == b.user && a.runas_user == b.runas_user &&
           a.runas_group == b.runas_group && a.tty == b.tty && a.cwd == b.cwd && a.cmd == b.cmd;
}

bool has_any(std::string_view s, std::string_view chars)
{
    return s.find_first_of(chars) != std::string_view::npos;
}

/* C0, DEL and, outside a UTF-8 locale (the harness never sets one), every C1 byte. */
bool control(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || (b >= 0x80 && b <= 0x9f);
}

void check_visible(std::string_view field)
{
    size_t controls = 0;
    for (const char c : field)
        controls += control(c);
    const std::string shown = visible(field);
    if (shown.size() != field.size() + 3 * controls) fail("wrong escape length", field);
    for (const char c : shown)
        if (control(c)) fail("control shown", field);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    log_info parsed;
    const log_status status = iolog_parse_log(text, parsed);

    /* The same bytes from a file, as keloreplay reads them. */
    static const int fd = memfd_create("fuzz_log", MFD_CLOEXEC);
    if (fd == -1 || ftruncate(fd, 0) == -1 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0)
        fail("no file");
    log_info read;
    const int got = iolog_read_log(fd, read);
    if (got != static_cast<int>(status)) fail("reader and parser disagree on the status", text);
    if (!same(read, parsed)) fail("reader and parser disagree on the fields", text);

    if (status == log_status::ok) {
        if (parsed.tstamp <= 0 || has_any(parsed.user, ":\n") ||
            has_any(parsed.runas_user, ":\n") || has_any(parsed.runas_group, ":\n") ||
            has_any(parsed.tty, "\n") || has_any(parsed.cwd, "\n") || has_any(parsed.cmd, "\n"))
            fail("a field a writer could not have written", text);
        std::string written;
        if (!iolog_format_log(parsed, written)) fail("fields that read well do not write", text);
        log_info again;
        if (iolog_parse_log(written, again) != log_status::ok || !same(again, parsed))
            fail("what was written reads back otherwise", written);
        for (const std::string *field : {&parsed.user, &parsed.runas_user, &parsed.runas_group,
                                         &parsed.tty, &parsed.cwd, &parsed.cmd})
            check_visible(*field);
    }
    return 0;
}
