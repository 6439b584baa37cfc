/*
 * Fuzzes the reader of keloers-sync's configuration: any text is read
 * without a crash or an overrun, and what it accepts is a configuration
 * the program can use: servers of the three schemes, absolute paths, and
 * no control character in any value.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/keloers/sync/conf.h"

namespace
{
bool clean(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sync_conf conf;
    std::string error;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (!parse_sync_conf(text, &conf, &error)) return 0;
    if (conf.uris.empty() || conf.base.empty() || conf.replica.empty() || conf.replica[0] != '/')
        __builtin_trap();
    for (const std::string &u : conf.uris)
        if (!clean(u) || u.find_first_of(" \t") != std::string::npos ||
            (u.rfind("ldaps://", 0) != 0 && u.rfind("ldap://", 0) != 0 &&
             u.rfind("ldapi://", 0) != 0))
            __builtin_trap();
    for (const std::string *s : {&conf.base, &conf.binddn, &conf.bindpw_file, &conf.ca_file,
                                 &conf.cert_file, &conf.key_file, &conf.replica})
        if (!clean(*s)) __builtin_trap();
    if (conf.timeout == 0 || conf.max_entries == 0) __builtin_trap();
    return 0;
}
