/*
 * Fuzzes numeric ids ("#1234" for a user or group given by number, on the
 * command line or in a policy). Each input line is one such text. Its
 * number must be read exactly as written: decimal digits with an optional
 * "-" for the ids past the signed range ("#-2" is 4294967294), never the
 * "unchanged" id -1, nothing that wraps, nothing after the digits. A text
 * that reads then becomes a made-up user and group, and the caches must
 * answer for that number and that name with the record just made, until
 * the caches are freed at the end of the input.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <string_view>

#include "plugins/keloers/lang/pwutil.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace
{

[[noreturn]] void fail(const char *what, const std::string &text)
{
    fuzz_fail("fuzz_ids", what, text);
}

/* The id a text after "#" stands for, worked out digit by digit. */
bool expected_id(std::string_view s, unsigned int *out)
{
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        if (v <= UINT32_MAX) v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (negative) {
        if (v < 2 || v > 0x80000000U) return false;
        *out = static_cast<unsigned int>(0x100000000ULL - v);
        return true;
    }
    if (v >= UINT32_MAX) return false;
    *out = static_cast<unsigned int>(v);
    return true;
}

void one_id(const std::string &text)
{
    unsigned int want = 0, got = 0;
    const bool valid = expected_id(std::string_view(text).substr(1), &want);
    if (kelo_strtoid(text.c_str() + 1, &got) != valid) fail("accepted differently", text);
    if (!valid) return;
    if (got != want) fail("read as another number", text);

    struct passwd *pw = kelo_fakepwnam(text.c_str(), 7);
    if (pw->pw_uid != want || pw->pw_gid != 7 || text != pw->pw_name) fail("user record", text);
    struct passwd *byuid = kelo_getpwuid(want);
    struct passwd *byname = kelo_getpwnam(text.c_str());
    if (byname != pw || byuid == nullptr || byuid->pw_uid != want || text != byuid->pw_name)
        fail("cache does not answer with the made-up user", text);
    pw_delref(byname);
    pw_delref(byuid);
    pw_delref(pw);

    struct group *gr = kelo_fakegrnam(text.c_str());
    if (gr->gr_gid != want || text != gr->gr_name) fail("group record", text);
    struct group *bygid = kelo_getgrgid(want);
    struct group *bygname = kelo_getgrnam(text.c_str());
    if (bygname != gr || bygid == nullptr || bygid->gr_gid != want || text != bygid->gr_name)
        fail("cache does not answer with the made-up group", text);
    gr_delref(bygname);
    gr_delref(bygid);
    gr_delref(gr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for_each_piece(data, size, '\n', [](std::string_view line) {
        std::string text(c_string_part(line));
        if (text.size() > 1 && text[0] == '#') one_id(text);
    });
    kelo_freepwcache();
    kelo_freegrcache();
    return 0;
}
