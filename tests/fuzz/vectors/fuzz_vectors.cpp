/*
 * Fuzzes the option vectors the plugins receive at open: the settings and
 * user information as the policy plugin reads them, and the settings, user
 * information, command information and argument vector as the I/O plugin
 * reads them. The input is the four vectors in that order, separated by
 * 0x01 bytes; each vector's entries are separated by NUL bytes.
 *
 * Whatever the front end (or a broken one) sends: caller information that
 * is accepted names a user and ids that are real ids (never the
 * "unchanged" id -1), and the I/O plugin's description of the session is
 * one its "log" file can hold, reading back as written.
 */
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/keloers/io/io_conf.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/policy/policy.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace
{

[[noreturn]] void fail(const char *what, std::string_view text = {})
{
    fuzz_fail("fuzz_vectors", what, text);
}

/* One vector's entries, and the null-terminated vector over them. */
struct vector {
    std::vector<std::string> entries;
    std::vector<char *> v;

    explicit vector(std::string_view part)
    {
        for_each_piece(reinterpret_cast<const uint8_t *>(part.data()), part.size(), '\0',
                       [this](std::string_view e) { entries.emplace_back(e); });
        for (std::string &e : entries)
            v.push_back(e.data());
        v.push_back(nullptr);
    }
    char *const *get() { return v.data(); }
    int size() const { return static_cast<int>(entries.size()); }
};

bool same(const log_info &a, const log_info &b)
{
    return a.tstamp == b.tstamp && a.user == b.user && a.runas_user == b.runas_user &&
           a.runas_group == b.runas_group && a.tty == b.tty && a.cwd == b.cwd && a.cmd == b.cmd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string_view parts[4];
    size_t n = 0, start = 0;
    while (n < 3) {
        const size_t sep = input.find('\x01', start);
        if (sep == std::string_view::npos) break;
        parts[n++] = input.substr(start, sep - start);
        start = sep + 1;
    }
    parts[n] = input.substr(start);
    vector settings(parts[0]), user_info(parts[1]), command_info(parts[2]), argv(parts[3]);

    policy_settings ps;
    std::string error;
    (void)parse_settings(settings.get(), &ps, &error);

    policy_caller caller;
    error.clear();
    if (parse_user_info(user_info.get(), &caller, &error)) {
        if (caller.user.empty() || caller.host.empty()) fail("caller without a user or host");
        for (const gid_t id : {caller.uid, caller.euid, caller.gid, caller.egid})
            if (id == static_cast<unsigned int>(-1)) fail("the unchanged id accepted");
        for (const gid_t g : caller.groups)
            if (g == static_cast<gid_t>(-1)) fail("the unchanged group accepted");
        if (caller.lines < 0 || caller.cols < 0) fail("negative terminal size");
    } else if (error.empty()) {
        fail("refusal without a reason");
    }

    io_conf conf;
    io_conf_read(conf, settings.get(), user_info.get(), command_info.get(), argv.size(),
                 argv.get());
    conf.info.tstamp = 1700000000;
    std::string written;
    if (!iolog_format_log(conf.info, written)) fail("description the log file cannot hold");
    log_info back;
    if (iolog_parse_log(written, back) != log_status::ok || !same(back, conf.info))
        fail("description reads back otherwise", written);
    return 0;
}
